/*
 * Binds the reminder URLs to calls on the notifications service. Each handler takes the caller
 * from the session with RequireUser, passes on the ids the service needs with the request's
 * context and writes the result as JSON; dismiss alone answers without a body. Only an undecodable
 * preferences body is caught on the way, so other exceptions leave the handler and end in
 * writeError, which Mount gives to the route table.
 */
#include "internal/notifications/handler.hpp"

#include <map>
#include <string>

#include "internal/auth/caller.hpp"
#include "internal/platform/http/routes.hpp"
#include "internal/platform/values/json.hpp"

namespace zorv::notifications {

void Handler::Mount(platform::Router& r) {
  platform::Routes<Handler> routes(r, *this, &Handler::writeError);
  routes.Get("/notifications", &Handler::list);
  routes.Get("/notifications/unread-count", &Handler::unreadCount);
  routes.Post("/notifications/dismiss-all", &Handler::dismissAll);
  // Has two segments after /notifications where dismiss-all has one, so neither pattern can match
  // the other's path.
  routes.Post("/notifications/{id}/dismiss", &Handler::dismiss);
  routes.Get("/notifications/preferences", &Handler::getPreferences);
  routes.Put("/notifications/preferences", &Handler::setPreferences);
  routes.Get("/notifications/schedule", &Handler::schedule);
  routes.Get("/notifications/deliveries", &Handler::deliveries);
}

void Handler::list(platform::ResponseWriter& w, platform::Request& r) {
  const auth::AuthenticatedUser& who = auth::RequireUser(r);
  platform::WriteJSON(w, 200, svc_.List(r.ctx, who.HouseholdID, who.ID));
}

void Handler::unreadCount(platform::ResponseWriter& w, platform::Request& r) {
  const auth::AuthenticatedUser& who = auth::RequireUser(r);
  platform::WriteJSON(w, 200, std::map<std::string, int64_t>{{"count", svc_.UnreadCount(r.ctx, who.HouseholdID, who.ID)}});
}

void Handler::dismissAll(platform::ResponseWriter& w, platform::Request& r) {
  const auth::AuthenticatedUser& who = auth::RequireUser(r);
  platform::WriteJSON(w, 200,
                      std::map<std::string, int64_t>{{"dismissed", svc_.DismissAll(r.ctx, who.HouseholdID, who.ID)}});
}

void Handler::dismiss(platform::ResponseWriter& w, platform::Request& r) {
  const Uuid id = platform::PathUUID(r, "id", "invalid notification id");
  const auth::AuthenticatedUser& who = auth::RequireUser(r);
  // The household id goes along so that another household's reminder is not found; dismissing the
  // same one twice is no error and gives 204 again.
  svc_.Dismiss(r.ctx, who.HouseholdID, who.ID, id);
  w.WriteHeader(204);
}

void Handler::getPreferences(platform::ResponseWriter& w, platform::Request& r) {
  platform::WriteJSON(w, 200, svc_.GetPreferences(r.ctx, auth::RequireUser(r).ID));
}

// The body is read leniently: members it does not declare are ignored, a
// missing member is off, a JSON null turns both off, and only the first JSON
// value of the body is read.
void Handler::setPreferences(platform::ResponseWriter& w, platform::Request& r) {
  // The optional is there for a JSON null, which decodes to no value and then falls to the default
  // input with both options off.
  std::optional<PreferencesInput> body;
  try {
    platform::json::DecodeFirstFrom(&platform::detail::ReadBodySome, &r, body, true);
  } catch (const platform::Error&) {
    // A decoding error, that of an empty body included, is replaced by one fixed 400 text, so the
    // decoder's own message does not reach the client.
    throw platform::Error(platform::ErrBadRequest, std::string(platform::ErrInvalidRequestBody.message));
  }
  platform::WriteJSON(w, 200, svc_.SetPreferences(r.ctx, auth::RequireUser(r).ID, body.value_or(PreferencesInput{})));
}

void Handler::schedule(platform::ResponseWriter& w, platform::Request& r) {
  platform::WriteJSON(w, 200, svc_.Schedule(r.ctx, auth::RequireUser(r).HouseholdID));
}

void Handler::deliveries(platform::ResponseWriter& w, platform::Request& r) {
  // Scoped by household alone, so a member also sees the e-mails sent to the others.
  platform::WriteJSON(w, 200, svc_.ListRecentAttempts(r.ctx, auth::RequireUser(r).HouseholdID));
}

void Handler::writeError(platform::ResponseWriter& w, const platform::Request& r, std::exception_ptr err) {
  platform::WriteErrorFrom(w, r, std::move(err), {{&ErrNotFound, 404}});
}

}  // namespace zorv::notifications
