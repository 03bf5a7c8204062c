#include "internal/platform/http/httpserver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <future>
#include <limits>
#include <latch>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>

#include "internal/platform/core/small_disk_testing.hpp"
#include "internal/platform/core/wait_testing.hpp"
#include "internal/platform/crypto/testcert_testing.hpp"
#include "internal/platform/http/httpserver_conn.hpp"
#include "internal/platform/http/identity.hpp"
#include "internal/platform/http/json_body.hpp"
#include "internal/platform/http/middleware.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/platform/http/test_client.hpp"
#include "internal/platform/http/tls_client_testing.hpp"

namespace zorv::platform {
namespace {

using testing::Client;
using testing::kEventWait;

HTTPServerOptions LocalOptions() {
  HTTPServerOptions o;
  o.bind = "127.0.0.1";
  o.port = "0";
  o.handler_threads = 4;
  return o;
}

TEST(JoinHostPortTest, BracketsIPv6Hosts) {
  EXPECT_EQ(JoinHostPort("::1", "8080"), "[::1]:8080");
  EXPECT_EQ(JoinHostPort("0.0.0.0", "8080"), "0.0.0.0:8080");
  EXPECT_EQ(JoinHostPort("127.0.0.1", "8765"), "127.0.0.1:8765");
}

TEST(HTTPServerTest, KeepAliveServesSeveralRequestsWithQueryHeadersAndBody) {
  HTTPServer srv(LocalOptions(), [](platform::ResponseWriter& w, platform::Request& r) {
    w.Header().Set("X-Path", r.path);
    w.Header().Set("X-Q", r.QueryParam("q").value_or("-"));
    w.Header().Set("X-Remote", r.remote_addr);
    w.Write(r.method + " " + r.headers.Get("x-test") + " " + r.ReadBody());
  });
  srv.Start();
  Client c(srv.Port());
  auto a = c.Do("GET", "/a?q=x%20y", "", {{"X-Test", "1"}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "GET 1 ");
  EXPECT_EQ(a.Header("X-Path"), "/a");
  EXPECT_EQ(a.Header("X-Q"), "x y");
  EXPECT_TRUE(a.Header("X-Remote").starts_with("127.0.0.1:"));
  EXPECT_TRUE(a.HasHeader("Date"));
  auto b = c.Do("POST", "/b", "payload");
  EXPECT_EQ(b.body, "POST  payload");
  EXPECT_TRUE(b.keep_alive);
  // HEAD: the length a GET would have, and no body.
  auto h = c.Do("HEAD", "/c");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, "");
  EXPECT_EQ(h.Header("Content-Length"), "6");  // "HEAD  "
  auto d = c.Do("GET", "/d");
  EXPECT_EQ(d.body, "GET  ");
}

TEST(HTTPServerTest, StreamsLargeAndFlushedAnswers) {
  HTTPServer srv(LocalOptions(), [](platform::ResponseWriter& w, platform::Request&) {
    w.WriteHeader(201);
    w.Write("first;");
    w.Flush();
    for (int i = 0; i < 100; ++i) w.Write(std::string(4096, static_cast<char>('a' + i % 26)));
  });
  srv.Start();
  Client c(srv.Port());
  auto r = c.Do("GET", "/");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.Header("Transfer-Encoding"), "chunked");
  ASSERT_EQ(r.body.size(), 6u + 100 * 4096);
  EXPECT_EQ(r.body.substr(0, 6), "first;");
  EXPECT_EQ(r.body.back(), static_cast<char>('a' + 99 % 26));
  // The connection is still usable.
  EXPECT_EQ(c.Do("GET", "/").status, 201);
}

TEST(HTTPServerTest, ABlockedHandlerDoesNotStallOtherConnections) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::latch blocked(1);
  HTTPServer srv(LocalOptions(), [&blocked, released](platform::ResponseWriter& w, platform::Request& r) {
    if (r.path == "/slow") {
      blocked.count_down();
      released.wait();
    }
    w.Write(r.path);
  });
  srv.Start();
  auto slow = std::async(std::launch::async, [&] { return Client(srv.Port()).Do("GET", "/slow").body; });
  blocked.wait();
  Client fast(srv.Port());
  EXPECT_EQ(fast.Do("GET", "/fast").body, "/fast");
  release.set_value();
  EXPECT_EQ(slow.get(), "/slow");
}

TEST(HTTPServerTest, AClientThatHangsUpCancelsItsRequest) {
  std::latch entered(1);
  std::promise<bool> cancelled;
  HTTPServer srv(LocalOptions(), [&](platform::ResponseWriter& w, platform::Request& r) {
    entered.count_down();
    bool waited_out = r.ctx.WaitFor(kEventWait);
    cancelled.set_value(!waited_out && r.ctx.Cancelled());
    w.Write("late");
  });
  srv.Start();
  auto client = std::make_unique<Client>(srv.Port());
  client->WriteRaw("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
  entered.wait();
  client.reset();
  EXPECT_TRUE(cancelled.get_future().get());

  // The same with a body of many reads.
  std::latch read(1);
  std::promise<bool> large_cancelled;
  HTTPServer large(LocalOptions(), [&](platform::ResponseWriter& w, platform::Request& r) {
    const bool whole = r.ReadBody().size() == 200'000;
    read.count_down();
    bool waited_out = r.ctx.WaitFor(kEventWait);
    large_cancelled.set_value(whole && !waited_out && r.ctx.Cancelled());
    w.Write("late");
  });
  large.Start();
  client = std::make_unique<Client>(large.Port());
  client->WriteRaw("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n" + std::string(200'000, 'x'));
  read.wait();
  client.reset();
  EXPECT_TRUE(large_cancelled.get_future().get());

  // A client that waits, or sends its next request early, is left alone.
  HTTPServer calm(LocalOptions(), [](platform::ResponseWriter& w, platform::Request& r) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    w.Write(r.ctx.Done() ? "cancelled" : r.path);
  });
  calm.Start();
  Client c(calm.Port());
  EXPECT_EQ(c.Do("GET", "/one").body, "/one");
  c.WriteRaw("GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.ReadReply().body, "/a");
  EXPECT_EQ(c.ReadReply().body, "/b");
}

TEST(HTTPServerTest, GracefulShutdownFinishesRequestsInFlight) {
  std::latch entered(1);
  HTTPServer srv(LocalOptions(), [&](platform::ResponseWriter& w, platform::Request&) {
    entered.count_down();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    w.Write("done");
  });
  srv.Start();
  Client idle(srv.Port());
  auto inflight = std::async(std::launch::async, [&] { return Client(srv.Port()).Do("GET", "/"); });
  entered.wait();
  srv.Shutdown(platform::Context::Background().WithTimeout(kEventWait));
  auto r = inflight.get();
  EXPECT_EQ(r.body, "done");
  EXPECT_FALSE(r.keep_alive);
  EXPECT_TRUE(idle.ServerClosed());
}

TEST(HTTPServerTest, ShutdownPastItsBudgetReportsFailure) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::latch entered(1);
  HTTPServer srv(LocalOptions(), [&, released](platform::ResponseWriter& w, platform::Request&) {
    entered.count_down();
    released.wait();
    w.Write("late");
  });
  srv.Start();
  auto inflight = std::async(std::launch::async, [&] {
    try {
      return Client(srv.Port()).Do("GET", "/").body;
    } catch (const std::exception&) {
      return std::string("failed");
    }
  });
  entered.wait();
  try {
    srv.Shutdown(platform::Context::Background().WithTimeout(std::chrono::milliseconds(100)));
    ADD_FAILURE() << "shutdown should report its deadline";
  } catch (const platform::Error& e) {
    EXPECT_TRUE(e.Is(platform::ErrDeadlineExceeded)) << e.Message();
  }
  release.set_value();
  srv.Close();
  inflight.get();
}

TEST(HTTPServerTest, BodyOverItsCapFailsTheReadAndClosesTheConnection) {
  auto o = LocalOptions();
  o.body_cap = [](const platform::Request& r) -> std::int64_t { return r.path == "/small" ? 10 : 0; };
  HTTPServer srv(o, [](platform::ResponseWriter& w, platform::Request& r) {
    try {
      w.Write("read " + std::to_string(r.ReadBody().size()));
    } catch (const platform::Error& e) {
      w.WriteHeader(e.Is(platform::ErrBodyTooLarge) ? 413 : 400);
    }
  });
  srv.Start();
  Client c(srv.Port());
  EXPECT_EQ(c.Do("POST", "/small", std::string(10, 'x')).body, "read 10");
  auto big = c.Do("POST", "/small", std::string(11, 'x'));
  EXPECT_EQ(big.status, 413);
  EXPECT_FALSE(big.keep_alive);
  EXPECT_TRUE(c.ServerClosed());
  Client other(srv.Port());
  EXPECT_EQ(other.Do("POST", "/large", std::string(100, 'x')).body, "read 100");
}

TEST(HTTPServerTest, AnAnswerToAnUnreadBodyReachesAClientStillSending) {
  // The client sends a body far larger than the socket buffers while the
  // server has already answered without reading it: the answer must not be
  // lost to a connection reset.
  auto o = LocalOptions();
  o.body_cap = [](const platform::Request&) -> std::int64_t { return 1024; };
  HTTPServer srv(o, [](platform::ResponseWriter& w, platform::Request&) {
    w.WriteHeader(413);
    w.Write("too large");
  });
  srv.Start();
  for (int i = 0; i < 5; ++i) {
    Client c(srv.Port());
    std::string body(3 << 20, 'x');
    c.WriteRaw("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
               body);
    auto r = c.ReadReply();
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, "too large");
  }
}

TEST(HTTPServerTest, LargeAndChunkedBodiesAreReadWholeBeforeTheHandlerRuns) {
  auto o = LocalOptions();
  o.body_cap = [](const platform::Request&) -> std::int64_t { return 200000; };
  HTTPServer srv(o, [](platform::ResponseWriter& w, platform::Request& r) {
    if (r.path == "/refuse") return w.WriteHeader(401);  // never reads the body
    try {
      std::string body = r.ReadBody();
      w.Write("read " + std::to_string(body.size()) + " " + body.substr(0, 3));
    } catch (const platform::Error& e) {
      w.WriteHeader(e.Is(platform::ErrBodyTooLarge) ? 413 : 400);
    }
  });
  srv.Start();
  Client c(srv.Port());
  std::string big(150000, 'b');
  big.replace(0, 3, "abc");
  EXPECT_EQ(c.Do("POST", "/", big).body, "read 150000 abc");
  auto chunked = c.Do("POST", "/", "", {{"Transfer-Encoding", "chunked"}});
  EXPECT_EQ(chunked.body, "read 0 ");
  c.WriteRaw("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nxyz\r\n2\r\n12\r\n0\r\n\r\n");
  EXPECT_EQ(c.ReadReply().body, "read 5 xyz");
  std::string tiny;  // many chunks in one read
  for (int i = 0; i < 100000; ++i) tiny += "1\r\nt\r\n";
  c.WriteRaw("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + tiny + "0\r\n\r\n");
  EXPECT_EQ(c.ReadReply().body, "read 100000 ttt");
  EXPECT_EQ(c.Do("GET", "/").body, "read 0 ");  // the connection is still in step

  // A handler that refuses without reading leaves the connection in step too.
  auto refused = c.Do("POST", "/refuse", big);
  EXPECT_EQ(refused.status, 401);
  EXPECT_TRUE(refused.keep_alive);
  EXPECT_EQ(c.Do("POST", "/", "again").body, "read 5 aga");

  // A chunked body past its cap fails the read.
  Client d(srv.Port());
  std::string chunk(100000, 'z');
  std::ostringstream raw;
  raw << "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 3; ++i) raw << std::hex << chunk.size() << "\r\n" << chunk << "\r\n";
  raw << "0\r\n\r\n";
  d.WriteRaw(raw.str());
  auto over = d.ReadReply();
  EXPECT_EQ(over.status, 413);
  EXPECT_FALSE(over.keep_alive);
}

// Bodies that stop arriving hold their connections only: with more of them
// open than there are handler threads, another client is still served, and
// no handler has run for them. Once such a body is complete it is handled.
TEST(HTTPServerTest, StalledBodiesHoldNoHandlerThread) {
  auto o = LocalOptions();
  o.handler_threads = 2;
  o.read_timeout = std::chrono::minutes(2);
  o.min_body_rate = 0;
  std::atomic<int> uploads{0};
  HTTPServer srv(o, [&](platform::ResponseWriter& w, platform::Request& r) {
    if (r.path == "/upload") ++uploads;
    w.Write(r.path + " read " + std::to_string(r.ReadBody().size()));
  });
  srv.Start();
  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < 3 * o.handler_threads; ++i) {
    stalled.push_back(std::make_unique<Client>(srv.Port()));
    stalled.back()->WriteRaw(i % 2 == 0
                                 ? "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n{\r\n"
                                 : "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n{\"a\":");
  }
  Client other(srv.Port());
  EXPECT_EQ(other.Do("GET", "/me").body, "/me read 0");
  EXPECT_EQ(other.Do("POST", "/me", "{}").body, "/me read 2");
  EXPECT_EQ(uploads.load(), 0);

  stalled.front()->WriteRaw("1\r\n}\r\n0\r\n\r\n");
  EXPECT_EQ(stalled.front()->ReadReply().body, "/upload read 2");
  EXPECT_EQ(uploads.load(), 1);
}

// A body that stops arriving is cut once it falls behind the minimum rate,
// long before the read timeout; its handler never runs.
TEST(HTTPServerTest, ABodyBehindTheMinimumRateIsCut) {
  auto o = LocalOptions();
  o.read_timeout = std::chrono::minutes(10);
  o.min_body_rate = 1000;
  o.body_rate_grace = std::chrono::milliseconds(100);
  std::atomic<int> handled{0};
  HTTPServer srv(o, [&](platform::ResponseWriter& w, platform::Request&) {
    ++handled;
    w.Write("x");
  });
  srv.Start();
  for (const char* start : {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n{\r\n",
                            "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n{}"}) {
    Client c(srv.Port());
    c.WriteRaw(start);
    EXPECT_TRUE(c.ServerClosed(std::chrono::minutes(2))) << start;
  }
  EXPECT_EQ(handled.load(), 0);
}

// Bodies beyond their first 64 KB draw on a server-wide memory budget until
// their request has been handled; a body that would pass it is answered 503,
// while small bodies always pass.
TEST(HTTPServerTest, BodiesPastTheMemoryBudgetAreRefused) {
  auto o = LocalOptions();
  o.body_memory_budget = 256 * 1024;
  std::latch holding(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  HTTPServer srv(o, [&, released](platform::ResponseWriter& w, platform::Request& r) {
    if (r.path == "/hold") {
      holding.count_down();
      released.wait();
    }
    w.Write("read " + std::to_string(r.ReadBody().size()));
  });
  srv.Start();
  const std::string large(200'000, 'l');
  auto held = std::async(std::launch::async, [&] { return Client(srv.Port()).Do("POST", "/hold", large).body; });
  holding.wait();
  Client c(srv.Port());
  auto refused = c.Do("POST", "/", large);
  EXPECT_EQ(refused.status, 503);
  EXPECT_FALSE(refused.keep_alive);
  EXPECT_EQ(Client(srv.Port()).Do("POST", "/", std::string(60'000, 's')).body, "read 60000");

  release.set_value();
  EXPECT_EQ(held.get(), "read 200000");
  // The held request gives its share back when the server has finished with it, which can be a moment after its
  // client has read the answer; from then on a large body is read again.
  std::string after;
  EXPECT_TRUE(platform::testing::WaitUntil([&] {
    after = Client(srv.Port()).Do("POST", "/", large).body;
    return after != "503 Service Unavailable\n";
  }));
  EXPECT_EQ(after, "read 200000");
}

TEST(HTTPServerTest, ListenReportsAnAddressInUse) {
  HTTPServer first(LocalOptions(), [](platform::ResponseWriter&, platform::Request&) {});
  first.Listen();
  auto o = LocalOptions();
  o.port = std::to_string(first.Port());
  HTTPServer second(o, [](platform::ResponseWriter&, platform::Request&) {});
  try {
    second.Listen();
    ADD_FAILURE() << "bind should fail";
  } catch (const platform::Error& e) {
    EXPECT_TRUE(e.Message().starts_with("listen tcp 127.0.0.1:" + o.port + ": bind:")) << e.Message();
  }
  o.port = "80a";
  HTTPServer third(o, [](platform::ResponseWriter&, platform::Request&) {});
  EXPECT_THROW(third.Listen(), platform::Error);
}

// A plain socket to the server, for tests that hold many connections.
class RawConn {
 public:
  // `receive_buffer`, when given, is the socket's receive buffer: the most
  // the client takes of an answer it does not read. `from`, when given, is
  // the loopback address (127.0.0.0/8) the connection comes from.
  explicit RawConn(int port, int receive_buffer = 0, const char* from = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ >= 0 && receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    if (fd_ >= 0 && from != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      if (::inet_pton(AF_INET, from, &local.sin_addr) != 1 ||
          ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd_);
        throw std::runtime_error("bind failed");
      }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      throw std::runtime_error("connect failed");
    }
  }
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;
  // Sends `request` and reads the answer's header, as it arrives.
  std::string ExchangeHeader(const std::string& request) {
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      throw std::runtime_error("send failed");
    }
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) throw std::runtime_error("connection closed");
      got.append(buf, static_cast<size_t>(n));
    }
    return got.substr(0, got.find("\r\n\r\n") + 4);
  }
  // Sends bytes and reads nothing.
  void Send(std::string_view bytes) {
    if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
      throw std::runtime_error("send failed");
    }
  }
  // Reads `n` bytes of what the server sends.
  std::string Read(std::size_t n) {
    std::string got(n, '\0');
    for (std::size_t have = 0; have < n;) {
      ssize_t r = ::recv(fd_, got.data() + have, n - have, 0);
      if (r <= 0) throw std::runtime_error("connection closed");
      have += static_cast<std::size_t>(r);
    }
    return got;
  }
  // Whether the server has ended the connection, even one whose answer
  // waits unread (without waiting).
  bool ServerHungUp() {
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }
  [[nodiscard]] int Fd() const { return fd_; }
  // Whether the server has closed the connection (without waiting).
  bool ClosedByServer() {
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }
  // Sends a GET and reads its answer, which must end with `tail`.
  void Get(std::string_view tail) {
    std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
      throw std::runtime_error("send failed");
    }
    std::string got;
    char buf[4096];
    while (!got.ends_with(tail)) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) throw std::runtime_error("connection closed");
      got.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
};

// The header of every whole answer is what Beast's serializer writes for the
// handler's fields: Date added unless given, Content-Length set to the body
// (kept for HEAD, dropped where no body is allowed), Connection as keep-alive
// asks; fields in the handler's order and spelling.
TEST(HTTPServerTest, AnswerHeadersAreWhatBeastWritesForTheFields) {
  namespace http = boost::beast::http;
  struct Case {
    std::string name;
    std::string request;  // the request line and headers, without the blank line
    int status;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
    bool keep;
  };
  const std::string get = "GET / HTTP/1.1\r\nHost: x";
  const std::string head = "HEAD / HTTP/1.1\r\nHost: x";
  const std::vector<Case> cases = {
      {"plain", get, 200, {{"Content-Type", "text/plain"}, {"x-lower", "v"}}, "body", true},
      {"wrong length of the handler", get, 200, {{"Content-Length", "99"}, {"A", "1"}}, "four", true},
      {"date of the handler", get, 201, {{"Date", "Tue, 01 Jan 2030 00:00:00 GMT"}}, "", true},
      {"head without length", head, 200, {{"A", "1"}}, "12345", true},
      {"head with length", head, 200, {{"Content-Length", "7"}, {"A", "1"}}, "12345", true},
      {"no body allowed", get, 204, {{"Content-Length", "3"}, {"A", "1"}}, "", true},
      {"not modified", get, 304, {{"ETag", "\"x\""}}, "", true},
      {"unknown status", get, 599, {}, "odd", true},
      {"HTTP/1.0", "GET / HTTP/1.0", 200, {{"A", "1"}}, "old", false},
      {"HTTP/1.0 kept alive", "GET / HTTP/1.0\r\nConnection: keep-alive", 200, {}, "old", true},
      {"handler closes", get, 200, {{"Connection", "close"}, {"A", "1"}}, "bye", false},
      {"handler upgrades", get, 200, {{"Connection", "Upgrade"}}, "u", true},
      {"chunked by the handler", get, 200, {{"Transfer-Encoding", "chunked"}}, "t", true},
      {"value with blanks at its ends", get, 200, {{"A", " spaced\t"}}, "b", true},
  };
  std::atomic<std::size_t> current{0};
  HTTPServer srv(LocalOptions(), [&](platform::ResponseWriter& w, platform::Request&) {
    const Case& c = cases[current];
    for (const auto& [k, v] : c.fields) w.Header().Add(k, v);
    w.WriteHeader(c.status);
    if (!c.body.empty()) w.Write(c.body);
  });
  srv.Start();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    current = i;
    RawConn conn(srv.Port());
    const std::string header = conn.ExchangeHeader(c.request + "\r\n\r\n");
    // What Beast writes for the same fields, with the Date the server sent.
    http::response<http::empty_body> want;
    want.result(static_cast<unsigned>(c.status));
    want.version(c.request.find("HTTP/1.0") != std::string::npos ? 10 : 11);
    for (const auto& [k, v] : c.fields) want.insert(k, v);
    if (!want.count(http::field::date)) {
      auto at = header.find("\r\nDate: ") + 8;
      want.set(http::field::date, header.substr(at, header.find("\r\n", at) - at));
    }
    const bool no_body = (c.status >= 100 && c.status < 200) || c.status == 204 || c.status == 304;
    if (c.request.starts_with("HEAD")) {
      if (!want.count(http::field::content_length) && !no_body) want.content_length(c.body.size());
    } else if (no_body) {
      want.erase(http::field::content_length);
    } else {
      want.content_length(c.body.size());
    }
    want.keep_alive(c.keep);
    std::ostringstream expected;
    expected << want;
    EXPECT_EQ(header, expected.str());
  }
}

