#pragma once
// The HTTP routes of reconciliations and the statement status, inside the
// session-guarded /api group. Every operation acts on the caller's active book.

#include <exception>
#include <functional>

#include "internal/platform/http/http.hpp"
#include "internal/platform/http/router.hpp"
#include "internal/reconciliation/service.hpp"

namespace zorv::reconciliation {

// The server's clock: the statement status asks it for "today", which it
// reads in the server's local time zone.
using Clock = std::function<Timestamp()>;

class Handler {
 public:
  Handler(Service& svc, Clock now) : svc_(svc), now_(std::move(now)) {}

  // Registers the routes of the package; the handler must outlive the router.
  void Mount(platform::Router& r);

  void start(platform::ResponseWriter& w, platform::Request& r);
  void listByAccount(platform::ResponseWriter& w, platform::Request& r);
  void statementStatus(platform::ResponseWriter& w, platform::Request& r);
  void get(platform::ResponseWriter& w, platform::Request& r);
  void updateDates(platform::ResponseWriter& w, platform::Request& r);
  void updateBalances(platform::ResponseWriter& w, platform::Request& r);
  void finish(platform::ResponseWriter& w, platform::Request& r);
  void delete_(platform::ResponseWriter& w, platform::Request& r);

 private:
  // The one error writer of the package.
  static void writeError(platform::ResponseWriter& w, const platform::Request& r, std::exception_ptr err);

  Service& svc_;
  Clock now_;
};

}  // namespace zorv::reconciliation
