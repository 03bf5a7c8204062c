// GET /transactions/{id} in a book of 100 000 transactions beside a book of
// 100, on each engine: the route's work, the service's Get and the JSON
// answer. Reading one transaction should cost the same whatever the size of
// its book.
// The transfer scan of 5000 selected transactions in a book of 100 000 beside
// the scan statements it stands on, run by themselves; and the restore of
// 20 000 transactions beside a loop that inserts the same rows one statement
// at a time. Each pair's ratio is the cost of the service's own work. And the
// two pairings alone on one crowded day: 5000 sources of -1.00 against 20 000
// partners of +1.00 in two other accounts, where nearly every source could
// pair with every partner. And the bulk writes of a large book: 5000 rows
// put wholly into an envelope in one request, and transfers paired one
// request each, as a person pairs the suggestions of a ten-year book.
// PostgreSQL cases need ZORV_TEST_DATABASE_URL (`make bench` runs under
// scripts/test-postgres).

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "db/core/query.hpp"
#include "db/core/tx.hpp"
#include "db/engine/engine.hpp"
#include "db/queries/transactions_statements.hpp"
#include "db/testing/benchdb.hpp"
#include "internal/accounts/service.hpp"
#include "internal/envelopes/service.hpp"
#include "internal/platform/http/http.hpp"
#include "internal/platform/http/json_body.hpp"
#include "internal/transactions/repository.hpp"
#include "internal/transactions/service.hpp"
#include "internal/transactions/transferscan.hpp"

