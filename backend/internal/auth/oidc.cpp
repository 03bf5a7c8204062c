// OpenID Connect sign-in: the authorization URL and the callback that finds,
// links or creates the local account.

#include "internal/auth/service.hpp"

namespace zorv::auth {

namespace {

inline constexpr std::string_view kProvider = "oidc";

}  // namespace

std::string Service::OIDCAuthURL(const std::string& state, const std::string& nonce) const {
  if (!cfg_->AuthOIDCEnabled || !oidc_) throw platform::Error(ErrOIDCAuthOff);
  return oidc_->AuthCodeURL(state, nonce);
}

User Service::handleOIDCCallback(const platform::Context& ctx, const std::string& code, const std::string& nonce,
                                 std::string& emailClaim) {
  if (!cfg_->AuthOIDCEnabled || !oidc_) throw platform::Error(ErrOIDCAuthOff);
  std::string idToken;
  try {
    idToken = oidc_->Exchange(ctx, code);
  } catch (const platform::Error& e) {
    if (e.Message() == "token response missing id_token") throw;
    platform::RethrowWrapped("exchange code");
  } catch (...) {
    platform::RethrowWrapped("exchange code");
  }
  VerifiedIDToken verified;
  try {
    verified = oidc_->Verify(ctx, idToken, now_());
  } catch (...) {
    platform::RethrowWrapped("verify id_token");
  }
  if (verified.Nonce != nonce) throw platform::Error::Plain("nonce mismatch");
  OIDCClaims claims;
  try {
    claims = OIDCClient::ParseClaims(verified.Payload);
  } catch (...) {
    platform::RethrowWrapped("parse claims");
  }
  emailClaim = claims.Email;

  if (std::optional<User> linked = repo_->GetOIDCIdentityUser(ctx, std::string(kProvider), claims.Subject)) {
    if (linked->Status == "disabled") {
      throw platform::Error(ErrAccountDisabled).WithPayload(*linked);
    }
    return *linked;
  }
  if (!bootstrapOpen(ctx) && !cfg_->AuthOIDCAllowSignup) throw platform::Error(ErrOIDCAccountUnknown);
  if (claims.Email.empty()) throw platform::Error::Plain("identity provider did not return an email claim");
  // An address the provider has not verified is never trusted to name or
  // claim an account.
  if (!claims.EmailVerified) throw platform::Error(ErrOIDCAccountUnknown);
  // The first-user rule is checked again where the household is made: two
  // first sign-ins at once both pass the check above.
  OIDCLink link = repo_->LinkOrCreateOIDCUser(ctx, std::string(kProvider), claims.Subject, claims.Email,
                                              claims.EmailVerified, cfg_->AuthOIDCAllowSignup);
  if (link.User.Status == "disabled") throw platform::Error(ErrAccountDisabled).WithPayload(link.User);
  return link.User;
}

User Service::HandleOIDCCallback(const platform::Context& ctx, const std::string& code, const std::string& nonce,
                                 const std::string& userAgent, const std::string& ip) {
  std::string email;
  try {
    User user = handleOIDCCallback(ctx, code, nonce, email);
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
