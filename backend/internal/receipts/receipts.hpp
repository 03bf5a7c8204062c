#pragma once
// Receipts: a receipt read on the phone, recorded as one transaction split
// over envelopes and kept with its line items and pictures. The records every
// layer of the package shares, its errors, and the split (split.cpp).

#include <boost/describe/class.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/core/error.hpp"
#include "internal/platform/values/json_rules.hpp"
#include "internal/platform/values/uuid.hpp"
#include "internal/platform/values/values.hpp"
#include "internal/transactions/transactions.hpp"

namespace zorv::receipts {

using platform::Date;
using platform::Timestamp;
using platform::Uuid;
using Bytes = std::vector<std::uint8_t>;

inline constexpr size_t MaxLineItems = 500;
inline constexpr size_t MaxImages = 6;
inline constexpr size_t MaxImageBytes = 5242880;  // 5 MiB
// The base64 length of MaxImageBytes.
inline constexpr size_t MaxImageBase64 = 6990508;

inline const platform::ErrorCode ErrNotFound{"receipt not found"};
inline const platform::ErrorCode ErrAccountArchived{"the account is archived; choose another account"};
inline const platform::ErrorCode ErrTooManyImages{"a receipt holds at most 6 pictures"};
inline const platform::ErrorCode ErrImageType{"a receipt picture must be a JPEG, PNG or WebP image"};
inline const platform::ErrorCode ErrDuplicateClientID{"a receipt with this client id already exists"};
// Input the caller must correct; the message says what.
inline const platform::ErrorCode ErrValidation{"invalid receipt", "ValidationError"};
// Input over a size limit (answered 400, not 413); the message says which.
inline const platform::ErrorCode ErrTooLarge{"receipt too large", "TooLargeError"};
// The phone's split differs from the server's; the payload is the server's parts.
inline const platform::ErrorCode ErrPartsMismatch{"the split parts do not match the line items",
                                                  "PartsMismatchError"};

platform::Error ValidationError(std::string msg);
platform::Error TooLargeError(std::string msg);

// ---- the split ----

// One envelope's share of the receipt total (positive for the money spent).
struct Part {
  Uuid EnvelopeID;
  int64_t AmountCents = 0;
  bool operator==(const Part&) const = default;
};
BOOST_DESCRIBE_STRUCT(Part, (), (EnvelopeID, AmountCents))
ZORV_JSON_RULES(Part, platform::json::Rename("EnvelopeID", "envelopeId"),
                platform::json::Rename("AmountCents", "amountCents"))

// The payload of ErrPartsMismatch.
struct PartsMismatch {
  std::vector<Part> Expected;
};
platform::Error PartsMismatchError(std::vector<Part> expected);

struct LineItemInput {
  std::string Description;
  int64_t PriceCents = 0;
  std::optional<Uuid> EnvelopeID;  // absent: the receipt envelope
  std::string Confidence;          // "confident" or "uncertain"
};

// How tax and tip are split: "proportional" (or empty) over the positive
// envelope sums, or "envelope" all to EnvelopeID.
struct TaxTip {
  std::string Mode;
  std::optional<Uuid> EnvelopeID;
};

struct ImageInput {
  std::string ContentType;
  Bytes Data;
};

// One recording, decoded.
struct RecordParams {
  Uuid ClientID;
  Uuid AccountID;
  Uuid EnvelopeID;
  std::string Kind;  // "purchase" or "refund"
  std::string Merchant;
  std::string Date;
  std::string DateSource;
  int64_t TotalCents = 0;
  std::optional<int64_t> SubtotalCents;
  std::optional<int64_t> TaxCents;
  std::optional<int64_t> TipCents;
  std::string CurrencySymbol;
  bool JoinConfirmed = true;
  receipts::TaxTip TaxTip;
  std::vector<LineItemInput> LineItems;
  std::vector<Part> Parts;
  std::vector<ImageInput> Images;
  Uuid CreatedBy;
};

// The parts per envelope of the line items, with tax and tip added. Throws
// ValidationError when the sums leave 64 bits.
std::vector<Part> ComputeParts(const std::vector<LineItemInput>& items, Uuid receiptEnvelope, const TaxTip& taxTip,
                               std::optional<int64_t> taxCents, std::optional<int64_t> tipCents, int64_t totalCents);
// The parts made to add up exactly to `total`: negative parts fold into the
// receipt envelope; a mismatch is spread over the positive parts.
std::vector<Part> ScaleToTotal(const std::vector<Part>& parts, int64_t total, Uuid receiptEnvelope);
// The split the server expects for a recording.
std::vector<Part> FinalParts(const RecordParams& p);
// The same parts in any order.
bool PartsEqual(const std::vector<Part>& a, const std::vector<Part>& b);

// The image type of `data` by its leading bytes ("image/jpeg", "image/png",
// "image/webp", "image/gif", "image/bmp", "image/x-icon"), empty when none.
std::string SniffImageType(const Bytes& data);

// ---- stored receipts ----

struct LineItem {
  int32_t Position = 0;
  std::string Description;
  int64_t PriceCents = 0;
  std::optional<Uuid> EnvelopeID;
  std::string Confidence;
};
BOOST_DESCRIBE_STRUCT(LineItem, (), (Position, Description, PriceCents, EnvelopeID, Confidence))
ZORV_JSON_RULES(LineItem, platform::json::Rename("Position", "position"),
                platform::json::Rename("Description", "description"),
                platform::json::Rename("PriceCents", "priceCents"),
                platform::json::Rename("EnvelopeID", "envelopeId", platform::json::Empty::kOmit),
                platform::json::Rename("Confidence", "confidence"))

struct ImageInfo {
  Uuid ID;
  int32_t Position = 0;
  std::string ContentType;
  int32_t ByteSize = 0;
};
BOOST_DESCRIBE_STRUCT(ImageInfo, (), (ID, Position, ContentType, ByteSize))
ZORV_JSON_RULES(ImageInfo, platform::json::Rename("ID", "id"), platform::json::Rename("Position", "position"),
                platform::json::Rename("ContentType", "contentType"), platform::json::Rename("ByteSize", "byteSize"))

struct TaxTipOut {
  std::string Mode;
  std::optional<Uuid> EnvelopeID;
};
BOOST_DESCRIBE_STRUCT(TaxTipOut, (), (Mode, EnvelopeID))
ZORV_JSON_RULES(TaxTipOut, platform::json::Rename("Mode", "mode"),
                platform::json::Rename("EnvelopeID", "envelopeId", platform::json::Empty::kOmit))

struct Receipt {
  Uuid ID;
  Uuid TransactionID;
  Uuid ClientID;  // never written
  std::string Merchant;
  std::string Date;
  int64_t TotalCents = 0;
  std::optional<int64_t> SubtotalCents;
  std::optional<int64_t> TaxCents;
  std::optional<int64_t> TipCents;
  std::string CurrencySymbol;
  bool JoinConfirmed = true;
  TaxTipOut TaxTip;
  std::vector<LineItem> LineItems;
  std::vector<ImageInfo> Images;
  Timestamp CreatedAt;
};
BOOST_DESCRIBE_STRUCT(Receipt, (),
                      (ID, TransactionID, Merchant, Date, TotalCents, SubtotalCents, TaxCents, TipCents,
                       CurrencySymbol, JoinConfirmed, TaxTip, LineItems, Images, CreatedAt))
ZORV_JSON_RULES(Receipt, platform::json::Rename("ID", "id"), platform::json::Rename("TransactionID", "transactionId"),
                platform::json::Rename("Merchant", "merchant"), platform::json::Rename("Date", "date"),
                platform::json::Rename("TotalCents", "totalCents"),
                platform::json::Rename("SubtotalCents", "subtotalCents"),
                platform::json::Rename("TaxCents", "taxCents"), platform::json::Rename("TipCents", "tipCents"),
                platform::json::Rename("CurrencySymbol", "currencySymbol"),
                platform::json::Rename("JoinConfirmed", "joinConfirmed"), platform::json::Rename("TaxTip", "taxTip"),
                platform::json::Rename("LineItems", "lineItems", platform::json::Empty::kList),
                platform::json::Rename("Images", "images", platform::json::Empty::kList),
                platform::json::Rename("CreatedAt", "createdAt"))

struct RecordResult {
  transactions::Transaction Transaction;
  receipts::Receipt Receipt;
  bool Existing = false;  // never written
};
BOOST_DESCRIBE_STRUCT(RecordResult, (), (Transaction, Receipt))
ZORV_JSON_RULES(RecordResult, platform::json::Rename("Transaction", "transaction"),
                platform::json::Rename("Receipt", "receipt"))

// A new receipt row.
struct CreateRow {
  Uuid ID;
  Uuid TransactionID;
  Uuid ClientID;
  std::string Merchant;
  platform::Date Date;
  int64_t TotalCents = 0;
  std::optional<int64_t> SubtotalCents;
  std::optional<int64_t> TaxCents;
  std::optional<int64_t> TipCents;
  std::string CurrencySymbol;
  std::optional<Uuid> TaxTipEnvelope;
  bool JoinConfirmed = true;
  Uuid CreatedBy;
};

// ---- backup entries ----

// A line item of a backup entry: the same record as a stored one.
using ExportedLineItem = LineItem;

// A picture of a backup entry. Data holds the picture's bytes; the document
// carries them as standard base64, encoded as the document is written, so an
// export holds the base64 text of one picture at a time. Read from a
// document, Data holds the base64 text until DecodePictures turns it into the
// bytes.
struct ExportedImage {
  int32_t Position = 0;
  std::string ContentType;
  std::string Data;
  // The stored picture's id (Repository::ReadImageBase64), for an export.
  Uuid ID;
  // Set when the picture is read as it is written: hands its base64 text,
  // a piece at a time, to the function given (Data is then unused).
  std::function<void(const std::function<void(std::string_view)>&)> ReadBase64;
  void WriteJSON(platform::json::Writer& w) const;
};
BOOST_DESCRIBE_STRUCT(ExportedImage, (), (Position, ContentType, Data))
ZORV_JSON_RULES(ExportedImage, platform::json::Rename("Position", "position"),
                platform::json::Rename("ContentType", "contentType"), platform::json::Rename("Data", "data"))

struct ExportedReceipt {
  Uuid TransactionID;
  Uuid ClientID;
  std::string Merchant;
  std::string Date;
  int64_t TotalCents = 0;
  std::optional<int64_t> SubtotalCents;
  std::optional<int64_t> TaxCents;
  std::optional<int64_t> TipCents;
  std::string CurrencySymbol;
  std::optional<Uuid> TaxTipEnvelopeID;
  bool JoinConfirmed = true;
  std::vector<ExportedLineItem> LineItems;
  std::vector<ExportedImage> Images;
};
BOOST_DESCRIBE_STRUCT(ExportedReceipt, (),
                      (TransactionID, ClientID, Merchant, Date, TotalCents, SubtotalCents, TaxCents, TipCents,
                       CurrencySymbol, TaxTipEnvelopeID, JoinConfirmed, LineItems, Images))
ZORV_JSON_RULES(ExportedReceipt, platform::json::Rename("TransactionID", "transactionId"),
                platform::json::Rename("ClientID", "clientId"), platform::json::Rename("Merchant", "merchant"),
                platform::json::Rename("Date", "date"), platform::json::Rename("TotalCents", "totalCents"),
                platform::json::Rename("SubtotalCents", "subtotalCents", platform::json::Empty::kOmit),
                platform::json::Rename("TaxCents", "taxCents", platform::json::Empty::kOmit),
                platform::json::Rename("TipCents", "tipCents", platform::json::Empty::kOmit),
                platform::json::Rename("CurrencySymbol", "currencySymbol"),
                platform::json::Rename("TaxTipEnvelopeID", "taxTipEnvelopeId", platform::json::Empty::kOmit),
                platform::json::Rename("JoinConfirmed", "joinConfirmed"),
                platform::json::Rename("LineItems", "lineItems", platform::json::Empty::kList),
                platform::json::Rename("Images", "images", platform::json::Empty::kList))

// The picture types a recording may declare, and those attached pictures may sniff as.
bool AllowedRecordType(std::string_view type);
bool AllowedUploadType(std::string_view type);

// Turns the base64 text of every picture read from a document into its bytes;
// a picture that is not base64 fails, naming its receipt's transaction.
void DecodePictures(std::vector<ExportedReceipt>& list);

}  // namespace zorv::receipts
