#include "cmd/api/app.hpp"

#include <exception>

#include "cmd/api/routes.hpp"
#include "db/core/dbtx.hpp"
#include "db/engine/engine.hpp"
#include "internal/jobs/handler.hpp"
#include "internal/jobs/jobs.hpp"
#include "internal/pdfium/pool.hpp"
#include "internal/platform/http/middleware.hpp"
#include "internal/platform/ratelimit/ratelimit.hpp"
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

}  // namespace

BodyLimits BodyLimitsOf(const config::Config& cfg) {
  return {cfg.Hardening.BodyLimitAPI, cfg.Hardening.BodyLimitIcon, cfg.Hardening.BodyLimitUpload,
          cfg.Hardening.BodyLimitBookImport};
}

void BackgroundTasks::Go(std::string name, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  ++running_;
  threads_.emplace_back([this, name = std::move(name), fn = std::move(fn)] {
    try {
      fn();
    } catch (...) {
      platform::Error err = platform::Error::FromCurrent(std::current_exception()).Wrap(name);
      try {
        platform::DefaultLogger().Error("background task failed", {platform::StrAttr("error", platform::SafeErr(err))});
      } catch (...) {
      }
      ReportFault(err);
    }
    std::lock_guard l(mu_);
    --running_;
    cv_.notify_all();
  });
}

void BackgroundTasks::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return running_ == 0; });
  std::vector<std::jthread> done;
  done.swap(threads_);
  lock.unlock();
  done.clear();  // joins threads that have returned
}

void Application::close() {
  while (!closers_.empty()) {
    auto fn = std::move(closers_.back());
    closers_.pop_back();
    fn();
  }
  parts.clear();
}

namespace {

// The session check of the /api group: the identity of the request or 401.
platform::Middleware RequireSession(IdentityFn identity) {
  return [identity = std::move(identity)](platform::Handler next) -> platform::Handler {
    return [identity, next = std::move(next)](platform::ResponseWriter& w, platform::Request& r) {
      if (!identity || !identity(r)) return platform::WriteError(w, 401, "not authenticated");
      next(w, r);
    };
  };
}

}  // namespace

std::unique_ptr<Application> buildApp(const platform::Context& ctx, std::shared_ptr<const config::Config> cfg,
                                      const platform::Logger& logger, const BuildOptions& opts) {
  auto app = std::make_unique<Application>();
  const bool desktop = cfg->Desktop();
  try {
    // 1. The database of the configured engine, migrated, then opened.
    db::DatabaseSettings dbs;
    dbs.engine = std::string(config::Name(cfg->DBEngine));
    dbs.database_url = cfg->DatabaseURL;
    dbs.sqlite_path = cfg->SQLitePath;
    dbs.pg_scripts = migrations::FS();
    dbs.sqlite_scripts = migrations_sqlite::FS();
    std::shared_ptr<db::Database> database = db::OpenDatabase(ctx, dbs);
    app->addCloser([database, closed = opts.on_closed] {
      database->Close();
      if (closed) closed("database");
    });
    app->parts.push_back(database);
    auto health_check = [database](const platform::Context& c) { database->Ping(c); };

    // 4. The PDFium engine pool.
    std::shared_ptr<pdfium::Pool> pdf_pool;
    try {
      pdfium::PoolOptions po;
      po.min_idle = 1;
      po.max_idle = 1;
      po.max_total = 2;
      pdf_pool = pdfium::Pool::Open(po);
    } catch (...) {
      platform::RethrowWrapped("init pdfium");
    }
    app->addCloser([pdf_pool, closed = opts.on_closed] {
      pdf_pool->Close();
      if (closed) closed("pdfium pool");
    });
    app->parts.push_back(pdf_pool);

    // 9. One sign-in limiter for every route that signs someone in.
    platform::IPRateLimiter::Options lo;
    lo.ctx = ctx;
    auto signin_limiter = platform::NewSignInRateLimiter(lo);
    app->parts.push_back(signin_limiter);

    // 15. The job manager; a fault inside a job reaches the internal-error hook.
    jobs::Manager::Options jo;
    jo.on_fault = ReportFault;
    auto job_manager = std::make_shared<jobs::Manager>(jo);
    app->parts.push_back(job_manager);

    // 27. The jobs handler with the user-id accessor.
    auto jobs_handler = std::make_shared<jobs::Handler>(*job_manager, opts.identity);
    app->parts.push_back(jobs_handler);

    // 29. The route tree and the web interface.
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
    d.signin_limiter = signin_limiter;
    d.require_session = RequireSession(opts.identity);
    d.dev_routes = cfg->DevRoutes;
    d.mounts.jobs = [jobs_handler, extra = opts.extra_routes](platform::Router& r) {
      jobs_handler->Mount(r);
      if (extra) extra(r);
    };
    d.mount_static = [](platform::Router& r) { return webui::MountStatic(r); };
    app->router = NewRouteTree(d);
    return app;
  } catch (...) {
    app->close();
    throw platform::Error::FromCurrent(std::current_exception());
  }
}

}  // namespace zorv::api
