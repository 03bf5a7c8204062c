// Fetching a website's icon: the typed address, the address guard, the HTTP
// client over libcurl, and the icon links of a page.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <re2/re2.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/url.hpp>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "internal/accounts/favicon.hpp"
#include "internal/accounts/socket_guard.hpp"
#include "internal/platform/text/text.hpp"

namespace zorv::accounts {

namespace {

namespace urls = boost::urls;
using Clock = std::chrono::steady_clock;

RE2::Options latin1() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

// The patterns, compiled once.
const RE2& schemePrefixRe() {
  static const RE2 re("^([a-zA-Z][a-zA-Z0-9+.-]*):(.*)$");
  return re;
}
const RE2& portSuffixRe() {
  static const RE2 re("^\\d+(/.*)?$");
  return re;
}
const RE2& linkTagRe() {
  static const RE2 re("(?is)(<link\\b[^>]*>)", latin1());
  return re;
}
const RE2& sizesDimRe() {
  static const RE2 re("(\\d+)\\s*[xX]\\s*\\d+", latin1());
  return re;
}
const RE2& attrRe() {
  static const RE2 re("(?i)([a-z-]+)\\s*=\\s*(?:\"([^\"]*)\"|'([^']*)'|([^\\s\"'>]+))", latin1());
  return re;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string trimmed(std::string_view s) {
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The IPv4 or IPv6 prefixes that are not public.
struct Ranges {
  std::vector<platform::IPPrefix> v4, v6;
  Ranges() {
    for (const char* p : {"0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12",
                          "192.0.0.0/24", "192.0.2.0/24", "192.88.99.0/24", "192.168.0.0/16", "198.18.0.0/15",
                          "198.51.100.0/24", "203.0.113.0/24", "224.0.0.0/4", "240.0.0.0/4"}) {
      v4.push_back(*platform::IPPrefix::Parse(p));
    }
    // ::/96 holds the unspecified and loopback addresses and the old
    // IPv4-compatible form; ::ffff:0:0/96 is unmapped before the test.
    for (const char* p : {"::/96", "::ffff:0:0/96", "64:ff9b::/96", "64:ff9b:1::/48", "100::/64", "2001::/23",
                          "2001:db8::/32", "2002::/16", "fc00::/7", "fe80::/10", "fec0::/10", "ff00::/8"}) {
      v6.push_back(*platform::IPPrefix::Parse(p));
    }
  }
};

}  // namespace

bool isPublicAddress(const platform::IPAddress& address) {
  static const Ranges ranges;
  const platform::IPAddress a = address.Unmap();
  const auto& list = a.is4 ? ranges.v4 : ranges.v6;
  return std::none_of(list.begin(), list.end(), [&](const platform::IPPrefix& p) { return p.Contains(a); });
}

std::string normalizeWebsiteURL(std::string_view typed) {
  std::string text = trimmed(typed);
  if (text.empty()) return {};
  if (text.find("://") == std::string::npos) {
    std::string scheme, rest;
    if (RE2::FullMatch(text, schemePrefixRe(), &scheme, &rest) && !RE2::FullMatch(rest, portSuffixRe())) {
      throw platform::Error(ErrInvalidWebsite);
    }
    text = "https://" + text;
  }
  auto parsed = urls::parse_uri(text);
  if (!parsed) throw platform::Error(ErrInvalidWebsite);
  urls::url u(*parsed);
  const std::string scheme = lower(u.scheme());
  if ((scheme != "http" && scheme != "https") || u.encoded_host().empty()) throw platform::Error(ErrInvalidWebsite);
  u.set_scheme(scheme);
  u.remove_fragment();
  if (u.encoded_path().empty()) u.set_path_absolute(true);
  return std::string(u.buffer());
}

std::vector<iconCandidate> findIconLinks(std::string_view page) {
  std::vector<iconCandidate> out;
  re2::StringPiece input(page.data(), page.size());
  std::string tag;
  while (RE2::FindAndConsume(&input, linkTagRe(), &tag)) {
    std::map<std::string, std::string> attrs;
    re2::StringPiece rest(tag);
    std::string name;
    re2::StringPiece dq, sq, bare;
    while (RE2::FindAndConsume(&rest, attrRe(), &name, &dq, &sq, &bare)) {
      re2::StringPiece value = dq.data() ? dq : sq.data() ? sq : bare;
      attrs[lower(name)] = trimmed(std::string_view(value.data(), value.size()));
    }
    const std::string rel = lower(attrs["rel"]);
    const std::string& href = attrs["href"];
    if (href.empty() || rel.find("icon") == std::string::npos || rel.find("mask-icon") != std::string::npos) continue;
    int score = 10;
    if (rel.find("apple-touch-icon") != std::string::npos) {
      score = 30;
    } else {
      std::string n;
      if (RE2::PartialMatch(attrs["sizes"], sizesDimRe(), &n)) {
        int v = 0;
        auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
        if (ec == std::errc()) score = 10 + std::min(v, 256) / 16;
      }
      if (lower(attrs["type"]).find("svg") != std::string::npos || lower(href).ends_with(".svg")) score = 28;
    }
    out.push_back(iconCandidate{href, score});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const iconCandidate& a, const iconCandidate& b) { return a.score > b.score; });
  return out;
}

// ---------------------------------------------------------------------------
// The HTTP client.

namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(5);
constexpr auto kHeaderTimeout = std::chrono::seconds(8);
constexpr auto kRequestTimeout = std::chrono::seconds(faviconTimeoutSeconds);
constexpr size_t kIdleHandles = 4;
constexpr const char* kUserAgent = "Zorvane/1.0 (+favicon fetch)";

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The state of one exchange (one hop of a request) that curl's callbacks share.
struct Exchange {
  SocketGuard guard;
  const platform::Context* ctx = nullptr;
  Clock::time_point started;
  size_t limit = 0;
  std::string body;
  bool overLimit = false;
  bool headersSeen = false;
  std::string abortReason;
};

size_t onBody(char* data, size_t size, size_t n, void* userp) {
  auto* ex = static_cast<Exchange*>(userp);
  const size_t len = size * n;
  const size_t room = ex->limit + 1 - ex->body.size();
  ex->body.append(data, std::min(len, room));
  if (ex->body.size() > ex->limit) {
    ex->overLimit = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

size_t onHeader(char*, size_t size, size_t n, void* userp) {
  static_cast<Exchange*>(userp)->headersSeen = true;
  return size * n;
}

int onProgress(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(clientp);
  if (ex->ctx->Done()) {
    ex->abortReason = ex->ctx->Cancelled() ? platform::ErrCanceled.message : platform::ErrDeadlineExceeded.message;
    return 1;
  }
  if (!ex->headersSeen && Clock::now() - ex->started > kHeaderTimeout) {
    ex->abortReason = "timeout awaiting response headers";
    return 1;
  }
  return 0;
}

platform::Error clientError(std::string_view url, std::string_view cause) {
  return platform::Error::Plain("Get " + platform::Quote(url) + ": " + std::string(cause), "url.Error");
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

long millisLeft(Clock::time_point deadline) {
  return std::max<long>(1, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
}

}  // namespace

struct FaviconFetcher::Impl {
  AddressCheck admit;
  std::chrono::milliseconds total{};
  std::mutex mu;
  std::vector<CURL*> idle;  // handles kept with their open connections

  ~Impl() {
    for (CURL* h : idle) curl_easy_cleanup(h);
  }

  CURL* take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    CURL* h = curl_easy_init();
    if (h == nullptr) throw platform::Error::Plain("favicon fetch: cannot make an HTTP client handle");
    return h;
  }
  void give(CURL* h) {
    std::lock_guard lock(mu);
    if (idle.size() < kIdleHandles) {
      idle.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }

  // The answer of one exchange; a failure of the client throws in its form.
  struct Answer {
    long status = 0;
    std::string body;
    bool overLimit = false;
    std::string location;  // of a redirect
  };
  Answer exchange(const platform::Context& ctx, const std::string& url, size_t limit, Clock::time_point deadline) {
    if (ctx.Done()) {
      throw clientError(url, ctx.Cancelled() ? platform::ErrCanceled.message : platform::ErrDeadlineExceeded.message);
    }
    CURL* h = take();
    struct Returner {
      Impl* impl;
      CURL* h;
      ~Returner() { impl->give(h); }
    } returner{this, h};
    curl_easy_reset(h);
    Exchange ex;
    ex.guard.admit = &admit;
    ex.ctx = &ctx;
    ex.started = Clock::now();
    ex.limit = limit;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = curl_slist_append(nullptr, "Accept: image/*,text/html;q=0.9,*/*;q=0.5");
    struct ListFree {
      curl_slist* l;
      ~ListFree() { curl_slist_free_all(l); }
    } listFree{headers};

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Never a proxy, whatever the environment says: the guard must see the site itself.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 1L);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &guardedOpenSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &ex.guard);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    const long left = millisLeft(deadline);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     std::min<long>(left, std::chrono::milliseconds(kConnectTimeout).count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, left);

    const CURLcode rc = curl_easy_perform(h);
    Answer a;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.status);
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && ex.overLimit)) {
      std::string cause;
      if (!ex.abortReason.empty()) {
        cause = ex.abortReason;
      } else if (ex.guard.admitted == 0 && ex.guard.refused > 0) {
        cause = "the site resolves to a private address";
      } else {
        cause = errbuf[0] != 0 ? errbuf : curl_easy_strerror(rc);
      }
      throw clientError(url, cause);
    }
    if (isRedirect(a.status)) {
      curl_header* loc = nullptr;
      if (curl_easy_header(h, "Location", 0, CURLH_HEADER, -1, &loc) == CURLHE_OK && loc != nullptr) {
        a.location = loc->value;
      }
    }
    a.body = std::move(ex.body);
    a.overLimit = ex.overLimit;
    return a;
  }

