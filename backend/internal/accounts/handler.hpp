#pragma once
// The HTTP routes of accounts, inside the session-guarded /api group. Every
// operation acts on the caller's active book.

#include <exception>

#include "internal/accounts/service.hpp"
#include "internal/platform/http/http.hpp"
#include "internal/platform/http/router.hpp"

namespace zorv::accounts {

class Handler {
 public:
  explicit Handler(Service& svc) : svc_(svc) {}

  // Registers the routes of the package; the handler must outlive the router.
  void Mount(platform::Router& r);

  void get(platform::ResponseWriter& w, platform::Request& r);

 private:
  // The one error writer of the package.
  static void writeAccountError(platform::ResponseWriter& w, const platform::Request& r, std::exception_ptr err);

  Service& svc_;
};

}  // namespace zorv::accounts
