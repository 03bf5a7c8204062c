/*
 * Turns short secrets into authenticated text and back in two layers. The lower layer, Seal and
 * Open on raw bytes, drives OpenSSL through a context that newGCM prepares. The upper layer,
 * EnvCodec, runs the configured key text through deriveEnvKey, hands the result to the lower layer
 * and wraps the bytes in a versioned, colon-separated text. Failures travel as Error:
 * EnvCodec::Open takes ErrOpenFailed as a cue to try the next key and lets other errors through.
 */
#include "internal/platform/crypto/envcodec.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/platform/values/encoding.hpp"

namespace zorv::platform {
namespace {

// Both the length newGCM demands and the length deriveEnvKey produces, so a derived key passes the
// check.
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// An input to each key derivation: with another salt, values already stored no longer open.
constexpr std::string_view kHKDFSalt = "quillfernadebo";
constexpr std::string_view kStoredVersion = "v1";

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Reading the OpenSSL text empties the thread's error queue, so build this error right after the
// call that failed.
Error CryptoError(std::string_view what) {
  return Error::Plain(std::string(what) + ": " + detail::OpenSSLErrorText(), "OpenSSLError");
}

const auto* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Wipes a key held in a std::string when it goes out of scope.
struct KeyWiper {
  // A reference, not a copy: declare the wiper after its string, so that it is destroyed first and
  // the string still exists when it is wiped.
  std::string& key;
  ~KeyWiper() { OPENSSL_cleanse(key.data(), key.size()); }
};

// An AES-256-GCM context set up for `encrypt` (or decrypt) under `key`.
CipherCtx newGCM(std::string_view key, bool encrypt) {
  if (key.size() != kKeySize) {
    throw Error(ErrKeySize, "aead: key must be 32 bytes, got " + std::to_string(key.size()));
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw CryptoError("allocate cipher").Wrap("new cipher");
  int ok = encrypt ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr)
                   : EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  if (ok != 1) throw CryptoError("aes-256-gcm").Wrap("new cipher");
  // The nonce length has to be set after the cipher is chosen and before the nonce is given, which
  // is why Seal and Open pass key and nonce in a second init call.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1) {
    throw CryptoError("nonce size").Wrap("new gcm");
  }
  return ctx;
}

}  // namespace

std::string detail::OpenSSLErrorText() {
  // Takes the oldest entry off the queue; the clear below drops the rest, so a later failure does
  // not report them.
  unsigned long code = ERR_get_error();
  if (code == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

SealedValue Seal(std::string_view key, std::string_view plaintext) {
  CipherCtx ctx = newGCM(key, true);
  SealedValue out;
  out.nonce.resize(kNonceSize);
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.nonce.data()), static_cast<int>(kNonceSize)) != 1) {
    throw CryptoError("random source").Wrap("generate nonce");
  }
  // The null cipher keeps the one newGCM chose; this call adds only key and nonce.
  if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, Bytes(key), Bytes(out.nonce)) != 1) {
    throw CryptoError("set key");
  }
  // Room for the tag behind the text: "hello" gives 21 bytes, 0 to 4 encrypted and 5 to 20 the
  // tag.
  out.ciphertext.resize(plaintext.size() + kTagSize);
  auto* dst = reinterpret_cast<unsigned char*>(out.ciphertext.data());
  int len = 0;
  // Empty text skips the update and leaves len at 0; the final call still produces a tag, so the
  // result is 16 bytes.
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx.get(), dst, &len, Bytes(plaintext), static_cast<int>(plaintext.size())) != 1) {
    throw CryptoError("encrypt");
  }
  int fin = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), dst + len, &fin) != 1) throw CryptoError("encrypt");
  // The tag exists only once the final call has succeeded.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), dst + plaintext.size()) != 1) {
    throw CryptoError("read tag");
  }
  return out;
}

std::string Open(std::string_view key, std::string_view nonce, std::string_view ciphertext) {
  CipherCtx ctx = newGCM(key, false);
  // Comes after newGCM, so a wrong key length is reported first. The size check also keeps the
  // subtraction below from wrapping around: 5 - 16 in size_t would be a huge length.
  if (nonce.size() != kNonceSize || ciphertext.size() < kTagSize) throw Error(ErrOpenFailed);
  if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, Bytes(key), Bytes(nonce)) != 1) throw CryptoError("set key");
  const std::size_t n = ciphertext.size() - kTagSize;
  std::string plain(n, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(plain.data());
  int len = 0;
  // The bytes written here are not yet authenticated; they must not leave this function before the
  // final call accepts the tag.
  if (n > 0 && EVP_DecryptUpdate(ctx.get(), dst, &len, Bytes(ciphertext), static_cast<int>(n)) != 1) {
    throw Error(ErrOpenFailed);
  }
  // The tag is only read by OpenSSL, but the control call takes a non-const pointer.
  std::string tag(ciphertext.substr(n));
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1) {
    throw CryptoError("set tag");
  }
  int fin = 0;
  // Compares the tag. On a mismatch the error queue is emptied, so that a later CryptoError does
  // not pick up this failure, and the unauthenticated text is wiped.
  if (EVP_DecryptFinal_ex(ctx.get(), dst + len, &fin) != 1) {
    ERR_clear_error();
    OPENSSL_cleanse(plain.data(), plain.size());
    throw Error(ErrOpenFailed);
  }
  return plain;
}

