#pragma once
// The rules of the activity reports: the range, the bucket, the envelopes.

#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/reports/repository.hpp"

namespace zorv::envelopes {
class Service;
}

namespace zorv::reports {

class Service {
 public:
  // `envelopes` (used to check that an envelope is the book's) must outlive the service.
  Service(std::unique_ptr<Repository> repo, envelopes::Service& envelopes)
      : repo_(std::move(repo)), envelopes_(envelopes) {}

  std::vector<AccountActivity> ByAccount(const Context& ctx, Uuid book, std::string_view from, std::string_view to);
  std::vector<EnvelopeActivity> ByEnvelope(const Context& ctx, Uuid book, std::string_view from, std::string_view to);
  // Checks, in order: the bucket, the envelope, the range.
  std::vector<EnvelopeBucketActivity> EnvelopeActivityByBucket(const Context& ctx, Uuid book,
                                                               std::optional<Uuid> envelope, std::string_view from,
                                                               std::string_view to, std::string_view bucket);
  // The distinct envelopes together, summed per period (each checked as
  // above, then one read for all); empty for no ids.
  std::vector<EnvelopeBucketActivity> EnvelopesActivityByBucket(const Context& ctx, Uuid book,
                                                                const std::vector<Uuid>& envelopes,
                                                                std::string_view from, std::string_view to,
                                                                std::string_view bucket);

 private:
  std::unique_ptr<Repository> repo_;
  envelopes::Service& envelopes_;
};

// Both days "YYYY-MM-DD", from not after to; Error(ErrInvalidDateRange) otherwise.
std::pair<Date, Date> parseRange(std::string_view from, std::string_view to);

}  // namespace zorv::reports