  struct Page {
    std::string body;
    std::string finalURL;
  };
  // One request with its redirects: at most `limit` bytes of the final body,
  // cut there or refused beyond it.
  Page get(const platform::Context& ctx, const std::string& url, size_t limit, bool cut) {
    Clock::time_point deadline = Clock::now() + kRequestTimeout;
    if (auto d = ctx.Deadline()) deadline = std::min(deadline, *d);
    std::string current = url;
    for (int redirects = 0;;) {
      Answer a = exchange(ctx, current, limit, deadline);
      if (isRedirect(a.status) && !a.location.empty()) {
        auto base = urls::parse_uri(current);
        auto ref = urls::parse_uri_reference(a.location);
        if (!base || !ref) throw clientError(current, "failed to parse Location header " + platform::Quote(a.location));
        urls::url next;
        if (!urls::resolve(*base, *ref, next)) {
          throw clientError(current, "failed to parse Location header " + platform::Quote(a.location));
        }
        next.remove_fragment();
        const std::string nextText(next.buffer());
        if (++redirects > 4) throw clientError(nextText, "too many redirects");
        const std::string scheme = lower(next.scheme());
        if (scheme != "http" && scheme != "https") {
          throw clientError(nextText, "redirect to unsupported scheme " + platform::Quote(next.scheme()));
        }
        current = nextText;
        continue;
      }
      if (a.status < 200 || a.status > 299) {
        throw platform::Error::Plain("the site returned HTTP " + std::to_string(a.status));
      }
      if (a.overLimit) {
        if (!cut) throw platform::Error::Plain("the icon is larger than " + std::to_string(limit / 1024) + " KB");
        a.body.resize(limit);
      }
      return Page{std::move(a.body), current};
    }
  }
};

