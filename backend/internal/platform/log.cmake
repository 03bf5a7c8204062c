# The process logger: records, handlers, the text line format and the ring.
zorv_platform_part(log
  SOURCES log.cpp
  DEPS zorv_platform_core zorv_platform_text zorv_scrub)

zorv_test(platform_log_test
  SOURCES log_test.cpp
  DEPS zorv_platform_log)

zorv_bench(platform_log_bench
  SOURCES log_bench.cpp
  DEPS zorv_platform_log)
