#pragma once
// The planner's statistics, kept in step with the size of the book: SQLite
// keeps none until ANALYZE runs, and PostgreSQL's autovacuum takes them only
// a while after a bulk write; without them the planner may pick an index that
// walks a whole book (the next file's payee look-ups, say).

#include <span>
#include <string_view>

#include "db/core/dbtx.hpp"
#include "internal/platform/core/context.hpp"

namespace zorv::db {

// Transactions below which the statistics are left alone: a small book plans
// well without them.
inline constexpr int64_t kStatisticsFloor = 1000;

// On SQLite, when the transactions number at least kStatisticsFloor and the
// statistics are missing or were taken at less than half or more than twice
// that many, runs ANALYZE over a bounded sample of each index (a few
// milliseconds whatever the size of the file). Run at start-up and after
// bulk writes; inside a write transaction the new statistics commit with it.
// On PostgreSQL, analyses the transactions when they number at least
// kStatisticsFloor and have more than doubled since the last analysis (or
// were never analysed); an analysis under way elsewhere is left to finish.
void KeepPlannerStatistics(DBTX& db, const platform::Context& ctx);
// The same after a bulk write that grew `tables` (the code's own names): on
// PostgreSQL each of them is analysed by the rule above, with its own rows
// against the floor; SQLite's analysis takes every table at once.
void KeepPlannerStatistics(DBTX& db, const platform::Context& ctx, std::span<const std::string_view> tables);

// KeepPlannerStatistics where only speed depends on it (start-up, after a
// bulk write): a failure is logged as "planner statistics not taken" and the
// caller goes on.
// Given tables, KeepPlannerStatistics of those.
void KeepPlannerStatisticsOrWarn(DBTX& db, const platform::Context& ctx, std::span<const std::string_view> tables = {});

// The same in a transaction of its own on `db`: a savepoint when `db` is
// joined to an open transaction, which a failure then leaves usable.
void KeepPlannerStatisticsApart(Database& db, const platform::Context& ctx);

}  // namespace zorv::db
