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
    {"an account's kept balance is the sum of its transactions",
     // Compared in the two parts it is kept in (upper 32 bits, lower 32
     // bits), which no amount makes overflow.
     "-- name: LedgerKeptBalances :many\n"
     "SELECT 'account ' || CAST(a.id AS TEXT) AS subject,\n"
     "       'kept ' || COALESCE(CAST(b.balance_high AS TEXT) || ':' || CAST(b.balance_low AS TEXT), 'nothing')\n"
     "         || ' with ' || CAST(COALESCE(c.high, 0) AS TEXT) || ':' || CAST(COALESCE(c.low, 0) AS TEXT)\n"
     "         || ' not folded in, transactions adding up to '\n"
     "         || CAST(COALESCE(t.high, 0) AS TEXT) || ':' || CAST(COALESCE(t.low, 0) AS TEXT) AS detail\n"
     "FROM accounts a\n"
     "LEFT JOIN account_balances b ON b.account_id = a.id\n"
     "LEFT JOIN (SELECT account_id, SUM(delta_high) AS high, SUM(delta_low) AS low\n"
     "           FROM account_balance_changes GROUP BY account_id) c ON c.account_id = a.id\n"
     "LEFT JOIN (SELECT account_id, SUM(amount_cents >> 32) AS high, SUM(amount_cents & 4294967295) AS low\n"
     "           FROM transactions GROUP BY account_id) t ON t.account_id = a.id\n"
     "WHERE b.account_id IS NULL OR b.balance_high + COALESCE(c.high, 0) <> COALESCE(t.high, 0)\n"
     "   OR b.balance_low + COALESCE(c.low, 0) <> COALESCE(t.low, 0)\n"
     "ORDER BY 1\n"},
    {"a transaction's kept count of splits in the user's envelopes is their number",
     "-- name: LedgerEnvelopedTransactions :many\n"
     "WITH found AS (\n"
     "  SELECT t.id, t.account_id, COUNT(*) AS splits\n"
     "  FROM transaction_envelope_allocations tea\n"
     "  JOIN envelopes e ON e.id = tea.envelope_id AND e.system_kind IS NULL\n"
     "  JOIN transactions t ON t.id = tea.transaction_id\n"
     "  GROUP BY t.id, t.account_id)\n"
     "SELECT 'transaction ' || CAST(k.id AS TEXT) AS subject,\n"
     "       'kept ' || COALESCE(CAST(x.splits AS TEXT) || ' in account ' || CAST(x.account_id AS TEXT), 'nothing')\n"
     "         || ', found ' || COALESCE(CAST(f.splits AS TEXT) || ' in account ' || CAST(f.account_id AS TEXT),\n"
     "                                   'nothing') AS detail\n"
     "FROM (SELECT transaction_id AS id FROM enveloped_transactions UNION SELECT id FROM found) k\n"
     "LEFT JOIN enveloped_transactions x ON x.transaction_id = k.id\n"
     "LEFT JOIN found f ON f.id = k.id\n"
     "WHERE x.transaction_id IS NULL OR f.id IS NULL OR x.splits <> f.splits OR x.account_id <> f.account_id\n"
     "ORDER BY 1\n"},
    {"an envelope's kept balance is the sum of its rows",
     // Compared in the two parts it is kept in, as the accounts' are.
     "-- name: LedgerKeptEnvelopeBalances :many\n"
     "SELECT 'envelope ' || CAST(e.id AS TEXT) AS subject,\n"
     "       'kept ' || COALESCE(CAST(b.balance_high AS TEXT) || ':' || CAST(b.balance_low AS TEXT), 'nothing')\n"
     "         || ' with ' || CAST(COALESCE(c.high, 0) AS TEXT) || ':' || CAST(COALESCE(c.low, 0) AS TEXT)\n"
     "         || ' not folded in, rows adding up to '\n"
     "         || CAST(COALESCE(r.high, 0) AS TEXT) || ':' || CAST(COALESCE(r.low, 0) AS TEXT) AS detail\n"
     "FROM envelopes e\n"
     "LEFT JOIN envelope_balances b ON b.envelope_id = e.id\n"
     "LEFT JOIN (SELECT envelope_id, SUM(delta_high) AS high, SUM(delta_low) AS low\n"
     "           FROM envelope_balance_changes GROUP BY envelope_id) c ON c.envelope_id = e.id\n"
     "LEFT JOIN (SELECT d.id, SUM(d.high) AS high, SUM(d.low) AS low FROM (\n"
     "             SELECT envelope_id AS id, amount_cents >> 32 AS high, amount_cents & 4294967295 AS low\n"
     "             FROM envelope_allocations\n"
     "             UNION ALL\n"
     "             SELECT envelope_id, amount_cents >> 32, amount_cents & 4294967295\n"
     "             FROM transaction_envelope_allocations WHERE envelope_id IS NOT NULL\n"
     "             UNION ALL\n"
     "             SELECT to_envelope_id, amount_cents >> 32, amount_cents & 4294967295 FROM envelope_transfers\n"
     "             UNION ALL\n"
     "             SELECT from_envelope_id, -(amount_cents >> 32), -(amount_cents & 4294967295)\n"
     "             FROM envelope_transfers) d\n"
     "           GROUP BY d.id) r ON r.id = e.id\n"
     "WHERE b.envelope_id IS NULL OR b.balance_high + COALESCE(c.high, 0) <> COALESCE(r.high, 0)\n"
     "   OR b.balance_low + COALESCE(c.low, 0) <> COALESCE(r.low, 0)\n"
     "ORDER BY 1\n"},
    {"Income's positive splits are listed in the order a move takes them",
     "-- name: LedgerIncomeSplits :many\n"
     "WITH found AS (\n"
     "  SELECT s.id, s.envelope_id, t.date, t.created_at, t.id AS transaction_id\n"
     "  FROM transaction_envelope_allocations s\n"
     "  JOIN envelopes e ON e.id = s.envelope_id AND e.system_kind = 'income'\n"
     "  JOIN transactions t ON t.id = s.transaction_id\n"
     "  WHERE s.amount_cents > 0)\n"
     "SELECT 'split ' || CAST(k.id AS TEXT) AS subject,\n"
     "       CASE WHEN f.id IS NULL THEN 'listed, not a positive split of Income'\n"
     "            WHEN x.split_id IS NULL THEN 'a positive split of Income, not listed'\n"
     "            ELSE 'listed at another place' END AS detail\n"
     "FROM (SELECT split_id AS id FROM income_splits UNION SELECT id FROM found) k\n"
     "LEFT JOIN income_splits x ON x.split_id = k.id\n"
     "LEFT JOIN found f ON f.id = k.id\n"
     "WHERE x.split_id IS NULL OR f.id IS NULL OR x.envelope_id <> f.envelope_id OR x.date <> f.date\n"
     "   OR x.created_at <> f.created_at OR x.transaction_id <> f.transaction_id\n"
     "ORDER BY 1\n"},
};

