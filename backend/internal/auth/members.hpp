/*
 * Carries household members and newly issued invitations from the service to the JSON answers.
 * Service builds a Member from a stored user, and an InvitationResult wraps that Member with the
 * link and the outcome of the mail. The macros after each struct list its fields again and set
 * their JSON keys, so a new field belongs in all of these places.
 */
#pragma once
// Household members as the administrators see them, and the answer of an
// invitation or a reset.

#include <boost/describe/class.hpp>
#include <optional>
#include <string>

#include "internal/platform/values/json_rules.hpp"
#include "internal/platform/values/uuid.hpp"
#include "internal/platform/values/values.hpp"

namespace zorv::auth {

// How long an invitation link works.
inline constexpr std::chrono::seconds invitationTTL{7 * 24 * 3600};

// memberFrom fills this by position, so the order of the fields matters: swapping Role and Status,
// both strings, would still compile.
struct Member {
  platform::Uuid ID;
  std::string Email;
  std::string Role;
  std::string Status;
  platform::Timestamp CreatedAt;
  // A pending member's newest usable invitation.
  std::optional<platform::Timestamp> InvitationExpiresAt;
  std::optional<platform::Timestamp> DisabledAt;
};
BOOST_DESCRIBE_STRUCT(Member, (), (ID, Email, Role, Status, CreatedAt, InvitationExpiresAt, DisabledAt))
ZORV_JSON_RULES(Member, platform::json::Rename("ID", "id"), platform::json::Rename("Email", "email"),
                platform::json::Rename("Role", "role"), platform::json::Rename("Status", "status"),
                platform::json::Rename("CreatedAt", "createdAt"),
                platform::json::Rename("InvitationExpiresAt", "invitationExpiresAt", platform::json::Empty::kOmit),
                platform::json::Rename("DisabledAt", "disabledAt", platform::json::Empty::kOmit))
ZORV_JSON_CODEC(Member);

struct InvitationResult {
  Member User;
  // Contains the plain token, which the store keeps only as a hash.
  std::string InvitationURL;
  platform::Timestamp ExpiresAt;
  bool EmailSent = false;
  // Why no mail went out; empty, and left out of the JSON, when EmailSent is true.
  std::string EmailError;
};
BOOST_DESCRIBE_STRUCT(InvitationResult, (), (User, InvitationURL, ExpiresAt, EmailSent, EmailError))
ZORV_JSON_RULES(InvitationResult, platform::json::Rename("User", "user"),
                platform::json::Rename("InvitationURL", "invitationUrl"),
                platform::json::Rename("ExpiresAt", "expiresAt"), platform::json::Rename("EmailSent", "emailSent"),
                platform::json::Rename("EmailError", "emailError", platform::json::Empty::kOmit))
ZORV_JSON_CODEC(InvitationResult);

}  // namespace zorv::auth
