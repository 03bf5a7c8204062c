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

struct ListReceiptIDsByAccountParams {
  platform::Uuid AccountID;
  platform::Uuid BookID;
};
BOOST_DESCRIBE_STRUCT(ListReceiptIDsByAccountParams, (), (AccountID, BookID))

}  // namespace zorv::db::queries
