#include <benchmark/benchmark.h>

#include <cstdint>
#include <sstream>
#include <string>

#include "internal/platform/log/log.hpp"

namespace {

using namespace zorv::platform;

// One request-log record through the whole process chain (scrub, text line, ring).
void BM_LogRequestRecord(benchmark::State& state) {
  std::ostringstream out;
  ProcessLogging p = NewProcessLogging(out);
  for (auto _ : state) {
    p.logger.Info("request", {{"method", "GET"},
                              {"path", "/api/accounts/:id/transactions"},
                              {"status", 200},
                              {"duration", std::chrono::microseconds(1234)},
                              {"request_id", "3f2a9c10-1234-4abc-8def-0123456789ab"},
                              {"ip", "192.168.1.20"}});
    if (out.tellp() > (1 << 20)) out.str("");
  }
}
BENCHMARK(BM_LogRequestRecord);

// The record the request log writes for each request, with a generated
// request identifier (a new one each time).
void BM_LogServerRequestRecord(benchmark::State& state) {
  std::ostringstream out;
  ProcessLogging p = NewProcessLogging(out);
  std::uint64_t n = 0;
  for (auto _ : state) {
    p.logger.Info("request", {StrAttr("method", "GET"), StrAttr("route", "/healthz"), IntAttr("status", 200),
                              UintAttr("bytes", 16), IntAttr("duration_ms", 0),
                              StrAttr("request_id", "5f2a9c1e-r" + std::to_string(++n))});
    if (out.tellp() > (1 << 20)) out.str("");
  }
}
BENCHMARK(BM_LogServerRequestRecord);

// A DEBUG record reaches the ring only.
void BM_LogDebugRingOnly(benchmark::State& state) {
  std::ostringstream out;
  ProcessLogging p = NewProcessLogging(out);
  for (auto _ : state) p.logger.Debug("cache hit", {{"key", "envelopes"}, {"count", 12}});
}
BENCHMARK(BM_LogDebugRingOnly);

}  // namespace
