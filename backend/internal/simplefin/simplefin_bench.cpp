// The first bank sync of 5,000 rows (5 linked accounts of 1,000 posted rows
// from a loopback bank) on each engine, into a new book and into a book that
// already holds 100,000 transactions (a fifth of them in the linked accounts,
// older than the bank's window, all with the bank's payees), beside the bare
// work underneath: the same rows written by plain inserts (transaction, split,
// source, identity) in one database transaction. Each sync is followed by the
// same sync again, which must add nothing. The last case prints the table of
// the engines side by side. Then a routine sync of the 100k book: asked from
// the day before the last sync, and from the day of a hold made 10 days ago
// that the book still holds pending. PostgreSQL cases need ZORV_TEST_DATABASE_URL
// (`make bench` runs under scripts/test-postgres).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "db/core/joined.hpp"
#include "db/core/query.hpp"
#include "db/core/tx.hpp"
#include "db/engine/engine.hpp"
#include "db/testing/benchdb.hpp"
#include "internal/accounts/service.hpp"
#include "internal/assignmentrules/service.hpp"
#include "internal/envelopes/service.hpp"
#include "internal/jobs/jobs.hpp"
#include "internal/platform/core/wait_testing.hpp"
#include "internal/simplefin/mockbank_testing.hpp"
#include "internal/simplefin/service.hpp"
#include "internal/transactions/service.hpp"

