#pragma once
// A checker of the money rules of every book in a database, for tests and
// benchmarks. It reads with its own SQL, never through the code it checks:
//
//   auto found = ledger::CheckBooks(database, ctx);
//   EXPECT_TRUE(found.empty()) << ledger::Describe(found);
//
// What always holds:
//   - a transaction has at least one allocation, and they add up to its amount;
//   - its status is pending, cleared or reconciled, and it is reconciled exactly
//     when it carries a reconciliation id and a reconciled time, the
//     reconciliation existing and being of the same account;
//   - source marks are of the six known names;
//   - an account's initial-balance reference names a transaction of that
//     account with payee "Initial Balance" and external id "initial-balance";
//   - a transfer group has at most two members, in different accounts.

#include <string>
#include <vector>

#include "db/core/dbtx.hpp"
#include "internal/platform/core/context.hpp"

namespace zorv::ledger {

// One broken rule: the rule's words, the row at fault ("transaction <id>",
// "account <id>") and what was found there.
struct Finding {
  std::string Rule;
  std::string Subject;
  std::string Detail;
};

std::vector<Finding> CheckBooks(db::DBTX& db, const platform::Context& ctx);

// One line per finding, for a test's failure message.
std::string Describe(const std::vector<Finding>& found);

}  // namespace zorv::ledger
