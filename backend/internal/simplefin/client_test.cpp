// The SimpleFIN client against a loopback bank, its dial guard, exact
// amounts, row conversion and the credential codecs.

#include "internal/simplefin/client.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/platform/values/encoding.hpp"
#include "internal/simplefin/codec.hpp"
#include "internal/simplefin/mockbank_testing.hpp"
#include "internal/simplefin/service.hpp"

namespace zorv::simplefin {
namespace {

using testing::MockBank;

// Runs fn and gives back the what() text of the exception it throws, so a message can be checked
// in one expression. When nothing is thrown it returns "(no error)", which makes the comparison
// fail visibly instead of passing by accident.
std::string ErrorText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// The bounds are those of int64_t cents. INT64_MIN has a magnitude one cent above INT64_MAX, so
// 92233720368547758.08 is accepted with a minus sign and out of range without one. Trailing zeros
// are harmless: 1.500 is exactly 150 cents, while 1.005 would need rounding and is refused.
TEST(ParseCents, ReadsExactDecimalsAndRefusesTheRest) {
  struct Case {
    const char* text;
    int64_t cents;
    const char* refusal;  // empty: accepted
  };
  const Case cases[] = {
      {"12.34", 1234, ""},
      {"-0.5", -50, ""},
      {"1.500", 150, ""},
      {" +.25 ", 25, ""},
      {"7.", 700, ""},
      {"-0", 0, ""},
      {"92233720368547758.07", INT64_MAX, ""},
      {"-92233720368547758.08", INT64_MIN, ""},
      {"1.005", 0, "finer than a cent"},
      {"1,000.00", 0, "not a decimal"},
      {"$5", 0, "not a decimal"},
      {"1e3", 0, "not a decimal"},
      {".", 0, "not a decimal"},
      {"1.2.3", 0, "not a decimal"},
      {"", 0, "empty"},
      {"92233720368547758.08", 0, "out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // An empty refusal marks an accepted text; the continue keeps it away from the refusal checks
    // below.
    if (*c.refusal == '\0') {
      EXPECT_EQ(ParseCents(c.text), c.cents);
      continue;
    }
    try {
      ParseCents(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const platform::Error& e) {
      // Both the identity of the error and its text are checked: the general message, a colon,
      // then the reason for this input.
      EXPECT_TRUE(e.Is(ErrInexactAmount));
      EXPECT_EQ(e.Message(), std::string(ErrInexactAmount.message) + ": " + c.refusal);
    }
  }
}

TEST(SetupToken, DecodesEveryBase64FormAndRefusesWhatIsNoClaimURL) {
  const std::string url = "https://bank.example/claim/abc?x=1";
  const std::string std64 = platform::Base64StdEncode(url);
  std::string url64 = platform::Base64URLEncode(url);
  // The 48 characters of the token are broken after the 8th and the 18th. The second break falls
  // inside a group of four, so decoding works only if the white space is removed first.
  std::string broken = std64.substr(0, 8) + "\n  " + std64.substr(8, 10) + "\t" + std64.substr(18);
  for (const std::string& token : {std64, url64, broken}) EXPECT_EQ(parseSetupToken(token, false), url) << token;

  const std::string http = platform::Base64StdEncode("http://bank.example/claim");
  EXPECT_EQ(parseSetupToken(http, true), "http://bank.example/claim");
  // The http token is the one accepted just above, refused here because allowHTTP is false. The
  // others are blank, not base64, not a URL once decoded, and a URL with an empty host.
  for (const std::string& bad : {std::string(" \n"), http, std::string("not base64!"),
                                 platform::Base64StdEncode("just words"), platform::Base64StdEncode("https:///x")}) {
    EXPECT_EQ(ErrorText([&] { parseSetupToken(bad, false); }), ErrInvalidSetupToken.message) << bad;
  }
}

TEST(DialGuard, RefusesEveryNonPublicAddressBeforeConnecting) {
  EXPECT_TRUE(isPublicIP(*platform::IPAddress::Parse("93.184.216.34")));
  for (const char* a : {"10.0.0.5", "127.0.0.1", "::1", "172.16.3.4", "192.168.1.1", "169.254.1.1", "0.0.0.0", "::",
                        "224.0.0.1", "ff02::1", "fc00::1", "fe80::1", "100.64.0.1", "0.1.2.3", "::ffff:10.0.0.1"}) {
    EXPECT_FALSE(isPublicIP(platform::IPAddress::Parse(a)->Unmap())) << a;
  }
  struct Case {
    std::vector<std::string> addrs;
    std::string refused;
  };
  // The last case mixes a public and a private address. One private address is enough to refuse
  // the host, even when a public one comes first, and the message names the private one.
  for (const Case& c :
       {Case{{"10.0.0.5"}, "10.0.0.5"}, Case{{"::1"}, "::1"}, Case{{"93.184.216.34", "192.168.0.9"}, "192.168.0.9"}}) {
    int lookups = 0;
    ClientOptions o;
    // The stub stands in for the system resolver, so no real name look-up happens. It also checks
    // that the guard asks for the bare host, without scheme or path.
    o.resolve = [&](const std::string& host) {
      ++lookups;
      EXPECT_EQ(host, "bank.test");
      std::vector<platform::IPAddress> out;
      for (const auto& a : c.addrs) out.push_back(*platform::IPAddress::Parse(a));
      return out;
    };
    Client client(false, o);
    const std::string msg =
        ErrorText([&] { (void)client.Claim(platform::Context::Background(), "https://bank.test/claim"); });
    EXPECT_EQ(msg, "claim setup token: refusing to connect to non-public address " + c.refused);
    // One look-up per claim matters because a second one could return other addresses than those
    // the guard checked.
    EXPECT_EQ(lookups, 1);
  }
}

TEST(Client, ClaimsThenFetchesWithTheCredentialInTheHeaderOnly) {
  // The same exchange runs over plain http and over TLS. The client must allow private addresses
  // because the bank listens on loopback, and the CA file only matters in the https round.
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    MockBank bank(tls);
    ClientOptions o;
    o.caFile = testing::Certificate().caFile;
    Client client(true, o);
    const auto ctx = platform::Context::Background();
    const std::string access = client.Claim(ctx, client.ParseSetupToken(bank.SetupToken()));
    EXPECT_EQ(access, bank.AccessURL());
    // The answer carries an empty available-balance and an "extra" member inside the transaction;
    // neither may make decoding fail.
    bank.SetAccounts(R"({"errors":["e1"],"accounts":[{"org":{"domain":"b.example","name":"B"},"id":"A1",
      "name":"Checking","currency":"usd","balance":"10.00","available-balance":"","balance-date":1700000000,
      "transactions":[{"id":"T1","posted":1700000000,"amount":"-1.25","description":"Shop","pending":false,
      "extra":1}],"extra":{}}]})");
    FetchOptions f;
    // The start date goes out in whole seconds, so the 999 microseconds must vanish: the request
    // below carries 1700000123.
    f.Start = Timestamp::FromUnixSeconds(1700000123) + std::chrono::microseconds(999);
    f.Pending = true;
    f.AccountIDs = {"A 1", "B&2"};
    // The appended slash and query test how the accounts address is built: the target below has a
    // single slash before "accounts" and no "drop" parameter.
    const Payload p = client.FetchAccounts(ctx, access + "/?drop=me", f);
    ASSERT_EQ(p.Accounts.size(), 1u);
    EXPECT_EQ(p.Errors, std::vector<std::string>{"e1"});
    EXPECT_EQ(p.Accounts[0].Transactions.at(0).Amount, "-1.25");
    const auto reqs = bank.Requests();
    // The order is fixed: first the claim, a POST without credentials because none exist yet, then
    // the fetch.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].authorization, "");
    // The parameters are in name order and the account repeats once per ID. Values are
    // form-encoded, so the space in "A 1" becomes a plus and the ampersand in "B&2" becomes %26
    // instead of starting a new parameter.
    EXPECT_EQ(reqs[1].target, "/bank/accounts?account=A+1&account=B%262&pending=1&start-date=1700000123");
    // The user and password from the access URL appear here as a Basic header, and the exact
    // target above shows that they are not in the request line.
    EXPECT_EQ(reqs[1].authorization, "Basic " + platform::Base64StdEncode("user:" + bank.Password()));
  }
}

