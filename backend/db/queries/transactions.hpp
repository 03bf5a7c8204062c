#pragma once
// Parameter and result records of the transaction statements.

#include <boost/describe/class.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "db/models/models.hpp"

namespace zorv::db::queries {

struct CreateTransactionEnvelopeAllocationParams {
  platform::Uuid ID;
  platform::Uuid TransactionID;
  std::optional<platform::Uuid> EnvelopeID;
  int64_t AmountCents = 0;
  std::optional<std::string> Note;
};
BOOST_DESCRIBE_STRUCT(CreateTransactionEnvelopeAllocationParams, (), (ID, TransactionID, EnvelopeID, AmountCents, Note))

struct ListAllocationsByEnvelopeOldestFirstParams {
  std::optional<platform::Uuid> EnvelopeID;
  platform::Uuid BookID;
};
BOOST_DESCRIBE_STRUCT(ListAllocationsByEnvelopeOldestFirstParams, (), (EnvelopeID, BookID))

struct ListAllocationsByEnvelopeOldestFirstRow {
  platform::Uuid ID;
  platform::Uuid TransactionID;
  int64_t AmountCents = 0;
};
BOOST_DESCRIBE_STRUCT(ListAllocationsByEnvelopeOldestFirstRow, (), (ID, TransactionID, AmountCents))

struct SetAllocationEnvelopeParams {
  platform::Uuid ID;
  std::optional<platform::Uuid> EnvelopeID;
};
BOOST_DESCRIBE_STRUCT(SetAllocationEnvelopeParams, (), (ID, EnvelopeID))

struct UpdateAllocationAmountParams {
  platform::Uuid ID;
  int64_t AmountCents = 0;
};
BOOST_DESCRIBE_STRUCT(UpdateAllocationAmountParams, (), (ID, AmountCents))

}  // namespace zorv::db::queries
