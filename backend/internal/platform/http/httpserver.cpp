#include "internal/platform/http/httpserver.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <openssl/ssl.h>

#include "internal/platform/core/error.hpp"
#include "internal/platform/http/request_reader.hpp"

namespace zorv::platform {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Answers are sent whole up to this size; beyond it (or on Flush) they stream.
constexpr std::size_t kStreamThreshold = 64 * 1024;
// The first bytes of every body that the body budget does not count, so
// that ordinary requests never meet it; the budget is taken in steps of the
// same size.
constexpr std::int64_t kUncountedBodyBytes = 64 * 1024;
// After an answer that left request bytes unread: how long and how much the
// server keeps reading (and discarding) before it closes the connection.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::size_t kLingerBytes = 4 << 20;

// Runs posted work on up to a given number of threads, started as the work
// needs them: a post that finds no idle thread starts one, until the most are
// running (then the work waits its turn), and a started thread stays. A server
// that never sees more than a few requests at once keeps a few threads rather
// than starting the most for nothing. Work is taken in order; the thread that
// went idle last is woken first, so under light load the same few threads
// (warm in cache and on their CPUs) serve request after request instead of
// the whole pool taking turns.
class WorkerPool {
 public:
  // One thread now, up to `most` as the work needs them.
  void Start(int most) {
    std::lock_guard lock(mu_);
    most_ = static_cast<std::size_t>(std::max(1, most));
    Spawn();
  }
  void Post(std::function<void()> f) {
    Slot* wake = nullptr;
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
      queue_.push_back(std::move(f));
      if (!idle_.empty()) {
        wake = idle_.back();
        idle_.pop_back();
        wake->woken = true;
      } else if (threads_.size() < most_) {
        try {
          Spawn();  // takes the work once this lock is released
        } catch (const std::system_error&) {
          // No thread to spare: a running one takes the work when it is free.
        }
      }
    }
    if (wake != nullptr) wake->cv.notify_one();
  }
  // Drops queued work and waits for running work, up to `deadline` when one
  // is given. Returns false when work was still running then: its threads
  // are left to finish on their own (detached), and the pool must outlive them.
  bool Stop(std::optional<Clock::time_point> deadline = std::nullopt) {
    std::deque<std::function<void()>> dropped;
    std::unique_lock lock(mu_);
    stop_ = true;
    dropped.swap(queue_);
    for (Slot* s : idle_) s->cv.notify_one();
    idle_.clear();
    bool all = true;
    if (deadline) {
      all = exited_cv_.wait_until(lock, *deadline, [&] { return exited_ == threads_.size(); });
    }
    lock.unlock();
    dropped.clear();
    for (std::size_t i = 0; i < threads_.size(); ++i) {
      if (!threads_[i].joinable()) continue;
      if (all || slots_[i]->exited) {
        threads_[i].join();
      } else {
        threads_[i].detach();
      }
    }
    threads_.clear();
    // The slots stay: a Post that picked one just before the stop may still notify it.
    return all;
  }

 private:
  // Starts one more thread; under mu_. Once stop_ is set no thread starts, so
  // Stop reads threads_ without the lock.
  void Spawn() {
    slots_.push_back(std::make_unique<Slot>());
    Slot* slot = slots_.back().get();
    try {
      threads_.emplace_back([this, slot] { Loop(*slot); });
    } catch (...) {
      slots_.pop_back();
      throw;
    }
  }

  struct Slot {
    std::condition_variable cv;
    bool woken = false;   // under mu_
    bool exited = false;  // under mu_
  };

  void Loop(Slot& me) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (stop_) {
        me.exited = true;
        ++exited_;
        exited_cv_.notify_all();
        return;
      }
      if (queue_.empty()) {
        me.woken = false;
        idle_.push_back(&me);
        me.cv.wait(lock, [&] { return me.woken || stop_; });
        continue;
      }
      std::function<void()> f = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      f();
      f = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  std::vector<Slot*> idle_;  // most recently idle last
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<std::thread> threads_;
  std::condition_variable exited_cv_;
  std::size_t exited_ = 0;
  std::size_t most_ = 1;
  bool stop_ = false;
};

std::string FormatRemote(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  std::string host = addr.to_string();
  return JoinHostPort(host, std::to_string(ep.port()));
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

}  // namespace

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