TEST(Client, AnswersMapToTheirErrors) {
  MockBank bank;
  Client client(true);
  const auto ctx = platform::Context::Background();
  bank.Set("/claim", {403, "no", {}});
  EXPECT_EQ(ErrorText([&] { (void)client.Claim(ctx, bank.Base() + "/claim"); }), ErrTokenRejected.message);
  // A successful status is not enough: a URL without user and password cannot serve as an access
  // URL and gives the same error as a refusal.
  bank.Set("/claim", {200, "https://no-credential.example/x", {}});
  EXPECT_EQ(ErrorText([&] { (void)client.Claim(ctx, bank.Base() + "/claim"); }), ErrTokenRejected.message);
  // A long answer is read only to its first 4096 bytes.
  bank.Set("/claim", {200, bank.AccessURL() + std::string(5000, ' ') + "x", {}});
  // The 5000 spaces push the "x" past the limit, so what is read is the URL and spaces, which are
  // trimmed away.
  EXPECT_EQ(client.Claim(ctx, bank.Base() + "/claim"), bank.AccessURL());

  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  for (const Case& c : {Case{401, "", ErrUnauthorized.message.data()}, Case{403, "", ErrUnauthorized.message.data()},
                        Case{500, "", "SimpleFIN answered 500 Internal Server Error"},
                        Case{200, "{\"accounts\":\"x\"}", "decode SimpleFIN response: "}}) {
    bank.Set("/bank/accounts", {c.status, c.body, {}});
    // Only the start is compared, because the decode error goes on with details of the failure
    // after its prefix.
    EXPECT_TRUE(ErrorText([&] { (void)client.FetchAccounts(ctx, bank.AccessURL(), {}); }).starts_with(c.error))
        << c.status;
  }
}

