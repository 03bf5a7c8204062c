// The OpenID Connect routes: the start, which sends the browser to the
// provider with a state, a nonce, a PKCE verifier and the page to come back
// to kept in short-lived cookies, and the callback, which checks them and
// signs the user in.
//
// A browser that arrives at the callback by a navigation is sent on: into the
// app when it signed in, else to the sign-in page (the set-up page while the
// installation has no user) with a code from a fixed set in the address, which
// the page turns into its own words. Other clients get JSON answers.

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "internal/auth/cookies.hpp"
#include "internal/auth/handler.hpp"
#include "internal/auth/tokens.hpp"
#include "internal/platform/http/routes.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/platform/ratelimit/ratelimit.hpp"
#include "internal/platform/text/text.hpp"
#include "internal/platform/values/encoding.hpp"

namespace zorv::auth {

namespace {

inline constexpr std::string_view OIDCStateCookie = "zorv_oidc_state";
inline constexpr std::string_view OIDCNonceCookie = "zorv_oidc_nonce";
inline constexpr std::string_view OIDCVerifierCookie = "zorv_oidc_verifier";
inline constexpr std::string_view OIDCReturnCookie = "zorv_oidc_return";
// What the page the browser is sent to adds to a refusal's fixed words: the
// provider's own words, or the address an invitation is for. Readable by the
// page's script, which clears it.
inline constexpr std::string_view OIDCErrorCookie = "zorv_oidc_error";
inline constexpr std::chrono::minutes oidcFlowTTL{5};
inline constexpr int oidcErrorSeconds = 60;
inline constexpr std::size_t maxReturnPath = 2048;
inline constexpr std::size_t maxProviderWords = 300;
// Invitation tokens are 43 characters; anything much longer is none.
inline constexpr std::size_t maxInvitationToken = 256;

// Whatever keeps the provider's address from being made: sign-in through it is off.
void writeOIDCOff(platform::ResponseWriter& w, const platform::Request&, std::exception_ptr) {
  platform::WriteError(w, 501, ErrOIDCAuthOff.message);
}

// A path of this site to come back to: it begins with one "/" and holds only
// visible ASCII without "\" (which browsers read as "/", so "/\host" would
// leave the site).
bool isReturnPath(std::string_view p) {
  if (p.empty() || p.size() > maxReturnPath || p[0] != '/' || p.starts_with("//")) return false;
  for (char c : p) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || c == '\\') return false;
  }
  return true;
}

// The weight an Accept header gives `type` ("text/html"): its own entry's q,
// else its family's ("text/*"), else "*/*"'s; 0 when none names it.
double acceptWeight(std::string_view accept, std::string_view type) {
  const std::string_view family = type.substr(0, type.find('/'));
  double exact = -1, ofFamily = -1, any = -1;
  while (!accept.empty()) {
    const size_t comma = accept.find(',');
    std::string_view item = accept.substr(0, comma);
    accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
    const size_t semi = item.find(';');
    const std::string_view media = platform::TrimASCIISpace(item.substr(0, semi));
    double q = 1;
    for (std::string_view params = semi == std::string_view::npos ? "" : item.substr(semi + 1); !params.empty();) {
      const size_t next = params.find(';');
      std::string_view param = platform::TrimASCIISpace(params.substr(0, next));
      params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
      if (param.size() > 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
        q = std::strtod(std::string(param.substr(2)).c_str(), nullptr);
      }
    }
    if (platform::EqualFoldASCII(media, type)) {
      exact = std::max(exact, q);
    } else if (media.ends_with("/*") && platform::EqualFoldASCII(media.substr(0, media.size() - 2), family)) {
      ofFamily = std::max(ofFamily, q);
    } else if (media == "*/*") {
      any = std::max(any, q);
    }
  }
  return std::max(0.0, exact >= 0 ? exact : ofFamily >= 0 ? ofFamily : any);
}

// A browser navigation, rather than a script or a client that reads JSON.
bool isNavigation(const platform::Request& r) {
  if (platform::EqualFoldASCII(r.headers.Get("Sec-Fetch-Mode"), "navigate")) return true;
  const std::string accept = r.headers.Get("Accept");
  const double html = acceptWeight(accept, "text/html");
  return html > 0 && html > acceptWeight(accept, "application/json");
}

