#include "internal/phonelink/handler.hpp"

#include "internal/auth/caller.hpp"
#include "internal/platform/http/routes.hpp"
#include "internal/platform/values/json.hpp"

namespace zorv::phonelink {

namespace {

struct accessRequest {
  bool access = false;
};
BOOST_DESCRIBE_STRUCT(accessRequest, (), (access))

struct renameRequest {
  std::string name;
};
BOOST_DESCRIBE_STRUCT(renameRequest, (), (name))

struct pairRequest {
  std::string code;
  std::string deviceId;
  std::string deviceName;
};
BOOST_DESCRIBE_STRUCT(pairRequest, (), (code, deviceId, deviceName))

void writeError(platform::ResponseWriter& w, const platform::Request& r, std::exception_ptr err) {
  static const platform::ErrorStatus kErrors[] = {
      {&ErrCodeInvalid, 403, {}, "pairing_code_invalid"},
      {&ErrCodeExpired, 403, {}, "pairing_code_expired"},
      {&ErrCodeUsed, 403, {}, "pairing_code_used"},
      {&ErrNoNetwork, 409, {}, "no_network"},
      {&ErrPortUnavailable, 409, {}, "port_unavailable"},
      {&ErrInvalidName, 400, {}, "invalid_name"},
      {&ErrNotFound, 404},
  };
  platform::WriteErrorFrom(w, r, std::move(err), kErrors);
}

}  // namespace

void Handler::MountDesktop(platform::Router& r) {
  platform::Routes<Handler> routes(r, *this, writeError);
  routes.Get("/phones", &Handler::status);
  routes.Put("/phones/access", &Handler::setAccess);
  routes.Post("/phones/pairing-code", &Handler::newCode);
  routes.Get("/phones/pairing-code", &Handler::codeState);
  routes.Delete("/phones/pairing-code", &Handler::cancelCode);
  routes.Patch("/phones/{id}", &Handler::rename);
  routes.Delete("/phones/{id}", &Handler::unpair);
}

void Handler::MountPairing(platform::Router& r, platform::Middleware limit) {
  platform::Router limited = limit ? r.With(limit) : r.WithList({});
  platform::Routes<Handler>(limited, *this, writeError).Post("/phone/pair", &Handler::pair);
}

void Handler::MountPhone(platform::Router& r) {
  platform::Routes<Handler>(r, *this, writeError).Post("/phone/unpair", &Handler::unpairSelf);
}

void Handler::status(platform::ResponseWriter& w, platform::Request& r) {
  platform::WriteJSON(w, 200, svc_.GetStatus(r.ctx));
}

void Handler::setAccess(platform::ResponseWriter& w, platform::Request& r) {
  const auto body = platform::DecodeBody<accessRequest>(r);
  platform::WriteJSON(w, 200, svc_.SetAccess(r.ctx, body.access));
}

void Handler::newCode(platform::ResponseWriter& w, platform::Request& r) {
  platform::WriteJSON(w, 200, svc_.NewCode(r.ctx));
}

void Handler::codeState(platform::ResponseWriter& w, platform::Request&) {
  platform::WriteJSON(w, 200, svc_.GetCodeState());
}

void Handler::cancelCode(platform::ResponseWriter& w, platform::Request&) {
  svc_.CancelCode();
  w.WriteHeader(204);
}

void Handler::rename(platform::ResponseWriter& w, platform::Request& r) {
  const platform::Uuid id = platform::PathUUID(r, "id", "invalid phone id");
  const auto body = platform::DecodeBody<renameRequest>(r);
  platform::WriteJSON(w, 200, ToJSON(svc_.Rename(r.ctx, id, body.name)));
}

void Handler::unpair(platform::ResponseWriter& w, platform::Request& r) {
  svc_.Unpair(r.ctx, platform::PathUUID(r, "id", "invalid phone id"));
  w.WriteHeader(204);
}

void Handler::pair(platform::ResponseWriter& w, platform::Request& r) {
  // Only through the phone listener: the desktop's own interface never pairs.
  if (!platform::IsViaPhone(r)) return platform::WriteError(w, 404, "not found");
  const auto body = platform::DecodeBody<pairRequest>(r);
  const platform::Uuid device = platform::ParseRequestUUID(body.deviceId, "deviceId must be a UUID");
  platform::WriteJSON(w, 200, svc_.Pair(r.ctx, body.code, device, body.deviceName));
}

void Handler::unpairSelf(platform::ResponseWriter& w, platform::Request& r) {
  const auto user = auth::UserFromContext(r);
  if (!user || !platform::IsViaPhone(r)) return platform::WriteError(w, 404, "not found");
  svc_.UnpairSession(r.ctx, user->SessionID);
  w.WriteHeader(204);
}

}  // namespace zorv::phonelink
