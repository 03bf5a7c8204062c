// The accounts repository, written once over the Queries of either engine.

#include "internal/accounts/repository.hpp"

#include "db/core/errors.hpp"
#include "db/gen/db.hpp"
#include "db/gensqlite/db.hpp"

namespace zorv::accounts {

namespace dbq = db::queries;

namespace {

// An account row with its balance.
template <class Row>
Account FromRow(const Row& r, int64_t balance, bool enveloped) {
  Account a;
  a.ID = r.ID;
  a.Name = r.Name;
  a.Type = r.Type;
  a.Institution = r.Institution;
  a.BalanceCents = balance;
  a.IsArchived = r.IsArchived;
  a.CanDelete = !enveloped;
  a.CreatedAt = r.CreatedAt;
  a.UpdatedAt = r.UpdatedAt;
  a.InitialBalanceTransactionID = r.InitialBalanceTransactionID;
  a.StatementDay = r.StatementDay;
  a.PaymentDay = r.PaymentDay;
  a.HasFavicon = r.FaviconFetchedAt.has_value();
  a.FaviconFetchedAt = r.FaviconFetchedAt;
  a.Version = r.Version;
  return a;
}

// Runs fn; a failure comes back wrapped with `words`, or as `absent` when
// the statement matched no row.
template <class F>
auto Run(std::string_view words, F&& fn, const platform::ErrorCode* absent = nullptr) {
  try {
    return fn();
  } catch (const platform::Error& e) {
    if (absent && db::IsNoRows(e)) throw platform::Error(*absent);
    throw e.Wrap(words);
  } catch (...) {
    platform::RethrowWrapped(words);
  }
}

}  // namespace

// The repository over the statements of one engine (gen::Queries or gensqlite::Queries).
template <class Queries>
class RepositoryOf final : public Repository {
 public:
  explicit RepositoryOf(db::Database& database) : db_(database), q_(Queries::New(database)) {}

  Account Get(const platform::Context& ctx, Uuid book, Uuid id) override {
    auto row = Run("get account", [&] { return q_.GetAccount(ctx, dbq::GetAccountParams{id, book}); }, &ErrNotFound);
    return withBalance(q_, ctx, row);
  }

 private:
  // The row with its balance and deletability (two statements).
  template <class Row>
  static Account withBalance(const Queries& q, const platform::Context& ctx, const Row& r) {
    int64_t balance = Run("get account balance",
                          [&] { return q.GetAccountBalance(ctx, dbq::GetAccountBalanceParams{r.ID, r.BookID}); });
    bool enveloped =
        Run("check account enveloped transactions", [&] { return q.AccountHasEnvelopedTransactions(ctx, r.ID); });
    return FromRow(r, balance, enveloped);
  }

  db::Database& db_;
  Queries q_;
};

std::unique_ptr<Repository> NewRepository(db::Database& database) {
  return db::MakeRepository<RepositoryOf>(database);
}

}  // namespace zorv::accounts