// The memory that request bodies hold, being read or being handled, beyond
// the first kUncountedBodyBytes of each: a server-wide limit, so that many
// clients sending large bodies at once (before any handler has looked at
// them) cannot exhaust the process's memory.
class BodyBudget {
 public:
  explicit BodyBudget(std::int64_t limit) : limit_(limit) {}
  bool TryTake(std::int64_t n) {
    std::int64_t used = used_.load(std::memory_order_relaxed);
    do {
      if (used + n > limit_) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return true;
  }
  void Give(std::int64_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

 private:
  const std::int64_t limit_;
  std::atomic<std::int64_t> used_{0};
};

// What one body has taken from the budget; given back when it goes. No
// budget (a null one) covers everything.
class BodyCharge {
 public:
  BodyCharge() = default;
  explicit BodyCharge(BodyBudget* budget) : budget_(budget) {}
  BodyCharge(BodyCharge&& o) noexcept
      : budget_(std::exchange(o.budget_, nullptr)), taken_(std::exchange(o.taken_, 0)) {}
  BodyCharge& operator=(BodyCharge&& o) noexcept {
    if (this != &o) {
      Release();
      budget_ = std::exchange(o.budget_, nullptr);
      taken_ = std::exchange(o.taken_, 0);
    }
    return *this;
  }
  ~BodyCharge() { Release(); }

  // Makes sure a body of `size` bytes is paid for; false when the budget
  // cannot take the rest.
  bool Cover(std::uint64_t size) {
    const auto counted = static_cast<std::int64_t>(size) - kUncountedBodyBytes;
    if (budget_ == nullptr || counted <= taken_) return true;
    const std::int64_t step = (counted - taken_ + kUncountedBodyBytes - 1) / kUncountedBodyBytes * kUncountedBodyBytes;
    if (!budget_->TryTake(step)) return false;
    taken_ += step;
    return true;
  }

 private:
  void Release() {
    if (budget_ != nullptr && taken_ > 0) budget_->Give(taken_);
    taken_ = 0;
  }
  BodyBudget* budget_ = nullptr;
  std::int64_t taken_ = 0;
};

// The read failure of a body that the budget cannot take.
beast::error_code BudgetExhausted() {
  return boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
}

// A request body read whole into memory, paid for from the body budget as
// it grows. Memory is taken as bytes arrive, never ahead for a declared
// length that may never come. A body of a declared length that outgrows the
// first bytes gets room for that length at once, so that it is never copied
// to a larger block as it grows (for a moment the old block and the new one
// would both be held): the room is address space only, its pages become
// memory as the bytes are written into them.
struct BudgetedBody {
  struct value_type {
    std::string data;
    BodyCharge charge;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      if (length) {
        length_ = static_cast<std::size_t>(*length);
        body_.data.reserve(std::min<std::size_t>(length_, kUncountedBodyBytes));
      }
      ec = {};
    }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      const std::size_t n = net::buffer_size(buffers);
      const std::size_t had = body_.data.size();
      if (!body_.charge.Cover(had + n)) {
        ec = BudgetExhausted();
        return 0;
      }
      if (had + n > body_.data.capacity() && had + n <= length_) body_.data.reserve(length_);
      body_.data.resize(had + n);
      ec = {};
      return net::buffer_copy(net::buffer(body_.data.data() + had, n), buffers);
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
    std::size_t length_ = 0;  // the declared length; 0 when none was declared
  };
};

// A body handed to the handler; its memory stays charged until the request goes.
class HeldBody : public platform::StringBodyReader {
 public:
  explicit HeldBody(BudgetedBody::value_type&& body)
      : platform::StringBodyReader(std::move(body.data)), charge_(std::move(body.charge)) {}

 private:
  BodyCharge charge_;
};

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

struct Conn;

struct HTTPServer::Impl {
  HTTPServerOptions opts;
  platform::Handler handler;
  // One io_context per I/O thread: a connection lives on one of them (taken
  // in turn), so its handlers never need a strand and the threads share no
  // scheduler. The acceptor lives on the first.
  std::vector<std::unique_ptr<net::io_context>> iocs;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
  std::size_t next_ioc = 0;  // the acceptor's thread only
  std::optional<tcp::acceptor> acceptor;
  std::vector<std::thread> io_threads;
  WorkerPool workers;
  std::unique_ptr<BodyBudget> body_budget;  // null: no budget
  platform::Context base_ctx = platform::Context::Background().WithCancel();
  std::unique_ptr<net::ssl::context> tls;  // null: plain HTTP

  std::mutex mu;
  std::condition_variable stopped_cv;
  std::unordered_map<Conn*, std::weak_ptr<Conn>> conns;
  std::size_t open_conns = 0;
  std::atomic<bool> accept_paused{false};
  std::shared_ptr<Conn> held;  // accepted at the cap, waiting for room
  bool started = false;
  bool stopped = false;
  std::atomic<bool> shutting_down{false};
  std::atomic<bool> closing{false};

  void Log(std::string_view message, std::string_view error) const {
    if (opts.error_log) opts.error_log(message, error);
  }
  // The context of the next accepted connection.
  net::io_context& NextContext() {
    net::io_context& c = *iocs[next_ioc];
    next_ioc = (next_ioc + 1) % iocs.size();
    return c;
  }
  void DoAccept();
  void OnConnClosed(Conn* c);
  // A connection went idle: when a new one is held at the cap, the oldest
  // connection without a complete request head makes room for it.
  void OnIdle();
  // The connection without a complete request head to close to make room
  // (oldest first), marked; null when there is none. mu held.
  std::shared_ptr<Conn> PickIdleLocked();
  void CloseIfIdle(std::shared_ptr<Conn> victim);
  std::function<void()> ReleaseHeldLocked(std::shared_ptr<Conn> victim);
  // Closes the listening socket and runs `on_conn` on the I/O thread of every open connection.
  void StopAccepting(const std::function<void(Conn&)>& on_conn);
  // Stops the handler pools (waiting for running handlers up to `deadline`)
  // and the I/O threads. False when handlers were still running.
  bool StopThreads(std::optional<Clock::time_point> deadline = std::nullopt);
};

struct Conn : std::enable_shared_from_this<Conn> {
  Conn(HTTPServer::Impl* s, tcp::socket sock) : srv(s), stream(std::move(sock)) {
    beast::error_code ec;
    auto ep = stream.socket().remote_endpoint(ec);
    remote = ec ? std::string("unknown") : FormatRemote(ep);
    auto local_ep = stream.socket().local_endpoint(ec);
    if (!ec) local = FormatRemote(local_ep);
    accepted = Clock::now();
    idle_since = accepted.time_since_epoch().count();
  }

