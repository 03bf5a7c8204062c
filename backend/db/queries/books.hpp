/*
 * Carries renames, settings and lookups of books, with the household's ID beside the book's in
 * every record so that a statement can match on both.
 */
#pragma once
// Statements of the books of a household.

#include <boost/describe/class.hpp>
#include <string>

#include "db/models/models.hpp"
#include "internal/platform/values/uuid.hpp"

namespace zorv::db::queries {

struct UpdateBookNameParams {
  platform::Uuid ID;
  platform::Uuid HouseholdID;
  std::string Name;
};
BOOST_DESCRIBE_STRUCT(UpdateBookNameParams, (), (ID, HouseholdID, Name))

struct UpdateBookSettingsParams {
  platform::Uuid ID;
  platform::Uuid HouseholdID;
  // Starts as true, so a record whose flag is left alone asks for the setting to be on.
  bool AutoReconcileImports = true;
};
BOOST_DESCRIBE_STRUCT(UpdateBookSettingsParams, (), (ID, HouseholdID, AutoReconcileImports))

struct DeleteBookForHouseholdParams {
  platform::Uuid ID;
  platform::Uuid HouseholdID;
};
BOOST_DESCRIBE_STRUCT(DeleteBookForHouseholdParams, (), (ID, HouseholdID))
using GetBookIDForHouseholdParams = DeleteBookForHouseholdParams;

}  // namespace zorv::db::queries
