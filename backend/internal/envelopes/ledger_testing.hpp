/*
 * Inserts rows straight into the tables for tests and reads a few of them back. The inserting
 * methods, apart from the one for direct allocations, hand back ids made on the client, and later
 * calls take those ids: a book first, then its accounts, then transactions, then their splits. All
 * SQL goes through Exec or Query, which share one translation of placeholders, so a statement is
 * written once for both engines. No transaction is opened here; the rows belong to whatever the
 * caller's handle is bound to.
 */
#pragma once
// Test rows written with plain SQL on either engine: households and books,
// users, accounts, transactions with their envelope splits, and direct
// allocations, for tests of code that reads them before the code that writes
// them exists.

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "db/core/dbtx.hpp"
#include "db/core/query.hpp"
#include "internal/platform/core/context.hpp"
#include "internal/platform/values/uuid.hpp"
#include "internal/platform/values/values.hpp"

namespace zorv::envelopes::testing {

// Holds the database handle by reference, so the handle must outlive the object, while the context
// is copied. Amounts are written as given: a split is not compared with its transaction, which
// lets a test build uneven books.
class Ledger {
 public:
  Ledger(db::DBTX& db, const platform::Context& ctx) : db_(db), ctx_(ctx) {}

  // A new household with one book.
  platform::Uuid Book() {
    // The household comes first because the book's row refers to it; its id is not returned, and
    // User finds it again through the book.
    platform::Uuid household = platform::Uuid::New(), book = platform::Uuid::New();
    Exec("INSERT INTO households (id, name) VALUES ($1, 'Test household')", {household});
    Exec("INSERT INTO books (id, household_id, name) VALUES ($1, $2, 'Test book')", {book, household});
    return book;
  }

  // A user of the household that owns `book`.
  platform::Uuid User(platform::Uuid book, std::string_view email) {
    platform::Uuid id = platform::Uuid::New();
    // The household is looked up inside the insert. A book id that matches nothing selects no row,
    // so no user is written although an id is still returned.
    Exec("INSERT INTO users (id, household_id, email) SELECT $1, household_id, $2 FROM books WHERE id = $3",
         {id, email, book});
    return id;
  }

  platform::Uuid Account(platform::Uuid book, bool archived = false) {
    platform::Uuid id = platform::Uuid::New();
    // The account's own id serves as its name, so several accounts in one book never share a name.
    // The string stays in a local because the argument only views it.
    std::string name = id.String();
    Exec("INSERT INTO accounts (id, book_id, name, type, is_archived) VALUES ($1, $2, $3, 'checking', $4)",
         {id, book, std::string_view(name), archived});
    return id;
  }

  platform::Uuid Transaction(platform::Uuid book, platform::Uuid account, std::string_view date, std::string_view payee,
                             int64_t amount_cents, std::string_view status = "pending") {
    platform::Uuid id = platform::Uuid::New();
    Exec(
        "INSERT INTO transactions (id, book_id, account_id, date, payee, amount_cents, status) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7)",
        {id, book, account, *platform::Date::Parse(date), payee, amount_cents, status});
    return id;
  }

  platform::Uuid Split(platform::Uuid transaction, std::optional<platform::Uuid> envelope, int64_t amount_cents) {
    platform::Uuid id = platform::Uuid::New();
    // No envelope is stored as SQL NULL, a split not assigned to any envelope.
    db::Value env = envelope ? db::Value(*envelope) : db::Value(db::Null{});
    Exec(
        "INSERT INTO transaction_envelope_allocations (id, transaction_id, envelope_id, amount_cents) "
        "VALUES ($1, $2, $3, $4)",
        {id, transaction, env, amount_cents});
    return id;
  }

  // A transaction in a new account of the book with one split of its whole amount.
  platform::Uuid SplitTransaction(platform::Uuid book, platform::Uuid envelope, int64_t amount_cents,
                                  std::string_view date = "2024-01-01", std::string_view payee = "Shop") {
    // Each call makes another account, so two calls on one book give two accounts.
    platform::Uuid t = Transaction(book, Account(book), date, payee, amount_cents);
    return Split(t, envelope, amount_cents);
  }

  void Allocation(platform::Uuid book, platform::Uuid envelope, int64_t amount_cents) {
    Exec(
        "INSERT INTO envelope_allocations (id, book_id, envelope_id, amount_cents, effective_date) "
        "VALUES ($1, $2, $3, $4, $5)",
        {platform::Uuid::New(), book, envelope, amount_cents, *platform::Date::Parse("2024-01-01")});
  }

  struct SplitRow {
    platform::Uuid transaction;
    std::optional<platform::Uuid> envelope;
    int64_t amount_cents = 0;
    bool operator==(const SplitRow&) const = default;
  };
  // The splits of a transaction, by envelope then amount.
  std::vector<SplitRow> Splits(platform::Uuid transaction) {
    std::vector<SplitRow> out;
    Query(
        "SELECT transaction_id, envelope_id, amount_cents FROM transaction_envelope_allocations "
        "WHERE transaction_id = $1",
        {transaction}, [&](db::RowReader& r) {
          SplitRow s{r.GetUuid(0), std::nullopt, r.GetInt64(2)};
          if (!r.IsNull(1)) s.envelope = r.GetUuid(1);
          out.push_back(s);
        });
    // Sorted here and not in SQL, because the engines place NULL at different ends by default. An
    // empty optional compares lowest, so unassigned splits come first: (none, 500), (A, -200), (A,
    // 300).
    std::sort(out.begin(), out.end(), [](const SplitRow& a, const SplitRow& b) {
      return std::tie(a.envelope, a.amount_cents) < std::tie(b.envelope, b.amount_cents);
    });
    return out;
  }

  int64_t Count(std::string_view sql, std::initializer_list<db::Value> args) {
    // Takes the first column of the result as an integer; no row leaves 0, and with several rows
    // the last one wins.
    int64_t n = 0;
    Query(sql, args, [&](db::RowReader& r) { n = r.GetInt64(0); });
    return n;
  }

  // Runs `sql` written with PostgreSQL's $n placeholders on either engine.
  void Exec(std::string_view sql, std::initializer_list<db::Value> args) {
    std::string text = Text(sql);
    std::vector<db::Arg> a;
    // Arguments are bound by position with empty names, so the first value belongs to $1, the
    // second to $2.
    for (const auto& v : args) a.push_back(db::Arg{"", v});
    db_.Exec(ctx_, db::Statement(text), a);
  }

  template <class Fn>
  void Query(std::string_view sql, std::initializer_list<db::Value> args, Fn&& fn) {
    std::string text = Text(sql);
    std::vector<db::Arg> a;
    for (const auto& v : args) a.push_back(db::Arg{"", v});
    // The callback passed to the database must return a bool; the wrapper supplies it, so callers
    // can pass a function that returns nothing.
    db_.Query(ctx_, db::Statement(text), a, [&](db::RowReader& r) {
      fn(r);
      return true;
    });
  }

 private:
  // "-- name: ..." + the text, with $n turned into ?n on SQLite.
  std::string Text(std::string_view sql) const {
    std::string out = "-- name: LedgerTestRow :exec\n";
    // Every dollar sign is replaced on SQLite, even one inside a quoted literal, so literal text
    // with that sign must be passed as an argument. "id = $1" becomes "id = ?1" there and stays as
    // it is on PostgreSQL.
    for (char c : sql) out += (c == '$' && db_.GetEngine() == db::Engine::SQLite) ? '?' : c;
    out += '\n';
    return out;
  }

  db::DBTX& db_;
  platform::Context ctx_;
};

}  // namespace zorv::envelopes::testing
