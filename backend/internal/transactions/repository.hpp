#pragma once
// The transaction store: one implementation per engine, written once over
// both engines' statements (repository_impl.hpp). It applies no business rule;
// it checks only what its statements check (the book of a record, the
// expected version) and what the schema enforces.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/envelopes/envelopes.hpp"
#include "internal/storage/writes.hpp"
#include "internal/transactions/transactions.hpp"

namespace zorv::db {
class Database;
}

namespace zorv::transactions {

// One transaction to create.
struct CreateTransactionParams {
  Uuid BookID;
  Uuid AccountID;
  platform::Date Date;
  std::optional<platform::Date> PostedDate;
  std::string Payee;
  std::optional<std::string> Memo;
  int64_t AmountCents = 0;
  std::string Status;
  std::vector<EnvelopeAllocationInput> Allocations;  // the splits, in this order
  // Source marks written with the transaction, in the same database transaction.
  std::vector<std::string> Sources;
};

// The new state of one transaction.
struct UpdateTransactionParams {
  platform::Date Date;
  std::optional<platform::Date> PostedDate;
  std::string Payee;
  std::optional<std::string> Memo;
  int64_t AmountCents = 0;
  std::string Status;
  std::vector<EnvelopeAllocationInput> Allocations;
  int32_t Version = 0;             // the version the caller last read
  std::optional<Uuid> ModifiedBy;  // written as the last modifier (null when absent)
};

// What a merge writes: the primary survives with the sums of all, the others go.
struct MergeParams {
  Uuid BookID;
  Uuid PrimaryID;
  std::vector<Uuid> DeleteIDs;  // in request order
  platform::Date Date;
  std::optional<platform::Date> PostedDate;
  std::string Payee;
  std::optional<std::string> Memo;
  int64_t AmountCents = 0;
  std::string Status;
  std::vector<EnvelopeAllocationInput> Allocations;
  std::vector<std::string> Sources;  // marks added to the primary with the merge
};

// One leg to link: its one split becomes its whole amount without envelope.
struct TransferLinkInput {
  Uuid TransactionID;
  int64_t AmountCents = 0;
};

// The legs of one new transfer group.
struct TransferGroupLink {
  Uuid GroupID;
  std::vector<TransferLinkInput> Links;
};

// One transaction as the transfer scan reads it.
struct transferScanRow {
  Uuid ID;
  Uuid AccountID;
  std::string AccountName;
  platform::Date Date;
  std::string Payee;
  int64_t AmountCents = 0;

