/*
 * Generates a P-256 key, signs a certificate with that same key and hands both out as PEM text.
 * The function-local static builds the pair on the first call, and later calls return a reference
 * to the same object.
 */
#pragma once
// A self-signed certificate for 127.0.0.1 and localhost, made once per test
// run: for tests that run a TLS server of their own.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <string>
#include <utility>

namespace zorv::platform::testing {

struct TestCertificate {
  std::string certPEM;
  std::string keyPEM;
};

inline const TestCertificate& SelfSignedCertificate() {
  static const TestCertificate cert = [] {
    TestCertificate out;
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    // The version field counts from zero, so 2 means X.509 v3, the version that may carry the
    // extensions added below.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    // Starting an hour in the past tolerates clocks that differ a little; the end lies 24 hours
    // after creation.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test server"), -1,
                               -1, 0);
    // Issuer equals subject, as self-signing requires. The name belongs to x, so it is not freed
    // here.
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                              std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(x, key, EVP_sha256());
    auto toPEM = [](auto write) {
      BIO* bio = BIO_new(BIO_s_mem());
      write(bio);
      char* data = nullptr;
      long n = BIO_get_mem_data(bio, &data);
      // The data pointer leads into the BIO's own buffer, so the text is copied before BIO_free.
      std::string s(data, static_cast<std::size_t>(n));
      BIO_free(bio);
      return s;
    };
    out.certPEM = toPEM([&](BIO* b) { PEM_write_bio_X509(b, x); });
    out.keyPEM = toPEM([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
    X509_free(x);
    EVP_PKEY_free(key);
    return out;
  }();
  return cert;
}

}  // namespace zorv::platform::testing
