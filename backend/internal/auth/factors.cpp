// Second factors, recovery codes, remembered browsers and the sign-in
// history of a signed-in member.

#include "internal/auth/factors.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "internal/auth/service.hpp"
#include "internal/auth/tokens.hpp"
#include "internal/platform/totp/totp.hpp"
#include "internal/platform/values/encoding.hpp"

namespace zorv::auth {

namespace {

// Returns n raw bytes from OpenSSL. RAND_bytes reports success only with 1, so any other result
// throws and a string still holding its zero filling never becomes a code or token.
std::string RandomBytes(int n) {
  std::string out(static_cast<size_t>(n), '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), n) != 1) {
    throw platform::Error::Plain("random source failed");
  }
  return out;
}

// The member behind a caller, as the sign-in history records it.
User MemberOf(const AuthenticatedUser& caller) {
  User u;
  u.ID = caller.ID;
  u.Email = caller.Email;
  u.HouseholdID = caller.HouseholdID;
  return u;
}

}  // namespace

platform::Error TooSoonError(std::chrono::microseconds retryAfter) {
  // Works from microseconds: 59,500,000 gives 59.5 and rounds to 60, while 400,000 rounds to 0 and
  // is lifted to 1. The payload keeps the unrounded wait for callers that need it.
  auto secs = static_cast<int64_t>(std::llround(static_cast<double>(retryAfter.count()) / 1e6));
  if (secs < 1) secs = 1;
  return platform::Error(ErrTooSoon, fmt::format("a confirmation was just sent; try again in {} seconds", secs))
      .WithPayload(TooSoon{retryAfter});
}

std::vector<std::string> newRecoveryCodes() {
  std::vector<std::string> codes;
  codes.reserve(recoveryCodeCount);
  for (int i = 0; i < recoveryCodeCount; ++i) {
    std::string text;
    try {
      // Seven bytes are 56 bits, which take twelve Base32 characters. The ten kept below therefore
      // carry 50 random bits, and the last characters are dropped.
      text = platform::Base32Encode(RandomBytes(recoveryCodeBytes));
    } catch (...) {
      platform::RethrowWrapped("generate recovery code");
    }
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    codes.push_back(text.substr(0, 5) + "-" + text.substr(5, 5));
  }
  return codes;
}

std::string newRememberToken() {
  try {
    // 32 bytes are 256 bits, so 52 Base32 characters follow the prefix.
    return "r." + platform::Base32Encode(RandomBytes(rememberTokenBytes));
  } catch (...) {
    platform::RethrowWrapped("generate token");
  }
}

std::vector<HouseholdSigninResponse> HouseholdSigninResponses(const std::vector<SigninAttempt>& attempts) {
  std::vector<HouseholdSigninResponse> out;
  out.reserve(attempts.size());
  for (const SigninAttempt& a : attempts) {
    // An attempt that matched no member has no UserID. It becomes an empty string here, which the
    // JSON rules then leave out of the answer.
    out.push_back(
        HouseholdSigninResponse{a.At, a.Outcome, a.EmailGiven, a.UserID ? a.UserID->String() : "", a.IP, a.UserAgent});
  }
  return out;
}

// Reads the stored factors afresh at each call, so the moment of asking matters: before an upsert
// it tells whether the factor is the first, after a delete whether the last one has gone.
bool Service::hasNoFactor(const platform::Context& ctx, const platform::Uuid& userID) {
  return repo_->GetFactors(ctx, userID).empty();
}

// Recovery codes and remembered browsers only make sense beside a factor. Call this once the
// member's last factor is gone; replacing the codes with an empty list leaves none.
void Service::dropFactorExtras(const platform::Context& ctx, const platform::Uuid& userID) {
  repo_->ReplaceRecoveryCodes(ctx, userID, {});
  repo_->DeleteRememberedForUser(ctx, userID);
}

// The plain codes exist only in the returned list, as the repository gets their hashes. The caller
// must pass them on, because they cannot be read back later. Any earlier set is replaced as a
// whole.
std::vector<std::string> Service::issueRecoveryCodes(const platform::Context& ctx, const platform::Uuid& userID) {
  std::vector<std::string> codes = newRecoveryCodes();
  std::vector<std::string> hashes;
  hashes.reserve(codes.size());
  for (const std::string& c : codes) hashes.push_back(hashCode(c));
  repo_->ReplaceRecoveryCodes(ctx, userID, hashes);
  return codes;
}

void Service::verifyCallerPassword(const platform::Context& ctx, const AuthenticatedUser& caller,
                                   const std::string& password) {
  UserCredential cred = repo_->GetUserCredentialByEmail(ctx, caller.Email);
  // A member without a stored password gets the same answer as one who typed a wrong password.
  if (!cred.PasswordHash) throw platform::Error(ErrPasswordCurrentWrong);
  bool ok = false;
  try {
    ok = VerifyPassword(*cred.PasswordHash, password);
  } catch (...) {
    platform::RethrowWrapped("verify password");
  }
  if (!ok) throw platform::Error(ErrPasswordCurrentWrong);
}

// Reading the state can also write: an authenticator secret that no longer opens is deleted and
// recorded on the way. Errors other than an unreadable secret are passed on and leave the factor
// in place.
auth::FactorState Service::FactorState(const platform::Context& ctx, const AuthenticatedUser& caller) {
  auth::FactorState st;
  st.EmailAvailable = mailEnabled();
  st.Required = cfg_->Hardening.SecondFactorRequired && !IsDesktop();
  for (const SecondFactor& f : repo_->GetFactors(ctx, caller.ID)) {
    if (f.Kind == "email") {
      st.Email = true;
    } else if (f.Kind == "totp" && f.Secret) {
      try {
        (void)codec_.Open(totpPurpose, *f.Secret);
        // Opening the secret is only a trial, and its plain text is thrown away. The flag is set
        // after Open returns, so it stays false when Open throws.
        st.TOTP = true;
      } catch (const platform::Error& e) {
        if (!e.Is(platform::ErrSecretUnreadable)) throw;
        // Sealed under a key this server no longer has: the authenticator can
        // never work again, so it goes and the member is asked to enrol anew.
        repo_->DeleteFactor(ctx, caller.ID, "totp");
        User member = MemberOf(caller);
        // No request address is at hand here, so the IP is empty and the user agent field carries
        // the reason instead.
        recordAttempt(ctx, &member, caller.Email, "factor_failed", "", "unreadable authenticator secret dropped");
        st.TOTPNeedsReenrolment = true;
      }
    }
  }
  // A remaining e-mail factor keeps the recovery codes usable, so they are counted and not
  // dropped. The extras go only when the unreadable authenticator was the last factor.
  if (st.TOTP || st.Email) {
    st.RecoveryCodesLeft = repo_->CountUnusedRecoveryCodes(ctx, caller.ID);
  } else if (st.TOTPNeedsReenrolment) {
    dropFactorExtras(ctx, caller.ID);
  }
  return st;
}

TOTPEnrolment Service::BeginTOTP(const platform::Context& /*ctx*/, const AuthenticatedUser& caller) {
  // Checked before anything is handed out, because ConfirmTOTP has to seal the secret with this
  // key. Until that confirmation the secret waits in pending_ and no factor is stored.
  if (!codec_.HasKey()) throw platform::Error(platform::ErrSecretKeyMissing);
  std::string secret = platform::NewTOTPSecret();
  PendingEnrolment e;
  e.Kind = "totp";
  e.Secret = secret;
  e.Expires = now_() + enrolmentTTL;
  pending_->SetEnrolment(caller.ID, std::move(e));
  return TOTPEnrolment{secret, platform::TOTPURI(totpIssuer, caller.Email, secret)};
}

std::vector<std::string> Service::ConfirmTOTP(const platform::Context& ctx, const AuthenticatedUser& caller,
                                              const std::string& code) {
  std::shared_ptr<PendingEnrolment> e = pending_->Enrolment(caller.ID, "totp");
  platform::TOTPCheck check = platform::VerifyTOTP(e->Secret, code, now_().TimePoint(), std::nullopt);
  if (!check.ok) throw platform::Error(ErrCodeInvalid);
  // Sealing comes before the first write, so a failure here stores nothing and leaves the
  // enrolment waiting.
  std::string sealed = codec_.Seal(totpPurpose, e->Secret);
  // Must be asked before the upsert, after which the member always has a factor and would never be
  // given recovery codes.
  bool first = hasNoFactor(ctx, caller.ID);
  SecondFactor f = repo_->UpsertFactor(ctx, caller.ID, "totp", sealed);
  // The code just typed is spent: it does not sign anyone in again.
  repo_->SetFactorLastStep(ctx, f.ID, check.step);
  pending_->ClearEnrolment(caller.ID);
  repo_->SetEnrolFactorPrompt(ctx, caller.ID, false);
  if (first) return issueRecoveryCodes(ctx, caller.ID);
  return {};
}

void Service::BeginEmail(const platform::Context& /*ctx*/, const AuthenticatedUser& caller) {
  if (!mailEnabled()) throw platform::Error(ErrMailNotConfigured);
  std::string code = newEmailCode();
  auto ttl = emailCodeTTL();
  // No place for the mail: refused (429) rather than failed.
  auto place = mailPlace(caller.HouseholdID);
  // The sending runs inside the reserved place. Its exceptions are turned into the mail error,
  // whereas a refusal by mailPlace above passes through unchanged.
  try {
    place.Follow([&] { mailer_->Send(caller.Email, "Your Zorvane code", emailCodeBody(code, ttl)); });
  } catch (const std::exception& e) {
    throw CodeMailFailed(e.what());
  }
  // Stored only after the mail has gone out, so a failed sending leaves no new code waiting. The
  // code is kept as a hash, and its lifetime is the same ttl the mail states.
  PendingEnrolment e;
  e.Kind = "email";
  e.CodeHash = hashCode(code);
  e.Expires = now_() + ttl;
  pending_->SetEnrolment(caller.ID, std::move(e));
}

std::vector<std::string> Service::ConfirmEmail(const platform::Context& ctx, const AuthenticatedUser& caller,
                                               const std::string& code) {
  std::shared_ptr<PendingEnrolment> e = pending_->Enrolment(caller.ID, "email");
  if (hashCode(code) != e->CodeHash) {
    // FailEnrolment counts the wrong code and returns true while further tries are allowed. When
    // it returns false the member gets ErrTooManyTries.
    if (pending_->FailEnrolment(caller.ID, *e, mostTries())) throw platform::Error(ErrCodeInvalid);
    throw platform::Error(ErrTooManyTries);
  }
  bool first = hasNoFactor(ctx, caller.ID);
  repo_->UpsertFactor(ctx, caller.ID, "email", std::nullopt);
  pending_->ClearEnrolment(caller.ID);
  repo_->SetEnrolFactorPrompt(ctx, caller.ID, false);
  if (first) return issueRecoveryCodes(ctx, caller.ID);
  return {};
}

void Service::RemoveFactor(const platform::Context& ctx, const AuthenticatedUser& caller, const std::string& kind,
                           const std::string& password) {
  // The kind is checked first, so an unknown one is reported even when the password is wrong too.
  if (kind != "totp" && kind != "email") throw platform::Error(ErrUnknownFactorKind);
  verifyCallerPassword(ctx, caller, password);
  if (!repo_->DeleteFactor(ctx, caller.ID, kind)) throw platform::Error(ErrFactorNotFound);
  // Asked after the deletion: a member who still has the other factor keeps the recovery codes and
  // remembered browsers.
  if (hasNoFactor(ctx, caller.ID)) dropFactorExtras(ctx, caller.ID);
}

std::vector<std::string> Service::ReplaceRecoveryCodes(const platform::Context& ctx, const AuthenticatedUser& caller,
                                                       const std::string& password) {
  // The password is checked before the factors, so a caller with a wrong password does not reach
  // the ErrNoFactor answer.
  verifyCallerPassword(ctx, caller, password);
  if (hasNoFactor(ctx, caller.ID)) throw platform::Error(ErrNoFactor);
  return issueRecoveryCodes(ctx, caller.ID);
}

void Service::ClearFactorsForUser(const platform::Context& ctx, const AuthenticatedUser& caller,
                                  const platform::Uuid& targetID, const std::string& ip, const std::string& userAgent) {
  if (!caller.IsAdmin()) throw platform::Error(ErrNotAdmin);
  if (targetID == caller.ID) throw platform::Error(ErrAdminCannotSelfClear);
  User target;
  try {
    target = repo_->GetUser(ctx, targetID);
  } catch (const platform::Error& e) {
    if (e.Is(ErrUserNotFound)) throw platform::Error(ErrMemberNotFound);
    throw;
  }
  // A member of another household gets the same error as an unknown ID, so an administrator cannot
  // tell the two apart.
  if (target.HouseholdID != caller.HouseholdID) throw platform::Error(ErrMemberNotFound);
  repo_->DeleteFactorsForUser(ctx, target.ID);
  dropFactorExtras(ctx, target.ID);
  // Without this, an enrolment begun before the clearing could still be confirmed afterwards.
  pending_->ClearEnrolment(target.ID);
  repo_->SetEnrolFactorPrompt(ctx, target.ID, true);
  // Recorded under the member whose factors were cleared, but with the IP and user agent passed in
  // for the request.
  recordAttempt(ctx, &target, target.Email, "factor_cleared_by_admin", ip, userAgent);
}

std::vector<RememberedBrowser> Service::ListRemembered(const platform::Context& ctx, const AuthenticatedUser& caller) {
  return repo_->ListRememberedForUser(ctx, caller.ID, now_());
}

void Service::ForgetRemembered(const platform::Context& ctx, const AuthenticatedUser& caller,
                               const platform::Uuid& id) {
  // The caller's ID goes into the deletion, so another member's browser and an unknown ID both end
  // in this error.
  if (!repo_->DeleteRemembered(ctx, id, caller.ID)) throw platform::Error(ErrRememberedNotYours);
}

void Service::DismissEnrolmentPrompt(const platform::Context& ctx, const AuthenticatedUser& caller) {
  repo_->SetEnrolFactorPrompt(ctx, caller.ID, false);
}

std::vector<SigninAttempt> Service::ListMySignins(const platform::Context& ctx, const AuthenticatedUser& caller) {
  return repo_->ListSigninAttemptsForUser(ctx, caller.ID, signinHistoryMine);
}

std::vector<SigninAttempt> Service::ListHouseholdSignins(const platform::Context& ctx,
                                                         const AuthenticatedUser& caller) {
  if (!caller.IsAdmin()) throw platform::Error(ErrNotAdmin);
  return repo_->ListSigninAttemptsForHousehold(ctx, caller.HouseholdID, signinHistoryHousehold);
}

}  // namespace zorv::auth
