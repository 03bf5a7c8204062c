// POST /auth/login/code and /auth/login/code/resend: the second step of a
// password sign-in.

#include <fmt/format.h>

#include "internal/auth/bodies.hpp"
#include "internal/auth/cookies.hpp"
#include "internal/auth/handler.hpp"
#include "internal/platform/http/routes.hpp"
#include "internal/platform/ratelimit/ratelimit.hpp"

namespace zorv::auth {

namespace {

// Gives a missing cookie the same 401, message and code that loginCode gives for
// ErrPendingInvalid, so the client handles both cases as one.
void WritePendingInvalid(platform::ResponseWriter& w) {
  platform::WriteErrorCode(w, 401, ErrPendingInvalid.message, "pending_invalid");
}

}  // namespace

// The waiting sign-in is known only by its cookie, and CompleteSecondFactor decides whether the
// code passes. The session is established only after that call returns without throwing, so each
// refusal leaves through the catch block with no session made.
void Handler::loginCode(platform::ResponseWriter& w, platform::Request& r) const {
  const auto req = platform::DecodeBody<codeRequest>(r);
  std::optional<std::string> pending = CookieValue(r, PendingCookie);
  if (!pending) return WritePendingInvalid(w);
  SecondFactorResult res;
  try {
    res = svc_->CompleteSecondFactor(r.ctx, *pending, req.code, req.remember, r.headers.Get("User-Agent"),
                                     platform::clientIP(r));
  } catch (const platform::Error& e) {
    // A wrong code with tries left keeps the pending cookie, because the sign-in still waits and
    // the member may type another code. The count comes from the TriesLeft payload the service
    // attached.
    if (e.Is(ErrCodeInvalid)) {
      platform::ErrorResponse body;
      body.error = std::string(ErrCodeInvalid.message);
      body.code = "code_invalid";
      if (const auto* left = e.Payload<TriesLeft>()) body.triesLeft = left->Count;
      return platform::WriteJSON(w, 401, body);
    }
    // These end the waiting sign-in: the browser forgets its reference too.
    for (const auto& [code, name] :
         {std::pair{&ErrTooManyTries, "too_many_tries"}, std::pair{&ErrCodeExpired, "code_expired"},
          std::pair{&ErrPendingInvalid, "pending_invalid"}}) {
      if (e.Is(*code)) {
        ClearCookie(w, PendingCookie, secure_);
        return platform::WriteErrorCode(w, 401, code->message, name);
      }
    }
    // Other errors, such as a database that failed the look-up, leave the cookie alone: the
    // sign-in still waits and the same code can be sent again.
    throw;
  }
  ClearCookie(w, PendingCookie, secure_);
  // The token is empty unless the member asked to be remembered, so no remember cookie is set
  // otherwise.
  if (!res.RememberToken.empty()) SetCookie(w, RememberCookie, res.RememberToken, secure_, res.RememberExpires);
  establishSession(w, r, res.User);
}

void Handler::loginCodeResend(platform::ResponseWriter& w, platform::Request& r) const {
  std::optional<std::string> pending = CookieValue(r, PendingCookie);
  if (!pending) return WritePendingInvalid(w);
  try {
    svc_->ResendLoginCode(r.ctx, *pending);
  } catch (const platform::Error& e) {
    if (!e.Is(ErrResendTooSoon)) throw;
    const auto* wait = e.Payload<ResendWait>();
    // The cast drops the fraction, so one second is added to keep the client from coming back
    // early: 59.4 seconds left becomes 59, then 60. Without a payload the answer is 1.
    int64_t seconds = (wait ? std::chrono::duration_cast<std::chrono::seconds>(wait->Wait).count() : 0) + 1;
    w.Header().Set("Retry-After", std::to_string(seconds));
    return platform::WriteErrorCode(
        w, 429, fmt::format("{}; try again in {} seconds", ErrResendTooSoon.message, seconds), "resend_too_soon");
  }
  w.WriteHeader(204);
}

}  // namespace zorv::auth
