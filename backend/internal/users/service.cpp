/*
 * Puts an administrator check in front of each member operation, then hands the work to the
 * authentication service. Rules about the request's values or the caller's own account run after
 * that check and before the call, so a refused request never reaches auth_. Failures leave as
 * platform::Error; SetRole and ClearFactors turn one known code each into this namespace's own.
 */
#include "internal/users/service.hpp"

#include "internal/platform/text/text.hpp"

namespace zorv::users {

namespace {

// Throws rather than returning a result, so a method that calls it first needs no branch and tells
// a non-administrator nothing about its later checks.
void requireAdmin(const auth::AuthenticatedUser& caller) {
  if (caller.Role != "admin") throw platform::Error(ErrNotAdmin);
}

}  // namespace

std::unique_ptr<Service> NewService(std::shared_ptr<auth::Service> auth) {
  return std::make_unique<Service>(std::move(auth));
}

std::vector<auth::Member> Service::List(const platform::Context& ctx, const auth::AuthenticatedUser& caller) {
  // The household is taken from the caller, not from an argument, so an administrator can ask only
  // for their own.
  requireAdmin(caller);
  return auth_->ListHouseholdMembers(ctx, caller.HouseholdID);
}

auth::InvitationResult Service::Invite(const platform::Context& ctx, const auth::AuthenticatedUser& caller,
                                       const std::string& email, const std::string& baseURL) {
  requireAdmin(caller);
  // The trimmed copy is both what is checked and what is passed on; surrounding spaces neither
  // fail the check nor end up in the invitation.
  std::string address(platform::TrimSpace(email));
  // Stored as given, so only a bare address: "Name <address>" would make an
  // account nobody can sign in to.
  if (!auth::isBareAddress(address)) throw platform::Error(ErrInvalidEmail);
  return auth_->InviteUser(ctx, caller, address, baseURL);
}

auth::InvitationResult Service::Reset(const platform::Context& ctx, const auth::AuthenticatedUser& caller,
                                      const platform::Uuid& target, const std::string& baseURL) {
  requireAdmin(caller);
  if (target == caller.ID) throw platform::Error(ErrSelfReset);
  return auth_->ResetUserAccount(ctx, caller, target, baseURL);
}

auth::Member Service::SetRole(const platform::Context& ctx, const auth::AuthenticatedUser& caller,
                              const platform::Uuid& target, const std::string& role) {
  requireAdmin(caller);
  // Exact match only: "Admin" or an empty string is refused.
  if (role != "admin" && role != "user") throw platform::Error(ErrInvalidRole);
  try {
    return auth_->SetUserRole(ctx, caller, target, role);
  } catch (const platform::Error& e) {
    // The two codes share a name: auth::ErrLastAdmin is caught, and the unqualified one thrown
    // belongs to this namespace. Other errors go on with "set role" added.
    if (e.Is(auth::ErrLastAdmin)) throw platform::Error(ErrLastAdmin);
    throw e.Wrap("set role");
  }
}

auth::Member Service::Disable(const platform::Context& ctx, const auth::AuthenticatedUser& caller,
                              const platform::Uuid& target, const std::string& ip, const std::string& userAgent) {
  requireAdmin(caller);
  return auth_->DisableUser(ctx, caller, target, ip, userAgent);
}

auth::Member Service::Enable(const platform::Context& ctx, const auth::AuthenticatedUser& caller,
                             const platform::Uuid& target, const std::string& ip, const std::string& userAgent) {
  requireAdmin(caller);
  return auth_->EnableUser(ctx, caller, target, ip, userAgent);
}

void Service::WithdrawInvitation(const platform::Context& ctx, const auth::AuthenticatedUser& caller,
                                 const platform::Uuid& target) {
  requireAdmin(caller);
  auth_->WithdrawInvitation(ctx, caller, target);
}

void Service::ClearFactors(const platform::Context& ctx, const auth::AuthenticatedUser& caller,
                           const platform::Uuid& target, const std::string& ip, const std::string& userAgent) {
  requireAdmin(caller);
  if (target == caller.ID) throw platform::Error(ErrSelfClear);
  try {
    auth_->ClearFactorsForUser(ctx, caller, target, ip, userAgent);
  } catch (const platform::Error& e) {
    if (e.Is(auth::ErrMemberNotFound)) throw platform::Error(ErrUserNotFound);
    // A bare throw passes the original error on unchanged, without the added context SetRole
    // gives.
    throw;
  }
}

std::vector<auth::HouseholdSigninResponse> Service::Signins(const platform::Context& ctx,
                                                            const auth::AuthenticatedUser& caller) {
  requireAdmin(caller);
  return auth::HouseholdSigninResponses(auth_->ListHouseholdSignins(ctx, caller));
}

}  // namespace zorv::users
