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
//   - a transfer group has at most two members, in different accounts;
//   - an account's kept balance, with the changes noted beside it and not yet
//     folded in, is the sum of its transactions' amounts;
//   - a transaction's kept count of splits in envelopes of the user's (the
//     mark that keeps its account from being deleted) is their number, kept
//     under its own account, and nothing is kept for a transaction without.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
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

// ---- checks around one operation ----
// A test takes a snapshot before and after one operation and checks what the
// operation may have changed; these hold only at that moment.

struct RowState {
  int64_t Version = 0;
  int64_t AmountCents = 0;
  std::string Date;
  std::string AccountID;
  std::optional<std::string> TransferGroupID;
  std::set<std::string> Marks;                                         // source marks
  std::vector<std::pair<std::optional<std::string>, int64_t>> Splits;  // envelope id, amount; in id order
};
// Every transaction of the database by id.
using Snapshot = std::map<std::string, RowState>;
Snapshot TakeSnapshot(db::DBTX& db, const platform::Context& ctx);

// Versions moved by exactly `moves` (id -> steps; rows not named: 0) on the
// rows present in both snapshots, and no row lost a source mark.
std::vector<Finding> CheckStep(const Snapshot& before, const Snapshot& after, const std::map<std::string, int>& moves);
// Right after a link: the legs add up to 0 and each has one split without
// envelope for its whole amount.
std::vector<Finding> CheckLinked(const Snapshot& after, const std::string& leg1, const std::string& leg2);
// Right after a merge: the others are gone and the survivor holds the union
// of every merged row's marks.
std::vector<Finding> CheckMerged(const Snapshot& before, const Snapshot& after, const std::string& survivor,
                                 const std::vector<std::string>& merged);

// Right after an initial balance is set: the account's initial-balance row is
// dated on or before its other transactions and has one split of its amount.
std::vector<Finding> CheckInitialBalance(db::DBTX& db, const platform::Context& ctx, const std::string& accountID);
// Right after a reconciliation is finished: its starting balance plus the
// transactions it marked equals its ending balance.
std::vector<Finding> CheckFinished(db::DBTX& db, const platform::Context& ctx, const std::string& reconciliationID);

}  // namespace zorv::ledger
