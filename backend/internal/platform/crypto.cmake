# Sealing of stored secrets (AES-256-GCM, HKDF-SHA-256 purpose keys).
zorv_platform_part(crypto
  SOURCES envcodec.cpp
  DEPS zorv_platform_core zorv_platform_values OpenSSL::Crypto)

zorv_test(platform_crypto_test
  SOURCES envcodec_test.cpp
  DEPS zorv_platform_crypto)

zorv_bench(platform_security_bench
  SOURCES security_bench.cpp
  DEPS zorv_platform_crypto zorv_platform_totp)
