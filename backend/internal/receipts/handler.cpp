/*
 * Serves receipts over HTTP: recording one, reading it by its own id or by its transaction's, and
 * fetching, adding and removing its pictures. A request body is decoded into a plain struct, and
 * its ids and base64 are converted before the service is called, so a malformed one stops here.
 * Each service call is given the caller's BookID. Failures travel as exceptions, and
 * writeReceiptError turns them into a status, a message and a code for the client.
 */
#include "internal/receipts/handler.hpp"

#include <fmt/format.h>

#include <charconv>

#include "internal/accounts/accounts.hpp"
#include "internal/auth/caller.hpp"
#include "internal/envelopes/envelopes.hpp"
#include "internal/platform/http/routes.hpp"
#include "internal/platform/values/encoding.hpp"
#include "internal/platform/values/json.hpp"

namespace zorv::receipts {

namespace {

struct taxTipRequest {
  std::string mode;
  std::optional<std::string> envelopeId;
};
// Boost.Describe sees just the members listed in these macros, so a new field has to be added to
// the struct and to its list.
BOOST_DESCRIBE_STRUCT(taxTipRequest, (), (mode, envelopeId))

struct lineItemRequest {
  std::string description;
  int64_t priceCents = 0;
  // Absent and empty both mean that the line names no envelope; toParams treats them alike.
  std::optional<std::string> envelopeId;
  std::string confidence;
};
BOOST_DESCRIBE_STRUCT(lineItemRequest, (), (description, priceCents, envelopeId, confidence))

struct partRequest {
  std::string envelopeId;
  int64_t amountCents = 0;
};
BOOST_DESCRIBE_STRUCT(partRequest, (), (envelopeId, amountCents))

struct imageRequest {
  std::string contentType;
  std::string data;
};
BOOST_DESCRIBE_STRUCT(imageRequest, (), (contentType, data))

struct recordRequest {
  // The ids arrive as text and become Uuids in toParams, so a bad one can be reported by its field
  // name.
  std::string clientId;
  std::string accountId;
  std::string envelopeId;
  std::string kind;
  std::string merchant;
  std::string date;
  std::string dateSource;
  int64_t totalCents = 0;
  // Optional amounts keep "not given" apart from 0 cents, and toParams passes that difference on.
  std::optional<int64_t> subtotalCents;
  std::optional<int64_t> taxCents;
  std::optional<int64_t> tipCents;
  std::string currencySymbol;
  // Absent counts as true; a client has to send false to say otherwise.
  std::optional<bool> joinConfirmed;
  std::optional<taxTipRequest> taxTip;
  std::vector<lineItemRequest> lineItems;
  std::vector<partRequest> parts;
  std::vector<imageRequest> images;
};
BOOST_DESCRIBE_STRUCT(recordRequest, (),
                      (clientId, accountId, envelopeId, kind, merchant, date, dateSource, totalCents, subtotalCents,
                       taxCents, tipCents, currencySymbol, joinConfirmed, taxTip, lineItems, parts, images))

struct attachImage {
  std::string data;
};
BOOST_DESCRIBE_STRUCT(attachImage, (), (data))

struct attachRequest {
  std::vector<attachImage> images;
};
BOOST_DESCRIBE_STRUCT(attachRequest, (), (images))

struct removeResult {
  // An empty optional stands for no receipt to show after the removal; wrapping it keeps the
  // answer an object in either case.
  std::optional<Receipt> receipt;
};
BOOST_DESCRIBE_STRUCT(removeResult, (), (receipt))

struct mismatchResponse {
  std::string error;
  std::string code;
  std::vector<Part> expectedParts;
};
BOOST_DESCRIBE_STRUCT(mismatchResponse, (), (error, code, expectedParts))
ZORV_JSON_RULES(mismatchResponse, platform::json::Rename("expectedParts", "expectedParts", platform::json::Empty::kList))

Uuid requestUUID(std::string_view text, std::string msg) {
  // Takes the forms ParseUUID accepts, not just the hyphenated one. The caller's message names the
  // field at fault, since the parser reports no more than failure.
  auto id = platform::ParseUUID(text);
  if (!id) throw ValidationError(std::move(msg));
  return *id;
}

// Gives nullopt instead of throwing, because its two callers report bad base64 with different
// errors.
std::optional<Bytes> decodeBase64(std::string_view text) {
  auto out = platform::Base64StdDecode(text);
  if (!out) return std::nullopt;
  return Bytes(out->begin(), out->end());
}

RecordParams toParams(const recordRequest& q, Uuid user) {
  // Conversion stops at the first bad field, in the order ids, tax and tip envelope, line items,
  // parts, pictures. Amounts, merchant and date are copied as sent.
  RecordParams p;
  p.ClientID = requestUUID(q.clientId, "clientId must be a UUID");
  p.AccountID = requestUUID(q.accountId, "accountId must be a UUID");
  p.EnvelopeID = requestUUID(q.envelopeId, "envelopeId must be a UUID");
  p.JoinConfirmed = q.joinConfirmed.value_or(true);
  p.Kind = q.kind.empty() ? "purchase" : q.kind;
  p.Merchant = q.merchant;
  p.Date = q.date;
  p.DateSource = q.dateSource;
  p.TotalCents = q.totalCents;
  p.SubtotalCents = q.subtotalCents;
  p.TaxCents = q.taxCents;
  p.TipCents = q.tipCents;
  p.CurrencySymbol = q.currencySymbol;
  // This default holds when taxTip is absent. When the object is present its mode replaces the
  // default as sent, even if empty.
  p.TaxTip.Mode = "proportional";
  if (q.taxTip) {
    p.TaxTip.Mode = q.taxTip->mode;
    if (q.taxTip->envelopeId) {
      p.TaxTip.EnvelopeID = requestUUID(*q.taxTip->envelopeId, "taxTip.envelopeId must be a UUID");
    }
  }
  for (size_t i = 0; i < q.lineItems.size(); ++i) {
    const lineItemRequest& li = q.lineItems[i];
    LineItemInput in{li.description, li.priceCents, std::nullopt, li.confidence.empty() ? "confident" : li.confidence};
    // An empty string is skipped here because requestUUID would refuse it.
    if (li.envelopeId && !li.envelopeId->empty()) {
      // The index in the message counts from 0, matching the array the client sent.
      in.EnvelopeID = requestUUID(*li.envelopeId, fmt::format("lineItems[{}].envelopeId must be a UUID", i));
    }
    p.LineItems.push_back(std::move(in));
  }
  for (size_t i = 0; i < q.parts.size(); ++i) {
    p.Parts.push_back({requestUUID(q.parts[i].envelopeId, fmt::format("parts[{}].envelopeId must be a UUID", i)),
                       q.parts[i].amountCents});
  }
  // The count is checked before any picture is decoded, so an oversized list costs no base64 work.
  if (q.images.size() > MaxImages) throw TooLargeError(fmt::format("a receipt may carry at most {} images", MaxImages));
  for (size_t i = 0; i < q.images.size(); ++i) {
    // The limit applies to the base64 text, which is about a third longer than the bytes it
    // encodes, and is tested before decoding.
    if (q.images[i].data.size() > MaxImageBase64) {
      throw TooLargeError(fmt::format("images[{}] is larger than 5 MB", i));
    }
    auto data = decodeBase64(q.images[i].data);
    if (!data) throw ValidationError(fmt::format("images[{}].data is not base64", i));
    p.Images.push_back({q.images[i].contentType, std::move(*data)});
  }
  // The creator comes from the signed-in user, not from a field of the body.
  p.CreatedBy = user;
  return p;
}

// A picture position: a decimal integer of 0 or more. One past 32 bits names
// no picture there can be (404).
int32_t position(const platform::Request& r) {
  const std::string text = r.URLParam("position");
  // from_chars would read a leading minus into a signed integer, so the digit test comes first:
  // "-1" is a bad request, while "007" is position 7.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    throw platform::Error(platform::ErrBadRequest, "invalid image position");
  }
  int32_t out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // With digits alone left, what fails here is a number too large, such as 2147483648.
  if (ec != std::errc() || end != text.data() + text.size()) throw platform::Error(ErrNotFound);
  return out;
}

void writeMismatch(platform::ResponseWriter& w, const platform::Error& err) {
  // The payload may be missing, and the client then gets an empty expectedParts next to the
  // message and code.
  const PartsMismatch* m = err.Payload<PartsMismatch>();
  mismatchResponse body{std::string(err.OwnMessage()), "parts_mismatch", m ? m->Expected : std::vector<Part>{}};
  platform::WriteJSON(w, 400, body);
}

}  // namespace

