#pragma once
// The budget structure of a book: envelopes (named pots of money whose
// balance is derived from the ledger), stacks (named, ordered groups of
// envelopes), and the records of money moved between envelopes.

#include <boost/describe/class.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "internal/platform/core/error.hpp"
#include "internal/platform/values/json.hpp"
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
  Uuid id;
  std::optional<Uuid> stackId;
  std::string name;
  bool allowNegative = false;
  int32_t version = 0;
  int32_t sortOrder = 0;
  bool isArchived = false;
  int64_t balanceCents = 0;
  // The balance is 0 and no split, direct allocation or transfer names the envelope.
  bool isEmpty = false;
  std::optional<std::string> systemKind;
  bool hasFavicon = false;
  std::optional<Timestamp> faviconFetchedAt;
  Timestamp createdAt;
  Timestamp updatedAt;
};
BOOST_DESCRIBE_STRUCT(Envelope, (),
                      (id, stackId, name, allowNegative, version, sortOrder, isArchived, balanceCents, isEmpty,
                       systemKind, hasFavicon, faviconFetchedAt, createdAt, updatedAt))
ZORV_JSON_RULES(Envelope, platform::json::OmitEmpty("stackId"), platform::json::OmitEmpty("systemKind"),
                platform::json::OmitEmpty("faviconFetchedAt"))

struct Stack {
  Uuid id;
  std::string name;
  int32_t sortOrder = 0;
  std::optional<std::string> systemKind;
  bool hasFavicon = false;
  std::optional<Timestamp> faviconFetchedAt;
  int32_t version = 0;
  Timestamp createdAt;
  Timestamp updatedAt;
};
BOOST_DESCRIBE_STRUCT(Stack, (),
                      (id, name, sortOrder, systemKind, hasFavicon, faviconFetchedAt, version, createdAt, updatedAt))
ZORV_JSON_RULES(Stack, platform::json::OmitEmpty("systemKind"), platform::json::OmitEmpty("faviconFetchedAt"))

// Money moved from one envelope to another; the amount is always positive.
struct EnvelopeTransfer {
  Uuid id;
  Uuid fromEnvelopeId;
  Uuid toEnvelopeId;
  int64_t amountCents = 0;
  Date date;
  std::optional<std::string> note;
  Timestamp createdAt;
};
BOOST_DESCRIBE_STRUCT(EnvelopeTransfer, (), (id, fromEnvelopeId, toEnvelopeId, amountCents, date, note, createdAt))
ZORV_JSON_RULES(EnvelopeTransfer, platform::json::OmitEmpty("note"))

// Money placed in an envelope without a transaction (only a restore makes one).
struct EnvelopeAllocation {
  Uuid id;
  Uuid envelopeId;
  int64_t amountCents = 0;
  Date effectiveDate;
  std::optional<std::string> note;
  Timestamp createdAt;
};
BOOST_DESCRIBE_STRUCT(EnvelopeAllocation, (), (id, envelopeId, amountCents, effectiveDate, note, createdAt))
ZORV_JSON_RULES(EnvelopeAllocation, platform::json::OmitEmpty("note"))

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
  Uuid income;
  Uuid expense;
};

}  // namespace zorv::envelopes
