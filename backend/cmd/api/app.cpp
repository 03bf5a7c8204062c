#include "cmd/api/app.hpp"

#include <exception>
#include <filesystem>

#include "cmd/api/routes.hpp"
#include "db/core/joined.hpp"
#include "db/core/tx.hpp"
#include "db/engine/engine.hpp"
#include "internal/feedback/crash/fatal.hpp"
#include "internal/platform/http/identity.hpp"
#include "internal/platform/mail/mail.hpp"
#include "internal/platform/http/middleware.hpp"
#include "migrations/fs.hpp"
#include "migrations_sqlite/fs.hpp"
#include "webui/static.hpp"

namespace zorv::api {

namespace {

// Hands a fault that happened outside any request (a background task, a job)
// to the process-wide internal-error hook; a failing hook is swallowed, so
// reporting can never end the task's thread abnormally.
void ReportFault(const platform::Error& err) noexcept {
  try {
    if (platform::OnInternalError) platform::OnInternalError(nullptr, err, std::nullopt);
  } catch (...) {
  }
}

// Runs work of the transactions service and of one other package's
// repository (made by `newRepo`) in one database transaction: both are built
// over it for the call.
template <class Repo, class NewRepo>
auto WithTransactions(Application& a, NewRepo newRepo) {
  return [&a, newRepo](const platform::Context& c, const std::function<void(transactions::Service&, Repo&)>& fn) {
    db::InTx(*a.database, c, [&](db::Tx& tx) {
      db::Joined joined(tx);
      transactions::Service txns(transactions::NewRepository(joined), *a.accountsService, *a.envelopesService,
                                 a.assignmentRulesService.get());
      std::unique_ptr<Repo> repo = newRepo(joined);
      fn(txns, *repo);
    });
  };
}

// The bank-sync credential codec's key: the passphrase lock's.
class LockKeys final : public simplefin::KeySource {
 public:
  explicit LockKeys(std::shared_ptr<const desktopsettings::Lockstate> state) : state_(std::move(state)) {}
  std::optional<std::string> Key() const override { return state_->Key(); }

 private:
  std::shared_ptr<const desktopsettings::Lockstate> state_;
};

// The user-id accessor of the jobs handler: the signed-in user of the request.
std::optional<platform::Uuid> SignedInUser(const platform::Request& r) {
  if (const platform::Identity* who = platform::IdentityOf(r)) return who->ID;
  return std::nullopt;
}

}  // namespace

BodyLimits BodyLimitsOf(const config::Config& cfg) {
  return {cfg.Hardening.BodyLimitAPI, cfg.Hardening.BodyLimitIcon, cfg.Hardening.BodyLimitUpload,
          cfg.Hardening.BodyLimitBookImport};
}

HTTPSettings HTTPSettingsOf(const config::Config& cfg) {
  HTTPSettings hs;
  hs.bind = cfg.Hardening.Bind;
  hs.read_timeout = cfg.Hardening.HTTPReadTimeout;
  hs.write_timeout = cfg.Hardening.HTTPWriteTimeout;
  hs.answer_time_limit = cfg.Hardening.HTTPAnswerTimeLimit;
  hs.spool_limit = cfg.Hardening.HTTPSpoolLimit;
  hs.idle_timeout = cfg.Hardening.HTTPIdleTimeout;
  hs.body_limits = BodyLimitsOf(cfg);
  if (!cfg.Desktop()) hs.trusted_proxies = cfg.Hardening.TrustedProxies;
  return hs;
}

void BackgroundTasks::Go(std::string name, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  ++running_;
  try {
    threads_.emplace_back([this, name = std::move(name), fn = std::move(fn)] {
      try {
        fn();
      } catch (...) {
        platform::Error err = platform::Error::FromCurrent(std::current_exception()).Wrap(name);
        try {
          platform::DefaultLogger().Error("background task failed",
                                          {platform::StrAttr("error", platform::SafeErr(err))});
        } catch (...) {
        }
        ReportFault(err);
      }
      std::lock_guard l(mu_);
      --running_;
      cv_.notify_all();
    });
  } catch (...) {
    // No thread, so nothing will ever count the task down: shutdown would
    // wait for it forever.
    --running_;
    throw;
  }
}

void BackgroundTasks::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return running_ == 0; });
  std::vector<std::jthread> done;
  done.swap(threads_);
  lock.unlock();
  done.clear();  // joins threads that have returned
}

