#pragma once
// What the statement-import tests stand on: the services statement import
// works with, over one test database, and rows written by plain SQL that both
// engines accept. For tests only.

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/core/query.hpp"
#include "internal/accounts/ledger_testing.hpp"
#include "internal/accounts/service.hpp"
#include "internal/assignmentrules/service.hpp"
#include "internal/envelopes/service.hpp"
#include "internal/imports/service.hpp"
#include "internal/reconciliation/service.hpp"
#include "internal/transactions/service.hpp"

namespace zorv::imports::testing {

using accounts::testing::Quoted;
using platform::Uuid;

// The import service with real neighbours, as assembly joins them.
struct Services {
  explicit Services(db::Database& db)
      : accounts(accounts::NewRepository(db)),
        envelopes(envelopes::NewRepository(db), accounts),
        rules(assignmentrules::NewRepository(db)),
        transactions(transactions::NewRepository(db), accounts, envelopes, &rules),
        reconciliation(reconciliation::NewRepository(db), accounts),
        imports(NewRepository(db), accounts, envelopes, transactions, &rules) {}

  accounts::Service accounts;
  envelopes::Service envelopes;
  assignmentrules::Service rules;
  transactions::Service transactions;
  reconciliation::Service reconciliation;
  Service imports;
};

class Rows : public accounts::testing::Ledger {
 public:
  explicit Rows(db::DBTX& db) : Ledger(db), db_(db) {}

  Uuid NewAccount(const Uuid& book, std::string_view name = "Checking", std::string_view type = "checking") {
    const Uuid id = Uuid::New();
    Exec(fmt::format("INSERT INTO accounts (id, book_id, name, type) VALUES ({}, {}, '{}', '{}')", Quoted(id),
                     Quoted(book), name, type));
    return id;
  }

  // A recorded transaction of the account, split whole to `envelope` when
  // one is given. Each is created a second after the one before, so creation
  // orders them.
  Uuid Recorded(const Uuid& book, const Uuid& account, std::string_view date, int64_t cents,
                std::optional<std::string> externalID = std::nullopt, std::string_view payee = "Payee",
                std::optional<Uuid> envelope = std::nullopt) {
    const Uuid id = Uuid::New();
    const int n = ++transactions_;
    Exec(
        fmt::format("INSERT INTO transactions (id, book_id, account_id, date, payee, amount_cents, status, "
                    "external_id, created_at) "
                    "VALUES ({}, {}, {}, '{}', '{}', {}, 'cleared', {}, '2024-01-01 {:02}:{:02}:{:02}.000')",
                    Quoted(id), Quoted(book), Quoted(account), date, payee, cents,
                    externalID ? "'" + *externalID + "'" : std::string("NULL"), n / 3600 % 24, n / 60 % 60, n % 60));
    if (envelope) {
      Exec(fmt::format(
          "INSERT INTO transaction_envelope_allocations (id, transaction_id, envelope_id, amount_cents) VALUES "
          "({}, {}, {}, {})",
          Quoted(Uuid::New()), Quoted(id), Quoted(*envelope), cents));
    }
    return id;
  }

  int64_t Count(const std::string& sql) {
    return db::One<int64_t>(db_, ctx_, db::Statement("-- name: Count :one\n" + sql + "\n"));
  }
  std::string Text(const std::string& sql) {
    return db::One<std::string>(db_, ctx_, db::Statement("-- name: Text :one\n" + sql + "\n"));
  }

 private:
  db::DBTX& db_;
  platform::Context ctx_ = platform::Context::Background();
  int transactions_ = 0;
};

// A day at midnight UTC ("2024-03-05").
inline platform::Timestamp At(std::string_view day) {
  return platform::Timestamp{static_cast<int64_t>(platform::Date::Parse(day)->days) * 86'400'000'000LL};
}

inline stagingRow Row(std::string_view day, int64_t cents, std::string payee = "Payee", std::string externalID = "") {
  return stagingRow{At(day), cents, std::move(payee), std::nullopt, std::move(externalID)};
}

}  // namespace zorv::imports::testing
