#pragma once
// The OpenID Connect client of the authorization-code flow: provider
// discovery, the authorization URL, the code exchange at the token endpoint
// and the verification of the ID token (signature by one of the provider's
// published keys with an allowed algorithm, issuer, audience, expiry).
// Outbound requests go over libcurl with the peer's certificate verified.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/core/context.hpp"
#include "internal/platform/values/values.hpp"

namespace zorv::auth {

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

  // The provider's authorization URL for the client with `state` and the
  // extra parameter "nonce".
  [[nodiscard]] std::string AuthCodeURL(const std::string& state, const std::string& nonce) const;

  // Exchanges an authorization code at the token endpoint; the answer's
  // "id_token". Throws "token response missing id_token" when it has none,
  // other platform::Errors when the exchange fails.
  std::string Exchange(const platform::Context& ctx, const std::string& code) const;

  // Verifies the ID token's signature, issuer, audience and expiry at `now`.
  VerifiedIDToken Verify(const platform::Context& ctx, const std::string& idToken, platform::Timestamp now);

  // Reads sub, email and email_verified from a verified payload.
  static OIDCClaims ParseClaims(const std::string& payload);

  [[nodiscard]] const std::string& Issuer() const { return issuer_; }

 private:
  OIDCClient() = default;
  void FetchKeys(const platform::Context& ctx);

  OIDCSettings settings_;
  OIDCClientOptions options_;
  std::string issuer_;
  std::string authorizationEndpoint_;
  std::string deviceAuthorizationEndpoint_;
  std::string tokenEndpoint_;
  std::string jwksURI_;
  bool postClientSecret_ = false;  // client_secret_post instead of HTTP Basic

  std::mutex keysMu_;
  std::string keysJSON_;  // the provider's key set as last read
  std::chrono::steady_clock::time_point keysReadAt_{};
};

}  // namespace zorv::auth
