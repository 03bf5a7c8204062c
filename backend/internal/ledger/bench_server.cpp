/*
 * Runs the API server inside the benchmark's own process and offers helpers that talk to it as a
 * signed-in user. Serve comes first: it starts the server in the background and fills in the port,
 * database and session cookie that the calls rely on. Env owns that background task, and its
 * destructor stops the server and waits for it.
 */
#include "internal/ledger/bench_server.hpp"

#include <boost/json.hpp>
#include <thread>

#include "cmd/api/app.hpp"
#include "cmd/api/run.hpp"
#include "db/core/query.hpp"
#include "internal/auth/service.hpp"
#include "internal/platform/log/log.hpp"

namespace zorv::ledger {

Env::~Env() {
  stop.Cancel();
  // The future is invalid when Serve was never called, and waiting on it then would be undefined.
  if (done.valid()) done.wait();
}

void Exec(db::DBTX& db, const std::string& sql) {
  db::Exec(db, platform::Context::Background(), db::Statement("-- name: LedgerBench :exec\n" + sql + "\n"));
}

void Serve(Env& e, config::Engine engine, const std::string& target) {
  auto cfg = *config::Load([](const std::string&) { return std::optional<std::string>(); });
  // Port 0 lets the system pick a free port; on_serving passes on the real one.
  cfg.Port = "0";
  cfg.Hardening.Bind = "127.0.0.1";
  // Set so high that the limiter does not turn benchmark requests away.
  cfg.Hardening.RateLimitPerMinute = 100'000'000;
  cfg.Hardening.RateLimitBurst = 10'000'000;
  cfg.DBEngine = engine;
  if (engine == config::Engine::Postgres) {
    cfg.DatabaseURL = target;
  } else {
    cfg.SQLitePath = target;
  }
  e.cfg = std::make_shared<const config::Config>(std::move(cfg));
  const platform::Logger logger = platform::NewProcessLogging(e.sink).logger;
  // Shared because std::function needs a copyable callable and a promise is not one; it also stays
  // alive if the server comes up after the wait below has given up.
  auto ready = std::make_shared<std::promise<void>>();
  api::RunOptions ro;
  ro.on_serving = [&e, ready](const std::string&, int port, api::Application& app) {
    e.port = port;
    e.served = app.database;
    e.cookie =
        "zorv_session=" +
        app.authService->CreateSession(platform::Context::Background(), e.book.User, e.book.Book, "bench", "").Token;
    // Comes last, so port, database and cookie are all written before Serve stops waiting.
    ready->set_value();
  };
  auto started = ready->get_future();
  // The task refers to `e`, which therefore must not move or go away while the server runs.
  e.done = std::async(std::launch::async, [&e, ro, logger] { api::serve(e.stop, e.cfg, logger, ro); });
  // A timeout is only noted in e.error, so callers must look there before sending requests.
  if (started.wait_for(std::chrono::seconds(60)) != std::future_status::ready) e.error = "the server did not start";
}

platform::testing::Reply Call(const Env& e, platform::testing::Client& c, const std::string& method,
                              const std::string& target, const std::string& body) {
  return c.Do(method, target, body, {{"Cookie", e.cookie}});
}

// Returns an empty string on success and otherwise the reason. The import runs as a job, so the
// 202 only gives its id, which is then polled every 20 ms for up to an hour.
std::string ImportBook(const Env& e, platform::testing::Client& c, const std::string& body) {
  namespace json = boost::json;
  const auto t0 = std::chrono::steady_clock::now();
  auto started = Call(e, c, "POST", "/api/books/import", body);
  if (started.status != 202) return "import answered " + std::to_string(started.status) + ": " + started.body;
  const std::string job(json::parse(started.body).at("jobId").as_string());
  json::object status;
  for (;;) {
    status = json::parse(Call(e, c, "GET", "/api/jobs/" + job).body).as_object();
    if (status.at("status") != "running") break;
    if (std::chrono::steady_clock::now() - t0 > std::chrono::hours(1)) return "the import did not end";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (status.at("status") != "completed") return "import job: " + json::serialize(status);
  return {};
}

bool Get200(benchmark::State& state, const Env& e, platform::testing::Client& c, const std::string& target) {
  auto r = Call(e, c, "GET", target);
  if (r.status != 200) {
    // SkipWithError does not leave the benchmark function, so the caller has to stop its loop on
    // false.
    state.SkipWithError((target + " answered " + std::to_string(r.status)).c_str());
    return false;
  }
  benchmark::DoNotOptimize(r.body);
  return true;
}

}  // namespace zorv::ledger
