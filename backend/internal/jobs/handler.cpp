/*
 * Lets the owner of a job read its state or ask for it to stop. Both routes go through
 * owner_and_id first, which has already written the 401 or 400 when it returns nothing, so the
 * handlers then just return. The manager is asked with user and id together, so another user's job
 * gets the same 404 as an unknown one.
 */
#include "internal/jobs/handler.hpp"

#include "internal/platform/http/json_body.hpp"

namespace zorv::jobs {

void Handler::Mount(platform::Router& r) {
  r.Get("/jobs/{id}", [this](platform::ResponseWriter& w, platform::Request& req) { get(w, req); });
  r.Post("/jobs/{id}/cancel", [this](platform::ResponseWriter& w, platform::Request& req) { cancel(w, req); });
}

std::optional<std::pair<Uuid, Uuid>> Handler::owner_and_id(platform::ResponseWriter& w, platform::Request& r) {
  // An unset callback counts as nobody signed in: calling an empty std::function would throw.
  std::optional<Uuid> user = userID_ ? userID_(r) : std::nullopt;
  if (!user) {
    platform::WriteError(w, 401, "not authenticated");
    return std::nullopt;
  }
  try {
    return std::make_pair(*user, platform::URLParamUUID(r, "id"));
  } catch (const platform::Error&) {
    platform::WriteError(w, 400, "invalid job id");
    return std::nullopt;
  }
}

void Handler::get(platform::ResponseWriter& w, platform::Request& r) {
  auto ids = owner_and_id(w, r);
  if (!ids) return;
  auto job = mgr_.Get(ids->first, ids->second);
  if (!job && forgotten_) {
    try {
      job = forgotten_(r, ids->first, ids->second);
    } catch (...) {
      return platform::WriteInternalError(w, r, std::current_exception());
    }
  }
  if (!job) return platform::WriteError(w, 404, "job not found");
  platform::WriteJSON(w, 200, BodyOf(*job));
}

void Handler::cancel(platform::ResponseWriter& w, platform::Request& r) {
  auto ids = owner_and_id(w, r);
  if (!ids) return;
  if (!mgr_.Cancel(ids->first, ids->second)) return platform::WriteError(w, 404, "job not found");
  w.WriteHeader(204);
}

}  // namespace zorv::jobs
