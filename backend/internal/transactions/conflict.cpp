/*
 * Turns a stale edit into the domain's conflict error, whose message names who changed the
 * transaction when an email is known, with the full ConflictError as its payload.
 */
#include <fmt/format.h>

#include <utility>

#include "internal/transactions/transactions.hpp"

namespace zorv::transactions {

std::string ConflictError::Message() const {
  if (ChangedByEmail.empty()) return std::string(ErrConflict.message);
  return fmt::format("this transaction was changed by {} since you opened it", ChangedByEmail);
}

platform::Error ConflictFailure(ConflictError c) {
  // The text is taken before `c` is moved into the payload; read afterwards, it could come from a
  // moved-from email.
  std::string message = c.Message();
  return platform::Error(ErrConflict, std::move(message)).WithPayload(std::move(c));
}

}  // namespace zorv::transactions
