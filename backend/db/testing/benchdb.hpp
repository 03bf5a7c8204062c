// Databases of benchmarks: each benchmark fills one of its own, on each engine,
// and measures against it. PostgreSQL needs ZORV_TEST_DATABASE_URL (`make
// bench` runs under scripts/test-postgres).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "db/core/dbtx.hpp"

namespace zorv::benchdb {

// The positive whole number in the environment variable `name`, or `fallback`
// when it is unset, empty or not positive.
int EnvInt(const char* name, int fallback);

// A migrated database that a benchmark keeps to itself: a file in a fresh
// temporary folder (SQLite), or the database "zorv_<name>_bench" made anew on
// the cluster of ZORV_TEST_DATABASE_URL (PostgreSQL). A benchmark's book
// derives from it, so the book's services go before the database does.
struct Scratch {
  std::unique_ptr<db::Database> db;
  std::string error;          // why the database could not be made; db is null then
  std::filesystem::path dir;  // SQLite: the folder of the file
  std::string target;         // the file's path (SQLite) or the database's URL (PostgreSQL)

  Scratch() = default;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch();

  // Each gives false (with `error`) when the database could not be made.
  bool OpenSQLite(std::string_view name);
  bool OpenPostgres(std::string_view name);
};

// Runs one statement of seeding SQL.
void Run(db::DBTX& db, const std::string& sql);

// The engine's UUID expression made of a 24-character prefix and the hex of
// the number `n` (an SQL expression).
std::string SQLiteID(std::string_view prefix, std::string_view n);
std::string PgID(std::string_view prefix, std::string_view n);

// A query of one column `i` over 1 .. n.
std::string SQLiteNumbers(int n);
std::string PgNumbers(int n);

// The cluster URL with another database name.
std::string WithDatabase(const std::string& url, const std::string& name);

}  // namespace zorv::benchdb
