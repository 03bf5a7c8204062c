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

  // What became of a job the manager does not know (the server restarted
  // since it ran), as something else kept it: the job as it ended, or none.
  // Its failure is answered as the request's (503 while the database is away).
  using Forgotten = std::function<std::optional<Job>(const platform::Request&, const Uuid& user, const Uuid& id)>;

  Handler(Manager& mgr, UserID user_id, Forgotten forgotten = {})
      : mgr_(mgr), userID_(std::move(user_id)), forgotten_(std::move(forgotten)) {}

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
  Forgotten forgotten_;
};

}  // namespace zorv::jobs
