// Waiting sign-ins and enrolments in memory, and the one-time codes.

#include "internal/auth/pending.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <regex>
#include <set>

#include "internal/auth/errors.hpp"
#include "internal/auth/factors.hpp"
#include "internal/platform/crypto/envcodec.hpp"
#include "internal/platform/values/encoding.hpp"

namespace zorv::auth {
namespace {

using platform::Timestamp;
using platform::Uuid;
using std::chrono::minutes;
using std::chrono::seconds;

// Shared by the store under test and by Signed(), so both derive the same signing key. With
// different values each forged payload would fail on its signature and its contents would never be
// reached.
constexpr std::string_view kSecret = "a secret key of at least thirty-two bytes";

// The code an operation throws, or null.
template <class F>
const platform::ErrorCode* CodeOf(F&& f) {
  // The returned pointer is compared with the address of an error constant, so identity decides
  // and not the message text. An exception that is not a platform::Error passes through and fails
  // the test.
  try {
    f();
  } catch (const platform::Error& e) {
    return e.Code();
  }
  return nullptr;
}

// Drives a real store with a clock the tests move by assigning now_, so expiry is tested without
// waiting. GoogleTest builds a new fixture for each test, so no sign-in or enrolment carries over.
class PendingStoreTest : public ::testing::Test {
 protected:
  // A value signed with the store's key over any payload.
  static std::string Signed(const std::string& payload) {
    // The label must be the one the store derives its key with. If the two drift apart, the
    // malformed payloads below are still refused, but for their signature and no longer for their
    // shape.
    std::string key = platform::deriveEnvKey(kSecret, "pending-signin");
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // The MAC is taken over the raw payload, and both halves are encoded only afterwards. Signing
    // the encoded text instead would give values the store rejects.
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(payload.data()),
         payload.size(), mac, &len);
    return platform::Base64URLEncode(payload) + "." +
           platform::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(mac), len));
  }

  // Declared ahead of store_ because members are built in declaration order and the store's clock
  // reads this one. The lambda holds `this`, so a later change of now_ is seen at the next call.
  Timestamp now_ = Timestamp::FromUnixSeconds(1'700'000'000);
  PendingStore store_{kSecret, [this] { return now_; }};
  Uuid ada_ = Uuid::New();
};

TEST_F(PendingStoreTest, RefusesEveryValueItDidNotSignForThatMember) {
  const auto created = store_.Create(ada_, {"totp"}, pendingTTL);
  const std::string& cookie = created.first;
  const auto& rec = created.second;
  // A 36-character id, a 22-character nonce, a 10-digit expiry and two bars make 70 bytes, or 94
  // base64url characters; the dot adds 1 and the 32-byte MAC 43, which gives 138.
  ASSERT_EQ(cookie.size(), 138u);
  EXPECT_EQ(store_.Lookup(cookie), rec);

  const std::string expiry = std::to_string(rec->Expires.UnixSeconds());
  std::string changedMac = cookie;
  // The MAC's first character carries six whole bits; its last carries
  // padding bits too, so changing that one may leave the MAC's bytes alone.
  char& macFirst = changedMac[changedMac.find('.') + 1];
  macFirst = macFirst == 'A' ? 'B' : 'A';
  std::string changedPayload = cookie;
  changedPayload[3] = changedPayload[3] == 'A' ? 'B' : 'A';
  const std::string bad[] = {
      "",
      cookie.substr(0, cookie.find('.')),  // no "."
      "!!!." + cookie.substr(cookie.find('.') + 1),
      changedMac,
      changedPayload,
      Signed(ada_.String() + "|" + rec->Nonce),                        // two parts
      Signed(ada_.String() + "|" + rec->Nonce + "|" + expiry + "|x"),  // four parts
      Signed("not-a-uuid|" + rec->Nonce + "|" + expiry),
      Signed(ada_.String() + "|" + rec->Nonce + "|soon"),
      store_.Sign(Uuid::New(), rec->Nonce, rec->Expires),  // another member's reference to Ada's record
      store_.Sign(ada_, "no-such-nonce", rec->Expires),
  };
  for (const std::string& v : bad) EXPECT_EQ(CodeOf([&] { store_.Lookup(v); }), &ErrPendingInvalid) << v;
  // The same pointer comes back, so a refused value neither removed the waiting sign-in nor
  // replaced it.
  EXPECT_EQ(store_.Lookup(cookie), rec) << "no refusal touched the record";

  // A key of another installation signs nothing this one accepts.
  PendingStore other("another secret key of at least thirty-two bytes", [this] { return now_; });
  EXPECT_EQ(CodeOf([&] { store_.Lookup(other.Sign(ada_, rec->Nonce, rec->Expires)); }), &ErrPendingInvalid);
}

