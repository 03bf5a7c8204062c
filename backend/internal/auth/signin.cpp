// Set-up, password sign-in and password change.

#include <openssl/crypto.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <fmt/format.h>

#include "internal/auth/service.hpp"
#include "internal/auth/tokens.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/platform/values/encoding.hpp"

namespace zorv::auth {

namespace {

std::string TrimLower(std::string_view s) {
  auto first = s.find_first_not_of(" \t\n\r\v\f");
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(" \t\n\r\v\f");
  std::string out(s.substr(first, last - first + 1));
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The key of the bound on wrong passwords: the address typed, trimmed and in
// lower case; a text longer than any e-mail address counts by its hash, so
// that what the bound keeps stays small whatever is typed.
std::string BoundKey(std::string_view email) {
  std::string key = TrimLower(email);
  if (key.size() > 254) return "sha256:" + hashToken(key);
  return key;
}

std::string HashOrThrow(std::string_view password) {
  try {
    return HashPassword(password);
  } catch (...) {
    platform::RethrowWrapped("hash password");
  }
}

bool VerifyOrThrow(std::string_view hash, std::string_view password) {
  try {
    return VerifyPassword(hash, password);
  } catch (...) {
    platform::RethrowWrapped("verify password");
  }
}

// A well-formed hash at the costs of every new one, with a salt and a hash
// of zeros: verifying a password against it costs what a real check costs
// and never succeeds.
const std::string& DecoyHash() {
  static const std::string hash = fmt::format("$argon2id$v=19$m={},t={},p={}${}${}", argonMemory, argonTime,
                                              argonThreads, std::string(22, 'A'), std::string(43, 'A'));
  return hash;
}

// A browser mark: "<id>.<expiry in Unix seconds>.<signature>", the signature
// being the HMAC-SHA256 of the member, the id and the expiry under the
// member's password hash, in base64url. A cookie holds up to four, joined by
// "~", newest first.
constexpr std::size_t kMostMarks = 4;
constexpr int kMarkIDBytes = 16;
constexpr std::chrono::seconds kMarkLifetime = std::chrono::days(365);

struct Mark {
  std::string id;
  int64_t expires = 0;
  std::string signature;
};

std::vector<Mark> ParseMarks(std::string_view value) {
  std::vector<Mark> marks;
  while (!value.empty() && marks.size() < kMostMarks) {
    const std::size_t end = std::min(value.find('~'), value.size());
    const std::string_view one = value.substr(0, end);
    value.remove_prefix(std::min(end + 1, value.size()));
    const std::size_t a = one.find('.');
    const std::size_t b = a == std::string_view::npos ? a : one.find('.', a + 1);
    if (b == std::string_view::npos || a == 0 || b - a < 2 || b - a > 12) continue;
    Mark m{std::string(one.substr(0, a)), 0, std::string(one.substr(b + 1))};
    const std::string_view digits = one.substr(a + 1, b - a - 1);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    for (char c : digits) m.expires = m.expires * 10 + (c - '0');
    marks.push_back(std::move(m));
  }
  return marks;
}

std::string MarkSignature(const std::string& passwordHash, const platform::Uuid& user, const Mark& m) {
  const std::string message = fmt::format("zorvane known browser\n{}\n{}\n{}", user.String(), m.id, m.expires);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), passwordHash.data(), static_cast<int>(passwordHash.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &len);
  return platform::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(mac), len));
}

bool MarkSignedBy(const std::string& passwordHash, const platform::Uuid& user, const Mark& m) {
  const std::string want = MarkSignature(passwordHash, user, m);
  return want.size() == m.signature.size() && CRYPTO_memcmp(want.data(), m.signature.data(), want.size()) == 0;
}

}  // namespace

std::optional<UserCredential> Service::findCredential(const platform::Context& ctx, const std::string& email) {
  try {
    return repo_->GetUserCredentialByEmail(ctx, email);
  } catch (const platform::Error& e) {
    if (!e.Is(ErrUserNotFound)) throw;
  }
  return std::nullopt;
}

std::optional<std::string> Service::knownMark(const std::optional<UserCredential>& cred,
                                              const std::string& knownMarks) {
  const std::vector<Mark> marks = ParseMarks(knownMarks);
  if (marks.empty()) return std::nullopt;
  if (!cred || !cred->PasswordHash) return std::nullopt;
  const int64_t now = now_().micros / 1'000'000;
  for (const Mark& m : marks) {
    if (m.expires > now && MarkSignedBy(*cred->PasswordHash, cred->User.ID, m)) return m.id;
  }
  return std::nullopt;
}

