#pragma once
// The rules of feedback preferences, kept crash-report copies and the log
// excerpt; it also tells the crash reporter whether it may report.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/auth/caller.hpp"
#include "internal/config/config.hpp"
#include "internal/feedback/feedback.hpp"
#include "internal/feedback/repository.hpp"

namespace zorv::feedback {

class Service {
 public:
  using Clock = std::function<Timestamp()>;
  using LogSource = std::function<std::vector<std::string>()>;

  Service(std::unique_ptr<Repository> repo, config::Feedback cfg, bool desktop, Clock now = &Timestamp::Now)
      : repo_(std::move(repo)), cfg_(std::move(cfg)), desktop_(desktop), now_(std::move(now)) {}

  // Makes sure the settings row exists, with a new random install identifier.
  void EnsureInstall(const Context& ctx);
  Uuid InstallID(const Context& ctx);
  // Whether the server may report its own crashes: CRASH_REPORTS_ENABLED and
  // the administrators' stored yes (unanswered is no).
  bool ServerCrashReporting(const Context& ctx);
  // Written reports: the operator's setting; in desktop mode also the stored switch.
  bool ReportsEnabled(const Context& ctx);

  Preferences GetPreferences(const Context& ctx, const auth::AuthenticatedUser& who);
  // Stores what the input carries (each answer a separate write, stamped
  // with one time) and answers the preferences afresh.
  Preferences SetPreferences(const Context& ctx, const PreferencesInput& in, const auth::AuthenticatedUser& who);
  // Called with the new server answer (and CRASH_REPORTS_ENABLED) whenever an administrator answers.
  void OnServerAnswer(std::function<void(bool)> fn);

  void SetLogSource(LogSource source);
  LogExcerpt GetLogExcerpt(const auth::AuthenticatedUser& who);

  // A member's copy of a browser crash report; ErrInvalidCopy when it fails the checks.
  void KeepSentCrash(const Context& ctx, const std::string& event_id, const std::string& body,
                     const auth::AuthenticatedUser& who);
  // The server's own copy; no checks.
  void KeepServerCrash(const Context& ctx, const std::string& event_id, const std::string& body);
  // The member's copies; an administrator's list also holds the server's, latest first.
  std::vector<SentCrash> SentCrashes(const Context& ctx, const auth::AuthenticatedUser& who);

 private:
  std::unique_ptr<Repository> repo_;
  config::Feedback cfg_;
  bool desktop_;
  Clock now_;
  std::mutex mu_;  // onServerAnswer_, logLines_
  std::function<void(bool)> onServerAnswer_;
  LogSource logLines_;
};

}  // namespace zorv::feedback
