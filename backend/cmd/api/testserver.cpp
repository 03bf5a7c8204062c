/*
 * Runs the assembled application on a background thread of the test process and gives tests a
 * handle to it. Start completes the configuration, redirects the process's default logger,
 * launches serve and blocks until serve reports its port or fails. After that Do opens a client to
 * that port for each request and adds the session cookie stored by SignIn or SignInAs, which mu
 * guards. Stop or the destructor cancels the shared context and waits for serve to return; only
 * the destructor puts the previous logger back.
 */
#include "cmd/api/testserver.hpp"

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <ostream>
#include <sstream>

#include "cmd/api/app.hpp"
#include "cmd/api/run.hpp"
#include "db/testing/dbtest.hpp"
#include "internal/auth/testing.hpp"
#include "internal/platform/http/test_client.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/platform/log/log_sink_testing.hpp"

namespace zorv::api::testing {

Headers CookieFrom(const Reply& r) {
  for (const auto& [k, v] : r.headers) {
    if (platform::testing::SameHeaderName(k, "Set-Cookie") && v.starts_with("zorv_session=")) {
      // Cuts the attributes off: "zorv_session=abc; Path=/" becomes "zorv_session=abc". With no
      // ';' find gives npos and substr keeps the whole value.
      return {{"Cookie", v.substr(0, v.find(';'))}};
    }
  }
  return {};
}

config::Config TestConfig() {
  // The lookup answers nullopt for every variable, so the result rests on the loader's defaults
  // and not on the machine's environment.
  auto cfg = *config::Load([](const std::string&) { return std::optional<std::string>(); });
  cfg.Port = "0";
  cfg.Hardening.Bind = "127.0.0.1";
  cfg.Hardening.RateLimitPerMinute = 100000;
  cfg.Hardening.RateLimitBurst = 10000;
  cfg.SQLitePath.clear();
  // No fatal-crash trace: the default sits in the shared temporary folder,
  // and its handlers would take over the test program's own.
  cfg.Feedback.CrashOutputPath.clear();
  return cfg;
}

config::Config TestConfig(config::Engine engine, std::string database) {
  config::Config cfg = TestConfig();
  cfg.DBEngine = engine;
  if (engine == config::Engine::Postgres) {
    cfg.DatabaseURL = std::move(database);
  } else {
    cfg.DatabaseURL.clear();
    cfg.SQLitePath = std::move(database);
  }
  return cfg;
}

config::Config TestConfig(const dbtest::TestDatabase& database) {
  return TestConfig(database.GetEngine() == db::Engine::Postgres ? config::Engine::Postgres : config::Engine::SQLite,
                    database.Target());
}

// The server thread keeps a raw pointer to this object, so it lives on the heap and moving a
// TestServer hands over only the unique_ptr. dir is declared first and therefore destroyed last.
struct TestServer::Impl {
  std::optional<dbtest::TempDir> dir;
  platform::testing::LogSink log;
  platform::Logger saved_logger = platform::DefaultLogger();
  std::shared_ptr<const config::Config> cfg;
  platform::Context stop = platform::Context::Background().WithCancel();
  std::future<void> done;
  int port = 0;
  Application* app = nullptr;
  mutable std::mutex mu;
  int members = 0;            // guarded by mu
  std::optional<std::string> cookie;  // guarded by mu: "zorv_session=..." of the signed-in member

