/*
 * Turns the text parameters of a report request into checked values and hands them to the
 * repository, which does the summing. The two plain reports need only a valid range. The two
 * bucket reports differ in how they gather envelope ids, then share one helper for the checks and
 * the read. The envelopes service is asked about one id at a time, before the repository is
 * reached.
 */
#include "internal/reports/service.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>

#include "internal/envelopes/service.hpp"

namespace zorv::reports {

// Equal days pass and make a one-day range, while 2026-03-05 to 2026-03-04 throws. Both optionals
// are tested before they are dereferenced, so the order of the conditions matters.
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

namespace {

// The activity of the envelopes (none: the whole book), checked in order:
// the bucket, each envelope, the range.
std::vector<EnvelopeBucketActivity> activity(Repository& repo, envelopes::Service& envelopes, const Context& ctx,
                                             Uuid book, const std::optional<std::vector<Uuid>>& ids,
                                             std::string_view from, std::string_view to, std::string_view bucket) {
  if (std::find(validBuckets.begin(), validBuckets.end(), bucket) == validBuckets.end()) {
    throw platform::Error(ErrInvalidBucket);
  }
  // Without ids the loop runs zero times, so a whole-book read asks nothing of the envelopes
  // service.
  for (const Uuid& id : ids.value_or(std::vector<Uuid>{})) {
    bool exists = false;
    try {
      exists = envelopes.Exists(ctx, book, id);
    } catch (...) {
      // Only a failure of the check itself gets this context; an envelope that is not there comes
      // back as false and has its own error below.
      platform::RethrowWrapped("check envelope exists");
    }
    if (!exists) throw platform::Error(ErrEnvelopeNotFound);
  }
  const auto [first, last] = parseRange(from, to);
  return repo.EnvelopeActivityByBucket(ctx, book, ids, first, last, std::string(bucket));
}

}  // namespace

std::vector<EnvelopeBucketActivity> Service::EnvelopeActivityByBucket(const Context& ctx, Uuid book,
                                                                      std::optional<Uuid> envelope,
                                                                      std::string_view from, std::string_view to,
                                                                      std::string_view bucket) {
  std::optional<std::vector<Uuid>> ids;
  // Builds a list of one id. Without an envelope, ids stays nullopt, which the repository takes as
  // the whole book.
  if (envelope) ids.emplace(1, *envelope);
  return activity(*repo_, envelopes_, ctx, book, ids, from, to, bucket);
}

std::vector<EnvelopeBucketActivity> Service::EnvelopesActivityByBucket(const Context& ctx, Uuid book,
                                                                       const std::vector<Uuid>& envelopes,
                                                                       std::string_view from, std::string_view to,
                                                                       std::string_view bucket) {
  std::vector<Uuid> distinct;
  std::unordered_set<Uuid> seen;
  for (const Uuid& id : envelopes) {
    // The insert succeeds only the first time an id is met, so A, B, A becomes A, B in the
    // caller's order.
    if (seen.insert(id).second) distinct.push_back(id);
  }
  // An empty list must stop here: passed on, it would be a present but empty list, not the nullopt
  // that stands for the whole book.
  if (distinct.empty()) return {};
  return activity(*repo_, envelopes_, ctx, book, distinct, from, to, bucket);
}

}  // namespace zorv::reports
