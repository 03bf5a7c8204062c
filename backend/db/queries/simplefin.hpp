/*
 * Carries data between the bank synchronisation and its tables: the connection, the accounts the
 * bank reports, the identities that tie bank lines to book transactions, the runs and the review
 * items. A run is created, gets counts for each reported account, and is finished with an outcome.
 * Two kinds of id are easy to mix up: Sfin ids are the bank's own text, while SimplefinAccountID
 * is the Uuid of a reported account's row. Times named Now come from the caller, so records
 * written together can share one moment.
 */
#pragma once
// Parameter and row records of the bank-synchronisation statements.

#include <boost/describe/class.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/models/models.hpp"
#include "internal/platform/values/uuid.hpp"
#include "internal/platform/values/values.hpp"

namespace zorv::db::queries {

// One row of a book by its id.
struct SimplefinIDParams {
  platform::Uuid ID;
  platform::Uuid BookID;
};
BOOST_DESCRIBE_STRUCT(SimplefinIDParams, (), (ID, BookID))

struct SimplefinTransactionParams {
  platform::Uuid TransactionID;
  platform::Uuid BookID;
};
BOOST_DESCRIBE_STRUCT(SimplefinTransactionParams, (), (TransactionID, BookID))

struct SimplefinReportedDiffParams {
  platform::Uuid TransactionID;
  platform::Uuid BookID;
  std::string Kind;
};
BOOST_DESCRIBE_STRUCT(SimplefinReportedDiffParams, (), (TransactionID, BookID, Kind))

struct CreateConnectionParams {
  platform::Uuid ID;
  platform::Uuid BookID;
  std::string AccessUrl;
  // Tells which form AccessUrl is in, so set the two together. It starts as false, and encrypted
  // text stored with false would later be taken for a plain URL.
  bool AccessUrlEncrypted = false;
  std::optional<platform::Uuid> CreatedBy;
};
BOOST_DESCRIBE_STRUCT(CreateConnectionParams, (), (ID, BookID, AccessUrl, AccessUrlEncrypted, CreatedBy))

struct SetConnectionStatusParams {
  // The connection is reached through its book here, unlike in SetConnectionAccessURLParams, which
  // takes the connection's own id.
  platform::Uuid BookID;
  std::string Status;
  std::optional<std::string> StatusMessage;
};
BOOST_DESCRIBE_STRUCT(SetConnectionStatusParams, (), (BookID, Status, StatusMessage))

struct SetConnectionLastSyncedParams {
  platform::Uuid BookID;
  platform::Timestamp LastSyncedAt;
};
BOOST_DESCRIBE_STRUCT(SetConnectionLastSyncedParams, (), (BookID, LastSyncedAt))

// ID is the connection's, not a book's.
struct SetConnectionAccessURLParams {
  platform::Uuid ID;
  std::string AccessUrl;
  bool AccessUrlEncrypted = false;
};
BOOST_DESCRIBE_STRUCT(SetConnectionAccessURLParams, (), (ID, AccessUrl, AccessUrlEncrypted))

// ID is used only when the row is inserted.
struct UpsertReportedAccountParams {
  // An account reported again keeps the id of its first insert, so don't use this value to refer
  // to the row afterwards.
  platform::Uuid ID;
  platform::Uuid BookID;
  platform::Uuid ConnectionID;
  // The bank's id of the account itself; in the records of bank lines, SfinID is the line's id and
  // SfinAccountID the account's.
  std::string SfinID;
  std::string OrgDomain;
  std::string OrgName;
  std::string Name;
  std::string Currency;
  // None says that the bank gave no balance, which must not be shown as a balance of 0.
  std::optional<int64_t> BalanceCents;
  std::optional<int64_t> AvailableBalanceCents;
  std::optional<platform::Timestamp> BalanceAt;
  platform::Timestamp Now;
};
BOOST_DESCRIBE_STRUCT(UpsertReportedAccountParams, (),
                      (ID, BookID, ConnectionID, SfinID, OrgDomain, OrgName, Name, Currency, BalanceCents,
                       AvailableBalanceCents, BalanceAt, Now))

struct LinkReportedAccountParams {
  platform::Uuid ID;
  platform::Uuid BookID;
  std::optional<platform::Uuid> AccountID;
  bool CreatedFromSync = false;
};
BOOST_DESCRIBE_STRUCT(LinkReportedAccountParams, (), (ID, BookID, AccountID, CreatedFromSync))

struct UnlinkByBookAccountParams {
  platform::Uuid BookID;
  // Finds the link from the book account's side, for callers that don't have the reported
  // account's id.
  platform::Uuid AccountID;
};
BOOST_DESCRIBE_STRUCT(UnlinkByBookAccountParams, (), (BookID, AccountID))

struct SetReportedAccountSyncedThroughParams {
  platform::Uuid ID;
  platform::Uuid BookID;
  platform::Timestamp SyncedThrough;
  std::optional<std::string> LastMessage;
};
BOOST_DESCRIBE_STRUCT(SetReportedAccountSyncedThroughParams, (), (ID, BookID, SyncedThrough, LastMessage))

struct SetReportedAccountMessageParams {
  // Has no SyncedThrough, so a message can be recorded without moving the point up to which the
  // account is synced.
  platform::Uuid ID;
  platform::Uuid BookID;
  std::optional<std::string> LastMessage;
};
BOOST_DESCRIBE_STRUCT(SetReportedAccountMessageParams, (), (ID, BookID, LastMessage))

struct UpsertTransactionIDParams {
  platform::Uuid TransactionID;
  platform::Uuid BookID;
  // Text from the bank, not a row id. A line is named by book, SfinAccountID and SfinID together,
  // as in SimplefinLineParams.
  std::string SfinAccountID;
  std::string SfinID;
  bool Pending = false;
  platform::Timestamp Now;
};
BOOST_DESCRIBE_STRUCT(UpsertTransactionIDParams, (), (TransactionID, BookID, SfinAccountID, SfinID, Pending, Now))

struct ListIdentitiesBySfinAccountParams {
  platform::Uuid BookID;
  std::string SfinAccountID;
};
BOOST_DESCRIBE_STRUCT(ListIdentitiesBySfinAccountParams, (), (BookID, SfinAccountID))

// One bank line of an account of a book, by its bank ids.
struct SimplefinLineParams {
  platform::Uuid BookID;
  std::string SfinAccountID;
  std::string SfinID;
};
BOOST_DESCRIBE_STRUCT(SimplefinLineParams, (), (BookID, SfinAccountID, SfinID))

struct SimplefinHeldParams {
  platform::Uuid SimplefinAccountID;
  platform::Uuid BookID;
};
BOOST_DESCRIBE_STRUCT(SimplefinHeldParams, (), (SimplefinAccountID, BookID))

struct CountHeldByReportedAccountRow {
  platform::Uuid SimplefinAccountID;
  // 64 bits wide, while the HeldCount of the run records has 32; copying it there needs an
  // explicit narrowing.
  int64_t HeldCount = 0;
};
BOOST_DESCRIBE_STRUCT(CountHeldByReportedAccountRow, (), (SimplefinAccountID, HeldCount))

struct CreateRunParams {
  platform::Uuid ID;
  platform::Uuid BookID;
  platform::Uuid ConnectionID;
  // None when no member asked for the run.
  std::optional<platform::Uuid> RequestedBy;
};
BOOST_DESCRIBE_STRUCT(CreateRunParams, (), (ID, BookID, ConnectionID, RequestedBy))

struct FinishRunParams {
  platform::Uuid ID;
  platform::Uuid BookID;
  std::string Outcome;
  std::optional<std::string> Error;
  platform::Timestamp Now;
};
BOOST_DESCRIBE_STRUCT(FinishRunParams, (), (ID, BookID, Outcome, Error, Now))

struct FailUnfinishedRunsParams {
  // Nothing here narrows the statement to one run or book, so a run still at work would be failed
  // as well. Use it only when none is in progress.
  std::string Error;
  platform::Timestamp Now;
};
BOOST_DESCRIBE_STRUCT(FailUnfinishedRunsParams, (), (Error, Now))

struct UpsertRunAccountParams {
  // There is no separate id: run and reported account together name the row.
  platform::Uuid RunID;
  platform::Uuid SimplefinAccountID;
  int32_t RecordedCount = 0;
  int32_t HeldCount = 0;
  int32_t RefusedCount = 0;
  std::optional<std::string> Message;
};
BOOST_DESCRIBE_STRUCT(UpsertRunAccountParams, (),
                      (RunID, SimplefinAccountID, RecordedCount, HeldCount, RefusedCount, Message))

struct ListRunAccountsParams {
  platform::Uuid RunID;
  platform::Uuid BookID;
};
BOOST_DESCRIBE_STRUCT(ListRunAccountsParams, (), (RunID, BookID))

struct ListRunAccountsRow {
  platform::Uuid RunID;
  platform::Uuid SimplefinAccountID;
  int32_t RecordedCount = 0;
  int32_t HeldCount = 0;
  int32_t RefusedCount = 0;
  std::optional<std::string> Message;
  // Name, OrgName and AccountID describe the reported account and are not among the values of
  // UpsertRunAccountParams. AccountID is none while no book account is linked.
  std::string Name;
  std::string OrgName;
  std::optional<platform::Uuid> AccountID;
};
BOOST_DESCRIBE_STRUCT(ListRunAccountsRow, (),
                      (RunID, SimplefinAccountID, RecordedCount, HeldCount, RefusedCount, Message, Name, OrgName,
                       AccountID))

// Reported: the bank's version as JSON text, or none.
struct InsertReviewItemParams {
  platform::Uuid ID;
  platform::Uuid BookID;
  platform::Uuid RunID;
  std::string Kind;
  platform::Uuid TransactionID;
  // Set only for an item that concerns two transactions.
  std::optional<platform::Uuid> OtherTransactionID;
  std::optional<std::string> Reported;
};
BOOST_DESCRIBE_STRUCT(InsertReviewItemParams, (),
                      (ID, BookID, RunID, Kind, TransactionID, OtherTransactionID, Reported))

struct DecideReviewItemParams {
  platform::Uuid ID;
  platform::Uuid BookID;
  std::string Decision;
  std::optional<platform::Uuid> DecidedBy;
  platform::Timestamp Now;
};
BOOST_DESCRIBE_STRUCT(DecideReviewItemParams, (), (ID, BookID, Decision, DecidedBy, Now))

struct UpdateReconciledDiffParams {
  platform::Uuid ID;
  platform::Uuid BookID;
  std::optional<std::string> Reported;
  // Replaced along with Reported, so that the stored bank version stays tied to the run that
  // brought it.
  platform::Uuid RunID;
};
BOOST_DESCRIBE_STRUCT(UpdateReconciledDiffParams, (), (ID, BookID, Reported, RunID))

// The book transactions of bank rows, each with its split, its "simplefin"
// mark and its identity, in one statement over lists (PostgreSQL; SQLite
// writes them a row at a time): the i-th element of each list belongs to the
// i-th row. A date is "YYYY-MM-DD"; an empty posted date or memo is none, and
// so is the nil envelope.
struct CreateSyncedTransactionsParams {
  // The first four fields hold for all rows of the call, so lines of two bank accounts need two
  // calls.
  platform::Uuid BookID;
  platform::Uuid AccountID;
  std::string SfinAccountID;
  platform::Timestamp Now;
  // This list and the nine after it need the same length, and nothing here checks it. For a row
  // without a value put in the empty element rather than skipping it: if only the second of two
  // rows has the memo "rent", Memos is {"", "rent"}, as {"rent"} would give it to the first.
  std::vector<platform::Uuid> IDs;
  std::vector<std::string> Dates;
  std::vector<std::string> PostedDates;
  std::vector<std::string> Payees;
  std::vector<std::string> Memos;
  std::vector<int64_t> AmountCents;
  std::vector<std::string> Statuses;
  // The id of the row's split, needed at each position even where EnvelopeIDs has the nil id.
  std::vector<platform::Uuid> AllocationIDs;
  std::vector<platform::Uuid> EnvelopeIDs;
  std::vector<std::string> SfinIDs;
};
BOOST_DESCRIBE_STRUCT(CreateSyncedTransactionsParams, (),
                      (BookID, AccountID, SfinAccountID, Now, IDs, Dates, PostedDates, Payees, Memos, AmountCents,
                       Statuses, AllocationIDs, EnvelopeIDs, SfinIDs))

// An identity with the transaction it names.
struct ListSyncedTransactionsRow {
  platform::Uuid TransactionID;
  std::string SfinID;
  // The pending mark of the identity, held apart from Status, which belongs to the transaction.
  bool IdentityPending = false;
  platform::Timestamp LastReportedAt;
  platform::Uuid AccountID;
  platform::Date Date;
  std::optional<platform::Date> PostedDate;
  std::string Payee;
  std::optional<std::string> Memo;
  int64_t AmountCents = 0;
  std::string Status;
  platform::Timestamp CreatedAt;
  platform::Timestamp UpdatedAt;
  int32_t Version = 0;
  bool FromFile = false;
};
BOOST_DESCRIBE_STRUCT(ListSyncedTransactionsRow, (),
                      (TransactionID, SfinID, IdentityPending, LastReportedAt, AccountID, Date, PostedDate, Payee, Memo,
                       AmountCents, Status, CreatedAt, UpdatedAt, Version, FromFile))

struct ListTwinCandidatesParams {
  platform::Uuid BookID;
  platform::Uuid AccountID;
  std::string SfinAccountID;
  platform::Date FirstDate;
  platform::Date LastDate;
};
BOOST_DESCRIBE_STRUCT(ListTwinCandidatesParams, (), (BookID, AccountID, SfinAccountID, FirstDate, LastDate))

struct ListTwinCandidatesRow {
  platform::Uuid ID;
  platform::Date Date;
  std::optional<platform::Date> PostedDate;
  int64_t AmountCents = 0;
  std::string Status;
  platform::Timestamp CreatedAt;
  bool FromFile = false;
  // Read this with OtherSfinID: an identity is written with both ids, and one alone names no bank
  // line.
  std::optional<std::string> OtherSfinAccountID;
  std::optional<std::string> OtherSfinID;
  std::string Payee;
};
BOOST_DESCRIBE_STRUCT(ListTwinCandidatesRow, (),
                      (ID, Date, PostedDate, AmountCents, Status, CreatedAt, FromFile, OtherSfinAccountID, OtherSfinID,
                       Payee))

// A book account of a book.
struct AccountOpeningParams {
  platform::Uuid AccountID;
  platform::Uuid BookID;
};
BOOST_DESCRIBE_STRUCT(AccountOpeningParams, (), (AccountID, BookID))

struct ListIdentitiesPageParams {
  platform::Uuid BookID;
  // The first page needs no starting point; later ones use ListIdentitiesPageAfterParams. The
  // initial 0 would ask for no rows.
  int32_t Limit = 0;
};
BOOST_DESCRIBE_STRUCT(ListIdentitiesPageParams, (), (BookID, Limit))

struct ListIdentitiesPageAfterParams {
  platform::Uuid BookID;
  // Both bank ids of the last row already read, since neither alone marks the place. With 250
  // identities and a Limit of 100, the first page gives 100 rows and two calls with this record
  // give 100 and 50.
  std::string SfinAccountID;
  std::string SfinID;
  int32_t Limit = 0;
};
BOOST_DESCRIBE_STRUCT(ListIdentitiesPageAfterParams, (), (BookID, SfinAccountID, SfinID, Limit))

}  // namespace zorv::db::queries
