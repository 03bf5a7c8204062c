// The /security routes of second factors, recovery codes, remembered
// browsers and the own sign-in history.

#include "internal/auth/bodies.hpp"
#include "internal/auth/handler.hpp"
#include "internal/platform/http/routes.hpp"

namespace zorv::auth {

namespace {

// 200 with the codes a first factor brought, else 204.
void writeEnrolled(platform::ResponseWriter& w, std::vector<std::string> codes) {
  // An empty list still means the factor was confirmed, so a client has to accept a 204 without a
  // body as success as well as a 200 with codes.
  if (codes.empty()) return w.WriteHeader(204);
  platform::WriteJSON(w, 200, recoveryCodesResponse{std::move(codes)});
}

}  // namespace

void Handler::factorState(platform::ResponseWriter& w, platform::Request& r) const {
  platform::WriteJSON(w, 200, svc_->FactorState(r.ctx, signedInCaller(r)));
}

void Handler::beginTOTP(platform::ResponseWriter& w, platform::Request& r) const {
  // Both the secret and the URI go to the client here; the code that confirmTOTP later takes from
  // the request body completes the enrolment.
  const TOTPEnrolment e = svc_->BeginTOTP(r.ctx, signedInCaller(r));
  platform::WriteJSON(w, 200, totpEnrolmentResponse{e.Secret, e.URI});
}

void Handler::confirmTOTP(platform::ResponseWriter& w, platform::Request& r) const {
  // Separate statements fix the order: the caller is resolved before the body is decoded, whereas
  // C++ leaves the order of arguments within one call open.
  const AuthenticatedUser caller = signedInCaller(r);
  const auto req = platform::DecodeBody<codeRequest>(r);
  writeEnrolled(w, svc_->ConfirmTOTP(r.ctx, caller, req.code));
}

void Handler::beginEmail(platform::ResponseWriter& w, platform::Request& r) const {
  svc_->BeginEmail(r.ctx, signedInCaller(r));
  w.WriteHeader(204);
}

void Handler::confirmEmail(platform::ResponseWriter& w, platform::Request& r) const {
  const AuthenticatedUser caller = signedInCaller(r);
  const auto req = platform::DecodeBody<codeRequest>(r);
  writeEnrolled(w, svc_->ConfirmEmail(r.ctx, caller, req.code));
}

void Handler::dismissEnrolmentPrompt(platform::ResponseWriter& w, platform::Request& r) const {
  svc_->DismissEnrolmentPrompt(r.ctx, signedInCaller(r));
  w.WriteHeader(204);
}

void Handler::removeFactor(platform::ResponseWriter& w, platform::Request& r) const {
  const AuthenticatedUser caller = signedInCaller(r);
  const auto req = platform::DecodeBody<passwordConfirmRequest>(r);
  // The kind is passed on as the raw path text, so the service has to deal with a value that names
  // no factor.
  svc_->RemoveFactor(r.ctx, caller, r.URLParam("kind"), req.password);
  w.WriteHeader(204);
}

void Handler::replaceRecoveryCodes(platform::ResponseWriter& w, platform::Request& r) const {
  const AuthenticatedUser caller = signedInCaller(r);
  const auto req = platform::DecodeBody<passwordConfirmRequest>(r);
  // Unlike writeEnrolled, this answers 200 with a body whatever the length of the new list.
  platform::WriteJSON(w, 200, recoveryCodesResponse{svc_->ReplaceRecoveryCodes(r.ctx, caller, req.password)});
}

void Handler::listRemembered(platform::ResponseWriter& w, platform::Request& r) const {
  std::vector<rememberedResponse> out;
  for (const RememberedBrowser& b : svc_->ListRemembered(r.ctx, signedInCaller(r))) {
    // The values are matched to the response by position, so a change to the order of its fields
    // must be repeated here; neighbours of one type would swap without a compile error.
    out.push_back(rememberedResponse{b.ID.String(), b.CreatedAt, b.LastUsedAt, b.ExpiresAt, b.IP, b.UserAgent});
  }
  platform::WriteJSON(w, 200, out);
}

void Handler::forgetRemembered(platform::ResponseWriter& w, platform::Request& r) const {
  const AuthenticatedUser caller = signedInCaller(r);
  const platform::Uuid id = platform::PathUUID(r, "id", "invalid id");
  // The id alone does not say whose browser it is, so the caller goes along with it.
  svc_->ForgetRemembered(r.ctx, caller, id);
  w.WriteHeader(204);
}

void Handler::mySignins(platform::ResponseWriter& w, platform::Request& r) const {
  std::vector<signinResponse> out;
  for (const SigninAttempt& a : svc_->ListMySignins(r.ctx, signedInCaller(r))) {
    // Just the time, outcome, address and browser leave the server; the e-mail given and the user
    // and household ids of the attempt are left out.
    out.push_back(signinResponse{a.At, a.Outcome, a.IP, a.UserAgent});
  }
  platform::WriteJSON(w, 200, out);
}

}  // namespace zorv::auth
