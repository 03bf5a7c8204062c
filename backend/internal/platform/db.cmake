# The database: PostgreSQL pool (libpq), SQLite pool, migration runner.
if(NOT TARGET PkgConfig::zorv_libpq)
  pkg_check_modules(zorv_libpq REQUIRED IMPORTED_TARGET GLOBAL libpq)
endif()

zorv_platform_part(db
  SOURCES db_postgres.cpp db_sqlite.cpp db_migrate.cpp
  DEPS zorv_db zorv_platform_core zorv_platform_values zorv_platform_log zorv_platform_text
       PkgConfig::zorv_libpq SQLite::SQLite3 fmt::fmt Threads::Threads)

# Databases for tests on both engines (not part of the server).
if(ZORV_TESTS)
  add_library(zorv_dbtest STATIC ${CMAKE_CURRENT_LIST_DIR}/db_testing.cpp)
  target_include_directories(zorv_dbtest PUBLIC ${CMAKE_SOURCE_DIR}/backend)
  target_compile_options(zorv_dbtest PRIVATE ${ZORV_WARNINGS})
  target_link_libraries(zorv_dbtest PUBLIC zorv_platform_values PkgConfig::zorv_libpq GTest::gtest)
endif()

zorv_test(platform_db_test
  SOURCES db_test.cpp db_migrate_test.cpp
  DEPS zorv_platform_db zorv_dbtest zorv_db_testdata_pg zorv_db_testdata_sqlite)

zorv_bench(platform_db_bench
  SOURCES db_bench.cpp
  DEPS zorv_platform_db PkgConfig::zorv_libpq SQLite::SQLite3)
