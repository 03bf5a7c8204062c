#pragma once
// Migrating a test database with the embedded series of its engine.

#include <cstdint>
#include <optional>

#include "db/schematest/testdb.hpp"

namespace zorv::db::schematest {

// The newest script of each series.
inline constexpr int64_t kLastPostgresVersion = 80;
inline constexpr int64_t kLastSQLiteVersion = 78;

// Applies the pending scripts of the engine's series whose version is at most
// `upto` (every pending script when absent), as the server does at start-up.
void Migrate(TestDB& db, std::optional<int64_t> upto = std::nullopt);

// The highest version recorded in the runner's version table.
int64_t CurrentVersion(TestDB& db);

}  // namespace zorv::db::schematest
