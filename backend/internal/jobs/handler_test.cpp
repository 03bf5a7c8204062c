#include "internal/jobs/handler.hpp"

#include <gtest/gtest.h>

#include <semaphore>

#include "internal/platform/core/wait_testing.hpp"

namespace zorv::jobs {
namespace {

// The handler behind a router, with the signed-in user taken from a test
// header (the session check fills the real one).
struct Fixture {
  Manager mgr{[] {
    Manager::Options o;
    o.start_sweep = false;
    return o;
  }()};
  Handler handler{mgr, [](const platform::Request& r) -> std::optional<Uuid> {
                    return platform::ParseUUID(r.headers.Get("X-Test-User"));
                  }};
  platform::Router router;
  Fixture() { handler.Mount(router); }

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

}  // namespace
}  // namespace zorv::jobs
