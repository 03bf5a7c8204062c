#include "internal/platform/http/httpserver.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <filesystem>

#include <openssl/ssl.h>

#include "internal/platform/core/error.hpp"
#include "internal/platform/http/httpserver_conn.hpp"

namespace zorv::platform {

namespace httpserve {

std::string FormatRemote(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  std::string host = addr.to_string();
  return JoinHostPort(host, std::to_string(ep.port()));
}

IPAddress PeerAddress(const net::ip::address& addr) {
  IPAddress ip;
  if (addr.is_v4() || addr.to_v6().is_v4_mapped()) {
    const auto b = (addr.is_v4() ? addr.to_v4() : net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6())).to_bytes();
    std::copy(b.begin(), b.end(), ip.bytes.begin());
    ip.is4 = true;
  } else {
    ip.bytes = addr.to_v6().to_bytes();
  }
  return ip;
}

// The Date of an answer made now; made once a second per thread.
const std::string& HttpDate() {
  thread_local std::time_t made_at = -1;
  thread_local std::string date;
  std::time_t t = std::time(nullptr);
  if (t != made_at) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    date.assign(buf, n);
    made_at = t;
  }
  return date;
}

bool StatusHasNoBody(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// The status line and header fields of `res` as Beast's serializer writes
// them (fields in their order, the standard reason phrase).
std::string HeaderBytes(const http::response<http::empty_body>& res) {
  const unsigned status = res.result_int();
  const std::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
  std::size_t size = 16 + reason.size();
  for (const auto& f : res) size += f.name_string().size() + f.value().size() + 4;
  std::string out;
  out.reserve(size);
  out.append("HTTP/");
  out.push_back(static_cast<char>('0' + res.version() / 10));
  out.push_back('.');
  out.push_back(static_cast<char>('0' + res.version() % 10));
  out.push_back(' ');
  out.push_back(static_cast<char>('0' + status / 100));
  out.push_back(static_cast<char>('0' + status / 10 % 10));
  out.push_back(static_cast<char>('0' + status % 10));
  out.push_back(' ');
  out.append(reason);
  out.append("\r\n");
  for (const auto& f : res) {
    out.append(f.name_string()).append(": ").append(f.value()).append("\r\n");
  }
  out.append("\r\n");
  return out;
}

// Byte for byte what HeaderBytes makes of the response FinishAnswer would build.
std::string PlainHeaderBytes(const platform::Headers& fields, int status_code, unsigned version, bool keep, bool head,
                             std::uint64_t body_size) {
  constexpr std::size_t kLongest = 65535 - 2;
  bool has_date = false;
  bool has_length = false;
  std::size_t size = 128;
  for (const auto& [k, v] : fields.Fields()) {
    if (k.size() > kLongest || v.size() > kLongest) return {};
    if (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.back() == ' ' || v.back() == '\t')) return {};
    if (platform::EqualFoldASCII(k, "Connection") || platform::EqualFoldASCII(k, "Transfer-Encoding")) return {};
    has_date = has_date || platform::EqualFoldASCII(k, "Date");
    has_length = has_length || platform::EqualFoldASCII(k, "Content-Length");
    size += k.size() + v.size() + 4;
  }
  // Content-Length: the handler's own kept (HEAD), dropped (no body), or
  // replaced by the body's size.
  bool drop_length = !head;
  std::optional<std::uint64_t> length;
  if (head) {
    if (!has_length && !StatusHasNoBody(status_code)) length = body_size;
  } else if (!StatusHasNoBody(status_code)) {
    length = body_size;
  }
  const auto status = static_cast<unsigned>(status_code);
  const std::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
  std::string out;
  out.reserve(size + reason.size());
  out.append(version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  out.push_back(static_cast<char>('0' + status / 100));
  out.push_back(static_cast<char>('0' + status / 10 % 10));
  out.push_back(static_cast<char>('0' + status % 10));
  out.push_back(' ');
  out.append(reason).append("\r\n");
  for (const auto& [k, v] : fields.Fields()) {
    if (drop_length && platform::EqualFoldASCII(k, "Content-Length")) continue;
    out.append(k).append(": ").append(v).append("\r\n");
  }
  if (!has_date) out.append("Date: ").append(HttpDate()).append("\r\n");
  if (length) out.append("Content-Length: ").append(std::to_string(*length)).append("\r\n");
  if (version >= 11 && !keep) out.append("Connection: close\r\n");
  if (version < 11 && keep) out.append("Connection: keep-alive\r\n");
  out.append("\r\n");
  return out;
}

// TLS 1.3 only, with the given certificate chain and key. ALPN offers
// "http/1.1" alone: this server speaks no HTTP/2, so a client that asks only
// for another protocol is refused in the handshake.
std::unique_ptr<net::ssl::context> NewTLSContext(const HTTPServerOptions::TLS& o) {
  auto ctx = std::make_unique<net::ssl::context>(net::ssl::context::tls_server);
  auto fail = [](const std::string& what, const beast::error_code& ec) {
    throw platform::Error::Plain("tls: " + what + ": " + ec.message(), "TLSError");
  };
  beast::error_code ec;
  ctx->set_options(net::ssl::context::default_workarounds | net::ssl::context::single_dh_use, ec);
  if (::SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_3_VERSION) != 1) {
    throw platform::Error::Plain("tls: cannot require TLS 1.3", "TLSError");
  }
  ctx->use_certificate_chain(net::buffer(o.cert_pem), ec);
  if (ec) fail("certificate", ec);
  ctx->use_private_key(net::buffer(o.key_pem), net::ssl::context::pem, ec);
  if (ec) fail("private key", ec);
  if (::SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
    throw platform::Error::Plain("tls: private key does not match the certificate", "TLSError");
  }
  ::SSL_CTX_set_alpn_select_cb(
      ctx->native_handle(),
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
         void*) -> int {
        static const unsigned char kOurs[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
        unsigned char* chosen = nullptr;
        if (::SSL_select_next_proto(&chosen, outlen, kOurs, sizeof kOurs, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
          return SSL_TLSEXT_ERR_ALERT_FATAL;
        }
        *out = chosen;
        return SSL_TLSEXT_ERR_OK;
      },
      nullptr);
  return ctx;
}

}  // namespace httpserve

