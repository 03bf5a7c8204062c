#include "internal/auth/password.hpp"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/mman.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/platform/core/spare_memory.hpp"
#include "internal/platform/totp/totp.hpp"
#include "internal/platform/values/encoding.hpp"

namespace zorv::auth {

namespace {

// Characters of a UTF-8 text: each well-formed sequence counts once, each
// byte outside one counts once.
size_t CountCharacters(std::string_view s) {
  size_t n = 0;
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    char32_t cp = 0;
    if (b < 0x80) {
      len = 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      cp = b & 0x07;
    }
    bool ok = len != 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (ok && len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok && len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ok = false;
    i += ok ? len : 1;
    ++n;
  }
  return n;
}

// Standard base64 without padding; the decoder refuses "=" and the URL alphabet.
std::string EncodeRawStd(std::string_view data) {
  std::string s = platform::Base64StdEncode(data);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

std::optional<std::string> DecodeRawStd(std::string_view text) {
  if (text.find('=') != std::string_view::npos || text.size() % 4 == 1) return std::nullopt;
  std::string padded(text);
  padded.append((4 - padded.size() % 4) % 4, '=');
  return platform::Base64StdDecode(padded);
}

// Bounds the Argon2id derivations that run at once.
class HashSlots {
 public:
  void Acquire() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return busy_ < kMaxConcurrentHashes; });
    ++busy_;
    peak_ = std::max(peak_, busy_);
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      --busy_;
    }
    cv_.notify_one();
  }
  int Peak() {
    std::lock_guard lock(mu_);
    return peak_;
  }
  void ResetPeak() {
    std::lock_guard lock(mu_);
    peak_ = busy_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int busy_ = 0;
  int peak_ = 0;
};

HashSlots& Slots() {
  static HashSlots slots;
  return slots;
}

// The memory of one derivation (64 MiB at the default costs) is mapped on its
// own and asked for in huge pages: filled through 4 KiB pages, it costs a
// page fault for every 4 KiB, about a third of the derivation's time. The
// library wipes it before handing it back.
//
// The region handed back last is kept for the next derivation of the same
// size: a fresh mapping costs the kernel a fault and the zeroing of every
// page, about a quarter of a derivation, and the derivation overwrites every
// byte anyway. At most one region stays mapped between sign-ins, and large
// work (a statement import) takes it back (platform::ReleaseSpareMemory).
class SpareRegion {
 public:
  SpareRegion() {
    platform::KeepsSpareMemory([this] { Give(nullptr, 0); });
  }
  // A region of `bytes`: the spare one when it has that size, else a new mapping.
  void* Take(size_t bytes) {
    {
      std::lock_guard lock(mu_);
      if (spare_ && spareBytes_ == bytes) return std::exchange(spare_, nullptr);
    }
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    ::madvise(p, bytes, MADV_HUGEPAGE);  // only a hint: without huge pages it stays as it is
    return p;
  }
  // Keeps `p` as the spare region (null: none), unmapping the one it replaces.
  void Give(void* p, size_t bytes) {
    void* old = nullptr;
    size_t oldBytes = 0;
    {
      std::lock_guard lock(mu_);
      old = std::exchange(spare_, p);
      oldBytes = std::exchange(spareBytes_, bytes);
    }
    if (old) ::munmap(old, oldBytes);
  }

 private:
  std::mutex mu_;
  void* spare_ = nullptr;
  size_t spareBytes_ = 0;
};

SpareRegion& Spare() {
  static SpareRegion* spare = new SpareRegion;  // never destroyed: a derivation may end during exit
  return *spare;
}

int MapArgonMemory(uint8_t** memory, size_t bytes) {
  *memory = static_cast<uint8_t*>(Spare().Take(bytes));
  return *memory ? ARGON2_OK : ARGON2_MEMORY_ALLOCATION_ERROR;
}

void UnmapArgonMemory(uint8_t* memory, size_t bytes) { Spare().Give(memory, bytes); }

std::string Derive(std::string_view password, std::string_view salt, uint32_t time, uint32_t memory, uint32_t lanes,
                   size_t keyLen) {
  std::string out(keyLen, '\0');
  // What argon2id_hash_raw sets up, with the memory mapped as above.
  argon2_context c{};
  c.out = reinterpret_cast<uint8_t*>(out.data());
  c.outlen = static_cast<uint32_t>(out.size());
  // Read only: the flags below do not ask the library to wipe the password.
  c.pwd = reinterpret_cast<uint8_t*>(const_cast<char*>(password.data()));
  c.pwdlen = static_cast<uint32_t>(password.size());
  c.salt = reinterpret_cast<uint8_t*>(const_cast<char*>(salt.data()));
  c.saltlen = static_cast<uint32_t>(salt.size());
  c.t_cost = time;
  c.m_cost = memory;
  c.lanes = lanes;
  c.threads = lanes;
  c.version = ARGON2_VERSION_13;
  c.allocate_cbk = MapArgonMemory;
  c.free_cbk = UnmapArgonMemory;
  c.flags = ARGON2_DEFAULT_FLAGS;
  int rc = ARGON2_OK;
  if (password.size() > ARGON2_MAX_PWD_LENGTH) {
    rc = ARGON2_PWD_TOO_LONG;
  } else if (salt.size() > ARGON2_MAX_SALT_LENGTH) {
    rc = ARGON2_SALT_TOO_LONG;
  } else {
    Slots().Acquire();
    rc = argon2_ctx(&c, Argon2_id);
    Slots().Release();
  }
  if (rc != ARGON2_OK) throw platform::Error::Plain(fmt::format("argon2: {}", argon2_error_message(rc)));
  return out;
}

