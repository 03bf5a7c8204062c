// The public invitation routes: look-up of a link and its acceptance.

#include "internal/auth/bodies.hpp"
#include "internal/auth/cookies.hpp"
#include "internal/auth/handler.hpp"
#include "internal/platform/http/routes.hpp"

namespace zorv::auth {

// An invitation that cannot be used is ErrInvitationInvalid, 404 by the package's table.
void Handler::lookupInvitation(platform::ResponseWriter& w, platform::Request& r) const {
  const Invitation inv = svc_->LookupInvitation(r.ctx, r.URLParam("token"));
  platform::WriteJSON(w, 200, invitationEmailResponse{inv.Email});
}

void Handler::acceptInvitation(platform::ResponseWriter& w, platform::Request& r) const {
  const auto req = platform::DecodeBody<acceptInvitationRequest>(r);
  const User user = svc_->AcceptInvitation(r.ctx, req.token, req.password);
  endHeldSession(r);
  establishSession(w, r, user);
}

}  // namespace zorv::auth