using httpserve::BodyBudget;
using httpserve::ClientConns;
using httpserve::Conn;
using httpserve::NewTLSContext;

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(port);
  return out;
}

void HTTPServer::Impl::DoAccept() {
  if (shutting_down || !acceptor || !acceptor->is_open()) return;
  acceptor->async_accept(NextContext(), [this](beast::error_code ec, tcp::socket sock) {
    if (ec == net::error::operation_aborted || shutting_down) return;
    if (ec) {
      Log("http accept", ec.message());
      auto timer = std::make_shared<net::steady_timer>(acceptor->get_executor(), std::chrono::milliseconds(50));
      timer->async_wait([this, timer](beast::error_code) { DoAccept(); });
      return;
    }
    beast::error_code opt_ec;
    sock.set_option(tcp::no_delay(true), opt_ec);  // answers go out whole; no need to wait for more
    auto c = std::make_shared<Conn>(this, std::move(sock));
    std::shared_ptr<Conn> victim;
    {
      std::lock_guard lock(mu);
      // At the cap, a connection that has not shown it belongs (still in
      // its TLS handshake, kept alive after an answer, one that has sent
      // nothing yet, only part of a header, or a body no session check has
      // admitted), or whose client has fallen behind in taking its answer,
      // makes room, the one that has moved least for its time first: a flood
      // of such connections cannot keep a client that sends its request out.
      // When there is none, an answer being taken by the client that holds
      // the most connections (more than a browser's handful) makes room: a
      // few addresses reading fast enough, each holding far less than the
      // cap, cannot keep everyone else out either. When
      // every connection is busy with a request, an admitted body or an
      // answer being taken, and none of those answers is such a client's,
      // the new one is held, unread, and accepting waits until a connection
      // closes or may make room.
      //
      // `accept_paused` is raised before the connections are looked at: a
      // connection that may make room sets its `unproven_since` before it reads the flag
      // (OnIdle), so either the look below sees it idle or it sees the flag
      // and wakes the held one. Raised after the look, a connection going
      // idle in between would leave the new one held until a timeout.
      if (open_conns >= opts.max_connections) {
        accept_paused = true;
        victim = PickIdleLocked();
        if (!victim) {
          held = std::move(c);
          LookAgainSoon();
          return;
        }
        accept_paused = false;
      }
      AdmitLocked(c);
    }
    if (victim) CloseIfIdle(std::move(victim));
    net::dispatch(c->stream.get_executor(), [c] { c->Start(); });
    DoAccept();
  });
}

