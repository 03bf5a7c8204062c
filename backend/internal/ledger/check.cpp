#include "internal/ledger/check.hpp"

#include <boost/describe.hpp>

#include "db/core/query.hpp"
#include "db/core/statement.hpp"

namespace zorv::ledger {
namespace {

struct Row {
  std::string Subject;
  std::string Detail;
};
BOOST_DESCRIBE_STRUCT(Row, (), (Subject, Detail))

struct Rule {
  const char* words;
  std::string_view text;
};

// Each statement lists the rows breaking one rule, as a subject and a detail.
// The texts are plain SQL that both engines read alike.
constexpr Rule kRules[] = {
    {"allocations add up to the amount",
     "-- name: LedgerAllocationSums :many\n"
     "SELECT 'transaction ' || CAST(t.id AS TEXT) AS subject,\n"
     "       'amount ' || CAST(t.amount_cents AS TEXT) || ', ' || CAST(COALESCE(a.n, 0) AS TEXT) ||\n"
     "       ' allocations adding up to ' || CAST(COALESCE(a.s, 0) AS TEXT) AS detail\n"
     "FROM transactions t\n"
     "LEFT JOIN (SELECT transaction_id, COUNT(*) AS n, SUM(amount_cents) AS s\n"
     "           FROM transaction_envelope_allocations GROUP BY transaction_id) a ON a.transaction_id = t.id\n"
     "WHERE a.n IS NULL OR a.s <> t.amount_cents\n"
     "ORDER BY 1\n"},
    {"reconciled exactly when marked by a reconciliation of its account",
     "-- name: LedgerStatusMarks :many\n"
     "SELECT 'transaction ' || CAST(t.id AS TEXT) AS subject,\n"
     "       'status ' || t.status ||\n"
     "       CASE WHEN t.reconciliation_id IS NULL THEN ', no reconciliation id' ELSE ', a reconciliation id' END ||\n"
     "       CASE WHEN t.reconciled_at IS NULL THEN ', no reconciled time' ELSE ', a reconciled time' END ||\n"
     "       CASE WHEN t.reconciliation_id IS NOT NULL AND r.id IS NULL THEN ', its reconciliation missing'\n"
     "            WHEN r.id IS NOT NULL AND r.account_id <> t.account_id THEN ', its reconciliation of another "
     "account'\n"
     "            ELSE '' END AS detail\n"
     "FROM transactions t\n"
     "LEFT JOIN reconciliations r ON r.id = t.reconciliation_id\n"
     "WHERE t.status NOT IN ('pending', 'cleared', 'reconciled')\n"
     "   OR (t.status = 'reconciled' AND (t.reconciliation_id IS NULL OR t.reconciled_at IS NULL OR r.id IS NULL\n"
     "                                    OR r.account_id <> t.account_id))\n"
     "   OR (t.status <> 'reconciled' AND (t.reconciliation_id IS NOT NULL OR t.reconciled_at IS NOT NULL))\n"
     "ORDER BY 1\n"},
    {"source marks of the known names",
     "-- name: LedgerSourceNames :many\n"
     "SELECT 'transaction ' || CAST(transaction_id AS TEXT) AS subject, 'source mark ' || source AS detail\n"
     "FROM transaction_sources\n"
     "WHERE source NOT IN ('manual', 'csv', 'ofx', 'pdf', 'simplefin', 'receipt')\n"
     "ORDER BY 1, 2\n"},
    {"the initial balance is a transaction of the account",
     "-- name: LedgerInitialBalances :many\n"
     "SELECT 'account ' || CAST(a.id AS TEXT) AS subject,\n"
     "       'initial balance transaction ' || CAST(a.initial_balance_transaction_id AS TEXT) ||\n"
     "       CASE WHEN t.id IS NULL THEN ' missing'\n"
     "            WHEN t.account_id <> a.id THEN ' of another account'\n"
     "            ELSE ' with payee \"' || t.payee || '\", external id \"' || COALESCE(t.external_id, '') || '\"' END\n"
     "         AS detail\n"
     "FROM accounts a\n"
     "LEFT JOIN transactions t ON t.id = a.initial_balance_transaction_id\n"
     "WHERE a.initial_balance_transaction_id IS NOT NULL\n"
     "  AND (t.id IS NULL OR t.account_id <> a.id OR t.payee <> 'Initial Balance'\n"
     "       OR t.external_id IS NULL OR t.external_id <> 'initial-balance')\n"
     "ORDER BY 1\n"},
    {"a transfer group has at most two members, in different accounts",
     "-- name: LedgerTransferGroups :many\n"
     "SELECT 'transaction ' || CAST(t.id AS TEXT) AS subject,\n"
     "       'transfer group ' || CAST(t.transfer_group_id AS TEXT) || ' of ' || CAST(g.n AS TEXT) ||\n"
     "       ' members in ' || CAST(g.accounts AS TEXT) || ' accounts' AS detail\n"
     "FROM transactions t\n"
     "JOIN (SELECT transfer_group_id, COUNT(*) AS n, COUNT(DISTINCT account_id) AS accounts\n"
     "      FROM transactions WHERE transfer_group_id IS NOT NULL\n"
     "      GROUP BY transfer_group_id\n"
     "      HAVING COUNT(*) > 2 OR COUNT(DISTINCT account_id) < COUNT(*)) g\n"
     "  ON g.transfer_group_id = t.transfer_group_id\n"
     "ORDER BY 1\n"},
};

}  // namespace

std::vector<Finding> CheckBooks(db::DBTX& db, const platform::Context& ctx) {
  std::vector<Finding> found;
  for (const Rule& rule : kRules) {
    for (Row& row : db::Many<Row>(db, ctx, db::Statement(rule.text))) {
      found.push_back(Finding{rule.words, std::move(row.Subject), std::move(row.Detail)});
    }
  }
  return found;
}

std::string Describe(const std::vector<Finding>& found) {
  std::string out;
  for (const Finding& f : found) out += f.Subject + ": " + f.Detail + " (rule: " + f.Rule + ")\n";
  return out;
}

}  // namespace zorv::ledger
