#pragma once
// Pending second-step sign-ins, kept in memory only: a member who has a
// second factor is not signed in by the password alone; the browser holds a
// signed reference to the waiting sign-in in the cookie zorv_pending, and a
// restart forgets every waiting sign-in. The same store keeps each member's
// one second-factor enrolment in progress. Also the one-time e-mail codes.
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
// How long a second-factor enrolment waits for its confirmation.
inline constexpr std::chrono::minutes enrolmentTTL{10};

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

// One member's second-factor enrolment in progress.
struct PendingEnrolment {
  std::string Kind;      // "totp" or "email"
  std::string Secret;    // "totp": the new authenticator secret, in the clear until confirmed
  std::string CodeHash;  // "email": the hash of the mailed code
  platform::Timestamp Expires;
  // Guarded by the store's mutex:
  int Tries = 0;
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
  // The hash of the last mailed code and when it went out (empty and zero
  // while none was sent).
  std::pair<std::string, platform::Timestamp> EmailCode(const PendingSignin& p);

  // The waiting sign-in a cookie value names. Throws ErrPendingInvalid for a
  // value that is malformed, badly signed or names no record of its member,
  // ErrCodeExpired (forgetting the record) once its expiry has passed.
  std::shared_ptr<PendingSignin> Lookup(std::string_view cookie);
  // Forgets a waiting sign-in; an unknown nonce is ignored.
  void Remove(std::string_view nonce);
  // Ends the waiting sign-in `p` when it is still waiting: true for the one
  // caller that ends it, so a code sent twice at once opens one session.
  bool Finish(const PendingSignin& p);
  // Counts one wrong code and returns the wrong codes still allowed; at 0
  // (`mostTries` wrong codes) the record is gone.
  int Fail(PendingSignin& p, int mostTries);

  // Stores the member's enrolment in progress, replacing any earlier one.
  void SetEnrolment(const platform::Uuid& userID, PendingEnrolment e);
  // The member's enrolment of `kind`. Throws ErrNoEnrolment when there is
  // none of that kind, ErrCodeExpired (forgetting it) once it has expired.
  std::shared_ptr<PendingEnrolment> Enrolment(const platform::Uuid& userID, std::string_view kind);
  // Counts one wrong enrolment code: true while fewer than `mostTries` wrong
  // codes were given; at the limit the enrolment goes and the answer is false.
  bool FailEnrolment(const platform::Uuid& userID, PendingEnrolment& e, int mostTries);
  void ClearEnrolment(const platform::Uuid& userID);

  [[nodiscard]] std::string Sign(const platform::Uuid& userID, std::string_view nonce, platform::Timestamp expires) const;

 private:
  void SweepLocked(platform::Timestamp now);

  std::string key_;
  Clock now_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<PendingSignin>, std::less<>> signins_;
  std::map<platform::Uuid, std::shared_ptr<PendingEnrolment>> enrolments_;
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
