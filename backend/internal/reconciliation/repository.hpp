#pragma once
// The storage of reconciliations and of the reconciliation marks of
// transactions. Every operation is scoped to one book: a reconciliation or
// account of another book is reported exactly like a missing one. The store
// applies no business rule: the service checks them inside the write
// transaction it runs through InWrite.

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/platform/core/context.hpp"
#include "internal/reconciliation/reconciliation.hpp"
#include "internal/storage/writes.hpp"

namespace zorv::db {
class Database;
}

namespace zorv::reconciliation {

// One open write transaction of the store: a write use case reads what its
// rules need through it, checks them and writes, all in that transaction.
// What it locks stays locked to the end (PostgreSQL: row locks; SQLite: the
// write transaction holds the database). The writes of one account's
// reconciliations lock the account first, then the reconciliation.
class Write {
 public:
  virtual ~Write() = default;

  // Locks the account (false when the book has none with that id): the
  // account's reconciliations stay as they are read until the end.
  virtual bool LockAccount(Uuid book, Uuid account) = 0;
  // The reconciliation, its account and then its row locked; ErrNotFound
  // when the book has none with that id.
  virtual Reconciliation Lock(Uuid book, Uuid id) = 0;
  // Latest statement date first.
  virtual std::vector<Reconciliation> ListByAccount(Uuid book, Uuid account) = 0;
  // The account's completed reconciliation with the latest statement date
  // strictly before `statementDate` (ties: the latest completed).
  virtual std::optional<Reconciliation> GetLatestCompletedBefore(Uuid book, Uuid account, Date statementDate) = 0;
  // The amounts of the listed transactions of the account that are not
  // reconciled, each counted once however often it is listed; on PostgreSQL
  // the rows counted stay locked, so no other finish marks them meanwhile.
  virtual int64_t SumTransactionAmounts(Uuid book, Uuid account, const std::vector<Uuid>& ids) = 0;

  // A reconciliation in progress.
  virtual Reconciliation Create(Uuid book, Uuid account, Uuid user, Date statementDate, std::optional<Date> startDate,
                                int64_t startingCents, int64_t endingCents, std::string_view source) = 0;
  // These two change a reconciliation in progress only: a completed one
  // gives ErrAlreadyCompleted, a missing one ErrNotFound.
  virtual Reconciliation UpdateBalances(Uuid book, Uuid id, int64_t startingCents, int64_t endingCents) = 0;
  virtual Reconciliation UpdateDates(Uuid book, Uuid id, Date statementDate, std::optional<Date> startDate) = 0;
  // Marks the listed transactions of the locked reconciliation's account
  // that are not reconciled yet (in list order), and completes it.
  virtual Reconciliation Complete(Uuid book, const Reconciliation& locked, const std::vector<Uuid>& ids) = 0;
  // Returns the reconciliation's transactions to "cleared" and deletes it.
  virtual void DeleteWithUnreconcile(Uuid book, Uuid id) = 0;
};

// The write use cases run through InWrite and Written (storage::Writes).
class Repository : public storage::Writes<Write> {
 public:
  // The rows as given, in one database transaction; entry i of the result is
  // row i. An empty list touches nothing.
  virtual std::vector<Reconciliation> CreateImportedBatch(const platform::Context& ctx, Uuid book, Uuid user,
                                                          const std::vector<ImportedRow>& rows) = 0;
  // ErrNotFound when the book has none with that id.
  virtual Reconciliation Get(const platform::Context& ctx, Uuid book, Uuid id) = 0;
  // Marks each link's transactions of the book that are not reconciled yet,
  // in one database transaction. An empty list touches nothing.
  virtual void LinkImportedTransactionsBatch(const platform::Context& ctx, Uuid book,
                                             const std::vector<ImportedLink>& links) = 0;
  // Latest statement date first.
  virtual std::vector<Reconciliation> ListByAccount(const platform::Context& ctx, Uuid book, Uuid account) = 0;
  // The account's transactions not reconciled, of an amount other than zero,
  // dated on or before `date`; by date, then creation.
  virtual std::vector<Candidate> ListCandidates(const platform::Context& ctx, Uuid book, Uuid account, Date date) = 0;
  // What the account's lines other than `exclude` come to through `date`
  // as the bank counts them (those not pending), and the day of the earliest
  // of them.
  virtual PostedLines PostedThrough(const platform::Context& ctx, Uuid book, Uuid account, Date date,
                                    Uuid exclude) = 0;
  // The latest reconciliation of each account of the book, by account id.
  virtual std::vector<Reconciliation> ListLatest(const platform::Context& ctx, Uuid book) = 0;
  // The transactions that carry the reconciliation's id; by date, then creation.
  virtual std::vector<Candidate> ListReconciledTransactions(const platform::Context& ctx, Uuid book, Uuid id) = 0;
};

// The repository of the database's engine; `database` must outlive it.
std::unique_ptr<Repository> NewRepository(db::Database& database);

}  // namespace zorv::reconciliation
