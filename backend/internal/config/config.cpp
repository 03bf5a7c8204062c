/*
 * Builds the program's settings from one environment lookup and stops at the first setting it
 * cannot accept. Load wraps the lookup in a Reader, takes the plain strings and flags, settles the
 * database engine and then the mode, and only after that loads the hardening and feedback groups,
 * whose defaults depend on both. Reader has lenient methods that fall back and strict ones that
 * throw ErrInvalid through Fail with the setting's name. Checks that span several settings follow
 * once their values are in place, so a caller gets a complete Config or an exception.
 */
#include "internal/config/config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <charconv>
#include <cstdlib>
#include <filesystem>

#include "internal/platform/mail/address.hpp"

namespace zorv::config {

namespace {

using platform::Error;
using std::chrono::nanoseconds;

[[noreturn]] void Fail(std::string message) { throw Error(ErrInvalid, std::move(message)); }

// ---- flags, integers, sizes, durations ----

std::optional<bool> ParseBool(std::string_view s) {
  // Just these spellings count, without trimming or case folding: "yes" and "tRUE" both give
  // nullopt, and the caller decides whether that is an error.
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

// An optional sign and decimal digits, within 64 bits.
std::optional<int64_t> ParseInt(std::string_view s) {
  // The sign is taken off so that the rest can be checked as pure digits, which also refuses
  // "+-5". A minus is put back before the conversion because the lowest 64-bit value has no
  // positive counterpart to negate; a plus stays off, since from_chars does not take one.
  const bool negative = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::string digits = negative ? "-" : "";
  digits.append(s);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// The readers of the settings.
class Reader {
 public:
  explicit Reader(const EnvLookup& env) : env_(env) {}

  std::optional<std::string> Get(const std::string& key) const { return env_(key); }

  // The fallback stands in for an unset variable only: one set to the empty string is returned
  // empty. The strict readers below differ, treating blank text as unset.
  std::string GetEnv(const std::string& key, std::string_view fallback) const {
    auto v = env_(key);
    return v ? *v : std::string(fallback);
  }

  // A flag that never fails: a value that is not a flag keeps the fallback.
  bool GetEnvBool(const std::string& key, bool fallback) const {
    // The text is not trimmed here, so "true" with a space beside it is no flag and keeps the
    // fallback.
    auto v = env_(key);
    if (!v) return fallback;
    return ParseBool(*v).value_or(fallback);
  }

  // The strict counterpart of GetEnvBool: surrounding space is dropped and blank text means the
  // fallback, but any other text that is not a flag stops the load.
  bool EnvBool(const std::string& key, bool fallback) const {
    auto v = env_(key);
    if (!v) return fallback;
    auto trimmed = platform::TrimSpace(*v);
    if (trimmed.empty()) return fallback;
    auto b = ParseBool(trimmed);
    if (!b) Fail(fmt::format("{} must be true or false", key));
    return *b;
  }

  // A bound as the words write it: digits in groups of three from 10 000 on
  // (a run of six or eight digits would read as a code, and the log hides those).
  static std::string Grouped(int64_t n) {
    // Spaces go in from the right, so positions further left stay valid. 1234567 becomes "1234
    // 567" and then "1 234 567"; 100000 gets one space at 3 and stops at 0, which avoids a leading
    // space. The minus is kept out of the digit count and added last.
    std::string digits = std::to_string(n < 0 ? -n : n);
    if (digits.size() > 4) {
      for (auto at = static_cast<std::ptrdiff_t>(digits.size()) - 3; at > 0; at -= 3) digits.insert(at, " ");
    }
    return n < 0 ? "-" + digits : digits;
  }

  int EnvInt(const std::string& key, int fallback, int min, int max) const {
    auto v = env_(key);
    if (!v) return fallback;
    auto trimmed = platform::TrimSpace(*v);
    if (trimmed.empty()) return fallback;
    auto n = ParseInt(trimmed);
    if (!n) Fail(fmt::format("{} must be an integer", key));
    // The comparison runs in 64 bits, before the cast: a number too large for int is refused here
    // instead of being cut down to one that might fit the range.
    if (*n < min || *n > max) Fail(fmt::format("{} must be between {} and {}", key, Grouped(min), Grouped(max)));
    return static_cast<int>(*n);
  }

  // The fallback is text and takes the same path as a set value, so a default outside min and max
  // would stop the load too.
  int64_t EnvSize(const std::string& key, std::string_view fallback, int64_t min, int64_t max) const {
    auto v = env_(key);
    std::string text = v && !platform::TrimSpace(*v).empty() ? *v : std::string(fallback);
    int64_t n = 0;
    try {
      n = platform::ParseSize(text);
    } catch (const Error&) {
      // The parser does not know which setting it reads, so its error is replaced by one that
      // names the key.
      Fail(fmt::format("{} must be a size such as 1MB", key));
    }
    if (n < min || n > max) {
      Fail(fmt::format("{} must be between {} and {}", key, platform::FormatSize(min), platform::FormatSize(max)));
    }
    return n;
  }

  // A maximum of zero means there is none.
  nanoseconds EnvDuration(const std::string& key, std::string_view fallback, nanoseconds min, nanoseconds max) const {
    auto v = env_(key);
    // A view into either the fallback or v, so v has to stay alive until the text is parsed.
    std::string_view text = fallback;
    if (v && !platform::TrimSpace(*v).empty()) text = platform::TrimSpace(*v);
    auto d = platform::ParseDuration(text);
    if (!d) Fail(fmt::format("{} must be a duration such as 30s or 2h", key));
    if (max == nanoseconds::zero()) {
      if (*d < min) Fail(fmt::format("{} must be at least {}", key, platform::FormatDuration(min)));
    } else if (*d < min || *d > max) {
      Fail(fmt::format("{} must be between {} and {}", key, platform::FormatDuration(min),
                       platform::FormatDuration(max)));
    }
    return *d;
  }

 private:
  const EnvLookup& env_;
};

// ---- derived values ----

std::string SiteURL(const Reader& r) {
  // No public web page is built in: an unset SITE_URL stays empty.
  constexpr std::string_view kDefaultSiteURL = "";
  // Surrounding space goes first, then every trailing slash, so a value ending in "//" loses both.
  std::string site(platform::TrimSpace(r.GetEnv("SITE_URL", "")));
  if (site.empty()) site = kDefaultSiteURL;
  while (!site.empty() && site.back() == '/') site.pop_back();
  return site;
}

std::string DefaultCrashOutputPath(const Reader& r, Mode mode, const std::string& sqlite_path) {
  namespace fs = std::filesystem;
  // Desktop mode puts the trace beside the SQLite file. With DATABASE_URL set, Load leaves the
  // SQLite path empty, and even a desktop run then uses the temporary directory.
  if (mode == Mode::Desktop && !sqlite_path.empty()) {
    fs::path dir = fs::path(sqlite_path).parent_path();
    // A bare file name has no parent path. "zorv.db" gives "./crash.trace", normalised to
    // "crash.trace", while "./data/zorv.db" gives "data/crash.trace".
    if (dir.empty()) dir = ".";
    return (dir / "crash.trace").lexically_normal().string();
  }
  std::string tmp = r.GetEnv("TMPDIR", "");
  // TMPDIR set to nothing is handled like an unset one; otherwise the trace would land relative to
  // the working directory.
  if (tmp.empty()) tmp = "/tmp";
  return (fs::path(tmp) / "zorv-crash.trace").lexically_normal().string();
}

// Each reader call carries its default and then its bounds. They run in the order written, so with
// several bad settings the first one here is the one reported.
Hardening LoadHardening(const Reader& r, Mode mode) {
  using namespace std::chrono_literals;
  Hardening h;
  h.RateLimitPerMinute = r.EnvInt("RATE_LIMIT_PER_MINUTE", 300, 1, 100000);
  h.RateLimitBurst = r.EnvInt("RATE_LIMIT_BURST", 60, 1, 10000);
  {
    // Get keeps unset and empty apart: unset takes the default list, while an empty value yields
    // an empty list and so trusts no proxy.
    auto set = r.Get("TRUSTED_PROXIES");
    try {
      h.TrustedProxies = ParseTrustedProxies(set ? *set : std::string(kDefaultTrustedProxies));
    } catch (const Error& e) {
      // The list parser reports only an entry's position, so the setting's name is added here.
      throw e.Wrap("TRUSTED_PROXIES");
    }
  }
  // Binary units, held in 64 bits because a product such as 1024 * GB does not fit in 32.
  constexpr int64_t KB = 1 << 10, MB = 1 << 20, GB = 1 << 30;
  h.BodyLimitAPI = r.EnvSize("BODY_LIMIT_API", "1MB", 64 * KB, 64 * MB);
  h.BodyLimitIcon = r.EnvSize("BODY_LIMIT_ICON", "2MB", 256 * KB, 16 * MB);
  h.BodyLimitUpload = r.EnvSize("BODY_LIMIT_UPLOAD", "25MB", 1 * MB, 256 * MB);
  h.BodyLimitBookImport = r.EnvSize("BODY_LIMIT_BOOK_IMPORT", "1024GB", 1 * MB, 1024 * GB);
  h.HTTPReadTimeout = r.EnvDuration("HTTP_READ_TIMEOUT", "30s", 1s, 10min);
  h.HTTPWriteTimeout = r.EnvDuration("HTTP_WRITE_TIMEOUT", "60s", 1s, 30min);
  h.HTTPAnswerTimeLimit = r.EnvDuration("HTTP_ANSWER_TIME_LIMIT", "1h", 1min, 24h);
  h.HTTPSpoolLimit = r.EnvSize("HTTP_SPOOL_LIMIT", "4GB", 64 * MB, 1024 * GB);
  h.HTTPIdleTimeout = r.EnvDuration("HTTP_IDLE_TIMEOUT", "120s", 1s, 1h);
  // The zero maximum of the two session settings means no upper bound; both still need at least
  // five minutes.
  h.SessionIdle = r.EnvDuration("SESSION_IDLE", "10m", 5min, 0s);
  h.SessionLifetime = r.EnvDuration("SESSION_LIFETIME", "4h", 5min, 0s);
  // Setting one of the pair can be enough to fail: SESSION_IDLE=5h against the default lifetime of
  // 4h stops the load.
  if (h.SessionLifetime < h.SessionIdle) Fail("SESSION_LIFETIME must be at least SESSION_IDLE");
  h.PasswordMinLength = r.EnvInt("PASSWORD_MIN_LENGTH", 12, 8, 128);
  h.PasswordCommonCheck = r.EnvBool("PASSWORD_COMMON_CHECK", true);
  h.SigninHistoryDays = r.EnvInt("SIGNIN_HISTORY_DAYS", 90, 1, 3650);
  h.SecondFactorEmailTTL = r.EnvDuration("SECOND_FACTOR_EMAIL_TTL", "10m", 1min, 1h);
  h.SecondFactorEmailTries = r.EnvInt("SECOND_FACTOR_EMAIL_TRIES", 5, 1, 20);
  h.SecondFactorEmailResend = r.EnvDuration("SECOND_FACTOR_EMAIL_RESEND", "1m", 10s, 10min);
  h.RememberBrowserDays = r.EnvInt("REMEMBER_BROWSER_DAYS", 30, 1, 365);
  h.SecondFactorRequired = r.EnvBool("SECOND_FACTOR_REQUIRED", false);
  h.ServeOverTLS = r.EnvBool("SERVE_OVER_TLS", false);
  h.HSTSIncludeSubdomains = r.EnvBool("HSTS_INCLUDE_SUBDOMAINS", false);
  h.AppSecretKey = r.GetEnv("APP_SECRET_KEY", "");
  // An empty key counts as not set and passes; one of 31 bytes stops the load.
  if (!h.AppSecretKey.empty() && h.AppSecretKey.size() < 32) {
    Fail("APP_SECRET_KEY must be at least 32 characters when set");
  }
  h.AppSecretKeyPrevious = r.GetEnv("APP_SECRET_KEY_PREVIOUS", "");
  if (!h.AppSecretKeyPrevious.empty() && h.AppSecretKeyPrevious.size() < 32) {
    Fail("APP_SECRET_KEY_PREVIOUS must be at least 32 characters when set");
  }
  h.Bind = r.GetEnv("BIND", mode == Mode::Desktop ? "127.0.0.1" : "0.0.0.0");
  auto bind = IPAddress::Parse(h.Bind);
  // An IPv6 address with a zone suffix parses but is refused all the same.
  if (!bind || !bind->zone.empty()) Fail("BIND must be an IP address");
  // Tested on the parsed address, so an explicit BIND cannot lift the desktop rule either.
  if (mode == Mode::Desktop && !bind->IsLoopback()) {
    Fail(
        fmt::format("BIND={} would expose a desktop installation to the network; desktop mode only listens on a "
                    "loopback address such as 127.0.0.1",
                    h.Bind));
  }
  return h;
}

// The call to Origin just before the return is made for its checks alone: a malformed DSN, or two
// DSNs on different servers, stops the load instead of surfacing at a later use.
Feedback LoadFeedback(const Reader& r, Mode mode, const std::string& sqlite_path) {
  // No crash-report server is built in: unset DSNs switch their channel off.
  Feedback f;
  f.ReportsEnabled = r.GetEnvBool("FEEDBACK_REPORTS_ENABLED", true);
  f.CrashReportsEnabled = r.GetEnvBool("CRASH_REPORTS_ENABLED", true);
  f.Contact = r.GetEnv("FEEDBACK_CONTACT", kDefaultContact);
  f.DSNWeb = r.GetEnv("FEEDBACK_DSN_WEB", "");
  f.DSNServer = r.GetEnv("FEEDBACK_DSN_SERVER", "");
  f.DSNPhone = r.GetEnv("FEEDBACK_DSN_PHONE", "");
  f.DSNFeedback = r.GetEnv("FEEDBACK_DSN_FEEDBACK", "");
  auto crash = r.Get("CRASH_OUTPUT_PATH");
  // A CRASH_OUTPUT_PATH set to the empty string is kept as it is; only an unset one gets the
  // derived path.
  f.CrashOutputPath = crash ? *crash : DefaultCrashOutputPath(r, mode, sqlite_path);
  (void)f.Origin();
  return f;
}

// Folds ASCII letters only, so the result does not depend on the locale and bytes outside ASCII
// pass unchanged.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A sender the mail server can take: one address, with a display name if
// wanted, or a bare local name ("noreply") that a local mail server
// completes with its own domain.
bool UsableSender(std::string_view from) {
  // A line break inside a mail header value would begin a new header line, so it is refused before
  // either form is tried.
  if (from.find_first_of("\r\n") != std::string_view::npos) return false;
  if (platform::ParseMailAddress(from)) return true;
  // The ASCII test applies to the bare local name only; a full address is judged by
  // ParseMailAddress alone.
  return std::ranges::all_of(from, [](char c) { return static_cast<unsigned char>(c) < 0x80; }) &&
         platform::IsDotAtom(from);
}

}  // namespace

std::vector<IPPrefix> ParseTrustedProxies(std::string_view text) {
  std::vector<IPPrefix> out;
  int position = 0;
  while (true) {
    const size_t comma = text.find(',');
    std::string_view piece = platform::TrimSpace(text.substr(0, comma));
    // Empty entries are skipped but still counted, so the number in the message matches the text:
    // in "x,,y" the y is entry 3.
    ++position;
    if (!piece.empty()) {
      auto p = IPPrefix::ParseAddressOrPrefix(piece);
      if (!p) Fail(fmt::format("entry {} is not an IP address or CIDR", position));
      out.push_back(*p);
    }
    // This exit has to come before the prefix is removed: npos + 1 wraps to 0, nothing would be
    // cut off, and the loop would never end.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// ---- feedback ----

std::string Feedback::Origin() const {
  // Reduces each DSN that is set to scheme, host and port, and requires all of them to agree. The
  // first one sets the origin; with none set the result is empty.
  std::string origin;
  for (const std::string* dsn : {&DSNWeb, &DSNServer, &DSNPhone, &DSNFeedback}) {
    if (dsn->empty()) continue;
    auto url = boost::urls::parse_uri(*dsn);
    if (!url) throw Error(ErrInvalidDSN);
    const std::string scheme = Lower(url->scheme());
    if ((scheme != "https" && scheme != "http") || url->encoded_host().empty()) throw Error(ErrInvalidDSN);
    // User info and path are left out, so DSNs with different keys or projects on one server
    // match. The host and port are compared as written: a DSN that spells out ":443" differs from
    // one that omits it.
    std::string this_origin = scheme + "://" + std::string(url->encoded_host_and_port());
    if (origin.empty()) {
      origin = std::move(this_origin);
    } else if (this_origin != origin) {
      throw Error(ErrFeedbackDSNHosts);
    }
  }
  return origin;
}

// ---- Load ----

EnvLookup ProcessEnvironment() {
  return [](const std::string& key) -> std::optional<std::string> {
    // A null pointer means unset and becomes nullopt, which keeps it distinct from an empty value.
    // The text is copied because later changes to the environment may invalidate the pointer.
    const char* v = std::getenv(key.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

// Load compares APP_MODE with these words, so changing one changes what the setting accepts.
std::string_view Name(Mode mode) { return mode == Mode::Desktop ? "desktop" : "server"; }
std::string_view Name(Engine engine) { return engine == Engine::Postgres ? "postgres" : "sqlite"; }

std::shared_ptr<const Config> Load() { return Load(ProcessEnvironment()); }

std::shared_ptr<const Config> Load(const EnvLookup& env) {
  const Reader r(env);
  auto cfg = std::make_shared<Config>();

  cfg->Port = r.GetEnv("PORT", "8080");
  cfg->DatabaseURL = r.GetEnv("DATABASE_URL", "");
  const std::string mode = r.GetEnv("APP_MODE", "server");
  cfg->SimplefinAllowPrivate = r.GetEnvBool("SIMPLEFIN_ALLOW_PRIVATE", false);
  cfg->SessionCookieSecure = r.GetEnvBool("SESSION_COOKIE_SECURE", true);
  cfg->AuthPasswordEnabled = r.GetEnvBool("AUTH_PASSWORD_ENABLED", true);
  cfg->AuthOIDCEnabled = r.GetEnvBool("AUTH_OIDC_ENABLED", false);
  cfg->AuthOIDCIssuerURL = r.GetEnv("AUTH_OIDC_ISSUER_URL", "");
  cfg->AuthOIDCClientID = r.GetEnv("AUTH_OIDC_CLIENT_ID", "");
  cfg->AuthOIDCClientSecret = r.GetEnv("AUTH_OIDC_CLIENT_SECRET", "");
  cfg->AuthOIDCRedirectURL = r.GetEnv("AUTH_OIDC_REDIRECT_URL", "");
  cfg->AuthOIDCDisplayName = r.GetEnv("AUTH_OIDC_DISPLAY_NAME", "SSO");
  cfg->AuthOIDCAllowSignup = r.GetEnvBool("AUTH_OIDC_ALLOW_SIGNUP", false);
  cfg->SiteURL = SiteURL(r);
  cfg->InstallKind = r.GetEnv("INSTALL_KIND", "");
  cfg->LLMEnabled = r.GetEnvBool("LLM_ENABLED", false);
  cfg->LLMAPIKey = r.GetEnv("LLM_API_KEY", "");
  cfg->LLMModel = r.GetEnv("LLM_MODEL", "claude-opus-5");
  cfg->SMTPHost = r.GetEnv("SMTP_HOST", "");
  cfg->SMTPPort = r.GetEnv("SMTP_PORT", "587");
  cfg->SMTPUsername = r.GetEnv("SMTP_USERNAME", "");
  cfg->SMTPPassword = r.GetEnv("SMTP_PASSWORD", "");
  cfg->SMTPFrom = r.GetEnv("SMTP_FROM", "");

  // DATABASE_URL alone picks the engine. When it is set, SQLITE_PATH is not even read and
  // SQLitePath keeps its initial value.
  if (!cfg->DatabaseURL.empty()) {
    cfg->DBEngine = Engine::Postgres;
  } else {
    cfg->DBEngine = Engine::SQLite;
    cfg->SQLitePath = r.GetEnv("SQLITE_PATH", "./data/zorv.db");
  }

  // An exact match: "Desktop" or a value with a stray space is refused, not mapped to a default.
  if (mode == Name(Mode::Server)) {
    cfg->AppMode = Mode::Server;
  } else if (mode == Name(Mode::Desktop)) {
    cfg->AppMode = Mode::Desktop;
  } else {
    Fail(fmt::format("APP_MODE must be {} or {}", platform::Quote("server"), platform::Quote("desktop")));
  }
  const bool server = cfg->AppMode == Mode::Server;

  // Only server mode needs a sign-in method; a desktop configuration may have both switched off.
  if (server && !cfg->AuthPasswordEnabled && !cfg->AuthOIDCEnabled) {
    Fail(
        "at least one auth method must be enabled: set AUTH_PASSWORD_ENABLED=true and/or "
        "AUTH_OIDC_ENABLED=true");
  }

  if (cfg->AuthOIDCEnabled) {
    // Collected before failing so that one message names every gap, such as [AUTH_OIDC_CLIENT_ID
    // AUTH_OIDC_REDIRECT_URL].
    std::vector<std::string_view> missing;
    if (cfg->AuthOIDCIssuerURL.empty()) missing.push_back("AUTH_OIDC_ISSUER_URL");
    if (cfg->AuthOIDCClientID.empty()) missing.push_back("AUTH_OIDC_CLIENT_ID");
    if (cfg->AuthOIDCClientSecret.empty()) missing.push_back("AUTH_OIDC_CLIENT_SECRET");
    if (cfg->AuthOIDCRedirectURL.empty()) missing.push_back("AUTH_OIDC_REDIRECT_URL");
    if (!missing.empty()) Fail(fmt::format("AUTH_OIDC_ENABLED=true requires: [{}]", fmt::join(missing, " ")));
  }

  // Both groups take AppMode, and the feedback one SQLitePath as well, so they must stay below the
  // lines that set these.
  cfg->Hardening = LoadHardening(r, cfg->AppMode);
  cfg->Feedback = LoadFeedback(r, cfg->AppMode, cfg->SQLitePath);

  if (cfg->LLMEnabled && cfg->LLMAPIKey.empty()) Fail("LLM_ENABLED=true requires: LLM_API_KEY");
  if (cfg->MailEnabled() && cfg->SMTPFrom.empty()) {
    Fail("SMTP_HOST is set, which enables outbound mail; SMTP_FROM is then required");
  }
  // Every mail would be refused for a sender that is not one address.
  if (cfg->MailEnabled() && !UsableSender(cfg->SMTPFrom)) {
    Fail(
        "SMTP_FROM must be an address such as noreply@example.org or Zorvane <noreply@example.org>; a display "
        "name with a comma or other punctuation goes in double quotes: \"Zorvane, Budget\" <noreply@example.org>");
  }
  // Not a setting of the product: the developer routes, on only for the exact word.
  cfg->DevRoutes = env("ZORV_DEV_ROUTES") == std::optional<std::string>("true");
  cfg->PhoneLinkAddr = env("ZORV_PHONE_LINK_ADDR").value_or("");
  std::string_view addrs = "";
  // Owns the text that addrs views, so it must live until the loop ends; each piece is copied into
  // the list.
  const auto listed = env("ZORV_PHONE_LINK_ADDRESSES");
  if (listed) addrs = *listed;
  while (!addrs.empty()) {
    const size_t comma = addrs.find(',');
    std::string_view piece = platform::TrimSpace(addrs.substr(0, comma));
    if (!piece.empty()) cfg->PhoneLinkAddresses.emplace_back(piece);
    // The empty view after the last piece ends the loop. Blank pieces are dropped, and the entries
    // are stored without a check of their form.
    addrs = comma == std::string_view::npos ? std::string_view{} : addrs.substr(comma + 1);
  }
  return cfg;
}

}  // namespace zorv::config
