#pragma once
// GET /jobs/{id} and POST /jobs/{id}/cancel for the job's owner.

#include <functional>
#include <optional>

#include "internal/jobs/jobs.hpp"
#include "internal/platform/http/http.hpp"
#include "internal/platform/http/router.hpp"

namespace zorv::jobs {

class Handler {
 public:
  // The signed-in user of a request, or none.
  using UserID = std::function<std::optional<Uuid>(const platform::Request&)>;

  Handler(Manager& mgr, UserID user_id) : mgr_(mgr), userID_(std::move(user_id)) {}

  // The routes refer to this handler and to its manager: both must outlive
  // the router (assembly declares them before the route tree).
  void Mount(platform::Router& r);

  void get(platform::ResponseWriter& w, platform::Request& r);
  void cancel(platform::ResponseWriter& w, platform::Request& r);

 private:
  // The owner and the job id of a request, or nullopt after answering 401/400.
  std::optional<std::pair<Uuid, Uuid>> owner_and_id(platform::ResponseWriter& w, platform::Request& r);

  Manager& mgr_;
  UserID userID_;
};

}  // namespace zorv::jobs