  HTTPServer::Impl* srv;
  // The TCP stream carries the timeouts and the socket; in TLS mode every
  // read and write goes through `tls` on top of it.
  beast::tcp_stream stream;
  std::unique_ptr<net::ssl::stream<beast::tcp_stream&>> tls;
  beast::flat_buffer buffer;
  // The header is read with `hparser`; the body then with `parser`, whole,
  // before the request goes to its handler.
  std::optional<http::request_parser<http::empty_body>> hparser;
  std::optional<http::request_parser<BudgetedBody>> parser;
  std::string remote;
  std::string local;
  Clock::time_point accepted;
  Clock::time_point req_start;
  Clock::time_point body_start;  // when the body began to be read
  bool first = true;
  bool idle = true;  // I/O thread only: waiting for the first byte of a request
  // I/O thread only: no complete request head yet (in the TLS handshake,
  // waiting for a request, or partway through its header).
  bool headless = true;
  // While headless: since when (steady clock ticks; 0 otherwise). Read by the
  // acceptor to pick the connection to close when the cap is reached.
  std::atomic<Clock::rep> idle_since{0};
  std::atomic<bool> evicting{false};
  bool closed = false;  // written on the I/O thread under fd_mu
  std::mutex fd_mu;     // a worker writing straight to the socket vs. closing it
  bool force_close = false;
  bool body_too_large = false;
  bool req_keep_alive = true;
  unsigned req_version = 11;
  bool expect_continue = false;  // the client waits for "100 Continue" before it sends the body
  std::optional<platform::Request> pending;
  // The context of the request on a handler thread, cancelled once it is answered.
  std::optional<platform::Context> req_ctx;
  bool watching = false;  // the hang-up watch is waiting

  ~Conn() {
    // A connection dropped without DoClose (its handler failed) frees its slot.
    if (!closed) srv->OnConnClosed(this);
  }

  // Everything below runs on the connection's I/O thread.

  void Start() {
    if (!srv->tls) return WaitFirstByte();
    tls = std::make_unique<net::ssl::stream<beast::tcp_stream&>>(stream, *srv->tls);
    // The handshake counts against the time allowed for the first header.
    stream.expires_at(accepted + srv->opts.header_timeout);
    tls->async_handshake(net::ssl::stream_base::server, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->DoClose();
      self->WaitFirstByte();
    });
  }

  // Runs `op` with the stream that requests are read from and answers written to.
  template <class Op>
  void Io(Op&& op) {
    if (tls) {
      op(*tls);
    } else {
      op(stream);
    }
  }

