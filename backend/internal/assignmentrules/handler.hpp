#pragma once
// The routes under /assignment-rules.

#include <memory>

#include "internal/assignmentrules/service.hpp"
#include "internal/platform/http/http.hpp"
#include "internal/platform/http/router.hpp"

namespace zorv::assignmentrules {

class Handler {
 public:
  explicit Handler(std::shared_ptr<Service> svc) : svc_(std::move(svc)) {}

  // Registers the routes on the session-guarded /api group.
  void Mount(platform::Router& r);

  void list(platform::ResponseWriter& w, platform::Request& r);
  void create(platform::ResponseWriter& w, platform::Request& r);
  void update(platform::ResponseWriter& w, platform::Request& r);
  void remove(platform::ResponseWriter& w, platform::Request& r);
  void suggestions(platform::ResponseWriter& w, platform::Request& r);
  void suggestionForPayee(platform::ResponseWriter& w, platform::Request& r);
  void dismiss(platform::ResponseWriter& w, platform::Request& r);

 private:
  std::shared_ptr<Service> svc_;
};

}  // namespace zorv::assignmentrules
