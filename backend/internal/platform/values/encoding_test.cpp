/*
 * Checks each encoder against fixed texts and each decoder against both the encoder's output and
 * malformed input. The decoders return an optional, so comparing with a string also demands that
 * decoding succeeded, and EXPECT_FALSE means that the text was refused.
 */
#include "internal/platform/values/encoding.hpp"

#include <gtest/gtest.h>

namespace zorv::platform {
namespace {

// RFC 4648 section 10 test vectors.
struct Vector {
  std::string_view plain, b64, b32, hex;
};
// The plain texts grow from 0 to 6 bytes, which covers every length of the final group for base64
// (3 bytes) and base32 (5 bytes).
constexpr Vector kVectors[] = {
    {"", "", "", ""},
    {"f", "Zg==", "MY======", "66"},
    {"fo", "Zm8=", "MZXQ====", "666f"},
    {"foo", "Zm9v", "MZXW6===", "666f6f"},
    {"foob", "Zm9vYg==", "MZXW6YQ=", "666f6f62"},
    {"fooba", "Zm9vYmE=", "MZXW6YTB", "666f6f6261"},
    {"foobar", "Zm9vYmFy", "MZXW6YTBOI======", "666f6f626172"},
};

// Without any "=" find gives npos, and substr then returns the whole text.
std::string Unpadded(std::string_view s) { return std::string(s.substr(0, s.find('='))); }

TEST(Encoding, RFC4648Vectors) {
  for (const auto& v : kVectors) {
    EXPECT_EQ(Base64StdEncode(v.plain), v.b64);
    EXPECT_EQ(Base64StdDecode(v.b64), std::string(v.plain));
    EXPECT_EQ(Base64URLEncode(v.plain), Unpadded(v.b64));
    EXPECT_EQ(Base64URLDecode(Unpadded(v.b64)), std::string(v.plain));
    EXPECT_EQ(Base32Encode(v.plain, true), v.b32);
    EXPECT_EQ(Base32Decode(v.b32, true), std::string(v.plain));
    EXPECT_EQ(Base32Encode(v.plain), Unpadded(v.b32));
    EXPECT_EQ(Base32Decode(Unpadded(v.b32)), std::string(v.plain));
    EXPECT_EQ(HexEncode(v.plain), v.hex);
    EXPECT_EQ(HexDecode(v.hex), std::string(v.plain));
  }
}

TEST(Encoding, AlphabetsDifferInTheLastTwoCharacters) {
  // The bits regroup as 62, 63, 62, 63, the only values for which the two alphabets differ.
  const std::string bytes("\xfb\xff\xbf", 3);
  EXPECT_EQ(Base64StdEncode(bytes), "+/+/");
  EXPECT_EQ(Base64URLEncode(bytes), "-_-_");
  EXPECT_FALSE(Base64URLDecode("+/+/"));
  EXPECT_FALSE(Base64StdDecode("-_-_"));
}

TEST(Encoding, AllByteValuesRoundTrip) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // The lengths 0, 37, 74 up to 222 leave every possible remainder modulo 3 and modulo 5, so each
  // tail branch runs.
  for (size_t n = 0; n <= all.size(); n += 37) {
    std::string s = all.substr(0, n);
    EXPECT_EQ(Base64URLDecode(Base64URLEncode(s)), s);
    EXPECT_EQ(Base64StdDecode(Base64StdEncode(s)), s);
    EXPECT_EQ(Base32Decode(Base32Encode(s)), s);
    EXPECT_EQ(Base32Decode(Base32Encode(s, true), true), s);
    EXPECT_EQ(HexDecode(HexEncode(s)), s);
  }
}

TEST(Encoding, DecodersRefuseMalformedText) {
  EXPECT_FALSE(Base64URLDecode("Zg=="));   // no padding in the URL form
  EXPECT_FALSE(Base64URLDecode("Z"));      // impossible length
  EXPECT_FALSE(Base64URLDecode("Zm 9v"));  // character outside the alphabet
  EXPECT_FALSE(Base64StdDecode("Zg"));     // padding required
  // The text does not end in "=", so nothing is stripped and the inner "=" fails the alphabet
  // lookup.
  EXPECT_FALSE(Base64StdDecode("Zg=a"));   // padding in the middle
  EXPECT_FALSE(Base64StdDecode("Z==="));
  EXPECT_FALSE(Base32Decode("MY======"));        // no "=" without padding
  EXPECT_FALSE(Base32Decode("MY", true));        // padding required
  EXPECT_FALSE(Base32Decode("MZXW6Y==", true));  // two padding characters never occur
  EXPECT_FALSE(Base32Decode("MZX"));             // impossible length
  EXPECT_FALSE(Base32Decode("mzxw6"));           // lower case is outside the alphabet
  EXPECT_FALSE(Base32Decode("MZXW1"));
  // An odd number of digits is refused before any digit is looked at.
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("zz"));
  EXPECT_EQ(HexDecode("ABcd"), std::string("\xab\xcd", 2));
}

TEST(Encoding, FormEscapeKeepsUnreservedTurnsSpacesToPlusEscapesTheRest) {
  EXPECT_EQ(FormEscape("My PC"), "My+PC");
  EXPECT_EQ(FormEscape("a-b.c_d~e"), "a-b.c_d~e");
  // Each byte of a multi-byte character is escaped separately: the two bytes C3 A9 become
  // "%C3%A9".
  EXPECT_EQ(FormEscape("a&b=c,d/\xC3\xA9+"), "a%26b%3Dc%2Cd%2F%C3%A9%2B");
}

}  // namespace
}  // namespace zorv::platform
