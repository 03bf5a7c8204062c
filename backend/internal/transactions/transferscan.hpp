#pragma once
// The pairing of the transfer scan, apart from any storage: which unlinked
// transactions of two accounts look like the two legs of one transfer.

#include <cstdint>
#include <vector>

#include "internal/transactions/repository.hpp"
#include "internal/transactions/transactions.hpp"

namespace zorv::transactions {

// Whole days between two dates, never negative.
int32_t daysBetween(platform::Date a, platform::Date b);

// True when b is exactly -a (no amount is the negation of the lowest one).
bool oppositeAmounts(int64_t a, int64_t b);

// The account scan's pairing: each source in the given order takes the
// nearest unclaimed candidate of the opposite amount in another account at
// most kTransferScanWindowDays away (the earlier in the candidates' order
// among equally near ones); the pairs ordered by days apart, stably.
std::vector<TransferCandidate> matchTransferCandidates(const std::vector<transferScanRow>& sources,
                                                       const std::vector<transferScanRow>& candidates);

// The list scan's pairing: every possible pair, nearest first (then by the
// source's date and id, then the partner's), taken while neither leg is
// taken yet.
std::vector<TransferCandidate> matchTransferPairs(const std::vector<transferScanRow>& sources,
                                                  const std::vector<transferScanRow>& partners);

}  // namespace zorv::transactions
