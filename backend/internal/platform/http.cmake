# HTTP types, router, middleware chain and the shared answer writers.
zorv_platform_part(http
  SOURCES http.cpp router.cpp middleware.cpp
  DEPS zorv_platform_core zorv_platform_values zorv_platform_net zorv_platform_log zorv_scrub OpenSSL::Crypto Boost::system)

zorv_test(platform_http_test
  SOURCES router_test.cpp http_test.cpp middleware_test.cpp
  DEPS zorv_platform_http)
