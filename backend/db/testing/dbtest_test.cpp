// The test databases themselves: a copy of the migrated template that a test
// is done with comes back to the process's next test empty, or not at all.

#include "db/testing/dbtest.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "db/core/query.hpp"
#include "db/engine/engine.hpp"

namespace zorv::dbtest {
namespace {

constexpr db::Statement kCountHouseholds{"-- name: CountHouseholds :one\nSELECT count(*) FROM households\n"};
constexpr db::Statement kCountVersions{"-- name: CountVersions :one\nSELECT count(*) FROM zorv_schema_versions\n"};
constexpr db::Statement kAddHousehold{"-- name: AddHousehold :exec\nINSERT INTO households (name) VALUES ('x')\n"};
constexpr db::Statement kAddColumn{"-- name: AddColumn :exec\nALTER TABLE households ADD COLUMN extra integer\n"};
// Looks for the column by name in every table of the connected database, so 0 means that no table
// there has it.
constexpr db::Statement kCountExtra{
    "-- name: CountExtra :one\nSELECT count(*) FROM information_schema.columns WHERE column_name = 'extra'\n"};
// pg_database lists the databases of the whole server, so a connection to one copy can tell
// whether another still exists.
constexpr db::Statement kCountDatabases{
    "-- name: CountDatabases :one\nSELECT count(*) FROM pg_database WHERE datname = $1\n"};

const platform::ErrorCode kWanted{"the wanted error"};
const platform::ErrorCode kOther{"another error"};

// EXPECT_THAT(callable, ThrowsCode(code)) holds only for the code asked for,
// and says what was thrown instead; negated, it holds for anything else.
TEST(ThrowsCodeTest, HoldsOnlyForTheCodeAskedFor) {
  EXPECT_THAT([] { throw platform::Error(kWanted); }, ThrowsCode(kWanted));
  EXPECT_THAT([] { throw platform::Error(kOther); }, ::testing::Not(ThrowsCode(kWanted)));
  EXPECT_THAT([] {}, ::testing::Not(ThrowsCode(kWanted)));
  // The inner EXPECT_THAT has to fail here. The outer macro catches that failure and passes only
  // if its message contains the given text, so the wording of the matcher is pinned too.
  EXPECT_NONFATAL_FAILURE(EXPECT_THAT([] { throw platform::Error(kOther); }, ThrowsCode(kWanted)),
                          "Expected: throws an error carrying \"the wanted error\"\n  Actual: threw \"another error\"");
  EXPECT_NONFATAL_FAILURE(EXPECT_THAT([] { throw std::runtime_error("boom"); }, ThrowsCode(kWanted)),
                          "Actual: threw std::runtime_error \"boom\"");
  EXPECT_NONFATAL_FAILURE(EXPECT_THAT([] {}, ThrowsCode(kWanted)), "Actual: threw nothing");
  int calls = 0;
  // Counts the runs of the callable: a matcher that called it once to match and again to explain
  // the result would leave 2 here.
  EXPECT_THAT(
      [&] {
        ++calls;
        throw platform::Error(kWanted);
      },
      ThrowsCode(kWanted));
  EXPECT_EQ(calls, 1);
}

TEST(PgTestDatabaseTest, ACopyComesBackEmptyWithItsMigrationRecordsUnlessItsSchemaChanged) {
  if (!TestPostgresURL()) {
    if (PostgresRequired()) GTEST_FAIL() << "ZORV_TEST_DATABASE_URL is not set";
    GTEST_SKIP() << "no PostgreSQL";
  }
  const auto ctx = platform::Context::Background();
  const auto series = ServerSeries().postgres;
  std::string first;
  int64_t versions = 0;
  // A session still open when the test is done, in a transaction.
  std::unique_ptr<db::Database> left_open_pool;
  // Declared after its pool, so it is destroyed first, and outside the block, so the transaction
  // is still open when the first copy is given back.
  std::unique_ptr<db::Tx> left_open;
  {
    auto copy = PgTestDatabase::CreateMigrated(series);
    first = copy->Name();
    auto db = db::NewPool(ctx, copy->URL());
    // Taken from the first copy, so the later comparison holds however many migrations there are.
    versions = db::One<int64_t>(*db, ctx, kCountVersions);
    db::Exec(*db, ctx, kAddHousehold);
    left_open_pool = db::NewPool(ctx, copy->URL());
    left_open = left_open_pool->Begin(ctx);
    // The uncommitted insert keeps a lock on households, which a TRUNCATE from another session
    // would wait for.
    db::Exec(*left_open, ctx, kAddHousehold);
  }
  {
    auto copy = PgTestDatabase::CreateMigrated(series);
    // Fatal, because the checks below say nothing about reuse if this is a different database.
    ASSERT_EQ(copy->Name(), first) << "the copy is kept for the next test";
    auto db = db::NewPool(ctx, copy->URL());
    EXPECT_EQ(db::One<int64_t>(*db, ctx, kCountHouseholds), 0);
    EXPECT_EQ(db::One<int64_t>(*db, ctx, kCountVersions), versions);
    EXPECT_ANY_THROW(db::One<int64_t>(*left_open, ctx, kCountHouseholds)) << "the session left open was ended";
    // Done last in this block, so the copy is given back with a changed schema and the third
    // request must get another one.
    db::Exec(*db, ctx, kAddColumn);
  }
  auto copy = PgTestDatabase::CreateMigrated(series);
  EXPECT_NE(copy->Name(), first) << "a copy whose schema changed is not reused";
  auto db = db::NewPool(ctx, copy->URL());
  // A new name alone would not show that the added column stayed out of the database the next test
  // gets.
  EXPECT_EQ(db::One<int64_t>(*db, ctx, kCountExtra), 0);
  EXPECT_EQ(db::One<int64_t>(*db, ctx, kCountDatabases, first), 0) << "and it was dropped";
}

}  // namespace
}  // namespace zorv::dbtest
