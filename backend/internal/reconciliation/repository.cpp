// The reconciliation repository, written once over the Queries of either engine.

#include "internal/reconciliation/repository.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <span>

#include "db/core/errors.hpp"
#include "db/core/tx.hpp"
#include "db/queries/reconciliations_statements.hpp"
#include "internal/platform/values/money.hpp"
#include "internal/storage/run.hpp"

namespace zorv::reconciliation {

namespace dbq = db::queries;

namespace {

// SQLite writes one parameter per listed id; a sum over more ids than this
// runs in several statements, far below the engine's variable limit (and
// short enough that binding, which finds each numbered parameter by a walk
// along the list, stays cheap).
constexpr std::size_t kSQLiteIdsPerStatement = 200;

// Turns a stored row into the domain type, with dates as text. The reads and writes below that
// return a Reconciliation pass through here, so a new field has to be copied here to reach
// callers.
Reconciliation fromRow(const db::models::Reconciliation& r) {
  Reconciliation out;
  out.ID = r.ID;
  out.AccountID = r.AccountID;
  out.StatementDate = r.StatementDate.String();
  // A row without a start date leaves the field unset rather than holding an empty text.
  if (r.StatementStartDate) out.StatementStartDate = r.StatementStartDate->String();
  out.StatementEndingBalanceCents = r.StatementEndingBalanceCents;
  out.StartingBalanceCents = r.StartingBalanceCents;
  out.StartedAt = r.StartedAt;
  out.CompletedAt = r.CompletedAt;
  out.Source = r.Source;
  return out;
}

std::vector<Reconciliation> fromRows(const std::vector<db::models::Reconciliation>& rows) {
  std::vector<Reconciliation> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(fromRow(r));
  return out;
}

// Keeps the order of the rows, and serves both open candidates and transactions already
// reconciled. Candidate is filled by position, so reordering its fields means changing this line
// too.
std::vector<Candidate> candidatesFromRows(const std::vector<db::models::Transaction>& rows) {
  std::vector<Candidate> out;
  out.reserve(rows.size());
  for (const auto& t : rows) out.push_back(Candidate{t.ID, t.Date.String(), t.Payee, t.Memo, t.AmountCents, t.Status});
  return out;
}

// The ids once each, in the order first listed.
std::vector<Uuid> distinct(const std::vector<Uuid>& ids) {
  // Works on a sorted copy because std::unique drops only neighbouring duplicates; the caller's
  // order is rebuilt from ids below.
  std::vector<Uuid> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  // Equal sizes mean nothing was dropped, so the list is returned as it came; an empty list ends
  // here too.
  if (sorted.size() == ids.size()) return ids;
  std::vector<Uuid> out;
  out.reserve(sorted.size());
  std::vector<bool> taken(sorted.size(), false);
  for (const Uuid& id : ids) {
    // Each id is present in sorted, so the search lands on its exact slot. For c, a, c, b the
    // sorted list is a, b, c and the slots are 2, 0, 2, 1; the second c finds slot 2 taken, which
    // gives c, a, b.
    const auto k = static_cast<std::size_t>(std::lower_bound(sorted.begin(), sorted.end(), id) - sorted.begin());
    if (!taken[k]) {
      taken[k] = true;
      out.push_back(id);
    }
  }
  return out;
}

}  // namespace

// The repository over the statements of one engine (db::queries::QueriesOf).
template <class Queries>
class RepositoryOf final : public Repository {
 public:
  // Keeps a reference to the database, which must outlive the repository.
  explicit RepositoryOf(db::Database& database) : db_(database), q_(Queries::New(database)) {}

  // Runs fn with a Write bound to one transaction. The Write is a local of the callback, so fn
  // must not keep a reference to it after returning. An exception from fn is not caught here and
  // passes on to db::InTx.
  void InWrite(const platform::Context& ctx, const std::function<void(Write&)>& fn) override {
    db::InTx(db_, ctx, [&](db::Tx& tx) {
      WriteOf w(q_.WithTx(tx), ctx);
      fn(w);
    });
  }

