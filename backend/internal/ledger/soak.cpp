// ledger_soak: the release server's memory under a long, steady mixed load.
//
//   build/release/backend/internal/ledger/ledger_soak            (SQLite)
//   scripts/test-postgres build/release/backend/internal/ledger/ledger_soak postgres
//
// Writes the generated book (the load benchmark's shape) into a database of
// its own, starts zorvane-server on it as a separate process, and runs
// clients that each loop over a household's day: lists of accounts and
// envelopes, one account, the budget lines, a report, the large register,
// and writes (a transaction added, edited and deleted, a receipt with a
// picture recorded and its transaction deleted), so the book's size stays
// about the same. Prints the server's resident memory (VmRSS) before the
// load, at every minute of it, and at every minute of a rest after it, with
// the requests answered and those that failed. Under load the memory swings
// with the requests in flight, so each minute also gives the mean of its
// readings taken every two seconds: that mean is the figure to compare.
//
// ZORV_SOAK_MINUTES       minutes of load (30)
// ZORV_SOAK_REST_MINUTES  minutes of rest after it (3)
// ZORV_SOAK_CLIENTS       clients at once (32)
// ZORV_SOAK_TRANSACTIONS  size of the book (105000)
// ZORV_SOAK_SERVER        the server program (build/release/zorvane-server)
// PostgreSQL needs ZORV_TEST_DATABASE_URL.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <algorithm>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "db/testing/benchdb.hpp"
#include "internal/auth/repository.hpp"
#include "internal/auth/tokens.hpp"
#include "internal/ledger/generate.hpp"
#include "internal/ledger/server_process.hpp"
#include "internal/platform/http/test_client.hpp"
#include "internal/platform/values/encoding.hpp"
#include "internal/platform/values/uuid.hpp"

namespace zorv::ledger {
namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

using benchdb::EnvInt;

struct Tally {
  std::mutex mu;
  std::map<std::string, int64_t> failed;    // "status route" -> count
  std::map<std::string, std::string> first;  // "status route" -> the first answer's body
  std::atomic<int64_t> answered{0};
  void Fail(int status, const std::string& what, const std::string& body = {}) {
    std::lock_guard lock(mu);
    const std::string key = std::to_string(status) + " " + what;
    if (++failed[key] == 1) first[key] = body.substr(0, 200);
  }
};

class Household {
 public:
  Household(int port, std::string cookie, const GeneratedBook& book, uint64_t seed, Tally& tally)
      : port_(port), cookie_(std::move(cookie)), book_(book), rnd_(seed), tally_(tally) {}

  void Step() {
    switch (rnd_() % 12) {
      case 0: Get("/api/accounts", "accounts"); break;
      case 1: Get("/api/envelopes", "envelopes"); break;
      case 2: Get("/api/accounts/" + Pick(book_.Accounts), "account"); break;
      case 3: Get("/api/budget-line-items", "budget lines"); break;
      case 4: Get("/api/reports/by-envelope?from=2023-01-01&to=2023-12-31", "report"); break;
      case 5: Get("/api/envelopes/" + Pick(book_.Envelopes) + "/transactions", "envelope register"); break;
      case 6:
        // The large register, now and then.
        if (rnd_() % 4 == 0) Get("/api/accounts/" + book_.Accounts.front().String() + "/transactions", "register");
        break;
      case 7: Get("/api/transactions/recent", "recent"); break;
      case 8: Get("/api/budget/ready-to-budget", "ready to budget"); break;
      case 9: Receipt(); break;
      default: AddEditDelete(); break;
    }
  }

 private:
  std::string Pick(const std::vector<platform::Uuid>& from) { return from[rnd_() % from.size()].String(); }
  // An account without reconciled months (the generator reconciles the first ones).
  std::string Open() {
    const size_t skip = std::min<size_t>(2, book_.Accounts.size() - 1);
    return book_.Accounts[skip + rnd_() % (book_.Accounts.size() - skip)].String();
  }

