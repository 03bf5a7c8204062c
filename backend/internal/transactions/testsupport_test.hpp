#pragma once
// The rows the store tests stand on, made through the seeding library: a
// household whose member (an administrator) has two books, the first with
// its system envelopes, "Groceries" and the accounts Checking and Savings,
// the second with the account Elsewhere.

#include <fmt/format.h>

#include <string>

#include "internal/platform/core/context.hpp"
#include "internal/platform/values/uuid.hpp"
#include "internal/seed/seed_testing.hpp"

namespace zorv::transactions::testsupport {

using platform::Uuid;

class Seed : public seed::Seed {
 public:
  Seed(db::Database& db, const platform::Context&) : seed::Seed(db) {
    const seed::Book b = NewBook(userEmail);
    MakeAdmin(b);
    household = b.HouseholdID;
    user = b.UserID;
    book = b.ID;
    stack = b.Stack;
    income = b.Income;
    expense = b.Expense;
    groceries = b.Envelope;
    otherBook = AddBook(b).ID;
    checking = Account(book, {.Name = "Checking"});
    savings = Account(book, {.Name = "Savings"});
    otherAccount = Account(otherBook, {.Name = "Elsewhere"});
  }

  // Makes two transactions the legs of one transfer, keeping their splits,
  // which a link through the store would clear.
  void Link(Uuid a, Uuid b) {
    Uuid group = Uuid::New();
    for (auto id : {a, b}) {
      Exec(
          fmt::format("UPDATE transactions SET transfer_group_id = '{}' WHERE id = '{}'", group.String(), id.String()));
    }
  }
  // Records a receipt with the transaction; returns its id.
  Uuid Receipt(Uuid transaction) { return seed::Seed::Receipt(book, transaction, user); }

  std::string userEmail = "ann@example.com";
  Uuid household, user, book, otherBook, checking, savings, otherAccount, stack, income, expense, groceries;
};

}  // namespace zorv::transactions::testsupport
