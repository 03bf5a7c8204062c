// A household's book under many members at once, on each engine: the
// generated book of 105 000 transactions (a third of them in the first
// account) served by the assembled server over HTTP, with readers and writers
// running side by side for a fixed time:
//   - each writer edits transactions of its own with PUT /api/transactions/{id},
//     moving the amount by a cent and back (so every edit changes an account's
//     and an envelope's balance), at the version its last answer gave;
//   - the readers read one account (GET /api/accounts/{id}), the budget
//     line items, and the first account's register: a lone reader reads the
//     first two in turn ten times each for every register (enough of them
//     for a p99); of three or more, each reads one of them over and over
//     (reader i the (i mod 3)th), so that the answers of the short reads
//     count what the server gives them beside the registers, not how long a
//     register keeps the same reader from asking again.
// Once with 1 reader and 1 writer, once with 16 and 16; then a table of the
// answers in the run's time, each with its p50 / p99 in milliseconds, and
// how the 16 + 16 figures compare: each p99 over its own 1 + 1 p99, and the
// PUTs of PostgreSQL over SQLite's. On PostgreSQL the run also samples what
// the server's sessions wait on (pg_stat_activity, ten times a second) and
// reads the pool's own waits, and runs 16 + 16 once more on a pool of 8
// connections (the CPU count of the machine the load was first measured on,
// once the default) for the answers beside it.
//
// ZORV_LOAD_SECONDS     length of each run (60 unless set)
// ZORV_LOAD_TRANSACTIONS size of the book (105000 unless set)
// ZORV_LOAD_PG_POOL     pool settings added to the server's PostgreSQL URL
//                       ("pool_max_conns=32"), to compare pool sizes; the
//                       run on a pool of 8 is left out then
// ZORV_LOAD_READERS     "rotate": every reader reads one account, the budget
//                       line items and the register in turn (the load as
//                       first measured, where the registers set the pace of
//                       the short reads too)
// PostgreSQL cases need ZORV_TEST_DATABASE_URL (`make bench` runs under
// scripts/test-postgres).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd/api/app.hpp"
#include "db/core/query.hpp"
#include "db/engine/engine.hpp"
#include "db/testing/benchdb.hpp"
#include "internal/ledger/bench_server.hpp"
#include "internal/platform/http/test_client.hpp"