FaviconFetcher::FaviconFetcher(AddressCheck admit, std::chrono::milliseconds total) : impl_(std::make_unique<Impl>()) {
  globalInit();
  impl_->admit = std::move(admit);
  impl_->total = total;
}

FaviconFetcher::~FaviconFetcher() = default;

Icon FaviconFetcher::Fetch(const platform::Context& request, std::string_view url) {
  // Up to ten requests of up to faviconTimeoutSeconds each: the whole fetch
  // keeps to a time of its own as well as to the request's.
  const platform::Context ctx = request.WithTimeout(impl_->total);
  auto parsed = urls::parse_uri(url);
  if (!parsed) throw platform::Error(ErrInvalidWebsite);
  const urls::url site(*parsed);

  std::vector<std::string> candidates;
  urls::url base = site;
  std::optional<Impl::Page> page;
  try {
    page = impl_->get(ctx, std::string(url), faviconByteLimit, true);
  } catch (const platform::Error&) {
    // An unreadable page leaves the site's /favicon.ico to try.
  }
  if (page) {
    if (auto type = imageContentType(page->body)) {
      if (page->body.size() < faviconByteLimit) return Icon{*type, std::move(page->body)};
      throw platform::Error::Plain("the page is larger than " + std::to_string(faviconByteLimit / 1024) + " KB");
    }
    base = urls::url(*urls::parse_uri(page->finalURL));
    const std::string_view searched = std::string_view(page->body).substr(0, faviconPageLimit);
    for (const iconCandidate& link : findIconLinks(searched)) {
      if (candidates.size() >= faviconMaxLinks) break;
      auto ref = urls::parse_uri_reference(link.href);
      if (!ref) continue;
      urls::url resolved;
      if (!urls::resolve(base, *ref, resolved)) continue;
      candidates.emplace_back(resolved.buffer());
    }
  }
  urls::url icoURL;
  if (urls::resolve(base, *urls::parse_uri_reference("/favicon.ico"), icoURL)) candidates.emplace_back(icoURL.buffer());

  std::unordered_set<std::string> tried;
  platform::Error last = platform::Error::Plain("the site has no icon");
  for (const std::string& c : candidates) {
    if (!tried.insert(c).second) continue;
    Impl::Page icon;
    try {
      icon = impl_->get(ctx, c, faviconByteLimit, false);
    } catch (const platform::Error& e) {
      last = e;
      continue;
    }
    if (icon.body.empty()) {
      last = platform::Error::Plain("empty icon");
      continue;
    }
    auto type = imageContentType(icon.body);
    if (!type) {
      last = platform::Error::Plain("the icon found there is not an image");
      continue;
    }
    return Icon{*type, std::move(icon.body)};
  }
  throw last;
}