void Handler::Mount(platform::Router& r) {
  // The handlers below do not catch: writeReceiptError is registered here to answer for what they
  // throw.
  platform::Routes<Handler> routes(r, *this, &Handler::writeReceiptError);
  routes.Post("/receipts", &Handler::record);
  routes.Get("/receipts/{id}", &Handler::get);
  routes.Get("/receipts/{id}/images/{position}", &Handler::image);
  routes.Delete("/receipts/{id}/images/{position}", &Handler::removeImage);
  routes.Get("/transactions/{id}/receipt", &Handler::byTransaction);
  routes.Post("/transactions/{id}/receipt/images", &Handler::attachImages);
}

void Handler::record(platform::ResponseWriter& w, platform::Request& r) {
  const auto body = platform::DecodeBody<recordRequest>(r);
  const auth::AuthenticatedUser& who = auth::RequireUser(r);
  // toParams runs while the arguments are built, so if it throws, Record is not called.
  RecordResult res = svc_.Record(r.ctx, who.BookID, toParams(body, who.ID));
  // 201 is for a receipt made by this request, and 200 for one the service reports as already
  // existing.
  platform::WriteJSON(w, res.Existing ? 200 : 201, res);
}

void Handler::get(platform::ResponseWriter& w, platform::Request& r) {
  const Uuid id = platform::PathUUID(r, "id", "invalid receipt id");
  platform::WriteJSON(w, 200, svc_.Get(r.ctx, auth::RequireUser(r).BookID, id));
}

