#pragma once
// Passwords: the rules a chosen password must pass, and its storage as an
// Argon2id hash in the PHC text form
//   $argon2id$v=19$m=65536,t=1,p=4$<salt>$<hash>
// (16-byte salt and 32-byte hash in standard base64 without padding).
//
// Argon2id work is bounded: at most kMaxConcurrentHashes derivations run at
// once in the process (further callers wait their turn), so a burst of
// sign-ins cannot claim more than that many times 64 MiB; and a stored hash
// whose costs lie outside sane bounds is refused instead of being derived.

#include <string>
#include <string_view>

#include "internal/platform/core/error.hpp"

namespace zorv::auth {

inline const platform::ErrorCode ErrPasswordTooShort{"password is too short", "PasswordTooShortError"};
inline const platform::ErrorCode ErrPasswordCommon{
    "that password is on the list of the most common passwords; choose something less guessable"};
// A stored hash that cannot be used; the message tells why.
inline const platform::ErrorCode ErrPasswordHash{"invalid hash format", "PasswordHashError"};

// The least length when a rule asks for none (0 or less).
inline constexpr int MinPasswordLength = 8;

// The costs every new hash is written with.
inline constexpr int argonTime = 1;
inline constexpr int argonMemory = 64 * 1024;  // KiB
inline constexpr int argonThreads = 4;
inline constexpr int argonKeyLen = 32;
inline constexpr int saltLen = 16;

// Stored hashes beyond these costs are refused rather than derived.
inline constexpr unsigned kMaxArgonMemoryKiB = 4 * 64 * 1024;
inline constexpr unsigned kMaxArgonTime = 10;
inline constexpr unsigned kMaxArgonLanes = 16;
inline constexpr size_t kMaxArgonKeyLen = 64;
// Argon2id derivations running at once in the process.
inline constexpr int kMaxConcurrentHashes = 4;

struct PasswordRules {
  int MinLength = 0;  // characters; 0 or less means MinPasswordLength
  bool CommonCheck = false;

  // Throws Error(ErrPasswordTooShort) reading "password must be at least %d
  // characters", or Error(ErrPasswordCommon). Length is counted in characters
  // (code points; a byte that is not valid UTF-8 counts as one), before the
  // common-password test.
  void Validate(std::string_view password) const;
  // Validate would refuse the password.
  [[nodiscard]] bool WouldFailToday(std::string_view password) const;
};

// Validate with MinLength 8 and no common-password test (the desktop passphrase).
void ValidatePassword(std::string_view password);

// A new PHC text for the password. Throws "generate salt: ..." when the
// random source fails.
std::string HashPassword(std::string_view password);

// Whether the password matches the stored PHC text; costs are taken from the
// text. Throws Error(ErrPasswordHash) when the text is unusable ("invalid hash
// format", "parse version: ...", "unsupported argon2 version %d", "parse
// params: ...", "unsupported argon2 parameters", "decode salt: ...",
// "decode hash: ..."); a wrong password is false, never an error.
bool VerifyPassword(std::string_view encoded, std::string_view password);

// A 32-byte key from the password and the salt (raw bytes), with the costs of
// HashPassword and under the same bound on derivations at once.
std::string DeriveKey(std::string_view password, std::string_view salt);

namespace detail {
// The most derivations that have run at once since the last reset (for tests).
int PeakConcurrentHashes();
void ResetPeakConcurrentHashes();
}  // namespace detail

}  // namespace zorv::auth
