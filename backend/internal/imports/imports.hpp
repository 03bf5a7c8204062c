#pragma once
// Statement import: the records every part of the package shares (statement
// sections and their rows, batches and staged rows, the answers of uploads
// and commits), its constants and its error values.

#include <boost/describe/class.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/accounts/accounts.hpp"
#include "internal/imports/csv.hpp"
#include "internal/imports/pdf/text.hpp"  // ErrUnreadableStatement, ErrInvalidMapping
#include "internal/platform/core/error.hpp"
#include "internal/platform/values/json_rules.hpp"
#include "internal/platform/values/uuid.hpp"
#include "internal/platform/values/values.hpp"

namespace zorv::imports {

using platform::Date;
using platform::Timestamp;
using platform::Uuid;

// ---- error values ----
inline const platform::ErrorCode ErrSectionAccountConflict{
    "two accounts in this file cannot both be imported into the same account", "SectionAccountConflict"};
inline const platform::ErrorCode ErrStatementDateNotFound{"couldn't find a statement date in this PDF"};
inline const platform::ErrorCode ErrEndingBalanceNotFound{"couldn't find a new balance amount in this PDF"};
inline const platform::ErrorCode ErrActivitySectionNotFound{"couldn't find the account activity section in this PDF"};
inline const platform::ErrorCode ErrPageNotFound{
    "that page is not in the statement, or not in the account's part of it"};
inline const platform::ErrorCode ErrPageUnrenderable{"this page could not be rendered"};
inline const platform::ErrorCode ErrNoMatchingProfile{"this PDF doesn't match any known statement format"};
inline const platform::ErrorCode ErrInvalidProfilePattern{"invalid PDF parsing profile pattern"};
inline const platform::ErrorCode ErrAccountNotFound{"account not found"};
inline const platform::ErrorCode ErrBatchNotFound{"import batch not found"};
inline const platform::ErrorCode ErrStagedNotFound{"staged transaction not found"};
inline const platform::ErrorCode ErrBatchNotPending{"import batch is not pending review"};
// A commit of a batch that was committed before (its answer lost on the way).
inline const platform::ErrorCode ErrBatchCommitted{
    "this import is already in: it was committed before, and its transactions are in the register"};
inline const platform::ErrorCode ErrInvalidSignConv{"invalid amount sign convention"};
inline const platform::ErrorCode ErrEmptyImport{"no valid rows found in file"};
inline const platform::ErrorCode ErrEnvelopeRequired{"every non-transfer row must have an envelope before committing"};
inline const platform::ErrorCode ErrLLMDisabled{"AI-assisted PDF setup is not enabled on this server"};
inline const platform::ErrorCode ErrLLMProposalFailed{"failed to get an AI-proposed parsing profile for this PDF"};
inline const platform::ErrorCode ErrProfileNotFound{"import profile not found"};
// An envelope chosen for a staged row that is not an envelope of the book.
inline const platform::ErrorCode ErrInvalidEnvelope{"invalid envelopeId"};

// The refusal of a fresh upload while the member still has imports waiting.
// It travels as a platform::Error with this code and the record as payload.
inline const platform::ErrorCode ErrImportAlreadyOpen{"an import is still waiting", "ImportAlreadyOpenError"};
struct ImportAlreadyOpenError {
  Uuid BatchID;          // the member's oldest open batch
  std::string Filename;  // that batch's file name
  int64_t Count = 0;     // the member's open batches in the book
  [[nodiscard]] std::string Message() const;
  [[nodiscard]] platform::Error Err() const;
};

// An error of `code` whose message is the code's text, ": " and `cause`.
inline platform::Error wrapWith(const platform::ErrorCode& code, std::string_view cause) {
  return platform::Error(code, std::string(code.message) + ": " + std::string(cause));
}

// ---- constants ----
// Batch source types.
inline constexpr std::string_view kBatchCSV = "csv";
inline constexpr std::string_view kBatchQFX = "qfx";
inline constexpr std::string_view kBatchPDF = "pdf";
// Section and signature source types ("qfx" batches use "ofx").
inline constexpr std::string_view kSourceCSV = "csv";
inline constexpr std::string_view kSourceOFX = "ofx";
inline constexpr std::string_view kSourcePDF = "pdf";
// Batch statuses.
inline constexpr std::string_view kStatusPending = "pending_review";
inline constexpr std::string_view kStatusCommitted = "committed";
inline constexpr std::string_view kStatusCancelled = "cancelled";
// Match statuses.
inline constexpr std::string_view kMatchNew = "new";
inline constexpr std::string_view kMatchDuplicate = "duplicate";
inline constexpr std::string_view kMatchNeedsReview = "needs_review";
// Section resolutions.
inline constexpr std::string_view kMatched = "matched";
inline constexpr std::string_view kAmbiguous = "ambiguous";
inline constexpr std::string_view kUnrecognised = "unrecognised";

// ---- statement sections ----

// One statement line ready for staging.
struct stagingRow {
  platform::Timestamp Date;  // OFX rows keep their time of day (UTC); others are midnight UTC
  int64_t AmountCents = 0;
  std::string Payee;
  std::optional<std::string> Memo;
  std::string ExternalID;  // the bank's id (FITID), or empty until staging computes one
};

// One account's part of a statement file.
struct statementSection {
  std::string Reference;  // the account reference the file gives; empty when none
  std::optional<Uuid> ProfileID;
  std::string SourceType;  // "ofx", "csv" or "pdf"
  std::string AccountType;
  std::string Institution;
  std::string Last4;
  std::optional<Timestamp> PeriodStart;  // absent when the file gives none
  std::optional<Timestamp> PeriodEnd;
  // The end of an OFX transaction list: which of two statements of one
  // account ends last, not shown as the period.
  std::optional<Timestamp> ListEnd;
  int64_t OpeningBalanceCents = 0;
  int64_t ClosingBalanceCents = 0;
  bool HasBalances = false;
  std::vector<std::string> AlsoKnownAs;
  bool HasOpeningBalance = false;
  std::vector<std::string> RowErrors;
  // What the file holds that was left out with reason, not as unreadable:
  // a balance line among a spreadsheet's rows, a part of the file not read.
  std::vector<std::string> Notes;
  int64_t ExcludedCount = 0;
  bool HashExternalID = false;  // staging computes each row's ExternalID
  // The member's reversal of its amounts is in its rows already, where the
  // file left them unmarked.
  bool Reversed = false;
  // Its running balance goes against its amounts, and is read turned: a
  // card's balance of the amount owed. On an account of another type it is
  // the amounts that go the other way (spending written as positive).
  bool BalanceOwed = false;
  std::string ParseError;
  std::vector<stagingRow> Rows;
};

// Where a section's reference resolved to.
struct resolvedSection {
  std::string Resolution;                     // "matched", "ambiguous" or "unrecognised"
  std::optional<accounts::Account> Account;   // when "matched"
  std::vector<accounts::Account> Candidates;  // when "ambiguous"
};

// ---- batches and staged rows ----

struct Batch {
  Uuid ID;
  Uuid AccountID;
  std::string SourceType;
  std::string Filename;
  std::string Status;
  Timestamp ImportedAt;
  // Rows of its statement could not be read (not written to JSON).
  bool RowsMissing = false;
};
BOOST_DESCRIBE_STRUCT(Batch, (), (ID, AccountID, SourceType, Filename, Status, ImportedAt))
ZORV_JSON_RULES(Batch, platform::json::Rename("ID", "id"), platform::json::Rename("AccountID", "accountId"),
                platform::json::Rename("SourceType", "sourceType"), platform::json::Rename("Filename", "filename"),
                platform::json::Rename("Status", "status"), platform::json::Rename("ImportedAt", "importedAt"))

// A recorded transaction shown beside a staged row.
struct TransactionSummary {
  Uuid ID;
  Uuid AccountID;
  std::string AccountName;
  platform::Date Date;
  std::string Payee;
  int64_t AmountCents = 0;
};
BOOST_DESCRIBE_STRUCT(TransactionSummary, (), (ID, AccountID, AccountName, Date, Payee, AmountCents))
ZORV_JSON_RULES(TransactionSummary, platform::json::Rename("ID", "id"),
                platform::json::Rename("AccountID", "accountId"), platform::json::Rename("AccountName", "accountName"),
                platform::json::Rename("Date", "date"), platform::json::Rename("Payee", "payee"),
                platform::json::Rename("AmountCents", "amountCents"))

struct StagedTransaction {
  Uuid ID;
  platform::Date Date;
  int64_t AmountCents = 0;
  std::string Payee;
  std::optional<std::string> Memo;
  std::string MatchStatus;
  // Never written to JSON (not described). In an upload's answer only the
  // file's own bank id: one that staging computed is left out there.
  std::string ExternalID;
  std::optional<Uuid> MatchedTransactionID;
  std::optional<Uuid> SuggestedEnvelopeID;
  bool Excluded = false;
  std::optional<Uuid> CommittedTransactionID;
  std::optional<Uuid> TransferMatchTransactionID;
  bool IsTransfer = false;
  std::optional<TransactionSummary> MatchedTransaction;
  std::optional<TransactionSummary> TransferMatchTransaction;
};
BOOST_DESCRIBE_STRUCT(StagedTransaction, (),
                      (ID, Date, AmountCents, Payee, Memo, MatchStatus, MatchedTransactionID, SuggestedEnvelopeID,
                       Excluded, CommittedTransactionID, TransferMatchTransactionID, IsTransfer, MatchedTransaction,
                       TransferMatchTransaction))
ZORV_JSON_RULES(
    StagedTransaction, platform::json::Rename("ID", "id"), platform::json::Rename("Date", "date"),
    platform::json::Rename("AmountCents", "amountCents"), platform::json::Rename("Payee", "payee"),
    platform::json::Rename("Memo", "memo", platform::json::Empty::kOmit),
    platform::json::Rename("MatchStatus", "matchStatus"),
    platform::json::Rename("MatchedTransactionID", "matchedTransactionId", platform::json::Empty::kOmit),
    platform::json::Rename("SuggestedEnvelopeID", "suggestedEnvelopeId", platform::json::Empty::kOmit),
    platform::json::Rename("Excluded", "excluded"),
    platform::json::Rename("CommittedTransactionID", "committedTransactionId", platform::json::Empty::kOmit),
    platform::json::Rename("TransferMatchTransactionID", "transferMatchTransactionId", platform::json::Empty::kOmit),
    platform::json::Rename("IsTransfer", "isTransfer"),
    platform::json::Rename("MatchedTransaction", "matchedTransaction", platform::json::Empty::kOmit),
    platform::json::Rename("TransferMatchTransaction", "transferMatchTransaction", platform::json::Empty::kOmit))

// One staged batch with its rows.
struct CreateResult {
  imports::Batch Batch;
  std::vector<StagedTransaction> Staged;
};
BOOST_DESCRIBE_STRUCT(CreateResult, (), (Batch, Staged))
ZORV_JSON_RULES(CreateResult, platform::json::Rename("Batch", "batch"),
                platform::json::Rename("Staged", "staged", platform::json::Empty::kList))

// ---- the answer of an upload ----

// A list of answer records made one at a time from what the upload holds,
// each when it is written or asked for: a file of many rows answers without
// a second copy of every row. Written as a JSON array, element by element.
template <class T>
class lazyList {
 public:
  lazyList() = default;
  lazyList(size_t n, std::function<T(size_t)> at) : n_(n), at_(std::move(at)) {}

