#pragma once
// A handler's routes mounted under its error table. Each route is a member
// function (or a callable) that holds only its own logic: whatever it throws
// is answered by the table (WriteErrorFrom), so no route writes its own
// try/catch.
//
//   const platform::ErrorStatus kErrors[] = {{&ErrNotFound, 404}};
//   void Handler::Mount(platform::Router& r) {
//     platform::Routes<Handler> routes(r, *this, kErrors);
//     routes.Get("/accounts/{id}", &Handler::get);
//   }

#include <functional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "internal/platform/http/http.hpp"
#include "internal/platform/http/router.hpp"

namespace zorv::platform {

template <class H>
class Routes {
 public:
  // `handler` and `errors` must outlive the router.
  Routes(Router& r, H& handler, std::span<const ErrorStatus> errors) : r_(r), h_(handler), errors_(errors) {}

  // `route` is a member function of H taking (ResponseWriter&, Request&), or
  // any callable taking (H&, ResponseWriter&, Request&).
  template <class Route>
  void Get(std::string_view pattern, Route route) { r_.Get(pattern, Guard(std::move(route))); }
  template <class Route>
  void Post(std::string_view pattern, Route route) { r_.Post(pattern, Guard(std::move(route))); }
  template <class Route>
  void Put(std::string_view pattern, Route route) { r_.Put(pattern, Guard(std::move(route))); }
  template <class Route>
  void Patch(std::string_view pattern, Route route) { r_.Patch(pattern, Guard(std::move(route))); }
  template <class Route>
  void Delete(std::string_view pattern, Route route) { r_.Delete(pattern, Guard(std::move(route))); }

  // The route as a router handler under the table, for a route that needs
  // middleware of its own (r.With(mw).Get(pattern, routes.Guard(&H::fn))).
  template <class Route>
  [[nodiscard]] Handler Guard(Route route) const {
    return [h = &h_, route = std::move(route), errors = errors_](ResponseWriter& w, Request& req) {
      try {
        std::invoke(route, *h, w, req);
      } catch (...) {
        WriteErrorFrom(w, req, std::current_exception(), errors);
      }
    };
  }

 private:
  Router& r_;
  H& h_;
  std::span<const ErrorStatus> errors_;
};

}  // namespace zorv::platform
