/*
 * Carries the values that go into the transaction statements and the rows that come out of them,
 * as plain structs without methods. Each struct is followed by a line that describes its fields,
 * so generic code can walk them by name at compile time. Version fields stand both in rows that
 * are read and in the update, delete and raise records, so a caller can hand back the version it
 * saw. Page rows end in text sort keys that return unchanged in the matching After record. Batch
 * records hold parallel lists, one element of each list per row.
 */
#pragma once
// Parameter and result records of the transaction statements.

#include <boost/describe/class.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/models/models.hpp"

namespace zorv::db::queries {

// One pair of transaction and source. The schema stores the same pair only once, so adding it
// again is refused unless the statement ignores the conflict.
struct AddTransactionSourceParams {
  platform::Uuid TransactionID;
  std::string Source;
};
// The empty first list says there are no base classes; the second names the members. Code that
// walks the description sees the fields in this order and does not see one that is left out, so a
// field added to a struct has to be added to its list as well. A listed name that the struct lacks
// fails to compile.
BOOST_DESCRIBE_STRUCT(AddTransactionSourceParams, (), (TransactionID, Source))

struct ClearTransferPartnerParams {
  platform::Uuid ID;
  // Both ids have the same type, so the compiler does not notice them swapped in a braced list;
  // setting the fields by name avoids that.
  platform::Uuid BookID;
};
BOOST_DESCRIBE_STRUCT(ClearTransferPartnerParams, (), (ID, BookID))

struct ClearTransferPartnersOfAccountParams {
  platform::Uuid AccountID;
  platform::Uuid BookID;
};
BOOST_DESCRIBE_STRUCT(ClearTransferPartnersOfAccountParams, (), (AccountID, BookID))

struct CreateImportedTransactionParams {
  platform::Uuid ID;
  platform::Uuid BookID;
  platform::Uuid AccountID;
  // The type is written qualified because from here on the plain name Date means this member
  // inside the struct.
  platform::Date Date;
  std::string Payee;
  std::optional<std::string> Memo;
  // Signed whole cents: -1250 is minus 12.50. Without the initialiser, a record declared first and
  // filled field by field would hold an indeterminate number until this is set.
  int64_t AmountCents = 0;
  std::string Status;
  std::optional<platform::Uuid> ImportBatchID;
  // Unique within an account: the schema refuses 'FIT-1' a second time in one account and accepts
  // it in another. Rows without an identifier do not collide, so leave this absent for them and do
  // not pass an empty text.
  std::optional<std::string> ExternalID;
  std::optional<platform::Uuid> TransferGroupID;
};
BOOST_DESCRIBE_STRUCT(CreateImportedTransactionParams, (),
                      (ID, BookID, AccountID, Date, Payee, Memo, AmountCents, Status, ImportBatchID, ExternalID,
                       TransferGroupID))

// Also the element of CreateTransactionBatch.
struct CreateTransactionParams {
  // Has a posted date, which the imported record lacks, but no field for an import batch, an
  // external id or a transfer group.
  platform::Uuid ID;
  platform::Uuid BookID;
  platform::Uuid AccountID;
  platform::Date Date;
  std::optional<platform::Date> PostedDate;
  std::string Payee;
  std::optional<std::string> Memo;
  int64_t AmountCents = 0;
  std::string Status;
};
BOOST_DESCRIBE_STRUCT(CreateTransactionParams, (),
                      (ID, BookID, AccountID, Date, PostedDate, Payee, Memo, AmountCents, Status))

// Also the element of CreateTransactionEnvelopeAllocationBatch.
struct CreateTransactionEnvelopeAllocationParams {
  platform::Uuid ID;
  platform::Uuid TransactionID;
  // A split can be without an envelope. The database also brings this about by itself: deleting an
  // envelope keeps its splits and sets their envelope to null.
  std::optional<platform::Uuid> EnvelopeID;
  int64_t AmountCents = 0;
  std::optional<std::string> Note;
};
BOOST_DESCRIBE_STRUCT(CreateTransactionEnvelopeAllocationParams, (), (ID, TransactionID, EnvelopeID, AmountCents, Note))

// The set-based writes of a batch on PostgreSQL: element i of every list
// makes row i. Optional values travel as empty text (a memo with its flag).
struct CreateTransactionsParams {
  // The struct does not check that the ten lists have equal length. Whoever fills it has to append
  // to each list for each row, also when the row lacks the value.
  std::vector<platform::Uuid> IDs;
  std::vector<platform::Uuid> BookIDs;
  std::vector<platform::Uuid> AccountIDs;
  std::vector<std::string> Dates;        // "YYYY-MM-DD"
  // A missing date still takes an element. For two rows of which only the second is posted, the
  // list is {"", "2024-03-02"}; leaving the first out would move the date to the wrong row.
  std::vector<std::string> PostedDates;  // "YYYY-MM-DD" or empty
  std::vector<std::string> Payees;
  std::vector<std::string> Memos;
  // Tells an empty memo from none, which the text alone cannot do: "" with 1 is a memo of no
  // characters, "" with 0 is no memo. Dates need no such flag, since an empty text is not a date.
  std::vector<int64_t> HasMemos;  // 0 or 1
  std::vector<int64_t> AmountCents;
  std::vector<std::string> Statuses;
};
BOOST_DESCRIBE_STRUCT(CreateTransactionsParams, (),
                      (IDs, BookIDs, AccountIDs, Dates, PostedDates, Payees, Memos, HasMemos, AmountCents, Statuses))

struct CreateTransactionEnvelopeAllocationsParams {
  // Has no list for the note of the single-row record, so a split that carries a note cannot be
  // passed in full this way.
  std::vector<platform::Uuid> IDs;
  std::vector<platform::Uuid> TransactionIDs;
  // Text rather than Uuid, because a list of Uuid has no element that means no envelope.
  std::vector<std::string> EnvelopeIDs;  // empty for none
  std::vector<int64_t> AmountCents;
};
BOOST_DESCRIBE_STRUCT(CreateTransactionEnvelopeAllocationsParams, (), (IDs, TransactionIDs, EnvelopeIDs, AmountCents))

struct AddTransactionSourcesParams {
  // A transaction with two sources appears twice, once beside each: {t, t} with {"ofx",
  // "receipt"}.
  std::vector<platform::Uuid> TransactionIDs;
  std::vector<std::string> Sources;
};
BOOST_DESCRIBE_STRUCT(AddTransactionSourcesParams, (), (TransactionIDs, Sources))

struct MarkInitialBalanceTransactionParams {
  // The value comes first here and the keys after it, unlike most records above, which matters
  // when the struct is filled by position.
  std::string ExternalID;
  platform::Uuid ID;
  platform::Uuid BookID;
  platform::Uuid AccountID;
};
BOOST_DESCRIBE_STRUCT(MarkInitialBalanceTransactionParams, (), (ExternalID, ID, BookID, AccountID))

struct DeleteTransactionParams {
  platform::Uuid ID;
  platform::Uuid BookID;
  // There is no absent state: a caller that forgets this field sends 0. The Unchecked record below
  // has the same keys without a version, for a delete that compares none.
  int32_t Version = 0;
};
BOOST_DESCRIBE_STRUCT(DeleteTransactionParams, (), (ID, BookID, Version))

struct DeleteTransactionUncheckedParams {
  platform::Uuid ID;
  platform::Uuid BookID;
};
BOOST_DESCRIBE_STRUCT(DeleteTransactionUncheckedParams, (), (ID, BookID))

struct GetAllocationForHouseholdParams {
  platform::Uuid ID;
  // The record is scoped by a book, although its name speaks of a household.
  platform::Uuid BookID;
};
BOOST_DESCRIBE_STRUCT(GetAllocationForHouseholdParams, (), (ID, BookID))

struct GetAllocationForHouseholdRow {
  platform::Uuid ID;
  platform::Uuid TransactionID;
  std::optional<platform::Uuid> EnvelopeID;
  int64_t AmountCents = 0;
  // The status of the transaction the split belongs to, read in the same row, so the split and the
  // status come from one read.
  std::string TransactionStatus;
};
BOOST_DESCRIBE_STRUCT(GetAllocationForHouseholdRow, (), (ID, TransactionID, EnvelopeID, AmountCents, TransactionStatus))

struct GetEarliestTransactionDateExcludingParams {
  platform::Uuid AccountID;
  platform::Uuid BookID;
  platform::Uuid ID;
};
BOOST_DESCRIBE_STRUCT(GetEarliestTransactionDateExcludingParams, (), (AccountID, BookID, ID))

struct GetTransactionParams {
  platform::Uuid ID;
  platform::Uuid BookID;
};
BOOST_DESCRIBE_STRUCT(GetTransactionParams, (), (ID, BookID))

struct LockTransactionForEditRow {
  platform::Uuid AccountID;
  std::string Status;
  int64_t AmountCents = 0;
  // Both flags start as false, so a record that was not filled from a row looks like an ordinary
  // transaction.
  bool TransferLeg = false;
  bool InitialBalance = false;
  std::optional<platform::Uuid> IncomeEnvelopeID;
  std::optional<platform::Uuid> ExpenseEnvelopeID;
};
BOOST_DESCRIBE_STRUCT(LockTransactionForEditRow, (),
                      (AccountID, Status, AmountCents, TransferLeg, InitialBalance, IncomeEnvelopeID, ExpenseEnvelopeID))

struct GetTransactionVersionParams {
  platform::Uuid ID;
  platform::Uuid BookID;
};
BOOST_DESCRIBE_STRUCT(GetTransactionVersionParams, (), (ID, BookID))

struct GetTransactionVersionRow {
  int32_t Version = 0;
  platform::Timestamp UpdatedAt;
  // Absent when the row names no modifier, so test it before use; the e-mail is optional on its
  // own account.
  std::optional<platform::Uuid> ModifierID;
  std::optional<std::string> ModifierEmail;
  std::string Status;
};
BOOST_DESCRIBE_STRUCT(GetTransactionVersionRow, (), (Version, UpdatedAt, ModifierID, ModifierEmail, Status))

struct GetTransferPartnerAccountNamesRow {
  platform::Uuid ID;
  std::string PartnerAccountName;
};
BOOST_DESCRIBE_STRUCT(GetTransferPartnerAccountNamesRow, (), (ID, PartnerAccountName))

struct ListAllocationsByTransactionIDsRow {
  platform::Uuid ID;
  platform::Uuid TransactionID;
  std::optional<platform::Uuid> EnvelopeID;
  int64_t AmountCents = 0;
};
BOOST_DESCRIBE_STRUCT(ListAllocationsByTransactionIDsRow, (), (ID, TransactionID, EnvelopeID, AmountCents))

struct ListNearDuplicateIDsParams {
  platform::Uuid BookID;
  platform::Uuid AccountID;
  int64_t AmountCents = 0;
  platform::Uuid ID;
  platform::Date NearDate;
};
BOOST_DESCRIBE_STRUCT(ListNearDuplicateIDsParams, (), (BookID, AccountID, AmountCents, ID, NearDate))

struct ListRecentTransactionsByHouseholdParams {
  platform::Uuid BookID;
  // Left unset this is 0, which as an SQL LIMIT returns no rows rather than all of them.
  int32_t Limit = 0;
};
BOOST_DESCRIBE_STRUCT(ListRecentTransactionsByHouseholdParams, (), (BookID, Limit))

// A transaction row with its account's name.
struct ListTransactionsByHouseholdRow {
  platform::Uuid ID;
  platform::Uuid BookID;
  platform::Uuid AccountID;
  platform::Date Date;
  std::optional<platform::Date> PostedDate;
  std::string Payee;
  std::optional<std::string> Memo;
  int64_t AmountCents = 0;
  std::optional<platform::Uuid> TransferGroupID;
  std::string Status;
  std::optional<platform::Uuid> ImportBatchID;
  std::optional<std::string> ExternalID;
  std::optional<platform::Uuid> ReconciliationID;
  std::optional<platform::Timestamp> ReconciledAt;
  platform::Timestamp CreatedAt;
  platform::Timestamp UpdatedAt;
  int32_t Version = 0;
  std::optional<platform::Uuid> LastModifiedBy;
  std::string AccountName;
};
BOOST_DESCRIBE_STRUCT(ListTransactionsByHouseholdRow, (),
                      (ID, BookID, AccountID, Date, PostedDate, Payee, Memo, AmountCents, TransferGroupID, Status,
                       ImportBatchID, ExternalID, ReconciliationID, ReconciledAt, CreatedAt, UpdatedAt, Version,
                       LastModifiedBy, AccountName))
using ListRecentTransactionsByHouseholdRow = ListTransactionsByHouseholdRow;

// A row of ListTransactionsByHousehold with its place in that order, as the
// database writes the sort columns as text: a page starts after the last
// row of the one before.
struct ListTransactionsByHouseholdPageRow {
  // Repeats the nineteen fields of ListTransactionsByHouseholdRow instead of inheriting them, so a
  // column added there has to be added here too, in the struct and in its description.
  platform::Uuid ID;
  platform::Uuid BookID;
  platform::Uuid AccountID;
  platform::Date Date;
  std::optional<platform::Date> PostedDate;
  std::string Payee;
  std::optional<std::string> Memo;
  int64_t AmountCents = 0;
  std::optional<platform::Uuid> TransferGroupID;
  std::string Status;
  std::optional<platform::Uuid> ImportBatchID;
  std::optional<std::string> ExternalID;
  std::optional<platform::Uuid> ReconciliationID;
  std::optional<platform::Timestamp> ReconciledAt;
  platform::Timestamp CreatedAt;
  platform::Timestamp UpdatedAt;
  int32_t Version = 0;
  std::optional<platform::Uuid> LastModifiedBy;
  std::string AccountName;
  // The three keys work together: the date orders first, the creation time separates rows of one
  // day, and the id separates rows with equal times. With fewer of them, rows that tie at a page's
  // end could be skipped or repeated.
  std::string KeyDate;
  std::string KeyCreatedAt;
  std::string KeyID;
};
BOOST_DESCRIBE_STRUCT(ListTransactionsByHouseholdPageRow, (),
                      (ID, BookID, AccountID, Date, PostedDate, Payee, Memo, AmountCents, TransferGroupID, Status,
                       ImportBatchID, ExternalID, ReconciliationID, ReconciledAt, CreatedAt, UpdatedAt, Version,
                       LastModifiedBy, AccountName, KeyDate, KeyCreatedAt, KeyID))

struct ListTransactionsByHouseholdPageAfterParams {
  platform::Uuid BookID;
  // Copy the three keys from the last row of the previous page as they are. Parsing and formatting
  // them again could change the digits of the time and move the place where the page starts.
  std::string KeyDate;
  std::string KeyCreatedAt;
  std::string KeyID;
  int32_t Limit = 0;
};
BOOST_DESCRIBE_STRUCT(ListTransactionsByHouseholdPageAfterParams, (), (BookID, KeyDate, KeyCreatedAt, KeyID, Limit))

struct ListTransactionSourcesByBookRow {
  platform::Uuid TransactionID;
  std::string Source;
};
BOOST_DESCRIBE_STRUCT(ListTransactionSourcesByBookRow, (), (TransactionID, Source))

struct ListTransactionsByAccountParams {
  platform::Uuid AccountID;
  platform::Uuid BookID;
};
BOOST_DESCRIBE_STRUCT(ListTransactionsByAccountParams, (), (AccountID, BookID))

// One split of a transaction of an account's register, with the
// transaction's columns; the split's are absent for a transaction without
// splits.
struct ListAccountRegisterRow {
  // A transaction with several splits comes back as several rows that repeat its columns. With
  // splits of -1000 and -250, two rows both carry AmountCents -1250, so adding up that column
  // gives -2500; add it once per ID.
  platform::Uuid ID;
  platform::Date Date;
  std::optional<platform::Date> PostedDate;
  std::string Payee;
  std::optional<std::string> Memo;
  int64_t AmountCents = 0;
  std::string Status;
  std::optional<platform::Uuid> ReconciliationID;
  platform::Timestamp CreatedAt;
  platform::Timestamp UpdatedAt;
  int32_t Version = 0;
  std::optional<platform::Uuid> ReceiptID;
  std::optional<std::string> TransferAccountName;
  // The field to test for whether there is a split. An absent SplitEnvelopeID does not tell, since
  // a split that exists may have no envelope.
  std::optional<platform::Uuid> SplitID;
  std::optional<platform::Uuid> SplitEnvelopeID;
  std::optional<int64_t> SplitAmountCents;
};
BOOST_DESCRIBE_STRUCT(ListAccountRegisterRow, (),
                      (ID, Date, PostedDate, Payee, Memo, AmountCents, Status, ReconciliationID, CreatedAt,
                       UpdatedAt, Version, ReceiptID, TransferAccountName, SplitID, SplitEnvelopeID,
                       SplitAmountCents))

// ListAccountRegisterRow with the transaction's place in the register's
// order, as the database writes the sort columns as text: a page starts
// after the last transaction of the one before.
struct ListAccountRegisterPageRow {
  // Repeats the sixteen fields of ListAccountRegisterRow, so the two structs have to change
  // together.
  platform::Uuid ID;
  platform::Date Date;
  std::optional<platform::Date> PostedDate;
  std::string Payee;
  std::optional<std::string> Memo;
  int64_t AmountCents = 0;
  std::string Status;
  std::optional<platform::Uuid> ReconciliationID;
  platform::Timestamp CreatedAt;
  platform::Timestamp UpdatedAt;
  int32_t Version = 0;
  std::optional<platform::Uuid> ReceiptID;
  std::optional<std::string> TransferAccountName;
  std::optional<platform::Uuid> SplitID;
  std::optional<platform::Uuid> SplitEnvelopeID;
  std::optional<int64_t> SplitAmountCents;
  // Rows that are splits of one transaction share the same three keys, so the place is that of a
  // transaction and cannot fall between two of its splits.
  std::string KeyDate;
  std::string KeyCreatedAt;
  std::string KeyID;
};
BOOST_DESCRIBE_STRUCT(ListAccountRegisterPageRow, (),
                      (ID, Date, PostedDate, Payee, Memo, AmountCents, Status, ReconciliationID, CreatedAt,
                       UpdatedAt, Version, ReceiptID, TransferAccountName, SplitID, SplitEnvelopeID,
                       SplitAmountCents, KeyDate, KeyCreatedAt, KeyID))

struct ListAccountRegisterPageParams {
  // For the first page: there is no earlier row, so there are no keys to pass.
  platform::Uuid AccountID;
  platform::Uuid BookID;
  int32_t Limit = 0;
};
BOOST_DESCRIBE_STRUCT(ListAccountRegisterPageParams, (), (AccountID, BookID, Limit))

struct ListAccountRegisterPageAfterParams {
  platform::Uuid AccountID;
  platform::Uuid BookID;
  std::string KeyDate;
  std::string KeyCreatedAt;
  std::string KeyID;
  int32_t Limit = 0;
};
BOOST_DESCRIBE_STRUCT(ListAccountRegisterPageAfterParams, (), (AccountID, BookID, KeyDate, KeyCreatedAt, KeyID, Limit))

struct SumAccountTransactionsBeforeParams {
  // Takes the same account, book and keys as the page record above but no limit, so the place of a
  // register row can be used for a sum as well.
  platform::Uuid AccountID;
  platform::Uuid BookID;
  std::string KeyDate;
  std::string KeyCreatedAt;
  std::string KeyID;
};
BOOST_DESCRIBE_STRUCT(SumAccountTransactionsBeforeParams, (), (AccountID, BookID, KeyDate, KeyCreatedAt, KeyID))

// A sum of amounts in two halves: the sum of their high 32 bits (shifted
// arithmetically) and of their low 32; the amount is High * 2^32 + Low.
struct AccountTransactionsSum {
  // One amount of -1250 gives High -1 and Low 4294966046, since -4294967296 + 4294966046 = -1250.
  // Two of them give -2 and 8589932092, which join to -2500. Summing halves keeps large amounts
  // from overflowing on the way, but the joined value can still exceed int64_t, so check the range
  // when joining.
  int64_t High = 0;
  // Can grow past 2^32 because it is a sum, so it has to be added to the shifted High; combining
  // the halves with a bitwise or would lose the carry.
  int64_t Low = 0;
};
BOOST_DESCRIBE_STRUCT(AccountTransactionsSum, (), (High, Low))

struct ListTransactionsByEnvelopeParams {
  // Optional because splits can have no envelope, so a caller can also ask without naming one.
  std::optional<platform::Uuid> EnvelopeID;
  platform::Uuid BookID;
};
BOOST_DESCRIBE_STRUCT(ListTransactionsByEnvelopeParams, (), (EnvelopeID, BookID))

// One split of the envelope: AmountCents is the split's amount.
struct ListTransactionsByEnvelopeRow {
  platform::Uuid ID;
  platform::Uuid AccountID;
  std::string AccountName;
  platform::Date Date;
  std::string Payee;
  std::optional<std::string> Memo;
  int64_t AmountCents = 0;
  std::string Status;
  int32_t Version = 0;
};
BOOST_DESCRIBE_STRUCT(ListTransactionsByEnvelopeRow, (),
                      (ID, AccountID, AccountName, Date, Payee, Memo, AmountCents, Status, Version))

// The bounds of ListTransferScanSource and ListTransferScanCandidates, both
// days included.
struct ListTransferScanParams {
  platform::Uuid BookID;
  platform::Uuid AccountID;
  // As both ends count, a scan of a single day puts the same date in both fields.
  platform::Date Date;
  platform::Date Date_2;
};
BOOST_DESCRIBE_STRUCT(ListTransferScanParams, (), (BookID, AccountID, Date, Date_2))

struct ListTransferScanSelectionParams {
  // Picks transactions by id, where the record above picks them by account and days.
  platform::Uuid BookID;
  std::vector<platform::Uuid> IDs;
};
BOOST_DESCRIBE_STRUCT(ListTransferScanSelectionParams, (), (BookID, IDs))

// One transaction as the transfer scan sees it.
struct ListTransferScanRow {
  platform::Uuid ID;
  platform::Uuid AccountID;
  std::string AccountName;
  platform::Date Date;
  std::string Payee;
  int64_t AmountCents = 0;
};
BOOST_DESCRIBE_STRUCT(ListTransferScanRow, (), (ID, AccountID, AccountName, Date, Payee, AmountCents))

struct SetAllocationEnvelopeParams {
  platform::Uuid ID;
  // The new value may be absent, which fits a split without an envelope. The record names no book,
  // so the book has to be settled before, for instance with GetAllocationForHouseholdParams.
  std::optional<platform::Uuid> EnvelopeID;
};
BOOST_DESCRIBE_STRUCT(SetAllocationEnvelopeParams, (), (ID, EnvelopeID))

// Also the element of SetTransactionTransferGroupBatch.
struct SetTransactionTransferGroupParams {
  platform::Uuid ID;
  // Not optional, so this record can set a group but not clear one.
  platform::Uuid TransferGroupID;
};
BOOST_DESCRIBE_STRUCT(SetTransactionTransferGroupParams, (), (ID, TransferGroupID))

// Element i of both lists makes leg i.
struct SetTransactionTransferGroupsParams {
  // The two legs of one transfer repeat its group: IDs {a, b} go with TransferGroupIDs {g, g}.
  std::vector<platform::Uuid> IDs;
  std::vector<platform::Uuid> TransferGroupIDs;
};
BOOST_DESCRIBE_STRUCT(SetTransactionTransferGroupsParams, (), (IDs, TransferGroupIDs))

struct SuggestEnvelopeForPayeeParams {
  platform::Uuid BookID;
  std::string Payee;
};
BOOST_DESCRIBE_STRUCT(SuggestEnvelopeForPayeeParams, (), (BookID, Payee))

// A list of payees of one book, looked up in one statement.
struct PayeesOfBookParams {
  platform::Uuid BookID;
  // The order matters, because a result row refers to a payee by its position in this list.
  std::vector<std::string> Payees;
};
BOOST_DESCRIBE_STRUCT(PayeesOfBookParams, (), (BookID, Payees))

// The envelope found for the payee at `Place` (from 1) of such a list.
struct PayeeEnvelopeRow {
  // Counts from 1 while the vector counts from 0: Place 3 belongs to Payees[2].
  int64_t Place = 0;
  // Not optional, so a payee without a match cannot be shown as a row; look for missing places
  // instead of expecting one row per payee.
  platform::Uuid EnvelopeID;
};
BOOST_DESCRIBE_STRUCT(PayeeEnvelopeRow, (), (Place, EnvelopeID))

struct RaiseTransactionVersionParams {
  platform::Uuid ID;
  platform::Uuid BookID;
  // May be left out, unlike the version of a delete or an update, so an absent value and 0 are
  // different things here.
  std::optional<int32_t> Version;
  std::optional<platform::Uuid> LastModifiedBy;
};
BOOST_DESCRIBE_STRUCT(RaiseTransactionVersionParams, (), (ID, BookID, Version, LastModifiedBy))

struct RaisedTransactionVersion {
  int32_t Version = 0;
  platform::Timestamp UpdatedAt;
};
BOOST_DESCRIBE_STRUCT(RaisedTransactionVersion, (), (Version, UpdatedAt))

// Transactions of a book named by id, for the statements that take many at once.
// The two legs of a transfer pair, of the book.
struct TransferPairParams {
  platform::Uuid FirstID;
  platform::Uuid SecondID;
  platform::Uuid BookID;
};
BOOST_DESCRIBE_STRUCT(TransferPairParams, (), (FirstID, SecondID, BookID))

struct LinkTransferPairParams {
  platform::Uuid FirstID;
  platform::Uuid SecondID;
  // One group for both legs, which is what ties them together.
  platform::Uuid TransferGroupID;
  // Each leg gets a split of its own, and the caller makes both ids beforehand. This one belongs
  // to FirstID and the next to SecondID; they must differ.
  platform::Uuid FirstSplitID;
  platform::Uuid SecondSplitID;
};
BOOST_DESCRIBE_STRUCT(LinkTransferPairParams, (), (FirstID, SecondID, TransferGroupID, FirstSplitID, SecondSplitID))

struct TransactionsOfBookParams {
  std::vector<platform::Uuid> IDs;
  platform::Uuid BookID;
};
BOOST_DESCRIBE_STRUCT(TransactionsOfBookParams, (), (IDs, BookID))

struct RaiseTransactionVersionsParams {
  // Carries no expected versions, only the ids and one modifier shared by the whole list.
  std::vector<platform::Uuid> IDs;
  platform::Uuid BookID;
  std::optional<platform::Uuid> LastModifiedBy;
};
BOOST_DESCRIBE_STRUCT(RaiseTransactionVersionsParams, (), (IDs, BookID, LastModifiedBy))

struct RaisedTransactionVersions {
  // Names its row because SQL promises no order for returned rows; match results by this id and
  // not by their position in the list that was sent.
  platform::Uuid ID;
  int32_t Version = 0;
  platform::Timestamp UpdatedAt;
};
BOOST_DESCRIBE_STRUCT(RaisedTransactionVersions, (), (ID, Version, UpdatedAt))

struct UnreconcileTransactionParams {
  platform::Uuid ID;
  platform::Uuid BookID;
};
BOOST_DESCRIBE_STRUCT(UnreconcileTransactionParams, (), (ID, BookID))

struct UpdateAllocationAmountParams {
  platform::Uuid ID;
  int64_t AmountCents = 0;
};
BOOST_DESCRIBE_STRUCT(UpdateAllocationAmountParams, (), (ID, AmountCents))

struct UpdateTransactionParams {
  // Has no AccountID, so an update through this record cannot move a transaction to another
  // account.
  platform::Uuid ID;
  platform::Uuid BookID;
  platform::Date Date;
  std::optional<platform::Date> PostedDate;
  std::string Payee;
  std::optional<std::string> Memo;
  int64_t AmountCents = 0;
  std::string Status;
  int32_t Version = 0;
  std::optional<platform::Uuid> LastModifiedBy;
};
BOOST_DESCRIBE_STRUCT(UpdateTransactionParams, (),
                      (ID, BookID, Date, PostedDate, Payee, Memo, AmountCents, Status, Version, LastModifiedBy))

// The amount and version of a transaction, read under a lock of its row.
struct LockedTransactionAmount {
  int64_t AmountCents = 0;
  int32_t Version = 0;
};
BOOST_DESCRIBE_STRUCT(LockedTransactionAmount, (), (AmountCents, Version))

struct LockedTransactionAmounts {
  // The same two values as the record above with the id added, as a read of several rows needs it
  // to tell them apart.
  platform::Uuid ID;
  int64_t AmountCents = 0;
  int32_t Version = 0;
};
BOOST_DESCRIBE_STRUCT(LockedTransactionAmounts, (), (ID, AmountCents, Version))

struct LockTransactionsForPairingRow {
  platform::Uuid ID;
  platform::Uuid AccountID;
  int64_t AmountCents = 0;
  bool TransferLeg = false;
  bool InitialBalance = false;
  // Optional here although the transfer scan's row has a plain string, so test it before use.
  std::optional<std::string> AccountName;
  std::optional<platform::Uuid> ReceiptID;
};
BOOST_DESCRIBE_STRUCT(LockTransactionsForPairingRow, (),
                      (ID, AccountID, AmountCents, TransferLeg, InitialBalance, AccountName, ReceiptID))

// A leg of a pair as LinkTransferPair wrote it, with its new split's id and
// one of its source marks (none when it has none).
struct LinkedTransferLegRow {
  platform::Uuid ID;
  platform::Uuid AccountID;
  platform::Date Date;
  std::optional<platform::Date> PostedDate;
  std::string Payee;
  std::optional<std::string> Memo;
  int64_t AmountCents = 0;
  std::string Status;
  std::optional<platform::Uuid> ReconciliationID;
  platform::Timestamp CreatedAt;
  platform::Timestamp UpdatedAt;
  int32_t Version = 0;
  // Not optional: linking writes a split for the leg, so there is one to name.
  platform::Uuid SplitID;
  std::optional<std::string> Source;
};
BOOST_DESCRIBE_STRUCT(LinkedTransferLegRow, (),
                      (ID, AccountID, Date, PostedDate, Payee, Memo, AmountCents, Status, ReconciliationID, CreatedAt,
                       UpdatedAt, Version, SplitID, Source))

}  // namespace zorv::db::queries
