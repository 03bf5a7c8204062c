#pragma once
// The budget structure of a book: envelopes (named pots of money whose
// balance is derived from the ledger), stacks (named, ordered groups of
// envelopes), and the records of money moved between envelopes.

#include <boost/describe/class.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "internal/platform/core/error.hpp"
#include "internal/platform/values/json_rules.hpp"
#include "internal/platform/values/uuid.hpp"
#include "internal/platform/values/values.hpp"

namespace zorv::envelopes {

using platform::Date;
using platform::Timestamp;
using platform::Uuid;

// The system records every book carries.
inline constexpr std::string_view kDefaultStackName = "Default";
inline constexpr std::string_view kDefaultStackKind = "default";
inline constexpr std::string_view kIncomeName = "Income";
inline constexpr std::string_view kIncomeKind = "income";
inline constexpr std::string_view kExpenseName = "Expense";
inline constexpr std::string_view kExpenseKind = "expense";

inline const platform::ErrorCode ErrNotFound{"envelope not found"};
inline const platform::ErrorCode ErrStackNotFound{"stack not found"};
inline const platform::ErrorCode ErrInvalidDate{"invalid date, expected YYYY-MM-DD"};
inline const platform::ErrorCode ErrTransferRejected{"transfer rejected by balance constraint"};
inline const platform::ErrorCode ErrInvalidAmount{"amount must be positive"};
inline const platform::ErrorCode ErrSameEnvelope{"from and to envelopes must differ"};
inline const platform::ErrorCode ErrInsufficientFunds{
    "not enough in this envelope to transfer that much; only spending can take an envelope below zero"};
inline const platform::ErrorCode ErrDuplicateStackName{"a stack with this name already exists"};
inline const platform::ErrorCode ErrDuplicateEnvelopeName{"an envelope with this name already exists"};
inline const platform::ErrorCode ErrSystemEnvelope{
    "this envelope is managed by the system and can't be edited or deleted"};
inline const platform::ErrorCode ErrSystemStack{"this stack is managed by the system and can't be edited or deleted"};
inline const platform::ErrorCode ErrDefaultStackReserved{
    "the Default stack is reserved for the Income and Expense envelopes"};
inline const platform::ErrorCode ErrEnvelopeNotEmpty{
    "this envelope has funds or transaction activity and can't be deleted"};
inline const platform::ErrorCode ErrNoIncomeEnvelope{"this household has no Income envelope"};
inline const platform::ErrorCode ErrInsufficientIncome{"amount exceeds the Income envelope's balance"};
inline const platform::ErrorCode ErrNoIcon{"no icon has been set"};

// A stale version on an update or delete of an envelope or a stack. Carried
// as the payload of an error with the code ErrConflict.
struct ConflictError {
  int32_t ExpectedVersion = 0;
  int32_t CurrentVersion = 0;
  Timestamp ChangedAt;
  std::string ChangedByEmail;  // empty when no last modifier is recorded
};
inline const platform::ErrorCode ErrConflict{"this envelope was changed by someone else since you opened it",
                                             "ConflictError"};

// An envelope as served: the stored row with its balance and empty flag.
struct Envelope {
  Uuid ID;
  std::optional<Uuid> StackID;
  std::string Name;
  bool AllowNegative = false;
  int32_t Version = 0;
  int32_t SortOrder = 0;
  bool IsArchived = false;
  int64_t BalanceCents = 0;
  // The balance is 0 and no split, direct allocation or transfer names the envelope.
  bool IsEmpty = false;
  std::optional<std::string> SystemKind;
  bool HasFavicon = false;
  std::optional<Timestamp> FaviconFetchedAt;
  Timestamp CreatedAt;
  Timestamp UpdatedAt;
};
BOOST_DESCRIBE_STRUCT(Envelope, (),
                      (ID, StackID, Name, AllowNegative, Version, SortOrder, IsArchived, BalanceCents, IsEmpty,
                       SystemKind, HasFavicon, FaviconFetchedAt, CreatedAt, UpdatedAt))
ZORV_JSON_RULES(Envelope, platform::json::Rename("ID", "id"),
                platform::json::Rename("StackID", "stackId", platform::json::Empty::kOmit),
                platform::json::Rename("Name", "name"), platform::json::Rename("AllowNegative", "allowNegative"),
                platform::json::Rename("Version", "version"), platform::json::Rename("SortOrder", "sortOrder"),
                platform::json::Rename("IsArchived", "isArchived"),
                platform::json::Rename("BalanceCents", "balanceCents"), platform::json::Rename("IsEmpty", "isEmpty"),
                platform::json::Rename("SystemKind", "systemKind", platform::json::Empty::kOmit),
                platform::json::Rename("HasFavicon", "hasFavicon"),
                platform::json::Rename("FaviconFetchedAt", "faviconFetchedAt", platform::json::Empty::kOmit),
                platform::json::Rename("CreatedAt", "createdAt"), platform::json::Rename("UpdatedAt", "updatedAt"))

// A named, ordered group of envelopes (older data calls it a box).
struct Stack {
  Uuid ID;
  std::string Name;
  int32_t SortOrder = 0;
  std::optional<std::string> SystemKind;
  bool HasFavicon = false;
  std::optional<Timestamp> FaviconFetchedAt;
  int32_t Version = 0;
  Timestamp CreatedAt;
  Timestamp UpdatedAt;
};
BOOST_DESCRIBE_STRUCT(Stack, (),
                      (ID, Name, SortOrder, SystemKind, HasFavicon, FaviconFetchedAt, Version, CreatedAt, UpdatedAt))
ZORV_JSON_RULES(Stack, platform::json::Rename("ID", "id"), platform::json::Rename("Name", "name"),
                platform::json::Rename("SortOrder", "sortOrder"),
                platform::json::Rename("SystemKind", "systemKind", platform::json::Empty::kOmit),
                platform::json::Rename("HasFavicon", "hasFavicon"),
                platform::json::Rename("FaviconFetchedAt", "faviconFetchedAt", platform::json::Empty::kOmit),
                platform::json::Rename("Version", "version"), platform::json::Rename("CreatedAt", "createdAt"),
                platform::json::Rename("UpdatedAt", "updatedAt"))

// Money moved from one envelope to another; the amount is always positive.
struct EnvelopeTransfer {
  Uuid ID;
  Uuid FromEnvelopeID;
  Uuid ToEnvelopeID;
  int64_t AmountCents = 0;
  platform::Date Date;
  std::optional<std::string> Note;
  Timestamp CreatedAt;
};
BOOST_DESCRIBE_STRUCT(EnvelopeTransfer, (), (ID, FromEnvelopeID, ToEnvelopeID, AmountCents, Date, Note, CreatedAt))
ZORV_JSON_RULES(EnvelopeTransfer, platform::json::Rename("ID", "id"),
                platform::json::Rename("FromEnvelopeID", "fromEnvelopeId"),
                platform::json::Rename("ToEnvelopeID", "toEnvelopeId"),
                platform::json::Rename("AmountCents", "amountCents"), platform::json::Rename("Date", "date"),
                platform::json::Rename("Note", "note", platform::json::Empty::kOmit),
                platform::json::Rename("CreatedAt", "createdAt"))

// Money placed in an envelope without a transaction (only a restore makes one).
struct EnvelopeAllocation {
  Uuid ID;
  Uuid EnvelopeID;
  int64_t AmountCents = 0;
  Date EffectiveDate;
  std::optional<std::string> Note;
  Timestamp CreatedAt;
};
BOOST_DESCRIBE_STRUCT(EnvelopeAllocation, (), (ID, EnvelopeID, AmountCents, EffectiveDate, Note, CreatedAt))
ZORV_JSON_RULES(EnvelopeAllocation, platform::json::Rename("ID", "id"),
                platform::json::Rename("EnvelopeID", "envelopeId"),
                platform::json::Rename("AmountCents", "amountCents"),
                platform::json::Rename("EffectiveDate", "effectiveDate"),
                platform::json::Rename("Note", "note", platform::json::Empty::kOmit),
                platform::json::Rename("CreatedAt", "createdAt"))

// The outcome of a move out of Income.
struct ZeroResult {
  int64_t balanceCents = 0;  // the target envelope's balance after the move
  int reassigned = 0;        // Income splits moved or split
};
BOOST_DESCRIBE_STRUCT(ZeroResult, (), (balanceCents, reassigned))

// The input of Create and Update.
struct EnvelopeParams {
  std::optional<Uuid> StackID;
  std::string Name;
  bool AllowNegative = false;
  int32_t Version = 0;
  std::optional<Uuid> LastModifiedBy;
};
using UpdateEnvelopeParams = EnvelopeParams;

// The ids of a book's system envelopes; nil for a kind the book lacks.
struct SystemIDs {
  Uuid Income;
  Uuid Expense;
};

}  // namespace zorv::envelopes