  // Stores the imported rows in one transaction and returns them as the database wrote them. The
  // new ids are made here, so a caller learns them from the result.
  std::vector<Reconciliation> CreateImportedBatch(const platform::Context& ctx, Uuid book, Uuid user,
                                                  const std::vector<ImportedRow>& rows) override {
    // Nothing to import opens no transaction.
    if (rows.empty()) return {};
    std::vector<dbq::CreateImportedReconciliationParams> params;
    params.reserve(rows.size());
    for (const ImportedRow& r : rows) {
      // Filled by position, with the ending balance before the starting one; both are amounts in
      // cents, so a swap would not show as a type error.
      params.push_back({Uuid::New(), book, r.AccountID, r.StatementDate, r.StatementStartDate,
                        r.StatementEndingBalanceCents, r.StartingBalanceCents, user, r.StartedAt, r.CompletedAt,
                        r.Source});
    }
    return db::InTx(db_, ctx, [&](db::Tx& tx) {
      // Statements in this callback must go through q; q_ is not bound to tx.
      const Queries q = q_.WithTx(tx);
      std::vector<Reconciliation> out;
      out.reserve(params.size());
      // The branch not taken is discarded when the template is instantiated, so the SQLite Queries
      // need not offer the batch method.
      if constexpr (Queries::kEngine == db::Engine::Postgres) {
        auto results = storage::Run("create imported reconciliation",
                                    [&] { return q.CreateImportedReconciliationBatch(ctx, params); });
        results.QueryRow([&](int, db::models::Reconciliation& row, const platform::Error* err) {
          // A batch reports failures row by row through this callback, so the error has to be
          // thrown here to stop the import.
          if (err) throw err->Wrap("create imported reconciliation");
          out.push_back(fromRow(row));
        });
      } else {
        for (const auto& p : params) {
          out.push_back(fromRow(
              storage::Run("create imported reconciliation", [&] { return q.CreateImportedReconciliation(ctx, p); })));
        }
      }
      return out;
    });
  }

  // Callers pass book before id while the statement's parameters take id first. Both are Uuid, so
  // the compiler would accept them the wrong way round.
  Reconciliation Get(const platform::Context& ctx, Uuid book, Uuid id) override {
    return fromRow(storage::Run("get reconciliation", storage::NoRow(ErrNotFound), [&] {
      return q_.GetReconciliation(ctx, dbq::GetReconciliationParams{id, book});
    }));
  }

  // Marks each link's transactions with its reconciliation, all links in one transaction. Postgres
  // gets one statement per link with the whole id list, SQLite one update per transaction: links
  // of 3, 0 and 2 ids make two batch entries or five updates.
  void LinkImportedTransactionsBatch(const platform::Context& ctx, Uuid book,
                                     const std::vector<ImportedLink>& links) override {
    if constexpr (Queries::kEngine == db::Engine::Postgres) {
      std::vector<dbq::MarkTransactionsReconciledBatchParams> marks;
      for (const ImportedLink& l : links) {
        // Links without transactions are left out, so positions in marks can differ from those in
        // links.
        if (!l.TransactionIDs.empty()) marks.push_back({l.TransactionIDs, l.ReconciliationID, book});
      }
      if (marks.empty()) return;
      db::InTx(db_, ctx, [&](db::Tx& tx) {
        const Queries q = q_.WithTx(tx);
        auto results = q.MarkTransactionsReconciledBatch(ctx, marks);
        results.Exec([&](int i, const platform::Error* err) {
          if (err) {
            // The index i counts batch entries, so the name is looked up in marks and not in
            // links.
            throw err->Wrap(
                fmt::format("mark imported transactions reconciled for {}", marks[i].ReconciliationID.String()));
          }
        });
      });
    } else {
      // False for an empty list as well as for links that are all empty, so no write transaction
      // is opened for nothing.
      const bool any =
          std::any_of(links.begin(), links.end(), [](const ImportedLink& l) { return !l.TransactionIDs.empty(); });
      if (!any) return;
      db::InTx(db_, ctx, [&](db::Tx& tx) {
        const Queries q = q_.WithTx(tx);
        for (const ImportedLink& l : links) {
          for (const Uuid& t : l.TransactionIDs) {
            storage::Run(fmt::format("mark imported transaction {} reconciled", t.String()), [&] {
              q.MarkTransactionReconciled(ctx, dbq::MarkTransactionReconciledParams{t, l.ReconciliationID, book});
            });
          }
        }
      });
    }
  }

