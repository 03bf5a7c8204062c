// The test databases themselves: a copy of the migrated template that a test
// is done with comes back to the process's next test empty, or not at all.

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <memory>
#include <string>

#include "db/testing/dbtest.hpp"

namespace zorv::dbtest {
namespace {

// A plain session on a test database.
class Session {
 public:
  explicit Session(const std::string& url) : c_(PQconnectdb(url.c_str()), &PQfinish) {
    if (PQstatus(c_.get()) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(c_.get()));
  }
  // The first value of the result; throws on failure.
  std::string Value(const std::string& sql) {
    std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(c_.get(), sql.c_str()), &PQclear);
    const auto st = PQresultStatus(r.get());
    if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) throw std::runtime_error(PQresultErrorMessage(r.get()));
    return PQntuples(r.get()) > 0 ? PQgetvalue(r.get(), 0, 0) : "";
  }
  [[nodiscard]] bool Alive() const { return PQstatus(c_.get()) == CONNECTION_OK; }

 private:
  std::unique_ptr<PGconn, decltype(&PQfinish)> c_;
};

TEST(PgTestDatabaseTest, ACopyComesBackEmptyWithItsMigrationRecordsUnlessItsSchemaChanged) {
  if (!TestPostgresURL()) {
    if (PostgresRequired()) GTEST_FAIL() << "ZORV_TEST_DATABASE_URL is not set";
    GTEST_SKIP() << "no PostgreSQL";
  }
  const auto series = ServerSeries().postgres;
  std::string first;
  std::string versions;
  std::unique_ptr<Session> left_open;
  {
    auto db = PgTestDatabase::CreateMigrated(series);
    first = db->Name();
    Session s(db->URL());
    versions = s.Value("SELECT count(*) FROM zorv_schema_versions");
    s.Value("INSERT INTO households (name) VALUES ('left behind')");
    // A session still open when the test is done, in a transaction.
    left_open = std::make_unique<Session>(db->URL());
    left_open->Value("BEGIN; INSERT INTO households (name) VALUES ('uncommitted')");
  }
  {
    auto db = PgTestDatabase::CreateMigrated(series);
    ASSERT_EQ(db->Name(), first) << "the copy is kept for the next test";
    Session s(db->URL());
    EXPECT_EQ(s.Value("SELECT count(*) FROM households"), "0");
    EXPECT_EQ(s.Value("SELECT count(*) FROM zorv_schema_versions"), versions);
    EXPECT_THROW(left_open->Value("SELECT 1"), std::runtime_error) << "the session left open was ended";
    s.Value("ALTER TABLE households ADD COLUMN extra integer");
  }
  auto db = PgTestDatabase::CreateMigrated(series);
  EXPECT_NE(db->Name(), first) << "a copy whose schema changed is not reused";
  Session s(db->URL());
  EXPECT_EQ(s.Value("SELECT count(*) FROM information_schema.columns WHERE column_name = 'extra'"), "0");
  EXPECT_EQ(s.Value("SELECT count(*) FROM pg_database WHERE datname = '" + first + "'"), "0") << "and it was dropped";
}

}  // namespace
}  // namespace zorv::dbtest
