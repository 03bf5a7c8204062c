/*
 * Makes throwaway migrated databases for benchmarks and builds the SQL text that seeds them. An
 * Open call picks the engine, migrates the new database and only then opens the handle on it. The
 * ID and number builders return SQL fragments, not values, so rows are generated inside the engine
 * when Run executes the assembled statement.
 */
#include "db/testing/benchdb.hpp"

#include <libpq-fe.h>

#include <cstdlib>

#include "db/core/query.hpp"
#include "db/engine/engine.hpp"
#include "internal/platform/values/uuid.hpp"
#include "migrations/fs.hpp"
#include "migrations_sqlite/fs.hpp"

namespace zorv::benchdb {

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  // Text with no leading number parses as 0 and so gives the fallback; "12x" gives 12.
  const int n = std::atoi(v);
  return n > 0 ? n : fallback;
}

Scratch::~Scratch() {
  // Members outlive this body, so the handle is released here, before its file is deleted.
  db.reset();
  if (!dir.empty()) std::filesystem::remove_all(dir);
}

bool Scratch::OpenSQLite(std::string_view name) {
  dir = std::filesystem::temp_directory_path() /
        ("zorv-" + std::string(name) + "-bench-" + platform::Uuid::New().String());
  std::filesystem::create_directories(dir);
  target = (dir / "zorv.db").string();
  db::RunSQLiteMigrations(target, migrations_sqlite::FS());
  db = db::NewSQLiteDB(target);
  return true;
}

bool Scratch::OpenPostgres(std::string_view name) {
  const char* url = std::getenv("ZORV_TEST_DATABASE_URL");
  if (!url || !*url) {
    error = "ZORV_TEST_DATABASE_URL is not set (run under scripts/test-postgres)";
    return false;
  }
  const std::string database = "zorv_" + std::string(name) + "_bench";
  PGconn* c = PQconnectdb(url);
  PQclear(PQexec(c, "SET client_min_messages = warning"));
  // The name is fixed per benchmark and the destructor drops nothing, so an earlier run's database
  // may remain. Each statement is sent separately because CREATE and DROP DATABASE cannot run
  // inside a transaction block.
  PQclear(PQexec(c, ("DROP DATABASE IF EXISTS " + database).c_str()));
  PQclear(PQexec(c, ("CREATE DATABASE " + database).c_str()));
  PQfinish(c);
  target = WithDatabase(url, database);
  db::RunMigrations(target, migrations::FS());
  db = db::NewPool(platform::Context::Background(), target);
  return true;
}

void Run(db::DBTX& db, const std::string& sql) {
  const std::string text = "-- name: BenchRows :exec\n" + sql + "\n";
  db::Exec(db, platform::Context::Background(), db::Statement(text));
}

std::string SQLiteID(std::string_view prefix, std::string_view n) {
  // For n = 255 the suffix is 0000000000ff: 24 + 12 characters make a UUID's 36.
  return "printf('" + std::string(prefix) + "%012x', " + std::string(n) + ")";
}
std::string PgID(std::string_view prefix, std::string_view n) {
  return "('" + std::string(prefix) + "' || lpad(to_hex(" + std::string(n) + "), 12, '0'))::uuid";
}

std::string SQLiteNumbers(int n) {
  return "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < " + std::to_string(n) +
         ") SELECT i FROM s";
}
std::string PgNumbers(int n) { return "SELECT generate_series(1, " + std::to_string(n) + ") AS i"; }

std::string WithDatabase(const std::string& url, const std::string& name) {
  auto scheme = url.find("://");
  auto slash = url.find('/', scheme + 3);
  auto query = url.find('?', slash);
  return url.substr(0, slash + 1) + name + (query == std::string::npos ? "" : url.substr(query));
}

}  // namespace zorv::benchdb