std::string deriveEnvKey(std::string_view keyBytes, std::string_view purpose) {
  try {
    std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr), EVP_KDF_free);
    if (!kdf) throw CryptoError("fetch HKDF");
    std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()), EVP_KDF_CTX_free);
    if (!ctx) throw CryptoError("new HKDF context");

    // The purpose enters the derivation here: "totp" gives the info "zorv/totp", and another
    // purpose gives an unrelated key from the same configured text.
    std::string info = "zorv/";
    info.append(purpose);
    // The parameters take non-const pointers, hence the local copies. They store addresses only,
    // so these strings must stay alive and unresized until EVP_KDF_derive returns.
    std::string ikm(keyBytes);
    std::string salt(kHKDFSalt);
    KeyWiper wipe{ikm};
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ikm.data(), ikm.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
        OSSL_PARAM_construct_end(),
    };
    std::string out(kKeySize, '\0');
    if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), out.size(), params) != 1) {
      throw CryptoError("hkdf");
    }
    return out;
  } catch (...) {
    RethrowWrapped("derive key");
  }
}

EnvCodec::EnvCodec(std::string current, std::string previous)
    : current_(std::move(current)), previous_(std::move(previous)) {}

// A copied codec has key strings of its own, and each copy wipes its own.
EnvCodec::~EnvCodec() {
  OPENSSL_cleanse(current_.data(), current_.size());
  OPENSSL_cleanse(previous_.data(), previous_.size());
}

std::string EnvCodec::Seal(std::string_view purpose, std::string_view plain) const {
  // Only the current key seals; a codec with just a previous key can open values but not write
  // them.
  if (current_.empty()) throw Error(ErrSecretKeyMissing);
  std::string key = deriveEnvKey(current_, purpose);
  KeyWiper wipe{key};
  // Qualified because plain Seal would name this member function.
  SealedValue sealed = platform::Seal(key, plain);
  std::string out(kStoredVersion);
  // The base64url alphabet has no colon, so Open can split the text without escapes.
  out += ':';
  out += Base64URLEncode(sealed.nonce);
  out += ':';
  out += Base64URLEncode(sealed.ciphertext);
  return out;
}

// Splits the text, decodes nonce and ciphertext once, then tries each configured key on them. The
// pieces are views into `stored`.
EnvCodec::Opened EnvCodec::Open(std::string_view purpose, std::string_view stored) const {
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    std::size_t colon = stored.find(':', start);
    // The last piece runs to the end of the text, so empty input gives one empty piece and "v1::"
    // gives three, the last two empty.
    pieces.push_back(stored.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (pieces.size() != 3 || pieces[0] != kStoredVersion) throw Error(ErrSecretUnreadable);
  std::optional<std::string> nonce = Base64URLDecode(pieces[1]);
  std::optional<std::string> ciphertext = Base64URLDecode(pieces[2]);
  if (!nonce || !ciphertext) throw Error(ErrSecretUnreadable);

  const std::string* keys[] = {&current_, &previous_};
  for (const std::string* configured : keys) {
    if (configured->empty()) continue;
    std::string key = deriveEnvKey(*configured, purpose);
    KeyWiper wipe{key};
    try {
      // Compares addresses, not key texts: when both keys are equal, the current one opens the
      // value and usedPrevious stays false.
      return Opened{platform::Open(key, *nonce, *ciphertext), configured == &previous_};
    } catch (const Error& e) {
      // Only a value that does not open under this key moves on to the next one; an OpenSSL
      // failure must not pass for an unreadable secret.
      if (!e.Is(ErrOpenFailed)) throw;
    }
  }
  throw Error(ErrSecretUnreadable);
}

// Copies both texts, so the caller's buffers need not outlive the codec.
EnvCodec NewEnvCodec(std::string_view current, std::string_view previous) {
  return EnvCodec(std::string(current), std::string(previous));
}

}  // namespace zorv::platform