std::shared_ptr<FaviconFetcher> NewFaviconFetcher() { return std::make_shared<FaviconFetcher>(&isPublicAddress); }

std::shared_ptr<FaviconFetcher> NewFaviconFetcherForTests(FaviconFetcher::AddressCheck alsoAdmit,
                                                          std::chrono::milliseconds total) {
  return std::make_shared<FaviconFetcher>(
      [alsoAdmit = std::move(alsoAdmit)](const platform::IPAddress& a) { return isPublicAddress(a) || alsoAdmit(a); },
      total);
}

namespace {
std::once_flag defaultFetcherOnce;
std::shared_ptr<FaviconFetcher> defaultFetcher;
}  // namespace

FaviconFetcher& defaultFaviconFetcher() {
  std::call_once(defaultFetcherOnce, [] { defaultFetcher = NewFaviconFetcher(); });
  return *defaultFetcher;
}

Icon fetchIcon(const platform::Context& ctx, FaviconFetcher& fetcher, std::string_view typed,
               std::string_view household) {
  const std::string url = normalizeWebsiteURL(typed);
  if (url.empty()) throw platform::Error(ErrInvalidWebsite);
  Icon icon;
  try {
    icon = fetcher.Fetch(ctx, url);
  } catch (const platform::Error& e) {
    throw platform::Error(ErrFaviconFetch, std::string(ErrFaviconFetch.message) + ": " + e.Message())
        .WithPayload(FaviconError{e});
  }
  return normalizeFetchedIcon(std::move(icon), ctx, household);
}

curl_socket_t guardedOpenSocket(void* clientp, curlsocktype purpose, curl_sockaddr* address) {
  auto* g = static_cast<SocketGuard*>(clientp);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  platform::IPAddress ip;
  if (address->family == AF_INET && address->addrlen >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address->addr);
    std::memcpy(ip.bytes.data(), &in->sin_addr, 4);
    ip.is4 = true;
  } else if (address->family == AF_INET6 && address->addrlen >= sizeof(sockaddr_in6)) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address->addr);
    std::memcpy(ip.bytes.data(), &in6->sin6_addr, 16);
  } else {
    ++g->refused;
    return CURL_SOCKET_BAD;
  }
  if (!(*g->admit)(ip.Unmap())) {
    ++g->refused;
    return CURL_SOCKET_BAD;
  }
  ++g->admitted;
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace zorv::accounts
