/*
 * Turns receipts into stored rows tied to transactions, and back into backup entries. Record
 * checks the input, looks for an earlier recording with the same client id, recomputes the split
 * and then writes transaction and receipt through together_. AttachImages adds pictures to a
 * transaction's receipt and makes a bare receipt when there is none; RemoveImage takes such a
 * receipt away again with its last picture. RestoreExported expects raw picture bytes, so
 * DecodePictures has to run on the list first.
 */
#include "internal/platform/values/json.hpp"
#include "internal/receipts/service.hpp"

#include <fmt/format.h>

#include "internal/accounts/service.hpp"
#include "internal/envelopes/service.hpp"
#include "internal/platform/core/crash_point.hpp"
#include "internal/platform/values/encoding.hpp"
#include "internal/transactions/service.hpp"

namespace zorv::receipts {

namespace {

// Blank input gives an empty string, so callers test for missing text with trim(x).empty(). For "
// Shop " the first kept index is 2 and the last is 5, so 5 - 2 + 1 = 4 characters are copied.
std::string trim(std::string_view s) {
  const auto* ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

// Trims only to decide: a blank symbol becomes "$", while any other is kept exactly as given,
// spaces included.
std::string symbolOr(const std::string& symbol) { return trim(symbol).empty() ? "$" : symbol; }

}  // namespace

// Checks the request alone, without touching storage, and throws at the first rule broken. Record
// relies on what passes here, such as a date that parses and a total above zero.
void Service::validate(const RecordParams& p) {
  if (p.ClientID.IsNil()) throw ValidationError("clientId is required");
  if (trim(p.Merchant).empty()) throw ValidationError("merchant is required");
  if (!platform::Date::Parse(p.Date)) throw ValidationError("date must be YYYY-MM-DD");
  if (p.TotalCents <= 0) {
    throw ValidationError("totalCents must be a positive amount in cents; kind says whether it is a purchase or a refund");
  }
  // An empty kind passes and is recorded as a purchase, since Record compares only with "refund".
  if (!p.Kind.empty() && p.Kind != "purchase" && p.Kind != "refund") {
    throw ValidationError("kind must be purchase or refund");
  }
  // An empty mode passes too and is shared out like "proportional", because ComputeParts looks
  // only for "envelope".
  if (!p.TaxTip.Mode.empty() && p.TaxTip.Mode != "proportional" && p.TaxTip.Mode != "envelope") {
    throw ValidationError("taxTip.mode must be proportional or envelope");
  }
  if (p.LineItems.size() > MaxLineItems) throw ValidationError(fmt::format("at most {} line items", MaxLineItems));
  for (size_t i = 0; i < p.LineItems.size(); ++i) {
    // Empty is allowed here; Record stores it as "confident".
    const auto& c = p.LineItems[i].Confidence;
    if (!c.empty() && c != "confident" && c != "uncertain") {
      throw ValidationError(fmt::format("lineItems[{}].confidence must be confident or uncertain", i));
    }
    if (trim(p.LineItems[i].Description).empty()) {
      throw ValidationError(fmt::format("lineItems[{}].description is required", i));
    }
  }
  if (p.Images.size() > MaxImages) throw TooLargeError(fmt::format("a receipt may carry at most {} images", MaxImages));
  for (size_t i = 0; i < p.Images.size(); ++i) {
    if (!AllowedRecordType(p.Images[i].ContentType)) {
      throw ValidationError(fmt::format("images[{}].contentType must be image/jpeg or image/png", i));
    }
    if (p.Images[i].Data.empty()) throw ValidationError(fmt::format("images[{}] is empty", i));
    // A picture of exactly MaxImageBytes still passes. Size and count limits raise TooLargeError,
    // the other picture rules ValidationError.
    if (p.Images[i].Data.size() > MaxImageBytes) throw TooLargeError(fmt::format("images[{}] is larger than 5 MB", i));
  }
}

// Turns the yes or no of the envelopes service into its ErrNotFound, so a caller can name several
// envelopes in a row and stop at the first unknown one.
void Service::envelopeExists(const Context& ctx, Uuid book, Uuid envelope) {
  if (!envelopes_.Exists(ctx, book, envelope)) throw platform::Error(envelopes::ErrNotFound);
}

RecordResult Service::resultFor(const Context& ctx, Uuid book, Receipt r, bool existing) {
  // A braced list is evaluated left to right, so r.TransactionID is read before r is moved from.
  // Keep that order if the fields are rearranged.
  return {txns_.Get(ctx, book, r.TransactionID), std::move(r), existing};
}

RecordResult Service::Record(const Context& ctx, Uuid book, const RecordParams& p) {
  validate(p);
  try {
    // A repeat is answered before the account and envelope checks, so it still gets its stored
    // receipt when, say, the account has been archived since.
    return resultFor(ctx, book, repo_->GetByClientID(ctx, book, p.ClientID), true);
  } catch (const platform::Error& e) {
    // Only ErrNotFound means a new recording; any other failure must not lead to a write.
    if (!e.Is(ErrNotFound)) throw;
  }
  const accounts::Account account = accounts_.Get(ctx, book, p.AccountID);
  if (account.IsArchived) throw platform::Error(ErrAccountArchived);
  envelopeExists(ctx, book, p.EnvelopeID);
  // The envelope id counts in this mode only. In the other modes it is neither checked nor stored.
  if (p.TaxTip.Mode == "envelope") {
    if (!p.TaxTip.EnvelopeID) throw ValidationError("taxTip.envelopeId is required when mode is envelope");
    envelopeExists(ctx, book, *p.TaxTip.EnvelopeID);
  }
  for (const LineItemInput& item : p.LineItems) {
    if (item.EnvelopeID) envelopeExists(ctx, book, *item.EnvelopeID);
  }
  // The server's own parts are what gets written below; the phone's parts serve only for the
  // comparison. On a mismatch the error carries the expected parts back.
  const std::vector<Part> expected = FinalParts(p);
  if (!PartsEqual(expected, p.Parts)) throw PartsMismatchError(expected);
  const bool refund = p.Kind == "refund";
  // FinalParts can yield one part that sits on another envelope, for instance when all lines name
  // it, so the count alone is not enough.
  if (refund && (expected.size() != 1 || expected[0].EnvelopeID != p.EnvelopeID)) {
    throw ValidationError("a refund is recorded to one envelope; line items cannot be split across envelopes");
  }
  // Receipt amounts are positive and the transaction's are signed: a total of 2599 becomes -2599
  // for a purchase and +2599 for a refund.
  const int64_t sign = refund ? 1 : -1;

  transactions::Params tp;
  tp.Date = p.Date;
  tp.Payee = trim(p.Merchant);
  tp.AmountCents = sign * p.TotalCents;
  tp.Status = "pending";
  tp.ModifiedBy = p.CreatedBy;
  tp.Source = "receipt";
  // The parts add up to TotalCents, so with the same sign on each the split adds up to
  // tp.AmountCents.
  for (const Part& part : expected) tp.Envelopes.push_back({part.EnvelopeID, sign * part.AmountCents});
  CreateRow row;
  row.ID = Uuid::New();
  row.ClientID = p.ClientID;
  row.Merchant = trim(p.Merchant);
  // Dereferenced without a check because validate has already parsed the same text.
  row.Date = *platform::Date::Parse(p.Date);
  row.TotalCents = p.TotalCents;
  row.SubtotalCents = p.SubtotalCents;
  row.TaxCents = p.TaxCents;
  row.TipCents = p.TipCents;
  row.CurrencySymbol = symbolOr(p.CurrencySymbol);
  if (p.TaxTip.Mode == "envelope") row.TaxTipEnvelope = p.TaxTip.EnvelopeID;
  row.JoinConfirmed = p.JoinConfirmed;
  row.CreatedBy = p.CreatedBy;
  // p is const, so the default confidence is filled into a copy.
  std::vector<LineItemInput> items = p.LineItems;
  for (LineItemInput& it : items) {
    if (it.Confidence.empty()) it.Confidence = "confident";
  }
  // The transaction, its split, the receipt, its lines and its pictures are
  // kept together or not at all: a recording cut short (a failure, a full
  // disk, the process killed) leaves nothing, and the phone's repeat then
  // records it once.
  Uuid created;
  Receipt stored;
  try {
    // Inside the callback use the txns and repo arguments, not txns_ and repo_: only the arguments
    // are bound to the shared database transaction, and a write through the members would not be
    // rolled back with it.
    together_(ctx, [&](transactions::Service& txns, Repository& repo) {
      // The transaction comes first because the receipt row needs its id.
      created = txns.Create(ctx, book, p.AccountID, tp).ID;
      platform::CrashPoint("receipt-transaction-created");
      row.TransactionID = created;
      stored = repo.Create(ctx, book, row, items, p.Images);
    });
  } catch (const platform::Error& e) {
    if (e.Is(ErrDuplicateClientID)) {
      // A recording of the same client id that stored first: answer as its repeat.
      try {
        return resultFor(ctx, book, repo_->GetByClientID(ctx, book, p.ClientID), true);
      } catch (const platform::Error&) {
      }
    }
    // Reached also when the lookup above failed: the inner handler has ended by then, so this
    // rethrows the error of the recording and not that of the lookup. A duplicate of a key other
    // than the client id ends here.
    throw;
  }
  // Read after together_ has returned, so the answer shows the committed transaction.
  return {txns_.Get(ctx, book, created), std::move(stored), false};
}

// Adds to the receipt of the transaction if there is one, and otherwise creates a receipt without
// line items. All pictures are checked before the first write, so one bad picture refuses the
// whole request.
Receipt Service::AttachImages(const Context& ctx, Uuid book, Uuid transaction, Uuid user,
                              const std::vector<Bytes>& images) {
  if (images.empty()) throw ValidationError("choose at least one picture");
  // Counts this request alone; AddImages checks the sum with the pictures already stored.
  if (images.size() > MaxImages) throw platform::Error(ErrTooManyImages);
  std::vector<ImageInput> inputs;
  inputs.reserve(images.size());
  for (const Bytes& data : images) {
    if (data.empty()) throw ValidationError("a picture is empty");
    if (data.size() > MaxImageBytes) throw TooLargeError("a picture is larger than 5 MB");
    // The type comes from the bytes, as the caller passes none. Unknown bytes give an empty type,
    // which AllowedUploadType refuses.
    std::string type = SniffImageType(data);
    if (!AllowedUploadType(type)) throw platform::Error(ErrImageType);
    inputs.push_back({std::move(type), data});
  }
  try {
    return repo_->AddImages(ctx, book, repo_->GetByTransaction(ctx, book, transaction).ID, inputs);
  } catch (const platform::Error& e) {
    // ErrNotFound leads on to creating the receipt; anything else, such as too many pictures, goes
    // to the caller.
    if (!e.Is(ErrNotFound)) throw;
  }
  const transactions::Transaction t = txns_.Get(ctx, book, transaction);
  CreateRow row;
  row.ID = Uuid::New();
  row.TransactionID = t.ID;
  // No phone recording stands behind this receipt, so it gets a fresh client id to fill the unique
  // key.
  row.ClientID = Uuid::New();
  row.Merchant = trim(t.Payee);
  row.Date = t.Date;
  // The receipt holds the size of the amount without its sign: -1250 and 1250 both give 1250.
  row.TotalCents = t.AmountCents < 0 ? -t.AmountCents : t.AmountCents;
  row.CurrencySymbol = "$";
  row.JoinConfirmed = true;
  row.CreatedBy = user;
  try {
    return repo_->Create(ctx, book, row, {}, inputs);
  } catch (const platform::Error& e) {
    if (!e.Is(ErrDuplicateClientID)) throw;
    // Another request made this transaction's receipt meanwhile: add to it.
    return repo_->AddImages(ctx, book, repo_->GetByTransaction(ctx, book, transaction).ID, inputs);
  }
}

// Deletes the picture, then reads the receipt again to decide whether anything is left worth
// keeping. A receipt with lines or further pictures stays.
std::optional<Receipt> Service::RemoveImage(const Context& ctx, Uuid book, Uuid receipt, int32_t position) {
  repo_->DeleteImage(ctx, book, receipt, position);
  Receipt r = repo_->Get(ctx, book, receipt);
  if (!r.LineItems.empty() || !r.Images.empty()) return r;
  const transactions::Transaction t = txns_.Get(ctx, book, r.TransactionID);
  // The source "receipt" is the one Record sets. It tells an emptied phone recording from a
  // receipt made by AttachImages.
  if (t.Sources) {
    for (const std::string& s : *t.Sources) {
      if (s == "receipt") return r;  // a phone recording keeps its receipt
    }
  }
  repo_->Delete(ctx, book, receipt);
  return std::nullopt;
}

Receipt Service::Get(const Context& ctx, Uuid book, Uuid receipt) { return repo_->Get(ctx, book, receipt); }

Receipt Service::GetByTransaction(const Context& ctx, Uuid book, Uuid transaction) {
  return repo_->GetByTransaction(ctx, book, transaction);
}

std::pair<std::string, Bytes> Service::Image(const Context& ctx, Uuid book, Uuid receipt, int32_t position) {
  return repo_->Image(ctx, book, receipt, position);
}

void ExportedImage::WriteJSON(platform::json::Writer& w) const {
  w.BeginObject();
  w.Member("position", Position);
  w.Member("contentType", ContentType);
  w.Key("data");
  // With a reader set, the base64 text is passed on piece by piece and the whole picture is not
  // gathered here. Verbatim output is valid because the base64 alphabet holds no character that
  // JSON must escape.
  if (ReadBase64) {
    w.BeginVerbatimString();
    ReadBase64([&w](std::string_view piece) { w.AppendVerbatim(piece); });
    w.EndVerbatimString();
  } else {
    w.String(platform::Base64StdEncode(Data));
  }
  w.EndObject();
}

// Replaces the base64 text in Data by the bytes it stands for, in place. Run it once per list: a
// second pass would take the bytes for base64. When it throws, the pictures before the bad one are
// already decoded.
void DecodePictures(std::vector<ExportedReceipt>& list) {
  for (ExportedReceipt& e : list) {
    for (ExportedImage& im : e.Images) {
      auto data = platform::Base64StdDecode(im.Data);
      if (!data) {
        throw platform::Error::Plain(fmt::format("receipt for transaction {}: picture {} is not base64",
                                                 e.TransactionID.String(), im.Position));
      }
      im.Data = std::move(*data);
    }
  }
}

// Entries are stored in list order, and the first failure ends the loop with the document's
// transaction id in its message.
void Service::RestoreExported(const Context& ctx, Uuid book, Uuid user, const std::vector<ExportedReceipt>& list,
                              const std::map<Uuid, Uuid>& txnIDs, const std::map<Uuid, Uuid>& envIDs) {
  // An envelope missing from the map becomes no envelope, so the line or the tax and tip choice
  // survives without it.
  auto mapped = [&envIDs](const std::optional<Uuid>& id) -> std::optional<Uuid> {
    if (!id) return std::nullopt;
    auto it = envIDs.find(*id);
    return it == envIDs.end() ? std::nullopt : std::optional<Uuid>(it->second);
  };
  for (const ExportedReceipt& e : list) {
    auto txn = txnIDs.find(e.TransactionID);
    if (txn == txnIDs.end()) continue;
    const std::string docTxn = e.TransactionID.String();
    const auto date = platform::Date::Parse(e.Date);
    if (!date) throw platform::Error::Plain(fmt::format("receipt for transaction {}: bad date", docTxn));
    std::vector<LineItemInput> items;
    items.reserve(e.LineItems.size());
    for (const ExportedLineItem& li : e.LineItems) {
      items.push_back({li.Description, li.PriceCents, mapped(li.EnvelopeID),
                       li.Confidence.empty() ? "confident" : li.Confidence});
    }
    std::vector<ImageInput> images;
    images.reserve(e.Images.size());
    // Pictures come back as the document has them, whatever their type: the
    // picture route serves a type other than the picture types as a
    // sandboxed download.
    for (const ExportedImage& im : e.Images) {
      images.push_back({im.ContentType, Bytes(im.Data.begin(), im.Data.end())});
    }
    CreateRow row;
    row.ID = Uuid::New();
    row.TransactionID = txn->second;
    // An entry's own client id is kept, so a later repeat of that recording finds the restored
    // receipt. A nil id gets a fresh one, as several nil ids would collide on the unique key.
    row.ClientID = e.ClientID.IsNil() ? Uuid::New() : e.ClientID;
    row.Merchant = e.Merchant;
    row.Date = *date;
    row.TotalCents = e.TotalCents;
    row.SubtotalCents = e.SubtotalCents;
    row.TaxCents = e.TaxCents;
    row.TipCents = e.TipCents;
    row.CurrencySymbol = symbolOr(e.CurrencySymbol);
    row.TaxTipEnvelope = mapped(e.TaxTipEnvelopeID);
    row.JoinConfirmed = e.JoinConfirmed;
    row.CreatedBy = user;
    try {
      repo_->Create(ctx, book, row, items, images);
    } catch (...) {
      platform::RethrowWrapped(fmt::format("restore receipt for transaction {}", docTxn));
    }
  }
}

}  // namespace zorv::receipts
