#include "internal/assignmentrules/handler.hpp"

#include <boost/describe/class.hpp>
#include <optional>
#include <string>

#include "internal/auth/caller.hpp"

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
  return auth::RequireUser(r).BookID;
}

// Parses an identifier of the body; a malformed one answers 400 with `message`.
std::optional<Uuid> parseID(ResponseWriter& w, std::string_view text, std::string_view message) {
  try {
    return platform::ParseUUIDOrThrow(text);
  } catch (const platform::Error&) {
    platform::WriteError(w, 400, message);
    return std::nullopt;
  }
}

std::optional<Uuid> ruleID(ResponseWriter& w, const Request& r) {
  try {
    return platform::URLParamUUID(r, "id");
  } catch (const platform::Error&) {
    platform::WriteError(w, 400, "invalid rule id");
    return std::nullopt;
  }
}

// A conflict carries no actor and no current record.
void writeConflict(ResponseWriter& w, const platform::Error& err) {
  const ConflictError* c = err.Payload<ConflictError>();
  if (!c) return platform::WriteVersionConflict(w, 0, 0);
  platform::WriteVersionConflict(w, c->ExpectedVersion, c->CurrentVersion, c->ChangedAt);
}

}  // namespace

void Handler::Mount(platform::Router& r) {
  auto route = [this](void (Handler::*fn)(ResponseWriter&, Request&)) {
    return [this, fn](ResponseWriter& w, Request& req) { (this->*fn)(w, req); };
  };
  r.Get("/assignment-rules", route(&Handler::list));
  r.Post("/assignment-rules", route(&Handler::create));
  r.Put("/assignment-rules/{id}", route(&Handler::update));
  r.Delete("/assignment-rules/{id}", route(&Handler::delete_));
  r.Get("/assignment-rules/suggestions", route(&Handler::suggestions));
  r.Get("/assignment-rules/suggestions/for-payee", route(&Handler::suggestionForPayee));
  r.Post("/assignment-rules/dismissals", route(&Handler::dismiss));
}

void Handler::writeError(ResponseWriter& w, const Request& r, std::exception_ptr err) {
  platform::WriteErrorFrom(w, r, std::move(err),
                           {
                               {&ErrConflict, writeConflict},
                               {&ErrNotFound, 404},
                               {&ErrEnvelopeNotFound, 404},
                               {&ErrPatternRequired, 400},
                           });
}

void Handler::list(ResponseWriter& w, Request& r) {
  try {
    platform::WriteJSON(w, 200, svc_.List(r.ctx, bookOf(r)));
  } catch (...) {
    platform::WriteInternalError(w, r, std::current_exception());
  }
}

void Handler::create(ResponseWriter& w, Request& r) {
  ruleRequest body;
  if (!platform::DecodeJSONOr400(w, r, body)) return;
  auto envelope = parseID(w, body.envelopeId, "invalid envelope id");
  if (!envelope) return;
  try {
    platform::WriteJSON(w, 201, svc_.Create(r.ctx, bookOf(r), body.pattern, *envelope));
  } catch (...) {
    writeError(w, r, std::current_exception());
  }
}

void Handler::update(ResponseWriter& w, Request& r) {
  auto id = ruleID(w, r);
  if (!id) return;
  ruleRequest body;
  if (!platform::DecodeJSONOr400(w, r, body)) return;
  auto envelope = parseID(w, body.envelopeId, "invalid envelope id");
  if (!envelope) return;
  try {
    platform::WriteJSON(w, 200, svc_.Update(r.ctx, bookOf(r), *id, body.pattern, *envelope, body.version));
  } catch (...) {
    writeError(w, r, std::current_exception());
  }
}

void Handler::delete_(ResponseWriter& w, Request& r) {
  auto id = ruleID(w, r);
  if (!id) return;
  int32_t version = 0;
  try {
    version = platform::RequiredVersionParam(r);
  } catch (const platform::Error& e) {
    return platform::WriteError(w, 400, e.Message());
  }
  try {
    svc_.Delete(r.ctx, bookOf(r), *id, version);
    w.WriteHeader(204);
  } catch (...) {
    writeError(w, r, std::current_exception());
  }
}

void Handler::suggestions(ResponseWriter& w, Request& r) {
  try {
    platform::WriteJSON(w, 200, svc_.Suggestions(r.ctx, bookOf(r)));
  } catch (...) {
    platform::WriteInternalError(w, r, std::current_exception());
  }
}

void Handler::suggestionForPayee(ResponseWriter& w, Request& r) {
  std::string payee = r.QueryParam("payee").value_or("");
  try {
    auto s = svc_.SuggestionForPayee(r.ctx, bookOf(r), payee);
    if (!s) return platform::WriteError(w, 404, "no suggestion for this payee");
    platform::WriteJSON(w, 200, *s);
  } catch (...) {
    platform::WriteInternalError(w, r, std::current_exception());
  }
}

void Handler::dismiss(ResponseWriter& w, Request& r) {
  dismissalRequest body;
  if (!platform::DecodeJSONOr400(w, r, body)) return;
  auto envelope = parseID(w, body.envelopeId, "invalid envelope id");
  if (!envelope) return;
  if (body.payeeKey.empty()) return platform::WriteError(w, 400, "payeeKey is required");
  try {
    svc_.Dismiss(r.ctx, bookOf(r), body.payeeKey, *envelope);
    w.WriteHeader(204);
  } catch (...) {
    writeError(w, r, std::current_exception());
  }
}

}  // namespace zorv::assignmentrules
