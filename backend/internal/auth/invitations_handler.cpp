// The public invitation routes: look-up of a link and its acceptance.

#include "internal/auth/cookies.hpp"
#include "internal/auth/handler.hpp"
#include "internal/platform/http/routes.hpp"

namespace zorv::auth {

namespace {

struct acceptInvitationRequest {
  std::string token;
  std::string password;
};
BOOST_DESCRIBE_STRUCT(acceptInvitationRequest, (), (token, password))

struct invitationEmailResponse {
  std::string email;
};
BOOST_DESCRIBE_STRUCT(invitationEmailResponse, (), (email))

void writeInvitationInvalid(platform::ResponseWriter& w) { platform::WriteError(w, 404, ErrInvitationInvalid.message); }

}  // namespace

void Handler::lookupInvitation(platform::ResponseWriter& w, platform::Request& r) const {
  Invitation inv;
  try {
    inv = svc_->LookupInvitation(r.ctx, r.URLParam("token"));
  } catch (...) {
    return writeInvitationInvalid(w);
  }
  platform::WriteJSON(w, 200, invitationEmailResponse{inv.Email});
}

void Handler::acceptInvitation(platform::ResponseWriter& w, platform::Request& r) const {
  acceptInvitationRequest req;
  try {
    platform::DecodeJSON(r, req);
  } catch (...) {
    return platform::WriteError(w, 400, "invalid request body");
  }
  User user;
  try {
    user = svc_->AcceptInvitation(r.ctx, req.token, req.password);
  } catch (const platform::Error& e) {
    if (e.Is(ErrInvitationInvalid)) return writeInvitationInvalid(w);
    return writeAuthError(w, r, std::current_exception());
  } catch (...) {
    return writeAuthError(w, r, std::current_exception());
  }
  // The browser may still hold another member's session: it ends here.
  if (auto token = CookieValue(r, SessionCookie)) {
    try {
      svc_->DeleteSession(r.ctx, *token);
    } catch (...) {
      // The new session replaces the cookie either way.
    }
  }
  establishSession(w, r, user);
}

}  // namespace zorv::auth
