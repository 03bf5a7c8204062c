#pragma once
// Rows the reconciliation tests stand on (accounts, transactions), written by
// plain SQL that both engines accept, and reads of what a test checks. For
// tests only.

#include <fmt/format.h>

#include <boost/describe/class.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "db/core/query.hpp"
#include "internal/accounts/ledger_testing.hpp"

namespace zorv::reconciliation::testing {

using accounts::testing::Quoted;
using platform::Uuid;

// The reconciliation columns of one transaction.
struct Marks {
  std::string Status;
  std::optional<Uuid> ReconciliationID;
  bool Reconciled = false;  // reconciled_at is set
  int32_t Version = 0;
};
BOOST_DESCRIBE_STRUCT(Marks, (), (Status, ReconciliationID, Reconciled, Version))

class Rows : public accounts::testing::Ledger {
 public:
  explicit Rows(db::DBTX& db) : Ledger(db), db_(db) {}

  // An account of the book, with a statement day when one is given.
  Uuid NewAccount(const Uuid& book, std::optional<int> statementDay = std::nullopt, bool archived = false) {
    const Uuid id = Uuid::New();
    Exec(fmt::format(
        "INSERT INTO accounts (id, book_id, name, type, statement_day, is_archived) VALUES ({}, {}, 'Account {}', "
        "'checking', {}, {})",
        Quoted(id), Quoted(book), ++accounts_, statementDay ? std::to_string(*statementDay) : "NULL",
        archived ? "TRUE" : "FALSE"));
    return id;
  }

  // A transaction of the account; each one is created a second after the
  // one before, so creation orders them.
  Uuid NewTransaction(const Uuid& book, const Uuid& account, std::string_view date, int64_t cents,
                      std::string_view status = "cleared") {
    const Uuid id = Uuid::New();
    const int n = ++transactions_;
    Exec(fmt::format(
        "INSERT INTO transactions (id, book_id, account_id, date, payee, amount_cents, status, created_at) VALUES "
        "({}, {}, {}, '{}', 'Payee {}', {}, '{}', '2024-01-01 {:02}:{:02}:{:02}.000')",
        Quoted(id), Quoted(book), Quoted(account), date, n, cents, status, n / 3600 % 24, n / 60 % 60, n % 60));
    return id;
  }

  Marks MarksOf(const Uuid& transaction) {
    return db::One<Marks>(db_, ctx_,
                          db::Statement("-- name: Marks :one\nSELECT status, reconciliation_id, reconciled_at IS NOT "
                                        "NULL AS reconciled, version FROM transactions WHERE id = " +
                                        Quoted(transaction) + "\n"));
  }

 private:
  db::DBTX& db_;
  platform::Context ctx_ = platform::Context::Background();
  int accounts_ = 0;
  int transactions_ = 0;
};

}  // namespace zorv::reconciliation::testing
