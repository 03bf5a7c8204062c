#include "internal/assignmentrules/handler.hpp"

#include "internal/auth/auth.hpp"

namespace zorv::assignmentrules {

namespace {

using platform::Request;
using platform::ResponseWriter;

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

template <class T>
bool decode(ResponseWriter& w, Request& r, T& v) {
  try {
    platform::DecodeJSON(r, v);
    return true;
  } catch (const platform::Error&) {
    platform::WriteError(w, 400, "invalid request body");
    return false;
  }
}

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

void writeError(ResponseWriter& w, const Request& r, const std::exception& err) {
  const auto* e = dynamic_cast<const platform::Error*>(&err);
  if (!e) return platform::WriteInternalError(w, r, err);
  if (const auto* c = e->Payload<ConflictError>()) {
    return platform::WriteVersionConflict(w, c->ExpectedVersion, c->CurrentVersion, c->ChangedAt);
  }
  if (e->Is(ErrNotFound) || e->Is(ErrEnvelopeNotFound)) return platform::WriteError(w, 404, e->Message());
  if (e->Is(ErrPatternRequired)) return platform::WriteError(w, 400, e->Message());
  platform::WriteInternalError(w, r, err);
}

template <class Fn>
void guarded(ResponseWriter& w, const Request& r, Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    writeError(w, r, e);
  }
}

template <class Fn>
void internalOnly(ResponseWriter& w, const Request& r, Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    platform::WriteInternalError(w, r, e);
  }
}

}  // namespace

void Handler::Mount(platform::Router& r) {
  auto bind = [this](void (Handler::*fn)(ResponseWriter&, Request&)) {
    return [this, fn](ResponseWriter& w, Request& req) { (this->*fn)(w, req); };
  };
  r.Get("/assignment-rules", bind(&Handler::list));
  r.Post("/assignment-rules", bind(&Handler::create));
  r.Put("/assignment-rules/{id}", bind(&Handler::update));
  r.Delete("/assignment-rules/{id}", bind(&Handler::remove));
  r.Get("/assignment-rules/suggestions", bind(&Handler::suggestions));
  r.Get("/assignment-rules/suggestions/for-payee", bind(&Handler::suggestionForPayee));
  r.Post("/assignment-rules/dismissals", bind(&Handler::dismiss));
}

void Handler::list(ResponseWriter& w, Request& r) {
  const auto& user = auth::UserFromContext(r);
  internalOnly(w, r, [&] { platform::WriteJSON(w, 200, svc_->List(r.ctx, user.BookID)); });
}

void Handler::create(ResponseWriter& w, Request& r) {
  const auto& user = auth::UserFromContext(r);
  ruleRequest req;
  if (!decode(w, r, req)) return;
  auto envelope = parseID(w, req.envelopeId, "invalid envelope id");
  if (!envelope) return;
  guarded(w, r, [&] { platform::WriteJSON(w, 201, svc_->Create(r.ctx, user.BookID, req.pattern, *envelope)); });
}

void Handler::update(ResponseWriter& w, Request& r) {
  const auto& user = auth::UserFromContext(r);
  auto id = ruleID(w, r);
  if (!id) return;
  ruleRequest req;
  if (!decode(w, r, req)) return;
  auto envelope = parseID(w, req.envelopeId, "invalid envelope id");
  if (!envelope) return;
  guarded(w, r, [&] {
    platform::WriteJSON(w, 200, svc_->Update(r.ctx, user.BookID, *id, req.pattern, *envelope, req.version));
  });
}

void Handler::remove(ResponseWriter& w, Request& r) {
  const auto& user = auth::UserFromContext(r);
  auto id = ruleID(w, r);
  if (!id) return;
  int32_t version = 0;
  try {
    version = platform::RequiredVersionParam(r);
  } catch (const platform::Error& e) {
    return platform::WriteError(w, 400, e.Message());
  }
  guarded(w, r, [&] {
    svc_->Delete(r.ctx, user.BookID, *id, version);
    w.WriteHeader(204);
  });
}

void Handler::suggestions(ResponseWriter& w, Request& r) {
  const auto& user = auth::UserFromContext(r);
  internalOnly(w, r, [&] { platform::WriteJSON(w, 200, svc_->Suggestions(r.ctx, user.BookID)); });
}

void Handler::suggestionForPayee(ResponseWriter& w, Request& r) {
  const auto& user = auth::UserFromContext(r);
  std::string payee = r.QueryParam("payee").value_or("");
  internalOnly(w, r, [&] {
    auto s = svc_->SuggestionForPayee(r.ctx, user.BookID, payee);
    if (!s) return platform::WriteError(w, 404, "no suggestion for this payee");
    platform::WriteJSON(w, 200, *s);
  });
}

void Handler::dismiss(ResponseWriter& w, Request& r) {
  const auto& user = auth::UserFromContext(r);
  dismissalRequest req;
  if (!decode(w, r, req)) return;
  auto envelope = parseID(w, req.envelopeId, "invalid envelope id");
  if (!envelope) return;
  if (req.payeeKey.empty()) return platform::WriteError(w, 400, "payeeKey is required");
  internalOnly(w, r, [&] {
    svc_->Dismiss(r.ctx, user.BookID, req.payeeKey, *envelope);
    w.WriteHeader(204);
  });
}

}  // namespace zorv::assignmentrules
