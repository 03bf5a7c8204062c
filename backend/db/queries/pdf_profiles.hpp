/*
 * Carries the stored settings for reading PDF statements, one profile per record, between callers
 * and the SQL. A profile belongs to a book and is addressed by its ID together with that book.
 */
#pragma once
// Parameter records of the PDF import profile statements.

#include <boost/describe/class.hpp>
#include <string>

#include "db/models/models.hpp"
#include "internal/platform/values/uuid.hpp"

namespace zorv::db::queries {

struct CreatePDFImportProfileParams {
  platform::Uuid ID;
  platform::Uuid BookID;
  std::string Name;
  std::string Patterns;  // one JSON object
  std::string SignConvention;
  bool SkipZeroAmountRows = false;
  bool AmountsReversed = false;
};
BOOST_DESCRIBE_STRUCT(CreatePDFImportProfileParams, (),
                      (ID, BookID, Name, Patterns, SignConvention, SkipZeroAmountRows, AmountsReversed))

// Also the parameters of DeletePDFImportProfile.
struct GetPDFImportProfileParams {
  platform::Uuid ID;
  platform::Uuid BookID;
};
BOOST_DESCRIBE_STRUCT(GetPDFImportProfileParams, (), (ID, BookID))

struct UpdatePDFImportProfileParams {
  // Holds the same fields as the create record, so an update starts from the profile's current
  // values. A flag left unset goes out as false, not as unchanged.
  platform::Uuid ID;
  platform::Uuid BookID;
  std::string Name;
  std::string Patterns;  // one JSON object
  std::string SignConvention;
  bool SkipZeroAmountRows = false;
  bool AmountsReversed = false;
};
BOOST_DESCRIBE_STRUCT(UpdatePDFImportProfileParams, (),
                      (ID, BookID, Name, Patterns, SignConvention, SkipZeroAmountRows, AmountsReversed))

}  // namespace zorv::db::queries
