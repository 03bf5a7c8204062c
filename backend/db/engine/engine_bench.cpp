// Bulk inserts inside one transaction on both engines: through the statement
// layer, and through a plain prepared-statement loop on the same engine. The
// ratio of the two rates is the layer's overhead. Also short SQLite reads from
// several threads at once. PostgreSQL cases need ZORV_TEST_DATABASE_URL
// (`make bench` runs under scripts/test-postgres).

#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "db/core/query.hpp"
#include "db/engine/engine.hpp"

namespace zorv::db {

using namespace platform;  // NOLINT: the tests use many of its names
namespace {

// Used twice by the insert benchmarks: as the number of rows in each round, and as the factor in
// SetItemsProcessed, so their rates read as rows per second. Three iterations count as 3000 items.
constexpr int kRows = 1000;

struct InsertRowParams {
  Uuid ID;
  Uuid BookID;
  std::string Name;
  int64_t AmountCents = 0;
  std::optional<std::string> Note{};
  Date DueDate;
  Timestamp PaidAt;
};
// The order here must be that of the columns in the insert statements, because a plain ?
// placeholder takes the next field in turn.
BOOST_DESCRIBE_STRUCT(InsertRowParams, (), (ID, BookID, Name, AmountCents, Note, DueDate, PaidAt))

std::vector<InsertRowParams> MakeRows() {
  std::vector<InsertRowParams> rows;
  // All rows share one book, while each gets its own ID because id is the primary key.
  Uuid book = Uuid::New();
  for (int i = 0; i < kRows; ++i) {
    // Row 0 has amount -1234 and no note, row 1 has -1235 and a note, so half the rows exercise
    // the NULL path. The due date starts over at row 365.
    rows.push_back({Uuid::New(), book, "payee " + std::to_string(i), -1234 - i,
                    i % 2 ? std::optional<std::string>("note") : std::nullopt, Date{19000 + i % 365},
                    Timestamp{1'700'000'000'000'000 + i * 1000}});
  }
  return rows;
}

// ---- SQLite ----

constexpr const char* kSQLiteSchema =
    "CREATE TABLE IF NOT EXISTS bench_rows (id TEXT PRIMARY KEY, book_id TEXT NOT NULL, name TEXT NOT NULL, "
    "amount_cents INTEGER NOT NULL, note TEXT, due_date TEXT NOT NULL, paid_at TEXT NOT NULL)";
constexpr db::Statement kSQLiteEmpty{"-- name: Empty :exec\nDELETE FROM bench_rows\n"};
// The raw loop prepares this same text, so both SQLite insert benchmarks run identical SQL.
constexpr db::Statement kSQLiteInsert{
    "-- name: InsertRow :exec\n"
    "INSERT INTO bench_rows (id, book_id, name, amount_cents, note, due_date, paid_at) VALUES (?, ?, ?, ?, ?, ?, ?)\n"};

// A new UUID in the name gives each call a directory of its own, so no run finds an earlier run's
// database. The caller removes it after closing the handle.
std::string BenchDir() {
  auto dir = std::filesystem::temp_directory_path() / ("zorv-bench-" + Uuid::New().String());
  std::filesystem::create_directories(dir);
  return dir.string();
}

void BM_SQLiteLayerInsert(benchmark::State& state) {
  std::string dir = BenchDir();
  auto db = NewSQLiteDB(dir + "/bench.db");
  // A Statement refers to its text without owning it, so the string needs a name that outlives the
  // call.
  std::string schema_text = std::string("-- name: Schema :exec\n") + kSQLiteSchema + "\n";
  db->Exec(Context::Background(), db::Statement{schema_text}, {});
  Context ctx = Context::Background();
  for (auto _ : state) {
    // Building the rows and emptying the table stay off the clock. What is timed runs from Begin
    // to Commit, so one commit is spread over 1000 inserts.
    state.PauseTiming();
    auto rows = MakeRows();
    db->Exec(ctx, kSQLiteEmpty, {});  // every round starts from an empty table
    state.ResumeTiming();
    auto tx = db->Begin(ctx);
    for (const auto& r : rows) db::Exec(*tx, ctx, kSQLiteInsert, r);
    tx->Commit();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  db->Close();
  std::filesystem::remove_all(dir);
}
// Wall-clock time includes waiting for the disk, which CPU time would leave out of the rate.
BENCHMARK(BM_SQLiteLayerInsert)->Unit(benchmark::kMillisecond)->UseRealTime();

// A working set of distinct statements larger than a small cache, used in
// turn (as a catalogue of several hundred statements is): each run should
// find its statement prepared.
void BM_SQLiteManyStatements(benchmark::State& state) {
  const int distinct = static_cast<int>(state.range(0));
  std::string dir = BenchDir();
  auto db = NewSQLiteDB(dir + "/bench.db");
  std::string schema_text = std::string("-- name: Schema :exec\n") + kSQLiteSchema + "\n";
  db->Exec(Context::Background(), db::Statement{schema_text}, {});
  std::vector<std::string> texts;
  for (int i = 0; i < distinct; ++i) {
    // Both the name and the added constant differ, so no two texts are equal. For i = 7 the query
    // is SELECT count(*) + 7.
    texts.push_back("-- name: Count" + std::to_string(i) + " :one\nSELECT count(*) + " + std::to_string(i) +
                    " FROM bench_rows WHERE amount_cents > ?1 AND name <> 'x'\n");
  }
  // Built only once texts has stopped growing: the statements point into its strings, and a later
  // push_back could move them.
  std::vector<db::Statement> statements(texts.begin(), texts.end());
  Context ctx = Context::Background();
  auto tx = db->BeginRead(ctx);  // one connection throughout
  for (auto _ : state) {
    // No row is ever inserted here, so the counts scan an empty table and the time goes mostly to
    // finding, binding and running statements.
    for (const auto& st : statements) benchmark::DoNotOptimize(db::One<int64_t>(*tx, ctx, st, int64_t{0}));
  }
  tx->Commit();
  state.SetItemsProcessed(state.iterations() * distinct);
  db->Close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SQLiteManyStatements)->Arg(200)->Arg(400)->Unit(benchmark::kMillisecond)->UseRealTime();

// Short reads through the pool from several threads at once, as concurrent
// requests make them: each thread on a connection of its own, so what they
// share is the engine's process-wide state.
constexpr db::Statement kSQLiteRecent{
    "-- name: Recent :many\nSELECT id, name, amount_cents FROM bench_rows WHERE amount_cents < ? LIMIT 20\n"};
// Thread 0 alone creates and destroys these two. The other threads may use them only inside the
// benchmark loop.
std::unique_ptr<db::Database> g_shared_db;
std::string g_shared_dir;

void BM_SQLiteConcurrentReads(benchmark::State& state) {
  Context ctx = Context::Background();
  // The library holds the threads at the start of the loop until all have arrived, and again at
  // its end. That makes this setup visible to every thread, and the teardown below runs only after
  // the last query.
  if (state.thread_index() == 0) {
    g_shared_dir = BenchDir();
    g_shared_db = NewSQLiteDB(g_shared_dir + "/bench.db");
    std::string schema_text = std::string("-- name: Schema :exec\n") + kSQLiteSchema + "\n";
    g_shared_db->Exec(ctx, db::Statement{schema_text}, {});
    auto tx = g_shared_db->Begin(ctx);
    for (const auto& r : MakeRows()) db::Exec(*tx, ctx, kSQLiteInsert, r);
    tx->Commit();
  }
  for (auto _ : state) {
    int64_t n = 0;
    // Amounts run from -1234 down to -2233, so rows 267 to 999 match (row 267 has -1501). LIMIT 20
    // then ends each read after 20 rows.
    const db::Arg below{"", int64_t{-1500}};
    // The callback counts the row and returns true to ask for the next one; false would end the
    // read early.
    g_shared_db->Query(ctx, kSQLiteRecent, {&below, 1}, [&](db::RowReader&) { return ++n, true; });
    benchmark::DoNotOptimize(n);
  }
  // An item here is one query, not one row. The library adds up the counts of the threads.
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    g_shared_db->Close();
    g_shared_db.reset();
    std::filesystem::remove_all(g_shared_dir);
  }
}
BENCHMARK(BM_SQLiteConcurrentReads)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

void BM_SQLiteRawInsert(benchmark::State& state) {
  std::string dir = BenchDir();
  sqlite3* db = nullptr;
  // NOMUTEX leaves out the connection's own lock, which is allowed because a single thread uses
  // this connection.
  sqlite3_open_v2((dir + "/bench.db").c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                  nullptr);
  // These are the values engine_test.cpp expects of the engine's connections, so journal and sync
  // costs are alike on both sides of the comparison.
  sqlite3_exec(db,
               "PRAGMA busy_timeout = 5000; PRAGMA foreign_keys = 1; PRAGMA journal_mode = WAL; "
               "PRAGMA synchronous = NORMAL",
               nullptr, nullptr, nullptr);
  sqlite3_exec(db, kSQLiteSchema, nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  std::string_view text = kSQLiteInsert.Text();
  // Prepared once, outside the loop, so parsing is not part of the measured baseline. The length
  // is passed because a string_view need not end in a zero byte.
  sqlite3_prepare_v3(db, text.data(), static_cast<int>(text.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  for (auto _ : state) {
    state.PauseTiming();
    auto rows = MakeRows();
    sqlite3_exec(db, "DELETE FROM bench_rows", nullptr, nullptr, nullptr);
    state.ResumeTiming();
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (const auto& r : rows) {
      std::string id = r.ID.String(), book = r.BookID.String(), due = r.DueDate.String();
      std::string paid = db::SQLiteTimeText(r.PaidAt);
      // SQLITE_STATIC makes SQLite keep the pointer instead of copying. The strings must therefore
      // stay alive and unchanged until the step below has run, which their scope in this loop body
      // ensures.
      sqlite3_bind_text(stmt, 1, id.c_str(), static_cast<int>(id.size()), SQLITE_STATIC);
      sqlite3_bind_text(stmt, 2, book.c_str(), static_cast<int>(book.size()), SQLITE_STATIC);
      sqlite3_bind_text(stmt, 3, r.Name.c_str(), static_cast<int>(r.Name.size()), SQLITE_STATIC);
      sqlite3_bind_int64(stmt, 4, r.AmountCents);
      if (r.Note) {
        sqlite3_bind_text(stmt, 5, r.Note->c_str(), static_cast<int>(r.Note->size()), SQLITE_STATIC);
      } else {
        // sqlite3_reset keeps earlier bindings, so without this row 2 would be stored with row 1's
        // note.
        sqlite3_bind_null(stmt, 5);
      }
      sqlite3_bind_text(stmt, 6, due.c_str(), static_cast<int>(due.size()), SQLITE_STATIC);
      sqlite3_bind_text(stmt, 7, paid.c_str(), static_cast<int>(paid.size()), SQLITE_STATIC);
      if (sqlite3_step(stmt) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(db));
      // A statement that has been stepped refuses new bindings until it is reset.
      sqlite3_reset(stmt);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  // The statement goes first: sqlite3_close_v2 would otherwise put off the real close until it is
  // finalized.
  sqlite3_finalize(stmt);
  sqlite3_close_v2(db);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SQLiteRawInsert)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- PostgreSQL ----

constexpr const char* kPgSchema =
    "DROP TABLE IF EXISTS bench_rows; CREATE TABLE bench_rows (id uuid PRIMARY KEY, book_id uuid NOT NULL, "
    "name text NOT NULL, amount_cents bigint NOT NULL, note text, due_date date NOT NULL, paid_at timestamptz NOT "
    "NULL)";
constexpr db::Statement kPgEmpty{"-- name: Empty :exec\nTRUNCATE bench_rows\n"};
constexpr db::Statement kPgInsert{
    "-- name: InsertRow :exec\n"
    "INSERT INTO bench_rows (id, book_id, name, amount_cents, note, due_date, paid_at) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7)\n"};
// The same SQL as kPgInsert under a batch header, so the two layer benchmarks differ only in how
// the rows are sent.
constexpr db::Statement kPgInsertBatch{
    "-- name: InsertRowBatch :batchexec\n"
    "INSERT INTO bench_rows (id, book_id, name, amount_cents, note, due_date, paid_at) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7)\n"};

// Also drops and recreates the table, on a short-lived connection. An unset or empty variable
// marks the benchmark as skipped and gives nullopt, on which the caller must return before its
// loop.
std::optional<std::string> PgURL(benchmark::State& state) {
  const char* v = std::getenv("ZORV_TEST_DATABASE_URL");
  if (!v || !*v) {
    state.SkipWithError("ZORV_TEST_DATABASE_URL is not set (run under scripts/test-postgres)");
    return std::nullopt;
  }
  PGconn* c = PQconnectdb(v);
  // Keeps the notice that DROP TABLE IF EXISTS gives for an absent table out of the benchmark
  // output.
  PQclear(PQexec(c, "SET client_min_messages = warning"));
  PQclear(PQexec(c, kPgSchema));
  PQfinish(c);
  return std::string(v);
}

void PgLayer(benchmark::State& state, bool batch) {
  auto url = PgURL(state);
  if (!url) return;
  auto db = NewPool(Context::Background(), *url);
  Context ctx = Context::Background();
  for (auto _ : state) {
    state.PauseTiming();
    auto rows = MakeRows();
    db->Exec(ctx, kPgEmpty, {});
    state.ResumeTiming();
    auto tx = db->Begin(ctx);
    if (batch) {
      // The callback gets each element's index and its error, null on success, so a failed row
      // marks the run as failed instead of passing as a fast insert.
      db::BatchExec(*tx, ctx, kPgInsertBatch, rows).Exec([&](int, const Error* err) {
        if (err) state.SkipWithError(err->Message().c_str());
      });
    } else {
      for (const auto& r : rows) db::Exec(*tx, ctx, kPgInsert, r);
    }
    tx->Commit();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
void BM_PgLayerInsert(benchmark::State& state) { PgLayer(state, false); }
void BM_PgLayerBatchInsert(benchmark::State& state) { PgLayer(state, true); }
BENCHMARK(BM_PgLayerInsert)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PgLayerBatchInsert)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PgRawInsert(benchmark::State& state) {
  auto url = PgURL(state);
  if (!url) return;
  PGconn* c = PQconnectdb(url->c_str());
  // The pool's sessions run in UTC too, as engine_test.cpp checks.
  PQclear(PQexec(c, "SET TIME ZONE 'UTC'"));
  std::string text(kPgInsert.Text());
  // With no parameter types given, the server infers them from the target columns, which lets
  // every value below travel as text. PQprepare needs a zero-terminated string, hence the copy.
  PQclear(PQprepare(c, "ins", text.c_str(), 0, nullptr));
  for (auto _ : state) {
    state.PauseTiming();
    auto rows = MakeRows();
    PQclear(PQexec(c, "TRUNCATE bench_rows"));
    state.ResumeTiming();
    PQclear(PQexec(c, "BEGIN"));
    for (const auto& r : rows) {
      std::string id = r.ID.String(), book = r.BookID.String(), amount = std::to_string(r.AmountCents);
      std::string due = r.DueDate.String(), paid = db::PgTimeText(r.PaidAt);
      // A null pointer is SQL NULL, while an empty string would be stored as an empty note. The
      // array only borrows the strings, so they must live until the call returns.
      const char* values[7] = {
          id.c_str(),  book.c_str(), r.Name.c_str(), amount.c_str(), r.Note ? r.Note->c_str() : nullptr,
          due.c_str(), paid.c_str()};
      // Waits for the server's answer before the next row goes out, so the baseline pays one round
      // trip per row. Null lengths and formats mean that all parameters are text.
      PGresult* res = PQexecPrepared(c, "ins", 7, values, nullptr, nullptr, 0);
      if (PQresultStatus(res) != PGRES_COMMAND_OK) state.SkipWithError(PQresultErrorMessage(res));
      PQclear(res);
    }
    PQclear(PQexec(c, "COMMIT"));
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  PQfinish(c);
}
BENCHMARK(BM_PgRawInsert)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zorv::db
