#include "cmd/api/routes.hpp"

#include <algorithm>
#include <atomic>
#include <boost/describe.hpp>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "internal/platform/core/error.hpp"
#include "internal/platform/http/json_body.hpp"
#include "internal/platform/values/json.hpp"

namespace zorv::api {

namespace {

struct HealthOK {
  std::string status;
};
BOOST_DESCRIBE_STRUCT(HealthOK, (), (status))

std::chrono::milliseconds Millis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

}  // namespace

platform::BodyLimitFor bodyLimitFor(BodyLimits l) {
  return [l](const platform::Request& r) -> std::int64_t {
    const std::string& p = r.path;
    if (p == "/api/books/import") return l.book_import;
    if (p.ends_with("/icon/upload")) return l.icon;
    if (p == "/api/receipts") return l.upload;
    if (p.ends_with("/receipt/images") || p.starts_with("/api/imports/") || p.starts_with("/api/accounts/import/") ||
        p.find("/imports/") != std::string::npos || p.starts_with("/api/pdf-import-profiles") ||
        p.starts_with("/api/csv-import-profiles")) {
      return l.upload;
    }
    return l.api;
  };
}

std::unique_ptr<platform::HTTPServer> newHTTPServer(const HTTPSettings& s, const std::string& port,
                                                    const platform::Router& router,
                                                    const std::function<void(platform::HTTPServerOptions&)>& adjust) {
  auto o = httpServerOptions(s, port, [router](const platform::Request& r) { return router.IsQuick(r); });
  o.body_gate = [router](const platform::Request& r) { return router.AdmitBody(r); };
  if (adjust) adjust(o);
  return std::make_unique<platform::HTTPServer>(std::move(o), router.AsHandler());
}

std::unique_ptr<platform::HTTPServer> newHTTPServer(const HTTPSettings& s, const std::string& port,
                                                    platform::Handler handler,
                                                    std::function<bool(const platform::Request&)> also_quick) {
  return std::make_unique<platform::HTTPServer>(httpServerOptions(s, port, std::move(also_quick)), std::move(handler));
}

platform::HTTPServerOptions httpServerOptions(const HTTPSettings& s, const std::string& port,
                                              std::function<bool(const platform::Request&)> also_quick) {
  platform::HTTPServerOptions o;
  o.bind = s.bind;
  o.port = port;
  o.header_timeout = std::chrono::seconds(5);
  o.read_timeout = Millis(s.read_timeout);
  o.write_timeout = Millis(s.write_timeout);
  o.answer_time_limit = Millis(s.answer_time_limit);
  o.spool_limit = s.spool_limit;
  o.idle_timeout = Millis(s.idle_timeout);
  o.trusted_proxies = s.trusted_proxies;
  auto limit = bodyLimitFor(s.body_limits);
  o.body_cap = [limit](const platform::Request& r) { return limit(r); };
  // A book's backup waits on disk while it is restored: its size follows
  // the book's (its pictures above all), not the memory at hand.
  o.body_to_file = [](const platform::Request& r) { return r.path == "/api/books/import"; };
  // Room for at least two bodies of the largest limit held in memory at once.
  const BodyLimits& l = s.body_limits;
  o.body_memory_budget = std::max({o.body_memory_budget, 2 * l.api, 2 * l.icon, 2 * l.upload});
  // Bodies no session vouches for (those of the public routes, which take
  // the API limit) share 32 MB, or room for two API bodies when that is
  // more, and an eighth of the budget at most.
  o.unproven_body_budget = std::min(o.body_memory_budget / 8, std::max(o.unproven_body_budget, 2 * l.api));
  // The web interface's files come from memory: they keep their own threads
  // so that requests waiting on a stalled database cannot hold them up.
  o.quick = [also_quick = std::move(also_quick)](const platform::Request& r) {
    const std::string& p = r.path;
    if (p != "/healthz" && p != "/api" && !p.starts_with("/api/")) return true;
    return also_quick && also_quick(r);
  };
  o.client_left = [](const platform::Request& r) { platform::LogClientLeft(r); };
  o.error_log = s.error_log;
  if (!o.error_log) {
    o.error_log = [](std::string_view message, std::string_view error) {
      platform::DefaultLogger().Error(message, {platform::StrAttr("error", error)});
    };
    o.warn_log = [](std::string_view message, std::string_view error) {
      platform::DefaultLogger().Warn(message, {platform::StrAttr("error", error)});
    };
  }
  return o;
}

namespace {

// One check at a time, its result shared by every probe that waits for it
// and reused while fresh. While probes keep coming, a thread of its own keeps
// the result fresh; a probe that finds a check in flight is answered by the
// last result until the check passes its deadline, and 503 after that.
class HealthProbe {
 public:
  using Clock = std::chrono::steady_clock;

