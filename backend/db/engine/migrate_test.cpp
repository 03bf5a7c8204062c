// The migration runner and the start-up operations, on both engines.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "db/core/query.hpp"
#include "db/engine/engine.hpp"
#include "db/testing/dbtest.hpp"
#include "internal/platform/log/log.hpp"

namespace zorv::db {

using namespace platform;  // NOLINT: the tests use many of its names
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Plain SQL that both engines accept.
const db::EmbeddedFile k1{"00001_first.sql",
                          "-- zorv:up\nCREATE TABLE t1 (x integer);\n-- zorv:down\nDROP TABLE t1;\n"};
// There is no down section here, while k1 has one, so both script shapes go through the runner.
const db::EmbeddedFile k2{"00002_second.sql", "-- zorv:up\nCREATE TABLE t2 (x integer);\n"};
const db::EmbeddedFile k3{"00003_third.sql", "-- zorv:up\nCREATE TABLE t3 (x integer);\nINSERT INTO t3 VALUES (1);\n"};
// The first statement is valid and the second names a table that does not exist, so the script
// fails halfway. It shares its file name and version with k4, which lets a later run put k4 in its
// place.
const db::EmbeddedFile k4bad{"00004_fourth.sql",
                             "-- zorv:up\nCREATE TABLE t4 (x integer);\nINSERT INTO no_such_table VALUES (1);\n"};
const db::EmbeddedFile k4{"00004_fourth.sql", "-- zorv:up\nCREATE TABLE t4 (x integer);\n"};
const db::EmbeddedFile k5{"00005_fifth.sql", "-- zorv:up\nCREATE TABLE t5 (x integer);\n"};

// Engine policy for MigrationTest. It must offer the same members as SQLiteMigrations (kHasTable,
// Prepare, Run, Open), because the fixture calls them without knowing the engine. The two
// kHasTable queries differ in catalog and in placeholder style, $1 against ?.
struct PgMigrations {
  static constexpr db::Statement kHasTable{
      "-- name: HasTable :one\nSELECT count(*) FROM information_schema.tables WHERE table_name = $1\n"};
  std::unique_ptr<dbtest::PgTestDatabase> tdb;
  void Prepare() { tdb = dbtest::PgTestDatabase::Create(); }
  void Run(std::vector<db::EmbeddedFile> files) { RunMigrations(tdb->URL(), files); }
  std::unique_ptr<db::Database> Open() { return NewPool(Context::Background(), tdb->URL()); }
};

struct SQLiteMigrations {
  static constexpr db::Statement kHasTable{
      "-- name: HasTable :one\nSELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?\n"};
  // Owns the directory that Path() points into, so Prepare must run before Path, Run or Open.
  std::unique_ptr<dbtest::TempDir> dir;
  void Prepare() { dir = std::make_unique<dbtest::TempDir>(); }
  std::string Path() const { return (dir->Path() / "zorv.db").string(); }
  void Run(std::vector<db::EmbeddedFile> files) { RunSQLiteMigrations(Path(), files); }
  // Each call opens the same file again, so the tests read what a run left in the database and not
  // the state of the run's own connection.
  std::unique_ptr<db::Database> Open() { return NewSQLiteDB(Path()); }
};

template <class E>
class MigrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A compile-time branch, so the Postgres requirement is not applied to the SQLite
    // instantiation. It comes before Prepare, which creates the test database.
    if constexpr (std::is_same_v<E, PgMigrations>) {
      ZORV_REQUIRE_POSTGRES();
    }
    engine_.Prepare();
  }

  // Lists applied versions in the order their rows were recorded. The result starts with 0, a row
  // that belongs to none of the scripts, so expectations read 0, 1, 3 and so on.
  std::vector<int64_t> Versions() {
    constexpr db::Statement kVersions{
        "-- name: Versions :many\nSELECT version_id FROM zorv_schema_versions WHERE is_applied ORDER BY id\n"};
    auto db = engine_.Open();
    return db::Many<int64_t>(*db, Context::Background(), kVersions);
  }
  std::vector<std::string> Tables() {
    auto db = engine_.Open();
    std::vector<std::string> out;
    // The result follows this fixed list, not creation order, so ElementsAre can compare it
    // directly. A table missing from the list would go unnoticed.
    for (std::string t : {"t1", "t2", "t3", "t4", "t5"}) {
      if (db::One<int64_t>(*db, Context::Background(), E::kHasTable, t) > 0) out.push_back(t);
    }
    return out;
  }
  // An empty string means the run succeeded. Exceptions other than Error are not caught here and
  // fail the test.
  std::string RunError(std::vector<db::EmbeddedFile> files) {
    try {
      engine_.Run(std::move(files));
    } catch (const Error& e) {
      return e.Message();
    }
    return "";
  }

  E engine_;
};

