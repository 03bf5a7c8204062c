#include <benchmark/benchmark.h>

#include <string>

#include "internal/platform/scrub/scrub.hpp"

namespace {

void BM_ScrubLogLine(benchmark::State& state) {
  const std::string line =
      "request finished method=GET path=/api/accounts/:id/transactions status=200 user=ann@example.org "
      "ip=192.168.1.20 amount=1,234.56 request_id=3f2a9c10-1234-4abc-8def-0123456789ab";
  for (auto _ : state) benchmark::DoNotOptimize(zorv::platform::scrub::Scrub(line));
}
BENCHMARK(BM_ScrubLogLine);

void BM_ScrubPlainMessage(benchmark::State& state) {
  const std::string msg = "listed accounts";
  for (auto _ : state) benchmark::DoNotOptimize(zorv::platform::scrub::Scrub(msg));
}
BENCHMARK(BM_ScrubPlainMessage);

// A long text with many items (an excerpt or a report body): the cost per
// item must not grow with the number of items already found.
void BM_ScrubManyItems(benchmark::State& state) {
  std::string text;
  for (int64_t i = 0; i < state.range(0); ++i)
    text += "row " + std::to_string(i) + " paid $" + std::to_string(i % 97) + ".50\n";
  for (auto _ : state) benchmark::DoNotOptimize(zorv::platform::scrub::Scrub(text));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ScrubManyItems)->Arg(1000)->Arg(10000);

}  // namespace
