#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "internal/platform/ratelimit/ratelimit.hpp"

namespace {

using namespace zorv::platform;

// One request's cost: a map look-up and a reservation, over many addresses.
void BM_ReserveManyAddresses(benchmark::State& state) {
  auto lim = NewGeneralRateLimiter(300, 60);
  std::vector<std::string> ips;
  for (int i = 0; i < 1000; ++i) ips.push_back("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(lim->reserve(ips[i++ % ips.size()]));
}
BENCHMARK(BM_ReserveManyAddresses)->Threads(1)->Threads(4);

}  // namespace