  HealthProbe(std::function<void(const platform::Context&)> check, HealthProbeOptions o)
      : check_(std::move(check)), o_(o) {}
  ~HealthProbe() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    done_.notify_all();
    if (keeper_.joinable()) keeper_.join();
  }

  // A probe now can be answered without waiting (on the I/O thread).
  bool Answerable() {
    std::lock_guard lock(mu_);
    return checked_ && (Clock::now() - checked_at_ < o_.fresh_for || running_);
  }

  // With `may_wait` false (on the server's I/O thread), the last result
  // answers even when it has just gone stale, or 503 once a check in flight
  // has passed its deadline.
  bool Healthy(bool may_wait) {
    std::unique_lock lock(mu_);
    auto now = Clock::now();
    Probed(now);
    if (checked_ && now - checked_at_ < o_.fresh_for) return healthy_;
    if (!may_wait && checked_) return healthy_ && !(running_ && now - started_ >= o_.deadline);
    if (running_) {
      // Share the check in flight, waiting no longer than a check may take.
      auto round = round_;
      if (done_.wait_until(lock, now + o_.deadline, [&] { return round_ != round; })) return healthy_;
      return false;
    }
    return Check(lock);
  }

 private:
  // Runs a check; `lock` is held on entry and on return.
  bool Check(std::unique_lock<std::mutex>& lock) {
    running_ = true;
    started_ = Clock::now();
    lock.unlock();
    bool ok = true;
    try {
      // A context of its own: the check serves every waiting probe, so the
      // hang-up of the client that started it must not end it.
      check_(platform::Context::Background().WithTimeout(o_.deadline));
    } catch (...) {
      ok = false;
    }
    lock.lock();
    running_ = false;
    checked_ = true;
    healthy_ = ok;
    checked_at_ = Clock::now();
    ++round_;
    done_.notify_all();
    return ok;
  }

  // Under mu_: a probe came; the keeper runs while they do.
  void Probed(Clock::time_point now) {
    if (o_.keep_fresh.count() <= 0) return;
    probed_at_ = now;
    wake_.notify_all();
    if (!keeper_.joinable()) {
      try {
        keeper_ = std::thread([this] { Keep(); });
      } catch (...) {
        // Without a keeper, probes check for themselves.
      }
    }
  }

  void Keep() {
    std::unique_lock lock(mu_);
    const auto every = std::max<Clock::duration>(o_.fresh_for / 2, std::chrono::milliseconds(100));
    while (!stopping_) {
      auto now = Clock::now();
      if (now - probed_at_ >= o_.keep_fresh) {
        wake_.wait(lock);  // until a probe comes again (or the end)
        continue;
      }
      if (running_) {
        done_.wait(lock);  // a probe's own check
      } else if (!checked_ || now - checked_at_ >= every) {
        Check(lock);
      } else {
        wake_.wait_until(lock, checked_at_ + every);
      }
    }
  }

  std::function<void(const platform::Context&)> check_;
  HealthProbeOptions o_;
  std::mutex mu_;
  std::condition_variable done_;
  std::condition_variable wake_;
  bool running_ = false;
  bool checked_ = false;
  bool healthy_ = false;
  bool stopping_ = false;
  Clock::time_point checked_at_;
  Clock::time_point started_;
  Clock::time_point probed_at_;
  std::uint64_t round_ = 0;
  std::thread keeper_;
};

platform::Handler HealthHandlerFor(std::shared_ptr<HealthProbe> probe) {
  return [probe](platform::ResponseWriter& w, platform::Request& r) {
    if (!probe->Healthy(!r.quick)) return platform::WriteError(w, 503, "database unreachable");
    platform::WriteJSON(w, 200, HealthOK{"ok"});
  };
}

}  // namespace

