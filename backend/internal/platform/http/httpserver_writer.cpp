#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <future>

#include "internal/platform/core/error.hpp"
#include "internal/platform/http/httpserver_conn.hpp"
#include "internal/platform/http/identity.hpp"

namespace zorv::platform::httpserve {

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

// A cut answer's end: `sent` bytes of its body went to the socket, and
// `unacked` bytes of the connection (its last) did not reach the client.
platform::AnswerEnd CutAfter(std::uint64_t sent, std::uint64_t unacked) {
  return {true, sent - std::min(sent, unacked)};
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
    if (buf_.size() < kStreamThreshold || here_) return;
    if (whole_) return KeepBuffered();
    Push();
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
    if (here_ || whole_ || data.size() < kStreamThreshold) return Write(data);
    if (status_ == 0) WriteHeader(200);
    bytes_ += data.size();
    if (head_ || StatusHasNoBody(status_) || failed_) return;
    Push();  // what came before, in order
    SendData(data, std::move(keep));
  }
  void Flush() override {
    if (head_ || failed_ || here_ || whole_) return;
    if (status_ == 0) WriteHeader(200);
    Push();
    if (!failed_ && !head_out_) SendPiece({}, {}, nullptr, {});  // the header alone, now
  }
  [[nodiscard]] int Status() const override { return status_; }
  [[nodiscard]] std::uint64_t BytesWritten() const override { return bytes_; }
  // The status line is on its way only once the answer's first bytes are
  // handed over: before that, the answer may still be answered otherwise.
  [[nodiscard]] bool HeadersSent() const override { return head_out_; }
  void HoldWhole() override {
    if (!here_ && !head_out_ && !streaming_ && buf_.empty() && lasting_.empty()) whole_ = true;
  }
  bool Refused() override { return refused_; }
  void AfterAnswer(std::function<void()> fn) override { after_.Add(std::move(fn)); }
  void WhenAnswered(std::function<void(const platform::AnswerEnd&)> fn) override { ended_->Add(std::move(fn)); }

  // Nothing of the answer has been handed over yet: it can still be
  // answered otherwise. An answer refused busy stays refused.
  bool Discard() override {
    if (head_out_) return false;
    if (refused_) return true;
    streaming_ = false;
    chunked_ = false;
    pending_head_.clear();
    for (const std::string_view field : platform::kDiscardedFields) header_.Del(field);
    DropKept();
    whole_ = false;
    buf_.clear();
    lasting_ = {};
    status_ = 0;
    bytes_ = 0;
    failed_ = flow_ && flow_->failed;
    return true;
  }

