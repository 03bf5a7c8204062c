#pragma once
// Tokens handed to clients (sessions, phones, remembered browsers) and the
// one form in which the server keeps them.

#include <string>
#include <string_view>

namespace zorv::auth {

// Random bytes of a session token.
inline constexpr int sessionTokenBytes = 32;

struct Token {
  std::string Value;  // given to the client only
  std::string Hash;   // hashToken(Value), the stored form
};

// n random bytes as unpadded base64url (32 bytes give 43 characters). Throws
// when the random source fails.
std::string randomString(int n);

// A new session token and its stored form. Throws "generate token: ...".
Token newSessionToken();

// Lower-case hexadecimal SHA-256 of the token's text (64 characters).
std::string hashToken(std::string_view token);

}  // namespace zorv::auth
