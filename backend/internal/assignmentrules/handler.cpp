/*
 * Turns HTTP requests under /assignment-rules into calls on the rule service and writes the
 * results as JSON. A handler first parses the ids, version and body it needs, then calls the
 * service with the book of the signed-in caller, so a request has no way to name another book.
 * Failures from parsing and from the service leave the handlers as exceptions. Mount ties the
 * routes to the handlers and names the function that turns those exceptions into answers.
 */
#include "internal/assignmentrules/handler.hpp"

#include <boost/describe/class.hpp>
#include <optional>
#include <string>

#include "internal/auth/caller.hpp"
#include "internal/platform/http/routes.hpp"
#include "internal/platform/values/json.hpp"

namespace zorv::assignmentrules {

namespace {

using platform::Request;
using platform::ResponseWriter;

// The body of rule create and update.
struct ruleRequest {
  std::string pattern;
  std::string envelopeId;
  int32_t version = 0;  // ignored by create
};
BOOST_DESCRIBE_STRUCT(ruleRequest, (), (pattern, envelopeId, version))

struct dismissalRequest {
  std::string payeeKey;
  std::string envelopeId;
};
BOOST_DESCRIBE_STRUCT(dismissalRequest, (), (payeeKey, envelopeId))

// The book of every operation: the caller's active book.
Uuid bookOf(const Request& r) {
  // Reads the book from the session's user, so each handler that passes it on depends on a
  // signed-in caller.
  return auth::RequireUser(r).BookID;
}

}  // namespace

// The three GET routes name WriteInternalError as their own error writer, since none of the mapped
// rule errors is meant for a plain read. The writing routes use writeError, given once to Routes.
void Handler::Mount(platform::Router& r) {
  platform::Routes<Handler> routes(r, *this, &Handler::writeError);
  routes.Get("/assignment-rules", &Handler::list, platform::WriteInternalError);
  routes.Post("/assignment-rules", &Handler::create);
  routes.Put("/assignment-rules/{id}", &Handler::update);
  routes.Delete("/assignment-rules/{id}", &Handler::delete_);
  routes.Get("/assignment-rules/suggestions", &Handler::suggestions, platform::WriteInternalError);
  routes.Get("/assignment-rules/suggestions/for-payee", &Handler::suggestionForPayee, platform::WriteInternalError);
  routes.Post("/assignment-rules/dismissals", &Handler::dismiss);
}

// Pairs error codes with answers. ErrConflict needs a writer of its own because its ConflictError
// payload, the versions and the time of change, goes into the body; the others need only a status.
void Handler::writeError(ResponseWriter& w, const Request& r, std::exception_ptr err) {
  platform::WriteErrorFrom(w, r, std::move(err),
                           {
                               {&ErrConflict, platform::WriteConflictOf<ConflictError>},
                               {&ErrNotFound, 404},
                               {&ErrEnvelopeNotFound, 404},
                               {&ErrPatternRequired, 400},
                           });
}

void Handler::list(ResponseWriter& w, Request& r) { platform::WriteJSON(w, 200, svc_.List(r.ctx, bookOf(r))); }

void Handler::create(ResponseWriter& w, Request& r) {
  auto body = platform::DecodeBody<ruleRequest>(r);
  const Uuid envelope = platform::ParseRequestUUID(body.envelopeId, "invalid envelope id");
  platform::WriteJSON(w, 201, svc_.Create(r.ctx, bookOf(r), body.pattern, envelope));
}

void Handler::update(ResponseWriter& w, Request& r) {
  // The path id is parsed before the body, so a bad rule id is reported even when the body is bad
  // too.
  const Uuid id = platform::PathUUID(r, "id", "invalid rule id");
  auto body = platform::DecodeBody<ruleRequest>(r);
  const Uuid envelope = platform::ParseRequestUUID(body.envelopeId, "invalid envelope id");
  platform::WriteJSON(w, 200, svc_.Update(r.ctx, bookOf(r), id, body.pattern, envelope, body.version));
}

void Handler::delete_(ResponseWriter& w, Request& r) {
  const Uuid id = platform::PathUUID(r, "id", "invalid rule id");
  // A delete carries its expected version in the query string, as in "?version=2", not in a body.
  const int32_t version = platform::VersionParam(r);
  svc_.Delete(r.ctx, bookOf(r), id, version);
  w.WriteHeader(204);
}

void Handler::suggestions(ResponseWriter& w, Request& r) {
  platform::WriteJSON(w, 200, svc_.Suggestions(r.ctx, bookOf(r)));
}

void Handler::suggestionForPayee(ResponseWriter& w, Request& r) {
  // A missing parameter becomes an empty payee, for which the service returns nothing, so it ends
  // in the same 404 as an unknown payee.
  std::string payee = r.QueryParam("payee").value_or("");
  auto s = svc_.SuggestionForPayee(r.ctx, bookOf(r), payee);
  if (!s) return platform::WriteError(w, 404, "no suggestion for this payee");
  platform::WriteJSON(w, 200, *s);
}

void Handler::dismiss(ResponseWriter& w, Request& r) {
  auto body = platform::DecodeBody<dismissalRequest>(r);
  // Parsed before the payeeKey check, so when both are bad the answer names the envelope id.
  const Uuid envelope = platform::ParseRequestUUID(body.envelopeId, "invalid envelope id");
  if (body.payeeKey.empty()) return platform::WriteError(w, 400, "payeeKey is required");
  svc_.Dismiss(r.ctx, bookOf(r), body.payeeKey, envelope);
  w.WriteHeader(204);
}

}  // namespace zorv::assignmentrules