  platform::testing::Reply Do(const std::string& method, const std::string& target, const std::string& body,
                              const char* what) {
    for (int attempt = 0;; ++attempt) {
      try {
        if (!client_) client_ = std::make_unique<platform::testing::Client>(port_);
        auto r = client_->Do(method, target, body, {{"Cookie", cookie_}});
        ++tally_.answered;
        if (!r.keep_alive) client_.reset();
        return r;
      } catch (const std::exception&) {
        client_.reset();
        if (attempt == 2) {
          tally_.Fail(0, what);
          return {};
        }
      }
    }
  }
  void Get(const std::string& target, const char* what) {
    auto r = Do("GET", target, "", what);
    if (r.status != 200 && r.status != 0) tally_.Fail(r.status, what, r.body);
  }
  // `want`: the status expected; the parsed answer, or null.
  json::value Expect(const std::string& method, const std::string& target, const std::string& body, int want,
                     const char* what) {
    auto r = Do(method, target, body, what);
    if (r.status != want) {
      if (r.status != 0) tally_.Fail(r.status, what, r.body);
      return nullptr;
    }
    return r.body.empty() ? json::value() : json::parse(r.body);
  }
  std::string Date() {
    char d[16];
    std::snprintf(d, sizeof d, "2024-%02d-%02d", static_cast<int>(rnd_() % 12) + 1, static_cast<int>(rnd_() % 28) + 1);
    return d;
  }

  void AddEditDelete() {
    const std::string envelope = Pick(book_.Envelopes);
    const int64_t cents = -static_cast<int64_t>(100 + rnd_() % 10000);
    auto body = [&](int64_t amount, std::optional<int64_t> version) {
      // The edit moves the amount to Expense, since only a transaction without
      // an envelope of the user's may be deleted.
      json::object b{{"date", Date()},
                     {"payee", "Soak " + std::to_string(rnd_() % 1000)},
                     {"amountCents", amount},
                     {"envelopeAllocations",
                      json::array{json::object{{"envelopeId", version ? book_.Expense.String() : envelope},
                                               {"amountCents", amount}}}}};
      if (version) b["version"] = *version;
      return json::serialize(b);
    };
    auto made = Expect("POST", "/api/accounts/" + Open() + "/transactions", body(cents, {}), 201,
                       "add transaction");
    if (!made.is_object()) return;
    const std::string id(made.at("id").as_string());
    auto edited = Expect("PUT", "/api/transactions/" + id, body(cents - 1, made.at("version").to_number<int64_t>()),
                         200, "edit transaction");
    const int64_t version = edited.is_object() ? edited.at("version").to_number<int64_t>()
                                               : made.at("version").to_number<int64_t>();
    Expect("DELETE", "/api/transactions/" + id + "?version=" + std::to_string(version), "", 204, "delete transaction");
  }

  void Receipt() {
    // A picture of some size, as a phone sends it.
    std::string picture("\xFF\xD8\xFF\xE0", 4);
    picture.resize(4 + 1000 + rnd_() % 60000, static_cast<char>('a' + rnd_() % 26));
    const std::string envelope = book_.Expense.String();  // so that its transaction may be deleted
    const int64_t cents = static_cast<int64_t>(100 + rnd_() % 10000);
    json::object b{{"clientId", platform::Uuid::New().String()},
                   {"accountId", Open()},
                   {"envelopeId", envelope},
                   {"merchant", "Soak Shop"},
                   {"date", Date()},
                   {"totalCents", cents},
                   {"parts", json::array{json::object{{"envelopeId", envelope}, {"amountCents", cents}}}},
                   {"images", json::array{json::object{{"contentType", "image/jpeg"},
                                                       {"data", platform::Base64StdEncode(picture)}}}}};
    auto made = Expect("POST", "/api/receipts", json::serialize(b), 201, "record receipt");
    if (!made.is_object()) return;
    const auto& t = made.at("transaction");
    Expect("DELETE",
           "/api/transactions/" + std::string(t.at("id").as_string()) +
               "?version=" + std::to_string(t.at("version").to_number<int64_t>()),
           "", 204, "delete receipt's transaction");
  }

