/*
 * Turns HTTP requests for accounts, institutions, import signatures and icons into calls on the
 * service, and its results into JSON or image responses. Mount binds each path to a handler; a
 * handler reads path ids first, then the body, then asks the service, passing the book of the
 * signed-in caller so that a client never names a book itself. Failures travel as exceptions:
 * handlers mostly let them escape, and the error writer given at registration turns them into a
 * status. A success status is therefore written only after the service call has returned.
 */
#include "internal/accounts/handler.hpp"

#include <boost/describe/class.hpp>
#include <optional>
#include <string>

#include "internal/accounts/icon_http.hpp"
#include "internal/auth/caller.hpp"
#include "internal/platform/http/routes.hpp"
#include "internal/platform/values/json.hpp"

namespace zorv::accounts {

namespace {

// The body of account create and update.
struct accountRequest {
  // Only an exactly empty name is refused by the handlers, so one made of blanks passes.
  std::string name;
  std::string type;
  // Optional keeps "left out" apart from an empty string, and the service receives that difference
  // unchanged.
  std::optional<std::string> institution;
  std::optional<int32_t> statementDay;
  std::optional<int32_t> paymentDay;
  // A body without a version decodes to 0. Update hands that on as the expected version, so an
  // account at version 1 answers a conflict instead of being overwritten. Create doesn't read this
  // field.
  int32_t version = 0;
};
// The description supplies the JSON keys, which equal the member names. A field added to the
// struct has to be added here too, or the decoder can't see it.
BOOST_DESCRIBE_STRUCT(accountRequest, (), (name, type, institution, statementDay, paymentDay, version))

// The body of a signature update.
struct signatureRequest {
  std::string reference;
  std::string institution;
  // Kept as text and parsed in updateSignature, so that a malformed value gets an error message of
  // its own.
  std::optional<std::string> profileId;
};
BOOST_DESCRIBE_STRUCT(signatureRequest, (), (reference, institution, profileId))

// The bodies of the icon routes.
struct iconRequest {
  std::string url;
};
BOOST_DESCRIBE_STRUCT(iconRequest, (), (url))

struct iconUploadRequest {
  std::string imageBase64;
};
BOOST_DESCRIBE_STRUCT(iconUploadRequest, (), (imageBase64))

struct institutionIconRequest {
  std::string name;
  std::string url;
};
BOOST_DESCRIBE_STRUCT(institutionIconRequest, (), (name, url))

struct institutionIconUploadRequest {
  // Institution icons are addressed by name when set and by id when read or removed, which is why
  // the name travels in this body.
  std::string name;
  std::string imageBase64;
};
BOOST_DESCRIBE_STRUCT(institutionIconUploadRequest, (), (name, imageBase64))

}  // namespace

// Paths are relative to the group the router stands for. The Routes helper holds writeAccountError
// as the default for every route that names no error writer of its own.
void Handler::Mount(platform::Router& r) {
  platform::Routes<Handler> routes(r, *this, &Handler::writeAccountError);
  // The extra argument replaces writeAccountError for this route, so the table of account errors
  // is not consulted here.
  routes.Get("/accounts", &Handler::list, platform::WriteInternalError);
  routes.Post("/accounts", &Handler::create);
  routes.Get("/accounts/{id}", &Handler::get);
  routes.Put("/accounts/{id}", &Handler::update);
  routes.Post("/accounts/{id}/archive", &Handler::archive);
  routes.Post("/accounts/{id}/unarchive", &Handler::unarchive);
  // The trailing underscore is needed because delete is a C++ keyword.
  routes.Delete("/accounts/{id}", &Handler::delete_);
  routes.Get("/institutions", &Handler::listInstitutions);
  // Also bypasses the account error table, unlike the two signature routes below that change data.
  routes.Get("/accounts/{id}/import-signatures", &Handler::listSignatures, platform::WriteInternalError);
  routes.Delete("/accounts/{id}/import-signatures/{signatureId}", &Handler::deleteSignature);
  routes.Put("/accounts/{id}/import-signatures/{signatureId}", &Handler::updateSignature);
  routes.Get("/accounts/{id}/favicon", &Handler::favicon);
  routes.Post("/accounts/{id}/icon", &Handler::setIcon);
  routes.Post("/accounts/{id}/icon/upload", &Handler::uploadIcon);
  routes.Delete("/accounts/{id}/icon", &Handler::removeIcon);
  routes.Post("/institutions/icon", &Handler::setInstitutionIcon);
  routes.Post("/institutions/icon/upload", &Handler::uploadInstitutionIcon);
  routes.Delete("/institutions/{id}/icon", &Handler::removeInstitutionIcon);
  routes.Get("/institutions/{id}/favicon", &Handler::institutionFavicon);
}

// Pairs each known service error with a status, or with a function where a status isn't enough. A
// new service error needs a row here to get a status chosen by this package.
void Handler::writeAccountError(platform::ResponseWriter& w, const platform::Request& r, std::exception_ptr err) {
  // ErrConflict has a writer because its reply carries data from the ConflictError, such as the
  // expected and current version; the other 409 rows are plain statuses. A site that can't be
  // fetched gives 422, while an address that is itself invalid gives 400.
  platform::WriteErrorFrom(w, r, std::move(err),
                           {
                               {&ErrConflict, platform::WriteConflictOf<ConflictError>},
                               {&ErrNotFound, 404},
                               {&ErrSignatureNotFound, 404},
                               {&ErrInstitutionNotFound, 404},
                               {&ErrInstitutionName, 400},
                               {&ErrInvalidType, 400},
                               {&ErrInvalidStatementDay, 400},
                               {&ErrInvalidPaymentDay, 400},
                               {&ErrPaymentDayNotOwed, 400},
                               {&ErrInvalidSignatureReference, 400},
                               {&ErrUnknownFormat, 400},
                               {&ErrNotEmpty, 409},
                               {&ErrSignatureExists, 409},
                               {&ErrNoFavicon, 404},
                               {&ErrInvalidWebsite, 400},
                               {&ErrUnsupportedImage, 400},
                               {&ErrIconTooLarge, 400},
                               {&ErrIconDimensions, 400},
                               {&ErrFaviconFetch, 422},
                           });
}

void Handler::list(platform::ResponseWriter& w, platform::Request& r) {
  platform::WriteJSON(w, 200, svc_.List(r.ctx, auth::RequireUser(r).BookID));
}

// Decoding comes before the name check, and the name check before anything the service validates.
// An empty name with a bad type thus answers "name is required".
void Handler::create(platform::ResponseWriter& w, platform::Request& r) {
  auto body = platform::DecodeBody<accountRequest>(r);
  if (body.name.empty()) return platform::WriteError(w, 400, "name is required");
  Account a = svc_.Create(r.ctx, auth::RequireUser(r).BookID,
                          CreateParams{body.name, body.type, body.institution, body.statementDay, body.paymentDay});
  platform::WriteJSON(w, 201, a);
}

void Handler::get(platform::ResponseWriter& w, platform::Request& r) {
  const Uuid id = platform::PathUUID(r, "id", "invalid account id");
  platform::WriteJSON(w, 200, svc_.Get(r.ctx, auth::RequireUser(r).BookID, id));
}

// Replaces the editable fields as a whole: an optional field missing from the body is passed on as
// empty, not as "keep the old value". The id is parsed first, so a bad id wins over a bad body.
void Handler::update(platform::ResponseWriter& w, platform::Request& r) {
  const Uuid id = platform::PathUUID(r, "id", "invalid account id");
  auto body = platform::DecodeBody<accountRequest>(r);
  if (body.name.empty()) return platform::WriteError(w, 400, "name is required");
  // Both the book, which scopes the update, and the user id, which goes along as the editor, come
  // from the session.
  const auth::AuthenticatedUser& caller = auth::RequireUser(r);
  UpdateParams p{body.name, body.type, body.institution, body.statementDay, body.paymentDay, body.version, caller.ID};
  platform::WriteJSON(w, 200, svc_.Update(r.ctx, caller.BookID, id, p));
}

// Shared by archive and unarchive, which differ only in the flag. No version is read, so this
// change isn't guarded against concurrent edits the way update and delete_ are.
void Handler::setArchived(platform::ResponseWriter& w, platform::Request& r, bool archived) {
  const Uuid id = platform::PathUUID(r, "id", "invalid account id");
  platform::WriteJSON(w, 200, svc_.SetArchived(r.ctx, auth::RequireUser(r).BookID, id, archived));
}

void Handler::archive(platform::ResponseWriter& w, platform::Request& r) { setArchived(w, r, true); }

void Handler::unarchive(platform::ResponseWriter& w, platform::Request& r) { setArchived(w, r, false); }

// The version comes from the query, not from a body. The id is parsed before it, so a request with
// both wrong reports the id.
void Handler::delete_(platform::ResponseWriter& w, platform::Request& r) {
  const Uuid id = platform::PathUUID(r, "id", "invalid account id");
  const int32_t version = platform::VersionParam(r);
  svc_.Delete(r.ctx, auth::RequireUser(r).BookID, id, version);
  // Has to follow the service call: once 204 is written, an exception could no longer become an
  // error status.
  w.WriteHeader(204);
}

void Handler::listInstitutions(platform::ResponseWriter& w, platform::Request& r) {
  platform::WriteJSON(w, 200, svc_.ListInstitutions(r.ctx, auth::RequireUser(r).BookID));
}

void Handler::listSignatures(platform::ResponseWriter& w, platform::Request& r) {
  const Uuid id = platform::PathUUID(r, "id", "invalid account id");
  platform::WriteJSON(w, 200, svc_.ListSignatures(r.ctx, auth::RequireUser(r).BookID, id));
}

void Handler::deleteSignature(platform::ResponseWriter& w, platform::Request& r) {
  const Uuid id = platform::PathUUID(r, "id", "invalid account id");
  const Uuid signatureID = platform::PathUUID(r, "signatureId", "invalid signature id");
  svc_.DeleteSignature(r.ctx, auth::RequireUser(r).BookID, id, signatureID);
  w.WriteHeader(204);
}

// Needs the account id as well as the signature id, and passes both on so that the service can tie
// one to the other.
void Handler::updateSignature(platform::ResponseWriter& w, platform::Request& r) {
  const Uuid id = platform::PathUUID(r, "id", "invalid account id");
  const Uuid signatureID = platform::PathUUID(r, "signatureId", "invalid signature id");
  auto body = platform::DecodeBody<signatureRequest>(r);
  std::optional<Uuid> profile;
  // Caught here to answer with "invalid format id" in place of the parser's own error. Only the
  // parse is inside the try, so service errors still reach writeAccountError.
  try {
    profile = platform::ParseOptionalUUID(body.profileId);
  } catch (const platform::Error&) {
    return platform::WriteError(w, 400, "invalid format id");
  }
  Signature s = svc_.UpdateSignature(r.ctx, auth::RequireUser(r).BookID, id, signatureID,
                                     UpdateSignatureParams{body.reference, body.institution, profile});
  platform::WriteJSON(w, 200, s);
}

}  // namespace zorv::accounts

