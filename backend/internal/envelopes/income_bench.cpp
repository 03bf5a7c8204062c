// Moves out of Income on a small book and on a book of 100 000 transactions,
// each engine: one stuff-from-income (the walk over Income's oldest splits
// with the balances it reads), one envelope's balance, and an auto-fill apply
// of 1 000 and of 5 000 fills (one transfer out of Income per fill; the
// counter us_per_fill is the apply's time over its fills). The large book is
// shaped like ten years of a household that never budgeted: a tenth of its
// transactions are income whose splits still sit in Income, the rest
// expenses over the user's envelopes, and 10 000 earlier transfers out of
// Income. Both books have their planner statistics taken as the server
// takes them. PostgreSQL cases need ZORV_TEST_DATABASE_URL (`make bench`
// runs under scripts/test-postgres).

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "db/core/query.hpp"
#include "db/core/statistics.hpp"
#include "db/core/tx.hpp"
#include "db/testing/benchdb.hpp"
#include "internal/accounts/service.hpp"
#include "internal/budgets/service.hpp"
#include "internal/envelopes/service.hpp"

namespace zorv::envelopes {
namespace {

constexpr int kLargeTransactions = 100'000;
constexpr int kSmallTransactions = 100;
constexpr int kEarlierTransfers = 10'000;
constexpr int kEnvelopes = 60;  // envelope 1 is Income, 2 Expense; lines fill 3 .. 52
constexpr int kLines = 50;
constexpr std::string_view kBook = "00000000-0000-4000-b000-000000000001";
constexpr std::string_view kIncome = "00000000-0000-4000-a000-000000000001";
constexpr std::string_view kTarget = "00000000-0000-4000-a000-000000000035";  // a user's envelope, no line
constexpr std::string_view kToday = "2026-01-15";
constexpr std::string_view kAutoFillNote = "Auto-fill from budget";

struct BenchBook : benchdb::Scratch {
  std::unique_ptr<accounts::Service> accounts;
  std::unique_ptr<Service> envelopes;
  std::unique_ptr<budgets::Service> budgets;
};

using benchdb::Run;

// The book in bulk inserts, one database transaction: n transactions over
// ten years, every tenth an income of some 200 000 in Income (the oldest
// first by date), the others expenses over the user's envelopes; the
// earlier transfers (large book) go out of Income into envelopes without
// lines, so that they fund none of the fills.
void Fill(db::Database& db, int transactions, int transfers, const std::string& numbers,
          std::string (*id)(std::string_view, std::string_view), std::string_view day) {
  const std::string book = "'" + std::string(kBook) + "'";
  auto tx = db.Begin(platform::Context::Background());
  Run(*tx, "INSERT INTO households (id, name) VALUES ('00000000-0000-4000-b000-000000000002', 'Home')");
  Run(*tx, "INSERT INTO books (id, household_id, name) VALUES (" + book +
               ", '00000000-0000-4000-b000-000000000002', 'Main')");
  Run(*tx, "INSERT INTO accounts (id, book_id, name, type) VALUES ('00000000-0000-4000-b000-000000000003', " + book +
               ", 'Checking', 'checking')");
  Run(*tx, "INSERT INTO envelopes (id, book_id, name, system_kind) SELECT " + id("00000000-0000-4000-a000-", "i") +
               ", " + book + ", 'Envelope ' || i, CASE WHEN i = 1 THEN 'income' WHEN i = 2 THEN 'expense' END FROM (" +
               numbers + ") AS n WHERE i <= " + std::to_string(kEnvelopes));
  const std::string amount = "CASE WHEN i % 10 = 0 THEN 20000000 + i % 300000 ELSE -(100 + i % 9000) END";
  Run(*tx, "INSERT INTO transactions (id, book_id, account_id, date, amount_cents) SELECT " +
               id("00000000-0000-4000-8000-", "i") + ", " + book + ", '00000000-0000-4000-b000-000000000003', " +
               std::string(day) + ", " + amount + " FROM (" + numbers +
               ") AS n WHERE i <= " + std::to_string(transactions));
  Run(*tx, "INSERT INTO transaction_envelope_allocations (id, transaction_id, envelope_id, amount_cents) SELECT " +
               id("00000000-0000-4000-9000-", "i") + ", " + id("00000000-0000-4000-8000-", "i") + ", " +
               id("00000000-0000-4000-a000-",
                  "CASE WHEN i % 10 = 0 THEN 1 ELSE 2 + i % " + std::to_string(kEnvelopes - 1) + " END") +
               ", " + amount + " FROM (" + numbers + ") AS n WHERE i <= " + std::to_string(transactions));
  if (transfers > 0) {
    Run(*tx,
        "INSERT INTO envelope_transfers (id, book_id, from_envelope_id, to_envelope_id, amount_cents, date) SELECT " +
            id("00000000-0000-4000-7000-", "i") + ", " + book + ", '" + std::string(kIncome) + "', " +
            id("00000000-0000-4000-a000-",
               std::to_string(kLines + 3) + " + i % " + std::to_string(kEnvelopes - kLines - 2)) +
            ", 100, '2024-01-01' FROM (" + numbers + ") AS n WHERE i <= " + std::to_string(transfers));
  }
  // The lines: one daily fill of a dollar each into envelopes 3 .. 52.
  Run(*tx,
      "INSERT INTO budget_line_items (id, book_id, envelope_id, amount_cents, period_value, period_unit, "
      "start_date, sort_order) SELECT " +
          id("00000000-0000-4000-6000-", "i") + ", " + book + ", " + id("00000000-0000-4000-a000-", "2 + i") +
          ", -100, 1, 'day', '2026-01-01', i FROM (" + numbers + ") AS n WHERE i <= " + std::to_string(kLines));
  tx->Commit();
  db::KeepPlannerStatistics(db, platform::Context::Background());
}

void Assemble(BenchBook& b) {
  b.accounts = std::make_unique<accounts::Service>(accounts::NewRepository(*b.db));
  b.envelopes = std::make_unique<Service>(NewRepository(*b.db), *b.accounts);
  const Date today = Date::Parse(kToday).value();
  b.budgets =
      std::make_unique<budgets::Service>(budgets::NewRepository(*b.db), *b.envelopes, [today] { return today; });
}

enum class Size { kSmall, kLarge };

template <bool kPostgres, Size kSize>
BenchBook& Book() {
  static const std::unique_ptr<BenchBook> b = [] {
    auto out = std::make_unique<BenchBook>();
    const std::string name = kSize == Size::kLarge ? "income_large" : "income_small";
    const int transactions = kSize == Size::kLarge ? kLargeTransactions : kSmallTransactions;
    const int transfers = kSize == Size::kLarge ? kEarlierTransfers : 0;
    if (kPostgres) {
      if (!out->OpenPostgres(name)) return out;
      Fill(*out->db, transactions, transfers, benchdb::PgNumbers(transactions), benchdb::PgID,
           "DATE '2016-01-01' + (i * 3652 / " + std::to_string(transactions) + ")");
    } else {
      if (!out->OpenSQLite(name)) return out;
      Fill(*out->db, transactions, transfers, benchdb::SQLiteNumbers(transactions), benchdb::SQLiteID,
           "date('2016-01-01', '+' || (i * 3652 / " + std::to_string(transactions) + ") || ' days')");
    }
    Assemble(*out);
    return out;
  }();
  return *b;
}

const Uuid kBookID = Uuid::Parse(kBook).value();

// Stuffs $12.34 from Income into an envelope: Income's oldest split is cut
// (or, once it is spent, moved whole and the next one cut).
void StuffFromIncome(benchmark::State& state, BenchBook& b) {
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  const auto target = Uuid::Parse(kTarget).value();
  const Context ctx = Context::Background();
  for (auto _ : state) {
    const ZeroResult r = b.envelopes->StuffFromIncome(ctx, kBookID, target, 1234);
    if (r.reassigned < 1) state.SkipWithError("nothing moved");
    benchmark::DoNotOptimize(r);
  }
}

void EnvelopeBalance(benchmark::State& state, BenchBook& b) {
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  const auto income = Uuid::Parse(kIncome).value();
  const Context ctx = Context::Background();
  for (auto _ : state) {
    const Envelope e = b.envelopes->Get(ctx, kBookID, income);
    benchmark::DoNotOptimize(e);
  }
}

// One apply of range(0) fills: 50 daily lines started range(0) / 50 days
// before the end of the month. The fills of the run before are taken back
// (their transfers deleted) outside the timing.
void AutoFillApply(benchmark::State& state, BenchBook& b) {
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  const Context ctx = Context::Background();
  const int fills = static_cast<int>(state.range(0));
  const Date end = Date::Parse("2026-01-31").value();
  const std::string start = end.AddDays(1 - fills / kLines).String();
  Run(*b.db, "UPDATE budget_line_items SET start_date = '" + start + "'");
  int64_t applied = 0;
  std::chrono::steady_clock::duration spent{};
  for (auto _ : state) {
    state.PauseTiming();
    Run(*b.db, "DELETE FROM envelope_transfers WHERE note = '" + std::string(kAutoFillNote) + "'");
    state.ResumeTiming();
    const auto began = std::chrono::steady_clock::now();
    const budgets::AutoFillPlan plan = b.budgets->ApplyAutoFill(ctx, kBookID, std::nullopt, std::nullopt);
    spent += std::chrono::steady_clock::now() - began;
    applied = plan.Entries ? static_cast<int64_t>(plan.Entries->size()) : 0;
    if (applied != fills) state.SkipWithError(("applied " + std::to_string(applied) + " fills").c_str());
  }
  state.counters["fills"] = static_cast<double>(applied);
  state.counters["us_per_fill"] =
      std::chrono::duration<double, std::micro>(spent).count() / static_cast<double>(state.iterations() * fills);
}

BenchBook& SQLiteSmall() { return Book<false, Size::kSmall>(); }
BenchBook& SQLiteLarge() { return Book<false, Size::kLarge>(); }
BenchBook& PgSmall() { return Book<true, Size::kSmall>(); }
BenchBook& PgLarge() { return Book<true, Size::kLarge>(); }

void BM_SQLiteStuffFromIncomeSmallBook(benchmark::State& s) { StuffFromIncome(s, SQLiteSmall()); }
void BM_SQLiteStuffFromIncome100kBook(benchmark::State& s) { StuffFromIncome(s, SQLiteLarge()); }
void BM_SQLiteIncomeBalanceSmallBook(benchmark::State& s) { EnvelopeBalance(s, SQLiteSmall()); }
void BM_SQLiteIncomeBalance100kBook(benchmark::State& s) { EnvelopeBalance(s, SQLiteLarge()); }
void BM_SQLiteAutoFillApplySmallBook(benchmark::State& s) { AutoFillApply(s, SQLiteSmall()); }
void BM_SQLiteAutoFillApply100kBook(benchmark::State& s) { AutoFillApply(s, SQLiteLarge()); }
void BM_PgStuffFromIncomeSmallBook(benchmark::State& s) { StuffFromIncome(s, PgSmall()); }
void BM_PgStuffFromIncome100kBook(benchmark::State& s) { StuffFromIncome(s, PgLarge()); }
void BM_PgIncomeBalanceSmallBook(benchmark::State& s) { EnvelopeBalance(s, PgSmall()); }
void BM_PgIncomeBalance100kBook(benchmark::State& s) { EnvelopeBalance(s, PgLarge()); }
void BM_PgAutoFillApplySmallBook(benchmark::State& s) { AutoFillApply(s, PgSmall()); }
void BM_PgAutoFillApply100kBook(benchmark::State& s) { AutoFillApply(s, PgLarge()); }

BENCHMARK(BM_SQLiteStuffFromIncomeSmallBook)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SQLiteStuffFromIncome100kBook)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SQLiteIncomeBalanceSmallBook)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SQLiteIncomeBalance100kBook)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SQLiteAutoFillApplySmallBook)
    ->Arg(1000)
    ->Arg(5000)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_SQLiteAutoFillApply100kBook)
    ->Arg(1000)
    ->Arg(5000)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_PgStuffFromIncomeSmallBook)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PgStuffFromIncome100kBook)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PgIncomeBalanceSmallBook)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PgIncomeBalance100kBook)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PgAutoFillApplySmallBook)
    ->Arg(1000)
    ->Arg(5000)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_PgAutoFillApply100kBook)
    ->Arg(1000)
    ->Arg(5000)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace zorv::envelopes
