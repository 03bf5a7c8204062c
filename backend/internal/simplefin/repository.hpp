#pragma once
// The storage of bank synchronisation. Every operation but the re-key list
// and the connection-keyed writes is scoped to one book. The repository
// applies no business rule; the exactly-once rules rest on the tables'
// unique keys.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/simplefin/simplefin.hpp"

namespace zorv::db {
class Database;
}

namespace zorv::simplefin {

struct UpsertReportedParams {
  Uuid BookID;
  Uuid ConnectionID;
  std::string SfinID;
  std::string OrgDomain;
  std::string OrgName;
  std::string Name;
  std::string Currency;
  std::optional<int64_t> BalanceCents;
  std::optional<int64_t> AvailableBalanceCents;
  std::optional<Timestamp> BalanceAt;
};

// A bank row written as a new book transaction of one split.
struct NewSyncedTransaction {
  Uuid TransactionID;
  std::optional<Uuid> EnvelopeID;  // of its split, which holds the whole amount
  std::string SfinID;
  platform::Date Date;
  std::optional<platform::Date> PostedDate;
  std::string Payee;
  std::optional<std::string> Memo;
  int64_t AmountCents = 0;
  bool Pending = false;  // the transaction's status is "pending", else "cleared"
};

// A transaction of a linked book account that a new bank row may be the
// same bank line as: one that carries no identity under the row's SimpleFIN
// account id.
struct LineCandidate {
  Uuid ID;
  platform::Date Date;
  std::optional<platform::Date> PostedDate;
  int64_t AmountCents = 0;
  std::string Status;
  Timestamp CreatedAt;
  bool FromFile = false;  // written from a statement file (it carries the file's identifier)
  // Its identity under another SimpleFIN account id (the account renumbered,
  // or linked before under another bank record), when it has one.
  std::optional<std::string> OtherSfinAccountID;
  std::optional<std::string> OtherSfinID;
  std::string Payee;
};

// An identity with the transaction it names, and whether a statement file
// brought that transaction in.
struct SyncedLine {
  SyncedIdentity Identity;
  transactions::Transaction Line;
  bool FromFile = false;
};

class Repository {
 public:
  virtual ~Repository() = default;

  // Connection. ErrNotConnected when the book has none.
  virtual Connection GetConnectionByBook(const Context& ctx, Uuid book) = 0;
  // Deletes the book's connection (with everything that hangs on it) and
  // creates the new one, in one transaction: a failed create keeps the old.
  virtual Connection ReplaceConnection(const Context& ctx, Uuid book, const std::string& accessURL, bool encrypted,
                                       std::optional<Uuid> createdBy) = 0;
  virtual void DeleteConnectionByBook(const Context& ctx, Uuid book) = 0;
  virtual void SetConnectionStatus(const Context& ctx, Uuid book, const std::string& status,
                                   std::optional<std::string> message) = 0;
  virtual void SetConnectionLastSynced(const Context& ctx, Uuid book, Timestamp at) = 0;
  virtual void SetConnectionAccessURL(const Context& ctx, Uuid connection, const std::string& accessURL,
                                      bool encrypted) = 0;
  // Every connection of every book, oldest first.
  virtual std::vector<Connection> ListConnectionsForRekey(const Context& ctx) = 0;
  // Runs `fn` with a repository bound to one database transaction.
  virtual void InTx(const Context& ctx, const std::function<void(Repository&)>& fn) = 0;

  // Reported accounts.
  virtual std::vector<ReportedAccount> ListReportedAccounts(const Context& ctx, Uuid book) = 0;
  // ErrAccountNotFound.
  virtual ReportedAccount GetReportedAccount(const Context& ctx, Uuid book, Uuid id) = 0;
  virtual ReportedAccount UpsertReportedAccount(const Context& ctx, const UpsertReportedParams& p) = 0;
  virtual void MarkAllUnreported(const Context& ctx, Uuid connection) = 0;
  // ErrAccountNotFound; ErrAccountAlreadyLinked when the book account is linked elsewhere.
  virtual ReportedAccount LinkReportedAccount(const Context& ctx, Uuid book, Uuid id, Uuid account,
                                              bool createdFromSync) = 0;
  virtual ReportedAccount UnlinkReportedAccount(const Context& ctx, Uuid book, Uuid id) = 0;
  virtual ReportedAccount IgnoreReportedAccount(const Context& ctx, Uuid book, Uuid id) = 0;
  virtual void UnlinkByBookAccount(const Context& ctx, Uuid book, Uuid account) = 0;
  virtual void SetReportedAccountSyncedThrough(const Context& ctx, Uuid book, Uuid id, Timestamp at,
                                               std::optional<std::string> message) = 0;
  virtual void SetReportedAccountMessage(const Context& ctx, Uuid book, Uuid id,
                                         std::optional<std::string> message) = 0;
  // Whether a sync has set the opening balance of the book account (once
  // for the book account, whichever reported account is linked to it).
  virtual bool AccountOpeningSet(const Context& ctx, Uuid book, Uuid account) = 0;
  virtual void SetAccountOpening(const Context& ctx, Uuid book, Uuid account) = 0;
  // The day of the book's oldest bank hold still pending in a linked
  // account, leaving out the holds a "hold_gone" question names.
  virtual std::optional<platform::Date> OldestLinkedHold(const Context& ctx, Uuid book) = 0;