// The provider's words, cut to a length a notice can show, as a cookie value.
std::string providerWordsCookieValue(std::string_view words) {
  std::string kept;
  for (char c : words) {
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) kept += c;
  }
  if (kept.size() > maxProviderWords) {
    size_t n = maxProviderWords;
    while (n > 0 && (static_cast<unsigned char>(kept[n]) & 0xC0) == 0x80) --n;  // not inside a character
    kept.resize(n);
  }
  return platform::PercentEscape(kept);
}

// The page a refusal of the sign-on is shown on, for an error answered `status`.
std::string_view refusalCode(const platform::Error* e, int status) {
  if (e && e->Is(ErrAccountDisabled)) return "disabled";
  if (e && e->Is(ErrInvitationOtherAddress)) return "invitation";
  if (e && e->Is(ErrInvitationUnverified)) return "invitation-unverified";
  if (e && (e->Is(ErrOIDCAccountUnknown) || e->Is(ErrInvitationInvalid))) return "unknown";
  if (e && e->Is(ErrOIDCAuthOff)) return "off";
  if (status == 502) return "unreachable";
  if (status >= 400 && status < 500) return "refused";
  return "failed";
}

// Records why a callback was refused, for whoever sets sign-on up: the
// check that failed or the provider's error code, never its words, a code,
// a token or a secret.
void logRefusal(std::string_view reason) {
  platform::DefaultLogger().Warn("single sign-on refused", {platform::StrAttr("reason", reason)});
}

// The verifier cookie carries the PKCE verifier and, after a ".", the
// invitation token a sign-on started from an invitation's page takes along.
// A changed cookie fails the PKCE check at the provider, so the token stays
// bound to the flow it was given to.
std::string verifierCookieValue(const std::string& verifier, const std::string& invitation) {
  if (invitation.empty()) return verifier;
  return verifier + "." + platform::Base64URLEncode(invitation);
}

struct VerifierCookie {
  std::string verifier;
  std::string invitation;
};

VerifierCookie parseVerifierCookie(std::string_view value) {
  const size_t dot = value.find('.');
  if (dot == std::string_view::npos) return {std::string(value), {}};
  return {std::string(value.substr(0, dot)), platform::Base64URLDecode(value.substr(dot + 1)).value_or("")};
}

}  // namespace

void Handler::oidcLogin(platform::ResponseWriter& w, platform::Request& r) const {
  const std::string state = randomString(32);
  const std::string nonce = randomString(32);
  const std::string verifier = randomString(32);
  const std::string url =
      platform::AnswerWith(writeOIDCOff, [&] { return svc_->OIDCAuthURL(state, nonce, verifier); });
  platform::Timestamp expires = svc_->Now() + std::chrono::duration_cast<std::chrono::microseconds>(oidcFlowTTL);
  SetCookie(w, OIDCStateCookie, state, secure_, expires);
  SetCookie(w, OIDCNonceCookie, nonce, secure_, expires);
  std::string invitation = r.QueryParam("invitation").value_or("");
  if (invitation.size() > maxInvitationToken) invitation.clear();
  SetCookie(w, OIDCVerifierCookie, verifierCookieValue(verifier, invitation), secure_, expires);
  if (std::optional<std::string> back = r.QueryParam("redirect"); back && isReturnPath(*back)) {
    SetCookie(w, OIDCReturnCookie, platform::Base64URLEncode(*back), secure_, expires);
  } else {
    ClearCookie(w, OIDCReturnCookie, secure_);
  }
  w.Header().Set("Location", url);
  w.WriteHeader(302);
}

