#pragma once
// The fixed errors of the authentication package. Handlers answer them
// through writeAuthError (handler.cpp); the session routes and the code step
// answer a few themselves.

#include <chrono>
#include <string>
#include <string_view>

#include "internal/auth/password.hpp"
#include "internal/platform/core/error.hpp"

namespace zorv::auth {

inline const platform::ErrorCode ErrInvalidCredentials{"invalid email or password"};
inline const platform::ErrorCode ErrSetupComplete{
    "this instance has already been set up; ask an administrator for an invitation"};
inline const platform::ErrorCode ErrAccountPending{
    "this account has not been activated yet -- use the invitation link you were sent"};
inline const platform::ErrorCode ErrAccountDisabled{"this account has been disabled"};
inline const platform::ErrorCode ErrPasswordCurrentWrong{"the current password is not right"};
inline const platform::ErrorCode ErrNotAdmin{"this action requires an administrator"};
inline const platform::ErrorCode ErrPasswordAuthOff{"password authentication is disabled"};
inline const platform::ErrorCode ErrOIDCAuthOff{"OIDC authentication is disabled"};
inline const platform::ErrorCode ErrOIDCAccountUnknown{"no local account is linked to this identity provider account"};
inline const platform::ErrorCode ErrCodeInvalid{"that code is not right"};
inline const platform::ErrorCode ErrCodeExpired{"that code has expired; sign in again"};
inline const platform::ErrorCode ErrNoEnrolment{"no enrolment is in progress; start again"};
inline const platform::ErrorCode ErrTooManyTries{"too many wrong codes; sign in again"};
inline const platform::ErrorCode ErrPendingInvalid{"no sign-in is waiting for a code; sign in again"};
inline const platform::ErrorCode ErrMailNotConfigured{"this server cannot send email, so an email factor cannot be used"};
inline const platform::ErrorCode ErrNoEmailFactor{"this account has no email factor"};
inline const platform::ErrorCode ErrNoFactor{"no second factor is enrolled"};
inline const platform::ErrorCode ErrEmailInvalid{"that does not look like an email address"};
inline const platform::ErrorCode ErrEmailUnchanged{"that is already your email address"};
inline const platform::ErrorCode ErrEmailChangeInvalid{"this confirmation link is no longer valid"};
inline const platform::ErrorCode ErrEmailNotAvailable{"that address is not available"};
inline const platform::ErrorCode ErrEmailChangeNotSupported{"your email address is managed by your identity provider"};
inline const platform::ErrorCode ErrMailRequiredForEmailChange{
    "this server cannot send email, so an address change cannot be confirmed"};
inline const platform::ErrorCode ErrFactorNotFound{"that factor is not enrolled"};
inline const platform::ErrorCode ErrRememberedNotYours{"that remembered browser is not yours"};
inline const platform::ErrorCode ErrMemberNotFound{"member not found"};
inline const platform::ErrorCode ErrUnknownFactorKind{"unknown factor kind"};
inline const platform::ErrorCode ErrEnrolmentRequired{"this server requires a second factor; enrol one to continue"};
inline const platform::ErrorCode ErrAdminCannotSelfClear{"clear your own second factor from Settings, not here"};
// Too many wrong passwords for one address: its sign-ins wait, whatever the
// password and wherever they come from. Carries SigninPause; answered 429
// "signin_paused" with Retry-After, or "wrong_password_paused" for the wrong
// password that started the wait.
inline const platform::ErrorCode ErrSigninPaused{"too many failed sign-ins for this address; try again later"};
struct SigninPause {
  std::chrono::nanoseconds Wait{};
  bool Started = false;  // this attempt's wrong password started the wait
};
// A code mail the mail server did not take: answered 500 "email_failed" with
// the mail error in its words, as the first sign-in mail reports it.
inline const platform::ErrorCode ErrCodeMailFailed{"the email code could not be sent"};
inline platform::Error CodeMailFailed(std::string_view why) {
  return platform::Error(ErrCodeMailFailed, std::string(ErrCodeMailFailed.message) + ": " + std::string(why));
}
inline const platform::ErrorCode ErrResendTooSoon{"a code was sent a moment ago; wait before asking for another"};
inline const platform::ErrorCode ErrSessionNotFound{"session not found"};
inline const platform::ErrorCode ErrInvitationInvalid{"this invitation link is no longer valid"};
// A sign-on from an invitation's page whose identity provider gave another
// address than the invited one, or one it has not verified. Carries
// InvitedAddress for the answer; the messages, which the log shows, name no
// address.
inline const platform::ErrorCode ErrInvitationOtherAddress{"the invitation is for another email address"};
inline const platform::ErrorCode ErrInvitationUnverified{"the identity provider has not verified the email address"};
struct InvitedAddress {
  std::string Email;
};
inline const platform::ErrorCode ErrBookNotFound{"book not found"};
inline const platform::ErrorCode ErrRememberedNotFound{"remembered browser not found"};
inline const platform::ErrorCode ErrUserNotFound{"user not found"};
inline const platform::ErrorCode ErrEmailTaken{"that email address already has an account"};
inline const platform::ErrorCode ErrLastAdmin{"this household must keep at least one administrator"};
inline const platform::ErrorCode ErrCannotDisableSelf{"you cannot disable your own account"};
inline const platform::ErrorCode ErrAccountRevoked{"this account is disabled; re-enable it first"};
inline const platform::ErrorCode ErrInvitationAlreadyAccepted{
    "that member has already accepted; disable the account instead"};
// A pending member that book records still name (reconciliations, imports,
// receipts it started before a reset) cannot be deleted.
inline const platform::ErrorCode ErrMemberHasRecords{
    "that member already has records in a book; disable the account instead"};
// Desktop adoption finds people of several households in one database; it
// will not merge them into one.
inline const platform::ErrorCode ErrSeveralHouseholds{
    "the database holds more than one household; desktop mode serves a single household"};

}  // namespace zorv::auth
