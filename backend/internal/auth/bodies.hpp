/*
 * Gives the handlers plain structs to read requests into and to fill answers from, so that no
 * handler picks JSON apart by hand. Each struct is followed by a Boost.Describe line that lists
 * its members, then by rules where the JSON differs from the plain members, then by the codec
 * declaration. The describe line has to follow the complete struct, and a member missing from it
 * is unknown to the reflection the codec works from. A new member therefore goes into both the
 * struct and its describe line.
 */
#pragma once
// The request and answer bodies of the authentication handlers (their codecs:
// auth_json.cpp).

#include <boost/describe.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/values/json_rules.hpp"
#include "internal/platform/values/values.hpp"

namespace zorv::auth {

struct credentialsRequest {
  std::string email;
  std::string password;
};
BOOST_DESCRIBE_STRUCT(credentialsRequest, (), (email, password))
ZORV_JSON_CODEC(credentialsRequest);

struct changePasswordRequest {
  std::string current;
  std::string next;
};
// `new` is a C++ keyword, so the member is called `next` and the rule gives it the JSON name
// "new".
BOOST_DESCRIBE_STRUCT(changePasswordRequest, (), (current, next))
ZORV_JSON_RULES(changePasswordRequest, platform::json::Rename("next", "new"))
ZORV_JSON_CODEC(changePasswordRequest);

struct loginSecondFactorResponse {
  // Starts as true: an answer of this type is the one that asks for the second step, so a handler
  // need not set it.
  bool needsSecondFactor = true;
  std::vector<std::string> methods;
  bool emailSent = false;
  std::string emailError;
  platform::Timestamp expiresAt;
};
BOOST_DESCRIBE_STRUCT(loginSecondFactorResponse, (), (needsSecondFactor, methods, emailSent, emailError, expiresAt))
ZORV_JSON_RULES(loginSecondFactorResponse, platform::json::ListAlways("methods"),
                platform::json::OmitEmpty("emailError"))
ZORV_JSON_CODEC(loginSecondFactorResponse);

struct bookNameRequest {
  // An empty name is refused with 400, but a single blank is a name and is kept as it is.
  std::string name;
};
BOOST_DESCRIBE_STRUCT(bookNameRequest, (), (name))
ZORV_JSON_CODEC(bookNameRequest);

struct bookSettingsRequest {
  // Optional, so that a body without the member differs from one that says false: `{}` is answered
  // "autoReconcileImports is required", while false turns the setting off.
  std::optional<bool> autoReconcileImports;
};
BOOST_DESCRIBE_STRUCT(bookSettingsRequest, (), (autoReconcileImports))
ZORV_JSON_CODEC(bookSettingsRequest);

struct importBookResponse {
  // The import is answered 202 before the restore has run; its outcome is read from /api/jobs/
  // under this id.
  std::string jobId;
};
BOOST_DESCRIBE_STRUCT(importBookResponse, (), (jobId))
ZORV_JSON_CODEC(importBookResponse);

struct acceptInvitationRequest {
  std::string token;
  // Checked before the token: a short password is answered as such even when the token is
  // worthless.
  std::string password;
};
BOOST_DESCRIBE_STRUCT(acceptInvitationRequest, (), (token, password))
ZORV_JSON_CODEC(acceptInvitationRequest);

struct invitationEmailResponse {
  // The address the invitation was sent to, as the lookup of a still valid token answers it.
  std::string email;
};
BOOST_DESCRIBE_STRUCT(invitationEmailResponse, (), (email))
ZORV_JSON_CODEC(invitationEmailResponse);

struct codeRequest {
  std::string code;
  bool remember = false;  // the sign-in's code step: remember this browser; the factor settings ignore it
};
BOOST_DESCRIBE_STRUCT(codeRequest, (), (code, remember))
ZORV_JSON_CODEC(codeRequest);

struct passwordConfirmRequest {
  std::string password;
};
BOOST_DESCRIBE_STRUCT(passwordConfirmRequest, (), (password))
ZORV_JSON_CODEC(passwordConfirmRequest);

struct totpEnrolmentResponse {
  std::string secret;
  std::string uri;
};
BOOST_DESCRIBE_STRUCT(totpEnrolmentResponse, (), (secret, uri))
ZORV_JSON_CODEC(totpEnrolmentResponse);

struct recoveryCodesResponse {
  std::vector<std::string> recoveryCodes;
};
BOOST_DESCRIBE_STRUCT(recoveryCodesResponse, (), (recoveryCodes))
ZORV_JSON_CODEC(recoveryCodesResponse);

struct rememberedResponse {
  std::string id;
  platform::Timestamp createdAt;
  platform::Timestamp lastUsedAt;
  platform::Timestamp expiresAt;
  std::string ip;
  std::string userAgent;
};
BOOST_DESCRIBE_STRUCT(rememberedResponse, (), (id, createdAt, lastUsedAt, expiresAt, ip, userAgent))
ZORV_JSON_RULES(rememberedResponse, platform::json::OmitEmpty("ip"), platform::json::OmitEmpty("userAgent"))
ZORV_JSON_CODEC(rememberedResponse);

struct signinResponse {
  platform::Timestamp at;
  std::string outcome;
  std::string ip;
  std::string userAgent;
};
BOOST_DESCRIBE_STRUCT(signinResponse, (), (at, outcome, ip, userAgent))
ZORV_JSON_RULES(signinResponse, platform::json::OmitEmpty("ip"), platform::json::OmitEmpty("userAgent"))
ZORV_JSON_CODEC(signinResponse);

struct emailChangeRequest {
  std::string newEmail;
  std::string currentPassword;
};
BOOST_DESCRIBE_STRUCT(emailChangeRequest, (), (newEmail, currentPassword))
ZORV_JSON_CODEC(emailChangeRequest);

struct outstandingEmailChangeResponse {
  std::string newEmail;
  platform::Timestamp expiresAt;
};
BOOST_DESCRIBE_STRUCT(outstandingEmailChangeResponse, (), (newEmail, expiresAt))
ZORV_JSON_CODEC(outstandingEmailChangeResponse);

struct acceptEmailChangeRequest {
  std::string token;
};
BOOST_DESCRIBE_STRUCT(acceptEmailChangeRequest, (), (token))
ZORV_JSON_CODEC(acceptEmailChangeRequest);

struct acceptEmailChangeResponse {
  std::string email;
};
BOOST_DESCRIBE_STRUCT(acceptEmailChangeResponse, (), (email))
ZORV_JSON_CODEC(acceptEmailChangeResponse);

}  // namespace zorv::auth
