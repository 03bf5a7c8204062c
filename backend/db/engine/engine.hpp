#pragma once
// The database of the server: PostgreSQL through our own libpq pool, or an
// SQLite file through a small pool of sqlite3 connections. Both implement
// db::Database, so repositories and Queries see one interface.
//
// Start-up calls, for the configured engine only:
//   RunMigrations(url, migrations::FS())          then NewPool(ctx, url)
//   RunSQLiteMigrations(path, migrations_sqlite::FS()) then NewSQLiteDB(path)
// Migrations always run over a short-lived handle of their own.

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "db/core/dbtx.hpp"
#include "db/core/embed.hpp"
#include "internal/platform/core/context.hpp"
#include "internal/platform/core/error.hpp"

namespace zorv::db {

// ---- PostgreSQL ----

namespace pool {
// The longest one call of a pool may go without progress (a row, a result,
// a statement of a batch), waiting for a connection or the write turn
// included, when the caller's context allows longer.
inline constexpr std::chrono::seconds kCallTimeout{30};
}  // namespace pool

// Connections of the PostgreSQL pool at most unless the connection string
// sets pool_max_conns: one for each of the server's handler threads
// (HTTPServerOptions::handler_threads) and room for its background tasks
// (jobs, the notifications runner, the unlock pass), so that no request waits
// for a connection while the server runs fewer requests than it has threads.
// Connections open on demand: a quiet server keeps only those it needed.
inline constexpr int kDefaultPgMaxConns = 64 + 8;

// Pool settings read from (and removed from) the connection string:
//   pool_max_conns           connections at most (default kDefaultPgMaxConns)
//   pool_min_conns           connections kept open when idle (default 0)
//   pool_max_conn_lifetime   a connection older than this is closed on release ("1h", "30m", "90s"; default 1h)
//   pool_max_conn_idle_time  an idle connection unused this long is closed (default 30m)
// pool_health_check_period, pool_max_conn_lifetime_jitter and
// pool_min_idle_conns are accepted (and their values checked) but not used.
struct PgPoolConfig {
  std::string conninfo;  // what libpq sees: the string without the pool_ parameters
  int max_conns = kDefaultPgMaxConns;
  int min_conns = 0;
  std::chrono::milliseconds max_conn_lifetime = std::chrono::hours(1);
  std::chrono::milliseconds max_conn_idle_time = std::chrono::minutes(30);
  // The longest one call may go without progress (waiting for a connection
  // included); 0: no limit but the caller's own (the migration run).
  std::chrono::milliseconds call_timeout = pool::kCallTimeout;
  // After the server refused a new connection, how long a call waits for
  // one of the pool's own before the refusal stands.
  std::chrono::milliseconds refused_wait = std::chrono::seconds(3);
};
// Splits a URL ("postgres://...", "postgresql://...") or keyword/value
// string into the pool settings and the libpq connection string. Throws
// Error for a malformed or unknown pool parameter.
PgPoolConfig ParsePgPoolConfig(std::string_view database_url);

struct PoolStats {
  int open = 0;  // connections open (idle + in use)
  int idle = 0;
  int max = 0;
  // Since the pool opened: connections taken, how many of those waited for a
  // connection to come back (all were in use), and the time they waited.
  int64_t acquired = 0;
  int64_t waited = 0;
  std::chrono::nanoseconds wait_time{0};
};

class PgPool final : public db::Database {
 public:
  explicit PgPool(PgPoolConfig config);
  ~PgPool() override;
  PgPool(const PgPool&) = delete;
  PgPool& operator=(const PgPool&) = delete;

  [[nodiscard]] db::Engine GetEngine() const override { return db::Engine::Postgres; }
  int64_t Exec(const platform::Context& ctx, const db::Statement& st, std::span<const db::Arg> args) override;
  void Query(const platform::Context& ctx, const db::Statement& st, std::span<const db::Arg> args,
             db::FunctionRef<bool(db::RowReader&)> row) override;
  void SendBatch(const platform::Context& ctx, const db::Statement& st, std::span<const std::vector<db::Arg>> elements,
                 db::FunctionRef<void(size_t, db::RowReader*, const platform::Error*)> outcome) override;
  // A transaction pinned to one connection until Commit or Rollback.
  std::unique_ptr<db::Tx> Begin(const platform::Context& ctx) override;
  // READ ONLY, REPEATABLE READ: one snapshot for the whole transaction.
  std::unique_ptr<db::Tx> BeginRead(const platform::Context& ctx) override;
  void Ping(const platform::Context& ctx) override;
  void Close() override;
  // Closes the idle connections unused for longer than pool_max_conn_idle_time,
  // keeping pool_min_conns open.
  void CloseIdle();