  void WaitFirstByte() {
    if (srv->shutting_down) return DoClose();
    idle = true;
    headless = true;
    if (buffer.size() > 0) {
      idle = false;
      req_start = Clock::now();
      idle_since = req_start.time_since_epoch().count();
      return ReadHeader();
    }
    idle_since = (first ? accepted : Clock::now()).time_since_epoch().count();
    srv->OnIdle();
    if (first) {
      stream.expires_at(accepted + srv->opts.header_timeout);
    } else {
      auto idle_limit = srv->opts.idle_timeout.count() > 0 ? srv->opts.idle_timeout : srv->opts.read_timeout;
      if (idle_limit.count() > 0) {
        stream.expires_after(idle_limit);
      } else {
        stream.expires_never();
      }
    }
    Io([&](auto& s) {
      s.async_read_some(buffer.prepare(8192), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
        if (ec) return self->DoClose();
        self->buffer.commit(n);
        self->idle = false;
        self->req_start = self->first ? self->accepted : Clock::now();
        self->ReadHeader();
      });
    });
  }

  std::optional<Clock::time_point> ReadDeadline() const {
    if (srv->opts.read_timeout.count() <= 0) return std::nullopt;
    return req_start + srv->opts.read_timeout;
  }

  void ReadHeader() {
    parser.reset();
    hparser.emplace();
    hparser->header_limit(static_cast<std::uint32_t>(srv->opts.max_header_bytes));
    hparser->body_limit(boost::none);  // each body gets its own cap once the path is known
    auto deadline = req_start + srv->opts.header_timeout;
    if (auto rd = ReadDeadline()) deadline = std::min(deadline, *rd);
    stream.expires_at(deadline);
    ReadHeaderSome();
  }

  void ReadHeaderSome() {
    ParseSome(*hparser, [self = shared_from_this()](beast::error_code ec) {
      if (!ec && !self->hparser->is_header_done()) return self->ReadHeaderSome();
      self->OnHeader(ec);
    });
  }

  // One step of `p` over the connection, as Beast's own read_some does it,
  // except that the parser's exceptions become error codes (httpread::Put).
  template <class Parser, class Done>
  void ParseSome(Parser& p, Done done) {
    if (buffer.size() > 0) {
      beast::error_code ec = httpread::Put(p, buffer);
      if (ec != http::error::need_more) return done(ec);
    }
    std::size_t room = std::min<std::size_t>(65536, buffer.max_size() - buffer.size());
    if (room == 0) return done(beast::error_code(http::error::buffer_overflow));
    Io([&](auto& s) {
      s.async_read_some(buffer.prepare(room), [self = shared_from_this(), &p, done = std::move(done)](
                                                  beast::error_code ec, std::size_t n) mutable {
        // A TLS peer that closes without a close_notify ends the stream too.
        if (ec == net::error::eof || ec == net::ssl::error::stream_truncated) {
          ec = net::error::eof;
          if (p.got_some()) {
            p.put_eof(ec);
          } else {
            ec = http::error::end_of_stream;
          }
          return done(ec);
        }
        if (ec) return done(ec);
        self->buffer.commit(n);
        self->ParseSome(p, std::move(done));
      });
    });
  }

  // A plain answer that ends the connection; bytes the client still sends
  // are drained for a moment so the answer is not lost to a reset.
  void WriteRawAndClose(int status) {
    std::string line = std::to_string(status) + " " + httpread::RefusalReason(status);
    auto data = std::make_shared<std::string>("HTTP/1.1 " + line +
                                              "\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                              "Connection: close\r\nContent-Length: " +
                                              std::to_string(line.size() + 1) + "\r\n\r\n" + line + "\n");
    stream.expires_after(std::chrono::seconds(5));
    Io([&](auto& s) {
      net::async_write(s, net::buffer(*data), [self = shared_from_this(), data](beast::error_code ec, std::size_t) {
        if (ec) return self->DoClose();
        self->LingerClose();
      });
    });
  }

  void OnHeader(beast::error_code ec) {
    headless = false;
    idle_since = 0;
    if (ec == http::error::header_limit) return WriteRawAndClose(431);
    if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == net::error::eof ||
        ec == net::error::operation_aborted || ec == net::error::connection_reset) {
      return DoClose();
    }
    if (ec) return WriteRawAndClose(400);
    if (int status = httpread::Refusal(hparser->get())) return WriteRawAndClose(status);
    body_too_large = false;
    auto& msg = hparser->get();
    req_keep_alive = msg.keep_alive();
    req_version = msg.version();
    expect_continue = msg.version() == 11 && beast::iequals(msg[http::field::expect], "100-continue");
    pending = BuildRequest(msg);
    auto length = hparser->content_length();
    bool has_body = hparser->chunked() || (length && *length > 0);
    if (!has_body) return Dispatch();

    std::int64_t cap = srv->opts.max_body_bytes;
    if (srv->opts.body_cap) {
      std::int64_t c = srv->opts.body_cap(*pending);
      if (c > 0) cap = c;
    }
    if (length && *length > static_cast<std::uint64_t>(cap)) {
      // Not read at all: the handler's first read fails, and the connection
      // closes after the answer.
      body_too_large = true;
      force_close = true;
      return Dispatch();
    }
    parser.emplace(std::move(*hparser));
    parser->body_limit(static_cast<std::uint64_t>(cap));
    // Each step takes all that has arrived (every chunk of a chunked body,
    // not one at a time), so the steps of one read never nest deeper than two.
    parser->eager(true);
    parser->get().body().charge = BodyCharge(srv->body_budget.get());
    if (expect_continue) {
      expect_continue = false;
      return SendContinue([self = shared_from_this()](bool ok) {
        if (!ok) return self->DoClose();
        self->StartBody();
      });
    }
    StartBody();
  }

  // The whole body is read here, on the I/O thread, before a handler thread
  // is involved: a client that sends its body slowly (or not at all) holds
  // its connection, never a handler thread.
  void StartBody() {
    body_start = Clock::now();
    ReadBody();
  }

  void ReadBody() {
    if (auto deadline = BodyDeadline()) {
      stream.expires_at(*deadline);
    } else {
      stream.expires_never();
    }
    ParseSome(*parser, [self = shared_from_this()](beast::error_code ec) {
      if (!ec && !self->parser->is_done()) return self->ReadBody();
      if (ec == http::error::body_limit) {
        self->body_too_large = true;
        self->force_close = true;
      } else if (ec == BudgetExhausted()) {
        return self->WriteRawAndClose(503);
      } else if (ec) {
        return self->DoClose();  // a read timeout or a rate cut among them
      }
      self->Dispatch();
    });
  }

  // The time by which the body read in progress must have delivered more:
  // the request's read deadline, and, with a minimum rate, the start of the
  // body plus the grace plus the time its bytes so far pay for at that rate.
  // A body that keeps to the rate never meets the second.
  std::optional<Clock::time_point> BodyDeadline() const {
    std::optional<Clock::time_point> deadline = ReadDeadline();
    const auto rate = srv->opts.min_body_rate;
    if (rate > 0) {
      const auto got = static_cast<std::int64_t>(parser->get().body().data.size());
      auto paced = body_start + srv->opts.body_rate_grace + std::chrono::microseconds(got * 1'000'000 / rate);
      if (!deadline || paced < *deadline) deadline = paced;
    }
    return deadline;
  }

  template <class Next>
  void SendContinue(Next next) {
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    stream.expires_after(std::chrono::seconds(5));
    Io([&](auto& s) {
      net::async_write(s, net::buffer(kContinue),
                       [next = std::move(next)](beast::error_code ec, std::size_t) mutable { next(!ec); });
    });
  }

  platform::Request BuildRequest(const http::request<http::empty_body>& msg) {
    platform::Request r;
    r.method = std::string(msg.method_string());
    r.target = std::string(msg.target());
    std::string_view t = r.target;
    if (t.starts_with("http://") || t.starts_with("https://")) {
      auto start = t.find("//") + 2;
      auto slash = t.find('/', start);
      t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
    }
    auto q = t.find('?');
    r.path = std::string(t.substr(0, q));
    if (q != std::string_view::npos) r.raw_query = std::string(t.substr(q + 1));
    r.query = platform::ParseQuery(r.raw_query);
    for (const auto& f : msg) r.headers.Add(f.name_string(), f.value());
    r.host = std::string(msg[http::field::host]);
    r.remote_addr = remote;
    r.local_addr = local;
    r.proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    return r;
  }

  void Dispatch() {
    platform::Request r = std::move(*pending);
    pending.reset();
    if (body_too_large) {
      struct TooLarge : platform::BodyReader {
        std::size_t Read(char*, std::size_t) override { throw platform::Error(platform::ErrBodyTooLarge); }
      };
      r.body = std::make_shared<TooLarge>();
    } else if (parser && !parser->get().body().data.empty()) {
      r.body = std::make_shared<HeldBody>(std::move(parser->get().body()));
    }
    stream.expires_never();
    // A request that never waits is answered here, on the I/O thread; any
    // other goes to a handler thread.
    if (srv->opts.quick && srv->opts.quick(r)) {
      r.ctx = srv->base_ctx;
      r.quick = true;
      return RunHandler(r, true);
    }
    req_ctx = srv->base_ctx.WithCancel();
    r.ctx = *req_ctx;
    auto req = std::make_shared<platform::Request>(std::move(r));
    srv->workers.Post([self = shared_from_this(), req] { self->RunHandler(*req, false); });
    WatchForHangUp();
  }

  // While the handler runs, a client that closes its connection cancels the
  // request's context. Only the end of the stream counts: bytes of a next
  // request (or of a body left unread) end the watch and stay in the socket.
  void WatchForHangUp() {
    if (buffer.size() > 0) return;
    watching = true;
    stream.socket().async_wait(
        tcp::socket::wait_read, [self = shared_from_this(), ctx = *req_ctx](beast::error_code ec) {
          if (ec || self->closed) return;
          char c;
          ssize_t n = ::recv(self->stream.socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) ctx.Cancel();
        });
  }

  // Runs the handler and answers; on a worker thread, or on the I/O thread
  // when `here` (the answer is then written from here too).
  void RunHandler(platform::Request& r, bool here);

  void AfterResponse(bool keep) {
    if (req_ctx) {
      req_ctx->Cancel();
      req_ctx.reset();
    }
    if (watching && !closed) {
      beast::error_code ec;
      stream.socket().cancel(ec);  // ends the hang-up watch
    }
    watching = false;
    // Request bytes may still be on their way (a body that was never read):
    // closing now would reset the connection and could destroy the answer
    // before the client reads it. Close our side first and drain a while.
    if (force_close) return LingerClose();
    if (!keep || srv->shutting_down) return DoClose();
    first = false;
    parser.reset();
    WaitFirstByte();
  }

  // Half-closes the connection after the answer, then discards what the
  // client still sends until it closes, a limit or a short deadline.
  void LingerClose() {
    {
      std::lock_guard lock(fd_mu);
      if (closed) return;
      beast::error_code ec;
      stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    }
    stream.expires_after(kLingerTime);
    Drain(0);
  }

  void Drain(std::size_t drained) {
    auto chunk = std::make_shared<std::array<char, 16384>>();
    Io([&](auto& s) {
      s.async_read_some(net::buffer(*chunk),
                        [self = shared_from_this(), chunk, drained](beast::error_code ec, std::size_t n) {
                          if (ec || drained + n > kLingerBytes) return self->DoClose();
                          self->Drain(drained + n);
                        });
    });
  }

  void DoClose() {
    {
      std::lock_guard lock(fd_mu);
      if (closed) return;
      closed = true;
      beast::error_code ec;
      stream.socket().shutdown(tcp::socket::shutdown_send, ec);
      stream.socket().close(ec);
    }
    srv->OnConnClosed(this);
  }
};

