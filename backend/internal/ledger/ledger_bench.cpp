// The generated book of 100 000 transactions over ten years, on each engine,
// served by the assembled server over HTTP, beside the plain SQL the answers
// stand on:
//   - the register of the largest account (about 30 000 rows) beside its rows,
//     splits, marks, receipts and partner names read with plain SQL and
//     encoded with the JSON codec in process (the ratio should stay within 2);
//   - the monthly by-envelope report over the ten years beside its aggregate
//     statement;
//   - POST of one transaction beside its row, split and mark inserted in one
//     database transaction.
// PostgreSQL cases need ZORV_TEST_DATABASE_URL (`make bench` runs under
// scripts/test-postgres).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <future>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "cmd/api/app.hpp"
#include "cmd/api/run.hpp"
#include "db/core/query.hpp"
#include "db/core/tx.hpp"
#include "db/engine/engine.hpp"
#include "db/queries/reports_statements.hpp"
#include "db/queries/transactions_statements.hpp"
#include "db/testing/benchdb.hpp"
#include "internal/auth/service.hpp"
#include "internal/config/config.hpp"
#include "internal/ledger/bench_server.hpp"
#include "internal/ledger/generate.hpp"
#include "internal/platform/http/http.hpp"
#include "internal/platform/http/json_body.hpp"
#include "internal/platform/http/test_client.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/transactions/transactions.hpp"

