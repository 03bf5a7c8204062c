# Errors and context.
zorv_platform_part(core
  SOURCES error.cpp context.cpp
  DEPS Threads::Threads)

zorv_test(platform_core_test
  SOURCES error_test.cpp context_test.cpp
  DEPS zorv_platform_core)
