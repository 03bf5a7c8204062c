/*
 * Drives the router through in-memory requests and a response recorder, with no server or socket.
 * Handlers echo a label and the route parameters, and middleware leaves its name in a header, so
 * the answer alone shows which route ran and what it passed through. Most tests fill one router
 * and run a table of requests against it; the rest cover 405 answers, not-found handlers, misuse
 * and the checks that run before a body is read.
 */
#include "internal/platform/http/router.hpp"

#include <gtest/gtest.h>

namespace zorv::platform {
namespace {

// Writes the label, then " name=value" for each parameter in path order, so an expected body such
// as "run id=new run=3" checks the names, values and order together.
Handler Say(std::string text) {
  return [text](ResponseWriter& w, Request& r) {
    std::string params;
    for (const auto& [k, v] : r.route_params) params += " " + k + "=" + v;
    w.Write(text + params);
  };
}

// Middleware that appends its name to a trace header.
Middleware Tag(std::string name) {
  // The name is added before `next` runs, so the header lists the middleware from the outermost
  // inwards.
  return [name](Handler next) -> Handler {
    return [name, next](ResponseWriter& w, Request& r) {
      w.Header().Add("X-Trace", name);
      next(w, r);
    };
  };
}

// The request is dropped on return; tests that look at `route_pattern` build their own.
ResponseRecorder Serve(const Router& router, const std::string& method, const std::string& target) {
  ResponseRecorder rec;
  Request r = NewRequest(method, target);
  router.ServeHTTP(rec, r);
  return rec;
}

TEST(RouterTest, MatchesByPrecedenceTable) {
  Router r;
  r.Get("/", Say("root"));
  r.Get("/jobs", Say("list"));
  r.Get("/jobs/new", Say("new"));
  // Also the target of POST /jobs/new below: the literal "new" node has only GET, so the search
  // backs out and binds id=new instead of answering 405.
  r.Get("/jobs/{id}", Say("one"));
  r.Get("/jobs/{id}/runs/{run}", Say("run"));
  // Gives the literal branch a "runs" node without a parameter child. /jobs/new/runs/3 gets that
  // far, fails on "3" and starts again from {id}.
  r.Get("/jobs/new/runs/latest", Say("latest"));
  r.Post("/jobs/{id}", Say("post"));
  r.Get("/accounts/{accountID}/transactions", Say("tx"));
  // Shares the parameter node with the route above but spells the name differently; each route
  // must report its own spelling.
  r.Get("/accounts/{accountId}/transfer-candidates", Say("tc"));
  struct Case {
    std::string method, target, body;
    int status;
  };
  const Case cases[] = {
      {"GET", "/", "root", 200},
      {"GET", "/jobs", "list", 200},
      {"GET", "/jobs/new", "new", 200},
      {"GET", "/jobs/7", "one id=7", 200},
      {"GET", "/jobs/7?x=1", "one id=7", 200},
      // The literal branch dead-ends, so the parameter branch is tried.
      {"GET", "/jobs/new/runs/3", "run id=new run=3", 200},
      {"GET", "/jobs/new/runs/latest", "latest", 200},
      {"POST", "/jobs/new", "post id=new", 200},
      {"GET", "/accounts/a1/transactions", "tx accountID=a1", 200},
      {"GET", "/accounts/a1/transfer-candidates", "tc accountId=a1", 200},
      // A parameter never matches an empty segment; trailing slashes are distinct paths.
      {"GET", "/jobs//runs/3",
       R"({"error":"not found"})"
       "\n",
       404},
      {"GET", "/jobs/", "{\"error\":\"not found\"}\n", 404},
      {"GET", "/nope", "{\"error\":\"not found\"}\n", 404},
  };
  // One router serves every case, so a match that left something behind in the tree would show in
  // a later case.
  for (const auto& c : cases) {
    auto rec = Serve(r, c.method, c.target);
    EXPECT_EQ(rec.Code(), c.status) << c.method << " " << c.target;
    EXPECT_EQ(rec.Body(), c.body) << c.method << " " << c.target;
  }
}

TEST(RouterTest, WrongMethodAnswers405WithAllowAndHeadUsesGet) {
  Router r;
  r.Get("/items/{id}", Say("get"));
  r.Delete("/items/{id}", Say("delete"));
  auto rec = Serve(r, "PUT", "/items/1");
  EXPECT_EQ(rec.Code(), 405);
  EXPECT_EQ(rec.Body(), "{\"error\":\"method not allowed\"}\n");
  // Sorted by name whatever the order of registration. HEAD was never registered; it comes with
  // GET.
  EXPECT_EQ(rec.SentHeader().Get("Allow"), "DELETE, GET, HEAD");
  EXPECT_EQ(rec.SentHeader().Get("Content-Type"), "application/json; charset=utf-8");
  auto head = Serve(r, "HEAD", "/items/1");
  EXPECT_EQ(head.Code(), 200);
  EXPECT_EQ(head.Body(), "get id=1");  // the server drops the body of HEAD answers
}

TEST(RouterTest, SubRoutersGroupsAndMiddlewareScopes) {
  Router root;
  root.Use(Tag("root"));
  root.Get("/healthz", Say("ok"));
  root.Route("/api", [](Router& api) {
    api.Use(Tag("api"));
    api.Get("/auth/config", Say("config"));
    // "session" must show up only on the group's route, although the group shares the tree with
    // /auth/config.
    api.Group([](Router& g) {
      g.Use(Tag("session"));
      g.Get("/jobs/{id}", Say("job"));
    });
    // The temporary group is gone after this statement, but its route stays in the shared tree
    // with "limited" around it.
    api.With(Tag("limited")).Post("/auth/login", Say("login"));
    // A sub-router inside a sub-router: its parameter comes from the mount prefix, and the
    // expected pattern joins three parts.
    api.Route("/accounts/{accountID}", [](Router& acc) { acc.Get("/balance", Say("balance")); });
  });
  // Set after the sub-routers were mounted and still used by them, because the parent's handler is
  // looked up at each miss.
  root.NotFound(Say("fallback"));

  struct Case {
    std::string method, target, body, trace, pattern;
  };
  const Case cases[] = {
      {"GET", "/healthz", "ok", "root", "/healthz"},
      {"GET", "/api/auth/config", "config", "root,api", "/api/auth/config"},
      {"GET", "/api/jobs/9", "job id=9", "root,api,session", "/api/jobs/{id}"},
      {"POST", "/api/auth/login", "login", "root,api,limited", "/api/auth/login"},
      {"GET", "/api/accounts/a7/balance", "balance accountID=a7", "root,api", "/api/accounts/{accountID}/balance"},
      // Unknown paths reach the not-found handler after the middleware of every router they passed;
      // the sub-router has none of its own, so it uses its parent's.
      {"GET", "/api/nope", "fallback", "root,api", ""},
      {"GET", "/api", "fallback", "root,api", ""},
      {"GET", "/other/page", "fallback", "root", ""},
  };
  for (const auto& c : cases) {
    ResponseRecorder rec;
    Request req = NewRequest(c.method, c.target);
    // Called directly, since the pattern is read from the request afterwards.
    root.ServeHTTP(rec, req);
    std::string trace;
    for (const auto& v : rec.SentHeader().Values("X-Trace")) trace += (trace.empty() ? "" : ",") + v;
    EXPECT_EQ(rec.Body(), c.body) << c.target;
    EXPECT_EQ(trace, c.trace) << c.target;
    // Empty for the not-found cases: the prefix "/api" added on the way is cleared when no route
    // matches.
    EXPECT_EQ(req.route_pattern, c.pattern) << c.target;
  }
}

TEST(RouterTest, SubRouterNotFoundOverridesParent) {
  Router root;
  // The sub-router has no routes at all, yet it still takes every path under /api and answers with
  // its own handler.
  root.Route("/api", [](Router& api) { api.NotFound(Say("api-404")); });
  root.NotFound(Say("web"));
  EXPECT_EQ(Serve(root, "GET", "/api/x").Body(), "api-404");
  EXPECT_EQ(Serve(root, "GET", "/x").Body(), "web");
}

TEST(RouterTest, RequestRouteFallsBackToThePathTemplate) {
  // The query is cut off, and both the number and the UUID become ":id".
  Request r = NewRequest("GET", "/api/jobs/42/runs/0f8fad5b-d9cb-469f-a165-70867728950e?x=1");
  EXPECT_EQ(RequestRoute(r), "/api/jobs/:id/runs/:id");
  // Once a pattern is set it wins over the path, even one that does not fit it.
  r.route_pattern = "/api/jobs/{id}";
  EXPECT_EQ(RequestRoute(r), "/api/jobs/{id}");
}

TEST(RouterTest, RejectsMisuse) {
  Router r;
  r.Get("/a", Say("a"));
  // The route above has closed the list of middleware for the whole router.
  EXPECT_THROW(r.Use(Tag("late")), std::logic_error);
  EXPECT_THROW(r.Get("/a", Say("again")), std::logic_error);
  EXPECT_THROW(r.Get("a", Say("relative")), std::invalid_argument);
}

// The checks before the body run for the routes of their group only, sub-
// routers included, on a copy of the request: they pass it on (proven) or
// answer it (refused); routes without checks and unknown paths are unproven.
TEST(RouterTest, AdmitBodyRunsTheChecksOfTheMatchedRouteOnly) {
  // Counts the runs of the check and is reset for each case, so a second run or an unwanted one is
  // noticed.
  int checks = 0;
  Middleware need_cookie = [&checks](Handler next) -> Handler {
    return [&checks, next](ResponseWriter& w, Request& r) {
      ++checks;
      if (r.headers.Get("Cookie") != "ok") return WriteError(w, 401, "authentication required");
      // Leaves a trace on the request it is given; the loop below looks for it on the original.
      r.headers.Set("X-Seen", "1");
      next(w, r);
    };
  };
  Router root;
  // AdmitBody must not run this one, as it is no check before the body.
  root.Use(Tag("global"));
  root.Post("/upload", Say("open"));
  root.Route("/api", [&](Router& api) {
    api.Post("/auth/login", Say("login"));
    api.Group([&](Router& g) {
      // The same middleware is registered twice on purpose: Use guards the serving of the route,
      // CheckBeforeBody only the decision about its body.
      g.Use(need_cookie);
      g.CheckBeforeBody(need_cookie);
      g.Post("/books/import", Say("import"));
      g.Put("/accounts/{id}", Say("account"));
    });
  });
  // The root is not a group, so it takes no such checks.
  EXPECT_THROW(root.CheckBeforeBody(need_cookie), std::logic_error);

  struct Case {
    std::string method, target, cookie;
    BodyAdmission want;
    int checks;
  };
  // The unproven cases expect zero runs: routes outside the group, a trailing slash that makes
  // another path, an unknown path, and GET on a route that has only POST.
  const Case cases[] = {
      {"POST", "/api/books/import", "ok", BodyAdmission::kProven, 1},
      {"POST", "/api/books/import", "", BodyAdmission::kRefused, 1},
      {"PUT", "/api/accounts/7?x=1", "ok", BodyAdmission::kProven, 1},
      {"PUT", "/api/accounts/7", "stale", BodyAdmission::kRefused, 1},
      {"POST", "/api/auth/login", "", BodyAdmission::kUnproven, 0},
      {"POST", "/upload", "", BodyAdmission::kUnproven, 0},
      {"POST", "/api/books/import/", "ok", BodyAdmission::kUnproven, 0},
      {"POST", "/api/nothing", "", BodyAdmission::kUnproven, 0},
      {"GET", "/api/books/import", "", BodyAdmission::kUnproven, 0},
  };
  for (const auto& c : cases) {
    checks = 0;
    Request r = NewRequest(c.method, c.target, "{}");
    if (!c.cookie.empty()) r.headers.Set("Cookie", c.cookie);
    EXPECT_EQ(root.AdmitBody(r), c.want) << c.method << " " << c.target;
    EXPECT_EQ(checks, c.checks) << c.method << " " << c.target;
    EXPECT_FALSE(r.headers.Has("X-Seen")) << "the checks ran on a copy";
    EXPECT_EQ(r.ReadBody(), "{}") << "the body is left alone";
  }
  // Serving still runs the group's middleware as before.
  ResponseRecorder refused = Serve(root, "POST", "/api/books/import");
  // No cookie is sent, so the group's own middleware refuses the request without AdmitBody being
  // involved.
  EXPECT_EQ(refused.Code(), 401);
}

}  // namespace
}  // namespace zorv::platform
