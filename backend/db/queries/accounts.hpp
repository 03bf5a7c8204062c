/*
 * Holds the inputs and outputs of the account statements as described aggregates, from creating
 * and changing an account to reading its balance, version and stored icon. Most lookups share one
 * pair of account and book IDs through aliases, so a change to that pair reaches each of them.
 * Integers and flags have default initialisers, since without them a default-initialised record
 * would hold indeterminate values. Optional fields keep "no value" apart from zero or an empty
 * string.
 */
#pragma once
// Parameter and result records of the statements on accounts and their icons.

#include <boost/describe/class.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "db/core/value.hpp"
#include "db/models/models.hpp"
#include "internal/platform/values/uuid.hpp"
#include "internal/platform/values/values.hpp"

namespace zorv::db::queries {

// ID is the new row's identifier, made by the caller on both engines.
struct CreateAccountParams {
  platform::Uuid ID;
  platform::Uuid BookID;
  std::string Name;
  std::string Type;
  std::optional<std::string> Institution;
  // An empty optional means no day is set, which differs from day 0. The record does not check the
  // range of either day.
  std::optional<int32_t> StatementDay;
  std::optional<int32_t> PaymentDay;
};
BOOST_DESCRIBE_STRUCT(CreateAccountParams, (), (ID, BookID, Name, Type, Institution, StatementDay, PaymentDay))

struct UpdateAccountParams {
  platform::Uuid ID;
  platform::Uuid BookID;
  std::string Name;
  std::string Type;
  std::optional<std::string> Institution;
  // Filled with the version the caller means; the initialiser only keeps an unset field at a
  // defined 0.
  int32_t Version = 0;
  std::optional<platform::Uuid> LastModifiedBy;
  std::optional<int32_t> StatementDay;
  std::optional<int32_t> PaymentDay;
};
BOOST_DESCRIBE_STRUCT(UpdateAccountParams, (),
                      (ID, BookID, Name, Type, Institution, Version, LastModifiedBy, StatementDay, PaymentDay))

struct DeleteAccountParams {
  // Not an alias of GetAccountParams because it also carries the version.
  platform::Uuid ID;
  platform::Uuid BookID;
  int32_t Version = 0;
};
BOOST_DESCRIBE_STRUCT(DeleteAccountParams, (), (ID, BookID, Version))

struct GetAccountParams {
  // Used for reading, balance, version and locking alike, so a field needed by one of them alone
  // calls for a struct of its own.
  platform::Uuid ID;
  platform::Uuid BookID;
};
BOOST_DESCRIBE_STRUCT(GetAccountParams, (), (ID, BookID))

using GetAccountBalanceParams = GetAccountParams;
using GetAccountVersionParams = GetAccountParams;
using LockAccountParams = GetAccountParams;

struct SetAccountArchivedParams {
  platform::Uuid ID;
  platform::Uuid BookID;
  bool IsArchived = false;
};
BOOST_DESCRIBE_STRUCT(SetAccountArchivedParams, (), (ID, BookID, IsArchived))

struct SetInitialBalanceTransactionParams {
  platform::Uuid ID;
  platform::Uuid BookID;
  // Optional so that the record can also say that the account has no initial balance transaction.
  std::optional<platform::Uuid> InitialBalanceTransactionID;
};
BOOST_DESCRIBE_STRUCT(SetInitialBalanceTransactionParams, (), (ID, BookID, InitialBalanceTransactionID))

struct SetAccountFaviconFetchedAtParams {
  platform::Uuid ID;
  platform::Uuid BookID;
  // An empty optional stands for no recorded fetch time.
  std::optional<platform::Timestamp> FaviconFetchedAt;
};
BOOST_DESCRIBE_STRUCT(SetAccountFaviconFetchedAtParams, (), (ID, BookID, FaviconFetchedAt))

struct GetAccountFaviconParams {
  // Same shape as GetAccountParams, but the described name is AccountID, not ID; code that binds
  // by member name sees a different record.
  platform::Uuid AccountID;
  platform::Uuid BookID;
};
BOOST_DESCRIBE_STRUCT(GetAccountFaviconParams, (), (AccountID, BookID))

struct UpsertAccountFaviconParams {
  // Carries no BookID, unlike GetAccountFaviconParams, so a caller that needs the account tied to
  // a book has to establish that apart from this record.
  platform::Uuid AccountID;
  std::string ContentType;
  Bytes Data;
};
BOOST_DESCRIBE_STRUCT(UpsertAccountFaviconParams, (), (AccountID, ContentType, Data))

struct GetAccountFaviconRow {
  std::string ContentType;
  Bytes Data;
  platform::Timestamp FetchedAt;
};
BOOST_DESCRIBE_STRUCT(GetAccountFaviconRow, (), (ContentType, Data, FetchedAt))

// An account's columns, its balance and whether a transaction of it has a
// split in an envelope the user made.
struct GetAccountWithBalanceRow {
  platform::Uuid ID;
  platform::Uuid BookID;
  std::string Name;
  std::string Type;
  std::optional<std::string> Institution;
  bool IsArchived = false;
  platform::Timestamp CreatedAt;
  platform::Timestamp UpdatedAt;
  std::optional<platform::Uuid> InitialBalanceTransactionID;
  int32_t Version = 0;
  std::optional<platform::Uuid> LastModifiedBy;
  std::optional<int32_t> StatementDay;
  std::optional<platform::Timestamp> FaviconFetchedAt;
  std::optional<int32_t> PaymentDay;
  // A whole number of cents, so no rounding enters: a balance of 12.34 is held as 1234.
  int64_t BalanceCents = 0;
  bool HasEnvelopedTransactions = false;
};
// The first fourteen members follow the same order as in ListAccountsByImportSignatureRow, with
// PaymentDay after FaviconFetchedAt rather than beside StatementDay. Keep that in mind if fields
// are ever matched by position.
BOOST_DESCRIBE_STRUCT(GetAccountWithBalanceRow, (),
                      (ID, BookID, Name, Type, Institution, IsArchived, CreatedAt, UpdatedAt,
                       InitialBalanceTransactionID, Version, LastModifiedBy, StatementDay, FaviconFetchedAt, PaymentDay,
                       BalanceCents, HasEnvelopedTransactions))

struct GetAccountVersionRow {
  int32_t Version = 0;
  platform::Timestamp UpdatedAt;
  // Empty when there is no modifier to name, in line with the optional LastModifiedBy.
  std::optional<std::string> ModifierEmail;
};
BOOST_DESCRIBE_STRUCT(GetAccountVersionRow, (), (Version, UpdatedAt, ModifierEmail))

struct ListAccountBalancesRow {
  // Lets the caller match balances to accounts by ID instead of relying on the order of two lists.
  platform::Uuid ID;
  int64_t BalanceCents = 0;
};
BOOST_DESCRIBE_STRUCT(ListAccountBalancesRow, (), (ID, BalanceCents))

}  // namespace zorv::db::queries