namespace zorv::transactions {
namespace {

constexpr int kLarge = 100'000;
constexpr int kSmall = 100;
constexpr std::string_view kHousehold = "00000000-0000-4000-b000-000000000001";
constexpr std::string_view kLargeBook = "00000000-0000-4000-b000-000000000002";
constexpr std::string_view kSmallBook = "00000000-0000-4000-b000-000000000003";
constexpr std::string_view kScanBook = "00000000-0000-4000-b000-000000000004";
constexpr int kScanAccounts = 4;
constexpr int kSelectedFrom = 50'001;  // the selection: transactions kSelectedFrom .. +4999
constexpr int kRestoreRows = 20'000;

struct Bench : benchdb::Scratch {
  std::unique_ptr<accounts::Service> accounts;
  std::unique_ptr<envelopes::Service> envelopes;
  std::unique_ptr<Service> service;
};

using benchdb::Run;

// The statements the raw loops run, on each engine.
using PgStatements = db::queries::QueriesOf<db::Engine::Postgres, db::queries::Transactions>;
using SQLiteStatements = db::queries::QueriesOf<db::Engine::SQLite, db::queries::Transactions>;

// A book of `n` transactions in one account, each with one split, a source
// mark, and every tenth a leg of a transfer with the next one; `tag` keeps the
// books' ids apart. `id(prefix, n)` is the engine's UUID made of a prefix and n.
void FillBook(db::Database& db, std::string_view book, char tag, int n, const std::string& numbers,
              std::string (*id)(std::string_view, std::string_view)) {
  const std::string b = "'" + std::string(book) + "'";
  const std::string p = std::string(1, tag);
  Run(db, "INSERT INTO books (id, household_id, name) VALUES (" + b + ", '" + std::string(kHousehold) + "', 'Book')");
  Run(db, "INSERT INTO accounts (id, book_id, name, type) VALUES (" + id("00000000-0000-4000-a00" + p + "-", "1") +
              ", " + b + ", 'Checking', 'checking')");
  Run(db, "INSERT INTO envelopes (id, book_id, name, system_kind) VALUES (" +
              id("00000000-0000-4000-e00" + p + "-", "1") + ", " + b + ", 'Expense', 'expense')");
  const std::string limit = " WHERE i <= " + std::to_string(n);
  Run(db, "INSERT INTO transactions (id, book_id, account_id, date, payee, amount_cents, transfer_group_id) SELECT " +
              id("00000000-0000-4000-800" + p + "-", "i") + ", " + b + ", " +
              id("00000000-0000-4000-a00" + p + "-", "1") +
              ", '2026-01-05', 'Payee ' || i, -1 - i % 1000, CASE WHEN i % 10 < 2 THEN " +
              id("00000000-0000-4000-900" + p + "-", "i / 10") + " END FROM (" + numbers + ") AS n" + limit);
  Run(db, "INSERT INTO transaction_envelope_allocations (id, transaction_id, envelope_id, amount_cents) SELECT " +
              id("00000000-0000-4000-700" + p + "-", "i") + ", " + id("00000000-0000-4000-800" + p + "-", "i") + ", " +
              id("00000000-0000-4000-e00" + p + "-", "1") + ", -1 - i % 1000 FROM (" + numbers + ") AS n" + limit);
  Run(db, "INSERT INTO transaction_sources (transaction_id, source) SELECT " +
              id("00000000-0000-4000-800" + p + "-", "i") + ", 'manual' FROM (" + numbers + ") AS n" + limit);
}

// The scan book: 100 000 transactions over kScanAccounts accounts, 100 a day
// from 2020-01-01 on; each even one and the odd one after it, in two
// accounts, have opposite amounts. `day` is the engine's date of 2020-01-01
// plus the number of days in its argument.
void FillScanBook(db::Database& db, const std::string& numbers, std::string (*id)(std::string_view, std::string_view),
                  std::string (*day)(std::string_view)) {
  const std::string b = "'" + std::string(kScanBook) + "'";
  Run(db, "INSERT INTO books (id, household_id, name) VALUES (" + b + ", '" + std::string(kHousehold) + "', 'Scan')");
  for (int k = 1; k <= kScanAccounts; ++k) {
    Run(db, "INSERT INTO accounts (id, book_id, name, type) VALUES (" +
                id("00000000-0000-4000-a003-", std::to_string(k)) + ", " + b + ", 'Account " + std::to_string(k) +
                "', 'checking')");
  }
  Run(db, "INSERT INTO transactions (id, book_id, account_id, date, payee, amount_cents) SELECT " +
              id("00000000-0000-4000-8003-", "i") + ", " + b + ", " +
              id("00000000-0000-4000-a003-", "i % " + std::to_string(kScanAccounts) + " + 1") + ", " + day("i / 100") +
              ", 'Payee ' || i, CASE WHEN i % 2 = 0 THEN -(100 + (i / 2) % 997) ELSE 100 + (i / 2) % 997 END FROM (" +
              numbers + ") AS n");
}

void Fill(Bench& b, const std::string& numbers, std::string (*id)(std::string_view, std::string_view),
          std::string (*day)(std::string_view)) {
  Run(*b.db, "INSERT INTO households (id, name) VALUES ('" + std::string(kHousehold) + "', 'Home')");
  FillBook(*b.db, kLargeBook, '1', kLarge, numbers, id);
  FillBook(*b.db, kSmallBook, '2', kSmall, numbers, id);
  FillScanBook(*b.db, numbers, id, day);
  // The services as assembly builds them.
  b.accounts = std::make_unique<accounts::Service>(accounts::NewRepository(*b.db));
  b.envelopes = std::make_unique<envelopes::Service>(envelopes::NewRepository(*b.db), *b.accounts);
  b.service = std::make_unique<Service>(NewRepository(*b.db), *b.accounts, *b.envelopes, nullptr);
}

std::string SQLiteDay(std::string_view n) { return "date('2020-01-01', '+' || (" + std::string(n) + ") || ' days')"; }
std::string PgDay(std::string_view n) { return "DATE '2020-01-01' + (" + std::string(n) + ")"; }
constexpr std::string_view kNumbers =
    "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 100000) "
    "SELECT i FROM s";

Bench& SQLiteBench() {
  static const std::unique_ptr<Bench> b = [] {
    auto out = std::make_unique<Bench>();
    out->OpenSQLite("transactions");
    Fill(*out, std::string(kNumbers), benchdb::SQLiteID, SQLiteDay);
    Run(*out->db, "ANALYZE");
    return out;
  }();
  return *b;
}

Bench& PgBench() {
  static const std::unique_ptr<Bench> b = [] {
    auto out = std::make_unique<Bench>();
    if (!out->OpenPostgres("transactions")) return out;
    Fill(*out, "SELECT generate_series(1, 100000) AS i", benchdb::PgID, PgDay);
    Run(*out->db, "ANALYZE");
    return out;
  }();
  return *b;
}

// GET /transactions/{id} of a transfer leg in the middle of the book.
void GetTransaction(benchmark::State& state, Bench& b) {
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  const bool large = state.range(0) == kLarge;
  char hex[13];
  std::snprintf(hex, sizeof hex, "%012x", large ? kLarge / 2 : kSmall / 2);
  const Uuid id = *Uuid::Parse(std::string("00000000-0000-4000-800") + (large ? '1' : '2') + "-" + hex);
  const Uuid book = *Uuid::Parse(large ? kLargeBook : kSmallBook);
  const platform::Context ctx = platform::Context::Background();
  for (auto _ : state) {
    platform::ResponseRecorder w;
    platform::WriteJSON(w, 200, b.service->Get(ctx, book, id));
    if (w.Body().find("transferAccountName") == std::string::npos) state.SkipWithError("the leg lost its partner");
    benchmark::DoNotOptimize(w.Body());
  }
  state.counters["book"] = static_cast<double>(state.range(0));
}

void BM_SQLiteGetTransaction(benchmark::State& state) { GetTransaction(state, SQLiteBench()); }
void BM_PgGetTransaction(benchmark::State& state) { GetTransaction(state, PgBench()); }
BENCHMARK(BM_SQLiteGetTransaction)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PgGetTransaction)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ---- the list scan ----

Uuid ScanID(std::string_view prefix, int n) {
  char hex[13];
  std::snprintf(hex, sizeof hex, "%012x", n);
  return *Uuid::Parse(std::string(prefix) + hex);
}

std::vector<Uuid> Selected() {
  std::vector<Uuid> ids;
  for (int i = kSelectedFrom; i < kSelectedFrom + static_cast<int>(kMaxTransferScanIDs); ++i) {
    ids.push_back(ScanID("00000000-0000-4000-8003-", i));
  }
  return ids;
}

// POST /transactions/transfer-candidates with 5000 ids: the service's scan.
void ListScan(benchmark::State& state, Bench& b) {
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  const auto ids = Selected();
  const Uuid book = *Uuid::Parse(kScanBook);
  const platform::Context ctx = platform::Context::Background();
  size_t pairs = 0;
  for (auto _ : state) {
    auto found = b.service->ScanTransferCandidatesFor(ctx, book, ids);
    pairs = found.size();
    benchmark::DoNotOptimize(found);
  }
  if (pairs == 0) state.SkipWithError("the selection found no pair");
  state.counters["pairs"] = static_cast<double>(pairs);
}

// The scan statements alone over the same spans: each account's own rows and
// the other accounts' rows three days around them.
template <class Queries>
void RawScan(benchmark::State& state, Bench& b) {
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  const Queries q = Queries::New(*b.db);
  const Uuid book = *Uuid::Parse(kScanBook);
  const Date from = Date::FromYMD(2020, 1, 1) + kSelectedFrom / 100;
  const Date to = Date::FromYMD(2020, 1, 1) + (kSelectedFrom + static_cast<int>(kMaxTransferScanIDs) - 1) / 100;
  const platform::Context ctx = platform::Context::Background();
  size_t rows = 0;
  for (auto _ : state) {
    rows = 0;
    for (int k = 1; k <= kScanAccounts; ++k) {
      const Uuid account = ScanID("00000000-0000-4000-a003-", k);
      rows += q.ListTransferScanSource(ctx, {book, account, from, to}).size();
      rows += q.ListTransferScanCandidates(
                   ctx, {book, account, from - kTransferScanWindowDays, to + kTransferScanWindowDays})
                  .size();
    }
    benchmark::DoNotOptimize(rows);
  }
  state.counters["rows"] = static_cast<double>(rows);
}

// ---- the restore ----

// A fresh book with its system envelopes and one account; the account's id.
Uuid RestoreBook(Bench& b, Uuid book) {
  const Uuid account = Uuid::New();
  Run(*b.db, "INSERT INTO books (id, household_id, name) VALUES ('" + book.String() + "', '" + std::string(kHousehold) +
                 "', 'Restored')");
  Run(*b.db, "INSERT INTO accounts (id, book_id, name, type) VALUES ('" + account.String() + "', '" + book.String() +
                 "', 'Checking', 'checking')");
  for (std::string_view kind : {"income", "expense"}) {
    Run(*b.db, "INSERT INTO envelopes (id, book_id, name, system_kind) VALUES ('" + Uuid::New().String() + "', '" +
                   book.String() + "', '" + std::string(kind) + "', '" + std::string(kind) + "')");
  }
  return account;
}

// Row i of a backup: a negative amount, its default split, one mark.
RestoreParams RestoreRow(Uuid account, int i) {
  RestoreParams r;
  r.AccountID = account;
  r.Params.Date = fmt::format("2024-{:02}-{:02}", 1 + i % 12, 1 + i % 28);
  r.Params.Payee = "Payee " + std::to_string(i);
  r.Params.AmountCents = -1 - i % 1000;
  r.Params.AllowZeroAmount = true;
  r.Sources = {"csv"};
  return r;
}

// CreateRestored of 20 000 rows into an empty book.
void Restore(benchmark::State& state, Bench& b) {
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  const platform::Context ctx = platform::Context::Background();
  for (auto _ : state) {
    state.PauseTiming();
    const Uuid book = Uuid::New();
    const Uuid account = RestoreBook(b, book);
    std::vector<RestoreParams> rows;
    rows.reserve(kRestoreRows);
    for (int i = 0; i < kRestoreRows; ++i) rows.push_back(RestoreRow(account, i));
    state.ResumeTiming();
    auto made = b.service->CreateRestored(ctx, book, rows);
    if (made.size() != rows.size()) state.SkipWithError("rows went missing");
  }
  state.counters["rows"] = kRestoreRows;
}

// The same rows, split and mark written by a loop of single inserts in one
// database transaction.
template <class Queries>
void RawRestore(benchmark::State& state, Bench& b) {
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  const Queries q = Queries::New(*b.db);
  const platform::Context ctx = platform::Context::Background();
  for (auto _ : state) {
    state.PauseTiming();
    const Uuid book = Uuid::New();
    const Uuid account = RestoreBook(b, book);
    state.ResumeTiming();
    db::InTx(*b.db, ctx, [&](db::Tx& tx) {
      const Queries qs = q.WithTx(tx);
      for (int i = 0; i < kRestoreRows; ++i) {
        const RestoreParams r = RestoreRow(account, i);
        const Uuid id = Uuid::New();
        qs.CreateTransaction(ctx, {id, book, account, *Date::Parse(r.Params.Date), std::nullopt, r.Params.Payee,
                                   std::nullopt, r.Params.AmountCents, "pending"});
        qs.CreateTransactionEnvelopeAllocation(ctx,
                                               {Uuid::New(), id, std::nullopt, r.Params.AmountCents, std::nullopt});
        qs.AddTransactionSource(ctx, {id, "csv"});
      }
    });
  }
  state.counters["rows"] = kRestoreRows;
}

void BM_SQLiteListScan(benchmark::State& state) { ListScan(state, SQLiteBench()); }
void BM_SQLiteListScanStatements(benchmark::State& state) { RawScan<SQLiteStatements>(state, SQLiteBench()); }
void BM_PgListScan(benchmark::State& state) { ListScan(state, PgBench()); }
void BM_PgListScanStatements(benchmark::State& state) { RawScan<PgStatements>(state, PgBench()); }
BENCHMARK(BM_SQLiteListScan)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SQLiteListScanStatements)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PgListScan)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PgListScanStatements)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- the pairings of a crowded day ----

