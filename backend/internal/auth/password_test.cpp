/*
 * Checks the password rules and the Argon2id storage through the public functions, with real
 * derivations. Stored texts come from HashPassword for the server's own costs and from a direct
 * libargon2 call for other costs, so verification also faces hashes that password.cpp did not
 * make. The tables pin exact error messages, so rewording one in password.cpp fails here. The
 * derivation peak and the spare work area are shared by the whole process, so the tests that
 * measure them first set them up themselves.
 */
#include "internal/auth/password.hpp"

#include <argon2.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/core/spare_memory.hpp"
#include "internal/platform/values/encoding.hpp"

namespace zorv::auth {
namespace {

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// "é" takes two bytes, so eleven of them are 22 bytes: a byte count would pass the minimum of 12,
// a count of code points refuses them. Minimums of 0 and -3 both fall back to 8, which "seven77"
// misses by one and "eight888" just meets. "  UnBelievable " has 15 characters with its spaces, so
// it clears the length test and must match the common list despite its capitals and outer spaces.
TEST(PasswordRules, CountCharactersThenCommonWords) {
  struct Case {
    int min;
    bool common;
    std::string password;
    const platform::ErrorCode* want;  // nullptr: accepted
    std::string message;
  } cases[] = {
      {12, false, Repeat("é", 11), &ErrPasswordTooShort, "password must be at least 12 characters"},
      {12, false, Repeat("é", 12), nullptr, ""},
      {0, false, "seven77", &ErrPasswordTooShort, "password must be at least 8 characters"},
      {-3, false, "eight888", nullptr, ""},
      // Each byte that is not UTF-8 counts as one character.
      {8, false, std::string("\xff\xfe\xfd\xfc\xfb\xfa\xf9"), &ErrPasswordTooShort,
       "password must be at least 8 characters"},
      {8, false, std::string("\xff\xfe\xfd\xfc\xfb\xfa\xf9\xf8"), nullptr, ""},
      {12, true, "  UnBelievable ", &ErrPasswordCommon, std::string(ErrPasswordCommon.message)},
      {12, false, "  UnBelievable ", nullptr, ""},
      // Length is tested first: a short common word reports its length.
      {12, true, "password", &ErrPasswordTooShort, "password must be at least 12 characters"},
  };
  for (const auto& c : cases) {
    PasswordRules rules{c.min, c.common};
    SCOPED_TRACE(c.password);
    EXPECT_EQ(rules.WouldFailToday(c.password), c.want != nullptr);
    if (!c.want) {
      EXPECT_NO_THROW(rules.Validate(c.password));
      continue;
    }
    try {
      rules.Validate(c.password);
      // Records the failure without throwing, so the catch below cannot swallow it.
      ADD_FAILURE() << "accepted";
    } catch (const platform::Error& e) {
      EXPECT_TRUE(e.Is(*c.want));
      EXPECT_EQ(e.Message(), c.message);
    }
  }
}

TEST(PasswordHash, WritesThePHCFormAndVerifies) {
  std::string a = HashPassword("correct horse battery staple");
  std::string b = HashPassword("correct horse battery staple");
  // Without padding, 16 salt bytes take 22 base64 characters and 32 hash bytes take 43.
  std::regex phc(R"(\$argon2id\$v=19\$m=65536,t=1,p=4\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43})");
  EXPECT_TRUE(std::regex_match(a, phc)) << a;
  // 9 for "$argon2id", 5 for "$v=19", 16 for the costs, then 23 and 44 for salt and hash with
  // their "$".
  EXPECT_EQ(a.size(), 97u);
  EXPECT_NE(a, b) << "each hash has its own salt";
  EXPECT_TRUE(VerifyPassword(a, "correct horse battery staple"));
  EXPECT_FALSE(VerifyPassword(a, "correct horse battery stapl"));
  EXPECT_TRUE(VerifyPassword(b, "correct horse battery staple"));
}

// A PHC text made directly with libargon2, for costs and lengths the server
// never writes itself.
std::string Made(std::string_view password, uint32_t t, uint32_t m, uint32_t p, size_t keyLen) {
  std::string salt = "0123456789abcdef";
  std::string key(keyLen, '\0');
  // EXPECT rather than ASSERT: the fatal form returns without a value, which does not compile in a
  // function that returns a string.
  EXPECT_EQ(argon2id_hash_raw(t, m, p, password.data(), password.size(), salt.data(), salt.size(), key.data(),
                              key.size()),
            ARGON2_OK);
  // The padding has to go, because VerifyPassword refuses any "=" in the salt or the hash.
  auto raw = [](std::string_view s) {
    std::string e = platform::Base64StdEncode(s);
    while (!e.empty() && e.back() == '=') e.pop_back();
    return e;
  };
  return "$argon2id$v=19$m=" + std::to_string(m) + ",t=" + std::to_string(t) + ",p=" + std::to_string(p) + "$" +
         raw(salt) + "$" + raw(key);
}

TEST(PasswordHash, TakesTheCostsFromTheStoredText) {
  // Argon2 mixes the output length into its result, so a 16-byte hash is not the start of a
  // 32-byte one; VerifyPassword must derive exactly the stored length.
  EXPECT_TRUE(VerifyPassword(Made("pw", 2, 1024, 1, 16), "pw")) << "a 16-byte hash derives 16 bytes";
  EXPECT_FALSE(VerifyPassword(Made("pw", 2, 1024, 1, 16), "pW"));
  EXPECT_TRUE(VerifyPassword(Made("pw", 3, 4096, 2, 32), "pw"));
}

TEST(PasswordHash, RefusesUnusableStoredTexts) {
  std::string good = Made("pw", 1, 1024, 1, 32);
  // The inner rfind finds the "$" before the hash, the outer one the "$" before the salt; the next
  // line cuts the hash off again.
  std::string salt = good.substr(good.rfind('$', good.rfind('$') - 1) + 1);
  salt = salt.substr(0, salt.find('$'));
  std::string hash = good.substr(good.rfind('$') + 1);
  // Each text breaks one thing, and the message shows which check caught it. p=300 does not fit
  // the 8-bit lane count and fails while parsing, whereas m=4194304 parses and fails against the
  // limit of 262144 KiB. The bad hash keeps its 43 characters, so only the URL alphabet is wrong
  // with it.
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"$argon2id$v=19$m=1024,t=1,p=1$" + salt + "$" + hash + "$x", "invalid hash format"},
      {"$argon2i$v=19$m=1024,t=1,p=1$" + salt + "$" + hash, "invalid hash format"},
      {"$2b$10$abcdefghijklmnopqrstuv", "invalid hash format"},
      {"plain text", "invalid hash format"},
      {"$argon2id$x=19$m=1024,t=1,p=1$" + salt + "$" + hash, "parse version: input does not match format"},
      {"$argon2id$v=16$m=1024,t=1,p=1$" + salt + "$" + hash, "unsupported argon2 version 16"},
      {"$argon2id$v=19$t=1,m=1024,p=1$" + salt + "$" + hash, "parse params: input does not match format"},
      {"$argon2id$v=19$m=1024,t=1,p=300$" + salt + "$" + hash, "parse params: value out of range"},
      {"$argon2id$v=19$m=1024,t=1,p=1$" + salt + "==$" + hash, "decode salt: illegal base64 data"},
      {"$argon2id$v=19$m=1024,t=1,p=1$" + salt + "$" + hash.substr(0, 40) + "-_-", "decode hash: illegal base64 data"},
      // Costs no hash of this server has: refused before any work is done.
      {"$argon2id$v=19$m=4194304,t=1,p=1$" + salt + "$" + hash, "unsupported argon2 parameters"},
      {"$argon2id$v=19$m=1024,t=1000,p=1$" + salt + "$" + hash, "unsupported argon2 parameters"},
      {"$argon2id$v=19$m=1024,t=0,p=1$" + salt + "$" + hash, "unsupported argon2 parameters"},
      {"$argon2id$v=19$m=1024,t=1,p=0$" + salt + "$" + hash, "unsupported argon2 parameters"},
      {"$argon2id$v=19$m=1024,t=1,p=1$" + salt + "$", "unsupported argon2 parameters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      VerifyPassword(c.text, "pw");
      ADD_FAILURE() << "accepted";
    } catch (const platform::Error& e) {
      EXPECT_TRUE(e.Is(ErrPasswordHash));
      EXPECT_EQ(e.Message(), c.message);
    }
  }
}

