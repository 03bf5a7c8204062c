// The restore of a backup document beside the statement import of the same
// rows, through the assembled server: a generated book of 10 000 and of
// 100 000 transactions is exported, then imported as a new book (POST
// /books/import until the job has ended) into a server on a database of its
// own holding only a small book; beside it each of the book's accounts'
// transactions, as one CSV statement an account, is uploaded to a new
// account of the same type and committed, in another such server (the
// import of the same rows, in the same run). Both engines; the table at the end gives each
// size's times and restore / import, the growth from 10 000 to 100 000 on
// each engine and PostgreSQL beside SQLite at 100 000.
// PostgreSQL cases need ZORV_TEST_DATABASE_URL (`make bench` runs under
// scripts/test-postgres).

#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <utility>

#include "internal/ledger/bench_server.hpp"

namespace zorv::export_ {
namespace {

namespace json = boost::json;
using ledger::Env;
using Clock = std::chrono::steady_clock;

constexpr int kSizes[] = {10000, 100000};

struct Timing {
  double restore_s = 0;
  double import_s = 0;
};
// (engine name, size) → the times measured.
std::map<std::pair<std::string, int>, Timing>& Results() {
  static std::map<std::pair<std::string, int>, Timing> r;
  return r;
}

// A CSV field: quoted, its quotes doubled.
std::string CSVField(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// One statement per account of the document: (account type, CSV text, lines).
struct Statement {
  std::string type, csv;
  int64_t lines = 0;
};
std::vector<Statement> Statements(const json::object& doc) {
  std::map<std::string, Statement> byAccount;
  for (const auto& a : doc.at("accounts").as_array()) {
    Statement& s = byAccount[std::string(a.at("id").as_string())];
    s.type = std::string(a.at("type").as_string());
    s.csv = "Date,Description,Amount\n";
  }
  for (const auto& v : doc.at("transactions").as_array()) {
    const json::object& t = v.as_object();
    const int64_t cents = t.at("amountCents").as_int64();
    if (cents == 0) continue;
    Statement& s = byAccount[std::string(t.at("accountId").as_string())];
    const int64_t whole = (cents < 0 ? -cents : cents);
    s.csv += std::string(t.at("date").as_string()) + "," + CSVField(t.at("payee").as_string()) + "," +
             (cents < 0 ? "-" : "") + std::to_string(whole / 100) + "." + (whole % 100 < 10 ? "0" : "") +
             std::to_string(whole % 100) + "\n";
    ++s.lines;
  }
  std::vector<Statement> out;
  for (auto& [id, s] : byAccount) {
    if (s.lines > 0) out.push_back(std::move(s));
  }
  return out;
}

// Each statement uploaded to a new account of its type and committed, the
// lines committed added to `committed`: empty text, or what went wrong.
std::string ImportStatements(const Env& e, platform::testing::Client& c, const std::vector<Statement>& statements,
                             const std::string& tag, int64_t& committed) {
  for (size_t i = 0; i < statements.size(); ++i) {
    const Statement& s = statements[i];
    const auto made =
        ledger::Call(e, c, "POST", "/api/accounts",
                     json::serialize(json::object{{"name", tag + " " + std::to_string(i)}, {"type", s.type}}));
    if (made.status != 201) return "account answered " + std::to_string(made.status) + ": " + made.body;
    const std::string account(json::parse(made.body).at("id").as_string());
    const json::object body{{"filename", "statement.csv"},
                            {"content", s.csv},
                            {"defaultAccountId", account},
                            {"columnMapping", {{"date", "Date"}, {"amount", "Amount"}, {"payee", "Description"}}}};
    const auto up = ledger::Call(e, c, "POST", "/api/accounts/import/csv", json::serialize(body));
    if (up.status != 201) return "upload answered " + std::to_string(up.status) + ": " + up.body.substr(0, 300);
    const std::string key = "\"batch\":{\"id\":\"";
    const auto at = up.body.find(key);
    if (at == std::string::npos) return "upload answered no batch: " + up.body.substr(0, 300);
    const std::string batch = up.body.substr(at + key.size(), 36);
    const auto done = ledger::Call(e, c, "POST", "/api/imports/" + batch + "/commit");
    if (done.status != 200) return "commit answered " + std::to_string(done.status) + ": " + done.body.substr(0, 300);
    const json::value result = json::parse(done.body);
    committed += result.at("committedCount").as_int64();
  }
  return {};
}

// A server on a database of its own holding only a small book, whose user,
// an administrator, is signed in: empty text, or what went wrong.
std::string Fresh(Env& f, db::Engine engine, const std::string& name) {
  const bool sqlite = engine == db::Engine::SQLite;
  f.engine = engine;
  if (sqlite ? !f.OpenSQLite(name) : !f.OpenPostgres(name)) return f.error;
  ledger::BookShape shape;
  shape.Seed = 3;
  shape.Transactions = 100;
  f.book = ledger::GenerateBook(*f.db, platform::Context::Background(), shape);
  ledger::Exec(*f.db, "UPDATE users SET role = 'admin' WHERE id = '" + f.book.User.String() + "'");
  ledger::Exec(*f.db, "ANALYZE");
  ledger::Serve(f, sqlite ? config::Engine::SQLite : config::Engine::Postgres, f.target);
  return f.error;
}

void Restore(benchmark::State& state, db::Engine engine) {
  const int size = static_cast<int>(state.range(0));
  const bool sqlite = engine == db::Engine::SQLite;
  const std::string name = sqlite ? "SQLite" : "PostgreSQL";
  Env e;
  e.engine = engine;
  const std::string dbName = "restore" + std::to_string(size);
  if (sqlite ? !e.OpenSQLite(dbName) : !e.OpenPostgres(dbName)) return state.SkipWithError(e.error.c_str());
  const platform::Context ctx = platform::Context::Background();
  ledger::BookShape shape;
  shape.Seed = 1;
  shape.Transactions = size;
  e.book = ledger::GenerateBook(*e.db, ctx, shape);
  ledger::Exec(*e.db, "UPDATE users SET role = 'admin' WHERE id = '" + e.book.User.String() + "'");
  ledger::Exec(*e.db, "ANALYZE");
  ledger::Serve(e, sqlite ? config::Engine::SQLite : config::Engine::Postgres, e.target);
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  platform::testing::Client c(e.port);
  auto fail = [&](const std::string& what) { state.SkipWithError(what.c_str()); };

  auto exported = ledger::Call(e, c, "GET", "/api/settings/export");
  if (exported.status != 200) return fail("export answered " + std::to_string(exported.status));
  const std::vector<Statement> statements = Statements(json::parse(exported.body).as_object());
  const std::string body = "{\"data\":" + exported.body + "}";
  exported.body.clear();

  // The restore and the import each into a database of its own, as empty
  // as a new server's.
  std::chrono::duration<double> restore{0}, import{0};
  int64_t committed = 0;
  for (auto _ : state) {
    Env into, beside;
    if (std::string failed = Fresh(into, engine, dbName + "into"); !failed.empty()) return fail(failed);
    if (std::string failed = Fresh(beside, engine, dbName + "beside"); !failed.empty()) return fail(failed);
    // Each connection made when it is used (one idle meanwhile would be closed).
    auto t0 = Clock::now();
    platform::testing::Client ci(into.port);
    if (const std::string failed = ledger::ImportBook(into, ci, body); !failed.empty()) return fail(failed);
    auto t1 = Clock::now();
    platform::testing::Client cb(beside.port);
    if (const std::string failed = ImportStatements(beside, cb, statements, "imported", committed); !failed.empty()) {
      return fail(failed);
    }
    auto t2 = Clock::now();
    restore += t1 - t0;
    import += t2 - t1;
  }
  Timing& t = Results()[{name, size}];
  t.restore_s = restore.count() / static_cast<double>(state.iterations());
  t.import_s = import.count() / static_cast<double>(state.iterations());
  state.counters["restore_s"] = t.restore_s;
  state.counters["import_s"] = t.import_s;
  state.counters["restore_x_import"] = t.restore_s / t.import_s;
  state.counters["imported_lines"] = static_cast<double>(committed) / static_cast<double>(state.iterations());
}

// The table of every case measured so far, with the growth and engine ratios.
void Summary(benchmark::State& state) {
  for (auto _ : state) {
  }
  std::printf("\nrestore of a backup document beside the import of its rows\n");
  std::printf("                                 restore s  import s  restore/import\n");
  for (const auto& [key, t] : Results()) {
    std::printf("  %-10s %6d transactions  %8.2f  %8.2f  %14.2f\n", key.first.c_str(), key.second, t.restore_s,
                t.import_s, t.restore_s / t.import_s);
  }
  auto at = [](const std::string& engine, int size) {
    auto it = Results().find({engine, size});
    return it == Results().end() ? 0.0 : it->second.restore_s;
  };
  for (const char* engine : {"SQLite", "PostgreSQL"}) {
    if (at(engine, kSizes[0]) > 0 && at(engine, kSizes[1]) > 0) {
      std::printf("  %-10s restore 100 000 / 10 000: %.2f\n", engine, at(engine, kSizes[1]) / at(engine, kSizes[0]));
    }
  }
  if (at("SQLite", kSizes[1]) > 0 && at("PostgreSQL", kSizes[1]) > 0) {
    std::printf("  restore PostgreSQL / SQLite at 100 000: %.2f\n",
                at("PostgreSQL", kSizes[1]) / at("SQLite", kSizes[1]));
  }
  std::fflush(stdout);
}

void BM_SQLiteRestore(benchmark::State& s) { Restore(s, db::Engine::SQLite); }
void BM_PgRestore(benchmark::State& s) { Restore(s, db::Engine::Postgres); }
BENCHMARK(BM_SQLiteRestore)->Arg(kSizes[0])->Arg(kSizes[1])->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_PgRestore)->Arg(kSizes[0])->Arg(kSizes[1])->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(Summary)->Iterations(1);

}  // namespace
}  // namespace zorv::export_
