/*
 * Times quoting, time stamp formatting and a duration round trip with Google Benchmark. The append
 * benchmarks keep one string outside the loop and clear it in each pass, so its buffer is reused
 * and allocation hardly counts. Results go to DoNotOptimize, without which the compiler could drop
 * the work.
 */
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "internal/platform/text/text.hpp"

namespace {

using namespace zorv::platform;

void BM_QuoteAscii(benchmark::State& state) {
  const std::string s = "APP_MODE must be \"server\" or \"desktop\"\n";
  std::string out;
  for (auto _ : state) {
    out.clear();
    AppendQuoted(out, s);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_QuoteAscii);

void BM_QuoteUnicode(benchmark::State& state) {
  const std::string s = "Caf\u00e9 M\u00fcller \u2013 Stra\u00dfe 5, K\u00f8benhavn \u263a\u00a0";
  std::string out;
  for (auto _ : state) {
    out.clear();
    AppendQuoted(out, s);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_QuoteUnicode);

void BM_FormatRFC3339Millis(benchmark::State& state) {
  const auto t = std::chrono::system_clock::now();
  std::string out;
  for (auto _ : state) {
    out.clear();
    AppendRFC3339Millis(out, t);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_FormatRFC3339Millis);

void BM_ParseFormatDuration(benchmark::State& state) {
  for (auto _ : state) {
    auto d = ParseDuration("2h45m30.5s");
    // The result is dereferenced unchecked because this fixed text is a valid duration.
    benchmark::DoNotOptimize(FormatDuration(*d));
  }
}
BENCHMARK(BM_ParseFormatDuration);

}  // namespace
