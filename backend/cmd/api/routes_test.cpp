/*
 * Builds the route tree with small fake domain handlers and checks it from outside: over real
 * connections to a server on a loopback port, through the handlers directly, and through the
 * captured log. Tests on the fixture take a set of dependencies, change a few fields, start a
 * server from them and talk to it as a client, while atomics shared with the server's threads
 * switch the fake database off or tell that a handler is at work. The health probe tests skip the
 * server and steer the check with latches and promises, so that they can hold it in flight as long
 * as they need. The last tests cover the size of the database pool and the body limit by path.
 */
#include "cmd/api/routes.hpp"

#include <gtest/gtest.h>
#include <thread>
#include <latch>
#include <future>

#include <atomic>

#include "db/engine/engine.hpp"
#include "internal/platform/http/json_body.hpp"
#include "internal/platform/core/wait_testing.hpp"
#include "internal/platform/http/test_client.hpp"
#include "internal/platform/log/log_sink_testing.hpp"
#include "internal/platform/values/json.hpp"

namespace zorv::api {
namespace {

using platform::testing::Client;
using platform::testing::Reply;
using platform::testing::WaitUntil;

// The body that POST /jobs decodes and sends back. Described under the JSON key "name", so
// {"name":"x"} is accepted and {"nope":1} is refused.
struct Item {
  std::string name;
};
BOOST_DESCRIBE_STRUCT(Item, (), (name))

class RouteTreeTest : public ::testing::Test {
 protected:
  // Start leaves HTTPSettings::error_log empty, so the server reports its own failures to the
  // process logger. Replacing that logger as well as the tree's brings both kinds of record into
  // log_.
  void SetUp() override {
    saved_ = platform::DefaultLogger();
    logger_ = platform::Logger(platform::NewTextHandler(log_.Stream(), platform::LogLevel::Debug));
    platform::SetDefaultLogger(logger_);
  }
  // The server goes first: its threads may still write records, and those belong in log_ rather
  // than in the logger put back on the next line.
  void TearDown() override {
    server_.reset();
    platform::SetDefaultLogger(saved_);
    // The hook is global, and a test's hook refers to that test's locals, so it must not be left
    // for the next test.
    platform::OnInternalError = nullptr;
  }

  // Dependencies for server mode, for a test to adjust before Start. The handlers capture the
  // fixture, so a tree built from them must not outlive it.
  RouteTreeDeps Deps() {
    RouteTreeDeps d;
    d.logger = logger_;
    d.trusted_proxies = platform::TrustedProxies::Parse({"10.0.0.0/8"});
    d.health_check = [this](const platform::Context&) {
      if (!db_up_) throw platform::Error::Plain("ping: connection refused");
    };
    // With zero, a finished result is stale at once: a probe off the I/O thread runs a check or
    // joins the one in flight, and a change of db_up_ need not wait for an old result to expire.
    d.health.fresh_for = std::chrono::milliseconds(0);
    // Stands in for the session check by looking at one header. The tree uses it twice, around the
    // group's handlers and for the look ahead that decides whether a large body is read, so it
    // must depend on nothing but the headers.
    d.require_session = [](platform::Handler next) -> platform::Handler {
      return [next](platform::ResponseWriter& w, platform::Request& r) {
        if (r.headers.Get("X-Session") != "yes") return platform::WriteError(w, 401, "not signed in");
        next(w, r);
      };
    };
    d.mounts.auth = [](platform::Router& r) {
      r.Get("/auth/config", [](platform::ResponseWriter& w, platform::Request& req) {
        // Sends back the address that the ClientIP middleware settled on, so a test can see
        // whether a forwarding header was believed.
        w.Write("config from " + platform::ClientIPFromContext(req));
      });
    };
    // NewRouteTree mounts this slot inside the session group, so these routes answer 401 without
    // the session header.
    d.mounts.jobs = [this](platform::Router& r) {
      r.Get("/jobs/{id}",
            [](platform::ResponseWriter& w, platform::Request& req) { w.Write("job " + req.URLParam("id")); });
      r.Post("/jobs", [](platform::ResponseWriter& w, platform::Request& req) {
        Item item;
        try {
          platform::DecodeJSON(req, item);
        } catch (const std::exception&) {
          return platform::WriteError(w, 400, "invalid request body");
        }
        platform::WriteJSON(w, 201, item);
      });
      r.Get("/jobs/{id}/fail",
            [](platform::ResponseWriter&, platform::Request&) { throw std::runtime_error("lost the job table"); });
      // Works until its client leaves (a long report, say).
      r.Get("/jobs/{id}/long", [this](platform::ResponseWriter& w, platform::Request& req) {
        // Tells the test that the handler is running, so that the client leaves during the work
        // and not before it.
        ++working_;
        // Returns early when the request's context ends; Check then throws, and the catch block
        // passes that exception on as a real handler would.
        req.ctx.WaitFor(std::chrono::minutes(2));
        try {
          req.ctx.Check();
          w.Write("done");
        } catch (...) {
          platform::WriteInternalError(w, req, std::current_exception());
        }
      });
    };
    // The slot is filled but RouteTreeDeps::dev_routes stays false, so the route is missing until
    // a test sets the flag.
    d.mounts.dev_routes = [](platform::Router& r) {
      r.Post("/dev/panic", [](platform::ResponseWriter& w, platform::Request&) { w.Write("dev"); });
    };
    return d;
  }

