/*
 * Implements the disposable databases behind TestDB: one class drives libpq, the other the SQLite
 * C API, and both turn results into text cells and engine errors into std::runtime_error.
 * Construction creates the database and opens one connection that Exec and Query share;
 * destruction closes it before removing the database. Target gives the migration runner what it
 * needs to open its own connection to the same database. The factories at the end are how callers
 * obtain either kind.
 */
#include "db/schematest/testdb.hpp"

#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>

namespace zorv::db::schematest {

namespace {

// The process id separates parallel test processes, the atomic counter separates calls within one,
// and the random part helps avoid names left by an earlier process with the same id. A result such
// as 4711_0_52340 has only digits and underscores, so it fits unquoted into a database name.
std::string RandomSuffix() {
  static std::atomic<uint64_t> counter{0};
  std::random_device rd;
  return std::to_string(getpid()) + "_" + std::to_string(counter++) + "_" + std::to_string(rd() % 100000);
}

// libpq connection to one database of the cluster at `url`.
PGconn* ConnectPg(const std::string& url, const std::string& dbname) {
  // With expand_dbname set to 1, libpq expands the first dbname as a connection URL, and a later
  // dbname overrides the database it names. An empty `dbname` puts the terminating null in second
  // place, leaving the URL's own database.
  const char* keys[] = {"dbname", dbname.empty() ? nullptr : "dbname", nullptr};
  const char* values[] = {url.c_str(), dbname.empty() ? nullptr : dbname.c_str(), nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 1);
  if (PQstatus(conn) != CONNECTION_OK) {
    // The message belongs to the connection, so it is copied before PQfinish frees it.
    std::string msg = PQerrorMessage(conn);
    PQfinish(conn);
    throw std::runtime_error("connect to postgres: " + msg);
  }
  // Replaces libpq's default processor, which prints server notices to stderr.
  PQsetNoticeProcessor(
      conn, [](void*, const char*) {}, nullptr);
  return conn;
}

// Accepts a result with or without rows, so a SELECT can be run for its effect. PQexec takes
// several statements in one string and returns the last result, or the first error.
void PgExec(PGconn* conn, std::string_view sql) {
  PGresult* res = PQexec(conn, std::string(sql).c_str());
  auto st = PQresultStatus(res);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    std::string msg = PQresultErrorMessage(res);
    PQclear(res);
    throw std::runtime_error(msg);
  }
  PQclear(res);
}

class PgDB final : public TestDB {
 public:
  // A copy of `template_db`, which nobody connects to (template0, or a
  // migrated template of the tests), so databases can be made in parallel.
  explicit PgDB(const std::string& template_db) : url_(PostgresURL()), name_("zorv_schematest_" + RandomSuffix()) {
    // CREATE DATABASE has to be issued from some existing database, so a short-lived connection to
    // the one in the URL does it.
    PGconn* admin = ConnectPg(url_, "");
    try {
      // The default strategy, through the write-ahead log: copying file by
      // file forces a checkpoint at each copy, which flushes whatever the
      // other tests of a run have written meanwhile (twice the server's CPU
      // in a whole run).
      PgExec(admin, "CREATE DATABASE " + name_ + " TEMPLATE " + template_db);
    } catch (...) {
      PQfinish(admin);
      throw;
    }
    PQfinish(admin);
    conn_ = ConnectPg(url_, name_);
  }
  ~PgDB() override {
    // Closed first, so that this object's own session does not hold the database when it is
    // dropped.
    PQfinish(conn_);
    try {
      PGconn* admin = ConnectPg(url_, "");
      // FORCE ends sessions that others still have open, which would otherwise make the drop fail.
      // The result is not checked, because a destructor must not throw.
      PGresult* res = PQexec(admin, ("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)").c_str());
      PQclear(res);
      PQfinish(admin);
    } catch (...) {
    }
  }
  [[nodiscard]] EngineKind Engine() const override { return EngineKind::Postgres; }
  void Exec(std::string_view sql) override { PgExec(conn_, sql); }
  Rows Query(std::string_view sql) override {
    PGresult* res = PQexec(conn_, std::string(sql).c_str());
    if (PQresultStatus(res) != PGRES_TUPLES_OK) {
      std::string msg = PQresultErrorMessage(res);
      PQclear(res);
      throw std::runtime_error(msg);
    }
    Rows rows;
    for (int r = 0; r < PQntuples(res); ++r) {
      std::vector<Cell> row;
      for (int c = 0; c < PQnfields(res); ++c) {
        // PQgetvalue returns an empty string for NULL as well, so only this test keeps the two
        // apart.
        if (PQgetisnull(res, r, c)) {
          row.emplace_back(std::nullopt);
        } else {
          row.emplace_back(std::string(PQgetvalue(res, r, c), PQgetlength(res, r, c)));
        }
      }
      rows.push_back(std::move(row));
    }
    PQclear(res);
    return rows;
  }
  // The cluster URL with this database's name as its path.
  [[nodiscard]] std::string Target() const override {
    auto scheme = url_.find("://");
    // The search starts after the "://": with the scheme "postgres" that is found at 8, so it
    // starts at 11 and finds the slash before the database name. Everything from '?' on is kept,
    // so connection options still apply.
    auto slash = url_.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    if (scheme == std::string::npos || slash == std::string::npos) {
      throw std::runtime_error("ZORV_TEST_DATABASE_URL must be a postgres:// URL with a database name");
    }
    auto query = url_.find('?', slash);
    return url_.substr(0, slash + 1) + name_ + (query == std::string::npos ? "" : url_.substr(query));
  }

