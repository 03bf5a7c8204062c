// The assembled server in-process: start-up on SQLite, serving, and the
// ordered shutdown.

#include "cmd/api/app.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <sstream>
#include <thread>

#include "cmd/api/run.hpp"
#include "cmd/api/test_support.hpp"
#include "cmd/api/testserver.hpp"
#include "db/testing/dbtest.hpp"
#include "internal/auth/repository.hpp"
#include "internal/auth/testing.hpp"
#include "internal/platform/http/http.hpp"
#include "internal/platform/http/json_body.hpp"
#include "internal/platform/log/captured_log_testing.hpp"
#include "internal/seed/seed_testing.hpp"

namespace zorv::api {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testing::TestConfig;
using testing::TestServer;

// What happened, in order, from whichever thread it happened on.
struct Events {
  std::mutex mu;
  std::vector<std::string> seen;
  void Add(std::string what) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(what));
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu);
    return seen;
  }
  std::function<void(std::string_view)> ClosedHook() {
    return [this](std::string_view part) { Add(std::string(part) + " closed"); };
  }
};

TEST(App, ServesThenShutsDownInOrder) {
  Events events;
  RunOptions opts;
  opts.build.on_closed = events.ClosedHook();
  auto srv = TestServer::Start(TestConfig(), opts);
  auto health = srv.Get("/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "{\"status\":\"ok\"}\n");
  const std::string job = "/api/jobs/" + platform::Uuid::New().String();
  EXPECT_EQ(srv.Get(job).status, 401);
  srv.SignIn();
  auto missing = srv.Get(job);
  EXPECT_EQ(missing.status, 404);  // the signed-in user reaches the jobs handler
  EXPECT_EQ(missing.body, "{\"error\":\"job not found\"}\n");
  srv.SignOut();
  EXPECT_EQ(srv.Get(job).status, 401);
  EXPECT_TRUE(fs::exists(srv.Config().SQLitePath));

  srv.Stop();
  std::string log = srv.Log();
  auto at = [&](std::string_view what) { return log.find(what); };
  ASSERT_NE(at("msg=\"running migrations\" engine=sqlite file=zorv.db"), std::string::npos) << log;
  EXPECT_NE(at("msg=\"no migrations to run\""), std::string::npos) << "the server's own database is a migrated copy";
  ASSERT_NE(at("msg=listening"), std::string::npos);
  ASSERT_NE(at("msg=\"shutting down\""), std::string::npos);
  ASSERT_NE(at("msg=\"waiting for background work\""), std::string::npos);
  EXPECT_LT(at("msg=listening"), at("msg=\"shutting down\""));
  EXPECT_LT(at("msg=\"shutting down\""), at("msg=\"waiting for background work\""));
  // Released in reverse order of opening: the PDFium pool, then the database.
  EXPECT_EQ(events.Seen(), (std::vector<std::string>{"pdfium pool closed", "database closed"}));
}

template <class E>
class TestServerOnBothEngines : public dbtest::EngineTest<E> {};
ZORV_ENGINE_TEST_SUITE(TestServerOnBothEngines);

TYPED_TEST(TestServerOnBothEngines, ServesTheTestsOwnDatabase) {
  auto srv = TestServer::Start(TestConfig(*this->tdb_));
  EXPECT_EQ(srv.Get("/healthz").status, 200);
  srv.Stop();
  const std::string engine = this->kEngine == db::Engine::Postgres ? "postgres" : "sqlite";
  EXPECT_NE(srv.Log().find("msg=\"running migrations\" engine=" + engine), std::string::npos) << srv.Log();
  EXPECT_NE(srv.Log().find("msg=\"no migrations to run\""), std::string::npos) << srv.Log();
}

// A request counts against the household and member its session names
// once a session check has passed that session, and no longer once the
// session has ended; a request without a session counts against its
// client alone.
TYPED_TEST(TestServerOnBothEngines, ARequestCountsAgainstTheHouseholdItsSessionNames) {
  seed::Seed seed(this->DB());
  const seed::Book book = seed.NewBook();
  auto told = std::make_shared<std::vector<std::optional<platform::HTTPServerOptions::Party>>>();
  auto mu = std::make_shared<std::mutex>();
  RunOptions opts;
  opts.http_options = [told, mu](platform::HTTPServerOptions& o) {
    o.party_of = [told, mu, party_of = o.party_of](const platform::Request& r) {
      auto party = party_of(r);
      if (r.path == "/api/accounts") {
        std::lock_guard lock(*mu);
        told->push_back(party);
      }
      return party;
    };
  };
  auto srv = TestServer::Start(TestConfig(*this->tdb_), opts);
  srv.SignInAs({book.UserID, book.ID});
  for (int i = 0; i < 2; ++i) EXPECT_EQ(srv.Get("/api/accounts").status, 200);
  const auto cookie = srv.SessionCookie();
  EXPECT_EQ(srv.Do("POST", "/api/auth/logout", "", cookie).status, 204);
  EXPECT_EQ(srv.Do("GET", "/api/accounts", "", cookie).status, 401);
  std::lock_guard lock(*mu);
  ASSERT_EQ(told->size(), 3u);
  EXPECT_FALSE((*told)[0]) << "told before any check passed the session";
  ASSERT_TRUE((*told)[1]);
  EXPECT_EQ((*told)[1]->household, book.HouseholdID.String());
  EXPECT_EQ((*told)[1]->member, book.UserID.String());
  EXPECT_FALSE((*told)[1]->session.empty());
  EXPECT_FALSE((*told)[2]) << "still told once the session ended";
}

// A household whose requests wait in the server: a route that holds its
// request's place until the test lets it go, as an answer its client never
// reads holds it, and sessions of the household's members.
template <class E>
class HouseholdBoundsTest : public dbtest::EngineTest<E> {
 protected:
  void SetUp() override {
    dbtest::EngineTest<E>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    seed_ = std::make_unique<seed::Seed>(this->DB());
    book_ = seed_->NewBook();
    RunOptions opts;
    opts.build.extra_routes = [this](platform::Router& r) {
      r.Get("/held", [this](platform::ResponseWriter& w, platform::Request& req) {
        ++entered_;
        while (!let_go_ && req.ctx.WaitFor(std::chrono::milliseconds(20))) {
        }
        platform::WriteJSON(w, 200, nullptr);
      });
    };
    srv_.emplace(TestServer::Start(TestConfig(*this->tdb_), opts));
  }
  void TearDown() override {
    let_go_ = true;
    for (auto& r : replies_) r.wait();
    srv_.reset();
    dbtest::EngineTest<E>::TearDown();
  }

  // A new session of `user`, known to the server as its household's: a
  // session check has passed it.
  testing::Headers Session(const platform::Uuid& user) {
    srv_->SignInAs({user, book_.ID});
    testing::Headers cookie = srv_->SessionCookie();
    srv_->SignOut();
    EXPECT_EQ(srv_->Get("/api/accounts", cookie).status, 200);
    return cookie;
  }
  // `n` requests of `cookie` to the holding route, each on a connection of
  // its own; those refused as signed out are counted.
  void Hold(const testing::Headers& cookie, int n) {
    for (int i = 0; i < n; ++i) {
      replies_.push_back(std::async(std::launch::async, [this, cookie] {
        try {
          refused_ += srv_->Get("/api/held", cookie).status == 401;
        } catch (...) {
          // The connection closed as the server stopped.
        }
      }));
    }
  }
  // The reply to a request of `cookie`, which must come while the holding
  // requests still hold.
  int Served(const std::string& method, const std::string& target, const testing::Headers& cookie,
             const std::string& body = {}) {
    auto reply = std::async(std::launch::async, [&] { return srv_->Do(method, target, body, cookie).status; });
    if (reply.wait_for(platform::testing::kEventWait) != std::future_status::ready) {
      let_go_ = true;
      ADD_FAILURE() << method << " " << target << " waited behind the household's held requests";
    }
    return reply.get();
  }

  std::unique_ptr<seed::Seed> seed_;
  seed::Book book_;
  std::optional<TestServer> srv_;
  std::atomic<int> entered_{0};
  std::atomic<int> refused_{0};
  std::atomic<bool> let_go_{false};
  std::vector<std::future<void>> replies_;
};
ZORV_ENGINE_TEST_SUITE(HouseholdBoundsTest);

// A member's token replayed from elsewhere on 20 connections whose requests
// hold their places (its phone's session) holds half its member's share: the member's laptop is served beside them, and ends the
// other sessions; the ended session counts no more (its requests still
// waiting are answered 401 at once), and a second replay is ended by the
// laptop's password change the same way.
TYPED_TEST(HouseholdBoundsTest, AMembersLaptopEndsItsOtherSessionsBesideAReplayedTokensRequests) {
  {
    auto repo = auth::NewRepository(*this->srv_->App().database);
    repo->ChangePassword(this->ctx_, this->book_.UserID, auth::testing::kFixedPasswordHash, platform::Uuid{});
  }
  const auto laptop = this->Session(this->book_.UserID);
  const auto phone = this->Session(this->book_.UserID);
  this->Hold(phone, 20);
  ASSERT_TRUE(platform::testing::WaitUntil([&] { return this->entered_ >= 4; }));
  EXPECT_EQ(this->Served("GET", "/api/accounts", laptop), 200);
  EXPECT_EQ(this->entered_, 4) << "one session held more than half its member's share";
  EXPECT_EQ(this->Served("DELETE", "/api/security/sessions/others", laptop), 204);
  ASSERT_TRUE(platform::testing::WaitUntil([&] { return this->refused_ == 16; }))
      << "the ended session's requests still waited for its member's places";

  const auto again = this->Session(this->book_.UserID);
  this->Hold(again, 20);
  ASSERT_TRUE(platform::testing::WaitUntil([&] { return this->entered_ >= 8; }))
      << "the ended session's places still counted";
  const std::string change =
      R"({"current":")" + std::string(auth::testing::kFixedPassword) + R"(","new":"another long enough password"})";
  EXPECT_EQ(this->Served("POST", "/api/security/password", laptop, change), 204);
  ASSERT_TRUE(platform::testing::WaitUntil([&] { return this->refused_ == 32; }));
  EXPECT_EQ(this->Served("GET", "/api/accounts", laptop), 200);
  EXPECT_EQ(this->entered_, 8);
}

// Two user-role members whose requests hold what they may of their
// household's share leave room for the administrator: its request that
// holds and its next one are both served. Once the administrator resets one
// member's account, that member's sessions count no more: its requests
// still waiting are answered 401 at once.
TYPED_TEST(HouseholdBoundsTest, TheAdministratorIsServedBesideTwoMembersHoldingTheirShare) {
  seed::Book admin = this->book_;
  admin.UserID = this->seed_->User(this->book_.HouseholdID, "admin@example.org");
  this->seed_->MakeAdmin(admin);
  const platform::Uuid other = this->seed_->User(this->book_.HouseholdID, "bo@example.org");
  const auto ann = this->Session(this->book_.UserID);
  const auto bo = this->Session(other);
  const auto administrator = this->Session(admin.UserID);
  this->Hold(ann, 8);
  ASSERT_TRUE(platform::testing::WaitUntil([&] { return this->entered_ >= 4; }));
  this->Hold(bo, 8);
  ASSERT_TRUE(platform::testing::WaitUntil([&] { return this->entered_ >= 8; }));
  const int members = this->entered_;
  this->Hold(administrator, 1);
  ASSERT_TRUE(platform::testing::WaitUntil([&] { return this->entered_ == members + 1; }))
      << "the administrator waited";
  EXPECT_EQ(this->Served("GET", "/api/users", administrator), 200);
  EXPECT_EQ(this->entered_, 9) << "the members held more than they may of their household's share";
  EXPECT_EQ(this->Served("POST", "/api/users/" + other.String() + "/reset", administrator), 200);
  ASSERT_TRUE(platform::testing::WaitUntil([&] { return this->refused_ == 4; }))
      << "the reset member's requests still waited for its household's places";
}

// The peers held to no share of the connection cap are the trusted proxies
// in server mode; desktop mode trusts none.
TEST(App, TheServerHoldsEveryPeerButATrustedProxyToAShare) {
  config::Config cfg = TestConfig();
  cfg.Hardening.TrustedProxies = config::ParseTrustedProxies("10.0.0.0/8,fd00::/8");
  EXPECT_EQ(HTTPSettingsOf(cfg).trusted_proxies, cfg.Hardening.TrustedProxies);
  EXPECT_EQ(httpServerOptions(HTTPSettingsOf(cfg), "0").trusted_proxies, cfg.Hardening.TrustedProxies);
  cfg.AppMode = config::Mode::Desktop;
  EXPECT_TRUE(HTTPSettingsOf(cfg).trusted_proxies.empty());
}

TEST(App, ListenFailureReleasesWhatAssemblyOpened) {
  testing::TakenPort taken;
  config::Config cfg = TestConfig();
  cfg.Port = std::to_string(taken.port);
  Events events;
  RunOptions opts;
  opts.build.on_closed = events.ClosedHook();
  try {
    TestServer::Start(cfg, opts);
    ADD_FAILURE() << "started on a taken port";
  } catch (const platform::Error& e) {
    EXPECT_EQ(e.Message(),
              "PORT " + cfg.Port + ": cannot listen on 127.0.0.1:" + cfg.Port + ": Address already in use");
  }
  EXPECT_EQ(events.Seen(), (std::vector<std::string>{"pdfium pool closed", "database closed"}));
}

// A request still running when the shutdown's budget has passed is
// cancelled and its connection closed; once its handler has returned, the
// stop ends in order.
TEST(App, RequestPastTheShutdownBudgetIsCutAndTheStopEndsInOrder) {
  std::latch entered(1);
  RunOptions opts;
  opts.shutdown_budget = 200ms;
  opts.build.extra_routes = [&](platform::Router& r) {
    r.Get("/slow", [&](platform::ResponseWriter& w, platform::Request& req) {
      entered.count_down();
      // Runs until the server gives up on it.
      while (req.ctx.WaitFor(1s)) {
      }
      platform::WriteJSON(w, 200, nullptr);
    });
  };
  auto srv = TestServer::Start(TestConfig(), opts);
  srv.SignIn();
  auto slow = std::async(std::launch::async, [&] {
    try {
      srv.Get("/api/slow");
    } catch (...) {
      // The connection is closed when the shutdown gives up.
    }
  });
  entered.wait();
  EXPECT_NO_THROW(srv.Stop());
  slow.wait();
}

// The process receives SIGTERM while a job runs: the job is cancelled and has
// returned before the PDFium pool and the database are closed.
TEST(App, StopSignalCancelsRunningJobsBeforeTheDatabaseCloses) {
  // The server's signal watch takes the signal; no other thread may.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigset_t saved_mask;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &stop_signals, &saved_mask), 0);

  dbtest::TempDir dir;
  const fs::path database = dir.Path() / "zorv.db";
  dbtest::CopyMigratedSQLite(dbtest::ServerSeries().sqlite, database);
  setenv("PORT", "0", 1);
  setenv("BIND", "127.0.0.1", 1);
  setenv("SQLITE_PATH", database.c_str(), 1);
  unsetenv("DATABASE_URL");

  Events events;
  std::latch running(1);
  RunOptions opts;
  opts.build.on_closed = events.ClosedHook();
  opts.on_serving = [&](const std::string&, int, Application& app) {
    app.jobManager->Start(platform::Uuid::New(), [&, database = app.database.get()](const platform::Context& ctx,
                                                                                     const jobs::Report&) {
      running.count_down();
      while (ctx.WaitFor(1s)) {
      }
      events.Add("job cancelled");
      try {
        database->Ping(platform::Context::Background());
        events.Add("database still open");
      } catch (...) {
        events.Add("database already closed");
      }
      ctx.Check();
      return std::optional<std::string>();
    });
  };
  std::ostringstream log;
  auto logging = platform::NewProcessLogging(log);
  platform::Logger saved_logger = platform::DefaultLogger();
  platform::SetDefaultLogger(logging.logger);
  auto done = std::async(std::launch::async, [&] { run(logging.logger, opts); });
  running.wait();
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  EXPECT_NO_THROW(done.get());
  platform::SetDefaultLogger(saved_logger);
  pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);

  EXPECT_EQ(events.Seen(), (std::vector<std::string>{"job cancelled", "database still open", "pdfium pool closed",
                                                     "database closed"}));
  EXPECT_NE(log.str().find("msg=\"shutting down\""), std::string::npos) << log.str();
}