namespace zorv::simplefin {
namespace {

constexpr int kAccounts = 5;
constexpr int kPerAccount = 1'000;
constexpr int kBookTransactions = 100'000;
constexpr int kRounds = 3;  // each sync is timed this many times; the table shows the fastest
constexpr int kWindowRounds = 15;  // a routine sync takes tens of milliseconds: timed more often
constexpr std::string_view kBook = "00000000-0000-4000-b000-000000000001";
constexpr std::string_view kUser = "00000000-0000-4000-b000-000000000005";

using benchdb::Run;
std::string Quoted(std::string_view s) { return "'" + std::string(s) + "'"; }

struct RawTxn {
  Uuid ID;
  Uuid BookID;
  Uuid AccountID;
  platform::Date Date;
  std::string Payee;
  int64_t AmountCents = 0;
};
BOOST_DESCRIBE_STRUCT(RawTxn, (), (ID, BookID, AccountID, Date, Payee, AmountCents))
struct RawAlloc {
  Uuid ID;
  Uuid TransactionID;
  Uuid EnvelopeID;
  int64_t AmountCents = 0;
};
BOOST_DESCRIBE_STRUCT(RawAlloc, (), (ID, TransactionID, EnvelopeID, AmountCents))
struct RawSource {
  Uuid TransactionID;
};
BOOST_DESCRIBE_STRUCT(RawSource, (), (TransactionID))
struct RawIdentity {
  Uuid TransactionID;
  Uuid BookID;
  std::string SfinAccountID;
  std::string SfinID;
};
BOOST_DESCRIBE_STRUCT(RawIdentity, (), (TransactionID, BookID, SfinAccountID, SfinID))

struct RawStatements {
  db::Statement txn, alloc, source, identity;
};
const RawStatements kSQLite{
    {"-- name: RawTxn :exec\nINSERT INTO transactions (id, book_id, account_id, date, payee, amount_cents, status) "
     "VALUES (?, ?, ?, ?, ?, ?, 'cleared')\n"},
    {"-- name: RawAlloc :exec\nINSERT INTO transaction_envelope_allocations (id, transaction_id, envelope_id, "
     "amount_cents) VALUES (?, ?, ?, ?)\n"},
    {"-- name: RawSource :exec\nINSERT INTO transaction_sources (transaction_id, source) VALUES (?, 'simplefin')\n"},
    {"-- name: RawIdentity :exec\nINSERT INTO simplefin_transaction_ids (transaction_id, book_id, sfin_account_id, "
     "sfin_id) VALUES (?, ?, ?, ?)\n"}};
const RawStatements kPg{
    {"-- name: RawTxn :exec\nINSERT INTO transactions (id, book_id, account_id, date, payee, amount_cents, status) "
     "VALUES ($1, $2, $3, $4, $5, $6, 'cleared')\n"},
    {"-- name: RawAlloc :exec\nINSERT INTO transaction_envelope_allocations (id, transaction_id, envelope_id, "
     "amount_cents) VALUES ($1, $2, $3, $4)\n"},
    {"-- name: RawSource :exec\nINSERT INTO transaction_sources (transaction_id, source) VALUES ($1, 'simplefin')\n"},
    {"-- name: RawIdentity :exec\nINSERT INTO simplefin_transaction_ids (transaction_id, book_id, sfin_account_id, "
     "sfin_id) VALUES ($1, $2, $3, $4)\n"}};

struct BenchBook : benchdb::Scratch {
  std::unique_ptr<accounts::Service> accounts;
  std::unique_ptr<envelopes::Service> envelopes;
  std::unique_ptr<assignmentrules::Service> rules;
  std::unique_ptr<transactions::Service> transactions;
  std::unique_ptr<jobs::Manager> jobs;
  std::unique_ptr<Service> svc;
  std::unique_ptr<testing::MockBank> bank;
  std::atomic<int64_t> now{0};
  std::vector<Uuid> bookAccounts;
  Uuid expense;
  const RawStatements* raw = nullptr;
};

std::string Payee(int i) { return "Payee " + std::to_string(i % 50); }
int64_t Cents(int i) { return -((i % 997) + 1) * 100 - 25; }

// The bank's answer: kAccounts accounts of kPerAccount posted rows in the
// last 80 days; with `days`, only those of the last `days` days, and, with
// `hold`, a hold in each account made `days` days ago.
std::string Payload(int64_t now, int days = 80, bool hold = false) {
  boost::json::array accounts;
  for (int a = 0; a < kAccounts; ++a) {
    boost::json::array txns;
    if (hold) {
      txns.push_back({{"id", "H" + std::to_string(a)},
                      {"posted", 0},
                      {"transacted_at", now - days * 86400},
                      {"amount", "-30.00"},
                      {"description", "CARD HOLD"},
                      {"payee", ""},
                      {"memo", ""},
                      {"pending", true}});
    }
    for (int i = 0; i < kPerAccount; ++i) {
      if (i % 80 + 1 > days) continue;
      txns.push_back({{"id", "T" + std::to_string(a) + "-" + std::to_string(i)},
                      {"posted", now - (i % 80 + 1) * 86400},
                      {"amount", std::to_string(-(i % 997) - 1) + ".25"},
                      {"description", Payee(i)},
                      {"payee", ""},
                      {"memo", ""},
                      {"pending", false}});
    }
    accounts.push_back({{"org", {{"domain", "bank.example"}, {"name", "Bank"}}},
                        {"id", "A" + std::to_string(a)},
                        {"name", "Account " + std::to_string(a)},
                        {"currency", "USD"},
                        {"balance", "not a number"},  // no opening balance: the bench measures rows only
                        {"transactions", std::move(txns)}});
  }
  return boost::json::serialize(boost::json::object{{"errors", boost::json::array{}}, {"accounts", accounts}});
}

// The server's way of writing a bank transaction with its identity: both
// repositories joined to one database transaction.
Together JoinedWrites(BenchBook& b) {
  return [&b](const Context& c, const std::function<void(transactions::Service&, Repository&)>& fn) {
    db::InTx(*b.db, c, [&](db::Tx& tx) {
      db::Joined joined(tx);
      transactions::Service txns(transactions::NewRepository(joined), *b.accounts, *b.envelopes, b.rules.get());
      std::unique_ptr<Repository> repo = NewRepository(joined);
      fn(txns, *repo);
    });
  };
}

// The book's other transactions, written by plain SQL: one in five in the
// linked accounts, dated a year and more before the bank's rows, the rest in
// an account of their own; payees those of the bank's rows.
void Fill(BenchBook& b, const std::string& numbers, std::string (*id)(std::string_view, std::string_view)) {
  const auto ctx = platform::Context::Background();
  const Uuid other =
      b.accounts->Create(ctx, *Uuid::Parse(kBook), accounts::CreateParams{"Savings", "savings", {}, {}, {}}).ID;
  const bool pg = b.db->GetEngine() == db::Engine::Postgres;
  auto uuid = [&](Uuid u) { return Quoted(u.String()) + (pg ? "::uuid" : ""); };
  std::string account = "CASE i % 5";
  for (int a = 0; a < kAccounts - 1; ++a) account += " WHEN " + std::to_string(a) + " THEN " + uuid(other);
  account += " ELSE " + uuid(b.bookAccounts[static_cast<size_t>(kAccounts - 1)]) + " END";
  const std::string date = pg ? "(DATE '2020-01-01' + (i % 700))" : "date('2020-01-01', '+' || (i % 700) || ' days')";
  Run(*b.db, "INSERT INTO transactions (id, book_id, account_id, date, payee, amount_cents, status) SELECT " +
                 id("00000000-0000-4000-8000-", "i") + ", " + Quoted(kBook) + ", " + account + ", " + date +
                 ", 'Payee ' || (i % 50), -((i % 997) + 1) * 100 - 25, 'cleared' FROM (" + numbers + ") AS n");
  Run(*b.db, "INSERT INTO transaction_envelope_allocations (id, transaction_id, envelope_id, amount_cents) SELECT " +
                 id("00000000-0000-4000-9000-", "i") + ", " + id("00000000-0000-4000-8000-", "i") + ", " +
                 uuid(b.expense) + ", -((i % 997) + 1) * 100 - 25 FROM (" + numbers + ") AS n");
  Run(*b.db, "ANALYZE");
}

void Assemble(BenchBook& b, bool large) {
  const auto ctx = platform::Context::Background();
  const Uuid book = *Uuid::Parse(kBook);
  Run(*b.db, "INSERT INTO households (id, name) VALUES ('00000000-0000-4000-b000-000000000002', 'Home')");
  Run(*b.db, "INSERT INTO users (id, household_id, email) VALUES (" + Quoted(kUser) +
                 ", '00000000-0000-4000-b000-000000000002', 'member@example.com')");
  Run(*b.db, "INSERT INTO books (id, household_id, name) VALUES (" + Quoted(kBook) +
                 ", '00000000-0000-4000-b000-000000000002', 'Main')");
  b.accounts = std::make_unique<accounts::Service>(accounts::NewRepository(*b.db));
  b.envelopes = std::make_unique<envelopes::Service>(envelopes::NewRepository(*b.db), *b.accounts);
  b.envelopes->EnsureSystemEnvelopes(ctx, book);
  b.expense = b.envelopes->SystemEnvelopeIDs(ctx, book).Expense;
  b.rules = std::make_unique<assignmentrules::Service>(assignmentrules::NewRepository(*b.db));
  b.transactions = std::make_unique<transactions::Service>(transactions::NewRepository(*b.db), *b.accounts,
                                                           *b.envelopes, b.rules.get());
  b.jobs = std::make_unique<jobs::Manager>();
  b.now = platform::Timestamp::Now().micros;
  b.svc = std::make_unique<Service>(NewRepository(*b.db), std::make_shared<LockCodec>(std::make_shared<NoKey>()),
                                    std::make_shared<const Client>(true), *b.accounts, *b.transactions,
                                    JoinedWrites(b), *b.jobs, false, [&b] { return Timestamp{b.now.load()}; });
  b.bank = std::make_unique<testing::MockBank>();
  b.bank->SetAccounts(Payload(b.now / 1'000'000));
  auth::AuthenticatedUser user;
  user.ID = *Uuid::Parse(kUser);
  user.BookID = book;
  user.Role = "admin";
  const ConnectResult connected = b.svc->Connect(ctx, user, b.bank->SetupToken(), false);
  for (const ReportedAccount& r : connected.Accounts) {
    const Uuid account = b.accounts->Create(ctx, book, accounts::CreateParams{r.Name, "checking", {}, {}, {}}).ID;
    b.bookAccounts.push_back(account);
    (void)b.svc->Link(ctx, user, r.ID, account);
  }
  if (!large) return;
  if (b.db->GetEngine() == db::Engine::Postgres) {
    Fill(b, benchdb::PgNumbers(kBookTransactions), benchdb::PgID);
  } else {
    Fill(b, benchdb::SQLiteNumbers(kBookTransactions), benchdb::SQLiteID);
  }
}

template <bool Large>
BenchBook& SQLiteBook() {
  static const std::unique_ptr<BenchBook> b = [] {
    auto out = std::make_unique<BenchBook>();
    if (!out->OpenSQLite(Large ? "simplefin_large" : "simplefin")) return out;
    out->raw = &kSQLite;
    Assemble(*out, Large);
    return out;
  }();
  return *b;
}

template <bool Large>
BenchBook& PgBook() {
  static const std::unique_ptr<BenchBook> b = [] {
    auto out = std::make_unique<BenchBook>();
    if (!out->OpenPostgres(Large ? "simplefin_large" : "simplefin")) return out;
    out->raw = &kPg;
    Assemble(*out, Large);
    return out;
  }();
  return *b;
}

int64_t Count(db::Database& db, const std::string& sql) {
  return db::One<int64_t>(db, platform::Context::Background(), db::Statement{"-- name: Count :one\n" + sql + "\n"});
}
int64_t CountSynced(db::Database& db) { return Count(db, "SELECT COUNT(*) FROM simplefin_transaction_ids"); }

// Takes the book back to before its first sync: the synced transactions go
// (their identities and review items with them).
void Unsync(BenchBook& b) {
  Run(*b.db, "DELETE FROM transactions WHERE id IN (SELECT transaction_id FROM simplefin_transaction_ids)");
  Run(*b.db, "DELETE FROM simplefin_review_items");
  Run(*b.db, "UPDATE simplefin_accounts SET synced_through = NULL");
}

// One sync started and waited for; its wall time. `fine`: the job is looked
// at every fifth of a millisecond, for syncs that take only tens of them.
std::chrono::duration<double> SyncOnce(BenchBook& b, benchmark::State& state, bool fine = false) {
  auth::AuthenticatedUser user;
  user.ID = *Uuid::Parse(kUser);
  user.BookID = *Uuid::Parse(kBook);
  b.now += 61'000'000;
  const auto t0 = std::chrono::steady_clock::now();
  const SyncStarted s = b.svc->StartSync(platform::Context::Background(), user);
  std::optional<jobs::Job> job;
  auto ended = [&] {
    job = b.jobs->Get(user.ID, s.JobID);
    return job && job->Status != jobs::StatusRunning;
  };
  if (fine) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(30);
    while (!ended() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::microseconds(200));
  } else {
    platform::testing::WaitUntil(ended, std::chrono::minutes(30));
  }
  const auto took = std::chrono::steady_clock::now() - t0;
  if (!job || job->Status != jobs::StatusCompleted) state.SkipWithError("the sync did not succeed");
  return took;
}

// The row of the table of one engine and book.
struct Measured {
  double firstMs = 0, againMs = 0, rawMs = 0;
};
std::map<std::string, Measured>& Table() {
  static std::map<std::string, Measured> t;
  return t;
}

void Sync(benchmark::State& state, BenchBook& b, const std::string& name) {
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  const auto ctx = platform::Context::Background();
  const Uuid book = *Uuid::Parse(kBook);
  using ms = std::chrono::duration<double, std::milli>;
  Measured best{1e300, 1e300, 1e300};
  int64_t added = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      Unsync(b);
      best.firstMs = std::min(best.firstMs, ms(SyncOnce(b, state)).count());
      const int64_t afterFirst = CountSynced(*b.db);
      if (afterFirst != kAccounts * kPerAccount) state.SkipWithError("the first sync lost rows");
      best.againMs = std::min(best.againMs, ms(SyncOnce(b, state)).count());
      added += CountSynced(*b.db) - afterFirst;

      Unsync(b);
      const auto t0 = std::chrono::steady_clock::now();
      db::InTx(*b.db, ctx, [&](db::Tx& tx) {
        for (int a = 0; a < kAccounts; ++a) {
          for (int i = 0; i < kPerAccount; ++i) {
            const Uuid id = Uuid::New();
            db::Exec(tx, ctx, b.raw->txn,
                     RawTxn{id, book, b.bookAccounts[static_cast<size_t>(a)], Timestamp::Now().UTCDate(), Payee(i),
                            Cents(i)});
            db::Exec(tx, ctx, b.raw->alloc, RawAlloc{Uuid::New(), id, b.expense, Cents(i)});
            db::Exec(tx, ctx, b.raw->source, RawSource{id});
            db::Exec(tx, ctx, b.raw->identity,
                     RawIdentity{id, book, "A" + std::to_string(a), "T" + std::to_string(a) + "-" + std::to_string(i)});
          }
        }
      });
      best.rawMs = std::min(best.rawMs, ms(std::chrono::steady_clock::now() - t0).count());
    }
    state.SetIterationTime(best.firstMs / 1000);
  }
  Table()[name] = best;
  state.counters["first_ms"] = benchmark::Counter(best.firstMs);
  state.counters["resync_ms"] = benchmark::Counter(best.againMs);
  state.counters["raw_ms"] = benchmark::Counter(best.rawMs);
  state.counters["resync_added"] = benchmark::Counter(static_cast<double>(added));
}

