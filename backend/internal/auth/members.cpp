// Invitations and household members: invite, reset, roles, disable and
// enable, withdraw, and the public look-up and acceptance of an invitation.

#include <fmt/format.h>

#include <ctime>

#include "internal/auth/service.hpp"
#include "internal/auth/tokens.hpp"

namespace zorv::auth {

namespace {

// "9 March 2026" (UTC).
std::string MailDate(platform::Timestamp t) {
  static constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                            "July",    "August",   "September", "October", "November", "December"};
  // UnixSeconds counts from the epoch and gmtime_r breaks it down in UTC, so the date in the mail
  // does not depend on the time zone of the server.
  time_t secs = static_cast<time_t>(t.UnixSeconds());
  std::tm tm{};
  gmtime_r(&secs, &tm);
  // tm_mon counts from 0 and tm_year from 1900: a tm_mon of 2 picks "March" and a tm_year of 126
  // prints as 2026.
  return fmt::format("{} {} {}", tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900);
}

// Trailing slashes are dropped first, so a base ending in "/" or "//" yields the same link as one
// without. The token goes in unescaped and so has to consist of characters a query string takes as
// they are.
std::string InvitationLink(std::string base, const std::string& token) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/accept-invitation?token=" + token;
}

}  // namespace

// Only a pending user costs a second read. When that read finds nothing or fails, the expiry stays
// empty, so one bad row cannot spoil a whole member list.
Member Service::memberFrom(const platform::Context& ctx, const User& user) {
  Member m{user.ID, user.Email, user.Role, user.Status, user.CreatedAt, std::nullopt, user.DisabledAt};
  if (user.Status == "pending") {
    try {
      if (auto inv = repo_->GetOutstandingInvitationForUser(ctx, user.ID)) m.InvitationExpiresAt = inv->ExpiresAt;
    } catch (...) {
      // The member is shown without the expiry.
    }
  }
  return m;
}

// The methods that act on a target call this before they change anything. A user of another
// household is answered as not found, not as forbidden.
User Service::householdMember(const platform::Context& ctx, const AuthenticatedUser& caller,
                              const platform::Uuid& target) {
  User u = repo_->GetUser(ctx, target);
  if (u.HouseholdID != caller.HouseholdID) throw platform::Error(ErrUserNotFound);
  return u;
}

std::vector<Member> Service::ListHouseholdMembers(const platform::Context& ctx, const platform::Uuid& householdID) {
  std::vector<Member> out;
  for (const User& u : repo_->ListUsersForHousehold(ctx, householdID)) out.push_back(memberFrom(ctx, u));
  return out;
}

// Only the hash of the token is stored. The plain token exists just in the returned Invitation, so
// a lost link cannot be read back and needs a new invitation.
Invitation Service::issueInvitation(const platform::Context& ctx, const platform::Uuid& userID,
                                    const platform::Uuid& householdID, const platform::Uuid& createdBy) {
  std::string token;
  try {
    token = randomString(sessionTokenBytes);
  } catch (...) {
    platform::RethrowWrapped("generate invitation token");
  }
  // Earlier links go before the new one is stored, because the delete covers the user's
  // outstanding invitations and would take the new one with it if it ran later.
  repo_->DeleteOutstandingInvitationsForUser(ctx, userID);
  Invitation inv =
      repo_->CreateInvitation(ctx, userID, householdID, hashToken(token), now_() + invitationTTL, createdBy);
  inv.Token = token;
  return inv;
}

// Shared end of InviteUser and ResetUserAccount. The link is part of the result whether or not a
// mail went out, so the administrator can pass it on by hand.
InvitationResult Service::issueAndDeliver(const platform::Context& ctx, const User& user,
                                          const AuthenticatedUser& caller, const std::string& baseURL,
                                          const std::string& subject, const std::string& intro) {
  Invitation inv = issueInvitation(ctx, user.ID, caller.HouseholdID, caller.ID);
  InvitationResult res;
  // Read after the invitation is stored, so that a pending user's expiry is that of the new link.
  res.User = memberFrom(ctx, user);
  res.InvitationURL = InvitationLink(baseURL, inv.Token);
  res.ExpiresAt = inv.ExpiresAt;
  if (mailer_ && mailer_->Enabled()) {
    try {
      auto place = mailPlace(caller.HouseholdID);
      place.Follow([&] {
        mailer_->Send(user.Email, subject,
                      fmt::format("{}\n\n{}\n\nThis link works once and expires on {}.\n", intro, res.InvitationURL,
                                  MailDate(inv.ExpiresAt)));
      });
      res.EmailSent = true;
    } catch (const std::exception& e) {
      // The invitation is already stored at this point, so a failed send is reported in the result
      // and does not fail the call.
      res.EmailError = e.what();
    }
  } else {
    res.EmailError = "no mail server configured on this instance";
  }
  return res;
}