std::vector<transferScanRow> CrowdedRows(std::string_view account, int n, int64_t cents, int from) {
  std::vector<transferScanRow> rows;
  const Uuid acct = *Uuid::Parse(account);
  for (int i = 0; i < n; ++i) {
    rows.push_back({ScanID("00000000-0000-4000-8004-", from + i), acct, "", Date::FromYMD(2024, 5, 10), "", cents});
  }
  return rows;
}

template <class Pairing>
void CrowdedDay(benchmark::State& state, Pairing pairing) {
  const auto sources = CrowdedRows("00000000-0000-4000-a000-00000000000a", 5000, -100, 0);
  auto partners = CrowdedRows("00000000-0000-4000-a000-00000000000b", 5000, 100, 5000);
  const auto more = CrowdedRows("00000000-0000-4000-a000-00000000000c", 15000, 100, 10000);
  partners.insert(partners.end(), more.begin(), more.end());
  size_t pairs = 0;
  for (auto _ : state) {
    auto found = pairing(sources, partners);
    pairs = found.size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["pairs"] = static_cast<double>(pairs);
}

void BM_CrowdedDayListPairing(benchmark::State& state) { CrowdedDay(state, matchTransferPairs); }
void BM_CrowdedDayAccountPairing(benchmark::State& state) { CrowdedDay(state, matchTransferCandidates); }
BENCHMARK(BM_CrowdedDayListPairing)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CrowdedDayAccountPairing)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- the bulk writes ----

