#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "internal/platform/core/error.hpp"
#include "internal/platform/core/pause.hpp"
#include "internal/platform/core/try_later.hpp"
#include "internal/platform/http/httpserver_conn.hpp"

namespace zorv::platform::httpserve {

namespace {

// Room is taken, and the disk looked at, a step of a body at a time.
constexpr std::int64_t kBodyRoomStep = 1 << 20;

std::string Megabytes(std::uint64_t n) { return fmt::format("{:.1f} MB", static_cast<double>(n) / (1 << 20)); }

constexpr std::string_view kStopping = "the server is stopping; try again shortly";

constexpr std::string_view kMoreRoomThere = "this upload can be taken once the server has more room there";

}  // namespace

bool BodyRoom::Cover(std::uint64_t size, std::uint64_t declared) {
  if (refusal_) return false;
  const std::uint64_t whole = std::max(size, declared);
  if (room_ != nullptr && !beyond_share_ && static_cast<std::int64_t>(whole) > taken_) {
    // A declared length is taken as it is; else a step at a time.
    const std::int64_t need = static_cast<std::int64_t>(whole) - taken_;
    const std::int64_t more = declared != 0 ? need : (need + kBodyRoomStep - 1) / kBodyRoomStep * kBodyRoomStep;
    if (room_->TakeForBody(party_, more)) {
      taken_ += more;
    } else if (const std::int64_t most = room_->MostFor({}); most >= 0 && static_cast<std::int64_t>(whole) > most) {
      // Larger than its party's share can ever hold: trying again would not
      // help, so the disk alone bounds it (as an answer that large goes at
      // its client's pace).
      beyond_share_ = true;
    } else {
      return Refuse(Error(ErrTryLater,
                          "the server's room on its disk for this household's files waiting to be read is taken by its "
                          "other downloads and uploads; try again shortly"));
    }
  }
  if (dir_.empty() || size < next_look_) return true;
  next_look_ = size + kBodyRoomStep;
  const auto disk = LookAtDisk(dir_);
  if (!disk) return true;  // the file's own writes will tell
  // What is still to come of it (a step, when its length is not known).
  const std::uint64_t coming = (whole > size ? whole - size : 0) + (declared == 0 ? kBodyRoomStep : 0);
  if (disk->Takes(coming)) return true;
  return Refuse(Error(ErrBodyNoRoom, fmt::format("the server's disk for files waiting to be read has {} free, too "
                                                  "little for {} of this upload beside the {} it keeps free; {}",
                                                  Megabytes(disk->free), size == 0 ? "the " + Megabytes(whole) : "the rest",
                                                  Megabytes(disk->kept), kMoreRoomThere)));
}

void BodyRoom::DiskFull() {
  if (!refusal_) {
    Refuse(Error(ErrBodyNoRoom,
                 fmt::format("the server's disk for files waiting to be read filled up while this upload arrived; {}",
                             kMoreRoomThere)));
  }
}

bool BodyRoom::Refuse(Error why) {
  refusal_ = std::move(why);
  Release();
  return false;
}

void BodyRoom::Release() {
  if (room_ != nullptr && taken_ > 0) room_->Give(party_, {}, taken_);
  taken_ = 0;
}

void Conn::BeginUnprovenStep(std::uint64_t bytes_so_far) {
  step_bytes = bytes_so_far;
  // Set before OnIdle reads whether a new connection is held (see DoAccept).
  unproven_since = (first && idle ? accepted : Clock::now()).time_since_epoch().count();
  srv->OnIdle();
}

void Conn::WaitFirstByte() {
  if (srv->shutting_down) return DoClose();
  idle = true;
  if (buffer.size() > 0) {
    idle = false;
    req_start = Clock::now();
    BeginUnprovenStep(buffer.size());
    return ReadHeader();
  }
  BeginUnprovenStep(0);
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
      self->step_bytes.fetch_add(n, std::memory_order_relaxed);
      self->read_total.fetch_add(n, std::memory_order_relaxed);
      self->idle = false;
      self->req_start = self->first ? self->accepted : Clock::now();
      self->ReadHeader();
    });
  });
}

std::optional<Clock::time_point> Conn::ReadDeadline() const {
  if (srv->opts.read_timeout.count() <= 0) return std::nullopt;
  return req_start + srv->opts.read_timeout;
}

