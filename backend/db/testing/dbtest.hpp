#pragma once
// Databases for tests, on both engines (library zorv_dbtest).
//
// A repository test runs each body on SQLite and on PostgreSQL, each time on
// a migrated database of its own (a copy of a template migrated once per
// run, so no test replays the series):
//
//   template <class E>
//   class AccountsRepositoryTest : public dbtest::EngineTest<E> {};
//   ZORV_ENGINE_TEST_SUITE(AccountsRepositoryTest);
//
//   TYPED_TEST(AccountsRepositoryTest, GetsWhatItCreated) {
//     auto repo = db::MakeRepository<accounts::RepositoryOf>(this->DB());
//     EXPECT_THAT([&] { repo->Get(this->ctx_, book, id); }, dbtest::ThrowsCode(accounts::ErrAccountNotFound));
//   }
//
// PostgreSQL tests read the cluster from ZORV_TEST_DATABASE_URL (set by
// scripts/test-postgres, which `make test` uses). Without it a PostgreSQL
// test is skipped, except under CI (ZORV_CI_REQUIRE_POSTGRES=1), where it
// fails.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "db/core/dbtx.hpp"
#include "db/core/embed.hpp"
#include "internal/platform/core/context.hpp"
#include "internal/platform/core/error.hpp"

namespace zorv::dbtest {

std::optional<std::string> TestPostgresURL();
bool PostgresRequired();

// `relative` taken from the folder of the running program (a test program
// finds the server it starts with BesideThisProgram(ZORV_SERVER_BIN)).
std::string BesideThisProgram(std::string_view relative);

// A loopback port for a server that a test starts on a port of its choosing:
// free now, and below the range the kernel hands out for port 0 and outgoing
// connections, so no other process of a busy run is given it meanwhile.
int FreeLoopbackPort();

// Where tests keep their files: a memory file system (/dev/shm) when it has
// room, so that SQLite's flushes to disk cost nothing on a busy disk; else the
// temporary directory. ZORV_TEST_SCRATCH_DIR names another place.
const std::filesystem::path& ScratchDirectory();

// A fresh directory under ScratchDirectory(), removed with everything in it when the object goes.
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

// A new database on the test cluster, dropped when the object goes.
class PgTestDatabase {
 public:
  // An empty database.
  static std::unique_ptr<PgTestDatabase> Create();
  // A copy of the template migrated with `scripts` (made on first use in the
  // run, shared by every test process). When the object goes, the copy is
  // emptied and kept for the process's next one instead of dropped, unless
  // its schema changed (then it is dropped); the kept ones are dropped when
  // the process exits.
  static std::unique_ptr<PgTestDatabase> CreateMigrated(std::span<const db::EmbeddedFile> scripts);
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
  std::string template_;  // set for a copy of a migrated template
};

// A PostgreSQL cluster of the test's own (scripts/test-postgres --start), for
// a test that stops or freezes the server, so it never touches the cluster
// the other tests share; stopped and removed when the object goes. Throws
// when it cannot start. Made in `parent` when given (a directory under
// /tmp: a small disk of the test's, say).
class OwnPgCluster {
 public:
  explicit OwnPgCluster(const std::string& parent = "");
  ~OwnPgCluster();
  OwnPgCluster(const OwnPgCluster&) = delete;
  OwnPgCluster& operator=(const OwnPgCluster&) = delete;

  // Its zorv_test database.
  [[nodiscard]] const std::string& URL() const { return url_; }
  // pg_ctl with the cluster's data directory and log: append "stop" or "start".
  [[nodiscard]] const std::string& PgCtl() const { return pg_ctl_; }
  [[nodiscard]] const std::string& DataDir() const { return data_; }

 private:
  std::string url_, pg_ctl_, data_;
};

// Stops a cluster's server (the postmaster and its backends) with SIGSTOP
// while the object lives, and lets it go on (SIGCONT) when it goes: a
// database that does not answer at all.
class FrozenPg {
 public:
  explicit FrozenPg(const OwnPgCluster& cluster);
  ~FrozenPg();
  FrozenPg(const FrozenPg&) = delete;
  FrozenPg& operator=(const FrozenPg&) = delete;

 private:
  std::vector<int> pids_;
};

// An SQLite file at `path` migrated with `scripts`: a copy of the template
// migrated once per run.
void CopyMigratedSQLite(std::span<const db::EmbeddedFile> scripts, const std::filesystem::path& path);
// The template file itself (never to be opened for writing).
std::filesystem::path MigratedSQLiteTemplate(std::span<const db::EmbeddedFile> scripts);
// The name of the template database migrated with `scripts` on the test
// cluster (made on first use in the run), for CREATE DATABASE ... TEMPLATE.
std::string MigratedPgTemplate(std::span<const db::EmbeddedFile> scripts);

// A migration series for each engine.
struct Series {
  std::span<const db::EmbeddedFile> postgres;
  std::span<const db::EmbeddedFile> sqlite;
};
// The server's own series (backend/migrations, backend/migrations_sqlite).
Series ServerSeries();

// A migrated database of its own for one test, on one engine.
class TestDatabase {
 public:
  // Throws when the engine is PostgreSQL and no test cluster is configured.
  static std::unique_ptr<TestDatabase> Create(db::Engine engine, const Series& series = ServerSeries());
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  [[nodiscard]] db::Engine GetEngine() const { return engine_; }
  // The handle the server would use (pool or SQLite database), opened on first use.
  db::Database& DB();
  // Another handle on the same database; PostgreSQL pool settings such as
  // "pool_max_conns=1" are added to its URL.
  [[nodiscard]] std::unique_ptr<db::Database> Open(std::string_view pool_params = "") const;
  // What the migration runner is given: the URL or the file path.
  [[nodiscard]] std::string Target() const;
  // The PostgreSQL database (null on SQLite).
  [[nodiscard]] const PgTestDatabase* Postgres() const { return pg_.get(); }