  [[nodiscard]] size_t size() const { return n_; }
  [[nodiscard]] bool empty() const { return n_ == 0; }
  T operator[](size_t i) const { return at_(i); }
  [[nodiscard]] std::vector<T> All() const {
    std::vector<T> out;
    out.reserve(n_);
    for (size_t i = 0; i < n_; ++i) out.push_back(at_(i));
    return out;
  }
  // W is json::Writer; a template so that this header needs only the rules.
  template <class W>
  void WriteJSON(W& w) const {
    w.BeginArray();
    for (size_t i = 0; i < n_; ++i) w.Value(at_(i));
    w.EndArray();
  }

 private:
  size_t n_ = 0;
  std::function<T(size_t)> at_;
};

// One row of a section that found no account.
struct SectionRow {
  platform::Date Date;
  std::string Payee;
  int64_t AmountCents = 0;
};
BOOST_DESCRIBE_STRUCT(SectionRow, (), (Date, Payee, AmountCents))
ZORV_JSON_RULES(SectionRow, platform::json::Rename("Date", "date"), platform::json::Rename("Payee", "payee"),
                platform::json::Rename("AmountCents", "amountCents"))

// The initial balance that would make an account agree with a statement.
struct OpeningOffer {
  std::string Date;  // "YYYY-MM-DD"
  int64_t AmountCents = 0;
  // The statement is older than the account's initial balance and the
  // bank's balances agree with it: the commit moves the initial balance back
  // here itself.
  bool Moves = false;
  // How far this opening would move the account's balances after its
  // present initial balance (where the statement's and the account's
  // figures disagree); 0 when they stay.
  int64_t LaterShiftCents = 0;
};
BOOST_DESCRIBE_STRUCT(OpeningOffer, (), (Date, AmountCents, Moves, LaterShiftCents))
ZORV_JSON_RULES(OpeningOffer, platform::json::Rename("Date", "date"),
                platform::json::Rename("AmountCents", "amountCents"),
                platform::json::Rename("Moves", "moves", platform::json::Empty::kOmit),
                platform::json::Rename("LaterShiftCents", "laterShiftCents", platform::json::Empty::kOmit))

// How the account stands against a statement's closing balance once the
// statement is in: what a commit will find, told in the review before it.
struct StatementCheck {
  std::string Date;  // the statement's date, "YYYY-MM-DD"
  // What the account holds that day as the bank counts it (its lines not
  // pending, and the statement's own), with the included rows committed
  // and any move of the initial balance made.
  int64_t AccountBalanceCents = 0;
  int64_t ClosingBalanceCents = 0;
  int64_t DeltaCents = 0;    // the closing balance less the account's
  bool RowsMissing = false;  // rows of the statement could not be read: never reconciled
  std::optional<OpeningOffer> Opening;
};
BOOST_DESCRIBE_STRUCT(StatementCheck, (),
                      (Date, AccountBalanceCents, ClosingBalanceCents, DeltaCents, RowsMissing, Opening))
ZORV_JSON_RULES(StatementCheck, platform::json::Rename("Date", "date"),
                platform::json::Rename("AccountBalanceCents", "accountBalanceCents"),
                platform::json::Rename("ClosingBalanceCents", "closingBalanceCents"),
                platform::json::Rename("DeltaCents", "deltaCents"),
                platform::json::Rename("RowsMissing", "rowsMissing", platform::json::Empty::kOmit),
                platform::json::Rename("Opening", "opening", platform::json::Empty::kOmit))

// One answer per section of an upload that was not skipped.
struct AccountImportResult {
  std::optional<accounts::Account> Account;
  bool Created = false;
  std::optional<imports::Batch> Batch;
  lazyList<StagedTransaction> Staged;
  std::string Resolution;
  std::string Institution;
  std::string Reference;
  std::vector<accounts::Account> Candidates;
  std::optional<Uuid> ProfileID;
  std::string ProfileName;
  lazyList<SectionRow> Rows;
  bool Defaulted = false;
  bool Inverted = false;
  std::vector<std::string> RowErrors;
  std::vector<std::string> Notes;
  int64_t ExcludedCount = 0;
  int64_t RowCount = 0;
  std::string SuggestedName;
  std::string SuggestedType;
  bool NoActivity = false;
  std::string ParseError;
  std::string StatementStartDate;
  std::string StatementDate;
  std::optional<int64_t> StatementStartingBalanceCents;
  std::optional<int64_t> StatementEndingBalanceCents;
  std::optional<StatementCheck> BalanceCheck;
};
BOOST_DESCRIBE_STRUCT(AccountImportResult, (),
                      (Account, Created, Batch, Staged, Resolution, Institution, Reference, Candidates, ProfileID,
                       ProfileName, Rows, Defaulted, Inverted, RowErrors, Notes, ExcludedCount, RowCount, SuggestedName,
                       SuggestedType, NoActivity, ParseError, StatementStartDate, StatementDate,
                       StatementStartingBalanceCents, StatementEndingBalanceCents, BalanceCheck))
ZORV_JSON_RULES(AccountImportResult, platform::json::Rename("Account", "account", platform::json::Empty::kOmit),
                platform::json::Rename("Created", "created"),
                platform::json::Rename("Batch", "batch", platform::json::Empty::kOmit),
                platform::json::Rename("Staged", "staged", platform::json::Empty::kOmit),
                platform::json::Rename("Resolution", "resolution"),
                platform::json::Rename("Institution", "institution", platform::json::Empty::kOmit),
                platform::json::Rename("Reference", "reference", platform::json::Empty::kOmit),
                platform::json::Rename("Candidates", "candidates", platform::json::Empty::kOmit),
                platform::json::Rename("ProfileID", "profileId", platform::json::Empty::kOmit),
                platform::json::Rename("ProfileName", "profileName", platform::json::Empty::kOmit),
                platform::json::Rename("Rows", "rows", platform::json::Empty::kOmit),
                platform::json::Rename("Defaulted", "defaulted", platform::json::Empty::kOmit),
                platform::json::Rename("Inverted", "inverted", platform::json::Empty::kOmit),
                platform::json::Rename("RowErrors", "rowErrors", platform::json::Empty::kOmit),
                platform::json::Rename("Notes", "notes", platform::json::Empty::kOmit),
                platform::json::Rename("ExcludedCount", "excludedCount", platform::json::Empty::kOmit),
                platform::json::Rename("RowCount", "rowCount"),
                platform::json::Rename("SuggestedName", "suggestedName", platform::json::Empty::kOmit),
                platform::json::Rename("SuggestedType", "suggestedType", platform::json::Empty::kOmit),
                platform::json::Rename("NoActivity", "noActivity", platform::json::Empty::kOmit),
                platform::json::Rename("ParseError", "parseError", platform::json::Empty::kOmit),
                platform::json::Rename("StatementStartDate", "statementStartDate", platform::json::Empty::kOmit),
                platform::json::Rename("StatementDate", "statementDate", platform::json::Empty::kOmit),
                platform::json::Rename("StatementStartingBalanceCents", "statementStartingBalanceCents",
                                       platform::json::Empty::kOmit),
                platform::json::Rename("StatementEndingBalanceCents", "statementEndingBalanceCents",
                                       platform::json::Empty::kOmit),
                platform::json::Rename("BalanceCheck", "balanceCheck", platform::json::Empty::kOmit))

// ---- the member's answers for one upload ----

// A section goes to an existing account.
struct sectionAssignment {
  std::string Reference;
  Uuid AccountID;
};
BOOST_DESCRIBE_STRUCT(sectionAssignment, (), (Reference, AccountID))
ZORV_JSON_RULES(sectionAssignment, platform::json::Rename("Reference", "reference"),
                platform::json::Rename("AccountID", "accountId"))

// A new account is made for a section.
struct newAccount {
  std::string Reference;
  std::string Name;  // blank: the proposed name
  std::string Type;  // empty: the proposed type
};
BOOST_DESCRIBE_STRUCT(newAccount, (), (Reference, Name, Type))
ZORV_JSON_RULES(newAccount, platform::json::Rename("Reference", "reference"), platform::json::Rename("Name", "name"),
                platform::json::Rename("Type", "type"))

// References are compared exactly.
struct sectionAnswers {
  std::vector<sectionAssignment> Assignments;
  std::vector<std::string> Skip;
  std::vector<newAccount> CreateAccounts;
  std::optional<Uuid> DefaultAccountID;
  std::vector<std::string> Invert;