void HTTPServer::Impl::AdmitLocked(const std::shared_ptr<Conn>& c) {
  conns[c.get()] = c;
  ++open_conns;
  if (c->share_key) {
    c->address_conns = &address_conns[*c->share_key];
    ++c->address_conns->counted;
  }
}

void Conn::CountLeaving(bool leave) {
  if (address_conns == nullptr || leaving == leave) return;
  --(leave ? address_conns->counted : address_conns->leaving);
  ++(leave ? address_conns->leaving : address_conns->counted);
  leaving = leave;
}

namespace {

// How long a connection that has sent nothing since it was accepted is not
// yet taken for silent: a client sends its request right after its
// handshake, but the bytes may take a moment to arrive.
constexpr Clock::rep kFirstBytesGrace =
    std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(100)).count();

}  // namespace

std::shared_ptr<Conn> HTTPServer::Impl::PickIdleLocked() {
  const Clock::rep now = Clock::now().time_since_epoch().count();
  // The few that have sent least for their time, fewest first.
  struct Candidate {
    Conn* c;
    std::uint64_t bytes;
    Clock::rep since;
    Clock::rep held;
    bool writing;  // its answer waits for the client to take it
  };
  constexpr std::size_t kLooked = 4;
  std::array<Candidate, kLooked> best{};
  std::size_t n = 0;
  // a has moved fewer bytes for its time than b (bytes / held, compared
  // without dividing), or as few and is an answer not taken where b is not
  // (b may be a client whose first bytes are on their way), or as few and
  // has been held longer.
  auto fewer = [](const Candidate& a, const Candidate& b) {
    const auto lhs = static_cast<long double>(a.bytes) * static_cast<long double>(b.held);
    const auto rhs = static_cast<long double>(b.bytes) * static_cast<long double>(a.held);
    if (lhs != rhs) return lhs < rhs;
    if (a.writing != b.writing) return a.writing;
    return a.since < b.since;
  };
  // Of the answers being taken at pace, one of the client holding the most
  // connections, more than a kept handful, the one whose client has read
  // least beyond its first fill for its wait among equals (one that has
  // taken nothing but what its side could take at once before any that
  // reads): it goes only when none of the above can.
  const std::size_t crowd = KeptHandful();
  std::optional<Candidate> of_crowd;
  std::size_t crowd_holds = 0;
  auto of_the_crowd = [&](Conn* p, const Conn::Pace& pace, Clock::rep wrote, Clock::rep waited) {
    const Candidate taking{p, pace.read, wrote, waited, true};
    const std::size_t holds = p->address_conns != nullptr ? p->address_conns->counted : 0;
    if (holds > crowd && (!of_crowd || holds > crowd_holds || (holds == crowd_holds && fewer(taking, *of_crowd)))) {
      of_crowd = taking;
      crowd_holds = holds;
    }
  };
  // Some were passed over for what could not be told at once: they may be
  // able to make room in a moment, before any answer being taken goes.
  bool unsure = false;
  auto take = [this](Conn* c) -> std::shared_ptr<Conn> {
    auto it = conns.find(c);
    auto victim = it == conns.end() ? nullptr : it->second.lock();
    if (victim) {
      victim->evicting = true;
      // Its client holds it no more: the next look does not cut the same
      // client again for a connection already on its way out.
      victim->CountLeaving(true);
    }
    return victim;
  };
  // A connection in the map is alive, or its destructor waits for `mu` to
  // take it out: its fields can be read here.
  for (auto& [p, w] : conns) {
    if (p->evicting) continue;
    Candidate cand{};
    if (const Clock::rep since = p->unproven_since; since != 0) {
      cand = {p, p->step_bytes, since, std::max<Clock::rep>(now - since, 1), false};
    } else if (const Clock::rep queued = p->queued_since; queued != 0) {
      // Its request waits for its party's bound, holding nothing else.
      cand = {p, 0, queued, std::max<Clock::rep>(now - queued, 1), false};
    } else if (const Clock::rep wrote = p->writing_since; wrote != 0) {
      const Clock::rep waited = std::max<Clock::rep>(now - wrote, 1);
      const auto pace = p->AnswerPace(now, false);
      if (!pace) {
        look_again = unsure = true;
        continue;
      }
      if (!pace->behind) {
        look_again = true;  // it may fall behind
        of_the_crowd(p, *pace, wrote, waited);
        continue;
      }
      cand = {p, pace->taken, wrote, waited, true};
    } else {
      continue;
    }
    if (n == kLooked && !fewer(cand, best[n - 1])) continue;
    std::size_t i = n < kLooked ? n++ : n - 1;
    for (; i > 0 && fewer(cand, best[i - 1]); --i) best[i] = best[i - 1];
    best[i] = cand;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (best[i].writing) {
      // Judged on what its client has taken until now, not a moment ago.
      const auto pace = best[i].c->AnswerPace(now, true);
      if (!pace || !pace->behind) {
        look_again = true;
        unsure = unsure || !pace;
        if (pace) of_the_crowd(best[i].c, *pace, best[i].since, best[i].held);
        continue;
      }
    } else if (best[i].bytes == 0 && best[i].c->HasBytesWaiting()) {
      // One that has read nothing may be a client whose request has arrived
      // but not yet been read (its I/O thread has not come to it): it is
      // passed over, never taken for silent, and another look is made soon.
      look_again = unsure = true;
      continue;
    } else if (best[i].bytes == 0 && best[i].since == best[i].c->accepted.time_since_epoch().count() &&
               best[i].held < kFirstBytesGrace) {
      // One accepted a moment ago may have its request on its way: nothing
      // goes before it is seen to stay silent, and another look is made soon.
      look_again = unsure = true;
      break;
    }
    if (auto victim = take(best[i].c)) return victim;
  }
  if (of_crowd && !unsure) return take(of_crowd->c);
  return nullptr;
}

