// The code step of a password sign-in: checking the code a member sends for a
// waiting sign-in, mailing another sign-in code, and remembering the browser.

#include <algorithm>
#include <ctime>

#include "db/core/errors.hpp"
#include "internal/auth/service.hpp"
#include "internal/auth/tokens.hpp"
#include "internal/platform/totp/totp.hpp"
#include "internal/platform/values/encoding.hpp"

namespace zorv::auth {

namespace {

using std::chrono::microseconds;

std::string_view Trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  auto first = s.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(ws) - first + 1);
}

// `now` moved `days` calendar days forward in the server's local time zone.
platform::Timestamp CalendarDaysAfter(platform::Timestamp now, int days) {
  time_t secs = static_cast<time_t>(now.UnixSeconds());
  int64_t frac = now.micros - static_cast<int64_t>(secs) * 1'000'000;
  std::tm local{};
  localtime_r(&secs, &local);
  local.tm_mday += days;
  local.tm_isdst = -1;
  return platform::Timestamp{static_cast<int64_t>(mktime(&local)) * 1'000'000 + frac};
}

}  // namespace

bool Service::mailEnabled() const { return mailer_ && mailer_->Enabled(); }

platform::OutboundLimiter::Slot Service::mailPlace(const platform::Uuid& household) const {
  return platform::OutboundCalls().Take(household.String(), platform::OutsideCall::Mail, mailer_->TimeLimit());
}

int Service::mostTries() const {
  int n = cfg_->Hardening.SecondFactorEmailTries;
  return n > 0 ? n : 5;
}

microseconds Service::emailCodeTTL() const {
  auto d = cfg_->Hardening.SecondFactorEmailTTL;
  return std::chrono::duration_cast<microseconds>(d > d.zero() ? d : std::chrono::minutes(10));
}

microseconds Service::emailResendInterval() const {
  auto d = cfg_->Hardening.SecondFactorEmailResend;
  return std::chrono::duration_cast<microseconds>(d > d.zero() ? d : std::chrono::minutes(1));
}

std::pair<std::string, bool> Service::verifyCode(const platform::Context& ctx, const platform::Uuid& userID,
                                                 const std::vector<SecondFactor>& factors, PendingSignin* pending,
                                                 const std::string& typed) {
  const std::string code(Trim(typed));
  const platform::Timestamp now = now_();
  for (const SecondFactor& f : factors) {
    if (f.Kind != "totp" || !f.Secret) continue;
    std::string secret;
    try {
      secret = codec_.Open(totpPurpose, *f.Secret).plain;
    } catch (const platform::Error&) {
      continue;  // a secret that no longer opens accepts nothing
    }
    platform::TOTPCheck check = platform::VerifyTOTP(secret, code, now.TimePoint(), f.LastStep);
    // The step counts only for the one caller that records it: a code that
    // two sign-ins present at the same moment is accepted once.
    if (check.ok && repo_->SetFactorLastStep(ctx, f.ID, check.step)) return {"factor_ok", true};
  }
  if (pending) {
    auto [hash, sentAt] = pending_->EmailCode(*pending);
    // A mailed code works for its stated lifetime (the waiting sign-in may end sooner).
    if (!hash.empty() && hash == hashCode(code) && now - sentAt <= emailCodeTTL()) return {"factor_ok", true};
  }
  // Six digits are a factor code, never a recovery code.
  if (normaliseCode(code).size() > 7) {
    const std::string hash = hashCode(code);
    for (const RecoveryCode& rc : repo_->ListRecoveryCodes(ctx, userID)) {
      if (rc.UsedAt || rc.CodeHash != hash) continue;
      if (repo_->MarkRecoveryCodeUsed(ctx, rc.ID, now)) return {"recovery_used", true};
    }
  }
  return {"", false};
}

Service::Remembered Service::rememberBrowser(const platform::Context& ctx, const platform::Uuid& userID,
                                             const std::string& userAgent, const std::string& ip) {
  std::string token = newRememberToken();
  int days = cfg_->Hardening.RememberBrowserDays > 0 ? cfg_->Hardening.RememberBrowserDays : 30;
  platform::Timestamp expires = CalendarDaysAfter(now_(), days);
  repo_->InsertRememberedBrowser(ctx, userID, hashToken(token), expires, userAgent, ip);
  return Remembered{token, expires};
}

SecondFactorResult Service::CompleteSecondFactor(const platform::Context& ctx, const std::string& pendingCookie,
                                                 const std::string& code, bool remember, const std::string& userAgent,
                                                 const std::string& ip) {
  std::shared_ptr<PendingSignin> p = pending_->Lookup(pendingCookie);
  User user;
  try {
    user = repo_->GetUser(ctx, p->UserID);
  } catch (const platform::Error& e) {
    // A database that failed the look-up leaves the sign-in waiting.
    if (db::IsDatabaseFailure(e)) throw;
    pending_->Remove(p->Nonce);
    throw platform::Error(ErrPendingInvalid);
  }
  if (user.Status == "disabled") {
    pending_->Remove(p->Nonce);
    recordAttempt(ctx, &user, user.Email, "signin_refused_disabled", ip, userAgent);
    throw platform::Error(ErrAccountDisabled);
  }
  auto [outcome, accepted] = verifyCode(ctx, user.ID, repo_->GetFactors(ctx, user.ID), p.get(), code);
  if (!accepted) {
    recordAttempt(ctx, &user, user.Email, "factor_failed", ip, userAgent);
    int left = pending_->Fail(*p, mostTries());
    if (left == 0) throw platform::Error(ErrTooManyTries);
    throw platform::Error(ErrCodeInvalid).WithPayload(TriesLeft{left});
  }
  // A mailed code sent twice at once passes twice: only the request that
  // ends the waiting sign-in goes on.
  if (!pending_->Finish(*p)) throw platform::Error(ErrPendingInvalid);
  recordAttempt(ctx, &user, user.Email, outcome, ip, userAgent);
  SecondFactorResult result;
  result.User = user;
  if (remember) {
    Remembered r = rememberBrowser(ctx, user.ID, userAgent, ip);
    result.RememberToken = r.Token;
    result.RememberExpires = r.Expires;
  }
  return result;
}

void Service::ResendLoginCode(const platform::Context& ctx, const std::string& pendingCookie) {
  std::shared_ptr<PendingSignin> p = pending_->Lookup(pendingCookie);
  if (std::find(p->Methods.begin(), p->Methods.end(), "email") == p->Methods.end()) {
    throw platform::Error(ErrNoEmailFactor);
  }
  if (!mailEnabled()) throw platform::Error(ErrMailNotConfigured);
  auto [hash, sentAt] = pending_->EmailCode(*p);
  if (!hash.empty()) {
    microseconds wait = emailResendInterval() - (now_() - sentAt);
    if (wait > microseconds::zero()) throw platform::Error(ErrResendTooSoon).WithPayload(ResendWait{wait});
  }
  User user = repo_->GetUser(ctx, p->UserID);
  // No place for the mail: refused (429) rather than failed.
  auto [sent, why] = sendLoginCode(*p, user, mailPlace(user.HouseholdID));
  if (!sent) throw CodeMailFailed(why);
}

}  // namespace zorv::auth