  std::vector<Reconciliation> ListByAccount(const platform::Context& ctx, Uuid book, Uuid account) override {
    return listByAccount(q_, ctx, book, account);
  }

  std::vector<Candidate> ListCandidates(const platform::Context& ctx, Uuid book, Uuid account, Date date) override {
    return candidatesFromRows(storage::Run("list reconciliation candidates", [&] {
      return q_.ListReconciliationCandidates(ctx, dbq::ListReconciliationCandidatesParams{account, book, date});
    }));
  }

  // Sums the account's posted transactions for the given date, with the exclude id handed on to
  // the query. EarliestDate stays unset when the query returns none.
  PostedLines PostedThrough(const platform::Context& ctx, Uuid book, Uuid account, Date date, Uuid exclude) override {
    const auto row = storage::Run("sum posted transactions", [&] {
      return q_.SumPostedTransactionsThrough(ctx,
                                             dbq::SumPostedTransactionsThroughParams{account, book, date, exclude});
    });
    PostedLines out{row.PostedCents, std::nullopt};
    if (row.EarliestDate) out.EarliestDate = row.EarliestDate->String();
    return out;
  }

  std::vector<Reconciliation> ListLatest(const platform::Context& ctx, Uuid book) override {
    return fromRows(
        storage::Run("list latest reconciliations", [&] { return q_.ListLatestReconciliationsByAccount(ctx, book); }));
  }

  std::vector<Candidate> ListReconciledTransactions(const platform::Context& ctx, Uuid book, Uuid id) override {
    return candidatesFromRows(storage::Run("list reconciled transactions", [&] {
      return q_.ListTransactionsByReconciliation(ctx, dbq::ListTransactionsByReconciliationParams{id, book});
    }));
  }

  // The open write transaction behind the Write interface.
  class WriteOf final : public Write {
   public:
    // Takes its own transaction-bound Queries but keeps only a reference to the context, which has
    // to live as long as this object.
    WriteOf(Queries q, const platform::Context& ctx) : q_(std::move(q)), ctx_(ctx) {}

    // True when the query found the account's row, false when it found none; a missing account is
    // not an error here.
    bool LockAccount(Uuid book, Uuid account) override {
      return storage::Find(
                 "lock account",
                 [&] {
                   return q_.LockReconciliationAccount(ctx_, dbq::LockReconciliationAccountParams{account, book});
                 })
          .has_value();
    }

    // Reads, locks the account, then reads again under lock. The result comes from the second
    // read, because the row may have changed or gone while waiting for the account; both reads
    // report a missing row as ErrNotFound.
    Reconciliation Lock(Uuid book, Uuid id) override {
      // A reconciliation never changes account, so the unlocked read names
      // the account to lock before the reconciliation's own row.
      const auto seen = storage::Run("get reconciliation", storage::NoRow(ErrNotFound), [&] {
        return q_.GetReconciliation(ctx_, dbq::GetReconciliationParams{id, book});
      });
      LockAccount(book, seen.AccountID);
      return fromRow(storage::Run("lock reconciliation", storage::NoRow(ErrNotFound), [&] {
        return q_.LockReconciliation(ctx_, dbq::LockReconciliationParams{id, book});
      }));
    }