  // Starts a server for the tree and returns the port it got. A second call in the same test
  // replaces the server, so clients of the first one are of no use afterwards.
  int Start(const RouteTreeDeps& d) {
    HTTPSettings s;
    s.bind = "127.0.0.1";
    // The limits are applied in two places, by the server as it reads and by the tree's own
    // middleware. Both must get the same values, or a test of one limit would meet the other.
    s.body_limits = d.body_limits;
    // Port "0" lets the system pick a free port. Passing the Router itself chooses the overload
    // that also wires up its quick requests and its checks before the body.
    server_ = newHTTPServer(s, "0", NewRouteTree(d));
    server_->Start();
    return server_->Port();
  }

  std::string Log() { return log_.Text(); }
  int Count(std::string_view needle) { return log_.Count(needle); }

  // Called on refusals and errors as well as on successes, since the middleware that sets these
  // headers runs ahead of the guards, limiters and handlers that may end a request.
  static void ExpectSecurityHeaders(const Reply& r) {
    EXPECT_EQ(r.Header("X-Frame-Options"), "DENY");
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.Header("Referrer-Policy"), "same-origin");
    EXPECT_EQ(r.Header("Permissions-Policy"), "camera=(), microphone=(), geolocation=()");
    EXPECT_EQ(r.Header("Content-Security-Policy"),
              "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
              "font-src 'self'; connect-src 'self'; frame-ancestors 'none'; base-uri 'self'; form-action 'self'");
    // Deps leaves serve_over_tls off, so no HSTS header may appear.
    EXPECT_FALSE(r.HasHeader("Strict-Transport-Security"));
    // The request id is for the log and is not sent back, even when the client supplied one.
    EXPECT_FALSE(r.HasHeader("X-Request-Id"));
  }

  platform::testing::LogSink log_;
  platform::Logger logger_;
  platform::Logger saved_;
  // Atomic because the test changes it while the check reads it on another thread.
  std::atomic<bool> db_up_{true};
  std::atomic<int> working_{0};
  // Declared last so that it is destroyed first: its handlers and the health check use the members
  // above.
  std::unique_ptr<platform::HTTPServer> server_;
};

// The header that the fake session check in Deps accepts.
const std::vector<std::pair<std::string, std::string>> kSession = {{"X-Session", "yes"}};

TEST_F(RouteTreeTest, HealthProbeFollowsTheDatabase) {
  Client c(Start(Deps()));
  auto ok = c.Do("GET", "/healthz");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(ok.Header("Content-Type"), "application/json; charset=utf-8");
  ExpectSecurityHeaders(ok);
  db_up_ = false;
  auto down = c.Do("GET", "/healthz");
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.body, "{\"error\":\"database unreachable\"}\n");
  // The probe swallows the check's exception, so the cause shows neither in the answer nor in the
  // log.
  EXPECT_EQ(Log().find("connection refused"), std::string::npos);
  EXPECT_EQ(c.Do("GET", "/healthz").status, 503);  // the server goes on
}

// Calls the handler on the caller's own thread, without router or server, so a check that blocks
// holds up the caller. Tests that need several probes at once start threads for them.
int Probe(const platform::Handler& h) {
  platform::ResponseRecorder w;
  platform::Request r;
  r.method = "GET";
  r.path = "/healthz";
  h(w, r);
  return w.Code();
}

// The latch holds the first check open while the other probes arrive. A probe that comes too late
// to share it finds a result that stays fresh for an hour, so the count is one however the threads
// are scheduled.
TEST(HealthProbeTest, ConcurrentProbesShareOneCheckAndReuseAFreshResult) {
  std::atomic<int> checks{0};
  std::latch all_waiting(1);
  HealthProbeOptions o;
  o.fresh_for = std::chrono::hours(1);
  // Zero turns off the probe's own thread, whose checks would otherwise be counted with those of
  // the probes.
  o.keep_fresh = {};
  auto h = HealthHandler(
      [&](const platform::Context&) {
        ++checks;
        all_waiting.wait();
      },
      o);
  std::vector<std::future<int>> probes;
  for (int i = 0; i < 20; ++i) probes.push_back(std::async(std::launch::async, [&] { return Probe(h); }));
  while (checks == 0) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the others queue behind it
  // Must come well within the default deadline of two seconds, after which the waiting probes
  // would give up and answer 503. A latch stays open once released.
  all_waiting.count_down();
  for (auto& p : probes) EXPECT_EQ(p.get(), 200);
  EXPECT_EQ(Probe(h), 200);
  EXPECT_EQ(checks, 1);
}