std::optional<Service::BrowserMarks> Service::MarkBrowser(const platform::Context& ctx, const User& user,
                                                          const std::string& knownMarks) {
  const UserCredential cred = repo_->GetUserCredentialByEmail(ctx, user.Email);
  if (!cred.PasswordHash || cred.User.ID != user.ID) return std::nullopt;
  const int64_t now = now_().micros / 1'000'000;
  Mark fresh{randomString(kMarkIDBytes), now + kMarkLifetime.count(), {}};
  fresh.signature = MarkSignature(*cred.PasswordHash, user.ID, fresh);
  std::string value = fmt::format("{}.{}.{}", fresh.id, fresh.expires, fresh.signature);
  std::size_t kept = 1;
  for (const Mark& m : ParseMarks(knownMarks)) {
    if (kept == kMostMarks) break;
    if (m.expires <= now || MarkSignedBy(*cred.PasswordHash, user.ID, m)) continue;
    value += fmt::format("~{}.{}.{}", m.id, m.expires, m.signature);
    ++kept;
  }
  return BrowserMarks{std::move(value), platform::Timestamp{fresh.expires * 1'000'000}};
}

User Service::Setup(const platform::Context& ctx, const std::string& email, const std::string& password) {
  if (!cfg_->AuthPasswordEnabled) throw platform::Error(ErrPasswordAuthOff);
  if (!bootstrapOpen(ctx)) throw platform::Error(ErrSetupComplete);
  PasswordRules().Validate(password);
  std::string hash = HashOrThrow(password);
  // The count is checked again inside the transaction that creates the
  // administrator, so of two racing set-ups only one succeeds.
  std::optional<NewHousehold> made =
      repo_->CreateFirstUserWithHousehold(ctx, email, hash, fmt::format("{}'s household", email), "admin");
  if (!made) throw platform::Error(ErrSetupComplete);
  return made->User;
}

User Service::Login(const platform::Context& ctx, const std::string& email, const std::string& password) {
  if (!cfg_->AuthPasswordEnabled) throw platform::Error(ErrPasswordAuthOff);
  return checkLogin(ctx, findCredential(ctx, email), password);
}

User Service::checkLogin(const platform::Context& ctx, const std::optional<UserCredential>& cred,
                         const std::string& password) {
  // One password check whether or not the address has an account (with a
  // password), and before the account's state is told: neither the time
  // taken nor the answer to a wrong password shows which addresses exist.
  const bool hasHash = cred && cred->PasswordHash;
  const bool verified = VerifyOrThrow(hasHash ? *cred->PasswordHash : DecoyHash(), password);
  if (!hasHash || !verified) throw platform::Error(ErrInvalidCredentials);
  if (cred->User.Status == "pending") throw platform::Error(ErrAccountPending);
  if (cred->User.Status == "disabled") throw platform::Error(ErrAccountDisabled);
  User user = cred->User;
  if (!user.MustChangePassword && PasswordRules().WouldFailToday(password)) {
    repo_->SetMustChangePassword(ctx, user.ID, true);
    user.MustChangePassword = true;
  }
  return user;
}

void Service::recordAttempt(const platform::Context& ctx, const User* user, std::string_view emailGiven,
                            std::string_view outcome, std::string_view ip, std::string_view userAgent) {
  SigninAttempt a;
  a.EmailGiven = TrimLower(emailGiven);
  if (user) {
    if (a.EmailGiven.empty()) a.EmailGiven = TrimLower(user->Email);
    a.HouseholdID = user->HouseholdID;
    a.UserID = user->ID;
  }
  a.Outcome = outcome;
  a.IP = ip;
  a.UserAgent = userAgent;
  a.At = now_();
  try {
    repo_->InsertSigninAttempt(ctx, a);
  } catch (const std::exception& e) {
    platform::DefaultLogger().Warn("could not record sign-in attempt",
                                   {platform::StrAttr("outcome", outcome), platform::ErrAttr(e)});
  }
}

void Service::signinPaused(const platform::Context& ctx, const std::optional<User>& known, std::string_view email,
                           std::chrono::nanoseconds wait, std::string_view ip, std::string_view userAgent) {
  const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
  std::vector<platform::Attr> attrs{platform::IntAttr("wait_seconds", seconds), platform::StrAttr("ip", ip)};
  if (known) attrs.push_back(platform::StrAttr("user_id", known->ID.String()));
  platform::DefaultLogger().Log(platform::LogLevel::Warn, "sign-ins paused after repeated wrong passwords", attrs);
  recordAttempt(ctx, known ? &*known : nullptr, email, "signin_paused", ip, userAgent);
}

bool Service::browserRemembered(const platform::Context& ctx, const std::string& rememberToken, const User& user) {
  if (rememberToken.empty()) return false;
  try {
    RememberedBrowser r = repo_->GetRememberedByHash(ctx, hashToken(rememberToken), now_());
    if (r.UserID != user.ID) return false;
    repo_->TouchRemembered(ctx, r.ID, now_());
    return true;
  } catch (...) {
    // Anything but a confirmed browser of this user asks for the second step.
    return false;
  }
}

std::pair<bool, std::string> Service::sendLoginCode(PendingSignin& p, const User& user,
                                                    platform::OutboundLimiter::Slot place) {
  if (!mailEnabled()) return {false, std::string(ErrMailNotConfigured.message)};
  std::string code;
  try {
    if (!place.Held()) place = mailPlace(user.HouseholdID);
    code = newEmailCode();
    // The code works for its own lifetime, but never past the waiting sign-in
    // that holds it: the mail states whichever ends first (to the second, so
    // that the microseconds spent since the password step do not cost the
    // first mail a whole minute).
    auto usable = std::min(emailCodeTTL(), p.Expires - now_());
    place.Follow([&] {
      mailer_->Send(user.Email, "Your Zorvane sign-in code",
                    emailCodeBody(code, std::chrono::round<std::chrono::seconds>(usable)));
    });
  } catch (const std::exception& e) {
    return {false, e.what()};
  }
  pending_->SetEmailCode(p, hashCode(code));
  return {true, ""};
}

