#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <future>

#include "internal/platform/core/error.hpp"
#include "internal/platform/http/httpserver_parts.hpp"
#include "internal/platform/http/identity.hpp"

namespace zorv::platform::httpserve {

namespace {

// How often a handler waiting for room in the answer budget looks for
// answers whose clients have fallen behind.
constexpr auto kStalledLook = std::chrono::milliseconds(250);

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

// What waits for the end of an answer (ResponseWriter::WhenAnswered); runs once.
class AnswerEndWork {
 public:
  void Add(std::function<void(const platform::AnswerEnd&)> fn) { fns_.push_back(std::move(fn)); }
  void Run(const platform::AnswerEnd& end) noexcept {
    for (auto& fn : std::exchange(fns_, {})) {
      try {
        fn(end);
      } catch (...) {
        // Documented not to throw.
      }
    }
  }

 private:
  std::vector<std::function<void(const platform::AnswerEnd&)>> fns_;
};

// A cut answer's end: `sent` bytes of its body were handed to the kernel,
// of which it still held `unsent` undelivered.
platform::AnswerEnd CutAfter(std::uint64_t sent, std::uint64_t unsent) {
  return {true, sent - std::min(sent, unsent)};
}

// The answer writer handed to handlers. On a worker thread it sends through
// the connection's I/O thread (streaming long or flushed answers); on the I/O
// thread itself (`here`) it keeps the whole answer and sends it at the end.
class ServerWriter : public platform::ResponseWriter {
 public:
  ServerWriter(std::shared_ptr<Conn> conn, const platform::Request& req, bool head, unsigned version, bool keep,
               bool here)
      : conn_(std::move(conn)), head_(head), version_(version), keep_(keep), here_(here), req_(req) {}

  platform::Headers& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ != 0) return;
    status_ = (status >= 100 && status <= 999) ? status : 500;
  }
  void Write(std::string_view data) override {
    if (status_ == 0) WriteHeader(200);
    bytes_ += data.size();
    if (head_ || StatusHasNoBody(status_) || failed_) return;
    if (!lasting_.empty()) buf_.append(std::exchange(lasting_, {}));
    buf_.append(data);
    if (buf_.size() >= kStreamThreshold && !here_) Push();
  }
  // The whole body of a quick answer is sent from where it lies, and so is
  // a long one on a handler thread; anything else is copied as Write copies it.
  void WriteLasting(std::string_view data) override {
    if (!here_) return WriteHeld(data, nullptr);
    if (!buf_.empty() || !lasting_.empty()) return Write(data);
    if (status_ == 0) WriteHeader(200);
    bytes_ += data.size();
    if (head_ || StatusHasNoBody(status_) || failed_) return;
    lasting_ = data;
  }
  // Long bytes go out from where they lie, held by `keep` until written.
  void WriteHeld(std::string_view data, std::shared_ptr<const void> keep) override {
    if (here_ || data.size() < kStreamThreshold) return Write(data);
    if (status_ == 0) WriteHeader(200);
    bytes_ += data.size();
    if (head_ || StatusHasNoBody(status_) || failed_) return;
    Push();  // what came before, in order
    SendData(data, std::move(keep));
  }
  void Flush() override {
    if (head_ || failed_ || here_) return;
    if (status_ == 0) WriteHeader(200);
    Push();
    if (!failed_ && !head_out_) SendPiece({}, {}, nullptr, {});  // the header alone, now
  }
  [[nodiscard]] int Status() const override { return status_; }
  [[nodiscard]] std::uint64_t BytesWritten() const override { return bytes_; }
  void AfterAnswer(std::function<void()> fn) override { after_.Add(std::move(fn)); }
  void WhenAnswered(std::function<void(const platform::AnswerEnd&)> fn) override { ended_->Add(std::move(fn)); }

