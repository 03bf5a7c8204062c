#include "internal/accounts/handler.hpp"

#include <boost/describe/class.hpp>
#include <optional>
#include <string>

#include "internal/accounts/icon_http.hpp"
#include "internal/auth/caller.hpp"
#include "internal/platform/values/json.hpp"

namespace zorv::accounts {

namespace {

// The body of account create and update.
struct accountRequest {
  std::string name;
  std::string type;
  std::optional<std::string> institution;
  std::optional<int32_t> statementDay;
  std::optional<int32_t> paymentDay;
  int32_t version = 0;
};
BOOST_DESCRIBE_STRUCT(accountRequest, (), (name, type, institution, statementDay, paymentDay, version))

// The body of a signature update.
struct signatureRequest {
  std::string reference;
  std::string institution;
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
  std::string name;
  std::string imageBase64;
};
BOOST_DESCRIBE_STRUCT(institutionIconUploadRequest, (), (name, imageBase64))

void writeConflict(platform::ResponseWriter& w, const platform::Error& err) {
  const ConflictError* c = err.Payload<ConflictError>();
  if (!c) return platform::WriteVersionConflict(w, 0, 0);
  std::optional<platform::ConflictActor> by;
  if (!c->ChangedByEmail.empty()) by = platform::ConflictActor{"", c->ChangedByEmail};
  platform::WriteVersionConflict(w, c->ExpectedVersion, c->CurrentVersion, c->ChangedAt, by);
}

}  // namespace

void Handler::Mount(platform::Router& r) {
  auto route = [this](void (Handler::*fn)(platform::ResponseWriter&, platform::Request&)) {
    return [this, fn](platform::ResponseWriter& w, platform::Request& req) { (this->*fn)(w, req); };
  };
  r.Get("/accounts", route(&Handler::list));
  r.Post("/accounts", route(&Handler::create));
  r.Get("/accounts/{id}", route(&Handler::get));
  r.Put("/accounts/{id}", route(&Handler::update));
  r.Post("/accounts/{id}/archive", route(&Handler::archive));
  r.Post("/accounts/{id}/unarchive", route(&Handler::unarchive));
  r.Delete("/accounts/{id}", route(&Handler::delete_));
  r.Get("/institutions", route(&Handler::listInstitutions));
  r.Get("/accounts/{id}/import-signatures", route(&Handler::listSignatures));
  r.Delete("/accounts/{id}/import-signatures/{signatureId}", route(&Handler::deleteSignature));
  r.Put("/accounts/{id}/import-signatures/{signatureId}", route(&Handler::updateSignature));
  r.Get("/accounts/{id}/favicon", route(&Handler::favicon));
  r.Post("/accounts/{id}/icon", route(&Handler::setIcon));
  r.Post("/accounts/{id}/icon/upload", route(&Handler::uploadIcon));
  r.Delete("/accounts/{id}/icon", route(&Handler::removeIcon));
  r.Post("/institutions/icon", route(&Handler::setInstitutionIcon));
  r.Post("/institutions/icon/upload", route(&Handler::uploadInstitutionIcon));
  r.Delete("/institutions/{id}/icon", route(&Handler::removeInstitutionIcon));
  r.Get("/institutions/{id}/favicon", route(&Handler::institutionFavicon));
}

void Handler::writeAccountError(platform::ResponseWriter& w, const platform::Request& r, std::exception_ptr err) {
  platform::WriteErrorFrom(w, r, std::move(err),
                           {
                               {&ErrConflict, writeConflict},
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
  try {
    platform::WriteJSON(w, 200, svc_.List(r.ctx, auth::RequireUser(r).BookID));
  } catch (...) {
    platform::WriteInternalError(w, r, std::current_exception());
  }
}

void Handler::create(platform::ResponseWriter& w, platform::Request& r) {
  accountRequest body;
  if (!platform::DecodeJSONOr400(w, r, body)) return;
  if (body.name.empty()) return platform::WriteError(w, 400, "name is required");
  try {
    Account a = svc_.Create(r.ctx, auth::RequireUser(r).BookID,
                            CreateParams{body.name, body.type, body.institution, body.statementDay, body.paymentDay});
    platform::WriteJSON(w, 201, a);
  } catch (...) {
    writeAccountError(w, r, std::current_exception());
  }
}

void Handler::get(platform::ResponseWriter& w, platform::Request& r) {
  auto id = platform::URLParamUUIDOr400(w, r, "id", "invalid account id");
  if (!id) return;
  try {
    platform::WriteJSON(w, 200, svc_.Get(r.ctx, auth::RequireUser(r).BookID, *id));
  } catch (...) {
    writeAccountError(w, r, std::current_exception());
  }
}

void Handler::update(platform::ResponseWriter& w, platform::Request& r) {
  auto id = platform::URLParamUUIDOr400(w, r, "id", "invalid account id");
  if (!id) return;
  accountRequest body;
  if (!platform::DecodeJSONOr400(w, r, body)) return;
  if (body.name.empty()) return platform::WriteError(w, 400, "name is required");
  try {
    const auth::AuthenticatedUser& caller = auth::RequireUser(r);
    UpdateParams p{body.name, body.type, body.institution, body.statementDay, body.paymentDay, body.version, caller.ID};
    platform::WriteJSON(w, 200, svc_.Update(r.ctx, caller.BookID, *id, p));
  } catch (...) {
    writeAccountError(w, r, std::current_exception());
  }
}

void Handler::setArchived(platform::ResponseWriter& w, platform::Request& r, bool archived) {
  auto id = platform::URLParamUUIDOr400(w, r, "id", "invalid account id");
  if (!id) return;
  try {
    platform::WriteJSON(w, 200, svc_.SetArchived(r.ctx, auth::RequireUser(r).BookID, *id, archived));
  } catch (...) {
    writeAccountError(w, r, std::current_exception());
  }
}

void Handler::archive(platform::ResponseWriter& w, platform::Request& r) { setArchived(w, r, true); }

void Handler::unarchive(platform::ResponseWriter& w, platform::Request& r) { setArchived(w, r, false); }

void Handler::delete_(platform::ResponseWriter& w, platform::Request& r) {
  auto id = platform::URLParamUUIDOr400(w, r, "id", "invalid account id");
  if (!id) return;
  int32_t version = 0;
  try {
    version = platform::RequiredVersionParam(r);
  } catch (const platform::Error& e) {
    return platform::WriteError(w, 400, e.Message());
  }
  try {
    svc_.Delete(r.ctx, auth::RequireUser(r).BookID, *id, version);
    w.WriteHeader(204);
  } catch (...) {
    writeAccountError(w, r, std::current_exception());
  }
}

void Handler::listInstitutions(platform::ResponseWriter& w, platform::Request& r) {
  try {
    platform::WriteJSON(w, 200, svc_.ListInstitutions(r.ctx, auth::RequireUser(r).BookID));
  } catch (...) {
    writeAccountError(w, r, std::current_exception());
  }
}

void Handler::listSignatures(platform::ResponseWriter& w, platform::Request& r) {
  auto id = platform::URLParamUUIDOr400(w, r, "id", "invalid account id");
  if (!id) return;
  try {
    platform::WriteJSON(w, 200, svc_.ListSignatures(r.ctx, auth::RequireUser(r).BookID, *id));
  } catch (...) {
    platform::WriteInternalError(w, r, std::current_exception());
  }
}

void Handler::deleteSignature(platform::ResponseWriter& w, platform::Request& r) {
  auto id = platform::URLParamUUIDOr400(w, r, "id", "invalid account id");
  if (!id) return;
  auto signatureID = platform::URLParamUUIDOr400(w, r, "signatureId", "invalid signature id");
  if (!signatureID) return;
  try {
    svc_.DeleteSignature(r.ctx, auth::RequireUser(r).BookID, *id, *signatureID);
    w.WriteHeader(204);
  } catch (...) {
    writeAccountError(w, r, std::current_exception());
  }
}

void Handler::updateSignature(platform::ResponseWriter& w, platform::Request& r) {
  auto id = platform::URLParamUUIDOr400(w, r, "id", "invalid account id");
  if (!id) return;
  auto signatureID = platform::URLParamUUIDOr400(w, r, "signatureId", "invalid signature id");
  if (!signatureID) return;
  signatureRequest body;
  if (!platform::DecodeJSONOr400(w, r, body)) return;
  std::optional<Uuid> profile;
  try {
    profile = platform::ParseOptionalUUID(body.profileId);
  } catch (const platform::Error&) {
    return platform::WriteError(w, 400, "invalid format id");
  }
  try {
    Signature s = svc_.UpdateSignature(r.ctx, auth::RequireUser(r).BookID, *id, *signatureID,
                                       UpdateSignatureParams{body.reference, body.institution, profile});
    platform::WriteJSON(w, 200, s);
  } catch (...) {
    writeAccountError(w, r, std::current_exception());
  }
}

}  // namespace zorv::accounts

namespace zorv::accounts {

void Handler::favicon(platform::ResponseWriter& w, platform::Request& r) {
  auto id = platform::URLParamUUIDOr400(w, r, "id", "invalid account id");
  if (!id) return;
  try {
    WriteIcon(w, r, svc_.GetFavicon(r.ctx, auth::RequireUser(r).BookID, *id));
  } catch (...) {
    writeAccountError(w, r, std::current_exception());
  }
}

void Handler::setIcon(platform::ResponseWriter& w, platform::Request& r) {
  auto id = platform::URLParamUUIDOr400(w, r, "id", "invalid account id");
  if (!id) return;
  iconRequest body;
  if (!platform::DecodeJSONOr400(w, r, body)) return;
  try {
    platform::WriteJSON(w, 200, svc_.SetFaviconFromURL(r.ctx, auth::RequireUser(r).BookID, *id, body.url));
  } catch (...) {
    writeAccountError(w, r, std::current_exception());
  }
}

void Handler::uploadIcon(platform::ResponseWriter& w, platform::Request& r) {
  auto id = platform::URLParamUUIDOr400(w, r, "id", "invalid account id");
  if (!id) return;
  iconUploadRequest body;
  if (!platform::DecodeJSONOr400(w, r, body)) return;
  auto bytes = decodeIconUpload(w, body.imageBase64);
  if (!bytes) return;
  try {
    platform::WriteJSON(w, 200, svc_.SetFaviconFromUpload(r.ctx, auth::RequireUser(r).BookID, *id, *bytes));
  } catch (...) {
    writeAccountError(w, r, std::current_exception());
  }
}

void Handler::removeIcon(platform::ResponseWriter& w, platform::Request& r) {
  auto id = platform::URLParamUUIDOr400(w, r, "id", "invalid account id");
  if (!id) return;
  try {
    platform::WriteJSON(w, 200, svc_.RemoveFavicon(r.ctx, auth::RequireUser(r).BookID, *id));
  } catch (...) {
    writeAccountError(w, r, std::current_exception());
  }
}

void Handler::setInstitutionIcon(platform::ResponseWriter& w, platform::Request& r) {
  institutionIconRequest body;
  if (!platform::DecodeJSONOr400(w, r, body)) return;
  try {
    platform::WriteJSON(w, 200, svc_.SetInstitutionIconFromURL(r.ctx, auth::RequireUser(r).BookID, body.name, body.url));
  } catch (...) {
    writeAccountError(w, r, std::current_exception());
  }
}

void Handler::uploadInstitutionIcon(platform::ResponseWriter& w, platform::Request& r) {
  institutionIconUploadRequest body;
  if (!platform::DecodeJSONOr400(w, r, body)) return;
  auto bytes = decodeIconUpload(w, body.imageBase64);
  if (!bytes) return;
  try {
    platform::WriteJSON(w, 200, svc_.SetInstitutionIconFromUpload(r.ctx, auth::RequireUser(r).BookID, body.name, *bytes));
  } catch (...) {
    writeAccountError(w, r, std::current_exception());
  }
}

void Handler::removeInstitutionIcon(platform::ResponseWriter& w, platform::Request& r) {
  auto id = platform::URLParamUUIDOr400(w, r, "id", "invalid institution id");
  if (!id) return;
  try {
    platform::WriteJSON(w, 200, svc_.RemoveInstitutionIcon(r.ctx, auth::RequireUser(r).BookID, *id));
  } catch (...) {
    writeAccountError(w, r, std::current_exception());
  }
}

void Handler::institutionFavicon(platform::ResponseWriter& w, platform::Request& r) {
  auto id = platform::URLParamUUIDOr400(w, r, "id", "invalid institution id");
  if (!id) return;
  try {
    WriteIcon(w, r, svc_.GetInstitutionFavicon(r.ctx, auth::RequireUser(r).BookID, *id));
  } catch (...) {
    writeAccountError(w, r, std::current_exception());
  }
}

}  // namespace zorv::accounts
