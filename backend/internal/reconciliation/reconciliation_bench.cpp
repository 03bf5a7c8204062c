// Starting a reconciliation of an account with 10 000 transactions and
// finishing it with every candidate ticked, beside the bare work underneath:
// the candidate select, then one marking update per transaction in one
// database transaction. Both run in every iteration on the same rows, and the
// run reports the ratio of the two ("ratio"; the time shown is the service's).
// PostgreSQL cases need ZORV_TEST_DATABASE_URL (`make bench` runs under
// scripts/test-postgres).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "db/core/query.hpp"
#include "db/core/tx.hpp"
#include "db/engine/engine.hpp"
#include "db/models/models.hpp"
#include "db/testing/benchdb.hpp"
#include "internal/accounts/service.hpp"
#include "internal/reconciliation/service.hpp"

namespace zorv::reconciliation {
namespace {

// Builds one scratch book per engine on first use and times the same work on it in two ways. Each
// pass of StartAndFinish resets the rows, runs Start and Finish on the service, resets again, then
// runs the raw statements the book points to. The engines differ in how their book is opened and
// filled and in its SQL, while the timing code is shared. Both resets fall outside the clock
// readings, and each side needs its own because a transaction already marked reconciled is no
// longer a candidate.
constexpr int kTransactions = 10'000;
constexpr std::string_view kBook = "00000000-0000-4000-b000-000000000001";
constexpr std::string_view kUser = "00000000-0000-4000-b000-000000000005";
constexpr std::string_view kAccount = "00000000-0000-4000-a000-000000000001";
// A row with this id exists only after Reset with bare set; the raw marks write it into each
// transaction.
constexpr std::string_view kRawReconciliation = "00000000-0000-4000-c000-000000000001";

// One engine's database with the service and the raw statements that run on it. Members are
// destroyed in reverse order, so svc goes before the accounts service it was built on, and the
// database in the base goes last.
struct BenchBook : benchdb::Scratch {
  std::unique_ptr<accounts::Service> accounts;
  std::unique_ptr<Service> svc;
  const db::Statement* candidates = nullptr;
  const db::Statement* mark = nullptr;
};

using benchdb::Run;

// Does not double a quote inside s, so the argument must hold none; the callers here pass fixed
// UUIDs.
std::string Quoted(std::string_view s) { return "'" + std::string(s) + "'"; }

// The book, its member and one account of kTransactions cleared
// transactions, all before the statement date and none of amount zero.
void Fill(db::Database& db, const std::string& numbers, const std::string& transactionID) {
  // Parents go in before the rows that name them: household, then user and book, then account,
  // then transactions.
  Run(db, "INSERT INTO households (id, name) VALUES ('00000000-0000-4000-b000-000000000002', 'Home')");
  Run(db, "INSERT INTO users (id, household_id, email) VALUES (" + Quoted(kUser) +
              ", '00000000-0000-4000-b000-000000000002', 'member@example.com')");
  Run(db, "INSERT INTO books (id, household_id, name) VALUES (" + Quoted(kBook) +
              ", '00000000-0000-4000-b000-000000000002', 'Main')");
  Run(db, "INSERT INTO accounts (id, book_id, name, type) VALUES (" + Quoted(kAccount) + ", " + Quoted(kBook) +
              ", 'Everyday', 'checking')");
  // The formula keeps amounts between 1 and 997: i = 996 gives 997 and i = 997 gives 1. Total
  // repeats it, so the two must change together.
  Run(db, "INSERT INTO transactions (id, book_id, account_id, date, payee, amount_cents, status) SELECT " +
              transactionID + ", " + Quoted(kBook) + ", " + Quoted(kAccount) +
              ", '2026-01-05', 'Payee', (i % 997) + 1, 'cleared' FROM (" + numbers + ") AS n");
}

// Recomputes the sum of the amounts Fill wrote, relying on the generated numbers running from 1 to
// kTransactions. For 10 000 rows that is ten full cycles of 497 503 plus 495 for the last 30 rows,
// 4 975 525 in all.
int64_t Total() {
  int64_t total = 0;
  for (int i = 1; i <= kTransactions; ++i) total += (i % 997) + 1;
  return total;
}

// Every transaction back to "cleared", and no reconciliation; with `bare`,
// the one reconciliation the bare marks use.
void Reset(db::Database& db, bool bare) {
  // Clears the links first, so that the delete below leaves no transaction pointing at a removed
  // reconciliation.
  Run(db, "UPDATE transactions SET status = 'cleared', reconciliation_id = NULL, reconciled_at = NULL");
  Run(db, "DELETE FROM reconciliations");
  if (!bare) return;
  Run(db,
      "INSERT INTO reconciliations (id, book_id, account_id, statement_date, statement_ending_balance_cents, "
      "starting_balance_cents, created_by) VALUES (" +
          Quoted(kRawReconciliation) + ", " + Quoted(kBook) + ", " + Quoted(kAccount) + ", '2026-01-31', 0, 0, " +
          Quoted(kUser) + ")");
}

// Members stand in the order of the placeholders in both candidate statements: account, book,
// date.
struct CandidateParams {
  platform::Uuid AccountID;
  platform::Uuid BookID;
  platform::Date Date;
};
BOOST_DESCRIBE_STRUCT(CandidateParams, (), (AccountID, BookID, Date))
struct MarkParams {
  platform::Uuid ReconciliationID;
  platform::Uuid ID;
  platform::Uuid BookID;
};
// Same order as the placeholders of both mark statements, where the reconciliation comes first
// because SET precedes WHERE.
BOOST_DESCRIBE_STRUCT(MarkParams, (), (ReconciliationID, ID, BookID))

constexpr db::Statement kSQLiteCandidates{
    "-- name: RawCandidates :many\n"
    "SELECT * FROM transactions WHERE account_id = ? AND book_id = ? AND status != 'reconciled' "
    "AND amount_cents != 0 AND date <= ? ORDER BY date, created_at, id\n"};
// The status test makes a repeated mark match no row, so the bare side does its full work only on
// freshly reset transactions.
constexpr db::Statement kSQLiteMark{
    "-- name: RawMark :exec\n"
    "UPDATE transactions SET status = 'reconciled', reconciliation_id = ?, "
    "reconciled_at = strftime('%Y-%m-%d %H:%M:%f', 'now'), updated_at = strftime('%Y-%m-%d %H:%M:%f', 'now') "
    "WHERE id = ? AND book_id = ? AND status != 'reconciled'\n"};
constexpr db::Statement kPgCandidates{
    "-- name: RawCandidates :many\n"
    "SELECT * FROM transactions WHERE account_id = $1 AND book_id = $2 AND status <> 'reconciled' "
    "AND amount_cents <> 0 AND date <= $3 ORDER BY date, created_at, id\n"};
constexpr db::Statement kPgMark{
    "-- name: RawMark :exec\n"
    "UPDATE transactions SET status = 'reconciled', reconciliation_id = $1, reconciled_at = now(), "
    "updated_at = now() WHERE id = $2 AND book_id = $3 AND status <> 'reconciled'\n"};

void Assemble(BenchBook& b) {
  // The accounts service has to exist first, since the next line dereferences it.
  b.accounts = std::make_unique<accounts::Service>(accounts::NewRepository(*b.db));
  b.svc = std::make_unique<Service>(NewRepository(*b.db), *b.accounts);
}

BenchBook& SQLiteBook() {
  // A function-local static is initialised once, so later calls of the benchmark function reuse
  // the filled database instead of inserting the rows again.
  static const std::unique_ptr<BenchBook> b = [] {
    auto out = std::make_unique<BenchBook>();
    out->OpenSQLite("reconciliation");
    Fill(*out->db, benchdb::SQLiteNumbers(kTransactions), benchdb::SQLiteID("00000000-0000-4000-8000-", "i"));
    out->candidates = &kSQLiteCandidates;
    out->mark = &kSQLiteMark;
    Assemble(*out);
    return out;
  }();
  return *b;
}

BenchBook& PgBook() {
  static const std::unique_ptr<BenchBook> b = [] {
    auto out = std::make_unique<BenchBook>();
    // Returns a book whose services and statements are still null; StartAndFinish looks at error
    // before it uses them.
    if (!out->OpenPostgres("reconciliation")) return out;
    Fill(*out->db, benchdb::PgNumbers(kTransactions), benchdb::PgID("00000000-0000-4000-8000-", "i"));
    // Refreshes the planner's statistics after the bulk insert, so that plans are not chosen as if
    // the tables were still empty.
    Run(*out->db, "ANALYZE");
    out->candidates = &kPgCandidates;
    out->mark = &kPgMark;
    Assemble(*out);
    return out;
  }();
  return *b;
}

void StartAndFinish(benchmark::State& state, BenchBook& b) {
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  using Clock = std::chrono::steady_clock;
  const platform::Context ctx = platform::Context::Background();
  const auto book = platform::Uuid::Parse(kBook).value();
  const auto user = platform::Uuid::Parse(kUser).value();
  const auto account = platform::Uuid::Parse(kAccount).value();
  const auto raw = platform::Uuid::Parse(kRawReconciliation).value();
  const auto statement = platform::Date::Parse("2026-01-31").value();
  const int64_t total = Total();
  std::chrono::duration<double> service{0};
  std::chrono::duration<double> bare{0};

  for (auto _ : state) {
    Reset(*b.db, false);
    const auto t0 = Clock::now();
    // The total equals the sum of all candidate amounts, which matches the finish below, where
    // every candidate is ticked.
    const Result started = b.svc->Start(ctx, book, account, user, StartParams{"2026-01-31", "", 0, total, ""});
    std::vector<platform::Uuid> ticked;
    // Building the ticked list lies between t0 and t1 and so counts toward the service's time.
    ticked.reserve(started.Candidates.size());
    for (const Candidate& c : started.Candidates) ticked.push_back(c.ID);
    const Reconciliation done = b.svc->Finish(ctx, book, started.Reconciliation.ID, ticked);
    const auto t1 = Clock::now();
    // Checked after t1, so the test costs no measured time; a run that handled fewer rows would
    // make the ratio meaningless.
    if (ticked.size() != kTransactions || !done.CompletedAt) state.SkipWithError("the finish lost transactions");

    // Undoes the service's marks and inserts the reconciliation whose id the raw marks carry.
    Reset(*b.db, true);
    const auto t2 = Clock::now();
    // The rows are read into full models before the transaction opens, and that mapping is part of
    // the bare time.
    const auto rows =
        db::Many<db::models::Transaction>(*b.db, ctx, *b.candidates, CandidateParams{account, book, statement});
    db::InTx(*b.db, ctx, [&](db::Tx& tx) {
      for (const auto& t : rows) db::Exec(tx, ctx, *b.mark, MarkParams{raw, t.ID, book});
    });
    const auto t3 = Clock::now();
    if (rows.size() != kTransactions) state.SkipWithError("the bare select lost transactions");

    // UseManualTime reports only what is set here, so this is needed once per iteration; the bare
    // time goes out through counters instead.
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    service += t1 - t0;
    bare += t3 - t2;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["bare_ms"] = benchmark::Counter(bare.count() * 1000 / n);
  // Divides the summed times, so the iteration count cancels out: 300 ms of service against 100 ms
  // bare gives 3.
  state.counters["ratio"] = benchmark::Counter(service.count() / bare.count());
  state.SetItemsProcessed(state.iterations() * kTransactions);
}

void BM_SQLiteStartAndFinish(benchmark::State& state) { StartAndFinish(state, SQLiteBook()); }
void BM_PgStartAndFinish(benchmark::State& state) { StartAndFinish(state, PgBook()); }
BENCHMARK(BM_SQLiteStartAndFinish)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_PgStartAndFinish)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
}  // namespace zorv::reconciliation
