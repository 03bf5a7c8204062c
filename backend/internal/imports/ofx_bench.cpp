// The OFX reader on files of n open tags followed by n close tags of another
// name, from 40 000 to 3 500 000 of each (the largest fills the 25 MB upload):
// the time per byte stays flat as the file grows.

#include <benchmark/benchmark.h>

#include <string>

#include "internal/imports/ofx.hpp"
#include "internal/platform/core/error.hpp"

namespace {

void BM_OFXUnmatchedCloseTags(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  std::string file = "OFXHEADER:100\n<OFX>";
  file.reserve(file.size() + 7 * n + 6);
  for (size_t i = 0; i < n; ++i) file += "<A>";
  for (size_t i = 0; i < n; ++i) file += "</B>";
  file += "</OFX>";
  for (auto _ : state) {
    zorv::imports::readWork work;
    try {
      zorv::imports::parseOFXStatements(work, file);
    } catch (const zorv::platform::Error&) {
      // the file holds no account
    }
    benchmark::DoNotOptimize(work.Steps());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(file.size()));
}
BENCHMARK(BM_OFXUnmatchedCloseTags)
    ->Arg(40'000)
    ->Arg(200'000)
    ->Arg(3'500'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