namespace zorv::ledger {
namespace {

using platform::Uuid;

// The statements the raw loops run, on each engine.
using PgStatements = db::queries::QueriesOf<db::Engine::Postgres, db::queries::Reports, db::queries::Transactions>;
using SQLiteStatements = db::queries::QueriesOf<db::Engine::SQLite, db::queries::Reports, db::queries::Transactions>;

// Builds the analyzed SQLite book on the first call and hands the same Env to later callers. The
// register, report, create and listing cases on SQLite therefore share one database and one
// server, and rows added by Create stay in it for whichever cases run afterwards.
Env& SQLiteEnv() {
  static const std::unique_ptr<Env> e = [] {
    auto out = std::make_unique<Env>();
    out->OpenSQLite("ledger");
    out->book = GenerateBook(*out->db, platform::Context::Background(), BookShape{});
    // ANALYZE comes after the rows are in, so that the planner's statistics describe the filled
    // tables. The books from Unanalyzed leave this step out.
    Exec(*out->db, "ANALYZE");
    Serve(*out, config::Engine::SQLite, out->target);
    return out;
  }();
  return *e;
}

Env& PgEnv() {
  static const std::unique_ptr<Env> e = [] {
    auto out = std::make_unique<Env>();
    out->engine = db::Engine::Postgres;
    // The static keeps the unserved Env after a failed open, so later cases do not try again. Each
    // case has to look at e.error before it touches the book or the port.
    if (!out->OpenPostgres("ledger")) return out;
    out->book = GenerateBook(*out->db, platform::Context::Background(), BookShape{});
    Exec(*out->db, "ANALYZE");
    Serve(*out, config::Engine::Postgres, out->target);
    return out;
  }();
  return *e;
}

// ---- the register ----

struct RowRec {
  Uuid ID;
  Uuid AccountID;
  platform::Date Date;
  std::optional<platform::Date> PostedDate;
  std::string Payee;
  std::optional<std::string> Memo;
  int64_t AmountCents;
  std::string Status;
  std::optional<Uuid> ReconciliationID;
  platform::Timestamp CreatedAt;
  platform::Timestamp UpdatedAt;
  int32_t Version;
};
// The members stand in the same order as the columns of the SELECT in RegisterSQL. A new column
// has to be added to the struct, to this description and to that SELECT together.
BOOST_DESCRIBE_STRUCT(RowRec, (),
                      (ID, AccountID, Date, PostedDate, Payee, Memo, AmountCents, Status, ReconciliationID, CreatedAt,
                       UpdatedAt, Version))
struct SplitRec {
  Uuid ID;
  Uuid TransactionID;
  std::optional<Uuid> EnvelopeID;
  int64_t AmountCents;
};
BOOST_DESCRIBE_STRUCT(SplitRec, (), (ID, TransactionID, EnvelopeID, AmountCents))
struct PairRec {
  Uuid TransactionID;
  std::string Value;
};
// Serves two reads: the marks, where Value is the source, and the transfer partners, where Value
// is the other account's name. Both statements alias their column to `value` for this.
BOOST_DESCRIBE_STRUCT(PairRec, (), (TransactionID, Value))
struct ReceiptRec {
  Uuid TransactionID;
  Uuid ID;
};
BOOST_DESCRIBE_STRUCT(ReceiptRec, (), (TransactionID, ID))

template <class R>
std::vector<R> Rows(db::DBTX& db, const std::string& sql) {
  // The SQL is complete text with its values written in, so no parameters are bound. The header
  // line gives all the raw register reads the same statement name.
  return db::Many<R>(db, platform::Context::Background(),
                     db::Statement("-- name: LedgerBenchRows :many\n" + sql + "\n"));
}

// The register read with plain SQL and encoded in process.
void RegisterSQL(Env& e) {
  const std::string account = "'" + e.book.Accounts[0].String() + "'";
  // Shared tail of the follow-up reads. It expects their table under the alias x with a
  // transaction_id column, and fetches the rows of the whole account in one statement instead of
  // one statement per transaction.
  const std::string mine = "JOIN transactions t ON t.id = x.transaction_id WHERE t.account_id = " + account;
  auto rows = Rows<RowRec>(*e.db,
                           "SELECT id, account_id, date, posted_date, payee, memo, amount_cents, status, "
                           "reconciliation_id, created_at, updated_at, version FROM transactions "
                           "WHERE account_id = " +
                               account + " ORDER BY date, created_at, id");
  auto splits = Rows<SplitRec>(*e.db,
                               "SELECT x.id, x.transaction_id, x.envelope_id, x.amount_cents "
                               "FROM transaction_envelope_allocations x " +
                                   mine + " ORDER BY x.created_at, x.id");
  auto marks = Rows<PairRec>(*e.db, "SELECT x.transaction_id, x.source AS value FROM transaction_sources x " + mine +
                                        " ORDER BY x.created_at");
  auto receipts = Rows<ReceiptRec>(*e.db, "SELECT x.transaction_id, x.id FROM receipts x " + mine);
  // Joins the account's transactions to the other leg of their transfer; `o.id <> t.id` keeps a
  // leg from being its own partner. A transaction whose transfer_group_id is NULL matches nothing,
  // as NULL equals nothing in SQL, so it gets no partner name.
  auto partners = Rows<PairRec>(*e.db,
                                "SELECT t.id AS transaction_id, a.name AS value FROM transactions t "
                                "JOIN transactions o ON o.transfer_group_id = t.transfer_group_id AND o.id <> t.id "
                                "JOIN accounts a ON a.id = o.account_id WHERE t.account_id = " +
                                    account);
  std::vector<transactions::Transaction> out;
  out.reserve(rows.size());
  std::unordered_map<Uuid, size_t> at;
  for (auto& r : rows) {
    // Taken before the push_back, the size is the index this row is about to get: 0 for the first,
    // 1 for the second. The rows that follow are attached through it without a search.
    at[r.ID] = out.size();
    transactions::Transaction t;
    t.ID = r.ID;
    t.AccountID = r.AccountID;
    t.Date = r.Date;
    t.PostedDate = r.PostedDate;
    t.Payee = std::move(r.Payee);
    t.Memo = std::move(r.Memo);
    t.AmountCents = r.AmountCents;
    t.Status = std::move(r.Status);
    t.ReconciliationID = r.ReconciliationID;
    t.CreatedAt = r.CreatedAt;
    t.UpdatedAt = r.UpdatedAt;
    t.Version = r.Version;
    // Puts an empty list into each optional. The loops below dereference them without a check, and
    // a transaction with no splits or marks keeps an empty list rather than an absent one.
    t.EnvelopeAllocations.emplace();
    t.Sources.emplace();
    out.push_back(std::move(t));
  }
  // operator[] gives an unknown id the index 0, which would attach the row to the first
  // transaction. These four loops rely on their statements filtering on the same account as the
  // rows did.
  for (auto& s : splits) out[at[s.TransactionID]].EnvelopeAllocations->push_back({s.ID, s.EnvelopeID, s.AmountCents});
  for (auto& m : marks) out[at[m.TransactionID]].Sources->push_back(std::move(m.Value));
  for (auto& r : receipts) out[at[r.TransactionID]].ReceiptID = r.ID;
  for (auto& p : partners) out[at[p.TransactionID]].TransferAccountName = std::move(p.Value);
  // The recorder takes the response in process, so the encoding is part of the measured work but
  // no network transfer is.
  platform::ResponseRecorder w;
  platform::WriteJSON(w, 200, out);
  benchmark::DoNotOptimize(w.Body());
}

void Register(benchmark::State& state, Env& e) {
  // Has to come before Accounts[0] is read, since an Env that failed to open has no generated
  // book.
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  platform::testing::Client c(e.port);
  const std::string target = "/api/accounts/" + e.book.Accounts[0].String() + "/transactions";
  // The 1e3 goes with the millisecond unit of the registration below; Create passes 1e6 with
  // microseconds. Change the two together.
  Paired(
      state, "sql", 1e3, [&] { return Get200(state, e, c, target); }, [&] { RegisterSQL(e); });
  // The generator's own count for the account, not the number of rows in a reply.
  state.counters["rows"] = static_cast<double>(e.book.AccountTransactions[0]);
}

void BM_SQLiteRegister(benchmark::State& s) { Register(s, SQLiteEnv()); }
void BM_PgRegister(benchmark::State& s) { Register(s, PgEnv()); }
// Wall-clock time is used because a request is mostly spent waiting for the server, which the CPU
// time of the calling thread would not show.
BENCHMARK(BM_SQLiteRegister)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PgRegister)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- the monthly by-envelope report ----

template <class Q>
void Report(benchmark::State& state, Env& e) {
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  platform::testing::Client c(e.port);
  // Q holds one engine's statements, so it has to be paired with the Env of that same engine, as
  // the wrappers below do.
  auto q = Q::New(*e.db);
  // The same range as in the request's query string. If one is changed without the other, the two
  // sides no longer measure the same report.
  const db::queries::ListEnvelopeActivityByPeriodParams p{e.book.Book, *platform::Date::Parse("2015-01-01"),
                                                          *platform::Date::Parse("2024-12-31")};
  Paired(
      state, "statement", 1e3,
      [&] { return Get200(state, e, c, "/api/reports/by-envelope?from=2015-01-01&to=2024-12-31"); },
      [&] { benchmark::DoNotOptimize(q.ListEnvelopeActivityByPeriod(platform::Context::Background(), p)); });
}

void BM_SQLiteReport(benchmark::State& s) { Report<SQLiteStatements>(s, SQLiteEnv()); }
void BM_PgReport(benchmark::State& s) { Report<PgStatements>(s, PgEnv()); }
BENCHMARK(BM_SQLiteReport)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PgReport)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- creating one transaction ----

