#pragma once
// Parameter and result records of the statements on accounts.

#include <boost/describe/class.hpp>

#include "db/models/models.hpp"
#include "internal/platform/values/uuid.hpp"

namespace zorv::db::queries {

struct GetAccountParams {
  platform::Uuid ID;
  platform::Uuid BookID;
};
BOOST_DESCRIBE_STRUCT(GetAccountParams, (), (ID, BookID))

using GetAccountBalanceParams = GetAccountParams;

}  // namespace zorv::db::queries