void HTTPServer::Impl::LookAgainSoon() {
  if (!look_again || looking_again.exchange(true)) return;
  look_again = false;
  auto timer = std::make_shared<net::steady_timer>(acceptor->get_executor(), std::chrono::milliseconds(10));
  timer->async_wait([this, timer](beast::error_code ec) {
    looking_again = false;
    if (!ec) OnIdle();
  });
}

void HTTPServer::Impl::CloseIfIdle(std::shared_ptr<Conn> victim) {
  net::post(victim->stream.get_executor(), [this, victim] {
    if (victim->writing_since != 0) {
      victim->CutShort();  // its client takes nothing
    } else if (victim->unproven_since != 0) {
      victim->DoClose();
    } else if (victim->queued_since != 0 && workers.Withdraw(victim->queued_party, victim.get())) {
      // Its request had not begun: it is answered busy, to be asked again.
      victim->queued_since = 0;
      victim->WriteRawAndClose(503);
    } else {
      // Its request came first, its body was admitted or its answer taken.
      std::lock_guard lock(mu);
      victim->CountLeaving(false);
      victim->evicting = false;
    }
  });
}

// Starts the connection held at the cap, in the room that `victim` (when
// given) makes, and resumes accepting. Called with mu held; returns what to
// do once it is released.
std::function<void()> HTTPServer::Impl::ReleaseHeldLocked(std::shared_ptr<Conn> victim) {
  std::shared_ptr<Conn> c = std::move(held);
  held.reset();
  accept_paused = false;
  if (shutting_down) return [c] {};  // dropped: closes its socket
  AdmitLocked(c);
  return [this, c, victim]() mutable {
    if (victim) CloseIfIdle(std::move(victim));
    net::dispatch(c->stream.get_executor(), [c] { c->Start(); });
    net::post(acceptor->get_executor(), [this] { DoAccept(); });
  };
}

void HTTPServer::Impl::OnIdle() {
  if (!accept_paused) return;
  std::function<void()> then;
  {
    std::lock_guard lock(mu);
    if (!accept_paused || !held) return;
    auto victim = PickIdleLocked();
    if (!victim) return LookAgainSoon();
    then = ReleaseHeldLocked(std::move(victim));
  }
  then();
}

void HTTPServer::Impl::OnConnClosed(Conn* c) {
  std::function<void()> then;
  {
    std::lock_guard lock(mu);
    if (conns.erase(c) == 0) return;
    --open_conns;
    if (ClientConns* n = c->address_conns) {
      --(c->leaving ? n->leaving : n->counted);
      if (n->counted + n->leaving == 0) address_conns.erase(*c->share_key);
    }
    c->address_conns = nullptr;
    if (held && open_conns < opts.max_connections) then = ReleaseHeldLocked(nullptr);
  }
  if (then) then();
}

void HTTPServer::Impl::StopAccepting(const std::function<void(Conn&)>& on_conn) {
  net::post(acceptor->get_executor(), [this] {
    beast::error_code ec;
    acceptor->close(ec);
  });
  std::vector<std::shared_ptr<Conn>> live;
  {
    std::lock_guard lock(mu);
    for (auto& [p, w] : conns) {
      if (auto c = w.lock()) live.push_back(std::move(c));
    }
  }
  for (auto& c : live) net::post(c->stream.get_executor(), [c, on_conn] { on_conn(*c); });
}

