// The account list of a book with 100 000 transactions (balances and
// deletability included), beside the plain SQL sum of the same transactions
// by account, on each engine. The gap between the two is what the list adds
// to the sum itself. PostgreSQL cases need ZORV_TEST_DATABASE_URL (`make
// bench` runs under scripts/test-postgres).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "db/core/query.hpp"
#include "db/engine/engine.hpp"
#include "db/testing/benchdb.hpp"
#include "internal/accounts/repository.hpp"

namespace zorv::accounts {
namespace {

constexpr int kTransactions = 100'000;
constexpr int kAccounts = 20;
constexpr std::string_view kBook = "00000000-0000-4000-b000-000000000001";

// A book of kAccounts accounts sharing kTransactions transactions, each split
// whole to an envelope: every hundredth to an envelope of the user's (so one
// account cannot be deleted), the rest to Income.
struct BenchBook : benchdb::Scratch {
  std::unique_ptr<Repository> repo;
};

using benchdb::Run;

// The rows of the book; `id(prefix, n)` is the engine's expression for a
// UUID made of a fixed prefix and the number n.
void Fill(db::Database& db, const std::string& numbers, std::string (*id)(std::string_view, std::string_view)) {
  const std::string book = "'" + std::string(kBook) + "'";
  Run(db, "INSERT INTO households (id, name) VALUES ('00000000-0000-4000-b000-000000000002', 'Home')");
  Run(db, "INSERT INTO books (id, household_id, name) VALUES (" + book +
              ", '00000000-0000-4000-b000-000000000002', 'Main')");
  Run(db, "INSERT INTO envelopes (id, book_id, name, system_kind) VALUES ('00000000-0000-4000-b000-000000000003', " +
              book + ", 'Income', 'income')");
  Run(db, "INSERT INTO envelopes (id, book_id, name) VALUES ('00000000-0000-4000-b000-000000000004', " + book +
              ", 'Groceries')");
  Run(db, "INSERT INTO accounts (id, book_id, name, type) SELECT " + id("00000000-0000-4000-a000-", "i") + ", " + book +
              ", 'Account ' || i, 'checking' FROM (" + numbers + ") AS n WHERE i <= " + std::to_string(kAccounts));
  Run(db, "INSERT INTO transactions (id, book_id, account_id, date, amount_cents) SELECT " +
              id("00000000-0000-4000-8000-", "i") + ", " + book + ", " +
              id("00000000-0000-4000-a000-", "1 + i % " + std::to_string(kAccounts)) +
              ", '2026-01-05', (i % 1000) - 500 FROM (" + numbers + ") AS n");
  Run(db, "INSERT INTO transaction_envelope_allocations (id, transaction_id, envelope_id, amount_cents) SELECT " +
              id("00000000-0000-4000-9000-", "i") + ", " + id("00000000-0000-4000-8000-", "i") + ", " +
              id("00000000-0000-4000-b000-", "CASE WHEN i % 100 = 0 THEN 4 ELSE 3 END") + ", (i % 1000) - 500 FROM (" +
              numbers + ") AS n");
}

BenchBook& SQLiteBook() {
  static const std::unique_ptr<BenchBook> b = [] {
    auto out = std::make_unique<BenchBook>();
    out->OpenSQLite("accounts");
    Fill(*out->db, benchdb::SQLiteNumbers(kTransactions), benchdb::SQLiteID);
    out->repo = NewRepository(*out->db);
    return out;
  }();
  return *b;
}

BenchBook& PgBook() {
  static const std::unique_ptr<BenchBook> b = [] {
    auto out = std::make_unique<BenchBook>();
    if (!out->OpenPostgres("accounts")) return out;
    Fill(*out->db, benchdb::PgNumbers(kTransactions), benchdb::PgID);
    Run(*out->db, "ANALYZE");
    out->repo = NewRepository(*out->db);
    return out;
  }();
  return *b;
}

void ListAccounts(benchmark::State& state, BenchBook& b) {
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  const auto book = platform::Uuid::Parse(kBook).value();
  const platform::Context ctx = platform::Context::Background();
  for (auto _ : state) {
    auto accounts = b.repo->List(ctx, book);
    if (accounts.size() != kAccounts) state.SkipWithError("the list lost accounts");
    benchmark::DoNotOptimize(accounts);
  }
  state.SetItemsProcessed(state.iterations() * kTransactions);
}

struct SumRow {
  platform::Uuid AccountID;
  int64_t BalanceCents = 0;
};
BOOST_DESCRIBE_STRUCT(SumRow, (), (AccountID, BalanceCents))

constexpr db::Statement kSQLiteSum{
    "-- name: RawBalanceSum :many\n"
    "SELECT account_id, SUM(amount_cents) AS balance_cents FROM transactions WHERE book_id = ? GROUP BY account_id\n"};
constexpr db::Statement kPgSum{
    "-- name: RawBalanceSum :many\n"
    "SELECT account_id, SUM(amount_cents)::bigint AS balance_cents FROM transactions WHERE book_id = $1 "
    "GROUP BY account_id\n"};

void RawSum(benchmark::State& state, BenchBook& b, const db::Statement& st) {
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  const auto book = platform::Uuid::Parse(kBook).value();
  const platform::Context ctx = platform::Context::Background();
  for (auto _ : state) {
    auto sums = db::Many<SumRow>(*b.db, ctx, st, book);
    if (sums.size() != kAccounts) state.SkipWithError("the sum lost accounts");
    benchmark::DoNotOptimize(sums);
  }
  state.SetItemsProcessed(state.iterations() * kTransactions);
}

void BM_SQLiteListAccounts(benchmark::State& state) { ListAccounts(state, SQLiteBook()); }
void BM_SQLiteRawBalanceSum(benchmark::State& state) { RawSum(state, SQLiteBook(), kSQLiteSum); }
void BM_PgListAccounts(benchmark::State& state) { ListAccounts(state, PgBook()); }
void BM_PgRawBalanceSum(benchmark::State& state) { RawSum(state, PgBook(), kPgSum); }
BENCHMARK(BM_SQLiteListAccounts)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SQLiteRawBalanceSum)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PgListAccounts)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PgRawBalanceSum)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zorv::accounts
