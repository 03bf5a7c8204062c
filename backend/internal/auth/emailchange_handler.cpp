// The e-mail change routes: GET, POST and DELETE /security/email, and the
// public POST /auth/email-changes/accept that the mailed link leads to.

#include "internal/auth/handler.hpp"
#include "internal/platform/http/routes.hpp"

namespace zorv::auth {

namespace {

struct emailChangeRequest {
  std::string newEmail;
  std::string currentPassword;
};
BOOST_DESCRIBE_STRUCT(emailChangeRequest, (), (newEmail, currentPassword))

struct outstandingEmailChangeResponse {
  std::string newEmail;
  platform::Timestamp expiresAt;
};
BOOST_DESCRIBE_STRUCT(outstandingEmailChangeResponse, (), (newEmail, expiresAt))

struct acceptEmailChangeRequest {
  std::string token;
};
BOOST_DESCRIBE_STRUCT(acceptEmailChangeRequest, (), (token))

struct acceptEmailChangeResponse {
  std::string email;
};
BOOST_DESCRIBE_STRUCT(acceptEmailChangeResponse, (), (email))

}  // namespace

void Handler::outstandingEmailChange(platform::ResponseWriter& w, platform::Request& r) const {
  std::optional<AuthenticatedUser> caller = UserFromContext(r);
  if (!caller) return platform::WriteError(w, 401, "not authenticated");
  std::optional<EmailChangeRequest> req;
  try {
    req = svc_->OutstandingEmailChange(r.ctx, *caller);
  } catch (...) {
    return writeAuthError(w, r, std::current_exception());
  }
  if (!req) return w.WriteHeader(204);
  platform::WriteJSON(w, 200, outstandingEmailChangeResponse{req->NewEmail, req->ExpiresAt});
}

void Handler::startEmailChange(platform::ResponseWriter& w, platform::Request& r) const {
  std::optional<AuthenticatedUser> caller = UserFromContext(r);
  if (!caller) return platform::WriteError(w, 401, "not authenticated");
  emailChangeRequest req;
  try {
    platform::DecodeJSON(r, req);
  } catch (...) {
    return platform::WriteError(w, 400, "invalid request body");
  }
  try {
    platform::WriteJSON(
        w, 202, svc_->RequestEmailChange(r.ctx, *caller, req.newEmail, req.currentPassword, platform::BaseURL(r)));
  } catch (...) {
    writeAuthError(w, r, std::current_exception());
  }
}

void Handler::cancelEmailChange(platform::ResponseWriter& w, platform::Request& r) const {
  std::optional<AuthenticatedUser> caller = UserFromContext(r);
  if (!caller) return platform::WriteError(w, 401, "not authenticated");
  try {
    svc_->CancelEmailChange(r.ctx, *caller);
  } catch (...) {
    return writeAuthError(w, r, std::current_exception());
  }
  w.WriteHeader(204);
}

void Handler::acceptEmailChange(platform::ResponseWriter& w, platform::Request& r) const {
  acceptEmailChangeRequest req;
  try {
    platform::DecodeJSON(r, req);
  } catch (...) {
    return platform::WriteError(w, 400, "invalid request body");
  }
  try {
    platform::WriteJSON(w, 200, acceptEmailChangeResponse{svc_->ConfirmEmailChange(r.ctx, req.token)});
  } catch (...) {
    writeAuthError(w, r, std::current_exception());
  }
}

}  // namespace zorv::auth
