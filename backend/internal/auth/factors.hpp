#pragma once
// Second factors, recovery codes, remembered browsers and e-mail changes: the
// records the service hands to the handlers, and the small rules on codes and
// addresses they share.

#include <boost/describe/class.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/auth/repository.hpp"
#include "internal/platform/core/error.hpp"
#include "internal/platform/values/json_rules.hpp"
#include "internal/platform/values/values.hpp"

namespace zorv::auth {

// Recovery codes given out with the first factor, each drawn from this many random bytes.
inline constexpr int recoveryCodeCount = 10;
inline constexpr int recoveryCodeBytes = 7;
// Random bytes of a remembered browser's token.
inline constexpr int rememberTokenBytes = 32;
// The issuer named in the authenticator app.
inline constexpr std::string_view totpIssuer = "Zorvane";
// The purpose under which authenticator secrets are sealed.
inline constexpr std::string_view totpPurpose = "totp";
// Entries of the two sign-in history lists.
inline constexpr int32_t signinHistoryMine = 50;
inline constexpr int32_t signinHistoryHousehold = 200;
// How long an e-mail change link works.
inline constexpr std::chrono::hours emailChangeTTL{1};

// A confirmation mail went out a moment ago; carried as the payload of an
// Error(ErrTooSoon) whose text names the whole seconds to wait.
inline const platform::ErrorCode ErrTooSoon{"a confirmation was just sent", "TooSoonError"};
struct TooSoon {
  std::chrono::microseconds RetryAfter{};
};
// "a confirmation was just sent; try again in %d seconds", the wait rounded
// to whole seconds and at least 1.
platform::Error TooSoonError(std::chrono::microseconds retryAfter);

// The wrong codes still allowed, carried by the ErrCodeInvalid of the code step.
struct TriesLeft {
  int Count = 0;
};
// The wait before another sign-in code may be mailed, carried by ErrResendTooSoon.
struct ResendWait {
  std::chrono::microseconds Wait{};
};

// GET /security/factors.
struct FactorState {
  bool TOTP = false;
  bool Email = false;
  bool EmailAvailable = false;
  int64_t RecoveryCodesLeft = 0;
  bool Required = false;
  bool TOTPNeedsReenrolment = false;
};
BOOST_DESCRIBE_STRUCT(FactorState, (), (TOTP, Email, EmailAvailable, RecoveryCodesLeft, Required, TOTPNeedsReenrolment))
ZORV_JSON_RULES(FactorState, platform::json::Rename("TOTP", "totp"), platform::json::Rename("Email", "email"),
                platform::json::Rename("EmailAvailable", "emailAvailable"),
                platform::json::Rename("RecoveryCodesLeft", "recoveryCodesLeft"),
                platform::json::Rename("Required", "required"),
                platform::json::Rename("TOTPNeedsReenrolment", "totpNeedsReenrolment", platform::json::Empty::kOmit))
ZORV_JSON_CODEC(FactorState);

// An authenticator enrolment begun: the secret to type in, and the link of its QR code.
struct TOTPEnrolment {
  std::string Secret;
  std::string URI;
};

// A code step passed.
struct SecondFactorResult {
  auth::User User;
  std::string RememberToken;  // empty unless the browser asked to be remembered
  platform::Timestamp RememberExpires;
};

// POST /security/email.
struct EmailChangeResult {
  std::string NewEmail;
  platform::Timestamp ExpiresAt;
  bool EmailSent = false;
  std::string EmailError;
};
BOOST_DESCRIBE_STRUCT(EmailChangeResult, (), (NewEmail, ExpiresAt, EmailSent, EmailError))
ZORV_JSON_RULES(EmailChangeResult, platform::json::Rename("NewEmail", "newEmail"),
                platform::json::Rename("ExpiresAt", "expiresAt"), platform::json::Rename("EmailSent", "emailSent"),
                platform::json::Rename("EmailError", "emailError", platform::json::Empty::kOmit))
ZORV_JSON_CODEC(EmailChangeResult);

// One entry of the household's sign-in history.
struct HouseholdSigninResponse {
  platform::Timestamp at;
  std::string outcome;
  std::string emailGiven;
  std::string userId;
  std::string ip;
  std::string userAgent;
};
BOOST_DESCRIBE_STRUCT(HouseholdSigninResponse, (), (at, outcome, emailGiven, userId, ip, userAgent))
ZORV_JSON_RULES(HouseholdSigninResponse, platform::json::OmitEmpty("userId"), platform::json::OmitEmpty("ip"),
                platform::json::OmitEmpty("userAgent"))
ZORV_JSON_CODEC(HouseholdSigninResponse);

std::vector<HouseholdSigninResponse> HouseholdSigninResponses(const std::vector<SigninAttempt>& attempts);

// Ten new recovery codes: five characters of a to z and 2 to 7, "-", five more.
// Throws "generate recovery code: ...".
std::vector<std::string> newRecoveryCodes();
// "r." and 32 random bytes in unpadded upper-case Base32. Throws "generate token: ...".
std::string newRememberToken();

// Surrounding white space removed, then lower case.
std::string normalizeEmail(std::string_view address);
// Exactly one address, written bare: no display name, angle brackets,
// comment or surrounding white space.
bool isBareAddress(std::string_view text);
// The normalised text is a bare address.
bool validEmail(std::string_view address);

// The mail that confirms a new address, and the notice to the old one.
std::string emailChangeConfirmBody(std::string_view link, std::chrono::minutes lifetime);
std::string emailChangeNoticeBody(std::string_view newEmail);

}  // namespace zorv::auth
