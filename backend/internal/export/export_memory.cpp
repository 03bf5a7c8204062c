// export_memory: the release server's memory while many backups of one book
// are downloaded at once.
//
//   build/release/backend/internal/export/export_memory            (SQLite)
//   scripts/test-postgres build/release/backend/internal/export/export_memory postgres
//
// Writes a generated book into a database of its own, starts zorvane-server
// on it as a separate process, then for each count of clients downloads the
// book's backup with that many clients at once, each reading its answer to
// the end as fast as it comes. Prints the server's resident memory (VmRSS)
// before each round, its peak during it (VmHWM, reset before the round) and
// its memory a while after it, with the size of the document.
//
// ZORV_EXPORT_TRANSACTIONS  size of the book (10000)
// ZORV_EXPORT_CLIENTS       the rounds: clients at once, comma-separated (20,60)
// ZORV_EXPORT_SERVER        the server program (build/release/zorvane-server)
// ZORV_EXPORT_PICTURES      RxPxB: the book keeps R of its receipts, each with
//                           P pictures of B random bytes (none: as generated)
// ZORV_EXPORT_SERVER_ENV    more of the server's environment, NAME=value;...
// ZORV_EXPORT_HOLD          set: no rounds; prints the server's port, pid,
//                           the session cookie and the database, then waits
//                           for the server to end (another program downloads,
//                           stops it) and prints its exit status
// PostgreSQL needs ZORV_TEST_DATABASE_URL.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "db/testing/benchdb.hpp"
#include "internal/ledger/generate.hpp"
#include "internal/ledger/server_process.hpp"

