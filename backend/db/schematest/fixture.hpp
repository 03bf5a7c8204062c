#pragma once
// Shared helpers of the schema tests: a test base that opens a database of
// each engine, and readable names for fixed identifiers in literal SQL.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "db/schematest/migrate.hpp"
#include "db/schematest/testdb.hpp"

namespace zorv::db::schematest {

// Replaces every "{name}" in `sql` by a quoted UUID made from the name, so
// fixtures read "VALUES ({b1}, {h1}, 'Main')". The same name always gives
// the same UUID; names are up to 7 letters and digits.
std::string Sub(std::string_view sql);
// The UUID text that Sub gives `name`, unquoted.
std::string Id(std::string_view name);

// A database of its own that the whole series has migrated, as Migrate leaves
// it: a copy of a template migrated once per run, so no series is replayed.
std::unique_ptr<TestDB> NewMigratedDB(EngineKind e);

// A test run once per engine; db_ is a fresh, empty database (PostgreSQL
// tests are skipped without a cluster, or fail when one is required).
class EngineTest : public ::testing::TestWithParam<EngineKind> {
 protected:
  void SetUp() override { Open(false); }
  // Opens db_: an empty database, or with `migrated` NewMigratedDB's.
  void Open(bool migrated);

  [[nodiscard]] bool Postgres() const { return GetParam() == EngineKind::Postgres; }
  // The version of a script in this engine's series: the SQLite series runs
  // one higher from its clean-up script on.
  [[nodiscard]] int64_t V(int64_t postgres_version) const {
    return Postgres() || postgres_version < 33 ? postgres_version : postgres_version + 1;
  }
  // Runs Sub(sql); fails the test with the engine's message on error.
  void Run(std::string_view sql);
  std::string Text(std::string_view sql);
  int64_t Count(std::string_view sql);

  std::unique_ptr<TestDB> db_;
};

std::string ReadFile(const std::string& path);
// The expected schema dump of an engine, kept in testdata/.
std::string GoldenPath(EngineKind e);
// Compares two dumps line by line and names the first difference, so a
// failure says what changed instead of printing two whole schemas.
void ExpectSameDump(const std::string& want, const std::string& got, const std::string& what);
// The database's schema equals the expected dump of its engine.
void ExpectExpectedSchema(TestDB& db);

std::string EngineParamName(const ::testing::TestParamInfo<EngineKind>& info);

}  // namespace zorv::db::schematest
