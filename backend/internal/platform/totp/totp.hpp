#pragma once
// Authenticator-app codes (time-based one-time codes: HMAC-SHA-1, 6 digits,
// 30-second steps from the Unix epoch) and the check of new passwords against
// the built-in list of common passwords.
//
// The replay guard's state, the last accepted time step, belongs to the caller:
// it stores the step returned by a successful VerifyTOTP before the answer counts.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/core/error.hpp"

namespace zorv::platform {

// A new authenticator secret: 20 random bytes in base32 without padding (32
// upper-case characters). Throws platform::Error "generate secret: ..." when
// the random source fails.
std::string NewTOTPSecret();

// The enrolment link "otpauth://totp/<issuer>:<account>?algorithm=SHA1&digits=6
// &issuer=<issuer>&period=30&secret=<secret>", shown as a QR code and as text.
std::string TOTPURI(std::string_view issuer, std::string_view account, std::string_view secret);

// The code of `secret` (base32, any letter case, spaces ignored) for time step
// `step`, zero-padded to `digits` characters. Throws platform::Error
// "decode secret: ..." when the secret is not valid base32.
std::string TOTPCode(std::string_view secret, int64_t step, int digits);

// The whole number of 30-second periods since the Unix epoch.
int64_t TOTPStep(std::chrono::system_clock::time_point t);

struct TOTPCheck {
  int64_t step = 0;
  bool ok = false;
};

// Checks a typed code against the steps T, T-1 and T+1 of time `t`, skipping
// every step not greater than `lastStep` when one is given. On success the
// caller stores the returned step as the new last accepted step. A code of the
// wrong form, a non-matching code and an unreadable secret all answer {0, false}.
TOTPCheck VerifyTOTP(std::string_view secret, std::string_view code, std::chrono::system_clock::time_point t,
                     std::optional<int64_t> lastStep);

// The cause of "decode secret: ..." when a secret is not valid base32.
inline const ErrorCode ErrIllegalBase32{"illegal base32 data", "CorruptInputError"};

// Trims surrounding white space and deletes every space and hyphen
// ("123 456" and "123-456" both give "123456").
std::string normaliseCode(std::string_view code);

// True when the password, without surrounding white space and in lower case,
// is on the built-in list of common passwords.
bool IsCommonPassword(std::string_view password);

namespace detail {
// The built-in list as compiled in: one entry per line, CR LF line ends.
extern const unsigned char kCommonPasswordList[];
extern const std::size_t kCommonPasswordListSize;
}  // namespace detail

}  // namespace zorv::platform