using AppLog = platform::testing::CapturedLog;

TEST_F(AppLog, ClosersRunInReverseOrderOnceAndAFailingOneStopsNone) {
  std::vector<int> order;
  {
    Application app;
    app.addCloser("first", [&] { order.push_back(1); });
    app.addCloser("second", [&] {
      order.push_back(2);
      throw std::runtime_error("flush failed");
    });
    app.addCloser("third", [&] { order.push_back(3); });
    // The destructor closes too; nothing is left to run, and nothing escapes it.
    app.close();
    app.close();
  }
  EXPECT_EQ(order, (std::vector<int>{3, 2, 1}));
  EXPECT_NE(Log().find("level=ERROR msg=\"release failed\" part=second error=\"std::runtime_error: flush failed\""),
            std::string::npos)
      << Log();

  // Closed by its destructor alone, a failing closer does not end the process.
  order.clear();
  {
    Application app;
    app.addCloser("first", [&] { order.push_back(1); });
    app.addCloser("second", [] { throw std::runtime_error("flush failed"); });
  }
  EXPECT_EQ(order, (std::vector<int>{1}));
}

TEST(App, BackgroundTaskExceptionsAreReportedNotFatal) {
  std::vector<std::string> reported;
  std::mutex mu;
  auto saved = platform::OnInternalError;
  platform::OnInternalError = [&](const platform::Request* r, const platform::Error& e, const auto&) {
    std::lock_guard lock(mu);
    EXPECT_EQ(r, nullptr);
    reported.push_back(e.Message());
  };
  {
    BackgroundTasks tasks;
    tasks.Go("crash reporter", [] { throw std::runtime_error("queue directory vanished"); });
    tasks.Go("runner", [] {});
    tasks.Wait();
  }
  platform::OnInternalError = saved;
  EXPECT_EQ(reported, std::vector<std::string>{"crash reporter: queue directory vanished"});
}

}  // namespace
}  // namespace zorv::api