 private:
  explicit TestDatabase(db::Engine engine) : engine_(engine) {}
  db::Engine engine_;
  std::unique_ptr<PgTestDatabase> pg_;
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<db::Database> db_;
};

// The two engines as types, for typed tests.
struct SQLite {
  static constexpr db::Engine kEngine = db::Engine::SQLite;
};
struct Postgres {
  static constexpr db::Engine kEngine = db::Engine::Postgres;
};
using Engines = ::testing::Types<SQLite, Postgres>;
// Names the typed tests Suite/SQLite.Test and Suite/Postgres.Test.
struct EngineNames {
  template <class E>
  static std::string GetName(int) {
    return E::kEngine == db::Engine::Postgres ? "Postgres" : "SQLite";
  }
};

// A test run once per engine, each time on a migrated database of its own.
// Override Migrations() for another series than the server's.
template <class E>
class EngineTest : public ::testing::Test {
 protected:
  static constexpr db::Engine kEngine = E::kEngine;

  virtual Series Migrations() const { return ServerSeries(); }

  void SetUp() override {
    if constexpr (E::kEngine == db::Engine::Postgres) {
      if (!TestPostgresURL()) {
        if (PostgresRequired()) GTEST_FAIL() << "ZORV_TEST_DATABASE_URL is not set (run under scripts/test-postgres)";
        GTEST_SKIP() << "no PostgreSQL: ZORV_TEST_DATABASE_URL is not set";
      }
    }
    tdb_ = TestDatabase::Create(E::kEngine, Migrations());
  }
  void TearDown() override { tdb_.reset(); }

  db::Database& DB() { return tdb_->DB(); }

  platform::Context ctx_ = platform::Context::Background();
  std::unique_ptr<TestDatabase> tdb_;
};

// ---- matchers ----

// Matches a callable that throws a platform::Error carrying `code`:
//   EXPECT_THAT([&] { q.GetAccount(ctx, p); }, dbtest::ThrowsCode(db::ErrNoRows));
class ThrowsCodeMatcher {
 public:
  explicit ThrowsCodeMatcher(const platform::ErrorCode& code) : code_(&code) {}

  template <class F>
  bool MatchAndExplain(const F& fn, ::testing::MatchResultListener* listener) const {
    return MatchCall(&CallAt<F>, &fn, listener);
  }
  // The check itself, compiled once: `call(fn)` calls the callable.
  bool MatchCall(void (*call)(const void*), const void* fn, ::testing::MatchResultListener* listener) const;
  void DescribeTo(std::ostream* os) const;
  void DescribeNegationTo(std::ostream* os) const;

  template <class F>
  static void CallAt(const void* fn) {
    (*static_cast<const F*>(fn))();
  }

 private:
  const platform::ErrorCode* code_;
};

inline ::testing::PolymorphicMatcher<ThrowsCodeMatcher> ThrowsCode(const platform::ErrorCode& code) {
  return ::testing::MakePolymorphicMatcher(ThrowsCodeMatcher(code));
}

}  // namespace zorv::dbtest

// EXPECT_THAT(callable, dbtest::ThrowsCode(code)): GoogleMock would build a
// matcher for each lambda's own type, which made up half the compile time of
// the repository tests; this formatter hands the lambda to the one compiled
// check instead. The failure reads as GoogleMock's own.
template <>
class testing::internal::PredicateFormatterFromMatcher<
    ::testing::PolymorphicMatcher<::zorv::dbtest::ThrowsCodeMatcher>> {
 public:
  explicit PredicateFormatterFromMatcher(::testing::PolymorphicMatcher<::zorv::dbtest::ThrowsCodeMatcher> matcher)
      : matcher_(std::move(matcher)) {}

  template <class F>
  AssertionResult operator()(const char* value_text, const F& fn) const {
    return Check(value_text, &::zorv::dbtest::ThrowsCodeMatcher::CallAt<F>, &fn);
  }

 private:
  AssertionResult Check(const char* value_text, void (*call)(const void*), const void* fn) const;

  ::testing::PolymorphicMatcher<::zorv::dbtest::ThrowsCodeMatcher> matcher_;
};

// Declares a typed suite over dbtest::Engines (its fixture derives from dbtest::EngineTest<E>).
#define ZORV_ENGINE_TEST_SUITE(Fixture) TYPED_TEST_SUITE(Fixture, ::zorv::dbtest::Engines, ::zorv::dbtest::EngineNames)

#define ZORV_REQUIRE_POSTGRES()                                                                          \
  do {                                                                                                   \
    if (!::zorv::dbtest::TestPostgresURL()) {                                                            \
      if (::zorv::dbtest::PostgresRequired()) {                                                          \
        GTEST_FAIL() << "ZORV_TEST_DATABASE_URL is not set (run the tests under scripts/test-postgres)"; \
      }                                                                                                  \
      GTEST_SKIP() << "no PostgreSQL: ZORV_TEST_DATABASE_URL is not set";                                \
    }                                                                                                    \
  } while (0)
