#pragma once
// The routes under /assignment-rules.

#include <exception>

#include "internal/assignmentrules/service.hpp"
#include "internal/platform/http/http.hpp"
#include "internal/platform/http/router.hpp"

namespace zorv::assignmentrules {

class Handler {
 public:
  explicit Handler(Service& svc) : svc_(svc) {}

  // Registers the routes on the session-guarded /api group; the handler must outlive the router.
  void Mount(platform::Router& r);

  void list(platform::ResponseWriter& w, platform::Request& r);
  void create(platform::ResponseWriter& w, platform::Request& r);
  void update(platform::ResponseWriter& w, platform::Request& r);
  void delete_(platform::ResponseWriter& w, platform::Request& r);
  void suggestions(platform::ResponseWriter& w, platform::Request& r);
  void suggestionForPayee(platform::ResponseWriter& w, platform::Request& r);
  void dismiss(platform::ResponseWriter& w, platform::Request& r);

 private:
  // The one error writer of the package.
  static void writeError(platform::ResponseWriter& w, const platform::Request& r, std::exception_ptr err);

  Service& svc_;
};

}  // namespace zorv::assignmentrules
