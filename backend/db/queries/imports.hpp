/*
 * Carries the values of the import SQL in and out as plain structs, each described to
 * Boost.Describe so that generic code can walk its fields by name. A batch is created for one book
 * and account, takes staged rows, and has each row matched against existing transactions, adjusted
 * and finally tied to the transaction written for it. Most steps have a record for one row. The
 * staging and commit writes also have a list form, where one record holds many rows.
 */
#pragma once
// Parameter and result records of the statement-import statements.

#include <boost/describe/class.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/models/models.hpp"
#include "internal/platform/values/uuid.hpp"
#include "internal/platform/values/values.hpp"

namespace zorv::db::queries {

// The caller makes the ID, so it knows the batch's identifier before the insert runs and can
// already put it in staged rows.
struct CreateImportBatchParams {
  platform::Uuid ID;
  platform::Uuid BookID;
  platform::Uuid AccountID;
  std::string SourceType;
  std::string Filename;
  platform::Uuid ImportedBy;
};
// The field list is written by hand beside the struct. A field added above but left out here still
// compiles, yet code that walks the description does not see it.
BOOST_DESCRIBE_STRUCT(CreateImportBatchParams, (), (ID, BookID, AccountID, SourceType, Filename, ImportedBy))

struct GetImportBatchParams {
  platform::Uuid ID;
  platform::Uuid BookID;
};
BOOST_DESCRIBE_STRUCT(GetImportBatchParams, (), (ID, BookID))

// Also the parameters of ClaimPendingImportBatch.
struct SetImportBatchStatusParams {
  platform::Uuid ID;
  platform::Uuid BookID;
  std::string Status;
};
BOOST_DESCRIBE_STRUCT(SetImportBatchStatusParams, (), (ID, BookID, Status))

// What the import noted of a batch, as JSON text.
struct SetImportBatchMetadataParams {
  platform::Uuid ID;
  platform::Uuid BookID;
  std::string RawMetadata;
};
BOOST_DESCRIBE_STRUCT(SetImportBatchMetadataParams, (), (ID, BookID, RawMetadata))

struct ListOpenImportsForMemberParams {
  platform::Uuid BookID;
  platform::Uuid ImportedBy;
};
BOOST_DESCRIBE_STRUCT(ListOpenImportsForMemberParams, (), (BookID, ImportedBy))

struct CreateStagedTransactionParams {
  platform::Uuid ID;
  platform::Uuid ImportBatchID;
  platform::Date RawDate;
  // Money is whole cents in 64 bits, so no fraction is lost to floating point: 12.34 is held as
  // 1234.
  int64_t RawAmountCents = 0;
  std::string RawPayee;
  // Here a missing memo and an empty one are two different values. The list form,
  // CreateStagedTransactionsParams, sends both as empty text.
  std::optional<std::string> RawMemo;
  std::string ExternalID;
  std::string MatchStatus;
  std::optional<platform::Uuid> MatchedTransactionID;
  std::optional<platform::Uuid> SuggestedEnvelopeID;
  // Without the initialiser, a record declared plainly and filled field by field would hold an
  // indeterminate flag until this one is set.
  bool Excluded = false;
};
BOOST_DESCRIBE_STRUCT(CreateStagedTransactionParams, (),
                      (ID, ImportBatchID, RawDate, RawAmountCents, RawPayee, RawMemo, ExternalID, MatchStatus,
                       MatchedTransactionID, SuggestedEnvelopeID, Excluded))

struct GetStagedTransactionParams {
  platform::Uuid ID;    // the staged row
  platform::Uuid ID_2;  // its batch
  platform::Uuid BookID;
};
// All three keys have the same type, so swapping the two IDs compiles. Filling the record by field
// name keeps the staged row and its batch apart.
BOOST_DESCRIBE_STRUCT(GetStagedTransactionParams, (), (ID, ID_2, BookID))

struct SetStagedTransactionExcludedParams {
  // The staged row is named by its ID alone, with neither batch nor book.
  // GetStagedTransactionParams is the record that carries all three.
  platform::Uuid ID;
  bool Excluded = false;
};
BOOST_DESCRIBE_STRUCT(SetStagedTransactionExcludedParams, (), (ID, Excluded))

struct SetStagedTransactionEnvelopeParams {
  platform::Uuid ID;
  // Absent means no envelope, so this one record can both set a suggestion and express that there
  // is none.
  std::optional<platform::Uuid> SuggestedEnvelopeID;
};
BOOST_DESCRIBE_STRUCT(SetStagedTransactionEnvelopeParams, (), (ID, SuggestedEnvelopeID))

struct SetStagedTransactionCommittedParams {
  platform::Uuid ID;
  platform::Uuid CommittedTransactionID;
};
BOOST_DESCRIBE_STRUCT(SetStagedTransactionCommittedParams, (), (ID, CommittedTransactionID))

// What a commit reads of each staged row of its batch.
struct ListStagedRowsForCommitRow {
  platform::Uuid ID;
  platform::Date RawDate;
  int64_t RawAmountCents = 0;
  std::string RawPayee;
  std::optional<std::string> RawMemo;
  std::string ExternalID;
  std::optional<platform::Uuid> MatchedTransactionID;
  std::optional<platform::Uuid> SuggestedEnvelopeID;
  bool Excluded = false;
};
// MatchStatus is not among these fields. Code working from this row sees a match through
// MatchedTransactionID and a left-out line through Excluded.
BOOST_DESCRIBE_STRUCT(ListStagedRowsForCommitRow, (),
                      (ID, RawDate, RawAmountCents, RawPayee, RawMemo, ExternalID, MatchedTransactionID,
                       SuggestedEnvelopeID, Excluded))

struct ListTransactionsForMatchingRow {
  platform::Uuid ID;
  // Optional here but plain text in a staged row: an existing transaction may have no external ID,
  // so a comparison has to handle the absent case.
  std::optional<std::string> ExternalID;
  int64_t AmountCents = 0;
  platform::Date Date;
  std::optional<platform::Date> PostedDate;
  platform::Timestamp CreatedAt;
  std::string Payee;
  bool Synced = false;  // a bank sync recorded it
};
BOOST_DESCRIBE_STRUCT(ListTransactionsForMatchingRow, (),
                      (ID, ExternalID, AmountCents, Date, PostedDate, CreatedAt, Payee, Synced))

// The account's transactions dated from Date to Date_2.
struct ListTransactionsForMatchingParams {
  platform::Uuid AccountID;
  // The type needs its namespace because the member has the same name. Date is the first day of
  // the range and Date_2 the last.
  platform::Date Date;
  platform::Date Date_2;
};
BOOST_DESCRIBE_STRUCT(ListTransactionsForMatchingParams, (), (AccountID, Date, Date_2))

struct ListTransactionsByExternalIDsParams {
  platform::Uuid AccountID;
  std::vector<std::string> ExternalIDs;
};
BOOST_DESCRIBE_STRUCT(ListTransactionsByExternalIDsParams, (), (AccountID, ExternalIDs))

// A transaction a commit wrote, with the day and amount of the statement
// line it was written from.
struct ListImportedLinesRow {
  platform::Uuid ID;
  platform::Date RawDate;
  int64_t RawAmountCents = 0;
};
BOOST_DESCRIBE_STRUCT(ListImportedLinesRow, (), (ID, RawDate, RawAmountCents))

struct GetTransactionSummariesRow {
  platform::Uuid ID;
  platform::Uuid AccountID;
  std::string AccountName;
  platform::Date Date;
  std::string Payee;
  int64_t AmountCents = 0;
};
BOOST_DESCRIBE_STRUCT(GetTransactionSummariesRow, (), (ID, AccountID, AccountName, Date, Payee, AmountCents))

// One cleared transaction of a committed batch.
struct CreateCommittedTransactionParams {
  platform::Uuid ID;
  platform::Uuid BookID;
  platform::Uuid AccountID;
  platform::Date Date;
  std::string Payee;
  std::optional<std::string> Memo;
  int64_t AmountCents = 0;
  platform::Uuid ImportBatchID;
  std::string ExternalID;
};
BOOST_DESCRIBE_STRUCT(CreateCommittedTransactionParams, (),
                      (ID, BookID, AccountID, Date, Payee, Memo, AmountCents, ImportBatchID, ExternalID))

struct CreateCommittedAllocationParams {
  // An allocation has an ID of its own beside the transaction's, so several allocations can name
  // one transaction.
  platform::Uuid ID;
  platform::Uuid TransactionID;
  platform::Uuid EnvelopeID;
  int64_t AmountCents = 0;
};
BOOST_DESCRIBE_STRUCT(CreateCommittedAllocationParams, (), (ID, TransactionID, EnvelopeID, AmountCents))

struct CreateCommittedSourceParams {
  platform::Uuid TransactionID;
  std::string Source;
};
BOOST_DESCRIBE_STRUCT(CreateCommittedSourceParams, (), (TransactionID, Source))

struct AddBatchSourcesParams {
  // Keyed by batch and book instead of by transaction, so one call speaks for a whole batch,
  // unlike CreateCommittedSourceParams.
  platform::Uuid ImportBatchID;
  platform::Uuid BookID;
  std::string Source;
};
BOOST_DESCRIBE_STRUCT(AddBatchSourcesParams, (), (ImportBatchID, BookID, Source))

struct CreateCSVImportProfileParams {
  platform::Uuid ID;
  platform::Uuid BookID;
  // A profile can exist without an account. UpdateCSVImportProfileParams has no such field, so an
  // update through it cannot name another account.
  std::optional<platform::Uuid> AccountID;
  std::string Name;
  std::string ColumnMapping;  // one JSON object
  std::string DateFormat;
  std::string AmountSignConvention;
};
BOOST_DESCRIBE_STRUCT(CreateCSVImportProfileParams, (),
                      (ID, BookID, AccountID, Name, ColumnMapping, DateFormat, AmountSignConvention))

// Also the parameters of DeleteCSVImportProfile.
struct GetCSVImportProfileParams {
  platform::Uuid ID;
  platform::Uuid BookID;
};
BOOST_DESCRIBE_STRUCT(GetCSVImportProfileParams, (), (ID, BookID))

struct UpdateCSVImportProfileParams {
  platform::Uuid ID;
  platform::Uuid BookID;
  std::string Name;
  std::string ColumnMapping;  // one JSON object
  std::string DateFormat;
  std::string AmountSignConvention;
};
BOOST_DESCRIBE_STRUCT(UpdateCSVImportProfileParams, (),
                      (ID, BookID, Name, ColumnMapping, DateFormat, AmountSignConvention))

// The set-based writes of PostgreSQL: element i of every list makes row i.
// Optional values travel as empty text.
struct CreateStagedTransactionsParams {
  // The caller must keep the lists equally long and in step, as nothing in the record enforces it.
  // The second row is IDs[1], RawDates[1], RawAmountCents[1] and so on, while ImportBatchID is
  // shared by all rows.
  std::vector<platform::Uuid> IDs;
  platform::Uuid ImportBatchID;
  std::vector<std::string> RawDates;  // "YYYY-MM-DD"
  std::vector<int64_t> RawAmountCents;
  std::vector<std::string> RawPayees;
  std::vector<std::string> RawMemos;
  std::vector<std::string> ExternalIDs;
  std::vector<std::string> MatchStatuses;
  // IDs are text here, not Uuid, so that an empty element can stand for no match. An unmatched row
  // still needs its element, or later rows would shift onto the wrong values.
  std::vector<std::string> MatchedTransactionIDs;
  std::vector<std::string> SuggestedEnvelopeIDs;
  std::vector<int64_t> Excluded;  // 0 or 1
};
BOOST_DESCRIBE_STRUCT(CreateStagedTransactionsParams, (),
                      (IDs, ImportBatchID, RawDates, RawAmountCents, RawPayees, RawMemos, ExternalIDs, MatchStatuses,
                       MatchedTransactionIDs, SuggestedEnvelopeIDs, Excluded))

struct SetStagedTransactionsCommittedParams {
  // Pairs by position: the staged row IDs[i] was written as CommittedTransactionIDs[i].
  std::vector<platform::Uuid> IDs;
  std::vector<platform::Uuid> CommittedTransactionIDs;
};
BOOST_DESCRIBE_STRUCT(SetStagedTransactionsCommittedParams, (), (IDs, CommittedTransactionIDs))

struct CreateCommittedTransactionsParams {
  // The single values, these three and Source, apply to every row, while the lists hold what
  // differs. One record therefore serves one batch of one account.
  platform::Uuid BookID;
  platform::Uuid AccountID;
  platform::Uuid ImportBatchID;
  std::vector<platform::Uuid> IDs;
  std::vector<std::string> Dates;  // "YYYY-MM-DD"
  std::vector<std::string> Payees;
  std::vector<std::string> Memos;
  std::vector<int64_t> AmountCents;
  std::vector<std::string> ExternalIDs;
  std::string Source;  // the mark of every transaction written
};
BOOST_DESCRIBE_STRUCT(CreateCommittedTransactionsParams, (),
                      (BookID, AccountID, ImportBatchID, IDs, Dates, Payees, Memos, AmountCents, ExternalIDs, Source))

struct CreateCommittedAllocationsParams {
  // A transaction split over envelopes repeats its ID: 1000 cents split 600 and 400 makes two
  // elements with the same TransactionIDs value, different EnvelopeIDs, and AmountCents 600 and
  // 400.
  std::vector<platform::Uuid> IDs;
  std::vector<platform::Uuid> TransactionIDs;
  std::vector<platform::Uuid> EnvelopeIDs;
  std::vector<int64_t> AmountCents;
};
BOOST_DESCRIBE_STRUCT(CreateCommittedAllocationsParams, (), (IDs, TransactionIDs, EnvelopeIDs, AmountCents))

}  // namespace zorv::db::queries
