// Moving a member to another e-mail address: a request authorised by the
// password mails a one-time link to the new address (and a notice to the old
// one); opening the link moves the account.

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "internal/auth/factors.hpp"
#include "internal/auth/service.hpp"
#include "internal/auth/tokens.hpp"
#include "internal/platform/mail/address.hpp"

namespace zorv::auth {

std::string normalizeEmail(std::string_view address) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  auto first = address.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  std::string out(address.substr(first, address.find_last_not_of(ws) - first + 1));
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool isBareAddress(std::string_view text) {
  std::optional<platform::MailAddress> parsed = platform::ParseMailAddress(text);
  return parsed && parsed->Name.empty() && parsed->Address == text;
}

// Judges the normalised form, so a caller must go on with that form and not with the text it was
// given.
bool validEmail(std::string_view address) { return isBareAddress(normalizeEmail(address)); }

// The lifetime passed in is the same emailChangeTTL that sets the expiry of the stored request, so
// the minutes in the mail agree with it.
std::string emailChangeConfirmBody(std::string_view link, std::chrono::minutes lifetime) {
  return fmt::format(
      "Open this link to confirm this address for your Zorvane account:\n\n{}\n\nIt works once and expires in {} "
      "minutes. If you did not ask for this, ignore it -- nothing changes until the link is opened.\n",
      link, lifetime.count());
}

std::string emailChangeNoticeBody(std::string_view newEmail) {
  return fmt::format(
      "Someone asked to move your Zorvane account to {}.\n\nThere is nothing to do here, and this address stays in "
      "use until that one is confirmed. If it was not you, change your password now -- whoever asked is signed in as "
      "you.\n",
      newEmail);
}

// Here a look-up that finds nobody is the success. Only ErrUserNotFound means the address is free;
// another error goes up, so a failed look-up is not taken as a free address.
void Service::emailAvailable(const platform::Context& ctx, const std::string& address) {
  try {
    repo_->GetUserCredentialByEmail(ctx, address);
  } catch (const platform::Error& e) {
    if (e.Is(ErrUserNotFound)) return;
    throw;
  }
  throw platform::Error(ErrEmailNotAvailable);
}

// The checks run before anything is stored or mailed. The password is verified before the address
// is looked up, so only someone who knows it learns whether another account uses that address.
EmailChangeResult Service::RequestEmailChange(const platform::Context& ctx, const AuthenticatedUser& caller,
                                              const std::string& newEmail, const std::string& currentPassword,
                                              const std::string& baseURL) {
  if (!mailEnabled()) throw platform::Error(ErrMailRequiredForEmailChange);
  const std::string address = normalizeEmail(newEmail);
  if (!validEmail(address)) throw platform::Error(ErrEmailInvalid);
  if (address == normalizeEmail(caller.Email)) throw platform::Error(ErrEmailUnchanged);
  // An account without a password hash has nothing to authorise the change with, so it stops here,
  // before the password check.
  if (!repo_->GetUserCredentialByEmail(ctx, caller.Email).PasswordHash) {
    throw platform::Error(ErrEmailChangeNotSupported);
  }
  verifyCallerPassword(ctx, caller, currentPassword);
  emailAvailable(ctx, address);
  if (auto outstanding = repo_->GetOutstandingEmailChangeForUser(ctx, caller.ID)) {
    // Requests are spaced by the interval that also spaces sign-in codes. With one minute, a
    // request made 20 seconds ago leaves a wait of 40 seconds.
    auto wait = emailResendInterval() - (now_() - outstanding->CreatedAt);
    if (wait > wait.zero()) throw TooSoonError(wait);
  }
  std::string token;
  try {
    token = randomString(32);
  } catch (...) {
    platform::RethrowWrapped("generate email change token");
  }
  // The earlier request goes before the new one is stored, so an older link no longer finds its
  // request.
  repo_->DeleteOutstandingEmailChangesForUser(ctx, caller.ID);
  // Only the hash is stored. The token itself exists just in the mailed link, and
  // ConfirmEmailChange hashes what it receives to find the row.
  EmailChangeRequest req =
      repo_->CreateEmailChangeRequest(ctx, caller.ID, address, hashToken(token), now_() + emailChangeTTL);

  // Trailing slashes are dropped so that the path, which starts with its own, does not follow a
  // double slash.
  std::string base = baseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string link = base + "/confirm-email-change?token=" + token;
  // Both mails go in one place of the household, one after the other.
  platform::OutboundLimiter::Slot place;
  // Taking the place is inside the try as well, so a household with no place for a mail ends in
  // the same clean-up as a failed send.
  try {
    place = mailPlace(caller.HouseholdID);
    place.Follow([&] {
      mailer_->Send(address, "Confirm your new Zorvane address", emailChangeConfirmBody(link, emailChangeTTL));
    });
  } catch (const std::exception& e) {
    // Nothing was mailed, so nothing may wait for a link nobody has.
    repo_->DeleteOutstandingEmailChangesForUser(ctx, caller.ID);
    // A failed mail is returned, not thrown: the flag is false, the reason is in the last field,
    // and the year 1 date stands where no expiry applies.
    return EmailChangeResult{address, *platform::Timestamp::ParseRFC3339("0001-01-01T00:00:00Z"), false, e.what()};
  }
  try {
    // The first mail has used up part of the time, so the place gets a full limit again for the
    // second.
    place.Renew(mailer_->TimeLimit());
    place.Follow([&] {
      mailer_->Send(caller.Email, "Someone requested a change to your Zorvane address",
                    emailChangeNoticeBody(address));
    });
  } catch (...) {
    // The notice is a courtesy; the change waits for the new address either way.
  }
  return EmailChangeResult{address, req.ExpiresAt, true, ""};
}

std::string Service::ConfirmEmailChange(const platform::Context& ctx, const std::string& token) {
  EmailChangeRequest req = repo_->GetUsableEmailChangeByTokenHash(ctx, hashToken(token));
  // A request is expired from the exact moment of ExpiresAt; OutstandingEmailChange draws the line
  // at the same point.
  if (req.ExpiresAt <= now_()) throw platform::Error(ErrEmailChangeInvalid);
  User user;
  try {
    user = repo_->GetUser(ctx, req.UserID);
  } catch (...) {
    throw platform::Error(ErrEmailChangeInvalid);
  }
  // The account may have been disabled after the link was mailed.
  if (user.Status == "disabled") throw platform::Error(ErrAccountDisabled);
  // Checked again because another account may have taken the address while the link waited.
  emailAvailable(ctx, req.NewEmail);
  // Consuming the request and moving the address are one transaction, so a
  // link opened twice at once moves the account once.
  repo_->ApplyEmailChange(ctx, req.ID, user.ID, req.NewEmail);
  return req.NewEmail;
}

std::optional<EmailChangeRequest> Service::OutstandingEmailChange(const platform::Context& ctx,
                                                                  const AuthenticatedUser& caller) {
  std::optional<EmailChangeRequest> req = repo_->GetOutstandingEmailChangeForUser(ctx, caller.ID);
  // An expired request may still be stored, so it is reported as none.
  if (!req || req->ExpiresAt <= now_()) return std::nullopt;
  return req;
}

void Service::CancelEmailChange(const platform::Context& ctx, const AuthenticatedUser& caller) {
  repo_->DeleteOutstandingEmailChangesForUser(ctx, caller.ID);
}

}  // namespace zorv::auth
