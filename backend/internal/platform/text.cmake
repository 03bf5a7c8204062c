# Text forms: quoting, durations, sizes, time stamps.
zorv_platform_part(text
  SOURCES text.cpp
  DEPS zorv_platform_core icuuc)

zorv_test(platform_text_test
  SOURCES text_test.cpp
  DEPS zorv_platform_text)

zorv_bench(platform_text_bench
  SOURCES text_bench.cpp
  DEPS zorv_platform_text)