class MigrationEngineNames {
 public:
  template <class T>
  static std::string GetName(int) {
    return std::is_same_v<T, PgMigrations> ? "Postgres" : "SQLite";
  }
};
using MigrationEngines = ::testing::Types<SQLiteMigrations, PgMigrations>;
TYPED_TEST_SUITE(MigrationTest, MigrationEngines, MigrationEngineNames);

TYPED_TEST(MigrationTest, AppliesPendingScriptsInOrderOnce) {
  std::ostringstream log;
  Logger saved = DefaultLogger();
  // The default logger is shared, so the saved one is put back before the local stream goes away.
  SetDefaultLogger(Logger(NewTextHandler(log)));
  this->engine_.Run({k3, k1});  // the order of the set does not matter
  this->engine_.Run({k1, k3});  // nothing left to run
  // Versions 1 and 3 are already recorded, so only k4 is left to run.
  this->engine_.Run({k1, k3, k4});
  SetDefaultLogger(saved);

  // Version 2 is absent because no script carries it: gaps in the numbering are accepted.
  EXPECT_THAT(this->Versions(), ElementsAre(0, 1, 3, 4));
  EXPECT_THAT(this->Tables(), ElementsAre("t1", "t3", "t4"));
  std::string out = log.str();
  EXPECT_THAT(out, HasSubstr("msg=\"OK   00001_first.sql ("));
  EXPECT_THAT(out, HasSubstr("script=00001_first.sql"));
  EXPECT_THAT(out, HasSubstr("script=00004_fourth.sql"));
  EXPECT_LT(out.find("00001_first.sql"), out.find("00003_third.sql"));
  EXPECT_THAT(out, HasSubstr("msg=\"no migrations to run\" version=3"));
  EXPECT_THAT(out, HasSubstr("version=4"));
}

TYPED_TEST(MigrationTest, RefusesScriptsMissingBelowTheCurrentVersion) {
  // Running 1 and 5 makes 5 the current version. Scripts 2 and 3 then turn up below it without
  // having been applied, and the run is refused.
  this->engine_.Run({k1, k5});
  EXPECT_EQ(this->RunError({k1, k2, k3, k5}),
            "run migrations: error: found 2 missing migrations before current version 5:\n"
            "\tversion 2: 00002_second.sql\n"
            "\tversion 3: 00003_third.sql");
  // The refusal comes before any script runs, so neither t2 nor t3 exists.
  EXPECT_THAT(this->Versions(), ElementsAre(0, 1, 5));
  EXPECT_THAT(this->Tables(), ElementsAre("t1", "t5"));
}

TYPED_TEST(MigrationTest, FailingScriptLeavesEarlierOnesApplied) {
  // k5 sits after the failing script to show that the run stops there: version 5 is not recorded
  // and t5 is not created.
  std::string err = this->RunError({k1, k3, k4bad, k5});
  EXPECT_THAT(err,
              StartsWith("run migrations: 00004_fourth.sql: statement \"INSERT INTO no_such_table VALUES (1);\": "));
  EXPECT_THAT(err, HasSubstr("no_such_table"));
  EXPECT_THAT(this->Versions(), ElementsAre(0, 1, 3));
  EXPECT_THAT(this->Tables(), ElementsAre("t1", "t3"));  // t4 rolled back with its script

  // The next start retries from the failed script.
  this->engine_.Run({k1, k3, k4, k5});
  EXPECT_THAT(this->Versions(), ElementsAre(0, 1, 3, 4, 5));
}

TYPED_TEST(MigrationTest, AcceptsADatabaseNewerThanTheSeries) {
  this->engine_.Run({k1, k3});
  // The database is at version 3 while the set ends at 1, or is empty in the next call. Both runs
  // succeed and leave the recorded versions alone.
  EXPECT_EQ(this->RunError({k1}), "");
  EXPECT_EQ(this->RunError({}), "");
  EXPECT_THAT(this->Versions(), ElementsAre(0, 1, 3));
}

