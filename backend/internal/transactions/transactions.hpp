#pragma once
// The money movements of a book's accounts: transactions with their envelope
// splits, as served and as callers ask for them, and every error value of the
// package.

#include <algorithm>
#include <boost/describe/class.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/platform/core/context.hpp"
#include "internal/platform/core/error.hpp"
#include "internal/platform/values/json_rules.hpp"
#include "internal/platform/values/uuid.hpp"
#include "internal/platform/values/values.hpp"

namespace zorv::transactions {

using platform::Context;
using platform::Date;
using platform::Timestamp;
using platform::Uuid;

// ---- error values ----

inline const platform::ErrorCode ErrTransactionDeleted{"this transaction was deleted by someone else"};
inline const platform::ErrorCode ErrNotFound{"transaction not found"};
inline const platform::ErrorCode ErrAccountNotFound{"account not found"};
inline const platform::ErrorCode ErrEnvelopeNotFound{"envelope not found"};
inline const platform::ErrorCode ErrInvalidStatus{"invalid transaction status"};
inline const platform::ErrorCode ErrInvalidDate{"invalid date, expected YYYY-MM-DD"};
inline const platform::ErrorCode ErrTransactionLocked{
    "transaction is reconciled and cannot be edited or deleted; delete the reconciliation to undo"};
inline const platform::ErrorCode ErrAllocationMismatch{
    "envelope allocation amounts must add up to the transaction amount"};
inline const platform::ErrorCode ErrAllocationNotFound{"allocation not found"};
inline const platform::ErrorCode ErrEnvelopeRequired{"every envelope allocation must have an envelope"};
inline const platform::ErrorCode ErrEnvelopeSign{
    "a positive amount is income and belongs in the Income envelope; a negative amount is an expense and belongs in "
    "an expense envelope"};
inline const platform::ErrorCode ErrInitialBalanceLocked{
    "this is the account's initial balance transaction; edit it from Account Settings"};
inline const platform::ErrorCode ErrZeroAmount{"amount cannot be zero"};
// The most characters a payee holds: what both engines index (a longer one
// passes PostgreSQL's index row limit).
inline constexpr std::size_t kMaxPayeeChars = 500;
inline const platform::ErrorCode ErrPayeeTooLong{"payee is too long (at most 500 characters)"};
// The characters of a payee: each byte that does not continue a UTF-8 character.
inline std::size_t PayeeChars(std::string_view payee) {
  return static_cast<std::size_t>(
      std::count_if(payee.begin(), payee.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}
// The payee of a bank line from outside (a statement file, the bank's feed)
// as the book keeps it: its first kMaxPayeeChars characters, cut between
// characters, so the line and its money are kept whatever its length.
inline std::string ShortenedPayee(std::string_view payee) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < payee.size(); ++i) {
    if ((static_cast<unsigned char>(payee[i]) & 0xC0) != 0x80 && ++chars > kMaxPayeeChars) {
      return std::string(payee.substr(0, i));
    }
  }
  return std::string(payee);
}
inline const platform::ErrorCode ErrInitialBalanceNotEarliest{
    "initial balance date must be on or before every other transaction in this account"};
inline const platform::ErrorCode ErrInitialBalanceOtherReconciliation{
    "the reconciliation to delete belongs to another account; only one of this account's may be deleted with its "
    "initial balance"};
inline const platform::ErrorCode ErrInitialBalanceReconciled{
    "this account's initial balance is part of a completed reconciliation; delete that reconciliation first"};
inline const platform::ErrorCode ErrEnvelopeAssigned{
    "this transaction is assigned to an envelope; unassign it before deleting"};
inline const platform::ErrorCode ErrMergeTooFew{"select at least 2 transactions to merge"};
inline const platform::ErrorCode ErrMergeDifferentAccounts{"can only merge transactions in the same account"};
inline const platform::ErrorCode ErrMergeTransfer{"can't merge a transfer transaction"};
inline const platform::ErrorCode ErrMergeMultipleReconciled{"can't merge more than one reconciled transaction"};
inline const platform::ErrorCode ErrTransferRequiresTwo{"select exactly 2 transactions to create a transfer"};
inline const platform::ErrorCode ErrTransferSameAccount{"a transfer must be between two different accounts"};
inline const platform::ErrorCode ErrTransferAmountMismatch{
    "a transfer's two transactions must have exact opposite amounts"};
inline const platform::ErrorCode ErrTransactionAlreadyTransfer{
    "one of these transactions is already part of a transfer"};
// An edit of one leg's amount: the legs of a transfer keep opposite amounts.
inline const platform::ErrorCode ErrTransferLegAmount{
    "this is one leg of a transfer, whose two amounts must stay opposite; unpair the transfer first (deleting one of "
    "its legs unpairs the other) to change its amount"};
// The sums of a merge do not fit in 64 bits of cents.
inline const platform::ErrorCode ErrMergeTooLarge{"the merged amount is too large"};
// A source name outside ValidSource; its message names the source:
// "unknown transaction source \"qfx\"".
inline const platform::ErrorCode ErrUnknownSource{"unknown transaction source"};
platform::Error UnknownSource(std::string_view source);

// A write found the transaction at another version than the caller read.
// Travels as the payload of an error with the code ErrConflict, whose message
// is Message().
struct ConflictError {
  int32_t ExpectedVersion = 0;  // the version the caller sent
  int32_t CurrentVersion = 0;   // the stored version
  Timestamp ChangedAt;          // the stored row's last change
  std::string ChangedByEmail;   // the last modifier's e-mail; empty when unknown

