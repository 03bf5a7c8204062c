/*
 * Turns GET requests for the three activity reports into service calls and writes the rows back as
 * JSON with status 200. The book comes from the signed-in user, not from the query string. Dates
 * and bucket go on as raw text; the report errors a call throws end up in writeError, which gives
 * them their HTTP status.
 */
#include "internal/reports/handler.hpp"

#include <optional>
#include <string>

#include "internal/auth/caller.hpp"
#include "internal/platform/http/routes.hpp"
#include "internal/platform/values/json.hpp"

namespace zorv::reports {

namespace {

Uuid bookOf(const platform::Request& r) {
  return auth::RequireUser(r).BookID;
}

// A missing parameter and an empty one look the same from here on: by-envelope without `to` passes
// "" on and ends as a 400 for the date range.
std::string query(const platform::Request& r, std::string_view name) { return r.QueryParam(name).value_or(""); }

}  // namespace

void Handler::Mount(platform::Router& r) {
  platform::Routes<Handler> routes(r, *this, &Handler::writeError);
  routes.Get("/reports/by-account", &Handler::byAccount);
  routes.Get("/reports/by-envelope", &Handler::byEnvelope);
  routes.Get("/reports/envelope-activity", &Handler::envelopeActivityByBucket);
}

void Handler::writeError(platform::ResponseWriter& w, const platform::Request& r, std::exception_ptr err) {
  platform::WriteErrorFrom(w, r, std::move(err),
                           {
                               {&ErrEnvelopeNotFound, 404},
                               {&ErrInvalidDateRange, 400},
                               {&ErrInvalidBucket, 400},
                           });
}

void Handler::byAccount(platform::ResponseWriter& w, platform::Request& r) {
  platform::WriteJSON(w, 200, svc_.ByAccount(r.ctx, bookOf(r), query(r, "from"), query(r, "to")));
}

void Handler::byEnvelope(platform::ResponseWriter& w, platform::Request& r) {
  platform::WriteJSON(w, 200, svc_.ByEnvelope(r.ctx, bookOf(r), query(r, "from"), query(r, "to")));
}

void Handler::envelopeActivityByBucket(platform::ResponseWriter& w, platform::Request& r) {
  const std::string from = query(r, "from"), to = query(r, "to"), bucket = query(r, "bucket");
  const std::string ids = query(r, "envelopeIds");
  // A non-empty envelopeIds wins, and envelopeId is then not read.
  if (!ids.empty()) {
    const auto envelopes = platform::ParseRequestUUIDList(ids, "invalid envelopeIds");
    return platform::WriteJSON(w, 200, svc_.EnvelopesActivityByBucket(r.ctx, bookOf(r), envelopes, from, to, bucket));
  }
  std::optional<Uuid> envelope;
  // The try covers the parse alone, so errors thrown by the service still reach writeError.
  try {
    envelope = platform::ParseOptionalUUID(r.QueryParam("envelopeId"));
  } catch (const platform::Error&) {
    return platform::WriteError(w, 400, "invalid envelopeId");
  }
  platform::WriteJSON(w, 200, svc_.EnvelopeActivityByBucket(r.ctx, bookOf(r), envelope, from, to, bucket));
}

}  // namespace zorv::reports
