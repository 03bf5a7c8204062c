/*
 * Draws random tokens from OpenSSL and hashes them for storage; a token shown later is hashed
 * again and looked up by that hash.
 */
#include "internal/auth/tokens.hpp"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include "internal/platform/core/error.hpp"
#include "internal/platform/values/encoding.hpp"

namespace zorv::auth {

std::string randomString(int n) {
  std::string bytes(static_cast<size_t>(n), '\0');
  // On failure the buffer may still hold its zeros, which must not go out as a token.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), n) != 1) {
    throw platform::Error::Plain("random source failed");
  }
  return platform::Base64URLEncode(bytes);
}

Token newSessionToken() {
  try {
    std::string value = randomString(sessionTokenBytes);
    return Token{value, hashToken(value)};
  } catch (...) {
    platform::RethrowWrapped("generate token");
  }
}

std::string hashToken(std::string_view token) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // Unsalted, because equal tokens must give equal hashes for the lookup to work.
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  return platform::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace zorv::auth
