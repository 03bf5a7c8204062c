// Costs of the security primitives on the sign-in and sync paths.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "internal/platform/crypto/envcodec.hpp"
#include "internal/platform/totp/totp.hpp"

namespace zorv::platform {
namespace {

const std::string kKey = "0123456789abcdef0123456789abcdef";

void BM_EnvCodecSeal(benchmark::State& state) {
  const EnvCodec codec = NewEnvCodec(kKey, "");
  for (auto _ : state) benchmark::DoNotOptimize(codec.Seal("totp", "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP"));
}
BENCHMARK(BM_EnvCodecSeal);

void BM_EnvCodecOpenPreviousKey(benchmark::State& state) {
  const std::string stored = NewEnvCodec(kKey, "").Seal("totp", "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP");
  const EnvCodec rotated = NewEnvCodec("a newer key of at least thirty-two bytes", kKey);
  for (auto _ : state) benchmark::DoNotOptimize(rotated.Open("totp", stored));
}
BENCHMARK(BM_EnvCodecOpenPreviousKey);

void BM_VerifyTOTPMiss(benchmark::State& state) {
  // A wrong code costs the most: all three steps are computed.
  const auto now = std::chrono::system_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(VerifyTOTP("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", "000000", now, 1));
}
BENCHMARK(BM_VerifyTOTPMiss);

void BM_IsCommonPassword(benchmark::State& state) {
  (void)IsCommonPassword("warm up");  // the set is built once, on first use
  for (auto _ : state) benchmark::DoNotOptimize(IsCommonPassword("  Correct-Horse-Battery  "));
}
BENCHMARK(BM_IsCommonPassword);

}  // namespace
}  // namespace zorv::platform