  [[nodiscard]] TransferCandidateLeg leg() const { return {ID, AccountID, AccountName, Date, Payee, AmountCents}; }
};

using AllocationMap = std::unordered_map<Uuid, std::vector<EnvelopeAllocation>>;
using SourceMap = std::unordered_map<Uuid, std::vector<std::string>>;
using ReceiptMap = std::unordered_map<Uuid, Uuid>;
using NameMap = std::unordered_map<Uuid, std::string>;

// Where a page of the book-wide listing ended: its last row's place in the
// listing's order, as the database writes it. Only the repository reads it.
struct ListingPlace {
  std::string Date;
  std::string CreatedAt;
  std::string ID;
};
// A place as one text, "date,created_at,id" (the next page's `before`), and
// back; none for a text that is not one.
std::string ListingPlaceText(const ListingPlace& place);
std::optional<ListingPlace> ParseListingPlace(std::string_view text);
// A page of the book-wide listing and where it ended (none when it is empty).
struct ListingPage {
  std::vector<HouseholdTransaction> Rows;
  std::optional<ListingPlace> Last;
};

// A page of an account's register, newest first, where it ended (none when
// it is empty), and the register's running balance at its newest row: the
// amounts of that row and of every one before it, held at the ends of the
// 64-bit range (for an empty page, of every row before where it starts).
struct AccountRegisterPage {
  std::vector<Transaction> Rows;
  std::optional<ListingPlace> Last;
  int64_t BalanceCents = 0;
};

// What the rules of a write read about the book's envelopes and payee rules.
class EnvelopeReads {
 public:
  virtual ~EnvelopeReads() = default;
  virtual bool EnvelopeExists(Uuid book, Uuid envelope) = 0;
  virtual envelopes::SystemIDs SystemEnvelopes(Uuid book) = 0;
  // The envelope of the payee rule that wins for the payee (none for an empty one).
  virtual std::optional<Uuid> MatchRule(Uuid book, const std::string& payee) = 0;
};

// One open write transaction of the store: a write use case reads what its
// rules need through it, checks them and writes, all in that transaction.
// The transactions it locks stay locked until the end (PostgreSQL: FOR
// UPDATE; SQLite: the write transaction holds the database).
class Write : public EnvelopeReads {
 public:
  // What an edit's rules read of a transaction, its row locked.
  struct Edited {
    Uuid AccountID;
    std::string Status;
    int64_t AmountCents = 0;
    bool TransferLeg = false;     // it has a transfer partner
    bool InitialBalance = false;  // it is its account's initial balance
  };
  // The transaction's row locked and what an edit checks of it, in one
  // statement; ErrNotFound when the book has none.
  virtual Edited LockForEdit(Uuid book, Uuid id) = 0;
  // What a pairing's rules read of a transaction, its row locked.
  struct Pairing {
    Uuid ID;
    Uuid AccountID;
    int64_t AmountCents = 0;
    bool TransferLeg = false;     // it has a transfer partner
    bool InitialBalance = false;  // it is its account's initial balance
    std::optional<std::string> AccountName;
    std::optional<Uuid> ReceiptID;
  };
  // The book's transactions among the pair `a`, `b`, their rows locked in id
  // order, with what a pairing checks of each, in one statement; one the
  // book lacks is left out.
  virtual std::vector<Pairing> LockForPairing(Uuid book, Uuid a, Uuid b) = 0;
  // The transaction with its splits, source marks, receipt and transfer
  // partner's account name, its row locked; ErrNotFound when the book has none.
  virtual Transaction Lock(Uuid book, Uuid id) = 0;
  // The splits of a transaction, in the order written (none when it has
  // none); read under the lock the caller took.
  virtual std::vector<EnvelopeAllocation> Allocations(Uuid id) = 0;
  // Answers as a versioned write that found the transaction at another
  // version than `expected` answers (a ConflictError; ErrTransactionDeleted
  // when it is gone); nothing when it is at `expected`.
  virtual void RequireVersion(Uuid book, Uuid id, int32_t expected) = 0;
  // Lock for a deletion: the other legs of its transfer group are locked
  // with it, all in id order, since the deletion clears the group from them.
  virtual Transaction LockWithTransferGroup(Uuid book, Uuid id) = 0;
  // The account of a new transaction, kept until the end (PostgreSQL: a
  // key-share lock, so a delete of it under way ends first); false when the
  // book has none with that id.
  virtual bool LockAccount(Uuid book, Uuid account) = 0;
  // Takes the locked transaction back to "cleared" out of its reconciliation
  // (version raised), as UnreconcileTransaction does.
  virtual void Unreconcile(Uuid book, Uuid id) = 0;
  // The account's initial balance transaction (none: the account has none or is gone).
  virtual std::optional<Uuid> InitialBalanceOf(Uuid book, Uuid account) = 0;
  // The writes of CreateTransaction, UpdateTransaction, DeleteTransaction,
  // ReplaceAllocations and MergeTransactions, with the same answers.
  virtual Transaction Create(const CreateTransactionParams& p) = 0;
  virtual Transaction Update(Uuid book, Uuid id, const UpdateTransactionParams& p) = 0;
  virtual void Delete(Uuid book, Uuid id, int32_t version) = 0;
  virtual std::vector<EnvelopeAllocation> ReplaceAllocations(Uuid book, Uuid id,
                                                             const std::vector<EnvelopeAllocationInput>& splits) = 0;
  // An envelope-only change raises the version as an edit does, whatever the
  // status: `t` takes the new version and change time. With `expected`, a row
  // at another version is a ConflictError; a row gone is ErrTransactionDeleted.
  virtual void RaiseVersion(Uuid book, Transaction& t, std::optional<int32_t> expected,
                            std::optional<Uuid> modifiedBy) = 0;
  virtual Transaction Merge(const MergeParams& p) = 0;
  // The earliest date of the account's transactions other than `exclude`.
  virtual std::optional<platform::Date> EarliestTransactionDate(Uuid book, Uuid account, Uuid exclude) = 0;
  // The envelope of the book's latest transaction with that payee (any
  // letter case) that has one, as SuggestEnvelopesForPayees reads it.
  virtual std::optional<Uuid> SuggestEnvelope(Uuid book, const std::string& payee) = 0;
  // The account's new initial balance, as CreateInitialBalanceTransaction
  // writes it (a second one of the account is ErrConflict).
  virtual Transaction CreateInitialBalance(Uuid book, Uuid account, platform::Date date, int64_t amountCents,
                                           std::optional<Uuid> envelope, const std::string& source) = 0;
  // Moves the locked initial balance `current` to the date and amount in
  // place: payee "Initial Balance", one split of the amount on `envelope`,
  // the source mark added, version raised; posted date, memo and status kept.
  virtual Transaction ReplaceInitialBalance(Uuid book, const Transaction& current, platform::Date date,
                                            int64_t amountCents, std::optional<Uuid> envelope,
                                            const std::string& source) = 0;
  // Deletes the reconciliation when it is one of `account`'s, its account
  // and then its row locked as the reconciliation's own writes lock them,
  // its transactions back to "cleared". Answers the account the
  // reconciliation is of (another's is left as it is); null when the book
  // has none with that id.
  virtual std::optional<Uuid> DeleteReconciliation(Uuid book, Uuid account, Uuid id) = 0;
  // Links the two legs into a new group as CreateTransferLink does, the legs
  // as LockForPairing locked and read them in this write; answers both, in
  // that order, as Read would answer them after it, from what the write
  // wrote and the lock read (their source marks read in).
  virtual std::vector<Transaction> LinkTransfer(const Pairing& a, const Pairing& b, Uuid groupID) = 0;
  // The transaction as Lock reads it, without taking a lock of its own.
  virtual Transaction Read(Uuid book, Uuid id) = 0;
  // The rows (as a write answers them) with their source marks, receipts
  // and transfer partners' account names read in, as Read answers them; a
  // few statements for all of them.
  virtual std::vector<Transaction> Whole(Uuid book, std::vector<Transaction> ts) = 0;
  Transaction Whole(Uuid book, Transaction t) {
    std::vector<Transaction> one;
    one.push_back(std::move(t));
    return std::move(Whole(book, std::move(one)).front());
  }
  // Sets the envelope of each allocation of the book, raising the version of
  // each transaction concerned once; an unknown one is ErrAllocationNotFound
  // (the caller's transaction then changes nothing).
  virtual void AssignAllocationsEnvelope(Uuid book, const std::vector<Uuid>& allocationIDs,
                                         std::optional<Uuid> envelope, std::optional<Uuid> modifiedBy) = 0;
  // Puts each transaction of the book wholly into the envelope (one split of
  // its whole amount, its version raised once), locking them in id order
  // first; an unknown one is ErrNotFound (the caller's transaction then
  // changes nothing).
  virtual std::vector<Transaction> AssignEnvelope(Uuid book, const std::vector<Uuid>& ids,
                                                  std::optional<Uuid> envelope, std::optional<Uuid> modifiedBy) = 0;
};

// The write use cases run through InWrite and Written (storage::Writes).
class Repository : public storage::Writes<Write> {
 public:
  // The transaction as Write::Lock reads it, in one read transaction.
  virtual Transaction Read(const Context& ctx, Uuid book, Uuid id) = 0;

