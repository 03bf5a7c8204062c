/*
 * Checks both layers of sealing: raw Seal and Open under a 32-byte key, then EnvCodec with its
 * stored text, purposes and key rotation. Sealing is random, so the tests compare sizes, patterns
 * and round trips, and use fixed values where the key derivation and format must stay as they are.
 * Failures are told apart by the address of the error code, which CodeOf extracts.
 */
#include "internal/platform/crypto/envcodec.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "internal/platform/values/encoding.hpp"

namespace zorv::platform {
namespace {

using testing::MatchesRegex;

// kKeyA and kKeyB are configured texts that go through the key derivation, so their lengths may
// differ (32 and 46 characters). kRawKey goes straight to Seal and Open and must be exactly 32
// bytes.
const std::string kKeyA = "0123456789abcdef0123456789abcdef";
const std::string kKeyB = "another key of at least 32 bytes, for rotation";
const std::string kRawKey(32, '\x42');

// Runs `f` and returns the code of the Error it throws, or null when it throws nothing. Another
// exception type passes through and fails the test. The codes are inline constants with one
// address in the whole program, so comparing pointers identifies them.
template <class F>
const ErrorCode* CodeOf(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.Code();
  }
  return nullptr;
}

TEST(RawSeal, RoundTripsWithFreshNonceAndAppendedTag) {
  const SealedValue a = Seal(kRawKey, "hello");
  const SealedValue b = Seal(kRawKey, "hello");
  EXPECT_EQ(a.nonce.size(), 12u);
  EXPECT_EQ(a.ciphertext.size(), 5u + 16u);
  // Equal text under an equal key must still get a new nonce: GCM loses its protection when a
  // nonce is used twice under one key.
  EXPECT_NE(a.nonce, b.nonce);
  EXPECT_EQ(Open(kRawKey, a.nonce, a.ciphertext), "hello");
  EXPECT_EQ(Open(kRawKey, b.nonce, b.ciphertext), "hello");
  const SealedValue empty = Seal(kRawKey, "");
  EXPECT_EQ(empty.ciphertext.size(), 16u);
  EXPECT_EQ(Open(kRawKey, empty.nonce, empty.ciphertext), "");
}

TEST(RawSeal, RefusesKeysOfTheWrongLength) {
  try {
    (void)Seal(std::string(16, 'k'), "x");
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(e.Message(), "aead: key must be 32 bytes, got 16");
  }
  const SealedValue v = Seal(kRawKey, "x");
  // A wrong key length is reported as such, not as a value that does not open.
  EXPECT_EQ(CodeOf([&] { (void)Open(std::string(31, 'k'), v.nonce, v.ciphertext); }), &ErrKeySize);
}

// Each case spoils one input of a value that would otherwise open. The short nonce and the short
// ciphertext are refused by the size check; the others get as far as the tag comparison.
TEST(RawOpen, FailsWithOpenFailedForAnythingThatDoesNotAuthenticate) {
  const SealedValue v = Seal(kRawKey, "secret value");
  std::string flippedCipher = v.ciphertext;
  flippedCipher[0] ^= 0x01;
  std::string flippedTag = v.ciphertext;
  // The tag is at the end, so the last byte belongs to it, while byte 0 above belongs to the
  // encrypted text.
  flippedTag.back() ^= 0x80;
  std::string flippedNonce = v.nonce;
  flippedNonce[3] ^= 0x01;
  const struct {
    const char* name;
    std::string key, nonce, ciphertext;
  } cases[] = {
      {"other key", std::string(32, '\x43'), v.nonce, v.ciphertext},
      {"11-byte nonce", kRawKey, v.nonce.substr(0, 11), v.ciphertext},
      {"changed nonce", kRawKey, flippedNonce, v.ciphertext},
      {"changed ciphertext", kRawKey, v.nonce, flippedCipher},
      {"changed tag", kRawKey, v.nonce, flippedTag},
      {"truncated", kRawKey, v.nonce, v.ciphertext.substr(0, v.ciphertext.size() - 1)},
      {"shorter than a tag", kRawKey, v.nonce, "short"},
  };
  // Truncated, the 28 bytes (12 of text, 16 of tag) become 27: Open takes the last 16 as the tag,
  // which shifts it by one byte, and 11 as text.
  for (const auto& c : cases) {
    EXPECT_EQ(CodeOf([&] { (void)Open(c.key, c.nonce, c.ciphertext); }), &ErrOpenFailed) << c.name;
  }
}

TEST(EnvCodec, SealsToTheStoredFormAndOpensIt) {
  const EnvCodec codec = NewEnvCodec(kKeyA, "");
  EXPECT_TRUE(codec.HasKey());

  const std::string a = codec.Seal("totp", "JBSWY3DPEHPK3PXP");
  const std::string b = codec.Seal("totp", "JBSWY3DPEHPK3PXP");
  EXPECT_NE(a, b);
  // 16 plain bytes + 16 tag bytes = 32 bytes, ceil(4 * 32 / 3) = 43 characters.
  EXPECT_THAT(a, MatchesRegex("v1:[A-Za-z0-9_-]{16}:[A-Za-z0-9_-]{43}"));
  for (const auto& stored : {a, b}) {
    const auto opened = codec.Open("totp", stored);
    EXPECT_EQ(opened.plain, "JBSWY3DPEHPK3PXP");
    EXPECT_FALSE(opened.usedPrevious);
  }

  const std::string empty = codec.Seal("totp", "");
  // Empty text leaves just the 16 tag bytes: ceil(4 * 16 / 3) = 22 characters without padding.
  EXPECT_THAT(empty, MatchesRegex("v1:[A-Za-z0-9_-]{16}:[A-Za-z0-9_-]{22}"));
  EXPECT_EQ(codec.Open("totp", empty).plain, "");
}

TEST(EnvCodec, OpensAValueWrittenByAnIndependentImplementation) {
  // HKDF-SHA-256 and AES-256-GCM computed elsewhere for key kKeyA, purpose
  // "totp" and the nonce 01 02 .. 0c: pins the key derivation and the format.
  const std::string stored = "v1:AQIDBAUGBwgJCgsM:cpF5TQqGxIcVCf969um-iDScgPcWHClrSKdrSDUynC8";
  EXPECT_EQ(NewEnvCodec(kKeyA, "").Open("totp", stored).plain, "JBSWY3DPEHPK3PXP");
  EXPECT_EQ(HexEncode(deriveEnvKey(kKeyA, "totp")), "757fa3deb4ae1fc915998dbfd82b6b7f26a15738a220dc495d2358000c0011e8");
  // A second purpose is pinned too, so a change in how the purpose enters the derivation shows up
  // here.
  EXPECT_EQ(HexEncode(deriveEnvKey(kKeyA, "simplefin")),
            "988d92c991c219be12f7c4ed3a5730e633e0ffa7889d91662733a7403701c61b");
}

// The purpose is not stored in the text. Opening for another one derives another key, the tag does
// not match, and the codec reports ErrSecretUnreadable in place of the inner ErrOpenFailed.
TEST(EnvCodec, KeepsPurposesApart) {
  const EnvCodec codec = NewEnvCodec(kKeyA, "");
  const std::string stored = codec.Seal("totp", "secret");
  EXPECT_EQ(CodeOf([&] { (void)codec.Open("simplefin", stored); }), &ErrSecretUnreadable);
}

TEST(EnvCodec, OpensWithThePreviousKeyAndSaysSo) {
  const std::string oldValue = NewEnvCodec(kKeyA, "").Seal("simplefin", "https://user:pw@bridge/");
  // The state during a rotation: kKeyB seals new values, while kKeyA only opens old ones.
  const EnvCodec rotated = NewEnvCodec(kKeyB, kKeyA);

  const auto fromOld = rotated.Open("simplefin", oldValue);
  EXPECT_EQ(fromOld.plain, "https://user:pw@bridge/");
  EXPECT_TRUE(fromOld.usedPrevious);

  // Sealing again moves the value to the current key, which is what lets the previous one be
  // dropped.
  const auto resealed = rotated.Open("simplefin", rotated.Seal("simplefin", fromOld.plain));
  EXPECT_EQ(resealed.plain, fromOld.plain);
  EXPECT_FALSE(resealed.usedPrevious);

  // With both keys equal the current key is tried first.
  EXPECT_FALSE(NewEnvCodec(kKeyA, kKeyA).Open("simplefin", oldValue).usedPrevious);
  // Once the previous key is dropped the old value no longer opens.
  EXPECT_EQ(CodeOf([&] { (void)NewEnvCodec(kKeyB, "").Open("simplefin", oldValue); }), &ErrSecretUnreadable);
}

TEST(EnvCodec, RefusesMalformedOrTamperedStoredForms) {
  const EnvCodec codec = NewEnvCodec(kKeyA, "");
  const std::string good = codec.Seal("totp", "secret");
  // The search starts behind "v1:". The 16 nonce characters take indexes 3 to 18, so this colon is
  // at 19 and the ciphertext starts at 20.
  const std::size_t second = good.find(':', 3);
  std::string nonceChanged = good;
  // Choosing between A and B guarantees a real change whatever the random character was. The first
  // character carries six full bits of the first byte, so the decoded bytes change as well.
  nonceChanged[3] = nonceChanged[3] == 'A' ? 'B' : 'A';
  std::string cipherChanged = good;
  cipherChanged[second + 1] = cipherChanged[second + 1] == 'A' ? 'B' : 'A';

  // The cases fail at different stages but must all give the same code: version or piece count
  // first, then decoding, then opening. "v1::" has the right version and three pieces, so it gets
  // past the first check.
  const struct {
    const char* name;
    std::string stored;
  } cases[] = {
      {"other version", "v2" + good.substr(2)},
      {"fourth piece", good + ":AAAA"},
      {"padding", good + "="},
      {"standard alphabet", good.substr(0, second + 1) + "+/" + good.substr(second + 3)},
      {"nonce changed", nonceChanged},
      {"ciphertext changed", cipherChanged},
      {"no pieces", "secret"},
      {"empty", ""},
      {"empty parts", "v1::"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CodeOf([&] { (void)codec.Open("totp", c.stored); }), &ErrSecretUnreadable) << c.name;
  }
}

TEST(EnvCodec, WithoutKeysNeitherSealsNorOpens) {
  const EnvCodec none = NewEnvCodec("", "");
  EXPECT_FALSE(none.HasKey());
  EXPECT_EQ(CodeOf([&] { (void)none.Seal("totp", "x"); }), &ErrSecretKeyMissing);
  // Sealed properly under kKeyA, so the refusal below comes from the missing keys and not from the
  // text.
  const std::string stored = NewEnvCodec(kKeyA, "").Seal("totp", "x");
  EXPECT_EQ(CodeOf([&] { (void)none.Open("totp", stored); }), &ErrSecretUnreadable);
  // The exact wording is pinned: rewording one of these messages fails here.
  EXPECT_EQ(std::string(ErrSecretKeyMissing.message), "APP_SECRET_KEY is not set; it is required to store this secret");
  EXPECT_EQ(std::string(ErrSecretUnreadable.message),
            "stored secret cannot be read with the configured APP_SECRET_KEY");
  EXPECT_EQ(std::string(ErrOpenFailed.message), "ciphertext does not open under this key");
}

}  // namespace
}  // namespace zorv::platform