namespace zorv::ledger {
namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

using benchdb::EnvInt;

BookShape LoadShape() {
  return BookShape{.Transactions = EnvInt("ZORV_LOAD_TRANSACTIONS", 105'000), .FirstAccountShare = 1.0 / 3};
}

// The PostgreSQL URL with pool settings added.
std::string WithPool(const std::string& url, const std::string& settings) {
  return url + (url.find('?') == std::string::npos ? "?" : "&") + settings;
}

// ZORV_LOAD_PG_POOL, empty when unset.
std::string PoolSettings() {
  const char* extra = std::getenv("ZORV_LOAD_PG_POOL");
  return extra ? extra : "";
}

Env& Open(bool postgres) {
  auto make = [](bool pg) {
    auto out = std::make_unique<Env>();
    out->engine = pg ? db::Engine::Postgres : db::Engine::SQLite;
    if (pg ? !out->OpenPostgres("load") : !out->OpenSQLite("load")) return out;
    out->book = GenerateBook(*out->db, platform::Context::Background(), LoadShape());
    Exec(*out->db, "ANALYZE");
    const std::string pool = PoolSettings();
    Serve(*out, pg ? config::Engine::Postgres : config::Engine::SQLite,
          pg && !pool.empty() ? WithPool(out->target, pool) : out->target);
    return out;
  };
  if (postgres) {
    static const std::unique_ptr<Env> pg = make(true);
    return *pg;
  }
  static const std::unique_ptr<Env> sqlite = make(false);
  return *sqlite;
}

// A transaction a writer edits: one split, not reconciled, no initial balance
// nor transfer leg.
struct Editable {
  std::string ID;
  std::string Date;
  std::string Payee;
  int64_t AmountCents = 0;
  std::string Status;
  std::optional<std::string> EnvelopeID;
  int64_t Version = 0;
};
BOOST_DESCRIBE_STRUCT(Editable, (), (ID, Date, Payee, AmountCents, Status, EnvelopeID, Version))

std::vector<Editable> Editables(db::Database& database, size_t n) {
  const std::string sql =
      "-- name: LoadBenchEditables :many\n"
      "SELECT CAST(t.id AS TEXT) AS id, CAST(t.date AS TEXT) AS date, t.payee, t.amount_cents, t.status,"
      " CAST(MIN(CAST(s.envelope_id AS TEXT)) AS TEXT) AS envelope_id, t.version"
      " FROM transactions t JOIN transaction_envelope_allocations s ON s.transaction_id = t.id"
      " WHERE t.status <> 'reconciled' AND t.transfer_group_id IS NULL"
      " AND (t.external_id IS NULL OR t.external_id <> 'initial-balance') AND abs(t.amount_cents) > 100"
      " GROUP BY t.id, t.date, t.payee, t.amount_cents, t.status, t.version HAVING COUNT(*) = 1"
      " ORDER BY t.id LIMIT " +
      std::to_string(n) + "\n";
  return db::Many<Editable>(database, platform::Context::Background(), db::Statement(sql));
}

enum Kind { kPut, kAccount, kBudgetLines, kRegister, kKinds };
constexpr const char* kKindNames[kKinds] = {"PUT /api/transactions/{id}", "GET /api/accounts/{id}",
                                            "GET /api/budget-line-items", "GET an account's register"};

struct Figures {
  int64_t answers = 0;
  int64_t failures = 0;
  double p50 = 0;
  double p99 = 0;
};

struct Run {
  Figures kinds[kKinds];
  std::string waits;  // PostgreSQL: what the sessions waited on
};

double Percentile(std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  const auto k = static_cast<size_t>(q * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

struct WaitCount {
  std::string What;
  int64_t N = 0;
};
BOOST_DESCRIBE_STRUCT(WaitCount, (), (What, N))

// Samples the server's sessions until `stop`: per wait event ("CPU" for an
// active session waiting on nothing, "idle in transaction" for a session
// whose transaction waits on the server process), its share of the samples
// of sessions at work.
class WaitSampler {
 public:
  explicit WaitSampler(db::Database& database) : db_(database) {
    thread_ = std::thread([this] { Loop(); });
  }
  std::string Finish() {
    stop_ = true;
    thread_.join();
    int64_t total = 0;
    for (const auto& [_, n] : seen_) total += n;
    std::vector<std::pair<int64_t, std::string>> sorted;
    for (const auto& [what, n] : seen_) sorted.emplace_back(n, what);
    std::sort(sorted.rbegin(), sorted.rend());
    std::string out = "  sessions' waits (" + std::to_string(samples_) + " samples, " +
                      std::to_string(samples_ ? static_cast<double>(total) / static_cast<double>(samples_) : 0.0) +
                      " at work on average):";
    for (const auto& [n, what] : sorted) {
      char share[32];
      std::snprintf(share, sizeof share, "%.1f%%", 100.0 * static_cast<double>(n) / static_cast<double>(total));
      out += " " + what + " " + share + ";";
    }
    return out;
  }

 private:
  void Loop() {
    const db::Statement st(
        "-- name: LoadBenchWaits :many\n"
        "SELECT CASE WHEN state <> 'active' THEN state || CASE WHEN backend_xid IS NULL THEN ' (no write yet)'"
        " ELSE ' (writing)' END"
        " ELSE COALESCE(wait_event_type || ':' || wait_event, 'CPU') END AS what, COUNT(*) AS n"
        " FROM pg_stat_activity"
        " WHERE datname = current_database() AND pid <> pg_backend_pid() AND state IN ('active', 'idle in transaction')"
        " AND backend_type = 'client backend' GROUP BY 1\n");
    while (!stop_) {
      try {
        for (const auto& s : db::Many<WaitCount>(db_, platform::Context::Background(), st)) seen_[s.What] += s.N;
        ++samples_;
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  db::Database& db_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::map<std::string, int64_t> seen_;
  int64_t samples_ = 0;
};

// ZORV_LOAD_READERS=rotate: every reader reads the three in turn, one of
// each, whatever the number of readers.
bool Rotating() {
  const char* how = std::getenv("ZORV_LOAD_READERS");
  return how && std::string_view(how) == "rotate";
}

// What reader `r` of `readers` reads in its nth request: with three readers
// or more, always the same kind; a lone reader (or two) reads one account and
// the budget line items kShortPerRegister times each for every register, so
// that its short reads are many enough for a p99 (a register takes a
// thousand times as long as they do).
constexpr size_t kShortPerRegister = 10;
Kind ReadKind(int readers, int r, size_t n, bool rotating) {
  constexpr int kReadKinds = kKinds - kAccount;
  if (rotating) return static_cast<Kind>(kAccount + n % kReadKinds);
  if (readers >= kReadKinds) return static_cast<Kind>(kAccount + r % kReadKinds);
  const size_t at = n % (2 * kShortPerRegister + 1);
  if (at == 2 * kShortPerRegister) return kRegister;
  return at % 2 == 0 ? kAccount : kBudgetLines;
}

Run Load(Env& e, int readers, int writers, std::chrono::seconds length) {
  constexpr size_t kPerWriter = 64;
  std::vector<Editable> rows = Editables(*e.db, kPerWriter * static_cast<size_t>(writers));
  std::mutex mu;
  std::vector<double> times[kKinds];
  int64_t failures[kKinds] = {};
  const std::string first = e.book.Accounts.front().String();
  std::atomic<bool> stop{false};

  auto writer = [&](int w) {
    platform::testing::Client c(e.port);
    std::vector<Editable> mine;
    for (size_t i = static_cast<size_t>(w); i < rows.size(); i += static_cast<size_t>(writers)) mine.push_back(rows[i]);
    std::vector<double> took;
    int64_t failed = 0;
    for (size_t n = 0; !stop && !mine.empty(); ++n) {
      Editable& t = mine[n % mine.size()];
      // A cent towards zero, then back.
      const int64_t amount = (n / mine.size()) % 2 == 0 ? t.AmountCents - (t.AmountCents > 0 ? 1 : -1) : t.AmountCents;
      json::object split{{"amountCents", amount}};
      if (t.EnvelopeID) split["envelopeId"] = *t.EnvelopeID;
      json::object body{{"date", t.Date},     {"payee", t.Payee},
                        {"amountCents", amount}, {"status", t.Status},
                        {"envelopeAllocations", json::array{split}}, {"version", t.Version}};
      const auto t0 = Clock::now();
      auto r = Call(e, c, "PUT", "/api/transactions/" + t.ID, json::serialize(body));
      const std::chrono::duration<double, std::milli> ms = Clock::now() - t0;
      if (r.status == 200) {
        took.push_back(ms.count());
        t.Version = json::value_to<int64_t>(json::parse(r.body).at("version"));
      } else {
        ++failed;
        if (failed == 1) std::fprintf(stderr, "PUT answered %d: %s\n", r.status, r.body.c_str());
      }
    }
    std::lock_guard lock(mu);
    times[kPut].insert(times[kPut].end(), took.begin(), took.end());
    failures[kPut] += failed;
  };
  const bool rotating = Rotating();
  auto reader = [&](int r) {
    platform::testing::Client c(e.port);
    std::vector<double> took[kKinds];
    int64_t failed[kKinds] = {};
    for (size_t n = static_cast<size_t>(r); !stop; ++n) {
      const Kind kind = ReadKind(readers, r, n, rotating);
      std::string target;
      switch (kind) {
        case kAccount:
          target = "/api/accounts/" + e.book.Accounts[n % e.book.Accounts.size()].String();
          break;
        case kBudgetLines:
          target = "/api/budget-line-items";
          break;
        default:
          target = "/api/accounts/" + first + "/transactions";
          break;
      }
      const auto t0 = Clock::now();
      auto reply = Call(e, c, "GET", target);
      const std::chrono::duration<double, std::milli> ms = Clock::now() - t0;
      if (stop) break;  // cut short by the end of the run
      if (reply.status == 200) {
        took[kind].push_back(ms.count());
      } else {
        ++failed[kind];
      }
    }
    std::lock_guard lock(mu);
    for (int k = 0; k < kKinds; ++k) {
      times[k].insert(times[k].end(), took[k].begin(), took[k].end());
      failures[k] += failed[k];
    }
  };

  std::unique_ptr<WaitSampler> sampler;
  auto* pool = dynamic_cast<db::PgPool*>(e.served.get());
  db::PoolStats before;
  if (pool) before = pool->Stats();
  if (e.engine == db::Engine::Postgres) sampler = std::make_unique<WaitSampler>(*e.db);
  std::vector<std::thread> clients;
  for (int i = 0; i < writers; ++i) clients.emplace_back(writer, i);
  for (int i = 0; i < readers; ++i) clients.emplace_back(reader, i);
  std::this_thread::sleep_for(length);
  stop = true;
  for (auto& t : clients) t.join();

  Run out;
  for (int k = 0; k < kKinds; ++k) {
    out.kinds[k] = {static_cast<int64_t>(times[k].size()), failures[k], Percentile(times[k], 0.5),
                    Percentile(times[k], 0.99)};
  }
  if (sampler) out.waits = sampler->Finish();
  if (pool) {
    const db::PoolStats after = pool->Stats();
    const int64_t acquired = after.acquired - before.acquired;
    const int64_t waited = after.waited - before.waited;
    const double wait_ms = std::chrono::duration<double, std::milli>(after.wait_time - before.wait_time).count();
    char line[256];
    std::snprintf(line, sizeof line,
                  "\n  pool (%d at most): %lld connections taken, %lld after a wait, %.0f ms waited in all (%.2f ms "
                  "a taking)",
                  after.max, static_cast<long long>(acquired), static_cast<long long>(waited), wait_ms,
                  acquired ? wait_ms / static_cast<double>(acquired) : 0.0);
    out.waits += line;
  }
  return out;
}

std::map<std::string, Run>& Results() {
  static std::map<std::string, Run> r;
  return r;
}

// The pool of the run on fewer connections.
constexpr const char* kSmallPool = "pool_max_conns=8";

// Serves the book again on PostgreSQL with `pool` settings.
void Reserve(Env& e, const std::string& pool) {
  e.stop.Cancel();
  if (e.done.valid()) e.done.wait();
  e.stop = platform::Context::Background().WithCancel();
  Serve(e, config::Engine::Postgres, WithPool(e.target, pool));
}

// `pool`: when set, the PostgreSQL server is started again on it first.
void BM_Load(benchmark::State& state, bool postgres, int clients, const char* pool) {
  Env& e = Open(postgres);
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  if (pool != nullptr) {
    if (!PoolSettings().empty()) return state.SkipWithError("ZORV_LOAD_PG_POOL is set");
    Reserve(e, pool);
    if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  }
  const std::chrono::seconds length(EnvInt("ZORV_LOAD_SECONDS", 60));
  for (auto _ : state) {
    Run r = Load(e, clients, clients, length);
    const auto& put = r.kinds[kPut];
    state.counters["puts"] = static_cast<double>(put.answers);
    state.counters["put_p99_ms"] = put.p99;
    state.counters["reads"] = static_cast<double>(r.kinds[kAccount].answers + r.kinds[kBudgetLines].answers +
                                                  r.kinds[kRegister].answers);
    state.counters["failures"] = static_cast<double>(put.failures + r.kinds[kAccount].failures +
                                                     r.kinds[kBudgetLines].failures + r.kinds[kRegister].failures);
    Results()[std::string(postgres ? "PostgreSQL" : "SQLite") + "/" + std::to_string(clients) +
              (pool ? "/small" : "")] = std::move(r);
  }
}

std::string Cell(const Figures& f) {
  if (f.answers == 0 && f.failures == 0) return "-";
  std::string n = std::to_string(f.answers);
  for (int i = static_cast<int>(n.size()) - 3; i > 0; i -= 3) n.insert(static_cast<size_t>(i), ",");
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s (%.1f / %.1f)%s", n.c_str(), f.p50, f.p99,
                f.failures ? (" " + std::to_string(f.failures) + " failed").c_str() : "");
  return buf;
}

const Run* Found(const std::string& key) {
  auto it = Results().find(key);
  return it == Results().end() ? nullptr : &it->second;
}

// "2.4x", or "-" when either side is missing.
std::string Times(double a, double b) {
  if (a <= 0 || b <= 0) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1fx", a / b);
  return buf;
}

// Prints the table of the runs before it and how they compare.
void BM_LoadTable(benchmark::State& state) {
  for (auto _ : state) {
  }
  const int seconds = EnvInt("ZORV_LOAD_SECONDS", 60);
  std::printf("\nrequests in %d s (p50 / p99 ms); a book of %d transactions; %s\n", seconds,
              LoadShape().Transactions,
              Rotating() ? "each reader reads the three in turn"
                         : "each of 16 readers reads one kind, a lone reader ten short reads a register");
  const std::string small = std::string("PostgreSQL, ") + kSmallPool;
  std::printf("| %-54s | %-26s | %-26s | %-26s |\n", "", "SQLite", "PostgreSQL", small.c_str());
  std::printf("|%s|%s|%s|%s|\n", std::string(56, '-').c_str(), std::string(28, '-').c_str(),
              std::string(28, '-').c_str(), std::string(28, '-').c_str());
  for (int clients : {1, 16}) {
    for (int k = 0; k < kKinds; ++k) {
      const std::string label = std::to_string(clients) + " reader" + (clients > 1 ? "s" : "") + " + " +
                                std::to_string(clients) + " writer" + (clients > 1 ? "s" : "") + ": " +
                                kKindNames[k];
      std::string cells[3];
      const std::string keys[3] = {"SQLite/", "PostgreSQL/", "PostgreSQL/"};
      for (int c = 0; c < 3; ++c) {
        const Run* run = Found(keys[c] + std::to_string(clients) + (c == 2 ? "/small" : ""));
        cells[c] = run ? Cell(run->kinds[k]) : "-";
      }
      std::printf("| %-54s | %-26s | %-26s | %-26s |\n", label.c_str(), cells[0].c_str(), cells[1].c_str(),
                  cells[2].c_str());
    }
  }

  // 16 + 16 beside 1 + 1 and beside each other.
  std::printf("\n16 + 16: p99 over the same request's 1 + 1 p99\n");
  for (const char* engine : {"SQLite", "PostgreSQL"}) {
    const Run* one = Found(std::string(engine) + "/1");
    const Run* many = Found(std::string(engine) + "/16");
    if (!one || !many) continue;
    std::printf("  %-10s", engine);
    for (int k : {kPut, kAccount, kBudgetLines}) {
      std::printf("  %s %s;", kKindNames[k], Times(many->kinds[k].p99, one->kinds[k].p99).c_str());
    }
    std::printf("\n");
  }
  const Run* lite = Found("SQLite/16");
  const Run* pg = Found("PostgreSQL/16");
  const Run* pgSmall = Found("PostgreSQL/16/small");
  if (lite && pg) {
    std::printf("16 + 16: PostgreSQL's %s answers over SQLite's: %s\n", kKindNames[kPut],
                Times(static_cast<double>(pg->kinds[kPut].answers), static_cast<double>(lite->kinds[kPut].answers))
                    .c_str());
  }
  if (pg && pgSmall) {
    std::printf("16 + 16: PostgreSQL's answers over those on %s:", kSmallPool);
    for (int k = 0; k < kKinds; ++k) {
      std::printf("  %s %s;", kKindNames[k],
                  Times(static_cast<double>(pg->kinds[k].answers), static_cast<double>(pgSmall->kinds[k].answers))
                      .c_str());
    }
    std::printf("\n");
  }

  for (const char* key : {"PostgreSQL/1", "PostgreSQL/16", "PostgreSQL/16/small"}) {
    const Run* run = Found(key);
    if (!run) continue;
    std::printf("%s:\n%s\n", key, run->waits.c_str());
  }
  std::fflush(stdout);
}

BENCHMARK_CAPTURE(BM_Load, SQLite_1_1, false, 1, nullptr)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Load, SQLite_16_16, false, 16, nullptr)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Load, Pg_1_1, true, 1, nullptr)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Load, Pg_16_16, true, 16, nullptr)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
// Last: the server stays on the smaller pool afterwards.
BENCHMARK_CAPTURE(BM_Load, Pg_16_16_SmallPool, true, 16, kSmallPool)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_LoadTable)->Iterations(1);

}  // namespace
}  // namespace zorv::ledger