TEST(Client, FollowsRedirectsItselfAndKeepsTheCredentialOnItsHost) {
  MockBank bank;
  Client client(true);
  const auto ctx = platform::Context::Background();
  // This reaches the same bank on the same port, but under the name localhost. The client goes by
  // the host name, so it must treat this as another host and drop the credential.
  const std::string other = "http://localhost:" + bank.Base().substr(bank.Base().rfind(':') + 1);
  // The first hop has a relative Location, resolved against the current URL, and stays on the
  // host; the second is absolute and leaves it.
  bank.Set("/bank/accounts", {302, "", {{"Location", "/moved/accounts"}}});
  bank.Set("/moved/accounts", {307, "", {{"Location", other + "/far/accounts"}}});
  bank.Set("/far/accounts", {200, R"({"accounts":[]})", {}});
  (void)client.FetchAccounts(ctx, bank.AccessURL(), {});
  const auto reqs = bank.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_NE(reqs[1].authorization, "");  // same host
  EXPECT_EQ(reqs[2].authorization, "");  // another host

  // A page that redirects to itself never ends, so only the redirect limit stops the request.
  bank.Set("/loop", {302, "", {{"Location", "/loop"}}});
  EXPECT_EQ(ErrorText([&] { (void)client.Claim(ctx, bank.Base() + "/loop"); }),
            "claim setup token: stopped after 10 redirects");
}

