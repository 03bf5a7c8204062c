/*
 * Carries the values that go into the receipt statements and the rows that come back, as plain
 * aggregates without logic. After each struct, BOOST_DESCRIBE_STRUCT lists its fields in
 * declaration order, which lets generic code walk them by name. A field added to a struct but left
 * out of that list still compiles, and such code simply doesn't see it. Every parameter record
 * holds a BookID beside its other ids, so a caller must know the book as well as the row.
 */
#pragma once
// Parameter and result records of the receipt statements.

#include <boost/describe/class.hpp>

#include "db/models/models.hpp"

namespace zorv::db::queries {

struct GetReceiptIDByTransactionParams {
  platform::Uuid TransactionID;
  platform::Uuid BookID;
};
BOOST_DESCRIBE_STRUCT(GetReceiptIDByTransactionParams, (), (TransactionID, BookID))

struct ListReceiptIDsByBookRow {
  platform::Uuid TransactionID;
  platform::Uuid ReceiptID;
};
BOOST_DESCRIBE_STRUCT(ListReceiptIDsByBookRow, (), (TransactionID, ReceiptID))

struct CreateReceiptParams {
  platform::Uuid ID;
  platform::Uuid BookID;
  platform::Uuid TransactionID;
  platform::Uuid ClientID;
  std::string Merchant;
  platform::Date ReceiptDate;
  int64_t TotalCents = 0;
  // None means the part wasn't given, which is not the same as 0 cents.
  std::optional<int64_t> SubtotalCents;
  std::optional<int64_t> TaxCents;
  std::optional<int64_t> TipCents;
  std::string CurrencySymbol;
  std::optional<platform::Uuid> TaxTipEnvelopeID;
  // Starts as true, so a caller with an unconfirmed join has to set false itself.
  bool JoinConfirmed = true;
  platform::Uuid CreatedBy;
};
BOOST_DESCRIBE_STRUCT(CreateReceiptParams, (),
                      (ID, BookID, TransactionID, ClientID, Merchant, ReceiptDate, TotalCents, SubtotalCents, TaxCents,
                       TipCents, CurrencySymbol, TaxTipEnvelopeID, JoinConfirmed, CreatedBy))

struct GetReceiptParams {
  platform::Uuid ID;
  platform::Uuid BookID;
};
BOOST_DESCRIBE_STRUCT(GetReceiptParams, (), (ID, BookID))

struct GetReceiptByClientIDParams {
  platform::Uuid ClientID;
  platform::Uuid BookID;
};
BOOST_DESCRIBE_STRUCT(GetReceiptByClientIDParams, (), (ClientID, BookID))

struct ListReceiptLineItemsParams {
  platform::Uuid ReceiptID;
  platform::Uuid BookID;
};
BOOST_DESCRIBE_STRUCT(ListReceiptLineItemsParams, (), (ReceiptID, BookID))

struct ListReceiptImageInfosRow {
  platform::Uuid ID;
  int32_t Position = 0;
  std::string ContentType;
  int32_t ByteSize = 0;
};
BOOST_DESCRIBE_STRUCT(ListReceiptImageInfosRow, (), (ID, Position, ContentType, ByteSize))

// One picture of a receipt, by its position.
struct ReceiptImageKey {
  platform::Uuid ReceiptID;
  int32_t Position = 0;
  platform::Uuid BookID;
};
BOOST_DESCRIBE_STRUCT(ReceiptImageKey, (), (ReceiptID, Position, BookID))

// A run of a picture's bytes: `Count` of them from byte `Start` (the first is 1).
struct GetReceiptImagePieceParams {
  platform::Uuid ID;
  platform::Uuid BookID;
  // To read in pieces of 1000, use Start 1 with Count 1000, then Start 1001, since counting begins
  // at 1.
  int32_t Start = 1;
  int32_t Count = 0;
};
BOOST_DESCRIBE_STRUCT(GetReceiptImagePieceParams, (), (ID, BookID, Start, Count))

struct GetReceiptImageRow {
  std::string ContentType;
  Bytes Data;
};
BOOST_DESCRIBE_STRUCT(GetReceiptImageRow, (), (ContentType, Data))

}  // namespace zorv::db::queries