InvitationResult Service::InviteUser(const platform::Context& ctx, const AuthenticatedUser& caller,
                                     const std::string& email, const std::string& baseURL) {
  try {
    // The look-up is expected to fail: ErrUserNotFound means the address is free. ErrEmailTaken,
    // thrown inside the same try, also lands in the handler and is passed on with every other
    // error.
    repo_->GetUserCredentialByEmail(ctx, email);
    throw platform::Error(ErrEmailTaken);
  } catch (const platform::Error& e) {
    if (!e.Is(ErrUserNotFound)) throw;
  }
  User user = repo_->CreateInvitedUser(ctx, caller.HouseholdID, email);
  return issueAndDeliver(ctx, user, caller, baseURL, "You have been invited to Zorvane",
                         "Someone invited you to share their household finances in Zorvane.\n\n"
                         "Open this link to choose a password and get started:");
}

InvitationResult Service::ResetUserAccount(const platform::Context& ctx, const AuthenticatedUser& caller,
                                           const platform::Uuid& target, const std::string& baseURL) {
  User u = householdMember(ctx, caller, target);
  // Checked before any change; otherwise the reset would issue a fresh link to an account that was
  // disabled.
  if (u.Status == "disabled") throw platform::Error(ErrAccountRevoked);
  repo_->SetUserPending(ctx, u.ID);
  repo_->DeleteAllSessionsForUser(ctx, u.ID);
  sessionsEnded(EndedSessions{u.HouseholdID, u.ID, std::nullopt, true});
  // u was read before SetUserPending, so the copy is brought up to date by hand. Without "pending"
  // here memberFrom would leave out the expiry of the new link.
  u.Status = "pending";
  u.HasPassword = false;
  return issueAndDeliver(ctx, u, caller, baseURL, "Your Zorvane account was reset",
                         "An administrator reset your Zorvane account. Your previous password no longer works.\n\n"
                         "Open this link to choose a new one:");
}

Member Service::SetUserRole(const platform::Context& ctx, const AuthenticatedUser& caller, const platform::Uuid& target,
                            const std::string& role) {
  // Called for its throw alone; the role change below returns the user it reports.
  householdMember(ctx, caller, target);
  // The count of the remaining administrators and the change are one
  // transaction, so two administrators demoting each other cannot both pass.
  return memberFrom(ctx, repo_->SetUserRoleKeepingAdmin(ctx, caller.HouseholdID, target, role));
}

Member Service::DisableUser(const platform::Context& ctx, const AuthenticatedUser& caller, const platform::Uuid& target,
                            const std::string& ip, const std::string& userAgent) {
  householdMember(ctx, caller, target);
  if (target == caller.ID) throw platform::Error(ErrCannotDisableSelf);
  // Throws ErrLastAdmin when the target is the only active administrator left, in which case no
  // session is ended and nothing is recorded.
  User u = repo_->DisableUserKeepingAdmin(ctx, caller.HouseholdID, target);
  sessionsEnded(EndedSessions{u.HouseholdID, u.ID, std::nullopt, true});
  recordAttempt(ctx, &u, u.Email, "disabled_by_admin", ip, userAgent);
  return memberFrom(ctx, u);
}

Member Service::EnableUser(const platform::Context& ctx, const AuthenticatedUser& caller, const platform::Uuid& target,
                           const std::string& ip, const std::string& userAgent) {
  householdMember(ctx, caller, target);
  User u = repo_->SetUserActive(ctx, caller.HouseholdID, target);
  recordAttempt(ctx, &u, u.Email, "enabled_by_admin", ip, userAgent);
  return memberFrom(ctx, u);
}

void Service::WithdrawInvitation(const platform::Context& ctx, const AuthenticatedUser& caller,
                                 const platform::Uuid& target) {
  User u = householdMember(ctx, caller, target);
  // Any status other than pending gets this answer, a disabled account included.
  if (u.Status != "pending") throw platform::Error(ErrInvitationAlreadyAccepted);
  // The invitations and the user go together or not at all.
  repo_->WithdrawPendingUser(ctx, caller.HouseholdID, target);
}

Invitation Service::LookupInvitation(const platform::Context& ctx, const std::string& token) {
  try {
    return repo_->GetUsableInvitationByTokenHash(ctx, hashToken(token));
  } catch (...) {
    // Whatever went wrong in the store, the holder of the link gets this one answer and not the
    // reason.
    throw platform::Error(ErrInvitationInvalid);
  }
}

User Service::AcceptInvitation(const platform::Context& ctx, const std::string& token, const std::string& password) {
  if (!cfg_->AuthPasswordEnabled) throw platform::Error(ErrPasswordAuthOff);
  // The password is judged before the invitation is touched, so a rejected one leaves the link
  // usable for another try.
  PasswordRules().Validate(password);
  Invitation inv = LookupInvitation(ctx, token);
  std::string hash;
  try {
    hash = HashPassword(password);
  } catch (...) {
    platform::RethrowWrapped("hash password");
  }
  // The look-up above reserves nothing. When two acceptances both pass it, this call decides: one
  // activates the user and the other gets ErrInvitationInvalid.
  return repo_->ActivateInvitedUser(ctx, inv.ID, inv.UserID, hash);
}

}  // namespace zorv::auth
