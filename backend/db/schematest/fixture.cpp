/*
 * Turns fixture SQL with readable names into real statements and opens, fills and checks the
 * databases the schema tests run on. Open sets db_ and has to come first, because Run, Text and
 * Count use it unchecked. They pass their SQL through Sub, which asks Id for each "{name}", so a
 * name means the same UUID in the loaded rows and in the later queries. The schema check reads an
 * expected dump from disk and stops at its first difference from the live one.
 */
#include "db/schematest/fixture.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "db/schematest/dump.hpp"
#include "db/testing/dbtest.hpp"
#include "migrations/fs.hpp"
#include "migrations_sqlite/fs.hpp"

namespace zorv::db::schematest {

std::string Id(std::string_view name) {
  if (name.empty() || name.size() > 7) throw std::invalid_argument("fixture id name must have 1 to 7 characters");
  std::string hex;
  for (char ch : name) {
    static const char* digits = "0123456789abcdef";
    hex += digits[(static_cast<unsigned char>(ch) >> 4) & 0xf];
    hex += digits[static_cast<unsigned char>(ch) & 0xf];
  }
  // Seven characters give at most 14 hex digits, so they fit the 15 free places after the version
  // and variant digits; eight would make 15 - hex.size() wrap round. "b1" is 6231 in hex and
  // becomes 00000000-0000-4000-8000-000000006231.
  hex.insert(0, 15 - hex.size(), '0');
  return "00000000-0000-4000-8" + hex.substr(0, 3) + "-" + hex.substr(3, 12);
}

std::string Sub(std::string_view sql) {
  std::string out;
  for (size_t i = 0; i < sql.size(); ++i) {
    if (sql[i] == '{') {
      auto end = sql.find('}', i);
      if (end == std::string_view::npos) throw std::invalid_argument("unclosed { in fixture SQL");
      out += "'" + Id(sql.substr(i + 1, end - i - 1)) + "'";
      // The loop's ++i then steps over the closing brace.
      i = end;
    } else {
      out += sql[i];
    }
  }
  return out;
}

void EngineTest::Open(bool migrated) {
  if (Postgres() && PostgresURL().empty()) {
    if (PostgresRequired()) {
      // FAIL and GTEST_SKIP return from Open only, leaving db_ null; when Open runs in SetUp,
      // GoogleTest then leaves out the test body.
      FAIL() << "ZORV_TEST_DATABASE_URL is not set and PostgreSQL is required (ZORV_CI_REQUIRE_POSTGRES=1)";
    }
    GTEST_SKIP() << "no PostgreSQL cluster (ZORV_TEST_DATABASE_URL is not set)";
  }
  if (migrated) {
    db_ = NewMigratedDB(GetParam());
  } else {
    db_ = Postgres() ? NewPostgresDB() : NewSQLiteDB(true, dbtest::ScratchDirectory());
  }
}

std::unique_ptr<TestDB> NewMigratedDB(EngineKind e) {
  if (e == EngineKind::Postgres) return NewPostgresDB(dbtest::MigratedPgTemplate(migrations::FS()));
  return NewSQLiteDB(true, dbtest::ScratchDirectory(), dbtest::MigratedSQLiteTemplate(migrations_sqlite::FS()));
}

void EngineTest::Run(std::string_view sql) {
  try {
    db_->Exec(Sub(sql));
  } catch (const std::exception& e) {
    // Ends Run but not the calling test, whose later statements still execute. The SQL is shown
    // with its names, not the UUIDs.
    FAIL() << e.what() << "\nin: " << sql;
  }
}

std::string EngineTest::Text(std::string_view sql) {
  Cell v = db_->Scalar(Sub(sql));
  // A NULL cell becomes "<null>", which tests compare against; in Count it makes std::stoll throw.
  return v.value_or("<null>");
}

int64_t EngineTest::Count(std::string_view sql) { return std::stoll(Text(sql)); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string GoldenPath(EngineKind e) {
  const char* src = std::getenv("ZORV_SOURCE_DIR");
  std::string root = src != nullptr ? src : ".";
  return root + "/backend/db/schematest/testdata/" + std::string(EngineName(e)) + "_schema.txt";
}

void ExpectSameDump(const std::string& want, const std::string& got, const std::string& what) {
  std::istringstream w(want), g(got);
  std::string wl, gl;
  int line = 0;
  while (true) {
    // Both sides are read before either is tested, so they stay in step and a shorter dump shows
    // up as "<end>".
    bool more_w = static_cast<bool>(std::getline(w, wl));
    bool more_g = static_cast<bool>(std::getline(g, gl));
    ++line;
    if (!more_w && !more_g) return;
    if (!more_w || !more_g || wl != gl) {
      ADD_FAILURE() << what << " differs at line " << line << "\n  expected: " << (more_w ? wl : "<end>")
                    << "\n  actual:   " << (more_g ? gl : "<end>")
                    << "\n(set ZORV_UPDATE_SCHEMA_DUMPS=1 to rewrite the expected file, then review it)";
      return;
    }
  }
}

void ExpectExpectedSchema(TestDB& db) {
  ExpectSameDump(ReadFile(GoldenPath(db.Engine())), DumpSchema(db), GoldenPath(db.Engine()));
}

std::string EngineParamName(const ::testing::TestParamInfo<EngineKind>& info) {
  return std::string(EngineName(info.param));
}

}  // namespace zorv::db::schematest
