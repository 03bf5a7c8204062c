#include "db/testing/dbtest.hpp"

#include <libpq-fe.h>

#include <cstdlib>
#include <stdexcept>

#include "internal/platform/values/uuid.hpp"

namespace zorv::dbtest {
namespace {

void Exec(const std::string& url, const std::string& sql) {
  PGconn* c = PQconnectdb(url.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    std::string msg = PQerrorMessage(c);
    PQfinish(c);
    throw std::runtime_error("test cluster: " + msg);
  }
  PGresult* r = PQexec(c, sql.c_str());
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
  std::string msg = ok ? "" : PQresultErrorMessage(r);
  PQclear(r);
  PQfinish(c);
  if (!ok) throw std::runtime_error("test cluster: " + sql + ": " + msg);
}

// The URL with its database name replaced (URL form or keyword/value form).
std::string WithDatabase(const std::string& url, const std::string& name) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return url + " dbname=" + name;
  auto slash = url.find('/', scheme + 3);
  auto q = url.find('?', scheme + 3);
  if (slash == std::string::npos || (q != std::string::npos && slash > q)) {
    slash = q == std::string::npos ? url.size() : q;
    return url.substr(0, slash) + "/" + name + url.substr(slash);
  }
  auto end = q == std::string::npos ? url.size() : q;
  return url.substr(0, slash + 1) + name + url.substr(end);
}

}  // namespace

std::optional<std::string> TestPostgresURL() {
  const char* v = std::getenv("ZORV_TEST_DATABASE_URL");
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

bool PostgresRequired() {
  const char* v = std::getenv("ZORV_CI_REQUIRE_POSTGRES");
  return v && std::string(v) == "1";
}

std::unique_ptr<PgTestDatabase> PgTestDatabase::Create() {
  auto admin = TestPostgresURL();
  if (!admin) throw std::runtime_error("ZORV_TEST_DATABASE_URL is not set");
  std::string name = "zt_" + platform::Uuid::New().String().substr(0, 8) + platform::Uuid::New().String().substr(24);
  Exec(*admin, "CREATE DATABASE " + name + " TEMPLATE template0");
  return std::unique_ptr<PgTestDatabase>(new PgTestDatabase(*admin, name, WithDatabase(*admin, name)));
}

PgTestDatabase::PgTestDatabase(std::string admin_url, std::string name, std::string url)
    : admin_url_(std::move(admin_url)), name_(std::move(name)), url_(std::move(url)) {}

PgTestDatabase::~PgTestDatabase() {
  try {
    Exec(admin_url_, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  } catch (...) {
  }
}

void PgTestDatabase::AdminExec(const std::string& sql) const { Exec(admin_url_, sql); }

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zorv-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace zorv::dbtest
