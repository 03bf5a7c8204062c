#include "internal/platform/http/httpserver.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <sstream>
#include <thread>

#include "internal/platform/http/test_client.hpp"

namespace zorv::platform {
namespace {

using testing::Client;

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
  HTTPServer srv(LocalOptions(), [released](platform::ResponseWriter& w, platform::Request& r) {
    if (r.path == "/slow") released.wait();
    w.Write(r.path);
  });
  srv.Start();
  auto slow = std::async(std::launch::async, [&] { return Client(srv.Port()).Do("GET", "/slow").body; });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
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
    bool waited_out = r.ctx.WaitFor(std::chrono::seconds(10));
    cancelled.set_value(!waited_out && r.ctx.Cancelled());
    w.Write("late");
  });
  srv.Start();
  auto client = std::make_unique<Client>(srv.Port());
  client->WriteRaw("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
  entered.wait();
  client.reset();
  auto result = cancelled.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(result.get());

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
  srv.Shutdown(platform::Context::Background().WithTimeout(std::chrono::seconds(5)));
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

TEST(HTTPServerTest, LargeAndChunkedBodiesAreReadAsTheHandlerAsks) {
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
  EXPECT_EQ(c.Do("GET", "/").body, "read 0 ");  // the connection is still in step

  // A refused upload is answered without being read, then the connection closes.
  auto refused = c.Do("POST", "/refuse", big);
  EXPECT_EQ(refused.status, 401);
  EXPECT_FALSE(refused.keep_alive);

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

TEST(HTTPServerTest, ConnectionCapHoldsNewConnectionsUntilOneCloses) {
  auto o = LocalOptions();
  o.max_connections = 1;
  HTTPServer srv(o, [](platform::ResponseWriter& w, platform::Request& r) { w.Write(r.path); });
  srv.Start();
  auto first = std::make_unique<Client>(srv.Port());
  EXPECT_EQ(first->Do("GET", "/1").body, "/1");
  auto second = std::async(std::launch::async, [&] { return Client(srv.Port()).Do("GET", "/2").body; });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  first.reset();  // closes the first connection
  EXPECT_EQ(second.get(), "/2");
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

}  // namespace
}  // namespace zorv::platform