  [[nodiscard]] PoolStats Stats() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Brings the PostgreSQL database to the newest script of `scripts`; its
// statements run under `ctx` (start-up's, which a stop signal ends).
// Errors: "open migration connection: %w", "run migrations: %w".
void RunMigrations(std::string_view database_url, std::span<const db::EmbeddedFile> scripts,
                   const platform::Context& ctx = platform::Context::Background());
// Opens the pool and pings it under ctx. Errors: "create pool: %w", "ping database: %w".
std::unique_ptr<PgPool> NewPool(const platform::Context& ctx, std::string_view database_url,
                                std::chrono::milliseconds call_timeout = pool::kCallTimeout);

// ---- SQLite ----

// How long a connection waits for a lock another process holds.
inline constexpr std::chrono::milliseconds kDefaultBusyTimeout{5000};

struct SQLiteOptions {
  // Every connection sets busy_timeout 5000, foreign_keys 1, journal_mode WAL,
  // synchronous NORMAL and temp_store MEMORY, in that order, and leaves the
  // WAL's checkpoints to a thread of the handle's own; false: only
  // busy_timeout, and SQLite's own checkpoints (migrations).
  bool full_pragmas = true;
  // Idle connections kept open for reuse; more are opened on demand. As many
  // as the server has handler threads, so a steady load never reopens
  // connections (each open parses the schema again).
  size_t max_idle = 64;
  // An idle connection unused this long is closed (when another is released,
  // or by CloseIdle). Each holds its own page cache (2 MB at most), the
  // schema and its prepared statements: after a busy spell, those it took
  // to serve it go back within about this time.
  std::chrono::milliseconds max_idle_time = std::chrono::minutes(1);
  // The longest one call may go without progress (waiting for a connection
  // or the write turn included); 0: no limit but the caller's own.
  std::chrono::milliseconds call_timeout = pool::kCallTimeout;
  // The busy timeout. A write's wait for the lock counts from when it asked
  // for its turn among the process's writers, so waiting there uses it up.
  std::chrono::milliseconds busy_timeout = kDefaultBusyTimeout;
};

class SQLiteDB final : public db::Database {
 public:
  SQLiteDB(std::string path, SQLiteOptions options);
  ~SQLiteDB() override;
  SQLiteDB(const SQLiteDB&) = delete;
  SQLiteDB& operator=(const SQLiteDB&) = delete;

  [[nodiscard]] db::Engine GetEngine() const override { return db::Engine::SQLite; }
  int64_t Exec(const platform::Context& ctx, const db::Statement& st, std::span<const db::Arg> args) override;
  void Query(const platform::Context& ctx, const db::Statement& st, std::span<const db::Arg> args,
             db::FunctionRef<bool(db::RowReader&)> row) override;
  // SQLite has no pipeline: the elements run one after another, each with its own outcome.
  void SendBatch(const platform::Context& ctx, const db::Statement& st, std::span<const std::vector<db::Arg>> elements,
                 db::FunctionRef<void(size_t, db::RowReader*, const platform::Error*)> outcome) override;
  // A write transaction: BEGIN IMMEDIATE on a connection of its own.
  std::unique_ptr<db::Tx> Begin(const platform::Context& ctx) override;
  // A deferred transaction with query_only set: it reads one snapshot, takes
  // no write lock and refuses writes.
  std::unique_ptr<db::Tx> BeginRead(const platform::Context& ctx) override;
  void Ping(const platform::Context& ctx) override;
  void Close() override;
  // Closes the idle connections unused for longer than max_idle_time.
  void CloseIdle();

  [[nodiscard]] PoolStats Stats() const;
  [[nodiscard]] const std::string& Path() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Creates the directory of `path` (and its parents, mode 0755) unless it is ".".
// Error: "create sqlite data directory: %w".
void EnsureSQLiteDirectory(std::string_view path);
// Brings the SQLite file at `path` (created if missing) to the newest script.
// Errors: "create sqlite data directory: %w", "open migration connection: %w", "run migrations: %w".
void RunSQLiteMigrations(std::string_view path, std::span<const db::EmbeddedFile> scripts,
                         const platform::Context& ctx = platform::Context::Background());
// Opens the database handle and pings it. Errors: "create sqlite data
// directory: %w", "open sqlite database: %w", "ping sqlite database: %w".
std::unique_ptr<SQLiteDB> NewSQLiteDB(std::string_view path);

// ---- both engines ----

// The version table of the migration runner.
inline constexpr std::string_view kVersionTable = "zorv_schema_versions";

struct DatabaseSettings {
  std::string engine;                                // "postgres" or "sqlite" (DBEngine of the configuration)
  std::string database_url;                          // PostgreSQL
  std::string sqlite_path;                           // SQLite
  std::span<const db::EmbeddedFile> pg_scripts;      // migrations::FS()
  std::span<const db::EmbeddedFile> sqlite_scripts;  // migrations_sqlite::FS()
  // The call limit of the PostgreSQL pool (tests lower it).
  std::chrono::milliseconds call_timeout = pool::kCallTimeout;
};
// The database step of start-up: logs "running migrations" (engine, and for
// SQLite the file's base name), migrates over a handle of its own, then opens
// the long-lived handle, all under `ctx`. While PostgreSQL keeps the step
// waiting, "waiting for the database" is logged every 10 s; while another
// program holds the SQLite file's lock, the step waits for it and logs the
// same (with the reason) at once and every 10 s. Errors pass
// unchanged; another engine name gives "unknown DB engine %q".
std::unique_ptr<db::Database> OpenDatabase(const platform::Context& ctx, const DatabaseSettings& settings);
// Closes the connections of a handle of either engine that have been idle
// longer than its limit, and with them the caches they hold: the handles
// otherwise close one only when another is given back, which a quiet server
// never does. Other handles are left as they are.
void CloseIdle(db::Database& database);

}  // namespace zorv::db