void Application::close() noexcept {
  auto log_failure = [](std::string_view part) {
    try {
      platform::DefaultLogger().Error("release failed", {platform::StrAttr("part", part),
                                                         platform::StrAttr("error", platform::SafeErr(std::current_exception()))});
    } catch (...) {
    }
  };
  if (jobManager) {
    try {
      jobManager->Shutdown();
    } catch (...) {
      log_failure("jobs");
    }
  }
  while (!closers_.empty()) {
    auto [part, fn] = std::move(closers_.back());
    closers_.pop_back();
    try {
      fn();
    } catch (...) {
      log_failure(part);
    }
  }
}

std::unique_ptr<Application> buildApp(const platform::Context& ctx, std::shared_ptr<const config::Config> cfg,
                                      const platform::Logger& logger, const BuildOptions& opts) {
  auto app = std::make_unique<Application>();
  Application& a = *app;
  const bool desktop = cfg->Desktop();
  auto closed = [hook = opts.on_closed](std::string_view part) {
    if (hook) hook(part);
  };
  try {
    // Database: the configured engine's, migrated, then opened.
    db::DatabaseSettings dbs;
    dbs.engine = std::string(config::Name(cfg->DBEngine));
    dbs.database_url = cfg->DatabaseURL;
    dbs.sqlite_path = cfg->SQLitePath;
    dbs.pg_scripts = migrations::FS();
    dbs.sqlite_scripts = migrations_sqlite::FS();
    dbs.call_timeout = opts.database_call_timeout;
    a.database = db::OpenDatabase(ctx, dbs);
    a.addCloser("database", [database = a.database.get(), closed] {
      database->Close();
      closed("database");
    });
    auto health_check = [database = a.database](const platform::Context& c) { database->Ping(c); };

    // The writes a page may send again after a lost answer, done once: each
    // waits on nothing outside the database while its transaction is open.
    a.retriedWrites = std::make_unique<retried::Writes>(*a.database, std::vector<std::string>{
        "POST /api/accounts/{accountID}/transactions",
        "PUT /api/transactions/{id}",
        "DELETE /api/transactions/{id}",
        "PUT /api/transactions/{id}/envelope-splits",
        "POST /api/transactions/assign-envelope",
        "POST /api/transactions/allocations/assign-envelope",
        "POST /api/transactions/merge",
        "POST /api/transactions/transfer",
        "POST /api/envelopes/{id}/stuff-from-income",
        "POST /api/envelopes/{id}/zero-from-income",
        "POST /api/envelope-transfers",
        "POST /api/accounts/{accountID}/reconciliations",
        "POST /api/reconciliations/{id}/finish",
        "POST /api/imports/{id}/commit",
        "POST /api/receipts",
        "POST /api/transactions/{id}/receipt/images",
        "DELETE /api/receipts/{id}/images/{position}",
    });

    // Domains: each one's repository of the engine, its service and its handler.
    a.accountsService = std::make_unique<accounts::Service>(accounts::NewRepository(*a.database));
    a.accountsHandler = std::make_unique<accounts::Handler>(*a.accountsService);
    a.envelopesService =
        std::make_unique<envelopes::Service>(envelopes::NewRepository(*a.database), *a.accountsService);
    a.envelopesHandler = std::make_unique<envelopes::Handler>(*a.envelopesService);
    a.assignmentRulesService = std::make_unique<assignmentrules::Service>(assignmentrules::NewRepository(*a.database));
    a.assignmentRulesHandler = std::make_unique<assignmentrules::Handler>(*a.assignmentRulesService);
    a.reconciliationService =
        std::make_unique<reconciliation::Service>(reconciliation::NewRepository(*a.database), *a.accountsService);
    a.reconciliationHandler = std::make_unique<reconciliation::Handler>(
        *a.reconciliationService, opts.clock ? opts.clock : [] { return platform::Timestamp::Now(); });
    a.transactionsService = std::make_unique<transactions::Service>(
        transactions::NewRepository(*a.database), *a.accountsService, *a.envelopesService,
        a.assignmentRulesService.get());
    a.transactionsHandler = std::make_unique<transactions::Handler>(*a.transactionsService);
    a.budgetsService = std::make_unique<budgets::Service>(budgets::NewRepository(*a.database), *a.envelopesService,
                                                          &platform::Date::Today);
    a.budgetsHandler = std::make_unique<budgets::Handler>(*a.budgetsService);
    a.reportsService = std::make_unique<reports::Service>(reports::NewRepository(*a.database), *a.envelopesService);
    a.reportsHandler = std::make_unique<reports::Handler>(*a.reportsService);
    a.receiptsService = std::make_unique<receipts::Service>(
        receipts::NewRepository(*a.database), *a.transactionsService, *a.accountsService, *a.envelopesService,
        WithTransactions<receipts::Repository>(a, [](db::Database& d) { return receipts::NewRepository(d); }));
    a.receiptsHandler = std::make_unique<receipts::Handler>(*a.receiptsService);

    // PDF engines: the PDFium pool.
    try {
      pdfium::PoolOptions po;
      po.min_idle = 1;
      po.max_idle = 1;
      po.max_total = 2;
      a.pdfPool = pdfium::Pool::Open(po);
    } catch (...) {
      platform::RethrowWrapped("init pdfium");
    }
    a.addCloser("pdfium pool", [pool = a.pdfPool.get(), closed] {
      pool->Close();
      closed("pdfium pool");
    });

    // Statement import, after the pool it reads PDFs with.
    a.importsService = std::make_unique<imports::Service>(imports::NewRepository(*a.database), *a.accountsService,
                                                          *a.envelopesService, *a.transactionsService,
                                                          a.assignmentRulesService.get());
    a.importsHandler = std::make_unique<imports::Handler>(*a.importsService);
    {
      std::shared_ptr<const llm::Client> model;
      if (cfg->LLMEnabled) model = std::make_shared<const llm::Client>(cfg->LLMAPIKey, cfg->LLMModel, opts.llm);
      a.pdfImportService = std::make_unique<imports::PDFService>(imports::NewPDFProfileStore(*a.database),
                                                                 *a.accountsService, *a.pdfPool, std::move(model));
      // New accounts from a PDF section open at the statement's balance.
      a.pdfImportService->UseImports(
          *a.importsService, [tx = a.transactionsService.get()](const platform::Context& c, platform::Uuid book,
                                                                platform::Uuid account, const std::string& date,
                                                                int64_t cents, const std::string& source) {
            tx->SetInitialBalanceFrom(c, book, account, date, cents, source);
          });
      a.pdfImportHandler = std::make_unique<imports::PDFHandler>(*a.pdfImportService);
    }

    // Sign-in limiter: one for every route that signs someone in.
    platform::IPRateLimiter::Options lo;
    lo.ctx = ctx;
    if (opts.clock) lo.now = [clock = opts.clock] { return clock().TimePoint(); };
    a.signinLimiter = platform::NewSignInRateLimiter(lo);

    // Jobs: the manager; a fault inside a job reaches the internal-error hook.
    jobs::Manager::Options jo;
    jo.on_fault = ReportFault;
    a.jobManager = std::make_unique<jobs::Manager>(jo);

    // Desktop settings: the file beside the database and the lock in memory.
    if (desktop) {
      a.desktopStore = std::make_unique<desktopsettings::Store>(
          opts.desktop_dir.empty() ? desktopsettings::ResolveDir(cfg->SQLitePath) : opts.desktop_dir, logger);
      a.lockstate = std::make_shared<desktopsettings::Lockstate>();
      a.desktopSender = std::make_shared<desktopsettings::Sender>(
          *a.desktopStore, *a.lockstate, desktopsettings::SMTPTransport({}, opts.desktop_smtp_port));
      logger.Info("desktop settings", {platform::StrAttr("file", std::string(desktopsettings::kFileName))});
    }

    // Bank sync: its credential codec by mode (on the desktop, the lock's key).
    {
      std::shared_ptr<const simplefin::SecretCodec> codec;
      if (desktop) {
        codec = std::make_shared<simplefin::LockCodec>(std::make_shared<LockKeys>(a.lockstate));
      } else {
        codec = std::make_shared<simplefin::EnvCodec>(
            platform::NewEnvCodec(cfg->Hardening.AppSecretKey, cfg->Hardening.AppSecretKeyPrevious));
      }
      a.simplefinService = std::make_unique<simplefin::Service>(
          simplefin::NewRepository(*a.database), std::move(codec),
          std::make_shared<const simplefin::Client>(cfg->SimplefinAllowPrivate, opts.simplefin), *a.accountsService,
          *a.transactionsService,
          WithTransactions<simplefin::Repository>(a, [](db::Database& d) { return simplefin::NewRepository(d); }),
          *a.jobManager, !desktop, opts.clock);
      a.simplefinHandler = std::make_unique<simplefin::Handler>(*a.simplefinService);
      a.accountsService->SetAccountRemovedHook(
          [svc = a.simplefinService.get()](const platform::Context& c, platform::Uuid book, platform::Uuid account) {
            svc->OnAccountRemoved(c, book, account);
          });
    }

    // Authentication: its store and service; in desktop mode the single
    // local user is made or adopted before anything is served.
    {
      std::shared_ptr<const platform::Sender> mailer;
      if (!desktop) {
        mailer = std::make_shared<platform::Mailer>(cfg->SMTPHost, cfg->SMTPPort, cfg->SMTPUsername, cfg->SMTPPassword,
                                                    cfg->SMTPFrom, opts.smtp);
      } else {
        mailer = a.desktopSender;
      }
      auth::Hooks hooks;
      hooks.OnBookCreated = [svc = a.envelopesService.get()](const platform::Context& c, db::Tx& tx,
                                                             const platform::Uuid& book) {
        svc->EnsureSystemEnvelopes(c, tx, book);
      };
      a.resetService = std::make_unique<reset::Service>(reset::NewRepository(*a.database));
      hooks.DeleteBook = [svc = a.resetService.get()](const platform::Context& c, const platform::Uuid& book,
                                                      const platform::Uuid& household) {
        svc->DeleteBook(c, book, household);
      };
      a.exportService = std::make_unique<export_::Service>(
          *a.database, *a.accountsService, *a.transactionsService, *a.envelopesService, *a.reconciliationService,
          *a.importsService, *a.pdfImportService, *a.budgetsService, *a.assignmentRulesService);
      a.exportService->SetReceipts(a.receiptsService.get());
      a.exportService->SetSimplefin(a.simplefinService.get());
      hooks.RestoreBook = [svc = a.exportService.get()](const platform::Context& c, const platform::Uuid& book,
                                                        const platform::Uuid& user, const platform::TextSpan& document,
                                                        const export_::Progress& progress) {
        svc->RestoreFromJSON(c, book, user, document, progress);
      };
      a.authService = auth::Service::NewService(ctx, auth::NewRepository(*a.database), cfg, std::move(hooks),
                                                mailer, opts.oidc);
      // Reminders are mailed through the same sender.
      a.notificationsService = std::make_unique<notifications::Service>(notifications::NewRepository(*a.database),
                                                                        std::move(mailer), opts.clock, opts.local_date);
      a.authService->SetVersion(std::string(version));
      if (desktop) {
        try {
          auth::User local = a.authService->EnsureDesktopUser(ctx);
          logger.Info("desktop mode: running as single local user", {platform::StrAttr("user_id", local.ID.String())});
        } catch (...) {
          platform::RethrowWrapped("desktop mode");
        }
      }
      a.authHandler = auth::NewHandler(a.authService, *a.jobManager, cfg->SessionCookieSecure, cfg->AppMode,
                                       a.signinLimiter->AsMiddleware());
    }

    // Feedback and crash reports: the install row and the service, the
    // reporter switched by the administrators' answer, then the fatal-crash
    // trace an earlier run left and this run's crash output.
    {
      a.feedbackService =
          std::make_unique<feedback::Service>(feedback::NewRepository(*a.database), cfg->Feedback, desktop);
      try {
        a.feedbackService->EnsureInstall(ctx);
      } catch (...) {
        platform::RethrowWrapped("feedback install settings");
      }
      if (auto ring = platform::ProcessLogRing()) a.feedbackService->SetLogSource([ring] { return ring->Excerpt(); });
      a.feedbackHandler = std::make_unique<feedback::Handler>(*a.feedbackService);
      platform::Uuid install;
      try {
        install = a.feedbackService->InstallID(ctx);
      } catch (...) {
        platform::RethrowWrapped("feedback install id");
      }
      // An empty trace path (tests) keeps neither a trace nor a disk queue.
      const std::string& trace = cfg->Feedback.CrashOutputPath;
      a.crashReporter = std::make_shared<feedback::crash::Reporter>(
          cfg->Feedback.DSNServer,
          feedback::crash::Env{std::string(version), std::string(config::Name(cfg->AppMode)), install.String()},
          trace.empty() ? std::string() : feedback::crash::PrepareQueueDir(trace),
          [svc = a.feedbackService.get()](const platform::Context& c, const std::string& id, const std::string& body) {
            svc->KeepServerCrash(c, id, body);
          });
      bool answer = false;
      try {
        answer = a.feedbackService->ServerCrashReporting(ctx);
      } catch (...) {
        platform::RethrowWrapped("feedback crash answer");
      }
      a.crashReporter->SetEnabled(answer);
      a.feedbackService->OnServerAnswer([rep = a.crashReporter](bool on) { rep->SetEnabled(on); });
      platform::OnInternalError = [rep = a.crashReporter](const platform::Request* r, const platform::Error& err,
                                                          const std::optional<std::string>& stack) {
        rep->OnInternalError(r, err, stack);
      };
      a.addCloser("crash reporter", [] { platform::OnInternalError = nullptr; });
      if (!trace.empty()) {
        a.crashReporter->ReportFatal(ctx, trace, answer);
        try {
          int fd = feedback::crash::OpenTraceForAppend(trace);
          if (opts.crash_output) {
            opts.crash_output(fd);
          } else {
            feedback::crash::InstallFatalHandlers(fd);
          }
        } catch (...) {
          logger.Warn("fatal crashes will not be kept for reporting",
                      {platform::StrAttr("error", platform::SafeErr(std::current_exception()))});
        }
      }
    }

    // The automatic reconciliation after an import reads the book's setting;
    // it runs in the commit's database transaction.
    a.importsService->UseReconciliation(
        imports::ReconcilerOf(*a.reconciliationService),
        [auth = a.authService.get()](const platform::Context& c, const platform::Uuid& household,
                                     const platform::Uuid& book) {
          return auth->BookAutoReconcile(c, household, book);
        },
        imports::OneTransactionOn(*a.database, *a.envelopesService, a.assignmentRulesService.get()));

    // What a server that ended mid-way left behind: a book whose restore
    // did not finish goes, with its content, a book without its system
    // envelopes (made before they came in one transaction with it) is given
    // them, and a bank-sync run still "running" is finished as failed. A failure here is logged and the
    // server starts all the same (the next start tries again).
    auto recover = [&](std::string_view done, std::string_view failed, std::string_view counted,
                       const std::function<int64_t()>& step) {
      try {
        if (const int64_t n = step(); n > 0) logger.Warn(done, {platform::IntAttr(std::string(counted), n)});
      } catch (...) {
        logger.Error(failed, {platform::StrAttr("error", platform::SafeErr(std::current_exception()))});
      }
    };
    recover("unfinished books removed", "remove unfinished books", "books",
            [&] { return a.authService->RemoveUnfinishedRestores(ctx); });
    recover("books given their system envelopes", "give books their system envelopes", "books",
            [&] { return a.envelopesService->RepairSystemEnvelopes(ctx); });
    if (a.simplefinService) {
      recover("interrupted sync runs marked failed", "mark interrupted sync runs failed", "runs",
              [&] { return a.simplefinService->FailInterruptedRuns(ctx); });
    }

    // Notifications: the routes, and the runner whose passes also run the security sweep.
    a.notificationsHandler = std::make_unique<notifications::Handler>(*a.notificationsService);
    a.notificationsRunner = std::make_unique<notifications::Runner>(*a.notificationsService, logger, ReportFault);
    a.notificationsRunner->Also("security sweep", [svc = a.authService, logger](const platform::Context& c) {
      auth::SweepCounts n = svc->SweepExpired(c);
      if (n.Sessions + n.Remembered + n.SigninAttempts > 0) {
        logger.Info("security sweep", {platform::IntAttr("sessions", n.Sessions),
                                       platform::IntAttr("remembered", n.Remembered),
                                       platform::IntAttr("signin_attempts", n.SigninAttempts)});
      }
    });
    if (desktop) a.unlockPass = [runner = a.notificationsRunner.get(), ctx] { runner->Run(ctx); };

    // The passphrase lock: its routes and middleware; a key change re-seals
    // the bank credentials under their lock; each unlock starts a pass.
    if (desktop) {
      // Unlock attempts from every loopback address count as one client's.
      auto unlockKey = [](const platform::Request& r) { return desktopsettings::UnlockClientKey(platform::clientIP(r)); };
      a.unlockTasks = std::make_unique<BackgroundTasks>();
      a.addCloser("unlock passes", [tasks = a.unlockTasks.get()] { tasks->Wait(); });
      a.desktopHandler = std::make_unique<desktopsettings::Handler>(*a.desktopStore, *a.lockstate, *a.desktopSender,
                                                                    a.signinLimiter->AsMiddleware(unlockKey), logger);
      a.desktopHandler->OnRekey([svc = a.simplefinService.get()](const platform::Context& c, const std::string& from,
                                                                 const std::string& to) { svc->Rekey(c, from, to); });
      a.desktopHandler->GuardKeySwitch(a.simplefinService->CredentialLock());
      a.desktopHandler->OnUnlock([&a, done = opts.on_unlock_pass] {
        a.unlockTasks->Go("unlock pass", [&a, done] {
          a.unlockPass();
          if (done) done();
        });
      });
      if (opts.desktop_step) {
        a.desktopHandler->SetStepHook(opts.desktop_step);
        a.simplefinService->SetRekeyProbe([hook = opts.desktop_step] { hook("credential re-sealed"); });
      }
    }

    // The phone link: its listener (stopped before anything it serves is
    // released) and service, which tells the session check whether a phone
    // still has its pairing.
    if (desktop) {
      phonelink::Listener::Options lo;
      lo.server = httpServerOptions(HTTPSettingsOf(*cfg), "0");
      phonelink::Config pc;
      pc.Repo = phonelink::NewRepository(*a.database);
      pc.Sessions = a.authService.get();
      pc.Listener = std::make_shared<phonelink::Listener>(cfg->PhoneLinkAddr, logger, std::move(lo));
      pc.IdentityDir = std::filesystem::path(a.desktopStore->Path()).parent_path().string();
      pc.Logger = logger;
      pc.Hostname = opts.phone_hostname;
      if (!cfg->PhoneLinkAddresses.empty()) pc.Addresses = [list = cfg->PhoneLinkAddresses] { return list; };
      pc.Now = opts.clock;
      a.phoneService = std::make_shared<phonelink::Service>(std::move(pc));
      // The service holds the route tree, whose session check holds the
      // service through the authentication service: letting go of the tree
      // here ends that cycle.
      a.addCloser("phone listener", [svc = a.phoneService.get()] {
        svc->Stop(platform::Context::Background());
        svc->SetRouter(nullptr);
      });
      a.authService->UsePhonePairings(a.phoneService);
      a.phoneHandler = std::make_unique<phonelink::Handler>(*a.phoneService);
    }

    // The backup document's route; the book's name and setting come from the
    // authentication service.
    a.exportHandler = std::make_unique<export_::Handler>(
        *a.exportService,
        [auth = a.authService.get()](const platform::Context& c, platform::Uuid household, platform::Uuid book) {
          return auth->BookName(c, household, book);
        },
        [auth = a.authService.get()](const platform::Context& c, platform::Uuid household, platform::Uuid book) {
          return auth->BookAutoReconcile(c, household, book);
        });

    // User administration over the authentication service.
    a.usersHandler = users::NewHandler(users::NewService(a.authService), desktop);

    // The jobs handler with the user-id accessor; a book import's job that
    // ended before a restart is told by the book it restored.
    a.jobsHandler = std::make_unique<jobs::Handler>(
        *a.jobManager, SignedInUser,
        [auth = a.authHandler.get()](const platform::Request& r, const platform::Uuid& user, const platform::Uuid& id) {
          return auth->ForgottenImportJob(r, user, id);
        });

    // Routes: the route tree and the web interface.
    RouteTreeDeps d;
    d.logger = logger;
    d.desktop = desktop;
    if (!desktop) d.trusted_proxies = platform::TrustedProxies(cfg->Hardening.TrustedProxies);
    d.serve_over_tls = cfg->Hardening.ServeOverTLS;
    d.hsts_include_subdomains = cfg->Hardening.HSTSIncludeSubdomains;
    d.report_origin = cfg->Feedback.Origin();
    d.body_limits = BodyLimitsOf(*cfg);
    d.port = cfg->Port;
    d.rate_limit_per_minute = cfg->Hardening.RateLimitPerMinute;
    d.rate_limit_burst = cfg->Hardening.RateLimitBurst;
    d.health_check = health_check;
    d.signin_limiter = a.signinLimiter;
    d.require_session = a.authService->RequireSession();
    d.mounts.auth = [&a](platform::Router& r) { a.authHandler->Mount(r); };
    d.mounts.security = [&a](platform::Router& r) { a.authHandler->MountSecurity(r); };
    d.mounts.books = [&a](platform::Router& r) { a.authHandler->MountBooks(r); };
    d.mounts.users = [&a](platform::Router& r) { a.usersHandler->Mount(r); };
    d.dev_routes = cfg->DevRoutes;
    d.mounts.feedback = [&a](platform::Router& r) { a.feedbackHandler->Mount(r); };
    d.mounts.dev_routes = [](platform::Router& r) { feedback::MountDevRoutes(r); };
    d.mounts.accounts = [&a](platform::Router& r) { a.accountsHandler->Mount(r); };
    // The handlers of those writes.
    auto once = [&a](platform::Router& r) { return r.With(a.retriedWrites->Once()); };
    d.mounts.envelopes = [&a, once](platform::Router& r) {
      platform::Router g = once(r);
      a.envelopesHandler->Mount(g);
    };
    d.mounts.reports = [&a](platform::Router& r) { a.reportsHandler->Mount(r); };
    d.mounts.budgets = [&a](platform::Router& r) { a.budgetsHandler->Mount(r); };
    d.mounts.imports = [&a, once](platform::Router& r) {
      platform::Router g = once(r);
      a.importsHandler->Mount(g);
      a.pdfImportHandler->Mount(r);
    };
    d.mounts.reconciliation = [&a, once](platform::Router& r) {
      platform::Router g = once(r);
      a.reconciliationHandler->Mount(g);
    };
    d.mounts.jobs = [&a, extra = opts.extra_routes](platform::Router& r) {
      a.jobsHandler->Mount(r);
      if (extra) extra(r);
    };
    d.mounts.assignment_rules = [&a](platform::Router& r) { a.assignmentRulesHandler->Mount(r); };
    d.mounts.transactions = [&a, once](platform::Router& r) {
      platform::Router g = once(r);
      a.transactionsHandler->Mount(g);
    };
    d.mounts.notifications = [&a](platform::Router& r) { a.notificationsHandler->Mount(r); };
    d.mounts.simplefin = [&a](platform::Router& r) { a.simplefinHandler->Mount(r); };
    d.mounts.receipts = [&a, once](platform::Router& r) {
      platform::Router g = once(r);
      a.receiptsHandler->Mount(g);
    };
    d.mounts.settings_export = [&a](platform::Router& r) { a.exportHandler->Mount(r); };
    if (desktop) {
      d.desktop_lock = a.desktopHandler->LockMiddleware();
      d.mounts.desktop_settings = [&a](platform::Router& r) { a.desktopHandler->Mount(r); };
      d.mounts.pairing = [&a](platform::Router& r, platform::Middleware limit) {
        a.phoneHandler->MountPairing(r, std::move(limit));
      };
      d.mounts.phone_desktop = [&a](platform::Router& r) { a.phoneHandler->MountDesktop(r); };
      d.mounts.phone = [&a](platform::Router& r) { a.phoneHandler->MountPhone(r); };
    }
    d.mount_static = [](platform::Router& r) { return webui::MountStatic(r); };
    a.router = NewRouteTree(d);
    // A phone's request runs the same chain and handlers as a local one.
    if (a.phoneService) a.phoneService->SetRouter(a.router.AsHandler());
    return app;
  } catch (...) {
    app->close();
    throw platform::Error::FromCurrent(std::current_exception());
  }
}

}  // namespace zorv::api
