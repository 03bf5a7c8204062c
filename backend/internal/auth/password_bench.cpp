// Costs of the password work on the sign-in path: one Argon2id derivation per
// sign-in, and what a burst of them costs when at most a few run at once.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/auth/password.hpp"

namespace zorv::auth {
namespace {

void BM_HashPassword(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(HashPassword("correct horse battery staple"));
}
BENCHMARK(BM_HashPassword)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VerifyPassword(benchmark::State& state) {
  const std::string stored = HashPassword("correct horse battery staple");
  for (auto _ : state) benchmark::DoNotOptimize(VerifyPassword(stored, "correct horse battery staple"));
}
// Threads beyond kMaxConcurrentHashes queue for a slot instead of claiming more memory.
BENCHMARK(BM_VerifyPassword)->Unit(benchmark::kMillisecond)->UseRealTime()->ThreadRange(1, 8);

void BM_RejectAbsurdCosts(benchmark::State& state) {
  const std::string stored =
      "$argon2id$v=19$m=4194304,t=1,p=4$MDEyMzQ1Njc4OWFiY2RlZg$MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY";
  for (auto _ : state) {
    try {
      VerifyPassword(stored, "x");
    } catch (const platform::Error&) {
    }
  }
}
BENCHMARK(BM_RejectAbsurdCosts);

}  // namespace
}  // namespace zorv::auth
