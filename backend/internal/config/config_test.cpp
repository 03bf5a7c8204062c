/*
 * Drives Load with literal maps of variables and checks either the fields of the record it returns
 * or the text of the error it throws. Env turns a map into the lookup that Load takes, so no test
 * has to set a process variable; MustLoad serves the cases that should succeed, LoadError those
 * where the message is the result. Many tests are tables of rows walked by one loop.
 * ParseTrustedProxies and Feedback::Origin are also called directly, without Load. Messages are
 * compared as text, so rewording one means changing the rows here too.
 */
#include "internal/config/config.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

namespace zorv::config {
namespace {

using namespace std::chrono_literals;
using Vars = std::map<std::string, std::string>;

// The map moves into the closure, so the lookup stays valid after the caller's map is gone. A
// missing key gives nullopt and a key with "" gives an empty string; tests rely on the difference:
// without PORT the port is "8080", with PORT="" it is empty.
EnvLookup Env(Vars vars) {
  return [vars = std::move(vars)](const std::string& key) -> std::optional<std::string> {
    auto it = vars.find(key);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The message of Load's error, or "" when it succeeds.
std::string LoadError(const Vars& vars) {
  // Only platform::Error is turned into text. An exception of another type leaves this function
  // and fails the running test instead of passing for a message.
  try {
    Load(Env(vars));
    return "";
  } catch (const platform::Error& e) {
    return e.Message();
  }
}

// Uses ADD_FAILURE because gtest's fatal macros return without a value and so cannot stand in a
// function that returns one. After a failure the caller gets a default Config, which it can
// dereference; its later expectations then run against that record, so the first failure printed
// is the one to read.
std::shared_ptr<const Config> MustLoad(const Vars& vars) {
  try {
    return Load(Env(vars));
  } catch (const platform::Error& e) {
    ADD_FAILURE() << "Load failed: " << e.Message();
    return std::make_shared<Config>();
  }
}

// Pins the value each setting takes when nothing is set. A changed default has to be changed here
// as well, and other tables lean on these numbers, for example the burst of 60 and the session
// lifetime of 4h.
TEST(Load, DefaultsWithAnEmptyEnvironment) {
  auto cfg = MustLoad({});
  EXPECT_EQ(cfg->AppMode, Mode::Server);
  EXPECT_EQ(cfg->Port, "8080");
  EXPECT_EQ(cfg->DBEngine, Engine::SQLite);
  EXPECT_FALSE(cfg->DevRoutes);
  EXPECT_EQ(cfg->SQLitePath, "./data/zorv.db");
  EXPECT_TRUE(cfg->AuthPasswordEnabled);
  EXPECT_FALSE(cfg->AuthOIDCEnabled);
  EXPECT_TRUE(cfg->SessionCookieSecure);
  EXPECT_EQ(cfg->AuthOIDCDisplayName, "SSO");
  EXPECT_EQ(cfg->SMTPPort, "587");
  EXPECT_FALSE(cfg->MailEnabled());
  EXPECT_EQ(cfg->SiteURL, "");  // no outside address is built in

  const Hardening& h = cfg->Hardening;
  EXPECT_EQ(h.Bind, "0.0.0.0");
  EXPECT_EQ(h.RateLimitPerMinute, 300);
  EXPECT_EQ(h.RateLimitBurst, 60);
  // ASSERT and not EXPECT: the next lines index entries 0 and 5, which would be out of range in a
  // shorter list. Six is the number of entries in kDefaultTrustedProxies.
  ASSERT_EQ(h.TrustedProxies.size(), 6u);
  EXPECT_EQ(h.TrustedProxies[0].String(), "127.0.0.0/8");
  EXPECT_EQ(h.TrustedProxies[5].String(), "fc00::/7");
  EXPECT_EQ(h.BodyLimitAPI, 1 << 20);
  EXPECT_EQ(h.BodyLimitIcon, 2 << 20);
  EXPECT_EQ(h.BodyLimitUpload, 25 << 20);
  // The ll suffix is needed: 1024 << 30 is 2^40, too large for a 32-bit int, while 25 << 20 above
  // is 26214400 and fits.
  EXPECT_EQ(h.BodyLimitBookImport, 1024ll << 30);
  EXPECT_EQ(h.HTTPReadTimeout, 30s);
  EXPECT_EQ(h.HTTPWriteTimeout, 60s);
  EXPECT_EQ(h.HTTPSpoolLimit, 4ll << 30);
  EXPECT_EQ(h.HTTPIdleTimeout, 120s);
  EXPECT_EQ(h.SessionIdle, 10min);
  EXPECT_EQ(h.SessionLifetime, 4h);
  EXPECT_EQ(h.PasswordMinLength, 12);
  EXPECT_TRUE(h.PasswordCommonCheck);
  EXPECT_EQ(h.SigninHistoryDays, 90);
  EXPECT_EQ(h.SecondFactorEmailTTL, 10min);
  EXPECT_EQ(h.SecondFactorEmailTries, 5);
  EXPECT_EQ(h.SecondFactorEmailResend, 1min);
  EXPECT_EQ(h.RememberBrowserDays, 30);
  EXPECT_FALSE(h.SecondFactorRequired || h.ServeOverTLS || h.HSTSIncludeSubdomains);
  EXPECT_EQ(h.AppSecretKey, "");

  const Feedback& f = cfg->Feedback;
  EXPECT_TRUE(f.ReportsEnabled && f.CrashReportsEnabled);
  EXPECT_EQ(f.Contact, kDefaultContact);
  // The joined text is empty only when all four DSNs are empty.
  EXPECT_EQ(f.DSNWeb + f.DSNServer + f.DSNPhone + f.DSNFeedback, "");
  // The directory is /tmp because the map has no TMPDIR; a row of the next table sets one and gets
  // its path there.
  EXPECT_EQ(f.CrashOutputPath, "/tmp/zorv-crash.trace");
  EXPECT_EQ(f.Origin(), "");
}

TEST(Load, TheDesktopShellsEnvironment) {
  // Only SQLITE_PATH, PORT and the mode are given here, yet two more results depend on them: BIND
  // falls back to loopback in desktop mode, and the crash trace goes into the directory of the
  // database file.
  auto cfg = MustLoad({{"SQLITE_PATH", "/home/ann/.local/share/zorvane/zorv.db"},
                       {"PORT", "8765"},
                       {"SESSION_COOKIE_SECURE", "false"},
                       {"AUTH_PASSWORD_ENABLED", "true"},
                       {"APP_MODE", "desktop"},
                       {"INSTALL_KIND", "bundle"}});
  EXPECT_EQ(cfg->AppMode, Mode::Desktop);
  EXPECT_EQ(cfg->Port, "8765");
  EXPECT_FALSE(cfg->SessionCookieSecure);
  EXPECT_EQ(cfg->InstallKind, "bundle");
  EXPECT_EQ(cfg->Hardening.Bind, "127.0.0.1");
  EXPECT_EQ(cfg->Feedback.CrashOutputPath, "/home/ann/.local/share/zorvane/crash.trace");
}

// Each row sets one variable and checks the field it lands in.
TEST(Load, ReadersAcceptTheirForms) {
  // The check takes the whole record, so a row can test several fields at once, as the PostgreSQL
  // row does. A function has no printable form, hence the label in what.
  struct Case {
    Vars vars;
    std::function<bool(const Config&)> check;
    const char* what;
  };
  // The rows fix how tolerant each kind of reader is. Numbers, sizes and durations are trimmed,
  // and a blank number or size means the default: " 20 " gives 20, " \t" gives 60. "1.5 mb" is 1.5
  // * 1048576 = 1572864. SERVE_OVER_TLS takes " TRUE ", but SESSION_COOKIE_SECURE with " false"
  // keeps its default of true, and AUTH_OIDC_ENABLED with "yes" stays false without an error.
  // Plain texts such as LLM_MODEL keep their spaces. SESSION_IDLE of 4h equals the default
  // lifetime, which is still allowed.
  const Case cases[] = {
      {{{"RATE_LIMIT_BURST", " 20 "}}, [](auto& c) { return c.Hardening.RateLimitBurst == 20; }, "int trimmed"},
      {{{"RATE_LIMIT_BURST", ""}}, [](auto& c) { return c.Hardening.RateLimitBurst == 60; }, "int empty"},
      {{{"RATE_LIMIT_BURST", " \t"}}, [](auto& c) { return c.Hardening.RateLimitBurst == 60; }, "int blank"},
      {{{"RATE_LIMIT_BURST", "+7"}}, [](auto& c) { return c.Hardening.RateLimitBurst == 7; }, "int sign"},
      {{{"RATE_LIMIT_BURST", "10000"}}, [](auto& c) { return c.Hardening.RateLimitBurst == 10000; }, "int max"},
      {{{"BODY_LIMIT_UPLOAD", "1.5 mb"}}, [](auto& c) { return c.Hardening.BodyLimitUpload == 1572864; }, "size"},
      {{{"BODY_LIMIT_UPLOAD", "  "}}, [](auto& c) { return c.Hardening.BodyLimitUpload == 25 << 20; }, "size blank"},
      {{{"BODY_LIMIT_BOOK_IMPORT", "1024G"}},
       [](auto& c) { return c.Hardening.BodyLimitBookImport == 1024ll << 30; },
       "size max"},
      {{{"HTTP_READ_TIMEOUT", " 90s "}}, [](auto& c) { return c.Hardening.HTTPReadTimeout == 90s; }, "duration"},
      {{{"HTTP_IDLE_TIMEOUT", "1h"}}, [](auto& c) { return c.Hardening.HTTPIdleTimeout == 1h; }, "duration max"},
      {{{"SESSION_IDLE", "4h"}}, [](auto& c) { return c.Hardening.SessionIdle == 4h; }, "idle equal lifetime"},
      {{{"SESSION_LIFETIME", "9000h"}}, [](auto& c) { return c.Hardening.SessionLifetime == 9000h; }, "no maximum"},
      {{{"PASSWORD_COMMON_CHECK", "F"}}, [](auto& c) { return !c.Hardening.PasswordCommonCheck; }, "envBool"},
      {{{"PASSWORD_COMMON_CHECK", " "}}, [](auto& c) { return c.Hardening.PasswordCommonCheck; }, "envBool blank"},
      {{{"SERVE_OVER_TLS", " TRUE "}}, [](auto& c) { return c.Hardening.ServeOverTLS; }, "envBool trimmed"},
      {{{"AUTH_OIDC_ENABLED", "yes"}}, [](auto& c) { return !c.AuthOIDCEnabled; }, "getEnvBool misspelt"},
      {{{"SESSION_COOKIE_SECURE", " false"}}, [](auto& c) { return c.SessionCookieSecure; }, "getEnvBool untrimmed"},
      {{{"SIMPLEFIN_ALLOW_PRIVATE", "1"}}, [](auto& c) { return c.SimplefinAllowPrivate; }, "getEnvBool"},
      {{{"PORT", ""}}, [](auto& c) { return c.Port.empty(); }, "getEnv set empty"},
      {{{"LLM_MODEL", " m "}}, [](auto& c) { return c.LLMModel == " m "; }, "getEnv untrimmed"},
      {{{"SITE_URL", " https://example.test/app/// "}},
       [](auto& c) { return c.SiteURL == "https://example.test/app"; },
       "site url"},
      {{{"DATABASE_URL", "postgres://db/zorv"}, {"SQLITE_PATH", "/x.db"}},
       [](auto& c) { return c.DBEngine == Engine::Postgres && c.SQLitePath.empty(); },
       "postgres"},
      {{{"TRUSTED_PROXIES", ""}}, [](auto& c) { return c.Hardening.TrustedProxies.empty(); }, "no proxies"},
      {{{"APP_SECRET_KEY", std::string(32, 'k')}, {"APP_SECRET_KEY_PREVIOUS", std::string(40, 'p')}},
       [](auto& c) { return c.Hardening.AppSecretKey.size() == 32; },
       "secret 32"},
      {{{"BIND", "::"}}, [](auto& c) { return c.Hardening.Bind == "::"; }, "bind any v6"},
      {{{"CRASH_OUTPUT_PATH", ""}}, [](auto& c) { return c.Feedback.CrashOutputPath.empty(); }, "crash path empty"},
      {{{"TMPDIR", "/var/tmp/"}},
       [](auto& c) { return c.Feedback.CrashOutputPath == "/var/tmp/zorv-crash.trace"; },
       "crash path tmp"},
      {{{"SMTP_HOST", "mail.test"}, {"SMTP_FROM", "z@mail.test"}}, [](auto& c) { return c.MailEnabled(); }, "mail"},
  };
  // cfg owns the record that the check receives by reference, so it has to live until the check
  // has run.
  for (const auto& c : cases) {
    auto cfg = MustLoad(c.vars);
    EXPECT_TRUE(c.check(*cfg)) << c.what;
  }
}

TEST(Load, ReadersRefuseBadValues) {
  struct Case {
    Vars vars;
    std::string want;
  };
  // The form is checked before the range, and the message shows which one failed.
  // 99999999999999999999 does not fit in 64 bits and counts as no integer, whereas 9999999999 is
  // read and then found out of range. For sizes, "nan" and "1e30GB" get the range message, "-1MB"
  // the one about the form. SESSION_IDLE=5h is within its own limit but exceeds the default
  // lifetime of 4h, so the message names SESSION_LIFETIME. In the proxy row the bad entry is
  // number 3 because the empty piece before it is counted.
  const Case cases[] = {
      {{{"RATE_LIMIT_BURST", "0"}}, "RATE_LIMIT_BURST must be between 1 and 10 000"},
      {{{"RATE_LIMIT_BURST", "10001"}}, "RATE_LIMIT_BURST must be between 1 and 10 000"},
      {{{"RATE_LIMIT_PER_MINUTE", "100001"}}, "RATE_LIMIT_PER_MINUTE must be between 1 and 100 000"},
      {{{"HTTP_ANSWER_TIME_LIMIT", "30s"}}, "HTTP_ANSWER_TIME_LIMIT must be between 1m0s and 24h0m0s"},
      {{{"RATE_LIMIT_BURST", "abc"}}, "RATE_LIMIT_BURST must be an integer"},
      {{{"RATE_LIMIT_BURST", "1.5"}}, "RATE_LIMIT_BURST must be an integer"},
      {{{"RATE_LIMIT_BURST", "+-5"}}, "RATE_LIMIT_BURST must be an integer"},
      {{{"RATE_LIMIT_BURST", "99999999999999999999"}}, "RATE_LIMIT_BURST must be an integer"},
      {{{"RATE_LIMIT_BURST", "9999999999"}}, "RATE_LIMIT_BURST must be between 1 and 10 000"},
      {{{"BODY_LIMIT_UPLOAD", "512KB"}}, "BODY_LIMIT_UPLOAD must be between 1 MB and 256 MB"},
      {{{"BODY_LIMIT_UPLOAD", "1e30GB"}}, "BODY_LIMIT_UPLOAD must be between 1 MB and 256 MB"},
      {{{"BODY_LIMIT_UPLOAD", "nan"}}, "BODY_LIMIT_UPLOAD must be between 1 MB and 256 MB"},
      {{{"BODY_LIMIT_API", "10"}}, "BODY_LIMIT_API must be between 64 KB and 64 MB"},
      {{{"BODY_LIMIT_UPLOAD", "-1MB"}}, "BODY_LIMIT_UPLOAD must be a size such as 1MB"},
      {{{"BODY_LIMIT_UPLOAD", "lots"}}, "BODY_LIMIT_UPLOAD must be a size such as 1MB"},
      {{{"SESSION_IDLE", "4m"}}, "SESSION_IDLE must be at least 5m0s"},
      {{{"SESSION_IDLE", "5h"}}, "SESSION_LIFETIME must be at least SESSION_IDLE"},
      {{{"HTTP_READ_TIMEOUT", "11m"}}, "HTTP_READ_TIMEOUT must be between 1s and 10m0s"},
      {{{"HTTP_READ_TIMEOUT", "-5s"}}, "HTTP_READ_TIMEOUT must be between 1s and 10m0s"},
      {{{"HTTP_READ_TIMEOUT", "30"}}, "HTTP_READ_TIMEOUT must be a duration such as 30s or 2h"},
      {{{"SECOND_FACTOR_EMAIL_RESEND", "5s"}}, "SECOND_FACTOR_EMAIL_RESEND must be between 10s and 10m0s"},
      {{{"SERVE_OVER_TLS", "yes"}}, "SERVE_OVER_TLS must be true or false"},
      {{{"TRUSTED_PROXIES", "10.0.0.0/8,,bogus"}}, "TRUSTED_PROXIES: entry 3 is not an IP address or CIDR"},
      {{{"APP_SECRET_KEY", std::string(31, 'k')}}, "APP_SECRET_KEY must be at least 32 characters when set"},
      {{{"APP_SECRET_KEY_PREVIOUS", "short"}}, "APP_SECRET_KEY_PREVIOUS must be at least 32 characters when set"},
      {{{"BIND", "localhost"}}, "BIND must be an IP address"},
      {{{"BIND", ""}}, "BIND must be an IP address"},
      {{{"BIND", "fe80::1%eth0"}}, "BIND must be an IP address"},
  };
  // Each row holds exactly one variable, so the first key of its map names the row.
  for (const auto& c : cases) EXPECT_EQ(LoadError(c.vars), c.want) << c.vars.begin()->first;
}

// Load stops at the first problem, so the order of its checks decides which message a user with
// several mistakes sees. This test holds that order fixed.
TEST(Load, ReportsTheFirstFailureInOrder) {
  struct Case {
    Vars vars;
    std::string want;
  };
  // Six independent mistakes, written in the order in which Load reports them. "Desktop" is
  // refused because the mode is matched with its case, and turning passwords off is a mistake only
  // because OIDC is off by default.
  const Vars all_broken = {{"APP_MODE", "Desktop"},   {"AUTH_PASSWORD_ENABLED", "false"},
                           {"RATE_LIMIT_BURST", "0"}, {"FEEDBACK_DSN_WEB", "ftp://x"},
                           {"LLM_ENABLED", "true"},   {"SMTP_HOST", "mail.test"}};
  // Works on a copy, so the rows do not affect each other. Erasing a key that is not in the map
  // does nothing: a misspelt name here leaves its mistake in place, and the row then fails with
  // that earlier message.
  auto without = [&](std::initializer_list<const char*> keys) {
    Vars v = all_broken;
    for (auto* k : keys) v.erase(k);
    return v;
  };
  // The first rows take away one more mistake each time, from the front, and so uncover the next
  // check. The later rows set two mistakes against each other, or check that a list of missing
  // OIDC keys keeps its order and leaves out a key that is set: with the issuer given, only the
  // other three are named.
  const Case cases[] = {
      {all_broken, R"(APP_MODE must be "server" or "desktop")"},
      {without({"APP_MODE"}),
       "at least one auth method must be enabled: set AUTH_PASSWORD_ENABLED=true and/or AUTH_OIDC_ENABLED=true"},
      {without({"APP_MODE", "AUTH_PASSWORD_ENABLED"}), "RATE_LIMIT_BURST must be between 1 and 10 000"},
      {without({"APP_MODE", "AUTH_PASSWORD_ENABLED", "RATE_LIMIT_BURST"}),
       "a FEEDBACK_DSN_* setting is not a valid DSN address"},
      {without({"APP_MODE", "AUTH_PASSWORD_ENABLED", "RATE_LIMIT_BURST", "FEEDBACK_DSN_WEB"}),
       "LLM_ENABLED=true requires: LLM_API_KEY"},
      {without({"APP_MODE", "AUTH_PASSWORD_ENABLED", "RATE_LIMIT_BURST", "FEEDBACK_DSN_WEB", "LLM_ENABLED"}),
       "SMTP_HOST is set, which enables outbound mail; SMTP_FROM is then required"},
      // OIDC settings come before the hardening rows, and those in table order.
      {{{"AUTH_OIDC_ENABLED", "true"}, {"AUTH_OIDC_ISSUER_URL", "https://id.test"}, {"RATE_LIMIT_BURST", "0"}},
       "AUTH_OIDC_ENABLED=true requires: [AUTH_OIDC_CLIENT_ID AUTH_OIDC_CLIENT_SECRET AUTH_OIDC_REDIRECT_URL]"},
      {{{"AUTH_PASSWORD_ENABLED", "false"}, {"AUTH_OIDC_ENABLED", "true"}},
       "AUTH_OIDC_ENABLED=true requires: [AUTH_OIDC_ISSUER_URL AUTH_OIDC_CLIENT_ID AUTH_OIDC_CLIENT_SECRET "
       "AUTH_OIDC_REDIRECT_URL]"},
      {{{"RATE_LIMIT_PER_MINUTE", "x"}, {"RATE_LIMIT_BURST", "0"}}, "RATE_LIMIT_PER_MINUTE must be an integer"},
      {{{"SESSION_IDLE", "5h"}, {"PASSWORD_MIN_LENGTH", "7"}}, "SESSION_LIFETIME must be at least SESSION_IDLE"},
      {{{"BIND", "localhost"}, {"FEEDBACK_DSN_WEB", "ftp://x"}}, "BIND must be an IP address"},
      {{{"APP_MODE", " server"}}, R"(APP_MODE must be "server" or "desktop")"},
  };
  for (const auto& c : cases) EXPECT_EQ(LoadError(c.vars), c.want);
}

// The value must hold one address, either bare or in angle brackets after an optional name.
TEST(Load, SMTPFromIsOneAddressWithAnOptionalDisplayName) {
  // One text serves every refused form, so the table below needs only a yes or no per value.
  const std::string refused =
      "SMTP_FROM must be an address such as noreply@example.org or Zorvane <noreply@example.org>; a display name "
      "with a comma or other punctuation goes in double quotes: \"Zorvane, Budget\" <noreply@example.org>";
  // Outside quotes a comma or a dot in the display name is refused, as in "Zorvane Inc."; inside
  // quotes the comma passes, and so do escaped quotes. Spaces around the value are dropped, but a
  // line break is refused even at the very end, since in a mail header it would end the line. An
  // address needs no @, so "noreply" passes. The \x bytes are UTF-8 letters in name, mailbox and
  // domain; a hex escape swallows following hex digits, so a letter from a to f after one needs a
  // new string literal.
  const std::pair<std::string, bool> cases[] = {
      {"noreply@example.org", true},
      {"Zorvane <noreply@example.org>", true},
      {"Zorvane Budget <noreply@example.org>", true},
      {"\"Zorvane, Budget\" <noreply@example.org>", true},
      {"\"Zorvane \\\"Home\\\" Budget\" <noreply@example.org>", true},
      {"<noreply@example.org>", true},
      {" noreply@example.org ", true},
      {"Zo\xC3\xAB <n\xC3\xB6reply@b\xC3\xBCro.example>", true},
      {"noreply@[192.0.2.1]", true},
      {"Zorvane, Budget <noreply@example.org>", false},
      {"Zorvane Inc. <noreply@example.org>", false},
      {"noreply@example.org, admin@example.org", false},
      {"Zorvane <noreply@example.org", false},
      {"Zorvane noreply@example.org", false},
      {"noreply", true},
      {"no reply", false},
      {"noreply.", false},
      {"noreply@example.org (Zorvane)", false},
      {"noreply@example.org\r\nBcc: x@example.org", false},
      {"Zorvane <noreply@example.org>\n", false},
  };
  for (const auto& [from, ok] : cases) {
    // SMTP_HOST has to be set in each row: without it SMTP_FROM is not examined, and the refused
    // values would load without an error.
    EXPECT_EQ(LoadError({{"SMTP_HOST", "mail.test"}, {"SMTP_FROM", from}}), ok ? "" : refused) << from;
  }
  // Without a mail server the setting is not used, and not read.
  EXPECT_EQ(LoadError({{"SMTP_FROM", "Zorvane, Budget <noreply@example.org>"}}), "");
}

// Callers can tell errors apart by code and not only by text, so the code has to survive the way
// out of Load.
TEST(Load, ErrorsCarryTheirCodeAndTypes) {
  try {
    Load(Env({{"TRUSTED_PROXIES", "nope"}}));
    // FAIL leaves the test at once, so the second half runs only when the first has thrown.
    FAIL() << "accepted";
  } catch (const platform::Error& e) {
    EXPECT_TRUE(e.Is(ErrInvalid));
    // The chain shows two layers: the inner error with its code, and the wrapping that puts the
    // name of the setting in front. Is still finds the code beneath the wrapping.
    EXPECT_EQ(e.ErrorTypes(), "WrapError > ConfigError");
  }
  try {
    // Both DSNs are well formed and differ only in host, so the error must be the one about hosts
    // and not ErrInvalidDSN. It also shows that Load itself compares them, before anyone calls
    // Origin.
    Load(Env({{"FEEDBACK_DSN_WEB", "https://a@one.test/1"}, {"FEEDBACK_DSN_PHONE", "https://a@two.test/2"}}));
    FAIL() << "accepted";
  } catch (const platform::Error& e) {
    EXPECT_TRUE(e.Is(ErrFeedbackDSNHosts));
    EXPECT_EQ(e.Message(), "the FEEDBACK_DSN_* settings must all use the same GlitchTip address");
  }
}

TEST(Load, DesktopModeRules) {
  struct Case {
    Vars vars;
    std::string want;
  };
  const Case cases[] = {
      {{{"AUTH_PASSWORD_ENABLED", "false"}}, ""},  // no sign-in method is needed on the desktop
      {{{"BIND", "::1"}}, ""},
      {{{"BIND", "127.9.9.9"}}, ""},
      {{{"BIND", "::ffff:127.0.0.1"}}, ""},
      {{{"BIND", "0.0.0.0"}},
       "BIND=0.0.0.0 would expose a desktop installation to the network; desktop mode only listens on a loopback "
       "address such as 127.0.0.1"},
      {{{"BIND", "192.168.1.5"}},
       "BIND=192.168.1.5 would expose a desktop installation to the network; desktop mode only listens on a "
       "loopback address such as 127.0.0.1"},
      {{{"BIND", "localhost"}}, "BIND must be an IP address"},
  };
  for (const auto& c : cases) {
    Vars vars = c.vars;
    // Added to a copy here so that the rows list only what differs between them.
    vars["APP_MODE"] = "desktop";
    // The label reads the row's own map. In vars the first key would be APP_MODE, which sorts
    // before AUTH_PASSWORD_ENABLED and BIND, and each label would say "desktop".
    EXPECT_EQ(LoadError(vars), c.want) << c.vars.begin()->second;
  }
  // The same variable without desktop mode is refused, which shows that the exemption comes from
  // the mode. The first 34 characters are enough to recognise the message, and substr from 0 also
  // works on the empty text of a successful load.
  EXPECT_EQ(LoadError({{"AUTH_PASSWORD_ENABLED", "false"}}).substr(0, 34), "at least one auth method must be e");

  // The crash trace lies beside the database on the desktop, in the temporary
  // directory otherwise.
  auto path = [](Vars vars) { return MustLoad(vars)->Feedback.CrashOutputPath; };
  // A bare file name has no directory, so the trace gets none either; the next row shows that a
  // leading "./" is dropped.
  EXPECT_EQ(path({{"APP_MODE", "desktop"}, {"SQLITE_PATH", "zorv.db"}}), "crash.trace");
  EXPECT_EQ(path({{"APP_MODE", "desktop"}, {"SQLITE_PATH", "./data/zorv.db"}}), "data/crash.trace");
  // With PostgreSQL the SQLite path is empty, so there is no database directory to use even on the
  // desktop.
  EXPECT_EQ(path({{"APP_MODE", "desktop"}, {"DATABASE_URL", "postgres://db"}}), "/tmp/zorv-crash.trace");
  EXPECT_EQ(path({{"APP_MODE", "server"}, {"SQLITE_PATH", "/srv/zorv.db"}}), "/tmp/zorv-crash.trace");
}

TEST(Load, DeveloperRoutesNeedTheExactWordTrue) {
  // Stricter than the other switches: SIMPLEFIN_ALLOW_PRIVATE accepts "1", this one does not. The
  // optional keeps an unset variable apart from one set to "".
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false}, {"True", false}, {"TRUE", false}, {"1", false},
      {"", false},           {" true", false}, {"true", true},
  };
  for (const auto& [value, want] : cases) {
    Vars vars;
    // An unset row must leave the key out of the map; storing "" would test the other case twice.
    if (value) vars["ZORV_DEV_ROUTES"] = *value;
    EXPECT_EQ(MustLoad(vars)->DevRoutes, want) << value.value_or("(unset)");
  }
}

TEST(ParseTrustedProxies, ReadsAddressesAndPrefixes) {
  struct Case {
    const char* in;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {}},
      {" , ,", {}},
      {"10.1.2.3/8", {"10.0.0.0/8"}},
      {" 192.168.1.7 ,::1", {"192.168.1.7/32", "::1/128"}},
      {"fe80::1%eth0", {"fe80::1/128"}},
      {"2001:db8::1/32", {"2001:db8::/32"}},
      {"::ffff:10.1.2.3/104", {"::ffff:10.0.0.0/104"}},
      {"0.0.0.0/0,::/0", {"0.0.0.0/0", "::/0"}},
      {"172.16.5.4/12", {"172.16.0.0/12"}},
  };
  for (const auto& c : cases) {
    // Comparing the printed forms as lists also checks their order and number.
    std::vector<std::string> got;
    for (const auto& p : ParseTrustedProxies(c.in)) got.push_back(p.String());
    EXPECT_EQ(got, c.want) << c.in;
  }
}

TEST(ParseTrustedProxies, NamesTheBadEntry) {
  struct Case {
    const char* in;
    int entry;
  };
  const Case cases[] = {
      {"bogus", 1}, {"10.0.0.0/33", 1}, {"::/129", 1},          {"10.0.0.0/08", 1}, {"10.0.0.0/", 1},
      {"/8", 1},    {"10.0.0.0/+8", 1}, {"1.2.3.4%eth0", 1},    {"fe80::1%", 1},    {"fe80::1%1/64", 1},
      {"1.2.3", 1}, {"01.2.3.4", 1},    {"::1,, 1.2.3.4/x", 3}, {"a,b", 1},         {"1.1.1.1,2.2.2.2.2", 2},
  };
  for (const auto& c : cases) {
    try {
      ParseTrustedProxies(c.in);
      // Does not leave the loop, so the remaining rows still run.
      ADD_FAILURE() << "accepted " << c.in;
    } catch (const platform::Error& e) {
      // The text has no name of a setting in front; that part is added only when the error passes
      // through Load.
      EXPECT_EQ(e.Message(), "entry " + std::to_string(c.entry) + " is not an IP address or CIDR") << c.in;
    }
  }
}

TEST(Feedback, OriginOfTheDSNs) {
  struct Case {
    Feedback f;
    std::string want;  // the origin, or the error message
  };
  // The arguments follow the order web, server, phone, feedback; unset ones are passed as "".
  auto fb = [](std::string web, std::string server, std::string phone, std::string feedback) {
    Feedback f;
    f.DSNWeb = std::move(web);
    f.DSNServer = std::move(server);
    f.DSNPhone = std::move(phone);
    f.DSNFeedback = std::move(feedback);
    return f;
  };
  const std::string invalid = "a FEEDBACK_DSN_* setting is not a valid DSN address";
  const std::string hosts = "the FEEDBACK_DSN_* settings must all use the same GlitchTip address";
  // Only scheme, host and port take part in the comparison, so different keys and project numbers
  // still agree. The scheme ignores case, but http against https, or no port against :8443, counts
  // as a different address. One malformed DSN is enough for the invalid error, even beside a good
  // one.
  const Case cases[] = {
      {fb("", "", "", ""), ""},
      {fb("https://k1@glitch.test/1", "", "https://k3@glitch.test/3", "https://k4@glitch.test/4"),
       "https://glitch.test"},
      {fb("", "http://k@glitch.test:8000/2", "", ""), "http://glitch.test:8000"},
      {fb("HTTPS://k@glitch.test/1", "https://k@glitch.test/2", "", ""), "https://glitch.test"},
      {fb("https://k@one.test/1", "https://k@two.test/2", "", ""), hosts},
      {fb("https://k@glitch.test/1", "", "", "https://k@glitch.test:8443/4"), hosts},
      {fb("https://k@glitch.test/1", "http://k@glitch.test/2", "", ""), hosts},
      {fb("", "ftp://k@glitch.test/1", "", ""), invalid},
      {fb("https:///1", "", "", ""), invalid},
      {fb("glitch.test/1", "", "", ""), invalid},
      {fb("https://k@glitch.test/1", "", "not a url", ""), invalid},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = c.f.Origin();
    } catch (const platform::Error& e) {
      got = e.Message();
    }
    EXPECT_EQ(got, c.want) << c.f.DSNWeb << " " << c.f.DSNServer;
  }
}

}  // namespace
}  // namespace zorv::config