namespace {

// What a handler leaves for after its answer (ResponseWriter::AfterAnswer).
// Each piece runs once: when Run is called, or else when the work goes.
class AfterAnswerWork {
 public:
  AfterAnswerWork() = default;
  AfterAnswerWork(AfterAnswerWork&& o) noexcept : fns_(std::exchange(o.fns_, {})) {}
  AfterAnswerWork& operator=(AfterAnswerWork&&) = delete;
  ~AfterAnswerWork() { Run(); }

  void Add(std::function<void()> fn) { fns_.push_back(std::move(fn)); }
  [[nodiscard]] bool Empty() const { return fns_.empty(); }
  void Run() noexcept {
    for (auto& fn : std::exchange(fns_, {})) {
      try {
        fn();
      } catch (...) {
        // Documented not to throw; nothing here may end the thread that runs it.
      }
    }
  }

 private:
  std::vector<std::function<void()>> fns_;
};

// The answer writer handed to handlers. On a worker thread it sends through
// the connection's I/O thread (streaming long or flushed answers); on the I/O
// thread itself (`here`) it keeps the whole answer and sends it at the end.
class ServerWriter : public platform::ResponseWriter {
 public:
  ServerWriter(std::shared_ptr<Conn> conn, bool head, unsigned version, bool keep, bool here)
      : conn_(std::move(conn)), head_(head), version_(version), keep_(keep), here_(here) {}