  // True once the status line is on its way.
  [[nodiscard]] bool Committed() const { return head_out_; }
  // The answer cannot be finished (its handler failed after its status
  // line went out): what was handed over goes out, then the connection
  // closes without the answer's end (the last chunk, or the rest of its
  // announced length), so that its client sees it cut.
  void Cut(bool atOnce = false) {
    keep_ = false;
    cut_at_once_ = atOnce;
    GiveUp();
  }
  // Closes the connection without an answer (nothing of it went out).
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
    if (whole_ && !kept_.empty() && !failed_) KeepBuffered();
    if (refused_) failed_ = false;  // the busy answer goes out in the handler's stead
    if (status_ == 0) status_ = 200;
    if (whole_ && !kept_.empty() && !failed_) SendKept();
    if (EqualsClose(header_.Get("Connection")) || conn_->srv->shutting_down) keep_ = false;
    if (streaming_) {
      if (!failed_) SendBuffered();
      if (!failed_ && chunked_) SendPiece("0\r\n\r\n", {}, nullptr, {});
      const bool whole = !failed_;
      // Cut at once: what it handed over and its client has yet to take (as
      // much as the room held, and the kernel's buffers) is dropped, before
      // its end is queued (which would close the connection only once the
      // kernel had sent what it holds).
      if (!whole && cut_at_once_) net::post(conn_->stream.get_executor(), [c = conn_] { c->CutNow(); });
      return QueueEnd(keep_ && whole, [c = conn_, work = ended_, flow = flow_, whole](bool ok) {
        work->Run(ok && whole ? platform::AnswerEnd{} : CutAfter(flow ? flow->sent : 0, c->Unacked()));
      });
    }
    std::string head = PlainHeaderBytes(header_, status_, version_, keep_, head_, head_ ? bytes_ : Body().size());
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
    std::optional<AnswerPiece::SentFrom> sent_from;
    {
      std::lock_guard lock(conn_->fd_mu);
      if (conn_->closed) {
        broken = true;
      } else if (conn_->srv->tls) {
        // TLS: the bytes must be sealed first, so all of them go the async way.
      } else {
        // A client may take much of a long answer while it goes: the wait
        // for it, should the answer not fit, counts from here. (What a
        // client takes of a short one lies within its first fill.)
        if (head.size() + body.size() > kStreamThreshold) sent_from = conn_->LookBeforeSend();
        iovec parts[2] = {{head.data(), head.size()}, {const_cast<char*>(body.data()), body.size()}};
        msghdr msg{};
        msg.msg_iov = parts;
        msg.msg_iovlen = body.empty() ? 1 : 2;
        ssize_t n = ::sendmsg(conn_->stream.socket().native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
          sent = static_cast<std::size_t>(n);
          conn_->wrote += sent;
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          broken = true;
        }
      }
    }
    const bool keep = keep_ && !broken;
    // How the answer ended: whole, or cut after what reached its client.
    const platform::AnswerEnd refused{false, 0, refused_ ? status_ : 0, refused_ ? body.size() : 0};
    if (broken || sent == head.size() + body.size()) {
      ended_->Run(broken ? CutAfter(0, 0) : refused);
      return HandBack(keep);
    }
    // What is left: bytes of its own (the rest of the header, of a copied
    // body), then the rest of a lasting body, sent from where it lies.
    AnswerPiece rest;
    std::string_view lasting_rest;
    if (sent < head.size()) {
      head.erase(0, sent);
      rest.body_from = head.size();
      if (lasting_.empty()) head.append(body);
      lasting_rest = lasting_;
      rest.head = std::move(head);
    } else if (lasting_.empty()) {
      buf_.erase(0, sent - head.size());
      rest.head = std::move(buf_);
    } else {
      lasting_rest = lasting_.substr(sent - head.size());
    }
    flow_ = NewFlow();
    flow_->sent = sent - std::min(sent, head.size());
    rest.data = lasting_rest;
    rest.size = rest.head.size() + rest.data.size();
    rest.body_to = rest.size;
    rest.flow = flow_;
    rest.sent_from = sent_from;
    conn_->srv->answer_room->HoldInMemory(rest, conn_->spool, static_cast<std::int64_t>(rest.head.size()));
    head_out_ = true;
    if (here_) {
      // On the I/O thread: the rest starts now, and with it the wait for
      // the client that the cap's rule looks at.
      conn_->QueueAnswer(std::move(rest));
    } else {
      Hand(std::move(rest));
    }
    QueueEnd(keep, [c = conn_, work = ended_, flow = flow_, refused](bool ok) {
      work->Run(ok ? refused : CutAfter(flow->sent, c->Unacked()));
    });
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

  // The body of a whole answer.
  [[nodiscard]] std::string_view Body() const { return lasting_.empty() ? std::string_view(buf_) : lasting_; }