bool HTTPServer::Impl::StopThreads(std::optional<Clock::time_point> deadline) {
  std::shared_ptr<Conn> unheld;
  {
    std::lock_guard lock(mu);
    unheld = std::move(held);
  }
  unheld.reset();
  bool all = workers.Stop(deadline);
  work.clear();
  for (auto& c : iocs) c->stop();
  for (auto& t : io_threads) {
    if (t.joinable()) t.join();
  }
  io_threads.clear();
  if (all) {
    // What the last handlers handed their connections' I/O threads as they
    // ended (the end of an answer they cut, which writes its record) may
    // still be queued behind the stop: it runs here, those threads gone.
    for (auto& c : iocs) {
      c->restart();
      c->poll();
    }
    // The connections that were never closed (their close was still
    // queued) are closed here, their I/O threads gone: the answers they
    // were still sending end cut, and say so.
    std::vector<std::shared_ptr<Conn>> left;
    {
      std::lock_guard lock(mu);
      for (auto& [p, w] : conns) {
        if (auto c = w.lock()) left.push_back(std::move(c));
      }
    }
    for (auto& c : left) c->CutShort();
    left.clear();
    acceptor.reset();
    iocs.clear();  // destroys what is still queued, and with it the connections
  }
  // Otherwise handlers still run on detached threads and hold connections of
  // this io_context: both stay (the caller keeps this object alive).
  std::lock_guard lock(mu);
  stopped = true;
  stopped_cv.notify_all();
  return all;
}

HTTPServer::HTTPServer(HTTPServerOptions options, platform::Handler handler) : impl_(std::make_shared<Impl>()) {
  impl_->opts = std::move(options);
  impl_->handler = std::move(handler);
  if (impl_->opts.body_memory_budget > 0) {
    impl_->body_budget = std::make_unique<BodyBudget>(impl_->opts.body_memory_budget);
    if (impl_->opts.unproven_body_budget > 0) {
      impl_->unproven_budget = std::make_unique<BodyBudget>(
          std::min(impl_->opts.unproven_body_budget, impl_->opts.body_memory_budget), impl_->body_budget.get());
    }
  }
  impl_->answer_room = std::make_unique<httpserve::AnswerRoom>(impl_->opts.spool_limit);
  impl_->spool_dir = impl_->opts.spool_dir;
  if (impl_->spool_dir.empty()) {
    std::error_code ec;
    impl_->spool_dir = std::filesystem::temp_directory_path(ec).string();
    if (ec || impl_->spool_dir.empty()) impl_->spool_dir = "/tmp";
  }
  for (int i = 0; i < std::max(1, impl_->opts.io_threads); ++i) {
    // One thread runs each: Asio may then skip locking what only that thread touches.
    impl_->iocs.push_back(std::make_unique<net::io_context>(1));
  }
  if (impl_->opts.tls) impl_->tls = NewTLSContext(*impl_->opts.tls);
}

HTTPServer::~HTTPServer() { Close(); }

std::string HTTPServer::Addr() const { return JoinHostPort(impl_->opts.bind, impl_->opts.port); }

