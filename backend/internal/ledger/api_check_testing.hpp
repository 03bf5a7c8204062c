#pragma once
// Cross-checks of a book against its own API, for tests: the register of
// each account lists exactly the account's rows, and per month the
// whole-book envelope activity nets to the sum of the transaction amounts.
// The expected side is read with plain SQL.

#include <gtest/gtest.h>

#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cmd/api/testserver.hpp"
#include "db/core/query.hpp"
#include "db/core/statement.hpp"
#include "internal/platform/values/uuid.hpp"

namespace zorv::ledger::testing {

struct DatedAmount {
  std::string Month;
  int64_t AmountCents;
};
BOOST_DESCRIBE_STRUCT(DatedAmount, (), (Month, AmountCents))

inline std::string Quoted(const platform::Uuid& id) { return "'" + id.String() + "'"; }

inline std::vector<std::string> Texts(db::DBTX& db, const std::string& sql) {
  const std::string text = "-- name: LedgerTexts :many\n" + sql + "\n";
  return db::Many<std::string>(db, platform::Context::Background(), db::Statement(text));
}

// Checks the register of every account of `book` and the monthly activity
// between `from` and `to` (dates "YYYY-MM-DD"); the server's caller must be
// signed in to `book`.
inline void CrossCheckAPI(const api::testing::TestServer& srv, db::DBTX& db, const platform::Uuid& book,
                          const std::string& from, const std::string& to) {
  for (const std::string& account :
       Texts(db, "SELECT CAST(id AS TEXT) FROM accounts WHERE book_id = " + Quoted(book) + " ORDER BY id")) {
    const auto want = Texts(db, "SELECT CAST(id AS TEXT) FROM transactions WHERE account_id = '" + account + "'");
    auto reply = srv.Get("/api/accounts/" + account + "/transactions");
    ASSERT_EQ(reply.status, 200) << reply.body;
    std::multiset<std::string> got;
    const auto rows = boost::json::parse(reply.body);
    for (const auto& row : rows.as_array()) {
      got.insert(std::string(row.at("id").as_string()));
    }
    EXPECT_EQ(got, std::multiset<std::string>(want.begin(), want.end())) << "register of account " << account;
  }

  const std::string text =
      "-- name: LedgerDatedAmounts :many\nSELECT SUBSTR(CAST(date AS TEXT), 1, 7) AS month, "
      "amount_cents FROM transactions WHERE book_id = " +
      Quoted(book) + " AND date >= '" + from + "' AND date <= '" + to + "'\n";
  std::map<std::string, int64_t> want;
  for (const auto& row : db::Many<DatedAmount>(db, platform::Context::Background(), db::Statement(text))) {
    want[row.Month + "-01"] += row.AmountCents;
  }
  auto reply = srv.Get("/api/reports/envelope-activity?bucket=month&from=" + from + "&to=" + to);
  ASSERT_EQ(reply.status, 200) << reply.body;
  std::map<std::string, int64_t> got;
  const auto buckets = boost::json::parse(reply.body);
  for (const auto& row : buckets.as_array()) {
    got[std::string(row.at("period").as_string())] =
        row.at("incomeCents").to_number<int64_t>() - row.at("expenseCents").to_number<int64_t>();
  }
  std::erase_if(want, [](const auto& kv) { return kv.second == 0; });
  std::erase_if(got, [](const auto& kv) { return kv.second == 0; });
  EXPECT_EQ(got, want) << "monthly net activity of the book";
}

}  // namespace zorv::ledger::testing