void Create(benchmark::State& state, Env& e) {
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  platform::testing::Client c(e.port);
  // The second account takes the new rows, so the register of the first one, which the Register
  // cases read, does not grow.
  const std::string target = "/api/accounts/" + e.book.Accounts[1].String() + "/transactions";
  // A single split carries the whole amount, -1234 of -1234. The quotes around the envelope id
  // belong to the raw literals on either side of it.
  const std::string body = R"({"date":"2024-12-30","payee":"Bench","amountCents":-1234,"status":"pending",)"
                           R"("envelopeAllocations":[{"envelopeId":")" +
                           e.book.Envelopes[0].String() + R"(","amountCents":-1234}]})";
  const std::string book = "'" + e.book.Book.String() + "'", account = "'" + e.book.Accounts[1].String() + "'";
  const std::string envelope = "'" + e.book.Envelopes[0].String() + "'";
  auto http = [&] {
    auto r = Call(e, c, "POST", target, body);
    if (r.status == 201) return true;
    state.SkipWithError(("create answered " + std::to_string(r.status)).c_str());
    return false;
  };
  auto plain = [&] {
    // A fresh id per call keeps repeated iterations from inserting the same transaction twice. The
    // split and the mark below refer to it.
    const std::string id = "'" + Uuid::New().String() + "'";
    // One transaction around the three inserts means one commit per call. The transaction row goes
    // in first because the other two carry its id.
    db::InTx(*e.db, platform::Context::Background(), [&](db::Tx& tx) {
      Exec(tx, "INSERT INTO transactions (id, book_id, account_id, date, payee, amount_cents, status) VALUES (" + id +
                   ", " + book + ", " + account + ", '2024-12-30', 'Bench', -1234, 'pending')");
      Exec(tx,
           "INSERT INTO transaction_envelope_allocations (id, transaction_id, envelope_id, amount_cents) VALUES ('" +
               Uuid::New().String() + "', " + id + ", " + envelope + ", -1234)");
      Exec(tx, "INSERT INTO transaction_sources (transaction_id, source) VALUES (" + id + ", 'manual')");
      return 0;
    });
  };
  Paired(state, "sql", 1e6, http, plain);
}

