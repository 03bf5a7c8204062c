// The server while its PostgreSQL goes away (stopped, frozen) and comes back:
// a signed-in member is told the database is unreachable, never signed out;
// the log says so once each way; the probe answers while every handler
// thread waits on the database; a restore it cuts short says so and leaves
// nothing, and one it cuts after the book was made says where the book is.
// Each of these tests stops or freezes a cluster of its own. The same for a
// restore on SQLite whose write lock another program holds.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "cmd/api/app.hpp"
#include "cmd/api/run.hpp"
#include "cmd/api/testserver.hpp"
#include "db/core/query.hpp"
#include "db/engine/engine.hpp"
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
namespace json = boost::json;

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

// A backup document of a signed-in member's book "My Book" (an account, an
// envelope, two transactions), as the import route takes it.
std::string BackupOf(TestServer& srv) {
  const Reply account = srv.Post("/api/accounts", R"({"name":"Checking","type":"checking"})");
  EXPECT_EQ(account.status, 201) << account.body;
  const std::string accountID(json::parse(account.body).at("id").as_string());
  EXPECT_EQ(srv.Post("/api/envelopes", R"({"name":"Groceries"})").status, 201);
  for (const char* payee : {"Corner Shop", "Market"}) {
    const Reply t = srv.Post(
        "/api/accounts/" + accountID + "/transactions",
        std::string(R"({"date":"2026-03-01","payee":")") + payee + R"(","amountCents":-1250,"status":"pending"})");
    EXPECT_EQ(t.status, 201) << t.body;
  }
  const Reply exported = srv.Get("/api/settings/export");
  EXPECT_EQ(exported.status, 200) << exported.body;
  return "{\"data\":" + exported.body + "}";
}

std::string JobOf(const Reply& started) { return std::string(json::parse(started.body).at("jobId").as_string()); }

// The state of the job an import started, once it has ended.
json::object Finished(TestServer& srv, const Reply& started) {
  json::object state;
  EXPECT_TRUE(WaitUntil([&] {
    const Reply r = srv.Get("/api/jobs/" + JobOf(started));
    if (r.status == 200) state = json::parse(r.body).as_object();
    return r.status == 200 && state.at("status") != "running";
  })) << srv.Log();
  return state;
}

// Waits until the job has ended, asking the job manager (not the database,
// which may be away or locked meanwhile).
bool Ended(TestServer& srv, const TestServer::Member& m, const Reply& started) {
  const auto id = platform::Uuid::Parse(JobOf(started));
  return WaitUntil([&] {
    const auto job = srv.App().jobManager->Get(m.who.ID, *id);
    return job && job->Status != jobs::StatusRunning;
  });
}

int64_t Rows(TestServer& srv, const std::string& table) {
  return db::One<int64_t>(*srv.App().database, platform::Context::Background(),
                          db::Statement("-- name: Count :one\nSELECT COUNT(*) FROM " + table + "\n"));
}

// What a restore that made the whole book "My Book Copy 1" but could not
// switch to it ends with: the job failed, naming the book it leaves (its
// words and its result), and that one new book is listed, the session still
// in the old one.
void ExpectRestoredButNotOpened(TestServer& srv, const Reply& started) {
  const json::object state = Finished(srv, started);
  EXPECT_EQ(state.at("status"), "failed") << json::serialize(state);
  EXPECT_EQ(state.at("error"),
            "The book was restored and is in the book list as \"My Book Copy 1\", but it could not be opened: choose "
            "it from the book list. Do not restore this file again, or there will be two copies.");
  ASSERT_TRUE(state.contains("result")) << json::serialize(state);
  EXPECT_EQ(state.at("result").at("name"), "My Book Copy 1");
  const json::array books = json::parse(srv.Get("/api/books").body).as_array();
  ASSERT_EQ(books.size(), 2u);
  EXPECT_EQ(books[0].at("name"), "My Book");
  EXPECT_EQ(books[0].at("isActive"), true);
  EXPECT_EQ(books[1].at("name"), "My Book Copy 1");
  EXPECT_EQ(books[1].at("id"), state.at("result").at("id"));
  EXPECT_EQ(Rows(srv, "books"), 2);
  EXPECT_EQ(Rows(srv, "book_restores"), 0);
  EXPECT_EQ(Rows(srv, "transactions"), 4);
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
  const std::string document = BackupOf(srv);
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
    const json::object state = Finished(srv, started);
    EXPECT_EQ(state.at("status"), "failed") << json::serialize(state);
    EXPECT_EQ(state.at("error"),
              "The database could not be reached during the restore: nothing was restored. Try again.");
    EXPECT_FALSE(state.contains("result"));
  }
  // Hidden while it is there, and removed without a restart.
  EXPECT_EQ(json::parse(srv.Get("/api/books").body).as_array().size(), 1u);
  EXPECT_TRUE(WaitUntil([&] { return Rows(srv, "book_restores") == 0; })) << srv.Log();
  EXPECT_EQ(Rows(srv, "books"), 1);

  const Reply again = srv.Post("/api/books/import", document);
  ASSERT_EQ(again.status, 202) << again.body;
  const json::object state = Finished(srv, again);
  EXPECT_EQ(state.at("status"), "completed") << json::serialize(state);
  EXPECT_EQ(json::parse(srv.Get("/api/books").body).as_array().size(), 2u);
  EXPECT_EQ(Rows(srv, "book_restores"), 0);
}

