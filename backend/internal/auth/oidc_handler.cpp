// The OpenID Connect routes: the start, which sends the browser to the
// provider with a state and a nonce kept in short-lived cookies, and the
// callback, which checks them and signs the user in.

#include "internal/auth/cookies.hpp"
#include "internal/auth/handler.hpp"
#include "internal/auth/tokens.hpp"
#include "internal/platform/http/routes.hpp"
#include "internal/platform/ratelimit/ratelimit.hpp"

namespace zorv::auth {

namespace {

inline constexpr std::string_view OIDCStateCookie = "zorv_oidc_state";
inline constexpr std::string_view OIDCNonceCookie = "zorv_oidc_nonce";
inline constexpr std::chrono::minutes oidcFlowTTL{5};

// Whatever keeps the provider's address from being made: sign-in through it is off.
void writeOIDCOff(platform::ResponseWriter& w, const platform::Request&, std::exception_ptr) {
  platform::WriteError(w, 501, ErrOIDCAuthOff.message);
}

}  // namespace

void Handler::oidcLogin(platform::ResponseWriter& w, platform::Request&) const {
  const std::string state = randomString(32);
  const std::string nonce = randomString(32);
  const std::string url = platform::AnswerWith(writeOIDCOff, [&] { return svc_->OIDCAuthURL(state, nonce); });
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
  const User user =
      svc_->HandleOIDCCallback(r.ctx, code, *nonce, r.headers.Get("User-Agent"), platform::clientIP(r));
  establishSession(w, r, user);
}

}  // namespace zorv::auth
