#pragma once
// Pending second-step sign-ins, kept in memory only: a member who has a
// second factor is not signed in by the password alone; the browser holds a
// signed reference to the waiting sign-in in the cookie zorv_pending, and a
// restart forgets every waiting sign-in. Also the one-time e-mail codes.
//
// Cookie value: base64url(payload) "." base64url(HMAC-SHA256(payload)), the
// payload being "<member id>|<nonce>|<expiry in Unix seconds>".

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/values/uuid.hpp"
#include "internal/platform/values/values.hpp"

namespace zorv::auth {

// How long a password step waits for its code.
inline constexpr std::chrono::minutes pendingTTL{10};

struct PendingSignin {
  platform::Uuid UserID;
  std::string Nonce;
  platform::Timestamp Expires;
  std::vector<std::string> Methods;
  // Guarded by the store's mutex:
  int Tries = 0;
  std::string EmailCodeHash;
  platform::Timestamp EmailSentAt;
};

class PendingStore {
 public:
  using Clock = std::function<platform::Timestamp()>;

  // The signing key comes from APP_SECRET_KEY when it is set, else from the
  // random source, once.
  PendingStore(std::string_view appSecretKey, Clock now);

  // Records a waiting sign-in; returns the cookie value and the record.
  std::pair<std::string, std::shared_ptr<PendingSignin>> Create(const platform::Uuid& userID,
                                                               std::vector<std::string> methods,
                                                               std::chrono::microseconds lifetime);
  // Sets the hash of the last mailed code and when it went out.
  void SetEmailCode(PendingSignin& p, std::string codeHash);

  [[nodiscard]] std::string Sign(const platform::Uuid& userID, std::string_view nonce, platform::Timestamp expires) const;

 private:
  void SweepLocked(platform::Timestamp now);

  std::string key_;
  Clock now_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<PendingSignin>, std::less<>> signins_;
  platform::Timestamp lastSweep_;
};

// Six decimal digits from the random source. Throws "generate code: ...".
std::string newEmailCode();
// Lower case, trimmed, spaces and hyphens removed.
std::string normaliseCode(std::string_view code);
// Unpadded base64url SHA-256 of the normalised code.
std::string hashCode(std::string_view code);
// The body of a mailed code; the lifetime is stated in whole minutes.
std::string emailCodeBody(std::string_view code, std::chrono::nanoseconds lifetime);

}  // namespace zorv::auth
