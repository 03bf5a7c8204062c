#include "db/testing/dbtest.hpp"

#include <fcntl.h>
#include <signal.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "db/engine/engine.hpp"
#include "internal/platform/core/wait_testing.hpp"
#include "internal/platform/values/uuid.hpp"
#include "migrations/fs.hpp"
#include "migrations_sqlite/fs.hpp"

namespace zorv::dbtest {
namespace {

struct PgConn {
  PGconn* c;
  explicit PgConn(const std::string& url) : c(PQconnectdb(url.c_str())) {
    if (PQstatus(c) != CONNECTION_OK) {
      std::string msg = PQerrorMessage(c);
      PQfinish(c);
      throw std::runtime_error("test cluster: " + msg);
    }
    PQsetNoticeProcessor(
        c, [](void*, const char*) {}, nullptr);
  }
  ~PgConn() { PQfinish(c); }
  PgConn(const PgConn&) = delete;
  PgConn& operator=(const PgConn&) = delete;

  // Runs `sql`; returns the SQLSTATE of a failure ("" on success) and the
  // first value of the result.
  std::pair<std::string, std::string> Try(const std::string& sql, std::string* message = nullptr) {
    PGresult* r = PQexec(c, sql.c_str());
    bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
    std::string state, value;
    if (!ok) {
      const char* s = PQresultErrorField(r, PG_DIAG_SQLSTATE);
      state = s ? s : "?";
      if (message) *message = PQresultErrorMessage(r);
    } else if (PQntuples(r) > 0 && PQnfields(r) > 0) {
      value = PQgetvalue(r, 0, 0);
    }
    PQclear(r);
    return {state, value};
  }
  std::string Exec(const std::string& sql) {
    std::string msg;
    auto [state, value] = Try(sql, &msg);
    if (!state.empty()) throw std::runtime_error("test cluster: " + sql + ": " + msg);
    return value;
  }
  // Runs `sql`, retrying while another session is still leaving a database
  // it needs to itself (SQLSTATE 55006), for as long as a busy machine may
  // take for that.
  void ExecWhenAlone(const std::string& sql) {
    std::string msg;
    std::string state;
    platform::testing::WaitUntil([&] {
      state = Try(sql, &msg).first;
      return state != "55006";
    });
    if (!state.empty()) throw std::runtime_error("test cluster: " + sql + ": " + msg);
  }
};

// This process's session on the cluster's admin database, for making and
// dropping test databases: one connection for the whole run rather than two
// for every test (PostgreSQL starts a process for each connection). Made on
// first use and again after it was lost.
class AdminSession {
 public:
  template <class F>
  auto With(const std::string& url, F f) {
    std::lock_guard lock(mu_);
    if (!conn_ || url_ != url || PQstatus(conn_->c) != CONNECTION_OK) {
      conn_.reset();
      conn_ = std::make_unique<PgConn>(url);
      url_ = url;
    }
    return f(*conn_);
  }