[[noreturn]] void Unusable(std::string message) { throw platform::Error(ErrPasswordHash, std::move(message)); }

// Reads an unsigned decimal number at the start of `s` into `out`; returns the rest.
template <class T>
std::string_view ReadNumber(std::string_view s, T& out, std::string_view what) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::invalid_argument) Unusable(fmt::format("{}: expected integer", what));
  if (ec == std::errc::result_out_of_range || v > std::numeric_limits<T>::max()) {
    Unusable(fmt::format("{}: value out of range", what));
  }
  out = static_cast<T>(v);
  return s.substr(static_cast<size_t>(end - s.data()));
}

std::string_view Expect(std::string_view s, std::string_view literal, std::string_view what) {
  if (!s.starts_with(literal)) Unusable(fmt::format("{}: input does not match format", what));
  return s.substr(literal.size());
}

}  // namespace

void PasswordRules::Validate(std::string_view password) const {
  int min = MinLength > 0 ? MinLength : MinPasswordLength;
  if (CountCharacters(password) < static_cast<size_t>(min)) {
    throw platform::Error(ErrPasswordTooShort, fmt::format("password must be at least {} characters", min));
  }
  if (CommonCheck && platform::IsCommonPassword(password)) throw platform::Error(ErrPasswordCommon);
}

bool PasswordRules::WouldFailToday(std::string_view password) const {
  try {
    Validate(password);
    return false;
  } catch (const platform::Error&) {
    return true;
  }
}

void ValidatePassword(std::string_view password) { PasswordRules{MinPasswordLength, false}.Validate(password); }

std::string HashPassword(std::string_view password) {
  std::string salt(saltLen, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), saltLen) != 1) {
    throw platform::Error::Plain("generate salt: random source failed");
  }
  std::string key = Derive(password, salt, argonTime, argonMemory, argonThreads, argonKeyLen);
  return fmt::format("$argon2id$v={}$m={},t={},p={}${}${}", ARGON2_VERSION_13, argonMemory, argonTime, argonThreads,
                     EncodeRawStd(salt), EncodeRawStd(key));
}

std::string DeriveKey(std::string_view password, std::string_view salt) {
  return Derive(password, salt, argonTime, argonMemory, argonThreads, argonKeyLen);
}

bool VerifyPassword(std::string_view encoded, std::string_view password) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t pos = encoded.find('$', start);
    parts.push_back(encoded.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  if (parts.size() != 6 || parts[1] != "argon2id") Unusable("invalid hash format");

  uint32_t version = 0;
  ReadNumber(Expect(parts[2], "v=", "parse version"), version, "parse version");
  if (version != ARGON2_VERSION_13) Unusable(fmt::format("unsupported argon2 version {}", version));

  uint32_t memory = 0, time = 0;
  uint8_t lanes = 0;
  std::string_view p = Expect(parts[3], "m=", "parse params");
  p = Expect(ReadNumber(p, memory, "parse params"), ",t=", "parse params");
  p = Expect(ReadNumber(p, time, "parse params"), ",p=", "parse params");
  ReadNumber(p, lanes, "parse params");

  auto salt = DecodeRawStd(parts[4]);
  if (!salt) Unusable("decode salt: illegal base64 data");
  auto want = DecodeRawStd(parts[5]);
  if (!want) Unusable("decode hash: illegal base64 data");

  if (time < 1 || time > kMaxArgonTime || lanes < 1 || lanes > kMaxArgonLanes || memory < 8u * lanes ||
      memory > kMaxArgonMemoryKiB || salt->size() < ARGON2_MIN_SALT_LENGTH || want->size() < ARGON2_MIN_OUTLEN ||
      want->size() > kMaxArgonKeyLen) {
    Unusable("unsupported argon2 parameters");
  }
  std::string got = Derive(password, *salt, time, memory, lanes, want->size());
  return CRYPTO_memcmp(got.data(), want->data(), got.size()) == 0;
}

namespace detail {
int PeakConcurrentHashes() { return Slots().Peak(); }
void ResetPeakConcurrentHashes() { Slots().ResetPeak(); }
}  // namespace detail

}  // namespace zorv::auth
