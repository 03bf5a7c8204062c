#pragma once
// Rows the store tests stand on, written with plain SQL: a household with a
// user and two books, accounts, the system envelopes and one spending
// envelope.

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "db/core/dbtx.hpp"
#include "db/core/query.hpp"
#include "internal/platform/core/context.hpp"
#include "internal/platform/values/uuid.hpp"

namespace zorv::transactions::testsupport {

using platform::Uuid;

class Seed {
 public:
  Seed(db::Database& db, const platform::Context& ctx) : db_(db), ctx_(ctx) {
    Exec(fmt::format("INSERT INTO households (id, name) VALUES ('{}', 'Home')", household.String()));
    Exec(fmt::format("INSERT INTO users (id, household_id, email, role) VALUES ('{}', '{}', '{}', 'admin')",
                     user.String(), household.String(), userEmail));
    for (auto b : {book, otherBook}) {
      Exec(fmt::format("INSERT INTO books (id, household_id, name) VALUES ('{}', '{}', 'Book')", b.String(),
                       household.String()));
    }
    account(checking, book, "Checking");
    account(savings, book, "Savings");
    account(otherAccount, otherBook, "Elsewhere");
    Exec(fmt::format("INSERT INTO stacks (id, book_id, name, system_kind) VALUES ('{}', '{}', 'Default', 'default')",
                     stack.String(), book.String()));
    envelope(income, "Income", "'income'");
    envelope(expense, "Expense", "'expense'");
    envelope(groceries, "Groceries", "NULL");
  }

  // Runs one statement of plain SQL.
  void Exec(const std::string& sql) {
    std::string text = "-- name: Seed :exec\n" + sql + "\n";
    db::Exec(db_, ctx_, db::Statement(text));
  }
  // The one number a query returns.
  int64_t Count(const std::string& sql) {
    std::string text = "-- name: Count :one\n" + sql + "\n";
    return db::One<int64_t>(db_, ctx_, db::Statement(text));
  }
  // Makes two transactions the legs of one transfer.
  void Link(Uuid a, Uuid b) {
    Uuid group = Uuid::New();
    for (auto id : {a, b}) {
      Exec(
          fmt::format("UPDATE transactions SET transfer_group_id = '{}' WHERE id = '{}'", group.String(), id.String()));
    }
  }
  // Records a receipt with the transaction; returns its id.
  Uuid Receipt(Uuid transaction) {
    Uuid id = Uuid::New();
    Exec(fmt::format(
        "INSERT INTO receipts (id, book_id, transaction_id, client_id, merchant, receipt_date, total_cents, "
        "created_by) VALUES ('{}', '{}', '{}', '{}', 'Grocer', '2024-03-01', 100, '{}')",
        id.String(), book.String(), transaction.String(), Uuid::New().String(), user.String()));
    return id;
  }

  Uuid household = Uuid::New();
  Uuid user = Uuid::New();
  std::string userEmail = "ann@example.com";
  Uuid book = Uuid::New();
  Uuid otherBook = Uuid::New();
  Uuid checking = Uuid::New();
  Uuid savings = Uuid::New();
  Uuid otherAccount = Uuid::New();
  Uuid stack = Uuid::New();
  Uuid income = Uuid::New();
  Uuid expense = Uuid::New();
  Uuid groceries = Uuid::New();

 private:
  void account(Uuid id, Uuid in, std::string_view name) {
    Exec(fmt::format("INSERT INTO accounts (id, book_id, name, type) VALUES ('{}', '{}', '{}', 'checking')",
                     id.String(), in.String(), name));
  }
  void envelope(Uuid id, std::string_view name, std::string_view kind) {
    Exec(
        fmt::format("INSERT INTO envelopes (id, book_id, stack_id, name, system_kind) VALUES ('{}', '{}', '{}', "
                    "'{}', {})",
                    id.String(), book.String(), stack.String(), name, kind));
  }

  db::Database& db_;
  platform::Context ctx_;
};

}  // namespace zorv::transactions::testsupport
