# Helpers shared by every package's CMakeLists.txt.

set(ZORV_WARNINGS -Wall -Wextra)
set(ZORV_SAN_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)

if(ZORV_SANITIZE)
  add_compile_options(${ZORV_SAN_FLAGS})
  add_link_options(-fsanitize=address,undefined)
endif()

# zorv_package(<name> SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
# One static library per package, named zorv_<name>. Headers are included as
# "<folder under backend>/<file>.hpp", e.g. "internal/platform/error.hpp".
function(zorv_package name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  add_library(zorv_${name} STATIC ${P_SOURCES})
  target_include_directories(zorv_${name} PUBLIC ${CMAKE_SOURCE_DIR}/backend ${CMAKE_BINARY_DIR}/generated)
  target_compile_options(zorv_${name} PRIVATE ${ZORV_WARNINGS})
  target_link_libraries(zorv_${name} PUBLIC ${P_DEPS})
endfunction()

# zorv_test(<name> SOURCES ... DEPS ... [LABELS ...])
# A GoogleTest program; each test case becomes one CTest test.
function(zorv_test name)
  if(NOT ZORV_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${ZORV_WARNINGS})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(props ENVIRONMENT "ZORV_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# zorv_bench(<name> SOURCES ... DEPS ...): a Google Benchmark program run by `make bench`.
function(zorv_bench name)
  if(NOT ZORV_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_compile_options(${name} PRIVATE ${ZORV_WARNINGS})
  target_link_libraries(${name} PRIVATE ${B_DEPS} benchmark::benchmark benchmark::benchmark_main)
  set_property(GLOBAL APPEND PROPERTY ZORV_BENCHES ${name})
endfunction()

function(zorv_finish_benchmarks)
  if(NOT ZORV_BENCH)
    return()
  endif()
  get_property(benches GLOBAL PROPERTY ZORV_BENCHES)
  set(list_file ${CMAKE_BINARY_DIR}/benchmarks.txt)
  set(content "")
  foreach(b IN LISTS benches)
    string(APPEND content "$<TARGET_FILE:${b}>\n")
  endforeach()
  file(GENERATE OUTPUT ${list_file} CONTENT "${content}")
  add_custom_target(benchmarks DEPENDS ${benches})
endfunction()

# zorv_platform_part(<name> SOURCES ... DEPS ...): one part of package platform,
# the static library zorv_platform_<name>; zorv_platform links them all.
function(zorv_platform_part name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  zorv_package(platform_${name} SOURCES ${P_SOURCES} DEPS ${P_DEPS})
  set_property(GLOBAL APPEND PROPERTY ZORV_PLATFORM_PARTS zorv_platform_${name})
endfunction()