// The probe is answered on the server's I/O thread only while its result is
// fresh, and there it never runs a check: the last result answers, even one
// that went stale on the way. How long a result stays fresh is a setting, so
// one tree keeps its results fresh for the whole test and another never does:
// nothing depends on how long the test takes between two probes.
TEST(HealthProbeTest, QuickOnlyWhileFreshAndNeverChecksOnTheIOThread) {
  // A route tree with a counted check. The check captures this object, so it must stay where it
  // was built; the router is declared after the counters and is therefore destroyed before them.
  struct Tree {
    std::atomic<int> checks{0};
    std::atomic<bool> up{true};
    platform::Router router;
    explicit Tree(std::chrono::milliseconds fresh_for) {
      RouteTreeDeps d;
      d.logger = platform::Logger();
      d.health_check = [this](const platform::Context&) {
        ++checks;
        if (!up) throw platform::Error::Plain("ping: connection refused");
      };
      // Lets every request through; it is here because NewRouteTree throws without a session
      // check.
      d.require_session = [](platform::Handler next) { return next; };
      d.health.fresh_for = fresh_for;
      d.health.keep_fresh = {};
      router = NewRouteTree(d);
    }
    int Probe(bool quick) {
      platform::ResponseRecorder w;
      platform::Request r = platform::NewRequest("GET", "/healthz");
      // The health handler reads this flag to learn whether it may wait: a quick request is
      // treated as one on the I/O thread.
      r.quick = quick;
      router.ServeHTTP(w, r);
      return w.Code();
    }
    // Asks the question the server asks before it picks a thread; for /healthz the answer comes
    // from HealthProbe::Answerable.
    bool Quick() { return router.IsQuick(platform::NewRequest("GET", "/healthz")); }
  };

  Tree fresh(std::chrono::hours(1));
  EXPECT_FALSE(fresh.Quick()) << "no result yet";
  EXPECT_EQ(fresh.Probe(false), 200);
  EXPECT_TRUE(fresh.Quick());
  EXPECT_FALSE(fresh.router.IsQuick(platform::NewRequest("GET", "/api/auth/config")));
  // No check runs while the result is fresh, so the two probes below still answer 200.
  fresh.up = false;
  EXPECT_EQ(fresh.Probe(false), 200) << "a fresh result answers without a check";
  EXPECT_EQ(fresh.Probe(true), 200);
  EXPECT_EQ(fresh.checks, 1);

  // A result of age zero is already not younger than 0 ms, so this tree's result is stale as soon
  // as it exists.
  Tree stale(std::chrono::milliseconds(0));
  EXPECT_EQ(stale.Probe(false), 200);
  EXPECT_FALSE(stale.Quick()) << "the result went stale";
  stale.up = false;
  EXPECT_EQ(stale.Probe(true), 200) << "the last result answers on the I/O thread";
  EXPECT_EQ(stale.checks, 1);
  // This probe may wait, so it runs the second check and stores its failure; the quick probe after
  // it repeats that result without a third.
  EXPECT_EQ(stale.Probe(false), 503);
  EXPECT_EQ(stale.checks, 2);
  EXPECT_EQ(stale.Probe(true), 503);
  EXPECT_EQ(stale.checks, 2);
}

// A database that stops answering: the check's own deadline ends it, and a
// check that ignores its deadline still cannot hold the probes past it.
TEST(HealthProbeTest, AHungCheckAnswers503AtItsDeadline) {
  // Short enough for a quick test, as two probes below sit out the whole 200 ms.
  HealthProbeOptions o;
  o.deadline = std::chrono::milliseconds(200);
  o.keep_fresh = {};
  auto waits_for_its_deadline = HealthHandler(
      [](const platform::Context& ctx) {
        // The context carries the check's deadline, so the wait ends after 200 ms instead of an
        // hour, and Check throws, which the probe counts as unhealthy.
        ctx.WaitFor(std::chrono::hours(1));
        ctx.Check();
      },
      o);
  EXPECT_EQ(Probe(waits_for_its_deadline), 503);

  std::latch checking(1);
  std::promise<void> wake;
  auto woken = wake.get_future().share();
  auto deaf = HealthHandler(
      [&checking, woken](const platform::Context&) {
        // Counted down once only, as a latch must not go below zero: the second probe joins this
        // check instead of starting another.
        checking.count_down();
        woken.wait();
      },
      o);
  auto first = std::async(std::launch::async, [&] { return Probe(deaf); });
  // Without this the second probe could come first and run the check itself, on the test's own
  // thread, where nothing would be left to wake it.
  checking.wait();
  // Keep this an EXPECT. An early return would destroy `first`, whose destructor waits for its
  // thread, before the check had been woken.
  EXPECT_EQ(Probe(deaf), 503) << "a probe behind a stuck check gives up at the deadline";
  wake.set_value();
  // The probe that ran the check reports its real outcome, however late: the check returned
  // without throwing, so it is 200.
  EXPECT_EQ(first.get(), 200);
}

