// The activity report repository, written once over the Queries of either engine.

#include "internal/reports/repository.hpp"

#include "db/queries/reports_statements.hpp"
#include "internal/storage/run.hpp"

namespace zorv::reports {

namespace dbq = db::queries;

namespace {

}  // namespace

// One body serves both engines; `Queries` supplies the statements. Each read runs its query inside
// storage::Run under a label for the operation, then turns the engine's rows into the records of
// this package, in the order the query gave them.
template <class Queries>
class RepositoryOf final : public Repository {
 public:
  explicit RepositoryOf(db::Database& database) : q_(Queries::New(database)) {}

  std::vector<AccountActivity> ByAccount(const Context& ctx, Uuid book, Date from, Date to) override {
    auto rows = storage::Run("list account activity by period", [&] {
      return q_.ListAccountActivityByPeriod(ctx, dbq::ListAccountActivityByPeriodParams{book, from, to});
    });
    std::vector<AccountActivity> out;
    out.reserve(rows.size());
    // Not const, so that the strings can be moved out; the rows are local and not read again.
    for (auto& r : rows) {
      // Filled by position, so the order must follow the fields of AccountActivity. Income and
      // expense have the same type, and swapping them would still compile.
      out.push_back(AccountActivity{r.Period.String(), r.AccountID, std::move(r.AccountName), std::move(r.Institution),
                                    r.IncomeCents, r.ExpenseCents});
    }
    return out;
  }

  std::vector<EnvelopeActivity> ByEnvelope(const Context& ctx, Uuid book, Date from, Date to) override {
    auto rows = storage::Run("list envelope activity by period", [&] {
      return q_.ListEnvelopeActivityByPeriod(ctx, dbq::ListEnvelopeActivityByPeriodParams{book, from, to});
    });
    std::vector<EnvelopeActivity> out;
    out.reserve(rows.size());
    for (auto& r : rows) {
      // An envelope outside any stack keeps StackID and StackName empty, and the JSON rules then
      // omit both keys.
      out.push_back(EnvelopeActivity{r.Period.String(), r.EnvelopeID, std::move(r.EnvelopeName), r.StackID,
                                     std::move(r.StackName), r.IncomeCents, r.ExpenseCents});
    }
    return out;
  }

  std::vector<EnvelopeBucketActivity> EnvelopeActivityByBucket(const Context& ctx, Uuid book,
                                                               const std::optional<std::vector<Uuid>>& envelopes,
                                                               Date from, Date to, const std::string& bucket) override {
    // No list means the whole book, while an empty list still takes the second query. Both returns
    // must have the same row type, since the lambda's return type is deduced from them.
    auto rows = storage::Run("list envelope activity by bucket", [&] {
      if (!envelopes) return q_.ListEnvelopeActivityByBucket(ctx, {book, from, to, bucket});
      return q_.ListEnvelopesActivityByBucket(ctx, {book, from, to, bucket, *envelopes});
    });
    std::vector<EnvelopeBucketActivity> out;
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back(EnvelopeBucketActivity{r.Period.String(), r.IncomeCents, r.ExpenseCents});
    return out;
  }

 private:
  Queries q_;
};

// Passes the template itself rather than a finished type, so callers hold a Repository without
// naming an engine. The caller owns the result.
std::unique_ptr<Repository> NewRepository(db::Database& database) {
  return db::MakeRepository<RepositoryOf, dbq::Reports>(database);
}

}  // namespace zorv::reports
