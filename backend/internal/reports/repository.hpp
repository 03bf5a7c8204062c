#pragma once
// The sums of the activity reports, made by the database; nothing is written.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/core/context.hpp"
#include "internal/reports/reports.hpp"

namespace zorv::db {
class Database;
}

namespace zorv::reports {

using platform::Context;

class Repository {
 public:
  virtual ~Repository() = default;
  // Transactions that are not transfer legs, dated from `from` through `to`;
  // by month, then account name.
  virtual std::vector<AccountActivity> ByAccount(const Context& ctx, Uuid book, Date from, Date to) = 0;
  // Splits that name an envelope; by month, then envelope name.
  virtual std::vector<EnvelopeActivity> ByEnvelope(const Context& ctx, Uuid book, Date from, Date to) = 0;
  // Splits of the given envelopes together (each counted once), or with
  // none given every split of the book; by bucket. One statement.
  virtual std::vector<EnvelopeBucketActivity> EnvelopeActivityByBucket(const Context& ctx, Uuid book,
                                                                       const std::optional<std::vector<Uuid>>& envelopes,
                                                                       Date from, Date to,
                                                                       const std::string& bucket) = 0;
};

// The repository of the database's engine; `database` must outlive it.
std::unique_ptr<Repository> NewRepository(db::Database& database);

}  // namespace zorv::reports