void Conn::ReadHeader() {
  parser.reset();
  hparser.emplace();
  hparser->header_limit(static_cast<std::uint32_t>(srv->opts.max_header_bytes));
  hparser->body_limit(boost::none);  // each body gets its own cap once the path is known
  auto deadline = req_start + srv->opts.header_timeout;
  if (auto rd = ReadDeadline()) deadline = std::min(deadline, *rd);
  stream.expires_at(deadline);
  ReadHeaderSome();
}

void Conn::ReadHeaderSome() {
  ParseSome(*hparser, [self = shared_from_this()](beast::error_code ec) {
    if (!ec && !self->hparser->is_header_done()) return self->ReadHeaderSome();
    self->OnHeader(ec);
  });
}

void Conn::OnHeader(beast::error_code ec) {
  unproven_since = 0;
  if (ec == http::error::header_limit) return WriteRawAndClose(431);
  if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == net::error::eof ||
      ec == net::error::operation_aborted || ec == net::error::connection_reset) {
    return DoClose();
  }
  if (ec) return WriteRawAndClose(400);
  if (int status = httpread::Refusal(hparser->get())) return WriteRawAndClose(status);
  body_too_large = false;
  body_unread = false;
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
  // Until a session check admits it, the body is one a stranger may be
  // sending: its connection may make room at the cap like a headless one.
  BeginUnprovenStep(buffer.size());
  if (srv->opts.body_gate && (!length || *length > static_cast<std::uint64_t>(kUncountedBodyBytes))) {
    return AskGate();
  }
  BeginBody(srv->body_budget.get(), true);
}

void Conn::AskGate() {
  // No read is in progress meanwhile: the client's bytes wait in the socket.
  auto probe = std::make_shared<platform::Request>(*pending);
  probe->ctx = srv->base_ctx.WithTimeout(srv->opts.header_timeout);
  srv->workers.Post(client, [self = shared_from_this(), probe] {
    // Null: the check could not tell in time, whatever it answered.
    std::optional<BodyAdmission> a;
    if (!probe->ctx.Done()) {
      a = BodyAdmission::kUnproven;
      try {
        a = self->srv->opts.body_gate(*probe);
      } catch (...) {
        // Nothing vouches for it: read as a stranger's.
      }
      // A refusal made, or a check given up, as the time ran out may be the
      // time's, not the request's.
      if (a != BodyAdmission::kProven && probe->ctx.Done() && !probe->ctx.Cancelled()) a.reset();
    }
    net::post(self->stream.get_executor(), [self, a] { self->OnAdmission(a); });
  });
}

void Conn::OnAdmission(std::optional<BodyAdmission> a) {
  if (closed) return;  // closed meanwhile (to make room, or by Close)
  // The handler threads were too busy to check the request in time: the
  // server's busy answer, never one that blames the request. The body stays
  // unread and the connection closes.
  if (!a) return WriteRawAndClose(503);
  switch (*a) {
    case BodyAdmission::kRefused:
      // The handler chain answers the request (a refusal) without its body;
      // the connection closes after the answer.
      body_unread = true;
      force_close = true;
      return Dispatch();
    case BodyAdmission::kProven:
      unproven_since = 0;
      return BeginBody(srv->body_budget.get(), true);
    case BodyAdmission::kUnproven:
      return BeginBody(srv->unproven_budget ? srv->unproven_budget.get() : srv->body_budget.get(), false);
  }
}