namespace zorv::export_ {
namespace {

using benchdb::EnvInt;
using Clock = std::chrono::steady_clock;

// GET `target` read to its end: (status, body bytes); status 0 when the
// exchange failed.
std::pair<int, size_t> Download(int port, const std::string& cookie, const std::string& target) {
  try {
    const auto r = ledger::LongExchange(port, cookie, "GET", target);
    return {r.status, r.body.size()};
  } catch (const std::exception&) {
    return {0, 0};
  }
}

std::vector<int> Rounds() {
  const char* given = std::getenv("ZORV_EXPORT_CLIENTS");
  std::stringstream in(given && *given ? given : "20,60");
  std::vector<int> out;
  for (std::string item; std::getline(in, item, ',');) {
    if (const int n = std::atoi(item.c_str()); n > 0) out.push_back(n);
  }
  return out;
}

int Main(int argc, char** argv) {
  const bool postgres = argc > 1 && std::string(argv[1]) == "postgres";
  const int transactions = EnvInt("ZORV_EXPORT_TRANSACTIONS", 10'000);
  const std::string program = ledger::ServerProgram("ZORV_EXPORT_SERVER");

  benchdb::Scratch scratch;
  if (postgres ? !scratch.OpenPostgres("export_memory") : !scratch.OpenSQLite("export_memory")) {
    std::fprintf(stderr, "export_memory: %s\n", scratch.error.c_str());
    return 1;
  }
  const auto ctx = platform::Context::Background();
  const ledger::GeneratedBook book =
      ledger::GenerateBook(*scratch.db, ctx, ledger::BookShape{.Transactions = transactions});
  benchdb::Run(*scratch.db, "UPDATE users SET role = 'admin' WHERE id = '" + book.User.String() + "'");
  if (const char* pictures = std::getenv("ZORV_EXPORT_PICTURES"); pictures && *pictures) {
    long receipts = 0, each = 0, bytes = 0;
    if (std::sscanf(pictures, "%ldx%ldx%ld", &receipts, &each, &bytes) != 3) {
      std::fprintf(stderr, "export_memory: ZORV_EXPORT_PICTURES is RxPxB\n");
      return 1;
    }
    const std::string of = "book_id = '" + book.Book.String() + "'";
    benchdb::Run(*scratch.db, "DELETE FROM receipts WHERE " + of + " AND id NOT IN (SELECT id FROM receipts WHERE " +
                                  of + " ORDER BY id LIMIT " + std::to_string(receipts) + ")");
    benchdb::Run(*scratch.db, "DELETE FROM receipt_images WHERE " + of);
    const std::string id = postgres ? "gen_random_uuid()"
                                    : "lower(hex(randomblob(4)) || '-' || hex(randomblob(2)) || '-4' || "
                                      "substr(hex(randomblob(2)), 2) || '-8' || substr(hex(randomblob(2)), 2) || "
                                      "'-' || hex(randomblob(6)))";
    const std::string data = postgres ? "decode(repeat(md5(random()::text), " + std::to_string(bytes / 16) + "), 'hex')"
                                      : "randomblob(" + std::to_string(bytes) + ")";
    for (long k = 0; k < each; ++k) {
      benchdb::Run(*scratch.db, "INSERT INTO receipt_images (id, book_id, receipt_id, position, content_type, "
                                "byte_size, data) SELECT " + id + ", book_id, id, " + std::to_string(k) +
                                    ", 'image/jpeg', " + std::to_string(postgres ? bytes / 16 * 16 : bytes) + ", " +
                                    data + " FROM receipts WHERE " + of);
    }
  }
  const std::string cookie = ledger::SessionCookie(*scratch.db, ctx, book, "export");
  benchdb::Run(*scratch.db, "ANALYZE");
  scratch.db->Close();

  const int port = ledger::FreePort();
  std::vector<std::string> env = {"RATE_LIMIT_PER_MINUTE=100000", "RATE_LIMIT_BURST=10000",
                                  "SESSION_COOKIE_SECURE=false"};
  if (const char* more = std::getenv("ZORV_EXPORT_SERVER_ENV"); more && *more) {
    std::stringstream in(more);
    for (std::string item; std::getline(in, item, ';');) {
      if (!item.empty()) env.push_back(item);
    }
  }
  const pid_t server = ledger::StartServerOn(program, postgres, scratch.target, port, env);
  if (server < 0) {
    std::fprintf(stderr, "export_memory: the server did not start\n");
    return 1;
  }
  if (std::getenv("ZORV_EXPORT_HOLD") != nullptr) {
    std::printf("port=%d pid=%d cookie=%s target=%s\n", port, static_cast<int>(server), cookie.c_str(),
                scratch.target.c_str());
    std::fflush(stdout);
    int status = 0;
    waitpid(server, &status, 0);
    std::printf("exit=%d\n", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    return 0;
  }
  std::printf("%s, a book of %lld transactions; server pid %d\n", postgres ? "PostgreSQL" : "SQLite",
              static_cast<long long>(book.Transactions), static_cast<int>(server));
  std::printf("%8s %10s %10s %10s %10s %8s\n", "clients", "doc MB", "before MB", "peak MB", "after MB", "s");
  std::fflush(stdout);
  int failed = 0;
  for (const int clients : Rounds()) {
    const double before = ledger::StatusMB(server, "VmRSS");
    ledger::ResetPeak(server);
    std::atomic<int> bad{0};
    std::atomic<size_t> size{0};
    const auto t0 = Clock::now();
    {
      std::vector<std::jthread> readers;
      for (int i = 0; i < clients; ++i) {
        readers.emplace_back([&] {
          const auto [status, bytes] = Download(port, cookie, "/api/settings/export");
          size_t seen = 0;
          // Every download is the same document (its time aside, whose
          // fraction has as many digits as it needs).
          const bool same = size.compare_exchange_strong(seen, bytes) || (bytes + 16 > seen && seen + 16 > bytes);
          if (status != 200 || !same) {
            ++bad;
            std::fprintf(stderr, "  download answered %d with %zu bytes\n", status, bytes);
          }
        });
      }
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    const double peak = ledger::StatusMB(server, "VmHWM");
    std::this_thread::sleep_for(std::chrono::seconds(5));
    std::printf("%8d %10.1f %10.1f %10.1f %10.1f %8.1f\n", clients, static_cast<double>(size.load()) / 1048576.0,
                before, peak, ledger::StatusMB(server, "VmRSS"), s);
    if (bad > 0) std::printf("  %d of %d downloads failed or differed\n", bad.load(), clients);
    std::fflush(stdout);
    failed += bad;
  }
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  return failed > 0 ? 1 : 0;
}

}  // namespace
}  // namespace zorv::export_

int main(int argc, char** argv) { return zorv::export_::Main(argc, argv); }