struct StateRow {
  std::string ID;
  int64_t Version;
  int64_t AmountCents;
  std::string Date;
  std::string AccountID;
  std::optional<std::string> TransferGroupID;
};
BOOST_DESCRIBE_STRUCT(StateRow, (), (ID, Version, AmountCents, Date, AccountID, TransferGroupID))

struct MarkRow {
  std::string TransactionID;
  std::string Source;
};
BOOST_DESCRIBE_STRUCT(MarkRow, (), (TransactionID, Source))

struct SplitRow {
  std::string TransactionID;
  std::optional<std::string> EnvelopeID;
  int64_t AmountCents;
};
BOOST_DESCRIBE_STRUCT(SplitRow, (), (TransactionID, EnvelopeID, AmountCents))

Finding Transaction(const std::string& rule, const std::string& id, std::string detail) {
  return Finding{rule, "transaction " + id, std::move(detail)};
}

}  // namespace

Snapshot TakeSnapshot(db::DBTX& db, const platform::Context& ctx) {
  Snapshot out;
  for (StateRow& r : db::Many<StateRow>(
           db, ctx,
           db::Statement("-- name: LedgerStates :many\n"
                         "SELECT CAST(id AS TEXT) AS id, version, amount_cents, CAST(date AS TEXT) AS date,\n"
                         "       CAST(account_id AS TEXT) AS account_id,\n"
                         "       CAST(transfer_group_id AS TEXT) AS transfer_group_id\n"
                         "FROM transactions\n"))) {
    out[r.ID] = RowState{r.Version, r.AmountCents, r.Date, r.AccountID, r.TransferGroupID, {}, {}};
  }
  for (const MarkRow& m : db::Many<MarkRow>(
           db, ctx,
           db::Statement("-- name: LedgerMarks :many\n"
                         "SELECT CAST(transaction_id AS TEXT) AS transaction_id, source FROM transaction_sources\n"))) {
    out[m.TransactionID].Marks.insert(m.Source);
  }
  for (const SplitRow& a :
       db::Many<SplitRow>(db, ctx,
                          db::Statement("-- name: LedgerSplits :many\n"
                                        "SELECT CAST(transaction_id AS TEXT) AS transaction_id,\n"
                                        "       CAST(envelope_id AS TEXT) AS envelope_id, amount_cents\n"
                                        "FROM transaction_envelope_allocations ORDER BY id\n"))) {
    out[a.TransactionID].Splits.emplace_back(a.EnvelopeID, a.AmountCents);
  }
  return out;
}

std::vector<Finding> CheckStep(const Snapshot& before, const Snapshot& after, const std::map<std::string, int>& moves) {
  std::vector<Finding> found;
  for (const auto& [id, was] : before) {
    auto it = after.find(id);
    if (it == after.end()) continue;
    const auto step = moves.find(id);
    const int64_t want = was.Version + (step == moves.end() ? 0 : step->second);
    if (it->second.Version != want) {
      found.push_back(Transaction("versions move only as the operation says", id,
                                  "version " + std::to_string(was.Version) + " became " +
                                      std::to_string(it->second.Version) + ", expected " + std::to_string(want)));
    }
    for (const auto& mark : was.Marks) {
      if (!it->second.Marks.contains(mark)) {
        found.push_back(Transaction("source marks only grow", id, "lost the mark " + mark));
      }
    }
  }
  return found;
}

