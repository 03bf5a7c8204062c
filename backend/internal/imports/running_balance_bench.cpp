// A running balance read from statements of 5 000 and 200 000 rows, eight a
// day or all on one day (a business account's), listed newest first with
// each day's rows in an order of their own (as a bank sorts them by
// amount): the time per row stays flat as the file grows.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "internal/imports/running_balance.hpp"

namespace {

void BM_RunningBalanceOfADaysRowsInTheBanksOrder(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  const auto kADay = static_cast<size_t>(state.range(1));
  std::vector<zorv::imports::balanceRow> happened(n);
  int64_t balance = 1'000'000;
  for (size_t i = 0; i < n; ++i) {
    const int64_t amount = i % 5 == 0 ? 150'000 - static_cast<int64_t>(i % 7) : -static_cast<int64_t>(100 + i % 900);
    balance += amount;
    happened[i] = {static_cast<int64_t>(i / kADay), amount, balance, true};
  }
  // Newest day first; within a day, by amount.
  std::vector<zorv::imports::balanceRow> listed;
  listed.reserve(n);
  for (size_t end = n; end > 0;) {
    const size_t start = end >= kADay ? end - kADay : 0;
    std::vector<zorv::imports::balanceRow> day(happened.begin() + static_cast<ptrdiff_t>(start),
                                               happened.begin() + static_cast<ptrdiff_t>(end));
    std::stable_sort(day.begin(), day.end(), [](const auto& a, const auto& b) { return a.amount < b.amount; });
    listed.insert(listed.end(), day.begin(), day.end());
    end = start;
  }
  for (auto _ : state) {
    const auto got = zorv::imports::readBalances(listed);
    if (!got.faults.empty()) state.SkipWithError("the balances should step by the amounts");
    benchmark::DoNotOptimize(got.closing);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_RunningBalanceOfADaysRowsInTheBanksOrder)
    ->Args({5'000, 8})
    ->Args({200'000, 8})
    ->Args({200'000, 200'000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
