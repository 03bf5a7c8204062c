// ledger_restore_memory: the release server's memory while it exports and
// restores a large book.
//
//   build/release/backend/internal/ledger/ledger_restore_memory            (SQLite)
//   scripts/test-postgres build/release/backend/internal/ledger/ledger_restore_memory postgres
//
// Writes a generated book into a database of its own and gives the pictures
// of its first receipts a size of their own, so that the backup document
// reaches the size wanted; starts zorvane-server on it as a separate process
// (with its default limits, which take any backup it writes), then exports
// the book and imports the document as a new book. Prints the server's
// resident memory (VmRSS) before each step, its peak during it (VmHWM, reset
// before the step) and its memory a while after it.
//
// ZORV_RESTORE_TRANSACTIONS  size of the book (100000)
// ZORV_RESTORE_PICTURES      receipts whose picture is enlarged (100)
// ZORV_RESTORE_PICTURE_KB    size of each such picture in KB (1000)
// ZORV_RESTORE_SERVER        the server program (build/release/zorvane-server)
// PostgreSQL needs ZORV_TEST_DATABASE_URL.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "db/testing/benchdb.hpp"
#include "internal/auth/repository.hpp"
#include "internal/auth/tokens.hpp"
#include "internal/ledger/generate.hpp"
#include "internal/ledger/server_process.hpp"
#include "internal/platform/http/test_client.hpp"
#include "internal/platform/values/uuid.hpp"

namespace zorv::ledger {
namespace {

using benchdb::EnvInt;
using Clock = std::chrono::steady_clock;

int Main(int argc, char** argv) {
  const bool postgres = argc > 1 && std::string(argv[1]) == "postgres";
  const int transactions = EnvInt("ZORV_RESTORE_TRANSACTIONS", 100'000);
  const int pictures = EnvInt("ZORV_RESTORE_PICTURES", 100);
  const int pictureKB = EnvInt("ZORV_RESTORE_PICTURE_KB", 1000);
  const std::string program = ServerProgram("ZORV_RESTORE_SERVER");

  benchdb::Scratch scratch;
  if (postgres ? !scratch.OpenPostgres("restore_memory") : !scratch.OpenSQLite("restore_memory")) {
    std::fprintf(stderr, "ledger_restore_memory: %s\n", scratch.error.c_str());
    return 1;
  }
  const auto ctx = platform::Context::Background();
  const GeneratedBook book = GenerateBook(*scratch.db, ctx, BookShape{.Transactions = transactions});
  benchdb::Run(*scratch.db, "UPDATE users SET role = 'admin' WHERE id = '" + book.User.String() + "'");
  const std::string bytes = std::to_string(pictureKB * 1024);
  const std::string picture = postgres ? "decode(repeat('5a', " + bytes + "), 'hex')" : "randomblob(" + bytes + ")";
  benchdb::Run(*scratch.db, "UPDATE receipt_images SET data = " + picture + ", byte_size = " + bytes +
                                " WHERE id IN (SELECT id FROM receipt_images ORDER BY id LIMIT " +
                                std::to_string(pictures) + ")");
  const std::string cookie = SessionCookie(*scratch.db, ctx, book, "restore");
  benchdb::Run(*scratch.db, "ANALYZE");
  scratch.db->Close();

  const int port = FreePort();
  const pid_t server =
      StartServerOn(program, postgres, scratch.target, port,
                    {"RATE_LIMIT_PER_MINUTE=100000", "RATE_LIMIT_BURST=10000", "SESSION_COOKIE_SECURE=false"});
  if (server < 0) {
    std::fprintf(stderr, "ledger_restore_memory: the server did not start\n");
    return 1;
  }
  int failed = 0;
  auto stopServer = [&] {
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    return failed;
  };
  std::printf("%s, a book of %lld transactions, %d pictures of %d KB; server pid %d\n",
              postgres ? "PostgreSQL" : "SQLite", static_cast<long long>(book.Transactions), pictures, pictureKB,
              static_cast<int>(server));
  std::fflush(stdout);
  // Memory a few seconds after a step (the server hands memory back shortly after).
  auto settled = [&] {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    return StatusMB(server, "VmRSS");
  };
  std::printf("%-8s %10s %10s %10s %10s %8s\n", "step", "MB", "before MB", "peak MB", "after MB", "s");
  std::fflush(stdout);

  std::string document;
  {
    const double before = StatusMB(server, "VmRSS");
    ResetPeak(server);
    const auto t0 = Clock::now();
    auto r = LongExchange(port, cookie, "GET", "/api/settings/export");
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (r.status != 200) {
      std::fprintf(stderr, "export answered %d: %s\n", r.status, r.body.substr(0, 300).c_str());
      return ++failed, stopServer();
    }
    document = std::move(r.body);
    const double peak = StatusMB(server, "VmHWM");
    std::printf("%-8s %10.1f %10.1f %10.1f %10.1f %8.1f\n", "export", document.size() / 1048576.0, before, peak,
                settled(), s);
    std::fflush(stdout);
  }
  {
    const double before = StatusMB(server, "VmRSS");
    ResetPeak(server);
    const auto t0 = Clock::now();
    const std::string body = "{\"data\":" + document + "}";
    document = {};
    auto started = LongExchange(port, cookie, "POST", "/api/books/import", body);
    if (started.status != 202) {
      std::fprintf(stderr, "import answered %d: %s\n", started.status, started.body.substr(0, 300).c_str());
      return ++failed, stopServer();
    }
    const std::string job(boost::json::parse(started.body).at("jobId").as_string());
    boost::json::object status;
    for (;;) {
      auto r = LongExchange(port, cookie, "GET", "/api/jobs/" + job);
      if (r.status != 200) {
        std::fprintf(stderr, "job answered %d: %s\n", r.status, r.body.substr(0, 300).c_str());
        return ++failed, stopServer();
      }
      status = boost::json::parse(r.body).as_object();
      if (status.at("status") != "running") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    const double peak = StatusMB(server, "VmHWM");
    std::printf("%-8s %10.1f %10.1f %10.1f %10.1f %8.1f\n", "restore", body.size() / 1048576.0, before, peak,
                settled(), s);
    if (status.at("status") != "completed") {
      std::printf("restore job: %s\n", boost::json::serialize(status).c_str());
      ++failed;
    }
  }
  return stopServer();
}

}  // namespace
}  // namespace zorv::ledger

int main(int argc, char** argv) { return zorv::ledger::Main(argc, argv); }
