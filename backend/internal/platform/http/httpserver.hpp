#pragma once
// The HTTP/1.1 server that serves the root router: plain HTTP, or HTTPS when
// given a certificate (`tls`).
//
// Network I/O runs on a small fixed set of threads, each with an io_context
// of its own that serves its share of the connections; handlers run on a
// separate pool of worker threads, so a handler that blocks on the database
// never stalls other connections. A request's body is read whole on the I/O
// side before a handler thread takes the request. Requests marked quick (they
// never wait) are answered on the I/O thread that read them. The number of
// open connections is capped. A connection that has not shown it belongs
// (still in the TLS handshake, kept alive after an answer, silent, partway
// through a header, or sending a body that no session check has admitted),
// or one whose client does not take its answer (it has fallen behind
// `min_send_rate`), can be closed to make room: at the cap, of those, the
// one that has moved the fewest bytes for the time it has spent in its
// present step (waiting for or reading a head, reading a body, waiting for
// the client to take its answer) goes, the longest held first among equals.
// So a crowd of silent, stalled or unread connections cannot keep out a
// client that sends its request, even one that sends it slowly. When none
// of those is left, an answer being taken by a client address that holds
// more than its share of the cap (a quarter) makes room, however fast it is
// read: a few addresses reading just fast enough cannot keep everyone else
// out, while an answer read at a slow phone's pace by an address within its
// share is never cut. Only when every connection is busy with a request, an
// admitted body or an answer being taken, and none of those answers goes to
// an address past its share, does a new one wait, unread, until one closes
// or may make room. Nothing the parser or the serializer throws leaves an
// I/O thread: a
// request too long to hold is answered 431 or 414, an answer that cannot be
// written closes its connection.
//
// Life: construct, Listen (binds; reports a bind failure), Serve (blocks) or
// Start (returns), then Shutdown(ctx) (graceful) and/or Close (immediate).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/core/context.hpp"
#include "internal/platform/http/http.hpp"
#include "internal/platform/net/net.hpp"