std::vector<Finding> CheckLinked(const Snapshot& after, const std::string& leg1, const std::string& leg2) {
  std::vector<Finding> found;
  const auto a = after.find(leg1), b = after.find(leg2);
  if (a == after.end() || b == after.end()) {
    return {Transaction("a link keeps both legs", a == after.end() ? leg1 : leg2, "missing after the link")};
  }
  if (a->second.AmountCents + b->second.AmountCents != 0) {
    found.push_back(Transaction(
        "the legs of a transfer add up to 0", leg1,
        "amounts " + std::to_string(a->second.AmountCents) + " and " + std::to_string(b->second.AmountCents)));
  }
  if (!a->second.TransferGroupID || a->second.TransferGroupID != b->second.TransferGroupID) {
    found.push_back(Transaction("the legs share a transfer group", leg1, "groups differ"));
  }
  for (const auto& leg : {a, b}) {
    const auto& splits = leg->second.Splits;
    if (splits.size() != 1 || splits[0].first || splits[0].second != leg->second.AmountCents) {
      found.push_back(Transaction("a leg has one split without envelope for its amount", leg->first,
                                  std::to_string(splits.size()) + " splits"));
    }
  }
  return found;
}

std::vector<Finding> CheckMerged(const Snapshot& before, const Snapshot& after, const std::string& survivor,
                                 const std::vector<std::string>& merged) {
  std::vector<Finding> found;
  const auto kept = after.find(survivor);
  if (kept == after.end()) return {Transaction("a merge keeps its survivor", survivor, "missing after the merge")};
  for (const auto& id : merged) {
    if (id != survivor && after.contains(id)) {
      found.push_back(Transaction("a merge removes the other rows", id, "still present"));
    }
    const auto was = before.find(id);
    if (was == before.end()) continue;
    for (const auto& mark : was->second.Marks) {
      if (!kept->second.Marks.contains(mark)) {
        found.push_back(Transaction("a merge survivor holds the union of the marks", survivor,
                                    "lacks the mark " + mark + " of " + id));
      }
    }
  }
  return found;
}

std::vector<Finding> CheckInitialBalance(db::DBTX& db, const platform::Context& ctx, const std::string& accountID) {
  const std::string text =
      "-- name: LedgerNewInitialBalance :many\n"
      "SELECT 'transaction ' || CAST(t.id AS TEXT) AS subject,\n"
      "       CASE WHEN EXISTS (SELECT 1 FROM transactions o WHERE o.account_id = t.account_id AND o.id <> t.id\n"
      "                                                    AND o.date < t.date)\n"
      "            THEN 'dated after another transaction of its account'\n"
      "            ELSE 'splits do not hold its amount once' END AS detail\n"
      "FROM accounts a JOIN transactions t ON t.id = a.initial_balance_transaction_id\n"
      "WHERE a.id = '" +
      accountID +
      "'\n"
      "  AND (EXISTS (SELECT 1 FROM transactions o WHERE o.account_id = t.account_id AND o.id <> t.id\n"
      "                                              AND o.date < t.date)\n"
      "       OR (SELECT COUNT(*) FROM transaction_envelope_allocations x WHERE x.transaction_id = t.id) <> 1\n"
      "       OR (SELECT SUM(x.amount_cents) FROM transaction_envelope_allocations x\n"
      "           WHERE x.transaction_id = t.id) <> t.amount_cents)\n";
  std::vector<Finding> found;
  for (Row& row : db::Many<Row>(db, ctx, db::Statement(text))) {
    found.push_back(
        Finding{"a new initial balance comes first with one split", std::move(row.Subject), std::move(row.Detail)});
  }
  return found;
}

std::vector<Finding> CheckFinished(db::DBTX& db, const platform::Context& ctx, const std::string& reconciliationID) {
  const std::string text =
      "-- name: LedgerFinished :many\n"
      "SELECT 'reconciliation ' || CAST(r.id AS TEXT) AS subject,\n"
      "       'starting ' || CAST(r.starting_balance_cents AS TEXT) || ' + marked ' ||\n"
      "       CAST(COALESCE((SELECT SUM(t.amount_cents) FROM transactions t WHERE t.reconciliation_id = r.id), 0)\n"
      "            AS TEXT) || ' <> ending ' || CAST(r.statement_ending_balance_cents AS TEXT) AS detail\n"
      "FROM reconciliations r\n"
      "WHERE r.id = '" +
      reconciliationID +
      "'\n"
      "  AND r.starting_balance_cents +\n"
      "      COALESCE((SELECT SUM(t.amount_cents) FROM transactions t WHERE t.reconciliation_id = r.id), 0)\n"
      "      <> r.statement_ending_balance_cents\n";
  std::vector<Finding> found;
  for (Row& row : db::Many<Row>(db, ctx, db::Statement(text))) {
    found.push_back(Finding{"a finished reconciliation balances", std::move(row.Subject), std::move(row.Detail)});
  }
  return found;
}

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
