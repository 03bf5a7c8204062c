#pragma once
// The routes under /feedback, and the developer routes under /dev that
// exercise crash reporting.

#include <exception>

#include "internal/feedback/service.hpp"
#include "internal/platform/http/http.hpp"
#include "internal/platform/http/router.hpp"

namespace zorv::feedback {

class Handler {
 public:
  explicit Handler(Service& svc) : svc_(svc) {}

  // Registers the routes on the session-guarded /api group; the handler must outlive the router.
  void Mount(platform::Router& r);

  void getPreferences(platform::ResponseWriter& w, platform::Request& r);
  void putPreferences(platform::ResponseWriter& w, platform::Request& r);
  void listSentCrashes(platform::ResponseWriter& w, platform::Request& r);
  void keepSentCrash(platform::ResponseWriter& w, platform::Request& r);
  void logExcerpt(platform::ResponseWriter& w, platform::Request& r);

 private:
  // The one error writer of the package.
  static void writeErr(platform::ResponseWriter& w, const platform::Request& r, std::exception_ptr err);

  Service& svc_;
};

// POST /dev/panic: the handler fails with "deliberate panic from /api/dev/panic"
// (the panic-recovery step catches it). POST /dev/fatal: 202, then, 100 ms
// later in a thread of its own, a fault that ends the process.
void MountDevRoutes(platform::Router& r);

}  // namespace zorv::feedback
