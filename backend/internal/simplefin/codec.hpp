#pragma once
// Sealing of the stored SimpleFIN credential (the access URL). One codec per
// process: on a server the application key (APP_SECRET_KEY, with the previous
// key still opening what it sealed), on the desktop the passphrase lock's key,
// and plain storage while no passphrase is set.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/crypto/envcodec.hpp"
#include "internal/simplefin/simplefin.hpp"

namespace zorv::simplefin {

struct Sealed {
  std::string stored;
  bool encrypted = false;
};

class SecretCodec {
 public:
  virtual ~SecretCodec() = default;
  virtual std::string Decrypt(std::string_view stored, bool encrypted) const = 0;
  virtual Sealed Encrypt(std::string_view plain) const = 0;
  // Whether a stored form opened fine but should be sealed again under the current key.
  virtual bool NeedsReseal(std::string_view /*stored*/, bool /*encrypted*/) const { return false; }
};

// What the desktop codec needs of the passphrase lock: the 32-byte key while
// unlocked with a passphrase set.
class KeySource {
 public:
  virtual ~KeySource() = default;
  virtual std::optional<std::string> Key() const = 0;
};

// A key source without a key: plain storage, until the desktop lock plugs in.
class NoKey final : public KeySource {
 public:
  std::optional<std::string> Key() const override { return std::nullopt; }
};

class LockCodec final : public SecretCodec {
 public:
  explicit LockCodec(std::shared_ptr<const KeySource> keys) : keys_(std::move(keys)) {}
  std::string Decrypt(std::string_view stored, bool encrypted) const override;
  Sealed Encrypt(std::string_view plain) const override;

 private:
  std::shared_ptr<const KeySource> keys_;
};

class EnvCodec final : public SecretCodec {
 public:
  explicit EnvCodec(platform::EnvCodec codec) : codec_(std::move(codec)) {}
  std::string Decrypt(std::string_view stored, bool encrypted) const override;
  Sealed Encrypt(std::string_view plain) const override;
  bool NeedsReseal(std::string_view stored, bool encrypted) const override;

 private:
  platform::EnvCodec codec_;
};

// The desktop seal: standard base64 of nonce and AES-256-GCM ciphertext.
std::string encryptWithKey(std::string_view key, std::string_view plain);
std::string decryptWithKey(std::string_view key, std::string_view stored);
// One stored form moved from the old passphrase key to the new one (either may
// be empty); a sealed form that already opens under the new key is kept.
Sealed rekeyOne(std::string_view stored, bool encrypted, std::string_view oldKey, std::string_view newKey);

}  // namespace zorv::simplefin
