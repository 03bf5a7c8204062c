/*
 * Pins down which UUID texts are accepted and what freshly made UUIDs look like. ParseUUID takes
 * the hyphenated, urn:uuid:, braced and bare 32-digit forms, while Uuid::Parse takes the
 * hyphenated one alone. ParseUUID's results are compared with what Uuid::Parse gives, so the first
 * test rests on the second function being right. Generated values are checked for version bits,
 * variant bits and repeats.
 */
#include "internal/platform/values/uuid.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace zorv::platform {
namespace {

constexpr std::string_view kCanonical = "0f8fad5b-d9cb-469f-a165-70867728950e";

TEST(ParseUUID, AcceptsTheFourFormsAsTheSameValue) {
  auto want = Uuid::Parse(kCanonical);
  ASSERT_TRUE(want);
  // The letter case of the digits and of the urn prefix must not change the value, even when both
  // cases are mixed in one text.
  for (std::string_view s : {
           "0f8fad5b-d9cb-469f-a165-70867728950e",
           "0F8FAD5B-D9CB-469F-A165-70867728950E",
           "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e",
           "URN:UUID:0F8FAD5B-d9cb-469f-a165-70867728950e",
           "{0f8fad5b-d9cb-469f-a165-70867728950e}",
           "0f8fad5bd9cb469fa16570867728950e",
           "0F8FAD5BD9CB469FA16570867728950E",
       }) {
    auto got = ParseUUID(s);
    ASSERT_TRUE(got) << s;
    EXPECT_EQ(*got, *want) << s;
  }
}

TEST(ParseUUID, RefusesEverythingElse) {
  // Several entries keep a valid length, 36 hyphenated or 45 with the urn prefix, so a length
  // check alone cannot refuse them.
  for (std::string_view s : {
           "", "a",
           "0f8fad5b-d9cb-469f-a165-70867728950",    // 35
           "0f8fad5b-d9cb-469f-a165-70867728950e0",  // 37
           "0f8fad5bd9cb-469f-a165-70867728950e-",   // hyphens misplaced
           "0f8fad5b-d9cb-469f-a165-70867728950g",   // not hex
           "gf8fad5b-d9cb-469f-a165-70867728950e",   // not hex, first
           "0f8fad5b-d9cb-469f-a16\xc3-70867728950e",  // a byte past ASCII
           "0f8fad5b-d9cb-469f-a165-7086772895:e",   // the character after '9'
           "0f8fad5b+d9cb+469f+a165+70867728950e",   // wrong separators
           "urn:uuix:0f8fad5b-d9cb-469f-a165-70867728950e",
           "urn:uuid:0f8fad5bd9cb469fa16570867728950e",  // prefix needs the hyphenated form
           "{0f8fad5bd9cb469fa16570867728950e}",         // braces need the hyphenated form
           "0f8fad5bd9cb469fa16570867728950",            // 31 digits
           " 0f8fad5b-d9cb-469f-a165-70867728950e",      // 37 with a space
       }) {
    EXPECT_FALSE(ParseUUID(s)) << s;
  }
}

TEST(Uuid, ParseAcceptsOnlyTheCanonicalForm) {
  EXPECT_TRUE(Uuid::Parse("0F8FAD5B-D9CB-469F-A165-70867728950E"));
  EXPECT_FALSE(Uuid::Parse("{0f8fad5b-d9cb-469f-a165-70867728950e}"));
  EXPECT_FALSE(Uuid::Parse("0f8fad5bd9cb469fa16570867728950e"));
}

TEST(Uuid, StringRoundTripsInLowerCase) {
  auto u = Uuid::Parse("0F8FAD5B-D9CB-469F-A165-70867728950E");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->String(), kCanonical);
  EXPECT_EQ(Uuid{}.String(), "00000000-0000-0000-0000-000000000000");
  EXPECT_TRUE(Uuid{}.IsNil());
  EXPECT_FALSE(u->IsNil());
}

TEST(Uuid, NewIsVersion4AndDistinct) {
  std::unordered_set<Uuid> seen;
  for (int i = 0; i < 100; ++i) {
    Uuid u = Uuid::New();
    std::string s = u.String();
    // Groups of 8-4-4-4-12 put the version digit at index 8+1+4+1 = 14 and the variant digit at
    // 14+4+1 = 19.
    EXPECT_EQ(s[14], '4') << s;
    EXPECT_TRUE(s[19] == '8' || s[19] == '9' || s[19] == 'a' || s[19] == 'b') << s;
    EXPECT_EQ(Uuid::Parse(s), u);
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Uuid, NewManyAreVersion4AndDistinct) {
  // More than one draw of the random source.
  const std::vector<Uuid> many = Uuid::NewMany(10'000);
  ASSERT_EQ(many.size(), 10'000u);
  std::unordered_set<Uuid> seen(many.begin(), many.end());
  EXPECT_EQ(seen.size(), many.size());
  for (const Uuid& u : many) {
    EXPECT_EQ(u.bytes[6] >> 4, 4);
    // The top two bits must be binary 10, which is the same rule as a digit from 8 to b in the
    // text.
    EXPECT_EQ(u.bytes[8] >> 6, 2);
  }
  EXPECT_TRUE(Uuid::NewMany(0).empty());
}

TEST(Uuid, OrdersByBytes) {
  // The last two bytes are 00 ff and 01 00, so the earlier byte has to decide; comparing from the
  // end would put a after b.
  auto a = *Uuid::Parse("00000000-0000-0000-0000-0000000000ff");
  auto b = *Uuid::Parse("00000000-0000-0000-0000-000000000100");
  EXPECT_LT(a, b);
}

}  // namespace
}  // namespace zorv::platform
