/*
 * Holds the unlocked secrets in memory and does the key work behind the passphrase lock. NewLock
 * makes a salt, a verifier and a key; later Verify checks a passphrase against the verifier and
 * derives the same key again from the stored salt. That key goes through Lockstate::Unlock into
 * memory, and EncryptPassword and DecryptPassword take it as an argument. Salts, nonces and
 * ciphertexts all travel as base64 without padding.
 */
#include "internal/desktopsettings/lock.hpp"

#include <openssl/rand.h>

#include <mutex>

#include "internal/auth/password.hpp"
#include "internal/platform/crypto/envcodec.hpp"
#include "internal/platform/net/net.hpp"
#include "internal/platform/values/encoding.hpp"

namespace zorv::desktopsettings {

namespace {

std::string RawStd(std::string_view bytes) {
  std::string s = platform::Base64StdEncode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

std::optional<std::string> FromRawStd(std::string_view text) {
  // Restores the padding that RawStd stripped: a 16-byte salt encodes to 24 characters, is kept as
  // 22, and gets two '=' back here.
  std::string padded(text);
  while (padded.size() % 4 != 0) padded += '=';
  return platform::Base64StdDecode(padded);
}

}  // namespace

bool Lockstate::Unlocked() const {
  std::shared_lock lock(mu_);
  return unlocked_;
}

std::optional<std::string> Lockstate::Key() const {
  std::shared_lock lock(mu_);
  // After Clear the state is unlocked with an empty key; that yields nullopt here, while
  // CurrentKey returns the empty key with true.
  if (!unlocked_ || key_.empty()) return std::nullopt;
  return key_;
}

std::pair<std::string, bool> Lockstate::CurrentKey() const {
  std::shared_lock lock(mu_);
  return {key_, unlocked_};
}

std::pair<std::string, bool> Lockstate::MailPassword() const {
  std::shared_lock lock(mu_);
  return {mailPassword_, unlocked_};
}

void Lockstate::Unlock(std::string key, std::string mailPassword) {
  // Key, password and flag change under one exclusive lock, so no reader sees the flag set beside
  // an old key.
  std::unique_lock lock(mu_);
  key_ = std::move(key);
  mailPassword_ = std::move(mailPassword);
  unlocked_ = true;
}

void Lockstate::SetMailPassword(std::string password) {
  std::unique_lock lock(mu_);
  mailPassword_ = std::move(password);
}

void Lockstate::Clear() {
  std::unique_lock lock(mu_);
  key_.clear();
  mailPassword_.clear();
  unlocked_ = true;
}

std::string NewSalt() {
  std::string raw(16, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size())) != 1) {
    throw platform::Error::Plain("generate salt: random source failed");
  }
  return RawStd(raw);
}

std::string DeriveKey(std::string_view passphrase, std::string_view salt) {
  auto raw = FromRawStd(salt);
  if (!raw) throw platform::Error::Plain("decode salt: illegal base64 data");
  return auth::DeriveKey(passphrase, *raw);
}

std::pair<Lock, std::string> NewLock(std::string_view passphrase) {
  Lock l;
  l.salt = NewSalt();
  try {
    l.verifier = auth::HashPassword(passphrase);
  } catch (...) {
    platform::RethrowWrapped("hash passphrase");
  }
  // The key comes from the salt text as stored, so Verify reproduces it exactly.
  std::string key = DeriveKey(passphrase, l.salt);
  return {std::move(l), std::move(key)};
}

std::string Verify(const Lock& lock, std::string_view passphrase) {
  bool match = false;
  try {
    match = auth::VerifyPassword(lock.verifier, passphrase);
  } catch (const platform::Error&) {
    match = false;  // a verifier that cannot be read matches nothing
  }
  if (!match) throw platform::Error(ErrWrongPassphrase);
  return DeriveKey(passphrase, lock.salt);
}

std::pair<std::string, std::string> EncryptPassword(std::string_view key, std::string_view plain) {
  platform::SealedValue v = platform::Seal(key, plain);
  return {RawStd(v.nonce), RawStd(v.ciphertext)};
}

std::string DecryptPassword(std::string_view key, std::string_view nonce, std::string_view ciphertext) {
  auto n = FromRawStd(nonce);
  auto c = FromRawStd(ciphertext);
  // Damaged text and a failed open give the same error; other failures of Open pass through
  // unchanged.
  if (!n || !c) throw platform::Error(ErrWrongPassphrase);
  try {
    return platform::Open(key, *n, *c);
  } catch (const platform::Error& e) {
    if (e.Is(platform::ErrOpenFailed)) throw platform::Error(ErrWrongPassphrase);
    throw;
  }
}

std::string UnlockClientKey(std::string_view clientAddress) {
  auto ip = platform::IPAddress::Parse(clientAddress);
  if (ip && ip->IsLoopback()) return "loopback";
  // Text that does not parse as an address also lands here and counts under its own spelling.
  return std::string(clientAddress);
}

}  // namespace zorv::desktopsettings