  ~Impl() {
    // Cancel, wait for serve to return, then restore the logger: the server thread uses these
    // members until it ends. An exception must not leave a destructor, so a failed shutdown is
    // logged.
    stop.Cancel();
    if (done.valid()) {
      try {
        done.get();
      } catch (const std::exception& e) {
        platform::DefaultLogger().Error("test server shutdown failed", {platform::StrAttr("error", e.what())});
      }
    }
    platform::SetDefaultLogger(saved_logger);
  }
};

TestServer::TestServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TestServer::TestServer(TestServer&&) noexcept = default;
TestServer& TestServer::operator=(TestServer&&) noexcept = default;
TestServer::~TestServer() = default;

TestServer TestServer::Start(config::Config cfg) { return Start(std::move(cfg), RunOptions{}); }

TestServer TestServer::Start(config::Config cfg, const RunOptions& opts) {
  auto impl = std::make_unique<Impl>();
  Impl* self = impl.get();
  if (cfg.DBEngine == config::Engine::SQLite && cfg.SQLitePath.empty()) {
    self->dir.emplace();
    cfg.SQLitePath = (self->dir->Path() / "zorv.db").string();
    dbtest::CopyMigratedSQLite(dbtest::ServerSeries().sqlite, cfg.SQLitePath);
  }
  self->cfg = std::make_shared<const config::Config>(std::move(cfg));
  // The process chain (scrubbing, ring, text) into the server's own log.
  platform::Logger logger = platform::NewProcessLogging(self->log.Stream()).logger;
  platform::SetDefaultLogger(logger);

  RunOptions ro = opts;
  auto ready = std::make_shared<std::promise<void>>();
  auto told = std::make_shared<std::atomic<bool>>(false);
  // Runs while Start waits. port and app are written before set_value, so once started.get()
  // returns the test thread can read them without a lock. An on_serving in opts is replaced.
  ro.on_serving = [self, ready, told](const std::string&, int port, Application& app) {
    self->port = port;
    self->app = &app;
    told->store(true);
    ready->set_value();
  };
  std::future<void> started = ready->get_future();
  self->done = std::async(std::launch::async, [self, ro, logger, ready, told] {
    try {
      serve(self->stop, self->cfg, logger, ro);
    } catch (...) {
      // The promise can be fulfilled only once. A failure before on_serving goes to the waiting
      // Start and done ends normally; a later one is rethrown into done, where Stop or ~Impl picks
      // it up.
      if (!told->exchange(true)) return ready->set_exception(std::current_exception());
      throw;
    }
  });
  started.get();  // the failure of start-up, if any
  return TestServer(std::move(impl));
}

Reply TestServer::Do(const std::string& method, const std::string& target, const std::string& body,
                     const Headers& headers) const {
  platform::testing::Client client(impl_->port);
  Headers sent = headers;
  {
    std::lock_guard lock(impl_->mu);
    bool own = std::any_of(headers.begin(), headers.end(),
                           [](const auto& h) { return platform::testing::SameHeaderName(h.first, "Cookie"); });
    // A Cookie header from the caller wins over the stored session, so one test can act as several
    // members. The lock covers this choice, not the request.
    if (impl_->cookie && !own) sent.emplace_back("Cookie", *impl_->cookie);
  }
  return client.Do(method, target, body, sent);
}

TestServer::Member TestServer::SignIn(std::string email) {
  if (email.empty()) {
    std::lock_guard lock(impl_->mu);
    email = "member" + std::to_string(++impl_->members) + "@example.org";
  }
  auth::testing::Member m = auth::testing::NewMember(*App().authService, platform::Context::Background(), email);
  std::string cookie = "zorv_session=" + m.token;
  {
    std::lock_guard lock(impl_->mu);
    // The newest sign-in replaces the stored session; an earlier Member still holds its own cookie
    // to pass as a header.
    impl_->cookie = cookie;
  }
  return Member{platform::Identity{m.who.ID, m.who.BookID}, email, {{"Cookie", cookie}}};
}

void TestServer::SignInAs(const platform::Identity& who) {
  std::string token = auth::testing::OpenSession(*App().authService, platform::Context::Background(), who.ID, who.BookID);
  std::lock_guard lock(impl_->mu);
  impl_->cookie = "zorv_session=" + token;
}

Headers TestServer::SessionCookie() const {
  std::lock_guard lock(impl_->mu);
  if (!impl_->cookie) return {};
  return {{"Cookie", *impl_->cookie}};
}

void TestServer::SignOut() {
  std::lock_guard lock(impl_->mu);
  impl_->cookie.reset();
}

int TestServer::Port() const { return impl_->port; }
Application& TestServer::App() const { return *impl_->app; }
const config::Config& TestServer::Config() const { return *impl_->cfg; }
std::string TestServer::Log() const { return impl_->log.Text(); }

void TestServer::Stop() {
  impl_->stop.Cancel();
  // get() empties the future, so the destructor then finds done.valid() false and neither waits
  // nor reports the failure again.
  if (impl_->done.valid()) impl_->done.get();
}

}  // namespace zorv::api::testing