namespace zorv::platform {

struct HTTPServerOptions {
  std::string bind = "0.0.0.0";  // an IP address
  std::string port = "8080";     // decimal; "0" picks a free port
  // Time to read a request's header, from the connection's start or from the
  // first byte of a later request.
  std::chrono::milliseconds header_timeout{5000};
  // Whole request (header and body); 0 means none.
  std::chrono::milliseconds read_timeout{30000};
  // How long a client may take nothing of its answer: a connection whose
  // socket takes no byte of it for this long is closed, the answer cut.
  // A client that keeps taking bytes, however slowly, is never cut for
  // time. 0 means none.
  std::chrono::milliseconds write_timeout{60000};
  // How long one answer may take in all, from its status line to its last
  // byte, however its client keeps taking it: past it the connection is
  // closed, the answer cut. 0 means none.
  std::chrono::milliseconds answer_time_limit{0};
  // An answer waiting for its client to take it may make room at the cap
  // once the client has fallen behind `min_send_rate` bytes a second after
  // `send_rate_grace`: by time t of the wait it has taken fewer than
  // (t - grace) x rate bytes, not counting what its side took at once when
  // the wait began (its advertised window), and with what it took ahead of
  // the rate worth at most 15 s. One that keeps up, however slowly it reads
  // otherwise, is never closed for room. 0: such answers never make room.
  std::int64_t min_send_rate = 1024;
  std::chrono::milliseconds send_rate_grace{1000};
  // A kept-alive connection waiting for its next request; 0 means read_timeout.
  std::chrono::milliseconds idle_timeout{120000};
  std::size_t max_connections = 1024;
  // One client address (an IPv4 address, or the /64 network of an IPv6 one;
  // IPv4 in IPv6 form counts as IPv4) has a share of the cap, a quarter of
  // it. Nothing is refused below the cap for it, but at the cap, when no
  // connection that has not shown it belongs or has fallen behind
  // `min_send_rate` can make room, an answer waiting for a client of an
  // address past its share does, the one that has moved the fewest bytes
  // for its wait first, whatever pace it is taken at. A client within its
  // share is never cut while it takes its answer at `min_send_rate`. Peers
  // in `trusted_proxies` are held to no share (a proxy carries many
  // clients, and limits them itself).
  std::vector<IPPrefix> trusted_proxies;
  std::size_t max_header_bytes = 1 << 20;
  // The most body bytes read for a request; `body_cap`, when set, chooses per
  // request (a value <= 0 falls back to max_body_bytes). A body is read whole
  // on the I/O thread before its request goes to a handler, so a client that
  // sends it slowly holds only its own connection, never a handler thread. A
  // body over its cap is not read on: the handler's first body read fails
  // with ErrBodyTooLarge and the connection closes after the answer.
  std::int64_t max_body_bytes = 64ll << 20;
  std::function<std::int64_t(const platform::Request&)> body_cap;
  // A body must keep arriving at `min_body_rate` bytes a second on average
  // once `body_rate_grace` has passed since it began: by time t it must have
  // delivered (t - grace) x rate bytes, or its connection is closed. 0: no
  // minimum (the read timeout still bounds the request).
  std::int64_t min_body_rate = 1024;
  std::chrono::milliseconds body_rate_grace{10000};
  // The memory that bodies may hold at once, being read or being handled,
  // beyond the first 64 KB of each (which is never refused): a body that
  // would need more is answered 503 and its connection closed. Must be at
  // least the largest body cap for that body to be accepted. 0: no limit.
  std::int64_t body_memory_budget = 256ll << 20;
  // Before a body that may pass its first 64 KB is read, `body_gate` tells
  // what may be done with it (BodyAdmission); it runs on a handler thread
  // and may consult a session store. kProven: read as above. kUnproven: read,
  // but such bodies together hold no more than `unproven_body_budget` of the
  // budget (a body that would need more is answered 503). kRefused: not read;
  // the request goes to the handler with a body whose reads fail (with
  // ErrBodyNotRead), and the connection closes after the answer. A check
  // that cannot answer in time (it waited `header_timeout` for a handler
  // thread, or its deadline ran out while it refused) decides nothing: the
  // request is answered 503 with Retry-After, its body unread. Unset:
  // every body is read as kProven, though it stays a connection that can
  // make room until its request is complete. A body the gate admits is
  // never what its connection is closed for.
  std::function<BodyAdmission(const Request&)> body_gate;
  std::int64_t unproven_body_budget = 32ll << 20;
  // The requests whose bodies, once admitted as kProven (or unchecked), go
  // to an unlinked temporary file in `spool_dir` as they arrive instead of
  // memory: the body budget does not count them, their cap still holds, and
  // a disk that takes no more answers 503 as the budget does. The handler
  // takes the file with BodyReader::TakeFile (or reads it as any body).
  std::function<bool(const Request&)> body_to_file;
  // What the socket does not take of an answer at once goes to the
  // connection's I/O thread, and the handler goes on. Each connection holds
  // up to 256 KB of it in memory; the rest waits in an unlinked temporary
  // file in `spool_dir` (empty: the system's temporary directory), read back
  // as the client takes it. The bytes waiting in such files are bounded by
  // `spool_limit` in all and by a quarter of it for one party (a signed-in
  // household, or a client address), whatever the answer (AnswerRoom): one
  // that would pass either bound before its status line, judged by its
  // length where known, is answered 503 with Retry-After instead, as is one
  // that finds the disk full; after it, its handler waits for its client to
  // take bytes (its thread not counted among the busy meanwhile), and the
  // answer is never cut for them. Files an earlier run left with their names
  // in `spool_dir` are removed at Start. 0: no bound.
  std::int64_t spool_limit = 4ll << 30;
  std::string spool_dir;
  int io_threads = 2;
  // Handler threads at most; they are started as requests need them.
  int handler_threads = 64;
  // The requests one client (its address, an IPv6 one by its /64) has at
  // once, from the moment its handler starts until its answer is out:
  // running, waiting for its client, or handed over and not yet taken. Its
  // next request waits for one of them in the line of requests, holding
  // nothing but itself, while other clients' requests go past it. Peers in
  // `trusted_proxies` carry many clients and are held to no such bound, and
  // a request whose session is known (party_of) counts against its
  // household and member instead.
  int client_requests = 8;
  // The household, member and session a request's session names, when
  // that can be told at once (from memory: it runs on the I/O thread). Such
  // a request holds one of its household's and one of its member's places
  // instead of its client's from the moment its handler starts until its
  // answer is out, whatever address or proxy it comes by: a household has a
  // quarter of the handlers that may wait on their clients (at least two
  // clients' worth), a member half of that; past either its request waits
  // in the line as above. Within them the session holding least goes
  // first: the more it holds, the less of both bounds it reaches, so one
  // session alone holds half its member's, and one member alone
  // half its household's, leaving room for the member's other devices and
  // the household's other members, and a session holding nothing waits only
  // once one of them is full. A session that ended (SessionsEnded) counts no
  // more. Unset, or nothing known: the request counts against its client
  // alone.
  struct Party {
    std::string household;
    std::string member;
    std::string session;
  };
  std::function<std::optional<Party>(const Request&)> party_of;
  // Requests for which `quick` holds (and whose body, if any, has been read
  // whole) are answered on the I/O thread that read them: no handler thread
  // is involved, so handlers blocked on a stalled dependency cannot hold them
  // up. Only for requests that never wait on anything (files served from
  // memory): a quick handler holds up every connection of its I/O thread
  // while it runs. Its answer is sent whole when it returns (Flush does
  // nothing). `quick` itself runs on the I/O thread.
  std::function<bool(const Request&)> quick;
  // How long Close waits for handlers to return after cancelling them.
  std::chrono::milliseconds close_grace{3000};
  // Failures the server cannot answer (a handler that throws past every
  // middleware, accept errors). Default: nothing.
  std::function<void(std::string_view message, std::string_view error)> error_log;
  // Trouble the server works around, its answers unharmed (a spool file the
  // disk takes no more of: its answer goes at its client's pace). Default:
  // error_log.
  std::function<void(std::string_view message, std::string_view error)> warn_log;
  // A client that closed its connection in the middle of its request's
  // body, or while its request waited in the line for a handler thread,
  // given the request as far as it came (no handler has seen it; a
  // client that leaves while a handler runs has the request's context
  // cancelled and Request::ClientLeft set instead). Default: nothing.
  std::function<void(const Request&)> client_left;
  // HTTPS: the certificate chain and its private key, PEM. Only TLS 1.3 is
  // accepted, and ALPN offers "http/1.1" alone (no HTTP/2 here). The
  // handshake counts against `header_timeout`. Unset: plain HTTP.
  struct TLS {
    std::string cert_pem;
    std::string key_pem;
  };
  std::optional<TLS> tls;
};

// "host:port", with an IPv6 host in brackets ("[::1]:8080").
std::string JoinHostPort(std::string_view host, std::string_view port);

// What a failed Listen could not use, the payload of its Error: the address
// (not an IP address, or none of this machine's), the port (not a port
// number, taken, or kept for the system), or neither for certain.
struct ListenFailure {
  enum class Cause { Address, Port, Unknown };
  Cause cause = Cause::Unknown;
  std::string reason;  // "Cannot assign requested address"
};

class HTTPServer {
 public:
  // Throws platform::Error ("tls: ...") for an unusable certificate or key.
  HTTPServer(HTTPServerOptions options, platform::Handler handler);
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // The configured address, "[::1]:8080".
  [[nodiscard]] std::string Addr() const;
  // The bound port (after Listen; useful with port "0").
  [[nodiscard]] int Port() const;

