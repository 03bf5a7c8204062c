/*
 * Answers the HTTP routes that import PDF statements and manage the profiles used to parse them.
 * Mount binds each route to a handler, which reads the URL id or JSON body, decodes the base64 PDF
 * if there is one, calls svc_ and writes the result as JSON. The checks that refuse input write
 * the error reply themselves, so a handler must return at once when one fails, or a second reply
 * would follow. Exceptions thrown by the service calls become replies through writeError, except
 * for two page errors that pdfPage answers itself.
 */
#include "internal/imports/pdf_handler.hpp"

#include <boost/describe/class.hpp>
#include <optional>
#include <string>

#include "internal/auth/caller.hpp"
#include "internal/imports/handler.hpp"
#include "internal/platform/values/encoding.hpp"
#include "internal/platform/values/json.hpp"

namespace zorv::imports {

namespace {

using platform::Request;
using platform::ResponseWriter;

// The editable part of a profile, as sent to create or update one.
struct pdfProfileRequest {
  std::string name;
  PDFProfilePatterns patterns;
  std::string signConvention;
  bool skipZeroAmountRows = false;
  bool amountsReversed = false;

  // The initialiser is positional, so it must follow the field order of PDFParsingProfile;
  // swapping the two flags at the end would still compile. The ID stays blank here, and an update
  // passes the one from the URL separately.
  [[nodiscard]] PDFParsingProfile profile() const {
    return PDFParsingProfile{Uuid{}, name, patterns, signConvention, skipZeroAmountRows, amountsReversed};
  }
};
// Reflection sees only the members listed here, so a new field must be added to this list as well
// as to the struct.
BOOST_DESCRIBE_STRUCT(pdfProfileRequest, (), (name, patterns, signConvention, skipZeroAmountRows, amountsReversed))

struct pdfContentRequest {
  std::string pdfContent;
};
BOOST_DESCRIBE_STRUCT(pdfContentRequest, (), (pdfContent))

struct previewPDFProfileRequest {
  // Carries a whole draft profile beside the PDF, so patterns can be tried without a stored
  // profile.
  std::string pdfContent;
  std::string name;
  PDFProfilePatterns patterns;
  std::string signConvention;
  bool skipZeroAmountRows = false;
  bool amountsReversed = false;
  std::optional<Uuid> accountId;
  std::optional<std::string> sectionReference;
  // Optional so that an absent key stays distinct from an explicit false; it is handed on in that
  // form.
  std::optional<bool> invertAmounts;
};
BOOST_DESCRIBE_STRUCT(previewPDFProfileRequest, (),
                      (pdfContent, name, patterns, signConvention, skipZeroAmountRows, amountsReversed, accountId,
                       sectionReference, invertAmounts))

// The upload body shared with the CSV upload; the CSV keys are not read here.
struct pdfUploadRequest {
  std::string filename;
  std::string content;
  // These answers, from assignments to invert but without profileId, are regrouped into
  // sectionAnswers before the service sees them.
  std::vector<sectionAssignment> assignments;
  std::vector<std::string> skip;
  std::vector<newAccount> createAccounts;
  std::optional<Uuid> defaultAccountId;
  // When absent, the service selects a profile from the statement text.
  std::optional<Uuid> profileId;
  std::vector<std::string> invert;
  ColumnMapping columnMapping;
  std::string dateFormat;
  std::string amountSignConvention;
  bool invertAmount = false;
};
BOOST_DESCRIBE_STRUCT(pdfUploadRequest, (),
                      (filename, content, assignments, skip, createAccounts, defaultAccountId, profileId, invert,
                       columnMapping, dateFormat, amountSignConvention, invertAmount))

struct extractPDFTextRequest {
  std::string pdfContent;
  std::optional<std::string> sectionReference;
};
BOOST_DESCRIBE_STRUCT(extractPDFTextRequest, (), (pdfContent, sectionReference))

struct pdfPageRequest {
  std::string pdfContent;
  // Exactly one of page and textOffset must be present; pdfPage checks this.
  std::optional<int64_t> page;
  std::optional<int64_t> textOffset;
  std::optional<std::string> sectionReference;
};
BOOST_DESCRIBE_STRUCT(pdfPageRequest, (), (pdfContent, page, textOffset, sectionReference))

struct detectPDFProfileRequest {
  std::string pdfContent;
  std::optional<Uuid> accountId;
  std::optional<std::string> sectionReference;
  std::optional<bool> invertAmounts;
};
BOOST_DESCRIBE_STRUCT(detectPDFProfileRequest, (), (pdfContent, accountId, sectionReference, invertAmounts))

struct extractedText {
  // Wraps the plain string so that the reply is a JSON object with a text key.
  std::string text;
};
BOOST_DESCRIBE_STRUCT(extractedText, (), (text))

struct importsConfig {
  bool aiAssistedPdfSetupEnabled = false;
};
BOOST_DESCRIBE_STRUCT(importsConfig, (), (aiAssistedPdfSetupEnabled))

Uuid bookOf(const Request& r) { return auth::RequireUser(r).BookID; }

// The PDF of a body, or none after answering 400.
std::optional<std::string> pdfBytes(ResponseWriter& w, const std::string& content, std::string_view key) {
  // The key only serves the message, for example "pdfContent must be base64-encoded", so pass the
  // field name the client used.
  auto bytes = platform::Base64StdDecode(content);
  if (!bytes) platform::WriteError(w, 400, std::string(key) + " must be base64-encoded");
  return bytes;
}

// A missing name is refused before anything is stored.
bool named(ResponseWriter& w, const pdfProfileRequest& req) {
  // Used by create and update only; a preview accepts a draft without a name.
  if (!req.name.empty()) return true;
  platform::WriteError(w, 400, "name is required");
  return false;
}

// Runs fn and turns anything it throws into an error reply. Calls to bookOf and RequireUser belong
// inside fn, so that their failures are answered too. In the handlers the service call is an
// argument of WriteJSON and finishes first, so its failure arrives before a success reply is
// begun.
template <class Fn>
void guarded(ResponseWriter& w, const Request& r, Fn&& fn) {
  try {
    fn();
  } catch (...) {
    // The exception is passed on as a pointer, which keeps its original type for writeError, and
    // it must be captured inside the catch block.
    writeError(w, r, std::current_exception());
  }
}

}  // namespace

void PDFHandler::Mount(platform::Router& r) {
  // The returned lambda holds this as a raw pointer, so the handler must outlive the router it is
  // mounted on.
  auto route = [this](void (PDFHandler::*fn)(ResponseWriter&, Request&)) {
    return [this, fn](ResponseWriter& w, Request& req) { (this->*fn)(w, req); };
  };
  r.Post("/accounts/import/pdf", route(&PDFHandler::createAccountsPDF));
  r.Get("/pdf-import-profiles", route(&PDFHandler::listPDFProfiles));
  r.Post("/pdf-import-profiles", route(&PDFHandler::createPDFProfile));
  r.Put("/pdf-import-profiles/{profileID}", route(&PDFHandler::updatePDFProfile));
  r.Delete("/pdf-import-profiles/{profileID}", route(&PDFHandler::deletePDFProfile));
  r.Post("/pdf-import-profiles/{profileID}/test", route(&PDFHandler::testPDFProfile));
  r.Post("/imports/pdf/preview-profile", route(&PDFHandler::previewPDFProfile));
  r.Post("/imports/pdf/propose-profile", route(&PDFHandler::proposePDFProfile));
  r.Post("/imports/pdf/extract-text", route(&PDFHandler::extractPDFText));
  r.Post("/imports/pdf/page", route(&PDFHandler::pdfPage));
  r.Post("/imports/pdf/detect-profile", route(&PDFHandler::detectPDFProfile));
  r.Get("/imports/config", route(&PDFHandler::getImportsConfig));
}

// Decodes the body and then the PDF before asking for the user, so malformed input gets its 400
// first.
void PDFHandler::createAccountsPDF(ResponseWriter& w, Request& r) {
  pdfUploadRequest req;
  if (!platform::DecodeJSONOr400(w, r, req)) return;
  const auto pdf = pdfBytes(w, req.content, "content");
  if (!pdf) return;
  // Positional as well: the order must match the fields of sectionAnswers.
  const sectionAnswers answers{req.assignments, req.skip, req.createAccounts, req.defaultAccountId, req.invert};
  guarded(w, r, [&] {
    // Taken once because the upload needs both the book and the user ID.
    const auto user = auth::RequireUser(r);
    platform::WriteJSON(
        w, 201, svc_.CreateAccountsFromPDF(r.ctx, user.BookID, user.ID, req.filename, *pdf, answers, req.profileId));
  });
}

void PDFHandler::listPDFProfiles(ResponseWriter& w, Request& r) {
  guarded(w, r, [&] { platform::WriteJSON(w, 200, svc_.ListPDFProfiles(r.ctx, bookOf(r))); });
}

void PDFHandler::createPDFProfile(ResponseWriter& w, Request& r) {
  pdfProfileRequest req;
  // The short circuit matters: named runs only on a decoded body, so at most one error reply is
  // written.
  if (!platform::DecodeJSONOr400(w, r, req) || !named(w, req)) return;
  guarded(w, r, [&] { platform::WriteJSON(w, 201, svc_.CreatePDFProfile(r.ctx, bookOf(r), req.profile())); });
}

void PDFHandler::updatePDFProfile(ResponseWriter& w, Request& r) {
  // The id is checked before the body is read, so a malformed one is refused whatever the body
  // holds.
  const auto id = platform::URLParamUUIDOr400(w, r, "profileID", "invalid profile id");
  if (!id) return;
  pdfProfileRequest req;
  if (!platform::DecodeJSONOr400(w, r, req) || !named(w, req)) return;
  guarded(w, r, [&] { platform::WriteJSON(w, 200, svc_.UpdatePDFProfile(r.ctx, bookOf(r), *id, req.profile())); });
}

void PDFHandler::deletePDFProfile(ResponseWriter& w, Request& r) {
  const auto id = platform::URLParamUUIDOr400(w, r, "profileID", "invalid profile id");
  if (!id) return;
  guarded(w, r, [&] {
    svc_.DeletePDFProfile(r.ctx, bookOf(r), *id);
    // Sent only after the delete has returned, so a failure can still set its own status; 204
    // carries no body.
    w.WriteHeader(204);
  });
}

// Tries a stored profile on the PDF sent along, whereas previewPDFProfile takes the profile from
// the body.
void PDFHandler::testPDFProfile(ResponseWriter& w, Request& r) {
  const auto id = platform::URLParamUUIDOr400(w, r, "profileID", "invalid profile id");
  if (!id) return;
  pdfContentRequest req;
  if (!platform::DecodeJSONOr400(w, r, req)) return;
  const auto pdf = pdfBytes(w, req.pdfContent, "pdfContent");
  if (!pdf) return;
  guarded(w, r, [&] { platform::WriteJSON(w, 200, svc_.TestPDFProfile(r.ctx, bookOf(r), *id, *pdf)); });
}

void PDFHandler::previewPDFProfile(ResponseWriter& w, Request& r) {
  previewPDFProfileRequest req;
  if (!platform::DecodeJSONOr400(w, r, req)) return;
  const auto pdf = pdfBytes(w, req.pdfContent, "pdfContent");
  if (!pdf) return;
  const PDFParsingProfile profile{
      Uuid{}, req.name, req.patterns, req.signConvention, req.skipZeroAmountRows, req.amountsReversed};
  // An absent section reference and an empty one look the same to the service from here on.
  const PDFReadScope scope{req.accountId, req.sectionReference.value_or(""), req.invertAmounts};
  guarded(w, r, [&] { platform::WriteJSON(w, 200, svc_.PreviewPDFProfile(r.ctx, bookOf(r), *pdf, profile, scope)); });
}

void PDFHandler::proposePDFProfile(ResponseWriter& w, Request& r) {
  pdfContentRequest req;
  if (!platform::DecodeJSONOr400(w, r, req)) return;
  const auto pdf = pdfBytes(w, req.pdfContent, "pdfContent");
  if (!pdf) return;
  guarded(w, r, [&] { platform::WriteJSON(w, 200, svc_.ProposePDFProfile(r.ctx, *pdf)); });
}

void PDFHandler::extractPDFText(ResponseWriter& w, Request& r) {
  extractPDFTextRequest req;
  if (!platform::DecodeJSONOr400(w, r, req)) return;
  const auto pdf = pdfBytes(w, req.pdfContent, "pdfContent");
  if (!pdf) return;
  // Only the section reference can narrow the text; this request has no account or sign choice, so
  // both stay unset.
  const PDFReadScope scope{std::nullopt, req.sectionReference.value_or(""), std::nullopt};
  guarded(w, r, [&] { platform::WriteJSON(w, 200, extractedText{svc_.ExtractPDFText(r.ctx, *pdf, scope)}); });
}

void PDFHandler::pdfPage(ResponseWriter& w, Request& r) {
  pdfPageRequest req;
  if (!platform::DecodeJSONOr400(w, r, req)) return;
  // Equal means both were given or neither was, and either case is refused.
  if (req.page.has_value() == req.textOffset.has_value()) {
    platform::WriteErrorCode(w, 400, "give either page or textOffset", "invalid_request");
    return;
  }
  const auto pdf = pdfBytes(w, req.pdfContent, "pdfContent");
  if (!pdf) return;
  // Page 0 is a filler when textOffset was given.
  const PageRequest page{req.page.value_or(0), req.textOffset, req.sectionReference.value_or("")};
  // Does not use guarded because two errors need their own status and code: a page that is not
  // found answers 404 and one that cannot be rendered 422. The rest goes to writeError as
  // elsewhere.
  try {
    platform::WriteJSON(w, 200, svc_.PDFPage(r.ctx, *pdf, page));
  } catch (const platform::Error& e) {
    if (e.Is(ErrPageNotFound)) {
      platform::WriteErrorCode(w, 404, e.Message(), "page_not_found");
    } else if (e.Is(ErrPageUnrenderable)) {
      platform::WriteErrorCode(w, 422, e.Message(), "page_unrenderable");
    } else {
      writeError(w, r, std::current_exception());
    }
  } catch (...) {
    writeError(w, r, std::current_exception());
  }
}

void PDFHandler::detectPDFProfile(ResponseWriter& w, Request& r) {
  detectPDFProfileRequest req;
  if (!platform::DecodeJSONOr400(w, r, req)) return;
  const auto pdf = pdfBytes(w, req.pdfContent, "pdfContent");
  if (!pdf) return;
  // Account, reference and sign choice are all optional and reach the service together as one
  // scope.
  const PDFReadScope scope{req.accountId, req.sectionReference.value_or(""), req.invertAmounts};
  guarded(w, r, [&] { platform::WriteJSON(w, 200, svc_.DetectPDFProfile(r.ctx, bookOf(r), *pdf, scope)); });
}

void PDFHandler::getImportsConfig(ResponseWriter& w, Request& r) {
  guarded(w, r, [&] { platform::WriteJSON(w, 200, importsConfig{svc_.AIAssistEnabled()}); });
}

}  // namespace zorv::imports
