#include "db/core/statistics.hpp"

#include <fmt/format.h>

#include <charconv>
#include <string>
#include <vector>

#include "db/core/query.hpp"
#include "db/core/tx.hpp"
#include "internal/platform/log/log.hpp"

namespace zorv::db {

namespace {

constexpr Statement kCountTransactions{
    "-- name: CountTransactionsForStatistics :one\nSELECT COUNT(*) FROM transactions\n"};
constexpr Statement kHasStatistics{
    "-- name: HasPlannerStatistics :one\n"
    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'sqlite_stat1'\n"};
// The number of transactions the statistics were taken at, kept as the
// table's own entry. An index's entries cannot tell it: sampled statistics
// estimate their row counts from the shape of the index, which depends on the
// ids drawn, and can be off by half.
constexpr Statement kRecordedTransactions{
    "-- name: RecordedTransactionsForStatistics :many\n"
    "SELECT stat FROM sqlite_stat1 WHERE tbl = 'transactions' AND idx IS NULL LIMIT 1\n"};
constexpr Statement kRecordTransactions{
    "-- name: RecordTransactionsForStatistics :exec\n"
    "INSERT INTO sqlite_stat1 (tbl, idx, stat) "
    "SELECT 'transactions', NULL, CAST(COUNT(*) AS TEXT) FROM transactions\n"};
// Rows sampled per index: enough for the planner to tell a selective index
// from a wide one.
constexpr Statement kAnalysisLimit{"-- name: SetAnalysisLimit :exec\nPRAGMA analysis_limit = 1000\n"};
constexpr Statement kAnalyze{"-- name: AnalyzeForPlanner :exec\nANALYZE\n"};

// PostgreSQL: whether the statistics of `table` are missing or were taken
// at less than half the rows it holds now ($1, the floor, or more). The
// rows now are estimated as the planner estimates them, from the rows per
// page at the last analysis and the pages now; a table never analysed is
// counted, up to the floor. (The tables are the code's own names.)
std::string postgresStale(std::string_view table) {
  return fmt::format(
      "-- name: StatisticsStale :one\n"
      "SELECT CASE WHEN c.reltuples <= 0 OR c.relpages <= 0 "
      "THEN (SELECT COUNT(*) FROM (SELECT 1 FROM {0} LIMIT $1::bigint) AS s) >= $1::bigint "
      "ELSE c.reltuples::float8 / c.relpages * (pg_relation_size(c.oid) / current_setting('block_size')::bigint) "
      ">= GREATEST($1::bigint::float8, 2 * c.reltuples::float8) END "
      "FROM pg_class AS c WHERE c.oid = '{0}'::regclass\n",
      table);
}
// Skipped when another holds the table for the same work (autovacuum, say):
// its statistics are then being taken already.
std::string postgresAnalyze(std::string_view table) {
  return fmt::format("-- name: AnalyzeForPlanner :exec\nANALYZE (SKIP_LOCKED) {}\n", table);
}

constexpr std::string_view kTransactions[] = {"transactions"};

void warnNotTaken(const platform::Error& e) {
  platform::DefaultLogger().Warn("planner statistics not taken", {platform::StrAttr("err", e.what())});
}

}  // namespace

void KeepPlannerStatistics(DBTX& db, const platform::Context& ctx) { KeepPlannerStatistics(db, ctx, kTransactions); }

void KeepPlannerStatistics(DBTX& db, const platform::Context& ctx, std::span<const std::string_view> tables) {
  if (db.GetEngine() == Engine::Postgres) {
    for (const std::string_view table : tables) {
      const std::string stale = postgresStale(table);
      if (!One<bool>(db, ctx, Statement(stale), kStatisticsFloor)) continue;
      const std::string analyze = postgresAnalyze(table);
      Exec(db, ctx, Statement(analyze));
    }
    return;
  }
  const auto rows = One<int64_t>(db, ctx, kCountTransactions);
  if (rows < kStatisticsFloor) return;
  if (One<int64_t>(db, ctx, kHasStatistics) > 0) {
    const auto stat = Many<std::string>(db, ctx, kRecordedTransactions);
    int64_t recorded = 0;
    if (!stat.empty()) std::from_chars(stat[0].data(), stat[0].data() + stat[0].size(), recorded);
    if (recorded > 0 && rows <= 2 * recorded && 2 * rows >= recorded) return;
  }
  Exec(db, ctx, kAnalysisLimit);
  Exec(db, ctx, kAnalyze);
  Exec(db, ctx, kRecordTransactions);
}

void KeepPlannerStatisticsOrWarn(DBTX& db, const platform::Context& ctx, std::span<const std::string_view> tables) {
  try {
    KeepPlannerStatistics(db, ctx, tables.empty() ? kTransactions : tables);
  } catch (const platform::Error& e) {
    warnNotTaken(e);
  }
}

void KeepPlannerStatisticsApart(Database& db, const platform::Context& ctx) {
  try {
    InTx(db, ctx, [&](Tx& tx) { KeepPlannerStatistics(tx, ctx); });
  } catch (const platform::Error& e) {
    warnNotTaken(e);
  }
}

}  // namespace zorv::db
