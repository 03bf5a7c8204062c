#pragma once
// The HTTP routes of bank synchronisation under /simplefin, inside the
// session-guarded /api group. Every route acts on the caller's active book.

#include <exception>

#include "internal/platform/http/http.hpp"
#include "internal/platform/http/router.hpp"
#include "internal/simplefin/service.hpp"

namespace zorv::simplefin {

class Handler {
 public:
  explicit Handler(Service& svc) : svc_(svc) {}

  // Registers the routes of the package; the handler must outlive the router.
  void Mount(platform::Router& r);

  void connection(platform::ResponseWriter& w, platform::Request& r);
  void disconnect(platform::ResponseWriter& w, platform::Request& r);
  void connect(platform::ResponseWriter& w, platform::Request& r);
  void listAccounts(platform::ResponseWriter& w, platform::Request& r);
  void link(platform::ResponseWriter& w, platform::Request& r);
  void unlink(platform::ResponseWriter& w, platform::Request& r);
  void createAccount(platform::ResponseWriter& w, platform::Request& r);
  void ignore(platform::ResponseWriter& w, platform::Request& r);
  void sync(platform::ResponseWriter& w, platform::Request& r);
  void latestRun(platform::ResponseWriter& w, platform::Request& r);
  void run(platform::ResponseWriter& w, platform::Request& r);
  void review(platform::ResponseWriter& w, platform::Request& r);
  void decide(platform::ResponseWriter& w, platform::Request& r);

 private:
  // The one error writer of the package.
  static void writeSimplefinError(platform::ResponseWriter& w, const platform::Request& r, std::exception_ptr err);

  Service& svc_;
};

}  // namespace zorv::simplefin
