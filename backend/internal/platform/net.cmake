# IP addresses and network prefixes.
zorv_platform_part(net
  SOURCES net.cpp)

zorv_test(platform_net_test
  SOURCES net_test.cpp
  DEPS zorv_platform_net)
