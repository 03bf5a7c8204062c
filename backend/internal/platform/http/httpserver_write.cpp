#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <exception>
#include <future>

#include "internal/platform/core/error.hpp"
#include "internal/platform/http/httpserver_parts.hpp"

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
    if (!lasting_.empty()) buf_.append(std::exchange(lasting_, {}));
    buf_.append(data);
    if (buf_.size() >= kStreamThreshold && !here_) Flush();
  }
  // The whole body of a quick answer is sent from where it lies; anything
  // else is copied as Write copies it.
  void WriteLasting(std::string_view data) override {
    if (!here_ || !buf_.empty() || !lasting_.empty()) return Write(data);
    if (status_ == 0) WriteHeader(200);
    bytes_ += data.size();
    if (head_ || StatusHasNoBody(status_) || failed_) return;
    lasting_ = data;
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
    lasting_ = {};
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
    if (broken || sent == head.size() + body.size()) return HandBack(keep);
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
      return std::array<net::const_buffer, 2>{net::buffer(*wire), net::buffer(lasting_rest.data(), lasting_rest.size())};
    };
    if (!here_ && !after_.Empty()) {
      // The work left for after the answer waits for the rest on this thread.
      Send([rest](auto& s, auto cb) { net::async_write(s, rest(), std::move(cb)); });
      return HandBack(keep && !failed_);
    }
    handed_back_ = true;
    StartWriteClock();
    auto deadline = write_deadline_;
    // A quick answer's work (on the I/O thread, which must not wait) runs
    // when the rest has been written.
    auto after = std::make_shared<AfterAnswerWork>(std::move(after_));
    auto write_rest = [c = conn_, rest, deadline, keep, after] {
      if (c->closed) return after->Run();
      if (deadline) {
        c->stream.expires_at(*deadline);
      } else {
        c->stream.expires_never();
      }
      c->BeginWriteWait();
      c->Io([&](auto& s) {
        net::async_write(s, rest(), [c, rest, keep, after](beast::error_code ec, std::size_t) {
          c->EndWriteWait();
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
      c->BeginWriteWait();
      c->Io([&](auto& s) {
        op(s, [c, done](beast::error_code ec, std::size_t) {
          c->EndWriteWait();
          done->set_value(ec);
        });
      });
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
  std::string_view lasting_;  // the whole body, where it lies (WriteLasting)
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

}  // namespace zorv::platform::httpserve
