// The price of a throw now that every throw records its stack: an error
// thrown twenty calls deep and caught, and the trace of a caught fault.

#include <benchmark/benchmark.h>

#include "internal/platform/core/error.hpp"
#include "internal/platform/core/stack.hpp"

namespace zorv::platform {
namespace {

const ErrorCode ErrMissing{"thing not found"};

[[gnu::noinline]] void Deep(int depth) {
  if (depth == 0) throw Error(ErrMissing);
  Deep(depth - 1);
  benchmark::ClobberMemory();
}

void BM_ThrowAndCatchTwentyDeep(benchmark::State& state) {
  for (auto _ : state) {
    try {
      Deep(20);
    } catch (const Error& e) {
      benchmark::DoNotOptimize(e.Code());
    }
  }
}
BENCHMARK(BM_ThrowAndCatchTwentyDeep);

void BM_StackOfACaughtFault(benchmark::State& state) {
  for (auto _ : state) {
    try {
      Deep(20);
    } catch (...) {
      std::string stack = CurrentExceptionStack();
      benchmark::DoNotOptimize(stack.data());
    }
  }
}
BENCHMARK(BM_StackOfACaughtFault);

}  // namespace
}  // namespace zorv::platform
