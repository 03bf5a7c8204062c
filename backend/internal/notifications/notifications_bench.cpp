// Reminder production over 10 000 accounts that each carry a statement day
// and a payment day: the first pass (every due row new) and the repeat pass
// (every row already there, none written), each beside the bare work of
// writing the same rows with a plain insert in one database transaction. The
// run reports both as ratios to that insert ("first_ratio", "repeat_ratio").
// PostgreSQL cases need ZORV_TEST_DATABASE_URL (`make bench` runs under
// scripts/test-postgres).

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "db/core/query.hpp"
#include "db/core/tx.hpp"
#include "db/testing/benchdb.hpp"
#include "internal/notifications/service.hpp"

namespace zorv::notifications {
namespace {

constexpr int kAccounts = 10'000;
constexpr std::string_view kHousehold = "00000000-0000-4000-b000-000000000002";
constexpr std::string_view kBook = "00000000-0000-4000-b000-000000000001";

using benchdb::Run;

std::string Quoted(std::string_view s) { return "'" + std::string(s) + "'"; }

// Days 1 to 28 in turn for the statement, and shifted by 13 for the payment,
// so about half of the days fall due twice in the window and half once.
void Fill(db::Database& db, const std::string& numbers, const std::string& accountID) {
  Run(db, "INSERT INTO households (id, name) VALUES (" + Quoted(kHousehold) + ", 'Home')");
  Run(db, "INSERT INTO books (id, household_id, name) VALUES (" + Quoted(kBook) + ", " + Quoted(kHousehold) +
              ", 'Main')");
  Run(db, "INSERT INTO accounts (id, book_id, name, type, statement_day, payment_day) SELECT " + accountID + ", " +
              Quoted(kBook) + ", 'Card', 'credit_card', (i % 28) + 1, ((i + 13) % 28) + 1 FROM (" + numbers +
              ") AS n");
}

Timestamp Now() { return *Timestamp::ParseRFC3339("2025-03-15T12:00:00Z"); }
Date Zone(Timestamp t) { return t.UTCDate(); }

struct RawRow {
  platform::Uuid ID;
  platform::Uuid HouseholdID;
  platform::Uuid BookID;
  platform::Uuid AccountID;
  std::string Kind;
  platform::Date DueDate;
};
BOOST_DESCRIBE_STRUCT(RawRow, (), (ID, HouseholdID, BookID, AccountID, Kind, DueDate))

constexpr db::Statement kSQLiteInsert{
    "-- name: RawInsert :batchexec\n"
    "INSERT INTO notifications (id, household_id, book_id, account_id, kind, due_date) VALUES (?, ?, ?, ?, ?, ?)\n"};
constexpr db::Statement kPgInsert{
    "-- name: RawInsert :batchexec\n"
    "INSERT INTO notifications (id, household_id, book_id, account_id, kind, due_date) "
    "VALUES ($1, $2, $3, $4, $5, $6)\n"};

struct BenchBook : benchdb::Scratch {
  std::unique_ptr<Service> svc;
  std::unique_ptr<Repository> repo;
  const db::Statement* insert = nullptr;
};

BenchBook& SQLiteBook() {
  static const std::unique_ptr<BenchBook> b = [] {
    auto out = std::make_unique<BenchBook>();
    out->OpenSQLite("notifications");
    Fill(*out->db, benchdb::SQLiteNumbers(kAccounts), benchdb::SQLiteID("00000000-0000-4000-a000-", "i"));
    out->insert = &kSQLiteInsert;
    out->svc = std::make_unique<Service>(NewRepository(*out->db), nullptr, &Now, &Zone);
    out->repo = NewRepository(*out->db);
    return out;
  }();
  return *b;
}

BenchBook& PgBook() {
  static const std::unique_ptr<BenchBook> b = [] {
    auto out = std::make_unique<BenchBook>();
    if (!out->OpenPostgres("notifications")) return out;
    Fill(*out->db, benchdb::PgNumbers(kAccounts), benchdb::PgID("00000000-0000-4000-a000-", "i"));
    Run(*out->db, "ANALYZE");
    out->insert = &kPgInsert;
    out->svc = std::make_unique<Service>(NewRepository(*out->db), nullptr, &Now, &Zone);
    out->repo = NewRepository(*out->db);
    return out;
  }();
  return *b;
}

void Produce(benchmark::State& state, BenchBook& b) {
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  using Clock = std::chrono::steady_clock;
  const platform::Context ctx = platform::Context::Background();

  // The rows a first pass writes, as the bare insert writes them.
  std::vector<RawRow> rows;
  for (const AccountReminderDays& a : b.repo->ListAccountsWithReminderDays(ctx)) {
    for (const ReminderDay& d : a.Days()) {
      for (const Date due : dueDatesThrough(d.Day, Zone(Now()))) {
        rows.push_back({platform::Uuid::New(), a.HouseholdID, a.BookID, a.ID, d.Kind, due});
      }
    }
  }

  std::chrono::duration<double> first{0}, repeat{0}, bare{0};
  for (auto _ : state) {
    Run(*b.db, "DELETE FROM notifications");
    const auto t0 = Clock::now();
    const Outcome made = b.svc->ProduceDue(ctx);
    const auto t1 = Clock::now();
    const Outcome again = b.svc->ProduceDue(ctx);
    const auto t2 = Clock::now();
    if (made.Err || again.Err || made.Count != static_cast<int64_t>(rows.size()) || again.Count != 0) {
      state.SkipWithError("production wrote other rows than expected");
    }

    Run(*b.db, "DELETE FROM notifications");
    const auto t3 = Clock::now();
    db::InTx(*b.db, ctx, [&](db::Tx& tx) {
      db::BatchExec(tx, ctx, *b.insert, rows).Exec([&](int, const platform::Error* err) {
        if (err) state.SkipWithError(err->what());
      });
    });
    const auto t4 = Clock::now();

    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    first += t1 - t0;
    repeat += t2 - t1;
    bare += t4 - t3;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["rows"] = benchmark::Counter(static_cast<double>(rows.size()));
  state.counters["bare_ms"] = benchmark::Counter(bare.count() * 1000 / n);
  state.counters["repeat_ms"] = benchmark::Counter(repeat.count() * 1000 / n);
  state.counters["first_ratio"] = benchmark::Counter(first.count() / bare.count());
  state.counters["repeat_ratio"] = benchmark::Counter(repeat.count() / bare.count());
}

void BM_SQLiteProduceDue(benchmark::State& state) { Produce(state, SQLiteBook()); }
void BM_PgProduceDue(benchmark::State& state) { Produce(state, PgBook()); }
BENCHMARK(BM_SQLiteProduceDue)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_PgProduceDue)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace
}  // namespace zorv::notifications