  // Records source names for a transaction, one statement each and outside
  // any database transaction; a name already recorded stays a single row.
  virtual void AddTransactionSources(const Context& ctx, Uuid transactionID,
                                     const std::vector<std::string>& sources) = 0;
  // The splits of the given transactions, by transaction, in the order
  // written. Transactions without splits have no entry.
  virtual AllocationMap AllocationsByTransaction(const Context& ctx, const std::vector<Uuid>& ids) = 0;
  // The splits of every transaction of the book, and of every transaction
  // with a split on the envelope; each list in the order written.
  virtual AllocationMap AllocationsByBook(const Context& ctx, Uuid book) = 0;
  virtual AllocationMap AllocationsOfEnvelopeTransactions(const Context& ctx, Uuid book, Uuid envelope) = 0;
  // The account's initial balance, with its one split, its source mark and
  // the account's reference to it, all in one database transaction; an
  // account gone meanwhile is ErrAccountNotFound and leaves nothing.
  virtual Transaction CreateInitialBalanceTransaction(const Context& ctx, Uuid book, Uuid account, platform::Date date,
                                                      int64_t amountCents, std::optional<Uuid> envelope,
                                                      const std::string& source) = 0;
  // One transaction with its splits and source marks, at version 1.
  virtual Transaction CreateTransaction(const Context& ctx, const CreateTransactionParams& p) = 0;
  // Many at once (a restore), all or nothing.
  virtual std::vector<Transaction> CreateTransactions(const Context& ctx,
                                                      const std::vector<CreateTransactionParams>& ps) = 0;
  // Gives a restored transaction of the account the initial balance's mark
  // (its bank id), as CreateInitialBalanceTransaction writes it; a
  // transaction of another account, or one already marked, stays as it is.
  virtual void MarkInitialBalance(const Context& ctx, Uuid book, Uuid account, Uuid id) = 0;
  // Links the legs into the group, each with one split of its whole amount
  // without envelope; all or nothing. A leg still linked to another
  // transaction is ErrTransactionAlreadyTransfer.
  virtual void CreateTransferLink(const Context& ctx, const std::vector<TransferLinkInput>& links, Uuid groupID) = 0;
  // The same for many groups in one database transaction.
  virtual void CreateTransferLinks(const Context& ctx, const std::vector<TransferGroupLink>& groups) = 0;
  // Deletes the transaction at that version: a ConflictError when it is at
  // another, ErrTransactionDeleted when it is gone, ErrTransactionLocked
  // when it is reconciled. Its transfer partner
  // leaves the group in the same database transaction.
  virtual void DeleteTransaction(const Context& ctx, Uuid book, Uuid id, int32_t version) = 0;
  // The earliest date of the account's transactions other than `exclude`.
  virtual std::optional<platform::Date> EarliestTransactionDate(const Context& ctx, Uuid book, Uuid account,
                                                                Uuid exclude) = 0;
  // The row alone (no splits, sources, receipt or partner); ErrNotFound when
  // the book has no such transaction.
  virtual Transaction GetTransaction(const Context& ctx, Uuid book, Uuid id) = 0;
  // The account's transactions with this amount dated within two days of
  // `date`, other than `exclude`; by date, then creation.
  virtual std::vector<Uuid> ListNearDuplicateIDs(const Context& ctx, Uuid book, Uuid account, int64_t amountCents,
                                                 platform::Date date, Uuid exclude) = 0;
  virtual ReceiptMap ListReceiptIDsByBook(const Context& ctx, Uuid book) = 0;
  virtual std::vector<RecentTransaction> ListRecentTransactionsByHousehold(const Context& ctx, Uuid book,
                                                                           int32_t limit) = 0;
  virtual SourceMap ListSourcesByBook(const Context& ctx, Uuid book) = 0;
  // The account's register, oldest first: each row with its splits (when it
  // has any), source marks, receipt and transfer partner's account name, all
  // read for that account alone in one read transaction.
  virtual std::vector<Transaction> ListAccountRegister(const Context& ctx, Uuid book, Uuid account) = 0;
  // At most `limit` transactions of the account's register, newest first,
  // from the newest or after `after`, each whole as above, with the running
  // balance at the page's newest row: all read in one read transaction.
  virtual AccountRegisterPage ListAccountRegisterPage(const Context& ctx, Uuid book, Uuid account,
                                                      const std::optional<ListingPlace>& after, int32_t limit) = 0;
  virtual std::vector<EnvelopeTransaction> ListTransactionsByEnvelope(const Context& ctx, Uuid book, Uuid envelope) = 0;
  virtual std::vector<HouseholdTransaction> ListTransactionsByHousehold(const Context& ctx, Uuid book) = 0;
  // At most `limit` rows of the book-wide listing (newest first), from its
  // start or after `after`, each whole: its source marks, splits and
  // transfer partner's account name, three statements for the page. Pages
  // read one after another in one read transaction make the whole listing.
  virtual ListingPage ListTransactionsByHouseholdPage(const Context& ctx, Uuid book,
                                                      const std::optional<ListingPlace>& after, int32_t limit) = 0;
  // The transactions the transfer scan may pair (no transfer group, not
  // zero, not their account's initial balance), by date then id: of the
  // account from `from` to `to`; of the book's other accounts in that range;
  // among the given ids.
  virtual std::vector<transferScanRow> ListTransferScanSource(const Context& ctx, Uuid book, Uuid account,
                                                              platform::Date from, platform::Date to) = 0;
  virtual std::vector<transferScanRow> ListTransferScanCandidates(const Context& ctx, Uuid book, Uuid account,
                                                                  platform::Date from, platform::Date to) = 0;
  virtual std::vector<transferScanRow> ListTransferScanSelection(const Context& ctx, Uuid book,
                                                                 const std::vector<Uuid>& ids) = 0;
  // Deletes DeleteIDs and writes the primary (at the version it has, raised
  // by one) with its new splits and marks; all or nothing.
  virtual Transaction MergeTransactions(const Context& ctx, const MergeParams& p) = 0;
  // The receipt of one transaction of the book, if it has one.
  virtual std::optional<Uuid> ReceiptIDOf(const Context& ctx, Uuid book, Uuid id) = 0;
  // Replaces every split of the transaction by the given ones, in order,
  // under a lock of its row: ErrTransactionDeleted when the row is gone, and
  // ErrConflict when `amountCents` is given and the row's amount differs.
  virtual std::vector<EnvelopeAllocation> ReplaceAllocations(const Context& ctx, Uuid book, Uuid transactionID,
                                                             const std::vector<EnvelopeAllocationInput>& splits,
                                                             std::optional<int64_t> amountCents = std::nullopt) = 0;
  // The source marks of one transaction, in the order recorded.
  virtual std::vector<std::string> SourcesOf(const Context& ctx, Uuid id) = 0;
  // For each payee, the envelope of the book's latest transaction with that
  // payee (any letter case) that has one; entry i is payee i.
  virtual std::vector<std::optional<Uuid>> SuggestEnvelopesForPayees(const Context& ctx, Uuid book,
                                                                     const std::vector<std::string>& payees) = 0;
  // For each given transaction with another leg in its transfer group, that
  // leg's account name.
  virtual NameMap TransferAccountNames(const Context& ctx, const std::vector<Uuid>& ids) = 0;
  // The same for every transaction of the book, and for every transaction
  // with a split on the envelope.
  virtual NameMap TransferAccountNamesByBook(const Context& ctx, Uuid book) = 0;
  virtual NameMap TransferAccountNamesOfEnvelope(const Context& ctx, Uuid book, Uuid envelope) = 0;
  // Takes a reconciled transaction back to "cleared" (version raised); false
  // when it was not reconciled.
  virtual bool UnreconcileTransaction(const Context& ctx, Uuid book, Uuid id) = 0;
  // Writes the fields and replaces the splits while the stored version is
  // p.Version and the row is not reconciled: a ConflictError when it is at
  // another version, ErrTransactionDeleted when the transaction is gone,
  // ErrTransactionLocked when it is reconciled.
  virtual Transaction UpdateTransaction(const Context& ctx, Uuid book, Uuid id, const UpdateTransactionParams& p) = 0;
};

// The store of the database's engine.
std::unique_ptr<Repository> NewRepository(db::Database& database);

}  // namespace zorv::transactions