constexpr int kAssigned = 5000;

// POST /transactions/assign-envelope of 5000 rows of the large book (every
// fifth a transfer leg) to its Expense envelope: the service's write.
void AssignEnvelope(benchmark::State& state, Bench& b) {
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  std::vector<Uuid> ids;
  for (int i = 1; i <= kAssigned; ++i) ids.push_back(ScanID("00000000-0000-4000-8001-", i));
  const Uuid book = *Uuid::Parse(kLargeBook);
  const Uuid expense = ScanID("00000000-0000-4000-e001-", 1);
  const platform::Context ctx = platform::Context::Background();
  for (auto _ : state) {
    auto moved = b.service->AssignEnvelope(ctx, book, ids, expense, std::nullopt);
    if (moved.size() != ids.size()) state.SkipWithError("rows went missing");
  }
  state.counters["rows"] = kAssigned;
}

// POST /transactions/transfer of one pair of the scan book (transactions 2k
// and 2k + 1, opposite amounts in two accounts), a new pair each time, far
// from the days the scans read.
void PairTransfer(benchmark::State& state, Bench& b, int& next) {
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  const Uuid book = *Uuid::Parse(kScanBook);
  const platform::Context ctx = platform::Context::Background();
  constexpr int kFirstPair = 5000, kLastPair = 24'999;  // transactions 10 000 .. 49 999
  for (auto _ : state) {
    if (kFirstPair + next > kLastPair) return state.SkipWithError("the book has no unpaired pair left");
    const int k = kFirstPair + next++;
    auto legs = b.service->CreateTransfer(
        ctx, book, {ScanID("00000000-0000-4000-8003-", 2 * k), ScanID("00000000-0000-4000-8003-", 2 * k + 1)});
    if (legs.size() != 2 || !legs[0].TransferAccountName) state.SkipWithError("the pair was not linked");
  }
}