platform::Handler HealthHandler(std::function<void(const platform::Context&)> check, HealthProbeOptions options) {
  return HealthHandlerFor(std::make_shared<HealthProbe>(std::move(check), options));
}

namespace {

// `check` run for a look ahead rather than for the request itself: the
// request is marked as the browser's background work, so that checking a
// session does not count as its use (the request proper does that).
platform::Middleware AsBackgroundCheck(platform::Middleware check) {
  return [check](platform::Handler next) -> platform::Handler {
    return [inner = check(std::move(next))](platform::ResponseWriter& w, platform::Request& r) {
      r.headers.Set("X-Background", "1");
      inner(w, r);
    };
  };
}

}  // namespace

platform::Router NewRouteTree(const RouteTreeDeps& d) {
  if (!d.health_check) throw std::invalid_argument("route tree: no health check");
  if (!d.require_session) throw std::invalid_argument("route tree: no session check");
  if (d.desktop && d.mounts.pairing && !d.signin_limiter) {
    throw std::invalid_argument("route tree: no sign-in limiter for the pairing route");
  }
  const Mounts& m = d.mounts;
  auto apply = [](const Mount& mount, platform::Router& r) {
    if (mount) mount(r);
  };

  platform::Router root;
  root.Use(platform::RequestID);
  root.Use(platform::ClientIP(d.desktop ? platform::TrustedProxies() : d.trusted_proxies, d.logger));
  root.Use(platform::Recover);
  root.Use(platform::RequestLogger(d.logger));
  root.Use(platform::SecurityHeaders(d.serve_over_tls, d.hsts_include_subdomains, d.report_origin));
  root.Use(platform::BodyLimitFunc(bodyLimitFor(d.body_limits)));
  if (d.desktop) {
    root.Use(platform::DesktopGuard(d.port));
    if (d.desktop_lock) root.Use(d.desktop_lock);
  }

  // While the probe can answer without waiting, it is answered on the I/O thread.
  auto probe = std::make_shared<HealthProbe>(d.health_check, d.health);
  root.Get("/healthz", HealthHandlerFor(probe));
  root.Quick([probe](const platform::Request& r) { return r.path == "/healthz" && probe->Answerable(); });

  root.Route("/api", [&](platform::Router& api) {
    api.Use(platform::CompressJSON);
    // Before the limiter: a request a browser forged for another site costs
    // its user no token.
    api.Use(platform::RefuseCrossSite);
    api.Use(platform::RequireJSONBody);
    if (!d.desktop) {
      api.Use(platform::NewGeneralRateLimiter(d.rate_limit_per_minute, d.rate_limit_burst)->AsMiddleware());
    }
    apply(m.auth, api);
    if (d.desktop && m.pairing) m.pairing(api, d.signin_limiter->AsMiddleware());
    api.Group([&](platform::Router& g) {
      g.Use(d.require_session);
      // A large body is read only for a request whose session holds: a
      // client without one cannot make the server hold its uploads.
      g.CheckBeforeBody(AsBackgroundCheck(d.require_session));
      for (const Mount* mount : {&m.books, &m.security, &m.users, &m.accounts, &m.envelopes, &m.assignment_rules,
                                 &m.transactions, &m.receipts, &m.imports, &m.simplefin, &m.reconciliation, &m.reports,
                                 &m.budgets, &m.settings_export, &m.jobs, &m.notifications, &m.feedback}) {
        apply(*mount, g);
      }
      if (d.dev_routes) apply(m.dev_routes, g);
      if (d.desktop) {
        apply(m.desktop_settings, g);
        apply(m.phone_desktop, g);
        apply(m.phone, g);
      }
    });
  });

  if (d.mount_static) {
    bool mounted = false;
    try {
      mounted = d.mount_static(root);
    } catch (...) {
      platform::RethrowWrapped("mount static frontend");
    }
    if (mounted) (d.logger ? *d.logger : platform::DefaultLogger()).Info("serving embedded frontend build");
  }
  return root;
}

}  // namespace zorv::api