  // False when two assignments name the same account.
  [[nodiscard]] bool validate() const;
  // No assignments, no skips and no new accounts: a first pass.
  [[nodiscard]] bool empty() const { return Assignments.empty() && Skip.empty() && CreateAccounts.empty(); }
  [[nodiscard]] bool skips(std::string_view reference) const;
  [[nodiscard]] bool inverts(std::string_view reference) const;
  [[nodiscard]] const sectionAssignment* assignmentFor(std::string_view reference) const;
  [[nodiscard]] const newAccount* creates(std::string_view reference) const;
};

// ---- commit and reconciliation ----

// The figures a statement shows, sent with a commit.
struct StatementFigures {
  std::string StartDate;  // "YYYY-MM-DD"; empty: none
  std::string Date;       // "YYYY-MM-DD"
  std::optional<int64_t> StartingBalanceCents;
  std::optional<int64_t> EndingBalanceCents;
};
BOOST_DESCRIBE_STRUCT(StatementFigures, (), (StartDate, Date, StartingBalanceCents, EndingBalanceCents))
ZORV_JSON_RULES(StatementFigures, platform::json::Rename("StartDate", "startDate", platform::json::Empty::kOmit),
                platform::json::Rename("Date", "date"),
                platform::json::Rename("StartingBalanceCents", "startingBalanceCents", platform::json::Empty::kOmit),
                platform::json::Rename("EndingBalanceCents", "endingBalanceCents"))

// What became of the reconciliation tried after a commit.
struct ReconcileOutcome {
  std::string State;  // "none", "already", "offered" or "reconciled"
  std::string Reason;
  std::optional<int64_t> DeltaCents;
  std::optional<Uuid> ReconciliationID;
};
BOOST_DESCRIBE_STRUCT(ReconcileOutcome, (), (State, Reason, DeltaCents, ReconciliationID))
ZORV_JSON_RULES(ReconcileOutcome, platform::json::Rename("State", "state"),
                platform::json::Rename("Reason", "reason", platform::json::Empty::kOmit),
                platform::json::Rename("DeltaCents", "deltaCents", platform::json::Empty::kOmit),
                platform::json::Rename("ReconciliationID", "reconciliationId", platform::json::Empty::kOmit))

struct CommitResult {
  int64_t CommittedCount = 0;
  // Included rows left out because another import, or a bank sync, brought
  // their bank lines in after the batch was staged.
  int64_t AlreadyImportedCount = 0;
  std::vector<Uuid> TransactionIDs;
  std::optional<ReconcileOutcome> Reconciliation;
};
BOOST_DESCRIBE_STRUCT(CommitResult, (), (CommittedCount, AlreadyImportedCount, TransactionIDs, Reconciliation))
ZORV_JSON_RULES(CommitResult, platform::json::Rename("CommittedCount", "committedCount"),
                platform::json::Rename("AlreadyImportedCount", "alreadyImportedCount"),
                platform::json::Rename("TransactionIDs", "transactionIds", platform::json::Empty::kList),
                platform::json::Rename("Reconciliation", "reconciliation", platform::json::Empty::kOmit))

// Who commits: the signed-in member's active book and household.
struct Acceptor {
  Uuid BookID;
  Uuid HouseholdID;
  Uuid UserID;
};

// ---- CSV column mappings, previews and import profiles ----

BOOST_DESCRIBE_STRUCT(ColumnMapping, (),
                      (Date, Amount, Debit, Credit, Payee, Memo, Status, ExcludeStatuses, InstitutionColumn,
                       Institution, AccountRefColumn, Balance, Side, FirstLineIsData))
ZORV_JSON_RULES(ColumnMapping, platform::json::Rename("Date", "date"),
                platform::json::Rename("Amount", "amount", platform::json::Empty::kOmit),
                platform::json::Rename("Debit", "debit", platform::json::Empty::kOmit),
                platform::json::Rename("Credit", "credit", platform::json::Empty::kOmit),
                platform::json::Rename("Payee", "payee"),
                platform::json::Rename("Memo", "memo", platform::json::Empty::kOmit),
                platform::json::Rename("Status", "status", platform::json::Empty::kOmit),
                platform::json::Rename("ExcludeStatuses", "excludeStatuses", platform::json::Empty::kOmit),
                platform::json::Rename("InstitutionColumn", "institutionColumn", platform::json::Empty::kOmit),
                platform::json::Rename("Institution", "institution", platform::json::Empty::kOmit),
                platform::json::Rename("AccountRefColumn", "accountRefColumn", platform::json::Empty::kOmit),
                platform::json::Rename("Balance", "balance", platform::json::Empty::kOmit),
                platform::json::Rename("Side", "side", platform::json::Empty::kOmit),
                platform::json::Rename("FirstLineIsData", "firstLineIsData", platform::json::Empty::kOmit))
ZORV_JSON_CODEC(ColumnMapping);

// The header and first rows of a CSV file.
struct PreviewResult {
  std::vector<std::string> Headers;
  std::optional<std::vector<std::vector<std::string>>> Rows;  // null without data rows
  // The header reads as a row (a day and an amount, no names): the file may have none.
  bool FirstLineIsData = false;
};
BOOST_DESCRIBE_STRUCT(PreviewResult, (), (Headers, Rows, FirstLineIsData))
ZORV_JSON_RULES(PreviewResult, platform::json::Rename("Headers", "headers"), platform::json::Rename("Rows", "rows"),
                platform::json::Rename("FirstLineIsData", "firstLineIsData", platform::json::Empty::kOmit))

// How one bank's CSV export is laid out, kept per book.
struct CSVImportProfile {
  Uuid ID;
  std::optional<Uuid> AccountID;
  std::string Name;
  imports::ColumnMapping ColumnMapping;
  std::string DateFormat;
  std::string AmountSignConvention;
};
BOOST_DESCRIBE_STRUCT(CSVImportProfile, (), (ID, AccountID, Name, ColumnMapping, DateFormat, AmountSignConvention))
ZORV_JSON_RULES(CSVImportProfile, platform::json::Rename("ID", "id"),
                platform::json::Rename("AccountID", "accountId", platform::json::Empty::kOmit),
                platform::json::Rename("Name", "name"), platform::json::Rename("ColumnMapping", "columnMapping"),
                platform::json::Rename("DateFormat", "dateFormat"),
                platform::json::Rename("AmountSignConvention", "amountSignConvention"))

struct ProfileParams {
  std::optional<Uuid> AccountID;
  std::string Name;
  imports::ColumnMapping ColumnMapping;
  std::string DateFormat;
  std::string AmountSignConvention;
};

struct CSVProfileTestRow {
  platform::Date Date;
  int64_t AmountCents = 0;
  std::string Payee;
  std::optional<std::string> Memo;
};
BOOST_DESCRIBE_STRUCT(CSVProfileTestRow, (), (Date, AmountCents, Payee, Memo))
ZORV_JSON_RULES(CSVProfileTestRow, platform::json::Rename("Date", "date"),
                platform::json::Rename("AmountCents", "amountCents"), platform::json::Rename("Payee", "payee"),
                platform::json::Rename("Memo", "memo", platform::json::Empty::kOmit))

struct CSVProfileTestResult {
  std::vector<CSVProfileTestRow> Rows;  // the first 10 rows read
  int64_t RowCount = 0;
  std::vector<std::string> ParseErrors;
  int64_t ExcludedCount = 0;
};
BOOST_DESCRIBE_STRUCT(CSVProfileTestResult, (), (Rows, RowCount, ParseErrors, ExcludedCount))
ZORV_JSON_RULES(CSVProfileTestResult, platform::json::Rename("Rows", "rows", platform::json::Empty::kOmit),
                platform::json::Rename("RowCount", "rowCount"),
                platform::json::Rename("ParseErrors", "parseErrors", platform::json::Empty::kOmit),
                platform::json::Rename("ExcludedCount", "excludedCount", platform::json::Empty::kOmit))

}  // namespace zorv::imports