int HTTPServer::Port() const {
  if (!impl_->acceptor || !impl_->acceptor->is_open()) return 0;
  beast::error_code ec;
  auto ep = impl_->acceptor->local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void HTTPServer::Listen() {
  auto& o = impl_->opts;
  std::string addr = Addr();
  using Cause = ListenFailure::Cause;
  // `what` ends the message as it always read; `reason` is what the payload tells.
  auto fail = [&](Cause cause, const std::string& what, const std::string& reason) {
    throw platform::Error::Plain("listen tcp " + addr + ": " + what, "OpError")
        .WithPayload(ListenFailure{cause, reason});
  };
  beast::error_code ec;
  auto ip = net::ip::make_address(o.bind, ec);
  if (ec) fail(Cause::Address, "invalid IP address \"" + o.bind + "\"", "not an IP address");
  if (o.port.empty() || o.port.size() > 5 ||
      !std::all_of(o.port.begin(), o.port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      std::stoi(o.port) > 65535) {
    fail(Cause::Port, "unknown port \"" + o.port + "\"", "not a port number (0 to 65535)");
  }
  tcp::endpoint ep(ip, static_cast<unsigned short>(std::stoi(o.port)));
  tcp::acceptor acc(*impl_->iocs.front());
  acc.open(ep.protocol(), ec);
  if (ec) {
    fail(ec == net::error::address_family_not_supported ? Cause::Address : Cause::Unknown, "socket: " + ec.message(),
         ec.message());
  }
  acc.set_option(net::socket_base::reuse_address(true), ec);
  if (ip.is_v6() && ip.is_unspecified()) acc.set_option(net::ip::v6_only(false), ec);
  acc.bind(ep, ec);
  if (ec) {
    // An address the machine does not have, a port another program holds or
    // one below 1024 that needs privileges.
    Cause cause = Cause::Unknown;
    if (ec == boost::system::errc::address_not_available) {
      cause = Cause::Address;
    } else if (ec == net::error::address_in_use || ec == net::error::access_denied) {
      cause = Cause::Port;
    }
    fail(cause, "bind: " + ec.message(), ec.message());
  }
  acc.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    fail(ec == net::error::address_in_use ? Cause::Port : Cause::Unknown, "listen: " + ec.message(), ec.message());
  }
  impl_->acceptor.emplace(*impl_->iocs.front());
  impl_->acceptor->assign(ep.protocol(), acc.release(), ec);
  if (ec) fail(Cause::Unknown, ec.message(), ec.message());
}

void HTTPServer::Start() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->started) return;
    if (impl_->stopped) throw platform::Error::Plain("http: Server closed", "ServerClosed");
  }
  if (!impl_->acceptor) Listen();
  // Spool files that an earlier run left with their names (it ended between
  // making one and unlinking it) hold a disk's room for nobody: they go.
  httpserve::RemoveStaleSpoolFiles(impl_->spool_dir);
  std::lock_guard lock(impl_->mu);
  impl_->started = true;
  impl_->workers.Start(std::max(1, impl_->opts.handler_threads), impl_->opts.client_requests);
  for (auto& c : impl_->iocs) {
    impl_->work.push_back(net::make_work_guard(*c));
    impl_->io_threads.emplace_back([impl = impl_.get(), ioc = c.get()] {
      // A handler that throws on an I/O thread drops its own connection (its
      // last reference goes with the handler); the thread runs on.
      for (;;) {
        try {
          ioc->run();
          return;
        } catch (const std::exception& e) {
          impl->Log("http I/O failed", platform::ErrorTypes(e) + ": " + e.what());
        } catch (...) {
          impl->Log("http I/O failed", "unknown exception");
        }
      }
    });
  }
  net::post(impl_->acceptor->get_executor(), [impl = impl_.get()] { impl->DoAccept(); });
}

void HTTPServer::Serve() {
  Start();
  std::unique_lock lock(impl_->mu);
  impl_->stopped_cv.wait(lock, [&] { return impl_->stopped; });
}

void HTTPServer::SessionsEnded(const HTTPServerOptions::Party& ended, bool others) {
  impl_->workers.EndSessions(ended.household, ended.member, ended.session, others);
}

void HTTPServer::Shutdown(const platform::Context& ctx) {
  auto& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.stopped) return;
    if (!s.started) {
      s.shutting_down = true;
    }
  }
  if (!s.started) {
    s.StopThreads();
    return;
  }
  s.shutting_down = true;
  s.StopAccepting([](Conn& c) {
    if (c.idle) return c.DoClose();
    c.StopBody();
  });
  for (;;) {
    {
      std::lock_guard lock(s.mu);
      if (s.open_conns == 0) break;
    }
    ctx.Check();
    ctx.WaitFor(std::chrono::milliseconds(10));
  }
  s.StopThreads();
}

bool HTTPServer::Close() {
  auto& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.stopped) return true;
  }
  s.shutting_down = true;
  s.closing = true;
  if (!s.started) {
    s.StopThreads();
    return true;
  }
  s.StopAccepting([](Conn& c) { c.CutShort(); });
  s.base_ctx.Cancel();
  if (s.StopThreads(Clock::now() + s.opts.close_grace)) return true;
  // Handlers that ignore their cancelled context keep running on threads of
  // their own; what they use must stay valid until the process ends.
  s.Log("http close", "handlers still running after the close grace");
  static std::mutex kept_mu;
  static auto* kept = new std::vector<std::shared_ptr<Impl>>();  // NOLINT: never freed on purpose
  std::lock_guard lock(kept_mu);
  kept->push_back(impl_);
  return false;
}

}  // namespace zorv::platform
