#pragma once
// Records of the sample catalogue the tests of this package run (testdata/).

#include <boost/describe/class.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/values/uuid.hpp"

namespace zorv::db::queries::sample {

struct CreateHouseholdParams {
  platform::Uuid ID;
  std::string Name;
};
BOOST_DESCRIBE_STRUCT(CreateHouseholdParams, (), (ID, Name))

struct CreateBookParams {
  platform::Uuid ID;
  platform::Uuid HouseholdID;
  std::string Name;
};
BOOST_DESCRIBE_STRUCT(CreateBookParams, (), (ID, HouseholdID, Name))

// Keys first, the new value last: the reverse of the order the texts use.
struct RenameBookParams {
  platform::Uuid ID;
  platform::Uuid HouseholdID;
  std::string Name;
};
BOOST_DESCRIBE_STRUCT(RenameBookParams, (), (ID, HouseholdID, Name))

struct ListBooksByIDsParams {
  platform::Uuid HouseholdID;
  std::vector<platform::Uuid> Ids;
  std::optional<std::string> NameLike;
};
BOOST_DESCRIBE_STRUCT(ListBooksByIDsParams, (), (HouseholdID, Ids, NameLike))

struct BookNameRow {
  platform::Uuid ID;
  std::string Name;
};
BOOST_DESCRIBE_STRUCT(BookNameRow, (), (ID, Name))

}  // namespace zorv::db::queries::sample
