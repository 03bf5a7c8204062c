// The final schema of each engine, compared with the expected dump kept in
// testdata/, and the row records checked against it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "db/engine/engine.hpp"
#include "db/schematest/dump.hpp"
#include "db/schematest/fixture.hpp"

namespace zorv::db::schematest {
namespace {

class SchemaTest : public EngineTest {};

TEST_P(SchemaTest, FreshDatabaseReachesTheExpectedSchemaAndAgainChangesNothing) {
  Migrate(*db_);
  EXPECT_EQ(CurrentVersion(*db_), Postgres() ? kLastPostgresVersion : kLastSQLiteVersion);

  std::string dump = DumpSchema(*db_);
  size_t tables = 0;
  for (size_t pos = 0; (pos = dump.find("\ntable ", pos)) != std::string::npos; ++pos) ++tables;
  EXPECT_EQ(tables, 61u);

  const std::string path = GoldenPath(GetParam());
  const char* update = std::getenv("ZORV_UPDATE_SCHEMA_DUMPS");
  if (update != nullptr && std::string_view(update) == "1") {
    std::ofstream(path) << dump;
  }
  ExpectSameDump(ReadFile(path), dump, path);

  const std::string versions = "SELECT COUNT(*) FROM " + std::string(db::kVersionTable);
  const auto recorded = db_->Scalar(versions);
  Migrate(*db_);
  EXPECT_EQ(db_->Scalar(versions), recorded);
  EXPECT_EQ(CurrentVersion(*db_), Postgres() ? kLastPostgresVersion : kLastSQLiteVersion);
  ExpectSameDump(dump, DumpSchema(*db_), "schema after migrating a second time");
}

// The dump lists views, triggers, sequences and functions by name beside the
// tables (the schema's own are the triggers that keep account balances and,
// on PostgreSQL, their functions), so the comparison above catches a new one.
TEST_P(SchemaTest, DumpListsObjectsOutsideTables) {
  Migrate(*db_);
  Run("CREATE VIEW open_books AS SELECT id FROM books");
  if (Postgres()) {
    Run("CREATE SEQUENCE book_numbers");
    Run("CREATE FUNCTION touch_book() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RETURN NEW; END $$");
    Run("CREATE TRIGGER books_touch BEFORE UPDATE ON books FOR EACH ROW EXECUTE FUNCTION touch_book()");
  } else {
    Run("CREATE TRIGGER books_touch AFTER UPDATE ON books BEGIN SELECT 1; END");
  }
  const std::string dump = DumpSchema(*db_);
  std::vector<std::string> want = {"\nview open_books\n", "\ntrigger books_touch\n"};
  if (Postgres()) {
    want.push_back("\nsequence book_numbers\n");
    want.push_back("\nfunction touch_book\n");
  }
  for (const auto& line : want) EXPECT_NE(dump.find(line), std::string::npos) << line;
}

// Deleting a book deletes its transactions row by row as the database sees
// it: for each one it looks for the rows that refer to it. Every column that
// refers to a transaction leads an index (the primary key, a unique
// constraint or an index), so that look-up never reads a whole table; a book
// whose transactions came from files keeps a staged import row per
// transaction, and without its index the delete read them once per row.
TEST_P(SchemaTest, EveryReferenceToATransactionLeadsAnIndex) {
  Migrate(*db_);
  const std::string dump = DumpSchema(*db_);
  // Per table: the referring columns, and the first column of each key or index.
  static const std::regex table(R"(^table (\w+)$)");
  static const std::regex refers(R"(foreign key \((\w+)\) references transactions ?\(id\))", std::regex::icase);
  static const std::regex leads(
      R"((?:primary key|unique|index create (?:unique )?index \w+ on [\w.]+(?: using \w+)?) \((\w+))",
      std::regex::icase);
  std::map<std::string, std::set<std::string>> refersFrom, led;
  std::string current;
  std::istringstream in(dump);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, table)) {
      current = m[1];
    } else if (std::regex_search(line, m, refers)) {
      refersFrom[current].insert(m[1]);
    } else if (std::regex_search(line, m, leads)) {
      led[current].insert(m[1]);
    }
  }
  ASSERT_GE(refersFrom.size(), 5u) << "the dump's references to transactions were not found";
  for (const auto& [name, columns] : refersFrom) {
    for (const auto& column : columns) EXPECT_TRUE(led[name].contains(column)) << name << "." << column;
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, SchemaTest, ::testing::Values(EngineKind::Postgres, EngineKind::SQLite),
                         EngineParamName);

// One logical schema serves both engines: the same tables, columns,
// nullability, keys, delete rules, index names and number of checks.
TEST(EnginesAgree, BothSeriesMakeTheSameLogicalSchema) {
  if (PostgresURL().empty()) {
    if (PostgresRequired()) FAIL() << "ZORV_TEST_DATABASE_URL is not set and PostgreSQL is required";
    GTEST_SKIP() << "no PostgreSQL cluster (ZORV_TEST_DATABASE_URL is not set)";
  }
  auto pg = NewMigratedDB(EngineKind::Postgres);
  auto lite = NewMigratedDB(EngineKind::SQLite);
  const std::string logical = LogicalSchema(*pg);
  for (std::string_view fact : {"books column household_id NOT NULL",
                                "transaction_envelope_allocations foreign key (envelope_id) references envelopes (id) "
                                "on delete SET NULL",
                                "receipts foreign key (created_by) references users (id) on delete NO ACTION",
                                "stacks index idx_stacks_book_system_kind UNIQUE", "users checks 2"}) {
    EXPECT_NE(logical.find(fact), std::string::npos) << fact;
  }
  ExpectSameDump(logical, LogicalSchema(*lite), "the SQLite schema (against PostgreSQL's)");
}

TEST(SQLiteChecks, FindsEveryCheckOutsideQuotes) {
  auto checks = SQLiteChecks(
      "CREATE TABLE t (a TEXT CHECK (a IN ('x', 'check (y)')), \"check\" INTEGER,\n"
      "  b INTEGER check(b > 0), CONSTRAINT c CHECK ((a IS NULL) OR (b <> 1)))");
  EXPECT_EQ(checks, (std::vector<std::string>{"CHECK (a IN ('x', 'check (y)'))", "CHECK (b > 0)",
                                              "CHECK ((a IS NULL) OR (b <> 1))"}));
}

}  // namespace
}  // namespace zorv::db::schematest
