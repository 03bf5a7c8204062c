#pragma once
// The /reports routes inside the session-guarded /api group. Every report
// reads the caller's active book.

#include <exception>

#include "internal/platform/http/http.hpp"
#include "internal/platform/http/router.hpp"
#include "internal/reports/service.hpp"

namespace zorv::reports {

class Handler {
 public:
  explicit Handler(Service& svc) : svc_(svc) {}

  // Registers the routes; the handler must outlive the router.
  void Mount(platform::Router& r);

  void byAccount(platform::ResponseWriter& w, platform::Request& r);
  void byEnvelope(platform::ResponseWriter& w, platform::Request& r);
  void envelopeActivityByBucket(platform::ResponseWriter& w, platform::Request& r);

 private:
  static void writeError(platform::ResponseWriter& w, const platform::Request& r, std::exception_ptr err);

  Service& svc_;
};

}  // namespace zorv::reports
