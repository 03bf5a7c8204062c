/*
 * Applies the rules for signed-in sessions on top of the Repository: how long they last, which
 * book they work in and who is told when they end. A token is hashed on arrival, and its session
 * is then measured against the idle and lifetime limits by the clock in now_. A session that
 * authenticatedUserForSession accepts is remembered in sessionParties_ under its hash, so that a
 * later refusal or sign-out can name the household and user to the listener set by
 * OnSessionsEnded. SweepExpired clears out old rows by the same limits.
 */
#include "internal/auth/service.hpp"

#include <fmt/format.h>

#include "internal/auth/tokens.hpp"
#include "internal/platform/log/log.hpp"

namespace zorv::auth {

namespace {

using std::chrono::microseconds;

microseconds Micros(std::chrono::nanoseconds d) { return std::chrono::duration_cast<microseconds>(d); }

}  // namespace

std::shared_ptr<Service> Service::NewService(const platform::Context& ctx, std::shared_ptr<Repository> repo,
                                             std::shared_ptr<const config::Config> cfg, Hooks hooks,
                                             std::shared_ptr<const platform::Sender> mailer, OIDCClientOptions oidc) {
  std::shared_ptr<Service> s(new Service());
  s->codec_ = platform::NewEnvCodec(cfg->Hardening.AppSecretKey, cfg->Hardening.AppSecretKeyPrevious);
  s->repo_ = std::move(repo);
  if (hooks.OnBookCreated) {
    // The lambda takes its own copy of the hook, because `hooks` is moved into the service
    // afterwards. A failing hook isn't swallowed: its error goes on to the repository with a
    // prefix.
    s->repo_->OnBookCreated([made = hooks.OnBookCreated](const platform::Context& c, db::Tx& tx,
                                                          const platform::Uuid& book) {
      try {
        made(c, tx, book);
      } catch (...) {
        platform::RethrowWrapped("book created hook");
      }
    });
  }
  s->hooks_ = std::move(hooks);
  s->mailer_ = std::move(mailer);
  s->now_ = [] { return platform::Timestamp::Now(); };
  // The store asks the service's clock at each use, so a replaced clock governs it too.
  Service* self = s.get();
  // A raw pointer on purpose: the service owns pending_, so a shared_ptr captured here would form
  // a cycle and the service would never be freed.
  s->pending_ = std::make_unique<PendingStore>(cfg->Hardening.AppSecretKey, [self] { return self->now_(); });
  if (cfg->AuthOIDCEnabled) {
    try {
      // With OIDC switched on, a failed discovery makes NewService throw, so no service exists
      // without its provider.
      s->oidc_ = OIDCClient::Discover(
          ctx,
          OIDCSettings{cfg->AuthOIDCIssuerURL, cfg->AuthOIDCClientID, cfg->AuthOIDCClientSecret,
                       cfg->AuthOIDCRedirectURL},
          std::move(oidc));
    } catch (...) {
      platform::RethrowWrapped("init oidc provider");
    }
  }
  // Moved last, since the steps above still read from cfg.
  s->cfg_ = std::move(cfg);
  return s;
}

bool Service::IsDesktop() const { return cfg_->Desktop(); }

auth::PasswordRules Service::PasswordRules() const {
  return auth::PasswordRules{cfg_->Hardening.PasswordMinLength, cfg_->Hardening.PasswordCommonCheck};
}

// Zero or a negative setting means seven days, not "no limit", so idleness can't be switched off
// this way.
microseconds Service::IdleLimit() const {
  auto d = cfg_->Hardening.SessionIdle;
  return d > d.zero() ? Micros(d) : Micros(std::chrono::hours(24 * 7));
}

// Counts from creation, whatever the activity; unset or negative means 30 days.
microseconds Service::Lifetime() const {
  auto d = cfg_->Hardening.SessionLifetime;
  return d > d.zero() ? Micros(d) : Micros(std::chrono::hours(24 * 30));
}

// Only "not found" leads to a new book. Other errors pass through, or a failing database would be
// answered with a write.
platform::Uuid Service::LandingBookID(const platform::Context& ctx, const platform::Uuid& householdID) {
  try {
    return repo_->GetOldestBookForHousehold(ctx, householdID).ID;
  } catch (const platform::Error& e) {
    if (!e.Is(ErrBookNotFound)) throw;
  }
  return repo_->CreateBookForHousehold(ctx, householdID, "My Book").ID;
}

// Prefers the book stored in the session, provided the household can still see it. Otherwise the
// landing book is used and saved to the session; failing to save doesn't fail the request.
platform::Uuid Service::ActiveBook(const platform::Context& ctx, const Session& s, const platform::Uuid& householdID) {
  if (s.ActiveBookID) {
    try {
      return repo_->GetBookForHousehold(ctx, *s.ActiveBookID, householdID).ID;
    } catch (const platform::Error& e) {
      if (!e.Is(ErrBookNotFound)) throw;
    }
  }
  platform::Uuid book = LandingBookID(ctx, householdID);
  try {
    repo_->SetSessionActiveBook(ctx, s.ID, book);
  } catch (...) {
    // The choice is made again at the next request.
  }
  return book;
}

// True when the user still has to set up a second factor, that is, has none yet. The cheap
// exemptions come first, so the factors are queried only when they matter.
bool Service::secondFactorRequired(const platform::Context& ctx, const User& user) {
  if (!cfg_->Hardening.SecondFactorRequired || IsDesktop() || !user.HasPassword) return false;
  return repo_->GetFactors(ctx, user.ID).empty();
}

AuthenticatedUser Service::authenticatedUser(const platform::Context& ctx, const User& user,
                                             const platform::Uuid& bookID, const platform::Uuid& sessionID) {
  AuthenticatedUser a;
  a.ID = user.ID;
  a.Email = user.Email;
  a.HouseholdID = user.HouseholdID;
  a.BookID = bookID;
  a.Role = user.Role;
  a.SessionID = sessionID;
  a.MustChangePassword = user.MustChangePassword;
  // Derived from whether the account has a password, not from how this particular session was
  // opened.
  a.SignInMethod = user.HasPassword ? "password" : "oidc";
  a.EnrolmentSuggested = user.EnrolFactorPrompt && user.HasPassword;
  a.SecondFactorRequired = secondFactorRequired(ctx, user);
  return a;
}

AuthenticatedUser Service::authenticatedUserForSession(const platform::Context& ctx, const std::string& token,
                                                       bool touch) {
  std::string hash = hashToken(token);
  SessionCaller caller = repo_->GetSessionCaller(ctx, hash);
  const Session& s = caller.Session;
  const User& user = caller.User;
  platform::Timestamp now = now_();
  auto refuse = [&]() -> AuthenticatedUser {
    // Forget hands the entry out once, so of several requests refused at the same time only one
    // tells the listener. A session not remembered here ends without a message.
    if (sessionParties_.Forget(hash)) tellEnded(EndedSessions{user.HouseholdID, user.ID, s.ID});
    try {
      repo_->DeleteSession(ctx, hash);
    } catch (...) {
      // The sweep removes it later; the session is refused either way.
    }
    throw platform::Error(ErrSessionNotFound);
  };
  // Has to precede the touch below, which would otherwise renew a session that is already too
  // idle. A session exactly at a limit still passes, and desktop mode skips both limits.
  if (!IsDesktop() && (now - s.LastSeenAt > IdleLimit() || now - s.CreatedAt > Lifetime())) return refuse();
  // Saves a write per request: LastSeenAt is renewed only once it is at least touchInterval old,
  // so it may lag behind by that much.
  if (touch && now - s.LastSeenAt >= touchInterval) repo_->TouchSession(ctx, s.ID, now);
  if (user.Status == "disabled") return refuse();
  // The dereference relies on ActiveBookVisible being true only when the session has an active
  // book.
  platform::Uuid book = caller.ActiveBookVisible ? *s.ActiveBookID : ActiveBook(ctx, s, user.HouseholdID);
  AuthenticatedUser who = authenticatedUser(ctx, user, book, s.ID);
  sessionParties_.Remember(hash, SessionParty{user.HouseholdID, user.ID, s.ID});
  return who;
}

void Service::SessionParties::Remember(const std::string& hash, const SessionParty& party) {
  std::lock_guard lock(mu);
  auto it = byHash.find(hash);
  if (it != byHash.end() && it->second.household == party.household && it->second.user == party.user &&
      it->second.session == party.session) {
    return;
  }
  // When full, the whole map is emptied instead of picking a victim. Entries come back as their
  // sessions are next used.
  if (it == byHash.end() && byHash.size() >= kMost) byHash.clear();
  byHash.insert_or_assign(hash, party);
}

std::optional<Service::SessionParty> Service::SessionParties::Forget(const std::string& hash) {
  std::lock_guard lock(mu);
  auto it = byHash.find(hash);
  if (it == byHash.end()) return std::nullopt;
  SessionParty party = it->second;
  byHash.erase(it);
  return party;
}

// Without a session, all of the user's entries go. With one, `others` decides: for sessions A, B
// and C and A named, true drops B and C, false drops only A.
void Service::SessionParties::Forget(const EndedSessions& ended) {
  std::lock_guard lock(mu);
  std::erase_if(byHash, [&](const auto& known) {
    const SessionParty& p = known.second;
    if (p.user != ended.user) return false;
    if (!ended.session) return true;
    return ended.others ? p.session != *ended.session : p.session == *ended.session;
  });
}

void Service::OnSessionsEnded(std::function<void(const EndedSessions&)> tell) {
  std::lock_guard lock(sessionParties_.tellMu);
  sessionParties_.tell = std::move(tell);
}

void Service::sessionsEnded(const EndedSessions& ended) {
  sessionParties_.Forget(ended);
  tellEnded(ended);
}

// The listener runs with tellMu held, so calls come one at a time and replacing it waits for a
// running call. It must not itself call anything that takes this lock, such as OnSessionsEnded.
void Service::tellEnded(const EndedSessions& ended) {
  std::lock_guard lock(sessionParties_.tellMu);
  if (sessionParties_.tell) sessionParties_.tell(ended);
}

Service::NewSession Service::CreateSession(const platform::Context& ctx, const platform::Uuid& userID,
                                           const platform::Uuid& bookID, const std::string& userAgent,
                                           const std::string& ip) {
  Token t = newSessionToken();
  platform::Timestamp expires = now_() + Lifetime();
  // The user agents "desktop" and "phone" mark the sessions that neither
  // expire by idleness nor are swept; a browser that sends one of them
  // exactly is stored without a user agent.
  std::string agent = (userAgent == DesktopUserAgent || userAgent == PhoneUserAgent) ? std::string() : userAgent;
  // The store receives only the hash; the token's value leaves through the return value and can't
  // be read back later.
  repo_->CreateSession(ctx, userID, t.Hash, expires, agent, ip, bookID);
  return NewSession{t.Value, expires};
}

SessionState Service::SessionStateForToken(const platform::Context& ctx, const std::string& token) {
  std::string hash = hashToken(token);
  Session s = repo_->GetSessionByTokenHash(ctx, hash);
  platform::Timestamp now = now_();
  // The earlier of the two limits ends the session. With the defaults, one last seen on day 25
  // would idle out on day 32 but ends on day 30.
  SessionState st{s.LastSeenAt + IdleLimit(), s.CreatedAt + Lifetime(), now};
  if (now > st.IdleExpiresAt || now > st.ExpiresAt) {
    try {
      repo_->DeleteSession(ctx, hash);
    } catch (...) {
      // Refused either way; the sweep removes it later.
    }
    throw platform::Error(ErrSessionNotFound);
  }
  return st;
}

SessionState Service::ExtendSession(const platform::Context& ctx, const std::string& token) {
  // Run for its checks alone, without touching: a disabled user or a session past its limits
  // throws here, before the next step could renew it. The lifetime isn't extended, as CreatedAt
  // stays the same.
  authenticatedUserForSession(ctx, token, false);
  Session s = repo_->GetSessionByTokenHash(ctx, hashToken(token));
  repo_->TouchSession(ctx, s.ID, now_());
  return SessionStateForToken(ctx, token);
}

void Service::DeleteSession(const platform::Context& ctx, const std::string& token) {
  const std::string hash = hashToken(token);
  // Taken out before the deletion, because it holds the identifiers the listener needs; the
  // listener hears of it only after the store has deleted the row.
  const std::optional<SessionParty> known = sessionParties_.Forget(hash);
  repo_->DeleteSession(ctx, hash);
  if (known) tellEnded(EndedSessions{known->household, known->user, known->session});
}

std::vector<SessionInfo> Service::ListSessions(const platform::Context& ctx, const AuthenticatedUser& caller) {
  std::vector<Session> sessions = repo_->ListSessionsForUser(ctx, caller.ID);
  platform::Timestamp now = now_();
  std::vector<SessionInfo> out;
  for (const Session& s : sessions) {
    // Rows past a limit can remain until the sweep, so they are left out here by the same test
    // that would refuse them.
    if (now - s.LastSeenAt > IdleLimit() || now - s.CreatedAt > Lifetime()) continue;
    out.push_back(SessionInfo{s.ID, s.CreatedAt, s.LastSeenAt, s.IP, s.UserAgent, s.ID == caller.SessionID});
  }
  return out;
}

void Service::DeleteOtherSessions(const platform::Context& ctx, const AuthenticatedUser& caller) {
  repo_->DeleteOtherSessions(ctx, caller.ID, caller.SessionID);
  sessionsEnded(EndedSessions{caller.HouseholdID, caller.ID, caller.SessionID, true});
  // This includes the caller's own browser; only the caller's session is spared.
  repo_->DeleteRememberedForUser(ctx, caller.ID);
}

namespace {

// `now` moved back `days` calendar days of the server's local time zone.
platform::Timestamp CalendarDaysBefore(platform::Timestamp now, int days) {
  time_t secs = static_cast<time_t>(now.UnixSeconds());
  // time_t holds whole seconds, so the microseconds are set aside and added back at the end.
  int64_t frac = now.micros - static_cast<int64_t>(secs) * 1'000'000;
  std::tm local{};
  localtime_r(&secs, &local);
  // May fall to zero or below; mktime carries it into earlier months. Ten days before 5 March
  // gives day -5, which is 23 February in a common year.
  local.tm_mday -= days;
  // Lets mktime work out daylight saving for the earlier date, so the local hour stays the same
  // across a clock change.
  local.tm_isdst = -1;
  time_t back = mktime(&local);
  return platform::Timestamp{static_cast<int64_t>(back) * 1'000'000 + frac};
}

}  // namespace

SweepCounts Service::SweepExpired(const platform::Context& ctx) {
  platform::Timestamp now = now_();
  // Filled step by step and attached to the error on failure, so the caller still learns what the
  // finished steps removed.
  SweepCounts counts;
  try {
    counts.Sessions = repo_->DeleteExpiredSessions(ctx, now, now - IdleLimit(), now - Lifetime());
    counts.Remembered = repo_->DeleteExpiredRemembered(ctx, now);
    int days = cfg_->Hardening.SigninHistoryDays > 0 ? cfg_->Hardening.SigninHistoryDays : 90;
    counts.SigninAttempts = repo_->DeleteSigninAttemptsBefore(ctx, CalendarDaysBefore(now, days));
    repo_->DeleteExpiredEmailChanges(ctx, now);
  } catch (...) {
    throw platform::Error::FromCurrent(std::current_exception()).WithPayload(counts);
  }
  return counts;
}

bool Service::bootstrapOpen(const platform::Context& ctx) { return repo_->CountUsers(ctx) == 0; }

auth::PublicConfig Service::PublicConfig(const platform::Context& ctx) {
  const config::Config& c = *cfg_;
  auth::PublicConfig pc;
  pc.PasswordEnabled = c.AuthPasswordEnabled;
  pc.OIDCEnabled = c.AuthOIDCEnabled;
  pc.OIDCDisplayName = c.AuthOIDCDisplayName;
  if (!c.Desktop()) {
    try {
      // Failing to count the users reports no set-up instead of failing the call, so the remaining
      // settings still reach the client.
      pc.SetupRequired = bootstrapOpen(ctx);
    } catch (...) {
      pc.SetupRequired = false;
    }
  }
  pc.AppMode = std::string(config::Name(c.AppMode));
  pc.PasswordMinLength = c.Hardening.PasswordMinLength;
  pc.Version = version_;
  pc.SiteURL = c.SiteURL;
  pc.InstallKind = c.InstallKind;
  pc.Feedback = FeedbackConfig{c.Feedback.ReportsEnabled, c.Feedback.CrashReportsEnabled, c.Feedback.DSNWeb,
                               c.Feedback.DSNFeedback,    c.Feedback.DSNPhone,            c.Feedback.Contact};
  return pc;
}

}  // namespace zorv::auth