// While probes come, the probe's own thread keeps checking, so a probe is
// answered on the I/O thread however long the handler threads are held: by
// the last result while a check runs, by 503 once the check passes its deadline.
TEST(HealthProbeTest, KeptFreshWhileProbedAndAnsweredOnTheIOThreadDuringAHungCheck) {
  // Keeps the default keep_fresh of two minutes, so the first probe starts the keeper thread. With
  // results fresh for 400 ms the keeper checks again 200 ms after the last one ended.
  std::atomic<int> checks{0};
  std::atomic<bool> hang{false};
  std::promise<void> release;
  auto released = release.get_future().share();
  RouteTreeDeps d;
  d.logger = platform::Logger();
  d.health_check = [&](const platform::Context&) {
    ++checks;
    if (hang) released.wait();
  };
  d.require_session = [](platform::Handler next) { return next; };
  // Fresh for a while, so that once the check is well again the I/O thread
  // answers between the keeper's checks, not only while one runs.
  d.health.fresh_for = std::chrono::milliseconds(400);
  // Shorter than fresh_for on purpose. A hung check starts about 200 ms after the last result and
  // is overdue at 300 ms, but the old result still answers 200 until it is 400 ms old; only then
  // does a quick probe give 503.
  d.health.deadline = std::chrono::milliseconds(100);
  platform::Router router = NewRouteTree(d);
  auto probe = [&](bool quick) {
    platform::ResponseRecorder w;
    platform::Request r = platform::NewRequest("GET", "/healthz");
    r.quick = quick;
    router.ServeHTTP(w, r);
    return w.Code();
  };
  auto quick = [&] { return router.IsQuick(platform::NewRequest("GET", "/healthz")); };
  EXPECT_EQ(probe(false), 200);
  // One check belongs to the probe above; the others can only come from the keeper, as no probe is
  // sent here.
  ASSERT_TRUE(WaitUntil([&] { return checks >= 3; })) << "checks go on without probes";
  hang = true;
  ASSERT_TRUE(WaitUntil([&] { return quick() && probe(true) == 503; })) << "a hung check answers 503 on the I/O thread";
  // The shared future stays ready from now on, so later checks return at once although `hang` is
  // still true.
  release.set_value();
  EXPECT_TRUE(WaitUntil([&] { return quick() && probe(true) == 200; }));
}

TEST_F(RouteTreeTest, RequestRecordNamesTheMatchedPattern) {
  Client c(Start(Deps()));
  auto r = c.Do("GET", "/api/jobs/42", "", {{"X-Session", "yes"}, {"X-Request-Id", "abc"}});
  EXPECT_EQ(r.body, "job 42");
  ExpectSecurityHeaders(r);
  // The record is written once the answer has ended, which may be after the
  // client has read it.
  EXPECT_TRUE(log_.WaitFor("level=INFO msg=request method=GET route=/api/jobs/{id} status=200 bytes=6 duration_ms="))
      << Log();
  // The newline in the pattern also pins the request id as the last field of the record.
  EXPECT_NE(Log().find(" request_id=abc\n"), std::string::npos);
}

TEST_F(RouteTreeTest, SessionGroupGuardsDomainRoutesButNotPublicOnes) {
  Client c(Start(Deps()));
  EXPECT_EQ(c.Do("GET", "/api/jobs/1").status, 401);
  EXPECT_EQ(c.Do("GET", "/api/auth/config").body, "config from 127.0.0.1");
  // 404 rather than 401, although the session is given: the route does not exist at all.
  EXPECT_EQ(c.Do("POST", "/api/dev/panic", "", kSession).status, 404);  // developer routes off
}

// The routes of the session group have their session checked before a large
// body is read; a request without a session is answered at once, its body
// unread. Public routes and unknown paths are left to the server's share for
// bodies nothing vouches for.
TEST_F(RouteTreeTest, ALargeBodyOfTheSessionGroupIsReadOnlyAfterItsSessionCheck) {
  // Asks the tree for its decision on a body first, then shows the effect over a connection.
  auto d = Deps();
  const platform::Router tree = NewRouteTree(d);
  auto admit = [&](const std::string& method, const std::string& target, bool session) {
    platform::Request r = platform::NewRequest(method, target, "{}");
    if (session) r.headers.Set("X-Session", "yes");
    return tree.AdmitBody(r);
  };
  EXPECT_EQ(admit("POST", "/api/jobs", true), platform::BodyAdmission::kProven);
  EXPECT_EQ(admit("POST", "/api/jobs", false), platform::BodyAdmission::kRefused);
  // Public routes have no check before the body, so nothing speaks for or against this one.
  EXPECT_EQ(admit("GET", "/api/auth/config", false), platform::BodyAdmission::kUnproven);
  // The session header makes no difference here: an unknown path matches no route of the group, so
  // its check is not run.
  EXPECT_EQ(admit("POST", "/api/nothing", true), platform::BodyAdmission::kUnproven);

  Client c(Start(d));
  // Announces 900,000 bytes and sends one. A server that waited for the body would not answer, and
  // since the length is below the limit of 1,048,576, the refusal can only come from the session
  // check.
  c.WriteRaw(
      "POST /api/jobs HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 900000\r\n\r\n{");
  const Reply refused = c.ReadReply();
  EXPECT_EQ(refused.status, 401);
  // The rest of the announced body is still owed, so the connection cannot carry another request.
  EXPECT_FALSE(refused.keep_alive);
  Client member(server_->Port());
  // 800,000 letters and 11 characters of JSON around them stay under the API limit, so with a
  // session the body is read and accepted.
  const std::string large = R"({"name":")" + std::string(800'000, 'n') + R"("})";
  EXPECT_EQ(member.Do("POST", "/api/jobs", large, kSession).status, 201);
}

