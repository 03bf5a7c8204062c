#pragma once
// A connection of the HTTP server (httpserver.hpp): its state, on its I/O
// thread and shared with the handler thread answering it.

#include "internal/platform/http/httpserver_impl.hpp"

namespace zorv::platform::httpserve {

struct Conn : std::enable_shared_from_this<Conn> {
  Conn(HTTPServer::Impl* s, tcp::socket sock);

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
  // While the connection has not shown it belongs (no complete request head
  // yet, or a body that no session check has admitted): since when it has
  // been in its present step (waiting for or reading a head, reading a
  // body), in steady clock ticks; 0 otherwise. With `step_bytes`, the bytes
  // read in that step, it is read by the acceptor to pick the connection to
  // close when the cap is reached. Written on the I/O thread.
  std::atomic<Clock::rep> unproven_since{0};
  std::atomic<std::uint64_t> step_bytes{0};
  // Every byte read from the socket so far, once its read has been seen through.
  std::atomic<std::uint64_t> read_total{0};
  // While answers are being written to the client (from the first write
  // until all that was handed over is out): since when, in steady clock
  // ticks, 0 otherwise; what the client
  // had acknowledged of the connection's bytes when the wait began, and
  // what its side could take at once (the first fill, which earns no
  // credit: its advertised window when the wait began, raised by the looks
  // while the wait is young, FirstFill). With the last look at what it has
  // acknowledged since and the account kept of it (AnswerPace), read by
  // the acceptor to pick the connection to close at the cap.
  std::atomic<Clock::rep> writing_since{0};
  std::atomic<std::uint64_t> acked_base{0};
  std::atomic<std::uint64_t> acked_fill{0};
  std::atomic<std::uint64_t> acked_window{0};  // the advertised window when the wait began
  std::atomic<std::uint64_t> acked_seen{0};
  std::atomic<Clock::rep> acked_seen_at{0};
  std::atomic<Clock::rep> paid_until{0};  // SendPace, kept under fd_mu
  std::uint64_t pace_counted = 0;         // fd_mu
  // Every byte written to the socket (fd_mu or the I/O thread, one at a
  // time), and what of them its client had not acknowledged when it was
  // closed (Unacked).
  std::atomic<std::uint64_t> wrote{0};
  std::uint64_t unacked_at_close = 0;
  std::atomic<bool> evicting{false};
  // While its request waits in the line of requests for a handler thread
  // (its party at a bound): since when, in steady clock ticks, 0 otherwise,
  // and the line's party it waits under. At the cap it may make room: the
  // request is taken out of the line and answered busy.
  std::atomic<Clock::rep> queued_since{0};
  std::string queued_party;  // its I/O thread's
  // Its peer's client key, an IPv6 one by its /64: whose share of the answer
  // budget its answers take without a session (unless a trusted proxy names
  // another client).
  std::string client;
  // The client it counts against at the cap, an IPv6 one by its /48 (null:
  // a trusted proxy, held to no share), and while it is open, that client's
  // open connections (Impl::address_conns), among which it is `leaving` once
  // picked to make room. mu.
  std::optional<ClientKey> share_key;
  ClientConns* address_conns = nullptr;
  bool leaving = false;
  // Counts it among its client's connections that are leaving, or again
  // among those it holds. mu held.
  void CountLeaving(bool leave);
  bool body_unread = false;  // the gate refused the body: it is not read
  // The pieces of answers waiting for the one being written (I/O thread).
  std::deque<AnswerPiece> out;
  bool out_busy = false;
  std::shared_ptr<AnswerPiece> current;  // the piece being written
  // What its client has not taken beyond the connection's memory
  // (kAnswerMemory), and the bytes of it last read back (I/O thread: the
  // first `read_len` of `read_buf`, from byte `read_from` of `current`).
  std::shared_ptr<Spool> spool = std::make_shared<Spool>();
  std::shared_ptr<std::vector<char>> read_buf;
  std::uint64_t read_from = 0;
  std::size_t read_len = 0;
  // Closes the connection when its client takes nothing for the write
  // timeout while a write waits; `write_round` tells one write from the
  // next; `write_acked` is what the client had acknowledged when last
  // looked at (from the wait's start), and `write_progress` when it was last
  // seen to take something (I/O thread).
  std::optional<net::steady_timer> write_timer;
  std::uint64_t write_round = 0;
  std::optional<std::uint64_t> write_acked;
  Clock::time_point write_progress{};
  void WatchWrite(std::uint64_t round);
  // When the answer being written began to go out; zero between answers (I/O thread).
  Clock::time_point answer_began{};
  bool closed = false;     // written on the I/O thread under fd_mu
  bool lingering = false;  // LingerClose has begun its drain (I/O thread)
  std::mutex fd_mu;        // a worker writing straight to the socket vs. closing it
  bool force_close = false;
  bool body_too_large = false;
  bool req_keep_alive = true;
  unsigned req_version = 11;
  bool expect_continue = false;  // the client waits for "100 Continue" before it sends the body
  std::optional<platform::Request> pending;
  // The context of the request on a handler thread, cancelled once it is answered.
  std::optional<platform::Context> req_ctx;
  bool watching = false;  // the hang-up watch is waiting

