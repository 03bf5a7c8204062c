#pragma once
// User administration: a thin layer over the authentication service that lets
// only administrators through, applies the rules about the caller's own
// account and the request's values, and calls one member operation.

#include <memory>
#include <string>
#include <vector>

#include "internal/auth/service.hpp"

namespace zorv::users {

inline const platform::ErrorCode ErrNotAdmin{"this action requires an administrator"};
inline const platform::ErrorCode ErrLastAdmin{"this household must keep at least one administrator"};
inline const platform::ErrorCode ErrSelfReset{"you cannot reset your own account; change your password instead"};
inline const platform::ErrorCode ErrInvalidEmail{"that does not look like an email address"};
inline const platform::ErrorCode ErrUserNotFound{"user not found"};
inline const platform::ErrorCode ErrInvalidRole{"role must be admin or user"};
inline const platform::ErrorCode ErrSelfClear{"remove your own second factor from Settings, not here"};

class Service {
 public:
  explicit Service(std::shared_ptr<auth::Service> auth) : auth_(std::move(auth)) {}

  std::vector<auth::Member> List(const platform::Context& ctx, const auth::AuthenticatedUser& caller);
  auth::InvitationResult Invite(const platform::Context& ctx, const auth::AuthenticatedUser& caller,
                                const std::string& email, const std::string& baseURL);
  auth::InvitationResult Reset(const platform::Context& ctx, const auth::AuthenticatedUser& caller,
                               const platform::Uuid& target, const std::string& baseURL);
  auth::Member SetRole(const platform::Context& ctx, const auth::AuthenticatedUser& caller,
                       const platform::Uuid& target, const std::string& role);
  auth::Member Disable(const platform::Context& ctx, const auth::AuthenticatedUser& caller,
                       const platform::Uuid& target, const std::string& ip, const std::string& userAgent);
  auth::Member Enable(const platform::Context& ctx, const auth::AuthenticatedUser& caller, const platform::Uuid& target,
                      const std::string& ip, const std::string& userAgent);
  void WithdrawInvitation(const platform::Context& ctx, const auth::AuthenticatedUser& caller,
                          const platform::Uuid& target);
  // Clears another member's second factors, recovery codes and remembered browsers.
  void ClearFactors(const platform::Context& ctx, const auth::AuthenticatedUser& caller, const platform::Uuid& target,
                    const std::string& ip, const std::string& userAgent);
  // The household's sign-in history, with the attempts against unknown addresses.
  std::vector<auth::HouseholdSigninResponse> Signins(const platform::Context& ctx,
                                                     const auth::AuthenticatedUser& caller);

 private:
  std::shared_ptr<auth::Service> auth_;
};

std::unique_ptr<Service> NewService(std::shared_ptr<auth::Service> auth);

}  // namespace zorv::users
