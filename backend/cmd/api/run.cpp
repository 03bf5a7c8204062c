#include "cmd/api/run.hpp"

#include <pthread.h>
#include <signal.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "cmd/api/routes.hpp"
#include "db/engine/engine.hpp"
#include "internal/config/config.hpp"
#include "internal/config/dotenv.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/platform/scrub/scrub.hpp"
#include "internal/platform/text/text.hpp"

namespace zorv::api {

namespace {

// Turns SIGINT and SIGTERM into the cancellation of a context. The signals
// are blocked in every thread and taken by one watcher thread, so later
// signals during shutdown are absorbed instead of ending the process.
class SignalWatch {
 public:
  explicit SignalWatch(platform::Context ctx) : ctx_(std::move(ctx)) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    watcher_ = std::jthread([this](std::stop_token st) {
      timespec tick{0, 100'000'000};
      while (!st.stop_requested()) {
        if (sigtimedwait(&set_, nullptr, &tick) > 0) ctx_.Cancel();
      }
    });
  }
  ~SignalWatch() {
    watcher_.request_stop();
    watcher_.join();
    // The signals stay blocked in this thread: the process is about to end,
    // and a stop signal arriving in its last moments must not turn an orderly
    // exit (status 0) into death by signal.
  }

 private:
  platform::Context ctx_;
  sigset_t set_{};
  std::jthread watcher_;
};

// Memory that a busy spell took goes back once it is over. Every
// kReleaseEvery, the database closes the connections idle past its limit
// (each holds a page cache, the schema and its prepared statements), and the
// allocator hands back the pages its heaps hold free: left to itself it gives
// back only what lies at the top of a heap, and the memory freed by the
// threads that served a peak stays with the process, scattered over their
// heaps, growing with every peak that lands on other pages.
constexpr auto kReleaseEvery = std::chrono::seconds(30);

void ReleaseMemory(db::Database& database) {
  db::CloseIdle(database);
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

// Opens the server's socket. A failure names the setting to change: BIND for
// an address the machine does not have, PORT for a port that is no port
// number, taken or kept for the system, both when the cause is not known.
void ListenOrNameTheSetting(platform::HTTPServer& server, const config::Config& cfg) {
  try {
    server.Listen();
  } catch (const platform::Error& e) {
    const auto* failure = e.Payload<platform::ListenFailure>();
    if (!failure) throw;
    auto setting = [](std::string_view name, const std::string& value) {
      const bool plain = !value.empty() && value.find_first_of(" \t\"") == std::string::npos;
      return std::string(name) + " " + (plain ? value : platform::Quote(value));
    };
    using Cause = platform::ListenFailure::Cause;
    const std::string bind = setting("BIND", cfg.Hardening.Bind), port = setting("PORT", cfg.Port);
    const std::string named = failure->cause == Cause::Address ? bind
                              : failure->cause == Cause::Port  ? port
                                                               : bind + ", " + port;
    throw platform::Error::Plain(named + ": cannot listen on " + server.Addr() + ": " + failure->reason, "ListenError")
        .WithPayload(*failure);
  }
}

}  // namespace

void run(const platform::Logger& logger, const RunOptions& opts) {
  // Configuration: environment files (the environment wins), then the settings.
  config::LoadDotEnv();
  auto cfg = config::Load();

  // Start-up context, cancelled by a stop signal; the watch ends after
  // everything else has been released.
  platform::Context startup = opts.stop.WithCancel();
  SignalWatch signals(startup);
  serve(startup, cfg, logger, opts);
}

void serve(const platform::Context& startup, std::shared_ptr<const config::Config> cfg,
           const platform::Logger& logger, const RunOptions& opts) {
  // Assembly; it has released what it opened when it fails. A stop signal
  // during it ends the step that waits (the database's, say) and start-up.
  std::unique_ptr<Application> app;
  try {
    app = buildApp(startup, cfg, logger, opts.build);
  } catch (...) {
    if (startup.Done()) platform::RethrowWrapped("start-up interrupted");
    throw;
  }
  BackgroundTasks background;
  // However serve ends, the background tasks are told to stop before they are
  // waited for (on a failure the start-up context is still live).
  struct CancelOnExit {
    platform::Context ctx;
    ~CancelOnExit() { ctx.Cancel(); }
  } cancel_on_exit{startup};

  // HTTP server, listening before anything else starts: a BIND or PORT it
  // cannot use ends the start here, before a background task has run and
  // before anything says it listens.
  // A signed-in household's requests count against its share of the
  // request threads wherever they come from, once a session check has told
  // whose the session is.
  auto adjust = [&opts, sessions = app->authService](platform::HTTPServerOptions& o) {
    if (sessions) {
      o.party_of = [sessions](const platform::Request& r) -> std::optional<platform::HTTPServerOptions::Party> {
        std::optional<auth::Service::SessionParty> p = sessions->KnownSessionParty(r);
        if (!p) return std::nullopt;
        return platform::HTTPServerOptions::Party{p->household.String(), p->user.String(), p->session.String()};
      };
    }
    if (opts.http_options) opts.http_options(o);
  };
  std::unique_ptr<platform::HTTPServer> server = newHTTPServer(HTTPSettingsOf(*cfg), cfg->Port, app->router, adjust);
  // A session that ends counts against its household no more, from then
  // on; told to the server while it lives.
  struct TellEnded {
    explicit TellEnded(std::shared_ptr<auth::Service> s) : sessions(std::move(s)) {}
    TellEnded(const TellEnded&) = delete;
    TellEnded& operator=(const TellEnded&) = delete;
    ~TellEnded() { sessions->OnSessionsEnded(nullptr); }
    std::shared_ptr<auth::Service> sessions;
  };
  std::optional<TellEnded> tell_ended;
  if (app->authService) {
    app->authService->OnSessionsEnded([s = server.get()](const auth::Service::EndedSessions& e) {
      s->SessionsEnded({e.household.String(), e.user.String(), e.session ? e.session->String() : std::string()},
                       e.others);
    });
    tell_ended.emplace(app->authService);
  }
  ListenOrNameTheSetting(*server, *cfg);
  logger.Info("listening", {platform::StrAttr("addr", server->Addr())});

  // Background tasks on the start-up context.
  background.Go("notifications runner", [runner = app->notificationsRunner.get(), startup, tick = !cfg->Desktop()] {
    runner->Start(startup, tick);
  });

  background.Go("crash reporter", [rep = app->crashReporter, startup] { rep->Run(startup); });

  background.Go("memory release", [database = app->database, startup] {
    while (startup.WaitFor(kReleaseEvery)) ReleaseMemory(*database);
  });

  // Desktop mode: the phone listener, when phone access is on. Its failure
  // leaves the desktop running without it.
  if (app->phoneService) {
    try {
      app->phoneService->StartIfEnabled(startup);
    } catch (...) {
      logger.Error("phone listener", {platform::StrAttr("error", platform::SafeErr(std::current_exception()))});
    }
  }

  // Listener task; a failure to serve arrives through `failed`.
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<platform::Error> failed;
  std::jthread listener([&] {
    try {
      server->Start();
      if (opts.on_serving) opts.on_serving(server->Addr(), server->Port(), *app);
    } catch (...) {
      std::lock_guard lock(mu);
      failed = platform::Error::FromCurrent(std::current_exception());
      cv.notify_all();
    }
  });

  // Serving: until a stop signal or a failure to serve.
  {
    std::unique_lock lock(mu);
    cv.wait(lock, startup.StopToken(), [&] { return failed.has_value(); });
    if (failed) {
      lock.unlock();
      listener.join();
      server->Close();
      throw *failed;  // the application is released as it goes out of scope
    }
  }
  listener.join();

  // Shutdown.
  logger.Info("shutting down");
  platform::Context budget = platform::Context::Background().WithTimeout(opts.shutdown_budget);
  if (app->phoneService) app->phoneService->Stop(budget);
  try {
    server->Shutdown(budget);
  } catch (...) {
    // Requests still running past the budget, or answers still on their way
    // (a download its client takes slowly): closing cuts them (each cut
    // answer has its request record, cut=true), cancels the handlers and
    // waits a bounded grace. The stop is still in order once they have
    // returned; a handler that ignores its cancellation is left behind and
    // the shutdown fails, though the process ends anyway.
    platform::Error err = platform::Error::FromCurrent(std::current_exception());
    if (!server->Close()) throw platform::Error::Plain(err.Message() + "; handlers still running after close");
    logger.Warn("shutdown cut requests and answers still under way",
                {platform::StrAttr("error", platform::scrub::Scrub(err.Message()).Text)});
  }
  logger.Info("waiting for background work");
  background.Wait();
  tell_ended.reset();
  server.reset();
  // The running jobs are cancelled and waited for, then the closers run.
  app->close();
}

}  // namespace zorv::api