TEST_F(RouteTreeTest, UnknownPathsReachTheFallbackOrTheJSONNotFound) {
  auto d = Deps();
  Client plain(Start(d));
  auto nf = plain.Do("GET", "/api/nothing/here", "", kSession);
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "{\"error\":\"not found\"}\n");
  ExpectSecurityHeaders(nf);
  auto wrong = plain.Do("DELETE", "/api/jobs/1", "", kSession);
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.Header("Allow"), "GET, HEAD");
  ExpectSecurityHeaders(wrong);
  auto head = plain.Do("HEAD", "/healthz");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // The length GET would have: 15 characters of {"status":"ok"} and the newline.
  EXPECT_EQ(head.Header("Content-Length"), "16");

  d.mount_static = [](platform::Router& r) {
    r.NotFound([](platform::ResponseWriter& w, platform::Request& req) { w.Write("spa for " + req.path); });
    return true;
  };
  // Replaces the server that `plain` was connected to.
  Client spa(Start(d));
  // The fallback belongs to the root, yet it answers unknown paths under /api too.
  EXPECT_EQ(spa.Do("GET", "/api/nothing", "", kSession).body, "spa for /api/nothing");
  EXPECT_EQ(spa.Do("GET", "/budget/2026", "", kSession).body, "spa for /budget/2026");
  EXPECT_EQ(Count("msg=\"serving embedded frontend build\""), 1);
}

// Two tokens and a refill of one a minute: the third request is refused unless the test takes far
// longer than it should. The limiter is middleware of the whole /api tree, so paths without a
// route use up tokens as well.
TEST_F(RouteTreeTest, GeneralLimiterCountsUnknownApiPathsInServerModeOnly) {
  auto d = Deps();
  d.rate_limit_burst = 2;
  d.rate_limit_per_minute = 1;
  Client c(Start(d));
  EXPECT_EQ(c.Do("GET", "/api/unknown").status, 404);
  EXPECT_EQ(c.Do("GET", "/api/unknown").status, 404);
  auto limited = c.Do("GET", "/api/unknown");
  EXPECT_EQ(limited.status, 429);
  ExpectSecurityHeaders(limited);
  EXPECT_EQ(c.Do("GET", "/healthz").status, 200);  // the probe is never limited

  // Desktop mode installs no general limiter, so four requests pass with the burst still set to
  // two. No sign-in limiter is needed, as the pairing slot is empty.
  d.desktop = true;
  d.port = "8765";
  Client desk(Start(d));  // the client names 127.0.0.1 and the listening port
  for (int i = 0; i < 4; ++i) EXPECT_EQ(desk.Do("GET", "/api/unknown").status, 404);
}

TEST_F(RouteTreeTest, EleventhSignInAttemptOfABurstIsRefusedWithRetryAfter) {
  auto d = Deps();
  // The clock stands still: the wait told does not follow how long the
  // burst took on a busy machine.
  platform::IPRateLimiter::Options still;
  // The time is taken once, when the lambda is made, and returned from then on. No token is
  // refilled between attempts, which makes the wait of 12 seconds exact.
  still.now = [at = std::chrono::system_clock::now()] { return at; };
  auto signin = platform::NewSignInRateLimiter(still);
  d.mounts.auth = [signin](platform::Router& r) {
    // With limits this one route, so the session route beside it stays open after the sign-in
    // attempts are used up.
    r.With(signin->AsMiddleware()).Post("/auth/login", [](platform::ResponseWriter& w, platform::Request&) {
      platform::WriteError(w, 401, "invalid email or password");
    });
    r.Get("/auth/session", [](platform::ResponseWriter& w, platform::Request&) { w.Write("no limiter"); });
  };
  Client c(Start(d));
  // 401 shows that the attempt reached the handler. The general limiter's default burst of 60 is
  // far above the twelve requests sent here, so it cannot be the one that refuses.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(c.Do("POST", "/api/auth/login").status, 401) << i;
  auto refused = c.Do("POST", "/api/auth/login");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.Header("Retry-After"), "12");
  EXPECT_EQ(refused.body, "{\"error\":\"too many requests; try again in 12 seconds\",\"code\":\"rate_limited\"}\n");
  ExpectSecurityHeaders(refused);
  EXPECT_EQ(c.Do("GET", "/api/auth/session").body, "no limiter");  // routes outside the group are not limited
}