namespace zorv::accounts {

// WriteIcon gets the request as well as the icon and writes the whole response, so no JSON or
// status is written here.
void Handler::favicon(platform::ResponseWriter& w, platform::Request& r) {
  const Uuid id = platform::PathUUID(r, "id", "invalid account id");
  WriteIcon(w, r, svc_.GetFavicon(r.ctx, auth::RequireUser(r).BookID, id));
}

// The service fetches the image itself, so it also gets the limiter handle of the caller's
// household from IconFetchCalls.
void Handler::setIcon(platform::ResponseWriter& w, platform::Request& r) {
  const Uuid id = platform::PathUUID(r, "id", "invalid account id");
  auto body = platform::DecodeBody<iconRequest>(r);
  platform::WriteJSON(w, 200,
                      svc_.SetFaviconFromURL(r.ctx, auth::RequireUser(r).BookID, id, body.url, IconFetchCalls(r)));
}

void Handler::uploadIcon(platform::ResponseWriter& w, platform::Request& r) {
  const Uuid id = platform::PathUUID(r, "id", "invalid account id");
  auto body = platform::DecodeBody<iconUploadRequest>(r);
  auto bytes = decodeIconUpload(w, body.imageBase64);
  // An empty result means decodeIconUpload, which was given the response writer, has dealt with
  // the reply; writing more would send a second one.
  if (!bytes) return;
  platform::WriteJSON(w, 200, svc_.SetFaviconFromUpload(r.ctx, auth::RequireUser(r).BookID, id, *bytes, IconHousehold(r)));
}

void Handler::removeIcon(platform::ResponseWriter& w, platform::Request& r) {
  const Uuid id = platform::PathUUID(r, "id", "invalid account id");
  platform::WriteJSON(w, 200, svc_.RemoveFavicon(r.ctx, auth::RequireUser(r).BookID, id));
}

// Takes the institution by name and checks nothing about it here; ErrInstitutionName has a 400 row
// in the error table.
void Handler::setInstitutionIcon(platform::ResponseWriter& w, platform::Request& r) {
  auto body = platform::DecodeBody<institutionIconRequest>(r);
  platform::WriteJSON(
      w, 200,
      svc_.SetInstitutionIconFromURL(r.ctx, auth::RequireUser(r).BookID, body.name, body.url, IconFetchCalls(r)));
}

// Follows uploadIcon, including the early return on a failed decode. The household goes along as a
// plain string, since the image is already in the request and no fetch handle is needed.
void Handler::uploadInstitutionIcon(platform::ResponseWriter& w, platform::Request& r) {
  auto body = platform::DecodeBody<institutionIconUploadRequest>(r);
  auto bytes = decodeIconUpload(w, body.imageBase64);
  if (!bytes) return;
  platform::WriteJSON(w, 200,
                      svc_.SetInstitutionIconFromUpload(r.ctx, auth::RequireUser(r).BookID, body.name, *bytes,
                                                        IconHousehold(r)));
}

void Handler::removeInstitutionIcon(platform::ResponseWriter& w, platform::Request& r) {
  const Uuid id = platform::PathUUID(r, "id", "invalid institution id");
  platform::WriteJSON(w, 200, svc_.RemoveInstitutionIcon(r.ctx, auth::RequireUser(r).BookID, id));
}

void Handler::institutionFavicon(platform::ResponseWriter& w, platform::Request& r) {
  const Uuid id = platform::PathUUID(r, "id", "invalid institution id");
  WriteIcon(w, r, svc_.GetInstitutionFavicon(r.ctx, auth::RequireUser(r).BookID, id));
}

// Outbound calls are accounted per household, so members of one household share a single handle
// key, whichever account or institution they act on.
platform::OutboundLimiter::Household IconFetchCalls(const platform::Request& r) {
  return platform::OutboundCalls().For(IconHousehold(r));
}

// Relies on RequireUser, so it can only be used for requests with a signed-in caller.
std::string IconHousehold(const platform::Request& r) { return auth::RequireUser(r).HouseholdID.String(); }

}  // namespace zorv::accounts