void BM_SQLiteFirstSync(benchmark::State& state) { Sync(state, SQLiteBook<false>(), "SQLite new book"); }
void BM_PgFirstSync(benchmark::State& state) { Sync(state, PgBook<false>(), "PostgreSQL new book"); }
void BM_SQLiteFirstSyncLargeBook(benchmark::State& state) { Sync(state, SQLiteBook<true>(), "SQLite 100k book"); }
void BM_PgFirstSyncLargeBook(benchmark::State& state) { Sync(state, PgBook<true>(), "PostgreSQL 100k book"); }

// A routine sync of the 100k book once its first sync is in: the bank asked
// from a day before the last sync (today's window, the rows of the last two
// days), or from the day of a hold made 10 days ago that the book still
// holds pending (the rows of the last 10 days and the hold). Fastest of
// kWindowRounds, ms.
std::map<std::string, double>& Windows() {
  static std::map<std::string, double> t;
  return t;
}

void Window(benchmark::State& state, BenchBook& b, const std::string& name, int days, bool hold) {
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  using ms = std::chrono::duration<double, std::milli>;
  double best = 1e300;
  for (auto _ : state) {
    Unsync(b);
    b.bank->SetAccounts(Payload(b.now / 1'000'000));
    (void)SyncOnce(b, state);
    // The report of the window; its first sync writes the hold, if any.
    const int64_t made = b.now / 1'000'000 - int64_t{days} * 86400;
    b.bank->SetAccounts(Payload(b.now / 1'000'000, days, hold));
    (void)SyncOnce(b, state);
    for (int round = 0; round < kWindowRounds; ++round) best = std::min(best, ms(SyncOnce(b, state, true)).count());
    const std::string holdDay =
        "start-date=" + std::to_string(Timestamp::FromUTCDate(Timestamp::FromUnixSeconds(made).UTCDate()).UnixSeconds());
    if (hold && !b.bank->Fetches().back().target.ends_with(holdDay)) state.SkipWithError("not asked from the hold's day");
    state.SetIterationTime(best / 1000);
  }
  b.bank->SetAccounts(Payload(b.now / 1'000'000));
  Windows()[name] = best;
  state.counters["sync_ms"] = benchmark::Counter(best);
}

