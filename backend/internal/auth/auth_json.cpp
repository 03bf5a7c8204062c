// The codecs of the records that the package's headers declare with ZORV_JSON_CODEC.
#include "internal/auth/bodies.hpp"
#include "internal/auth/books.hpp"
#include "internal/auth/factors.hpp"
#include "internal/auth/handler.hpp"
#include "internal/auth/members.hpp"
#include "internal/auth/service.hpp"
#include "internal/platform/values/json.hpp"

namespace zorv::auth {

// The codec bodies are compiled here once, so the headers only declare them. The records in this
// first group come from the books, factors, handler, members and service headers. Book's codec is
// declared in books.hpp, where its JSON names are, because book.hpp holds the bare record for
// users who need no JSON.
ZORV_JSON_CODEC_DEFINE(Book);
ZORV_JSON_CODEC_DEFINE(SessionInfo);
ZORV_JSON_CODEC_DEFINE(PublicConfig);
ZORV_JSON_CODEC_DEFINE(SessionState);
ZORV_JSON_CODEC_DEFINE(userResponse);
ZORV_JSON_CODEC_DEFINE(EmailChangeResult);
ZORV_JSON_CODEC_DEFINE(FactorState);
ZORV_JSON_CODEC_DEFINE(HouseholdSigninResponse);
ZORV_JSON_CODEC_DEFINE(Member);
ZORV_JSON_CODEC_DEFINE(InvitationResult);

// The records from here on are those of bodies.hpp, in the same order. A record declared there
// with ZORV_JSON_CODEC needs its line here too.
ZORV_JSON_CODEC_DEFINE(credentialsRequest);
ZORV_JSON_CODEC_DEFINE(changePasswordRequest);
ZORV_JSON_CODEC_DEFINE(loginSecondFactorResponse);
ZORV_JSON_CODEC_DEFINE(bookNameRequest);
ZORV_JSON_CODEC_DEFINE(bookSettingsRequest);
ZORV_JSON_CODEC_DEFINE(importBookResponse);
ZORV_JSON_CODEC_DEFINE(acceptInvitationRequest);
ZORV_JSON_CODEC_DEFINE(invitationEmailResponse);
ZORV_JSON_CODEC_DEFINE(codeRequest);
ZORV_JSON_CODEC_DEFINE(passwordConfirmRequest);
ZORV_JSON_CODEC_DEFINE(totpEnrolmentResponse);
ZORV_JSON_CODEC_DEFINE(recoveryCodesResponse);
ZORV_JSON_CODEC_DEFINE(rememberedResponse);
ZORV_JSON_CODEC_DEFINE(signinResponse);
ZORV_JSON_CODEC_DEFINE(emailChangeRequest);
ZORV_JSON_CODEC_DEFINE(outstandingEmailChangeResponse);
ZORV_JSON_CODEC_DEFINE(acceptEmailChangeRequest);
ZORV_JSON_CODEC_DEFINE(acceptEmailChangeResponse);

}  // namespace zorv::auth
