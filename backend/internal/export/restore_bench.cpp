// How the restore of a backup document grows with the book: generated books
// of 10 000, 20 000 and 40 000 transactions, each exported and imported again
// through the assembled server (POST /books/import until the job has ended),
// beside a raw insert of a book of the same shape into the same database
// (the reference, in the same run). Both engines; the table at the end gives
// each size's times, the growth from 10 000 to 40 000 on each engine and
// PostgreSQL beside SQLite at 40 000.
// PostgreSQL cases need ZORV_TEST_DATABASE_URL (`make bench` runs under
// scripts/test-postgres).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <utility>

#include "internal/ledger/bench_server.hpp"

namespace zorv::export_ {
namespace {

using ledger::Env;
using Clock = std::chrono::steady_clock;

constexpr int kSizes[] = {10000, 20000, 40000};

struct Timing {
  double restore_s = 0;
  double reference_s = 0;
};
// (engine name, size) → the times measured.
std::map<std::pair<std::string, int>, Timing>& Results() {
  static std::map<std::pair<std::string, int>, Timing> r;
  return r;
}

ledger::BookShape Shape(int transactions, uint64_t seed) {
  ledger::BookShape s;
  s.Seed = seed;
  s.Transactions = transactions;
  // The generated book's years and reconciled months stay those of the large
  // book; its accounts too, so only the number of rows changes.
  return s;
}

void Restore(benchmark::State& state, db::Engine engine) {
  const int size = static_cast<int>(state.range(0));
  const bool sqlite = engine == db::Engine::SQLite;
  const std::string name = sqlite ? "SQLite" : "PostgreSQL";
  Env e;
  e.engine = engine;
  const std::string dbName = "restore" + std::to_string(size);
  if (sqlite ? !e.OpenSQLite(dbName) : !e.OpenPostgres(dbName)) return state.SkipWithError(e.error.c_str());
  const platform::Context ctx = platform::Context::Background();
  e.book = ledger::GenerateBook(*e.db, ctx, Shape(size, 1));
  ledger::Exec(*e.db, "UPDATE users SET role = 'admin' WHERE id = '" + e.book.User.String() + "'");
  ledger::Exec(*e.db, "ANALYZE");
  ledger::Serve(e, sqlite ? config::Engine::SQLite : config::Engine::Postgres, e.target);
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  platform::testing::Client c(e.port);
  auto fail = [&](const std::string& what) { state.SkipWithError(what.c_str()); };

  auto exported = ledger::Call(e, c, "GET", "/api/settings/export");
  if (exported.status != 200) return fail("export answered " + std::to_string(exported.status));
  const std::string body = "{\"data\":" + exported.body + "}";
  exported.body.clear();

  std::chrono::duration<double> restore{0}, reference{0};
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (const std::string failed = ledger::ImportBook(e, c, body); !failed.empty()) return fail(failed);
    auto t1 = Clock::now();
    (void)ledger::GenerateBook(*e.db, ctx, Shape(size, 2));
    auto t2 = Clock::now();
    restore += t1 - t0;
    reference += t2 - t1;
  }
  Timing& t = Results()[{name, size}];
  t.restore_s = restore.count() / static_cast<double>(state.iterations());
  t.reference_s = reference.count() / static_cast<double>(state.iterations());
  state.counters["restore_s"] = t.restore_s;
  state.counters["reference_s"] = t.reference_s;
  state.counters["ratio"] = t.restore_s / t.reference_s;
}

// The table of every case measured so far, with the growth and engine ratios.
void Summary(benchmark::State& state) {
  for (auto _ : state) {
  }
  std::printf("\nrestore of a backup document    restore s  reference s  restore/reference\n");
  for (const auto& [key, t] : Results()) {
    std::printf("  %-10s %6d transactions  %8.2f  %11.2f  %17.2f\n", key.first.c_str(), key.second, t.restore_s,
                t.reference_s, t.restore_s / t.reference_s);
  }
  auto at = [](const std::string& engine, int size) {
    auto it = Results().find({engine, size});
    return it == Results().end() ? 0.0 : it->second.restore_s;
  };
  for (const char* engine : {"SQLite", "PostgreSQL"}) {
    if (at(engine, 10000) > 0 && at(engine, 40000) > 0) {
      std::printf("  %-10s 40 000 / 10 000: %.2f\n", engine, at(engine, 40000) / at(engine, 10000));
    }
  }
  if (at("SQLite", 40000) > 0 && at("PostgreSQL", 40000) > 0) {
    std::printf("  PostgreSQL / SQLite at 40 000: %.2f\n", at("PostgreSQL", 40000) / at("SQLite", 40000));
  }
  std::fflush(stdout);
}

void BM_SQLiteRestore(benchmark::State& s) { Restore(s, db::Engine::SQLite); }
void BM_PgRestore(benchmark::State& s) { Restore(s, db::Engine::Postgres); }
BENCHMARK(BM_SQLiteRestore)->Arg(kSizes[0])->Arg(kSizes[1])->Arg(kSizes[2])->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_PgRestore)->Arg(kSizes[0])->Arg(kSizes[1])->Arg(kSizes[2])->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(Summary)->Iterations(1);

}  // namespace
}  // namespace zorv::export_