// PostgreSQL stops once the restore has made the whole book, before the one
// update that switches the session to it, and is started again: the book
// stays, and the failed job says where it is.
TEST(DatabaseAway, ARestoreWhoseSwitchIsCutByARestartSaysTheBookIsThereUnderItsName) {
  ZORV_REQUIRE_POSTGRES();
  dbtest::OwnPgCluster cluster;
  auto srv = TestServer::Start(TestConfig(config::Engine::Postgres, cluster.URL()));
  const TestServer::Member m = srv.SignIn();
  const std::string document = BackupOf(srv);
  {
    platform::PauseAt cut("restore: finished", [&] { EXPECT_EQ(Shell(cluster.PgCtl() + " -m fast -w stop"), 0); });
    const Reply started = srv.Post("/api/books/import", document);
    ASSERT_EQ(started.status, 202) << started.body;
    ASSERT_TRUE(Ended(srv, m, started)) << srv.Log();
    ASSERT_EQ(Shell(cluster.PgCtl() + " -w start"), 0);
    ExpectRestoredButNotOpened(srv, started);
  }
  EXPECT_NE(srv.Log().find("msg=\"restored book not opened\""), std::string::npos) << srv.Log();
}

// Another program holds SQLite's write lock (as a backup tool might), longer
// than a write waits for it. The lock is taken on a connection of the test's
// own, outside the server and its queue of writers.
class HeldWriteLock {
 public:
  explicit HeldWriteLock(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    sqlite3_busy_timeout(db_, 5000);
  }
  ~HeldWriteLock() {
    Release();
    sqlite3_close(db_);
  }
  HeldWriteLock(const HeldWriteLock&) = delete;
  HeldWriteLock& operator=(const HeldWriteLock&) = delete;
  void Take() {
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    held_ = true;
  }
  void Release() {
    if (held_.exchange(false)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  bool Held() const { return held_; }

 private:
  sqlite3* db_ = nullptr;
  std::atomic<bool> held_{false};
};

// The lock is taken after the restore's first written step and held until
// the restore, having waited for it past the busy timeout, gives up and
// removes its book: the job says the database was busy, in words, and
// nothing is left.
TEST(DatabaseLocked, ARestoreCutByAHeldWriteLockSaysTheDatabaseWasBusyAndNothingWasRestored) {
  auto srv = TestServer::Start();
  srv.SignIn();
  const std::string document = BackupOf(srv);
  HeldWriteLock lock(srv.Config().SQLitePath);
  std::atomic<bool> abandoned{false};
  {
    std::once_flag taken;
    platform::PauseAt cut("restore: progress reported", [&] { std::call_once(taken, [&] { lock.Take(); }); });
    platform::PauseAt removal("book removal: starts", [&] {
      abandoned = lock.Held();
      lock.Release();
    });
    const Reply started = srv.Post("/api/books/import", document);
    ASSERT_EQ(started.status, 202) << started.body;
    ASSERT_TRUE(WaitUntil([&] { return abandoned.load(); })) << srv.Log();
    const json::object state = Finished(srv, started);
    EXPECT_EQ(state.at("status"), "failed") << json::serialize(state);
    EXPECT_EQ(state.at("error"), "The database was busy during the restore: nothing was restored. Try again.");
    EXPECT_FALSE(state.contains("result"));
  }
  EXPECT_EQ(json::parse(srv.Get("/api/books").body).as_array().size(), 1u);
  EXPECT_EQ(Rows(srv, "books"), 1);
  EXPECT_EQ(Rows(srv, "book_restores"), 0);
}

// The lock is taken once the restore has made the whole book, and held until
// the job has ended: the switch to the book waited for it past the busy
// timeout, and the book stays where the failed job says.
TEST(DatabaseLocked, ARestoreWhoseSwitchFindsTheWriteLockHeldSaysTheBookIsThereUnderItsName) {
  auto srv = TestServer::Start();
  const TestServer::Member m = srv.SignIn();
  const std::string document = BackupOf(srv);
  HeldWriteLock lock(srv.Config().SQLitePath);
  {
    platform::PauseAt cut("restore: finished", [&] { lock.Take(); });
    const Reply started = srv.Post("/api/books/import", document);
    ASSERT_EQ(started.status, 202) << started.body;
    ASSERT_TRUE(Ended(srv, m, started)) << srv.Log();
    lock.Release();
    ExpectRestoredButNotOpened(srv, started);
  }
}

// Another program holds the write lock and a write of the server waits for
// it: a request that only reads is answered meanwhile, though its session is
// due to be marked as seen (a write, which gives way in a moment instead of
// waiting the busy limit, ahead of the other write or behind it), and the
// write is answered busy.
TEST(DatabaseLocked, AReadIsAnsweredWhileAWriteWaitsForTheLockAnotherProgramHolds) {
  auto srv = TestServer::Start();
  srv.SignIn();
  db::Exec(*srv.App().database, platform::Context::Background(),
           db::Statement("-- name: Seen :exec\nUPDATE sessions SET last_seen_at = strftime('%Y-%m-%d %H:%M:%f', "
                         "'now', '-2 minutes')\n"));
  HeldWriteLock lock(srv.Config().SQLitePath);
  lock.Take();
  std::future<Reply> write = std::async(std::launch::async, [&] {
    return srv.Post("/api/accounts", R"({"name":"Locked out","type":"checking"})");
  });
  const auto asked = std::chrono::steady_clock::now();
  const Reply read = srv.Get("/api/accounts");
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(read.status, 200) << read.body;
  EXPECT_LT(took, db::kDefaultBusyTimeout) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                           << " ms";
  const Reply refused = write.get();
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_EQ(refused.body, "{\"error\":\"database is busy\"}\n");
  lock.Release();
  EXPECT_EQ(srv.Post("/api/accounts", R"({"name":"After","type":"checking"})").status, 201);
}

}  // namespace
}  // namespace zorv::api
