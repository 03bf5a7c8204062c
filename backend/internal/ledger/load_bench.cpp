// A household's book under many members at once, on each engine: the
// generated book of 105 000 transactions (a third of them in the first
// account) served by the assembled server over HTTP, with readers and writers
// running side by side for a fixed time:
//   - each writer edits transactions of its own with PUT /api/transactions/{id},
//     moving the amount by a cent and back (so every edit changes an account's
//     and an envelope's balance), at the version its last answer gave;
//   - each reader reads in turn one account (GET /api/accounts/{id}), the
//     budget line items, and the first account's register.
// Once with 1 reader and 1 writer, once with 16 and 16; then a table of the
// answers in the run's time, each with its p50 / p99 in milliseconds. On
// PostgreSQL the run also samples what the server's sessions wait on
// (pg_stat_activity, ten times a second) and reads the pool's own waits.
//
// ZORV_LOAD_SECONDS     length of each run (60 unless set)
// ZORV_LOAD_TRANSACTIONS size of the book (105000 unless set)
// ZORV_LOAD_PG_POOL     pool settings added to the server's PostgreSQL URL
//                       ("pool_max_conns=8"), to compare pool sizes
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

Env& Open(bool postgres) {
  auto make = [](bool pg) {
    auto out = std::make_unique<Env>();
    out->engine = pg ? db::Engine::Postgres : db::Engine::SQLite;
    if (pg ? !out->OpenPostgres("load") : !out->OpenSQLite("load")) return out;
    out->book = GenerateBook(*out->db, platform::Context::Background(), LoadShape());
    Exec(*out->db, "ANALYZE");
    std::string target = out->target;
    if (const char* extra = std::getenv("ZORV_LOAD_PG_POOL"); pg && extra && *extra) {
      target += (target.find('?') == std::string::npos ? "?" : "&") + std::string(extra);
    }
    Serve(*out, pg ? config::Engine::Postgres : config::Engine::SQLite, target);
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
  auto reader = [&](int r) {
    platform::testing::Client c(e.port);
    std::vector<double> took[kKinds];
    int64_t failed[kKinds] = {};
    for (size_t n = static_cast<size_t>(r); !stop; ++n) {
      const auto kind = static_cast<Kind>(kAccount + n % 3);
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

void BM_Load(benchmark::State& state, bool postgres, int clients) {
  Env& e = Open(postgres);
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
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
    Results()[std::string(postgres ? "PostgreSQL" : "SQLite") + "/" + std::to_string(clients)] = std::move(r);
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

// Prints the table of the runs before it.
void BM_LoadTable(benchmark::State& state) {
  for (auto _ : state) {
  }
  const int seconds = EnvInt("ZORV_LOAD_SECONDS", 60);
  std::printf("\nrequests in %d s (p50 / p99 ms); a book of %d transactions\n", seconds,
              LoadShape().Transactions);
  std::printf("| %-54s | %-26s | %-26s |\n", "", "SQLite", "PostgreSQL");
  std::printf("|%s|%s|%s|\n", std::string(56, '-').c_str(), std::string(28, '-').c_str(),
              std::string(28, '-').c_str());
  for (int clients : {1, 16}) {
    for (int k = 0; k < kKinds; ++k) {
      const std::string label = std::to_string(clients) + " reader" + (clients > 1 ? "s" : "") + " + " +
                                std::to_string(clients) + " writer" + (clients > 1 ? "s" : "") + ": " +
                                kKindNames[k];
      std::string cells[2];
      for (int pg = 0; pg < 2; ++pg) {
        auto it = Results().find(std::string(pg ? "PostgreSQL" : "SQLite") + "/" + std::to_string(clients));
        cells[pg] = it == Results().end() ? "-" : Cell(it->second.kinds[k]);
      }
      std::printf("| %-54s | %-26s | %-26s |\n", label.c_str(), cells[0].c_str(), cells[1].c_str());
    }
  }
  for (int clients : {1, 16}) {
    auto it = Results().find("PostgreSQL/" + std::to_string(clients));
    if (it == Results().end()) continue;
    std::printf("PostgreSQL, %d + %d:\n%s\n", clients, clients, it->second.waits.c_str());
  }
  std::fflush(stdout);
}

BENCHMARK_CAPTURE(BM_Load, SQLite_1_1, false, 1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Load, SQLite_16_16, false, 16)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Load, Pg_1_1, true, 1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Load, Pg_16_16, true, 16)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_LoadTable)->Iterations(1);

}  // namespace
}  // namespace zorv::ledger
