#pragma once
// The root route tree: the global middleware chain, the health probe, the
// /api tree with its cross-site and JSON checks, its limiters and its
// session-guarded group, and the fallback.
// Every domain registers its routes through one mount slot below; the slots
// are applied in a fixed order so that precedence never depends on assembly.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/http/httpserver.hpp"
#include "internal/platform/http/http.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/platform/http/middleware.hpp"
#include "internal/platform/ratelimit/ratelimit.hpp"
#include "internal/platform/http/router.hpp"

namespace zorv::api {

struct BodyLimits {
  std::int64_t api = 1 << 20;
  std::int64_t icon = 2 << 20;
  std::int64_t upload = 25 << 20;
  std::int64_t book_import = 1024ll << 30;
};

// The limit of a request by its raw path (first match decides):
// "/api/books/import" book import; ".../icon/upload" icon; "/api/receipts",
// ".../receipt/images", "/api/imports/...", "/api/accounts/import/...", any
// "/imports/", "/api/pdf-import-profiles...", "/api/csv-import-profiles..."
// upload; everything else the API limit.
platform::BodyLimitFor bodyLimitFor(BodyLimits limits);

// The HTTP server settings of the configuration.
struct HTTPSettings {
  std::string bind = "0.0.0.0";
  std::chrono::nanoseconds read_timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(60);
  // How long one answer may take in all, however its client keeps taking it.
  std::chrono::nanoseconds answer_time_limit = std::chrono::hours(1);
  // The bytes of answers waiting in temporary files for their clients, in
  // all (a quarter of it for one household or client address).
  std::int64_t spool_limit = 4ll << 30;
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(120);
  BodyLimits body_limits;
  // Peers held to no share of the connection cap (TRUSTED_PROXIES in server
  // mode; none in desktop mode).
  std::vector<platform::IPPrefix> trusted_proxies;
  // Failures the server cannot answer itself; default: the process logger.
  std::function<void(std::string_view, std::string_view)> error_log;
};

// A server for `handler` on bind:port, configured but not listening. The
// server reads no more of a body than the limit of its path, and holds no
// more body bytes in memory at once than twice the largest limit of a body
// held there (256 MB at least); a book import's body waits on disk instead.
// Files of the web interface (every path outside /api and /healthz), and the
// requests for which `also_quick` holds, are answered on the server's I/O
// threads.
std::unique_ptr<platform::HTTPServer> newHTTPServer(const HTTPSettings& settings, const std::string& port,
                                                    platform::Handler handler,
                                                    std::function<bool(const platform::Request&)> also_quick = {});
// The settings of such a server, for a server of its own (the phone listener).
platform::HTTPServerOptions httpServerOptions(const HTTPSettings& settings, const std::string& port,
                                              std::function<bool(const platform::Request&)> also_quick = {});
// The same for a route tree, whose quick requests (Router::Quick: the health
// probe while its result is fresh) are answered on the I/O threads too, and
// whose checks before the body (Router::CheckBeforeBody: the session check)
// decide whether a large body is read at all.
//
// Bodies that no session check admitted share a small part of the body
// memory (32 MB by default); a request to a route that needs a session and
// has none is answered without its body being read.
// `adjust`, when given, changes the settings before the server is made.
std::unique_ptr<platform::HTTPServer> newHTTPServer(
    const HTTPSettings& settings, const std::string& port, const platform::Router& router,
    const std::function<void(platform::HTTPServerOptions&)>& adjust = {});

using Mount = std::function<void(platform::Router&)>;

// The registrations of the domains, in the order they are applied. Empty
// slots are skipped; the desktop-only slots are used in desktop mode only.
struct Mounts {
  Mount auth;  // public /auth routes (the handler groups its sign-in routes behind its limiter)
  // Desktop mode: POST /phone/pair, given the sign-in limiter's middleware.
  std::function<void(platform::Router&, platform::Middleware signin)> pairing;
  // Inside the session group:
  Mount books;
  Mount security;
  Mount users;
  Mount accounts;
  Mount envelopes;
  Mount assignment_rules;
  Mount transactions;
  Mount receipts;
  Mount imports;
  Mount simplefin;
  Mount reconciliation;
  Mount reports;
  Mount budgets;
  Mount settings_export;
  Mount jobs;
  Mount notifications;
  Mount feedback;
  Mount dev_routes;        // only with RouteTreeDeps::dev_routes
  Mount desktop_settings;  // desktop mode only
  Mount phone_desktop;     // desktop mode only: /phones
  Mount phone;             // desktop mode only: POST /phone/unpair
};

// How the health probe runs its check. The probe is public and not rate
// limited, so it never costs more than one check at a time: concurrent
// probes share the check in flight, and a result is reused while fresh.
struct HealthProbeOptions {
  // The check's own deadline; a probe waits no longer than this for an answer.
  std::chrono::milliseconds deadline{2000};
  // How long a result answers later probes without a new check.
  std::chrono::milliseconds fresh_for{1000};
  // For this long after a probe, a thread of the probe's own checks again
  // whenever the result is half-way to stale, so that the probes that follow
  // are answered on the I/O thread rather than waiting for a handler thread
  // (all of which may be waiting on the database). 0: checks only for probes.
  std::chrono::milliseconds keep_fresh{std::chrono::minutes(2)};
};

struct RouteTreeDeps {
  std::optional<platform::Logger> logger;  // default: the process logger
  bool desktop = false;
  platform::TrustedProxies trusted_proxies;  // server mode only; desktop mode trusts none
  bool serve_over_tls = false;
  bool hsts_include_subdomains = false;
  std::string report_origin;
  BodyLimits body_limits;
  std::string port;  // the listening port (desktop mode checks Host and Origin against it)
  int rate_limit_per_minute = 300;
  int rate_limit_burst = 60;
  // Throws when the database cannot be reached.
  std::function<void(const platform::Context&)> health_check;
  HealthProbeOptions health;
  std::shared_ptr<platform::IPRateLimiter> signin_limiter;  // desktop mode: guards /phone/pair
  platform::Middleware require_session;
  platform::Middleware desktop_lock;  // desktop mode; may be empty until the lock exists
  Mounts mounts;
  // Installs the web interface as the not-found handler; returns whether it did.
  std::function<bool(platform::Router&)> mount_static;
  // The developer routes are mounted (DevRoutes of the configuration).
  bool dev_routes = false;
};

// GET /healthz: 200 {"status":"ok"}, or 503 {"error":"database unreachable"}
// when the check throws or does not answer within its deadline.
platform::Handler HealthHandler(std::function<void(const platform::Context&)> check, HealthProbeOptions options = {});

// Builds the tree. Throws platform::Error "mount static frontend: ..." when
// the fallback fails, std::invalid_argument when a required part is missing.
platform::Router NewRouteTree(const RouteTreeDeps& deps);

}  // namespace zorv::api