TEST(Convert, RowsTakeTheBankFieldsAndRefusalsAreCounted) {
  const Date today = *Date::Parse("2024-06-30");
  const int64_t day = 1717200000;  // 2024-06-01T00:00:00Z
  std::vector<PayloadTransaction> in = {
      {"A", day, "-1.00", "ACME 1234", "ACME", "", false, 0},
      {"B", 0, "2.00", "", "", "", false, day + 86400},
      {"C", day, "3.00", "Same", "Same", "", true, 0},
      {"D", 0, "4.00", "", "", "note", false, 0},
      {"", day, "5.00", "", "", "", false, 0},
      {"F", day, "12.345", "", "", "", false, 0},
      {"G", day, "0.00", "", "", "", false, 0},
      {"H", 253402300800, "1.00", "", "", "", false, 0},
  };
  // Rows A to D survive. The entry without an ID, F with a fraction of a cent, G with zero, and H,
  // whose time is the first second of the year 10000, are refused. The zero amount counts in both
  // totals, so refused is 4 and zero is 1.
  const converted c = convertTransactions(in, today);
  EXPECT_EQ(c.refused, 4);
  EXPECT_EQ(c.zero, 1);
  ASSERT_EQ(c.rows.size(), 4u);
  EXPECT_EQ(c.rows[0].params.Payee, "ACME");
  // The description becomes the memo when it differs from the payee; in row C they are the same,
  // so no memo is set.
  EXPECT_EQ(c.rows[0].params.Memo, "ACME 1234");
  EXPECT_FALSE(c.rows[0].params.Pending);
  EXPECT_EQ(c.rows[0].params.Date, *Date::Parse("2024-06-01"));
  // B has no posted time, so its date comes from the last field, one day after the first of June.
  // D has neither time and falls back to today.
  EXPECT_EQ(c.rows[1].params.Date, *Date::Parse("2024-06-02"));
  EXPECT_TRUE(c.rows[1].params.Pending);  // not posted
  EXPECT_EQ(c.rows[1].params.Payee, "(no description)");
  EXPECT_FALSE(c.rows[2].params.Memo);
  EXPECT_EQ(c.rows[3].params.Date, today);
  EXPECT_EQ(c.rows[3].params.Memo, "note");

  // The last two numbers are the refused total and the zero amounts within it. The message
  // subtracts one from the other, so 3 and 1 read as 2 refused and 1 skipped.
  EXPECT_EQ(refusalMessage({0, 0, 2, 0}), "2 transaction(s) were refused because their amounts weren't whole cents");
  EXPECT_EQ(refusalMessage({0, 0, 1, 1}),
            "1 zero-amount transaction(s) were skipped (the app records no zero amounts)");
  EXPECT_EQ(refusalMessage({0, 0, 3, 1}),
            "2 transaction(s) were refused because their amounts weren't whole cents; 1 zero-amount transaction(s) "
            "were skipped");
}

TEST(PendingReid, TakesTheClosestThenTheEarlier) {
  const Date d = *Date::Parse("2024-06-10");
  const TxnRef posted{{}, -500, d, false, "P"};
  auto ref = [](const char* id, Date date, int64_t amount = -500, bool pending = true) {
    return TxnRef{Uuid::New(), amount, date, pending, id};
  };
  EXPECT_EQ(PendingReid(posted, {ref("a", d - 2), ref("b", d - 1)})->SfinID, "b");
  // Both candidates are one day away, so the earlier date wins although it comes second in the
  // list.
  EXPECT_EQ(PendingReid(posted, {ref("a", d + 1), ref("b", d - 1)})->SfinID, "b");
  // Each candidate fails one condition: "a" is four days away, "b" has another amount, and "c" is
  // not pending.
  EXPECT_FALSE(PendingReid(posted, {ref("a", d - 4), ref("b", d, -400), ref("c", d, -500, false)}));
}

