# Per-client-address rate limiting (token buckets, 429 answers, idle sweep).
zorv_platform_part(ratelimit
  SOURCES ratelimit.cpp
  DEPS zorv_platform_core zorv_platform_http)

zorv_test(platform_ratelimit_test
  SOURCES ratelimit_test.cpp
  DEPS zorv_platform_ratelimit)

zorv_bench(platform_ratelimit_bench
  SOURCES ratelimit_bench.cpp
  DEPS zorv_platform_ratelimit)
