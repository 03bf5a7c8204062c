# Values (Uuid, Date, Timestamp), byte encodings and the JSON codec.
zorv_platform_part(values
  SOURCES uuid.cpp encoding.cpp values.cpp json.cpp
  DEPS zorv_platform_core Boost::json OpenSSL::Crypto)

zorv_test(platform_values_test
  SOURCES uuid_test.cpp encoding_test.cpp values_test.cpp json_test.cpp
  DEPS zorv_platform_values)

zorv_bench(platform_json_bench
  SOURCES json_bench.cpp
  DEPS zorv_platform_values)
