#pragma once
// Decoding of one UTF-8 sequence, shared by the scrubber and the log line
// formatter (both must tell valid text from stray bytes the same way).

#include <cstddef>
#include <string_view>

namespace zorv::platform::scrub {

// Decodes the UTF-8 sequence at s[i] into r; returns its length, or 0 when the
// byte there does not start a valid one (bad lead byte, cut short, overlong,
// surrogate or beyond U+10FFFF). Requires i < s.size().
inline size_t DecodeUtf8(std::string_view s, size_t i, char32_t& r) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t n;
  char32_t min;
  if (b0 < 0x80) {
    r = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

}  // namespace zorv::platform::scrub