void Handler::oidcCallback(platform::ResponseWriter& w, platform::Request& r) const {
  const bool page = isNavigation(r);
  // A refusal: JSON for a client, the sign-in page with `code` for a browser.
  auto refuse = [&](int status, const std::string& message, std::string_view code) {
    if (!page) return platform::WriteError(w, status, message);
    oidcRefusalPage(w, r, code);
  };

  std::optional<std::string> state = CookieValue(r, OIDCStateCookie);
  std::optional<std::string> nonce = CookieValue(r, OIDCNonceCookie);
  const VerifierCookie flow = parseVerifierCookie(CookieValue(r, OIDCVerifierCookie).value_or(""));
  std::optional<std::string> queryState = r.QueryParam("state");
  if (!state || state->empty() || !nonce || nonce->empty() || flow.verifier.empty()) {
    logRefusal("no sign-on started in this browser, or it expired");
    return refuse(400, "invalid or expired login attempt, please try again", "expired");
  }
  if (!queryState || *state != *queryState) {
    logRefusal("state does not match the sign-on started in this browser");
    return refuse(400, "invalid or expired login attempt, please try again", "expired");
  }
  std::string back = "/";
  if (std::optional<std::string> saved = CookieValue(r, OIDCReturnCookie)) {
    if (std::optional<std::string> path = platform::Base64URLDecode(*saved); path && isReturnPath(*path)) back = *path;
  }
  for (std::string_view name : {OIDCStateCookie, OIDCNonceCookie, OIDCVerifierCookie, OIDCReturnCookie}) {
    ClearCookie(w, name, secure_);
  }

  // The provider's own refusal. Its words are shown only now that the state
  // has shown the answer to be for this browser's sign-in.
  if (std::string error = r.QueryParam("error").value_or(""); !error.empty()) {
    logRefusal("the identity provider refused the sign-in: " + OIDCErrorCode(error));
    const std::string words = r.QueryParam("error_description").value_or("");
    if (page && !words.empty()) setRefusalWords(w, words);
    return refuse(400,
                  "the identity provider refused the sign-in: " + error + (words.empty() ? "" : " (" + words + ")"),
                  "provider");
  }
  std::string code = r.QueryParam("code").value_or("");
  if (code.empty()) {
    logRefusal("missing authorization code");
    return refuse(400, "missing authorization code", "refused");
  }

  const OIDCCallback callback{code, *nonce, flow.verifier, flow.invitation};
  User user;
  try {
    user = svc_->HandleOIDCCallback(r.ctx, callback, r.headers.Get("User-Agent"), platform::clientIP(r));
  } catch (...) {
    logRefusal(platform::Error::FromCurrent(std::current_exception()).Message());
    if (!page) throw;
    // Answered as a client would be, so that the failure is logged and
    // weighed the same way; the browser is then sent to the page that says so.
    const std::exception_ptr err = std::current_exception();
    platform::ResponseRecorder answer;
    const platform::Error failure = platform::Error::FromCurrent(err);
    writeAuthError(answer, r, err);
    if (const auto* invited = failure.Payload<InvitedAddress>()) setRefusalWords(w, invited->Email);
    return oidcRefusalPage(w, r, refusalCode(&failure, answer.Code()));
  }
  // An invitation taken up in a browser signed in as another member: that
  // member's session ends, as when an invitation is taken up with a password.
  if (!flow.invitation.empty()) endHeldSession(r);
  if (!page) return establishSession(w, r, user);
  try {
    openSession(w, r, user);
  } catch (const platform::AnsweredBy& a) {
    // The sign-in stood but no session could be opened.
    platform::ResponseRecorder answer;
    a.errors(answer, r, a.cause);
    return oidcRefusalPage(w, r, refusalCode(nullptr, answer.Code()));
  }
  w.Header().Set("Location", back);
  w.WriteHeader(303);
}

platform::Handler Handler::oidcSigninLimit(platform::Handler next) const {
  if (!rateLimiter_) return next;
  platform::Handler limited = rateLimiter_(next);
  return [this, next = std::move(next), limited = std::move(limited)](platform::ResponseWriter& w,
                                                                      platform::Request& r) {
    if (!isNavigation(r)) return limited(w, r);
    // A browser is sent to the sign-in page, whose words say to wait, rather
    // than shown the limiter's JSON.
    bool passed = false;
    platform::ResponseRecorder refusal;
    rateLimiter_([&passed](platform::ResponseWriter&, platform::Request&) { passed = true; })(refusal, r);
    if (passed) return next(w, r);
    logRefusal("too many sign-in attempts from this address");
    // The sign-in page sends on to the set-up page while that is needed,
    // with the code: no database read for a refused request.
    w.Header().Set("Location", "/login?sso=wait");
    w.WriteHeader(303);
  };
}

void Handler::setRefusalWords(platform::ResponseWriter& w, std::string_view words) const {
  w.Header().Add("Set-Cookie", fmt::format("{}={}; Path=/; Max-Age={}; SameSite=Lax{}", OIDCErrorCookie,
                                           providerWordsCookieValue(words), oidcErrorSeconds,
                                           secure_ ? "; Secure" : ""));
}

void Handler::oidcRefusalPage(platform::ResponseWriter& w, platform::Request& r, std::string_view code) const {
  const std::string_view page = svc_->PublicConfig(r.ctx).SetupRequired ? "/setup" : "/login";
  w.Header().Set("Location", fmt::format("{}?sso={}", page, code));
  w.WriteHeader(303);
}

}  // namespace zorv::auth
