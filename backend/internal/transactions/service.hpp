#pragma once
// The rules of transactions: what a split list must satisfy, which envelope a
// transaction gets when the caller names none, the locks of reconciled and
// initial-balance transactions, the listings of registers and envelopes,
// merges, transfers and their suggestions, initial balances, and what bank
// synchronisation, statement import and restore call. Every operation works
// within one book.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/transactions/repository.hpp"
#include "internal/transactions/transactions.hpp"

namespace zorv::accounts {
class Service;
}
namespace zorv::envelopes {
class Service;
}
namespace zorv::assignmentrules {
class Service;
}

namespace zorv::transactions {

class Service;

// Runs a member's delete of one transaction: `del` deletes it through the
// service it is given, and what the caller keeps of the line (a bank line's
// memory) is written in the same database transaction.
using DeleteAround = std::function<void(const Context& ctx, Uuid book, Uuid id, const std::function<void(Service&)>& del)>;

class Service {
 public:
  // `rules` may be null: no payee rule is then consulted.
  Service(std::unique_ptr<Repository> repo, accounts::Service& accounts, envelopes::Service& envelopes,
          assignmentrules::Service* rules)
      : repo_(std::move(repo)), accounts_(accounts), envelopes_(envelopes), rules_(rules) {}

  // ---- single transactions ----
  Transaction Create(const Context& ctx, Uuid book, Uuid account, const Params& p);
  Transaction Get(const Context& ctx, Uuid book, Uuid id);
  Transaction Update(const Context& ctx, Uuid book, Uuid id, const Params& p);
  void Delete(const Context& ctx, Uuid book, Uuid id, int32_t version);
  void SetDeleteAround(DeleteAround around) { deleteAround_ = std::move(around); }

  // ---- envelope assignments ----
  // Each raises the version of every transaction it changes, as an edit
  // does, also of a reconciled one, and records `modifiedBy` as its last
  // modifier. Re-splitting one transaction with `version` given is refused
  // with a ConflictError when the transaction is at another; the others
  // carry no version.
  std::vector<Transaction> AssignEnvelope(const Context& ctx, Uuid book, const std::vector<Uuid>& ids,
                                          std::optional<Uuid> envelope, std::optional<Uuid> modifiedBy = std::nullopt);
  Transaction AssignEnvelopeSplits(const Context& ctx, Uuid book, Uuid id,
                                   const std::vector<EnvelopeAllocationInput>& splits,
                                   std::optional<int32_t> version = std::nullopt,
                                   std::optional<Uuid> modifiedBy = std::nullopt);
  void AssignAllocationsEnvelope(const Context& ctx, Uuid book, const std::vector<Uuid>& allocationIDs,
                                 std::optional<Uuid> envelope, std::optional<Uuid> modifiedBy = std::nullopt);

  // ---- listings ----
  // The account's register, oldest first.
  std::vector<Transaction> ListByAccount(const Context& ctx, Uuid book, Uuid account);
  // A page of the account's register, newest first, with the running balance at its newest row.
  AccountRegisterPage ListByAccountPage(const Context& ctx, Uuid book, Uuid account,
                                        const std::optional<ListingPlace>& after, int32_t limit);
  // The newest `limit` transactions of the book.
  std::vector<RecentTransaction> ListRecent(const Context& ctx, Uuid book, int32_t limit);
  // One row per split of the envelope, newest first.
  std::vector<EnvelopeTransaction> ListByEnvelope(const Context& ctx, Uuid book, Uuid envelope);
  // Every transaction of the book, newest first.
  std::vector<HouseholdTransaction> ListAll(const Context& ctx, Uuid book);
  // A page of the book's list: at most `limit` rows, newest first, from the
  // first or from after `after`; each row whole as ListAll answers it.
  ListingPage ListAllPage(const Context& ctx, Uuid book, const std::optional<ListingPlace>& after, int32_t limit);