 private:
  std::string url_;
  std::string name_;
  PGconn* conn_ = nullptr;
};

class LiteDB final : public TestDB {
 public:
  LiteDB(bool foreign_keys, const std::filesystem::path& parent, const std::filesystem::path& copy_of) {
    dir_ = (parent.empty() ? std::filesystem::temp_directory_path() : parent) / ("zorv_schematest_" + RandomSuffix());
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "zorv.db").string();
    // The copy has to be in place before SQLite opens the path, so that the connection starts from
    // its contents.
    if (!copy_of.empty()) std::filesystem::copy_file(copy_of, path_);
    if (sqlite3_open(path_.c_str(), &db_) != SQLITE_OK) {
      throw std::runtime_error(std::string("open sqlite: ") + sqlite3_errmsg(db_));
    }
    // Waits up to 5000 ms for a lock, since the migration runner works on the same file through
    // another connection.
    sqlite3_busy_timeout(db_, 5000);
    // SQLite keeps this setting per connection, not in the file, so it is set for copies too.
    Exec(foreign_keys ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF");
  }
  ~LiteDB() override {
    sqlite3_close_v2(db_);
    std::error_code ec;
    // Removing the whole directory also takes any journal files beside the database. The
    // error_code overload reports failure without throwing from the destructor.
    std::filesystem::remove_all(dir_, ec);
  }
  [[nodiscard]] EngineKind Engine() const override { return EngineKind::SQLite; }
  void Exec(std::string_view sql) override {
    char* err = nullptr;
    if (sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err != nullptr ? err : sqlite3_errmsg(db_);
      sqlite3_free(err);
      throw std::runtime_error(msg);
    }
  }
  Rows Query(std::string_view sql) override {
    sqlite3_stmt* st = nullptr;
    // Compiles just the first statement of `sql`. The length is passed because a string_view need
    // not end in a null.
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db_));
    }
    Rows rows;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      std::vector<Cell> row;
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        // The type is read before sqlite3_column_text, which may convert the value; the byte count
        // is taken after it, so it measures the text form.
        if (sqlite3_column_type(st, c) == SQLITE_NULL) {
          row.emplace_back(std::nullopt);
        } else {
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
          row.emplace_back(std::string(text, sqlite3_column_bytes(st, c)));
        }
      }
      rows.push_back(std::move(row));
    }
    // Copied before the statement is finalized, and finalized before the throw, so an error
    // neither loses its message nor leaks the statement.
    std::string msg = rc == SQLITE_DONE ? "" : sqlite3_errmsg(db_);
    sqlite3_finalize(st);
    if (!msg.empty()) throw std::runtime_error(msg);
    return rows;
  }
  [[nodiscard]] std::string Target() const override { return path_; }

 private:
  std::filesystem::path dir_;
  std::string path_;
  sqlite3* db_ = nullptr;
};

}  // namespace

// A NULL value is a valid answer and comes back as nullopt, as for MAX over an empty table; no row
// at all throws.
Cell TestDB::Scalar(std::string_view sql) {
  Rows rows = Query(sql);
  if (rows.size() != 1 || rows[0].size() != 1) {
    throw std::runtime_error("expected one value from: " + std::string(sql));
  }
  return rows[0][0];
}

std::optional<std::string> TestDB::TryExec(std::string_view sql) {
  try {
    Exec(sql);
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

std::string PostgresURL() {
  const char* url = std::getenv("ZORV_TEST_DATABASE_URL");
  // An unset variable and an empty one look the same to callers.
  return url != nullptr ? url : "";
}

bool PostgresRequired() {
  const char* v = std::getenv("ZORV_CI_REQUIRE_POSTGRES");
  return v != nullptr && std::string_view(v) == "1";
}

std::unique_ptr<TestDB> NewPostgresDB(const std::string& template_db) { return std::make_unique<PgDB>(template_db); }

std::unique_ptr<TestDB> NewSQLiteDB(bool foreign_keys, const std::filesystem::path& parent,
                                    const std::filesystem::path& copy_of) {
  return std::make_unique<LiteDB>(foreign_keys, parent, copy_of);
}

std::string_view EngineName(EngineKind e) { return e == EngineKind::Postgres ? "postgres" : "sqlite"; }

}  // namespace zorv::db::schematest
