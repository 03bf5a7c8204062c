#pragma once
// Rows the accounts tests stand on (households, users, books, envelopes,
// transactions, import formats), written by plain SQL that both engines
// accept. For tests only.

#include <optional>
#include <string>
#include <string_view>

#include "db/core/dbtx.hpp"
#include "db/core/query.hpp"
#include "internal/platform/core/context.hpp"
#include "internal/platform/values/uuid.hpp"

namespace zorv::accounts::testing {

using platform::Uuid;

inline std::string Quoted(const Uuid& id) { return "'" + id.String() + "'"; }

class Ledger {
 public:
  explicit Ledger(db::DBTX& db) : db_(db) {}

  // Runs one statement of plain SQL.
  void Exec(const std::string& sql) {
    const std::string text = "-- name: LedgerRow :exec\n" + sql + "\n";
    db::Exec(db_, ctx_, db::Statement(text));
  }

  // A book of its own household, with a user, the system envelopes Income
  // and Expense, and one envelope of the user's.
  struct Book {
    Uuid ID;
    Uuid UserID;
    std::string Email;
    Uuid Income;
    Uuid Expense;
    Uuid Envelope;
  };
  Book NewBook() {
    Book b{Uuid::New(), Uuid::New(), "", Uuid::New(), Uuid::New(), Uuid::New()};
    const Uuid household = Uuid::New();
    b.Email = "member-" + b.UserID.String().substr(0, 8) + "@example.com";
    Exec("INSERT INTO households (id, name) VALUES (" + Quoted(household) + ", 'Home')");
    Exec("INSERT INTO users (id, household_id, email) VALUES (" + Quoted(b.UserID) + ", " + Quoted(household) + ", '" +
         b.Email + "')");
    Exec("INSERT INTO books (id, household_id, name) VALUES (" + Quoted(b.ID) + ", " + Quoted(household) +
         ", 'Main')");
    Exec("INSERT INTO envelopes (id, book_id, name, system_kind) VALUES (" + Quoted(b.Income) + ", " + Quoted(b.ID) +
         ", 'Income', 'income')");
    Exec("INSERT INTO envelopes (id, book_id, name, system_kind) VALUES (" + Quoted(b.Expense) + ", " +
         Quoted(b.ID) + ", 'Expense', 'expense')");
    Exec("INSERT INTO envelopes (id, book_id, name) VALUES (" + Quoted(b.Envelope) + ", " + Quoted(b.ID) +
         ", 'Groceries')");
    return b;
  }

  // A transaction of the account, split whole to `envelope` when one is
  // given; no allocation otherwise.
  Uuid NewTransaction(const Uuid& book, const Uuid& account, int64_t cents,
                      std::optional<Uuid> envelope = std::nullopt, std::string_view status = "pending") {
    const Uuid id = Uuid::New();
    Exec("INSERT INTO transactions (id, book_id, account_id, date, amount_cents, status) VALUES (" + Quoted(id) +
         ", " + Quoted(book) + ", " + Quoted(account) + ", '2026-01-05', " + std::to_string(cents) + ", '" +
         std::string(status) + "')");
    if (envelope) {
      Exec("INSERT INTO transaction_envelope_allocations (id, transaction_id, envelope_id, amount_cents) VALUES (" +
           Quoted(Uuid::New()) + ", " + Quoted(id) + ", " + Quoted(*envelope) + ", " + std::to_string(cents) + ")");
    }
    return id;
  }

  // An import format of the book: kind "csv" or "pdf".
  Uuid NewFormat(const Uuid& book, std::string_view kind) {
    const Uuid id = Uuid::New();
    if (kind == "csv") {
      Exec("INSERT INTO csv_import_profiles (id, book_id, name, column_mapping) VALUES (" + Quoted(id) + ", " +
           Quoted(book) + ", 'Bank CSV', '{}')");
    } else {
      Exec("INSERT INTO pdf_import_profiles (id, book_id, name, patterns) VALUES (" + Quoted(id) + ", " +
           Quoted(book) + ", 'Bank PDF', '{}')");
    }
    return id;
  }

 private:
  db::DBTX& db_;
  platform::Context ctx_ = platform::Context::Background();
};

}  // namespace zorv::accounts::testing