  int port_;
  std::string cookie_;
  const GeneratedBook& book_;
  std::mt19937_64 rnd_;
  Tally& tally_;
  std::unique_ptr<platform::testing::Client> client_;
};

int Main(int argc, char** argv) {
  const bool postgres = argc > 1 && std::string(argv[1]) == "postgres";
  const int minutes = EnvInt("ZORV_SOAK_MINUTES", 30);
  const int rest = EnvInt("ZORV_SOAK_REST_MINUTES", 3);
  const int clients = EnvInt("ZORV_SOAK_CLIENTS", 32);
  const std::string program = ServerProgram("ZORV_SOAK_SERVER");

  benchdb::Scratch scratch;
  if (postgres ? !scratch.OpenPostgres("soak") : !scratch.OpenSQLite("soak")) {
    std::fprintf(stderr, "ledger_soak: %s\n", scratch.error.c_str());
    return 1;
  }
  const auto ctx = platform::Context::Background();
  const GeneratedBook book = GenerateBook(
      *scratch.db, ctx, BookShape{.Transactions = EnvInt("ZORV_SOAK_TRANSACTIONS", 105'000), .FirstAccountShare = 1.0 / 3});
  const std::string cookie = SessionCookie(*scratch.db, ctx, book, "soak");
  // Statistics for the planner, as a long-used database has them.
  benchdb::Run(*scratch.db, "ANALYZE");
  scratch.db->Close();

  const int port = FreePort();
  const pid_t server = StartServerOn(program, postgres, scratch.target, port,
                                     {"RATE_LIMIT_PER_MINUTE=100000", "RATE_LIMIT_BURST=10000", "SESSION_IDLE=24h",
                                      "SESSION_LIFETIME=24h", "SESSION_COOKIE_SECURE=false"});
  if (server < 0) {
    std::fprintf(stderr, "ledger_soak: the server did not start\n");
    return 1;
  }

  std::printf("%s, a book of %lld transactions, %d clients, %d minutes of load and %d of rest; server pid %d\n",
              postgres ? "PostgreSQL" : "SQLite", static_cast<long long>(book.Transactions), clients, minutes, rest,
              static_cast<int>(server));
  std::printf("%-8s %12s %10s %8s %8s\n", "minute", "requests", "failed", "RSS MB", "mean MB");
  Tally tally;
  auto failures = [&] {
    std::lock_guard lock(tally.mu);
    int64_t n = 0;
    for (const auto& [_, c] : tally.failed) n += c;
    return n;
  };
  auto line = [&](const std::string& label, double mean) {
    std::printf("%-8s %12lld %10lld %8.1f %8.1f\n", label.c_str(), static_cast<long long>(tally.answered.load()),
                static_cast<long long>(failures()), StatusMB(server, "VmRSS"), mean);
    std::fflush(stdout);
  };
  // Waits until the end of the minute that began at `from`, reading the memory every two seconds; the mean.
  auto minute = [&](Clock::time_point from) {
    double sum = 0;
    int n = 0;
    for (auto at = from + std::chrono::seconds(2); at <= from + std::chrono::minutes(1); at += std::chrono::seconds(2)) {
      std::this_thread::sleep_until(at);
      sum += StatusMB(server, "VmRSS");
      ++n;
    }
    return sum / n;
  };
  line("start", StatusMB(server, "VmRSS"));

  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      Household h(port, cookie, book, static_cast<uint64_t>(i) + 1, tally);
      while (!stop) h.Step();
    });
  }
  const auto began = Clock::now();
  for (int m = 1; m <= minutes; ++m) {
    const double mean = minute(began + std::chrono::minutes(m - 1));
    line(std::to_string(m), mean);
  }
  stop = true;
  for (auto& t : threads) t.join();
  const auto ended = Clock::now();
  for (int m = 1; m <= rest; ++m) {
    const double mean = minute(ended + std::chrono::minutes(m - 1));
    line("rest " + std::to_string(m), mean);
  }
  {
    std::lock_guard lock(tally.mu);
    for (const auto& [what, n] : tally.failed) {
      std::printf("failed: %s x %lld (first: %s)\n", what.c_str(), static_cast<long long>(n),
                  tally.first[what].c_str());
    }
  }
  kill(server, SIGTERM);
  int status = 0;
  waitpid(server, &status, 0);
  std::printf("server ended: %s %d\n", WIFEXITED(status) ? "status" : "signal",
              WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
  return 0;
}

}  // namespace
}  // namespace zorv::ledger

int main(int argc, char** argv) { return zorv::ledger::Main(argc, argv); }
