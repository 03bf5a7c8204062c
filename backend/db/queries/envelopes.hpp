/*
 * Serves two levels of grouping: stacks, and envelopes that may sit in a stack, together with the
 * money put into envelopes or moved between them and the icons of both. Stacks and envelopes share
 * one struct through aliases wherever their fields agree, so the compiler does not tell a stack's
 * record from an envelope's in those places. Records whose key is named EnvelopeID or StackID are
 * distinct types. Amounts are signed 64-bit cents, and the shared types, Bytes among them, come in
 * through the models header.
 */
#pragma once
// Parameter and result records of the envelope statements: stacks, envelopes,
// direct allocations and envelope transfers.

#include <boost/describe/class.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "db/models/models.hpp"

namespace zorv::db::queries {

// Takes a SortOrder from the caller, which CreateSystemStackParams below does not.
struct CreateStackParams {
  platform::Uuid ID;
  platform::Uuid BookID;
  std::string Name;
  int32_t SortOrder = 0;
};
BOOST_DESCRIBE_STRUCT(CreateStackParams, (), (ID, BookID, Name, SortOrder))

struct CreateSystemStackParams {
  platform::Uuid ID;
  platform::Uuid BookID;
  std::string Name;
  // Optional in type, though it is what sets this record apart from an ordinary stack; left empty,
  // the record names no kind.
  std::optional<std::string> SystemKind;
};
BOOST_DESCRIBE_STRUCT(CreateSystemStackParams, (), (ID, BookID, Name, SystemKind))

struct UpdateStackParams {
  // Name and SortOrder travel together, so a caller that only renames a stack must still supply
  // its current position, or the default 0 is sent.
  platform::Uuid ID;
  platform::Uuid BookID;
  std::string Name;
  int32_t SortOrder = 0;
  int32_t Version = 0;
  std::optional<platform::Uuid> LastModifiedBy;
};
BOOST_DESCRIBE_STRUCT(UpdateStackParams, (), (ID, BookID, Name, SortOrder, Version, LastModifiedBy))

// DeleteStack and DeleteEnvelope.
struct DeleteStackParams {
  // One type for both deletions: an envelope's ID handed to the stack statement still compiles, so
  // the caller must pair ID and statement correctly.
  platform::Uuid ID;
  platform::Uuid BookID;
  int32_t Version = 0;
};
BOOST_DESCRIBE_STRUCT(DeleteStackParams, (), (ID, BookID, Version))
using DeleteEnvelopeParams = DeleteStackParams;

// A record of the book by id: GetStack, GetStackVersion, GetEnvelope,
// GetEnvelopeBalance, GetEnvelopeVersion, LockEnvelopeForUpdate, LockEnvelopeForDelete.
struct GetEnvelopeParams {
  // Seven aliases below rest on this pair, LockEnvelopeForMoveParams among them. A field added
  // here reaches every one of those statements.
  platform::Uuid ID;
  platform::Uuid BookID;
};
BOOST_DESCRIBE_STRUCT(GetEnvelopeParams, (), (ID, BookID))
using GetStackParams = GetEnvelopeParams;
using GetStackVersionParams = GetEnvelopeParams;
using GetEnvelopeBalanceParams = GetEnvelopeParams;
using GetEnvelopeVersionParams = GetEnvelopeParams;
using LockEnvelopeForUpdateParams = GetEnvelopeParams;
using LockEnvelopeForDeleteParams = GetEnvelopeParams;
using LockEnvelopeForMoveParams = GetEnvelopeParams;

struct CreateEnvelopeParams {
  platform::Uuid ID;
  platform::Uuid BookID;
  // Empty for an envelope that is in no stack.
  std::optional<platform::Uuid> StackID;
  std::string Name;
  // Starts as false, so an envelope that may go below zero has to be asked for.
  bool AllowNegative = false;
};
BOOST_DESCRIBE_STRUCT(CreateEnvelopeParams, (), (ID, BookID, StackID, Name, AllowNegative))

struct CreateSystemEnvelopeParams {
  // Has no AllowNegative, unlike CreateEnvelopeParams, so that choice is not made through this
  // record.
  platform::Uuid ID;
  platform::Uuid BookID;
  std::optional<platform::Uuid> StackID;
  std::string Name;
  std::optional<std::string> SystemKind;
};
BOOST_DESCRIBE_STRUCT(CreateSystemEnvelopeParams, (), (ID, BookID, StackID, Name, SystemKind))

struct ListBooksWithoutSystemRecordsParams {
  // Three strings of one type: swapped positional initialisers would compile and look for the
  // wrong kinds. Keep the order stack, income, expense, or name the members.
  std::string StackKind;
  std::string IncomeKind;
  std::string ExpenseKind;
};
BOOST_DESCRIBE_STRUCT(ListBooksWithoutSystemRecordsParams, (), (StackKind, IncomeKind, ExpenseKind))

struct UpdateEnvelopeParams {
  platform::Uuid ID;
  platform::Uuid BookID;
  // The record cannot say "keep the stack": an empty optional is the same value whether the caller
  // means no stack or left it unset.
  std::optional<platform::Uuid> StackID;
  std::string Name;
  bool AllowNegative = false;
  int32_t Version = 0;
  std::optional<platform::Uuid> LastModifiedBy;
};
BOOST_DESCRIBE_STRUCT(UpdateEnvelopeParams, (), (ID, BookID, StackID, Name, AllowNegative, Version, LastModifiedBy))

struct SetEnvelopeArchivedParams {
  platform::Uuid ID;
  platform::Uuid BookID;
  bool IsArchived = false;
};
BOOST_DESCRIBE_STRUCT(SetEnvelopeArchivedParams, (), (ID, BookID, IsArchived))

struct CreateEnvelopeAllocationParams {
  platform::Uuid ID;
  platform::Uuid BookID;
  platform::Uuid EnvelopeID;
  // Signed cents: 25.50 is 2550, and the type can hold a negative amount too.
  int64_t AmountCents = 0;
  // A date without a time of day, unlike the Timestamp fields.
  platform::Date EffectiveDate;
  std::optional<std::string> Note;
};
BOOST_DESCRIBE_STRUCT(CreateEnvelopeAllocationParams, (), (ID, BookID, EnvelopeID, AmountCents, EffectiveDate, Note))

struct CreateEnvelopeTransferParams {
  platform::Uuid ID;
  platform::Uuid BookID;
  // Direction lies only in which field holds which ID, and both are Uuids. Moving 15.00 out of A
  // into B takes A here, B in ToEnvelopeID and 1500 in AmountCents; swapping the IDs reverses the
  // move.
  platform::Uuid FromEnvelopeID;
  platform::Uuid ToEnvelopeID;
  int64_t AmountCents = 0;
  // The member has the same name as its type, so the type is written with its namespace; inside
  // the struct, plain Date names the member.
  platform::Date Date;
  std::optional<std::string> Note;
};
BOOST_DESCRIBE_STRUCT(CreateEnvelopeTransferParams, (),
                      (ID, BookID, FromEnvelopeID, ToEnvelopeID, AmountCents, Date, Note))

// GetEnvelopeVersion and GetStackVersion.
struct GetEnvelopeVersionRow {
  int32_t Version = 0;
  platform::Timestamp UpdatedAt;
  // Optional because a stack or envelope may have no modifier to name.
  std::optional<std::string> ModifierEmail;
};
BOOST_DESCRIBE_STRUCT(GetEnvelopeVersionRow, (), (Version, UpdatedAt, ModifierEmail))
using GetStackVersionRow = GetEnvelopeVersionRow;

// Pairs each balance with its envelope's ID, so callers can match by ID and not by position.
struct ListEnvelopeBalancesRow {
  platform::Uuid ID;
  int64_t BalanceCents = 0;
};
BOOST_DESCRIBE_STRUCT(ListEnvelopeBalancesRow, (), (ID, BalanceCents))

// Income's splits in the order a move out of Income takes them, a page at a time.
struct ListIncomeSplitsOldestFirstParams {
  platform::Uuid EnvelopeID;
  platform::Uuid BookID;
  // Starts at 0, so the caller must set a page size. The record holds no offset or last ID:
  // repeating it with the same values gives a different page only if the splits have changed in
  // between.
  int32_t Limit = 0;
};
BOOST_DESCRIBE_STRUCT(ListIncomeSplitsOldestFirstParams, (), (EnvelopeID, BookID, Limit))

struct ListIncomeSplitsOldestFirstRow {
  platform::Uuid ID;
  // Names the transaction that the split belongs to; ID is the split's own.
  platform::Uuid TransactionID;
  int64_t AmountCents = 0;
};
BOOST_DESCRIBE_STRUCT(ListIncomeSplitsOldestFirstRow, (), (ID, TransactionID, AmountCents))

// Stored icons of envelopes and stacks.
struct SetEnvelopeFaviconFetchedAtParams {
  platform::Uuid ID;
  platform::Uuid BookID;
  // An empty optional stands for no recorded fetch time, for envelopes and, through the alias, for
  // stacks.
  std::optional<platform::Timestamp> FaviconFetchedAt;
};
BOOST_DESCRIBE_STRUCT(SetEnvelopeFaviconFetchedAtParams, (), (ID, BookID, FaviconFetchedAt))
using SetStackFaviconFetchedAtParams = SetEnvelopeFaviconFetchedAtParams;

// Kept apart from GetStackFaviconParams because the key has another name; here the compiler does
// catch a mix-up of the two.
struct GetEnvelopeFaviconParams {
  platform::Uuid EnvelopeID;
  platform::Uuid BookID;
};
BOOST_DESCRIBE_STRUCT(GetEnvelopeFaviconParams, (), (EnvelopeID, BookID))

struct GetStackFaviconParams {
  platform::Uuid StackID;
  platform::Uuid BookID;
};
BOOST_DESCRIBE_STRUCT(GetStackFaviconParams, (), (StackID, BookID))

struct UpsertEnvelopeFaviconParams {
  // Holds neither a BookID nor a fetch time, although the lookup takes the first and
  // GetEnvelopeFaviconRow returns the second.
  platform::Uuid EnvelopeID;
  std::string ContentType;
  Bytes Data;
};
BOOST_DESCRIBE_STRUCT(UpsertEnvelopeFaviconParams, (), (EnvelopeID, ContentType, Data))

struct UpsertStackFaviconParams {
  platform::Uuid StackID;
  std::string ContentType;
  Bytes Data;
};
BOOST_DESCRIBE_STRUCT(UpsertStackFaviconParams, (), (StackID, ContentType, Data))

struct GetEnvelopeFaviconRow {
  // ContentType tells how to read Data, so the two must be handed on together.
  std::string ContentType;
  Bytes Data;
  platform::Timestamp FetchedAt;
};
BOOST_DESCRIBE_STRUCT(GetEnvelopeFaviconRow, (), (ContentType, Data, FetchedAt))
using GetStackFaviconRow = GetEnvelopeFaviconRow;

}  // namespace zorv::db::queries
