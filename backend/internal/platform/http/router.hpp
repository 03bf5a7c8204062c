#pragma once
// The router: routes by method and path pattern, where a segment in braces
// ("/accounts/{accountID}") matches one non-empty path segment. Literal
// segments win over parameters. Sub-routers (Route) get every request under
// their prefix, run their own middleware on it and have their own not-found
// handler; groups (Group, With) share the tree and add middleware to the routes
// registered through them only.
//
// A known path asked with a method it does not serve answers 405 with an
// "Allow" header and {"error":"method not allowed"}; HEAD is served by the GET
// route when no HEAD route exists (the server sends no body for HEAD).

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/http/http.hpp"

namespace zorv::platform {

namespace detail {
struct Mux;
}

class Router {
 public:
  // A new, empty root router.
  Router();

  // Adds middleware. On a router from Router()/Route() it applies to every
  // request that router receives, matched or not, and must come before the
  // router's first route (std::logic_error otherwise). On a group it applies
  // to the group's routes registered afterwards.
  void Use(Middleware mw);

  // A group sharing this router's tree whose routes also run `mws`.
  template <class... M>
  [[nodiscard]] Router With(M... mws) const {
    return WithList({Middleware(std::move(mws))...});
  }
  [[nodiscard]] Router WithList(std::vector<Middleware> mws) const;

  // Calls `fn` with a group: routes registered through it share this tree and
  // carry the middleware that `fn` adds with Use.
  void Group(const std::function<void(Router&)>& fn);

  // A sub-router at `prefix` ("/api"); `fn` registers its middleware and routes.
  void Route(std::string_view prefix, const std::function<void(Router&)>& fn);
  // Mounts an existing router at `prefix`.
  void Mount(std::string_view prefix, const Router& sub);

  void Handle(std::string_view method, std::string_view pattern, Handler h);
  void Get(std::string_view pattern, Handler h) { Handle("GET", pattern, std::move(h)); }
  void Post(std::string_view pattern, Handler h) { Handle("POST", pattern, std::move(h)); }
  void Put(std::string_view pattern, Handler h) { Handle("PUT", pattern, std::move(h)); }
  void Patch(std::string_view pattern, Handler h) { Handle("PATCH", pattern, std::move(h)); }
  void Delete(std::string_view pattern, Handler h) { Handle("DELETE", pattern, std::move(h)); }

  // The handler for requests that match no route of this router (and of
  // sub-routers that have none of their own). Default: 404 {"error":"not found"}.
  void NotFound(Handler h);

  // Marks the requests for which `when` holds as quick: the server may
  // answer them on its I/O thread (HTTPServerOptions::quick), so their
  // handlers must not wait on anything then (Request::quick). `when` runs
  // before any middleware, on the I/O thread, and must be cheap.
  void Quick(std::function<bool(const Request&)> when);
  // Whether a predicate given to Quick holds for `r`.
  [[nodiscard]] bool IsQuick(const Request& r) const;

  // On a group: the routes registered through it afterwards have `check`
  // run by AdmitBody before their body is read. `check` is middleware that
  // passes the request on when it may go further (a session check); it must
  // not read the body, and it runs on a copy of the request that has none.
  void CheckBeforeBody(Middleware check);
  // What may be done with `r`'s body before it is read (HTTPServerOptions::
  // body_gate): for a route with checks (CheckBeforeBody), kProven when they
  // all pass the request on and kRefused when one answers it instead (the
  // route's own chain will answer it again); kUnproven for any other
  // request, a path that matches no route among them. Runs no other
  // middleware, and may wait on what the checks wait on.
  [[nodiscard]] BodyAdmission AdmitBody(const Request& r) const;

  // Serves one request.
  void ServeHTTP(ResponseWriter& w, Request& r) const;
  // The router as a handler (shares the tree).
  [[nodiscard]] Handler AsHandler() const;

 private:
  Router(std::shared_ptr<detail::Mux> mux, std::vector<Middleware> inline_mws, bool inline_group,
         std::vector<Middleware> body_checks = {});
  std::shared_ptr<detail::Mux> mux_;
  std::vector<Middleware> inline_mws_;
  bool inline_ = false;
  std::vector<Middleware> body_checks_;  // groups only
};

// The pattern of the route that served `r`, nested prefixes joined
// ("/api/jobs/{id}"); without one, the path with query and fragment cut off and
// every UUID or all-digit segment replaced by ":id".
std::string RequestRoute(const Request& r);

}  // namespace zorv::platform