 private:
  std::mutex mu_;
  std::string url_;
  std::unique_ptr<PgConn> conn_;
};

AdminSession& Admin() {
  static AdminSession session;
  return session;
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

// Copies of migrated templates that a test of this process is done with,
// kept for its next test: emptying a copy costs a fraction of making one and
// dropping it (each writes the whole database). A kept copy is emptied when it
// is taken again, so the process's last ones are only dropped. One whose
// schema changed (a test renamed a table or added a trigger) is dropped instead.
class Spares {
 public:
  // The kept copy of `tpl` on the cluster of `admin`, emptied; nullopt when
  // none is kept (or the one kept could not be reused and was dropped).
  std::optional<std::string> Take(const std::string& admin, const std::string& tpl) {
    std::lock_guard lock(mu_);
    auto& kept = kept_[tpl];
    while (!kept.empty()) {
      std::string name = std::move(kept.back());
      kept.pop_back();
      try {
        if (Empty(admin, tpl, name)) return name;
      } catch (const std::exception&) {
      }
      Drop(admin, name);
    }
    return std::nullopt;
  }

  // Notes the schema of a fresh copy of `tpl`, the first time.
  void NoteFresh(const std::string& admin, const std::string& tpl, const std::string& name) {
    std::lock_guard lock(mu_);
    if (schema_.contains(tpl)) return;
    try {
      PgConn& c = Session(admin, name);
      Schema s;
      // Tables with rows in a fresh copy (the migrations' own records) keep
      // them: a copy whose such rows changed is not reused.
      s.fingerprint_query = FingerprintQuery();
      const std::string tables = c.Exec(
          "SELECT string_agg(format('%I.%I', schemaname, tablename), ' ') FROM pg_tables "
          "WHERE schemaname NOT IN ('pg_catalog', 'information_schema')");
      std::istringstream in(tables);
      for (std::string t; in >> t;) {
        if (c.Exec("SELECT EXISTS (SELECT FROM " + t + ")") == "t") {
          s.fingerprint_query +=
              " || ' ' || (SELECT count(*) || ':' || coalesce(sum(hashtext(r::text)), 0) FROM " + t + " r)";
        } else {
          s.empty_all += (s.empty_all.empty() ? "" : "; ") + ("DELETE FROM " + t);
        }
      }
      s.fingerprint = c.Exec(s.fingerprint_query);
      schema_[tpl] = std::move(s);
    } catch (const std::exception&) {
      // Not known: no copy of this template is kept.
    }
  }

  // Keeps `name`, a copy of `tpl` a test is done with; false when copies of
  // `tpl` are not kept (the caller drops it).
  bool Keep(const std::string& admin, const std::string& tpl, const std::string& name) {
    std::lock_guard lock(mu_);
    if (!schema_.contains(tpl)) return false;
    admin_ = admin;
    kept_[tpl].push_back(name);
    return true;
  }

  Spares() { Admin(); }  // made first, so it is still there when this goes
  ~Spares() {
    for (auto& [tpl, names] : kept_) {
      for (const auto& name : names) Drop(admin_, name);
    }
  }

 private:
  // Everything a test can change in a database's schema leaves new row
  // versions in the catalogs (or removes some): their count and the sum of
  // their transaction ids tell. Prepared transactions, sequences and large
  // objects (none in a fresh copy) would outlive emptying the tables, and so
  // would the planner's statistics and row counts (none in a fresh copy),
  // which an analysis or a vacuum by a test or by autovacuum leaves: a test of
  // plans without them would find them.
  static std::string FingerprintQuery() {
    std::string q = "SELECT concat_ws(' '";
    for (const char* catalog : {"pg_class", "pg_attribute", "pg_attrdef", "pg_constraint", "pg_index", "pg_trigger",
                                "pg_proc", "pg_type", "pg_namespace", "pg_rewrite", "pg_enum", "pg_policy",
                                "pg_extension", "pg_event_trigger"}) {
      q += std::string(", (SELECT count(*) || ':' || coalesce(sum(xmin::text::bigint), 0) FROM ") + catalog + ")";
    }
    return q +
           ", (SELECT count(*) FROM pg_sequence), (SELECT count(*) FROM pg_largeobject_metadata), "
           "(SELECT count(*) FROM pg_prepared_xacts WHERE database = current_database()), "
           "(SELECT count(*) FROM pg_stats WHERE schemaname NOT IN ('pg_catalog', 'information_schema')), "
           "(SELECT coalesce(sum(c.reltuples), 0) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
           "WHERE n.nspname NOT IN ('pg_catalog', 'information_schema', 'pg_toast')), "
           "(SELECT count(*) FROM pg_db_role_setting s JOIN pg_database d ON d.oid = s.setdatabase "
           "WHERE d.datname = current_database()))";
  }

  struct Schema {
    std::string fingerprint_query, fingerprint;
    std::string empty_all;  // deletes every row of the tables empty in a fresh copy
  };

  // This process's session on the copy `name` (opened on first use, again
  // when lost).
  PgConn& Session(const std::string& admin, const std::string& name) {
    auto& c = sessions_[name];
    if (!c || PQstatus(c->c) != CONNECTION_OK) {
      c.reset();
      c = std::make_unique<PgConn>(WithDatabase(admin, name));
    }
    return *c;
  }

  // Ends the other sessions on `name`, checks its schema and deletes every
  // row; false when the schema changed or other sessions do not end.
  bool Empty(const std::string& admin, const std::string& tpl, const std::string& name) {
    const Schema& schema = schema_.at(tpl);
    PgConn& c = Session(admin, name);
    const std::string others =
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid()";
    if (c.Exec(others) != "0") {
      c.Exec(
          "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
          "WHERE datname = current_database() AND pid <> pg_backend_pid()");
      for (int i = 0; c.Exec(others) != "0"; ++i) {
        if (i == 200) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (c.Exec(schema.fingerprint_query) != schema.fingerprint) return false;
    // As a replica applies changes: without foreign-key checks or triggers,
    // so the tables can be emptied in any order.
    if (!schema.empty_all.empty()) {
      c.Exec("BEGIN; SET LOCAL session_replication_role = replica; " + schema.empty_all + "; COMMIT");
    }
    return true;
  }

  void Drop(const std::string& admin, const std::string& name) {
    sessions_.erase(name);
    try {
      Admin().With(admin, [&](PgConn& c) { c.Exec("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)"); });
    } catch (const std::exception&) {
    }
  }

  std::mutex mu_;
  std::string admin_;
  std::map<std::string, Schema> schema_;                    // by template
  std::map<std::string, std::vector<std::string>> kept_;  // by template
  std::map<std::string, std::unique_ptr<PgConn>> sessions_;  // by copy
};

Spares& KeptCopies() {
  static Spares spares;
  return spares;
}

// A name for the template of a series: its contents decide it, so a changed
// series gets a new template.
std::string SeriesHash(std::span<const db::EmbeddedFile> scripts) {
  uint64_t h = 1469598103934665603ull;
  auto mix = [&](std::string_view s) {
    for (unsigned char ch : s) {
      h ^= ch;
      h *= 1099511628211ull;
    }
    h ^= 0xff;
    h *= 1099511628211ull;
  };
  for (const auto& f : scripts) {
    mix(f.name);
    mix(f.content);
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

std::string UniqueSuffix() {
  std::string u = platform::Uuid::New().String();
  return u.substr(0, 8) + u.substr(24);
}

// Templates made (or found) by this process.
std::mutex g_templates_mu;
std::set<std::string> g_templates;

// The template database of `scripts` on the test cluster, made once per run:
// migrated under another name, then renamed, so a template that exists is
// complete. An advisory lock keeps parallel test processes from making it twice.
std::string EnsurePgTemplate(const std::string& admin, std::span<const db::EmbeddedFile> scripts) {
  const std::string name = "zt_tpl_" + SeriesHash(scripts);
  std::lock_guard lock(g_templates_mu);
  if (g_templates.contains(name)) return name;
  PgConn c(admin);
  c.Exec("SELECT pg_advisory_lock(7406217)");
  try {
    if (c.Exec("SELECT count(*) FROM pg_database WHERE datname = '" + name + "'") == "0") {
      const std::string work = "zt_tmp_" + UniqueSuffix();
      c.Exec("CREATE DATABASE " + work + " TEMPLATE template0");
      try {
        db::RunMigrations(WithDatabase(admin, work), scripts);
        c.ExecWhenAlone("ALTER DATABASE " + work + " RENAME TO " + name);
      } catch (...) {
        c.Try("DROP DATABASE IF EXISTS " + work + " WITH (FORCE)");
        throw;
      }
    }
  } catch (...) {
    c.Try("SELECT pg_advisory_unlock(7406217)");
    throw;
  }
  c.Exec("SELECT pg_advisory_unlock(7406217)");
  g_templates.insert(name);
  return name;
}

// The migrated SQLite template of `scripts`, made once per run (and kept in
// the scratch directory for the next run).
std::filesystem::path EnsureSQLiteTemplate(std::span<const db::EmbeddedFile> scripts) {
  namespace fs = std::filesystem;
  const fs::path dir = ScratchDirectory() / ("zorv-test-templates-" + std::to_string(::getuid()));
  const fs::path path = dir / (SeriesHash(scripts) + ".db");
  std::lock_guard lock(g_templates_mu);
  if (g_templates.contains(path.string())) return path;
  fs::create_directories(dir);
  int fd = ::open((path.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("sqlite template: cannot open lock file");
  ::flock(fd, LOCK_EX);
  try {
    if (!fs::exists(path)) {
      const fs::path work = dir / (SeriesHash(scripts) + "." + UniqueSuffix() + ".tmp");
      try {
        db::RunSQLiteMigrations(work.string(), scripts);
        fs::rename(work, path);
      } catch (...) {
        std::error_code ec;
        fs::remove(work, ec);
        throw;
      }
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);  // releases the lock
  g_templates.insert(path.string());
  return path;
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
  std::string name = "zt_" + UniqueSuffix();
  Admin().With(*admin, [&](PgConn& c) { c.Exec("CREATE DATABASE " + name + " TEMPLATE template0"); });
  return std::unique_ptr<PgTestDatabase>(new PgTestDatabase(*admin, name, WithDatabase(*admin, name)));
}

std::unique_ptr<PgTestDatabase> PgTestDatabase::CreateMigrated(std::span<const db::EmbeddedFile> scripts) {
  auto admin = TestPostgresURL();
  if (!admin) throw std::runtime_error("ZORV_TEST_DATABASE_URL is not set");
  const std::string tpl = EnsurePgTemplate(*admin, scripts);
  std::optional<std::string> kept = KeptCopies().Take(*admin, tpl);
  std::string name = kept ? *kept : "zt_" + UniqueSuffix();
  if (!kept) {
    Admin().With(*admin,
                 [&](PgConn& c) { c.ExecWhenAlone("CREATE DATABASE " + name + " TEMPLATE " + tpl); });
    KeptCopies().NoteFresh(*admin, tpl, name);
  }
  std::unique_ptr<PgTestDatabase> db(new PgTestDatabase(*admin, name, WithDatabase(*admin, name)));
  db->template_ = tpl;
  return db;
}

PgTestDatabase::PgTestDatabase(std::string admin_url, std::string name, std::string url)
    : admin_url_(std::move(admin_url)), name_(std::move(name)), url_(std::move(url)) {}

PgTestDatabase::~PgTestDatabase() {
  try {
    if (!template_.empty() && KeptCopies().Keep(admin_url_, template_, name_)) return;
    Admin().With(admin_url_, [&](PgConn& c) { c.Exec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)"); });
  } catch (...) {
  }
}

void PgTestDatabase::AdminExec(const std::string& sql) const { PgConn(admin_url_).Exec(sql); }

namespace {
std::string PostgresScript() {
  const char* source = std::getenv("ZORV_SOURCE_DIR");
  if (!source || !*source) throw std::runtime_error("ZORV_SOURCE_DIR is not set (run the tests through ctest)");
  return std::string(source) + "/scripts/test-postgres";
}
}  // namespace

OwnPgCluster::OwnPgCluster(const std::string& parent) {
  const std::string command =
      (parent.empty() ? std::string() : "ZORV_TEST_PG_PARENT='" + parent + "' ") + PostgresScript() + " --start";
  FILE* out = ::popen(command.c_str(), "r");
  if (!out) throw std::runtime_error("cannot run " + command);
  std::string text;
  char buf[512];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, n);
  const int status = ::pclose(out);
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    auto value = [&](std::string_view key) -> std::optional<std::string> {
      if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == '=') return line.substr(key.size() + 1);
      return std::nullopt;
    };
    if (auto v = value("ZORV_TEST_DATABASE_URL")) url_ = *v;
    if (auto v = value("ZORV_TEST_PG_CTL")) pg_ctl_ = *v;
    if (auto v = value("ZORV_TEST_PG_DATA")) data_ = *v;
  }
  if (status != 0 || url_.empty() || pg_ctl_.empty() || data_.empty()) {
    if (!data_.empty()) std::system((PostgresScript() + " --stop " + std::filesystem::path(data_).parent_path().string()).c_str());
    throw std::runtime_error("own PostgreSQL cluster did not start: " + text);
  }
}

OwnPgCluster::~OwnPgCluster() {
  const std::string command = PostgresScript() + " --stop " + std::filesystem::path(data_).parent_path().string();
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not remove the test's own cluster: %s\n", command.c_str());
}

FrozenPg::FrozenPg(const OwnPgCluster& cluster) {
  pid_t root = 0;
  {
    std::ifstream pidfile(std::filesystem::path(cluster.DataDir()) / "postmaster.pid");
    pidfile >> root;
  }
  if (root <= 0) throw std::runtime_error("no postmaster.pid in " + cluster.DataDir());
  pids_.push_back(root);
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == root) pids_.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
  }
  for (pid_t p : pids_) ::kill(p, SIGSTOP);
}

FrozenPg::~FrozenPg() {
  for (pid_t p : pids_) ::kill(p, SIGCONT);
}

std::string MigratedPgTemplate(std::span<const db::EmbeddedFile> scripts) {
  auto admin = TestPostgresURL();
  if (!admin) throw std::runtime_error("ZORV_TEST_DATABASE_URL is not set");
  return EnsurePgTemplate(*admin, scripts);
}

std::filesystem::path MigratedSQLiteTemplate(std::span<const db::EmbeddedFile> scripts) {
  return EnsureSQLiteTemplate(scripts);
}

void CopyMigratedSQLite(std::span<const db::EmbeddedFile> scripts, const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  std::filesystem::copy_file(EnsureSQLiteTemplate(scripts), path);
}

std::string BesideThisProgram(std::string_view relative) {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / relative).lexically_normal().string();
}

namespace {
// Binds `port` on loopback (0: any) and gives the port bound, or 0 when it is taken.
int BindLoopback(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof a;
  const bool bound = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                     ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  ::close(s);
  return bound ? ntohs(a.sin_port) : 0;
}
}  // namespace

int FreeLoopbackPort() {
  constexpr int kFirst = 10000;
  int ephemeral = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral;
  if (ephemeral - kFirst >= 1000) {
    static std::mutex mu;
    static std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> pick(kFirst, ephemeral - 1);
    for (int tries = 0; tries < 100; ++tries) {
      int port;
      {
        std::lock_guard lock(mu);
        port = pick(rng);
      }
      if (BindLoopback(port) == port) return port;
    }
  }
  return BindLoopback(0);  // no room below that range: any free port
}

const std::filesystem::path& ScratchDirectory() {
  static const std::filesystem::path dir = [] {
    const char* chosen = std::getenv("ZORV_TEST_SCRATCH_DIR");
    if (chosen && *chosen) return std::filesystem::path(chosen);
    // A memory file system with room for the largest test files, many tests at once.
    struct statvfs fs {};
    constexpr unsigned long long kRoom = 2ull << 30;
    if (::statvfs("/dev/shm", &fs) == 0 && static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize >= kRoom &&
        ::access("/dev/shm", W_OK | X_OK) == 0) {
      return std::filesystem::path("/dev/shm");
    }
    return std::filesystem::temp_directory_path();
  }();
  return dir;
}

TempDir::TempDir() {
  std::string tmpl = (ScratchDirectory() / "zorv-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

Series ServerSeries() { return {migrations::FS(), migrations_sqlite::FS()}; }

std::unique_ptr<TestDatabase> TestDatabase::Create(db::Engine engine, const Series& series) {
  std::unique_ptr<TestDatabase> t(new TestDatabase(engine));
  if (engine == db::Engine::Postgres) {
    t->pg_ = PgTestDatabase::CreateMigrated(series.postgres);
  } else {
    t->dir_ = std::make_unique<TempDir>();
    CopyMigratedSQLite(series.sqlite, t->Target());
  }
  return t;
}

TestDatabase::~TestDatabase() {
  if (db_) db_->Close();
  db_.reset();
}

db::Database& TestDatabase::DB() {
  if (!db_) db_ = Open();
  return *db_;
}

std::unique_ptr<db::Database> TestDatabase::Open(std::string_view pool_params) const {
  if (engine_ == db::Engine::SQLite) return db::NewSQLiteDB(Target());
  std::string url = pg_->URL();
  if (!pool_params.empty()) url += (url.find('?') == std::string::npos ? "?" : "&") + std::string(pool_params);
  return db::NewPool(platform::Context::Background(), url);
}

std::string TestDatabase::Target() const {
  return engine_ == db::Engine::Postgres ? pg_->URL() : (dir_->Path() / "data" / "zorv.db").string();
}

}  // namespace zorv::dbtest

namespace zorv::dbtest {

bool ThrowsCodeMatcher::MatchCall(void (*call)(const void*), const void* fn,
                                  ::testing::MatchResultListener* listener) const {
  try {
    call(fn);
  } catch (const platform::Error& e) {
    if (e.Is(*code_)) return true;
    *listener << "threw \"" << e.Message() << "\"";
    return false;
  } catch (const std::exception& e) {
    *listener << "threw " << platform::DemangledTypeName(typeid(e)) << " \"" << e.what() << "\"";
    return false;
  }
  *listener << "threw nothing";
  return false;
}

void ThrowsCodeMatcher::DescribeTo(std::ostream* os) const {
  *os << "throws an error carrying \"" << code_->message << "\"";
}

void ThrowsCodeMatcher::DescribeNegationTo(std::ostream* os) const {
  *os << "does not throw an error carrying \"" << code_->message << "\"";
}

}  // namespace zorv::dbtest

testing::AssertionResult
testing::internal::PredicateFormatterFromMatcher<testing::PolymorphicMatcher<zorv::dbtest::ThrowsCodeMatcher>>::Check(
    const char* value_text, void (*call)(const void*), const void* fn) const {
  StringMatchResultListener listener;
  if (matcher_.impl().MatchCall(call, fn, &listener)) return AssertionSuccess();
  std::stringstream ss;
  ss << "Value of: " << value_text << "\nExpected: ";
  matcher_.impl().DescribeTo(&ss);
  ss << "\n  Actual: " << listener.str();
  return AssertionFailure() << ss.str();
}
