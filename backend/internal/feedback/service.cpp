/*
 * Decides who may read and change the feedback settings, combining the operator's configuration,
 * the stored install row and the desktop flag, and leaves storage to the repository. Calls that
 * read the install row expect EnsureInstall to have run first. The answer callback and the log
 * source may be set from other threads, so both are copied under mu_ and called after it is
 * released.
 */
#include "internal/feedback/service.hpp"

#include <algorithm>
#include <utility>

#include "internal/platform/scrub/scrub.hpp"
#include "internal/storage/run.hpp"

namespace zorv::feedback {

namespace {

// An empty string counts as blank too, since nothing is found in it.
bool blank(const std::string& s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string::npos; }

}  // namespace

// The identifier made here is dropped when the row already exists, so repeated calls keep the
// first one.
void Service::EnsureInstall(const Context& ctx) { repo_->EnsureInstall(ctx, Uuid::New()); }

Uuid Service::InstallID(const Context& ctx) { return repo_->GetInstall(ctx).InstallID; }

bool Service::ServerCrashReporting(const Context& ctx) {
  // The configuration is asked first, so a server with crash reports off does not read the
  // database here.
  if (!cfg_.CrashReportsEnabled) return false;
  return repo_->GetInstall(ctx).ServerCrashReports.value_or(false);
}

bool Service::ReportsEnabled(const Context& ctx) {
  if (!desktop_) return cfg_.ReportsEnabled;
  return cfg_.ReportsEnabled && repo_->GetInstall(ctx).ReportsEnabled;
}

Preferences Service::GetPreferences(const Context& ctx, const auth::AuthenticatedUser& who) {
  InstallSettings install = repo_->GetInstall(ctx);
  Preferences p;
  p.crashReports = repo_->GetUserCrashAnswer(ctx, who.ID);
  p.installId = install.InstallID;
  if (who.IsAdmin()) {
    // The rule of ReportsEnabled, worked out on the row already read to spare a second query.
    bool reports = desktop_ ? cfg_.ReportsEnabled && install.ReportsEnabled : cfg_.ReportsEnabled;
    p.server = ServerPreferences{install.ServerCrashReports, reports, !desktop_};
  }
  return p;
}

Preferences Service::SetPreferences(const Context& ctx, const PreferencesInput& in,
                                    const auth::AuthenticatedUser& who) {
  // Both refusals stand before the first write, so refused input stores nothing.
  if (in.server && !who.IsAdmin()) throw platform::Error(ErrAdminOnly);
  if (in.server && in.server->reportsEnabled && !desktop_) throw platform::Error(ErrSetByOperator);
  const Timestamp at = now_();
  if (in.crashReports) {
    storage::Run("set crash answer", [&] { repo_->SetUserCrashAnswer(ctx, who.ID, in.crashReports, at); });
  }
  if (in.server && in.server->crashReports) {
    storage::Run("set server crash answer",
                 [&] { repo_->SetServerCrashAnswer(ctx, in.server->crashReports, who.ID, at); });
    std::function<void(bool)> fn;
    {
      // The callback runs on a copy outside the lock, so it may call OnServerAnswer itself without
      // a deadlock.
      std::lock_guard lock(mu_);
      fn = onServerAnswer_;
    }
    // A stored yes is still passed on as false while the configuration has crash reports off.
    if (fn) fn(*in.server->crashReports && cfg_.CrashReportsEnabled);
  }
  if (in.server && in.server->reportsEnabled) {
    storage::Run("set reports enabled", [&] { repo_->SetReportsEnabled(ctx, *in.server->reportsEnabled); });
  }
  return GetPreferences(ctx, who);
}

void Service::OnServerAnswer(std::function<void(bool)> fn) {
  std::lock_guard lock(mu_);
  onServerAnswer_ = std::move(fn);
}

void Service::SetLogSource(LogSource source) {
  std::lock_guard lock(mu_);
  logLines_ = std::move(source);
}

LogExcerpt Service::GetLogExcerpt(const auth::AuthenticatedUser& who) {
  if (!desktop_ && !who.IsAdmin()) throw platform::Error(ErrAdminOnly);
  LogSource source;
  {
    std::lock_guard lock(mu_);
    source = logLines_;
  }
  // With no source set the excerpt is empty rather than an error.
  std::vector<std::string> lines = source ? source() : std::vector<std::string>{};
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += lines[i];
  }
  platform::scrub::Result r = platform::scrub::Scrub(joined);
  // The count is of entries, not of line breaks: "a" and "b\nc" make two.
  return {std::move(r.Text), static_cast<int64_t>(lines.size()), r.Total};
}

void Service::KeepSentCrash(const Context& ctx, const std::string& event_id, const std::string& body,
                            const auth::AuthenticatedUser& who) {
  // Sizes are in bytes and a size equal to its limit passes. An identifier of spaces alone is
  // refused, a body only when empty.
  if (blank(event_id) || event_id.size() > MaxEventID || body.empty() || body.size() > MaxSentBody) {
    throw platform::Error(ErrInvalidCopy);
  }
  repo_->InsertSentCrash(ctx, who.ID, event_id, body, now_());
}

void Service::KeepServerCrash(const Context& ctx, const std::string& event_id, const std::string& body) {
  repo_->InsertSentCrash(ctx, std::nullopt, event_id, body, now_());
}

std::vector<SentCrash> Service::SentCrashes(const Context& ctx, const auth::AuthenticatedUser& who) {
  std::vector<SentCrash> out = repo_->ListSentCrashes(ctx, who.ID);
  if (!who.IsAdmin()) return out;
  std::vector<SentCrash> server = repo_->ListSentCrashes(ctx, std::nullopt);
  out.insert(out.end(), std::make_move_iterator(server.begin()), std::make_move_iterator(server.end()));
  // The sort is stable, so at equal times the member's own copies stay ahead of the server's.
  std::stable_sort(out.begin(), out.end(), [](const SentCrash& a, const SentCrash& b) { return a.sentAt > b.sentAt; });
  return out;
}

}  // namespace zorv::feedback