  ~Conn();

  // Everything below runs on the connection's I/O thread.

  void Start();

  // Runs `op` with the stream that requests are read from and answers written to.
  template <class Op>
  void Io(Op&& op) {
    if (tls) {
      op(*tls);
    } else {
      op(stream);
    }
  }

  void WaitFirstByte();

  std::optional<Clock::time_point> ReadDeadline() const;

  void ReadHeader();

  void ReadHeaderSome();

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
        self->step_bytes.fetch_add(n, std::memory_order_relaxed);
        self->read_total.fetch_add(n, std::memory_order_relaxed);
        self->ParseSome(p, std::move(done));
      });
    });
  }

  // A plain answer that ends the connection; bytes the client still sends
  // are drained for a moment so the answer is not lost to a reset.
  void WriteRawAndClose(int status);

  void OnHeader(beast::error_code ec);

  // The whole body is read here, on the I/O thread, before a handler thread
  // is involved: a client that sends its body slowly (or not at all) holds
  // its connection, never a handler thread.
  void StartBody();

  // Asks the body gate about the pending request, on a handler thread, and
  // goes on with its answer (OnAdmission) on this connection's I/O thread.
  // The gate has `header_timeout` from now to answer; when it could not (it
  // waited that long for a thread, or refused once the time had run out) the
  // answer is null, and the request is answered busy.
  void AskGate();
  void OnAdmission(std::optional<BodyAdmission> a);
  // Reads the body, charged to `budget`, after a "100 Continue" when the
  // client waits for one.
  // `proven`: a session vouches for the body (or no gate checks it).
  void BeginBody(BodyBudget* budget, bool proven);
  // Starts a step of the connection's life that may make room at the cap.
  void BeginUnprovenStep(std::uint64_t bytes_so_far);

  void ReadBody();

  // The time by which the body read in progress must have delivered more:
  // the request's read deadline, and, with a minimum rate, the start of the
  // body plus the grace plus the time its bytes so far pay for at that rate.
  // A body that keeps to the rate never meets the second. A body that waits
  // on disk is bounded by its idle time instead of the read deadline.
  std::optional<Clock::time_point> BodyDeadline() const;

  // A body that waits on disk (a book's backup) and is cut while it
  // arrives, by its bounds or by the server's stop, goes to its handler
  // with what it was cut by, so that its request has its record and its
  // client, still reading, its answer in words; the connection then
  // closes. Its bounds are kept by `body_timer` (the stream's own expiry
  // would close the socket before the answer), `body_round` telling one
  // read from the next.
  std::optional<net::steady_timer> body_timer;
  std::uint64_t body_round = 0;
  bool reading_file_body = false;
  std::optional<platform::Error> body_cut;
  void WatchFileBody(Clock::time_point deadline);
  // The server stops: a body on its way to disk is cut and answered.
  void StopBody();

  template <class Next>
  void SendContinue(Next next) {
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    stream.expires_after(std::chrono::seconds(5));
    Io([&](auto& s) {
      net::async_write(
          s, net::buffer(kContinue),
          [self = shared_from_this(), next = std::move(next)](beast::error_code ec, std::size_t n) mutable {
            self->wrote += n;
            next(!ec);
          });
    });
  }

  platform::Request BuildRequest(const http::request<http::empty_body>& msg);

  void Dispatch();

  // While the handler runs, a client that closes its connection cancels the
  // request's context, marking `presence` first. Only the end of the stream
  // counts: bytes of a next request (or of a body left unread) end the watch
  // and stay in the socket.
  void WatchForHangUp(std::shared_ptr<platform::ClientPresence> presence);

  // Runs the handler and answers; on a worker thread, or on the I/O thread
  // when `here` (the answer is then written from here too).
  void RunHandler(platform::Request& r, bool here);

  void AfterResponse(bool keep);

  // Writes the pieces of answers in turn (AnswerPiece), as fast as the
  // client takes them; a connection whose client takes nothing for the
  // write timeout, that is closed or that fails drops what is left
  // (DropAnswers).
  void QueueAnswer(AnswerPiece p);
  void WriteNextPiece();
  void DropAnswers();
  // Frees the buffer the spool file is read into.
  void DropReadBuffer();

  // Half-closes the connection after the answer, then discards what the
  // client still sends until it closes, a limit or a short deadline.
  void LingerClose();

  void Drain(std::size_t drained);

  void DoClose();
  // Closes the connection; an answer it is sending is cut at once, what
  // waits for its client in the kernel dropped rather than left to be sent
  // (the client sees a reset).
  void CutShort();
  // Ends the connection now, the answer's bytes not yet out dropped, the
  // kernel's too (a reset): its client sees the end at once.
  void CutNow();
  // The bytes its client has acknowledged; null when the kernel cannot tell
  // or the connection is closed.
  std::optional<std::uint64_t> Acked();

  // Whether bytes from the client wait in the socket, unread; also true when
  // that cannot be told at once (the socket is being written to or closed).
  // Any thread.
  bool HasBytesWaiting();

  // An answer's write waits for the client (I/O thread): it begins, counting
  // from `from` when the answer's first bytes went before it, and ends.
  void BeginWriteWait(const std::optional<AnswerPiece::SentFrom>& from);
  void EndWriteWait() { writing_since = 0; }
  // How the client of the answer waiting on it keeps up: the bytes it has
  // acknowledged since the wait began, and whether it has fallen behind the
  // minimum send rate (SendPace), and of what it took, what lies beyond the
  // first fill (what it has read); the one judgement of that, wherever it is
  // made. A look less than a moment old is reused unless `fresh`. Null when
  // no answer waits or that cannot be told at once (the socket is being
  // written to or closed). Any thread.
  struct Pace {
    std::uint64_t taken = 0;
    bool behind = false;
    std::uint64_t read = 0;
  };
  std::optional<Pace> AnswerPace(Clock::rep now, bool fresh);
  // What its client has acknowledged and the window it advertises, looked
  // at before an answer's first bytes go straight to the socket; null when
  // the kernel cannot tell. fd_mu held.
  std::optional<AnswerPiece::SentFrom> LookBeforeSend();
  // The bytes written to the socket that its client has not acknowledged
  // (yet): an upper bound, so that what is counted as taken never exceeds
  // what the client received. After the close, as they were then. Any
  // thread, once the I/O thread is done with the socket, or on it.
  std::uint64_t Unacked();
  std::uint64_t UnackedLocked();
};

}  // namespace zorv::platform::httpserve
