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
    const Uuid household = Uuid::New();
    const Uuid book = Uuid::New();
    const Uuid user = Uuid::New();
    const std::string email = "member-" + user.String().substr(0, 8) + "@example.com";
    Exec("INSERT INTO households (id, name) VALUES (" + Quoted(household) + ", 'Home')");
    Exec("INSERT INTO users (id, household_id, email) VALUES (" + Quoted(user) + ", " + Quoted(household) + ", '" +
         email + "')");
    Exec("INSERT INTO books (id, household_id, name) VALUES (" + Quoted(book) + ", " + Quoted(household) + ", 'Main')");
    return UseBook(book, user, email);
  }

  // An existing book of `user` with the envelopes above, made where missing.
  Book UseBook(const Uuid& book, const Uuid& user, const std::string& email) {
    auto envelope = [&](const std::string& name, const std::string& kind) {
      const std::string where = "book_id = " + Quoted(book) +
                                (kind.empty() ? " AND name = '" + name + "'" : " AND system_kind = '" + kind + "'");
      Exec("INSERT INTO envelopes (id, book_id, name, system_kind) SELECT " + Quoted(Uuid::New()) + ", " +
           Quoted(book) + ", '" + name + "', " + (kind.empty() ? "NULL" : "'" + kind + "'") +
           " WHERE NOT EXISTS (SELECT 1 FROM envelopes WHERE " + where + ")");
      const std::string text = "-- name: LedgerEnvelope :one\nSELECT id FROM envelopes WHERE " + where + "\n";
      return db::One<Uuid>(db_, ctx_, db::Statement(text));
    };
    return Book{
        book, user, email, envelope("Income", "income"), envelope("Expense", "expense"), envelope("Groceries", "")};
  }

  // A transaction of the account, split whole to `envelope` when one is
  // given; no allocation otherwise.
  Uuid NewTransaction(const Uuid& book, const Uuid& account, int64_t cents, std::optional<Uuid> envelope = std::nullopt,
                      std::string_view status = "pending") {
    const Uuid id = Uuid::New();
    Exec("INSERT INTO transactions (id, book_id, account_id, date, amount_cents, status) VALUES (" + Quoted(id) + ", " +
         Quoted(book) + ", " + Quoted(account) + ", '2026-01-05', " + std::to_string(cents) + ", '" +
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
      Exec("INSERT INTO pdf_import_profiles (id, book_id, name, patterns) VALUES (" + Quoted(id) + ", " + Quoted(book) +
           ", 'Bank PDF', '{}')");
    }
    return id;
  }

 private:
  db::DBTX& db_;
  platform::Context ctx_ = platform::Context::Background();
};

}  // namespace zorv::accounts::testing
