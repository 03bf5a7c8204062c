// The SimpleFIN client on libcurl, with the dial guard and exact amounts.

#include "internal/simplefin/client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/url.hpp>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "internal/accounts/favicon.hpp"
#include "internal/accounts/socket_guard.hpp"
#include "internal/platform/text/text.hpp"
#include "internal/platform/values/encoding.hpp"
#include "internal/platform/values/json_rules.hpp"

namespace zorv::simplefin {

namespace urls = boost::urls;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kDialTimeout = std::chrono::seconds(10);
constexpr const char* kUserAgent = "Zorvane/1.0 (+bank sync)";

// The body with each amount or balance that a bank sent as a JSON number
// (12.5 for "12.5") turned into the text of that number, read then as
// every amount is (ParseCents): exact, or refused with words. Strings,
// escapes and every other value are left as they are.
std::string quotedAmounts(std::string_view body) {
  // Compared with the raw text between the quotes, at whatever depth of the JSON the key stands.
  // Escapes in a key are not decoded first.
  static constexpr std::string_view kKeys[] = {"amount", "balance", "available-balance"};
  std::string out;
  out.reserve(body.size());
  std::string_view lastKey;  // the string just read, when it may be a key
  size_t i = 0;
  while (i < body.size()) {
    const char c = body[i];
    if (c == '"') {
      const size_t start = i++;
      while (i < body.size() && body[i] != '"') i += body[i] == '\\' ? 2 : 1;
      // Steps over the closing quote. A backslash skips two characters, so an escaped quote
      // doesn't end the string; in a body cut off inside a string the index may pass the end, and
      // the clamp brings it back.
      i = std::min(i + 1, body.size());
      out.append(body.substr(start, i - start));
      // The text without its quotes: for "amount" the span is 8 long and the key 6. A lone quote
      // at the end of the body has a span of 1 and gives an empty key.
      lastKey = body.substr(start + 1, i - start >= 2 ? i - start - 2 : 0);
      continue;
    }
    if (c == ':' && std::find(std::begin(kKeys), std::end(kKeys), lastKey) != std::end(kKeys)) {
      out += c;
      ++i;
      while (i < body.size() && std::isspace(static_cast<unsigned char>(body[i]))) out += body[i++];
      const size_t start = i;
      // Takes the characters a JSON number can hold without checking their order. For "amount":
      // -12.5 the span is -12.5 and comes out in quotes. If the value is a string, null or an
      // object, the span is empty and the main loop copies the value as it is.
      while (i < body.size() && (std::isdigit(static_cast<unsigned char>(body[i])) || body[i] == '-' ||
                                 body[i] == '+' || body[i] == '.' || body[i] == 'e' || body[i] == 'E')) {
        ++i;
      }
      if (i > start) {
        out += '"';
        out.append(body.substr(start, i - start));
        out += '"';
      }
      // The key has been used; left in place, it could match again at a later colon.
      lastKey = {};
      continue;
    }
    // White space and the colon keep the key, so "amount" : 5 is still recognised. Other
    // characters drop it: in "payee":"amount","x":5 the comma after the value "amount" keeps it
    // from being taken for the key of what follows.
    if (!std::isspace(static_cast<unsigned char>(c))) lastKey = c == ':' ? lastKey : std::string_view{};
    out += c;
    ++i;
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The parameter is unsigned char because tolower has no defined result for negative char values.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// A URL of scheme https (or http when allowed) with a host, optionally with user information.
std::optional<urls::url> webURL(std::string_view text, bool allowHTTP) {
  auto parsed = urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  const std::string scheme = lower(parsed->scheme());
  if (scheme != "https" && !(allowHTTP && scheme == "http")) return std::nullopt;
  if (parsed->encoded_host().empty()) return std::nullopt;
  // A copy that owns its characters; the parse result only points into `text`, which may be gone
  // before the caller is done.
  return urls::url(*parsed);
}

// Base64 in one of the four forms: standard or URL-safe alphabet, with or without padding.
std::optional<std::string> decodeBase64(std::string_view text, bool urlSafe, bool padded) {
  std::string s(text);
  // Characters of the other alphabet rule this form out, so a token that mixes both alphabets fits
  // none of the four.
  if (s.find_first_of(urlSafe ? "+/" : "-_") != std::string::npos) return std::nullopt;
  if (padded) {
    // Padded text comes in groups of four. At most two = are then taken off the end: "QQ==" leaves
    // "QQ".
    if (s.size() % 4 != 0) return std::nullopt;
    while (!s.empty() && s.back() == '=' && (text.size() - s.size()) < 2) s.pop_back();
  }
  // Refuses a third =, one in the middle, and padding in the form that has none.
  if (s.find('=') != std::string::npos) return std::nullopt;
  // The decoder reads the URL-safe alphabet, so standard text is translated to it first.
  if (!urlSafe) std::replace(s.begin(), s.end(), '+', '-'), std::replace(s.begin(), s.end(), '/', '_');
  return platform::Base64URLDecode(s);
}


// Turns getaddrinfo's list into addresses without duplicates, in the order the system gave them. A
// failed look-up throws a DNSError; entries that are neither IPv4 nor IPv6 are passed over.
std::vector<platform::IPAddress> systemResolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0) {
    throw platform::Error::Plain("lookup " + host + ": " + gai_strerror(rc), "DNSError");
  }
  std::vector<platform::IPAddress> out;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    platform::IPAddress ip;
    if (a->ai_family == AF_INET) {
      std::memcpy(ip.bytes.data(), &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, 4);
      ip.is4 = true;
    } else if (a->ai_family == AF_INET6) {
      std::memcpy(ip.bytes.data(), &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  freeaddrinfo(res);
  return out;
}

// A proxy from the environment: then the connection made, and so the address
// the guard checks at connect time, is the proxy's.
bool proxyConfigured() {
  for (const char* v : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    const char* s = std::getenv(v);
    // A variable that is set but empty counts as no proxy.
    if (s != nullptr && *s != '\0') return true;
  }
  return false;
}

// Runs libcurl's global set-up once per process, however many clients are made and from whichever
// threads; the set-up must come before the first handle.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the curl callbacks of one transfer share; they get it as a raw pointer, so it must outlive
// curl_easy_perform. Each hop of a redirect chain has a new one, so body and location start empty.
// The context is borrowed.
struct Exchange {
  const Context* ctx = nullptr;
  size_t limit = 0;
  std::string body;
  std::string statusLine;
  std::string location;
  // Set by onProgress, so that send can tell its own abort from other transfer errors.
  bool cancelled = false;
  accounts::SocketGuard guard;
};

size_t onBody(char* data, size_t size, size_t n, void* userp) {
  auto* ex = static_cast<Exchange*>(userp);
  const size_t len = size * n;
  // Can't go below zero, as the body never grows past the limit. With a limit of 100 and 90 bytes
  // held, a chunk of 30 adds 10 and stops the transfer; send then accepts the shortened body as an
  // answer.
  const size_t room = ex->limit - ex->body.size();
  ex->body.append(data, std::min(len, room));
  // Anything past the limit is not read.
  return len <= room ? len : CURL_WRITEFUNC_ERROR;
}

size_t onHeader(char* data, size_t size, size_t n, void* userp) {
  auto* ex = static_cast<Exchange*>(userp);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // One transfer can bring several header blocks, for example an interim 100 before the final
    // answer. Each status line starts afresh, so the last block counts.
    ex->location.clear();
    auto sp = line.find(' ');
    // Keeps what follows the protocol version: "HTTP/1.1 404 Not Found" becomes "404 Not Found".
    ex->statusLine = std::string(platform::TrimSpace(sp == std::string_view::npos ? "" : line.substr(sp + 1)));
  } else if (line.size() > 9 && platform::EqualFold(line.substr(0, 9), "location:")) {
    ex->location = std::string(platform::TrimSpace(line.substr(9)));
  }
  // curl takes a different count as a failure and ends the transfer, so headers of no interest are
  // reported as consumed too.
  return size * n;
}

// curl calls this during the transfer, also while no data moves. A value other than zero aborts
// it, which is how a cancelled context ends a request under way.
int onProgress(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(clientp);
  if (ex->ctx->Done()) {
    ex->cancelled = true;
    return 1;
  }
  return 0;
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// At least 1, even when the deadline has passed: to curl a total timeout of 0 means no limit at
// all.
long millisLeft(Clock::time_point deadline) {
  return std::max<long>(1, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
}

}  // namespace

bool isPublicIP(const platform::IPAddress& a) { return accounts::isPublicAddress(a); }

// Decodes a setup token into the claim URL it carries. White space is dropped wherever it stands,
// so a token pasted over several lines still works. Empty text, text in none of the Base64 forms
// and a decoded value that is no acceptable web URL all give ErrInvalidSetupToken.
std::string parseSetupToken(std::string_view text, bool allowHTTP) {
  std::string compact;
  for (unsigned char c : text) {
    if (!std::isspace(c)) compact += static_cast<char>(c);
  }
  if (compact.empty()) throw platform::Error(ErrInvalidSetupToken);
  std::optional<std::string> decoded;
  // Tries standard then URL-safe with padding, then both without. The first form that decodes
  // wins.
  for (auto [urlSafe, padded] : {std::pair{false, true}, {true, true}, {false, false}, {true, false}}) {
    if ((decoded = decodeBase64(compact, urlSafe, padded))) break;
  }
  if (!decoded) throw platform::Error(ErrInvalidSetupToken);
  const std::string claim(platform::TrimSpace(*decoded));
  if (!webURL(claim, allowHTTP)) throw platform::Error(ErrInvalidSetupToken);
  return claim;
}

Client::Client(bool allowPrivate, ClientOptions opts) : allowPrivate_(allowPrivate), opts_(std::move(opts)) {
  globalInit();
  // A caller may bring its own look-up; otherwise the system's is used.
  if (!opts_.resolve) opts_.resolve = systemResolve;
}

std::string Client::ParseSetupToken(std::string_view token) const { return parseSetupToken(token, allowPrivate_); }

// Makes one request and follows redirects itself, so that each hop passes the same URL and address
// checks. Method, URL and authorization are taken by value because a redirect may change them. An
// HTTP error status is returned as an Answer; failures of the transfer and refused addresses are
// thrown.
Client::Answer Client::send(const Context& ctx, std::string method, std::string url, std::string authorization,
                            const std::vector<std::string>& headers, size_t limit) const {
  // One deadline for the whole chain of redirects, not one per hop. The context's own deadline
  // applies if it is sooner.
  Clock::time_point deadline = Clock::now() + kRequestTimeout;
  if (auto d = ctx.Deadline()) deadline = std::min(deadline, *d);
  // Static because the guard keeps a pointer to the function object, which must stay valid while
  // curl runs.
  static const std::function<bool(const platform::IPAddress&)> publicOnly = &isPublicIP;
  static const std::function<bool(const platform::IPAddress&)> any = [](const platform::IPAddress&) { return true; };
  for (int redirects = 0;; ++redirects) {
    // Checked again on each hop, so an https address can't lead to plain http unless private use
    // is allowed.
    auto target = webURL(url, allowPrivate_);
    if (!target)
      throw platform::Error::Plain("refusing to follow a redirect to " + lower(urls::url_view(url).scheme()));
    const std::string host(target->host_address());
    // The pin below must name a port, so the scheme's default is filled in when the URL has none.
    const std::string port =
        target->has_port() ? std::string(target->port()) : (lower(target->scheme()) == "https" ? "443" : "80");

    // The dial guard: one look-up, every address public, and then only those addresses.
    std::string pin;
    // Leaves out just the look-up and the pin. The socket guard set below still applies, and with
    // a proxy it judges the proxy's address.
    if (!allowPrivate_ && !proxyConfigured()) {
      std::vector<platform::IPAddress> addrs;
      if (auto literal = platform::IPAddress::Parse(host)) {
        addrs.push_back(*literal);
      } else {
        addrs = opts_.resolve(host);
      }
      if (addrs.empty()) throw platform::Error::Plain("lookup " + host + ": no addresses", "DNSError");
      // One non-public address among several refuses the whole host. An IPv4 address wrapped in
      // IPv6 is unwrapped first and judged as IPv4.
      for (const auto& a : addrs) {
        if (!isPublicIP(a.Unmap())) {
          throw platform::Error::Plain("refusing to connect to non-public address " + a.String(), "DialError");
        }
      }
      // Written as curl's resolve list wants it, host:port:first,second with IPv6 in brackets.
      // curl then uses these addresses and makes no look-up of its own, which could give a
      // different answer from the one just checked.
      pin = host + ":" + port + ":";
      for (size_t i = 0; i < addrs.size(); ++i) {
        if (i) pin += ',';
        pin += addrs[i].is4 ? addrs[i].String() : "[" + addrs[i].String() + "]";
      }
    }

    CURL* h = curl_easy_init();
    if (h == nullptr) throw platform::Error::Plain("cannot make an HTTP client handle");
    // Frees the handle and both lists on every way out of this turn, throws and the redirect's
    // continue included. The lists must live until the transfer is over, since curl doesn't copy
    // them; null lists are fine to free.
    struct Cleanup {
      CURL* h;
      curl_slist* headers = nullptr;
      curl_slist* resolve = nullptr;
      ~Cleanup() {
        curl_slist_free_all(headers);
        curl_slist_free_all(resolve);
        curl_easy_cleanup(h);
      }
    } cleanup{h};
    Exchange ex;
    ex.ctx = &ctx;
    ex.limit = limit;
    ex.guard.admit = allowPrivate_ ? &any : &publicOnly;
    for (const auto& hd : headers) cleanup.headers = curl_slist_append(cleanup.headers, hd.c_str());
    if (!authorization.empty()) {
      cleanup.headers = curl_slist_append(cleanup.headers, ("Authorization: " + authorization).c_str());
    }
    if (!pin.empty()) cleanup.resolve = curl_slist_append(nullptr, pin.c_str());
    char errbuf[CURL_ERROR_SIZE] = {0};
    const std::string plainURL(target->buffer());
    curl_easy_setopt(h, CURLOPT_URL, plainURL.c_str());
    // The empty body is set explicitly, because a POST without POSTFIELDS makes curl read its body
    // from the read callback, by default standard input.
    if (method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
    } else {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    // Keeps curl from using signals for timeouts, which doesn't go with several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are left to this loop. If curl followed them, the next host would skip the URL
    // check, the look-up and the decision on the credential.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, cleanup.headers);
    if (cleanup.resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, cleanup.resolve);
    if (!opts_.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, opts_.caFile.c_str());
    // Lets the guard judge the address when curl opens the socket. This also covers connections
    // made without a pin.
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &accounts::guardedOpenSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &ex.guard);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    // curl leaves the progress function uncalled unless this is switched off.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    // Taken after the look-up, so time spent there counts. With 25 seconds left, connecting may
    // take 10; with 4 left, it may take 4.
    const long left = millisLeft(deadline);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     std::min<long>(left, std::chrono::milliseconds(kDialTimeout).count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, left);

    const CURLcode rc = curl_easy_perform(h);
    Answer a;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.status);
    // A write error with a full body means onBody stopped at the limit. That counts as an answer
    // with a shortened body, not as a failure.
    const bool cut = rc == CURLE_WRITE_ERROR && ex.body.size() == limit;
    if (rc != CURLE_OK && !cut) {
      // onProgress aborts for a cancelled context and for one past its deadline; asking the
      // context again tells which error to throw.
      if (ex.cancelled) throw platform::Error(ctx.Cancelled() ? platform::ErrCanceled : platform::ErrDeadlineExceeded);
      // The guard turned down each address curl tried, so this says more than curl's own
      // connection error.
      if (ex.guard.admitted == 0 && ex.guard.refused > 0) {
        throw platform::Error::Plain("refusing to connect to a non-public address", "DialError");
      }
      // The buffer starts zeroed, so an empty one means curl wrote no details and its general text
      // for the code is used.
      throw platform::Error::Plain(errbuf[0] != 0 ? errbuf : curl_easy_strerror(rc), "HTTPError");
    }
    if (isRedirect(a.status) && !ex.location.empty()) {
      // Counts redirects already followed: with a limit of 10, the tenth is followed and the
      // eleventh throws. A redirect status without a Location doesn't get here and is returned as
      // the answer.
      if (redirects >= kMaxRedirects) throw platform::Error::Plain("stopped after 10 redirects");
      auto ref = urls::parse_uri_reference(ex.location);
      urls::url next;
      // Location may be relative: "/new" is resolved against the URL of this hop.
      if (!ref || !urls::resolve(*target, *ref, next)) {
        throw platform::Error::Plain("failed to parse Location header " + platform::Quote(ex.location));
      }
      next.remove_fragment();
      // The credential goes only to the host it was given for.
      if (lower(next.host_address()) != lower(host) || next.port() != target->port()) authorization.clear();
      // 303 turns the request into a GET, and so do 301 and 302 for a POST; 307 and 308 keep the
      // method. A claim answered with 302 goes on as GET, with 307 as POST again.
      if (a.status == 303 || ((a.status == 301 || a.status == 302) && method == "POST")) method = "GET";
      url = std::string(next.buffer());
      continue;
    }
    a.statusLine = ex.statusLine.empty() ? std::to_string(a.status) : ex.statusLine;
    a.body = std::move(ex.body);
    return a;
  }
}

// Trades the claim URL for the access URL, which is the body of the answer. A failed transfer is
// thrown with "claim setup token" added; a status outside 200 to 299 or an unusable body gives
// ErrTokenRejected.
std::string Client::Claim(const Context& ctx, const std::string& claimURL) const {
  if (!webURL(claimURL, allowPrivate_)) throw platform::Error(ErrInvalidSetupToken);
  const Context limited = ctx.WithTimeout(kClaimTimeout);
  Answer a;
  try {
    a = send(limited, "POST", claimURL, {}, {"Content-Length: 0"}, kClaimBodyLimit);
  } catch (...) {
    platform::RethrowWrapped("claim setup token");
  }
  if (a.status < 200 || a.status > 299) throw platform::Error(ErrTokenRejected);
  const std::string access(platform::TrimSpace(a.body));
  auto u = webURL(access, allowPrivate_);
  // The access URL must carry user information, because FetchAccounts takes its credential from
  // there.
  if (!u || !u->has_userinfo()) throw platform::Error(ErrTokenRejected);
  return access;
}

// Turns the access URL into a request for its accounts and decodes the answer. The user
// information moves into a Basic authorization header, and a query or fragment in the access URL
// is replaced or dropped.
Payload Client::FetchAccounts(const Context& ctx, const std::string& accessURL, const FetchOptions& o) const {
  auto parsed = urls::parse_uri(accessURL);
  if (!parsed) throw platform::Error::Plain(std::string(parsed.error().message())).Wrap("access url");
  urls::url u(*parsed);
  std::string authorization;
  if (u.has_userinfo()) {
    // user() and password() give the percent-decoded text, so %40 in the URL is encoded as @. This
    // must run before the user information is removed below.
    authorization = "Basic " + platform::Base64StdEncode(std::string(u.user()) + ":" + std::string(u.password()));
  }
  u.remove_userinfo();
  std::string path(u.encoded_path());
  // Makes "/simplefin" and "/simplefin/" both end in "/simplefin/accounts", without a double
  // slash.
  if (path.ends_with('/')) path.pop_back();
  u.set_encoded_path(path + "/accounts");
  std::vector<std::string> query;
  // Several accounts repeat the parameter, as in account=a&account=b. Ids are escaped because they
  // may hold characters such as & or =.
  for (const auto& id : o.AccountIDs) query.push_back("account=" + platform::FormEscape(id));
  if (o.BalancesOnly) query.emplace_back("balances-only=1");
  if (o.End) query.push_back("end-date=" + std::to_string(o.End->UnixSeconds()));
  if (o.Pending) query.emplace_back("pending=1");
  if (o.Start) query.push_back("start-date=" + std::to_string(o.Start->UnixSeconds()));
  std::string q;
  for (const auto& part : query) q += (q.empty() ? "" : "&") + part;
  if (q.empty()) {
    u.remove_query();
  } else {
    u.set_encoded_query(q);
  }
  u.remove_fragment();
  Answer a;
  try {
    a = send(ctx, "GET", std::string(u.buffer()), authorization, {"Accept: application/json"}, kFetchBodyLimit);
  } catch (...) {
    platform::RethrowWrapped("reach SimpleFIN");
  }
  // Kept apart from other failures, so a caller can tell a refused credential from a server that
  // is in trouble.
  if (a.status == 401 || a.status == 403) throw platform::Error(ErrUnauthorized);
  if (a.status < 200 || a.status > 299) throw platform::Error::Plain("SimpleFIN answered " + a.statusLine);
  try {
    pj::DecodeOptions opts = pj::kLenient;
    opts.allow_trailing = true;
    // Numeric amounts are put in quotes before decoding, so their digits don't pass through a
    // floating-point value.
    return pj::Decode<Payload>(quotedAmounts(a.body), opts);
  } catch (...) {
    platform::RethrowWrapped("decode SimpleFIN response");
  }
}

// Reads a decimal amount exactly, with integers alone. "-12.5" splits into sign, "12" and "5": 12
// * 100 + 50 is 1250, returned as -1250. Text that can't be held exactly in cents throws
// ErrInexactAmount with the reason added.
int64_t ParseCents(std::string_view text) {
  auto refuse = [](std::string_view why) {
    return platform::Error(ErrInexactAmount, std::string(ErrInexactAmount.message) + ": " + std::string(why));
  };
  const std::string_view s = platform::TrimSpace(text);
  if (s.empty()) throw refuse("empty");
  size_t i = 0;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    i = 1;
  }
  std::string_view intPart, fracPart;
  const size_t dot = s.find('.', i);
  intPart = s.substr(i, dot == std::string_view::npos ? std::string_view::npos : dot - i);
  if (dot != std::string_view::npos) fracPart = s.substr(dot + 1);
  const auto digits = [](std::string_view d) {
    return std::all_of(d.begin(), d.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
  };
  // One side of the dot may be empty: ".5" is 50 and "5." is 500, but "." alone is refused. So are
  // "1e3", "1,000" and "1.2.3", whose second dot falls into the fraction.
  if (!digits(intPart) || !digits(fracPart) || (intPart.empty() && fracPart.empty())) throw refuse("not a decimal");
  if (fracPart.size() > 2) {
    // Further digits are allowed when they are zeros: "1.500" is 150, while "1.505" is refused.
    if (fracPart.substr(2).find_first_not_of('0') != std::string_view::npos) throw refuse("finer than a cent");
    fracPart = fracPart.substr(0, 2);
  }
  // Magnitude as unsigned: the smallest value has no positive twin.
  unsigned __int128 cents = 0;
  // 2^63, the magnitude of INT64_MIN and one more than the largest positive value.
  const unsigned __int128 cap = static_cast<unsigned __int128>(INT64_MAX) + 1;
  for (char c : intPart) {
    cents = cents * 10 + static_cast<unsigned>(c - '0');
    // Checked at each digit, so a very long number stops here before it could overflow 128 bits,
    // and the multiplication by 100 below still fits.
    if (cents > cap) throw refuse("out of range").WithPayload(AmountOutOfRange{});
  }
  cents *= 100;
  int64_t frac = 0;
  // Fills a missing digit with zero: "5" gives 50 and an empty fraction gives 0.
  for (size_t k = 0; k < 2; ++k) frac = frac * 10 + (k < fracPart.size() ? fracPart[k] - '0' : 0);
  cents += static_cast<unsigned>(frac);
  // The full 2^63 is allowed for negative amounts alone: "-92233720368547758.08" is INT64_MIN, and
  // the same digits without the minus are out of range. The payload sets this case apart from the
  // other refusals.
  if (cents > cap || (!negative && cents == cap)) throw refuse("out of range").WithPayload(AmountOutOfRange{});
  // INT64_MIN is returned directly, since its magnitude doesn't fit in int64_t and so can't be
  // converted and then negated.
  if (negative) return cents == cap ? INT64_MIN : -static_cast<int64_t>(cents);
  return static_cast<int64_t>(cents);
}

}  // namespace zorv::simplefin