  // ---- merge and transfers ----
  // Folds two or more transactions of one account into one: the reconciled
  // one, else the earliest, survives with the summed amount, the totals per
  // envelope (and one part without envelope for the rest) and every source;
  // the others are deleted. A transaction named twice counts once.
  Transaction Merge(const Context& ctx, Uuid book, const std::vector<Uuid>& ids);
  // Links two transactions of different accounts with exactly opposite
  // amounts as the legs of one transfer; each gets one split without
  // envelope. Both re-read, in the order of `ids`.
  std::vector<Transaction> CreateTransfer(const Context& ctx, Uuid book, const std::vector<Uuid>& ids);
  // Links the restored legs of each group that is a pair (two accounts,
  // opposite amounts); other groups are skipped. The number linked.
  int LinkRestoredTransfers(const Context& ctx, const std::vector<std::vector<RestoredTransferLeg>>& groups);

  // ---- transfer scan (suggestions only; nothing is written) ----
  // Pairs for the account's transactions in the range, source by source in
  // date order, nearest first; ordered by days apart.
  std::vector<TransferCandidate> ScanTransferCandidates(const Context& ctx, Uuid book, const TransferScanParams& p);
  // Pairs for the selected transactions (the first kMaxTransferScanIDs ids),
  // globally nearest first; ids the book does not have are skipped.
  std::vector<TransferCandidate> ScanTransferCandidatesFor(const Context& ctx, Uuid book, const std::vector<Uuid>& ids);

  // ---- initial balance ----
  // What setting would change; writes nothing. `date` is "YYYY-MM-DD".
  InitialBalancePreview PreviewInitialBalance(const Context& ctx, Uuid book, Uuid account, const std::string& date,
                                              int64_t amountCents);
  // Creates the account's initial balance or moves it in place (same id,
  // version raised), and records `source` (one of ValidSource). Checks, in
  // one write: the account (ErrAccountNotFound), the date (ErrInvalidDate),
  // that no other transaction of the account is earlier
  // (ErrInitialBalanceNotEarliest); then deletes `deleteReconciliation` when
  // given (reconciliation::ErrNotFound when the book has none such), and
  // refuses a reconciled initial balance (ErrInitialBalanceReconciled).
  Transaction SetInitialBalanceFrom(const Context& ctx, Uuid book, Uuid account, const std::string& date,
                                    int64_t amountCents, const std::string& source,
                                    std::optional<Uuid> deleteReconciliation = std::nullopt);
  Transaction SetInitialBalance(const Context& ctx, Uuid book, Uuid account, const std::string& date,
                                int64_t amountCents, std::optional<Uuid> deleteReconciliation = std::nullopt);
  // Deletes it; an account without one is left as it is.
  void ClearInitialBalance(const Context& ctx, Uuid book, Uuid account);

  // ---- what bank synchronisation, statement import and restore call ----
  // One bank row with one split on the synced envelope choice, marked "simplefin".
  Transaction CreateSynced(const Context& ctx, Uuid book, Uuid account, const SyncedParams& p);
  // The envelope CreateSynced would give each of these bank rows of the
  // account, read as the book stands (a row does not see the rows before
  // it); entry i is row i. ErrAccountNotFound.
  std::vector<std::optional<Uuid>> SyncedEnvelopeIDs(const Context& ctx, Uuid book, Uuid account,
                                                     const std::vector<SyncedParams>& rows);
  // Rewrites a row the bank reported again; a single split of an unchanged
  // amount stays, anything else becomes one split on the first envelope. A
  // reconciled row is ErrTransactionLocked, unless `unreconcile` (a member
  // accepted the bank's version): it then leaves its reconciliation first,
  // in the same write, as Unreconcile takes it out.
  // A leg of a transfer keeps its amount: another is ErrTransferLegAmount.
  Transaction UpdateSynced(const Context& ctx, Uuid book, Uuid id, const SyncedParams& p, bool unreconcile = false);
  // Deletes a pending bank line that gave way to its posted line, which came
  // by another road and carries its own envelopes: false, and nothing done,
  // when it is no longer pending (cleared or reconciled meanwhile) or is a
  // leg of a transfer. With `leg`, a member took a leg out: it goes too, and
  // the other leg stays, unpaired, as deleting a leg leaves it.
  bool DeleteGivenWay(const Context& ctx, Uuid book, Uuid id, bool leg = false);
  // The account's transactions of the same amount within two days of `date`.
  std::vector<Transaction> FindNearDuplicates(const Context& ctx, Uuid book, Uuid account, int64_t amountCents,
                                              platform::Date date, Uuid exclude);
  // Takes a reconciled transaction back to "cleared"; the transaction as it is then.
  Transaction Unreconcile(const Context& ctx, Uuid book, Uuid id);
  // Adds source marks; every name must be a ValidSource.
  void AddSources(const Context& ctx, Uuid book, Uuid id, const std::vector<std::string>& sources);
  // Writes a backup's transactions back in one batch; entry i is row i.
  std::vector<Transaction> CreateRestored(const Context& ctx, Uuid book, const std::vector<RestoreParams>& rows);
  // Marks a restored transaction of the account as its initial balance, as
  // the account's own initial balance is marked when it is made.
  void MarkRestoredInitialBalance(const Context& ctx, Uuid book, Uuid account, Uuid id);

