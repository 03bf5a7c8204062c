#pragma once
// Sealing of secrets kept in the database: AES-256-GCM (12-byte nonce,
// 16-byte tag, no additional data) under a caller's 32-byte key (Seal, Open),
// and EnvCodec, which derives one key per purpose from the configured
// APP_SECRET_KEY (and APP_SECRET_KEY_PREVIOUS while keys are rotated) and
// writes the stored form "v1:" + base64url(nonce) + ":" + base64url(ciphertext).
//
// Byte strings are held in std::string. Everything here is stateless or
// immutable, so any thread may seal or open at once.

#include <string>
#include <string_view>

#include "internal/platform/core/error.hpp"

namespace zorv::platform {

inline const ErrorCode ErrOpenFailed{"ciphertext does not open under this key", "OpenError"};
inline const ErrorCode ErrSecretKeyMissing{"APP_SECRET_KEY is not set; it is required to store this secret",
                                           "SecretKeyError"};
inline const ErrorCode ErrSecretUnreadable{"stored secret cannot be read with the configured APP_SECRET_KEY",
                                           "SecretKeyError"};
// A raw key that is not 32 bytes long ("aead: key must be 32 bytes, got %d").
inline const ErrorCode ErrKeySize{"aead: key must be 32 bytes", "KeySizeError"};

struct SealedValue {
  std::string nonce;       // 12 bytes
  std::string ciphertext;  // the encrypted plaintext followed by the 16-byte tag
};

// Encrypts and authenticates `plaintext` under `key` (32 bytes) with a fresh
// random nonce. Throws platform::Error: ErrKeySize for a key of another length,
// "generate nonce: ..." when the random source fails.
SealedValue Seal(std::string_view key, std::string_view plaintext);

// Opens a sealed value. Throws Error(ErrOpenFailed) for a nonce that is not 12
// bytes long or a ciphertext that fails authentication; a key of the wrong
// length gives ErrKeySize, not ErrOpenFailed.
std::string Open(std::string_view key, std::string_view nonce, std::string_view ciphertext);

// The 32-byte key of `purpose`: HKDF-SHA-256 over the configured key bytes.
std::string deriveEnvKey(std::string_view keyBytes, std::string_view purpose);

class EnvCodec {
 public:
  struct Opened {
    std::string plain;
    // Only the previous key opened the value: the caller should seal it again.
    bool usedPrevious = false;
  };

  // A codec without keys: HasKey is false, sealing fails, nothing opens.
  EnvCodec() = default;
  // The key texts exactly as configured; an empty text leaves that key unset.
  EnvCodec(std::string current, std::string previous);

  EnvCodec(const EnvCodec&) = default;
  EnvCodec& operator=(const EnvCodec&) = default;
  ~EnvCodec();

  // A current key is configured.
  [[nodiscard]] bool HasKey() const { return !current_.empty(); }

  // The stored form of `plain` for `purpose` ("totp", "simplefin"). Throws
  // Error(ErrSecretKeyMissing) without a current key.
  [[nodiscard]] std::string Seal(std::string_view purpose, std::string_view plain) const;

  // Opens a stored form with the current key, then the previous one. Throws
  // Error(ErrSecretUnreadable) for a malformed text or one that neither key opens.
  [[nodiscard]] Opened Open(std::string_view purpose, std::string_view stored) const;

 private:
  std::string current_;
  std::string previous_;
};

EnvCodec NewEnvCodec(std::string_view current, std::string_view previous);

namespace detail {
// The text of the oldest error on OpenSSL's queue of this thread ("unknown
// OpenSSL error" when it is empty); the queue is cleared.
std::string OpenSSLErrorText();
}  // namespace detail

}  // namespace zorv::platform
