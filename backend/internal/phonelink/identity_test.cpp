#include "internal/phonelink/identity.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "internal/platform/core/error.hpp"

namespace zorv::phonelink {
namespace {

namespace fs = std::filesystem;

class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zorv-identity-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/settings/desktop";  // missing: made on the first write
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string path() const { return dir_ + "/phone-link.pem"; }
  std::string read() const {
    std::ifstream in(path());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void write(const std::string& text) const { std::ofstream(path(), std::ios::trunc) << text; }

  std::string root_, dir_;
};

X509* certificateOf(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return x;
}

std::string derOf(X509* x) {
  unsigned char* out = nullptr;
  int n = i2d_X509(x, &out);
  std::string s(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return s;
}

TEST_F(IdentityTest, MadeOncePrivatelyThenReadBack) {
  LoadedIdentity first = LoadOrCreateIdentity(dir_);
  EXPECT_FALSE(first.replaced);
  EXPECT_EQ(fs::status(path()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir_).permissions(), fs::perms::owner_all);
  for (const auto& e : fs::directory_iterator(dir_)) EXPECT_EQ(e.path().filename(), "phone-link.pem");

  // Exactly a certificate followed by an EC key in SEC 1 form.
  const std::string text = read();
  EXPECT_TRUE(std::regex_match(text, std::regex("-----BEGIN CERTIFICATE-----\n[^-]+-----END CERTIFICATE-----\n"
                                                "-----BEGIN EC PRIVATE KEY-----\n[^-]+-----END EC PRIVATE KEY-----\n")))
      << text;

  EXPECT_TRUE(std::regex_match(first.identity.Fingerprint, std::regex("[A-Za-z0-9_-]{43}")));
  X509* x = certificateOf(first.identity.CertificatePEM);
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(first.identity.Fingerprint, FingerprintOf(derOf(x)));
  X509_free(x);

  LoadedIdentity again = LoadOrCreateIdentity(dir_);
  EXPECT_FALSE(again.replaced);
  EXPECT_EQ(again.identity.Fingerprint, first.identity.Fingerprint);
  EXPECT_EQ(read(), text);
}

TEST_F(IdentityTest, CertificateIsASelfSignedServerCertificateForTwentyYears) {
  const std::time_t before = std::time(nullptr);
  LoadedIdentity made = LoadOrCreateIdentity(dir_);
  const std::time_t after = std::time(nullptr);
  X509* x = certificateOf(made.identity.CertificatePEM);
  ASSERT_NE(x, nullptr);

  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "Zorvane desktop");
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(x)), 1);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)), 0);
  EXPECT_EQ(X509_verify(x, X509_get0_pubkey(x)), 1);
  EXPECT_EQ(X509_get_signature_nid(x), NID_ecdsa_with_SHA256);

  // Validity: an hour before creation, 7,300 days after it.
  auto within = [](const ASN1_TIME* t, std::time_t lo, std::time_t hi) {
    return ASN1_TIME_cmp_time_t(t, lo) >= 0 && ASN1_TIME_cmp_time_t(t, hi) <= 0;
  };
  EXPECT_TRUE(within(X509_get0_notBefore(x), before - 3601, after - 3600 + 1));
  const std::time_t days = 7300L * 24 * 3600;
  EXPECT_TRUE(within(X509_get0_notAfter(x), before + days - 1, after + days + 1));

  EXPECT_EQ(X509_get_key_usage(x), static_cast<std::uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extended_key_usage(x), static_cast<std::uint32_t>(XKU_SSL_SERVER));
  EXPECT_EQ(X509_check_ca(x), 0);
  EXPECT_EQ(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr), nullptr);
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  EXPECT_LE(BN_num_bits(serial), 127);
  EXPECT_FALSE(BN_is_negative(serial));
  BN_free(serial);
  EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(x)), 256);
  X509_free(x);
}

TEST_F(IdentityTest, AnUnusableFileIsReplacedWithANewIdentity) {
  const Identity a = LoadOrCreateIdentity(dir_).identity;
  fs::remove(path());
  const Identity b = LoadOrCreateIdentity(dir_).identity;
  struct Case {
    const char* name;
    std::string text;
  };
  for (const Case& tc : {Case{"not PEM", "garbage\n"}, Case{"empty", ""},
                         Case{"key of another certificate", a.CertificatePEM + b.KeyPEM},
                         Case{"key without certificate", b.KeyPEM},
                         Case{"certificate without key", b.CertificatePEM}}) {
    SCOPED_TRACE(tc.name);
    write(tc.text);
    LoadedIdentity got = LoadOrCreateIdentity(dir_);
    EXPECT_TRUE(got.replaced);
    EXPECT_NE(got.identity.Fingerprint, a.Fingerprint);
    EXPECT_NE(got.identity.Fingerprint, b.Fingerprint);
    EXPECT_EQ(ParseIdentity(read()).Fingerprint, got.identity.Fingerprint);
  }
  EXPECT_THROW(
      try { ParseIdentity(b.KeyPEM); } catch (const platform::Error& e) {
        EXPECT_EQ(e.Message(), "phone-link identity has no certificate");
        throw;
      },
      platform::Error);
}

TEST_F(IdentityTest, AFailedWriteLeavesNothingBehind) {
  fs::create_directories(root_ + "/settings");
  std::ofstream(dir_) << "a file where the directory should be";
  try {
    LoadOrCreateIdentity(dir_);
    FAIL() << "no error";
  } catch (const platform::Error& e) {
    EXPECT_TRUE(std::string(e.Message()).starts_with("identity directory: ")) << e.Message();
  }

  // A directory standing in the file's place: the temporary file is removed.
  fs::remove(dir_);
  fs::create_directories(path());
  EXPECT_THROW(LoadOrCreateIdentity(dir_), platform::Error);
  for (const auto& e : fs::directory_iterator(dir_)) EXPECT_EQ(e.path().filename(), "phone-link.pem");
}

}  // namespace
}  // namespace zorv::phonelink
