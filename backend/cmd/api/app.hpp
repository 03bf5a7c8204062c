#pragma once
// Application assembly: the one place where the parts of every subsystem are
// made and joined, in a fixed order. Each later subsystem adds its step here.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "cmd/api/routes.hpp"
#include "db/core/dbtx.hpp"
#include "db/engine/engine.hpp"
#include "internal/accounts/handler.hpp"
#include "internal/accounts/service.hpp"
#include "internal/assignmentrules/handler.hpp"
#include "internal/assignmentrules/service.hpp"
#include "internal/auth/handler.hpp"
#include "internal/budgets/handler.hpp"
#include "internal/budgets/service.hpp"
#include "internal/auth/service.hpp"
#include "internal/desktopsettings/handler.hpp"
#include "internal/desktopsettings/lock.hpp"
#include "internal/desktopsettings/mail.hpp"
#include "internal/desktopsettings/store.hpp"
#include "internal/config/config.hpp"
#include "internal/envelopes/handler.hpp"
#include "internal/envelopes/service.hpp"
#include "internal/feedback/crash/reporter.hpp"
#include "internal/feedback/handler.hpp"
#include "internal/feedback/service.hpp"
#include "internal/imports/handler.hpp"
#include "internal/imports/pdf/handler.hpp"
#include "internal/imports/pdf/service.hpp"
#include "internal/imports/service.hpp"
#include "internal/llm/llm.hpp"
#include "internal/notifications/handler.hpp"
#include "internal/notifications/runner.hpp"
#include "internal/notifications/service.hpp"
#include "internal/export/export.hpp"
#include "internal/receipts/handler.hpp"
#include "internal/receipts/service.hpp"
#include "internal/reset/reset.hpp"
#include "internal/jobs/handler.hpp"
#include "internal/jobs/jobs.hpp"
#include "internal/pdfium/pool.hpp"
#include "internal/phonelink/handler.hpp"
#include "internal/phonelink/service.hpp"
#include "internal/platform/core/context.hpp"
#include "internal/platform/http/http.hpp"
#include "internal/platform/http/router.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/platform/ratelimit/ratelimit.hpp"
#include "internal/reconciliation/handler.hpp"
#include "internal/reconciliation/service.hpp"
#include "internal/reports/handler.hpp"
#include "internal/reports/service.hpp"
#include "internal/simplefin/handler.hpp"
#include "internal/simplefin/service.hpp"
#include "internal/retried/retried.hpp"
#include "internal/transactions/handler.hpp"
#include "internal/transactions/service.hpp"
#include "internal/users/handler.hpp"

namespace zorv::api {

// The program's release text.
inline constexpr std::string_view version = "1.0.3";

struct BuildOptions {
  // Extra routes inside the session-guarded /api group (tests, embedding).
  std::function<void(platform::Router&)> extra_routes;
  // Told the name of each part that a closer has just released ("pdfium pool",
  // "database"), so tests can observe the release order.
  std::function<void(std::string_view part)> on_closed;
  // The OpenID Connect client's own settings; tests that run their own
  // identity provider trust its certificate here. Never read from the
  // environment.
  auth::OIDCClientOptions oidc;
  // The server's clock, read in its local time zone where a day matters
  // (the statement status), and by the sign-in limiter; default: the system
  // clock.
  std::function<platform::Timestamp()> clock;
  // The calendar day of a point in time in the server's time zone (reminder
  // due dates); default: the process's local time zone.
  std::function<platform::Date(platform::Timestamp)> local_date;
  // The language-model client's own settings; tests point it at a loopback
  // stand-in. Never read from the environment.
  llm::ClientOptions llm;
  // The bank-sync client's own settings (a test resolver, a test bank's
  // certificate). Never read from the environment.
  simplefin::ClientOptions simplefin;
  // The server mailer's time limits (tests: short ones against a relay that
  // never answers). Never read from the environment.
  platform::SMTPOptions smtp;
  // Makes the open fatal-crash trace the output of this process's fatal
  // crashes; default: the crash package's signal and terminate handlers.
  std::function<void(int fd)> crash_output;
  // Desktop mode: the directory of the desktop settings file; default: that
  // of the SQLite file (tests on PostgreSQL give one of their own).
  std::string desktop_dir;
  // Desktop mode, tests: told at each step of a passphrase change ("settings
  // written", "credential re-sealed" after each bank credential, "re-keyed"),
  // and after each notifications pass that an unlock started.
  std::function<void(std::string_view step)> desktop_step;
  std::function<void()> on_unlock_pass;
  // Desktop mode, tests: the port every mail exchange of the desktop's own
  // settings connects to, whatever port the settings name.
  std::string desktop_smtp_port;
  // Desktop mode, tests: the host name the phone link names the desktop by;
  // default: the machine's.
  std::function<std::string()> phone_hostname;
  // The PostgreSQL pool's call limit (tests: a short one against a server
  // they stop or freeze). Never read from the environment.
  std::chrono::milliseconds database_call_timeout = db::pool::kCallTimeout;
};

// Tasks that run on the start-up context; shutdown waits for them. An
// exception never escapes a task: it is reported through the internal-error
// hook and the task ends.
class BackgroundTasks {
 public:
  ~BackgroundTasks() { Wait(); }
  // Counts the task and starts `fn` in a thread of its own; when the thread
  // cannot be started, the task is not counted and the failure is thrown.
  void Go(std::string name, std::function<void()> fn);
  // Blocks until every counted task has returned.
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  std::vector<std::jthread> threads_;
};

// What assembly built; owned by run until exit.
class Application {
 public:
  Application() = default;
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;
  // Releases what is still open (close); never throws.
  ~Application() { close(); }

