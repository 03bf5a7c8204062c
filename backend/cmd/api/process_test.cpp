// zorvane-server as a process: exit status, fatal records and signals, as an
// operator and the desktop shell see them.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/api/server_process_testing.hpp"
#include "cmd/api/test_support.hpp"
#include "db/core/query.hpp"
#include "db/engine/engine.hpp"
#include "db/testing/dbtest.hpp"
#include "internal/platform/core/wait_testing.hpp"
#include "internal/platform/http/test_client.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using zorv::dbtest::TempDir;
using zorv::platform::testing::kEventWait;
using zorv::platform::testing::WaitUntil;

using zorv::api::testing::kStartWait;
using zorv::api::testing::Server;

size_t Count(const std::string& s, std::string_view what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

TEST(Process, InvalidConfigurationWritesOneFatalLineAndCreatesNothing) {
  TempDir dir;
  Server s(dir.Path(), {{"APP_MODE", "Desktop"}, {"SQLITE_PATH", (dir.Path() / "data" / "zorv.db").string()}});
  EXPECT_EQ(s.Wait(), 1);
  EXPECT_EQ(Count(s.Output(), "\n"), 1u) << s.Output();
  EXPECT_NE(s.Output().find("level=ERROR msg=fatal error_types="), std::string::npos);
  EXPECT_NE(s.Output().find(R"(APP_MODE must be \"server\" or \"desktop\")"), std::string::npos) << s.Output();
  EXPECT_FALSE(fs::exists(dir.Path() / "data"));
}

TEST(Process, InterruptWhileIdleEndsInOrderWithStatusZero) {
  TempDir dir;
  int port = zorv::dbtest::FreeLoopbackPort();
  Server s(dir.Path(), {{"PORT", std::to_string(port)}, {"BIND", "127.0.0.1"}});
  ASSERT_TRUE(s.WaitFor("msg=listening")) << s.Output();
  // The default data file under the working directory.
  EXPECT_TRUE(fs::exists(dir.Path() / "data" / "zorv.db"));
  ASSERT_TRUE(WaitUntil([&] {
    try {
      return zorv::platform::testing::Client(port).Do("GET", "/healthz").status == 200;
    } catch (...) {
      return false;
    }
  })) << s.Output();
  s.Signal(SIGINT);
  ASSERT_TRUE(s.WaitFor("msg=\"shutting down\""));
  s.Signal(SIGINT);  // a second signal does not cut the shutdown short
  EXPECT_EQ(s.Wait(), 0) << s.Output();
  EXPECT_NE(s.Output().find("msg=\"waiting for background work\""), std::string::npos);
  EXPECT_EQ(s.Output().find("fatal"), std::string::npos);
}

TEST(Process, ABindOrPortItCannotListenOnIsFatalAndNamed) {
  TempDir dir;
  const fs::path database = dir.Path() / "zorv.db";
  zorv::dbtest::CopyMigratedSQLite(zorv::dbtest::ServerSeries().sqlite, database);
  zorv::api::testing::TakenPort taken;
  const std::string port = std::to_string(taken.port);
  // As the log writes them: its scrubbing leaves no IP address in a record.
  const struct {
    std::string bind, port, want;
  } cases[] = {
      {"127.0.0.1", port, "PORT " + port + ": cannot listen on [ip]:" + port + ": Address already in use"},
      // An address of the documentation range, which no machine here has.
      {"203.0.113.9", "8080", "BIND [ip]: cannot listen on [ip]:8080: Cannot assign requested address"},
      {"127.0.0.1", "99999", "PORT 99999: cannot listen on [ip]:99999: not a port number (0 to 65535)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Server s(dir.Path(), {{"PORT", c.port}, {"BIND", c.bind}, {"SQLITE_PATH", database}});
    EXPECT_EQ(s.Wait(), 1);
    const std::string& out = s.Output();
    EXPECT_EQ(out.find("msg=listening"), std::string::npos) << out;
    const auto fatal = out.find("msg=fatal");
    ASSERT_NE(fatal, std::string::npos) << out;
    EXPECT_NE(out.find("error=\"" + c.want + "\"", fatal), std::string::npos) << out;
  }
}

// Storage faults at start: a damaged SQLite file (found by the integrity
// check, though nothing at start reads the damaged table), a read-only
// database file and a folder that cannot be written each end start-up with
// exit status 1 and words that name the cause and what to do. A test run as
// root runs the server as nobody, for whom the modes hold.
TEST(Process, StorageFaultsAtStartAreNamedWithTheRemedy) {
  const bool root = geteuid() == 0;
  const uid_t nobody = 65534;
  struct Case {
    std::string name;
    std::function<void(const fs::path& folder, const fs::path& file)> spoil;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"a damaged page",
       [](const fs::path&, const fs::path& file) {
         int64_t root_page = 0, page_size = 0;
         {
           zorv::db::SQLiteDB db(file.string(), {});
           const auto ctx = zorv::platform::Context::Background();
           root_page = zorv::db::One<int64_t>(
               db, ctx,
               zorv::db::Statement("-- name: Root :one\nSELECT rootpage FROM sqlite_master WHERE name = "
                                   "'transactions'\n"));
           page_size = zorv::db::One<int64_t>(db, ctx, zorv::db::Statement("-- name: P :one\nPRAGMA page_size\n"));
           db.Close();
         }
         std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp((root_page - 1) * page_size);
         const std::string garbage(static_cast<size_t>(page_size), '\xEE');
         f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
       },
       "the database file is damaged; restore a backup, then start the server again"},
      {"a read-only file", [](const fs::path&, const fs::path& file) { fs::permissions(file, fs::perms(0444)); },
       "is read-only: let the user the server runs as write it, or set SQLITE_PATH to a file it may write; start "
       "the server again"},
      {"a folder that cannot be written",
       [](const fs::path& folder, const fs::path&) { fs::permissions(folder, fs::perms(0555)); },
       "that holds the database cannot be written: let the user the server runs as write to it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path folder = dir.Path() / "data";
    const fs::path database = folder / "zorv.db";
    fs::create_directories(folder);
    zorv::dbtest::CopyMigratedSQLite(zorv::dbtest::ServerSeries().sqlite, database);
    if (root) {
      fs::permissions(dir.Path(), fs::perms(0755));
      for (const fs::path& p : {folder, database}) ASSERT_EQ(chown(p.c_str(), nobody, nobody), 0);
    }
    c.spoil(folder, database);
    Server s(dir.Path(), {{"PORT", std::to_string(zorv::dbtest::FreeLoopbackPort())}, {"SQLITE_PATH", database}},
             root ? std::optional<uid_t>(nobody) : std::nullopt);
    EXPECT_EQ(s.Wait(), 1) << s.Output();
    const std::string& out = s.Output();
    EXPECT_EQ(out.find("msg=listening"), std::string::npos) << out;
    const auto fatal = out.find("msg=fatal");
    ASSERT_NE(fatal, std::string::npos) << out;
    EXPECT_NE(out.find(c.says, fatal), std::string::npos) << out;
    fs::permissions(folder, fs::perms(0755));
  }
}

// Another program holding the SQLite file's write lock at start (a sqlite3
// shell's BEGIN IMMEDIATE, a backup copy): the server says it waits for the
// lock and serves nothing meanwhile; it starts once the lock goes, or ends on
// a stop signal as it does while waiting for PostgreSQL.
TEST(Process, StartUpOnALockedSQLiteFileWaitsForTheLock) {
  for (const bool released : {true, false}) {
    SCOPED_TRACE(released ? "the lock goes" : "a stop signal comes");
    TempDir dir;
    const fs::path database = dir.Path() / "zorv.db";
    zorv::dbtest::CopyMigratedSQLite(zorv::dbtest::ServerSeries().sqlite, database);
    zorv::db::SQLiteDB other(database.string(), {});
    std::unique_ptr<zorv::db::Tx> lock = other.Begin(zorv::platform::Context::Background());
    const int port = zorv::dbtest::FreeLoopbackPort();
    Server s(dir.Path(), {{"PORT", std::to_string(port)}, {"BIND", "127.0.0.1"}, {"SQLITE_PATH", database}});
    ASSERT_TRUE(s.WaitFor("msg=\"waiting for the database\" reason=\"the database file is locked by another program\""))
        << s.Output();
    EXPECT_THROW(zorv::platform::testing::Client(port).Do("GET", "/healthz"), std::exception) << "served while waiting";
    if (!released) {
      s.Signal(SIGTERM);
      EXPECT_EQ(s.WaitAtMost(kEventWait), 1) << s.Output();
      EXPECT_NE(s.Output().find("start-up interrupted"), std::string::npos) << s.Output();
      EXPECT_EQ(s.Output().find("msg=listening"), std::string::npos) << s.Output();
      continue;
    }
    lock->Rollback();
    ASSERT_TRUE(s.WaitFor("msg=listening")) << s.Output();
    EXPECT_TRUE(WaitUntil([&] {
      try {
        return zorv::platform::testing::Client(port).Do("GET", "/healthz").status == 200;
      } catch (...) {
        return false;
      }
    })) << s.Output();
    s.Signal(SIGINT);
    EXPECT_EQ(s.Wait(), 0) << s.Output();
  }
}

// What is not a lock is not waited for: a file that is no database ends the
// start at once, with the reason.
TEST(Process, ASQLiteFileThatIsNoDatabaseEndsTheStartAtOnce) {
  TempDir dir;
  const fs::path database = dir.Path() / "zorv.db";
  std::ofstream(database) << std::string(8192, 'x');
  Server s(dir.Path(), {{"PORT", std::to_string(zorv::dbtest::FreeLoopbackPort())}, {"BIND", "127.0.0.1"},
                        {"SQLITE_PATH", database}});
  EXPECT_EQ(s.Wait(), 1);
  EXPECT_NE(s.Output().find("file is not a database"), std::string::npos) << s.Output();
  EXPECT_EQ(s.Output().find("waiting for the database"), std::string::npos) << s.Output();
}

// On a cluster of its own: it stops the server.
TEST(ProcessPostgres, HealthFollowsTheDatabase) {
  ZORV_REQUIRE_POSTGRES();
  zorv::dbtest::OwnPgCluster cluster;
  const std::string& url = cluster.URL();
  const std::string& pg_ctl = cluster.PgCtl();
  TempDir dir;
  int port = zorv::dbtest::FreeLoopbackPort();
  Server s(dir.Path(), {{"PORT", std::to_string(port)}, {"BIND", "127.0.0.1"}, {"DATABASE_URL", url}});
  ASSERT_TRUE(s.WaitFor("msg=listening")) << s.Output();
  EXPECT_NE(s.Output().find("msg=\"running migrations\" engine=postgres"), std::string::npos);
  auto health = [&] {
    try {
      return zorv::platform::testing::Client(port).Do("GET", "/healthz");
    } catch (...) {
      return zorv::platform::testing::Reply{};
    }
  };
  auto wait_status = [&](int want) { return WaitUntil([&] { return health().status == want; }); };
  ASSERT_TRUE(wait_status(200));

  ASSERT_EQ(std::system((pg_ctl + " -m fast -w stop >/dev/null").c_str()), 0);
  zorv::platform::testing::Reply down;
  EXPECT_TRUE(WaitUntil([&] { return (down = health()).status == 503; })) << "health did not follow";
  auto restart = [&] { return std::system((pg_ctl + " -w start >/dev/null").c_str()); };
  EXPECT_EQ(down.body, "{\"error\":\"database unreachable\"}\n");
  ASSERT_EQ(restart(), 0);
  EXPECT_TRUE(wait_status(200)) << "health did not recover";
  s.Signal(SIGTERM);
  EXPECT_EQ(s.Wait(), 0) << s.Output();
}

// On a cluster of its own: it freezes the server.
TEST(ProcessPostgres, AHungDatabaseFailsTheProbeButNotTheWebInterfaceOrTheShutdown) {
  ZORV_REQUIRE_POSTGRES();
  zorv::dbtest::OwnPgCluster cluster;
  TempDir dir;
  int port = zorv::dbtest::FreeLoopbackPort();
  Server s(dir.Path(), {{"PORT", std::to_string(port)}, {"BIND", "127.0.0.1"}, {"DATABASE_URL", cluster.URL()}});
  ASSERT_TRUE(s.WaitFor("msg=listening")) << s.Output();
  using zorv::platform::testing::Client;
  using zorv::platform::testing::Reply;
  auto get = [&](const std::string& path) {
    try {
      return Client(port).Do("GET", path);
    } catch (...) {
      return Reply{};
    }
  };
  ASSERT_TRUE(WaitUntil([&] { return get("/healthz").status == 200; }));

  {
    zorv::dbtest::FrozenPg stopped(cluster);
    // The probe says so once the check in flight passes its deadline.
    ASSERT_TRUE(WaitUntil([&] { return get("/healthz").status == 503; })) << s.Output();
    // More probes than the server has handler threads, while the web
    // interface is asked for its entry page: none of them waits on the database.
    std::vector<std::future<Reply>> probes;
    for (int i = 0; i < 100; ++i) probes.push_back(std::async(std::launch::async, [&] { return get("/healthz"); }));
    auto page = get("/");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
    for (auto& p : probes) {
      auto r = p.get();
      EXPECT_EQ(r.status, 503);
      EXPECT_EQ(r.body, "{\"error\":\"database unreachable\"}\n");
    }
    // A stop signal while the database still hangs: the process ends, after
    // the shutdown budget (10 s) and a bounded grace at most.
    s.Signal(SIGTERM);
    int status = s.WaitAtMost(kEventWait);
    EXPECT_NE(status, -1) << "still running two minutes after SIGTERM";
    EXPECT_TRUE(status == 0 || status == 1) << status << "\n" << s.Output();
  }
}

// On a cluster of its own: it freezes the server before the process starts.
TEST(ProcessPostgres, StartUpOnAHungDatabaseSaysItWaitsAndEndsOnAStopSignal) {
  ZORV_REQUIRE_POSTGRES();
  zorv::dbtest::OwnPgCluster cluster;
  zorv::dbtest::FrozenPg stopped(cluster);
  TempDir dir;
  int port = zorv::dbtest::FreeLoopbackPort();
  Server s(dir.Path(), {{"PORT", std::to_string(port)}, {"BIND", "127.0.0.1"}, {"DATABASE_URL", cluster.URL()}});
  ASSERT_TRUE(s.WaitFor("msg=\"waiting for the database\"")) << s.Output();
  s.Signal(SIGTERM);
  EXPECT_EQ(s.WaitAtMost(kEventWait), 1) << s.Output();
  EXPECT_NE(s.Output().find("start-up interrupted"), std::string::npos) << s.Output();
  EXPECT_EQ(s.Output().find("msg=listening"), std::string::npos) << s.Output();
}

}  // namespace
