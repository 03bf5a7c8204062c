// The server while its PostgreSQL goes away (stopped, frozen) and comes back:
// a signed-in member is told the database is unreachable, never signed out;
// the log says so once each way; the probe answers while every handler
// thread waits on the database. Each test stops or freezes a cluster of its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "cmd/api/run.hpp"
#include "cmd/api/testserver.hpp"
#include "db/testing/dbtest.hpp"
#include "internal/platform/core/wait_testing.hpp"
#include "internal/platform/http/httpserver.hpp"

namespace zorv::api {
namespace {

using platform::testing::WaitUntil;
using testing::Reply;
using testing::TestConfig;
using testing::TestServer;

constexpr std::string_view kUnreachable = "{\"error\":\"database unreachable\"}\n";

size_t Count(const std::string& s, std::string_view what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

// The session routes and the sign-in, each as a signed-in browser asks.
std::vector<std::pair<std::string, Reply>> AskEverything(TestServer& srv) {
  return {
      {"GET /api/accounts", srv.Get("/api/accounts")},
      {"GET /api/auth/session", srv.Get("/api/auth/session")},
      {"POST /api/auth/session/extend", srv.Post("/api/auth/session/extend")},
      {"GET /api/auth/me", srv.Get("/api/auth/me")},
      {"POST /api/auth/login", srv.Post("/api/auth/login", R"({"email":"a@example.com","password":"x-long-pass"})")},
  };
}

int Shell(const std::string& command) { return std::system((command + " >/dev/null").c_str()); }

TEST(DatabaseAway, AStoppedDatabaseAnswers503EverywhereAndSignsNobodyOut) {
  ZORV_REQUIRE_POSTGRES();
  dbtest::OwnPgCluster cluster;
  auto srv = TestServer::Start(TestConfig(config::Engine::Postgres, cluster.URL()));
  srv.SignIn();
  ASSERT_EQ(srv.Get("/api/accounts").status, 200);

  ASSERT_EQ(Shell(cluster.PgCtl() + " -m fast -w stop"), 0);
  for (const auto& [what, r] : AskEverything(srv)) {
    EXPECT_EQ(r.status, 503) << what << ": " << r.body;
    EXPECT_EQ(r.body, kUnreachable) << what;
    EXPECT_EQ(r.Header("Retry-After"), "1") << what;
  }
  ASSERT_EQ(Shell(cluster.PgCtl() + " -w start"), 0);
  // The same session goes on once the database is back.
  ASSERT_TRUE(WaitUntil([&] { return srv.Get("/api/accounts").status == 200; })) << srv.Log();
  EXPECT_EQ(srv.Get("/api/auth/session").status, 200);
  // A session that does not hold is still refused.
  EXPECT_EQ(srv.Get("/api/accounts", {{"Cookie", "zorv_session=not-a-session"}}).status, 401);

  const std::string log = srv.Log();
  EXPECT_EQ(Count(log, "msg=\"database unreachable\""), 1u) << log;
  EXPECT_EQ(Count(log, "msg=\"database reachable again\""), 1u) << log;
  EXPECT_EQ(log.find("internal error"), std::string::npos) << log;
}

// The database stops answering while handler threads wait on it: the
// requests end at the (lowered) call limit with 503, and the probe is
// answered while every handler thread is held.
TEST(DatabaseAway, AFrozenDatabaseEndsRequestsAtTheCallLimitAndLeavesTheProbeAnswering) {
  ZORV_REQUIRE_POSTGRES();
  dbtest::OwnPgCluster cluster;
  RunOptions opts;
  opts.build.database_call_timeout = std::chrono::seconds(1);
  opts.http_options = [](platform::HTTPServerOptions& o) { o.handler_threads = 2; };
  auto srv = TestServer::Start(TestConfig(config::Engine::Postgres, cluster.URL()), opts);
  srv.SignIn();
  ASSERT_EQ(srv.Get("/healthz").status, 200);
  {
    dbtest::FrozenPg frozen(cluster);
    Reply r = srv.Get("/api/accounts");
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(r.body, kUnreachable);
    ASSERT_TRUE(WaitUntil([&] { return srv.Get("/healthz").status == 503; }));
    // More requests than handler threads, each held until its call limit.
    std::vector<std::future<Reply>> held;
    for (int i = 0; i < 6; ++i) held.push_back(std::async(std::launch::async, [&] { return srv.Get("/api/accounts"); }));
    EXPECT_EQ(srv.Get("/healthz").status, 503);
    // The queued ones wait for three turns of the two threads.
    EXPECT_TRUE(std::any_of(held.begin(), held.end(),
                            [](const auto& h) { return h.wait_for(std::chrono::seconds(0)) == std::future_status::timeout; }))
        << "the probe waited for the handler threads";
    for (auto& h : held) EXPECT_EQ(h.get().status, 503);
  }
  EXPECT_TRUE(WaitUntil([&] { return srv.Get("/api/accounts").status == 200; })) << srv.Log();
  EXPECT_TRUE(WaitUntil([&] { return srv.Get("/healthz").status == 200; }));
}

}  // namespace
}  // namespace zorv::api