TEST(HTTPServerTest, AtTheCapTheOldestIdleConnectionMakesRoom) {
  auto o = LocalOptions();
  o.max_connections = 2;
  // A connection counts as idle once its I/O thread is back from sending the
  // answer, which a client can outrun. Answered on one I/O thread, each
  // connection is idle before the next connection is even accepted, so which
  // one is the oldest does not depend on how threads are scheduled.
  o.io_threads = 1;
  o.quick = [](const platform::Request&) { return true; };
  HTTPServer srv(o, [](platform::ResponseWriter& w, platform::Request& r) { w.Write(r.path); });
  srv.Start();
  Client older(srv.Port());
  EXPECT_EQ(older.Do("GET", "/older").body, "/older");
  Client newer(srv.Port());
  EXPECT_EQ(newer.Do("GET", "/newer").body, "/newer");
  Client third(srv.Port());
  EXPECT_EQ(third.Do("GET", "/third").body, "/third");
  EXPECT_TRUE(older.ServerClosed());
  EXPECT_EQ(newer.Do("GET", "/again").body, "/again");
}

// Answers every request with its path; a request for "/busy" first holds
// its handler until the test releases it.
class BusyHandler {
 public:
  platform::Handler Handler() {
    return [&entered = entered_, released = released_](platform::ResponseWriter& w, platform::Request& r) {
      if (r.path == "/busy") {
        entered.count_down();
        released.wait();
      }
      w.Write(r.path);
    };
  }
  // Waits until the "/busy" request is in its handler.
  void WaitEntered() { entered_.wait(); }
  void Release() { release_.set_value(); }

 private:
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::latch entered_{1};
};

TEST(HTTPServerTest, AtTheCapWithEveryConnectionBusyANewOneWaitsForOneToGoIdle) {
  auto o = LocalOptions();
  o.max_connections = 1;
  BusyHandler handler;
  HTTPServer srv(o, handler.Handler());
  srv.Start();
  auto busy = std::async(std::launch::async, [&] { return Client(srv.Port()).Do("GET", "/busy").body; });
  handler.WaitEntered();
  auto waiting = std::async(std::launch::async, [&] { return Client(srv.Port()).Do("GET", "/waiting").body; });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  handler.Release();
  EXPECT_EQ(busy.get(), "/busy");
  EXPECT_EQ(waiting.get(), "/waiting");
}

// Idle kept-alive connections past the cap and a crowd of connections that
// never send anything: with header and idle timeouts far beyond the test, a
// new client is answered only because idle connections make room.
TEST(HTTPServerTest, FloodsOfIdleAndSilentConnectionsDoNotLockANewClientOut) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 8000) GTEST_SKIP() << "needs 8000 file descriptors, has " << lim.rlim_cur;

  auto o = LocalOptions();
  o.header_timeout = std::chrono::minutes(5);
  o.idle_timeout = std::chrono::minutes(5);
  HTTPServer srv(o, [](platform::ResponseWriter& w, platform::Request&) { w.Write("served"); });
  srv.Start();
  ASSERT_EQ(o.max_connections, 1024u);
  std::vector<std::unique_ptr<RawConn>> idle, silent;
  for (int i = 0; i < 1100; ++i) {
    idle.push_back(std::make_unique<RawConn>(srv.Port()));
    idle.back()->Get("served");
  }
  for (int i = 0; i < 2000; ++i) silent.push_back(std::make_unique<RawConn>(srv.Port()));
  Client late(srv.Port());
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(late.Do("GET", "/healthz").body, "served");
  RecordProperty("late_client_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        std::chrono::steady_clock::now() - start)
                                                        .count()));
}

// Past the cap, connections stuck partway through their request header give
// way to a client that sends its request, oldest first (silent ones do too,
// as the flood test above shows); a connection whose request is being
// handled is never the one dropped. The header and read time-outs lie far
// beyond the test, so the late client is served only because room is made
// for it.
TEST(HTTPServerTest, PastTheCapConnectionsWithoutARequestHeadMakeRoom) {
  auto o = LocalOptions();
  o.max_connections = 8;
  o.header_timeout = std::chrono::minutes(5);
  o.read_timeout = std::chrono::minutes(5);
  BusyHandler handler;
  HTTPServer srv(o, handler.Handler());
  srv.Start();
  auto busy = std::async(std::launch::async, [&] { return Client(srv.Port()).Do("GET", "/busy").body; });
  handler.WaitEntered();
  std::vector<std::unique_ptr<RawConn>> flood;
  for (int i = 0; i < 30; ++i) {
    flood.push_back(std::make_unique<RawConn>(srv.Port()));
    flood.back()->Send("GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ");
  }
  EXPECT_EQ(Client(srv.Port()).Do("GET", "/late").body, "/late");
  EXPECT_TRUE(platform::testing::WaitUntil([&] { return flood.front()->ClosedByServer(); }))
      << "the oldest headless connection made room";
  handler.Release();
  EXPECT_EQ(busy.get(), "/busy");
}

// A gate that admits the bodies of requests with the cookie "member" and
// refuses those of "/private" without it.
BodyAdmission MemberGate(const platform::Request& r) {
  if (r.headers.Get("Cookie") == "member") return BodyAdmission::kProven;
  return r.path == "/private" ? BodyAdmission::kRefused : BodyAdmission::kUnproven;
}

// A complete request head whose body never comes: the crowd of a stranger
// who holds places without signing in.
const std::string kStalledLogin =
    "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 200\r\n\r\n";