  platform::Headers& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ != 0) return;
    status_ = (status >= 100 && status <= 999) ? status : 500;
  }
  void Write(std::string_view data) override {
    if (status_ == 0) WriteHeader(200);
    bytes_ += data.size();
    if (head_ || StatusHasNoBody(status_) || failed_) return;
    buf_.append(data);
    if (buf_.size() >= kStreamThreshold && !here_) Flush();
  }
  void Flush() override {
    if (head_ || failed_ || here_) return;
    if (status_ == 0) WriteHeader(200);
    if (!streaming_) StartStreaming();
    SendBuffered();
  }
  [[nodiscard]] int Status() const override { return status_; }
  [[nodiscard]] std::uint64_t BytesWritten() const override { return bytes_; }
  void AfterAnswer(std::function<void()> fn) override { after_.Add(std::move(fn)); }

  // True once the status line is on its way.
  [[nodiscard]] bool Committed() const { return streaming_; }
  void ResetForError() {
    header_.Clear();
    buf_.clear();
    status_ = 0;
    bytes_ = 0;
  }
  void MarkBroken() { keep_ = false; }
  // Closes the connection without (the rest of) an answer.
  void Drop() {
    handed_back_ = true;
    net::post(conn_->stream.get_executor(), [c = conn_] {
      c->force_close = false;  // nothing to keep for the client: no lingering
      c->AfterResponse(false);
    });
    after_.Run();  // the connection reads nothing more: the close need not wait
  }

  // Sends what is left and hands the connection back to its I/O thread. An
  // answer that cannot be put on the wire (a header field too long for the
  // serializer) closes the connection; it never ends the process.
  void Finish() {
    try {
      FinishAnswer();
    } catch (const std::exception& e) {
      conn_->srv->Log("http answer failed", platform::ErrorTypes(e) + ": " + e.what());
      if (!handed_back_) HandBack(false);
    }
  }

 private:
  void FinishAnswer() {
    if (status_ == 0) status_ = 200;
    if (EqualsClose(header_.Get("Connection")) || conn_->srv->shutting_down) keep_ = false;
    if (streaming_) {
      if (!failed_) {
        SendBuffered();
        if (chunked_) {
          auto last = std::make_shared<http::chunk_last<http::chunk_crlf>>(http::make_chunk_last());
          Send([last](auto& s, auto cb) { net::async_write(s, *last, std::move(cb)); });
        }
      }
      HandBack(keep_ && !failed_);
      return;
    }
    std::string head = PlainHeaderBytes();
    if (head.empty()) {
      http::response<http::empty_body> res;
      res.result(static_cast<unsigned>(status_));
      res.version(version_);
      CopyHeaders(res);
      if (head_) {
        if (!res.count(http::field::content_length) && !StatusHasNoBody(status_)) res.content_length(bytes_);
      } else if (StatusHasNoBody(status_)) {
        res.erase(http::field::content_length);
      } else {
        res.content_length(buf_.size());
      }
      res.keep_alive(keep_);
      head = HeaderBytes(res);
    }
    // Most answers fit the socket's send buffer: send them from here without a
    // round trip through the I/O threads; what does not fit goes the async way.
    const std::string& body = buf_;
    std::size_t sent = 0;
    bool broken = false;
    {
      std::lock_guard lock(conn_->fd_mu);
      if (conn_->closed) {
        broken = true;
      } else if (conn_->srv->tls) {
        // TLS: the bytes must be sealed first, so all of them go the async way.
      } else {
        iovec parts[2] = {{head.data(), head.size()}, {const_cast<char*>(body.data()), body.size()}};
        msghdr msg{};
        msg.msg_iov = parts;
        msg.msg_iovlen = body.empty() ? 1 : 2;
        ssize_t n = ::sendmsg(conn_->stream.socket().native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
          sent = static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          broken = true;
        }
      }
    }
    bool keep = keep_ && !broken;
    if (broken || sent == head.size() + body.size()) return HandBack(keep);
    std::shared_ptr<std::string> wire;
    if (sent < head.size()) {
      head.erase(0, sent);
      head.append(body);
      wire = std::make_shared<std::string>(std::move(head));
    } else {
      buf_.erase(0, sent - head.size());
      wire = std::make_shared<std::string>(std::move(buf_));
    }
    if (!here_ && !after_.Empty()) {
      // The work left for after the answer waits for the rest on this thread.
      Send([wire](auto& s, auto cb) { net::async_write(s, net::buffer(*wire), std::move(cb)); });
      return HandBack(keep && !failed_);
    }
    handed_back_ = true;
    StartWriteClock();
    auto deadline = write_deadline_;
    // A quick answer's work (on the I/O thread, which must not wait) runs
    // when the rest has been written.
    auto after = std::make_shared<AfterAnswerWork>(std::move(after_));
    auto write_rest = [c = conn_, wire, deadline, keep, after] {
      if (c->closed) return after->Run();
      if (deadline) {
        c->stream.expires_at(*deadline);
      } else {
        c->stream.expires_never();
      }
      c->Io([&](auto& s) {
        net::async_write(s, net::buffer(*wire), [c, wire, keep, after](beast::error_code ec, std::size_t) {
          after->Run();
          c->AfterResponse(keep && !ec);
        });
      });
    };
    if (here_) return write_rest();
    net::post(conn_->stream.get_executor(), std::move(write_rest));
  }

  static bool EqualsClose(std::string_view v) { return platform::EqualFoldASCII(v, "close"); }

  // The answer is out (or cannot go out): the work left for after it runs,
  // then the connection goes back to its I/O thread for its next request.
  // Posted even on the I/O thread: requests already buffered behind this one
  // must not be served deeper and deeper down this stack.
  void HandBack(bool keep) {
    handed_back_ = true;
    after_.Run();
    net::post(conn_->stream.get_executor(), [c = conn_, keep] { c->AfterResponse(keep); });
  }

  // The header of a whole answer written straight from the handler's fields,
  // byte for byte what Beast makes of them in FinishAnswer: the fields in
  // order, then Date (unless given), Content-Length and the Connection the
  // keep-alive rule adds. Empty when a field needs Beast's own handling (a
  // Connection or Transfer-Encoding field, a value with white space at an
  // end, a field too long to hold).
  std::string PlainHeaderBytes() const {
    constexpr std::size_t kLongest = 65535 - 2;
    bool has_date = false;
    bool has_length = false;
    std::size_t size = 128;
    for (const auto& [k, v] : header_.Fields()) {
      if (k.size() > kLongest || v.size() > kLongest) return {};
      if (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.back() == ' ' || v.back() == '\t')) return {};
      if (platform::EqualFoldASCII(k, "Connection") || platform::EqualFoldASCII(k, "Transfer-Encoding")) return {};
      has_date = has_date || platform::EqualFoldASCII(k, "Date");
      has_length = has_length || platform::EqualFoldASCII(k, "Content-Length");
      size += k.size() + v.size() + 4;
    }
    // Content-Length: the handler's own kept (HEAD), dropped (no body), or
    // replaced by the body's size.
    bool drop_length = !head_;
    std::optional<std::uint64_t> length;
    if (head_) {
      if (!has_length && !StatusHasNoBody(status_)) length = bytes_;
    } else if (!StatusHasNoBody(status_)) {
      length = buf_.size();
    }
    const auto status = static_cast<unsigned>(status_);
    const std::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
    std::string out;
    out.reserve(size + reason.size());
    out.append(version_ >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ");
    out.push_back(static_cast<char>('0' + status / 100));
    out.push_back(static_cast<char>('0' + status / 10 % 10));
    out.push_back(static_cast<char>('0' + status % 10));
    out.push_back(' ');
    out.append(reason).append("\r\n");
    for (const auto& [k, v] : header_.Fields()) {
      if (drop_length && platform::EqualFoldASCII(k, "Content-Length")) continue;
      out.append(k).append(": ").append(v).append("\r\n");
    }
    if (!has_date) out.append("Date: ").append(HttpDate()).append("\r\n");
    if (length) out.append("Content-Length: ").append(std::to_string(*length)).append("\r\n");
    if (version_ >= 11 && !keep_) out.append("Connection: close\r\n");
    if (version_ < 11 && keep_) out.append("Connection: keep-alive\r\n");
    out.append("\r\n");
    return out;
  }

  template <class Res>
  void CopyHeaders(Res& res) {
    for (const auto& [k, v] : header_.Fields()) res.insert(k, v);
    if (!res.count(http::field::date)) res.set(http::field::date, HttpDate());
  }

  void StartWriteClock() {
    if (write_started_) return;
    write_started_ = true;
    if (conn_->srv->opts.write_timeout.count() > 0) write_deadline_ = Clock::now() + conn_->srv->opts.write_timeout;
  }

  // Runs an async write on the I/O thread and waits for it.
  template <class Op>
  void Send(Op op) {
    if (failed_) return;
    StartWriteClock();
    auto done = std::make_shared<std::promise<beast::error_code>>();
    auto fut = done->get_future();
    auto deadline = write_deadline_;
    net::post(conn_->stream.get_executor(), [c = conn_, op = std::move(op), done, deadline]() mutable {
      if (c->closed) {
        done->set_value(net::error::not_connected);
        return;
      }
      if (deadline) {
        c->stream.expires_at(*deadline);
      } else {
        c->stream.expires_never();
      }
      c->Io([&](auto& s) { op(s, [done](beast::error_code ec, std::size_t) { done->set_value(ec); }); });
    });
    if (fut.get()) failed_ = true;
  }

  void StartStreaming() {
    streaming_ = true;
    if (EqualsClose(header_.Get("Connection")) || conn_->srv->shutting_down) keep_ = false;
    auto res = std::make_shared<http::response<http::empty_body>>();
    res->result(static_cast<unsigned>(status_));
    res->version(version_);
    try {
      CopyHeaders(*res);
    } catch (const std::exception& e) {
      // Nothing was sent: the answer is dropped and the connection closes.
      conn_->srv->Log("http answer failed", platform::ErrorTypes(e) + ": " + e.what());
      failed_ = true;
      keep_ = false;
      return;
    }
    bool has_length = res->count(http::field::content_length) != 0;
    if (StatusHasNoBody(status_)) {
      res->erase(http::field::content_length);
    } else if (!has_length) {
      if (version_ >= 11) {
        res->chunked(true);
        chunked_ = true;
      } else {
        keep_ = false;  // the end of the body is the end of the connection
      }
    }
    res->keep_alive(keep_);
    auto sr = std::make_shared<http::response_serializer<http::empty_body>>(*res);
    Send([res, sr](auto& s, auto cb) { http::async_write_header(s, *sr, std::move(cb)); });
  }

  void SendBuffered() {
    if (buf_.empty() || failed_) return;
    auto data = std::make_shared<std::string>(std::move(buf_));
    buf_.clear();
    if (chunked_) {
      Send([data](auto& s, auto cb) {
        net::async_write(s, http::make_chunk(net::buffer(*data)), std::move(cb));
      });
    } else {
      Send([data](auto& s, auto cb) { net::async_write(s, net::buffer(*data), std::move(cb)); });
    }
  }

  std::shared_ptr<Conn> conn_;
  bool head_;
  unsigned version_;
  bool keep_;
  bool here_;
  platform::Headers header_;
  int status_ = 0;
  std::uint64_t bytes_ = 0;
  std::string buf_;
  bool streaming_ = false;
  bool chunked_ = false;
  bool failed_ = false;
  bool write_started_ = false;
  bool handed_back_ = false;  // AfterResponse has been posted
  AfterAnswerWork after_;
  std::optional<Clock::time_point> write_deadline_;
};

}  // namespace

