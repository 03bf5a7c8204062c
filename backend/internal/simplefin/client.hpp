#pragma once
// The client side of the SimpleFIN protocol: a setup token decodes to a claim
// URL, claiming it once gives the access URL that carries the credential, and
// the access URL fetches the accounts. Connections go only to public
// addresses unless the installation allows private ones; the credential
// travels only in the Authorization header and never across hosts.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/net/net.hpp"
#include "internal/simplefin/simplefin.hpp"

namespace zorv::simplefin {

struct ClientOptions {
  // The name look-up of the dial guard; default: the system resolver. Tests
  // put a stub here.
  std::function<std::vector<platform::IPAddress>(const std::string& host)> resolve;
  // A CA file trusted in place of the system's (a test bank's own
  // certificate). Never read from the environment.
  std::string caFile;
};

// The time limits of a claim, and of any other request with its answer's body.
inline constexpr std::chrono::seconds kClaimTimeout{30};
inline constexpr std::chrono::seconds kRequestTimeout{60};
// The most redirects one request follows.
inline constexpr int kMaxRedirects = 10;
// The most bytes of a claim answer that are read.
inline constexpr size_t kClaimBodyLimit = 4096;
// The most bytes of an account answer that are read; a longer one is cut and fails to decode.
inline constexpr size_t kFetchBodyLimit = 32 * 1024 * 1024;

class Client {
 public:
  explicit Client(bool allowPrivate, ClientOptions opts = {});

  // The claim URL a setup token names; ErrInvalidSetupToken.
  [[nodiscard]] std::string ParseSetupToken(std::string_view token) const;
  // Claims the token once: the access URL. ErrInvalidSetupToken for a URL
  // that cannot be requested, "claim setup token: ..." when no answer comes,
  // ErrTokenRejected for a refusal or an answer that is no access URL.
  [[nodiscard]] std::string Claim(const Context& ctx, const std::string& claimURL) const;
  // The accounts: "access url: ...", "reach SimpleFIN: ...", ErrUnauthorized
  // (401, 403), "SimpleFIN answered <status>", "decode SimpleFIN response: ...".
  [[nodiscard]] Payload FetchAccounts(const Context& ctx, const std::string& accessURL, const FetchOptions& o) const;

  [[nodiscard]] bool AllowPrivate() const { return allowPrivate_; }

  struct Answer {
    long status = 0;
    std::string statusLine;  // "500 Internal Server Error"
    std::string body;
  };
  // One request with its redirects (followed here, at most kMaxRedirects,
  // each hop through the guard; a hop to http needs allowPrivate; the
  // Authorization header is dropped when the host changes).
  Answer send(const Context& ctx, std::string method, std::string url, std::string authorization,
              const std::vector<std::string>& headers, size_t limit) const;

 private:
  bool allowPrivate_;
  ClientOptions opts_;
};

// Decodes a setup token: white space removed anywhere, base64 in any of the
// four usual forms, the decoded text trimmed and required to be an https URL
// with a host (http too when `allowHTTP`).
std::string parseSetupToken(std::string_view text, bool allowHTTP);

// Whether the dial guard lets an address through: false for loopback,
// private, shared, link-local, unspecified, multicast, reserved and
// documentation addresses (the icon fetcher's ranges, which include
// 100.64.0.0/10 and all of 0.0.0.0/8).
bool isPublicIP(const platform::IPAddress& a);

}  // namespace zorv::simplefin