    std::vector<Reconciliation> ListByAccount(Uuid book, Uuid account) override {
      return listByAccount(q_, ctx_, book, account);
    }

    // Returns an empty optional when no row matches, as for an account's first reconciliation.
    std::optional<Reconciliation> GetLatestCompletedBefore(Uuid book, Uuid account, Date statementDate) override {
      return storage::Find("get latest completed reconciliation", [&] {
        return fromRow(q_.GetLatestCompletedReconciliationBefore(
            ctx_, dbq::GetLatestCompletedReconciliationBeforeParams{account, book, statementDate}));
      });
    }

    // Duplicates are removed before slicing: an id listed at positions 0 and 250 would otherwise
    // fall into two statements and be counted twice.
    int64_t SumTransactionAmounts(Uuid book, Uuid account, const std::vector<Uuid>& ids) override {
      return sum(q_, ctx_, book, account, distinct(ids));
    }

    // The arguments name the starting balance first, but the parameters below take the ending
    // balance first: 100 and 250 here go in as 250 and 100.
    Reconciliation Create(Uuid book, Uuid account, Uuid user, Date statementDate, std::optional<Date> startDate,
                          int64_t startingCents, int64_t endingCents, std::string_view source) override {
      return fromRow(storage::Run("create reconciliation", [&] {
        return q_.CreateReconciliation(
            ctx_, dbq::CreateReconciliationParams{Uuid::New(), book, account, statementDate, endingCents, startingCents,
                                                  user, startDate, std::string(source)});
      }));
    }

    // Unlike Create, the parameters here take the starting balance before the ending one.
    Reconciliation UpdateBalances(Uuid book, Uuid id, int64_t startingCents, int64_t endingCents) override {
      return inProgressOnly(book, id, "update reconciliation balances", [&] {
        return q_.UpdateReconciliationBalances(
            ctx_, dbq::UpdateReconciliationBalancesParams{id, book, startingCents, endingCents});
      });
    }

    Reconciliation UpdateDates(Uuid book, Uuid id, Date statementDate, std::optional<Date> startDate) override {
      return inProgressOnly(book, id, "update reconciliation dates", [&] {
        return q_.UpdateReconciliationDates(ctx_,
                                            dbq::UpdateReconciliationDatesParams{id, book, statementDate, startDate});
      });
    }

    // Marks the listed transactions, then completes the reconciliation. It expects the value
    // returned by Lock, whose id and account go into every mark.
    Reconciliation Complete(Uuid book, const Reconciliation& locked, const std::vector<Uuid>& ids) override {
      const std::vector<Uuid> listed = distinct(ids);
      std::vector<dbq::MarkAccountTransactionReconciledParams> marks;
      marks.reserve(listed.size());
      for (const Uuid& t : listed) marks.push_back({t, locked.ID, book, locked.AccountID});
      // With nothing ticked the batch is skipped, and the reconciliation is still completed.
      if (!marks.empty()) {
        auto results = storage::Run("mark transactions reconciled",
                                    [&] { return q_.MarkAccountTransactionReconciled(ctx_, marks); });
        // Results come back by position, so marks must stay unchanged until this call ends for the
        // message to name the right transaction.
        results.Exec([&](int i, const platform::Error* err) {
          if (err) throw err->Wrap(fmt::format("mark transaction {} reconciled", marks[i].ID.String()));
        });
      }
      // No matching row is reported as already completed. By then the marks have been sent, so the
      // error should leave the InWrite callback rather than be swallowed inside it.
      return fromRow(storage::Run("complete reconciliation", storage::NoRow(ErrAlreadyCompleted), [&] {
        return q_.CompleteReconciliation(ctx_, dbq::CompleteReconciliationParams{locked.ID, book});
      }));
    }

