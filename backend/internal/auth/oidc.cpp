// OpenID Connect sign-in: the authorization URL and the callback that finds,
// links or creates the local account.

#include "internal/auth/service.hpp"

namespace zorv::auth {

namespace {

inline constexpr std::string_view kProvider = "oidc";

}  // namespace

namespace {

// A failure of one step of the callback, with the step's words in front. The
// provider's refusals keep their code, so that they are answered as such,
// and show the words with the step's.
[[noreturn]] void RethrowStep(std::string_view step) {
  platform::Error e = platform::Error::FromCurrent(std::current_exception());
  for (const platform::ErrorCode* code : {&ErrOIDCRefused, &ErrOIDCUnreachable}) {
    if (e.Is(*code)) throw platform::Error(*code, std::string(step) + ": " + e.Message());
  }
  throw std::move(e).Wrap(step);
}

}  // namespace

std::string Service::OIDCAuthURL(const std::string& state, const std::string& nonce,
                                 const std::string& verifier) const {
  if (!cfg_->AuthOIDCEnabled || !oidc_) throw platform::Error(ErrOIDCAuthOff);
  return oidc_->AuthCodeURL(state, nonce, verifier);
}

User Service::handleOIDCCallback(const platform::Context& ctx, const OIDCCallback& callback,
                                 std::string& emailClaim) {
  if (!cfg_->AuthOIDCEnabled || !oidc_) throw platform::Error(ErrOIDCAuthOff);
  OIDCTokens tokens;
  try {
    tokens = oidc_->Exchange(ctx, callback.Code, callback.Verifier);
  } catch (const platform::Error& e) {
    if (e.OwnMessage() == "token response missing id_token") throw;
    RethrowStep("exchange code");
  } catch (...) {
    RethrowStep("exchange code");
  }
  VerifiedIDToken verified;
  try {
    verified = oidc_->Verify(ctx, tokens.IDToken, now_());
  } catch (...) {
    RethrowStep("verify id_token");
  }
  if (verified.Nonce != callback.Nonce) throw platform::Error(ErrOIDCRefused, "nonce mismatch");
  OIDCClaims claims;
  try {
    claims = OIDCClient::ParseClaims(verified.Payload);
    oidc_->CompleteClaims(ctx, tokens.AccessToken, claims);
  } catch (...) {
    RethrowStep("parse claims");
  }
  emailClaim = claims.Email;

  if (std::optional<User> linked = repo_->GetOIDCIdentityUser(ctx, std::string(kProvider), claims.Subject)) {
    if (linked->Status == "disabled") {
      throw platform::Error(ErrAccountDisabled).WithPayload(*linked);
    }
    return *linked;
  }
  // Without passwords an invitation can only be taken up through sign-on;
  // with them, the invitation's page sets a password and sign-on keeps to
  // its own rules.
  if (!callback.Invitation.empty() && !cfg_->AuthPasswordEnabled) {
    return acceptInvitationByOIDC(ctx, callback.Invitation, claims);
  }
  if (!bootstrapOpen(ctx) && !cfg_->AuthOIDCAllowSignup) {
    throw platform::Error(ErrOIDCAccountUnknown).Wrap("identity not linked and sign-up is off");
  }
  if (claims.Email.empty()) {
    throw platform::Error(ErrOIDCRefused, "identity provider did not return an email claim");
  }
  // An address the provider has not verified is never trusted to name or
  // claim an account.
  if (!claims.EmailVerified) throw platform::Error(ErrOIDCAccountUnknown).Wrap("email address not verified");
  // The first-user rule is checked again where the household is made: two
  // first sign-ins at once both pass the check above.
  OIDCLink link = repo_->LinkOrCreateOIDCUser(ctx, std::string(kProvider), claims.Subject, claims.Email,
                                              claims.EmailVerified, cfg_->AuthOIDCAllowSignup);
  if (link.User.Status == "disabled") throw platform::Error(ErrAccountDisabled).WithPayload(link.User);
  return link.User;
}

User Service::acceptInvitationByOIDC(const platform::Context& ctx, const std::string& token, const OIDCClaims& claims) {
  Invitation inv;
  try {
    inv = LookupInvitation(ctx, token);
  } catch (const platform::Error& e) {
    throw e.Wrap("invitation");
  }
  // The administrator invited an address: only the person the provider
  // vouches for under exactly that address takes the invitation up.
  // The refusal tells the invitee the address to sign on with, as the
  // invitation's page shows it to whoever holds the link.
  if (!claims.EmailVerified) {
    throw platform::Error(ErrInvitationUnverified).WithPayload(InvitedAddress{inv.Email}).Wrap("invitation");
  }
  if (claims.Email != inv.Email) {
    throw platform::Error(ErrInvitationOtherAddress).WithPayload(InvitedAddress{inv.Email}).Wrap("invitation");
  }
  User user =
      repo_->ActivateInvitedUserByOIDC(ctx, inv.ID, inv.UserID, std::string(kProvider), claims.Subject, claims.Email);
  if (user.Status == "disabled") throw platform::Error(ErrAccountDisabled).WithPayload(user);
  return user;
}

User Service::HandleOIDCCallback(const platform::Context& ctx, const OIDCCallback& callback,
                                 const std::string& userAgent, const std::string& ip) {
  std::string email;
  try {
    User user = handleOIDCCallback(ctx, callback, email);
    recordAttempt(ctx, &user, email, "oidc_ok", ip, userAgent);
    return user;
  } catch (...) {
    platform::Error e = platform::Error::FromCurrent(std::current_exception());
    if (e.Is(ErrOIDCAuthOff)) throw e;
    if (e.Is(ErrAccountDisabled)) {
      const User* who = e.Payload<User>();
      recordAttempt(ctx, who, email, "signin_refused_disabled", ip, userAgent);
    } else {
      recordAttempt(ctx, nullptr, email, "oidc_failed", ip, userAgent);
    }
    throw e;
  }
}

}  // namespace zorv::auth
