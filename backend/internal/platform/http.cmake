# HTTP types, router, middleware chain and the shared answer writers.
zorv_platform_part(http
  SOURCES http.cpp router.cpp
  DEPS zorv_platform_core)

zorv_test(platform_http_test
  SOURCES router_test.cpp
  DEPS zorv_platform_http)
