#pragma once
// The server's configuration: every setting is an environment variable, read
// and validated once at start-up into one read-only Config record.
//
//   auto cfg = config::Load();   // throws platform::Error with the first problem

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/core/error.hpp"
#include "internal/platform/net/net.hpp"
#include "internal/platform/text/text.hpp"

namespace zorv::config {

// Every invalid setting; the message names the key and the accepted form.
inline const platform::ErrorCode ErrInvalid{"invalid configuration", "ConfigError"};
inline const platform::ErrorCode ErrInvalidDSN{"a FEEDBACK_DSN_* setting is not a valid DSN address", "ConfigError"};
inline const platform::ErrorCode ErrFeedbackDSNHosts{
    "the FEEDBACK_DSN_* settings must all use the same GlitchTip address", "ConfigError"};

// Addresses and prefixes (BIND, TRUSTED_PROXIES).
using platform::IPAddress;
using platform::IPPrefix;

struct Hardening {
  int RateLimitPerMinute = 0;
  int RateLimitBurst = 0;
  std::vector<IPPrefix> TrustedProxies;
  int64_t BodyLimitAPI = 0;
  int64_t BodyLimitIcon = 0;
  int64_t BodyLimitUpload = 0;
  int64_t BodyLimitBookImport = 0;
  std::chrono::nanoseconds HTTPReadTimeout{};
  std::chrono::nanoseconds HTTPWriteTimeout{};
  std::chrono::nanoseconds HTTPAnswerTimeLimit{};
  int64_t HTTPSpoolLimit = 0;
  std::chrono::nanoseconds HTTPIdleTimeout{};
  std::chrono::nanoseconds SessionIdle{};
  std::chrono::nanoseconds SessionLifetime{};
  int PasswordMinLength = 0;
  bool PasswordCommonCheck = false;
  int SigninHistoryDays = 0;
  std::chrono::nanoseconds SecondFactorEmailTTL{};
  int SecondFactorEmailTries = 0;
  std::chrono::nanoseconds SecondFactorEmailResend{};
  int RememberBrowserDays = 0;
  bool SecondFactorRequired = false;
  bool ServeOverTLS = false;
  bool HSTSIncludeSubdomains = false;
  std::string AppSecretKey;
  std::string AppSecretKeyPrevious;
  std::string Bind;
};

struct Feedback {
  bool ReportsEnabled = false;
  bool CrashReportsEnabled = false;
  std::string Contact;
  std::string DSNWeb;
  std::string DSNServer;
  std::string DSNPhone;
  std::string DSNFeedback;
  std::string CrashOutputPath;

  // The common scheme://host[:port] of the DSNs that are set; empty when none
  // is. Throws Error(ErrInvalidDSN) or Error(ErrFeedbackDSNHosts).
  [[nodiscard]] std::string Origin() const;
};

// How the program runs: a network service for a household, or the child of
// the desktop shell on the user's own computer.
enum class Mode { Server, Desktop };
// The database engine: PostgreSQL when DATABASE_URL is set, SQLite otherwise.
enum class Engine { Postgres, SQLite };

// The setting's own words: "server", "desktop"; "postgres", "sqlite".
std::string_view Name(Mode mode);
std::string_view Name(Engine engine);

struct Config {
  std::string Port;
  std::string DatabaseURL;
  Mode AppMode = Mode::Server;
  std::string SiteURL;
  std::string InstallKind;
  bool SimplefinAllowPrivate = false;
  Engine DBEngine = Engine::SQLite;
  std::string SQLitePath;
  bool SessionCookieSecure = false;
  bool AuthPasswordEnabled = false;
  bool AuthOIDCEnabled = false;
  std::string AuthOIDCIssuerURL;
  std::string AuthOIDCClientID;
  std::string AuthOIDCClientSecret;
  std::string AuthOIDCRedirectURL;
  std::string AuthOIDCDisplayName;
  bool AuthOIDCAllowSignup = false;
  bool LLMEnabled = false;
  std::string LLMAPIKey;
  std::string LLMModel;
  std::string SMTPHost;
  std::string SMTPPort;
  std::string SMTPUsername;
  std::string SMTPPassword;
  std::string SMTPFrom;
  config::Hardening Hardening;
  config::Feedback Feedback;
  // ZORV_DEV_ROUTES is exactly "true": the developer routes are mounted.
  bool DevRoutes = false;
  // Not settings of the product either, for tests that run the program: the
  // phone listener's "host:port" (ZORV_PHONE_LINK_ADDR; empty: 0.0.0.0:8766)
  // and the addresses a pairing code offers in place of the machine's own
  // (ZORV_PHONE_LINK_ADDRESSES, separated by commas).
  std::string PhoneLinkAddr;
  std::vector<std::string> PhoneLinkAddresses;

  [[nodiscard]] bool Desktop() const { return AppMode == Mode::Desktop; }

  // Outbound mail is configured (SMTP_HOST is not empty).
  [[nodiscard]] bool MailEnabled() const { return !SMTPHost.empty(); }
};

// Looks a variable up: nothing when it is not set, the value (maybe empty)
// when it is.
using EnvLookup = std::function<std::optional<std::string>(const std::string& key)>;

// The process environment.
EnvLookup ProcessEnvironment();

// Reads and validates every setting. Throws platform::Error with the first
// failure met; returns the record otherwise.
std::shared_ptr<const Config> Load(const EnvLookup& env);
std::shared_ptr<const Config> Load();

// Size texts ("25MB") and their printed form ("25 MB").
using platform::FormatSize;
using platform::ParseSize;

// Comma-separated IP addresses and CIDR prefixes, e.g.
// "127.0.0.0/8, ::1, 10.1.2.3/8" (stored masked: 10.0.0.0/8). Empty pieces
// are skipped; an empty or blank text gives no prefixes. Throws
// Error(ErrInvalid, "entry %d is not an IP address or CIDR").
std::vector<IPPrefix> ParseTrustedProxies(std::string_view text);

// Defaults of the settings that differ by mode or are derived.
inline constexpr std::string_view kDefaultTrustedProxies =
    "127.0.0.0/8,::1/128,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,fc00::/7";
inline constexpr std::string_view kDefaultContact = "Write to the developer at the address on the project's website.";

}  // namespace zorv::config