TEST(Codec, DesktopSealsWithThePassphraseKeyAndRekeysAllOrNothing) {
  // The test changes this key while the codec lives, which works because the codec asks its source
  // on each call. An empty key means that no passphrase key is at hand.
  struct Keys final : KeySource {
    std::optional<std::string> key;
    std::optional<std::string> Key() const override { return key; }
  };
  auto keys = std::make_shared<Keys>();
  LockCodec codec(keys);
  EXPECT_FALSE(codec.Encrypt("https://u:p@h/x").encrypted);
  keys->key = std::string(32, 'k');
  const Sealed s = codec.Encrypt("https://u:p@h/x");
  EXPECT_TRUE(s.encrypted);
  EXPECT_EQ(codec.Decrypt(s.stored, true), "https://u:p@h/x");
  keys->key.reset();
  EXPECT_EQ(ErrorText([&] { (void)codec.Decrypt(s.stored, true); }), ErrLocked.message);

  const std::string newKey(32, 'n');
  const Sealed moved = rekeyOne(s.stored, true, std::string(32, 'k'), newKey);
  EXPECT_NE(moved.stored, s.stored);
  EXPECT_EQ(decryptWithKey(newKey, moved.stored), "https://u:p@h/x");
  // An empty new key means the passphrase was removed, so the credential returns to plain text.
  EXPECT_EQ(rekeyOne(moved.stored, true, newKey, "").stored, "https://u:p@h/x");
  EXPECT_EQ(ErrorText([&] { (void)rekeyOne(s.stored, true, "", newKey); }),
            "credential is encrypted but no previous passphrase key is available");
  // A re-key resumed after a cut keeps what it already moved, and still
  // refuses what opens under neither key.
  for (const std::string& from : {std::string(32, 'k'), std::string()}) {
    // With the old key, opening fails first and the new key is tried; without one, the new key is
    // tried at once. Either way the stored text comes back unchanged, not sealed again with a
    // fresh nonce.
    const Sealed again = rekeyOne(moved.stored, true, from, newKey);
    EXPECT_TRUE(again.encrypted);
    EXPECT_EQ(again.stored, moved.stored);
  }
  EXPECT_THROW((void)rekeyOne(moved.stored, true, std::string(32, 'k'), std::string(32, 'o')), platform::Error);
  // "short" decodes to 5 bytes, fewer than the 12 of the nonce.
  EXPECT_EQ(ErrorText([&] { (void)decryptWithKey(newKey, platform::Base64StdEncode("short")); }),
            "credential ciphertext is truncated");
}

TEST(Codec, ServerSealsUnderTheApplicationKeyAndAsksForAResealAfterRotation) {
  EnvCodec old(platform::NewEnvCodec("old-key", ""));
  const Sealed s = old.Encrypt("https://u:p@h/x");
  EXPECT_TRUE(s.stored.starts_with("v1:"));
  EnvCodec rotated(platform::NewEnvCodec("new-key", "old-key"));
  EXPECT_EQ(rotated.Decrypt(s.stored, true), "https://u:p@h/x");
  EXPECT_TRUE(rotated.NeedsReseal(s.stored, true));
  EXPECT_FALSE(rotated.NeedsReseal(rotated.Encrypt("x").stored, true));
  // Without a current key there is nothing to seal under, so no reseal is asked for even though
  // the previous key is the right one.
  EXPECT_FALSE(EnvCodec(platform::NewEnvCodec("", "old-key")).NeedsReseal(s.stored, true));
  EXPECT_EQ(ErrorText([&] { (void)EnvCodec(platform::NewEnvCodec("other", "")).Decrypt(s.stored, true); }),
            platform::ErrSecretUnreadable.message);
  // Unlike the desktop codec, the server codec refuses to store plain text when it has no key.
  EXPECT_EQ(ErrorText([&] { (void)EnvCodec(platform::EnvCodec()).Encrypt("x"); }),
            platform::ErrSecretKeyMissing.message);
}

TEST(GuessAccountType, FollowsTheNameWords) {
  EXPECT_EQ(guessAccountType("Rewards VISA"), "credit_card");
  EXPECT_EQ(guessAccountType("High Yield Savings"), "savings");
  // No word in this name points to a type, so the fallback applies.
  EXPECT_EQ(guessAccountType("Everyday"), "checking");
}

}  // namespace
}  // namespace zorv::simplefin
