#include "internal/phonelink/identity.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <memory>
#include <optional>
#include <vector>

#include "internal/platform/core/error.hpp"
#include "internal/platform/os/os.hpp"
#include "internal/platform/values/encoding.hpp"

namespace zorv::phonelink {

namespace {

// How long a new certificate is valid: 7,300 days. Phones pin it, so it must
// outlive any desktop installation.
constexpr long kLifetimeSeconds = 7300L * 24 * 3600;

void freeBIO(BIO* b) { BIO_free(b); }

template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using BIOPtr = std::unique_ptr<BIO, Freer<BIO, freeBIO>>;
using X509Ptr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using BNPtr = std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_free>>;

[[noreturn]] void fail(const std::string& text) { throw platform::Error::Plain(text, "IdentityError"); }

std::string der(X509* cert) {
  unsigned char* out = nullptr;
  int n = i2d_X509(cert, &out);
  if (n <= 0) return {};
  std::string bytes(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return bytes;
}

std::string memText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string openSSLReason() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown failure";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

bool addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A new P-256 key and a certificate for it, signed by itself, as the file's text.
std::string newIdentityPEM() {
  PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) fail("generate key: " + openSSLReason());

  // A random serial below 2^127.
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) fail("serial: " + openSSLReason());
  raw[0] &= 0x7f;
  BNPtr serial(BN_bin2bn(raw, sizeof raw, nullptr));

  X509Ptr cert(X509_new());
  auto certFail = [] { fail("create certificate: " + openSSLReason()); };
  if (!serial || !cert || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) certFail();
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_set_version(cert.get(), 2) != 1 ||
      !X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), kLifetimeSeconds) ||
      X509_set_pubkey(cert.get(), key.get()) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Zorvane desktop"),
                                 -1, -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1 ||
      !addExtension(cert.get(), NID_key_usage, "critical,digitalSignature") ||
      !addExtension(cert.get(), NID_ext_key_usage, "serverAuth") ||
      !addExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
    certFail();
  }

  BIOPtr out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_X509(out.get(), cert.get()) != 1) certFail();
  // The traditional form of an EC key is SEC 1 ("EC PRIVATE KEY").
  if (PEM_write_bio_PrivateKey_traditional(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    fail("marshal key: " + openSSLReason());
  }
  return memText(out.get());
}

}  // namespace

std::string FingerprintOf(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return platform::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

Identity ParseIdentity(std::string_view pem) {
  auto unreadable = [] {
    ERR_clear_error();
    fail("unreadable phone-link identity");
  };
  std::vector<X509Ptr> chain;
  {
    BIOPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!in) unreadable();
    while (X509* c = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) chain.emplace_back(c);
    ERR_clear_error();  // the end of the text
  }
  BIOPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  PKeyPtr key(in ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) unreadable();
  if (chain.empty()) {
    ERR_clear_error();
    fail("phone-link identity has no certificate");
  }
  if (X509_check_private_key(chain.front().get(), key.get()) != 1) unreadable();

  Identity id;
  BIOPtr certOut(BIO_new(BIO_s_mem()));
  BIOPtr keyOut(BIO_new(BIO_s_mem()));
  if (!certOut || !keyOut) unreadable();
  for (const auto& c : chain) {
    if (PEM_write_bio_X509(certOut.get(), c.get()) != 1) unreadable();
  }
  if (PEM_write_bio_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) unreadable();
  id.CertificatePEM = memText(certOut.get());
  id.KeyPEM = memText(keyOut.get());
  id.Fingerprint = FingerprintOf(der(chain.front().get()));
  return id;
}

LoadedIdentity LoadOrCreateIdentity(const std::string& dir) {
  const std::string path = dir + "/" + std::string(kIdentityFile);
  bool replaced = false;
  try {
    if (std::optional<std::string> text = platform::os::ReadFile(path)) {
      try {
        return {ParseIdentity(*text), false};
      } catch (const platform::Error&) {
        replaced = true;
      }
    }
  } catch (const platform::Error&) {
    replaced = true;  // there, but not readable: as unusable as a damaged one
  }
  const std::string text = newIdentityPEM();
  platform::os::WritePrivateFile(
      platform::os::PrivateFile{path, ".phone-link-", ".pem", true,
                                [](platform::os::WriteStep step) {
                                  return step == platform::os::WriteStep::MakeDir ? "identity directory"
                                                                                  : "write identity";
                                }},
      text);
  return {ParseIdentity(text), replaced};
}

}  // namespace zorv::phonelink