void Conn::RunHandler(platform::Request& r, bool here) {
  bool keep = req_keep_alive && !force_close;
  ServerWriter w(shared_from_this(), r.method == "HEAD", req_version, keep, here);
  try {
    srv->handler(w, r);
  } catch (const platform::AbortHandler&) {
    // The handler asked for no answer at all: the connection just closes.
    return w.Drop();
  } catch (const std::exception& e) {
    srv->Log("http handler failed", platform::ErrorTypes(e) + ": " + e.what());
    if (w.Committed()) {
      w.MarkBroken();
    } else {
      w.ResetForError();
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(500);
      w.Write("Internal Server Error");
    }
  } catch (...) {
    srv->Log("http handler failed", "unknown exception");
    if (w.Committed()) {
      w.MarkBroken();
    } else {
      w.ResetForError();
      w.WriteHeader(500);
    }
  }
  w.Finish();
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
      // At the cap, a connection without a complete request head (still in
      // its TLS handshake, kept alive after an answer, one that has sent
      // nothing yet or only part of a header) makes room, oldest first: a
      // flood of such connections cannot keep a client that sends its
      // request out. When every connection is busy with a request, the new
      // one is held, unread, and accepting waits until a connection closes
      // or goes idle.
      //
      // `accept_paused` is raised before the connections are looked at: a
      // connection going idle sets its `idle_since` before it reads the flag
      // (OnIdle), so either the look below sees it idle or it sees the flag
      // and wakes the held one. Raised after the look, a connection going
      // idle in between would leave the new one held until a timeout.
      if (open_conns >= opts.max_connections) {
        accept_paused = true;
        victim = PickIdleLocked();
        if (!victim) {
          held = std::move(c);
          return;
        }
        accept_paused = false;
      }
      conns[c.get()] = c;
      ++open_conns;
    }
    if (victim) CloseIfIdle(std::move(victim));
    net::dispatch(c->stream.get_executor(), [c] { c->Start(); });
    DoAccept();
  });
}

