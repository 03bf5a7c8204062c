/*
 * Wraps HTTP handlers in layers that identify, limit, refuse, log and repair requests. Each layer
 * takes the next handler and returns one that either calls it or answers in its place. What a
 * layer learns travels forward on the Request: the request ID, the client address, whether the
 * peer is a trusted proxy. Failures travel back as exceptions, through RequestLogger, which
 * rethrows them, to Recover, which turns them into an answer. Where a layer must watch or change
 * the answer or the body, it passes on a wrapping ResponseWriter or BodyReader that lives beside
 * the original.
 */
#include "internal/platform/http/middleware.hpp"

#include <cxxabi.h>
#include <openssl/rand.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <unordered_set>
#include <vector>

#include "internal/platform/core/stack.hpp"
#include "internal/platform/http/router.hpp"
#include "internal/platform/scrub/scrub.hpp"

namespace zorv::platform {

namespace {

// ---------------------------------------------------------------------------
// Addresses

// An IPv4 address carried in IPv6 form written as plain IPv4; IPv6 compressed
// and lower case, with its zone.
std::string Canonical(const IPAddress& a) {
  // The zone is set again from the original after unmapping, so the text keeps it whatever Unmap
  // does with it.
  IPAddress c = a.Unmap();
  c.zone = a.zone;
  return c.String();
}

// The result is a view into the caller's text and must not outlive it. The set of space characters
// is fixed, so the locale plays no part.
std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The host of "host:port" / "[host]:port"; nullopt when the text does not split.
std::optional<std::string_view> SplitHost(std::string_view s) {
  // Bracketed form: "[::1]:8080" has its bracket end at 4, giving the host "::1" and the port
  // "8080". "[::1]" alone does not split, since a colon must follow the bracket.
  if (!s.empty() && s.front() == '[') {
    auto end = s.find(']');
    if (end == std::string_view::npos || end + 1 >= s.size() || s[end + 1] != ':') return std::nullopt;
    std::string_view host = s.substr(1, end - 1);
    std::string_view port = s.substr(end + 2);
    if (host.find_first_of("[]") != std::string_view::npos || port.find_first_of("[]") != std::string_view::npos) {
      return std::nullopt;
    }
    return host;
  }
  // Without brackets just one colon is allowed. For "::1" the last colon is at 1 and the host
  // before it would be ":", which itself holds a colon, so a bare IPv6 address is not mistaken for
  // host and port.
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = s.substr(0, colon);
  if (host.find(':') != std::string_view::npos || host.find_first_of("[]") != std::string_view::npos) {
    return std::nullopt;
  }
  if (s.substr(colon + 1).find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return host;
}

// Falls back to the text without its outer brackets when there is no port to split off, so
// "[::1]:8080", "[::1]" and "::1" all give "::1". The result need not be an address; callers parse
// it.
std::string HostOnly(std::string_view s) {
  s = TrimSpace(s);
  if (auto h = SplitHost(s)) return std::string(*h);
  while (!s.empty() && s.front() == '[') s.remove_prefix(1);
  while (!s.empty() && s.back() == ']') s.remove_suffix(1);
  return std::string(s);
}

// An address with a zone matches no prefix. The others are unmapped first, so an IPv4 address in
// IPv6 form is tested against the IPv4 prefixes.
bool ContainsParsed(const std::vector<IPPrefix>& prefixes, const IPAddress& p) {
  if (!p.zone.empty()) return false;
  const IPAddress a = p.Unmap();
  return std::any_of(prefixes.begin(), prefixes.end(), [&](const IPPrefix& n) { return n.Contains(a); });
}

// ---------------------------------------------------------------------------
// Writers

// Records the status and the body bytes for the request log.
class StatusRecorder : public ResponseWriter {
 public:
  explicit StatusRecorder(ResponseWriter& inner) : inner_(inner) {}
  Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override {
    // The first status is the one recorded, though later calls are still passed on to the inner
    // writer.
    if (status_ == 0) status_ = status;
    inner_.WriteHeader(status);
  }
  void Write(std::string_view data) override {
    Count(data);
    inner_.Write(data);
  }
  void WriteLasting(std::string_view data) override {
    Count(data);
    inner_.WriteLasting(data);
  }
  void WriteHeld(std::string_view data, std::shared_ptr<const void> keep) override {
    Count(data);
    inner_.WriteHeld(data, std::move(keep));
  }
  void Flush() override { inner_.Flush(); }
  [[nodiscard]] int Status() const override { return inner_.Status(); }
  [[nodiscard]] std::uint64_t BytesWritten() const override { return inner_.BytesWritten(); }
  [[nodiscard]] bool HeadersSent() const override { return inner_.HeadersSent(); }
  bool Discard() override {
    // The record is cleared only when the inner writer really took the answer back; the answer
    // that replaces it is then counted from zero.
    if (!inner_.Discard()) return false;
    status_ = 0;
    bytes_ = 0;
    return true;
  }
  ResponseWriter* Unwrap() override { return &inner_; }

  [[nodiscard]] int RecordedStatus() const { return status_; }
  [[nodiscard]] std::uint64_t RecordedBytes() const { return bytes_; }

 private:
  void Count(std::string_view data) {
    // Body bytes written before any status imply 200.
    if (status_ == 0) status_ = 200;
    bytes_ += data.size();
  }
  ResponseWriter& inner_;
  int status_ = 0;
  std::uint64_t bytes_ = 0;
};

// Lets at most remaining_ bytes of the inner body through, whichever of the three ways it is read.
// Passing the limit both throws and sets exceeded_, the flag LimitAwareWriter reads, so the 413
// comes out even when a handler catches the exception and answers another error.
class CappedBody : public BodyReader {
 public:
  CappedBody(std::shared_ptr<BodyReader> inner, std::int64_t limit, std::shared_ptr<std::atomic<bool>> exceeded)
      : inner_(std::move(inner)), remaining_(limit), exceeded_(std::move(exceeded)) {}

  std::size_t Read(char* buf, std::size_t n) override {
    if (n == 0) return 0;
    // A body of exactly the limit is allowed, so one more byte is asked for before failing. With a
    // limit of 10 and a buffer of 8, the reads give 8, then 2, and the third probes: end of body
    // returns 0, an eleventh byte throws. That byte is not handed to the caller.
    if (remaining_ <= 0) {
      // At the limit: the body must end here.
      char probe;
      if (Pass(&probe, 1) == 0) return 0;
      exceeded_->store(true);
      throw Error(ErrBodyTooLarge);
    }
    // Asking for no more than remaining_ keeps the count from going below zero and the excess out
    // of the caller's buffer.
    std::size_t want = std::min<std::size_t>(n, static_cast<std::size_t>(remaining_));
    std::size_t got = Pass(buf, want);
    remaining_ -= static_cast<std::int64_t>(got);
    return got;
  }

  // Takes the rest in one piece if the inner reader can give it; nullopt is passed on and leaves
  // the count untouched. The size is known only once the text is here, so the limit is checked
  // afterwards and a text too long is dropped by the throw.
  std::optional<std::string> TakeRest() override {
    std::optional<std::string> rest;
    try {
      rest = inner_->TakeRest();
    } catch (const std::exception& e) {
      if (IsBodyTooLarge(e)) exceeded_->store(true);
      throw;
    }
    if (!rest) return rest;
    // Raising a negative count to 0 before the cast matters: cast as it is, it would become a huge
    // unsigned number and let any size pass.
    if (rest->size() > static_cast<std::size_t>(std::max<std::int64_t>(remaining_, 0))) {
      exceeded_->store(true);
      throw Error(ErrBodyTooLarge);
    }
    remaining_ -= static_cast<std::int64_t>(rest->size());
    return rest;
  }

  // As TakeRest, but the limit is checked against the file's size, without reading its content
  // here. Null means the inner reader has no file to give.
  std::unique_ptr<TextInFile> TakeFile() override {
    std::unique_ptr<TextInFile> file = inner_->TakeFile();
    if (!file) return file;
    if (file->Size() > static_cast<std::uint64_t>(std::max<std::int64_t>(remaining_, 0))) {
      exceeded_->store(true);
      throw Error(ErrBodyTooLarge);
    }
    remaining_ -= static_cast<std::int64_t>(file->Size());
    return file;
  }

 private:
  // The inner reader may have a limit of its own. Its "too large" error sets the same flag, so
  // that case is answered with 413 as well.
  std::size_t Pass(char* buf, std::size_t n) {
    try {
      return inner_->Read(buf, n);
    } catch (const std::exception& e) {
      if (IsBodyTooLarge(e)) exceeded_->store(true);
      throw;
    }
  }
  std::shared_ptr<BodyReader> inner_;
  std::int64_t remaining_;
  std::shared_ptr<std::atomic<bool>> exceeded_;
};

// Turns an error answer into 413 once a body read has hit the limit.
class LimitAwareWriter : public ResponseWriter {
 public:
  LimitAwareWriter(ResponseWriter& inner, std::string message, std::shared_ptr<std::atomic<bool>> exceeded)
      : inner_(inner), message_(std::move(message)), exceeded_(std::move(exceeded)) {}
  Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override {
    // Only the first status counts; later calls are ignored and do not reach the inner writer.
    if (started_) return;
    started_ = true;
    // Both conditions are needed: a handler that hit the limit but still answers with success
    // keeps its answer, and an error unrelated to the limit keeps its status.
    if (exceeded_->load() && status >= 400) {
      replaced_ = true;
      // Written straight to inner_, since replaced_ is already set and this writer's own Write
      // would drop the text. The handler's error body that follows is dropped that way.
      WriteErrorCode(inner_, 413, message_, "body_too_large");
      return;
    }
    inner_.WriteHeader(status);
  }
  void Write(std::string_view data) override {
    if (!started_) WriteHeader(200);
    if (replaced_) return;
    inner_.Write(data);
  }
  void WriteLasting(std::string_view data) override {
    if (!started_) WriteHeader(200);
    if (replaced_) return;
    inner_.WriteLasting(data);
  }
  void WriteHeld(std::string_view data, std::shared_ptr<const void> keep) override {
    if (!started_) WriteHeader(200);
    if (replaced_) return;
    inner_.WriteHeld(data, std::move(keep));
  }
  void Flush() override { inner_.Flush(); }
  [[nodiscard]] int Status() const override { return inner_.Status(); }
  [[nodiscard]] std::uint64_t BytesWritten() const override { return inner_.BytesWritten(); }
  [[nodiscard]] bool HeadersSent() const override { return inner_.HeadersSent(); }
  bool Discard() override {
    // After a successful discard a new answer may start. exceeded_ stays set, so an error answer
    // written next still becomes 413.
    if (!inner_.Discard()) return false;
    started_ = false;
    replaced_ = false;
    return true;
  }
  ResponseWriter* Unwrap() override { return &inner_; }

 private:
  ResponseWriter& inner_;
  std::string message_;
  std::shared_ptr<std::atomic<bool>> exceeded_;
  bool replaced_ = false;
  bool started_ = false;
};

// The error that stands for the exception being handled.
Error CurrentFault() {
  // Call this only while an exception is being handled: the bare rethrow below ends the program
  // when there is none. The type is fetched for the last case, where a thrown value that is no
  // std::exception offers nothing but its type name to report.
  std::type_info* type = abi::__cxa_current_exception_type();
  try {
    throw;
  } catch (const Error& e) {
    // Caught first, so an Error is passed on as it is and not converted by FromException.
    return e;
  } catch (const std::exception& e) {
    return Error::FromException(e);
  } catch (...) {
  }
  return Error::Plain("panic: " + (type != nullptr ? DemangledTypeName(*type) : std::string("unknown")), "PanicValue");
}

// Gives two hex digits for each of n random bytes, so 4 bytes make 8 characters. If the random
// source fails, the fixed text "req" is returned and the caller goes on.
std::string RandomHex(int n) {
  std::vector<unsigned char> b(static_cast<std::size_t>(n));
  if (RAND_bytes(b.data(), n) != 1) return "req";
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    // High half first: the byte 0xa7 becomes "a7".
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// Shared by all RequestID handlers of the process and atomic, so two requests handled at once get
// different numbers.
std::atomic<std::uint64_t> g_request_counter{0};

// Accepts the name "localhost" in any case, or a loopback address without a zone. Other names are
// not resolved, so one that points at this machine is still refused.
bool IsLoopbackHost(std::string_view host) {
  if (EqualFoldASCII(host, "localhost")) return true;
  auto p = IPAddress::Parse(host);
  return p && p->zone.empty() && p->IsLoopback();
}

// Host header "h:port" (or "[::1]:port") naming this installation.
bool IsOwnHost(std::string_view host_header, const std::string& port) {
  if (host_header.empty()) return false;
  auto colon = host_header.rfind(':');
  // In a bracketed host the last colon starts a port only right after the closing bracket. In
  // "[::1]" the last colon is at 2 with a colon before it, so there is no port; in "[::1]:8080" it
  // is at 5, after the bracket.
  bool has_port = colon != std::string_view::npos && (host_header.front() != '[' || host_header[colon - 1] == ']');
  std::string_view host = host_header;
  // A Host header without a port means the default port of http.
  std::string_view p = "80";
  if (has_port) {
    host = host_header.substr(0, colon);
    p = host_header.substr(colon + 1);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // Ports are compared as text, so the port given must be written exactly as in the header.
  return p == port && IsLoopbackHost(host);
}

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// "scheme://host[:port]" in lower case and without the scheme's default
// port, so that equal origins compare equal; nullopt for anything else
// ("null", a text with a path).
std::optional<std::string> NormalOrigin(std::string_view origin) {
  auto sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::string scheme = LowerASCII(origin.substr(0, sep));
  std::string host = LowerASCII(origin.substr(sep + 3));
  // Anything after the host, and user information before it, makes the text something other than
  // an origin.
  if (host.empty() || host.find_first_of("/?#@ ") != std::string::npos) return std::nullopt;
  if (scheme == "http" && host.ends_with(":80")) host.resize(host.size() - 3);
  if (scheme == "https" && host.ends_with(":443")) host.resize(host.size() - 4);
  return scheme + "://" + host;
}

// GET, HEAD and OPTIONS: the methods that change nothing.
bool IsSafeMethod(std::string_view method) { return method == "GET" || method == "HEAD" || method == "OPTIONS"; }

// Sent by a browser for another origin (whatever the method).
bool CrossSite(const Request& r) {
  const auto origin = r.headers.Find("Origin");
  // False when Origin is missing or does not normalize. Both sides go through NormalOrigin, so
  // case and a default port make no difference.
  auto own_origin = [&] {
    if (!origin) return false;
    auto given = NormalOrigin(*origin);
    return given && given == NormalOrigin(BaseURL(r));
  };
  // Sec-Fetch-Site is asked first and Origin settles what it leaves open.
  const std::string site = r.headers.Get("Sec-Fetch-Site");
  if (EqualFoldASCII(site, "same-origin") || EqualFoldASCII(site, "none")) return false;
  if (EqualFoldASCII(site, "cross-site")) return true;
  // The same site can still be another origin, such as a sibling subdomain, so Origin has to
  // match; a missing one counts as foreign.
  if (EqualFoldASCII(site, "same-site")) return !own_origin();
  // With no usable Sec-Fetch-Site, only an Origin that is present and differs counts. A client
  // that sends neither header is not treated as cross-site.
  return origin && !own_origin();
}

bool IsJSONMediaType(std::string_view content_type) {
  // Parameters are cut off first, so "application/json; charset=utf-8" passes. Without a semicolon
  // the whole text is compared.
  return EqualFoldASCII(TrimSpace(content_type.substr(0, content_type.find(';'))), "application/json");
}

}  // namespace

// ---------------------------------------------------------------------------

const std::string& RequestIDPrefix() {
  // Drawn once, on the first call, and then the same for the life of the process.
  static const std::string prefix = RandomHex(4);
  return prefix;
}

Attr RequestIDLogAttr(const Request& r) {
  const std::string& prefix = RequestIDPrefix();
  const std::string_view id = r.request_id;
  // The ID is judged by its shape. With the prefix "a1b2c3d4", the ID "a1b2c3d4-r17" passes: 12
  // characters are more than 10, "-r" follows the prefix and the rest is digits. A change to the
  // format in RequestID has to be made here too.
  const bool made = id.size() > prefix.size() + 2 && id.starts_with(prefix) && id.substr(prefix.size(), 2) == "-r" &&
                    std::all_of(id.begin() + static_cast<std::ptrdiff_t>(prefix.size()) + 2, id.end(),
                                [](char c) { return c >= '0' && c <= '9'; });
  return made ? OwnAttr("request_id", id) : StrAttr("request_id", id);
}

Attr RouteLogAttr(const Request& r) {
  // The pattern is used when the request has one; otherwise the path is first reduced by
  // RouteTemplate, so the raw path is not what gets logged.
  if (!r.route_pattern.empty()) return OwnAttr("route", r.route_pattern);
  return StrAttr("route", platform::scrub::RouteTemplate(r.path));
}

Handler RequestID(Handler next) {
  // Called for its effect: the prefix is drawn while the chain is built, not during the first
  // request.
  RequestIDPrefix();
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    auto given = r.headers.Find("X-Request-Id");
    // An ID from the caller is kept as it stands if it has 1 to 64 bytes; an empty or longer one
    // is replaced.
    if (given && !given->empty() && given->size() <= 64) {
      r.request_id = *given;
    } else {
      // fetch_add gives the value before the addition, so the first number is 1.
      r.request_id = RequestIDPrefix() + "-r" + std::to_string(g_request_counter.fetch_add(1) + 1);
    }
    next(w, r);
  };
}

// The first entry that is neither an address nor a prefix throws, so a list is never accepted in
// part.
TrustedProxies TrustedProxies::Parse(const std::vector<std::string>& cidrs) {
  std::vector<IPPrefix> out;
  for (const auto& c : cidrs) {
    std::string_view text = TrimSpace(c);
    auto p = IPPrefix::ParseAddressOrPrefix(text);
    if (!p) throw std::invalid_argument("not an IP address or CIDR: " + std::string(text));
    out.push_back(*p);
  }
  return TrustedProxies(std::move(out));
}

// Text that does not parse as an address is not contained.
bool TrustedProxies::Contains(std::string_view addr) const {
  auto p = IPAddress::Parse(addr);
  return p && ContainsParsed(prefixes_, *p);
}

// Settles who the client is: the peer itself, or, when the peer is a trusted proxy, the nearest
// address in X-Forwarded-For that is not one. The warning state is shared by every handler made
// from the returned middleware.
Middleware ClientIP(TrustedProxies trusted, std::optional<Logger> logger) {
  struct Warned {
    std::mutex mu;
    std::unordered_set<std::string> peers;
  };
  constexpr std::size_t kMaxWarnedPeers = 4096;
  auto warned = std::make_shared<Warned>();
  auto shared_trusted = std::make_shared<const TrustedProxies>(std::move(trusted));
  auto warn = [warned, logger](const std::string& peer) {
    {
      // The lock covers only the set of peers; the warning is logged after it is released, so slow
      // logging does not hold up other requests.
      std::lock_guard lock(warned->mu);
      if (warned->peers.count(peer) != 0) return;
      // The set is emptied when full, which bounds its memory. The price is that a peer warned
      // about before may be warned about again.
      if (warned->peers.size() >= kMaxWarnedPeers) warned->peers.clear();
      warned->peers.insert(peer);
    }
    (logger ? *logger : DefaultLogger()).Warn("ignoring X-Forwarded-For from an address not in TRUSTED_PROXIES");
  };
  return [shared_trusted, warn](Handler next) -> Handler {
    return [shared_trusted, warn, next = std::move(next)](ResponseWriter& w, Request& r) {
      std::string peer = HostOnly(r.remote_addr);
      auto peer_ip = IPAddress::Parse(peer);
      std::string client = peer;
      bool peer_trusted = false;
      // If the peer is no IP address, the header is ignored and the peer's text stands as the
      // client.
      if (peer_ip) {
        peer_trusted = shared_trusted->Contains(peer);
        auto lines = r.headers.Values("X-Forwarded-For");
        if (!lines.empty()) {
          if (!peer_trusted) {
            warn(peer);
          } else {
            // The header may come in several lines, each with several entries; they are joined in
            // order and empty entries skipped. The pieces are views into the header text.
            std::vector<std::string_view> pieces;
            for (const auto& line : lines) {
              std::string_view rest = line;
              for (;;) {
                auto comma = rest.find(',');
                std::string_view piece = TrimSpace(rest.substr(0, comma));
                if (!piece.empty()) pieces.push_back(piece);
                if (comma == std::string_view::npos) break;
                rest.remove_prefix(comma + 1);
              }
            }
            // Walks from the right, since each proxy appends the address it received the request
            // from. With "A, B, P" and P trusted, P is skipped and B becomes the client; A is only
            // what B claimed. If every entry is trusted, the client stays the peer.
            for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
              auto p = IPAddress::Parse(HostOnly(*it));
              // Nothing to the left of an unreadable entry is considered, and the client stays the
              // peer.
              if (!p) break;
              if (!shared_trusted->Contains(Canonical(*p))) {
                client = Canonical(*p);
                break;
              }
            }
          }
        }
      }
      // From here on remote_addr holds the client without a port. Code that needs the address of
      // the connection itself has to run before this layer.
      r.remote_addr = client;
      r.client_ip = client;
      r.peer_trusted = peer_trusted;
      next(w, r);
    };
  };
}

Handler Recover(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    try {
      next(w, r);
    } catch (const AbortHandler&) {
      // Caught ahead of the general case, which would otherwise answer it with a 500.
      throw;  // the handler asked the server to drop the answer
    } catch (...) {
      // Has to be taken inside this catch block, where the exception is still the current one.
      Error cause = CurrentFault();
      // Once something of the answer is out, nothing more can be said to the
      // client, and the server ends the answer cut; before that, the failure
      // is answered alone.
      TakeBackForFailure(w, r, cause, CurrentExceptionStack());
      // Causes that WriteUnavailable answers itself end here, without the internal report and the
      // 500.
      if (WriteUnavailable(w, r, cause)) return;
      detail::ReportInternal(r, cause, CurrentExceptionStack());
      // Such a request is reported, but no error body is written to it.
      if (r.headers.Find("Connection").value_or("") == "Upgrade") return;
      WriteErrorCode(w, 500, "Something went wrong", "internal_error");
    }
  };
}

Middleware RequestLogger(std::optional<Logger> logger) {
  return [logger](Handler next) -> Handler {
    return [logger, next = std::move(next)](ResponseWriter& w, Request& r) {
      // The time of receipt is preferred where it is set, so the duration includes what passed
      // before this layer.
      const auto start =
          r.received_at != std::chrono::steady_clock::time_point{} ? r.received_at : std::chrono::steady_clock::now();
      StatusRecorder rec(w);
      // Written once the answer has ended: an answer cut before its end
      // says so, with the body bytes that reached the client. A handler
      // that fails after its status line went out is recorded too.
      auto record = [&] {
        // Everything is copied into the callback because it may run after this handler has
        // returned, when rec is gone. The record is built after the next handler ran, so the route
        // pattern it found is included.
        rec.WhenAnswered([log = logger ? *logger : DefaultLogger(), start, method = StrAttr("method", r.method),
                          route = RouteLogAttr(r), status = rec.RecordedStatus(), bytes = rec.RecordedBytes(),
                          id = RequestIDLogAttr(r)](const AnswerEnd& end) {
          // Measured when the answer ends, so the time taken to send it counts.
          auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
          std::vector<Attr> attrs{method,
                                  route,
                                  IntAttr("status", end.status != 0 ? end.status : status),
                                  UintAttr("bytes", end.status != 0 ? end.bytes : bytes),
                                  IntAttr("duration_ms", ms.count()),
                                  id};
          if (end.cut) {
            attrs.push_back(BoolAttr("cut", true));
            attrs.push_back(UintAttr("sent", end.sent));
          }
          log.Log(LogLevel::Info, "request", std::span<const Attr>(attrs));
        });
      };
      try {
        next(rec, r);
      } catch (...) {
        // A failure before anything of the answer went out is Recover's to
        // answer (an AbortHandler: no answer, no record). One after its
        // status line went out ends the answer cut (AbortStartedAnswer, as a
        // route's error writer does) and is recorded as any cut answer is.
        if (rec.HeadersSent() && !r.ClientLeft()) record();
        throw;
      }
      // A request whose client left has its "client left" record instead.
      if (r.presence && r.presence->logged) return;
      record();
    };
  };
}

std::string ContentSecurityPolicyWith(std::string_view report_origin) {
  std::string policy =
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
      "font-src 'self'; connect-src 'self'; frame-ancestors 'none'; base-uri 'self'; form-action 'self'";
  // A space, semicolon, comma or quote would end the source or start another directive, so an
  // origin holding one is left out and the policy stays as it is.
  if (report_origin.empty() || report_origin.find_first_of(" ;,'\"") != std::string_view::npos) return policy;
  const std::string_view needle = "connect-src 'self'";
  // The needle must remain word for word in the policy above: if it were not found, replace would
  // throw.
  auto at = policy.find(needle);
  policy.replace(at, needle.size(), "connect-src 'self' " + std::string(report_origin));
  return policy;
}

Middleware SecurityHeaders(bool serve_over_tls, bool hsts_include_subdomains, std::string_view report_origin) {
  // Built once and shared by all requests, so a change of the report origin needs a new
  // middleware.
  auto csp = std::make_shared<const std::string>(ContentSecurityPolicyWith(report_origin));
  std::optional<std::string> hsts;
  // Sent only when serving over TLS; the age is one year in seconds.
  if (serve_over_tls) hsts = std::string("max-age=31536000") + (hsts_include_subdomains ? "; includeSubDomains" : "");
  return [csp, hsts](Handler next) -> Handler {
    return [csp, hsts, next = std::move(next)](ResponseWriter& w, Request& r) {
      // Set before the handler runs, because headers can no longer be added once the answer has
      // started. A handler can still replace them.
      Headers& h = w.Header();
      h.Set("X-Frame-Options", "DENY");
      h.Set("X-Content-Type-Options", "nosniff");
      h.Set("Referrer-Policy", "same-origin");
      h.Set("Permissions-Policy", "camera=(), microphone=(), geolocation=()");
      h.Set("Content-Security-Policy", *csp);
      if (hsts) h.Set("Strict-Transport-Security", *hsts);
      next(w, r);
    };
  };
}

bool IsBodyTooLarge(const std::exception& e) {
  const auto* err = dynamic_cast<const Error*>(&e);
  return err != nullptr && err->Is(ErrBodyTooLarge);
}

// Uses the largest unit that divides the number without a rest, so nothing is rounded: 2097152
// gives "2 MB", while 1536 gives "1536 bytes".
std::string FormatBytes(std::int64_t n) {
  constexpr std::int64_t kKB = 1024, kMB = kKB * 1024, kGB = kMB * 1024;
  if (n >= kGB && n % kGB == 0) return std::to_string(n / kGB) + " GB";
  if (n >= kMB && n % kMB == 0) return std::to_string(n / kMB) + " MB";
  if (n >= kKB && n % kKB == 0) return std::to_string(n / kKB) + " KB";
  return std::to_string(n) + " bytes";
}

Middleware BodyLimitFunc(BodyLimitFor limit_for) {
  return [limit_for](Handler next) -> Handler {
    return [limit_for, next = std::move(next)](ResponseWriter& w, Request& r) {
      std::int64_t n = limit_for(r);
      // A limit of zero or less means no limit from this layer, and a request without a body needs
      // none.
      if (n <= 0 || !r.body) return next(w, r);
      // Shared rather than local, because the capped body stays on the request after this call
      // returns, while the writer beside it does not.
      auto exceeded = std::make_shared<std::atomic<bool>>(false);
      LimitAwareWriter lw(w, "request body larger than " + FormatBytes(n), exceeded);
      r.body = std::make_shared<CappedBody>(std::move(r.body), n, exceeded);
      next(lw, r);
    };
  };
}

Handler RefuseCrossSite(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    // Reading methods pass even from another origin, so handlers that change something must not be
    // reachable by GET.
    if (IsSafeMethod(r.method) || IsViaPhone(r) || !CrossSite(r)) return next(w, r);
    WriteError(w, 403, "cross-origin request refused");
  };
}