  // Identities.
  virtual std::optional<SyncedIdentity> GetIdentity(const Context& ctx, Uuid book, Uuid transaction) = 0;
  // Another transaction of the book with the same bank ids: the engine's unique violation.
  virtual void UpsertIdentity(const Context& ctx, const SyncedIdentity& id) = 0;
  // The bank lines a member deleted: remembered (again, as it stood then),
  // those under one SimpleFIN account id, and one forgotten once the book
  // holds it again.
  virtual void RememberDeletedLine(const Context& ctx, const DeletedLine& line) = 0;
  virtual std::vector<DeletedLine> ListDeletedLines(const Context& ctx, Uuid book,
                                                    const std::string& sfinAccountID) = 0;
  virtual void ForgetDeletedLine(const Context& ctx, Uuid book, const std::string& sfinAccountID,
                                 const std::string& sfinID) = 0;
  // The book's identities under one SimpleFIN account id, each with the
  // transaction it names (without splits, marks or transfer).
  virtual std::vector<SyncedLine> ListSyncedTransactions(const Context& ctx, Uuid book,
                                                         const std::string& sfinAccountID) = 0;
  // Inside a write transaction, before the bank's new lines for the book
  // account are screened and written: a statement commit into the account
  // takes the same lock first (imports), so the two take turns and each
  // screens the lines the other wrote. PostgreSQL only; SQLite's write
  // transaction is one at a time already.
  virtual void LockAccountLines(const Context& ctx, Uuid account) = 0;
  // The transactions of the book account dated or posted from `first` to
  // `last` that carry no identity under the SimpleFIN account id and are no
  // leg of a transfer.
  virtual std::vector<LineCandidate> ListTwinCandidates(const Context& ctx, Uuid book, Uuid account,
                                                        const std::string& sfinAccountID, Date first, Date last) = 0;
  // By SimpleFIN account id, then SimpleFIN id.
  virtual std::vector<SyncedIdentity> ListIdentities(const Context& ctx, Uuid book) = 0;
  // The same a page at a time: at most `limit`, from the first or after the
  // last of the page before (`after`).
  virtual std::vector<SyncedIdentity> ListIdentitiesPage(const Context& ctx, Uuid book,
                                                         const SyncedIdentity* after, int32_t limit) = 0;
  // Writes the bank rows as transactions of the book account, each with its
  // split, the mark "simplefin" and its identity under the SimpleFIN account
  // id, all or none. platform::ErrBalanceOutOfRange when a large amount takes
  // a balance beyond the bounds; another transaction of the book with the same
  // bank ids is the engine's unique violation.
  virtual void CreateSyncedTransactions(const Context& ctx, Uuid book, Uuid account, const std::string& sfinAccountID,
                                        const std::vector<NewSyncedTransaction>& rows) = 0;

  // Held rows.
  virtual void UpsertHeld(const Context& ctx, const HeldTransaction& h) = 0;
  // By date, then SimpleFIN id.
  virtual std::vector<HeldTransaction> ListHeld(const Context& ctx, Uuid book, Uuid reported) = 0;
  virtual void DeleteHeld(const Context& ctx, Uuid book, Uuid reported) = 0;
  // Reported-account id → held rows; accounts without any are absent.
  virtual std::map<Uuid, int64_t> CountHeldByAccount(const Context& ctx, Uuid book) = 0;

  // Runs.
  virtual SyncRun CreateRun(const Context& ctx, Uuid book, Uuid connection, std::optional<Uuid> requestedBy) = 0;
  // Finishes every run still "running" as "failed" with `error`; how many.
  virtual int64_t FailUnfinishedRuns(const Context& ctx, const std::string& error) = 0;
  // `at`: when the run ended, which a write made later keeps.
  virtual void FinishRun(const Context& ctx, Uuid book, Uuid run, const std::string& outcome,
                         std::optional<std::string> error, Timestamp at) = 0;
  // ErrRunNotFound.
  virtual SyncRun GetRun(const Context& ctx, Uuid book, Uuid run) = 0;
  virtual std::optional<SyncRun> GetLatestRun(const Context& ctx, Uuid book) = 0;
  virtual void UpsertRunAccount(const Context& ctx, Uuid run, Uuid reported, int32_t recorded, int32_t held,
                                int32_t refused, std::optional<std::string> message) = 0;

  // Review items.
  // An item of the same kind and pair already there (whatever its decision): nothing.
  virtual void InsertReviewItem(const Context& ctx, const ReviewItem& item) = 0;
  // Duplicates, then transfers, then the rest; by creation, then id.
  virtual std::vector<ReviewItem> ListUndecidedReviewItems(const Context& ctx, Uuid book) = 0;
  virtual int64_t CountUndecided(const Context& ctx, Uuid book) = 0;
  // ErrItemNotFound.
  virtual ReviewItem GetReviewItem(const Context& ctx, Uuid book, Uuid id) = 0;
  // Stores a decision on an undecided item (any item for "undecided");
  // ErrInvalidDecision when the item was decided meanwhile.
  virtual ReviewItem DecideReviewItem(const Context& ctx, Uuid book, Uuid id, const std::string& decision,
                                      std::optional<Uuid> decidedBy) = 0;
  // The transaction's item of `kind`, a question about the bank's version
  // of the line ("reconciled_diff", "transfer_leg_diff"), whatever its decision.
  virtual std::optional<ReviewItem> GetReconciledDiff(const Context& ctx, Uuid book, Uuid transaction,
                                                      std::string_view kind) = 0;
  // Takes out the book account's undecided "balance_diff" items.
  virtual void DeleteOpenBalanceDiffs(const Context& ctx, Uuid book, Uuid account) = 0;
  // New version and run; back to "undecided".
  virtual void UpdateReconciledDiff(const Context& ctx, Uuid book, Uuid item, const ReportedVersion& v, Uuid run) = 0;
};

// The repository of the database's engine; `database` must outlive it.
std::unique_ptr<Repository> NewRepository(db::Database& database);

// The stored JSON text of a reported version (keys in a fixed order, no blanks).
std::string encodeReported(const ReportedVersion& v);

}  // namespace zorv::simplefin