void BM_SQLiteRoutineSyncToday(benchmark::State& state) { Window(state, SQLiteBook<true>(), "SQLite today", 2, false); }
void BM_SQLiteRoutineSyncTenDays(benchmark::State& state) { Window(state, SQLiteBook<true>(), "SQLite 10 days", 10, true); }
void BM_PgRoutineSyncToday(benchmark::State& state) { Window(state, PgBook<true>(), "PostgreSQL today", 2, false); }
void BM_PgRoutineSyncTenDays(benchmark::State& state) { Window(state, PgBook<true>(), "PostgreSQL 10 days", 10, true); }

void BM_WindowTable(benchmark::State& state) {
  for (auto _ : state) {
  }
  const auto& t = Windows();
  std::printf("\nroutine sync of the 100k book, fastest of %d, ms\n", kWindowRounds);
  std::printf("%-12s %16s %22s %8s\n", "engine", "today's window", "a 10-day-old hold", "ratio");
  for (const char* engine : {"SQLite", "PostgreSQL"}) {
    auto today = t.find(std::string(engine) + " today"), ten = t.find(std::string(engine) + " 10 days");
    if (today == t.end() || ten == t.end()) continue;
    std::printf("%-12s %16.1f %22.1f %8.2f\n", engine, today->second, ten->second, ten->second / today->second);
  }
  std::printf("\n");
}

