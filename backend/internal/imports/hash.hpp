#pragma once
// The identifier that keeps a statement line without a bank identifier from
// being imported twice. Stored in transactions.external_id: the texts these
// functions produce must never change.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/values/uuid.hpp"
#include "internal/platform/values/values.hpp"

namespace zorv::imports {

// SHA-256, as 64 lower-case hexadecimal digits, of
// "<account id>|<YYYY-MM-DD>|<amount in cents>|<payee>", the payee trimmed of
// white space (ASCII and Unicode) and then lower-cased character by
// character (simple case mapping). The date is the UTC day of `date`.
std::string computeExternalID(const platform::Uuid& account, platform::Timestamp date, int64_t amountCents,
                              std::string_view payee);

}  // namespace zorv::imports
