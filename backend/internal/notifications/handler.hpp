#pragma once
// The HTTP routes of reminders, inside the session-guarded /api group. Every
// route acts for the caller across all books of their household; the
// session's active book plays no part.

#include <exception>

#include "internal/notifications/service.hpp"
#include "internal/platform/http/http.hpp"
#include "internal/platform/http/router.hpp"

namespace zorv::notifications {

class Handler {
 public:
  explicit Handler(Service& svc) : svc_(svc) {}

  // Registers the routes of the package; the handler must outlive the router.
  void Mount(platform::Router& r);

  void list(platform::ResponseWriter& w, platform::Request& r);
  void unreadCount(platform::ResponseWriter& w, platform::Request& r);
  void dismissAll(platform::ResponseWriter& w, platform::Request& r);
  void dismiss(platform::ResponseWriter& w, platform::Request& r);
  void getPreferences(platform::ResponseWriter& w, platform::Request& r);
  void setPreferences(platform::ResponseWriter& w, platform::Request& r);
  void schedule(platform::ResponseWriter& w, platform::Request& r);
  void deliveries(platform::ResponseWriter& w, platform::Request& r);

 private:
  // The one error writer of the package.
  static void writeError(platform::ResponseWriter& w, const platform::Request& r, std::exception_ptr err);

  Service& svc_;
};

}  // namespace zorv::notifications
