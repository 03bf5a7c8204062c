// The assembled server in-process: start-up on SQLite, serving, and the
// ordered shutdown.

#include "cmd/api/app.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "cmd/api/run.hpp"
#include "internal/platform/http/test_client.hpp"
#include "cmd/api/test_support.hpp"
#include "internal/platform/http/http.hpp"

namespace zorv::api {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using zorv::api::testing::TempDir;

// A running server: run() on a thread of its own, stopped by the destructor.
struct Running {
  TempDir dir;
  std::ostringstream log;
  platform::Context stop = platform::Context::Background().WithCancel();
  std::promise<int> port;
  std::future<void> done;

  explicit Running(RunOptions opts = {}) {
    setenv("PORT", "0", 1);
    setenv("BIND", "127.0.0.1", 1);
    setenv("SQLITE_PATH", (dir.path / "zorv.db").c_str(), 1);
    unsetenv("DATABASE_URL");
    opts.stop = stop;
    opts.on_serving = [this](const std::string&, int p) { port.set_value(p); };
    auto logging = platform::NewProcessLogging(log);
    saved_default = platform::DefaultLogger();
    platform::SetDefaultLogger(logging.logger);  // parts that log through the process logger
    auto started = port.get_future();
    done = std::async(std::launch::async, [opts, logger = logging.logger] { run(logger, opts); });
    if (started.wait_for(60s) != std::future_status::ready) throw std::runtime_error("server did not start");
    Port = started.get();
  }
  ~Running() {
    stop.Cancel();
    if (done.valid()) done.wait();
    platform::SetDefaultLogger(saved_default);
  }
  platform::Logger saved_default;
  int Port = 0;
};

// Collects the names of released parts; closers run on run()'s thread.
struct Closed {
  std::mutex mu;
  std::vector<std::string> names;
  std::function<void(std::string_view)> Hook() {
    return [this](std::string_view part) {
      std::lock_guard lock(mu);
      names.emplace_back(part);
    };
  }
};

TEST(App, ServesThenShutsDownInOrder) {
  Closed closed;
  RunOptions opts;
  opts.build.on_closed = closed.Hook();
  Running server(opts);
  platform::testing::Client client(server.Port);
  auto health = client.Do("GET", "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(client.Do("GET", "/api/jobs/" + platform::Uuid::New().String()).status, 401);
  EXPECT_TRUE(fs::exists(server.dir.path / "zorv.db"));

  server.stop.Cancel();
  EXPECT_NO_THROW(server.done.get());
  std::string log = server.log.str();
  auto at = [&](std::string_view what) { return log.find(what); };
  ASSERT_NE(at("msg=\"running migrations\" engine=sqlite file=zorv.db"), std::string::npos) << log;
  ASSERT_NE(at("msg=listening"), std::string::npos);
  ASSERT_NE(at("msg=\"shutting down\""), std::string::npos);
  ASSERT_NE(at("msg=\"waiting for background work\""), std::string::npos);
  EXPECT_LT(at("msg=listening"), at("msg=\"shutting down\""));
  EXPECT_LT(at("msg=\"shutting down\""), at("msg=\"waiting for background work\""));
  // Released in reverse order of opening: the PDFium pool, then the database.
  EXPECT_EQ(closed.names, (std::vector<std::string>{"pdfium pool", "database"}));
}

TEST(App, ListenFailureReleasesWhatAssemblyOpened) {
  TempDir dir;
  testing::TakenPort taken;
  setenv("PORT", std::to_string(taken.port).c_str(), 1);
  setenv("BIND", "127.0.0.1", 1);
  setenv("SQLITE_PATH", (dir.path / "zorv.db").c_str(), 1);
  unsetenv("DATABASE_URL");

  Closed closed;
  RunOptions opts;
  opts.build.on_closed = closed.Hook();
  std::ostringstream log;
  auto logging = platform::NewProcessLogging(log);
  platform::Logger saved = platform::DefaultLogger();
  platform::SetDefaultLogger(logging.logger);
  EXPECT_THROW(run(logging.logger, opts), platform::Error);
  platform::SetDefaultLogger(saved);
  EXPECT_NE(log.str().find("msg=listening"), std::string::npos) << log.str();
  EXPECT_EQ(closed.names, (std::vector<std::string>{"pdfium pool", "database"}));
}

TEST(App, RequestPastTheShutdownBudgetFailsTheShutdown) {
  RunOptions opts;
  opts.shutdown_budget = 200ms;
  opts.build.identity = [](const platform::Request&) { return platform::Uuid::New(); };
  opts.build.extra_routes = [](platform::Router& r) {
    r.Get("/slow", [](platform::ResponseWriter& w, platform::Request&) {
      std::this_thread::sleep_for(1500ms);
      platform::WriteJSON(w, 200, nullptr);
    });
  };
  Running server(opts);
  auto slow = std::async(std::launch::async, [&] {
    try {
      platform::testing::Client(server.Port).Do("GET", "/api/slow");
    } catch (...) {
      // The connection is closed when the shutdown gives up.
    }
  });
  std::this_thread::sleep_for(300ms);
  server.stop.Cancel();
  try {
    server.done.get();
    FAIL() << "shutdown succeeded with a request still running";
  } catch (const platform::Error& e) {
    EXPECT_TRUE(e.Is(platform::ErrDeadlineExceeded)) << e.Message();
  }
  slow.wait();
}

TEST(App, ClosersRunInReverseOrderOnce) {
  std::vector<int> order;
  {
    Application app;
    app.addCloser([&] { order.push_back(1); });
    app.addCloser([&] { order.push_back(2); });
    app.addCloser([&] { order.push_back(3); });
    app.close();
    app.close();
  }
  EXPECT_EQ(order, (std::vector<int>{3, 2, 1}));
}

TEST(App, BackgroundTaskExceptionsAreReportedNotFatal) {
  std::vector<std::string> reported;
  std::mutex mu;
  auto saved = platform::OnInternalError;
  platform::OnInternalError = [&](const platform::Request* r, const platform::Error& e, const auto&) {
    std::lock_guard lock(mu);
    EXPECT_EQ(r, nullptr);
    reported.push_back(e.Message());
  };
  {
    BackgroundTasks tasks;
    tasks.Go("crash reporter", [] { throw std::runtime_error("queue directory vanished"); });
    tasks.Go("runner", [] {});
    tasks.Wait();
  }
  platform::OnInternalError = saved;
  EXPECT_EQ(reported, std::vector<std::string>{"crash reporter: queue directory vanished"});
}

}  // namespace
}  // namespace zorv::api
