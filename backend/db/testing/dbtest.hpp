#pragma once
// Databases for tests, on both engines. PostgreSQL tests read the cluster
// from ZORV_TEST_DATABASE_URL (set by scripts/test-postgres); each test gets a
// database of its own, so tests run in parallel.
//
//   TEST_F(..., X) { ZORV_REQUIRE_POSTGRES(); auto tdb = dbtest::PgTestDatabase::Create(); ... }
//
// Without the URL a PostgreSQL test is skipped, except under CI
// (ZORV_CI_REQUIRE_POSTGRES=1), where it fails.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace zorv::dbtest {

std::optional<std::string> TestPostgresURL();
bool PostgresRequired();

// A new, empty database on the test cluster, dropped when the object goes.
class PgTestDatabase {
 public:
  static std::unique_ptr<PgTestDatabase> Create();
  ~PgTestDatabase();
  PgTestDatabase(const PgTestDatabase&) = delete;
  PgTestDatabase& operator=(const PgTestDatabase&) = delete;

  // The URL of the new database (the cluster URL with its database name replaced).
  [[nodiscard]] const std::string& URL() const { return url_; }
  [[nodiscard]] const std::string& Name() const { return name_; }
  // Runs a plain SQL text on the cluster's admin database (terminating sessions and the like).
  void AdminExec(const std::string& sql) const;

 private:
  PgTestDatabase(std::string admin_url, std::string name, std::string url);
  std::string admin_url_, name_, url_;
};

// A fresh temporary directory, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace zorv::dbtest

#define ZORV_REQUIRE_POSTGRES()                                                                          \
  do {                                                                                                   \
    if (!::zorv::dbtest::TestPostgresURL()) {                                                  \
      if (::zorv::dbtest::PostgresRequired()) {                                                \
        GTEST_FAIL() << "ZORV_TEST_DATABASE_URL is not set (run the tests under scripts/test-postgres)"; \
      }                                                                                                  \
      GTEST_SKIP() << "no PostgreSQL: ZORV_TEST_DATABASE_URL is not set";                                \
    }                                                                                                    \
  } while (0)