int sqlitePaired = 0;
int pgPaired = 0;
void BM_SQLiteAssignEnvelope(benchmark::State& state) { AssignEnvelope(state, SQLiteBench()); }
void BM_PgAssignEnvelope(benchmark::State& state) { AssignEnvelope(state, PgBench()); }
void BM_SQLitePairTransfer(benchmark::State& state) { PairTransfer(state, SQLiteBench(), sqlitePaired); }
void BM_PgPairTransfer(benchmark::State& state) { PairTransfer(state, PgBench(), pgPaired); }
BENCHMARK(BM_SQLiteAssignEnvelope)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_PgAssignEnvelope)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_SQLitePairTransfer)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(2000);
BENCHMARK(BM_PgPairTransfer)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(2000);

void BM_SQLiteRestore(benchmark::State& state) { Restore(state, SQLiteBench()); }
void BM_SQLiteRestoreInsertLoop(benchmark::State& state) { RawRestore<SQLiteStatements>(state, SQLiteBench()); }
void BM_PgRestore(benchmark::State& state) { Restore(state, PgBench()); }
void BM_PgRestoreInsertLoop(benchmark::State& state) { RawRestore<PgStatements>(state, PgBench()); }
BENCHMARK(BM_SQLiteRestore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SQLiteRestoreInsertLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PgRestore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PgRestoreInsertLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace zorv::transactions
