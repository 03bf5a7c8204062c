// The whole-book backup of the generated book of 100 000 transactions, on
// each engine, through the assembled server over HTTP, beside plain work:
//   - GET /settings/export beside the same rows read with plain SQL and
//     encoded in process (the ratio should stay within 2);
//   - the import job of that document (POST /books/import until the job has
//     completed) beside a raw insert of a book of the same shape in one
//     database transaction (within 3);
//   - DELETE /books/{id} of the imported book beside raw deletes of the
//     inserted one, children first, in one database transaction.
// PostgreSQL cases need ZORV_TEST_DATABASE_URL (`make bench` runs under
// scripts/test-postgres).

#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "db/core/query.hpp"
#include "db/core/tx.hpp"
#include "internal/ledger/bench_server.hpp"
#include "internal/platform/values/encoding.hpp"

namespace zorv::export_ {
namespace {

namespace json = boost::json;
using ledger::Env;
using platform::Uuid;

// Every field keeps its default. The raw insert in ImportAndDelete sets only its own seed, so the
// two books have the same shape just as long as nothing but the seed is overridden here.
const ledger::BookShape kShape{};

// Steps in order: open the database, generate the book, make its user an administrator, refresh
// statistics, start the server. A failed open returns an Env with neither book nor server, which
// is why Export and ImportAndDelete look at e.error before they touch the port or the database.
std::unique_ptr<Env> MakeEnv(db::Engine engine) {
  auto out = std::make_unique<Env>();
  out->engine = engine;
  const bool sqlite = engine == db::Engine::SQLite;
  if (sqlite ? !out->OpenSQLite("export") : !out->OpenPostgres("export")) return out;
  out->book = ledger::GenerateBook(*out->db, platform::Context::Background(), kShape);
  ledger::Exec(*out->db, "UPDATE users SET role = 'admin' WHERE id = '" + out->book.User.String() + "'");
  // The tables have just been filled in bulk. Without fresh statistics the query planner could
  // choose poor plans for the joins and subqueries, and the timings would show that instead of the
  // work compared.
  ledger::Exec(*out->db, "ANALYZE");
  ledger::Serve(*out, sqlite ? config::Engine::SQLite : config::Engine::Postgres, out->target);
  return out;
}

// Built on the first call and kept for the process, so the book is generated once per engine, and
// not at all for an engine whose cases are filtered out. Both benchmarks of an engine share it:
// whatever one of them changes in the book or the session, the other sees.
Env& SQLiteEnv() {
  static const std::unique_ptr<Env> e = MakeEnv(db::Engine::SQLite);
  return *e;
}
Env& PgEnv() {
  static const std::unique_ptr<Env> e = MakeEnv(db::Engine::Postgres);
  return *e;
}

// ---- the export ----

// The id as an SQL literal.
std::string Quoted(const Uuid& id) {
  // Nothing is escaped, so this suits only ids, whose text is hex digits and hyphens. Do not reuse
  // it for free text.
  std::string out = "'";
  out += id.String();
  out += '\'';
  return out;
}

// How a column is read: 'i' a 64-bit integer, 'b' a boolean, 'x' bytes (as
// base64), else text.
struct Column {
  // The JSON key when given to Read, but the SQL expression when given to Select, where it may be
  // a whole subquery. Only the pointer is kept, so pass string literals.
  const char* name;
  // Read has no case for 't'; it falls to the default branch, so {"name"} alone makes a text
  // column.
  char kind = 't';
};

// The rows of one statement as JSON objects, null columns left out.
std::vector<json::object> Read(db::DBTX& db, const std::string& sql, const std::vector<Column>& cols) {
  std::vector<json::object> out;
  // The values are already part of the statement's text, so the parameter list is empty.
  db.Query(platform::Context::Background(), db::Statement("-- name: ExportBenchRows :many\n" + sql + "\n"), {},
           [&](db::RowReader& r) {
             json::object o;
             // Columns are matched by position alone: cols[i] describes the i-th selected
             // expression whatever its SQL name, as when receipt_date goes out as "date". A column
             // added to a SELECT needs its entry at the same place in the list, or the later keys
             // take the wrong values.
             for (int i = 0; i < static_cast<int>(cols.size()); ++i) {
               // Tested before a typed getter is called. The key is then missing, not null, so the
               // columns Nest looks up ("id" and the parent's id) must not be null: as_string
               // would throw on the null that operator[] puts in for a missing key.
               if (r.IsNull(i)) continue;
               switch (cols[i].kind) {
                 case 'i': o[cols[i].name] = r.GetInt64(i); break;
                 case 'b': o[cols[i].name] = r.GetBool(i); break;
                 // JSON has no byte type, hence base64: 3 bytes become 4 characters. The braces
                 // are needed because the case declares a local.
                 case 'x': {
                   const db::Bytes b = r.GetBytes(i);
                   o[cols[i].name] = platform::Base64StdEncode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
                   break;
                 }
                 default: o[cols[i].name] = r.GetText(i);
               }
             }
             out.push_back(std::move(o));
             return true;
           });
  return out;
}

// Joins the names with ", " and appends `rest`: {{"a.id"}, {"a.name"}} with "FROM accounts a"
// gives "SELECT a.id, a.name FROM accounts a".
std::string Select(const std::vector<Column>& cols, const std::string& rest) {
  std::string s = "SELECT ";
  for (size_t i = 0; i < cols.size(); ++i) s += (i ? ", " : "") + std::string(cols[i].name);
  return s + " " + rest;
}

// Children of `parents` (keyed by "id") put in an array under `key`, matched by `by`.
void Nest(std::vector<json::object>& parents, std::vector<json::object>& children, const char* by, const char* key) {
  // Maps a parent's id to its index, so each child is placed by one lookup instead of a scan of
  // all the parents.
  std::map<std::string, size_t> at;
  for (size_t i = 0; i < parents.size(); ++i) {
    at[std::string(parents[i]["id"].as_string())] = i;
    // Set on every parent before any child is placed, so a parent without children carries an
    // empty array rather than no key.
    parents[i][key] = json::array();
  }
  // Children are moved out, so the caller's vector holds only emptied objects afterwards. They
  // keep the order they were read in, and still carry the parent's id under `by`. A child whose
  // parent is not in the list is dropped.
  for (auto& c : children) {
    auto it = at.find(std::string(c[by].as_string()));
    if (it != at.end()) parents[it->second][key].as_array().push_back(std::move(c));
  }
}

json::array Array(std::vector<json::object>&& rows) {
  json::array a;
  a.reserve(rows.size());
  for (auto& r : rows) a.push_back(std::move(r));
  return a;
}

// Every record of the book read with plain SQL in one read transaction and
// encoded as one JSON document.
size_t ExportSQL(Env& e, Uuid book) {
  const std::string b = Quoted(book);
  json::object doc;
  // One transaction around all the reads, so that the lists describe the same state of the book
  // and children match the parents read before them.
  db::InReadTx(*e.db, platform::Context::Background(), [&](db::Tx& tx) {
    doc["app"] = "Zorvane";
    doc["type"] = "full-export";
    // Two lists of twelve entries that must stay in step: the first gives the SQL expressions, the
    // second the JSON keys and kinds. The balance is summed per account, and COALESCE makes it 0
    // for an account without transactions; a null sum would lose the key in Read.
    doc["accounts"] = Array(Read(tx,
                                 Select({{"a.id"}, {"a.name"}, {"a.type"}, {"a.institution"}, {"a.is_archived"},
                                         {"a.statement_day"}, {"a.payment_day"}, {"a.initial_balance_transaction_id"},
                                         {"a.created_at"}, {"a.updated_at"}, {"a.version"},
                                         {"(SELECT COALESCE(SUM(t.amount_cents), 0) FROM transactions t WHERE "
                                          "t.account_id = a.id)"}},
                                        "FROM accounts a WHERE a.book_id = " + b),
                                 {{"id"}, {"name"}, {"type"}, {"institution"}, {"isArchived", 'b'},
                                  {"statementDay", 'i'}, {"paymentDay", 'i'}, {"initialBalanceTransactionId"},
                                  {"createdAt"}, {"updatedAt"}, {"version", 'i'}, {"balanceCents", 'i'}}));
    // The id at the end of the ORDER BY settles ties of date and created_at, so the order is the
    // same on each run. Nest changes the rows in place and keeps that order.
    auto txns = Read(tx,
                     "SELECT t.id, t.account_id, a.name, t.date, t.posted_date, t.payee, t.memo, t.amount_cents, "
                     "t.status, t.transfer_group_id, t.reconciliation_id, t.created_at, t.updated_at, t.version "
                     "FROM transactions t JOIN accounts a ON a.id = t.account_id WHERE t.book_id = " + b +
                         " ORDER BY t.date, t.created_at, t.id",
                     {{"id"}, {"accountId"}, {"accountName"}, {"date"}, {"postedDate"}, {"payee"}, {"memo"},
                      {"amountCents", 'i'}, {"status"}, {"transferGroupId"}, {"reconciliationId"}, {"createdAt"},
                      {"updatedAt"}, {"version", 'i'}});
    // Splits and sources are picked through their transaction's book. They are read apart from the
    // transactions because one join would multiply rows: a transaction with 2 splits and 2 sources
    // would come back 4 times.
    auto splits = Read(tx,
                       "SELECT x.id, x.transaction_id, x.envelope_id, x.amount_cents FROM "
                       "transaction_envelope_allocations x JOIN transactions t ON t.id = x.transaction_id "
                       "WHERE t.book_id = " + b,
                       {{"id"}, {"transactionId"}, {"envelopeId"}, {"amountCents", 'i'}});
    auto marks = Read(tx,
                      "SELECT x.transaction_id, x.source FROM transaction_sources x JOIN transactions t ON "
                      "t.id = x.transaction_id WHERE t.book_id = " + b,
                      {{"transactionId"}, {"source"}});
    // Both calls must come before txns is moved into the document below.
    Nest(txns, splits, "transactionId", "envelopeAllocations");
    Nest(txns, marks, "transactionId", "sources");
    doc["transactions"] = Array(std::move(txns));
    doc["stacks"] = Array(Read(tx, "SELECT id, name, sort_order, system_kind, created_at, updated_at, version "
                                   "FROM stacks WHERE book_id = " + b,
                               {{"id"}, {"name"}, {"sortOrder", 'i'}, {"systemKind"}, {"createdAt"}, {"updatedAt"},
                                {"version", 'i'}}));
    // The balance adds the envelope's transaction splits and its direct allocations: -3000 and
    // 5000 give 2000. Each sum has a COALESCE of its own, since NULL plus a number is NULL and an
    // envelope with only one of the two would lose its balance.
    doc["envelopes"] = Array(Read(
        tx,
        "SELECT e.id, e.stack_id, e.name, e.allow_negative, e.version, e.sort_order, e.is_archived, "
        "COALESCE((SELECT SUM(x.amount_cents) FROM transaction_envelope_allocations x WHERE x.envelope_id = e.id), 0) "
        "+ COALESCE((SELECT SUM(f.amount_cents) FROM envelope_allocations f WHERE f.envelope_id = e.id), 0), "
        "e.system_kind, e.created_at, e.updated_at FROM envelopes e WHERE e.book_id = " + b,
        {{"id"}, {"stackId"}, {"name"}, {"allowNegative", 'b'}, {"version", 'i'}, {"sortOrder", 'i'},
         {"isArchived", 'b'}, {"balanceCents", 'i'}, {"systemKind"}, {"createdAt"}, {"updatedAt"}}));
    doc["envelopeAllocations"] =
        Array(Read(tx, "SELECT id, envelope_id, amount_cents, effective_date, note, created_at FROM "
                       "envelope_allocations WHERE book_id = " + b,
                   {{"id"}, {"envelopeId"}, {"amountCents", 'i'}, {"effectiveDate"}, {"note"}, {"createdAt"}}));
    doc["envelopeTransfers"] =
        Array(Read(tx, "SELECT id, from_envelope_id, to_envelope_id, amount_cents, date, note, created_at FROM "
                       "envelope_transfers WHERE book_id = " + b,
                   {{"id"}, {"fromEnvelopeId"}, {"toEnvelopeId"}, {"amountCents", 'i'}, {"date"}, {"note"},
                    {"createdAt"}}));
    doc["reconciliations"] = Array(Read(
        tx,
        "SELECT id, account_id, statement_date, statement_start_date, statement_ending_balance_cents, "
        "starting_balance_cents, started_at, completed_at, source, created_at, updated_at, version FROM "
        "reconciliations WHERE book_id = " + b,
        {{"id"}, {"accountId"}, {"statementDate"}, {"statementStartDate"}, {"statementEndingBalanceCents", 'i'},
         {"startingBalanceCents", 'i'}, {"startedAt"}, {"completedAt"}, {"source"}, {"createdAt"}, {"updatedAt"},
         {"version", 'i'}}));
    doc["csvImportProfiles"] = Array(Read(
        tx, "SELECT id, account_id, name, column_mapping, date_format, amount_sign_convention FROM "
            "csv_import_profiles WHERE book_id = " + b,
        {{"id"}, {"accountId"}, {"name"}, {"columnMapping"}, {"dateFormat"}, {"amountSignConvention"}}));
    doc["pdfImportProfiles"] = Array(Read(
        tx, "SELECT id, name, patterns, sign_convention, skip_zero_amount_rows, amounts_reversed FROM "
            "pdf_import_profiles WHERE book_id = " + b,
        {{"id"}, {"name"}, {"patterns"}, {"signConvention"}, {"skipZeroAmountRows", 'b'}, {"amountsReversed", 'b'}}));
    doc["budgetLineItems"] = Array(Read(
        tx,
        "SELECT id, envelope_id, name, amount_cents, period_value, period_unit, fill_value, fill_unit, start_date, "
        "end_date, sort_order, created_at, updated_at, version FROM budget_line_items WHERE book_id = " + b,
        {{"id"}, {"envelopeId"}, {"name"}, {"amountCents", 'i'}, {"periodValue", 'i'}, {"periodUnit"},
         {"fillValue", 'i'}, {"fillUnit"}, {"startDate"}, {"endDate"}, {"sortOrder", 'i'}, {"createdAt"},
         {"updatedAt"}, {"version", 'i'}}));
    doc["envelopeAssignmentRules"] =
        Array(Read(tx, "SELECT id, pattern, envelope_id, created_at, updated_at, version FROM "
                       "envelope_assignment_rules WHERE book_id = " + b,
                   {{"id"}, {"pattern"}, {"envelopeId"}, {"createdAt"}, {"updatedAt"}, {"version", 'i'}}));
    doc["simplefinIdentities"] =
        Array(Read(tx, "SELECT transaction_id, sfin_account_id, sfin_id, pending FROM simplefin_transaction_ids "
                       "WHERE book_id = " + b,
                   {{"transactionId"}, {"sfinAccountId"}, {"sfinId"}, {"pending", 'b'}}));
    // Read like the transactions: the receipts first, then their lines and pictures as separate
    // lists, nested by receipt id once all three are in memory.
    auto receipts = Read(tx,
                         "SELECT id, transaction_id, client_id, merchant, receipt_date, total_cents, subtotal_cents, "
                         "tax_cents, tip_cents, currency_symbol, tax_tip_envelope_id, join_confirmed FROM receipts "
                         "WHERE book_id = " + b,
                         {{"id"}, {"transactionId"}, {"clientId"}, {"merchant"}, {"date"}, {"totalCents", 'i'},
                          {"subtotalCents", 'i'}, {"taxCents", 'i'}, {"tipCents", 'i'}, {"currencySymbol"},
                          {"taxTipEnvelopeId"}, {"joinConfirmed", 'b'}});
    auto lines = Read(tx, "SELECT receipt_id, position, description, price_cents, envelope_id, confidence FROM "
                          "receipt_line_items WHERE book_id = " + b,
                      {{"receiptId"}, {"position", 'i'}, {"description"}, {"priceCents", 'i'}, {"envelopeId"},
                       {"confidence"}});
    auto pictures = Read(tx, "SELECT receipt_id, position, content_type, data FROM receipt_images WHERE book_id = " + b,
                         {{"receiptId"}, {"position", 'i'}, {"contentType"}, {"data", 'x'}});
    Nest(receipts, lines, "receiptId", "lineItems");
    Nest(receipts, pictures, "receiptId", "images");
    doc["receipts"] = Array(std::move(receipts));
    return 0;
  });
  // Encoded after the transaction has ended but still within the measured call, as the HTTP side's
  // time includes its encoding too.
  const std::string text = json::serialize(doc);
  // Keeps the optimizer from treating the encoded text as unused.
  benchmark::DoNotOptimize(text.data());
  return text.size();
}

void Export(benchmark::State& state, Env& e) {
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  platform::testing::Client c(e.port);
  size_t httpBytes = 0, plainBytes = 0;
  ledger::Paired(
      state, "sql", 1e3,
      [&] {
        auto r = ledger::Call(e, c, "GET", "/api/settings/export");
        if (r.status != 200) {
          state.SkipWithError(("export answered " + std::to_string(r.status)).c_str());
          return false;
        }
        // Overwritten on each run, so the counters show the size of the last one.
        httpBytes = r.body.size();
        return true;
      },
      [&] { plainBytes = ExportSQL(e, e.book.Book); });
  // In units of 1e6 bytes: 48,000,000 bytes show as 48. The time ratio means something only while
  // the two sizes stay close; a gap between them hints that the plain read and the endpoint no
  // longer cover the same records.
  state.counters["http_MB"] = static_cast<double>(httpBytes) / 1e6;
  state.counters["sql_MB"] = static_cast<double>(plainBytes) / 1e6;
}

void BM_SQLiteExport(benchmark::State& s) { Export(s, SQLiteEnv()); }
void BM_PgExport(benchmark::State& s) { Export(s, PgEnv()); }
// Wall time, because much of the work happens outside the benchmark's own thread, in the server
// and in PostgreSQL's processes, where this thread's CPU time would miss it.
BENCHMARK(BM_SQLiteExport)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PgExport)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- the import and the delete ----

// The book's tables, children first; `Where` picks the rows of one book.
const char* const kOwnTables[] = {"import_batches", "receipt_images", "receipt_line_items", "receipts",
                                  "simplefin_transaction_ids"};
// Deleted after the transactions, which refer to reconciliations and accounts. Within the list,
// what refers to envelopes comes before envelopes, envelopes before stacks, and what refers to
// accounts before accounts. A new table belongs before everything it refers to.
const char* const kBookTables[] = {"reconciliations",
                                   "csv_import_profiles",
                                   "pdf_import_profiles",
                                   "account_import_signatures",
                                   "envelope_allocations",
                                   "envelope_transfers",
                                   "budget_line_items",
                                   "envelope_assignment_rules",
                                   "envelope_assignment_rule_dismissals",
                                   "envelopes",
                                   "stacks",
                                   "accounts"};

// Every row of `book` deleted with plain statements in one database
// transaction, what refers to a row before the row.
void DeleteSQL(Env& e, Uuid book) {
  const std::string b = Quoted(book);
  // For the two tables that are reached through their transaction. The subquery finds nothing once
  // the transactions are gone, so these deletes must run before that one.
  const std::string ofBook = " WHERE transaction_id IN (SELECT id FROM transactions WHERE book_id = " + b + ")";
  db::InTx(*e.db, platform::Context::Background(), [&](db::Tx& tx) {
    for (const char* t : kOwnTables) ledger::Exec(tx, std::string("DELETE FROM ") + t + " WHERE book_id = " + b);
    ledger::Exec(tx, "DELETE FROM transaction_envelope_allocations" + ofBook);
    ledger::Exec(tx, "DELETE FROM transaction_sources" + ofBook);
    // Accounts and transactions refer to each other: an account to its initial balance
    // transaction, a transaction to its account. Clearing this side breaks the circle, so the
    // transactions can go first.
    ledger::Exec(tx, "UPDATE accounts SET initial_balance_transaction_id = NULL WHERE book_id = " + b);
    ledger::Exec(tx, "DELETE FROM transactions WHERE book_id = " + b);
    for (const char* t : kBookTables) ledger::Exec(tx, std::string("DELETE FROM ") + t + " WHERE book_id = " + b);
    ledger::Exec(tx, "DELETE FROM books WHERE id = " + b);
    return 0;
  });
}

void ImportAndDelete(benchmark::State& state, Env& e) {
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  using Clock = std::chrono::steady_clock;
  platform::testing::Client c(e.port);
  const platform::Context ctx = platform::Context::Background();
  // Summed by hand because one iteration holds four phases, while the benchmark itself reports a
  // single time for all of them.
  std::chrono::duration<double> importHttp{0}, importSQL{0}, deleteHttp{0}, deleteSQL{0};
  int64_t n = 0;
  auto fail = [&](const std::string& what) { state.SkipWithError(what.c_str()); };
  for (auto _ : state) {
    // Fetching the document and wrapping it as the import's request body is preparation, kept out
    // of the benchmark's time.
    state.PauseTiming();
    auto exported = ledger::Call(e, c, "GET", "/api/settings/export");
    if (exported.status != 200) return fail("export answered " + std::to_string(exported.status));
    const std::string body = "{\"data\":" + exported.body + "}";
    exported.body.clear();
    state.ResumeTiming();

    // The import, until its job has ended.
    auto t0 = Clock::now();
    if (const std::string failed = ledger::ImportBook(e, c, body); !failed.empty()) return fail(failed);
    auto t1 = Clock::now();
    // The seed moves on each round and never equals kShape's own: seed + 1 in the first round,
    // seed + 2 in the second. The time taken covers all that GenerateBook does, not its inserts
    // alone.
    ledger::GeneratedBook raw = ledger::GenerateBook(*e.db, ctx, ledger::BookShape{.Seed = kShape.Seed + 1 + uint64_t(n)});
    auto t2 = Clock::now();

    // The imported book is the session's now.
    Uuid imported;
    const json::value books = json::parse(ledger::Call(e, c, "GET", "/api/books").body);
    for (const auto& b : books.as_array()) {
      const Uuid id = *Uuid::Parse(b.at("id").as_string());
      // Takes whichever listed book is not the generated one, so it relies on the session seeing
      // just those two. With further books the last in the list would win, which is why each round
      // must delete what it imported.
      if (id != e.book.Book) imported = id;
    }
    // Taken after the lookup, so that listing the books counts for neither the import nor the
    // delete, though it stays within the benchmark's overall time.
    auto t3 = Clock::now();
    auto deleted = ledger::Call(e, c, "DELETE", "/api/books/" + imported.String());
    auto t4 = Clock::now();
    if (deleted.status != 204) return fail("delete answered " + std::to_string(deleted.status) + ": " + deleted.body);
    DeleteSQL(e, raw.Book);
    auto t5 = Clock::now();

    state.PauseTiming();
    // DeleteSQL stops at the book's own row; the household that came with the raw book would
    // otherwise stay behind after each round.
    ledger::Exec(*e.db, "DELETE FROM households WHERE id = '" + raw.Household.String() + "'");
    // The session's book was the imported one, now deleted. Switching back lets the next round's
    // export, and any benchmark that runs later on this Env, read the generated book again.
    auto back = ledger::Call(e, c, "POST", "/api/books/" + e.book.Book.String() + "/switch");
    if (back.status / 100 != 2) return fail("switch answered " + std::to_string(back.status));
    state.ResumeTiming();
    // Added only once the whole round has succeeded. A failure returns before this point, so n
    // counts complete rounds and no counters are set from a partial one.
    importHttp += t1 - t0;
    importSQL += t2 - t1;
    deleteHttp += t4 - t3;
    deleteSQL += t5 - t4;
    ++n;
  }
  // Without a completed round the means below would divide by zero.
  if (n == 0) return;
  // Turns a sum of seconds into mean milliseconds: 6 s over 3 rounds is 6 * 1000 / 3 = 2000. The
  // ratios need no such factor, since n cancels out.
  const double k = 1e3 / static_cast<double>(n);
  state.counters["import_http_ms"] = importHttp.count() * k;
  state.counters["import_sql_ms"] = importSQL.count() * k;
  state.counters["import_ratio"] = importHttp.count() / importSQL.count();
  state.counters["delete_http_ms"] = deleteHttp.count() * k;
  state.counters["delete_sql_ms"] = deleteSQL.count() * k;
  state.counters["delete_ratio"] = deleteHttp.count() / deleteSQL.count();
}

void BM_SQLiteImportAndDelete(benchmark::State& s) { ImportAndDelete(s, SQLiteEnv()); }
void BM_PgImportAndDelete(benchmark::State& s) { ImportAndDelete(s, PgEnv()); }
// One iteration is fixed, or the library would repeat the round until its minimum time is reached,
// and each round writes and deletes two whole books. The counters then come from a single sample.
BENCHMARK(BM_SQLiteImportAndDelete)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_PgImportAndDelete)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace zorv::export_