TEST_F(PendingStoreTest, ForgetsAWaitingSignInOnceItHasExpired) {
  const auto created = store_.Create(ada_, {"totp"}, pendingTTL);
  const std::string& cookie = created.first;
  const auto& rec = created.second;
  // The clock now equals Expires, 1700000600, and the record is still served; expiry begins only
  // after that second.
  now_ = now_ + pendingTTL;
  EXPECT_EQ(store_.Lookup(cookie), rec) << "valid up to its expiry";
  now_ = now_ + seconds(1);
  EXPECT_EQ(CodeOf([&] { store_.Lookup(cookie); }), &ErrCodeExpired);
  // The clock steps back to 1700000599, inside the lifetime again. ErrPendingInvalid instead of a
  // found record shows that the expired lookup erased it.
  now_ = now_ - seconds(2);
  EXPECT_EQ(CodeOf([&] { store_.Lookup(cookie); }), &ErrPendingInvalid) << "the record is gone";
}

TEST_F(PendingStoreTest, CountsWrongCodesDownToTheEndOfTheSignIn) {
  for (int most : {5, 1}) {
    SCOPED_TRACE(most);
    const auto created = store_.Create(ada_, {"email"}, pendingTTL);
    const std::string& cookie = created.first;
    const auto& rec = created.second;
    std::vector<int> left;
    // With a limit of 5 the answers are 4, 3, 2, 1, 0; with a limit of 1 the first wrong code
    // already gives 0. `rec` shares ownership, so the reference stays valid after the store drops
    // the record.
    for (int i = 0; i < most; ++i) left.push_back(store_.Fail(*rec, most));
    std::vector<int> want;
    for (int i = most - 1; i >= 0; --i) want.push_back(i);
    EXPECT_EQ(left, want);
    EXPECT_EQ(CodeOf([&] { store_.Lookup(cookie); }), &ErrPendingInvalid);
  }
}

TEST_F(PendingStoreTest, EndsAWaitingSignInForOneCallerOnly) {
  const auto created = store_.Create(ada_, {"email"}, pendingTTL);
  const std::string& cookie = created.first;
  const auto& rec = created.second;
  const auto seen = store_.Lookup(cookie);
  EXPECT_TRUE(store_.Finish(*seen));
  EXPECT_FALSE(store_.Finish(*rec)) << "already ended";
  EXPECT_EQ(CodeOf([&] { store_.Lookup(cookie); }), &ErrPendingInvalid);
}

TEST_F(PendingStoreTest, KeepsOneEnrolmentPerMember) {
  store_.SetEnrolment(ada_, PendingEnrolment{"totp", "SECRET", "", now_ + enrolmentTTL});
  EXPECT_EQ(store_.Enrolment(ada_, "totp")->Secret, "SECRET");
  EXPECT_EQ(CodeOf([&] { store_.Enrolment(ada_, "email"); }), &ErrNoEnrolment);

  // An e-mail enrolment replaces the authenticator one.
  store_.SetEnrolment(ada_, PendingEnrolment{"email", "", "hash", now_ + minutes(1)});
  EXPECT_EQ(CodeOf([&] { store_.Enrolment(ada_, "totp"); }), &ErrNoEnrolment);
  auto e = store_.Enrolment(ada_, "email");
  // With a limit of 2 the first wrong code leaves one more try and the second ends the enrolment.
  // The shared pointer `e` keeps the object alive for both calls.
  EXPECT_TRUE(store_.FailEnrolment(ada_, *e, 2));
  EXPECT_FALSE(store_.FailEnrolment(ada_, *e, 2));
  EXPECT_EQ(CodeOf([&] { store_.Enrolment(ada_, "email"); }), &ErrNoEnrolment) << "gone at the most tries";

  store_.SetEnrolment(ada_, PendingEnrolment{"email", "", "hash", now_ + minutes(1)});
  now_ = now_ + minutes(1) + seconds(1);
  EXPECT_EQ(CodeOf([&] { store_.Enrolment(ada_, "email"); }), &ErrCodeExpired);
  // The first lookup reported the expiry and erased the enrolment, so the second finds nothing to
  // report on.
  EXPECT_EQ(CodeOf([&] { store_.Enrolment(ada_, "email"); }), &ErrNoEnrolment);
}

