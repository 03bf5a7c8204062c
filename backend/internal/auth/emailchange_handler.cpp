// The e-mail change routes: GET, POST and DELETE /security/email, and the
// public POST /auth/email-changes/accept that the mailed link leads to.

#include "internal/auth/bodies.hpp"
#include "internal/auth/handler.hpp"
#include "internal/platform/http/routes.hpp"

namespace zorv::auth {

// Answers 204 when no change is waiting, so the client need not read a body to tell.
void Handler::outstandingEmailChange(platform::ResponseWriter& w, platform::Request& r) const {
  const std::optional<EmailChangeRequest> req = svc_->OutstandingEmailChange(r.ctx, signedInCaller(r));
  if (!req) return w.WriteHeader(204);
  platform::WriteJSON(w, 200, outstandingEmailChangeResponse{req->NewEmail, req->ExpiresAt});
}

// The answer is 202 because the address moves only once the link is opened. A confirmation mail
// that failed also gets 202, and the result in the body says so. The base URL of this request
// becomes the start of the mailed link.
void Handler::startEmailChange(platform::ResponseWriter& w, platform::Request& r) const {
  const AuthenticatedUser caller = signedInCaller(r);
  const auto req = platform::DecodeBody<emailChangeRequest>(r);
  platform::WriteJSON(
      w, 202, svc_->RequestEmailChange(r.ctx, caller, req.newEmail, req.currentPassword, platform::BaseURL(r)));
}

void Handler::cancelEmailChange(platform::ResponseWriter& w, platform::Request& r) const {
  svc_->CancelEmailChange(r.ctx, signedInCaller(r));
  w.WriteHeader(204);
}

// No signed-in caller is asked for: the token alone finds the request and its account, so the link
// also works in a browser without a session.
void Handler::acceptEmailChange(platform::ResponseWriter& w, platform::Request& r) const {
  const auto req = platform::DecodeBody<acceptEmailChangeRequest>(r);
  platform::WriteJSON(w, 200, acceptEmailChangeResponse{svc_->ConfirmEmailChange(r.ctx, req.token)});
}

}  // namespace zorv::auth