std::shared_ptr<Conn> HTTPServer::Impl::PickIdleLocked() {
  std::shared_ptr<Conn> victim;
  Clock::rep oldest = 0;
  for (auto& [p, w] : conns) {
    auto c = w.lock();
    if (!c || c->evicting) continue;
    Clock::rep since = c->idle_since;
    if (since != 0 && (!victim || since < oldest)) {
      victim = std::move(c);
      oldest = since;
    }
  }
  if (victim) victim->evicting = true;
  return victim;
}

void HTTPServer::Impl::CloseIfIdle(std::shared_ptr<Conn> victim) {
  net::post(victim->stream.get_executor(), [victim] {
    if (victim->headless) {
      victim->DoClose();
    } else {
      victim->evicting = false;  // its request head came first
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
  conns[c.get()] = c;
  ++open_conns;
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
    if (!victim) return;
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
  auto fail = [&](const std::string& what) {
    throw platform::Error::Plain("listen tcp " + addr + ": " + what, "OpError");
  };
  beast::error_code ec;
  auto ip = net::ip::make_address(o.bind, ec);
  if (ec) fail("invalid IP address \"" + o.bind + "\"");
  if (o.port.empty() || o.port.size() > 5 ||
      !std::all_of(o.port.begin(), o.port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      std::stoi(o.port) > 65535) {
    fail("unknown port \"" + o.port + "\"");
  }
  tcp::endpoint ep(ip, static_cast<unsigned short>(std::stoi(o.port)));
  tcp::acceptor acc(*impl_->iocs.front());
  acc.open(ep.protocol(), ec);
  if (ec) fail("socket: " + ec.message());
  acc.set_option(net::socket_base::reuse_address(true), ec);
  if (ip.is_v6() && ip.is_unspecified()) acc.set_option(net::ip::v6_only(false), ec);
  acc.bind(ep, ec);
  if (ec) fail("bind: " + ec.message());
  acc.listen(net::socket_base::max_listen_connections, ec);
  if (ec) fail("listen: " + ec.message());
  impl_->acceptor.emplace(*impl_->iocs.front());
  impl_->acceptor->assign(ep.protocol(), acc.release(), ec);
  if (ec) fail(ec.message());
}

void HTTPServer::Start() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->started) return;
    if (impl_->stopped) throw platform::Error::Plain("http: Server closed", "ServerClosed");
  }
  if (!impl_->acceptor) Listen();
  std::lock_guard lock(impl_->mu);
  impl_->started = true;
  impl_->workers.Start(std::max(1, impl_->opts.handler_threads));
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
    if (c.idle) c.DoClose();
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
  s.StopAccepting([](Conn& c) { c.DoClose(); });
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
