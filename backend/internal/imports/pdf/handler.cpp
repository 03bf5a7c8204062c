/*
 * Turns HTTP requests about PDF statements into calls on the PDF service and writes the results as
 * JSON. A body is decoded into one of the request structs, whose described members are the
 * accepted JSON keys, and the PDF inside it is turned from base64 into bytes before the service
 * sees it. The book comes from the signed-in caller, not from the body. Failures are mostly left
 * to travel as exceptions to the error writer given to the route table; the page route catches its
 * own, because two of its errors carry special codes.
 */
#include "internal/imports/pdf/handler.hpp"

#include <boost/describe/class.hpp>
#include <optional>
#include <string>

#include "internal/auth/caller.hpp"
#include "internal/imports/handler.hpp"
#include "internal/llm/llm.hpp"
#include "internal/platform/http/routes.hpp"
#include "internal/platform/ratelimit/outbound.hpp"
#include "internal/platform/values/encoding.hpp"
#include "internal/platform/values/json.hpp"

namespace zorv::imports {

namespace {

using platform::Request;
using platform::ResponseWriter;

struct pdfProfileRequest {
  std::string name;
  PDFProfilePatterns patterns;
  std::string signConvention;
  bool skipZeroAmountRows = false;
  bool amountsReversed = false;

  // Initialised by position, so the order must follow the fields of PDFParsingProfile; swapping
  // the two neighbouring bools would still compile. The id stays empty, since an update passes its
  // id to the service separately.
  [[nodiscard]] PDFParsingProfile profile() const {
    return PDFParsingProfile{Uuid{}, name, patterns, signConvention, skipZeroAmountRows, amountsReversed};
  }
};
// The names listed here are the JSON keys. A member added to the struct but not to this list stays
// invisible to the decoder, and a client sending it gets a 400 for an unknown key.
BOOST_DESCRIBE_STRUCT(pdfProfileRequest, (), (name, patterns, signConvention, skipZeroAmountRows, amountsReversed))

struct pdfContentRequest {
  std::string pdfContent;
};
BOOST_DESCRIBE_STRUCT(pdfContentRequest, (), (pdfContent))

struct previewPDFProfileRequest {
  std::string pdfContent;
  std::string name;
  PDFProfilePatterns patterns;
  std::string signConvention;
  bool skipZeroAmountRows = false;
  bool amountsReversed = false;
  std::optional<Uuid> accountId;
  std::optional<std::string> sectionReference;
  // Optional rather than a plain bool, because absent and false differ: without it a credit card
  // account negates the figures, while an explicit false keeps them as printed.
  std::optional<bool> invertAmounts;
};
BOOST_DESCRIBE_STRUCT(previewPDFProfileRequest, (),
                      (pdfContent, name, patterns, signConvention, skipZeroAmountRows, amountsReversed, accountId,
                       sectionReference, invertAmounts))

// The upload body shared with the CSV upload; the CSV keys are not read here.
struct pdfUploadRequest {
  std::string filename;
  std::string content;
  std::vector<sectionAssignment> assignments;
  std::vector<std::string> skip;
  std::vector<newAccount> createAccounts;
  std::optional<Uuid> defaultAccountId;
  std::optional<Uuid> profileId;
  std::vector<std::string> invert;
  // This field and the three after it are declared only so that the shared body decodes; a key the
  // struct lacks would be refused as an invalid request body.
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
  // Both positions are optional so that a missing key can be told from a given 0.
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
  std::string text;
};
BOOST_DESCRIBE_STRUCT(extractedText, (), (text))

struct importsConfig {
  bool aiAssistedPdfSetupEnabled = false;
};
BOOST_DESCRIBE_STRUCT(importsConfig, (), (aiAssistedPdfSetupEnabled))

Uuid bookOf(const Request& r) { return auth::RequireUser(r).BookID; }

// The PDF of a body; 400 when it is not base64.
std::string pdfBytes(const std::string& content, std::string_view key) {
  auto bytes = platform::Base64StdDecode(content);
  // The key is passed in so that the message names the field the client really sent: "content" on
  // the upload, "pdfContent" elsewhere.
  if (!bytes) throw platform::Error(platform::ErrBadRequest, std::string(key) + " must be base64-encoded");
  // The move is needed to avoid a copy, as dereferencing the optional gives an lvalue and a PDF
  // can be large.
  return std::move(*bytes);
}

// A missing name is refused before anything is stored.
bool named(ResponseWriter& w, const pdfProfileRequest& req) {
  // When this returns false the 400 is already written, so the caller must return without writing
  // anything more.
  if (!req.name.empty()) return true;
  platform::WriteError(w, 400, "name is required");
  return false;
}

}  // namespace

void PDFHandler::Mount(platform::Router& r) {
  platform::Routes<PDFHandler> routes(r, *this, writeError);
  routes.Post("/accounts/import/pdf", &PDFHandler::createAccountsPDF);
  routes.Get("/pdf-import-profiles", &PDFHandler::listPDFProfiles);
  routes.Post("/pdf-import-profiles", &PDFHandler::createPDFProfile);
  routes.Put("/pdf-import-profiles/{profileID}", &PDFHandler::updatePDFProfile);
  routes.Delete("/pdf-import-profiles/{profileID}", &PDFHandler::deletePDFProfile);
  routes.Post("/pdf-import-profiles/{profileID}/test", &PDFHandler::testPDFProfile);
  routes.Post("/imports/pdf/preview-profile", &PDFHandler::previewPDFProfile);
  routes.Post("/imports/pdf/propose-profile", &PDFHandler::proposePDFProfile);
  routes.Post("/imports/pdf/extract-text", &PDFHandler::extractPDFText);
  routes.Post("/imports/pdf/page", &PDFHandler::pdfPage);
  routes.Post("/imports/pdf/detect-profile", &PDFHandler::detectPDFProfile);
  routes.Get("/imports/config", &PDFHandler::getImportsConfig);
}

void PDFHandler::createAccountsPDF(ResponseWriter& w, Request& r) {
  auto req = platform::DecodeBody<pdfUploadRequest>(r);
  const std::string pdf = pdfBytes(req.content, "content");
  // Filled by position: assignments, skipped sections, accounts to create, the default account and
  // the sections to invert.
  const sectionAnswers answers{req.assignments, req.skip, req.createAccounts, req.defaultAccountId, req.invert};
  const auto user = auth::RequireUser(r);
  platform::WriteJSON(
      w, 201, svc_.CreateAccountsFromPDF(r.ctx, user.BookID, user.ID, req.filename, pdf, answers, req.profileId));
}

void PDFHandler::listPDFProfiles(ResponseWriter& w, Request& r) {
  platform::WriteJSON(w, 200, svc_.ListPDFProfiles(r.ctx, bookOf(r)));
}

void PDFHandler::createPDFProfile(ResponseWriter& w, Request& r) {
  pdfProfileRequest req;
  // The order of the two checks matters. A failed decode has already answered 400, and the short
  // circuit keeps named() from writing a second answer for the still empty name.
  if (!platform::DecodeJSONOr400(w, r, req) || !named(w, req)) return;
  platform::WriteJSON(w, 201, svc_.CreatePDFProfile(r.ctx, bookOf(r), req.profile()));
}

void PDFHandler::updatePDFProfile(ResponseWriter& w, Request& r) {
  // The path id is parsed first, so a malformed one is answered 400 whatever the body holds.
  const Uuid id = platform::PathUUID(r, "profileID", "invalid profile id");
  pdfProfileRequest req;
  if (!platform::DecodeJSONOr400(w, r, req) || !named(w, req)) return;
  platform::WriteJSON(w, 200, svc_.UpdatePDFProfile(r.ctx, bookOf(r), id, req.profile()));
}

void PDFHandler::deletePDFProfile(ResponseWriter& w, Request& r) {
  const Uuid id = platform::PathUUID(r, "profileID", "invalid profile id");
  // An unknown id leaves this call as an exception and becomes a 404, so the 204 below is reached
  // only after a real deletion.
  svc_.DeletePDFProfile(r.ctx, bookOf(r), id);
  w.WriteHeader(204);
}

void PDFHandler::testPDFProfile(ResponseWriter& w, Request& r) {
  const Uuid id = platform::PathUUID(r, "profileID", "invalid profile id");
  auto req = platform::DecodeBody<pdfContentRequest>(r);
  const std::string pdf = pdfBytes(req.pdfContent, "pdfContent");
  platform::WriteJSON(w, 200, svc_.TestPDFProfile(r.ctx, bookOf(r), id, pdf));
}

void PDFHandler::previewPDFProfile(ResponseWriter& w, Request& r) {
  auto req = platform::DecodeBody<previewPDFProfileRequest>(r);
  const std::string pdf = pdfBytes(req.pdfContent, "pdfContent");
  // Built directly rather than through pdfProfileRequest, and without the name check: nothing is
  // stored, so a preview may go unnamed.
  const PDFParsingProfile profile{
      Uuid{}, req.name, req.patterns, req.signConvention, req.skipZeroAmountRows, req.amountsReversed};
  // A missing section reference becomes an empty string, but invertAmounts is handed on as an
  // optional so that the service can still see whether the client chose.
  const PDFReadScope scope{req.accountId, req.sectionReference.value_or(""), req.invertAmounts};
  platform::WriteJSON(w, 200, svc_.PreviewPDFProfile(r.ctx, bookOf(r), pdf, profile, scope));
}

void PDFHandler::proposePDFProfile(ResponseWriter& w, Request& r) {
  auto req = platform::DecodeBody<pdfContentRequest>(r);
  const std::string pdf = pdfBytes(req.pdfContent, "pdfContent");
  // The allowance for outbound calls is looked up by household, so the books and users of one
  // household draw on the same one.
  platform::WriteJSON(
      w, 200,
      svc_.ProposePDFProfile(r.ctx, pdf, platform::OutboundCalls().For(auth::RequireUser(r).HouseholdID.String())));
}

void PDFHandler::extractPDFText(ResponseWriter& w, Request& r) {
  auto req = platform::DecodeBody<extractPDFTextRequest>(r);
  const std::string pdf = pdfBytes(req.pdfContent, "pdfContent");
  // Account and inversion are left out because they bear on the sign of amounts, and this route
  // returns plain text.
  const PDFReadScope scope{std::nullopt, req.sectionReference.value_or(""), std::nullopt};
  platform::WriteJSON(w, 200, extractedText{svc_.ExtractPDFText(r.ctx, pdf, scope)});
}

void PDFHandler::pdfPage(ResponseWriter& w, Request& r) {
  auto req = platform::DecodeBody<pdfPageRequest>(r);
  // Equal answers mean both or neither were given, and both cases are refused; exactly one
  // position gets through. This runs before the PDF is decoded.
  if (req.page.has_value() == req.textOffset.has_value()) {
    platform::WriteErrorCode(w, 400, "give either page or textOffset", "invalid_request");
    return;
  }
  const std::string pdf = pdfBytes(req.pdfContent, "pdfContent");
  // With a text offset given, the page number is just a filler 0 and the filled optional beside it
  // carries the position.
  const PageRequest page{req.page.value_or(0), req.textOffset, req.sectionReference.value_or("")};
  // Caught here rather than left to the route table, so that a missing page answers 404 and an
  // unrenderable one 422, each with its own code. The base64 check stays outside and takes the
  // usual path.
  try {
    platform::WriteJSON(w, 200, svc_.PDFPage(r.ctx, pdf, page));
  } catch (const platform::Error& e) {
    if (e.Is(ErrPageNotFound)) {
      platform::WriteErrorCode(w, 404, e.Message(), "page_not_found");
    } else if (e.Is(ErrPageUnrenderable)) {
      platform::WriteErrorCode(w, 422, e.Message(), "page_unrenderable");
    } else {
      // Other errors go to the common writer, which gets the exception in flight;
      // current_exception() holds it only while a catch block is active.
      writeError(w, r, std::current_exception());
    }
  } catch (...) {
    writeError(w, r, std::current_exception());
  }
}

void PDFHandler::detectPDFProfile(ResponseWriter& w, Request& r) {
  auto req = platform::DecodeBody<detectPDFProfileRequest>(r);
  const std::string pdf = pdfBytes(req.pdfContent, "pdfContent");
  const PDFReadScope scope{req.accountId, req.sectionReference.value_or(""), req.invertAmounts};
  platform::WriteJSON(w, 200, svc_.DetectPDFProfile(r.ctx, bookOf(r), pdf, scope));
}

void PDFHandler::getImportsConfig(ResponseWriter& w, Request& /*r*/) {
  platform::WriteJSON(w, 200, importsConfig{svc_.AIAssistEnabled()});
}

}  // namespace zorv::imports
