/*
 * Pins the behaviour of the authenticator codes and of the common-password lookup with fixed
 * inputs. Times come from At() as seconds since the epoch, so no result depends on the running
 * clock. The VerifyTOTP cases build their codes with TOTPCode, which the published vectors check
 * on its own, and play the caller's part by passing an accepted step back in as the guard. The
 * last case walks the raw password list line by line.
 */
#include "internal/platform/totp/totp.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "internal/platform/values/encoding.hpp"

namespace zorv::platform {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// The RFC 6238 test key "12345678901234567890" in base32.
constexpr std::string_view kRfcSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

system_clock::time_point At(int64_t unixSeconds) { return system_clock::time_point(seconds(unixSeconds)); }

TEST(TOTPCode, MatchesRfc6238Sha1Vectors) {
  struct Case {
    int64_t time;
    const char* code;  // last six digits of the published eight-digit value
  };
  // 1111111109 and 1111111111 are two seconds apart but fall in steps 37037036 and 37037037,
  // because 1111111110 is a multiple of 30; their codes must therefore differ.
  const Case cases[] = {{59, "287082"},         {1111111109, "081804"}, {1111111111, "050471"},
                        {1234567890, "005924"}, {2000000000, "279037"}, {20000000000, "353130"}};
  for (const auto& c : cases) {
    // The clock cannot hold the year 2603 of the last vector; the step is time / 30.
    const int64_t step = c.time / 30;
    EXPECT_EQ(TOTPCode(kRfcSecret, step, 6), c.code) << "time " << c.time;
  }
  EXPECT_EQ(TOTPCode(kRfcSecret, TOTPStep(At(1111111109)), 6), "081804");
  // With eight digits the same step gives the full published value, whose last six digits are the
  // 287082 of the first case.
  EXPECT_EQ(TOTPCode(kRfcSecret, TOTPStep(At(59)), 8), "94287082");
  // Letter case and spaces in the secret do not matter.
  EXPECT_EQ(TOTPCode("gezd gnbv gy3t qojq gezd gnbv gy3t qojq", 1, 6), TOTPCode(kRfcSecret, 1, 6));
}

TEST(TOTPCode, RefusesSecretThatIsNotBase32) {
  try {
    TOTPCode("NOT-BASE32!", 1, 6);
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_THAT(e.Message(), testing::StartsWith("decode secret: "));
    EXPECT_TRUE(e.Is(ErrIllegalBase32));
  }
  // Verification reports the same unreadable secret as a plain refusal, where TOTPCode throws.
  EXPECT_FALSE(VerifyTOTP("NOT-BASE32!", "123456", At(59), std::nullopt).ok);
}

TEST(TOTPStep, CountsWholePeriodsSinceEpoch) {
  EXPECT_EQ(TOTPStep(At(0)), 0);
  EXPECT_EQ(TOTPStep(At(29)), 0);
  EXPECT_EQ(TOTPStep(At(30)), 1);
  // The fraction is cut off, not rounded: 59.999 seconds is still step 1, and step 2 starts at 60.
  EXPECT_EQ(TOTPStep(At(59) + std::chrono::milliseconds(999)), 1);
  EXPECT_EQ(TOTPStep(At(1111111111)), 37037037);
}

TEST(VerifyTOTP, AcceptsOneStepEitherSideOnly) {
  // This time is exactly 41152263 * 30, the first second of its step, so the neighbouring steps
  // are accepted whatever the position inside the period.
  const auto now = At(1234567890);
  const int64_t t = TOTPStep(now);
  for (int64_t delta : {0, -1, 1}) {
    const auto got = VerifyTOTP(kRfcSecret, TOTPCode(kRfcSecret, t + delta, 6), now, std::nullopt);
    EXPECT_TRUE(got.ok) << delta;
    // The returned step is the one whose code matched, not the current one; the caller needs it to
    // move the guard correctly.
    EXPECT_EQ(got.step, t + delta);
  }
  for (int64_t delta : {-2, 2}) {
    const auto got = VerifyTOTP(kRfcSecret, TOTPCode(kRfcSecret, t + delta, 6), now, std::nullopt);
    EXPECT_FALSE(got.ok) << delta;
    EXPECT_EQ(got.step, 0);
  }
}

TEST(VerifyTOTP, NeverAcceptsAStepTwice) {
  const auto now = At(1234567890);
  const int64_t t = TOTPStep(now);
  const std::string code = TOTPCode(kRfcSecret, t, 6);

  const auto first = VerifyTOTP(kRfcSecret, code, now, std::nullopt);
  // Fatal checks, because first.step serves as the guard in everything that follows.
  ASSERT_TRUE(first.ok);
  ASSERT_EQ(first.step, t);
  // The caller stored the step: the same code is refused the second time.
  EXPECT_FALSE(VerifyTOTP(kRfcSecret, code, now, first.step).ok);
  // So is a code of an older step that is still in the window.
  EXPECT_FALSE(VerifyTOTP(kRfcSecret, TOTPCode(kRfcSecret, t - 1, 6), now, first.step).ok);
  // The next step's code is still good and moves the guard forward.
  const auto next = VerifyTOTP(kRfcSecret, TOTPCode(kRfcSecret, t + 1, 6), now, first.step);
  EXPECT_TRUE(next.ok);
  EXPECT_EQ(next.step, t + 1);
}

TEST(VerifyTOTP, ReadsTypedCodesLeniently) {
  const auto now = At(1111111111);  // code 050471
  // The last entry starts with a no-break space in UTF-8. Its literal is split because a hex
  // escape takes in every hex digit after it, so "\xA0" would swallow the digits of the code.
  for (const char* typed : {"050471", "050 471", "050-471", "  050471 ", "\t050 471\n",
                            "\xC2\xA0"
                            "050471"}) {
    EXPECT_TRUE(VerifyTOTP(kRfcSecret, typed, now, std::nullopt).ok) << typed;
  }
  // Seven digits, five digits, nothing, a letter in place of a digit, a trailing letter, and the
  // letter O in place of the leading zero.
  for (const char* typed : {"0504710", "50471", "", "05047a", "050471x", "O50471"}) {
    EXPECT_FALSE(VerifyTOTP(kRfcSecret, typed, now, std::nullopt).ok) << typed;
  }
}

TEST(NormaliseCode, TrimsAndDropsSpacesAndHyphens) {
  EXPECT_EQ(normaliseCode(" 12-34 56\t"), "123456");
  EXPECT_EQ(normaliseCode("ab_c"), "ab_c");
  EXPECT_EQ(normaliseCode("1\t2"), "1\t2");  // only surrounding white space is trimmed
}

TEST(NewTOTPSecret, IsThirtyTwoBase32CharactersOfTwentyRandomBytes) {
  const std::string a = NewTOTPSecret();
  const std::string b = NewTOTPSecret();
  // 20 bytes are 160 bits, which is exactly 32 groups of 5, so no padding question arises.
  EXPECT_THAT(a, testing::MatchesRegex("[A-Z2-7]{32}"));
  EXPECT_NE(a, b);
  const auto raw = Base32Decode(a);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->size(), 20u);
  EXPECT_TRUE(VerifyTOTP(a, TOTPCode(a, TOTPStep(At(1000)), 6), At(1000), std::nullopt).ok);
}

