#pragma once
// Throw-away databases for the schema tests, on both engines, with a plain
// text interface: statements are literal SQL that both engines accept, and
// results come back as text (NULL as std::nullopt).
//
// PostgreSQL: each TestDB is a database of its own on the cluster that
// ZORV_TEST_DATABASE_URL names, dropped at the end, so tests can run in
// parallel. SQLite: a file of its own in a temporary directory, with foreign
// keys enforced (as on every connection of the server) unless asked otherwise.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::db::schematest {

enum class EngineKind { Postgres, SQLite };

using Cell = std::optional<std::string>;
using Rows = std::vector<std::vector<Cell>>;

class TestDB {
 public:
  virtual ~TestDB() = default;
  [[nodiscard]] virtual EngineKind Engine() const = 0;
  // Runs one or more statements; throws std::runtime_error with the engine's
  // message on failure.
  virtual void Exec(std::string_view sql) = 0;
  // Runs one statement and returns every row as text.
  virtual Rows Query(std::string_view sql) = 0;
  // What the migration runner is given: the connection URL or the file path.
  [[nodiscard]] virtual std::string Target() const = 0;

  // The single value of a one-row, one-column result (throws otherwise).
  Cell Scalar(std::string_view sql);
  // Exec that reports failure instead of throwing: the engine's message, or
  // nullopt when the statement succeeded.
  std::optional<std::string> TryExec(std::string_view sql);
};

// The PostgreSQL cluster of the tests, or "" when none is configured.
std::string PostgresURL();
// True when a missing PostgreSQL cluster must fail the tests (CI).
bool PostgresRequired();

// template_db: the database it is a copy of.
std::unique_ptr<TestDB> NewPostgresDB(const std::string& template_db = "template0");
// foreign_keys: whether the connection enforces foreign keys (the server's
// connections do; the migration connection does not). parent: where the
// database's own directory is made (the temporary directory when empty).
// copy_of: a database file it starts as a copy of (a new, empty one when empty).
std::unique_ptr<TestDB> NewSQLiteDB(bool foreign_keys = true, const std::filesystem::path& parent = {},
                                    const std::filesystem::path& copy_of = {});

std::string_view EngineName(EngineKind e);

}  // namespace zorv::db::schematest