// Past the cap, connections whose bodies stall make room like those without
// a request head, the longest held first, for clients that send their
// request; a body the gate admitted (a member's) and a request in a handler
// are never the ones dropped. Every time limit lies far beyond the test: the
// stalled bodies are all still held, and the late clients are served only
// because room is made for them.
TEST(HTTPServerTest, AtTheCapStalledBodiesMakeRoomButAnAdmittedBodyStays) {
  auto o = LocalOptions();
  o.max_connections = 8;
  o.header_timeout = std::chrono::minutes(5);
  o.read_timeout = std::chrono::minutes(5);
  o.body_rate_grace = std::chrono::minutes(5);
  o.body_gate = MemberGate;
  BusyHandler handler;
  HTTPServer srv(o, handler.Handler());
  srv.Start();
  auto busy = std::async(std::launch::async, [&] { return Client(srv.Port()).Do("GET", "/busy").body; });
  handler.WaitEntered();
  // A member's upload, stalled after its first bytes: held first, so the
  // oldest of all, and still never dropped.
  RawConn member(srv.Port());
  member.Send("POST /upload HTTP/1.1\r\nHost: x\r\nCookie: member\r\nContent-Length: 300000\r\n\r\n" +
              std::string(100'000, 'm'));
  std::vector<std::unique_ptr<RawConn>> stalled;
  for (int i = 0; i < 30; ++i) {
    stalled.push_back(std::make_unique<RawConn>(srv.Port()));
    stalled.back()->Send(kStalledLogin);
  }
  EXPECT_EQ(Client(srv.Port()).Do("GET", "/healthz").body, "/healthz");
  EXPECT_EQ(Client(srv.Port()).Do("GET", "/api/accounts", {}, {{"Cookie", "member"}}).body, "/api/accounts");
  EXPECT_TRUE(platform::testing::WaitUntil([&] { return stalled.front()->ClosedByServer(); }))
      << "the longest held stalled body made room";
  EXPECT_FALSE(stalled.back()->ClosedByServer()) << "the newest stalled body is still held";
  EXPECT_FALSE(member.ClosedByServer());
  member.Send(std::string(200'000, 'm'));
  EXPECT_NE(member.ExchangeHeader("").find("HTTP/1.1 200 OK"), std::string::npos);
  handler.Release();
  EXPECT_EQ(busy.get(), "/busy");
}

// An answer that stays where it lies for the life of the process.
const std::string& LastingFile() {
  static const std::string file = [] {
    std::string f(16 << 20, 'f');
    f.append("end of file");
    return f;
  }();
  return file;
}

// Past the cap, connections whose clients ask for large answers and take
// none of them (each asks twice at once, its receive buffer small) make
// room for a client that sends its request; a client that has taken its
// answer at the minimum rate is never the one dropped, however long it
// pauses meanwhile. Every time limit lies far beyond the test: no unread
// answer ends on its own, and the late client is served only because room
// is made for it.
TEST(HTTPServerTest, AtTheCapAnswersNobodyTakesMakeRoomButOneBeingReadStays) {
  auto o = LocalOptions();
  o.max_connections = 8;
  o.header_timeout = std::chrono::minutes(5);
  o.read_timeout = std::chrono::minutes(5);
  o.write_timeout = std::chrono::minutes(5);
  o.send_rate_grace = std::chrono::milliseconds(0);
  o.quick = [](const platform::Request&) { return true; };
  HTTPServer srv(o, [](platform::ResponseWriter& w, platform::Request& r) {
    if (r.path == "/file") return w.WriteLasting(LastingFile());
    w.Write(r.path);
  });
  srv.Start();
  const std::string ask = "GET /file HTTP/1.1\r\nHost: x\r\n\r\n";
  // All the reader takes counts for it, what it took while the answer's
  // first bytes went straight to the socket too, beyond what its side could
  // take at once (a few hundred kilobytes at most here): four megabytes
  // taken put it as far ahead of the rate as credit goes.
  RawConn reader(srv.Port(), 64 * 1024);
  reader.Send(ask);
  const std::string taken = reader.Read(4 << 20);
  EXPECT_EQ(taken.substr(0, 15), "HTTP/1.1 200 OK");
  const std::size_t header = taken.find("\r\n\r\n") + 4;
  std::vector<std::unique_ptr<RawConn>> unread;
  for (int i = 0; i < 24; ++i) {
    unread.push_back(std::make_unique<RawConn>(srv.Port(), 4096));
    unread.back()->Send(ask + ask);
  }
  EXPECT_EQ(Client(srv.Port()).Do("GET", "/late").body, "/late");
  // Room was made by unread answers, as it was needed, not by closing every
  // one of them: which go depends on how their requests and the late one met
  // on the server (the longest waiting, on a quiet one).
  const auto held = std::count_if(unread.begin(), unread.end(), [](const auto& u) { return !u->ServerHungUp(); });
  EXPECT_LT(held, static_cast<std::ptrdiff_t>(unread.size())) << "unread answers made room";
  EXPECT_GE(held, 1) << "some unread answers are still held";
  EXPECT_FALSE(reader.ServerHungUp());
  const std::string rest = reader.Read(header + LastingFile().size() - taken.size());
  EXPECT_TRUE(rest.ends_with("end of file"));
}

// A peer's address as its socket gives it; IPv4 in IPv6 form (as a
// dual-stack listener gives it) is the IPv4 client, and matches IPv4 ranges.
TEST(HTTPServerTest, APeerInIPv6FormIsItsIPv4Address) {
  using boost::asio::ip::make_address;
  EXPECT_EQ(httpserve::PeerAddress(make_address("::ffff:10.1.2.3")), *IPAddress::Parse("10.1.2.3"));
  EXPECT_EQ(httpserve::PeerAddress(make_address("10.1.2.3")), *IPAddress::Parse("10.1.2.3"));
  EXPECT_EQ(httpserve::PeerAddress(make_address("2001:db8::1")), *IPAddress::Parse("2001:db8::1"));
}

// Handler threads go round the clients waiting: with the one thread busy and
// one client's two requests queued before another's one, the other's goes
// next, then the first client's in the order they came.
// A free handler thread goes round the parties waiting, one request of each
// a round: a party's second request goes in its next turn, before parties
// that came after it, and beside a crowd of parties that each post their
// next request once the last is done, a party with two at once has its
// second run within one round of the crowd, never after it.
TEST(HTTPServerTest, AFreeHandlerThreadGoesRoundThePartiesWaiting) {
  httpserve::WorkerPool pool;
  pool.Start(1);
  std::mutex mu;
  std::vector<std::string> ran;
  auto note = [&](const std::string& what) {
    std::lock_guard lock(mu);
    ran.push_back(what);
  };
  auto ran_count = [&] {
    std::lock_guard lock(mu);
    return ran.size();
  };
  std::atomic<bool> busy{false}, let_go{false};
  auto hold_the_thread = [&] {
    busy = false;
    let_go = false;
    pool.Post("a", [&] {
      busy = true;
      ASSERT_TRUE(platform::testing::WaitUntil([&] { return let_go.load(); }));
    });
    ASSERT_TRUE(platform::testing::WaitUntil([&] { return busy.load(); }));
  };

  hold_the_thread();
  for (const char* work : {"a2", "a3"}) pool.Post("a", [&, work] { note(work); });
  pool.Post("b", [&] { note("b1"); });
  pool.Post("c", [&] { note("c1"); });
  let_go = true;
  ASSERT_TRUE(platform::testing::WaitUntil([&] { return ran_count() == 4; }));
  EXPECT_EQ(ran, (std::vector<std::string>{"a2", "b1", "c1", "a3"}));

  // Six parties, each posting its next request from the last (300 in all),
  // and one party posting two at once.
  ran.clear();
  hold_the_thread();
  constexpr int kCrowd = 6;
  constexpr int kEach = 50;
  std::function<void(int, int)> crowd = [&](int who, int left) {
    note("crowd");
    if (left > 1) pool.Post("crowd" + std::to_string(who), [&, who, left] { crowd(who, left - 1); });
  };
  for (int who = 0; who < kCrowd; ++who) {
    pool.Post("crowd" + std::to_string(who), [&, who] { crowd(who, kEach); });
  }
  pool.Post("two", [&] { note("first"); });
  pool.Post("two", [&] { note("second"); });
  let_go = true;
  ASSERT_TRUE(platform::testing::WaitUntil([&] { return ran_count() == kCrowd * kEach + 2; }));
  const auto first = std::find(ran.begin(), ran.end(), "first");
  const auto second = std::find(ran.begin(), ran.end(), "second");
  ASSERT_LT(first, second);
  EXPECT_LE(second - first - 1, kCrowd) << "the second waited more than one round of the crowd";
  EXPECT_TRUE(pool.Stop());
}

// A server at its cap of 8 (a share of 2 per address) whose every connection
// takes an answer at its pace: one address within its share holds 2, one
// address (127.0.0.1) the other 6. No connection has any time limit within
// the test, and every answer counts as taken at pace however little its
// client reads (the grace before the minimum rate lies beyond the test), as
// answers read at 2 KB a second would: no connection can make room today.
struct FullOfReaders {
  static HTTPServerOptions Options() {
    auto o = LocalOptions();
    o.max_connections = 8;
    o.header_timeout = std::chrono::minutes(5);
    o.read_timeout = std::chrono::minutes(5);
    o.write_timeout = std::chrono::minutes(5);
    o.send_rate_grace = std::chrono::minutes(5);
    o.quick = [](const platform::Request&) { return true; };
    return o;
  }
  explicit FullOfReaders(HTTPServerOptions o)
      : srv(std::move(o), [](platform::ResponseWriter& w, platform::Request& r) {
          if (r.path == "/file") return w.WriteLasting(LastingFile());
          w.Write(r.path);
        }) {
    srv.Start();
    const std::string ask = "GET /file HTTP/1.1\r\nHost: x\r\n\r\n";
    auto reader = [&](const char* from) {
      auto c = std::make_unique<RawConn>(srv.Port(), 4096, from);
      EXPECT_NE(c->ExchangeHeader(ask).find("HTTP/1.1 200 OK"), std::string::npos);
      return c;
    };
    for (int i = 0; i < 2; ++i) within.push_back(reader("127.0.0.2"));
    for (int i = 0; i < 6; ++i) crowd.push_back(reader("127.0.0.1"));
  }
  // A new client's request from another address, answered once there is room.
  std::future<std::string> Late() {
    return std::async(std::launch::async, [port = srv.Port()] {
      return Client(port, "127.0.0.1", "127.0.0.3").Do("GET", "/late").body;
    });
  }
  std::size_t CrowdCut() const {
    return std::count_if(crowd.begin(), crowd.end(), [](const auto& c) { return c->ServerHungUp(); });
  }

  HTTPServer srv;
  std::vector<std::unique_ptr<RawConn>> within, crowd;
};

// At the cap, with nothing else to close, one connection of the address past
// its share makes room for a new client; the address within its share keeps
// both of its connections, though they have moved no more and are older.
TEST(HTTPServerTest, AtTheCapAnAddressPastItsShareMakesRoomForAnother) {
  FullOfReaders full(FullOfReaders::Options());
  auto late = full.Late();
  if (late.wait_for(platform::testing::kEventWait) != std::future_status::ready) {
    full.crowd.clear();  // room, so that the late client's thread can end
    FAIL() << "the new client was kept out";
  }
  EXPECT_EQ(late.get(), "/late");
  EXPECT_TRUE(platform::testing::WaitUntil([&] { return full.CrowdCut() >= 1; }));
  EXPECT_EQ(full.CrowdCut(), 1u) << "one connection made the room needed";
  for (auto& c : full.within) EXPECT_FALSE(c->ServerHungUp());
}

// A trusted proxy carries many clients: its address is held to no share, so
// at the cap the new client waits, unread, until a connection ends.
TEST(HTTPServerTest, AtTheCapATrustedProxyIsHeldToNoShare) {
  auto o = FullOfReaders::Options();
  o.trusted_proxies = {*IPPrefix::Parse("127.0.0.1/32")};
  FullOfReaders full(o);
  auto late = full.Late();
  EXPECT_EQ(late.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_EQ(full.CrowdCut(), 0u);
  full.crowd.pop_back();
  EXPECT_EQ(late.get(), "/late");
  EXPECT_EQ(full.CrowdCut(), 0u);
  for (auto& c : full.within) EXPECT_FALSE(c->ServerHungUp());
}

// A server at its cap of 56 whose every connection takes an answer at its
// pace (as FullOfReaders): five addresses, each within a quarter of the cap,
// hold 10, 10, 10, 9 and 9 connections, a browser the other 8. Each of eight new clients from elsewhere, each taking its
// answer at pace too, is answered: room is made each time by a connection of
// the address holding the most, until each holds a browser's handful. Then
// nobody holding that few is cut, and the next new client waits until a
// connection ends.
TEST(HTTPServerTest, AtTheCapAFewAddressesWithinTheirShareGiveWayToNewClients) {
  auto o = FullOfReaders::Options();
  o.max_connections = 56;
  HTTPServer srv(o, [](platform::ResponseWriter& w, platform::Request& r) {
    if (r.path == "/file") return w.WriteLasting(LastingFile());
    w.Write(r.path);
  });
  srv.Start();
  // A connection from `from` whose answer has begun; null when none came
  // within a generous wait.
  const auto reader = [&](const char* from) -> std::unique_ptr<RawConn> {
    auto c = std::make_unique<RawConn>(srv.Port(), 4096, from);
    auto header = std::async(std::launch::async, [&c] {
      return c->ExchangeHeader("GET /file HTTP/1.1\r\nHost: x\r\n\r\n");
    });
    if (header.wait_for(kEventWait) != std::future_status::ready) {
      ::shutdown(c->Fd(), SHUT_RDWR);  // ends the wait
      header.wait();
      return nullptr;
    }
    EXPECT_NE(header.get().find("HTTP/1.1 200 OK"), std::string::npos);
    return c;
  };
  struct Holder {
    const char* from;
    std::size_t holds;
    std::vector<std::unique_ptr<RawConn>> conns;
    std::size_t Cut() const {
      return std::count_if(conns.begin(), conns.end(), [](const auto& c) { return c->ServerHungUp(); });
    }
  };
  std::vector<Holder> all;
  for (const auto& [from, holds] : std::vector<std::pair<const char*, std::size_t>>{
           {"127.0.0.2", 10}, {"127.0.0.3", 10}, {"127.0.0.4", 10}, {"127.0.0.5", 9}, {"127.0.0.6", 9}, {"127.0.0.7", 8}}) {
    all.push_back({from, holds, {}});
    for (std::size_t i = 0; i < holds; ++i) {
      all.back().conns.push_back(reader(from));
      ASSERT_TRUE(all.back().conns.back());
    }
  }
  const auto cut = [&] {
    std::size_t n = 0;
    for (const auto& h : all) n += h.Cut();
    return n;
  };
  ASSERT_EQ(cut(), 0u);
  Holder late{"127.0.0.8", 8, {}};
  for (std::size_t i = 0; i < late.holds; ++i) {
    late.conns.push_back(reader(late.from));
    ASSERT_TRUE(late.conns.back()) << "new client " << i << " was kept out";
    ASSERT_TRUE(platform::testing::WaitUntil([&] { return cut() == i + 1; })) << cut();
  }
  // The most held gave way first, each connection going before the next was
  // needed: every address is left with a browser's handful.
  for (const auto& h : all) EXPECT_EQ(h.holds - h.Cut(), 8u) << h.from;
  EXPECT_EQ(late.Cut(), 0u);
  // Nobody holds more: a new client waits, and nothing is cut for it.
  RawConn waiting(srv.Port(), 4096, "127.0.0.9");
  waiting.Send("GET /late HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_FALSE(platform::testing::WaitUntil([&] { return cut() > late.holds; }, std::chrono::milliseconds(200)));
  all.back().conns.pop_back();
  EXPECT_NE(waiting.ExchangeHeader("").find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_EQ(cut(), late.holds);
}

// A request answered on another connection, or nothing when no answer came
// within a generous wait (the server is then closed, which ends the wait).
std::optional<testing::Reply> AnsweredBeside(HTTPServer& srv, const std::string& path) {
  auto reply = std::async(std::launch::async, [&srv, path] { return Client(srv.Port()).Do("GET", path); });
  if (reply.wait_for(kEventWait) == std::future_status::ready) return reply.get();
  srv.Close();
  try {
    reply.get();
  } catch (...) {
  }
  return std::nullopt;
}

// A log for a server's request records, read while the server writes to
// it: a record is written when its answer ends, on whichever thread sees
// that, so a test waits for the records it expects.
class LockedLog {
 public:
  Logger Make() { return Logger(NewTextHandler(stream_, LogLevel::Info)); }
  std::vector<std::string> Records() {
    std::lock_guard lock(buf_.mu);
    std::vector<std::string> out;
    std::istringstream lines(buf_.text);
    for (std::string line; std::getline(lines, line);) out.push_back(line);
    return out;
  }
  // The records that hold `needle`, once there are `n` of them (a bounded wait).
  std::vector<std::string> WaitFor(std::string_view needle, std::size_t n = 1) {
    std::vector<std::string> found;
    testing::WaitUntil([&] {
      found.clear();
      for (auto& r : Records()) {
        if (r.find(needle) != std::string::npos) found.push_back(r);
      }
      return found.size() >= n;
    });
    return found;
  }

 private:
  struct Buf : std::streambuf {
    std::mutex mu;
    std::string text;
    int_type overflow(int_type c) override {
      if (c == traits_type::eof()) return traits_type::not_eof(c);
      std::lock_guard lock(mu);
      text.push_back(static_cast<char>(c));
      return c;
    }
    std::streamsize xsputn(const char* p, std::streamsize n) override {
      std::lock_guard lock(mu);
      text.append(p, static_cast<std::size_t>(n));
      return n;
    }
  };
  Buf buf_;
  std::ostream stream_{&buf_};
};

// The value of `key=` in a record, or -1.
long long Field(const std::string& record, const std::string& key) {
  const auto at = record.find(" " + key + "=");
  if (at == std::string::npos) return -1;
  return std::stoll(record.substr(at + key.size() + 2));
}

// A handler that answers every request with `picture`, its length given.
platform::Handler Serves(std::shared_ptr<const std::string> picture) {
  return [picture](platform::ResponseWriter& w, platform::Request&) {
    w.Header().Set("Content-Length", std::to_string(picture->size()));
    w.WriteHeld(*picture, picture);
  };
}

// Bytes whose every 64 KB block is told from its neighbours, so that a
// block out of place or missing shows.
std::shared_ptr<const std::string> Numbered(std::size_t blocks) {
  auto bytes = std::make_shared<std::string>();
  for (std::size_t i = 0; i < blocks; ++i) bytes->append(64 * 1024, static_cast<char>('a' + i % 26));
  return bytes;
}

// A client that takes its answer slowly but steadily (its receive buffer
// small, 16 KB read every few milliseconds) gets the whole of it, though
// taking it lasts longer than the write timeout: only time in which it takes
// nothing counts. Its handler returned long before, the bytes waiting for
// the client in a file rather than in memory, and another client (another
// party) meanwhile gets its own large answers whole at once.
TEST(HTTPServerTest, ASlowSteadyReaderGetsALongAnswerWholeBesideAnotherParty) {
  auto o = LocalOptions();
  o.handler_threads = 2;
  o.write_timeout = std::chrono::seconds(1);
  const auto rows = Numbered(128);  // 8 MB, written 64 KB at a time
  const auto picture = std::make_shared<const std::string>(6 << 20, 'p');
  std::atomic<int> returned{0};
  HTTPServer srv(o, [&](platform::ResponseWriter& w, platform::Request& r) {
    if (r.path == "/picture") {
      Serves(picture)(w, r);
    } else if (r.path == "/rows") {
      w.Header().Set("Content-Length", std::to_string(rows->size()));
      for (std::size_t at = 0; at < rows->size(); at += 64 * 1024)
        w.Write(std::string_view(*rows).substr(at, 64 * 1024));
    } else {
      w.Write("ok");
    }
    ++returned;
  });
  srv.Start();
  RawConn slow(srv.Port(), 16 * 1024, "127.0.0.2");
  slow.Send("GET /rows HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(testing::WaitUntil([&] { return returned == 1; })) << "the handler waits on its client";
  EXPECT_GT(srv.ObserveAnswers().spooled, 2 << 20) << "what the client has not taken waits in a file";
  auto read = std::async(std::launch::async, [&] {
    // At least 512 pauses of 4 ms: twice the write timeout and more.
    std::string got;
    char buf[16 * 1024];
    const std::size_t head = std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 8388608\r\n").size();
    while (got.size() < head + rows->size() || got.find("\r\n\r\n") == std::string::npos ||
           got.size() < got.find("\r\n\r\n") + 4 + rows->size()) {
      const ssize_t n = ::recv(slow.Fd(), buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
      std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
    return got;
  });
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Client(srv.Port()).Do("GET", "/picture").body.size(), picture->size());
    Client c(srv.Port());
    const auto beside = c.Do("GET", "/rows");
    EXPECT_TRUE(beside.body == *rows);
  }
  const std::string got = read.get();
  ASSERT_NE(got.find("\r\n\r\n"), std::string::npos);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 100);
  const std::size_t body = got.find("\r\n\r\n") + 4;
  ASSERT_EQ(got.size() - body, rows->size()) << "the slow reader was cut";
  EXPECT_TRUE(got.substr(body) == *rows) << "its bytes in order";
  EXPECT_EQ(picture.use_count(), 1) << "no answer held the picture: it went to a file";
  EXPECT_TRUE(testing::WaitUntil([&] { return srv.ObserveAnswers().spooled == 0; }));
  // The connections of the test, each holding at most its 256 KB.
  EXPECT_LE(srv.ObserveAnswers().most_memory, 4 * httpserve::kAnswerMemory);
}

// A write can wait on the kernel far longer than the write timeout while its
// client takes bytes all along: once the socket's send buffer has grown to its
// megabytes, the kernel takes more only after a third of it is out. The
// client reads about half a megabyte a second, so each such wait lasts
// seconds against a timeout of one; the answer arrives whole.
TEST(HTTPServerTest, AWriteWaitingOnASteadyReaderLongerThanTheTimeoutIsNotCut) {
  auto o = LocalOptions();
  o.write_timeout = std::chrono::seconds(1);
  const auto picture = std::make_shared<const std::string>(5 << 20, 'p');
  HTTPServer srv(o, Serves(picture));
  srv.Start();
  RawConn slow(srv.Port(), 64 * 1024, "127.0.0.2");
  slow.Send("GET /picture HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got;
  char buf[8 * 1024];
  for (;;) {
    const ssize_t n = ::recv(slow.Fd(), buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    const auto end = got.find("\r\n\r\n");
    if (end != std::string::npos && got.size() >= end + 4 + picture->size()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto end = got.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(got.size() - end - 4, picture->size()) << "the steady reader was cut";
}

// Clients that ask for long answers and take nothing of them (their receive
// buffers small) hold no handler thread: what their sockets do not take waits
// on the I/O side, in memory up to a connection's 256 KB and in a file beyond
// it, whether the answer was built whole or written piece by piece. With
// two handler threads and sixteen such answers, another request is answered
// while every one of them is still held. Nothing is cut here: no limit is
// near.
TEST(HTTPServerTest, UnreadStreamedAnswersHoldNoHandlerThread) {
  auto o = LocalOptions();
  o.handler_threads = 2;
  o.client_requests = 16;  // all of them at once, from one client
  o.write_timeout = std::chrono::minutes(5);
  // Larger than what an unread socket takes (the kernel's send buffer grows to 4 MB).
  const auto picture = std::make_shared<const std::string>(8 << 20, 'p');
  std::atomic<int> answered{0};
  HTTPServer srv(o, [&](platform::ResponseWriter& w, platform::Request& r) {
    if (r.path == "/picture") {
      Serves(picture)(w, r);
    } else if (r.path == "/rows") {
      for (int i = 0; i < 128; ++i) w.Write(std::string(16 * 1024, 'r'));
    } else {
      w.Write("ok");
    }
    ++answered;
  });
  srv.Start();
  std::vector<std::unique_ptr<RawConn>> unread;
  for (const char* path : {"/picture", "/rows"}) {
    for (int i = 0; i < 8; ++i) {
      unread.push_back(std::make_unique<RawConn>(srv.Port(), 4096));
      unread.back()->Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    }
  }
  EXPECT_TRUE(testing::WaitUntil([&] { return answered == 16; })) << answered << " of 16 handlers returned";
  const auto beside = AnsweredBeside(srv, "/accounts");
  ASSERT_TRUE(beside) << "no handler thread was free";
  EXPECT_EQ(beside->body, "ok");
  for (const auto& u : unread) EXPECT_FALSE(u->ServerHungUp());
  const auto counts = srv.ObserveAnswers();
  EXPECT_GT(counts.spooled, 16 << 20) << "the unread answers wait in files";
  EXPECT_LE(counts.most_memory, 17 * httpserve::kAnswerMemory) << "each connection holds its 256 KB at most";
  EXPECT_EQ(picture.use_count(), 1) << "none keeps the picture in memory";
}

// A client that takes nothing of its answer for the write timeout is cut,
// and the answer's record says so, with no more of its body counted as sent
// than reached the client: here between what it read and that plus what its
// socket had received unread.
TEST(HTTPServerTest, AClientThatTakesNothingIsCutAfterTheWriteTimeout) {
  LockedLog log;
  auto o = LocalOptions();
  o.write_timeout = std::chrono::milliseconds(300);
  const auto picture = std::make_shared<const std::string>(8 << 20, 'p');
  HTTPServer srv(o, RequestLogger(log.Make())(Serves(picture)));
  srv.Start();
  RawConn stops(srv.Port(), 8192);
  stops.Send("GET /picture HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string got = stops.Read(100'000);
  ASSERT_NE(got.find("\r\n\r\n"), std::string::npos);
  const std::size_t read = got.size() - got.find("\r\n\r\n") - 4;
  ASSERT_TRUE(testing::WaitUntil([&] { return stops.ServerHungUp(); })) << "never cut";
  int unread = 0;
  ASSERT_EQ(::ioctl(stops.Fd(), FIONREAD, &unread), 0);
  const auto cut = log.WaitFor(" cut=true ");
  ASSERT_EQ(cut.size(), 1u) << "no record of the cut answer";
  const long long sent = Field(cut[0], "sent");
  EXPECT_GE(sent, static_cast<long long>(read)) << cut[0];
  EXPECT_LE(sent, static_cast<long long>(read) + unread) << cut[0];
  EXPECT_TRUE(testing::WaitUntil([&] { return srv.ObserveAnswers().spooled == 0; })) << "its file given back";
}

// A stop whose budget runs out while answers are still being sent (their
// clients take nothing) reports its deadline; the close that follows cuts
// them, and each says so in its record.
TEST(HTTPServerTest, AStopPastItsBudgetCutsTheAnswersStillBeingSent) {
  LockedLog log;
  auto o = LocalOptions();
  o.write_timeout = std::chrono::minutes(5);
  const auto picture = std::make_shared<const std::string>(8 << 20, 'p');
  HTTPServer srv(o, RequestLogger(log.Make())(Serves(picture)));
  srv.Start();
  std::vector<std::unique_ptr<RawConn>> unread;
  for (int i = 0; i < 3; ++i) {
    unread.push_back(std::make_unique<RawConn>(srv.Port(), 4096));
    EXPECT_NE(unread.back()->ExchangeHeader("GET / HTTP/1.1\r\nHost: x\r\n\r\n").find("200 OK"), std::string::npos);
  }
  EXPECT_THROW(srv.Shutdown(platform::Context::Background().WithTimeout(std::chrono::milliseconds(200))),
               platform::Error);
  EXPECT_TRUE(srv.Close());
  EXPECT_EQ(log.WaitFor(" cut=true ", 3).size(), 3u);
  for (const auto& u : unread) EXPECT_TRUE(testing::WaitUntil([&] { return u->ServerHungUp(); }));
}

// One party's answers wait in files up to its share of the spool (a quarter
// of the limit): the answer that would pass it while its earlier ones hold
// the share is answered busy (503 with Retry-After: room will come) before
// anything of it went out, never begun and then cut, while the party's
// earlier answers keep their clients and another party's long answer
// arrives whole. Where trying again would not help, nothing is refused: an
// answer larger than any share, or one that a spool taking no bytes (no
// file can be made, as on a full disk) meets, goes at its client's pace,
// the trouble told once as a warning.
TEST(HTTPServerTest, AnAnswerPastItsPartysSpoolIsBusyBeforeItsStatusLine) {
  auto o = LocalOptions();
  o.handler_threads = 8;
  o.write_timeout = std::chrono::minutes(5);
  // A share of 32 MB: two unread 16 MB pictures leave less than one more,
  // whatever the kernel's buffers took of them.
  o.spool_limit = 128 << 20;
  const auto picture = std::make_shared<const std::string>(16 << 20, 'p');
  std::atomic<int> returned{0};
  auto handler = [&](platform::ResponseWriter& w, platform::Request& r) {
    if (r.path == "/small") return w.Write(std::string(100'000, 's'));
    w.Header().Set("Content-Length", std::to_string(picture->size()));
    w.WriteHeld(*picture, picture);
    ++returned;
  };
  HTTPServer srv(o, handler);
  srv.Start();
  const std::string ask = "GET /picture HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<std::unique_ptr<RawConn>> unread;
  for (int i = 0; i < 2; ++i) {
    unread.push_back(std::make_unique<RawConn>(srv.Port(), 4096, "127.0.0.2"));
    const std::string head = unread.back()->ExchangeHeader(ask);
    EXPECT_NE(head.find("HTTP/1.1 200 OK"), std::string::npos) << head;
  }
  ASSERT_TRUE(testing::WaitUntil([&] { return returned == 2; }));
  RawConn refused(srv.Port(), 0, "127.0.0.2");
  const std::string busy = refused.ExchangeHeader(ask);
  EXPECT_NE(busy.find("HTTP/1.1 503 "), std::string::npos) << busy;
  EXPECT_NE(busy.find("Retry-After: 1\r\n"), std::string::npos) << busy;
  EXPECT_EQ(Client(srv.Port(), "127.0.0.1", "127.0.0.2").Do("GET", "/small").body.size(), 100'000u)
      << "an answer that fits in memory needs no room in the spool";
  EXPECT_EQ(Client(srv.Port()).Do("GET", "/picture").body.size(), picture->size()) << "another party is served";
  for (const auto& u : unread) EXPECT_FALSE(u->ServerHungUp());
  EXPECT_LE(srv.ObserveAnswers().most_spooled, (32 << 20) + (16 << 20));

  std::atomic<int> failures{0}, warnings{0};
  o.spool_dir = "/nonexistent/spool";
  o.error_log = [&](std::string_view, std::string_view) { ++failures; };
  o.warn_log = [&](std::string_view message, std::string_view) { warnings += message == "http answer spool"; };
  HTTPServer full(o, handler);
  full.Start();
  const auto no_room = Client(full.Port()).Do("GET", "/picture");
  EXPECT_EQ(no_room.status, 200);
  EXPECT_TRUE(no_room.body == *picture) << no_room.body.size() << " bytes";
  EXPECT_EQ(Client(full.Port()).Do("GET", "/small").body.size(), 100'000u);
  EXPECT_EQ(warnings, 1);
  EXPECT_EQ(failures, 0);

  o.spool_dir.clear();
  o.spool_limit = 32 << 20;  // 8 MB for each party: no share holds the picture
  HTTPServer small(o, handler);
  small.Start();
  const auto larger = Client(small.Port()).Do("GET", "/picture");
  EXPECT_EQ(larger.status, 200);
  EXPECT_TRUE(larger.body == *picture) << larger.body.size() << " bytes";
  EXPECT_LE(small.ObserveAnswers().most_spooled, 8 << 20);
}

// Reads an answer whole from `fd` until the server closes the connection
// or the answer's last chunk (`chunked`) or `length` body bytes arrived:
// its header, and its body with the chunks' framing taken away.
struct ReadAnswer {
  std::string header;
  std::string body;
  bool whole = false;
};
ReadAnswer ReadWhole(int fd, std::size_t length = 0) {
  std::string got;
  char buf[64 * 1024];
  ReadAnswer out;
  for (;;) {
    const auto end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      const std::string_view rest = std::string_view(got).substr(end + 4);
      if (length == 0 && (rest.ends_with("\r\n0\r\n\r\n") || rest == "0\r\n\r\n")) break;
      if (length != 0 && rest.size() >= length) break;
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  const auto end = got.find("\r\n\r\n");
  if (end == std::string::npos) return out;
  out.header = got.substr(0, end + 4);
  std::string_view rest = std::string_view(got).substr(end + 4);
  if (length != 0) {
    out.body = std::string(rest);
    out.whole = rest.size() == length;
    return out;
  }
  for (;;) {
    const auto line = rest.find("\r\n");
    if (line == std::string_view::npos) return out;
    const std::size_t size = std::stoul(std::string(rest.substr(0, line)), nullptr, 16);
    rest.remove_prefix(line + 2);
    if (size == 0) {
      out.whole = rest == "\r\n";
      return out;
    }
    if (rest.size() < size + 2) return out;
    out.body.append(rest.substr(0, size));
    rest.remove_prefix(size + 2);
  }
}

// Reads the answers of all `conns` at once, each on a thread of its own
// (which go first is the I/O threads' to say), in the order of `conns`.
template <class Conns>
std::vector<ReadAnswer> ReadEachAtOnce(const Conns& conns) {
  std::vector<std::future<ReadAnswer>> reads;
  for (auto& c : conns) reads.push_back(std::async(std::launch::async, [fd = c->Fd()] { return ReadWhole(fd); }));
  std::vector<ReadAnswer> out;
  for (auto& r : reads) out.push_back(r.get());
  return out;
}

// Answers whose length is not told (a backup, a long list written piece by
// piece) are held to the same bound as the others: at its party's quarter
// of the spool, an answer's producer waits for its client to take bytes
// instead of spooling more, its handler thread left to other work
// meanwhile, and another party's answers that need the spool are served
// beside them. Once read, each answer arrives whole.
TEST(HTTPServerTest, AnswersOfUnknownLengthWaitForTheirClientAtTheirPartysShare) {
  auto o = LocalOptions();
  o.handler_threads = 2;
  o.write_timeout = std::chrono::minutes(5);
  o.spool_limit = 8 << 20;  // a quarter of 2 MB for each party
  constexpr std::int64_t kQuarter = 2 << 20;
  const auto rows = Numbered(128);  // 8 MB, written 64 KB at a time
  const auto picture = std::make_shared<const std::string>(1 << 20, 'p');
  std::atomic<int> returned{0};
  HTTPServer srv(o, [&](platform::ResponseWriter& w, platform::Request& r) {
    if (r.path == "/picture") return Serves(picture)(w, r);
    for (std::size_t at = 0; at < rows->size(); at += 64 * 1024) w.Write(std::string_view(*rows).substr(at, 64 * 1024));
    ++returned;
  });
  srv.Start();
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(std::make_unique<RawConn>(srv.Port(), 4096, "127.0.0.2"));
    slow.back()->Send("GET /rows HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  ASSERT_TRUE(testing::WaitUntil([&] { return srv.ObserveAnswers().spooled >= kQuarter - (256 << 10); }));
  EXPECT_EQ(returned, 0) << "the producers wait for their clients";
  // Four producers wait and the server has two handler threads: another
  // party is served all the same, its pictures (beyond memory) spooled.
  for (int i = 0; i < 4; ++i) {
    const auto got = Client(srv.Port()).Do("GET", "/picture");
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body.size(), picture->size());
  }
  EXPECT_LE(srv.ObserveAnswers().most_spooled, kQuarter + static_cast<std::int64_t>(picture->size()));
  for (const ReadAnswer& got : ReadEachAtOnce(slow)) {
    EXPECT_NE(got.header.find("Transfer-Encoding: chunked"), std::string::npos) << got.header;
    EXPECT_TRUE(got.whole);
    EXPECT_TRUE(got.body == *rows) << "a piece out of place or missing (" << got.body.size() << " bytes)";
  }
  EXPECT_TRUE(testing::WaitUntil([&] { return returned == 4; }));
  EXPECT_LE(srv.ObserveAnswers().most_spooled, kQuarter + static_cast<std::int64_t>(picture->size()));
}

// One client holds at most `client_requests` requests at once, from its
// handler's start until its answer is out: while its first answers wait for
// it unread, its next requests wait in the line without running (no body
// made, no thread held), another client is served beside them, and once it
// reads, every answer arrives whole in turn.
TEST(HTTPServerTest, AClientPastItsRequestsAtOnceWaitsInTheLineHoldingNothing) {
  auto o = LocalOptions();
  o.handler_threads = 4;
  o.client_requests = 2;
  o.write_timeout = std::chrono::minutes(5);
  const auto rows = Numbered(64);  // 4 MB
  std::atomic<int> started{0};
  HTTPServer srv(o, [&](platform::ResponseWriter& w, platform::Request& r) {
    if (r.path == "/ok") return w.Write("ok");
    ++started;
    auto body = std::make_shared<const std::string>(*rows);  // made for each answer, as a list is
    w.WriteHeld(*body, body);
  });
  srv.Start();
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < 6; ++i) {
    slow.push_back(std::make_unique<RawConn>(srv.Port(), 4096, "127.0.0.2"));
    slow.back()->Send("GET /rows HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  ASSERT_TRUE(testing::WaitUntil([&] { return started == 2; }));
  const auto beside = AnsweredBeside(srv, "/ok");
  ASSERT_TRUE(beside) << "another client waited behind the slow one";
  EXPECT_EQ(beside->body, "ok");
  EXPECT_EQ(started, 2) << "requests past the bound ran while the first answers waited";
  EXPECT_LE(srv.ObserveAnswers().most_spooled, 2 * static_cast<std::int64_t>(rows->size() + 4096));  // with their framing
  // Read at once: which two went first is the I/O threads' to say.
  for (const ReadAnswer& got : ReadEachAtOnce(slow)) {
    EXPECT_TRUE(got.whole);
    EXPECT_TRUE(got.body == *rows) << "a piece out of place or missing (" << got.body.size() << " bytes)";
  }
  EXPECT_EQ(started, 6);
  EXPECT_TRUE(testing::WaitUntil([&] { return srv.ObserveAnswers().spooled == 0; }));
}

// A household's requests go by the session holding least: the more a
// session holds, the less of its member's and its household's bounds it
// reaches. Here a household holds 8 at once and a member 4, all from one
// address (which holds a session's requests to no bound of its own): one
// member's phone holds 2 of its member's 4 and the member's laptop is served
// beside it; a second and a third member then hold 2 each; of 40 more
// members one is served and the household holds its 8 and no more; another
// household is served beside them all. Once the phone's session ends its places count
// no more: its waiting requests run, counted against their address, and the
// laptop's next one runs too.
TEST(HTTPServerTest, AHouseholdsRequestsGoByTheSessionHoldingLeast) {
  auto o = LocalOptions();
  o.handler_threads = 24;
  o.client_requests = 4;  // a household holds 8 at once, a member 4
  // "/<household>/<member>/<session>/...": whose session the request carries.
  o.party_of = [](const platform::Request& r) -> std::optional<HTTPServerOptions::Party> {
    std::vector<std::string> parts;
    for (std::size_t at = 1, next; (next = r.path.find('/', at)) != std::string::npos; at = next + 1) {
      parts.push_back(r.path.substr(at, next - at));
    }
    if (parts.size() < 3) return std::nullopt;
    return HTTPServerOptions::Party{parts[0], parts[1], parts[2]};
  };
  std::mutex mu;
  std::multiset<std::string> started;  // "<member>/<session>" of the home household's
  auto count = [&](const std::string& who) {
    std::lock_guard lock(mu);
    return who.empty() ? started.size() : started.count(who);
  };
  std::promise<void> go;
  const std::shared_future<void> released = go.get_future().share();
  HTTPServer srv(o, [&](platform::ResponseWriter& w, platform::Request& r) {
    if (r.path.ends_with("/ok")) return w.Write("ok");
    {
      std::lock_guard lock(mu);
      const std::size_t member = r.path.find('/', 1) + 1;
      started.insert(r.path.substr(member, r.path.rfind('/') - member));
    }
    released.wait();  // held, as an answer its client does not read holds it
    w.Write("done");
  });
  // Let go before the server goes, however the test ends.
  struct Release {
    std::promise<void>& go;
    bool done = false;
    void Now() {
      if (!std::exchange(done, true)) go.set_value();
    }
    ~Release() { Now(); }
  } release{go};
  srv.Start();
  std::vector<std::unique_ptr<RawConn>> conns;
  auto open = [&](const std::string& who, int times) {
    for (int i = 0; i < times; ++i) {
      conns.push_back(std::make_unique<RawConn>(srv.Port(), 0, "127.0.0.2"));
      conns.back()->Send("GET /home/" + who + "/hold HTTP/1.1\r\nHost: x\r\n\r\n");
    }
  };
  open("ann/phone", 6);
  ASSERT_TRUE(testing::WaitUntil([&] { return count("") >= 2; }));
  open("ann/laptop", 3);
  ASSERT_TRUE(testing::WaitUntil([&] { return count("ann/laptop") >= 1; })) << "the phone kept the laptop waiting";
  open("bo/phone", 6);
  ASSERT_TRUE(testing::WaitUntil([&] { return count("bo/phone") >= 2; })) << "a second member waited";
  open("cy/phone", 3);
  ASSERT_TRUE(testing::WaitUntil([&] { return count("cy/phone") >= 2; })) << "a third member waited behind two";
  for (int i = 0; i < 40; ++i) open("m" + std::to_string(i) + "/phone", 1);
  ASSERT_TRUE(testing::WaitUntil([&] { return count("") >= 8; })) << "a member holding nothing waited";
  const auto beside = AnsweredBeside(srv, "/away/dee/phone/ok");
  ASSERT_TRUE(beside) << "another household waited behind this one";
  EXPECT_EQ(beside->body, "ok");
  EXPECT_EQ(count(""), 8u) << "the household held more than its bound";
  EXPECT_EQ(count("ann/phone"), 2u) << "one session held more than half its member's share";
  EXPECT_EQ(count("ann/laptop"), 1u);
  EXPECT_EQ(count("bo/phone"), 2u);
  EXPECT_EQ(count("cy/phone"), 2u);

  srv.SessionsEnded({"home", "ann", "phone"});
  ASSERT_TRUE(testing::WaitUntil([&] { return count("ann/phone") == 6 && count("ann/laptop") >= 2; }))
      << "an ended session's places still counted";
  ASSERT_TRUE(AnsweredBeside(srv, "/away/dee/phone/ok"));
  EXPECT_EQ(count("") - count("ann/phone"), 8u) << "the household held more than its bound";

  release.Now();
  for (const auto& c : conns) {
    EXPECT_EQ(ReadWhole(c->Fd(), 4).body, "done");
  }
}

// At the cap, a request that waits in the line for its party's bound makes
// room for a new client: the one that has waited longest is answered busy,
// to ask again, and the answer its party's client is taking stays.
TEST(HTTPServerTest, AtTheCapARequestWaitingForItsPartysBoundMakesRoom) {
  auto o = LocalOptions();
  o.max_connections = 8;
  o.handler_threads = 4;
  o.client_requests = 1;  // a member holds 1 at once
  o.header_timeout = std::chrono::minutes(5);
  o.read_timeout = std::chrono::minutes(5);
  o.write_timeout = std::chrono::minutes(5);
  o.send_rate_grace = std::chrono::minutes(5);  // every answer counts as taken at pace
  o.party_of = [](const platform::Request& r) -> std::optional<HTTPServerOptions::Party> {
    if (!r.path.starts_with("/ann/")) return std::nullopt;
    return HTTPServerOptions::Party{"home", "ann", "phone"};
  };
  const auto rows = Numbered(64);  // 4 MB
  std::atomic<int> started{0};
  HTTPServer srv(o, [&](platform::ResponseWriter& w, platform::Request& r) {
    if (r.path == "/ok") return w.Write("ok");
    ++started;
    auto body = std::make_shared<const std::string>(*rows);
    w.WriteHeld(*body, body);
  });
  srv.Start();
  std::vector<std::unique_ptr<RawConn>> ann;
  for (int i = 0; i < 8; ++i) {
    const std::string from = "127.0.0." + std::to_string(2 + i);
    ann.push_back(std::make_unique<RawConn>(srv.Port(), 4096, from.c_str()));
    ann.back()->Send("GET /ann/rows HTTP/1.1\r\nHost: x\r\n\r\n");
    if (i == 0) ASSERT_TRUE(testing::WaitUntil([&] { return started == 1; }));
  }
  const auto beside = AnsweredBeside(srv, "/ok");
  ASSERT_TRUE(beside) << "the new client was kept out";
  EXPECT_EQ(beside->body, "ok");
  EXPECT_EQ(started, 1);
  // One of those waiting, whichever the I/O threads queued first, has its answer.
  std::vector<pollfd> waiting;
  for (std::size_t i = 1; i < ann.size(); ++i) waiting.push_back(pollfd{ann[i]->Fd(), POLLIN, 0});
  ASSERT_GT(::poll(waiting.data(), waiting.size(), static_cast<int>(kEventWait.count())), 0);
  const auto answered = std::find_if(waiting.begin(), waiting.end(), [](const pollfd& p) { return p.revents != 0; });
  const ReadAnswer refused = ReadWhole(answered->fd);
  EXPECT_TRUE(refused.header.starts_with("HTTP/1.1 503")) << refused.header;
  EXPECT_NE(refused.header.find("Retry-After: 1"), std::string::npos) << refused.header;
  const ReadAnswer taken = ReadWhole(ann[0]->Fd());
  EXPECT_TRUE(taken.whole);
  EXPECT_TRUE(taken.body == *rows);
}

// An answer held whole (HoldWhole) is made at its handler's speed: none of
// it goes before its handler returns, then it goes with its length, at its
// client's pace, the handler long gone. One whose handler fails is answered
// as the failure, never cut. One that its party's share cannot hold, for
// the party's other answers or for its size, is never refused: what the
// share held goes, then the rest as its handler writes it, waiting for its
// client, chunked; it arrives whole, and the share is never passed. Either
// way its room is given back.
TEST(HTTPServerTest, AnAnswerHeldWholeGoesOnceMadeOrPassesOnAtItsClientsPace) {
  auto o = LocalOptions();
  o.write_timeout = std::chrono::minutes(5);
  o.spool_limit = 96 << 20;  // 24 MB for each party
  // 16 MB: more than an unread socket takes (the kernel's send buffer grows to 4 MB).
  const auto rows = Numbered(256);
  std::promise<void> go;
  auto released = go.get_future().share();
  std::atomic<int> returned{0};
  HTTPServer srv(o, [&](platform::ResponseWriter& w, platform::Request& r) {
    w.HoldWhole();
    const int copies = r.path == "/large" ? 3 : 1;
    for (int c = 0; c < copies; ++c) {
      for (std::size_t at = 0; at < rows->size(); at += 64 * 1024) {
        EXPECT_FALSE(w.Refused());
        w.Write(std::string_view(*rows).substr(at, 64 * 1024));
        if (r.path == "/wait" && at == 1 << 20) released.wait();
        if (r.path == "/fails" && at == 1 << 20) throw std::runtime_error("the database went away");
      }
    }
    ++returned;
  });
  srv.Start();
  RawConn slow(srv.Port(), 4096, "127.0.0.2");
  slow.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(testing::WaitUntil([&] { return srv.ObserveAnswers().spooled >= 1 << 20; }));
  char c;
  EXPECT_EQ(::recv(slow.Fd(), &c, 1, MSG_DONTWAIT), -1) << "a byte went before the answer was made";
  go.set_value();
  ASSERT_TRUE(testing::WaitUntil([&] { return returned == 1; })) << "the handler waited for its client";
  // Its party's share holds no second one now: another of its answers
  // goes at its client's pace; so does one that no share could hold.
  RawConn second(srv.Port(), 4096, "127.0.0.2");
  second.Send("GET /one HTTP/1.1\r\nHost: x\r\n\r\n");
  const auto large = Client(srv.Port(), "127.0.0.1", "127.0.0.3").Do("GET", "/large");
  EXPECT_EQ(large.status, 200);
  EXPECT_EQ(large.Header("Content-Length"), "");
  EXPECT_EQ(large.body.size(), 3 * rows->size());
  EXPECT_TRUE(large.body.substr(0, rows->size()) == *rows && large.body.substr(2 * rows->size()) == *rows);
  const ReadAnswer waited = ReadWhole(second.Fd());
  EXPECT_NE(waited.header.find("HTTP/1.1 200 OK"), std::string::npos) << waited.header;
  EXPECT_NE(waited.header.find("chunked"), std::string::npos) << waited.header;
  EXPECT_TRUE(waited.whole);
  EXPECT_TRUE(waited.body == *rows) << "a piece out of place or missing (" << waited.body.size() << " bytes)";
  EXPECT_EQ(returned, 3);
  EXPECT_LE(srv.ObserveAnswers().most_spooled, 2 * (24 << 20)) << "two parties' shares";
  const ReadAnswer got = ReadWhole(slow.Fd(), rows->size());
  EXPECT_NE(got.header.find("Content-Length: 16777216\r\n"), std::string::npos) << got.header;
  EXPECT_EQ(got.header.find("chunked"), std::string::npos) << got.header;
  EXPECT_TRUE(got.body == *rows) << "a piece out of place or missing (" << got.body.size() << " bytes)";

  EXPECT_TRUE(Client(srv.Port(), "127.0.0.1", "127.0.0.2").Do("GET", "/one").body == *rows) << "once taken, room again";
  const auto failed = Client(srv.Port()).Do("GET", "/fails");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "Internal Server Error");
  EXPECT_TRUE(testing::WaitUntil([&] { return srv.ObserveAnswers().spooled == 0; }));
}

// However steadily its client keeps taking it, an answer lasts no longer
// than the answer time limit: its connection is then closed, the answer cut.
TEST(HTTPServerTest, AnAnswerPastTheAnswerTimeLimitIsCut) {
  LockedLog log;
  auto o = LocalOptions();
  o.write_timeout = std::chrono::minutes(5);
  o.answer_time_limit = std::chrono::milliseconds(300);
  const auto picture = std::make_shared<const std::string>(8 << 20, 'p');
  HTTPServer srv(o, RequestLogger(log.Make())(Serves(picture)));
  srv.Start();
  RawConn reader(srv.Port(), 4096);
  EXPECT_NE(reader.ExchangeHeader("GET / HTTP/1.1\r\nHost: x\r\n\r\n").find("200 OK"), std::string::npos);
  std::atomic<bool> done{false};
  std::thread sipping([&] {
    // 4 KB at a time: far less than the picture before the limit.
    char buf[4096];
    while (!done) {
      pollfd p{reader.Fd(), POLLIN, 0};
      if (::poll(&p, 1, 100) == 1 && ::recv(reader.Fd(), buf, sizeof buf, MSG_DONTWAIT) == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  EXPECT_EQ(log.WaitFor(" cut=true ").size(), 1u);
  done = true;
  sipping.join();
}

// Parties filling their shares of the spool leave room for the others: one
// member (client address) of a household holds at most half its household's
// share, and the last eighth of the bound is kept for those holding nothing
// in it yet, even past its household's share. So while five households
// fill what they may, a further household's picture and a second or third
// member's of a filling household are served whole beside them.
TEST(HTTPServerTest, PartiesFillingTheirSharesLeaveRoomForTheOthers) {
  auto o = LocalOptions();
  o.handler_threads = 4;
  o.write_timeout = std::chrono::minutes(5);
  o.spool_limit = 8 << 20;  // 2 MB for each household, 1 MB for each member; 1 MB kept
  const auto rows = Numbered(128);
  const auto picture = std::make_shared<const std::string>(700 << 10, 'p');
  HTTPServer srv(o, [&](platform::ResponseWriter& w, platform::Request& r) {
    platform::SetHousehold(r, *platform::ParseUUID(r.headers.Get("X-Household")));
    if (r.path == "/picture") return Serves(picture)(w, r);
    for (std::size_t at = 0; at < rows->size(); at += 64 * 1024) w.Write(std::string_view(*rows).substr(at, 64 * 1024));
  });
  srv.Start();
  std::vector<std::string> households;
  for (int i = 0; i < 6; ++i) households.push_back(platform::Uuid::New().String());
  // The first household's one member reads nothing of two answers; each of
  // the next four has two members reading nothing of one: together they
  // would take more than the whole spool.
  const std::vector<std::pair<int, const char*>> unread = {
      {0, "127.0.0.10"}, {0, "127.0.0.10"}, {1, "127.0.0.11"}, {1, "127.0.0.12"}, {2, "127.0.0.13"},
      {2, "127.0.0.14"}, {3, "127.0.0.15"}, {3, "127.0.0.16"}, {4, "127.0.0.17"}, {4, "127.0.0.18"}};
  std::vector<std::unique_ptr<RawConn>> slow;
  for (const auto& [household, from] : unread) {
    slow.push_back(std::make_unique<RawConn>(srv.Port(), 4096, from));
    slow.back()->Send("GET /rows HTTP/1.1\r\nHost: x\r\nX-Household: " + households[household] + "\r\n\r\n");
  }
  ASSERT_TRUE(testing::WaitUntil([&] { return srv.ObserveAnswers().spooled >= (13 << 19); }));  // 6.5 MB
  const auto fetch = [&](const std::string& household, const std::string& from) {
    return Client(srv.Port(), "127.0.0.1", from).Do("GET", "/picture", "", {{"X-Household", household}});
  };
  const auto further = fetch(households[5], "127.0.0.20");
  EXPECT_EQ(further.status, 200) << further.body;
  EXPECT_EQ(further.body.size(), picture->size());
  // Its room given back once taken (a moment after its client has it all).
  ASSERT_TRUE(testing::WaitUntil([&] { return srv.ObserveAnswers().spooled <= (7 << 20); }));
  const auto member = fetch(households[0], "127.0.0.21");
  EXPECT_EQ(member.status, 200) << member.body;
  EXPECT_EQ(member.body.size(), picture->size());
  // A third member of a household its two members fill.
  ASSERT_TRUE(testing::WaitUntil([&] { return srv.ObserveAnswers().spooled <= (7 << 20); }));
  const auto third = fetch(households[1], "127.0.0.22");
  EXPECT_EQ(third.status, 200) << third.body;
  EXPECT_EQ(third.body.size(), picture->size());
  EXPECT_LE(srv.ObserveAnswers().most_spooled, o.spool_limit);
}

// While it lives, no file of this process may grow past `bytes`: a write
// beyond fails as it does on a full disk (SIGXFSZ ignored meanwhile).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_signal_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit now = old_;
    now.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &now);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_signal_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  sighandler_t old_signal_ = SIG_DFL;
};

// A spool file that takes no more (its disk is full) makes the answers that
// have begun wait for their clients, of told length or not, and one meant to
// be held whole (its disk smaller than it): what is in memory and in the
// file goes out, then more is made, and the answers arrive whole. The
// trouble is logged once for each answer, as a warning.
TEST(HTTPServerTest, AFullSpoolDiskSlowsAnswersToTheirClientsPaceWithoutCuttingThem) {
  std::atomic<int> told{0};
  auto o = LocalOptions();
  o.write_timeout = std::chrono::minutes(5);
  o.warn_log = [&](std::string_view message, std::string_view) { told += message == "http answer spool"; };
  const auto rows = Numbered(64);  // 4 MB, written 64 KB at a time
  HTTPServer srv(o, [&](platform::ResponseWriter& w, platform::Request& r) {
    if (r.path == "/length") w.Header().Set("Content-Length", std::to_string(rows->size()));
    if (r.path == "/whole") w.HoldWhole();
    for (std::size_t at = 0; at < rows->size(); at += 64 * 1024) w.Write(std::string_view(*rows).substr(at, 64 * 1024));
  });
  srv.Start();
  FileSizeLimit disk(1 << 20);
  RawConn chunked(srv.Port(), 4096, "127.0.0.2");
  RawConn length(srv.Port(), 4096, "127.0.0.3");
  RawConn whole(srv.Port(), 4096, "127.0.0.4");
  chunked.Send("GET /chunked HTTP/1.1\r\nHost: x\r\n\r\n");
  length.Send("GET /length HTTP/1.1\r\nHost: x\r\n\r\n");
  whole.Send("GET /whole HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(testing::WaitUntil([&] { return told == 3; })) << "every file is full";
  auto whole_chunked = std::async(std::launch::async, [&] { return ReadWhole(chunked.Fd()); });
  auto held = std::async(std::launch::async, [&] { return ReadWhole(whole.Fd()); });
  const ReadAnswer by_length = ReadWhole(length.Fd(), rows->size());
  const ReadAnswer by_chunks = whole_chunked.get();
  const ReadAnswer passed_on = held.get();
  for (const ReadAnswer* got : {&by_length, &by_chunks, &passed_on}) {
    EXPECT_NE(got->header.find("HTTP/1.1 200 OK"), std::string::npos) << got->header;
    EXPECT_TRUE(got->whole);
    EXPECT_TRUE(got->body == *rows) << got->body.size() << " bytes";
  }
  EXPECT_EQ(told, 3);
}

// An answer waiting for a client that takes nothing never takes the part
// of its disk kept free for the database and the rest (a sixteenth of it,
// as for a body kept on disk): past it the answer waits in memory, the
// trouble is told once as a warning, a write of the book's there still
// fits, and the answer arrives whole once its client reads, though it is
// larger than the disk.
TEST(HTTPServerTest, AWaitingAnswerLeavesItsDiskTheKeptPartFree) {
  testing::SmallDisk disk(8 << 20);
  if (!disk.Mounted()) GTEST_SKIP() << "mounting a small tmpfs needs root";
  std::atomic<int> told{0};
  std::string words;
  std::mutex mu;
  auto o = LocalOptions();
  o.spool_dir = disk.Dir();
  o.spool_limit = 256 << 20;  // the shares hold more than the disk
  o.write_timeout = std::chrono::minutes(5);
  o.warn_log = [&](std::string_view message, std::string_view error) {
    if (message != "http answer spool") return;
    std::lock_guard lock(mu);
    words = error;
    ++told;
  };
  // 16 MB, written 64 KB at a time: more than the disk and what the
  // sockets between hold.
  const auto rows = Numbered(256);
  HTTPServer srv(o, [&](platform::ResponseWriter& w, platform::Request&) {
    for (std::size_t at = 0; at < rows->size(); at += 64 * 1024) w.Write(std::string_view(*rows).substr(at, 64 * 1024));
  });
  srv.Start();
  RawConn slow(srv.Port(), 4096);
  slow.Send("GET /backup HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(testing::WaitUntil([&] { return told == 1; })) << disk.Free() << " bytes free";
  EXPECT_GE(disk.Free(), 512u << 10);
  {
    std::lock_guard lock(mu);
    EXPECT_NE(words.find("keeps its last 0.5 MB free for the database"), std::string::npos) << words;
  }
  // The book's own write on that disk.
  const std::string book = disk.Dir() + "/book.db-wal";
  const int fd = ::open(book.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string page(256 << 10, 'p');
  EXPECT_EQ(::write(fd, page.data(), page.size()), static_cast<ssize_t>(page.size())) << std::strerror(errno);
  ::close(fd);
  ::unlink(book.c_str());
  const ReadAnswer got = ReadWhole(slow.Fd());
  EXPECT_NE(got.header.find("HTTP/1.1 200 OK"), std::string::npos) << got.header;
  EXPECT_TRUE(got.whole);
  EXPECT_TRUE(got.body == *rows) << got.body.size() << " bytes";
  EXPECT_EQ(told, 1);
}

// Spool files that an earlier run left with their names are removed when
// the server starts; nothing else in the directory is.
TEST(HTTPServerTest, StartRemovesTheSpoolFilesAnEarlierRunLeft) {
  char dir_template[] = "/tmp/zorv-spool-test-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  auto plant = [&](const std::string& name) {
    const int fd = ::open((dir + "/" + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(::write(fd, "left", 4), 4);
    ::close(fd);
  };
  auto exists = [&](const std::string& name) { return ::access((dir + "/" + name).c_str(), F_OK) == 0; };
  const std::vector<std::string> stale = {"zorv-answer-Ab3dE9", "zorv-answer-000000"};
  const std::vector<std::string> kept = {"zorv-answer-notes.txt", "zorv-answer-Ab3dE", "other-Ab3dE9"};
  for (const auto& name : stale) plant(name);
  for (const auto& name : kept) plant(name);
  ASSERT_EQ(::symlink("/nonexistent", (dir + "/zorv-answer-link00").c_str()), 0);
  auto o = LocalOptions();
  o.spool_dir = dir;
  HTTPServer srv(o, [](platform::ResponseWriter& w, platform::Request&) { w.Write("ok"); });
  srv.Start();
  for (const auto& name : stale) EXPECT_FALSE(exists(name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(exists(name)) << name;
  struct stat st {};
  EXPECT_EQ(::lstat((dir + "/zorv-answer-link00").c_str(), &st), 0) << "a link is not a spool file";
  srv.Close();
  std::filesystem::remove_all(dir);
}

// A handler that fails before anything of its answer went to the
// connection (its status and a first row written, not flushed; a value the
// JSON encoder cannot write) is answered as the failure alone: the 500 with
// its words and nothing of the partial body. After a piece went out, the
// failure cuts the answer.
TEST(HTTPServerTest, AFailureBeforeAnyOfTheAnswerWentOutIsAnsweredAsItself) {
  auto o = LocalOptions();
  HTTPServer srv(o, Recover([](platform::ResponseWriter& w, platform::Request& r) {
    if (r.path == "/row") {
      w.Header().Set("Content-Type", "application/json; charset=utf-8");
      w.Header().Set("Content-Disposition", "attachment; filename=\"rows.json\"");
      w.WriteHeader(200);
      w.Write("[{\"id\":1,\"amountCents\":-500},");
      throw std::runtime_error("the database went away");
    }
    // Shares of a budget; the last of zero.
    std::vector<double> rows(r.path == "/streamed-late" ? 100'000 : 1, 0.5);
    rows.back() = std::numeric_limits<double>::quiet_NaN();
    if (r.path == "/whole") return WriteJSON(w, 200, rows);
    WriteJSONStreamed(w, 200, rows);
  }));
  srv.Start();
  for (const char* path : {"/row", "/whole", "/streamed"}) {
    SCOPED_TRACE(path);
    const auto got = Client(srv.Port()).Do("GET", path);
    EXPECT_EQ(got.status, 500);
    EXPECT_EQ(got.body, "{\"error\":\"Something went wrong\",\"code\":\"internal_error\"}\n");
    EXPECT_EQ(got.Header("Content-Disposition"), "");
    EXPECT_EQ(got.Header("Content-Type"), "application/json; charset=utf-8");
  }
  RawConn late(srv.Port());
  late.Send("GET /streamed-late HTTP/1.1\r\nHost: x\r\n\r\n");
  const ReadAnswer cut = ReadWhole(late.Fd());
  EXPECT_NE(cut.header.find("HTTP/1.1 200 OK"), std::string::npos) << cut.header;
  EXPECT_FALSE(cut.whole) << "it looks whole";
  EXPECT_EQ(cut.body.find("Something went wrong"), std::string::npos);
}

// A handler that fails after its answer's status line went out leaves its
// client an answer that shows it is cut: a chunked one without its last
// chunk, one of announced length short of it, the connection closed. Its
// record says cut=true; Recover answers nothing into the body.
TEST(HTTPServerTest, AHandlerFailingMidAnswerLeavesItCutNeverWhole) {
  LockedLog log;
  auto o = LocalOptions();
  HTTPServer srv(o, Recover(RequestLogger(log.Make())([](platform::ResponseWriter& w, platform::Request& r) {
                   if (r.path == "/length") w.Header().Set("Content-Length", "1000000");
                   for (int i = 0; i < 3; ++i) w.Write(std::string(64 * 1024, 'r'));
                   w.Flush();
                   // An outage mid-answer can no more be said than any fault.
                   if (r.path == "/outage") throw platform::Error(platform::ErrDatabaseUnreachable);
                   throw std::runtime_error("the database went away");
                 })));
  srv.Start();
  for (const char* path : {"/chunked", "/length", "/outage"}) {
    SCOPED_TRACE(path);
    RawConn c(srv.Port());
    c.Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got;
    char buf[65536];
    for (ssize_t n; (n = ::recv(c.Fd(), buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ASSERT_NE(got.find("HTTP/1.1 200 OK"), std::string::npos) << got.substr(0, 200);
    const std::size_t body = got.size() - got.find("\r\n\r\n") - 4;
    if (std::string_view(path) != "/length") {
      EXPECT_FALSE(got.ends_with("0\r\n\r\n")) << "it looks whole";
      EXPECT_GE(body, 3u * 64 * 1024);
    } else {
      EXPECT_EQ(body, 3u * 64 * 1024) << "short of its length";
    }
    EXPECT_EQ(got.find("Something went wrong"), std::string::npos);
    EXPECT_EQ(got.find(platform::ErrDatabaseUnreachable.message), std::string::npos);
  }
  const auto cut = log.WaitFor(" cut=true ", 3);
  ASSERT_EQ(cut.size(), 3u);
  for (const auto& r : cut) {
    EXPECT_NE(r.find(" status=200 "), std::string::npos) << r;
    EXPECT_LE(Field(r, "sent"), 3 * 64 * 1024) << r;
  }
}

// The request log tells an answer cut before its end (here its client
// stops after a part of it and goes) from a whole one: the same record,
// with cut=true and the body bytes that reached the client at its end.
TEST(HTTPServerTest, ACutAnswerIsLoggedAsCutWithTheBytesSent) {
  LockedLog log;
  auto o = LocalOptions();
  const auto picture = std::make_shared<const std::string>(16 << 20, 'p');
  HTTPServer srv(o, RequestLogger(log.Make())(Serves(picture)));
  srv.Start();
  EXPECT_EQ(Client(srv.Port()).Do("GET", "/whole").body.size(), picture->size());
  {
    RawConn part(srv.Port(), 4096);
    part.Send("GET /part HTTP/1.1\r\nHost: x\r\n\r\n");
    part.Read(100'000);
    linger cut{1, 0};
    ASSERT_EQ(::setsockopt(part.Fd(), SOL_SOCKET, SO_LINGER, &cut, sizeof cut), 0);
  }
  log.WaitFor(" status=200 ", 2);
  const auto records = log.Records();
  ASSERT_EQ(records.size(), 2u);
  const std::string bytes = " bytes=" + std::to_string(picture->size()) + " ";
  int cut = 0;
  for (const auto& r : records) {
    EXPECT_NE(r.find(" status=200" + bytes), std::string::npos) << r;
    const auto at = r.find(" cut=true sent=");
    if (at == std::string::npos) {
      EXPECT_EQ(r.find("cut="), std::string::npos) << r;
      continue;
    }
    ++cut;
    const auto sent = std::stoull(r.substr(at + 15));
    EXPECT_GE(sent, 100'000u - 200) << r;
    EXPECT_LT(sent, picture->size()) << r;
    EXPECT_EQ(r.find(' ', at + 15), std::string::npos) << "the cut comes last: " << r;
  }
  EXPECT_EQ(cut, 1);
}

// The minimum send rate's account: what a client's side swallows when the
// wait begins (its window, as it opens while the wait is young) pays for no
// time ahead, and what it takes ahead
// of the rate beyond that earns at most a quarter of a minute. So a client
// that takes its first 64 KB and then nothing is behind at the look after
// the grace, while a fast one taking a large window never is, nor a slow
// phone reading 3 KB a second with a 10-s pause, looked at however often.
TEST(HTTPServerTest, TheSendRateCreditsNoFirstFillAndAtMostAQuarterOfAMinute) {
  using std::chrono::milliseconds;
  auto at = [](int ms) { return std::chrono::duration_cast<Clock::duration>(milliseconds(ms)).count(); };
  constexpr std::int64_t kRate = 1024;
  constexpr std::uint64_t kWindow = 64 * 1024;
  for (const int look_ms : {50, 1000, 5000}) {
    httpserve::SendPace swallowed;  // its window at once, then nothing
    swallowed.Begin(0, milliseconds(1000));
    bool behind = false;
    int t = 100;
    for (; t <= 12'000 && !behind; t += look_ms) behind = swallowed.Behind(kWindow, kWindow, at(t), kRate);
    EXPECT_TRUE(behind) << "the first fill earns nothing ahead; looked at every " << look_ms << " ms";
    EXPECT_LE(t, 1100 + 2 * look_ms);
    httpserve::SendPace fast_then_stalled;  // 1 MB beyond its window at once, then nothing
    fast_then_stalled.Begin(0, milliseconds(1000));
    behind = false;
    for (t = 100; t <= 25'000 && !behind; t += look_ms) {
      behind = fast_then_stalled.Behind(kWindow + (1 << 20), kWindow, at(t), kRate);
    }
    EXPECT_TRUE(behind) << "credit is capped; looked at every " << look_ms << " ms";
    httpserve::SendPace fast;  // 1 MB a second within a 64 MB window
    fast.Begin(0, milliseconds(1000));
    for (t = 0; t <= 30'000; t += look_ms) {
      EXPECT_FALSE(fast.Behind(static_cast<std::uint64_t>(t) * 1024, 64 << 20, at(t), kRate)) << t;
    }
    httpserve::SendPace phone;  // its window, then 3 KB/s pausing 10 s after 10 s, for two minutes
    phone.Begin(0, milliseconds(1000));
    std::uint64_t taken = 0;
    for (t = 0; t <= 120'000; t += look_ms) {
      if (t < 10'000 || t >= 20'000) taken = kWindow + static_cast<std::uint64_t>(t < 10'000 ? t : t - 10'000) * 3;
      EXPECT_FALSE(phone.Behind(taken, kWindow, at(t), kRate)) << t << " ms, looked at every " << look_ms;
    }
    if (look_ms > 1000) continue;
    // Its window opening while the first bytes arrive: 64 KB advertised when
    // the wait begins, 127 KB swallowed within a quarter of a second, then
    // nothing. Looked at while the wait is young, all of it is first fill.
    httpserve::SendPace opening;
    opening.Begin(0, milliseconds(1000));
    std::uint64_t fill = kWindow;
    behind = false;
    for (t = 100; t <= 30'000 && !behind; t += look_ms) {
      const std::uint64_t edge = std::min<std::uint64_t>(127 * 1024, kWindow + 252 * static_cast<std::uint64_t>(t));
      const std::uint64_t room = t < 250 ? 4096 : 0;
      fill = httpserve::FirstFill(fill, kWindow, edge - room, room, 0, at(t));
      behind = opening.Behind(edge - room, fill, at(t), kRate);
    }
    EXPECT_TRUE(behind) << "a window that opens is first fill too; looked at every " << look_ms << " ms";
    EXPECT_LE(t, 1100 + 2 * look_ms);
    // A client on a slow network keeps its window open: only the few KB it
    // takes while the wait is young are added to the fill.
    httpserve::SendPace slow_network;
    slow_network.Begin(0, milliseconds(1000));
    fill = kWindow;
    for (t = 0; t < 10'000; t += look_ms) {
      taken = static_cast<std::uint64_t>(t) * 3;
      fill = httpserve::FirstFill(fill, kWindow, taken, kWindow, 0, at(t));
      EXPECT_FALSE(slow_network.Behind(taken, fill, at(t), kRate)) << t << " ms, looked at every " << look_ms;
    }
    EXPECT_EQ(fill, kWindow + 6000) << "the fill stays once the wait is two seconds old";
    // A fast reader taking megabytes while the wait is young: its fill is
    // raised by one more window at most, so taking more earns credit again.
    EXPECT_EQ(httpserve::FirstFill(kWindow, kWindow, 4 << 20, kWindow, 0, at(500)), 2 * kWindow);
  }
}

// The gate runs on a handler thread, within the header time limit from the
// moment it is asked. When it cannot answer within that time (every handler
// thread was busy, or its check ran out of time and so refused) the request
// is answered busy, 503 with Retry-After, its body unread: never as a bad
// request, though the handler would find no body. Once a thread is free the
// same request is read and handled.
TEST(HTTPServerTest, AGateThatCannotAnswerInTimeLeavesTheRequestBusyNeverBad) {
  auto o = LocalOptions();
  o.handler_threads = 1;
  o.header_timeout = std::chrono::seconds(1);
  // The I/O thread sizes a body just before it asks the gate: when the
  // first upload was sized, its gate's time began.
  std::mutex sized_mu;
  std::optional<std::chrono::steady_clock::time_point> sized;
  o.body_cap = [&](const platform::Request&) -> std::int64_t {
    std::lock_guard lock(sized_mu);
    if (!sized) sized = std::chrono::steady_clock::now();
    return 0;  // the server's own cap
  };
  // A session check that waits on a stalled store while asked to.
  std::atomic<bool> stalled{false};
  o.body_gate = [&](const platform::Request& r) {
    if (stalled) r.ctx.WaitFor(std::chrono::minutes(5));
    return r.ctx.Done() ? BodyAdmission::kRefused : BodyAdmission::kProven;
  };
  BusyHandler busy;
  HTTPServer srv(o, [hold = busy.Handler()](platform::ResponseWriter& w, platform::Request& r) {
    if (r.path == "/busy") return hold(w, r);
    try {
      w.Write("read " + std::to_string(r.ReadBody().size()));
    } catch (const platform::Error&) {
      platform::WriteError(w, 400, "invalid request body");
    }
  });
  srv.Start();
  const std::string upload =
      "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n" + std::string(100'000, 'u');
  auto busy_answer = [&](RawConn& c) {
    const std::string answer = c.ExchangeHeader("");
    EXPECT_NE(answer.find("HTTP/1.1 503 Service Unavailable"), std::string::npos) << answer;
    EXPECT_NE(answer.find("Retry-After: 1"), std::string::npos) << answer;
    EXPECT_TRUE(platform::testing::WaitUntil([&] { return c.ServerHungUp(); }));
  };

  auto held = std::async(std::launch::async, [&] { return Client(srv.Port()).Do("GET", "/busy").body; });
  busy.WaitEntered();
  RawConn queued(srv.Port());
  queued.Send(upload);
  ASSERT_TRUE(platform::testing::WaitUntil([&] {
    std::lock_guard lock(sized_mu);
    return sized.has_value();
  }));
  // Past the time the gate had, however slowly this machine runs.
  std::this_thread::sleep_until(*sized + 2 * o.header_timeout);
  busy.Release();
  EXPECT_EQ(held.get(), "/busy");
  busy_answer(queued);

  stalled = true;
  RawConn timed_out(srv.Port());
  timed_out.Send(upload);
  busy_answer(timed_out);

  stalled = false;
  EXPECT_EQ(Client(srv.Port()).Do("POST", "/upload", std::string(200'000, 'u')).body, "read 200000");
}

// A slow client sends its request head a byte at a time while a crowd of
// silent connections keeps the server at its cap: every byte it sends puts
// it ahead of connections that have sent nothing, however long it has been
// connected, so it is the silent ones that make room. (Each new silent
// connection is seen closing one of the others before the next byte goes.)
TEST(HTTPServerTest, AHeadSentAByteAtATimeOutlastsASilentCrowd) {
  auto o = LocalOptions();
  o.max_connections = 8;
  o.header_timeout = std::chrono::minutes(5);
  o.read_timeout = std::chrono::minutes(5);
  HTTPServer srv(o, [](platform::ResponseWriter& w, platform::Request& r) { w.Write("served " + r.path); });
  srv.Start();
  std::vector<std::unique_ptr<RawConn>> silent;
  for (int i = 0; i < 8; ++i) silent.push_back(std::make_unique<RawConn>(srv.Port()));
  RawConn slow(srv.Port());
  auto closed = [&] {
    std::size_t n = 0;
    for (auto& c : silent) n += c->ClosedByServer();
    return n;
  };
  const std::string request = "GET /slow HTTP/1.1\r\nHost: phone\r\n\r\n";
  std::size_t expect_closed = closed();
  for (std::size_t i = 0; i + 1 < request.size(); ++i) {
    slow.Send(request.substr(i, 1));
    silent.push_back(std::make_unique<RawConn>(srv.Port()));
    ++expect_closed;
    ASSERT_TRUE(platform::testing::WaitUntil([&] { return closed() >= expect_closed; })) << "after byte " << i;
    ASSERT_FALSE(slow.ClosedByServer()) << "dropped after byte " << i;
  }
  EXPECT_NE(slow.ExchangeHeader(request.substr(request.size() - 1)).find("HTTP/1.1 200 OK"), std::string::npos);
}

// The gate sees a request before its large body is read. A refused body is
// not read at all: the handler answers without it and the connection closes.
// Bodies the gate does not vouch for share a small part of the budget; a
// member's body still has the rest, and small bodies are never refused.
// Bodies of the requests chosen go to a file as they arrive: a member's
// body far past the memory budget and its cap for memory is read whole and
// handed over as the file (or read as any body), the budget untouched; a
// stranger's goes to memory as before, within its share.
TEST(HTTPServerTest, BodiesChosenForAFileWaitOnDiskOutsideTheMemoryBudget) {
  auto o = LocalOptions();
  o.body_memory_budget = 256 * 1024;
  o.unproven_body_budget = 128 * 1024;
  o.body_gate = MemberGate;
  o.body_to_file = [](const platform::Request& r) { return r.path.starts_with("/file"); };
  HTTPServer srv(o, [&](platform::ResponseWriter& w, platform::Request& r) {
    if (r.path == "/file/take") {
      std::unique_ptr<platform::TextInFile> f = r.body ? r.body->TakeFile() : nullptr;
      if (!f) return w.Write("no file");
      const std::string text = platform::TextSpan::Of(*f).Read();
      const std::string ends = text.size() <= 6 ? text : text.substr(0, 3) + text.substr(text.size() - 3);
      return w.Write("file " + std::to_string(f->Size()) + " " + ends);
    }
    w.Write("read " + std::to_string(r.ReadBody().size()));
  });
  srv.Start();
  std::string large(3'000'000, 'x');
  large.replace(0, 3, "abc");
  large.replace(large.size() - 3, 3, "xyz");
  const std::vector<std::pair<std::string, std::string>> member{{"Cookie", "member"}};
  EXPECT_EQ(Client(srv.Port()).Do("POST", "/file/take", large, member).body, "file 3000000 abcxyz");
  EXPECT_EQ(Client(srv.Port()).Do("POST", "/file/read", large, member).body, "read 3000000");
  // The same body elsewhere, or a stranger's, is held in memory and refused.
  EXPECT_EQ(Client(srv.Port()).Do("POST", "/other", large, member).status, 503);
  EXPECT_EQ(Client(srv.Port()).Do("POST", "/file/take", large).status, 503);
  // A small body, which no gate is asked about, goes to a file too; none is no file.
  EXPECT_EQ(Client(srv.Port()).Do("POST", "/file/take", "{}").body, "file 2 {}");
  EXPECT_EQ(Client(srv.Port()).Do("POST", "/file/take").body, "no file");
}

// A handler for bodies on disk: keeps the file of "/file/hold" (its room
// held) until let go, and answers a body the server had no room for as the
// routes do, in words.
struct BodyKeeper {
  std::mutex mu;
  std::vector<std::unique_ptr<platform::TextInFile>> held;
  platform::Handler Handler() {
    return [this](platform::ResponseWriter& w, platform::Request& r) {
      std::unique_ptr<platform::TextInFile> f;
      try {
        f = r.body ? r.body->TakeFile() : nullptr;
      } catch (const platform::Error& e) {
        if (!e.Is(platform::ErrBodyNoRoom)) throw;
        return platform::WriteErrorCode(w, 507, e.OwnMessage(), "insufficient_storage");
      }
      const std::string size = f ? std::to_string(f->Size()) : "none";
      if (r.path == "/file/hold") {
        std::lock_guard lock(mu);
        held.push_back(std::move(f));
      }
      w.Write("file " + size);
    };
  }
  void LetGo() {
    std::lock_guard lock(mu);
    held.clear();
  }
};

// Sends `head` and `body` (in pieces, stopping where the server stops
// reading) and reads all that the server answers until it closes.
std::string SentAndAnswered(int port, const std::string& head, const std::string& body) {
  RawConn c(port);
  try {
    c.Send(head);
    for (std::size_t at = 0; at < body.size(); at += 64 * 1024) c.Send(std::string_view(body).substr(at, 64 * 1024));
  } catch (const std::runtime_error&) {
    // The server answered and stopped reading.
  }
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::recv(c.Fd(), buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  return answer;
}

// The answer to a body of `length` declared bytes of which the client sends
// the first kilobyte only: one the server answers before reading the rest.
std::string AnsweredUnread(int port, const std::string& cookie, std::size_t length,
                           const std::string& path = "/file") {
  return SentAndAnswered(port,
                         "POST " + path + " HTTP/1.1\r\nHost: x\r\nCookie: " + cookie +
                             "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n",
                         std::string(1000, 'b'));
}

// The household of a request, from its cookie ("h=A"), as a session would tell it.
std::optional<HTTPServerOptions::Party> HouseholdCookie(const platform::Request& r) {
  const std::string c = r.headers.Get("Cookie");
  if (!c.starts_with("h=")) return std::nullopt;
  return HTTPServerOptions::Party{c.substr(2), c.substr(2) + "-member"};
}

// A body that waits on disk counts in its household's share of the room
// there, as an answer waiting for its client does, from its declared length
// before a byte of it is read: past the share while the household's other
// files hold it, the answer is busy (room will come), the body unread, and
// its request has its record. Its room is given back when its file goes.
TEST(HTTPServerTest, ABodyOnDiskCountsInItsHouseholdsShareOfTheRoom) {
  LockedLog log;
  auto o = LocalOptions();
  o.spool_limit = 8 << 20;  // a household's quarter: 2 MB
  o.body_to_file = [](const platform::Request& r) { return r.path.starts_with("/file"); };
  o.party_of = HouseholdCookie;
  BodyKeeper keeper;
  HTTPServer srv(o, RequestLogger(log.Make())(Recover(keeper.Handler())));
  srv.Start();
  const std::vector<std::pair<std::string, std::string>> a{{"Cookie", "h=A"}}, b{{"Cookie", "h=B"}};
  const std::string held(1'500'000, 'a');
  EXPECT_EQ(Client(srv.Port()).Do("POST", "/file/hold", held, a).body, "file 1500000");

  const std::string busy = AnsweredUnread(srv.Port(), "h=A", 1'000'000);
  EXPECT_NE(busy.find("HTTP/1.1 503"), std::string::npos) << busy;
  EXPECT_NE(busy.find("Retry-After: 1"), std::string::npos) << busy;
  EXPECT_NE(busy.find("\"code\":\"busy\""), std::string::npos) << busy;
  EXPECT_NE(busy.find("try again shortly"), std::string::npos) << busy;
  // Larger than the share can ever hold: trying again would not help, so
  // its disk alone bounds it.
  EXPECT_EQ(Client(srv.Port()).Do("POST", "/file", std::string(3'000'000, 'a'), a).body, "file 3000000");
  // Another household's share is its own.
  EXPECT_EQ(Client(srv.Port()).Do("POST", "/file", held, b).body, "file 1500000");
  keeper.LetGo();
  EXPECT_EQ(Client(srv.Port()).Do("POST", "/file", std::string(1'000'000, 'a'), a).body, "file 1000000");
  EXPECT_EQ(log.WaitFor("status=503").size(), 1u);
}

// A body on disk never leaves its disk with less than a sixteenth of it
// free: one whose declared length does not fit is answered at once, and one
// of unknown length is cut where the rest would not fit (before the disk
// fills), both in words that say so, and the room they took comes back. A
// disk that takes no more all the same (here, the file size limit) is told
// as such. The small disk is a tmpfs of its own, which needs root to mount.
TEST(HTTPServerTest, ABodyOnDiskNeverFillsItsDisk) {
  testing::SmallDisk disk(8 << 20);
  if (!disk.Mounted()) GTEST_SKIP() << "mounting a small tmpfs needs root";
  const std::string& dir = disk.Dir();
  LockedLog log;
  auto o = LocalOptions();
  o.spool_dir = dir;
  o.body_to_file = [](const platform::Request& r) { return r.path.starts_with("/file"); };
  BodyKeeper keeper;
  HTTPServer srv(o, RequestLogger(log.Make())(Recover(keeper.Handler())));
  srv.Start();

  const std::string declared = AnsweredUnread(srv.Port(), "h=A", 9 << 20);
  EXPECT_NE(declared.find("HTTP/1.1 507"), std::string::npos) << declared;
  EXPECT_NE(declared.find("free, too little for the 9.0 MB of this upload beside the 0.5 MB it keeps free"),
            std::string::npos)
      << declared;

  // 10 MB in chunks of 64 KB.
  std::string chunks;
  for (int i = 0; i < 160; ++i) chunks += "10000\r\n" + std::string(64 * 1024, 'c') + "\r\n";
  const std::string cut =
      SentAndAnswered(srv.Port(), "POST /file HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", chunks);
  EXPECT_NE(cut.find("HTTP/1.1 507"), std::string::npos) << cut;
  EXPECT_NE(cut.find("too little for the rest of this upload"), std::string::npos) << cut;
  EXPECT_TRUE(testing::WaitUntil([&] { return disk.Free() >= (7u << 20); })) << disk.Free() << " bytes free";
  EXPECT_EQ(Client(srv.Port()).Do("POST", "/file", std::string(3 << 20, 'f')).body, "file 3145728");

  {
    FileSizeLimit files(1 << 20);
    const std::string full = SentAndAnswered(
        srv.Port(), "POST /file HTTP/1.1\r\nHost: x\r\nContent-Length: 2097152\r\n\r\n", std::string(2 << 20, 'f'));
    EXPECT_NE(full.find("HTTP/1.1 507"), std::string::npos) << full;
    EXPECT_NE(full.find("filled up while this upload arrived"), std::string::npos) << full;
  }
  EXPECT_EQ(log.WaitFor("status=507", 3).size(), 3u);
}

// While one client's large upload is still arriving slowly on a small disk
// (most of the disk its file's), another client's download that the disk
// has little room left for arrives whole, taken as fast as it reads it.
TEST(HTTPServerTest, ADownloadIsWholeBesideASlowUploadFillingMostOfTheDisk) {
  testing::SmallDisk disk(8 << 20);
  if (!disk.Mounted()) GTEST_SKIP() << "mounting a small tmpfs needs root";
  auto o = LocalOptions();
  o.spool_dir = disk.Dir();
  o.spool_limit = 8 << 20;
  o.body_to_file = [](const platform::Request& r) { return r.path.starts_with("/file"); };
  const auto backup = Numbered(48);  // 3 MB
  BodyKeeper keeper;
  const platform::Handler upload = keeper.Handler(), download = Serves(backup);
  HTTPServer srv(o, [&](platform::ResponseWriter& w, platform::Request& r) {
    (r.path.starts_with("/file") ? upload : download)(w, r);
  });
  srv.Start();
  RawConn slow(srv.Port(), 0, "127.0.0.2");
  slow.Send("POST /file HTTP/1.1\r\nHost: x\r\nContent-Length: 7340032\r\n\r\n");
  const std::string part(64 * 1024, 'u');
  for (int i = 0; i < 96; ++i) slow.Send(part);  // 6 MB of its 7
  ASSERT_TRUE(testing::WaitUntil([&] { return disk.Free() <= (2u << 20); })) << disk.Free() << " bytes free";
  RawConn reader(srv.Port(), 0, "127.0.0.3");
  reader.Send("GET /backup HTTP/1.1\r\nHost: x\r\n\r\n");
  const ReadAnswer got = ReadWhole(reader.Fd(), backup->size());
  EXPECT_NE(got.header.find("HTTP/1.1 200 OK"), std::string::npos) << got.header;
  EXPECT_TRUE(got.body == *backup) << got.body.size() << " bytes";
  slow.Send(std::string(1 << 20, 'u'));
  EXPECT_EQ(ReadWhole(slow.Fd(), 12).body, "file 7340032");
}

// A body that waits on disk keeps arriving past the read timeout and the
// answer time limit in all, as long as it is never idle for the read
// timeout and keeps to the minimum rate, while an ordinary body is cut at
// the read timeout.
TEST(HTTPServerTest, ABodyOnDiskMayOutlastTheReadTimeoutWhileItKeepsArriving) {
  auto o = LocalOptions();
  o.read_timeout = std::chrono::seconds(2);
  o.min_body_rate = 1000;
  o.body_rate_grace = std::chrono::milliseconds(100);
  o.answer_time_limit = std::chrono::milliseconds(100);
  o.body_to_file = [](const platform::Request& r) { return r.path == "/file"; };
  HTTPServer srv(o, [&](platform::ResponseWriter& w, platform::Request& r) {
    w.Write("read " + std::to_string(r.ReadBody().size()));
  });
  srv.Start();
  const std::string piece(25'000, 'h');
  {
    Client c(srv.Port());
    c.WriteRaw("POST /file HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(8 * piece.size()) + "\r\n\r\n");
    for (int i = 0; i < 8; ++i) {
      c.WriteRaw(piece);
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    EXPECT_EQ(c.ReadReply().body, "read 200000");
  }
  Client c(srv.Port());
  c.WriteRaw("POST /other HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(8 * piece.size()) +
             "\r\n\r\n" + piece + piece + piece + piece);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // past the read timeout
  EXPECT_TRUE(c.ServerClosed(std::chrono::minutes(2)));
}

TEST(HTTPServerTest, TheGateDecidesWhetherAndFromWhichShareABodyIsRead) {
  auto o = LocalOptions();
  o.body_memory_budget = 1 << 20;
  o.unproven_body_budget = 256 * 1024;
  std::atomic<int> gated{0};
  o.body_gate = [&](const platform::Request& r) {
    ++gated;
    return MemberGate(r);
  };
  std::latch holding(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  HTTPServer srv(o, [&, released](platform::ResponseWriter& w, platform::Request& r) {
    if (r.path == "/hold") {
      holding.count_down();
      released.wait();
    }
    try {
      w.Write("read " + std::to_string(r.ReadBody().size()));
    } catch (const platform::Error& e) {
      if (!e.Is(platform::ErrBodyNotRead)) throw;
      platform::WriteError(w, 401, "authentication required");
    }
  });
  srv.Start();
  const std::string large(200'000, 'l');
  auto held = std::async(std::launch::async, [&] { return Client(srv.Port()).Do("POST", "/hold", large).body; });
  holding.wait();
  // The stranger's share is taken: another stranger's large body is refused,
  // a small one is read, and a member's large one draws on the rest.
  Client c(srv.Port());
  auto refused = c.Do("POST", "/", large);
  EXPECT_EQ(refused.status, 503);
  EXPECT_FALSE(refused.keep_alive);
  EXPECT_EQ(Client(srv.Port()).Do("POST", "/", std::string(60'000, 's')).body, "read 60000");
  EXPECT_EQ(Client(srv.Port()).Do("POST", "/", std::string(500'000, 'm'), {{"Cookie", "member"}}).body, "read 500000");
  const int gated_before = gated.load();
  EXPECT_EQ(gated_before, 3) << "small bodies are read without asking the gate";

  // Declared, barely begun and never finished: answered without being read.
  RawConn stranger(srv.Port());
  stranger.Send("POST /private HTTP/1.1\r\nHost: x\r\nContent-Length: 50000000\r\n\r\n" + std::string(1000, 'x'));
  const std::string answer = stranger.ExchangeHeader("");
  EXPECT_NE(answer.find("HTTP/1.1 401 Unauthorized"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  EXPECT_TRUE(platform::testing::WaitUntil([&] { return stranger.ClosedByServer(); }));
  EXPECT_EQ(Client(srv.Port()).Do("POST", "/private", large, {{"Cookie", "member"}}).body, "read 200000");

  release.set_value();
  EXPECT_EQ(held.get(), "read 200000");
}

// Requests the server refuses before any handler runs, each on a fresh
// connection that is closed after the answer; the server goes on serving.
TEST(HTTPServerTest, RefusesOversizedAndBadlyFramedRequests) {
  auto o = LocalOptions();
  HTTPServer srv(o, [](platform::ResponseWriter& w, platform::Request& r) { w.Write("handled " + r.path); });
  srv.Start();
  const std::string big(65534, 'b');
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"value over 64 KB", "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n", 431},
      {"name over 64 KB", "GET / HTTP/1.1\r\nHost: x\r\n" + big + "x: 1\r\n\r\n", 431},
      {"header over the whole limit",
       "GET / HTTP/1.1\r\nHost: x\r\n" + [&] {
         std::string h;
         for (int i = 0; i < 20; ++i) h += "X-" + std::to_string(i) + ": " + std::string(60000, 'v') + "\r\n";
         return h;
       }() + "\r\n",
       431},
      {"target over 64 KB", "GET /index.html?" + std::string(70000, 'q') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
      {"coding other than chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n"
       "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n",
       400},
      {"chunked not last", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 400},
      {"chunked twice", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", 400},
      {"coding before chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501},
      {"chunked in HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"two Host headers", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"no Host in HTTP/1.1", "GET / HTTP/1.1\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(srv.Port());
    client.WriteRaw(c.request);
    auto reply = client.ReadReply();
    EXPECT_EQ(reply.status, c.status);
    EXPECT_FALSE(reply.keep_alive);
    EXPECT_TRUE(client.ServerClosed()) << "nothing after the refusal is read as a request";
    EXPECT_EQ(Client(srv.Port()).Do("GET", "/after").body, "handled /after");
  }
  // HTTP/1.0 needs no Host; a field just under the parser's limit is served.
  Client old(srv.Port());
  old.WriteRaw("GET /old HTTP/1.0\r\n\r\n");
  EXPECT_EQ(old.ReadReply().body, "handled /old");
  EXPECT_EQ(Client(srv.Port()).Do("GET", "/long", "", {{"X-Long", std::string(65000, 'l')}}).status, 200);
}

// An answer whose header the serializer cannot hold (a value over 64 KB)
// ends its own connection, whole or streamed; other connections go on.
TEST(HTTPServerTest, AnAnswerThatCannotBeWrittenClosesOnlyItsConnection) {
  std::vector<std::string> logged;
  std::mutex mu;
  auto o = LocalOptions();
  o.error_log = [&](std::string_view message, std::string_view) {
    std::lock_guard lock(mu);
    logged.emplace_back(message);
  };
  HTTPServer srv(o, [](platform::ResponseWriter& w, platform::Request& r) {
    if (r.path != "/fine") w.Header().Set("Location", "./?" + std::string(70000, 'q'));
    if (r.path == "/streamed") {
      w.Write("part");
      w.Flush();
    }
    w.Write(r.path);
  });
  srv.Start();
  Client keep(srv.Port());
  EXPECT_EQ(keep.Do("GET", "/fine").body, "/fine");
  for (const char* path : {"/whole", "/streamed"}) {
    SCOPED_TRACE(path);
    Client c(srv.Port());
    c.WriteRaw(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(c.ServerClosed());
  }
  EXPECT_EQ(keep.Do("GET", "/fine").body, "/fine");
  std::lock_guard lock(mu);
  EXPECT_EQ(logged, (std::vector<std::string>{"http answer failed", "http answer failed"}));
}

TEST(HTTPServerTest, QuickRequestsAreServedWhileEveryHandlerThreadIsBusy) {
  auto o = LocalOptions();
  o.handler_threads = 1;
  o.quick = [](const platform::Request& r) { return r.path == "/file"; };
  std::promise<void> release;
  auto released = release.get_future().share();
  std::latch stuck_entered(1);
  HTTPServer srv(o, [&stuck_entered, released](platform::ResponseWriter& w, platform::Request& r) {
    if (r.path == "/stuck") {
      stuck_entered.count_down();
      released.wait();
    }
    w.Write(r.path);
  });
  srv.Start();
  auto stuck = std::async(std::launch::async, [&] { return Client(srv.Port()).Do("GET", "/stuck").body; });
  stuck_entered.wait();
  auto queued = std::async(std::launch::async, [&] { return Client(srv.Port()).Do("GET", "/queued").body; });
  EXPECT_EQ(Client(srv.Port()).Do("GET", "/file").body, "/file");
  EXPECT_EQ(queued.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(stuck.get(), "/stuck");
  EXPECT_EQ(queued.get(), "/queued");
}

// Quick requests are answered on the I/O thread: a flushed or long answer
// still goes out whole (also the part the socket cannot take at once), and a
// request with a large body is answered there too once its body is in.
TEST(HTTPServerTest, QuickAnswersOfEverySizeAndQuickRequestsWithLargeBodies) {
  auto o = LocalOptions();
  o.quick = [](const platform::Request&) { return true; };
  o.body_cap = [](const platform::Request&) -> std::int64_t { return 1 << 20; };
  HTTPServer srv(o, [](platform::ResponseWriter& w, platform::Request& r) {
    if (r.method == "POST") return w.Write("read " + std::to_string(r.ReadBody().size()));
    if (r.path.starts_with("/lasting/")) {
      // Sent from where it lies, unless more follows it.
      w.WriteLasting(std::string_view(LastingFile()).substr(0, std::stoul(r.path.substr(9))));
      if (r.raw_query == "more") w.Write(";more");
      return;
    }
    w.Write("head;");
    w.Flush();
    w.Write(std::string(std::stoul(r.path.substr(1)), 'z'));
  });
  srv.Start();
  Client c(srv.Port());
  for (std::size_t size : {std::size_t{10}, std::size_t{100000}, std::size_t{8} << 20}) {
    SCOPED_TRACE(size);
    auto r = c.Do("GET", "/" + std::to_string(size));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(size + 5));
    EXPECT_EQ(r.body.size(), size + 5);
    EXPECT_EQ(r.body.substr(0, 5), "head;");
  }
  auto head = c.Do("HEAD", "/100000");
  EXPECT_EQ(head.Header("Content-Length"), "100005");
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(c.Do("POST", "/", std::string(300000, 'b')).body, "read 300000");
  EXPECT_EQ(c.Do("GET", "/3").body, "head;zzz");
  const std::string_view file = LastingFile();
  for (const std::string& target : {"/lasting/3", "/lasting/200000", "/lasting/16777227", "/lasting/200000?more"}) {
    SCOPED_TRACE(target);
    const std::size_t size = std::stoul(target.substr(9));
    const std::string want = std::string(file.substr(0, size)) + (target.ends_with("?more") ? ";more" : "");
    auto r = c.Do("GET", target);
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(want.size()));
    EXPECT_TRUE(r.body == want);
  }
  EXPECT_EQ(c.Do("HEAD", "/lasting/200000").Header("Content-Length"), "200000");
}

// A handler that throws AbortHandler gets neither an answer nor a log
// record: its connection just closes, on a handler thread or on the I/O
// thread alike, even when it had written part of an answer.
TEST(HTTPServerTest, AnAbortedHandlerClosesItsConnectionWithoutAnAnswer) {
  std::vector<std::string> logged;
  std::mutex mu;
  auto o = LocalOptions();
  o.error_log = [&](std::string_view message, std::string_view error) {
    std::lock_guard lock(mu);
    logged.push_back(std::string(message) + ": " + std::string(error));
  };
  o.quick = [](const platform::Request& r) { return r.path == "/quick"; };
  HTTPServer srv(o, [](platform::ResponseWriter& w, platform::Request& r) {
    if (r.path == "/fine") return w.Write("fine");
    w.Header().Set("X-Partial", "yes");
    w.Write("partial");
    throw platform::AbortHandler{};
  });
  srv.Start();
  for (const char* path : {"/worker", "/quick"}) {
    SCOPED_TRACE(path);
    Client c(srv.Port());
    c.WriteRaw(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(c.ServerClosed()) << "closed with nothing sent";
  }
  EXPECT_EQ(Client(srv.Port()).Do("GET", "/fine").body, "fine");
  std::lock_guard lock(mu);
  EXPECT_TRUE(logged.empty()) << logged.front();
}

// Work a handler leaves for after its answer (AfterAnswer) runs once, and
// only once the client has the whole answer, or has none to get.
TEST(HTTPServerTest, WorkLeftForAfterTheAnswerRunsOnceTheAnswerIsOut) {
  std::mutex mu;
  std::condition_variable cv;
  bool answerRead = false;  // the test's client has read the whole answer
  bool waitedForRead = false;
  int runs = 0;
  auto reset = [&] {
    std::lock_guard lock(mu);
    answerRead = waitedForRead = false;
    runs = 0;
  };
  auto read = [&] {
    std::lock_guard lock(mu);
    answerRead = true;
    cv.notify_all();
  };
  // The number of runs once the work has run, after at most a generous wait.
  auto ran = [&] {
    std::unique_lock lock(mu);
    cv.wait_for(lock, kEventWait, [&] { return runs > 0; });
    return runs;
  };
  std::promise<void> gone_entered;
  auto o = LocalOptions();
  o.quick = [](const platform::Request& r) { return r.path == "/quick"; };
  HTTPServer srv(o, [&](platform::ResponseWriter& w, platform::Request& r) {
    if (r.path == "/next") return w.Write("next");
    w.AfterAnswer([&] {
      std::unique_lock lock(mu);
      waitedForRead = cv.wait_for(lock, kEventWait, [&] { return answerRead; });
      ++runs;
      cv.notify_all();
    });
    if (r.path == "/gone") {
      gone_entered.set_value();
      r.ctx.WaitFor(kEventWait);  // until the client has hung up
      for (int i = 0; i < 64; ++i) w.Write(std::string(64 * 1024, 'g'));
      return;
    }
    if (r.path == "/aborted") throw platform::AbortHandler{};
    if (r.path == "/fails") throw std::runtime_error("boom");
    if (r.path == "/streamed") {
      for (int i = 0; i < 100; ++i) w.Write(std::string(4096, 's'));
      return;
    }
    w.Write("whole");
  });
  srv.Start();

  struct Case {
    const char* path;
    int status;
    std::size_t bytes;
  };
  for (const Case& c : {Case{"/whole", 200, 5}, Case{"/streamed", 200, 100 * 4096}, Case{"/quick", 200, 5},
                        Case{"/fails", 500, 21}}) {
    SCOPED_TRACE(c.path);
    reset();
    Client client(srv.Port());
    const auto reply = client.Do("GET", c.path);
    read();
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body.size(), c.bytes);
    EXPECT_EQ(ran(), 1);
    EXPECT_TRUE(waitedForRead) << "the work ran before the client had the answer";
    // The connection goes on (its next request is read after the work).
    if (c.status == 200) EXPECT_EQ(client.Do("GET", "/next").body, "next");
    std::lock_guard lock(mu);
    EXPECT_EQ(runs, 1);
  }

  // No answer to read: the connection closes first, then the work runs.
  reset();
  Client aborted(srv.Port());
  aborted.WriteRaw("GET /aborted HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(aborted.ServerClosed());
  read();
  EXPECT_EQ(ran(), 1);
  EXPECT_TRUE(waitedForRead);

  // The client went away while its handler ran (one that leaves before
  // is not served): the answer cannot be written, the work still runs.
  reset();
  read();
  std::optional<Client> gone(std::in_place, srv.Port());
  gone->WriteRaw("GET /gone HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(gone_entered.get_future().wait_for(kEventWait), std::future_status::ready);
  gone.reset();
  EXPECT_EQ(ran(), 1);
}

TEST(HTTPServerTest, CloseGivesUpOnAHandlerThatIgnoresCancellation) {
  auto o = LocalOptions();
  o.close_grace = std::chrono::milliseconds(200);
  std::latch entered(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  auto srv = std::make_unique<HTTPServer>(o, [&, released](platform::ResponseWriter& w, platform::Request& r) {
    entered.count_down();
    if (r.path == "/deaf") released.wait();  // never looks at r.ctx
    w.Write("late");
  });
  srv->Start();
  auto deaf = std::async(std::launch::async, [&] {
    try {
      return Client(srv->Port()).Do("GET", "/deaf").status;
    } catch (...) {
      return -1;
    }
  });
  entered.wait();
  EXPECT_FALSE(srv->Close());
  EXPECT_EQ(deaf.get(), -1) << "the connection was closed";
  srv.reset();
  release.set_value();  // the handler ends on its own thread, its state still valid
}

TEST(HTTPServerTest, SlowHeaderIsCutOff) {
  auto o = LocalOptions();
  o.header_timeout = std::chrono::milliseconds(200);
  HTTPServer srv(o, [](platform::ResponseWriter& w, platform::Request&) { w.Write("x"); });
  srv.Start();
  Client c(srv.Port());
  c.WriteRaw("GET / HTTP/1.1\r\nHost: x\r\n");
  EXPECT_TRUE(c.ServerClosed());
}

TEST(HTTPServerTest, ExpectContinueIsAnsweredBeforeTheBodyIsRead) {
  HTTPServer srv(LocalOptions(), [](platform::ResponseWriter& w, platform::Request& r) { w.Write(r.ReadBody()); });
  srv.Start();
  Client c(srv.Port());
  c.WriteRaw("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(c.ReadReply().status, 100);
  c.WriteRaw("hello");
  auto r = c.ReadReply();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello");
}

TEST(HTTPServerTest, MalformedRequestGets400) {
  HTTPServer srv(LocalOptions(), [](platform::ResponseWriter& w, platform::Request&) { w.Write("x"); });
  srv.Start();
  Client c(srv.Port());
  c.WriteRaw("NOT A REQUEST\r\n\r\n");
  EXPECT_EQ(c.ReadReply().status, 400);
}

// HTTPS: a client that trusts nothing but the SHA-256 digest of the server's
// certificate, as a paired phone does.
namespace tlstest {

using testing::ClientSetup;
using testing::DERDigest;
using testing::PinnedClient;

std::string CertificateDigest() {
  const std::string& pem = testing::SelfSignedCertificate().certPEM;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  std::string d = DERDigest(x);
  X509_free(x);
  BIO_free(bio);
  return d;
}

HTTPServerOptions TLSOptions() {
  HTTPServerOptions o = LocalOptions();
  o.tls = HTTPServerOptions::TLS{testing::SelfSignedCertificate().certPEM, testing::SelfSignedCertificate().keyPEM};
  return o;
}

// Small answers (which plain HTTP writes straight to the socket), large ones
// and flushed ones all arrive sealed over one kept-alive TLS 1.3 connection.
TEST(HTTPServerTLSTest, ServesKeptAliveTLS13WithHTTP11Only) {
  const std::string big(300 * 1024, 'x');
  const auto picture = Numbered(96);  // 6 MB: most of it waits in a file
  HTTPServer srv(TLSOptions(), [&](platform::ResponseWriter& w, platform::Request& r) {
    if (r.path == "/big") return w.Write(big);
    if (r.path == "/picture") {
      w.Header().Set("Content-Length", std::to_string(picture->size()));
      return w.WriteHeld(*picture, picture);
    }
    if (r.path == "/flushed") {
      w.Write("part1 ");
      w.Flush();
      return w.Write("part2");
    }
    w.Write("hello " + r.path);
  });
  srv.Start();
  PinnedClient c(srv.Port(), {}, CertificateDigest());
  ASSERT_EQ(c.Handshake(), "");
  EXPECT_EQ(c.Protocol(), "TLSv1.3");
  EXPECT_EQ(c.ALPN(), "http/1.1");
  auto a = c.Get("/a");
  EXPECT_EQ(a.result_int(), 200);
  EXPECT_EQ(a.body(), "hello /a");
  EXPECT_EQ(c.Get("/big").body(), big);
  EXPECT_TRUE(c.Get("/picture").body() == *picture);
  EXPECT_EQ(c.Get("/flushed").body(), "part1 part2");
  EXPECT_EQ(c.Get("/b").body(), "hello /b");
}

TEST(HTTPServerTLSTest, RefusesWhatItDoesNotSpeak) {
  HTTPServer srv(TLSOptions(), [](platform::ResponseWriter& w, platform::Request&) { w.Write("never"); });
  srv.Start();
  struct Case {
    const char* name;
    ClientSetup setup;
    std::string pin;
  };
  const std::vector<unsigned char> h2 = {2, 'h', '2'};
  for (const Case& tc : {Case{"TLS 1.2 at most", {TLS1_2_VERSION, {}}, CertificateDigest()},
                         Case{"only HTTP/2 offered", {TLS1_3_VERSION, h2}, CertificateDigest()},
                         Case{"another certificate pinned", {}, std::string(SHA256_DIGEST_LENGTH, 'z')}}) {
    SCOPED_TRACE(tc.name);
    PinnedClient c(srv.Port(), tc.setup, tc.pin);
    EXPECT_NE(c.Handshake(), "");
  }
  // The server still serves a client it speaks with after the refusals.
  PinnedClient ok(srv.Port(), {}, CertificateDigest());
  ASSERT_EQ(ok.Handshake(), "");
  EXPECT_EQ(ok.Get("/").body(), "never");
}

// Past the cap, connections still in their TLS handshake (silent, or with
// half a client hello) give way to a client that completes its handshake and
// sends its request.
TEST(HTTPServerTLSTest, PastTheCapConnectionsInTheirHandshakeMakeRoom) {
  HTTPServerOptions o = TLSOptions();
  o.max_connections = 8;
  o.header_timeout = std::chrono::minutes(5);
  o.read_timeout = std::chrono::minutes(5);
  HTTPServer srv(o, [](platform::ResponseWriter& w, platform::Request& r) { w.Write("served " + r.path); });
  srv.Start();
  // The first bytes of a TLS record carrying a client hello, and no more.
  const std::string halfHello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
  std::vector<std::unique_ptr<RawConn>> flood;
  for (int i = 0; i < 30; ++i) {
    flood.push_back(std::make_unique<RawConn>(srv.Port()));
    if (i % 2 == 1) flood.back()->Send(halfHello);
  }
  PinnedClient late(srv.Port(), {}, CertificateDigest());
  ASSERT_EQ(late.Handshake(), "");
  EXPECT_EQ(late.Get("/late").body(), "served /late");
}

TEST(HTTPServerTLSTest, AnUnusableKeyIsRefusedAtConstruction) {
  HTTPServerOptions o = LocalOptions();
  o.tls = HTTPServerOptions::TLS{testing::SelfSignedCertificate().certPEM, "not a key"};
  try {
    HTTPServer srv(o, [](platform::ResponseWriter&, platform::Request&) {});
    FAIL() << "no error";
  } catch (const platform::Error& e) {
    EXPECT_TRUE(std::string(e.Message()).starts_with("tls: private key: ")) << e.Message();
  }
}

}  // namespace tlstest
}  // namespace
}  // namespace zorv::platform