TEST(TOTPURI, EscapesPathAndQueryAndKeepsKeyOrder) {
  EXPECT_EQ(TOTPURI("Zorvane", "jane doe+x@example.com", "JBFHX9CSUMMI2IFV"),
            "otpauth://totp/Zorvane:jane%20doe+x@example.com"
            "?algorithm=SHA1&digits=6&issuer=Zorvane&period=30&secret=JBFHX9CSUMMI2IFV");
  // The same issuer is escaped by two rules: in the path "&" stays and a space becomes "%20",
  // while in the query "&" becomes "%26", since it would otherwise end the value, and a space
  // becomes "+".
  EXPECT_EQ(TOTPURI("A&B Co/x", "a/b?c#d%e:f", "S"),
            "otpauth://totp/A&B%20Co%2Fx:a%2Fb%3Fc%23d%25e:f"
            "?algorithm=SHA1&digits=6&issuer=A%26B+Co%2Fx&period=30&secret=S");
  // Bytes beyond ASCII are percent-encoded one by one, in upper-case hex.
  EXPECT_EQ(TOTPURI("Zorvane", "j\xC3\xBC@x.de", "S"),
            "otpauth://totp/Zorvane:j%C3%BC@x.de?algorithm=SHA1&digits=6&issuer=Zorvane&period=30&secret=S");
}

TEST(IsCommonPassword, MatchesTrimmedLowerCaseEntries) {
  EXPECT_TRUE(IsCommonPassword("password"));
  EXPECT_TRUE(IsCommonPassword("  PassWord\t"));
  EXPECT_TRUE(IsCommonPassword("QWERTY"));
  EXPECT_FALSE(IsCommonPassword(""));
  EXPECT_FALSE(IsCommonPassword("   "));
  // Only the outer white space is dropped; an inner space stays and prevents the match.
  EXPECT_FALSE(IsCommonPassword("pass word"));
  EXPECT_FALSE(IsCommonPassword("k3Vq!x9-lantern-Rook"));
}

TEST(IsCommonPassword, BuiltInListHasTheExpectedForm) {
  // The view takes its length from the size constant, so the list needs no terminating zero.
  const std::string_view list(reinterpret_cast<const char*>(detail::kCommonPasswordList),
                              detail::kCommonPasswordListSize);
  ASSERT_TRUE(list.ends_with("\r\n"));
  std::set<std::string> seen;
  std::size_t lines = 0;
  std::string_view rest = list;
  while (!rest.empty()) {
    // This must stop the test: with npos, the substr and remove_prefix below would work on a
    // meaningless offset.
    const std::size_t end = rest.find("\r\n");
    ASSERT_NE(end, std::string_view::npos) << "line " << lines << " lacks CR LF";
    const std::string entry(rest.substr(0, end));
    rest.remove_prefix(end + 2);
    ++lines;
    EXPECT_TRUE(entry.size() >= 4 && entry.size() <= 18) << "line " << lines << ": " << entry;
    for (char c : entry) {
      // An entry with an upper-case letter or a space at its edge could never match, because the
      // lookup trims and lower-cases the password first.
      EXPECT_TRUE(c > ' ' && c < 0x7F && !(c >= 'A' && c <= 'Z')) << "line " << lines << ": " << entry;
    }
    seen.insert(entry);
    EXPECT_TRUE(IsCommonPassword(entry));
  }
  // The set drops repeats while the counter does not, so the two differ as soon as one entry
  // occurs twice.
  EXPECT_EQ(lines, seen.size()) << "duplicates in the list";
  EXPECT_EQ(seen.size(), 10000u);
  EXPECT_EQ(list.substr(0, 10), "password\r\n");  // most common first
}

}  // namespace
}  // namespace zorv::platform
