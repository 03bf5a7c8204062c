#pragma once
// The OpenID Connect client of the authorization-code flow: provider
// discovery, the authorization URL, the code exchange at the token endpoint
// and the verification of the ID token (signature by one of the provider's
// published keys with an allowed algorithm, issuer, audience, expiry), with
// PKCE (S256) on every authorization request and the UserInfo endpoint for
// e-mail claims the ID token leaves out. Outbound requests go over libcurl
// with the peer's certificate verified.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/core/context.hpp"
#include "internal/platform/core/error.hpp"
#include "internal/platform/values/values.hpp"

namespace zorv::auth {

// The provider's answer cannot be accepted: it refused the code, its token
// does not verify or its claims do not fit. Not this server's fault: 400.
inline const platform::ErrorCode ErrOIDCRefused{"the identity provider's answer was refused"};
// The provider did not answer, or answered with a failure of its own: 502.
inline const platform::ErrorCode ErrOIDCUnreachable{"the identity provider did not answer"};

struct OIDCClientOptions {
  // PEM certificates trusted for the provider's certificate in addition to
  // nothing else; empty: the system's roots. Set by tests that run their own
  // provider; assembly never sets it from the environment.
  std::string rootCertificatesPEM;
  std::chrono::milliseconds timeout{10'000};
};

struct OIDCSettings {
  std::string IssuerURL;
  std::string ClientID;
  std::string ClientSecret;
  std::string RedirectURL;
};

// The claims of a verified ID token that sign-in uses.
struct OIDCClaims {
  std::string Subject;
  std::string Email;
  bool EmailVerified = false;
  // Whether the claims carried `email` and `email_verified` at all.
  bool HasEmail = false;
  bool HasEmailVerified = false;
};

// What a callback brings back: the provider's code, and the nonce and PKCE
// verifier its flow started with; the token of the invitation whose page
// started it (empty: none).
struct OIDCCallback {
  std::string Code;
  std::string Nonce;
  std::string Verifier;
  std::string Invitation;
};

// The provider's error code as it may be logged and shown: its first
// kMaxOIDCErrorCode bytes, each byte outside visible ASCII (and '"', '\\')
// written as \xNN, and "..." after it when it was longer.
inline constexpr std::size_t kMaxOIDCErrorCode = 64;
std::string OIDCErrorCode(std::string_view code);

// What the token endpoint hands out for a code.
struct OIDCTokens {
  std::string IDToken;
  std::string AccessToken;  // empty when the answer has none
};

// A verified ID token: its payload and its nonce claim (empty when absent).
struct VerifiedIDToken {
  std::string Payload;
  std::string Nonce;
};

class OIDCClient {
 public:
  // Reads the provider's discovery document and its key set. Throws
  // platform::Error when either cannot be read or does not fit.
  static std::shared_ptr<OIDCClient> Discover(const platform::Context& ctx, OIDCSettings settings,
                                              OIDCClientOptions options = {});

  // The provider's authorization URL for the client with `state`, the extra
  // parameter "nonce" and the S256 challenge of the PKCE `verifier`.
  [[nodiscard]] std::string AuthCodeURL(const std::string& state, const std::string& nonce,
                                        const std::string& verifier) const;

  // Exchanges an authorization code, with the PKCE verifier, at the token
  // endpoint. Throws "token response missing id_token" when the answer has no
  // ID token, ErrOIDCRefused when the provider refuses the code and
  // ErrOIDCUnreachable when it does not answer.
  OIDCTokens Exchange(const platform::Context& ctx, const std::string& code, const std::string& verifier) const;

  // Verifies the ID token's signature, issuer, audience and expiry at `now`.
  // A key id it does not know has the key set read again first (at most
  // every kKeysRefreshEvery). Throws ErrOIDCRefused when the token does not verify.
  VerifiedIDToken Verify(const platform::Context& ctx, const std::string& idToken, platform::Timestamp now);

  // Takes the e-mail address and its `email_verified` from one answer: the ID
  // token's when it carries `email_verified` (nothing is read then), else the
  // UserInfo endpoint's, read with the access token, whose `sub` must be the
  // token's and which counts only when it names the token's address or the
  // token names none. Throws ErrOIDCRefused when the two name different
  // addresses. Does nothing without a UserInfo endpoint or access token.
  void CompleteClaims(const platform::Context& ctx, const std::string& accessToken, OIDCClaims& claims) const;

  // Reads sub, email and email_verified from a verified payload (or a UserInfo
  // answer). `email_verified` may be a boolean or the text "true" or "false".
  static OIDCClaims ParseClaims(const std::string& payload);

  // The S256 PKCE challenge of a verifier.
  static std::string CodeChallenge(const std::string& verifier);

  // The key set is read again for an unknown key id at most this often.
  static constexpr std::chrono::seconds kKeysRefreshEvery{10};

  [[nodiscard]] const std::string& Issuer() const { return issuer_; }

 private:
  OIDCClient() = default;
  void FetchKeys(const platform::Context& ctx);
  VerifiedIDToken verify(const platform::Context& ctx, const std::string& idToken, platform::Timestamp now);

  OIDCSettings settings_;
  OIDCClientOptions options_;
  std::string issuer_;
  std::string authorizationEndpoint_;
  std::string deviceAuthorizationEndpoint_;
  std::string tokenEndpoint_;
  std::string jwksURI_;
  std::string userinfoEndpoint_;
  bool postClientSecret_ = false;  // client_secret_post instead of HTTP Basic

  std::mutex keysMu_;
  std::string keysJSON_;  // the provider's key set as last read
  // When an unknown key id last had the key set read again; empty: never.
  std::optional<std::chrono::steady_clock::time_point> keysRefreshedAt_;
};

}  // namespace zorv::auth
