// The envelope list of a book with 100 000 split transactions and 2 000
// transfers (balances and emptiness included), beside the same balances
// summed envelope by envelope in one statement; and one transfer between
// envelopes (locked source, balance check, insert) on that book. PostgreSQL
// cases need ZORV_TEST_DATABASE_URL (`make bench` runs under
// scripts/test-postgres).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "db/core/query.hpp"
#include "db/engine/engine.hpp"
#include "db/testing/benchdb.hpp"
#include "internal/envelopes/repository.hpp"

namespace zorv::envelopes {
namespace {

// Also the length of the number series behind the inserts, and the item count per iteration in the
// two balance benchmarks.
constexpr int kTransactions = 100'000;
// Used as a modulus when the splits are spread, and as the row count that the benchmarks expect
// back.
constexpr int kEnvelopes = 60;
constexpr int kTransfers = 2'000;
constexpr std::string_view kBook = "00000000-0000-4000-b000-000000000001";
// Envelope n (1..kEnvelopes) is 00000000-0000-4000-a000-<n in 12 hex digits>; envelope 1 is Income.
constexpr std::string_view kIncome = "00000000-0000-4000-a000-000000000001";
// The other side of TransferAndBack; any envelope but Income would do.
constexpr std::string_view kSpare = "00000000-0000-4000-a000-000000000002";

// A scratch database with a repository on top. When PostgreSQL cannot be opened, repo stays null,
// so a benchmark must look at error before it uses repo. As a member of the derived struct, repo
// is destroyed before the database it was built on.
struct BenchBook : benchdb::Scratch {
  std::unique_ptr<Repository> repo;
};

using benchdb::Run;

// Half the splits go to Income, the rest across the other envelopes; the
// transfers move money from Income to the others.
void Fill(db::Database& db, const std::string& numbers, std::string (*id)(std::string_view, std::string_view)) {
  // Quoted here once, because the statements below are joined as SQL text and take no bound
  // parameters.
  const std::string book = "'" + std::string(kBook) + "'";
  // Even i gives 1, which is Income. Odd i gives 1 + i % 60, so 7 lands on envelope 8 and 61 on
  // envelope 2; an odd i never has remainder 0, so it never lands on Income.
  const std::string envelope =
      id("00000000-0000-4000-a000-", "CASE WHEN i % 2 = 0 THEN 1 ELSE 1 + i % " + std::to_string(kEnvelopes) + " END");
  // Rows go in parents first: household, book, account, envelopes, transactions, then the splits
  // and transfers that carry their ids.
  Run(db, "INSERT INTO households (id, name) VALUES ('00000000-0000-4000-b000-000000000002', 'Home')");
  Run(db, "INSERT INTO books (id, household_id, name) VALUES (" + book +
              ", '00000000-0000-4000-b000-000000000002', 'Main')");
  Run(db, "INSERT INTO accounts (id, book_id, name, type) VALUES ('00000000-0000-4000-b000-000000000003', " + book +
              ", 'Checking', 'checking')");
  // The number series is longer than needed and is cut at kEnvelopes. The CASE has no ELSE, so
  // system_kind is NULL for all but envelope 1.
  Run(db, "INSERT INTO envelopes (id, book_id, name, system_kind) SELECT " + id("00000000-0000-4000-a000-", "i") +
              ", " + book + ", 'Envelope ' || i, CASE WHEN i = 1 THEN 'income' END FROM (" + numbers +
              ") AS n WHERE i <= " + std::to_string(kEnvelopes));
  // Amounts run from 1000 to 1099 cents.
  Run(db, "INSERT INTO transactions (id, book_id, account_id, date, amount_cents) SELECT " +
              id("00000000-0000-4000-8000-", "i") + ", " + book +
              ", '00000000-0000-4000-b000-000000000003', '2026-01-05', 1000 + i % 100 FROM (" + numbers + ") AS n");
  // Transaction i gets one split with the same amount formula, so each transaction is fully
  // allocated.
  Run(db, "INSERT INTO transaction_envelope_allocations (id, transaction_id, envelope_id, amount_cents) SELECT " +
              id("00000000-0000-4000-9000-", "i") + ", " + id("00000000-0000-4000-8000-", "i") + ", " + envelope +
              ", 1000 + i % 100 FROM (" + numbers + ") AS n");
  // 2 + i % 59 stays within 2 to 60: i = 58 gives 60 and i = 59 gives 2. Source and target
  // therefore always differ. The transfers take 20 000 cents out of Income, far less than its 50
  // 000 splits of at least 1000 cents put in.
  Run(db, "INSERT INTO envelope_transfers (id, book_id, from_envelope_id, to_envelope_id, amount_cents, date) SELECT " +
              id("00000000-0000-4000-7000-", "i") + ", " + book + ", '" + std::string(kIncome) + "', " +
              id("00000000-0000-4000-a000-", "2 + i % " + std::to_string(kEnvelopes - 1)) +
              ", 10, '2026-01-06' FROM (" + numbers + ") AS n WHERE i <= " + std::to_string(kTransfers));
}

BenchBook& SQLiteBook() {
  // A function-local static is filled on the first call only. The SQLite benchmarks share this
  // book, including the rows that the transfer benchmark adds.
  static const std::unique_ptr<BenchBook> b = [] {
    auto out = std::make_unique<BenchBook>();
    out->OpenSQLite("envelopes");
    Fill(*out->db, benchdb::SQLiteNumbers(kTransactions), benchdb::SQLiteID);
    out->repo = NewRepository(*out->db);
    return out;
  }();
  return *b;
}

BenchBook& PgBook() {
  static const std::unique_ptr<BenchBook> b = [] {
    auto out = std::make_unique<BenchBook>();
    // The book is returned without data or repository; the benchmarks then report its error and
    // skip.
    if (!out->OpenPostgres("envelopes")) return out;
    Fill(*out->db, benchdb::PgNumbers(kTransactions), benchdb::PgID);
    // Collects planner statistics right after the bulk load, so the measured plans do not depend
    // on when autovacuum gets to these tables.
    Run(*out->db, "ANALYZE");
    out->repo = NewRepository(*out->db);
    return out;
  }();
  return *b;
}

void ListEnvelopes(benchmark::State& state, BenchBook& b) {
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  // Parsed ahead of the loop, so that only the list call and its check are timed.
  const auto book = platform::Uuid::Parse(kBook).value();
  const platform::Context ctx = platform::Context::Background();
  for (auto _ : state) {
    auto envelopes = b.repo->List(ctx, book);
    if (envelopes.size() != kEnvelopes) state.SkipWithError("the list lost envelopes");
    // Keeps the compiler from dropping a result that nothing else uses.
    benchmark::DoNotOptimize(envelopes);
  }
  // Counts the book's transactions and not the envelopes returned; CorrelatedBalances does the
  // same, so the two rates can be compared directly.
  state.SetItemsProcessed(state.iterations() * kTransactions);
}

// One result row of the correlated statements below, which select the id and then balance_cents.
struct BalanceRow {
  platform::Uuid ID;
  int64_t BalanceCents = 0;
};
BOOST_DESCRIBE_STRUCT(BalanceRow, (), (ID, BalanceCents))

// The balances as four sums per envelope, each over its own rows.
constexpr db::Statement kSQLiteCorrelated{
    "-- name: CorrelatedBalances :many\n"
    "SELECT e.id, CAST("
    " COALESCE((SELECT SUM(a.amount_cents) FROM envelope_allocations a WHERE a.envelope_id = e.id), 0)"
    " + COALESCE((SELECT SUM(t.amount_cents) FROM transaction_envelope_allocations t WHERE t.envelope_id = e.id), 0)"
    " + COALESCE((SELECT SUM(x.amount_cents) FROM envelope_transfers x WHERE x.to_envelope_id = e.id), 0)"
    " - COALESCE((SELECT SUM(x.amount_cents) FROM envelope_transfers x WHERE x.from_envelope_id = e.id), 0)"
    " AS INTEGER) AS balance_cents FROM envelopes e WHERE e.book_id = ?\n"};
// The same sums in PostgreSQL's dialect. SUM over bigint yields numeric there, hence the cast.
// Each COALESCE turns the NULL that SUM gives for no rows into 0; without it, one missing kind of
// row would make the whole balance NULL.
constexpr db::Statement kPgCorrelated{
    "-- name: CorrelatedBalances :many\n"
    "SELECT e.id, ("
    " COALESCE((SELECT SUM(a.amount_cents) FROM envelope_allocations a WHERE a.envelope_id = e.id), 0)"
    " + COALESCE((SELECT SUM(t.amount_cents) FROM transaction_envelope_allocations t WHERE t.envelope_id = e.id), 0)"
    " + COALESCE((SELECT SUM(x.amount_cents) FROM envelope_transfers x WHERE x.to_envelope_id = e.id), 0)"
    " - COALESCE((SELECT SUM(x.amount_cents) FROM envelope_transfers x WHERE x.from_envelope_id = e.id), 0)"
    ")::bigint AS balance_cents FROM envelopes e WHERE e.book_id = $1\n"};

// Takes the statement as a parameter because the two databases differ in placeholder and cast; the
// rest of the measurement is the same.
void CorrelatedBalances(benchmark::State& state, BenchBook& b, const db::Statement& st) {
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  const auto book = platform::Uuid::Parse(kBook).value();
  const platform::Context ctx = platform::Context::Background();
  for (auto _ : state) {
    auto rows = db::Many<BalanceRow>(*b.db, ctx, st, book);
    if (rows.size() != kEnvelopes) state.SkipWithError("the sums lost envelopes");
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * kTransactions);
}

// One transfer of a cent out of Income (which holds half the splits) and back.
void TransferAndBack(benchmark::State& state, BenchBook& b) {
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  const auto book = platform::Uuid::Parse(kBook).value();
  const auto income = platform::Uuid::Parse(kIncome).value();
  const auto spare = platform::Uuid::Parse(kSpare).value();
  const auto date = platform::Date::Parse("2026-01-07").value();
  const platform::Context ctx = platform::Context::Background();
  for (auto _ : state) {
    // The cent goes out and comes back, so the balances are the same after each iteration. The
    // transfer rows remain, two per iteration, and the table grows during the run.
    b.repo->CreateEnvelopeTransfer(ctx, book, income, spare, 1, date, std::nullopt);
    b.repo->CreateEnvelopeTransfer(ctx, book, spare, income, 1, date, std::nullopt);
  }
  // Two transfers per iteration, so the rate is per single transfer.
  state.SetItemsProcessed(state.iterations() * 2);
}

void BM_SQLiteListEnvelopes(benchmark::State& state) { ListEnvelopes(state, SQLiteBook()); }
void BM_SQLiteCorrelatedBalances(benchmark::State& state) {
  CorrelatedBalances(state, SQLiteBook(), kSQLiteCorrelated);
}
void BM_SQLiteTransferAndBack(benchmark::State& state) { TransferAndBack(state, SQLiteBook()); }
void BM_PgListEnvelopes(benchmark::State& state) { ListEnvelopes(state, PgBook()); }
void BM_PgCorrelatedBalances(benchmark::State& state) { CorrelatedBalances(state, PgBook(), kPgCorrelated); }
void BM_PgTransferAndBack(benchmark::State& state) { TransferAndBack(state, PgBook()); }
// Wall time is measured because PostgreSQL does its work in a server process, whose CPU time does
// not count towards this one. Benchmarks run in the order of registration by default, so each
// database is listed and summed before the transfer benchmark adds rows to it.
BENCHMARK(BM_SQLiteListEnvelopes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SQLiteCorrelatedBalances)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SQLiteTransferAndBack)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PgListEnvelopes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PgCorrelatedBalances)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PgTransferAndBack)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zorv::envelopes