  // Opens the listening socket. Throws platform::Error ("listen tcp ADDR: ...")
  // carrying a ListenFailure.
  void Listen();
  // Starts serving (Listen first when not yet done) and returns at once.
  void Start();
  // Start, then blocks until the server has been shut down or closed.
  void Serve();

  // Stops accepting, closes idle connections, lets requests in flight finish
  // and closes their connections after the answer. Throws platform::Error
  // (context deadline exceeded / canceled) when `ctx` ends first; the server is
  // then still open and Close ends it.
  void Shutdown(const platform::Context& ctx);
  // Closes every connection at once and cancels the contexts of requests in
  // flight, then waits up to `close_grace` for their handlers to return.
  // Returns false when some did not: they are left running, and the server's
  // state is kept for them until the process ends.
  bool Close();

  // Sessions that ended (signed out, ended from another of their member's,
  // by a password change or an account's reset): of `ended.member` of
  // `ended.household`, `ended.session` alone, or with `others` every one but
  // it (every one when it is empty). Their requests, running, waiting for
  // their clients or waiting in the line, hold none of their household's
  // and member's places from now on; those still to run count against
  // their clients, as requests without a known session do.
  void SessionsEnded(const HTTPServerOptions::Party& ended, bool others = false);

  // What tests observe of the answers handed to the I/O threads and not
  // yet taken: the bytes waiting in spool files, and those held in memory,
  // now and at most.
  struct AnswerCounts {
    std::int64_t spooled = 0;
    std::int64_t most_spooled = 0;
    std::int64_t memory = 0;
    std::int64_t most_memory = 0;
  };
  [[nodiscard]] AnswerCounts ObserveAnswers() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace zorv::platform
