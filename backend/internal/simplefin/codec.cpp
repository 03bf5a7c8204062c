// The credential codecs.

#include "internal/simplefin/codec.hpp"

#include "internal/platform/values/encoding.hpp"

namespace zorv::simplefin {

namespace {
// Passed when sealing and when opening; both sides must use the same value.
constexpr std::string_view kPurpose = "simplefin";
// Must equal the length of the nonce that Seal produces, since the stored form records no length
// and is split at this offset.
constexpr size_t kNonceSize = 12;
}  // namespace

std::string encryptWithKey(std::string_view key, std::string_view plain) {
  platform::SealedValue v;
  try {
    v = platform::Seal(key, plain);
  } catch (...) {
    platform::RethrowWrapped("cipher");
  }
  return platform::Base64StdEncode(v.nonce + v.ciphertext);
}

std::string decryptWithKey(std::string_view key, std::string_view stored) {
  auto bytes = platform::Base64StdDecode(stored);
  if (!bytes) throw platform::Error::Plain("decode credential: illegal base64 data");
  // This check has to precede the split: substr throws its own out_of_range error when the offset
  // lies beyond the end.
  if (bytes->size() < kNonceSize) throw platform::Error::Plain("credential ciphertext is truncated");
  try {
    return platform::Open(key, std::string_view(*bytes).substr(0, kNonceSize),
                          std::string_view(*bytes).substr(kNonceSize));
  } catch (...) {
    platform::RethrowWrapped("decrypt credential");
  }
}

std::string LockCodec::Decrypt(std::string_view stored, bool encrypted) const {
  // Plain forms are returned before the key is requested, so they stay readable while the lock is
  // closed.
  if (!encrypted) return std::string(stored);
  auto key = keys_->Key();
  if (!key) throw platform::Error(ErrLocked);
  return decryptWithKey(*key, stored);
}

Sealed LockCodec::Encrypt(std::string_view plain) const {
  auto key = keys_->Key();
  if (!key) return {std::string(plain), false};
  return {encryptWithKey(*key, plain), true};
}

std::string EnvCodec::Decrypt(std::string_view stored, bool encrypted) const {
  if (!encrypted) return std::string(stored);
  try {
    return codec_.Open(kPurpose, stored).plain;
  } catch (const platform::Error&) {
    throw platform::Error(platform::ErrSecretUnreadable);
  }
}

Sealed EnvCodec::Encrypt(std::string_view plain) const { return {codec_.Seal(kPurpose, plain), true}; }

bool EnvCodec::NeedsReseal(std::string_view stored, bool encrypted) const {
  // This comes before the plain-text check: without a key, Encrypt would throw, so even a plain
  // form must not be reported for sealing.
  if (!codec_.HasKey()) return false;
  if (!encrypted) return true;
  try {
    return codec_.Open(kPurpose, stored).usedPrevious;
  } catch (const platform::Error&) {
    // What opens under no key has no plain text to seal again; Decrypt is where that failure
    // surfaces.
    return false;
  }
}

// Plain input skips the old key entirely. Both keys may be empty, and then plain text passes
// through unchanged.
Sealed rekeyOne(std::string_view stored, bool encrypted, std::string_view oldKey, std::string_view newKey) {
  std::string plain;
  if (encrypted) {
    // A re-key that was cut short resumes over credentials it has already
    // moved: one that opens under the new key stays as it is.
    auto underNew = [&] {
      if (newKey.empty()) return false;
      try {
        decryptWithKey(newKey, stored);
        return true;
      } catch (const platform::Error&) {
        return false;
      }
    };
    if (oldKey.empty()) {
      if (underNew()) return {std::string(stored), true};
      throw platform::Error::Plain("credential is encrypted but no previous passphrase key is available");
    }
    try {
      plain = decryptWithKey(oldKey, stored);
    } catch (const platform::Error&) {
      if (underNew()) return {std::string(stored), true};
      // Rethrows the failure under the old key; the one inside underNew has already been handled
      // there.
      throw;
    }
  } else {
    plain = std::string(stored);
  }
  if (newKey.empty()) return {plain, false};
  return {encryptWithKey(newKey, plain), true};
}

}  // namespace zorv::simplefin