  [[nodiscard]] std::string Message() const;
};
inline const platform::ErrorCode ErrConflict{"this transaction was changed by someone else since you opened it",
                                             "ConflictError"};
// The error that carries `c`.
platform::Error ConflictFailure(ConflictError c);

// ---- sets ----

inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusCleared = "cleared";
inline constexpr std::string_view kStatusReconciled = "reconciled";
inline constexpr std::string_view kSourceManual = "manual";

// The statuses a caller may set: "pending" and "cleared".
bool ValidStatus(std::string_view status);
// The source names: "manual", "csv", "ofx", "pdf", "simplefin", "receipt".
bool ValidSource(std::string_view source);

// A bank posts a line a few days after the day it was made, and a bank's
// feed and its statement files date it by either day: two records of one
// bank line lie within this many days of each other by one of their days.
inline constexpr int kPostingLagDays = 3;
// Whether the days of two records may be those of one bank line: the day of
// one (its date, or its posting day where known) within kPostingLagDays of
// a day of the other.
inline bool SameBankLineDays(platform::Date a, std::optional<platform::Date> aPosted, platform::Date b,
                             std::optional<platform::Date> bPosted) {
  auto near = [](platform::Date x, platform::Date y) { return std::abs(x - y) <= kPostingLagDays; };
  return near(a, b) || (aPosted && near(*aPosted, b)) || (bPosted && near(a, *bPosted)) ||
         (aPosted && bPosted && near(*aPosted, *bPosted));
}

// The days between two records of one bank line: the nearest of a day of
// one (its date, or its posting day where known) to a day of the other.
inline int BankLineGap(platform::Date a, std::optional<platform::Date> aPosted, platform::Date b,
                       std::optional<platform::Date> bPosted) {
  int gap = std::abs(a - b);
  if (aPosted) gap = std::min(gap, std::abs(*aPosted - b));
  if (bPosted) gap = std::min(gap, std::abs(a - *bPosted));
  if (aPosted && bPosted) gap = std::min(gap, std::abs(*aPosted - *bPosted));
  return gap;
}

// A pair of a new record (`Row`, by index) and a line of the book (`Line`)
// that may be one bank line, with how far apart they are (`Key`: smaller is
// nearer, compared as a whole).
template <class Key>
struct BankLinePair {
  size_t Row = 0;
  size_t Line = 0;
  Key Gap{};
};

// What PairBankLines makes of one new record: the line it surely is, or the
// lines it may be when it cannot be told (nearest first), or neither.
struct BankLinePick {
  std::optional<size_t> Line;
  std::vector<size_t> Doubtful;
};

// The one screening of "the same bank line" by amount and day: pairs new
// records with lines of the book one to one, nearest pairs first (then the
// earlier line, then the earlier row), whatever order the records came in.
// `pairs` holds the pairs that may be one line (callers build them of one
// amount, within a bank's posting lag, and of lines no earlier step claimed).
// A row whose nearest free lines are several of unlike days is doubtful,
// unless as many rows alike to it want them (two coffees of one day take two
// coffees, whichever each takes); so is a row whose nearest line is as near
// to other free rows of unlike days. A doubtful row claims nothing: the
// caller asks; so does every other row that wants the line it wanted as
// near (two postings that may settle one hold are both asked, whatever their
// order). `rowsAlike(i, j)` and `linesAlike(a, b)` tell records that are one
// another's equals (amount and days).
template <class Key, class RowsAlike, class LinesAlike>
std::vector<BankLinePick> PairBankLines(size_t rows, size_t lines, std::vector<BankLinePair<Key>> pairs,
                                        RowsAlike&& rowsAlike, LinesAlike&& linesAlike) {
  std::vector<BankLinePick> out(rows);
  std::sort(pairs.begin(), pairs.end(), [](const BankLinePair<Key>& x, const BankLinePair<Key>& y) {
    if (x.Gap < y.Gap) return true;
    if (y.Gap < x.Gap) return false;
    return std::tie(x.Line, x.Row) < std::tie(y.Line, y.Row);
  });
  std::vector<std::vector<size_t>> ofRow(rows), ofLine(lines);  // pair indexes, nearest first
  for (size_t k = 0; k < pairs.size(); ++k) {
    ofRow[pairs[k].Row].push_back(k);
    ofLine[pairs[k].Line].push_back(k);
  }
  std::vector<bool> rowDone(rows), lineTaken(lines);
  // Lines as near to rows of unlike days, one of which was left doubtful:
  // no row takes such a line surely.
  std::vector<bool> contested(lines);
  auto equal = [](const Key& a, const Key& b) { return !(a < b) && !(b < a); };
  for (const BankLinePair<Key>& p : pairs) {
    if (rowDone[p.Row] || lineTaken[p.Line]) continue;
    // The free lines as near to the row, and the open rows as near to the line.
    std::vector<size_t> nearLines, nearRows;
    for (size_t k : ofRow[p.Row]) {
      if (equal(pairs[k].Gap, p.Gap) && !lineTaken[pairs[k].Line]) nearLines.push_back(pairs[k].Line);
    }
    for (size_t k : ofLine[p.Line]) {
      if (equal(pairs[k].Gap, p.Gap) && !rowDone[pairs[k].Row]) nearRows.push_back(pairs[k].Row);
    }
    const auto unlikeLines =
        std::count_if(nearLines.begin(), nearLines.end(), [&](size_t l) { return !linesAlike(l, p.Line); });
    const auto unlikeRows =
        std::count_if(nearRows.begin(), nearRows.end(), [&](size_t r) { return !rowsAlike(r, p.Row); });
    const auto alikeRows = static_cast<std::ptrdiff_t>(nearRows.size()) - unlikeRows;
    const auto alikeLines = static_cast<std::ptrdiff_t>(nearLines.size()) - unlikeLines;
    const bool rowsContend = unlikeRows != 0 && alikeLines < static_cast<std::ptrdiff_t>(nearRows.size());
    const bool sure = (unlikeLines == 0 || alikeRows >= static_cast<std::ptrdiff_t>(nearLines.size())) &&
                      !rowsContend && !contested[p.Line];
    rowDone[p.Row] = true;
    if (rowsContend) contested[p.Line] = true;
    if (sure) {
      lineTaken[p.Line] = true;
      out[p.Row].Line = p.Line;
    } else {
      out[p.Row].Doubtful = std::move(nearLines);
    }
  }
  return out;
}

// ---- records ----

// One split of a transaction.
struct EnvelopeAllocation {
  Uuid ID;
  std::optional<Uuid> EnvelopeID;  // absent: the part is unassigned
  int64_t AmountCents = 0;
};
BOOST_DESCRIBE_STRUCT(EnvelopeAllocation, (), (ID, EnvelopeID, AmountCents))
ZORV_JSON_RULES(EnvelopeAllocation, platform::json::Rename("ID", "id"),
                platform::json::Rename("EnvelopeID", "envelopeId", platform::json::Empty::kOmit),
                platform::json::Rename("AmountCents", "amountCents"))

// One transaction of an account as served. A list that is absent is written
// as null, an empty one as [].
struct Transaction {
  Uuid ID;
  Uuid AccountID;
  platform::Date Date;
  std::optional<platform::Date> PostedDate;
  std::optional<std::vector<std::string>> Sources;  // in the order recorded
  std::optional<Uuid> ReceiptID;
  std::string Payee;
  std::optional<std::string> Memo;
  int64_t AmountCents = 0;
  std::string Status;
  std::optional<std::vector<EnvelopeAllocation>> EnvelopeAllocations;
  std::optional<Uuid> ReconciliationID;
  std::optional<std::string> TransferAccountName;  // the account of the other leg of its transfer
  Timestamp CreatedAt;
  Timestamp UpdatedAt;
  int32_t Version = 0;
  std::optional<std::string> LastModifiedBy;  // no operation fills it
};
BOOST_DESCRIBE_STRUCT(Transaction, (),
                      (ID, AccountID, Date, PostedDate, Sources, ReceiptID, Payee, Memo, AmountCents, Status,
                       EnvelopeAllocations, ReconciliationID, TransferAccountName, CreatedAt, UpdatedAt, Version,
                       LastModifiedBy))
ZORV_JSON_RULES(Transaction, platform::json::Rename("ID", "id"), platform::json::Rename("AccountID", "accountId"),
                platform::json::Rename("Date", "date"),
                platform::json::Rename("PostedDate", "postedDate", platform::json::Empty::kOmit),
                platform::json::Rename("Sources", "sources"),
                platform::json::Rename("ReceiptID", "receiptId", platform::json::Empty::kOmit),
                platform::json::Rename("Payee", "payee"),
                platform::json::Rename("Memo", "memo", platform::json::Empty::kOmit),
                platform::json::Rename("AmountCents", "amountCents"), platform::json::Rename("Status", "status"),
                platform::json::Rename("EnvelopeAllocations", "envelopeAllocations"),
                platform::json::Rename("ReconciliationID", "reconciliationId", platform::json::Empty::kOmit),
                platform::json::Rename("TransferAccountName", "transferAccountName", platform::json::Empty::kOmit),
                platform::json::Rename("CreatedAt", "createdAt"), platform::json::Rename("UpdatedAt", "updatedAt"),
                platform::json::Rename("Version", "version"),
                platform::json::Rename("LastModifiedBy", "lastModifiedBy", platform::json::Empty::kOmit))
ZORV_JSON_CODEC(Transaction);

// One row of the book-wide listing (also the "transactions" of a backup).
struct HouseholdTransaction {
  Uuid ID;
  Uuid AccountID;
  std::string AccountName;
  platform::Date Date;
  std::optional<platform::Date> PostedDate;
  std::vector<std::string> Sources;  // never null
  std::string Payee;
  std::optional<std::string> Memo;
  int64_t AmountCents = 0;
  std::string Status;
  std::optional<std::vector<EnvelopeAllocation>> EnvelopeAllocations;  // null without splits
  std::optional<Uuid> ReconciliationID;
  std::optional<std::string> TransferAccountName;
  std::optional<Uuid> TransferGroupID;
  int32_t Version = 0;
  // With the date and id, the row's place in the list: a page ends at it.
  platform::Timestamp CreatedAt;
};
BOOST_DESCRIBE_STRUCT(HouseholdTransaction, (),
                      (ID, AccountID, AccountName, Date, PostedDate, Sources, Payee, Memo, AmountCents, Status,
                       EnvelopeAllocations, ReconciliationID, TransferAccountName, TransferGroupID, Version,
                       CreatedAt))
ZORV_JSON_RULES(HouseholdTransaction, platform::json::Rename("ID", "id"),
                platform::json::Rename("AccountID", "accountId"), platform::json::Rename("AccountName", "accountName"),
                platform::json::Rename("Date", "date"),
                platform::json::Rename("PostedDate", "postedDate", platform::json::Empty::kOmit),
                platform::json::Rename("Sources", "sources"), platform::json::Rename("Payee", "payee"),
                platform::json::Rename("Memo", "memo", platform::json::Empty::kOmit),
                platform::json::Rename("AmountCents", "amountCents"), platform::json::Rename("Status", "status"),
                platform::json::Rename("EnvelopeAllocations", "envelopeAllocations"),
                platform::json::Rename("ReconciliationID", "reconciliationId", platform::json::Empty::kOmit),
                platform::json::Rename("TransferAccountName", "transferAccountName", platform::json::Empty::kOmit),
                platform::json::Rename("TransferGroupID", "transferGroupId", platform::json::Empty::kOmit),
                platform::json::Rename("Version", "version"), platform::json::Rename("CreatedAt", "createdAt"))

// One row of an envelope's listing: AmountCents is the share of the listed
// envelope, EnvelopeAllocations every split of the transaction.
struct EnvelopeTransaction {
  Uuid ID;
  Uuid AccountID;
  std::string AccountName;
  platform::Date Date;
  std::string Payee;
  std::optional<std::string> Memo;
  int64_t AmountCents = 0;
  std::string Status;
  std::optional<std::vector<EnvelopeAllocation>> EnvelopeAllocations;
  std::optional<std::string> TransferAccountName;
  int32_t Version = 0;  // the transaction's, for an edit of its envelopes from this list
};
BOOST_DESCRIBE_STRUCT(EnvelopeTransaction, (),
                      (ID, AccountID, AccountName, Date, Payee, Memo, AmountCents, Status, EnvelopeAllocations,
                       TransferAccountName, Version))
ZORV_JSON_RULES(EnvelopeTransaction, platform::json::Rename("ID", "id"),
                platform::json::Rename("AccountID", "accountId"), platform::json::Rename("AccountName", "accountName"),
                platform::json::Rename("Date", "date"), platform::json::Rename("Payee", "payee"),
                platform::json::Rename("Memo", "memo", platform::json::Empty::kOmit),
                platform::json::Rename("AmountCents", "amountCents"), platform::json::Rename("Status", "status"),
                platform::json::Rename("EnvelopeAllocations", "envelopeAllocations"),
                platform::json::Rename("TransferAccountName", "transferAccountName", platform::json::Empty::kOmit),
                platform::json::Rename("Version", "version"))

// One row of the recent list.
struct RecentTransaction {
  Uuid ID;
  Uuid AccountID;
  std::string AccountName;
  platform::Date Date;
  std::string Payee;
  int64_t AmountCents = 0;
  std::string Status;
  std::optional<std::string> TransferAccountName;
};
BOOST_DESCRIBE_STRUCT(RecentTransaction, (),
                      (ID, AccountID, AccountName, Date, Payee, AmountCents, Status, TransferAccountName))
ZORV_JSON_RULES(RecentTransaction, platform::json::Rename("ID", "id"), platform::json::Rename("AccountID", "accountId"),
                platform::json::Rename("AccountName", "accountName"), platform::json::Rename("Date", "date"),
                platform::json::Rename("Payee", "payee"), platform::json::Rename("AmountCents", "amountCents"),
                platform::json::Rename("Status", "status"),
                platform::json::Rename("TransferAccountName", "transferAccountName", platform::json::Empty::kOmit))

// One wanted split, as callers give it.
struct EnvelopeAllocationInput {
  std::optional<Uuid> EnvelopeID;  // absent: no envelope
  int64_t AmountCents = 0;
};

// The input of Create and Update.
struct Params {
  std::string Date;                       // "YYYY-MM-DD"
  std::optional<std::string> PostedDate;  // absent or empty: none
  std::string Payee;
  std::optional<std::string> Memo;
  int64_t AmountCents = 0;
  std::string Status;                              // empty: "pending"
  int32_t Version = 0;                             // Update only: the version the caller last read
  std::optional<Uuid> ModifiedBy;                  // Update only
  bool AllowZeroAmount = false;                    // lets Create accept 0 (backup restore)
  std::vector<EnvelopeAllocationInput> Envelopes;  // empty: the default envelope
  std::string Source;                              // what Create records; empty: "manual"
};

// ---- transfer scan ----

// The most days between the two legs of a suggested transfer, and the
// widening of the candidate window at each end.
inline constexpr int32_t kTransferScanWindowDays = 3;
// The most selected ids the list scan considers.
inline constexpr size_t kMaxTransferScanIDs = 5000;

// The account scan: one account, and a date range whose empty ends are open.
struct TransferScanParams {
  Uuid AccountID;
  std::string From;  // "YYYY-MM-DD" or empty
  std::string To;    // "YYYY-MM-DD" or empty
};

// One leg of a suggested transfer.
struct TransferCandidateLeg {
  Uuid ID;
  Uuid AccountID;
  std::string AccountName;
  platform::Date Date;
  std::string Payee;
  int64_t AmountCents = 0;
};
BOOST_DESCRIBE_STRUCT(TransferCandidateLeg, (), (ID, AccountID, AccountName, Date, Payee, AmountCents))
ZORV_JSON_RULES(TransferCandidateLeg, platform::json::Rename("ID", "id"),
                platform::json::Rename("AccountID", "accountId"), platform::json::Rename("AccountName", "accountName"),
                platform::json::Rename("Date", "date"), platform::json::Rename("Payee", "payee"),
                platform::json::Rename("AmountCents", "amountCents"))

// One suggested transfer: the source in the scanned account (or among the
// selected transactions), the partner in another account.
struct TransferCandidate {
  TransferCandidateLeg Source;
  TransferCandidateLeg Partner;
  int32_t DaysApart = 0;  // 0 to kTransferScanWindowDays
};
BOOST_DESCRIBE_STRUCT(TransferCandidate, (), (Source, Partner, DaysApart))
ZORV_JSON_RULES(TransferCandidate, platform::json::Rename("Source", "source"),
                platform::json::Rename("Partner", "partner"), platform::json::Rename("DaysApart", "daysApart"))

// ---- initial balance ----

// The account's current initial balance.
struct InitialBalanceSummary {
  Uuid TransactionID;
  platform::Date Date;
  int64_t AmountCents = 0;
  std::optional<Uuid> EnvelopeID;        // of its first split
  std::optional<Uuid> ReconciliationID;  // the completed reconciliation that holds it
};
BOOST_DESCRIBE_STRUCT(InitialBalanceSummary, (), (TransactionID, Date, AmountCents, EnvelopeID, ReconciliationID))
ZORV_JSON_RULES(InitialBalanceSummary, platform::json::Rename("TransactionID", "transactionId"),
                platform::json::Rename("Date", "date"), platform::json::Rename("AmountCents", "amountCents"),
                platform::json::Rename("EnvelopeID", "envelopeId", platform::json::Empty::kOmit),
                platform::json::Rename("ReconciliationID", "reconciliationId", platform::json::Empty::kOmit))

// What setting an initial balance would change.
struct InitialBalancePreview {
  std::optional<InitialBalanceSummary> Existing;
  bool RequiresApproval = false;  // the date or the amount differs from the existing one
  bool EnvelopeWarning = false;   // the existing one lies in a spending envelope
};
BOOST_DESCRIBE_STRUCT(InitialBalancePreview, (), (Existing, RequiresApproval, EnvelopeWarning))
ZORV_JSON_RULES(InitialBalancePreview, platform::json::Rename("Existing", "existing", platform::json::Empty::kOmit),
                platform::json::Rename("RequiresApproval", "requiresApproval"),
                platform::json::Rename("EnvelopeWarning", "envelopeWarning"))

// ---- bank sync and restore ----

// One bank row.
struct SyncedParams {
  platform::Date Date;
  std::optional<platform::Date> PostedDate;
  std::string Payee;
  std::optional<std::string> Memo;
  int64_t AmountCents = 0;
  bool Pending = false;  // "pending" when set, "cleared" otherwise

  bool operator==(const SyncedParams&) const = default;
};

// One transaction of a backup to write back.
struct RestoreParams {
  Uuid AccountID;
  transactions::Params Params;  // Date, PostedDate, Payee, Memo, AmountCents, Status, AllowZeroAmount and Envelopes
  std::vector<std::string> Sources;
};

// One restored transaction that was a transfer leg in the backup.
struct RestoredTransferLeg {
  Uuid ID;
  Uuid AccountID;
  int64_t AmountCents = 0;
};
// Whether the legs of one group make a transfer: two of them, in two
// accounts, of opposite amounts.
bool MakesOneTransfer(const std::vector<RestoredTransferLeg>& legs);

}  // namespace zorv::transactions
