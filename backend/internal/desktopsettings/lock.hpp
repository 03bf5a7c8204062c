#pragma once
// The passphrase lock in memory, and the key operations behind it. The lock
// closes the /api/ interface of a desktop installation until the passphrase
// is given; the passphrase also yields the 32-byte key that seals the stored
// secrets (the mail password, the bank-sync credentials).

#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "internal/desktopsettings/desktopsettings.hpp"

namespace zorv::desktopsettings {

// One per process. It starts locked and empty; nothing locks it again while
// the process runs.
class Lockstate {
 public:
  [[nodiscard]] bool Unlocked() const;
  // The key, only while unlocked with a passphrase set (the bank-sync
  // credential codec's key source).
  [[nodiscard]] std::optional<std::string> Key() const;
  // The key (maybe empty) and whether the state is unlocked.
  [[nodiscard]] std::pair<std::string, bool> CurrentKey() const;
  // The mail password (empty while locked) and whether unlocked.
  [[nodiscard]] std::pair<std::string, bool> MailPassword() const;

  void Unlock(std::string key, std::string mailPassword);
  void SetMailPassword(std::string password);
  // No passphrase any more: empty key and password, unlocked.
  void Clear();

 private:
  mutable std::shared_mutex mu_;
  std::string key_;
  std::string mailPassword_;
  bool unlocked_ = false;
};

// 16 random bytes in standard base64 without padding.
std::string NewSalt();
// Argon2id of the passphrase with the decoded salt: 32 bytes.
std::string DeriveKey(std::string_view passphrase, std::string_view salt);
// A new lock for the passphrase and its key.
std::pair<Lock, std::string> NewLock(std::string_view passphrase);
// The key when the passphrase matches the lock; ErrWrongPassphrase otherwise.
std::string Verify(const Lock& lock, std::string_view passphrase);

// A secret sealed under the key: nonce and ciphertext in standard base64
// without padding.
std::pair<std::string, std::string> EncryptPassword(std::string_view key, std::string_view plain);
// Its inverse; ErrWrongPassphrase when the texts do not decode or do not open
// under the key.
std::string DecryptPassword(std::string_view key, std::string_view nonce, std::string_view ciphertext);

// The key under which the unlock limiter counts an attempt from the client
// at `clientAddress`: the desktop has one user, so every loopback address
// (127.0.0.0/8, ::1) is that one client; any other address counts alone.
std::string UnlockClientKey(std::string_view clientAddress);

}  // namespace zorv::desktopsettings
