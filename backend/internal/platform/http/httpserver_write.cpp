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
#include "internal/platform/http/httpserver_parts.hpp"
#include "internal/platform/http/identity.hpp"

namespace zorv::platform::httpserve {

Spool::~Spool() {
  if (fd >= 0) ::close(fd);
}

std::array<net::const_buffer, 3> AnswerPiece::Rest() const {
  std::array<net::const_buffer, 3> out{};
  std::uint64_t skip = written;
  std::size_t i = 0;
  for (const std::string_view part : {std::string_view(head), data, tail}) {
    if (skip >= part.size()) {
      skip -= part.size();
    } else {
      out[i++] = net::buffer(part.data() + skip, part.size() - skip);
      skip = 0;
    }
  }
  return out;
}

void AnswerPiece::Wrote(std::size_t n) {
  const std::uint64_t from = std::max(written, body_from);
  written += n;
  const std::uint64_t to = std::min(written, body_to);
  if (to > from) flow->sent += to - from;
  if (spooled > 0) {
    const std::int64_t gone = std::min<std::int64_t>(spooled, static_cast<std::int64_t>(n));
    budget->Give(flow->party, gone);
    spooled -= gone;
  }
}

void AnswerPiece::Release() {
  if (memory > 0) {
    spool->memory -= memory;
    budget->GiveMemory(std::exchange(memory, 0));
  }
  if (spooled > 0) budget->Give(flow->party, std::exchange(spooled, 0));
}

namespace {

std::string ErrnoText(int e) { return std::strerror(e); }

// A new spool file in `dir`, unlinked (a file without a name, where the
// file system allows it); -1 with errno set when none can be made.
int OpenSpoolFile(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string path = dir + "/zorv-answer-XXXXXX";
  fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(path.c_str());
  return fd;
}

// Writes `parts` whole at `at`; false (errno set) when the file takes no more.
bool WriteAllAt(int fd, std::array<std::string_view, 3> parts, std::uint64_t at) {
  for (;;) {
    std::array<iovec, 3> iov{};
    int count = 0;
    for (const auto part : parts) {
      if (!part.empty()) iov[count++] = {const_cast<char*>(part.data()), part.size()};
    }
    if (count == 0) return true;
    const ssize_t n = ::pwritev(fd, iov.data(), count, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    at += static_cast<std::uint64_t>(n);
    auto left = static_cast<std::size_t>(n);
    for (auto& part : parts) {
      const std::size_t k = std::min(left, part.size());
      part.remove_prefix(k);
      left -= k;
    }
  }
}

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
  // The status line is on its way only once the answer's first bytes are
  // handed over: before that, the answer may still be answered otherwise.
  [[nodiscard]] bool HeadersSent() const override { return head_out_; }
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
  // The answer cannot be finished (its handler failed after its status
  // line went out): what was handed over goes out, then the connection
  // closes without the answer's end (the last chunk, or the rest of its
  // announced length), so that its client sees it cut.
  void Cut() {
    keep_ = false;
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
    if (refused_) failed_ = false;  // the busy answer goes out in the handler's stead
    if (status_ == 0) status_ = 200;
    if (EqualsClose(header_.Get("Connection")) || conn_->srv->shutting_down) keep_ = false;
    if (streaming_) {
      if (!failed_) SendBuffered();
      if (!failed_ && chunked_) SendPiece("0\r\n\r\n", {}, nullptr, {});
      const bool whole = !failed_;
      return QueueEnd(keep_ && whole, [c = conn_, work = ended_, flow = flow_, whole](bool ok) {
        work->Run(ok && whole ? platform::AnswerEnd{} : CutAfter(flow ? flow->sent : 0, c->Unacked()));
      });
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
    flow_ = std::make_shared<AnswerFlow>();
    flow_->sent = sent - std::min(sent, head.size());
    rest.data = lasting_rest;
    rest.size = rest.head.size() + rest.data.size();
    rest.body_to = rest.size;
    rest.flow = flow_;
    HoldInMemory(rest, static_cast<std::int64_t>(rest.head.size()));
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

  // Hands a piece of the answer to the connection's I/O thread, the header
  // first when it has not gone out yet; the handler goes on at once. Bytes
  // held by `keep` (or copied) stay in memory while the connection's memory
  // has room for them; beyond it they are written to its spool file and
  // let go. Lasting bytes (`keep` null) are sent from where they lie. The
  // answer's first piece is refused (Refuse) when its party's spool has no
  // room for what of the answer will not fit in memory, or the spool file
  // takes no more; after that, such a failure cuts the answer.
  void SendPiece(std::string head, std::string_view data, std::shared_ptr<const void> keep, std::string_view tail) {
    if (failed_ || (flow_ && flow_->failed)) return GiveUp();
    if (!flow_) {
      flow_ = std::make_shared<AnswerFlow>();
      flow_->party = Party();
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
    const auto held = static_cast<std::int64_t>(p.head.size() + tail.size() + (lasting ? 0 : data.size()));
    if (first && !lasting && !Admitted(p)) return Refuse();
    if (lasting || conn_->spool->memory.load() + held <= kAnswerMemory) {
      p.keep = std::move(keep);
      HoldInMemory(p, held);
    } else if (!Spill(p)) {
      return first ? Refuse() : GiveUp();
    }
    head_out_ = true;
    Hand(std::move(p));
  }

  void HoldInMemory(AnswerPiece& p, std::int64_t held) {
    p.spool = conn_->spool;
    p.budget = conn_->srv->spool_budget.get();
    p.memory = held;
    conn_->spool->memory += held;
    p.budget->AddMemory(held);
  }

  void Hand(AnswerPiece p) {
    net::post(conn_->stream.get_executor(), [c = conn_, p = std::move(p)]() mutable { c->QueueAnswer(std::move(p)); });
  }

  // Whether the answer's party has room in the spool for what of it will
  // not fit the connection's memory: all of it, when its length is known
  // (beginning with `first`), else its first piece.
  bool Admitted(const AnswerPiece& first) {
    std::int64_t expect = static_cast<std::int64_t>(first.size);
    if (const auto length = ContentLength()) {
      expect = std::max(expect, static_cast<std::int64_t>(first.head.size() + *length));
    }
    const std::int64_t need = expect - std::max<std::int64_t>(0, kAnswerMemory - conn_->spool->memory.load());
    return need <= 0 || conn_->srv->spool_budget->Admits(flow_->party, need);
  }

  // The answer's Content-Length, when the handler gave one.
  std::optional<std::uint64_t> ContentLength() const {
    const std::string v = header_.Get("Content-Length");
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    return n;
  }

  // Writes the bytes of `p` to the end of the connection's spool file (made
  // when first needed): false, logged, when the file cannot be made or
  // takes no more (a full disk), with nothing of `p` kept in it.
  bool Spill(AnswerPiece& p) {
    auto& srv = *conn_->srv;
    Spool& spool = *conn_->spool;
    if (spool.fd < 0) {
      spool.fd = OpenSpoolFile(srv.spool_dir);
      if (spool.fd < 0) {
        srv.Log("http answer spool", "cannot make a file in " + srv.spool_dir + ": " + ErrnoText(errno));
        return false;
      }
    }
    if (!WriteAllAt(spool.fd, {p.head, p.data, p.tail}, spool.end)) {
      srv.Log("http answer spool", "cannot write to a file in " + srv.spool_dir + ": " + ErrnoText(errno));
      // What did go in is given back to the file system.
      if (::ftruncate(spool.fd, static_cast<off_t>(spool.end)) != 0) {
        // Taken over by the next answer's bytes, or gone with the file.
      }
      return false;
    }
    p.file_at = static_cast<std::int64_t>(spool.end);
    spool.end += p.size;
    p.head.clear();
    p.data = {};
    p.tail = {};
    p.spool = conn_->spool;
    p.budget = srv.spool_budget.get();
    p.spooled = static_cast<std::int64_t>(p.size);
    p.budget->Take(flow_->party, p.spooled);
    return true;
  }

  // Whose share of the spool the answer takes: the signed-in household's,
  // else the client address's (an IPv6 one by its /64).
  std::string Party() const {
    if (const platform::Uuid* household = platform::HouseholdOf(req_)) return "h:" + household->String();
    // Only a trusted proxy's requests name a client other than the socket's peer.
    if (req_.client_ip.empty() || !req_.peer_trusted) return "a:" + conn_->client;
    const auto ip = IPAddress::Parse(req_.client_ip);
    return "a:" + (ip ? ClientKeyOf(*ip, ClientGroup::Host).String() : req_.client_ip);
  }

  // Hands the answer's end to the I/O thread, after its pieces: once they
  // are out (or cannot go), `ended` tells how it ended, the work left for
  // after it runs (on the I/O thread for an answer made there, else on a
  // handler thread), then the connection goes back to its I/O thread.
  void QueueEnd(bool keep, std::function<void(bool ok)> ended) {
    handed_back_ = true;
    AnswerPiece end;
    end.flow = flow_ ? flow_ : std::make_shared<AnswerFlow>();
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
  bool handed_back_ = false;  // AfterResponse has been posted
  AfterAnswerWork after_;
  std::shared_ptr<AnswerEndWork> ended_ = std::make_shared<AnswerEndWork>();
  std::shared_ptr<AnswerFlow> flow_;  // once a piece has been handed over
  const platform::Request& req_;
};

}  // namespace

void Conn::QueueAnswer(AnswerPiece p) {
  out.push_back(std::move(p));
  if (!out_busy) WriteNextPiece();
}

namespace {

// How much of a spool file is read back before its file system is given
// those bytes back.
constexpr std::uint64_t kPunchEvery = 1 << 20;

}  // namespace

void Conn::WriteNextPiece() {
  if (closed) return DropAnswers();
  if (!current) {
    while (!out.empty() && out.front().End()) {
      // The end of an answer: everything before it is out.
      auto done = std::exchange(out.front().done, nullptr);
      const bool whole = !out.front().flow || !out.front().flow->failed;
      out.pop_front();
      if (done) done(whole);
      if (closed) return DropAnswers();
    }
    if (out.empty()) {
      // Everything handed over is out: the client is waited on no more.
      EndWriteWait();
      return DropReadBuffer();
    }
    current = std::make_shared<AnswerPiece>(std::move(out.front()));
    out.pop_front();
    read_len = 0;
  }
  auto piece = current;
  std::array<net::const_buffer, 3> bufs{};
  if (piece->file_at < 0) {
    bufs = piece->Rest();
  } else {
    if (piece->written < read_from || piece->written >= read_from + read_len) {
      if (!read_buf) {
        read_buf = std::make_shared<std::vector<char>>(kSpoolRead);
        spool->memory += static_cast<std::int64_t>(kSpoolRead);
        srv->spool_budget->AddMemory(static_cast<std::int64_t>(kSpoolRead));
      }
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kSpoolRead, piece->size - piece->written));
      ssize_t n = 0;
      do {
        n = ::pread(spool->fd, read_buf->data(), want, static_cast<off_t>(piece->file_at + piece->written));
      } while (n < 0 && errno == EINTR);
      if (n <= 0) {
        srv->Log("http answer spool", n < 0 ? "cannot read back: " + ErrnoText(errno) : "cannot read back: too short");
        piece->flow->failed = true;
        DropAnswers();
        return AfterResponse(false);
      }
      read_from = piece->written;
      read_len = static_cast<std::size_t>(n);
    }
    const std::size_t at = piece->written - read_from;
    bufs[0] = net::buffer(read_buf->data() + at, read_len - at);
  }
  out_busy = true;
  stream.expires_never();
  // One wait for the client lasts while answers keep it busy: what it
  // takes counts for all of them.
  if (writing_since == 0) BeginWriteWait();
  const std::uint64_t round = ++write_round;
  if (srv->opts.write_timeout.count() > 0) {
    if (!write_timer) write_timer.emplace(stream.get_executor());
    // The write before this one went: the client took something.
    write_progress = Clock::now();
    WatchWrite(round);
  }
  Io([&](auto& s) {
    s.async_write_some(bufs, [self = shared_from_this(), piece, held = read_buf](beast::error_code ec, std::size_t n) {
      self->out_busy = false;
      if (self->write_timer) self->write_timer->cancel();
      self->wrote += n;
      piece->Wrote(n);
      if (ec) {
        piece->flow->failed = true;
        self->DropAnswers();
        // The answer cannot go on: nothing more is read from this connection.
        return self->AfterResponse(false);
      }
      if (piece->file_at >= 0 && (piece->written == piece->size || piece->written - piece->punched >= kPunchEvery)) {
        // What has been sent no longer needs the disk.
        ::fallocate(self->spool->fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                    static_cast<off_t>(piece->file_at + piece->punched),
                    static_cast<off_t>(piece->written - piece->punched));
        piece->punched = piece->written;
      }
      if (piece->written == piece->size && self->current == piece) {
        piece->Release();
        self->current.reset();
      }
      self->WriteNextPiece();
    });
  });
}

// The client has the write timeout to take some of the bytes: only time in
// which it takes nothing at all counts. A write can wait far longer than
// that on a client that keeps taking bytes, since the kernel takes more only
// once a good part of what it holds is out (a third of its send buffer,
// which grows to megabytes): what the client acknowledged tells, looked at a
// few times within the timeout. The count it is compared with was seen no
// later than the write began, so a client is never cut sooner than the
// timeout after the last byte it took.
void Conn::WatchWrite(std::uint64_t round) {
  const auto limit = srv->opts.write_timeout;
  const auto left = write_progress + limit - Clock::now();
  write_timer->expires_after(std::clamp<Clock::duration>(left, Clock::duration::zero(), limit / 4));
  write_timer->async_wait([weak = weak_from_this(), round](beast::error_code ec) {
    auto self = weak.lock();
    if (ec || !self || self->write_round != round || !self->out_busy) return;
    const auto now = Clock::now();
    if (const auto acked = self->Acked(); acked && self->write_acked && *acked > *self->write_acked) {
      self->write_acked = acked;
      self->write_progress = now;
    }
    if (now - self->write_progress >= self->srv->opts.write_timeout) return self->CutShort();
    self->WatchWrite(round);
  });
}

void Conn::DropReadBuffer() {
  if (!read_buf) return;
  read_buf.reset();
  read_len = 0;
  spool->memory -= static_cast<std::int64_t>(kSpoolRead);
  srv->spool_budget->GiveMemory(static_cast<std::int64_t>(kSpoolRead));
}

void Conn::DropAnswers() {
  auto piece = std::exchange(current, nullptr);
  auto dropped = std::exchange(out, {});
  if (piece) piece->flow->failed = true;
  for (auto& p : dropped) {
    if (p.flow) p.flow->failed = true;
  }
  if (piece) piece->Release();
  EndWriteWait();
  for (auto& p : dropped) {
    p.Release();
    if (auto done = std::exchange(p.done, nullptr)) done(false);
  }
  DropReadBuffer();
}

void Conn::RunHandler(platform::Request& r, bool here) {
  bool keep = req_keep_alive && !force_close;
  ServerWriter w(shared_from_this(), r, r.method == "HEAD", req_version, keep, here);
  try {
    srv->handler(w, r);
  } catch (const platform::AbortHandler&) {
    // The handler asked for no answer at all: the connection just closes,
    // the answer cut when it had begun.
    if (!w.Committed()) return w.Drop();
    w.Cut();
  } catch (const std::exception& e) {
    srv->Log("http handler failed", platform::ErrorTypes(e) + ": " + e.what());
    if (w.Committed()) {
      w.Cut();
    } else {
      w.ResetForError();
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(500);
      w.Write("Internal Server Error");
    }
  } catch (...) {
    srv->Log("http handler failed", "unknown exception");
    if (w.Committed()) {
      w.Cut();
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
  const auto c = impl_->spool_budget->Observe();
  return {c.spooled, c.most_spooled, c.memory, c.most_memory};
}

}  // namespace zorv::platform