void Conn::BeginBody(BodyBudget* budget, bool proven) {
  BudgetedBody::value_type& body = parser->get().body();
  body.charge = BodyCharge(budget);
  // Only a body that a session vouches for (or that no gate checks) may go
  // to disk, in its household's share of the room there (its client's
  // without one). One whose declared length does not fit is answered at
  // once, before a byte of it is read (and without "100 Continue").
  if (proven && srv->opts.body_to_file && srv->opts.body_to_file(*pending)) {
    body.file_dir = srv->spool_dir;
    std::string party = "a:" + client;
    try {
      if (srv->opts.party_of) {
        if (auto p = srv->opts.party_of(*pending)) party = "h:" + p->household;
      }
    } catch (...) {
      // Told nothing: it counts against its client.
    }
    body.room = BodyRoom(srv->answer_room.get(), std::move(party), srv->spool_dir);
    const auto length = parser->content_length();
    if (length && !body.room.Cover(0, *length)) {
      force_close = true;
      expect_continue = false;
      return Dispatch();
    }
  }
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
void Conn::StartBody() {
  body_start = Clock::now();
  ReadBody();
}

namespace {

// The end of a read that the client made: it closed its connection (a
// read timeout, a rate cut or a close to make room are the server's).
bool ClosedByClient(beast::error_code ec) {
  return ec == http::error::partial_message || ec == http::error::end_of_stream || ec == net::error::eof ||
         ec == net::error::connection_reset || ec == net::error::broken_pipe;
}

}  // namespace

void Conn::ReadBody() {
  const auto deadline = BodyDeadline();
  reading_file_body = !parser->get().body().file_dir.empty();
  if (reading_file_body) {
    platform::PausePoint("http: body on its way to disk");
    // One the stop came before: it is not read on, and is answered at once.
    if (srv->shutting_down) {
      body_cut = Error(ErrTryLater, std::string(kStopping));
      force_close = true;
      reading_file_body = false;
      return Dispatch();
    }
    stream.expires_never();
    if (deadline) WatchFileBody(*deadline);
  } else if (deadline) {
    stream.expires_at(*deadline);
  } else {
    stream.expires_never();
  }
  ParseSome(*parser, [self = shared_from_this()](beast::error_code ec) {
    ++self->body_round;  // its bounds' watch ends with this read
    self->reading_file_body = false;
    if (self->body_cut) {
      if ((!ec && self->parser->is_done()) || ClosedByClient(ec)) {
        self->body_cut.reset();  // it came whole meanwhile, or its client left
      } else {
        // Cut by its bounds or the stop: told to its client, in words, by its handler.
        self->force_close = true;
        return self->Dispatch();
      }
    }
    if (!ec && !self->parser->is_done()) return self->ReadBody();
    if (ec == http::error::body_limit) {
      self->body_too_large = true;
      self->force_close = true;
    } else if (ec == BudgetExhausted()) {
      // No room on disk for the body is told in words, by its handler.
      if (!self->parser->get().body().room.Refusal()) return self->WriteRawAndClose(503);
      self->force_close = true;
    } else if (ec) {
      // The client left, or the server ended the read (a read timeout, a
      // rate cut, a close to make room).
      if (ClosedByClient(ec) && self->srv->opts.client_left && self->pending) {
        self->srv->opts.client_left(*self->pending);
      }
      return self->DoClose();
    }
    self->Dispatch();
  });
}

// The time by which the body read in progress must have delivered more:
// the request's read deadline, and, with a minimum rate, the start of the
// body plus the grace plus the time its bytes so far pay for at that rate.
// A body that keeps to the rate never meets the second. A body that waits
// on disk (a book's backup, as large as the book) is bounded as a long
// answer is: it may take the answer time limit in all while it keeps to
// the rate, where the read timeout is meant for ordinary requests.
std::optional<Clock::time_point> Conn::BodyDeadline() const {
  const BudgetedBody::value_type& body = parser->get().body();
  std::optional<Clock::time_point> deadline = ReadDeadline();
  if (!body.file_dir.empty()) {
    // However long it takes in all, while it keeps arriving: nothing of it
    // for the read timeout cuts it (this runs as each read of it ends).
    deadline.reset();
    if (srv->opts.read_timeout.count() > 0) deadline = Clock::now() + srv->opts.read_timeout;
  }
  const auto rate = srv->opts.min_body_rate;
  if (rate > 0) {
    const auto got = static_cast<std::int64_t>(body.data.size() + body.file_size);
    // Such a body is never cut by its pace sooner than by its idle time: a
    // pause near its start as long as that is no stall.
    auto grace = srv->opts.body_rate_grace;
    if (!body.file_dir.empty()) {
      grace = std::max(grace, std::chrono::duration_cast<std::chrono::milliseconds>(srv->opts.read_timeout));
    }
    auto paced = body_start + grace + std::chrono::microseconds(got * 1'000'000 / rate);
    if (!deadline || paced < *deadline) deadline = paced;
  }
  return deadline;
}

void Conn::WatchFileBody(Clock::time_point deadline) {
  if (!body_timer) body_timer.emplace(stream.get_executor());
  body_timer->expires_at(deadline);
  body_timer->async_wait([self = shared_from_this(), round = body_round](beast::error_code ec) {
    if (ec || round != self->body_round || !self->reading_file_body || self->closed || self->body_cut) return;
    const auto idle = std::chrono::duration_cast<std::chrono::seconds>(self->srv->opts.read_timeout).count();
    self->body_cut = Error(ErrBodyStalled,
                           fmt::format("this upload stopped arriving (nothing of it came for {} s, or it came slower "
                                       "than {} bytes a second); nothing of it was kept: send it again",
                                       idle, self->srv->opts.min_body_rate));
    beast::error_code ignored;
    self->stream.socket().cancel(ignored);
  });
}

void Conn::StopBody() {
  if (!reading_file_body || closed || body_cut) return;
  body_cut = Error(ErrTryLater, std::string(kStopping));
  beast::error_code ignored;
  stream.socket().cancel(ignored);
}

platform::Request Conn::BuildRequest(const http::request<http::empty_body>& msg) {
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
  r.received_at = Clock::now();
  return r;
}

void Conn::Dispatch() {
  unproven_since = 0;
  platform::Request r = std::move(*pending);
  pending.reset();
  if (body_unread) {
    struct NotRead : platform::BodyReader {
      std::size_t Read(char*, std::size_t) override { throw platform::Error(platform::ErrBodyNotRead); }
    };
    r.body = std::make_shared<NotRead>();
  } else if (body_too_large) {
    struct TooLarge : platform::BodyReader {
      std::size_t Read(char*, std::size_t) override { throw platform::Error(platform::ErrBodyTooLarge); }
    };
    r.body = std::make_shared<TooLarge>();
  } else if (body_cut || (parser && parser->get().body().room.Refusal())) {
    // A body kept on disk that was cut while it arrived, or had no room
    // there: every read of it fails as that.
    struct Failed : platform::BodyReader {
      explicit Failed(platform::Error e) : why(std::move(e)) {}
      std::size_t Read(char*, std::size_t) override { throw why; }
      std::optional<std::string> TakeRest() override { throw why; }
      std::unique_ptr<platform::TextInFile> TakeFile() override { throw why; }
      platform::Error why;
    };
    // What arrived of it goes now, and gives its room back.
    BudgetedBody::value_type dropped = std::move(parser->get().body());
    r.body = std::make_shared<Failed>(body_cut ? *std::exchange(body_cut, std::nullopt) : *dropped.room.Refusal());
  } else if (parser && parser->get().body().file_size > 0) {
    r.body = std::make_shared<FileBody>(std::move(parser->get().body()));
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
  auto presence = std::make_shared<platform::ClientPresence>();
  r.presence = presence;
  auto req = std::make_shared<platform::Request>(std::move(r));
  // It waits in the line while its client has its most requests at once;
  // a trusted proxy's carry many clients and are held to no such bound.
  std::optional<HTTPServerOptions::Party> party;
  try {
    if (srv->opts.party_of) party = srv->opts.party_of(*req);
  } catch (...) {
    // Told nothing: it counts against its client alone.
  }
  // Set first: its handler, once it starts, clears it. The party is read
  // only on this connection's I/O thread, after this.
  queued_since = Clock::now().time_since_epoch().count();
  queued_party = srv->workers.PostRequest(
      client, [self = shared_from_this(), req] { self->RunHandler(*req, false); }, share_key.has_value(),
      party ? party->household : std::string(), party ? party->member : std::string(),
      party ? party->session : std::string(), this);
  WatchForHangUp(std::move(presence));
}

// While the handler runs, a client that closes its connection cancels the
// request's context, marking `presence` first. Only the end of the stream
// counts: bytes of a next request (or of a body left unread) end the watch
// and stay in the socket.
void Conn::WatchForHangUp(std::shared_ptr<platform::ClientPresence> presence) {
  if (buffer.size() > 0) return;
  watching = true;
  stream.socket().async_wait(
      tcp::socket::wait_read,
      [self = shared_from_this(), ctx = *req_ctx, presence = std::move(presence)](beast::error_code ec) {
        if (ec || self->closed) return;
        char c;
        ssize_t n = ::recv(self->stream.socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          presence->left = true;
          ctx.Cancel();
        }
      });
}

}  // namespace zorv::platform::httpserve