  // ---- rules, also used by the other operations of the package ----
  struct Validated {
    platform::Date date;  // midnight UTC of that day
    std::optional<platform::Date> postedDate;
    std::string status;
  };
  static Validated validate(const Params& p);
  // The rules below read the book's envelopes and payee rules through
  // `reads`: a write's own transaction (Write) or, with a Context, the services.
  // `stored` holds the splits of the transaction being rewritten (none for
  // a new one): a split the write keeps as stored (same envelope, same
  // amount) is not judged by the sign rule again, so money a move out of
  // Income, an import or a drag put into an envelope stays there.
  std::vector<EnvelopeAllocationInput> resolveAllocations(EnvelopeReads& reads, Uuid book, int64_t amountCents,
                                                          const std::vector<EnvelopeAllocationInput>& splits,
                                                          bool allowNilEnvelope, const std::string& payee,
                                                          const std::vector<EnvelopeAllocation>& stored = {});
  std::vector<EnvelopeAllocationInput> resolveAllocations(const Context& ctx, Uuid book, int64_t amountCents,
                                                          const std::vector<EnvelopeAllocationInput>& splits,
                                                          bool allowNilEnvelope, const std::string& payee);
  std::optional<Uuid> defaultEnvelopeID(EnvelopeReads& reads, Uuid book, int64_t amountCents, const std::string& payee);
  std::optional<Uuid> defaultEnvelopeID(const Context& ctx, Uuid book, int64_t amountCents, const std::string& payee);
  static void checkEnvelope(EnvelopeReads& reads, Uuid book, std::optional<Uuid> envelope, bool allowNil);
  static bool hasNonSystemEnvelope(EnvelopeReads& reads, Uuid book, const Transaction& t);
  bool isInitialBalanceTransaction(const Context& ctx, Uuid book, Uuid account, Uuid id);
  void validateInitialBalanceDate(const Context& ctx, Uuid book, Uuid account, Uuid exclude, platform::Date date);
  InitialBalanceSummary initialBalanceSummary(const Context& ctx, Uuid book, Uuid transactionID);
  // The envelope a bank row of this amount and payee goes to, read through
  // the write's own transaction: a fitting payee rule, else the payee's
  // latest envelope that fits, else Income for money in, Expense for money out.
  std::optional<Uuid> syncedEnvelopeID(Write& w, Uuid book, int64_t amountCents, const std::string& payee);
  // The same for several (amount, payee) pairs, each payee looked up once.
  std::vector<std::optional<Uuid>> syncedEnvelopeIDs(const Context& ctx, Uuid book,
                                                     const std::vector<std::pair<int64_t, std::string>>& rows);

 private:
  // The account's current initial balance and the parsed date, once the
  // checks of a setting have passed.
  struct initialBalanceTarget {
    std::optional<Uuid> current;
    platform::Date date;
  };
  initialBalanceTarget checkInitialBalance(const Context& ctx, Uuid book, Uuid account, const std::string& date);

  // Merge inside its write transaction; the ids distinct, at least two.
  Transaction merge(Write& w, Uuid book, const std::vector<Uuid>& unique);
  // The initial balance `id` under its lock (errors wrapped "get current
  // initial balance transaction"); ErrInitialBalanceReconciled when reconciled.
  static Transaction lockInitialBalance(Write& w, Uuid book, Uuid id);

  // EnvelopeReads through the envelope and rule services.
  class serviceReads;

  std::unique_ptr<Repository> repo_;
  accounts::Service& accounts_;
  envelopes::Service& envelopes_;
  assignmentrules::Service* rules_;
  DeleteAround deleteAround_;
};

}  // namespace zorv::transactions