TEST_F(RouteTreeTest, AThrowingHandlerGetsTheFixedBodyAndNoRequestRecord) {
  Client c(Start(Deps()));
  auto r = c.Do("GET", "/api/jobs/5/fail", "", kSession);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":\"Something went wrong\",\"code\":\"internal_error\"}\n");
  ExpectSecurityHeaders(r);
  EXPECT_NE(Log().find("level=ERROR msg=\"internal error\""), std::string::npos) << Log();
  // Error records write the parameter as :id, request records as {id}; a search of the log has to
  // use the right form.
  EXPECT_NE(
      Log().find("route=/api/jobs/:id/fail error_types=std::runtime_error error=\"lost the job table\" panic=true"),
      std::string::npos)
      << Log();
  // On the same connection: a handler that throws does not cost the client its connection.
  EXPECT_EQ(c.Do("GET", "/api/jobs/5", "", kSession).body, "job 5");
  // Once the next request's record is written, the failed one's would have
  // been too: the connection takes its next request after the answer's end.
  ASSERT_TRUE(log_.WaitFor("msg=request method=GET route=/api/jobs/{id} status=200")) << Log();
  EXPECT_EQ(Count("msg=request"), 1) << Log();
}

// A client that leaves in the middle of its request, while its body is
// coming or while its handler works, is one INFO "client left" record: no
// "internal error", no request record with a status, no crash report.
TEST_F(RouteTreeTest, AClientThatLeavesMidRequestIsOneInfoRecord) {
  std::atomic<int> reported{0};
  // Called from the server's threads, hence the atomic counter.
  platform::OnInternalError = [&](const platform::Request*, const platform::Error&,
                                  const std::optional<std::string>&) { ++reported; };
  const int port = Start(Deps());
  {
    Client c(port);
    // Promises 100,000 bytes, sends the start of a JSON object, and leaves at the end of the block
    // with the server still waiting for the rest.
    c.WriteRaw(
        "POST /api/jobs HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Session: yes\r\nContent-Type: application/json\r\n"
        "Content-Length: 100000\r\n\r\n{\"name\":\"x");
  }
  ASSERT_TRUE(log_.WaitFor("level=INFO msg=\"client left\" method=POST route=/api/jobs\n")) << Log();
  {
    Client c(port);
    c.WriteRaw("GET /api/jobs/7/long HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Session: yes\r\n\r\n");
    // Leaving before the handler has begun would test a different case.
    ASSERT_TRUE(WaitUntil([&] { return working_ == 1; }));
  }
  ASSERT_TRUE(log_.WaitFor(" method=GET route=/api/jobs/{id}/long\n")) << Log();
  server_.reset();  // every record of the two requests is written by now
  EXPECT_EQ(Count("level=INFO msg=\"client left\""), 2) << Log();
  // The text matches the routes of both requests, so two means one record for each and nothing
  // more.
  EXPECT_EQ(Count("route=/api/jobs"), 2) << Log();
  EXPECT_EQ(Count("level=ERROR"), 0) << Log();
  EXPECT_EQ(Count("msg=request"), 0) << Log();
  EXPECT_EQ(reported, 0);
}

TEST_F(RouteTreeTest, OversizedBodyAnswers413) {
  Client c(Start(Deps()));
  // {"name":" is 9 characters and "} is 2, so the padding brings the body to exactly 1,048,576
  // bytes, the default API limit, which is still accepted.
  std::string fits = "{\"name\":\"" + std::string(1048576 - 11, 'x') + "\"}";
  ASSERT_EQ(fits.size(), 1048576u);
  EXPECT_EQ(c.Do("POST", "/api/jobs", fits, kSession).status, 201);
  // The added space leaves the JSON valid, so the one byte over the limit is the only ground for
  // refusal.
  auto big = c.Do("POST", "/api/jobs", fits + " ", kSession);
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "{\"error\":\"request body larger than 1 MB\",\"code\":\"body_too_large\"}\n");
  ExpectSecurityHeaders(big);
  Client again(server_->Port());
  auto bad = again.Do("POST", "/api/jobs", "{\"nope\":1}", kSession);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"error\":\"invalid request body\"}\n");
}

