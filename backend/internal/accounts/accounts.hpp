#pragma once
// Accounts of a book: the records every layer of the package shares, and
// its error values.

#include <boost/describe/class.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "internal/platform/core/error.hpp"
#include "internal/platform/values/json.hpp"
#include "internal/platform/values/uuid.hpp"
#include "internal/platform/values/values.hpp"

namespace zorv::accounts {

using platform::Timestamp;
using platform::Uuid;

inline const platform::ErrorCode ErrNotFound{"account not found"};

struct Account {
  Uuid ID;
  std::string Name;
  std::string Type;
  std::optional<std::string> Institution;
  // The sum of the account's transaction amounts.
  int64_t BalanceCents = 0;
  bool IsArchived = false;
  // False once a transaction of the account is split to an envelope the user made.
  bool CanDelete = true;
  Timestamp CreatedAt;
  Timestamp UpdatedAt;
  std::optional<Uuid> InitialBalanceTransactionID;
  std::optional<int32_t> StatementDay;
  std::optional<int32_t> PaymentDay;
  bool HasFavicon = false;
  std::optional<Timestamp> FaviconFetchedAt;
  int32_t Version = 0;
};
BOOST_DESCRIBE_STRUCT(Account, (),
                      (ID, Name, Type, Institution, BalanceCents, IsArchived, CanDelete, CreatedAt, UpdatedAt,
                       InitialBalanceTransactionID, StatementDay, PaymentDay, HasFavicon, FaviconFetchedAt, Version))
ZORV_JSON_RULES(Account, platform::json::Rename("ID", "id"), platform::json::Rename("Name", "name"),
                platform::json::Rename("Type", "type"),
                platform::json::Rename("Institution", "institution", platform::json::Empty::kOmit),
                platform::json::Rename("BalanceCents", "balanceCents"),
                platform::json::Rename("IsArchived", "isArchived"), platform::json::Rename("CanDelete", "canDelete"),
                platform::json::Rename("CreatedAt", "createdAt"), platform::json::Rename("UpdatedAt", "updatedAt"),
                platform::json::Rename("InitialBalanceTransactionID", "initialBalanceTransactionId",
                                       platform::json::Empty::kOmit),
                platform::json::Rename("StatementDay", "statementDay"),
                platform::json::Rename("PaymentDay", "paymentDay"), platform::json::Rename("HasFavicon", "hasFavicon"),
                platform::json::Rename("FaviconFetchedAt", "faviconFetchedAt", platform::json::Empty::kOmit),
                platform::json::Rename("Version", "version"))

}  // namespace zorv::accounts
