/*
 * Turns HTTP requests for feedback preferences, kept crash reports and the log excerpt into calls
 * on the service, and writes the results as JSON. Mount binds the paths to the methods and hands
 * over writeErr, so the methods catch nothing themselves: what decoding, the user check or the
 * service throws is answered there. The methods keep no state between requests and share only the
 * service reference.
 */
#include "internal/feedback/handler.hpp"

#include <boost/describe/class.hpp>
#include <string>

#include "internal/auth/caller.hpp"
#include "internal/platform/http/routes.hpp"
#include "internal/platform/values/json.hpp"

namespace zorv::feedback {

namespace {

using platform::Request;
using platform::ResponseWriter;

// The body of POST /feedback/sent-crashes.
struct sentCrashRequest {
  std::string eventId;
  std::string body;
};
// DecodeBody relies on this description to match JSON keys to members, so a member left out of it
// could not be filled from a request.
BOOST_DESCRIBE_STRUCT(sentCrashRequest, (), (eventId, body))

}  // namespace

void Handler::Mount(platform::Router& r) {
  platform::Routes<Handler> routes(r, *this, &Handler::writeErr);
  routes.Get("/feedback/preferences", &Handler::getPreferences);
  routes.Put("/feedback/preferences", &Handler::putPreferences);
  routes.Get("/feedback/sent-crashes", &Handler::listSentCrashes);
  routes.Post("/feedback/sent-crashes", &Handler::keepSentCrash);
  routes.Get("/feedback/log-excerpt", &Handler::logExcerpt);
}

void Handler::writeErr(ResponseWriter& w, const Request& r, std::exception_ptr err) {
  // The table picks the status by error code. The conflict entry also carries a code string, so a
  // client can recognise it without comparing the message text.
  platform::WriteErrorFrom(w, r, std::move(err),
                           {
                               {&ErrAdminOnly, 403},
                               {&ErrSetByOperator, 409, {}, "set_by_operator"},
                               {&ErrInvalidCopy, 400},
                           });
}

void Handler::getPreferences(ResponseWriter& w, Request& r) {
  platform::WriteJSON(w, 200, svc_.GetPreferences(r.ctx, auth::RequireUser(r)));
}

void Handler::putPreferences(ResponseWriter& w, Request& r) {
  auto in = platform::DecodeBody<PreferencesInput>(r);
  platform::WriteJSON(w, 200, svc_.SetPreferences(r.ctx, in, auth::RequireUser(r)));
}

void Handler::listSentCrashes(ResponseWriter& w, Request& r) {
  platform::WriteJSON(w, 200, svc_.SentCrashes(r.ctx, auth::RequireUser(r)));
}

void Handler::keepSentCrash(ResponseWriter& w, Request& r) {
  auto in = platform::DecodeBody<sentCrashRequest>(r);
  svc_.KeepSentCrash(r.ctx, in.eventId, in.body, auth::RequireUser(r));
  w.WriteHeader(204);
}

void Handler::logExcerpt(ResponseWriter& w, Request& r) {
  platform::WriteJSON(w, 200, svc_.GetLogExcerpt(auth::RequireUser(r)));
}

}  // namespace zorv::feedback