TEST(OneTimeCodes, NormaliseHashAndReadAsTheyAreTyped) {
  EXPECT_EQ(normaliseCode("  AbC-d e7 \t"), "abcde7");
  EXPECT_EQ(hashCode("123 456"), hashCode(" 123-456 "));
  EXPECT_EQ(hashCode("ABCDE-FGH23"), hashCode("abcdefgh23"));
  EXPECT_NE(hashCode("123456"), hashCode("123457"));
  // SHA-256 gives 256 bits, which take 43 base64url characters of six bits without padding,
  // however short the code is.
  EXPECT_EQ(hashCode("x").size(), 43u);

  for (int i = 0; i < 50; ++i) EXPECT_TRUE(std::regex_match(newEmailCode(), std::regex("[0-9]{6}")));

  std::vector<std::string> codes = newRecoveryCodes();
  EXPECT_EQ(codes.size(), 10u);
  EXPECT_EQ(std::set<std::string>(codes.begin(), codes.end()).size(), 10u);
  for (const auto& c : codes) EXPECT_TRUE(std::regex_match(c, std::regex("[a-z2-7]{5}-[a-z2-7]{5}"))) << c;
  EXPECT_TRUE(std::regex_match(newRememberToken(), std::regex("r\\.[A-Z2-7]{52}")));

  EXPECT_THAT(
      emailCodeBody("012345", minutes(10)),
      ::testing::StartsWith("Your Zorvane sign-in code is 012345.\n\nIt works once and expires in 10 minutes."));
  // Ninety seconds are cut down to one whole minute, not rounded up to two, and the plural stays.
  EXPECT_THAT(emailCodeBody("012345", seconds(90)), ::testing::HasSubstr("expires in 1 minutes."));
}

TEST(Addresses, OnlyABareAddressIsOne) {
  for (std::string_view good : {"ada@example.org", "Ada.Lovelace+x@example.org"}) EXPECT_TRUE(isBareAddress(good));
  for (std::string_view bad : {"Ada <ada@example.org>", "<ada@example.org>", " ada@example.org", "ada@example.org ",
                               "ada", "ada@example.org, bob@example.org", ""}) {
    EXPECT_FALSE(isBareAddress(bad)) << bad;
  }
  // Surrounding blanks and capitals are accepted here although isBareAddress refuses the blanks; a
  // display name is refused by both.
  EXPECT_TRUE(validEmail("  Ada@Example.ORG "));
  EXPECT_EQ(normalizeEmail("  Ada@Example.ORG "), "ada@example.org");
  EXPECT_FALSE(validEmail("Ada <ada@example.org>"));
}

TEST(TooSoon, NamesAtLeastOneWholeSecond) {
  // Part seconds round up: 400 ms reads as 1 and 1500 ms as 2, so the message never names a
  // shorter wait than the real one.
  for (const auto& [wait, text] : std::vector<std::pair<std::chrono::microseconds, std::string>>{
           {seconds(45), "45"}, {std::chrono::milliseconds(400), "1"}, {std::chrono::milliseconds(1500), "2"}}) {
    platform::Error e = TooSoonError(wait);
    EXPECT_TRUE(e.Is(ErrTooSoon));
    EXPECT_EQ(e.Message(), "a confirmation was just sent; try again in " + text + " seconds");
  }
}

}  // namespace
}  // namespace zorv::auth
