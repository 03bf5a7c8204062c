/*
 * Sends requests through a router to a Handler over a live Manager and compares status and body
 * exactly. A semaphore holds each job function back, so the job is surely still running while the
 * replies are checked, and is released at the end to let it finish. The second test adds the
 * fallback lookup and counts how often it is asked.
 */
#include "internal/jobs/handler.hpp"

#include <gtest/gtest.h>

#include <semaphore>

#include "internal/platform/core/wait_testing.hpp"

namespace zorv::jobs {
namespace {

// The handler behind a router, with the signed-in user taken from a test
// header (the session check fills the real one).
struct Fixture {
  // The member order matters: handler keeps a reference to mgr and the routes capture handler, so
  // mgr is built first and destroyed last. With the sweep off, no job disappears between two
  // calls.
  Manager mgr{[] {
    Manager::Options o;
    o.start_sweep = false;
    return o;
  }()};
  Handler handler;
  platform::Router router;
  explicit Fixture(Handler::Forgotten forgotten = {})
      : handler(
            mgr,
            [](const platform::Request& r) -> std::optional<Uuid> {
              // Call sets no header when it gets no user; the parse then yields none and the
              // handler answers 401.
              return platform::ParseUUID(r.headers.Get("X-Test-User"));
            },
            std::move(forgotten)) {
    handler.Mount(router);
  }

  platform::ResponseRecorder Call(const std::string& method, const std::string& path, const std::optional<Uuid>& user) {
    platform::Request r = platform::NewRequest(method, path);
    if (user) r.headers.Set("X-Test-User", user->String());
    platform::ResponseRecorder w;
    router.ServeHTTP(w, r);
    return w;
  }
};

TEST(JobsHandler, Answers) {
  Fixture f;
  Uuid owner = Uuid::New(), other = Uuid::New();
  std::binary_semaphore go(0);
  Uuid id = f.mgr.Start(owner, [&](const platform::Context& ctx, const Report&) -> std::optional<std::string> {
    go.acquire();
    // Throws once the job has been cancelled, which is what ends it as "cancelled". Without it the
    // function would return normally and the job would show as completed.
    ctx.Check();
    return std::nullopt;
  });
  std::string job = "/jobs/" + id.String();

  auto mine = f.Call("GET", job, owner);
  EXPECT_EQ(mine.Code(), 200);
  EXPECT_EQ(mine.Body(), "{\"id\":\"" + id.String() + "\",\"status\":\"running\",\"processed\":0,\"total\":0,\"message\":\"\"}\n");

  struct Case {
    std::string method, path;
    std::optional<Uuid> user;
    int status;
    std::string body;
  };
  // The first row has a valid id but no user and the next two a user but a bad id, so each early
  // answer is seen alone. The rows with `other` show that a stranger cannot tell this job from one
  // that does not exist.
  std::vector<Case> cases = {
      {"GET", job, std::nullopt, 401, "{\"error\":\"not authenticated\"}\n"},
      {"GET", "/jobs/not-a-uuid", owner, 400, "{\"error\":\"invalid job id\"}\n"},
      {"POST", "/jobs/not-a-uuid/cancel", owner, 400, "{\"error\":\"invalid job id\"}\n"},
      {"GET", job, other, 404, "{\"error\":\"job not found\"}\n"},
      {"POST", job + "/cancel", other, 404, "{\"error\":\"job not found\"}\n"},
      {"GET", "/jobs/" + Uuid::New().String(), owner, 404, "{\"error\":\"job not found\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto w = f.Call(c.method, c.path, c.user);
    EXPECT_EQ(w.Code(), c.status);
    EXPECT_EQ(w.Body(), c.body);
  }

  auto cancelled = f.Call("POST", job + "/cancel", owner);
  EXPECT_EQ(cancelled.Code(), 204);
  EXPECT_EQ(cancelled.Body(), "");
  EXPECT_EQ(cancelled.SentHeader().Get("Content-Type"), "");
  // The status changes only when the job function returns.
  EXPECT_NE(f.Call("GET", job, owner).Body().find("\"running\""), std::string::npos);
  go.release();
  ASSERT_TRUE(platform::testing::WaitUntil([&] { return f.mgr.Get(owner, id)->Status != StatusRunning; }));
  EXPECT_NE(f.Call("GET", job, owner).Body().find("\"status\":\"cancelled\""), std::string::npos);
}

TEST(JobsHandler, AJobTheManagerNoLongerKnowsIsToldByWhatKeptItsEnd) {
  const Uuid owner = Uuid::New(), kept = Uuid::New(), away = Uuid::New();
  int asked = 0;
  // Plays all three outcomes of the lookup: a job, none, or an exception. It compares the user
  // itself, because the handler sends on whatever job it returns without checking the owner again.
  Fixture f([&](const platform::Request&, const Uuid& user, const Uuid& id) -> std::optional<Job> {
    ++asked;
    if (id == away) throw platform::Error(platform::ErrDatabaseUnreachable);
    if (id != kept || user != owner) return std::nullopt;
    Job j;
    j.ID = id;
    j.Status = StatusCompleted;
    // Already encoded JSON, so it must appear in the reply as a nested object and not as a quoted
    // string.
    j.ResultJSON = "{\"id\":\"b\"}";
    return j;
  });
  std::binary_semaphore go(0);
  const Uuid running = f.mgr.Start(owner, [&](const platform::Context&, const Report&) -> std::optional<std::string> {
    go.acquire();
    return std::nullopt;
  });

  struct Case {
    Uuid id, user;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {kept, owner, 200,
       "{\"id\":\"" + kept.String() +
           "\",\"status\":\"completed\",\"processed\":0,\"total\":0,\"message\":\"\",\"result\":{\"id\":\"b\"}}\n"},
      {kept, Uuid::New(), 404, "{\"error\":\"job not found\"}\n"},
      {Uuid::New(), owner, 404, "{\"error\":\"job not found\"}\n"},
  };
  for (const auto& c : cases) {
    auto w = f.Call("GET", "/jobs/" + c.id.String(), c.user);
    EXPECT_EQ(w.Code(), c.status);
    EXPECT_EQ(w.Body(), c.body);
  }
  // What could not be looked up is no "not found": the page asks again.
  EXPECT_EQ(f.Call("GET", "/jobs/" + away.String(), owner).Code(), 503);
  // Three table rows plus the failing lookup make four calls.
  EXPECT_EQ(asked, 4);
  // A job the manager knows is its own answer.
  EXPECT_NE(f.Call("GET", "/jobs/" + running.String(), owner).Body().find("\"running\""), std::string::npos);
  // Still four: the manager found the running job, so the fallback was not consulted.
  EXPECT_EQ(asked, 4);
  go.release();
  ASSERT_TRUE(platform::testing::WaitUntil([&] { return f.mgr.Get(owner, running)->Status != StatusRunning; }));
}

}  // namespace
}  // namespace zorv::jobs