// Prints the table of the cases before it.
void BM_SyncTable(benchmark::State& state) {
  for (auto _ : state) {
  }
  const auto& t = Table();
  std::printf("\nfirst sync of %d bank rows (%d accounts), fastest of %d, ms\n", kAccounts * kPerAccount, kAccounts,
              kRounds);
  std::printf("%-22s %12s %12s %14s %10s\n", "engine and book", "first sync", "sync again", "plain inserts",
              "first÷plain");
  for (const char* name : {"SQLite new book", "PostgreSQL new book", "SQLite 100k book", "PostgreSQL 100k book"}) {
    auto it = t.find(name);
    if (it == t.end()) continue;
    const Measured& m = it->second;
    std::printf("%-22s %12.0f %12.0f %14.0f %10.2f\n", name, m.firstMs, m.againMs, m.rawMs, m.firstMs / m.rawMs);
  }
  auto ratio = [&](const char* a, const char* b) {
    auto x = t.find(a), y = t.find(b);
    return x == t.end() || y == t.end() ? 0.0 : x->second.firstMs / y->second.firstMs;
  };
  std::printf("PostgreSQL ÷ SQLite, first sync: new book %.2f, 100k book %.2f (at most 2)\n",
              ratio("PostgreSQL new book", "SQLite new book"), ratio("PostgreSQL 100k book", "SQLite 100k book"));
  std::printf("100k book ÷ new book, first sync: SQLite %.2f, PostgreSQL %.2f\n\n",
              ratio("SQLite 100k book", "SQLite new book"), ratio("PostgreSQL 100k book", "PostgreSQL new book"));
}

BENCHMARK(BM_SQLiteFirstSync)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_PgFirstSync)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_SQLiteFirstSyncLargeBook)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_PgFirstSyncLargeBook)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_SyncTable)->Iterations(1);
BENCHMARK(BM_SQLiteRoutineSyncToday)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_SQLiteRoutineSyncTenDays)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_PgRoutineSyncToday)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_PgRoutineSyncTenDays)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_WindowTable)->Iterations(1);

}  // namespace
}  // namespace zorv::simplefin
