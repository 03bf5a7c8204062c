#include "internal/imports/running_balance.hpp"

#include <algorithm>

namespace zorv::imports {

stepFit fitStep(std::optional<__int128> from, __int128 amounts, int64_t last, __int128 to) {
  if (!from) return stepFit::kNoOpening;
  const __int128 step = to - *from;
  if (step == amounts) return stepFit::kMadeUp;
  if (last != 0 && step == amounts - 2 * static_cast<__int128>(last)) return stepFit::kOtherWay;
  return stepFit::kOff;
}

stepFit addsUp(std::optional<int64_t> opening, const std::vector<int64_t>& amounts, int64_t closing) {
  __int128 sum = 0;
  for (const int64_t a : amounts) sum += a;
  return fitStep(opening ? std::optional<__int128>(*opening) : std::nullopt, sum, 0, closing);
}

std::vector<size_t> balanceOrder(const std::vector<balanceRow>& rows) {
  if (rows.empty()) return {};
  auto ordered = [&](bool reversed) {
    std::vector<size_t> order(rows.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      if (rows[a].day != rows[b].day) return rows[a].day < rows[b].day;
      return reversed ? b < a : a < b;
    });
    return order;
  };
  auto agreeing = [&](const std::vector<size_t>& order) {
    size_t n = 0;
    for (size_t k = 1; k < order.size(); ++k) {
      const balanceRow &a = rows[order[k - 1]], &b = rows[order[k]];
      if (!a.balance || !b.balance) continue;
      const auto fit = fitStep(*a.balance, b.amount, b.amount, *b.balance);
      if (fit == stepFit::kMadeUp || (!b.sided && fit == stepFit::kOtherWay)) ++n;
    }
    return n;
  };
  std::vector<size_t> forward = ordered(false), backward = ordered(true);
  const size_t ahead = agreeing(forward), behind = agreeing(backward);
  const bool newestFirst = rows.back().day < rows.front().day;
  if (behind > ahead || (behind == ahead && newestFirst)) return backward;
  return forward;
}

}  // namespace zorv::imports