  // The parts, in the order assembly builds them: each is given only parts
  // declared above it, and they are destroyed in the reverse order, so the
  // route tree (whose routes refer to the handlers) goes first and the
  // database last.
  std::shared_ptr<db::Database> database;
  // Writes sent again after a lost answer, done once (the writing handlers run under it).
  std::unique_ptr<retried::Writes> retriedWrites;
  std::unique_ptr<accounts::Service> accountsService;
  std::unique_ptr<accounts::Handler> accountsHandler;
  std::unique_ptr<envelopes::Service> envelopesService;
  std::unique_ptr<envelopes::Handler> envelopesHandler;
  std::unique_ptr<assignmentrules::Service> assignmentRulesService;
  std::unique_ptr<assignmentrules::Handler> assignmentRulesHandler;
  std::unique_ptr<reconciliation::Service> reconciliationService;
  std::unique_ptr<reconciliation::Handler> reconciliationHandler;
  std::unique_ptr<transactions::Service> transactionsService;
  std::unique_ptr<transactions::Handler> transactionsHandler;
  std::unique_ptr<budgets::Service> budgetsService;
  std::unique_ptr<budgets::Handler> budgetsHandler;
  std::unique_ptr<reports::Service> reportsService;
  std::unique_ptr<reports::Handler> reportsHandler;
  std::unique_ptr<pdfium::Pool> pdfPool;
  std::unique_ptr<imports::Service> importsService;
  std::unique_ptr<imports::Handler> importsHandler;
  std::unique_ptr<imports::PDFService> pdfImportService;
  std::unique_ptr<imports::PDFHandler> pdfImportHandler;
  std::shared_ptr<platform::IPRateLimiter> signinLimiter;
  std::unique_ptr<jobs::Manager> jobManager;
  // Desktop mode: the settings file and the passphrase lock in memory.
  std::unique_ptr<desktopsettings::Store> desktopStore;
  std::shared_ptr<desktopsettings::Lockstate> lockstate;
  std::shared_ptr<desktopsettings::Sender> desktopSender;  // the mail sender of desktop mode
  std::unique_ptr<simplefin::Service> simplefinService;
  std::unique_ptr<simplefin::Handler> simplefinHandler;
  std::shared_ptr<auth::Service> authService;
  std::unique_ptr<auth::Handler> authHandler;
  std::unique_ptr<feedback::Service> feedbackService;
  std::unique_ptr<feedback::Handler> feedbackHandler;
  std::shared_ptr<feedback::crash::Reporter> crashReporter;
  std::unique_ptr<users::Handler> usersHandler;
  std::unique_ptr<notifications::Service> notificationsService;
  std::unique_ptr<notifications::Handler> notificationsHandler;
  std::unique_ptr<receipts::Service> receiptsService;
  std::unique_ptr<receipts::Handler> receiptsHandler;
  std::unique_ptr<reset::Service> resetService;
  std::unique_ptr<export_::Service> exportService;
  std::unique_ptr<export_::Handler> exportHandler;
  // Passes once at start (then hourly in server mode); also runs the security sweep.
  std::unique_ptr<notifications::Runner> notificationsRunner;
  // Desktop mode: one more pass of the runner on the start-up context, for the
  // unlock of the passphrase lock to start in a task of its own.
  std::function<void()> unlockPass;
  // Desktop mode: the unlock passes in flight, and the lock's routes and middleware.
  std::unique_ptr<BackgroundTasks> unlockTasks;
  std::unique_ptr<desktopsettings::Handler> desktopHandler;
  // Desktop mode: the phone link (also the session check's PhonePairings).
  std::shared_ptr<phonelink::Service> phoneService;
  std::unique_ptr<phonelink::Handler> phoneHandler;
  std::unique_ptr<jobs::Handler> jobsHandler;
  platform::Router router;

  // Releases what assembly opened, each step once: first the running jobs
  // are cancelled and waited for (they may be using the database and the
  // PDFium pool), then the closers run from the last registered to the
  // first. A closer that fails is logged and the others still run.
  void close() noexcept;
  // Registers the release step of `part`; the closers run in reverse order of registration.
  void addCloser(std::string part, std::function<void()> fn) { closers_.emplace_back(std::move(part), std::move(fn)); }

 private:
  std::vector<std::pair<std::string, std::function<void()>>> closers_;
};

// The request-body limits of the configuration, by path family.
BodyLimits BodyLimitsOf(const config::Config& cfg);
// The HTTP server settings of the configuration.
HTTPSettings HTTPSettingsOf(const config::Config& cfg);

// Builds the application. On failure the closers registered so far run and
// the error (platform::Error) is thrown.
std::unique_ptr<Application> buildApp(const platform::Context& ctx, std::shared_ptr<const config::Config> cfg,
                                      const platform::Logger& logger, const BuildOptions& opts = {});

}  // namespace zorv::api
