// The budget report by day over ten years for 50 daily lines, and an
// auto-fill preview for 50 daily lines started ten years ago with 10 000
// envelope transfers, each beside the raw statements it reads (run through
// the same statement layer, rows read and nothing more). The gap between
// the two is the work of the projection itself. PostgreSQL cases need
// ZORV_TEST_DATABASE_URL (`make bench` runs under scripts/test-postgres).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "db/core/query.hpp"
#include "db/engine/engine.hpp"
#include "db/queries/budgets_statements.hpp"
#include "db/queries/envelopes_statements.hpp"
#include "db/testing/benchdb.hpp"
#include "internal/accounts/service.hpp"
#include "internal/budgets/service.hpp"
#include "internal/envelopes/service.hpp"

namespace zorv::budgets {
namespace {

constexpr int kLines = 50;
// Spread over 50 envelopes this makes 200 transfers each.
constexpr int kTransfers = 10'000;
constexpr std::string_view kBook = "00000000-0000-4000-b000-000000000001";
constexpr std::string_view kIncome = "00000000-0000-4000-b000-000000000003";
constexpr std::string_view kFrom = "2016-01-15";  // the lines' start: ten years before today
// The report includes this day: ten years of 365 days plus the leap days of 2016, 2020 and 2024
// make 3653 days.
constexpr std::string_view kTo = "2026-01-14";
// A fixed day, so the amount of work doesn't grow with the real calendar.
constexpr std::string_view kToday = "2026-01-15";

// Members are destroyed in reverse order, so svc goes before the envelopes service it was built
// on, and that before accounts. The base, which holds the database, goes last.
struct BenchBook : benchdb::Scratch {
  std::unique_ptr<accounts::Service> accounts;
  std::unique_ptr<envelopes::Service> envelopes;
  std::unique_ptr<Service> svc;
};

using benchdb::Run;

// The statements the raw loops run, on each engine.
using PgStatements = db::queries::QueriesOf<db::Engine::Postgres, db::queries::Budgets, db::queries::Envelopes>;
using SQLiteStatements = db::queries::QueriesOf<db::Engine::SQLite, db::queries::Budgets, db::queries::Envelopes>;

// Income with a balance that pays a tenth of what is owed; one envelope
// and one daily line of -100 per line; transfers from Income spread over them.
void Fill(db::Database& db, const std::string& numbers, std::string (*id)(std::string_view, std::string_view)) {
  // The ids are quoted here once, because the statements below are put together as plain SQL text.
  const std::string book = "'" + std::string(kBook) + "'";
  const std::string income = "'" + std::string(kIncome) + "'";
  // Parents go in before the rows that name them: household, book, then envelopes and accounts,
  // then everything that refers to those.
  Run(db, "INSERT INTO households (id, name) VALUES ('00000000-0000-4000-b000-000000000002', 'Home')");
  Run(db, "INSERT INTO books (id, household_id, name) VALUES (" + book +
              ", '00000000-0000-4000-b000-000000000002', 'Main')");
  Run(db, "INSERT INTO envelopes (id, book_id, name, system_kind) VALUES (" + income + ", " + book +
              ", 'Income', 'income')");
  Run(db, "INSERT INTO accounts (id, book_id, name, type) VALUES ('00000000-0000-4000-b000-000000000005', " + book +
              ", 'Everyday', 'checking')");
  // The deposit is 11,000,000 cents. The transfers below take out 10,000 times 1,000, which leaves
  // Income 1,000,000 to fill from.
  Run(db,
      "INSERT INTO transactions (id, book_id, account_id, date, amount_cents) VALUES "
      "('00000000-0000-4000-b000-000000000006', " +
          book + ", '00000000-0000-4000-b000-000000000005', '2016-01-15', 11000000)");
  Run(db,
      "INSERT INTO transaction_envelope_allocations (id, transaction_id, envelope_id, amount_cents) VALUES "
      "('00000000-0000-4000-b000-000000000007', '00000000-0000-4000-b000-000000000006', " +
          income + ", 11000000)");
  const std::string lines = std::to_string(kLines);
  // Envelope i gets its id from a fixed prefix and i. The lines and transfers below build ids with
  // the same prefix, so a change here must be made there too. The numbers source is sized for the
  // transfers, and the WHERE cuts it down to kLines.
  Run(db, "INSERT INTO envelopes (id, book_id, name) SELECT " + id("00000000-0000-4000-a000-", "i") + ", " + book +
              ", 'Envelope ' || i FROM (" + numbers + ") AS n WHERE i <= " + lines);
  // One line per envelope, with no fill and no end date, so each day from kFrom on plans a single
  // event of 100 cents.
  Run(db,
      "INSERT INTO budget_line_items (id, book_id, envelope_id, amount_cents, period_value, period_unit, "
      "start_date, sort_order) SELECT " +
          id("00000000-0000-4000-9000-", "i") + ", " + book + ", " + id("00000000-0000-4000-a000-", "i") +
          ", -100, 1, 'day', '" + std::string(kFrom) + "', i FROM (" + numbers + ") AS n WHERE i <= " + lines);
  // 1 + i % 50 stays within 1 to 50: i = 49 gives 50 and i = 50 gives 1. Each envelope receives
  // 200 times 1,000 = 200,000 cents, enough for its first 2,000 daily events.
  Run(db, "INSERT INTO envelope_transfers (id, book_id, from_envelope_id, to_envelope_id, amount_cents, date) SELECT " +
              id("00000000-0000-4000-8000-", "i") + ", " + book + ", " + income + ", " +
              id("00000000-0000-4000-a000-", "1 + i % " + lines) + ", 1000, '2020-01-01' FROM (" + numbers +
              ") AS n WHERE i <= " + std::to_string(kTransfers));
}

// The order matters: the envelopes service is given *b.accounts and the budget service
// *b.envelopes, so each must exist before the next is made.
void Assemble(BenchBook& b) {
  b.accounts = std::make_unique<accounts::Service>(accounts::NewRepository(*b.db));
  b.envelopes = std::make_unique<envelopes::Service>(envelopes::NewRepository(*b.db), *b.accounts);
  // The clock handed to the service returns this fixed day. It is captured by value because the
  // lambda outlives this function.
  const Date today = Date::Parse(kToday).value();
  b.svc = std::make_unique<Service>(NewRepository(*b.db), *b.envelopes, [today] { return today; });
}

// The book is built on the first call and shared by the SQLite cases, so the repeated calls the
// benchmark library makes don't fill it again. Sharing works because the cases only read: a
// preview is run, not an apply.
BenchBook& SQLiteBook() {
  static const std::unique_ptr<BenchBook> b = [] {
    auto out = std::make_unique<BenchBook>();
    out->OpenSQLite("budgets");
    Fill(*out->db, benchdb::SQLiteNumbers(kTransfers), benchdb::SQLiteID);
    Assemble(*out);
    return out;
  }();
  return *b;
}

BenchBook& PgBook() {
  static const std::unique_ptr<BenchBook> b = [] {
    auto out = std::make_unique<BenchBook>();
    // Without a database the book is returned unfilled and svc stays null, so the cases look at
    // error before they use it.
    if (!out->OpenPostgres("budgets")) return out;
    Fill(*out->db, benchdb::PgNumbers(kTransfers), benchdb::PgID);
    // Refreshes the planner's statistics after the bulk inserts, so that queries aren't planned on
    // the figures of empty tables.
    Run(*out->db, "ANALYZE");
    Assemble(*out);
    return out;
  }();
  return *b;
}

const Uuid kBookID = Uuid::Parse(kBook).value();

void Report(benchmark::State& state, BenchBook& b) {
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  const Context ctx = Context::Background();
  for (auto _ : state) {
    auto rows = b.svc->ReportFor(ctx, kBookID, std::nullopt, {}, kFrom, kTo, "day");
    // One row per day, and the first must show 100 * 50 = 5,000 cents: the report's expense is
    // positive although the lines hold -100. The check runs inside the timed loop but costs next
    // to nothing.
    if (rows.size() != 3653 || rows.front().ExpenseAmountCents != 100 * kLines) state.SkipWithError("a wrong report");
    benchmark::DoNotOptimize(rows);
  }
  // An item is one line on one day, 182,650 per iteration.
  state.SetItemsProcessed(state.iterations() * kLines * 3653);
}

void Preview(benchmark::State& state, BenchBook& b) {
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  const Context ctx = Context::Background();
  for (auto _ : state) {
    AutoFillPlan plan = b.svc->PreviewAutoFill(ctx, kBookID, std::nullopt);
    // Income can't pay for everything owed, so a right plan has entries and is not caught up.
    if (!plan.Entries || plan.FullyCaughtUp) state.SkipWithError("a wrong plan");
    benchmark::DoNotOptimize(plan);
  }
  // 3670 is the number of days from kFrom through 2026-01-31, the last day of kToday's month: the
  // 3653 of the report plus 17.
  state.SetItemsProcessed(state.iterations() * kLines * 3670);
}

// The statements the report reads: the system envelopes and the lines.
template <class Q>
void RawReportReads(benchmark::State& state, BenchBook& b) {
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  const Context ctx = Context::Background();
  // Made once, outside the timed loop, so only the statements themselves are measured.
  const Q q = Q::New(*b.db);
  for (auto _ : state) {
    auto system = q.GetSystemEnvelopes(ctx, kBookID);
    auto lines = q.ListBudgetLineItems(ctx, kBookID);
    if (lines.size() != kLines) state.SkipWithError("lines lost");
    benchmark::DoNotOptimize(system);
    benchmark::DoNotOptimize(lines);
  }
}

// The statements a preview reads: those of the report, the envelopes with
// their balances, and every transfer of the book.
template <class Q>
void RawPreviewReads(benchmark::State& state, BenchBook& b) {
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  const Context ctx = Context::Background();
  const Q q = Q::New(*b.db);
  for (auto _ : state) {
    auto system = q.GetSystemEnvelopes(ctx, kBookID);
    auto lines = q.ListBudgetLineItems(ctx, kBookID);
    auto envelopes = q.ListEnvelopes(ctx, kBookID);
    auto balances = q.ListEnvelopeBalances(ctx, kBookID);
    auto active = q.ListEnvelopesWithActivity(ctx, kBookID);
    // Despite its name the statement is given the book's id, like the others here.
    auto transfers = q.ListEnvelopeTransfersByHousehold(ctx, kBookID);
    if (transfers.size() != kTransfers) state.SkipWithError("transfers lost");
    benchmark::DoNotOptimize(system);
    benchmark::DoNotOptimize(lines);
    benchmark::DoNotOptimize(envelopes);
    benchmark::DoNotOptimize(balances);
    benchmark::DoNotOptimize(active);
  }
}

// The book is an argument, so it is opened and filled before the callee reaches its timed loop.
void BM_SQLiteBudgetReportByDay(benchmark::State& s) { Report(s, SQLiteBook()); }
void BM_SQLiteBudgetReportRawReads(benchmark::State& s) { RawReportReads<SQLiteStatements>(s, SQLiteBook()); }
void BM_SQLiteAutoFillPreview(benchmark::State& s) { Preview(s, SQLiteBook()); }
void BM_SQLiteAutoFillRawReads(benchmark::State& s) { RawPreviewReads<SQLiteStatements>(s, SQLiteBook()); }
void BM_PgBudgetReportByDay(benchmark::State& s) { Report(s, PgBook()); }
void BM_PgBudgetReportRawReads(benchmark::State& s) { RawReportReads<PgStatements>(s, PgBook()); }
void BM_PgAutoFillPreview(benchmark::State& s) { Preview(s, PgBook()); }
void BM_PgAutoFillRawReads(benchmark::State& s) { RawPreviewReads<PgStatements>(s, PgBook()); }
// Real time is used because CPU time of this process would miss the work a PostgreSQL server does
// in its own; the SQLite cases use it too, so the figures compare.
BENCHMARK(BM_SQLiteBudgetReportByDay)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SQLiteBudgetReportRawReads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SQLiteAutoFillPreview)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SQLiteAutoFillRawReads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PgBudgetReportByDay)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PgBudgetReportRawReads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PgAutoFillPreview)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PgAutoFillRawReads)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zorv::budgets