  template <class Res>
  void CopyHeaders(Res& res) {
    for (const auto& [k, v] : header_.Fields()) res.insert(k, v);
    if (!res.count(http::field::date)) res.set(http::field::date, HttpDate());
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

  // No room for the answer in its party's spool, or none to be had (the
  // disk is full), before its status line went out: it is answered busy
  // (503) in the handler's stead, and what the handler meant to send (a
  // picture read for it) is let go.
  void Refuse(std::string_view why = kBusyWords) {
    refused_ = true;
    DropKept();
    failed_ = true;  // what the handler still writes goes nowhere
    streaming_ = false;
    chunked_ = false;
    pending_head_.clear();
    header_.Clear();
    header_.Set("Content-Type", "application/json; charset=utf-8");
    header_.Set("Retry-After", "1");
    status_ = 503;
    lasting_ = {};
    buf_.assign("{\"error\":\"" + std::string(why) + "\",\"code\":\"busy\"}\n");
  }

  // Words of a busy answer (Refuse).
  static constexpr std::string_view kBusyWords = "the server is busy sending other answers; try again shortly";

  // A whole answer's buffered bytes go to the spool file, counted in its
  // party's share; one that finds no more room there goes on at its
  // client's pace (PassOn).
  void KeepBuffered() {
    if (buf_.empty() || failed_) return;
    if (!flow_) {
      flow_ = NewFlow();
      std::tie(flow_->party, flow_->member) = Parties();
    }
    auto data = std::make_shared<std::string>(std::move(buf_));
    buf_.clear();
    AnswerPiece p;
    p.data = *data;
    p.keep = data;
    p.size = data->size();
    p.body_to = p.size;
    p.flow = flow_;
    auto& srv = *conn_->srv;
    const PieceAsk ask{
        .spool = conn_->spool,
        .party = flow_->party,
        .member = flow_->member,
        .spool_dir = srv.spool_dir,
        .first_of = kept_.empty() ? std::optional<std::int64_t>(p.size) : std::nullopt,
        .spool_trouble =
            [this, &srv](std::string_view why) {
              if (!std::exchange(spool_trouble_told_, true)) srv.Warn("http answer spool", why);
            },
    };
    if (srv.answer_room->Keep(p, ask) == Placed::kSpool) {
      kept_bytes_ += p.size;
      kept_.push_back(std::move(p));
      return;
    }
    PassOn(*data, data);
  }

  // A whole answer that its party's room (or the disk) holds no more of
  // goes on as a proxy passes on what its temporary file cannot hold: what
  // is kept goes first, as one chunk, then `rest` and what the handler
  // writes after it, at its client's pace (its handler waits for the
  // client once the room is full: Place). Waiting for room would not help
  // an answer larger than the room, so none is refused. Its length is not
  // known yet: it is chunked (or ends with its connection, for HTTP/1.0).
  void PassOn(std::string_view rest, std::shared_ptr<const void> keep) {
    whole_ = false;
    header_.Del("Content-Length");
    StartStreaming();
    if (failed_) return DropKept();
    const bool framed = chunked_ && kept_bytes_ > 0;
    std::string chunk;
    if (framed) {
      char size[24];
      const auto n = std::snprintf(size, sizeof size, "%llx\r\n", static_cast<unsigned long long>(kept_bytes_));
      chunk.assign(size, static_cast<std::size_t>(n));
    }
    HandKept(chunk);
    if (framed) SendPiece("\r\n", {}, nullptr, {});  // the end of the kept bytes' chunk
    SendData(rest, std::move(keep));
  }

  // The pieces of a whole answer are let go (they give back their room).
  void DropKept() {
    kept_.clear();
    kept_bytes_ = 0;
  }

  // A whole answer held in the spool file goes out: its header, with its
  // length, then its pieces, at its client's pace.
  void SendKept() {
    header_.Del("Transfer-Encoding");
    header_.Set("Content-Length", std::to_string(kept_bytes_));
    StartStreaming();
    if (failed_) return DropKept();
    HandKept({});
  }

  // Hands over the answer's header, then `before` (its own bytes), then the
  // pieces kept in the spool file.
  void HandKept(std::string_view before) {
    AnswerPiece h;
    h.head = std::exchange(pending_head_, {});
    h.head.append(before);
    h.size = h.head.size();
    h.body_from = h.size;
    h.body_to = h.size;
    h.flow = flow_;
    conn_->srv->answer_room->HoldInMemory(h, conn_->spool, static_cast<std::int64_t>(h.size));
    head_out_ = true;
    Hand(std::move(h));
    for (auto& p : kept_) Hand(std::move(p));
    DropKept();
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

  // Hands a piece of the answer to the connection's I/O thread, the header
  // first when it has not gone out yet, where the answers' room (AnswerRoom)
  // puts it: the handler goes on at once, or once its client has taken
  // enough for it. Lasting bytes (`keep` null) are sent from where they lie.
  // An answer that finds no room before its status line goes is answered
  // busy (Refuse).
  void SendPiece(std::string head, std::string_view data, std::shared_ptr<const void> keep, std::string_view tail) {
    if (failed_ || (flow_ && flow_->failed)) return GiveUp();
    if (!flow_) {
      flow_ = NewFlow();
      std::tie(flow_->party, flow_->member) = Parties();
    }
    const bool first = !head_out_;
    AnswerPiece p;
    p.head = pending_head_.empty() ? std::move(head) : std::exchange(pending_head_, {}) + head;
    p.data = data;
    p.tail = tail;
    p.size = p.head.size() + data.size() + tail.size();
    p.body_from = p.head.size();
    p.body_to = p.body_from + data.size();
    p.flow = flow_;
    if (p.size == 0) return;
    const bool lasting = keep == nullptr;
    p.keep = std::move(keep);
    auto& srv = *conn_->srv;
    std::optional<std::int64_t> first_of;
    if (first) {
      const auto length = ContentLength();
      first_of = static_cast<std::int64_t>(length ? std::max<std::uint64_t>(p.size, p.head.size() + *length) : p.size);
    }
    const PieceAsk ask{
        .spool = conn_->spool,
        .party = flow_->party,
        .member = flow_->member,
        .spool_dir = srv.spool_dir,
        .lasting = lasting,
        .held = static_cast<std::int64_t>(p.head.size() + tail.size() + (lasting ? 0 : data.size())),
        .first_of = first_of,
        .gone = [this] { return flow_->failed.load() || req_.ctx.Done(); },
        .pool = &srv.workers,
        .spool_trouble =
            [this, &srv](std::string_view why) {
              if (!std::exchange(spool_trouble_told_, true)) srv.Warn("http answer spool", why);
            },
    };
    switch (srv.answer_room->Place(p, ask)) {
      case Placed::kBusy:
        return Refuse();
      case Placed::kGone:
        return GiveUp();
      case Placed::kMemory:
      case Placed::kSpool:
      case Placed::kFull:  // never from Place
        break;
    }
    head_out_ = true;
    Hand(std::move(p));
  }

  // The flow of this answer's pieces; it holds the request's place until they are out.
  std::shared_ptr<AnswerFlow> NewFlow() const {
    auto flow = std::make_shared<AnswerFlow>();
    flow->place = place_;
    return flow;
  }

  void Hand(AnswerPiece p) {
    net::post(conn_->stream.get_executor(), [c = conn_, p = std::move(p)]() mutable { c->QueueAnswer(std::move(p)); });
  }

  // The answer's Content-Length, when the handler gave one.
  std::optional<std::uint64_t> ContentLength() const {
    const std::string v = header_.Get("Content-Length");
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    return n;
  }

  // Whose share of the spool the answer takes: the signed-in household's
  // (and within it, its client address's), else the client address's (an
  // IPv6 one by its /64).
  std::pair<std::string, std::string> Parties() const {
    std::string address = "a:" + conn_->client;
    // Only a trusted proxy's requests name a client other than the socket's peer.
    if (!req_.client_ip.empty() && req_.peer_trusted) {
      const auto ip = IPAddress::Parse(req_.client_ip);
      address = "a:" + (ip ? ClientKeyOf(*ip, ClientGroup::Host).String() : req_.client_ip);
    }
    if (const platform::Uuid* household = platform::HouseholdOf(req_)) {
      std::string party = "h:" + household->String();
      return {party, party + " " + address};
    }
    return {std::move(address), {}};
  }

  // Hands the answer's end to the I/O thread, after its pieces: once they
  // are out (or cannot go), `ended` tells how it ended, the work left for
  // after it runs (on the I/O thread for an answer made there, else on a
  // handler thread), then the connection goes back to its I/O thread.
  void QueueEnd(bool keep, std::function<void(bool ok)> ended) {
    handed_back_ = true;
    AnswerPiece end;
    end.flow = flow_ ? flow_ : NewFlow();
    if (after_.Empty()) {
      end.done = [c = conn_, keep, ended](bool ok) {
        ended(ok);
        c->AfterResponse(keep && ok);
      };
    } else if (here_) {
      auto after = std::make_shared<AfterAnswerWork>(std::move(after_));
      end.done = [c = conn_, keep, after, ended](bool ok) {
        ended(ok);
        after->Run();
        c->AfterResponse(keep && ok);
      };
    } else {
      auto after = std::make_shared<AfterAnswerWork>(std::move(after_));
      end.done = [c = conn_, keep, after, ended](bool ok) {
        ended(ok);
        c->srv->workers.Post(c->client, [c, keep, ok, after] {
          after->Run();
          net::post(c->stream.get_executor(), [c, keep, ok] { c->AfterResponse(keep && ok); });
        });
      };
    }
    Hand(std::move(end));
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
  bool cut_at_once_ = false;  // Cut(true)
  bool handed_back_ = false;  // AfterResponse has been posted
  bool spool_trouble_told_ = false;
  // Held whole before it goes (HoldWhole): its pieces in the spool file, and their bytes.
  bool whole_ = false;
  std::vector<AnswerPiece> kept_;
  std::uint64_t kept_bytes_ = 0;
  AfterAnswerWork after_;
  std::shared_ptr<AnswerEndWork> ended_ = std::make_shared<AnswerEndWork>();
  std::shared_ptr<AnswerFlow> flow_;  // once a piece has been handed over
  const platform::Request& req_;
  // The place its client holds for the request (WorkerPool::CurrentPlace):
  // the answer's pieces keep it until they are out.
  WorkerPool::Place place_ = WorkerPool::CurrentPlace();
};

}  // namespace

void Conn::RunHandler(platform::Request& r, bool here) {
  queued_since = 0;
  bool keep = req_keep_alive && !force_close;
  ServerWriter w(shared_from_this(), r, r.method == "HEAD", req_version, keep, here);
  // A client that left while its request waited in the line is not served:
  // its one record says it left.
  if (r.presence && r.presence->left) {
    if (srv->opts.client_left) srv->opts.client_left(r);
    return w.Drop();
  }
  try {
    srv->handler(w, r);
  } catch (const platform::AbortHandler& a) {
    // The handler asked for no answer at all: the connection just closes,
    // the answer cut when it had begun.
    if (!w.Committed()) return w.Drop();
    w.Cut(a.at_once);
  } catch (const std::exception& e) {
    srv->Log("http handler failed", platform::ErrorTypes(e) + ": " + e.what());
    if (!w.Discard()) {
      w.Cut();
    } else {
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(500);
      w.Write("Internal Server Error");
    }
  } catch (...) {
    srv->Log("http handler failed", "unknown exception");
    if (!w.Discard()) {
      w.Cut();
    } else {
      w.WriteHeader(500);
    }
  }
  w.Finish();
}

}  // namespace zorv::platform::httpserve