void BM_SQLiteCreate(benchmark::State& s) { Create(s, SQLiteEnv()); }
void BM_PgCreate(benchmark::State& s) { Create(s, PgEnv()); }
BENCHMARK(BM_SQLiteCreate)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PgCreate)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ---- the envelope listing and the book-wide list ----

template <class Q>
void EnvelopeList(benchmark::State& state, Env& e) {
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  platform::testing::Client c(e.port);
  auto q = Q::New(*e.db);
  const Uuid envelope = e.book.Envelopes[0];
  const std::string target = "/api/envelopes/" + envelope.String() + "/transactions";
  // Set again by each run of the statement, so the counter shows the size of the last result. It
  // can exceed what the generator made, as Create adds splits to this same envelope.
  size_t rows = 0;
  Paired(
      state, "statement", 1e3, [&] { return Get200(state, e, c, target); },
      [&] {
        rows = q.ListTransactionsByEnvelope(platform::Context::Background(), {envelope, e.book.Book}).size();
      });
  state.counters["rows"] = static_cast<double>(rows);
}

template <class Q>
void BookList(benchmark::State& state, Env& e) {
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  platform::testing::Client c(e.port);
  auto q = Q::New(*e.db);
  // Counted from the statement's result, so transactions added to the shared book by the Create
  // cases are included.
  size_t rows = 0;
  Paired(
      state, "statement", 1e3, [&] { return Get200(state, e, c, "/api/transactions"); },
      [&] { rows = q.ListTransactionsByHousehold(platform::Context::Background(), e.book.Book).size(); });
  state.counters["rows"] = static_cast<double>(rows);
}

void BM_SQLiteEnvelopeList(benchmark::State& s) { EnvelopeList<SQLiteStatements>(s, SQLiteEnv()); }
void BM_PgEnvelopeList(benchmark::State& s) { EnvelopeList<PgStatements>(s, PgEnv()); }
void BM_SQLiteBookList(benchmark::State& s) { BookList<SQLiteStatements>(s, SQLiteEnv()); }
void BM_PgBookList(benchmark::State& s) { BookList<PgStatements>(s, PgEnv()); }
BENCHMARK(BM_SQLiteEnvelopeList)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PgEnvelopeList)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SQLiteBookList)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PgBookList)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- one record at a time, on a book of 100 000 transactions and of 100 ----

