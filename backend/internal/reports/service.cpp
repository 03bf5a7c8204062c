#include "internal/reports/service.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <unordered_set>

#include "internal/envelopes/service.hpp"
#include "internal/platform/values/money.hpp"

namespace zorv::reports {

std::pair<Date, Date> parseRange(std::string_view from, std::string_view to) {
  const auto first = Date::Parse(from);
  const auto last = Date::Parse(to);
  if (!first || !last || *first > *last) throw platform::Error(ErrInvalidDateRange);
  return {*first, *last};
}

std::vector<AccountActivity> Service::ByAccount(const Context& ctx, Uuid book, std::string_view from,
                                                std::string_view to) {
  const auto [first, last] = parseRange(from, to);
  return repo_->ByAccount(ctx, book, first, last);
}

std::vector<EnvelopeActivity> Service::ByEnvelope(const Context& ctx, Uuid book, std::string_view from,
                                                  std::string_view to) {
  const auto [first, last] = parseRange(from, to);
  return repo_->ByEnvelope(ctx, book, first, last);
}

std::vector<EnvelopeBucketActivity> Service::EnvelopeActivityByBucket(const Context& ctx, Uuid book,
                                                                      std::optional<Uuid> envelope,
                                                                      std::string_view from, std::string_view to,
                                                                      std::string_view bucket) {
  if (std::find(validBuckets.begin(), validBuckets.end(), bucket) == validBuckets.end()) {
    throw platform::Error(ErrInvalidBucket);
  }
  if (envelope) {
    bool exists = false;
    try {
      exists = envelopes_.Exists(ctx, book, *envelope);
    } catch (...) {
      platform::RethrowWrapped("check envelope exists");
    }
    if (!exists) throw platform::Error(ErrEnvelopeNotFound);
  }
  const auto [first, last] = parseRange(from, to);
  return repo_->EnvelopeActivityByBucket(ctx, book, envelope, first, last, std::string(bucket));
}

std::vector<EnvelopeBucketActivity> Service::EnvelopesActivityByBucket(const Context& ctx, Uuid book,
                                                                       const std::vector<Uuid>& envelopes,
                                                                       std::string_view from, std::string_view to,
                                                                       std::string_view bucket) {
  struct Sums {
    int64_t income = 0;
    int64_t expense = 0;
  };
  // Keyed by period text, which sorts in date order.
  std::map<std::string, Sums> sums;
  std::unordered_set<Uuid> seen;
  for (const Uuid& id : envelopes) {
    if (!seen.insert(id).second) continue;
    for (const auto& row : EnvelopeActivityByBucket(ctx, book, id, from, to, bucket)) {
      // Held at the ends of the 64-bit range, like each envelope's sums.
      Sums& s = sums[row.Period];
      s.income = platform::SaturatingAdd(s.income, row.IncomeCents);
      s.expense = platform::SaturatingAdd(s.expense, row.ExpenseCents);
    }
  }
  std::vector<EnvelopeBucketActivity> out;
  out.reserve(sums.size());
  for (const auto& [period, s] : sums) out.push_back(EnvelopeBucketActivity{period, s.income, s.expense});
  return out;
}

}  // namespace zorv::reports
