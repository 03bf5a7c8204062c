#pragma once
// Identifiers: 16-byte UUIDs, version 4 when made here, written in the
// lower-case hyphenated 8-4-4-4-12 form.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::platform {

struct Uuid {
  std::array<uint8_t, 16> bytes{};

  // A random version 4 identifier (RAND_bytes; throws platform::Error when the
  // random source fails).
  static Uuid New();
  // n of them, drawn from the random source thousands at a time, for rows
  // written together.
  static std::vector<Uuid> NewMany(size_t n);
  // The canonical 36-character hyphenated form, hexadecimal digits of either case.
  static std::optional<Uuid> Parse(std::string_view s);
  // Lower-case canonical form, e.g. "0f8fad5b-d9cb-469f-a165-70867728950e".
  [[nodiscard]] std::string String() const;
  // Appends the lower-case canonical form.
  void AppendTo(std::string& out) const;
  [[nodiscard]] bool IsNil() const;

  auto operator<=>(const Uuid&) const = default;
};

// The identifier forms accepted from outside (route parameters, query values):
//   "0f8fad5b-d9cb-469f-a165-70867728950e"            hyphenated, 36 characters
//   "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"   prefix in any letter case
//   "{0f8fad5b-d9cb-469f-a165-70867728950e}"          one enclosing character on each side
//   "0f8fad5bd9cb469fa16570867728950e"                32 digits, no hyphens
// Hexadecimal digits may be of either case. Anything else gives nullopt.
std::optional<Uuid> ParseUUID(std::string_view s);

}  // namespace zorv::platform

template <>
struct std::hash<zorv::platform::Uuid> {
  size_t operator()(const zorv::platform::Uuid& u) const noexcept {
    // The bytes are random already; fold them into one word.
    uint64_t a = 0, b = 0;
    for (int i = 0; i < 8; ++i) {
      a = (a << 8) | u.bytes[i];
      b = (b << 8) | u.bytes[8 + i];
    }
    return static_cast<size_t>(a ^ (b * 0x9E3779B97F4A7C15ULL));
  }
};
