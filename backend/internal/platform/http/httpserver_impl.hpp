#pragma once
// The state of the HTTP server (httpserver.hpp) that its source files share:
// the server itself (httpserver.cpp), a connection's life
// (httpserver_conn.cpp), reading its requests (httpserver_read.cpp), writing
// their answers (httpserver_writer.cpp) and sending them
// (httpserver_send.cpp). Beast's and Asio's operations are generated once per
// stream and completion handler, which makes them most of the server's
// compile time; each side generates its own, beside the others. The parts
// without them have files of their own: the handler threads
// (httpserver_worker_pool.hpp), the body budgets (httpserver_budgets.hpp),
// the answers' room (httpserver_admission.hpp), the spool files
// (httpserver_spool.hpp) and the send pace (httpserver_send_pace.hpp).

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/platform/core/context.hpp"
#include "internal/platform/http/http.hpp"
#include "internal/platform/http/httpserver.hpp"
#include "internal/platform/http/httpserver_admission.hpp"
#include "internal/platform/http/httpserver_answer.hpp"
#include "internal/platform/http/httpserver_budgets.hpp"
#include "internal/platform/http/httpserver_send_pace.hpp"
#include "internal/platform/http/httpserver_spool.hpp"
#include "internal/platform/http/httpserver_worker_pool.hpp"
#include "internal/platform/http/request_reader.hpp"

namespace zorv::platform {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace httpserve {

// Answers are sent whole up to this size; beyond it (or on Flush) they stream.
inline constexpr std::size_t kStreamThreshold = 64 * 1024;
// After an answer that left request bytes unread: how long and how much the
// server keeps reading (and discarding) before it closes the connection.
inline constexpr auto kLingerTime = std::chrono::milliseconds(500);
inline constexpr std::size_t kLingerBytes = 4 << 20;

std::string FormatRemote(const tcp::endpoint& ep);

// The address of a connection's peer, IPv4 in IPv6 form as IPv4.
IPAddress PeerAddress(const net::ip::address& addr);

// The open connections of one client, as counted at the cap.
struct ClientConns {
  std::size_t counted = 0;  // those it holds
  std::size_t leaving = 0;  // those picked to make room, still closing
};

// The Date of an answer made now; made once a second per thread.
const std::string& HttpDate();

bool StatusHasNoBody(int status);

// The status line and header fields of `res` as Beast's serializer writes
// them (fields in their order, the standard reason phrase).
std::string HeaderBytes(const http::response<http::empty_body>& res);

// The header of a whole answer written straight from its fields, byte for
// byte what HeaderBytes makes of the response Beast builds of them, with the
// body's size (a HEAD answer's bytes written) for its Content-Length. Empty
// when a field needs Beast's own handling (a Connection or
// Transfer-Encoding field, a value with white space at an end, a field too
// long to hold).
std::string PlainHeaderBytes(const platform::Headers& fields, int status_code, unsigned version, bool keep, bool head,
                             std::uint64_t body_size);

// TLS 1.3 only, with the given certificate chain and key. ALPN offers
// "http/1.1" alone: this server speaks no HTTP/2, so a client that asks only
// for another protocol is refused in the handshake.
std::unique_ptr<net::ssl::context> NewTLSContext(const HTTPServerOptions::TLS& o);

struct Conn;

}  // namespace httpserve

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
  httpserve::WorkerPool workers;
  std::unique_ptr<httpserve::BodyBudget> body_budget;  // null: no budget
  // The share of it for bodies that no session check admitted; null: none.
  std::unique_ptr<httpserve::BodyBudget> unproven_budget;
  std::unique_ptr<httpserve::AnswerRoom> answer_room;
  std::string spool_dir;  // where spool files go
  platform::Context base_ctx = platform::Context::Background().WithCancel();
  std::unique_ptr<net::ssl::context> tls;  // null: plain HTTP

  std::mutex mu;
  std::condition_variable stopped_cv;
  std::unordered_map<httpserve::Conn*, std::weak_ptr<httpserve::Conn>> conns;
  std::size_t open_conns = 0;
  // The open connections of each client counted at the cap (every peer but
  // a trusted proxy); a client goes once it has none.
  std::unordered_map<ClientKey, httpserve::ClientConns, ClientKeyHash> address_conns;
  std::atomic<bool> accept_paused{false};
  std::shared_ptr<httpserve::Conn> held;  // accepted at the cap, waiting for room
  bool started = false;
  bool stopped = false;
  std::atomic<bool> shutting_down{false};
  std::atomic<bool> closing{false};

  void Log(std::string_view message, std::string_view error) const {
    if (opts.error_log) opts.error_log(message, error);
  }
  void Warn(std::string_view message, std::string_view error) const {
    if (opts.warn_log) return opts.warn_log(message, error);
    Log(message, error);
  }
  // The context of the next accepted connection.
  net::io_context& NextContext() {
    net::io_context& c = *iocs[next_ioc];
    next_ioc = (next_ioc + 1) % iocs.size();
    return c;
  }
  void DoAccept();
  // Counts `c` among the open connections, and among its client's. mu held.
  void AdmitLocked(const std::shared_ptr<httpserve::Conn>& c);
  // The most connections a client holds and is still never cut for room
  // while it takes its answers at the minimum rate: a browser's handful (8),
  // or a quarter of the cap when the cap is so small that that is less.
  [[nodiscard]] std::size_t KeptHandful() const {
    return std::min<std::size_t>(8, std::max<std::size_t>(1, opts.max_connections / 4));
  }
  void OnConnClosed(httpserve::Conn* c);
  // A connection may now make room (Conn::unproven_since): when a new one
  // is held at the cap, one such connection makes room for it.
  void OnIdle();
  // The connection to close to make room, marked; null when there is none.
  // Of those that have not shown they belong and those whose clients have
  // fallen behind in taking their answers, the one that has moved the
  // fewest bytes for the time spent in its present step, the longest held
  // first among equals; one that has read nothing but has bytes waiting (its
  // I/O thread has not come to them yet) is passed over, and while one
  // accepted a moment ago has sent nothing, nothing goes. When there is none
  // (and none was passed over for what could not be told at once), an
  // answer waiting for the client that holds the most connections, more
  // than KeptHandful, the one that has moved the fewest bytes for its wait
  // first when clients hold as many. mu held.
  std::shared_ptr<httpserve::Conn> PickIdleLocked();
  // A look passed over connections whose bytes were on the way, or answers
  // still taken fast enough (mu held).
  bool look_again = false;
  std::atomic<bool> looking_again{false};
  // When the last look passed some over, looks again (OnIdle) in a moment:
  // they may be able to make room once read, or once fallen behind. mu held.
  void LookAgainSoon();
  void CloseIfIdle(std::shared_ptr<httpserve::Conn> victim);
  std::function<void()> ReleaseHeldLocked(std::shared_ptr<httpserve::Conn> victim);
  // Closes the listening socket and runs `on_conn` on the I/O thread of every open connection.
  void StopAccepting(const std::function<void(httpserve::Conn&)>& on_conn);
  // Stops the handler pools (waiting for running handlers up to `deadline`)
  // and the I/O threads. False when handlers were still running.
  bool StopThreads(std::optional<Clock::time_point> deadline = std::nullopt);
};

}  // namespace zorv::platform