  // True once the status line is on its way.
  [[nodiscard]] bool Committed() const { return head_out_; }
  void ResetForError() {
    if (refused_) return;  // the busy answer stands
    streaming_ = false;
    chunked_ = false;
    pending_head_.clear();
    header_.Clear();
    buf_.clear();
    lasting_ = {};
    status_ = 0;
    bytes_ = 0;
  }
  void MarkBroken() { keep_ = false; }
  // Closes the connection without (the rest of) an answer.
  void Drop() {
    handed_back_ = true;
    ended_->Run(CutAfter(0, 0));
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
      if (!handed_back_) {
        ended_->Run(CutAfter(0, 0));
        HandBack(false);
      }
    }
  }

 private:
  void FinishAnswer() {
    if (refused_) failed_ = false;  // the busy answer goes out in the handler's stead
    if (status_ == 0) status_ = 200;
    if (EqualsClose(header_.Get("Connection")) || conn_->srv->shutting_down) keep_ = false;
    if (streaming_) {
      if (!failed_) {
        SendBuffered();
        if (chunked_) SendPiece("0\r\n\r\n", {}, nullptr, {});
      }
      return HandBackAfter(keep_ && !failed_);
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
        res.content_length(Body().size());
      }
      res.keep_alive(keep_);
      head = HeaderBytes(res);
    }
    // Most answers fit the socket's send buffer: send them from here without a
    // round trip through the I/O threads; what does not fit goes the async way.
    const std::string_view body = Body();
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
    // How the answer ended, once `wrote` of its bytes have gone to the kernel.
    const platform::AnswerEnd refused{false, 0, refused_ ? status_ : 0, refused_ ? body.size() : 0};
    auto ended = [work = ended_, refused, head_size = head.size(), body_size = body.size()](
                     bool whole, std::uint64_t wrote, std::uint64_t unsent) {
      if (whole) return work->Run(refused);
      work->Run(CutAfter(std::min<std::uint64_t>(body_size, wrote - std::min<std::uint64_t>(wrote, head_size)), unsent));
    };
    if (broken || sent == head.size() + body.size()) {
      ended(!broken, sent, 0);
      return HandBack(keep);
    }
    // What is left: bytes of its own (the rest of the header, of a copied
    // body), then the rest of a lasting body.
    std::shared_ptr<std::string> wire;
    std::string_view lasting_rest;
    if (sent < head.size()) {
      head.erase(0, sent);
      if (lasting_.empty()) head.append(body);
      lasting_rest = lasting_;
      wire = std::make_shared<std::string>(std::move(head));
    } else if (lasting_.empty()) {
      buf_.erase(0, sent - head.size());
      wire = std::make_shared<std::string>(std::move(buf_));
    } else {
      wire = std::make_shared<std::string>();
      lasting_rest = lasting_.substr(sent - head.size());
    }
    auto rest = [wire, lasting_rest] {
      return std::array<net::const_buffer, 2>{net::buffer(*wire),
                                              net::buffer(lasting_rest.data(), lasting_rest.size())};
    };
    if (!here_ && !after_.Empty()) {
      // The work left for after the answer follows the rest, on a handler thread.
      head_out_ = true;
      SendPiece(std::move(*wire), lasting_rest, nullptr, {});
      return HandBackAfter(keep && !failed_);
    }
    handed_back_ = true;
    StartWriteClock();
    auto deadline = write_deadline_;
    // A quick answer's work (on the I/O thread, which must not wait) runs
    // when the rest has been written.
    auto after = std::make_shared<AfterAnswerWork>(std::move(after_));
    auto write_rest = [c = conn_, rest, deadline, keep, after, ended, sent] {
      if (c->closed) {
        ended(false, sent, 0);
        return after->Run();
      }
      if (deadline) {
        c->stream.expires_at(*deadline);
      } else {
        c->stream.expires_never();
      }
      c->BeginWriteWait();
      c->Io([&](auto& s) {
        net::async_write(s, rest(), [c, rest, keep, after, ended, sent](beast::error_code ec, std::size_t n) {
          if (ec) c->KeepUnsent();
          c->EndWriteWait();
          ended(!ec, sent + n, c->unsent_at_end);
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
      length = Body().size();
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

  // The body of a whole answer.
  [[nodiscard]] std::string_view Body() const { return lasting_.empty() ? std::string_view(buf_) : lasting_; }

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

  void StartStreaming() {
    streaming_ = true;
    if (EqualsClose(header_.Get("Connection")) || conn_->srv->shutting_down) keep_ = false;
    http::response<http::empty_body> res;
    res.result(static_cast<unsigned>(status_));
    res.version(version_);
    try {
      CopyHeaders(res);
    } catch (const std::exception& e) {
      // Nothing was sent: the answer is dropped and the connection closes.
      conn_->srv->Log("http answer failed", platform::ErrorTypes(e) + ": " + e.what());
      failed_ = true;
      keep_ = false;
      return;
    }
    bool has_length = res.count(http::field::content_length) != 0;
    if (StatusHasNoBody(status_)) {
      res.erase(http::field::content_length);
    } else if (!has_length) {
      if (version_ >= 11) {
        res.chunked(true);
        chunked_ = true;
      } else {
        keep_ = false;  // the end of the body is the end of the connection
      }
    }
    res.keep_alive(keep_);
    // It goes out with the first body bytes, once they are paid for: an
    // answer refused room before then is answered busy instead.
    pending_head_ = HeaderBytes(res);
  }

  // Starts the streamed answer when not yet started, and hands over what
  // is buffered.
  void Push() {
    if (!streaming_) StartStreaming();
    SendBuffered();
  }

  // No room for the answer and no place to wait, before its status line
  // went out: it is answered busy (503) in the handler's stead, and what
  // the handler meant to send (a picture read for it) is let go.
  void Refuse() {
    static constexpr std::string_view kBusy =
        "{\"error\":\"the server is busy sending other answers; try again shortly\",\"code\":\"busy\"}\n";
    refused_ = true;
    failed_ = true;  // what the handler still writes goes nowhere
    streaming_ = false;
    chunked_ = false;
    pending_head_.clear();
    header_.Clear();
    header_.Set("Content-Type", "application/json; charset=utf-8");
    header_.Set("Retry-After", "1");
    status_ = 503;
    lasting_ = {};
    buf_.assign(kBusy);
  }

  // The answer cannot go on: its end is a cut.
  void GiveUp() {
    failed_ = true;
    if (flow_) flow_->failed = true;
  }

  void SendBuffered() {
    if (buf_.empty() || failed_) return;
    auto data = std::make_shared<std::string>(std::move(buf_));
    buf_.clear();
    SendData(*data, data);
  }

  // Body bytes, framed as a chunk when the answer is chunked.
  void SendData(std::string_view data, std::shared_ptr<const void> keep) {
    if (data.empty() || failed_) return;
    if (!chunked_) return SendPiece({}, data, std::move(keep), {});
    char size[24];
    const auto n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    SendPiece(std::string(size, static_cast<std::size_t>(n)), data, std::move(keep), "\r\n");
  }

  // Hands a piece of the answer to the connection's I/O thread, the
  // header first when it has not gone out yet. Its body bytes are paid for
  // from the answer budget first (ChargeFor): the handler goes on at once
  // while they fit.
  void SendPiece(std::string head, std::string_view data, std::shared_ptr<const void> keep, std::string_view tail) {
    if (failed_ || (flow_ && flow_->failed)) return GiveUp();
    StartWriteClock();
    if (!flow_) flow_ = std::make_shared<AnswerFlow>();
    AnswerPiece p;
    p.data = data;
    p.keep = std::move(keep);
    p.tail = tail;
    p.deadline = write_deadline_;
    p.flow = flow_;
    if (!data.empty() && conn_->srv->answers) {
      switch (ChargeFor(p)) {
        case Charge::kTaken:
          break;
        case Charge::kBusy:
          return Refuse();
        case Charge::kCut:
          return GiveUp();
      }
    }
    head_out_ = true;
    p.head = pending_head_.empty() ? std::move(head) : std::exchange(pending_head_, {}) + head;
    net::post(conn_->stream.get_executor(), [c = conn_, p = std::move(p)]() mutable { c->QueueAnswer(std::move(p)); });
  }

  enum class Charge { kTaken, kBusy, kCut };
  // Pays for the body bytes of `p` from its party's share of the answer
  // budget. Within the share (and the budget), at once. Beyond it, the
  // connections whose clients take nothing (behind the minimum send rate)
  // are closed to give their bytes back, and the handler waits for room in
  // one of the few places for waiting, its party's own. With no place free
  // the answer is refused (kBusy) while nothing of it has gone out; one
  // whose status line is out waits all the same, to be finished or cut
  // (kCut): its party's answers whose clients fall behind are cut
  // meanwhile, its own too. A wait ends when the answer's client leaves,
  // the server closes or the answer's time to be written runs out.
  Charge ChargeFor(AnswerPiece& p) {
    auto& srv = *conn_->srv;
    AnswerBudget& budget = *srv.answers;
    if (flow_->party.empty()) {
      flow_->party = Party();
      std::lock_guard lock(srv.mu);
      conn_->answer_flow = flow_;
    }
    const std::string& party = flow_->party;
    const auto n = static_cast<std::int64_t>(p.data.size());
    auto charge = [&] {
      p.budget = &budget;
      p.charged = n;
      p.over = n > budget.Share();
      flow_->queued += n;
      return Charge::kTaken;
    };
    if (budget.TryTake(party, n)) return charge();
    srv.CutStalledAnswers(party);
    if (budget.TryTake(party, n)) return charge();
    const bool place = budget.EnterWaiting(party);
    if (!place && !head_out_) return Charge::kBusy;
    auto stop = [&] { return flow_->failed.load() || req_.ctx.Done(); };
    auto timed_out = [&] { return write_deadline_ && Clock::now() >= *write_deadline_; };
    // Waits a moment for room, then cuts what has fallen behind meanwhile.
    auto next_look = [&] {
      auto t = Clock::now() + kStalledLook;
      return write_deadline_ ? std::min(t, *write_deadline_) : t;
    };
    bool took = false;
    while (!took && !stop() && !timed_out()) {
      took = budget.WaitToTake(party, n, stop, next_look());
      if (!took) srv.CutStalledAnswers(party);
    }
    if (place) budget.LeaveWaiting(party);
    if (took) return charge();
    return head_out_ ? Charge::kCut : Charge::kBusy;
  }

  // Whose share of the answer budget the answer takes: the signed-in
  // household's, else the client address's (an IPv6 one by its /64).
  std::string Party() const {
    if (const platform::Uuid* household = platform::HouseholdOf(req_)) return "h:" + household->String();
    // Only a trusted proxy's requests name a client other than the socket's peer.
    if (req_.client_ip.empty() || !req_.peer_trusted) return "a:" + conn_->client;
    const auto ip = IPAddress::Parse(req_.client_ip);
    return "a:" + (ip ? ClientKeyOf(*ip, ClientGroup::Host).String() : req_.client_ip);
  }

  // The answer is on its way: once its pieces are out (or cannot go), the
  // work left for after it runs on a handler thread, then the connection
  // goes back to its I/O thread for its next request.
  void HandBackAfter(bool keep) {
    handed_back_ = true;
    AnswerPiece end;
    end.flow = flow_ ? flow_ : std::make_shared<AnswerFlow>();
    // The answer is whole when every piece went out and the writer never gave up on it.
    auto ended = [c = conn_, work = ended_, flow = end.flow, gave_up = failed_](bool ok) {
      work->Run(ok && !gave_up ? platform::AnswerEnd{} : CutAfter(flow->sent, c->unsent_at_end));
    };
    if (after_.Empty()) {
      end.done = [c = conn_, keep, ended](bool ok) {
        ended(ok);
        c->AfterResponse(keep && ok);
      };
    } else {
      auto after = std::make_shared<AfterAnswerWork>(std::move(after_));
      end.done = [c = conn_, keep, after, ended](bool ok) {
        ended(ok);
        c->srv->workers.Post([c, keep, ok, after] {
          after->Run();
          net::post(c->stream.get_executor(), [c, keep, ok] { c->AfterResponse(keep && ok); });
        });
      };
    }
    net::post(conn_->stream.get_executor(),
              [c = conn_, end = std::move(end)]() mutable { c->QueueAnswer(std::move(end)); });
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
  std::string_view lasting_;  // the whole body, where it lies (WriteLasting)
  bool streaming_ = false;
  bool chunked_ = false;
  std::string pending_head_;  // the streamed answer's header, until its first piece goes
  bool head_out_ = false;     // the status line has been handed over
  bool refused_ = false;      // answered busy in the handler's stead (Refuse)
  bool failed_ = false;
  bool write_started_ = false;
  bool handed_back_ = false;  // AfterResponse has been posted
  AfterAnswerWork after_;
  std::shared_ptr<AnswerEndWork> ended_ = std::make_shared<AnswerEndWork>();
  std::optional<Clock::time_point> write_deadline_;
  std::shared_ptr<AnswerFlow> flow_;  // once a piece has been handed over
  const platform::Request& req_;
};

}  // namespace

void Conn::QueueAnswer(AnswerPiece p) {
  out.push_back(std::move(p));
  if (!out_busy) WriteNextPiece();
}

void Conn::WriteNextPiece() {
  if (closed) return DropAnswers();
  while (!out.empty() && out.front().head.empty() && out.front().data.empty() && out.front().tail.empty()) {
    // The end of an answer: everything before it is out.
    auto done = std::exchange(out.front().done, nullptr);
    const bool whole = !out.front().flow || !out.front().flow->failed;
    out.pop_front();
    if (done) done(whole);
    if (closed) return DropAnswers();
  }
  if (out.empty()) return;
  out_busy = true;
  auto piece = std::make_shared<AnswerPiece>(std::move(out.front()));
  out.pop_front();
  writing = piece;
  if (piece->deadline) {
    stream.expires_at(*piece->deadline);
  } else {
    stream.expires_never();
  }
  BeginWriteWait();
  if (piece->over) {
    HoldToRate(piece);
  } else if (piece->head.size() + piece->data.size() + piece->tail.size() > acked_fill) {
    LookWhileYoung(piece);
  }
  const std::array<net::const_buffer, 3> bufs{net::buffer(piece->head),
                                              net::buffer(piece->data.data(), piece->data.size()),
                                              net::buffer(piece->tail.data(), piece->tail.size())};
  Io([&](auto& s) {
    net::async_write(s, bufs, [self = shared_from_this(), piece](beast::error_code ec, std::size_t n) {
      if (ec) self->KeepUnsent();
      self->EndWriteWait();
      self->out_busy = false;
      if (!piece->counted) piece->flow->sent += std::min(piece->data.size(), n - std::min(n, piece->head.size()));
      piece->Release();
      if (ec) {
        piece->flow->failed = true;
        if (self->srv->answers) self->srv->answers->Wake();
        self->DropAnswers();
        // The answer cannot go on: nothing more is read from this connection.
        return self->AfterResponse(false);
      }
      self->WriteNextPiece();
    });
  });
}

void Conn::HoldToRate(std::weak_ptr<AnswerPiece> piece) {
  if (srv->opts.min_send_rate <= 0) return;
  auto timer = std::make_shared<net::steady_timer>(stream.get_executor(), kStalledLook);
  timer->async_wait([self = shared_from_this(), timer, piece](beast::error_code ec) {
    // Gone once written, or dropped with its connection.
    if (ec || piece.expired() || self->closed) return;
    const auto pace = self->AnswerPace(Clock::now().time_since_epoch().count(), true);
    if (!pace || !pace->behind) return self->HoldToRate(piece);
    beast::error_code ignored;
    self->stream.socket().set_option(net::socket_base::linger(true, 0), ignored);
    self->DoClose();
  });
}

void Conn::LookWhileYoung(std::weak_ptr<AnswerPiece> piece) {
  if (srv->opts.min_send_rate <= 0) return;
  auto timer = std::make_shared<net::steady_timer>(stream.get_executor(), kFirstFillSettles * 3 / 4);
  timer->async_wait([self = shared_from_this(), timer, piece](beast::error_code ec) {
    if (ec || piece.expired() || self->closed) return;
    self->AnswerPace(Clock::now().time_since_epoch().count(), true);
  });
}

void Conn::DropAnswers() {
  if (auto busy = out_busy ? writing.lock() : nullptr; busy && !busy->counted) {
    // Closed under a piece being written: what its client took of it counts.
    const std::uint64_t taken = std::exchange(taken_at_end, 0);
    busy->flow->sent += std::min(busy->data.size(), taken - std::min(taken, busy->head.size()));
    busy->counted = true;
    unsent_at_end = 0;  // what the kernel held of it was never counted
  }
  auto dropped = std::exchange(out, {});
  for (auto& p : dropped) {
    if (p.flow) p.flow->failed = true;
  }
  if (srv->answers) srv->answers->Wake();
  for (auto& p : dropped) {
    p.Release();
    if (auto done = std::exchange(p.done, nullptr)) done(false);
  }
}

void Conn::RunHandler(platform::Request& r, bool here) {
  bool keep = req_keep_alive && !force_close;
  ServerWriter w(shared_from_this(), r, r.method == "HEAD", req_version, keep, here);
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

}  // namespace zorv::platform::httpserve

namespace zorv::platform {

HTTPServer::AnswerCounts HTTPServer::ObserveAnswers() const {
  if (!impl_->answers) return {};
  const auto c = impl_->answers->Observe();
  return {c.used, c.most, c.waiting};
}

void HTTPServer::Impl::CutStalledAnswers(const std::string& party) {
  if (opts.min_send_rate <= 0) return;
  const Clock::rep now = Clock::now().time_since_epoch().count();
  std::vector<std::shared_ptr<httpserve::Conn>> cut;
  auto look = [&](bool any) {
    std::lock_guard lock(mu);
    for (auto& [p, w] : conns) {
      if (p->evicting || !p->answer_flow || p->answer_flow->queued <= 0) continue;
      if (!any && p->answer_flow->party != party) continue;
      const auto pace = p->AnswerPace(now, true);
      if (!pace || !pace->behind) continue;
      if (auto c = w.lock()) {
        c->evicting = true;
        cut.push_back(std::move(c));
      }
    }
  };
  look(false);
  if (cut.empty()) look(true);
  for (auto& c : cut) CloseIfIdle(std::move(c));
}

}  // namespace zorv::platform
