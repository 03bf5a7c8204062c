/*
 * Converts bytes to text and back by regrouping bits. The encoders and the base64 and base32
 * decoders collect input in an integer and take 6 or 5 bits, or whole bytes, from its upper end;
 * hexadecimal works on pairs of digits. The public base64 functions only choose an alphabet and a
 * padding rule for one shared encoder and decoder, and the two escape functions share one loop in
 * the same way. Decoders build their result in a local string, so a refusal never hands out
 * partial output.
 */
#include "internal/platform/values/encoding.hpp"

#include <array>
#include <cstdint>

namespace zorv::platform {
namespace {

constexpr std::string_view kBase64Std = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kBase64URL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Reverse table: character -> value, or -1.
std::array<int8_t, 256> Reverse(std::string_view alphabet) {
  // Zero cannot mark a missing character, because it is the value of "A"; hence the fill with -1.
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

std::string Base64Encode(std::string_view data, std::string_view alphabet, bool padding) {
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  // Without padding this is a little more than needed.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // Going through uint8_t keeps bytes from 0x80 up from being sign-extended, which would set the
  // upper bits of the group.
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  size_t rest = data.size() - i;
  // One left-over byte fills 8 of 12 bits, the rest being zero: "f" (0x66) gives the values 25 and
  // 32, so "Zg".
  if (rest == 1) {
    uint32_t v = byte(i) << 16;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (padding) out += "==";
  } else if (rest == 2) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    if (padding) out += '=';
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text, const std::array<int8_t, 256>& rev, bool padding) {
  if (padding) {
    if (text.size() % 4 != 0) return std::nullopt;
    // At most two "=" are stripped. In "Z===" the third one stays in the text and fails the
    // alphabet lookup below.
    size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    text.remove_suffix(pad);
  }
  // A single character in the last group carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = rev[static_cast<uint8_t>(c)];
    if (v < 0) return std::nullopt;
    // Old bits are never cleared; they leave at the top of the unsigned value, and the mask below
    // picks out the current byte. At most 12 bits are pending at a time.
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xFF);
    }
  }
  return out;
}

}  // namespace

std::string Base64URLEncode(std::string_view data) { return Base64Encode(data, kBase64URL, false); }

std::optional<std::string> Base64URLDecode(std::string_view text) {
  // Built on the first call and shared afterwards; the language makes this initialisation run once
  // even with several threads.
  static const auto rev = Reverse(kBase64URL);
  return Base64Decode(text, rev, false);
}

std::string Base64StdEncode(std::string_view data) { return Base64Encode(data, kBase64Std, true); }

std::optional<std::string> Base64StdDecode(std::string_view text) {
  static const auto rev = Reverse(kBase64Std);
  return Base64Decode(text, rev, true);
}

std::string Base32Encode(std::string_view data, bool padding) {
  std::string out;
  out.reserve((data.size() + 4) / 5 * 8);
  uint64_t acc = 0;
  int bits = 0;
  for (char c : data) {
    acc = acc << 8 | static_cast<uint8_t>(c);
    bits += 8;
    // Up to 4 bits can be waiting when a byte arrives, so one byte may yield two characters.
    while (bits >= 5) {
      bits -= 5;
      out += kBase32[acc >> bits & 31];
    }
  }
  // The left-over bits are filled up with zeros on the right: "f" is 01100 110, and 110 becomes
  // 11000, which gives "MY".
  if (bits > 0) out += kBase32[acc << (5 - bits) & 31];
  if (padding)
    while (out.size() % 8 != 0) out += '=';
  return out;
}

std::optional<std::string> Base32Decode(std::string_view text, bool padding) {
  static const auto rev = Reverse(kBase32);
  if (padding) {
    if (text.size() % 8 != 0) return std::nullopt;
    size_t pad = 0;
    while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    // A final group of 1, 2, 3 or 4 bytes leaves 6, 4, 3 or 1 padding characters.
    if (pad != 0 && pad != 1 && pad != 3 && pad != 4 && pad != 6) return std::nullopt;
    text.remove_suffix(pad);
  }
  // Lengths that no whole number of bytes produces.
  switch (text.size() % 8) {
    // One, three or six characters carry 5, 15 or 30 bits, and the last character would add
    // nothing to the bytes before it: 15 bits hold one byte, for which two characters are enough.
    case 1:
    case 3:
    case 6:
      return std::nullopt;
    default:
      break;
  }
  std::string out;
  out.reserve(text.size() * 5 / 8);
  uint64_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = rev[static_cast<uint8_t>(c)];
    if (v < 0) return std::nullopt;
    acc = acc << 5 | static_cast<uint64_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xFF);
    }
  }
  return out;
}

std::string HexEncode(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (char c : data) {
    // The shift below must act on an unsigned value, or a byte from 0x80 up would give a negative
    // index.
    auto b = static_cast<uint8_t>(c);
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::optional<std::string> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    // The even length checked above guarantees the second digit. "ab" gives 10 and 11, so 10 << 4
    // | 11 = 171.
    int hi = value(text[i]), lo = value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

namespace {

std::string escape(std::string_view s, bool spaceAsPlus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // The ranges are spelled out so that the result does not depend on the locale, as isalnum
    // would.
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && spaceAsPlus) {
      // A literal "+" takes the branch below and becomes "%2B", so it stays distinct from a space.
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace

std::string FormEscape(std::string_view s) { return escape(s, true); }

std::string PercentEscape(std::string_view s) { return escape(s, false); }

}  // namespace zorv::platform
