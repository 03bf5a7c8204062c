// The budget chart's actual side on a ten-year book: 105 000 transactions
// from 2016 to 2025, each with one split on one of 41 envelopes, read for all
// 41 envelopes at once (a stack that holds them all) by month and by day, on
// each engine; beside it the same envelopes read one at a time, as a chart
// would that asked for each envelope on its own. PostgreSQL cases need ZORV_TEST_DATABASE_URL (`make bench` runs
// under scripts/test-postgres).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "db/testing/benchdb.hpp"
#include "internal/accounts/service.hpp"
#include "internal/envelopes/service.hpp"
#include "internal/reports/repository.hpp"
#include "internal/reports/service.hpp"

namespace zorv::reports {
namespace {

// Spread over 3653 days this gives 28 or 29 transactions a day, so no day bucket is empty.
constexpr int kRows = 105'000;
constexpr int kEnvelopes = 41;
// Ten years of 365 days plus the leap days of 2016, 2020 and 2024: 3650 + 3. It is also the row
// count expected of the chart by day.
constexpr int kDays = 3653;  // 2016-01-01 .. 2025-12-31
constexpr std::string_view kHousehold = "00000000-0000-4000-b000-000000000001";
constexpr std::string_view kBook = "00000000-0000-4000-b000-000000000002";
constexpr std::string_view kAccount = "00000000-0000-4000-a000-000000000001";

// The order of the members matters: envelopes is built on *accounts and service on *envelopes, and
// destruction runs in reverse, so each goes before what it refers to.
struct Bench : benchdb::Scratch {
  std::unique_ptr<accounts::Service> accounts;
  std::unique_ptr<envelopes::Service> envelopes;
  std::unique_ptr<Service> service;
};

using benchdb::Run;

// Has to give the same ids that Fill writes through SQL, or the service would not find the
// envelopes. The buffer holds 12 hex digits and the terminator; k = 41 ends in 029.
Uuid EnvelopeID(int k) {
  char hex[13];
  std::snprintf(hex, sizeof hex, "%012x", k);
  return *Uuid::Parse(std::string("00000000-0000-4000-e000-") + hex);
}

// Loads the same book on either engine. The differences in SQL come in as arguments: `numbers` is
// a query that yields i, `id` builds the expression for an id from a prefix and a number, and
// `dayOfI` is the expression for the date. Rows are inserted parents first, so that every
// reference already has its target.
void Fill(Bench& b, const std::string& numbers, std::string (*id)(std::string_view, std::string_view),
          const std::string& dayOfI) {
  const std::string book = "'" + std::string(kBook) + "'";
  Run(*b.db, "INSERT INTO households (id, name) VALUES ('" + std::string(kHousehold) + "', 'Home')");
  Run(*b.db, "INSERT INTO books (id, household_id, name) VALUES (" + book + ", '" + std::string(kHousehold) +
                 "', 'Book')");
  Run(*b.db, "INSERT INTO accounts (id, book_id, name, type) VALUES ('" + std::string(kAccount) + "', " + book +
                 ", 'Checking', 'checking')");
  Run(*b.db, "INSERT INTO envelopes (id, book_id, name) SELECT " + id("00000000-0000-4000-e000-", "i") + ", " + book +
                 ", 'Envelope ' || i FROM (" + numbers + ") AS n WHERE i <= " + std::to_string(kEnvelopes));
  // Amounts run from -100 to -5099, so all of them are expenses: i = 1 gives -101 and i = 5000
  // gives -100 again.
  Run(*b.db, "INSERT INTO transactions (id, book_id, account_id, date, payee, amount_cents) SELECT " +
                 id("00000000-0000-4000-8000-", "i") + ", " + book + ", '" + std::string(kAccount) + "', " + dayOfI +
                 ", 'Payee ' || i, -(100 + i % 5000) FROM (" + numbers + ") AS n");
  // The split repeats the amount of its transaction. The remainder plus 1 stays within 1 to 41: i
  // = 40 goes to envelope 41, i = 41 to envelope 1.
  Run(*b.db, "INSERT INTO transaction_envelope_allocations (id, transaction_id, envelope_id, amount_cents) SELECT " +
                 id("00000000-0000-4000-7000-", "i") + ", " + id("00000000-0000-4000-8000-", "i") + ", " +
                 id("00000000-0000-4000-e000-", "i % " + std::to_string(kEnvelopes) + " + 1") +
                 ", -(100 + i % 5000) FROM (" + numbers + ") AS n");
  // Refreshes the planner's statistics after the bulk load, so that the timings do not rest on
  // plans made for empty tables.
  Run(*b.db, "ANALYZE");
  b.accounts = std::make_unique<accounts::Service>(accounts::NewRepository(*b.db));
  b.envelopes = std::make_unique<envelopes::Service>(envelopes::NewRepository(*b.db), *b.accounts);
  b.service = std::make_unique<Service>(NewRepository(*b.db), *b.envelopes);
}

Bench& SQLiteBench() {
  // Filled on the first call and then shared by the SQLite benchmarks, which read but do not
  // write. If the database does not open, the Bench comes back without services, so callers look
  // at `error` before they use it.
  static const std::unique_ptr<Bench> b = [] {
    auto out = std::make_unique<Bench>();
    if (!out->OpenSQLite("reports")) return out;
    // The offset runs from 0 to 3652 days: i = 3652 falls on 2025-12-31 and i = 3653 starts again
    // at 2016-01-01.
    Fill(*out, benchdb::SQLiteNumbers(kRows), benchdb::SQLiteID,
         "date('2016-01-01', '+' || (i % " + std::to_string(kDays) + ") || ' days')");
    return out;
  }();
  return *b;
}

Bench& PgBench() {
  static const std::unique_ptr<Bench> b = [] {
    auto out = std::make_unique<Bench>();
    if (!out->OpenPostgres("reports")) return out;
    // In PostgreSQL a DATE plus an integer is a date that many days later, so the days match those
    // of the SQLite book.
    Fill(*out, benchdb::PgNumbers(kRows), benchdb::PgID, "DATE '2016-01-01' + (i % " + std::to_string(kDays) + ")");
    return out;
  }();
  return *b;
}

// GET /reports/envelope-activity?envelopeIds=<all 41>&from=2016-01-01&to=2025-12-31&bucket=<bucket>.
void Chart(benchmark::State& state, Bench& b, std::string_view bucket, size_t periods) {
  // Must come before the loop: after a failed open, `service` is null.
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  std::vector<Uuid> ids;
  for (int k = 1; k <= kEnvelopes; ++k) ids.push_back(EnvelopeID(k));
  const platform::Context ctx = platform::Context::Background();
  const Uuid book = *Uuid::Parse(kBook);
  for (auto _ : state) {
    auto rows = b.service->EnvelopesActivityByBucket(ctx, book, ids, "2016-01-01", "2025-12-31", bucket);
    // Counts the rows so that a half-filled book or a wrong query is not timed as if it were a
    // fast one.
    if (rows.size() != periods) state.SkipWithError("a wrong chart");
    benchmark::DoNotOptimize(rows);
  }
  state.counters["envelopes"] = kEnvelopes;
}

// The 41 envelopes one request each, by month.
void ChartOneByOne(benchmark::State& state, Bench& b) {
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  const platform::Context ctx = platform::Context::Background();
  const Uuid book = *Uuid::Parse(kBook);
  // One iteration is all 41 calls, which makes its time comparable with one iteration of Chart.
  // The check expects 120 months for every envelope, 4920 rows in total.
  for (auto _ : state) {
    size_t rows = 0;
    for (int k = 1; k <= kEnvelopes; ++k) {
      rows += b.service->EnvelopeActivityByBucket(ctx, book, EnvelopeID(k), "2016-01-01", "2025-12-31", "month").size();
    }
    if (rows != 120u * kEnvelopes) state.SkipWithError("a wrong chart");
  }
  state.counters["envelopes"] = kEnvelopes;
}

// 120 is ten years of twelve months.
void BM_SQLiteChartByMonth(benchmark::State& s) { Chart(s, SQLiteBench(), "month", 120); }
void BM_SQLiteChartByDay(benchmark::State& s) { Chart(s, SQLiteBench(), "day", kDays); }
void BM_PgChartByMonth(benchmark::State& s) { Chart(s, PgBench(), "month", 120); }
void BM_PgChartByDay(benchmark::State& s) { Chart(s, PgBench(), "day", kDays); }
void BM_SQLiteChartOneEnvelopeAtATime(benchmark::State& s) { ChartOneByOne(s, SQLiteBench()); }
void BM_PgChartOneEnvelopeAtATime(benchmark::State& s) { ChartOneByOne(s, PgBench()); }
// Wall time is measured because PostgreSQL does its work in another process, which the CPU time of
// this one would not include.
BENCHMARK(BM_SQLiteChartByMonth)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SQLiteChartByDay)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PgChartByMonth)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PgChartByDay)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SQLiteChartOneEnvelopeAtATime)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PgChartOneEnvelopeAtATime)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zorv::reports