// A book of `transactions` in a database of its own, served as the import
// leaves it: no ANALYZE after the rows went in.
Env& Unanalyzed(db::Engine engine, int transactions) {
  // Keyed by engine and size, so each pair is generated once per process. The Envs sit behind
  // pointers and keep their addresses, which PutTransactionOneRecord relies on when it uses them
  // as keys.
  static std::map<std::pair<db::Engine, int>, std::unique_ptr<Env>> envs;
  auto& e = envs[{engine, transactions}];
  if (e) return *e;
  // The slot is filled before the open is tried. A failed open is thus remembered, and later calls
  // get the same Env back with its error.
  e = std::make_unique<Env>();
  e->engine = engine;
  // The size is part of the name, giving "single100" and "single100000", so the two books do not
  // share a database.
  const std::string name = "single" + std::to_string(transactions);
  const bool sqlite = engine == db::Engine::SQLite;
  if (sqlite ? !e->OpenSQLite(name) : !e->OpenPostgres(name)) return *e;
  e->book = GenerateBook(*e->db, platform::Context::Background(), BookShape{.Transactions = transactions});
  Serve(*e, sqlite ? config::Engine::SQLite : config::Engine::Postgres, e->target);
  return *e;
}

// The median of `times` in milliseconds.
double MedianMs(std::vector<double> times) {
  // `times` is a copy because nth_element reorders it. With an even count the upper middle value
  // is taken, without averaging: 4, 1, 3 and 2 ms have index 2, which gives 3 ms. The input is in
  // seconds, hence the 1e3.
  if (times.empty()) return 0;
  std::nth_element(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2), times.end());
  return times[times.size() / 2] * 1e3;
}

// One request on each book per iteration, timed alone; `prepare` runs
// untimed before it and gives the target and body, `request` answers whether
// the reply was the expected one. Reports each book's median and their ratio.
template <class Prepare, class Request>
void SmallBeside(benchmark::State& state, db::Engine engine, Prepare&& prepare, Request&& request) {
  // Both books are opened before the loop starts, so generating them is not timed.
  Env& small = Unanalyzed(engine, 100);
  Env& large = Unanalyzed(engine, 100'000);
  for (Env* e : {&small, &large}) {
    if (!e->error.empty()) return state.SkipWithError(e->error.c_str());
  }
  platform::testing::Client cs(small.port), cl(large.port);
  std::vector<double> times[2];
  using Clock = std::chrono::steady_clock;
  // The benchmark's own time per iteration covers `prepare` and both requests together. The
  // figures to compare are the counters, which come from the separate clock readings inside.
  for (auto _ : state) {
    int i = 0;
    // The order matters: the small book fills times[0] and the large one times[1], as the medians
    // below expect.
    for (auto [e, c] : {std::pair{&small, &cs}, std::pair{&large, &cl}}) {
      auto what = prepare(*e, *c);
      auto t0 = Clock::now();
      const bool ok = request(*e, *c, what);
      // Whatever `request` does besides the call is included, such as building the PUT body and
      // parsing its reply.
      times[i++].push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      // Leaves before the counters are set, so a run with a failed request reports no medians.
      if (!ok) return state.SkipWithError("the request failed");
    }
  }
  const double s = MedianMs(times[0]), l = MedianMs(times[1]);
  state.counters["small_ms"] = s;
  state.counters["large_ms"] = l;
  // A ratio near 1 means the request costs about the same on both books: 0.5 ms beside 0.6 ms
  // gives 1.2. Without samples the small median is 0, and the ratio is set to 0 instead of
  // dividing by it.
  state.counters["ratio"] = s > 0 ? l / s : 0;
}

// The id of a new transaction in the third account (never reconciled),
// with a split in the first envelope when `enveloped`.
std::string NewTransaction(Env& e, platform::testing::Client& c, bool enveloped) {
  // The object is left open here, so that the split can be appended before the closing brace.
  std::string body = R"({"date":"2024-12-30","payee":"Bench","amountCents":-1234,"status":"pending")";
  if (enveloped) {
    body += R"(,"envelopeAllocations":[{"envelopeId":")" + e.book.Envelopes[0].String() + R"(","amountCents":-1234}])";
  }
  body += "}";
  auto r = Call(e, c, "POST", "/api/accounts/" + e.book.Accounts[2].String() + "/transactions", body);
  // An empty id stands for a failed creation. DeleteTransactionOneRecord tests for it before it
  // sends its request.
  if (r.status != 201) return {};
  return std::string(boost::json::parse(r.body).at("id").as_string());
}

// GET /accounts/{id} of the first account, the one with the most transactions.
void GetAccountOneRecord(benchmark::State& state, db::Engine engine) {
  SmallBeside(
      state, engine, [](Env& e, platform::testing::Client&) { return "/api/accounts/" + e.book.Accounts[0].String(); },
      [](Env& e, platform::testing::Client& c, const std::string& target) {
        return Call(e, c, "GET", target).status == 200;
      });
}

// PUT /transactions/{id} of an expense split over an envelope, its payee
// changed each time.
void PutTransactionOneRecord(benchmark::State& state, db::Engine engine) {
  struct Edited {
    std::string id;
    int32_t version = 1;
    int n = 0;
  };
  // Outlives a single call because the benchmark library may call the function several times with
  // growing iteration counts. The stored version has to keep pace with the row in the database.
  static std::map<Env*, Edited> edited;
  SmallBeside(
      state, engine,
      [](Env& e, platform::testing::Client& c) {
        Edited& t = edited[&e];
        // Created on the first use of each book and then edited over and over, so the PUT case
        // adds one transaction to a book however many iterations run.
        if (t.id.empty()) t.id = NewTransaction(e, c, true);
        return &t;
      },
      [](Env& e, platform::testing::Client& c, Edited* t) {
        // The counter makes the payee differ from the stored one each time, "Bench 1" and then
        // "Bench 2", so no PUT repeats the values already there.
        const std::string body =
            R"({"date":"2024-12-30","payee":"Bench )" + std::to_string(++t->n) +
            R"(","amountCents":-1234,"status":"pending","envelopeAllocations":[{"envelopeId":")" +
            e.book.Envelopes[0].String() + R"(","amountCents":-1234}],"version":)" + std::to_string(t->version) + "}";
        auto r = Call(e, c, "PUT", "/api/transactions/" + t->id, body);
        if (r.status != 200) return false;
        // The next PUT has to send the version this reply gave. Sending the initial 1 again would
        // name a state the row has already left.
        t->version = static_cast<int32_t>(boost::json::parse(r.body).at("version").as_int64());
        return true;
      });
}

