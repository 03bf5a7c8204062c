#pragma once
// What an installation remembers about crash reports and written feedback:
// the install identifier, the administrators' answer on reporting the
// server's own crashes, the desktop switch for written reports, each
// member's own answer on crash reports from their browser, and copies of the
// crash reports that were sent.

#include <boost/describe/class.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "internal/platform/core/error.hpp"
#include "internal/platform/values/json_rules.hpp"
#include "internal/platform/values/uuid.hpp"
#include "internal/platform/values/values.hpp"

namespace zorv::feedback {

using platform::Timestamp;
using platform::Uuid;

inline const platform::ErrorCode ErrAdminOnly{"only an administrator can do that"};
inline const platform::ErrorCode ErrSetByOperator{"this is set by the server's operator"};
inline const platform::ErrorCode ErrInvalidCopy{"a crash report copy needs an event id and a body under 64 KB"};

// Copies kept per member, and for the server.
inline constexpr size_t MaxSentCopies = 50;
inline constexpr size_t MaxSentBody = 65536;
inline constexpr size_t MaxEventID = 64;

struct InstallSettings {
  Uuid InstallID;
  std::optional<bool> ServerCrashReports;  // absent: no administrator has answered
  bool ReportsEnabled = true;
};

struct ServerPreferences {
  std::optional<bool> crashReports;
  bool reportsEnabled = false;
  bool reportsEnabledSetByOperator = false;
};
BOOST_DESCRIBE_STRUCT(ServerPreferences, (), (crashReports, reportsEnabled, reportsEnabledSetByOperator))

// A member's answers; `server` only for administrators.
struct Preferences {
  std::optional<bool> crashReports;
  Uuid installId;
  std::optional<ServerPreferences> server;
};
BOOST_DESCRIBE_STRUCT(Preferences, (), (crashReports, installId, server))
ZORV_JSON_RULES(Preferences, platform::json::OmitEmpty("server"))

struct ServerPreferencesInput {
  std::optional<bool> crashReports;
  std::optional<bool> reportsEnabled;
};
BOOST_DESCRIBE_STRUCT(ServerPreferencesInput, (), (crashReports, reportsEnabled))

// The body of PUT /feedback/preferences; an absent key changes nothing.
struct PreferencesInput {
  std::optional<bool> crashReports;
  std::optional<ServerPreferencesInput> server;
};
BOOST_DESCRIBE_STRUCT(PreferencesInput, (), (crashReports, server))

// A kept copy of a sent crash report.
struct SentCrash {
  Uuid id;
  std::string eventId;
  Timestamp sentAt;
  std::string body;    // the event JSON as sent
  std::string source;  // "browser" (a member's) or "server"
};
BOOST_DESCRIBE_STRUCT(SentCrash, (), (id, eventId, sentAt, body, source))

struct LogExcerpt {
  std::string text;
  int64_t entries = 0;
  int64_t removed = 0;
};
BOOST_DESCRIBE_STRUCT(LogExcerpt, (), (text, entries, removed))

}  // namespace zorv::feedback
