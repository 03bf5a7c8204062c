// The OpenID Connect routes: the start, which sends the browser to the
// provider with a state and a nonce kept in short-lived cookies, and the
// callback, which checks them and signs the user in.

#include "internal/auth/cookies.hpp"
#include "internal/auth/handler.hpp"
#include "internal/auth/tokens.hpp"
#include "internal/platform/ratelimit/ratelimit.hpp"

namespace zorv::auth {

namespace {

inline constexpr std::string_view OIDCStateCookie = "zorv_oidc_state";
inline constexpr std::string_view OIDCNonceCookie = "zorv_oidc_nonce";
inline constexpr std::chrono::minutes oidcFlowTTL{5};

}  // namespace

void Handler::oidcLogin(platform::ResponseWriter& w, platform::Request& r) const {
  std::string state, nonce;
  try {
    state = randomString(32);
    nonce = randomString(32);
  } catch (...) {
    return platform::WriteInternalError(w, r, std::current_exception());
  }
  std::string url;
  try {
    url = svc_->OIDCAuthURL(state, nonce);
  } catch (...) {
    return platform::WriteError(w, 501, ErrOIDCAuthOff.message);
  }
  platform::Timestamp expires = svc_->Now() + std::chrono::duration_cast<std::chrono::microseconds>(oidcFlowTTL);
  SetCookie(w, OIDCStateCookie, state, secure_, expires);
  SetCookie(w, OIDCNonceCookie, nonce, secure_, expires);
  w.Header().Set("Location", url);
  w.WriteHeader(302);
}

void Handler::oidcCallback(platform::ResponseWriter& w, platform::Request& r) const {
  std::optional<std::string> state = CookieValue(r, OIDCStateCookie);
  std::optional<std::string> nonce = CookieValue(r, OIDCNonceCookie);
  std::optional<std::string> queryState = r.QueryParam("state");
  if (!state || state->empty() || !queryState || *state != *queryState || !nonce || nonce->empty()) {
    return platform::WriteError(w, 400, "invalid or expired login attempt, please try again");
  }
  ClearCookie(w, OIDCStateCookie, secure_);
  ClearCookie(w, OIDCNonceCookie, secure_);
  std::string code = r.QueryParam("code").value_or("");
  if (code.empty()) return platform::WriteError(w, 400, "missing authorization code");
  User user;
  try {
    user = svc_->HandleOIDCCallback(r.ctx, code, *nonce, r.headers.Get("User-Agent"), platform::clientIP(r));
  } catch (...) {
    return writeAuthError(w, r, std::current_exception());
  }
  establishSession(w, r, user);
}

}  // namespace zorv::auth
