#pragma once
// Bank synchronisation with the SimpleFIN bank-data service: the records the
// routes answer, the account data the service sends, and every error value of
// the package.

#include <boost/describe/class.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/models/models.hpp"
#include "internal/accounts/accounts.hpp"
#include "internal/platform/core/context.hpp"
#include "internal/platform/core/error.hpp"
#include "internal/platform/values/json_rules.hpp"
#include "internal/platform/values/uuid.hpp"
#include "internal/platform/values/values.hpp"
#include "internal/transactions/transactions.hpp"

namespace zorv::simplefin {

using platform::Context;
using platform::Date;
using platform::Timestamp;
using platform::Uuid;
namespace pj = platform::json;

// The mark of the transactions a sync writes.
inline constexpr std::string_view kSourceSimplefin = "simplefin";

// ---- error values ----

inline const platform::ErrorCode ErrNotConnected{"this book has no SimpleFIN connection"};
inline const platform::ErrorCode ErrInvalidSetupToken{"that doesn't look like a SimpleFIN setup token"};
inline const platform::ErrorCode ErrTokenRejected{
    "SimpleFIN did not accept the setup token: it may be invalid, expired or already used; obtain a fresh one from "
    "SimpleFIN and try again"};
inline const platform::ErrorCode ErrAlreadyConnected{"a SimpleFIN connection already exists; confirm replacing it"};
inline const platform::ErrorCode ErrAccountNotFound{"reported account not found"};
inline const platform::ErrorCode ErrBookAccountNotFound{"account not found"};
inline const platform::ErrorCode ErrAccountAlreadyLinked{"that account is already linked to another reported account"};
inline const platform::ErrorCode ErrAccountArchived{"an archived account can't be linked"};
inline const platform::ErrorCode ErrCurrencyUnsupported{"only USD accounts can be linked"};
inline const platform::ErrorCode ErrSyncRunning{"a sync is already running for this book"};
inline const platform::ErrorCode ErrUnauthorized{
    "SimpleFIN no longer honours this connection; disconnect and connect again with a fresh setup token"};
inline const platform::ErrorCode ErrRunNotFound{"sync run not found"};
inline const platform::ErrorCode ErrItemNotFound{"review item not found"};
inline const platform::ErrorCode ErrInvalidDecision{"that decision doesn't apply to this item"};
// A question of how far an account stands from its bank whose difference has
// changed since it was asked (lines entered, deleted or explained).
inline const platform::ErrorCode ErrBalanceDiffChanged{
    "the account no longer stands that far from the bank's balance; sync again to be asked how it stands now"};
inline const platform::ErrorCode ErrForbidden{"only an administrator can change the SimpleFIN connection"};
inline const platform::ErrorCode ErrLocked{"the application is locked"};
// Carries a SyncTooSoon payload; its message names the seconds to wait.
inline const platform::ErrorCode ErrSyncTooSoon{"a sync ran a moment ago"};
// Every refusal of ParseCents wraps it.
inline const platform::ErrorCode ErrInexactAmount{"amount is not a whole number of cents"};
// The payload of ParseCents' refusal of an amount beyond 64 bits of cents.
struct AmountOutOfRange {};

struct SyncTooSoon {
  std::chrono::microseconds RetryAfter{0};
  // Whole seconds, fraction dropped, at least 1.
  [[nodiscard]] int64_t Seconds() const;
};
platform::Error SyncTooSoonError(std::chrono::microseconds retryAfter);

// ---- the service's account data ----

struct PayloadOrg {
  std::string Domain;
  std::string Name;
  std::string SfinURL;
  std::string URL;
  std::string ID;
};
BOOST_DESCRIBE_STRUCT(PayloadOrg, (), (Domain, Name, SfinURL, URL, ID))
ZORV_JSON_RULES(PayloadOrg, pj::Rename("Domain", "domain"), pj::Rename("Name", "name"),
                pj::Rename("SfinURL", "sfin-url"), pj::Rename("URL", "url"), pj::Rename("ID", "id"))

struct PayloadTransaction {
  std::string ID;
  int64_t Posted = 0;  // seconds since 1970; 0 while not posted
  std::string Amount;
  std::string Description;
  std::string Payee;
  std::string Memo;
  bool Pending = false;
  int64_t TransactedAt = 0;  // 0 when not given
};
BOOST_DESCRIBE_STRUCT(PayloadTransaction, (), (ID, Posted, Amount, Description, Payee, Memo, Pending, TransactedAt))
ZORV_JSON_RULES(PayloadTransaction, pj::Rename("ID", "id"), pj::Rename("Posted", "posted"),
                pj::Rename("Amount", "amount"), pj::Rename("Description", "description"), pj::Rename("Payee", "payee"),
                pj::Rename("Memo", "memo"), pj::Rename("Pending", "pending"),
                pj::Rename("TransactedAt", "transacted_at"))

struct PayloadAccount {
  PayloadOrg Org;
  std::string ID;
  std::string Name;
  std::string Currency;
  std::string Balance;
  std::string AvailableBalance;
  int64_t BalanceDate = 0;
  std::vector<PayloadTransaction> Transactions;
};
BOOST_DESCRIBE_STRUCT(PayloadAccount, (),
                      (Org, ID, Name, Currency, Balance, AvailableBalance, BalanceDate, Transactions))
ZORV_JSON_RULES(PayloadAccount, pj::Rename("Org", "org"), pj::Rename("ID", "id"), pj::Rename("Name", "name"),
                pj::Rename("Currency", "currency"), pj::Rename("Balance", "balance"),
                pj::Rename("AvailableBalance", "available-balance"), pj::Rename("BalanceDate", "balance-date"),
                pj::Rename("Transactions", "transactions"))

struct Payload {
  std::vector<std::string> Errors;
  std::vector<PayloadAccount> Accounts;
};
BOOST_DESCRIBE_STRUCT(Payload, (), (Errors, Accounts))
ZORV_JSON_RULES(Payload, pj::Rename("Errors", "errors"), pj::Rename("Accounts", "accounts"))
ZORV_JSON_CODEC(Payload);

struct FetchOptions {
  std::optional<Timestamp> Start;
  std::optional<Timestamp> End;
  bool Pending = false;
  bool BalancesOnly = false;
  std::vector<std::string> AccountIDs;
};

// The exact cents of a decimal text ("12.34" → 1234), never through floating
// point. Refusals wrap ErrInexactAmount: empty, not a decimal, finer than a
// cent, out of range.
int64_t ParseCents(std::string_view text);

// ---- stored records, as answered ----

// The stored connection of a book (never answered).
struct Connection {
  Uuid ID;
  Uuid BookID;
  std::string AccessURL;
  bool Encrypted = false;
  std::string Status;
  std::optional<std::string> StatusMessage;
  std::optional<Uuid> CreatedBy;
  Timestamp CreatedAt;
  std::optional<Timestamp> LastSyncedAt;
};

// One account the service reports on the connection. BookID, ConnectionID,
// the two flags and the seen times are not part of the JSON.
struct ReportedAccount {
  Uuid ID;
  Uuid BookID;
  Uuid ConnectionID;
  std::string SfinID;
  std::string Institution;  // the organisation name, else its domain
  std::string InstitutionDomain;
  std::string Name;
  std::string Currency;
  std::optional<int64_t> BalanceCents;
  std::optional<int64_t> AvailableBalanceCents;
  std::optional<Timestamp> BalanceAt;
  std::string LinkStatus;
  std::optional<Uuid> AccountID;
  std::optional<int64_t> BookBalanceCents;
  int64_t HeldCount = 0;
  std::optional<int64_t> LastRecordedCount;
  bool CreatedFromSync = false;
  bool Reported = false;
  std::optional<std::string> LastMessage;
  std::optional<Timestamp> SyncedThrough;
};
BOOST_DESCRIBE_STRUCT(ReportedAccount, (),
                      (ID, SfinID, Institution, InstitutionDomain, Name, Currency, BalanceCents, AvailableBalanceCents,
                       BalanceAt, LinkStatus, AccountID, BookBalanceCents, HeldCount, LastRecordedCount, Reported,
                       LastMessage, SyncedThrough))
ZORV_JSON_RULES(ReportedAccount, pj::Rename("ID", "id"), pj::Rename("SfinID", "sfinId"),
                pj::Rename("Institution", "institution"),
                pj::Rename("InstitutionDomain", "institutionDomain", pj::Empty::kOmit), pj::Rename("Name", "name"),
                pj::Rename("Currency", "currency"), pj::Rename("BalanceCents", "balanceCents", pj::Empty::kOmit),
                pj::Rename("AvailableBalanceCents", "availableBalanceCents", pj::Empty::kOmit),
                pj::Rename("BalanceAt", "balanceAt", pj::Empty::kOmit), pj::Rename("LinkStatus", "linkStatus"),
                pj::Rename("AccountID", "accountId", pj::Empty::kOmit),
                pj::Rename("BookBalanceCents", "bookBalanceCents", pj::Empty::kOmit),
                pj::Rename("HeldCount", "heldCount"),
                pj::Rename("LastRecordedCount", "lastRecordedCount", pj::Empty::kOmit),
                pj::Rename("Reported", "reported"), pj::Rename("LastMessage", "lastMessage", pj::Empty::kOmit),
                pj::Rename("SyncedThrough", "syncedThrough", pj::Empty::kOmit))

// The fact that a book transaction is one bank transaction.
struct SyncedIdentity {
  Uuid TransactionID;
  Uuid BookID;
  std::string SfinAccountID;  // the service's account id, not a row id
  std::string SfinID;
  bool Pending = false;
  Timestamp LastReportedAt;
};

// A bank transaction of an account that is not linked, held for later (the
// stored row itself; its id is made when the row is first held).
using HeldTransaction = db::models::SimplefinHeldTransaction;

// A bank line a member deleted, by its bank ids, as it last stood in the
// book: the sync does not write it back while the bank reports it so.
using DeletedLine = db::models::SimplefinDeletedLine;

struct RunAccount {
  Uuid SimplefinAccountID;
  std::string Name;
  std::string Institution;  // the organisation name only
  std::optional<Uuid> AccountID;
  int32_t RecordedCount = 0;
  int32_t HeldCount = 0;
  int32_t RefusedCount = 0;
  std::optional<std::string> Message;
};
BOOST_DESCRIBE_STRUCT(RunAccount, (),
                      (SimplefinAccountID, Name, Institution, AccountID, RecordedCount, HeldCount, RefusedCount,
                       Message))
ZORV_JSON_RULES(RunAccount, pj::Rename("SimplefinAccountID", "simplefinAccountId"), pj::Rename("Name", "name"),
                pj::Rename("Institution", "institution"), pj::Rename("AccountID", "accountId", pj::Empty::kOmit),
                pj::Rename("RecordedCount", "recordedCount"), pj::Rename("HeldCount", "heldCount"),
                pj::Rename("RefusedCount", "refusedCount"), pj::Rename("Message", "message", pj::Empty::kOmit))

struct SyncRun {
  Uuid ID;
  Uuid BookID;
  Uuid ConnectionID;
  std::optional<Uuid> RequestedBy;
  Timestamp StartedAt;
  std::optional<Timestamp> FinishedAt;
  std::string Outcome;
  std::optional<std::string> Error;
  std::vector<RunAccount> Accounts;
};
BOOST_DESCRIBE_STRUCT(SyncRun, (), (ID, StartedAt, FinishedAt, Outcome, Error, Accounts))
ZORV_JSON_RULES(SyncRun, pj::Rename("ID", "id"), pj::Rename("StartedAt", "startedAt"),
                pj::Rename("FinishedAt", "finishedAt", pj::Empty::kOmit), pj::Rename("Outcome", "outcome"),
                pj::Rename("Error", "error", pj::Empty::kOmit), pj::Rename("Accounts", "accounts", pj::Empty::kList))

// The bank's version of one transaction, kept in a review item.
struct ReportedVersion {
  std::string Date;  // YYYY-MM-DD
  std::optional<std::string> PostedDate;
  int64_t AmountCents = 0;
  std::string Description;
  std::optional<std::string> Memo;
  bool Pending = false;
};
BOOST_DESCRIBE_STRUCT(ReportedVersion, (), (Date, PostedDate, AmountCents, Description, Memo, Pending))
ZORV_JSON_RULES(ReportedVersion, pj::Rename("Date", "date"), pj::Rename("PostedDate", "postedDate", pj::Empty::kOmit),
                pj::Rename("AmountCents", "amountCents"), pj::Rename("Description", "description"),
                pj::Rename("Memo", "memo", pj::Empty::kOmit), pj::Rename("Pending", "pending"))
ZORV_JSON_CODEC(ReportedVersion);
bool operator==(const ReportedVersion& a, const ReportedVersion& b);

inline constexpr std::string_view kKindDuplicate = "duplicate";
inline constexpr std::string_view kKindTransfer = "transfer";
inline constexpr std::string_view kKindReconciledDiff = "reconciled_diff";
// The bank reports another amount for one leg of a paired transfer: the legs
// keep opposite amounts, so the line is not changed until the pair is undone.
inline constexpr std::string_view kKindTransferLegDiff = "transfer_leg_diff";
// A linked account, its opening set, stands apart from its bank's balance
// after a sync (lines the bank does not report: recorded while the account
// was linked to another bank account, entered by hand, holds it dropped).
// The item hangs on the account's opening line (else its first line); its
// `Reported` holds the difference (bank less book, AmountCents) and the
// words that name it (Description). Accepting moves the opening by it.
inline constexpr std::string_view kKindBalanceDiff = "balance_diff";
// A hold the bank no longer reports, within the days its report covers,
// that a member added to (an envelope, a memo, a receipt): accepting takes
// it out of the book, keeping leaves it.
inline constexpr std::string_view kKindHoldGone = "hold_gone";
// A bank line a member deleted that the bank reports changed since (another
// amount, day, wording, or posted): it is written again, and the item asks
// whether it stays (accepting) or goes again (keeping the delete).
inline constexpr std::string_view kKindDeletedChanged = "deleted_changed";
inline constexpr std::string_view kUndecided = "undecided";

struct ReviewItem {
  Uuid ID;
  Uuid BookID;
  Uuid RunID;
  std::string Kind;
  Uuid TransactionID;
  std::optional<Uuid> OtherTransactionID;
  std::optional<ReportedVersion> Reported;
  std::string Decision{kUndecided};
  std::optional<Timestamp> DecidedAt;
  std::optional<Uuid> DecidedBy;
  Timestamp CreatedAt;
};

// ---- answers ----

struct ConnectionInfo {
  bool Connected = false;
  std::string Status;
  std::string StatusMessage;
  std::optional<Timestamp> CreatedAt;
  std::optional<Timestamp> LastSyncedAt;
  int64_t UndecidedCount = 0;
  bool SyncRunning = false;
};
BOOST_DESCRIBE_STRUCT(ConnectionInfo, (),
                      (Connected, Status, StatusMessage, CreatedAt, LastSyncedAt, UndecidedCount, SyncRunning))
ZORV_JSON_RULES(ConnectionInfo, pj::Rename("Connected", "connected"), pj::Rename("Status", "status", pj::Empty::kOmit),
                pj::Rename("StatusMessage", "statusMessage", pj::Empty::kOmit),
                pj::Rename("CreatedAt", "createdAt", pj::Empty::kOmit),
                pj::Rename("LastSyncedAt", "lastSyncedAt", pj::Empty::kOmit),
                pj::Rename("UndecidedCount", "undecidedCount"), pj::Rename("SyncRunning", "syncRunning"))

struct ConnectResult {
  ConnectionInfo Connection;
  std::vector<ReportedAccount> Accounts;
};
BOOST_DESCRIBE_STRUCT(ConnectResult, (), (Connection, Accounts))
ZORV_JSON_RULES(ConnectResult, pj::Rename("Connection", "connection"),
                pj::Rename("Accounts", "accounts", pj::Empty::kList))

struct LinkResult {
  ReportedAccount Account;
  std::optional<accounts::Account> CreatedAccount;
  int64_t RecordedCount = 0;
  int64_t ReviewItemsAdded = 0;
};
BOOST_DESCRIBE_STRUCT(LinkResult, (), (Account, CreatedAccount, RecordedCount, ReviewItemsAdded))
ZORV_JSON_RULES(LinkResult, pj::Rename("Account", "account"),
                pj::Rename("CreatedAccount", "createdAccount", pj::Empty::kOmit),
                pj::Rename("RecordedCount", "recordedCount"), pj::Rename("ReviewItemsAdded", "reviewItemsAdded"))

struct SyncStarted {
  Uuid JobID;
  Uuid RunID;
};
BOOST_DESCRIBE_STRUCT(SyncStarted, (), (JobID, RunID))
ZORV_JSON_RULES(SyncStarted, pj::Rename("JobID", "jobId"), pj::Rename("RunID", "runId"))
ZORV_JSON_CODEC(SyncStarted);

struct ReviewItemView {
  Uuid ID;
  std::string Kind;
  transactions::Transaction Transaction;
  std::optional<transactions::Transaction> Other;
  std::string OtherAccountName;
  std::optional<ReportedVersion> Reported;
  Timestamp CreatedAt;
};
BOOST_DESCRIBE_STRUCT(ReviewItemView, (), (ID, Kind, Transaction, Other, OtherAccountName, Reported, CreatedAt))
ZORV_JSON_RULES(ReviewItemView, pj::Rename("ID", "id"), pj::Rename("Kind", "kind"),
                pj::Rename("Transaction", "transaction"), pj::Rename("Other", "other", pj::Empty::kOmit),
                pj::Rename("OtherAccountName", "otherAccountName", pj::Empty::kOmit),
                pj::Rename("Reported", "reported", pj::Empty::kOmit), pj::Rename("CreatedAt", "createdAt"))

struct Review {
  std::optional<SyncRun> LatestRun;
  std::vector<ReportedAccount> UnlinkedAccounts;
  std::vector<ReviewItemView> Items;
};
BOOST_DESCRIBE_STRUCT(Review, (), (LatestRun, UnlinkedAccounts, Items))
ZORV_JSON_RULES(Review, pj::Rename("LatestRun", "latestRun", pj::Empty::kOmit),
                pj::Rename("UnlinkedAccounts", "unlinkedAccounts", pj::Empty::kList),
                pj::Rename("Items", "items", pj::Empty::kList))

struct DecisionResult {
  ReviewItemView Item;
  std::optional<transactions::Transaction> Transaction;
};
BOOST_DESCRIBE_STRUCT(DecisionResult, (), (Item, Transaction))
ZORV_JSON_RULES(DecisionResult, pj::Rename("Item", "item"), pj::Rename("Transaction", "transaction", pj::Empty::kOmit))

// One entry of a backup's bank identities.
struct ExportedIdentity {
  Uuid TransactionID;
  std::string SfinAccountID;
  std::string SfinID;
  bool Pending = false;
};
BOOST_DESCRIBE_STRUCT(ExportedIdentity, (), (TransactionID, SfinAccountID, SfinID, Pending))
ZORV_JSON_RULES(ExportedIdentity, pj::Rename("TransactionID", "transactionId"),
                pj::Rename("SfinAccountID", "sfinAccountId"), pj::Rename("SfinID", "sfinId"),
                pj::Rename("Pending", "pending"))

// The account type a reported account's name suggests.
std::string guessAccountType(std::string_view name);

}  // namespace zorv::simplefin
