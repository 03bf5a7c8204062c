// Cost of the migration step of start-up: the whole series on a new
// database, and a run on a database that is already up to date (every later
// start). PostgreSQL cases need ZORV_TEST_DATABASE_URL (`make bench` runs
// under scripts/test-postgres).

#include <benchmark/benchmark.h>

#include "db/schematest/migrate.hpp"
#include "db/schematest/testdb.hpp"

namespace zorv::db::schematest {
namespace {

std::unique_ptr<TestDB> Open(EngineKind e) { return e == EngineKind::Postgres ? NewPostgresDB() : NewSQLiteDB(); }

void BM_MigrateNewDatabase(benchmark::State& state) {
  auto engine = static_cast<EngineKind>(state.range(0));
  if (engine == EngineKind::Postgres && PostgresURL().empty()) {
    state.SkipWithError("ZORV_TEST_DATABASE_URL is not set");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto db = Open(engine);
    state.ResumeTiming();
    Migrate(*db);
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
}

void BM_MigrateUpToDateDatabase(benchmark::State& state) {
  auto engine = static_cast<EngineKind>(state.range(0));
  if (engine == EngineKind::Postgres && PostgresURL().empty()) {
    state.SkipWithError("ZORV_TEST_DATABASE_URL is not set");
    return;
  }
  auto db = Open(engine);
  Migrate(*db);
  for (auto _ : state) Migrate(*db);
}

BENCHMARK(BM_MigrateNewDatabase)
    ->Arg(static_cast<int>(EngineKind::Postgres))
    ->Arg(static_cast<int>(EngineKind::SQLite))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_MigrateUpToDateDatabase)
    ->Arg(static_cast<int>(EngineKind::Postgres))
    ->Arg(static_cast<int>(EngineKind::SQLite))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace zorv::db::schematest
