// A sync of 5 linked accounts of 2,000 bank transactions each from a loopback
// bank, then the same sync again, beside the bare work underneath: the same
// rows written by plain inserts (transaction, allocation, source, identity)
// in one database transaction. The run reports each sync as a ratio to that
// insert ("first_ratio", "resync_ratio") and the rows the re-sync added
// ("resync_added", 0 when every row is recognised). PostgreSQL cases need
// ZORV_TEST_DATABASE_URL (`make bench` runs under scripts/test-postgres).

#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <string>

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
constexpr int kPerAccount = 2'000;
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
  int64_t AmountCents = 0;
};
BOOST_DESCRIBE_STRUCT(RawAlloc, (), (ID, TransactionID, AmountCents))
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
    {"-- name: RawAlloc :exec\nINSERT INTO transaction_envelope_allocations (id, transaction_id, amount_cents) "
     "VALUES (?, ?, ?)\n"},
    {"-- name: RawSource :exec\nINSERT INTO transaction_sources (transaction_id, source) VALUES (?, 'simplefin')\n"},
    {"-- name: RawIdentity :exec\nINSERT INTO simplefin_transaction_ids (transaction_id, book_id, sfin_account_id, "
     "sfin_id) VALUES (?, ?, ?, ?)\n"}};
const RawStatements kPg{
    {"-- name: RawTxn :exec\nINSERT INTO transactions (id, book_id, account_id, date, payee, amount_cents, status) "
     "VALUES ($1, $2, $3, $4, $5, $6, 'cleared')\n"},
    {"-- name: RawAlloc :exec\nINSERT INTO transaction_envelope_allocations (id, transaction_id, amount_cents) "
     "VALUES ($1, $2, $3)\n"},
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
  const RawStatements* raw = nullptr;
};

// The bank's answer: kAccounts accounts of kPerAccount posted rows in the last 80 days.
std::string Payload(int64_t now) {
  boost::json::array accounts;
  for (int a = 0; a < kAccounts; ++a) {
    boost::json::array txns;
    for (int i = 0; i < kPerAccount; ++i) {
      txns.push_back({{"id", "T" + std::to_string(a) + "-" + std::to_string(i)},
                      {"posted", now - (i % 80 + 1) * 86400},
                      {"amount", std::to_string(-(i % 997) - 1) + ".25"},
                      {"description", "Payee " + std::to_string(i % 50)},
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

void Assemble(BenchBook& b) {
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
  b.rules = std::make_unique<assignmentrules::Service>(assignmentrules::NewRepository(*b.db));
  b.transactions = std::make_unique<transactions::Service>(transactions::NewRepository(*b.db), *b.accounts,
                                                           *b.envelopes, b.rules.get());
  b.jobs = std::make_unique<jobs::Manager>();
  b.now = platform::Timestamp::Now().micros;
  b.svc = std::make_unique<Service>(NewRepository(*b.db), std::make_shared<LockCodec>(std::make_shared<NoKey>()),
                                    std::make_shared<const Client>(true), *b.accounts, *b.transactions, *b.jobs, false,
                                    [&b] { return Timestamp{b.now.load()}; });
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
}

BenchBook& SQLiteBook() {
  static const std::unique_ptr<BenchBook> b = [] {
    auto out = std::make_unique<BenchBook>();
    if (!out->OpenSQLite("simplefin")) return out;
    out->raw = &kSQLite;
    Assemble(*out);
    return out;
  }();
  return *b;
}

BenchBook& PgBook() {
  static const std::unique_ptr<BenchBook> b = [] {
    auto out = std::make_unique<BenchBook>();
    if (!out->OpenPostgres("simplefin")) return out;
    out->raw = &kPg;
    Assemble(*out);
    return out;
  }();
  return *b;
}

int64_t CountTransactions(db::Database& db) {
  return db::One<int64_t>(db, platform::Context::Background(),
                          db::Statement{"-- name: Count :one\nSELECT COUNT(*) FROM transactions\n"});
}

// One sync started and waited for; its wall time.
std::chrono::duration<double> SyncOnce(BenchBook& b) {
  auth::AuthenticatedUser user;
  user.ID = *Uuid::Parse(kUser);
  user.BookID = *Uuid::Parse(kBook);
  b.now += 61'000'000;
  const auto t0 = std::chrono::steady_clock::now();
  const SyncStarted s = b.svc->StartSync(platform::Context::Background(), user);
  platform::testing::WaitUntil(
      [&] {
        auto j = b.jobs->Get(user.ID, s.JobID);
        return j && j->Status != jobs::StatusRunning;
      },
      std::chrono::minutes(30));
  return std::chrono::steady_clock::now() - t0;
}

void Sync(benchmark::State& state, BenchBook& b) {
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  const auto ctx = platform::Context::Background();
  const Uuid book = *Uuid::Parse(kBook);
  std::chrono::duration<double> first{0}, again{0}, raw{0};
  int64_t added = 0;
  for (auto _ : state) {
    Run(*b.db, "DELETE FROM transactions");
    first += SyncOnce(b);
    const int64_t afterFirst = CountTransactions(*b.db);
    if (afterFirst != kAccounts * kPerAccount) state.SkipWithError("the first sync lost rows");
    again += SyncOnce(b);
    added += CountTransactions(*b.db) - afterFirst;

    Run(*b.db, "DELETE FROM transactions");
    const auto t0 = std::chrono::steady_clock::now();
    db::InTx(*b.db, ctx, [&](db::Tx& tx) {
      for (int a = 0; a < kAccounts; ++a) {
        for (int i = 0; i < kPerAccount; ++i) {
          const Uuid id = Uuid::New();
          const int64_t cents = -((i % 997) + 1) * 100 - 25;
          db::Exec(
              tx, ctx, b.raw->txn,
              RawTxn{id, book, b.bookAccounts[static_cast<size_t>(a)], Timestamp::Now().UTCDate(), "Payee", cents});
          db::Exec(tx, ctx, b.raw->alloc, RawAlloc{Uuid::New(), id, cents});
          db::Exec(tx, ctx, b.raw->source, RawSource{id});
          db::Exec(tx, ctx, b.raw->identity,
                   RawIdentity{id, book, "R" + std::to_string(a), "T" + std::to_string(a) + "-" + std::to_string(i)});
        }
      }
    });
    raw += std::chrono::steady_clock::now() - t0;
    state.SetIterationTime((first + again).count());
  }
  state.counters["raw_ms"] = benchmark::Counter(raw.count() * 1000);
  state.counters["first_ratio"] = benchmark::Counter(first.count() / raw.count());
  state.counters["resync_ratio"] = benchmark::Counter(again.count() / raw.count());
  state.counters["resync_added"] = benchmark::Counter(static_cast<double>(added));
}

void BM_SQLiteSync(benchmark::State& state) { Sync(state, SQLiteBook()); }
void BM_PgSync(benchmark::State& state) { Sync(state, PgBook()); }
BENCHMARK(BM_SQLiteSync)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_PgSync)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace
}  // namespace zorv::simplefin