TYPED_TEST(MigrationTest, RefusesABadScriptSetBeforeRunning) {
  db::EmbeddedFile bad{"7_bad.sql", "-- zorv:up\nCREATE TABLE t2 (x integer);\n"};
  EXPECT_THAT(this->RunError({k1, bad}), HasSubstr("want NNNNN_slug.sql"));
  // Even t1 is absent, although k1 is valid and sorts first, so the names of the whole set are
  // checked before anything is executed.
  EXPECT_THAT(this->Tables(), ElementsAre());
}

// ---- start-up operations ----

TEST(OpenDatabase, SQLiteCreatesItsDirectoryAndLogs) {
  dbtest::TempDir dir;
  std::ostringstream log;
  Logger saved = DefaultLogger();
  SetDefaultLogger(Logger(NewTextHandler(log)));
  DatabaseSettings s;
  s.engine = "sqlite";
  s.sqlite_path = (dir.Path() / "a" / "b" / "zorv.db").string();
  // The span only refers to k1, which has static storage and so outlives the settings.
  s.sqlite_scripts = std::span<const db::EmbeddedFile>(&k1, 1);
  // With no umask the directories show exactly the mode they were made with.
  mode_t old_mask = ::umask(0);
  auto db = OpenDatabase(Context::Background(), s);
  ::umask(old_mask);
  SetDefaultLogger(saved);
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.Path() / "a" / "b" / "zorv.db"));
  for (const auto& d : {dir.Path() / "a", dir.Path() / "a" / "b"}) {
    // With a common umask of 022, a directory made with 0777 would also end up as 0755 and the
    // check would pass wrongly. With the mask at 0 it would show as 0777.
    EXPECT_EQ(std::filesystem::status(d).permissions(), static_cast<std::filesystem::perms>(0755)) << d;
  }
  constexpr db::Statement kHasT1{
      "-- name: HasT1 :one\nSELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 't1'\n"};
  EXPECT_EQ(db::One<int64_t>(*db, Context::Background(), kHasT1), 1);
  // The log line carries only the file name, not the a/b directories before it.
  EXPECT_THAT(log.str(), HasSubstr("msg=\"running migrations\" engine=sqlite file=zorv.db"));
  db->Ping(Context::Background());
}

TEST(OpenDatabase, ErrorTexts) {
  dbtest::TempDir dir;
  // The temporary stream closes at the end of this statement, leaving a regular file. Cases that
  // use it as a parent directory fail because mkdir cannot create anything beneath a file.
  std::ofstream(dir.Path() / "file") << "x";
  auto err = [](auto fn) -> std::string {
    try {
      fn();
    } catch (const Error& e) {
      return e.Message();
    }
    return "";
  };
  struct Case {
    std::function<void()> run;
    std::string prefix;
  } cases[] = {
      {[] {
         DatabaseSettings s;
         s.engine = "mysql";
         OpenDatabase(Context::Background(), s);
       },
       "unknown DB engine \"mysql\""},
      {[&] { NewSQLiteDB((dir.Path() / "file" / "sub" / "zorv.db").string()); },
       "create sqlite data directory: mkdir "},
      {[&] { RunSQLiteMigrations((dir.Path() / "file" / "zorv.db").string(), {}); },
       "create sqlite data directory: mkdir "},
      {[&] { RunSQLiteMigrations(dir.Path().string(), {}); }, "run migrations: "},  // a directory, not a file
      {[&] { NewSQLiteDB(dir.Path().string()); }, "ping sqlite database: "},
      {[] { RunMigrations("postgres://zorv@127.0.0.1:1/x?connect_timeout=2", {}); }, "run migrations: "},
      // A connection string the client cannot use fails the run, as an unreachable server does.
      {[] { RunMigrations("postgres://h/db?pool_max_conns=x", {}); },
       "run migrations: invalid value for pool_max_conns"},
      {[] { RunMigrations("host=h dbname='open", {}); }, "run migrations: unterminated quoted string"},
      {[] { NewPool(Context::Background(), "postgres://h/db?pool_size=3"); }, "create pool: unknown pool parameter"},
      {[] { NewPool(Context::Background(), "postgres://zorv@127.0.0.1:1/x?connect_timeout=2"); }, "ping database: "},
  };
  // Only the start of each message is compared, as what follows can vary with the system or the
  // temporary path. A case that throws nothing yields an empty string, which matches none of the
  // prefixes and so fails.
  for (const auto& c : cases) EXPECT_THAT(err(c.run), StartsWith(c.prefix));
}

}  // namespace
}  // namespace zorv::db