// On the whole /api tree, public routes included: a write that a browser
// sent for another site is refused before anything else (the limiter takes
// no token for it), and a body must be JSON. The web interface's own
// requests and those of clients that send no Origin (curl) pass.
TEST_F(RouteTreeTest, CrossSiteWritesAndBodiesThatAreNotJSONAreRefused) {
  auto d = Deps();
  // Room for the four requests here that reach the limiter: three from the table and the last
  // sign-in. The others are turned away before it.
  d.rate_limit_burst = 5;
  d.mounts.auth = [](platform::Router& r) {
    r.Post("/auth/login", [](platform::ResponseWriter& w, platform::Request&) {
      // Makes it visible that the handler ran: a refused request must come back without the
      // cookie.
      w.Header().Set("Set-Cookie", "zorv_session=new");
      w.Write("signed in");
    });
  };
  int port = Start(d);
  // An origin includes the port, so it can be put together only once the server is listening.
  const std::string own = "http://127.0.0.1:" + std::to_string(port);
  const std::string item = "{\"name\":\"x\"}";
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string name, method, path, body;
    Headers headers;
    int want;
  };
  const Case cases[] = {
      {"sign-in as text from another site", "POST", "/api/auth/login", item,
       {{"Origin", "https://attacker.example"}, {"Content-Type", "text/plain"}}, 403},
      {"form from another site", "POST", "/api/jobs", "name=x",
       {{"X-Session", "yes"}, {"Origin", "https://attacker.example"},
        {"Content-Type", "application/x-www-form-urlencoded"}}, 403},
      {"JSON the browser marks cross-site", "POST", "/api/jobs", item,
       {{"X-Session", "yes"}, {"Sec-Fetch-Site", "cross-site"}, {"Content-Type", "application/json"}}, 403},
      {"text from no origin", "POST", "/api/jobs", item, {{"X-Session", "yes"}, {"Content-Type", "text/plain"}}, 415},
      {"the web interface", "POST", "/api/jobs", item,
       {{"X-Session", "yes"}, {"Origin", own}, {"Sec-Fetch-Site", "same-origin"}, {"Content-Type", "application/json"}},
       201},
      {"curl", "POST", "/api/jobs", item, kSession, 201},
      {"a read from another site", "GET", "/api/jobs/7", "", {{"X-Session", "yes"}, {"Sec-Fetch-Site", "cross-site"}},
       200},
  };
  Client c(port);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = c.Do(k.method, k.path, k.body, k.headers);
    EXPECT_EQ(r.status, k.want);
    if (k.want == 403) {
      EXPECT_EQ(r.body, "{\"error\":\"cross-origin request refused\"}\n");
      EXPECT_FALSE(r.HasHeader("Set-Cookie"));
    }
    if (k.want == 415) {
      EXPECT_EQ(r.body, "{\"error\":\"request body must be JSON (Content-Type: application/json)\"}\n");
    }
  }
  // Written by hand so that the request has a body but no Content-Type header at all.
  c.WriteRaw("POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(item.size()) +
             "\r\n\r\n" + item);
  EXPECT_EQ(c.ReadReply().status, 415) << "a body without a type";
  // Twice the burst. If the cross-site check stood behind the limiter, some of these would answer
  // 429 and the real sign-in after them would find no token.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(c.Do("POST", "/api/auth/login", "", {{"Sec-Fetch-Site", "cross-site"}}).status, 403);
  }
  EXPECT_EQ(c.Do("POST", "/api/auth/login").body, "signed in");
}

TEST_F(RouteTreeTest, ForwardedForFromAnUntrustedPeerIsIgnoredAndWarnedOnce) {
  Client c(Start(Deps()));  // the test's loopback peer is not in 10.0.0.0/8
  for (int i = 0; i < 3; ++i) {
    auto r = c.Do("GET", "/api/auth/config", "", {{"X-Forwarded-For", "203.0.113.7"}});
    EXPECT_EQ(r.body, "config from 127.0.0.1");
  }
  // Three requests with the header leave one warning, so a misconfigured proxy does not fill the
  // log.
  EXPECT_EQ(Count("msg=\"ignoring X-Forwarded-For from an address not in TRUSTED_PROXIES\""), 1);
}

