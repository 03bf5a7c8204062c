// GET /api/accounts/{id} of a freshly imported account of 35 000 rows (every
// split in Income or Expense, as a statement file leaves them) beside the same
// answer for one of 100 rows, in a generated book that the two bring to
// 100 000 transactions, on each engine, over HTTP. The two are asked in turn
// in each iteration; `ratio` is large ÷ small, and the answer should cost the
// same whatever the account's size. PostgreSQL cases need
// ZORV_TEST_DATABASE_URL (`make bench` runs under scripts/test-postgres).

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "internal/ledger/bench_server.hpp"
#include "internal/ledger/generate.hpp"
#include "internal/platform/http/test_client.hpp"

namespace zorv::accounts {
namespace {

using ledger::Env;

constexpr int kLarge = 35'000;
constexpr int kSmall = 100;
constexpr std::string_view kLargeAccount = "0000000a-0000-4000-a000-000000000001";
constexpr std::string_view kSmallAccount = "0000000a-0000-4000-a000-000000000002";

// An account of `rows` transactions, each split whole to Income (a deposit)
// or Expense (a payment), as an import leaves them; `tag` (one hex digit)
// keeps the two accounts' row ids apart.
void Imported(Env& e, std::string_view account, int rows, char tag,
              std::string (*id)(std::string_view, std::string_view), const std::string& numbers) {
  const std::string book = "'" + e.book.Book.String() + "'";
  const std::string acc = "'" + std::string(account) + "'";
  const std::string txPrefix = std::string("0000000") + tag + "-0000-4000-8000-";
  const std::string splitPrefix = std::string("0000000") + tag + "-0000-4000-9000-";
  ledger::Exec(*e.db, "INSERT INTO accounts (id, book_id, name, type) VALUES (" + acc + ", " + book + ", 'Imported " +
                          std::to_string(rows) + "', 'checking')");
  // Amounts from -500 to 499 cents, none of them 0.
  const std::string amount = "(CASE WHEN i % 1000 = 500 THEN 1 ELSE (i % 1000) - 500 END)";
  ledger::Exec(*e.db, "INSERT INTO transactions (id, book_id, account_id, date, payee, amount_cents, status) SELECT " +
                          id(txPrefix, "i") + ", " + book + ", " + acc + ", '2024-06-01', 'Payee ' || (i % 300), " +
                          amount + ", 'cleared' FROM (" + numbers + ") AS n");
  ledger::Exec(*e.db,
               "INSERT INTO transaction_envelope_allocations (id, transaction_id, envelope_id, amount_cents) "
               "SELECT " +
                   id(splitPrefix, "i") + ", " + id(txPrefix, "i") +
                   ", (SELECT e.id FROM envelopes e WHERE e.book_id = " + book + " AND e.system_kind = CASE WHEN " +
                   amount + " > 0 THEN 'income' ELSE 'expense' END), " + amount + " FROM (" + numbers + ") AS n");
}

void Fill(Env& e, std::string (*id)(std::string_view, std::string_view), std::string (*numbers)(int)) {
  e.book = ledger::GenerateBook(*e.db, platform::Context::Background(),
                                ledger::BookShape{.Transactions = 100'000 - kLarge - kSmall});
  Imported(e, kLargeAccount, kLarge, 'a', id, numbers(kLarge));
  Imported(e, kSmallAccount, kSmall, 'b', id, numbers(kSmall));
  ledger::Exec(*e.db, "ANALYZE");
}

Env& SQLiteEnv() {
  static const std::unique_ptr<Env> e = [] {
    auto out = std::make_unique<Env>();
    out->OpenSQLite("account_answers");
    Fill(*out, benchdb::SQLiteID, benchdb::SQLiteNumbers);
    ledger::Serve(*out, config::Engine::SQLite, out->target);
    return out;
  }();
  return *e;
}

Env& PgEnv() {
  static const std::unique_ptr<Env> e = [] {
    auto out = std::make_unique<Env>();
    out->engine = db::Engine::Postgres;
    if (!out->OpenPostgres("account_answers")) return out;
    Fill(*out, benchdb::PgID, benchdb::PgNumbers);
    ledger::Serve(*out, config::Engine::Postgres, out->target);
    return out;
  }();
  return *e;
}

void LargeBesideSmall(benchmark::State& state, Env& e) {
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  using Clock = std::chrono::steady_clock;
  platform::testing::Client c(e.port);
  const std::string large = "/api/accounts/" + std::string(kLargeAccount);
  const std::string small = "/api/accounts/" + std::string(kSmallAccount);
  std::chrono::duration<double> largeTime{0}, smallTime{0};
  int64_t n = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (!ledger::Get200(state, e, c, large)) return;
    auto t1 = Clock::now();
    if (!ledger::Get200(state, e, c, small)) return;
    auto t2 = Clock::now();
    largeTime += t1 - t0;
    smallTime += t2 - t1;
    ++n;
  }
  if (n == 0) return;
  state.counters["large_us"] = largeTime.count() * 1e6 / static_cast<double>(n);
  state.counters["small_us"] = smallTime.count() * 1e6 / static_cast<double>(n);
  state.counters["ratio"] = largeTime.count() / smallTime.count();
}

void BM_SQLiteGetImportedAccount(benchmark::State& s) { LargeBesideSmall(s, SQLiteEnv()); }
void BM_PgGetImportedAccount(benchmark::State& s) { LargeBesideSmall(s, PgEnv()); }
BENCHMARK(BM_SQLiteGetImportedAccount)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PgGetImportedAccount)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace zorv::accounts