// DELETE /transactions/{id} of a transaction made for it (untimed).
void DeleteTransactionOneRecord(benchmark::State& state, db::Engine engine) {
  // Each deletion is preceded by a creation on the same book, so the book's size stays the same
  // from one iteration to the next.
  SmallBeside(
      state, engine, [](Env& e, platform::testing::Client& c) { return NewTransaction(e, c, false); },
      [](Env& e, platform::testing::Client& c, const std::string& id) {
        // The transaction has not been edited since it was made, so it is still at version 1.
        return !id.empty() && Call(e, c, "DELETE", "/api/transactions/" + id + "?version=1").status == 204;
      });
}

// The first of these cases to run on an engine builds both of its books. The others reuse them,
// along with the rows that earlier cases left.
void BM_SQLiteGetAccountSmallBeside100k(benchmark::State& s) { GetAccountOneRecord(s, db::Engine::SQLite); }
void BM_PgGetAccountSmallBeside100k(benchmark::State& s) { GetAccountOneRecord(s, db::Engine::Postgres); }
void BM_SQLitePutTransactionSmallBeside100k(benchmark::State& s) { PutTransactionOneRecord(s, db::Engine::SQLite); }
void BM_PgPutTransactionSmallBeside100k(benchmark::State& s) { PutTransactionOneRecord(s, db::Engine::Postgres); }
void BM_SQLiteDeleteTransactionSmallBeside100k(benchmark::State& s) {
  DeleteTransactionOneRecord(s, db::Engine::SQLite);
}
void BM_PgDeleteTransactionSmallBeside100k(benchmark::State& s) { DeleteTransactionOneRecord(s, db::Engine::Postgres); }
BENCHMARK(BM_SQLiteGetAccountSmallBeside100k)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PgGetAccountSmallBeside100k)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SQLitePutTransactionSmallBeside100k)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PgPutTransactionSmallBeside100k)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SQLiteDeleteTransactionSmallBeside100k)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PgDeleteTransactionSmallBeside100k)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zorv::ledger