LoginResult Service::BeginLogin(const platform::Context& ctx, const std::string& email, const std::string& password,
                                const std::string& rememberToken, const std::string& userAgent,
                                const std::string& ip, const std::string& knownMarks) {
  if (!cfg_->AuthPasswordEnabled) throw platform::Error(ErrPasswordAuthOff);
  // The account's credential is read once: before the bounds when the
  // browser shows marks, else only once the bound has let the sign-in through.
  std::optional<UserCredential> cred;
  const bool marked = !ParseMarks(knownMarks).empty();
  // A browser that signed in to this account before answers to its own
  // bound while that lets it: strangers' guesses do not keep it waiting, and
  // its sign-ins do not start their count afresh.
  std::optional<platform::FailureBound::Ticket> check;
  if (marked) {
    cred = findCredential(ctx, email);
    if (std::optional<std::string> mark = knownMark(cred, knownMarks)) {
      if (platform::FailureBound::Ticket t = knownFailures_.Admit(*mark, now_().TimePoint())) {
        check.emplace(std::move(t));
      }
    }
  }
  const bool byMark = check.has_value();
  // Any other goes by the address typed, whether or not it has an account:
  // a wait that only accounts had would tell which addresses exist. While
  // the address waits its password is not checked at all.
  if (!byMark) {
    platform::FailureBound::Ticket t = signinFailures_->Admit(BoundKey(email), now_().TimePoint());
    if (!t) throw platform::Error(ErrSigninPaused).WithPayload(SigninPause{t.Wait()});
    check.emplace(std::move(t));
  }
  User user;
  try {
    if (!marked) cred = findCredential(ctx, email);
    user = checkLogin(ctx, cred, password);
  } catch (const platform::Error& e) {
    bool disabled = e.Is(ErrAccountDisabled);
    if (disabled || e.Is(ErrInvalidCredentials) || e.Is(ErrAccountPending)) {
      // These answers come only after the credential was read: nothing when
      // no account has the address.
      std::optional<User> known;
      if (cred) known = cred->User;
      if (disabled) {
        if (known) recordAttempt(ctx, &*known, email, "signin_refused_disabled", ip, userAgent);
      } else if (known) {
        recordAttempt(ctx, &*known, email, "password_failed", ip, userAgent);
      } else {
        recordAttempt(ctx, nullptr, email, "unknown_account", ip, userAgent);
      }
      // Only a wrong password counts (the others needed the right one). The
      // count of an address with an account is kept whatever else is tried.
      if (e.Is(ErrInvalidCredentials)) {
        std::optional<platform::FailureBound::Duration> wait = check->Failed(now_().TimePoint(), known.has_value());
        if (wait && !byMark) {
          signinPaused(ctx, known, email, *wait, ip, userAgent);
          throw platform::Error(ErrSigninPaused).WithPayload(SigninPause{*wait, true});
        }
      }
    }
    throw;
  }
  check->Succeeded();
  recordAttempt(ctx, &user, email, "password_ok", ip, userAgent);

  LoginResult result;
  result.User = user;
  for (const SecondFactor& f : repo_->GetFactors(ctx, user.ID)) result.Methods.push_back(f.Kind);
  if (result.Methods.empty() || browserRemembered(ctx, rememberToken, user)) {
    result.Methods.clear();
    return result;
  }
  auto [cookie, pending] = pending_->Create(user.ID, result.Methods, pendingTTL);
  result.NeedsSecondFactor = true;
  result.PendingCookie = cookie;
  result.ExpiresAt = pending->Expires;
  if (std::find(result.Methods.begin(), result.Methods.end(), "email") != result.Methods.end()) {
    auto [sent, why] = sendLoginCode(*pending, user);
    result.EmailSent = sent;
    result.EmailError = why;
  }
  return result;
}

void Service::ChangePassword(const platform::Context& ctx, const AuthenticatedUser& caller, const std::string& current,
                             const std::string& next) {
  UserCredential cred = repo_->GetUserCredentialByEmail(ctx, caller.Email);
  if (!cred.PasswordHash || !VerifyOrThrow(*cred.PasswordHash, current)) {
    throw platform::Error(ErrPasswordCurrentWrong);
  }
  PasswordRules().Validate(next);
  std::string hash = HashOrThrow(next);
  // The new hash, the cleared flag and the end of every other session and
  // remembered browser are one transaction: either all of it or nothing.
  repo_->ChangePassword(ctx, caller.ID, hash, caller.SessionID);
  sessionsEnded(EndedSessions{caller.HouseholdID, caller.ID, caller.SessionID, true});
}

}  // namespace zorv::auth