TEST_F(RouteTreeTest, DesktopModeChecksHostAndOriginAndMountsDesktopRoutes) {
  auto d = Deps();
  d.desktop = true;
  d.port = "8765";
  d.trusted_proxies = platform::TrustedProxies::Parse({"127.0.0.0/8"});  // ignored in desktop mode
  d.dev_routes = true;
  // Required as soon as the pairing slot is filled in desktop mode; NewRouteTree throws without
  // it.
  d.signin_limiter = platform::NewSignInRateLimiter();
  d.mounts.pairing = [](platform::Router& r, platform::Middleware signin) {
    r.With(signin).Post("/phone/pair", [](platform::ResponseWriter& w, platform::Request&) { w.Write("paired"); });
  };
  d.mounts.desktop_settings = [](platform::Router& r) {
    r.Get("/desktop/status", [](platform::ResponseWriter& w, platform::Request&) { w.Write("unlocked"); });
  };
  // Marks the answers it handled, to show that the lock is part of the chain. It comes after the
  // check of the Host header, so requests refused there do not reach it.
  d.desktop_lock = [](platform::Handler next) -> platform::Handler {
    return [next](platform::ResponseWriter& w, platform::Request& r) {
      w.Header().Set("X-Lock", "checked");
      next(w, r);
    };
  };
  int port = Start(d);
  Client c(port);
  const std::pair<std::string, std::string> own = {"Host", "localhost:" + std::to_string(port)};
  auto ok = c.Do("GET", "/api/desktop/status", "", {own, kSession[0]});
  EXPECT_EQ(ok.body, "unlocked");
  EXPECT_EQ(ok.Header("X-Lock"), "checked");
  // Sent without a session: pairing is mounted beside the session group, not in it.
  EXPECT_EQ(c.Do("POST", "/api/phone/pair", "", {own}).body, "paired");
  EXPECT_EQ(c.Do("POST", "/api/dev/panic", "", {own, kSession[0]}).body, "dev");
  // The port is right and only the name is foreign, so the name alone must lead to the refusal.
  auto rebound = c.Do("GET", "/healthz", "", {{"Host", "attacker.example:" + std::to_string(port)}});
  EXPECT_EQ(rebound.status, 403);
  ExpectSecurityHeaders(rebound);
  // The configured port counts only when the connection does not tell its own.
  EXPECT_EQ(c.Do("GET", "/healthz", "", {{"Host", "127.0.0.1:8765"}}).status, 403);
  auto cross = c.Do("POST", "/api/dev/panic", "", {own, kSession[0], {"Origin", "https://attacker.example"}});
  EXPECT_EQ(cross.status, 403);
  EXPECT_EQ(cross.body, "{\"error\":\"cross-origin request refused\"}\n");
  // Although the peer is within the configured range, desktop mode passes an empty list to the
  // ClientIP middleware, and the header is ignored.
  auto xff = c.Do("GET", "/api/auth/config", "", {own, {"X-Forwarded-For", "203.0.113.7"}});
  EXPECT_EQ(xff.body, "config from 127.0.0.1");
}

TEST_F(RouteTreeTest, ServerModeSkipsDesktopOnlyMounts) {
  auto d = Deps();
  bool desktop_mounted = false;
  d.mounts.desktop_settings = [&](platform::Router&) { desktop_mounted = true; };
  // Mounts are called while the tree is built, so no server is needed to see which slots were
  // used.
  NewRouteTree(d);
  EXPECT_FALSE(desktop_mounted);
}

TEST_F(RouteTreeTest, FallbackFailureIsWrapped) {
  auto d = Deps();
  d.mount_static = [](platform::Router&) -> bool { throw platform::Error::Plain("open dist: no such file"); };
  try {
    NewRouteTree(d);
    // Reached only when nothing was thrown.
    ADD_FAILURE();
  } catch (const platform::Error& e) {
    EXPECT_EQ(e.Message(), "mount static frontend: open dist: no such file");
  }
}

// On PostgreSQL every handler thread can hold a connection at once, with room
// left for the background tasks: no request waits for a connection while
// fewer requests run than there are threads.
TEST(DatabasePoolTest, DefaultPostgresPoolCoversEveryHandlerThread) {
  // Strictly greater, as an equal number would leave no connection for background tasks. The
  // thread count is the server's default, which httpServerOptions does not change.
  EXPECT_GT(db::kDefaultPgMaxConns, httpServerOptions(HTTPSettings{}, "0").handler_threads);
}

TEST(BodyLimitForTest, ChoosesByPathFamily) {
  // In the order api, icon, upload, book import, with distinct values, so the number returned
  // tells which family a path fell into.
  BodyLimits l{1, 2, 3, 4};
  auto f = bodyLimitFor(l);
  // The near misses matter most. "/api/books/import/" is not the exact import path and gets 1;
  // "/api/imports" lacks the closing slash that both the prefix and the "/imports/" search need,
  // so it also gets 1; "/elsewhere/imports/x" gets 3 through that search; and "/API/receipts" gets
  // 1 because case counts.
  const std::pair<std::string, std::int64_t> cases[] = {
      {"/api/books/import", 4},
      {"/api/books/import/", 1},
      {"/api/accounts/0f8fad5b-d9cb-469f-a165-70867728950e/icon/upload", 2},
      {"/api/institutions/icon/upload", 2},
      {"/api/envelopes/1/icon/upload", 2},
      {"/api/stacks/1/icon/upload", 2},
      {"/api/receipts", 3},
      {"/api/receipts/1", 1},
      {"/api/transactions/1/receipt/images", 3},
      {"/api/imports/1/commit", 3},
      {"/api/imports", 1},
      {"/api/accounts/import/csv", 3},
      {"/elsewhere/imports/x", 3},
      {"/api/pdf-import-profiles", 3},
      {"/api/csv-import-profiles/1", 3},
      {"/API/receipts", 1},
      {"/index.html", 1},
  };
  for (const auto& [path, want] : cases) {
    platform::Request r = platform::NewRequest("POST", path);
    EXPECT_EQ(f(r), want) << path;
  }
}

}  // namespace
}  // namespace zorv::api