TEST(PasswordHash, RunsAFewDerivationsAtOnce) {
  // Drops the peak left by earlier tests to the number of derivations running now.
  detail::ResetPeakConcurrentHashes();
  std::vector<std::jthread> threads;
  for (int i = 0; i < kMaxConcurrentHashes + 2; ++i) threads.emplace_back([] { HashPassword("same password"); });
  // Destroying a jthread joins it, so every derivation has ended before the peak is read.
  threads.clear();
  EXPECT_LE(detail::PeakConcurrentHashes(), kMaxConcurrentHashes);
  // How far the threads overlap is up to the scheduler, so only one running derivation is certain.
  EXPECT_GE(detail::PeakConcurrentHashes(), 1);
}

// A derivation's work area (64 MiB at the default costs) stays mapped for the
// next one until large work asks for the memory kept for reuse.
TEST(PasswordHash, HandsItsKeptWorkAreaBackWhenAsked) {
  // The second field of statm is the resident size in pages, turned here into MiB.
  auto residentMiB = [] {
    long pages = 0, resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    return resident * ::sysconf(_SC_PAGESIZE) / (1 << 20);
  };
  const std::string hash = HashPassword("correct horse battery staple");
  const long kept = residentMiB();
  platform::ReleaseSpareMemory();
  // Asking for half of the 64 MiB leaves room for other changes in the resident size.
  EXPECT_GE(kept - residentMiB(), 32);
  // With the spare area gone, this derivation has to map a new one.
  EXPECT_TRUE(VerifyPassword(hash, "correct horse battery staple"));
}

}  // namespace
}  // namespace zorv::auth
