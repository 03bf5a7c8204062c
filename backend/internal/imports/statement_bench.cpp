// A 100 000-line statement imported over HTTP into the assembled server, as
// CSV and as OFX, on each engine: the upload with its staging plus the commit
// (and each of the two), then the same file again (every line a duplicate,
// nothing written), each reported with its ratio to a raw SQL bulk insert of
// the same lines into the same database in the same run. The files come from
// the seeded generator bench/statements.py. Beside them a household's ten
// years: six accounts' CSV files (105 000 lines, from the seeded
// HouseholdStatements) each uploaded to its account and committed, then all
// six again, with the peak memory of the whole. PostgreSQL cases need
// ZORV_TEST_DATABASE_URL (`make bench` runs under scripts/test-postgres).

#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/api/run.hpp"
#include "db/testing/benchdb.hpp"
#include "internal/ledger/statement_files.hpp"
#include "internal/platform/http/test_client.hpp"

namespace zorv::imports {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

constexpr int kRows = 100'000;
constexpr int kSeed = 1;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

using Line = ledger::StatementLine;

// The generated statement in both forms, and its lines.
struct Statement {
  std::string csv, ofx, error;
  std::vector<Line> lines;
};

const Statement& Files() {
  static const Statement s = [] {
    Statement out;
    const fs::path dir = fs::temp_directory_path() / ("zorv-import-bench-" + platform::Uuid::New().String());
    const std::string cmd = "python3 backend/internal/imports/bench/statements.py --rows " + std::to_string(kRows) +
                            " --seed " + std::to_string(kSeed) + " --out " + dir.string();
    if (std::system(cmd.c_str()) != 0) {
      out.error = "the generator failed (run from the repository root)";
      return out;
    }
    out.csv = readFile(dir / "statement.csv");
    out.ofx = readFile(dir / "statement.ofx");
    fs::remove_all(dir);
    std::istringstream in(out.csv);
    std::string row;
    std::getline(in, row);  // header
    while (std::getline(in, row)) {
      std::vector<std::string> f;
      std::stringstream cells(row);
      for (std::string c; std::getline(cells, c, ',');) f.push_back(c);
      const auto dot = f[2].find('.');
      int64_t whole = std::stoll(f[2].substr(0, dot)), frac = std::stoll(f[2].substr(dot + 1));
      out.lines.push_back({f[0], f[1], whole * 100 + (f[2][0] == '-' ? -frac : frac)});
    }
    return out;
  }();
  return s;
}

// The assembled server in desktop mode (one local user, no sign-in) on its
// own database, served on a free loopback port until it goes away.
class Server {
 public:
  explicit Server(bool postgres) {
    auto cfg = *config::Load([](const std::string& key) -> std::optional<std::string> {
      if (key == "APP_MODE") return "desktop";
      return std::nullopt;
    });
    cfg.Port = "0";
    if (postgres) {
      const char* url = std::getenv("ZORV_TEST_DATABASE_URL");
      if (!url || !*url)
        throw std::runtime_error("ZORV_TEST_DATABASE_URL is not set (run under scripts/test-postgres)");
      const std::string name = "zorv_imports_bench";
      PGconn* c = PQconnectdb(url);
      PQclear(PQexec(c, "SET client_min_messages = warning"));
      PQclear(PQexec(c, ("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)").c_str()));
      PQclear(PQexec(c, ("CREATE DATABASE " + name).c_str()));
      PQfinish(c);
      cfg.DBEngine = config::Engine::Postgres;
      cfg.DatabaseURL = benchdb::WithDatabase(url, name);
      target_ = cfg.DatabaseURL;
    } else {
      dir_ = fs::temp_directory_path() / ("zorv-import-bench-" + platform::Uuid::New().String());
      fs::create_directories(dir_);
      cfg.DBEngine = config::Engine::SQLite;
      cfg.DatabaseURL.clear();
      cfg.SQLitePath = (dir_ / "zorv.db").string();
      target_ = cfg.SQLitePath;
    }
    // Records go nowhere, unless ZORV_BENCH_LOG asks for them on standard output.
    const platform::Logger logger =
        std::getenv("ZORV_BENCH_LOG") ? platform::NewProcessLoggingFd(1).logger : platform::Logger();
    platform::SetDefaultLogger(logger);
    std::promise<int> port;
    api::RunOptions opts;
    opts.stop = stop_;
    opts.on_serving = [&](const std::string&, int p, api::Application&) { port.set_value(p); };
    auto shared = std::make_shared<const config::Config>(cfg);
    done_ = std::async(std::launch::async, [this, shared, opts, logger] { api::serve(stop_, shared, logger, opts); });
    port_ = port.get_future().get();
  }
  ~Server() {
    stop_.Cancel();
    done_.wait();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  platform::testing::Reply Do(const std::string& method, const std::string& target, const std::string& body = {}) {
    platform::testing::Client client(port_);
    return client.Do(method, target, body, {{"Content-Type", "application/json"}});
  }
  const std::string& Target() const { return target_; }

 private:
  platform::Context stop_ = platform::Context::Background().WithCancel();
  std::future<void> done_;
  int port_ = 0;
  fs::path dir_;
  std::string target_;
};

// The id after `"batch":{"id":"` in an upload's answer.
std::string batchID(const std::string& answer) {
  const std::string key = "\"batch\":{\"id\":\"";
  const auto at = answer.find(key);
  return at == std::string::npos ? std::string() : answer.substr(at + key.size(), 36);
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The lines written by one bulk insert into the account, in one transaction.
double RawInsert(Server& srv, bool postgres, const std::string& account, const std::vector<Line>& lines) {
  const auto start = Clock::now();
  if (postgres) {
    PGconn* c = PQconnectdb(srv.Target().c_str());
    PGresult* book = PQexec(c, ("SELECT book_id FROM accounts WHERE id = '" + account + "'").c_str());
    const std::string bookID = PQgetvalue(book, 0, 0);
    PQclear(book);
    std::string buf;
    PQclear(PQexec(c, "BEGIN"));
    PQclear(PQexec(c,
                   "COPY transactions (id, book_id, account_id, date, payee, amount_cents, status, external_id) "
                   "FROM STDIN"));
    for (size_t i = 0; i < lines.size(); ++i) {
      buf += platform::Uuid::New().String() + "\t" + bookID + "\t" + account + "\t" + lines[i].Date + "\t" +
             lines[i].Payee + "\t" + std::to_string(lines[i].AmountCents) + "\tcleared\traw-" + std::to_string(i) + "\n";
      if (buf.size() > (1 << 20)) {
        PQputCopyData(c, buf.data(), static_cast<int>(buf.size()));
        buf.clear();
      }
    }
    PQputCopyData(c, buf.data(), static_cast<int>(buf.size()));
    PQputCopyEnd(c, nullptr);
    PQclear(PQgetResult(c));
    PQclear(PQexec(c, "COMMIT"));
    PQfinish(c);
  } else {
    sqlite3* db = nullptr;
    sqlite3_open(srv.Target().c_str(), &db);
    sqlite3_busy_timeout(db, 5000);
    // As the server writes in bulk: WAL synced at checkpoints, a 16 MB page
    // cache, statement journals in memory.
    sqlite3_exec(db, "PRAGMA synchronous = NORMAL; PRAGMA cache_size = -16384; PRAGMA temp_store = MEMORY", nullptr,
                 nullptr, nullptr);
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO transactions (id, book_id, account_id, date, payee, amount_cents, status, "
                       "external_id) SELECT ?1, book_id, id, ?2, ?3, ?4, 'cleared', ?5 FROM accounts WHERE id = ?6",
                       -1, &st, nullptr);
    for (size_t i = 0; i < lines.size(); ++i) {
      const std::string id = platform::Uuid::New().String(), ext = "raw-" + std::to_string(i);
      sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, lines[i].Date.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 3, lines[i].Payee.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_int64(st, 4, lines[i].AmountCents);
      sqlite3_bind_text(st, 5, ext.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 6, account.c_str(), -1, SQLITE_STATIC);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  return seconds(start, Clock::now());
}

// The seconds of an import: the upload with its staging, and the commit.
struct Took {
  double stage = 0, commit = 0;
  [[nodiscard]] double total() const { return stage + commit; }
};

// Upload and commit; the seconds taken, or an error.
std::optional<Took> Import(benchmark::State& state, Server& srv, const std::string& path, const std::string& body,
                           size_t wantDuplicates, int64_t wantCommitted) {
  const auto start = Clock::now();
  const auto up = srv.Do("POST", path, body);
  const auto staged = Clock::now();
  const auto batch = batchID(up.body);
  if (up.status != 201 || batch.empty()) {
    state.SkipWithError(("upload answered " + std::to_string(up.status) + ": " + up.body.substr(0, 300)).c_str());
    return std::nullopt;
  }
  const auto done = srv.Do("POST", "/api/imports/" + batch + "/commit");
  const Took took{seconds(start, staged), seconds(staged, Clock::now())};
  if (done.status != 200) {
    state.SkipWithError(("commit answered " + std::to_string(done.status) + ": " + done.body.substr(0, 300)).c_str());
    return std::nullopt;
  }
  if (count(up.body, "\"matchStatus\":\"duplicate\"") != wantDuplicates ||
      json::parse(done.body).at("committedCount").as_int64() != wantCommitted) {
    state.SkipWithError("the import did not stage or commit what was expected");
    return std::nullopt;
  }
  return took;
}

void ImportStatement(benchmark::State& state, bool postgres, bool ofx) {
  const Statement& files = Files();
  if (!files.error.empty()) return state.SkipWithError(files.error.c_str());
  std::optional<Server> srv;
  try {
    srv.emplace(postgres);
  } catch (const std::exception& e) {
    return state.SkipWithError(e.what());
  }
  json::object body;
  std::string path;
  if (ofx) {
    path = "/api/accounts/import/ofx";
    body = {{"filename", "statement.ofx"}, {"ofxContent", files.ofx}};
  } else {
    path = "/api/accounts/import/csv";
    body = {{"filename", "statement.csv"},
            {"content", files.csv},
            {"columnMapping",
             {{"date", "Date"}, {"amount", "Amount"}, {"payee", "Description"}, {"accountRefColumn", "Account"}}}};
  }
  json::object first = body;
  first["createAccounts"] =
      json::array{json::object{{"reference", ofx ? "bank:021000021:5550001234" : "CHK-1234"}, {"name", "Bench"}}};

  const auto made = srv->Do("POST", "/api/accounts", R"({"name":"Raw","type":"checking"})");
  if (made.status != 201) return state.SkipWithError(("account answered " + made.body).c_str());
  const std::string rawAccount(json::parse(made.body).at("id").as_string());

  for (auto _ : state) {
    const double raw = RawInsert(*srv, postgres, rawAccount, files.lines);
    const auto imported = Import(state, *srv, path, json::serialize(first), 0, kRows);
    if (!imported) return;
    const auto again = Import(state, *srv, path, json::serialize(body), kRows, 0);
    if (!again) return;
    state.SetIterationTime(imported->total());
    state.counters["import_s"] = imported->total();
    state.counters["stage_s"] = imported->stage;
    state.counters["commit_s"] = imported->commit;
    state.counters["reimport_s"] = again->total();
    state.counters["raw_insert_s"] = raw;
    state.counters["import_x_raw"] = imported->total() / raw;
    state.counters["reimport_x_raw"] = again->total() / raw;
  }
}

void BM_SQLiteImportCSV(benchmark::State& state) { ImportStatement(state, false, false); }
void BM_SQLiteImportOFX(benchmark::State& state) { ImportStatement(state, false, true); }
void BM_PgImportCSV(benchmark::State& state) { ImportStatement(state, true, false); }
void BM_PgImportOFX(benchmark::State& state) { ImportStatement(state, true, true); }
BENCHMARK(BM_SQLiteImportCSV)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_SQLiteImportOFX)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_PgImportCSV)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_PgImportOFX)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// ---- a household's ten years: six accounts' files, one after the other ----

// The process's peak resident memory in MB since the last ResetPeakMemory.
double PeakMemoryMB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}
void ResetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A new account of the type; its id, or empty.
std::string NewAccount(Server& srv, const std::string& name, const std::string& type) {
  const auto made = srv.Do("POST", "/api/accounts", json::serialize(json::object{{"name", name}, {"type", type}}));
  if (made.status != 201) return {};
  return std::string(json::parse(made.body).at("id").as_string());
}

// Each file uploaded to its account and committed, one after the other:
// the seconds of all, or none after an error.
std::optional<Took> ImportAll(benchmark::State& state, Server& srv, const std::vector<ledger::StatementFile>& files,
                              const std::vector<std::string>& accounts, bool again) {
  Took all;
  for (size_t i = 0; i < files.size(); ++i) {
    const json::object body{{"filename", files[i].Filename},
                            {"content", files[i].CSV},
                            {"defaultAccountId", accounts[i]},
                            {"columnMapping", {{"date", "Date"}, {"amount", "Amount"}, {"payee", "Description"}}}};
    const size_t n = files[i].Lines.size();
    const auto took = Import(state, srv, "/api/accounts/import/csv", json::serialize(body), again ? n : 0,
                             again ? 0 : static_cast<int64_t>(n));
    if (!took) return std::nullopt;
    all.stage += took->stage;
    all.commit += took->commit;
  }
  return all;
}

// The household's files imported into six new accounts, then again (every
// line a duplicate), beside the same lines bulk-inserted into six other
// accounts; the peak memory of the whole (server and benchmark in one
// process) during the imports.
void ImportHousehold(benchmark::State& state, bool postgres) {
  static const std::vector<ledger::StatementFile> files = ledger::HouseholdStatements(1);
  std::optional<Server> srv;
  try {
    srv.emplace(postgres);
  } catch (const std::exception& e) {
    return state.SkipWithError(e.what());
  }
  size_t lines = 0;
  std::vector<std::string> accounts, raw;
  for (const auto& f : files) {
    lines += f.Lines.size();
    accounts.push_back(NewAccount(*srv, f.Account, f.Type));
    raw.push_back(NewAccount(*srv, "raw " + f.Account, f.Type));
    if (accounts.back().empty() || raw.back().empty()) return state.SkipWithError("an account was not made");
  }
  for (auto _ : state) {
    ResetPeakMemory();
    const auto imported = ImportAll(state, *srv, files, accounts, false);
    if (!imported) return;
    const auto again = ImportAll(state, *srv, files, accounts, true);
    if (!again) return;
    const double peak = PeakMemoryMB();
    double rawSeconds = 0;
    for (size_t i = 0; i < files.size(); ++i) rawSeconds += RawInsert(*srv, postgres, raw[i], files[i].Lines);
    state.SetIterationTime(imported->total());
    state.counters["lines"] = static_cast<double>(lines);
    state.counters["import_s"] = imported->total();
    state.counters["stage_s"] = imported->stage;
    state.counters["commit_s"] = imported->commit;
    state.counters["reimport_s"] = again->total();
    state.counters["restage_s"] = again->stage;
    state.counters["raw_insert_s"] = rawSeconds;
    state.counters["import_x_raw"] = imported->total() / rawSeconds;
    state.counters["reimport_x_raw"] = again->total() / rawSeconds;
    state.counters["peak_rss_mb"] = peak;
  }
}

void BM_SQLiteImportHousehold(benchmark::State& state) { ImportHousehold(state, false); }
void BM_PgImportHousehold(benchmark::State& state) { ImportHousehold(state, true); }
BENCHMARK(BM_SQLiteImportHousehold)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_PgImportHousehold)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace zorv::imports
