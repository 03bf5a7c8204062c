/*
 * Builds one text from a statement line's account, day, amount and payee, and hashes it into a
 * repeatable identifier.
 */
#include "internal/imports/hash.hpp"

#include <openssl/sha.h>

#include "internal/imports/csv.hpp"

namespace zorv::imports {

std::string computeExternalID(const platform::Uuid& account, platform::Timestamp date, int64_t amountCents,
                              std::string_view payee) {
  std::string text;
  text.reserve(64 + payee.size());
  account.AppendTo(text);
  text.push_back('|');
  date.UTCDate().AppendTo(text);
  text.push_back('|');
  text += std::to_string(amountCents);
  text.push_back('|');
  // The payee comes last, so a '|' inside it cannot be confused with the separators before it.
  text += lowerText(trimSpace(payee));

  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * SHA256_DIGEST_LENGTH, '0');
  for (size_t i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
    // High half first, keeping leading zeros: byte 0x0A gives "0a".
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0xF];
  }
  return out;
}

}  // namespace zorv::imports
