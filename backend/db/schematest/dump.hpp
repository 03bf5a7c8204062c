#pragma once
// A stable text dump of a database's schema, read from the engine's
// catalogue: every table with its columns in order (type, nullability,
// default), its primary and unique keys, checks, foreign keys with their
// ON DELETE actions, and its other indexes; then any view, trigger, sequence
// or function of the schema. The migration runner's version table is left
// out.

#include <string>
#include <string_view>
#include <vector>

#include "db/schematest/testdb.hpp"

namespace zorv::db::schematest {

std::string DumpSchema(TestDB& db);

// The engine-neutral part of the schema, one sorted line per fact: each
// column with its nullability, primary and unique keys, foreign keys with
// their ON DELETE action, index names (with UNIQUE), and the number of checks
// of each table. Both engines must give the same text.
std::string LogicalSchema(TestDB& db);

// The CHECK expressions of an SQLite CREATE TABLE text, in order, each as
// "CHECK (...)" with runs of white space made one blank.
std::vector<std::string> SQLiteChecks(std::string_view create_table_sql);

// Runs of white space made one blank, and none after "(" or before ")".
std::string CollapseSpace(std::string_view s);

}  // namespace zorv::db::schematest
