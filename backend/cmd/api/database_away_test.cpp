// The server while its PostgreSQL goes away (stopped, frozen) and comes back:
// a signed-in member is told the database is unreachable, never signed out;
// the log says so once each way; the probe answers while every handler
// thread waits on the database; a restore it cuts short says so and leaves
// nothing. Each test stops or freezes a cluster of its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "cmd/api/run.hpp"
#include "cmd/api/testserver.hpp"
#include "db/core/query.hpp"
#include "db/testing/dbtest.hpp"
#include "internal/platform/core/pause.hpp"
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

// PostgreSQL stops in the middle of a restore and is started again: the job
// fails in words, not in the driver's; the hidden half-made book, which the
// failure could not remove with the database away, goes once it is back
// (not only at the next start); and the restore then completes.
TEST(DatabaseAway, ARestoreCutByARestartFailsInWordsAndItsBookGoesOnceTheDatabaseIsBack) {
  ZORV_REQUIRE_POSTGRES();
  dbtest::OwnPgCluster cluster;
  auto srv = TestServer::Start(TestConfig(config::Engine::Postgres, cluster.URL()));
  srv.SignIn();
  namespace json = boost::json;
  const auto idOf = [](const Reply& r) { return std::string(json::parse(r.body).at("id").as_string()); };
  const Reply account = srv.Post("/api/accounts", R"({"name":"Checking","type":"checking"})");
  ASSERT_EQ(account.status, 201) << account.body;
  ASSERT_EQ(srv.Post("/api/envelopes", R"({"name":"Groceries"})").status, 201);
  for (const char* payee : {"Corner Shop", "Market"}) {
    const Reply t = srv.Post(
        "/api/accounts/" + idOf(account) + "/transactions",
        std::string(R"({"date":"2026-03-01","payee":")") + payee + R"(","amountCents":-1250,"status":"pending"})");
    ASSERT_EQ(t.status, 201) << t.body;
  }
  const Reply exported = srv.Get("/api/settings/export");
  ASSERT_EQ(exported.status, 200) << exported.body;
  const std::string document = "{\"data\":" + exported.body + "}";
  auto count = [&](const std::string& table) {
    return db::One<int64_t>(*srv.App().database, platform::Context::Background(),
                            db::Statement("-- name: Count :one\nSELECT COUNT(*) FROM " + table + "\n"));
  };
  auto finished = [&](const Reply& started) {
    json::object state;
    EXPECT_TRUE(WaitUntil([&] {
      const Reply r = srv.Get("/api/jobs/" + std::string(json::parse(started.body).at("jobId").as_string()));
      if (r.status == 200) state = json::parse(r.body).as_object();
      return r.status == 200 && state.at("status") != "running";
    })) << srv.Log();
    return state;
  };

  {
    std::once_flag stopped;
    std::atomic<bool> leftBehind{false};
    // The database stops after the restore's first step has been written
    // (and is still away when the failed restore tries to remove its book).
    platform::PauseAt cut("restore: progress reported", [&] {
      std::call_once(stopped, [&] { EXPECT_EQ(Shell(cluster.PgCtl() + " -m fast -w stop"), 0); });
    });
    platform::PauseAt left("book removal: left behind", [&] { leftBehind = true; });
    const Reply started = srv.Post("/api/books/import", document);
    ASSERT_EQ(started.status, 202) << started.body;
    ASSERT_TRUE(WaitUntil([&] { return leftBehind.load(); })) << srv.Log();
    ASSERT_EQ(Shell(cluster.PgCtl() + " -w start"), 0);
    const json::object state = finished(started);
    EXPECT_EQ(state.at("status"), "failed") << json::serialize(state);
    EXPECT_EQ(state.at("error"),
              "The database could not be reached during the restore: nothing was restored. Try again.");
  }
  // Hidden while it is there, and removed without a restart.
  EXPECT_EQ(json::parse(srv.Get("/api/books").body).as_array().size(), 1u);
  EXPECT_TRUE(WaitUntil([&] { return count("book_restores") == 0; })) << srv.Log();
  EXPECT_EQ(count("books"), 1);

  const Reply again = srv.Post("/api/books/import", document);
  ASSERT_EQ(again.status, 202) << again.body;
  const json::object state = finished(again);
  EXPECT_EQ(state.at("status"), "completed") << json::serialize(state);
  EXPECT_EQ(json::parse(srv.Get("/api/books").body).as_array().size(), 2u);
  EXPECT_EQ(count("book_restores"), 0);
}

}  // namespace
}  // namespace zorv::api