    // Releases the transactions first, while their link still identifies them, and only then
    // removes the reconciliation they point to.
    void DeleteWithUnreconcile(Uuid book, Uuid id) override {
      storage::Run("unreconcile transactions", [&] {
        q_.UnreconcileTransactionsByReconciliation(ctx_, dbq::UnreconcileTransactionsByReconciliationParams{id, book});
      });
      storage::Run("delete reconciliation", [&] {
        q_.DeleteReconciliation(ctx_, dbq::DeleteReconciliationParams{id, book});
      });
    }

   private:
    // Runs an update of a reconciliation in progress; when it matched no
    // row, tells a completed reconciliation from a missing one.
    template <class F>
    Reconciliation inProgressOnly(Uuid book, Uuid id, std::string_view words, F&& update) {
      // The update returns the changed row, so an empty result means that nothing matched.
      if (auto done = storage::Find(words, [&] { return fromRow(update()); })) return *done;
      // Run only for its error: a missing reconciliation throws ErrNotFound here, and one that
      // exists falls through to the line below.
      storage::Run("get reconciliation", storage::NoRow(ErrNotFound), [&] {
        return q_.GetReconciliation(ctx_, dbq::GetReconciliationParams{id, book});
      });
      throw platform::Error(ErrAlreadyCompleted);
    }

    // Bound to the open transaction, unlike the field of the same name in the enclosing class.
    Queries q_;
    const platform::Context& ctx_;
  };

  // Static and handed its Queries, so that the plain read and the one inside a write transaction
  // share it; WriteOf holds no pointer to the enclosing repository.
  static std::vector<Reconciliation> listByAccount(const Queries& q, const platform::Context& ctx, Uuid book,
                                                   Uuid account) {
    return fromRows(storage::Run("list reconciliations", [&] {
      return q.ListReconciliationsByAccount(ctx, dbq::ListReconciliationsByAccountParams{account, book});
    }));
  }

  // The sum over ids listed once each, held at the ends of the 64-bit range
  // like each statement's sum. SQLite takes them in slices below its
  // parameter limit.
  static int64_t sum(const Queries& q, const platform::Context& ctx, Uuid book, Uuid account,
                     const std::vector<Uuid>& ids) {
    // Takes the slice by value because the parameters then move it away; each call consumes its
    // own copy.
    auto one = [&](std::vector<Uuid> slice) {
      return storage::Run("sum transaction amounts", [&] {
        return q.SumTransactionAmountsByIDs(ctx,
                                            dbq::SumTransactionAmountsByIDsParams{book, account, std::move(slice)});
      });
    };
    if constexpr (Queries::kEngine == db::Engine::Postgres) {
      return one(ids);
    } else {
      // Also covers an empty list, which still runs one statement.
      if (ids.size() <= kSQLiteIdsPerStatement) return one(ids);
      int64_t total = 0;
      const std::span<const Uuid> all(ids);
      // For 450 ids the slices start at 0, 200 and 400 and hold 200, 200 and 50.
      for (std::size_t at = 0; at < all.size(); at += kSQLiteIdsPerStatement) {
        // The std::min keeps the last slice inside the list, since subspan must not be asked for
        // more elements than remain.
        auto slice = all.subspan(at, std::min(kSQLiteIdsPerStatement, all.size() - at));
        total = platform::SaturatingAdd(total, one(std::vector<Uuid>(slice.begin(), slice.end())));
      }
      return total;
    }
  }

  db::Database& db_;
  // Runs statements outside any transaction opened here; WithTx derives the bound copy that the
  // write paths use.
  Queries q_;
};

// Passes the template and the query family to db::MakeRepository, so callers see only the
// Repository interface and not the engine behind it.
std::unique_ptr<Repository> NewRepository(db::Database& database) {
  return db::MakeRepository<RepositoryOf, dbq::Reconciliations>(database);
}

}  // namespace zorv::reconciliation