// The picture's bytes. Stored types other than the three picture types (a
// restored or older row) go out as a download, and the sandbox policy keeps
// any picture from acting as a page of this origin.
void Handler::image(platform::ResponseWriter& w, platform::Request& r) {
  const Uuid id = platform::PathUUID(r, "id", "invalid receipt id");
  // Both path parts are parsed before the service is asked, so a malformed one costs no lookup.
  const int32_t pos = position(r);
  auto [type, data] = svc_.Image(r.ctx, auth::RequireUser(r).BookID, id, pos);
  auto& h = w.Header();
  if (AllowedUploadType(type)) {
    h.Set("Content-Type", type);
  } else {
    h.Set("Content-Type", "application/octet-stream");
    h.Set("Content-Disposition", "attachment");
  }
  h.Set("Content-Security-Policy", "sandbox");
  // Keeps the browser from guessing a type other than the one sent, which the octet-stream
  // fallback depends on.
  h.Set("X-Content-Type-Options", "nosniff");
  // The browser may reuse the picture for a day, but shared caches may not store it.
  h.Set("Cache-Control", "private, max-age=86400");
  // The size must be read before data is moved into held below.
  h.Set("Content-Length", std::to_string(data.size()));
  w.WriteHeader(200);
  // Sent from where it was read: a download its client is slow to take
  // holds no second copy.
  auto held = std::make_shared<const Bytes>(std::move(data));
  // The view points into held's bytes, so held is passed along to keep them alive for as long as
  // the writer needs them.
  w.WriteHeld(std::string_view(reinterpret_cast<const char*>(held->data()), held->size()), held);
}

void Handler::byTransaction(platform::ResponseWriter& w, platform::Request& r) {
  const Uuid id = platform::PathUUID(r, "id", "invalid transaction id");
  platform::WriteJSON(w, 200, svc_.GetByTransaction(r.ctx, auth::RequireUser(r).BookID, id));
}

void Handler::attachImages(platform::ResponseWriter& w, platform::Request& r) {
  const Uuid id = platform::PathUUID(r, "id", "invalid transaction id");
  const auto body = platform::DecodeBody<attachRequest>(r);
  // Counts the pictures in this request alone; those already on the receipt are not known here.
  if (body.images.size() > MaxImages) throw platform::Error(ErrTooManyImages);
  std::vector<Bytes> images;
  images.reserve(body.images.size());
  for (size_t i = 0; i < body.images.size(); ++i) {
    if (body.images[i].data.size() > MaxImageBase64) {
      // This message counts pictures from 1, so the first is "picture 1", while the base64 message
      // below uses the array index from 0.
      throw TooLargeError(fmt::format("picture {} is larger than 5 MB", i + 1));
    }
    auto data = decodeBase64(body.images[i].data);
    if (!data) throw platform::Error(platform::ErrBadRequest, fmt::format("images[{}].data is not base64", i));
    // Pictures are gathered first and handed over in one call, so one bad entry means that none of
    // the request's pictures reach the service.
    images.push_back(std::move(*data));
  }
  const auth::AuthenticatedUser& who = auth::RequireUser(r);
  platform::WriteJSON(w, 200, svc_.AttachImages(r.ctx, who.BookID, id, who.ID, images));
}

void Handler::removeImage(platform::ResponseWriter& w, platform::Request& r) {
  const Uuid id = platform::PathUUID(r, "id", "invalid receipt id");
  const int32_t pos = position(r);
  platform::WriteJSON(w, 200, removeResult{svc_.RemoveImage(r.ctx, auth::RequireUser(r).BookID, id, pos)});
}

void Handler::writeReceiptError(platform::ResponseWriter& w, const platform::Request& r, std::exception_ptr err) {
  // Both size errors share the code receipt_too_large, so a client handles one case for too many
  // and too big. The not-found errors of receipts, accounts, envelopes and transactions share one
  // text, which does not reveal which of them was missing. ErrPartsMismatch has a writer of its
  // own because its body also carries the expected parts.
  platform::WriteErrorFrom(w, r, std::move(err),
                           {{&ErrPartsMismatch, writeMismatch},
                            {&ErrTooManyImages, 400, {}, "receipt_too_large"},
                            {&ErrImageType, 400, {}, "receipt_image_type"},
                            {&ErrTooLarge, 400, {}, "receipt_too_large"},
                            {&ErrValidation, 400},
                            {&ErrAccountArchived, 400, {}, "account_archived"},
                            {&transactions::ErrEnvelopeSign, 400, {}, "envelope_sign"},
                            {&transactions::ErrZeroAmount, 400},
                            {&transactions::ErrInvalidStatus, 400},
                            {&ErrNotFound, 404, "not found"},
                            {&accounts::ErrNotFound, 404, "not found"},
                            {&envelopes::ErrNotFound, 404, "not found"},
                            {&transactions::ErrNotFound, 404, "not found"},
                            {&transactions::ErrAccountNotFound, 404, "not found"},
                            {&transactions::ErrEnvelopeNotFound, 404, "not found"}});
}

}  // namespace zorv::receipts