Handler RequireJSONBody(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    // Only a request with a body is held to the media type.
    if (!r.body || IsViaPhone(r) || IsJSONMediaType(r.headers.Get("Content-Type"))) return next(w, r);
    WriteError(w, 415, "request body must be JSON (Content-Type: application/json)");
  };
}

Middleware DesktopGuard(std::string port) {
  return [port](Handler next) -> Handler {
    return [port, next = std::move(next)](ResponseWriter& w, Request& r) {
      if (IsViaPhone(r)) return next(w, r);
      // The port the request actually reached (the configured one may be "0").
      std::string own_port = port;
      // Takes what follows the last colon, so a configured "0" is replaced by the port the system
      // chose. Without a colon the configured port is used.
      if (auto colon = r.local_addr.rfind(':'); colon != std::string::npos) own_port = r.local_addr.substr(colon + 1);
      // Checked for every method: a foreign name that resolves to this machine still arrives with
      // its own name in Host and is refused.
      if (!IsOwnHost(r.host, own_port)) return WriteError(w, 403, "request host not allowed");
      if (!IsSafeMethod(r.method)) {
        // A request without Origin passes, as clients other than browsers usually send none.
        if (auto origin = r.headers.Find("Origin")) {
          constexpr std::string_view kScheme = "http://";
          // What follows the scheme has the form of a Host header, so the same check serves.
          // "null" and https origins fail at the scheme.
          bool own =
              origin->starts_with(kScheme) && IsOwnHost(std::string_view(*origin).substr(kScheme.size()), own_port);
          if (!own) return WriteError(w, 403, "cross-origin request refused");
        }
      }
      next(w, r);
    };
  };
}

}  // namespace zorv::platform
