#include "internal/platform/values/uuid.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <type_traits>

#include "internal/platform/core/error.hpp"

namespace zorv::platform {
namespace {

// Each byte's value as a hexadecimal digit, -1 for any other byte.
constexpr std::array<int8_t, 256> kHexValues = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int c = '0'; c <= '9'; ++c) t[static_cast<size_t>(c)] = static_cast<int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[static_cast<size_t>(c)] = static_cast<int8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[static_cast<size_t>(c)] = static_cast<int8_t>(c - 'A' + 10);
  return t;
}();

// Where each byte's two digits start in the 8-4-4-4-12 form.
constexpr std::array<uint8_t, 16> kHyphenatedAt = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};

// Reads 32 hexadecimal digits; `hyphens` says whether the 8-4-4-4-12 hyphens
// are expected at positions 8, 13, 18 and 23. Every identifier a database
// row carries comes through here, so the digits are looked up in a table and
// checked once at the end rather than branched on one by one.
std::optional<Uuid> ParseDigits(std::string_view s, bool hyphens) {
  if (hyphens && (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-')) return std::nullopt;
  Uuid u;
  int bad = 0;  // negative once any digit is not one
  for (size_t i = 0; i < 16; ++i) {
    const size_t pos = hyphens ? kHyphenatedAt[i] : 2 * i;
    const int hi = kHexValues[static_cast<uint8_t>(s[pos])];
    const int lo = kHexValues[static_cast<uint8_t>(s[pos + 1])];
    bad |= hi | lo;
    u.bytes[i] = static_cast<uint8_t>((hi & 0x0F) << 4 | (lo & 0x0F));
  }
  if (bad < 0) return std::nullopt;
  return u;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

inline const ErrorCode ErrRandomSource{"random source failed"};

void MarkVersion4(Uuid& u) {
  u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0F) | 0x40);  // version 4
  u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
}

}  // namespace

Uuid Uuid::New() {
  Uuid u;
  if (RAND_bytes(u.bytes.data(), static_cast<int>(u.bytes.size())) != 1) throw Error(ErrRandomSource);
  MarkVersion4(u);
  return u;
}

// The identifiers of a vector lie side by side as one run of bytes.
static_assert(sizeof(Uuid) == 16 && std::is_standard_layout_v<Uuid>);

std::vector<Uuid> Uuid::NewMany(size_t n) {
  // Each call of the random source has a cost of its own (a lock, a
  // generator's setup), so a large number are drawn a few calls at a time.
  constexpr size_t kPerDraw = 4096;
  std::vector<Uuid> out(n);
  for (size_t i = 0; i < n; i += kPerDraw) {
    const size_t k = std::min(kPerDraw, n - i);
    if (RAND_bytes(out[i].bytes.data(), static_cast<int>(k * sizeof(Uuid))) != 1) throw Error(ErrRandomSource);
  }
  for (auto& u : out) MarkVersion4(u);
  return out;
}

std::optional<Uuid> Uuid::Parse(std::string_view s) {
  if (s.size() != 36) return std::nullopt;
  return ParseDigits(s, true);
}

void Uuid::AppendTo(std::string& out) const {
  static constexpr char kHex[] = "0123456789abcdef";
  char buf[36];
  size_t pos = 0;
  for (int i = 0; i < 16; ++i) {
    if (pos == 8 || pos == 13 || pos == 18 || pos == 23) buf[pos++] = '-';
    buf[pos++] = kHex[bytes[i] >> 4];
    buf[pos++] = kHex[bytes[i] & 0x0F];
  }
  out.append(buf, sizeof buf);
}

std::string Uuid::String() const {
  std::string out;
  AppendTo(out);
  return out;
}

bool Uuid::IsNil() const {
  for (uint8_t b : bytes)
    if (b != 0) return false;
  return true;
}

std::optional<Uuid> ParseUUID(std::string_view s) {
  switch (s.size()) {
    case 36:
      return ParseDigits(s, true);
    case 36 + 9:
      if (!EqualFoldASCII(s.substr(0, 9), "urn:uuid:")) return std::nullopt;
      return ParseDigits(s.substr(9), true);
    case 36 + 2:
      return ParseDigits(s.substr(1, 36), true);
    case 32:
      return ParseDigits(s, false);
    default:
      return std::nullopt;
  }
}

}  // namespace zorv::platform
