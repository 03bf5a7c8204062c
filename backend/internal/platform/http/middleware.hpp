#pragma once
// The middleware of the request chain, in the order start-up applies them:
// RequestID, ClientIP, Recover, RequestLogger, SecurityHeaders, BodyLimitFunc,
// (desktop mode) DesktopGuard and the passphrase lock; then, on the /api tree,
// CompressJSON, RefuseCrossSite and RequireJSONBody.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/http/http.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/platform/net/net.hpp"

namespace zorv::platform {

// ---------------------------------------------------------------------------
// Request identifier

// Takes "X-Request-Id" when it holds 1 to 64 bytes, else makes "<prefix>-r<n>".
Handler RequestID(Handler next);
// The process's identifier prefix: 8 hexadecimal digits, or "req".
const std::string& RequestIDPrefix();
// The request's id and route for a log record. An id this process made and
// the pattern of the route that matched are its own texts, written as they
// are; an id the client sent and the path of an unmatched request are
// scrubbed like any text from outside.
Attr RequestIDLogAttr(const Request& r);
Attr RouteLogAttr(const Request& r);

// ---------------------------------------------------------------------------
// Client address

class TrustedProxies {
 public:
  TrustedProxies() = default;
  explicit TrustedProxies(std::vector<IPPrefix> prefixes) : prefixes_(std::move(prefixes)) {}
  // "10.0.0.0/8", "::1/128", or a plain address; throws std::invalid_argument.
  static TrustedProxies Parse(const std::vector<std::string>& cidrs);

  // An IPv4 address in IPv6 form counts as IPv4; families never cross; an
  // address with a zone matches nothing; text that is no address is false.
  [[nodiscard]] bool Contains(std::string_view addr) const;
  [[nodiscard]] bool Empty() const { return prefixes_.empty(); }

 private:
  std::vector<IPPrefix> prefixes_;
};

// Resolves the client address (X-Forwarded-For counts only from trusted
// peers), writes it to remote_addr and client_ip, and records the peer trust.
// The warning for X-Forwarded-For from an untrusted peer is logged once per
// peer; the set of warned peers is bounded (it starts over when full).
// `logger` null: the process default.
Middleware ClientIP(TrustedProxies trusted, std::optional<Logger> logger = std::nullopt);

// ---------------------------------------------------------------------------
// Faults

// Catches whatever a handler throws: logs "internal error" (panic=true),
// calls OnInternalError with the stack taken where the exception was thrown,
// answers the fixed 500 body (not when "Connection" is exactly "Upgrade").
// When the answer's status line has already gone out, it throws
// AbortHandler instead (AbortStartedAnswer), for the server to end the
// answer cut. The server goes on serving. AbortHandler alone passes through
// unchanged. A failure WriteUnavailable answers is answered so, unreported
// (among them the end of a request whose client left: one "client left"
// record).
Handler Recover(Handler next);

// ---------------------------------------------------------------------------
// Request log

// One "request" record per request that returns from its handler, or that
// fails after its status line went out: method, route, status, bytes,
// duration_ms, request_id, and cut=true with sent= for an answer that
// ended before its end. Written once the answer has ended. None for a
// request whose client left before its answer (LogClientLeft wrote its
// record).
Middleware RequestLogger(std::optional<Logger> logger = std::nullopt);

// ---------------------------------------------------------------------------
// Security headers

std::string ContentSecurityPolicyWith(std::string_view report_origin);
Middleware SecurityHeaders(bool serve_over_tls, bool hsts_include_subdomains, std::string_view report_origin);

// ---------------------------------------------------------------------------
// Body limit

using BodyLimitFor = std::function<std::int64_t(const Request&)>;
// Caps the body at limitFor(r) bytes; a read past it fails, and then an
// answer of 400 or above becomes 413 {"error":"request body larger than <n>","code":"body_too_large"}.
Middleware BodyLimitFunc(BodyLimitFor limit_for);
// Whether `e` is (or wraps) the failure of a read past the body limit.
bool IsBodyTooLarge(const std::exception& e);
// "1 MB", "1536 KB", "1000 bytes" (largest unit that divides exactly; 1 KB = 1024).
std::string FormatBytes(std::int64_t n);

// ---------------------------------------------------------------------------
// Compression

// Sends a JSON answer of 1 KB or more (or one streamed: flushed before its
// end) gzip-compressed to a client whose Accept-Encoding takes gzip, with
// "Vary: Accept-Encoding" whether or not it does; shorter answers, other
// types, answers with a coding, tag or range of their own and answers held
// whole (HoldWhole) go as they are. Each piece is compressed on the handler's
// thread as it is written and handed on at once: the stage holds at most the
// first kilobyte, and never waits for the client.
Handler CompressJSON(Handler next);

// ---------------------------------------------------------------------------
// Cross-site requests

// Refuses, with 403 {"error":"cross-origin request refused"}, a request
// that may change something (any method but GET, HEAD and OPTIONS) that a
// browser sent for another origin: "Sec-Fetch-Site" is cross-site, or
// same-site with an "Origin" other than the server's own; without
// "Sec-Fetch-Site" (older browsers; plain http to a host that is not local)
// an "Origin" other than the server's own. "Sec-Fetch-Site" same-origin or
// none passes. The server's own origin is that of BaseURL (the scheme and
// host a trusted proxy forwards, else those of the connection and its Host
// header). Requests with neither header (curl, scripts, native apps) pass,
// and so do those of the phone listener, which carry no cookie to misuse.
Handler RefuseCrossSite(Handler next);

// Refuses, with 415 {"error":"request body must be JSON (Content-Type:
// application/json)"}, a request whose body is not declared as JSON: a
// request that carries a body needs the Content-Type application/json
// (parameters such as charset allowed). Requests without a body pass, and so
// do those of the phone listener. A browser cannot send such a body to
// another origin without asking first, which this server never grants.
Handler RequireJSONBody(Handler next);

// ---------------------------------------------------------------------------
// Desktop mode

// Answers only requests whose Host is localhost or a loopback address with
// the port the connection reached (`port` when the request does not tell),
// and refuses state-changing requests whose Origin is present and not
// the installation's own (http://localhost:<port> or a loopback address with
// the port). Requests of the phone listener (IsViaPhone) pass: that listener
// checks its peers itself. Refusals are 403 with an error body.
Middleware DesktopGuard(std::string port);

}  // namespace zorv::platform
