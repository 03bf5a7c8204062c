#pragma once
// Parameter and result records of the statements on institutions and their icons.

#include <boost/describe/class.hpp>
#include <optional>
#include <string>

#include "db/core/value.hpp"
#include "db/models/models.hpp"
#include "internal/platform/values/uuid.hpp"
#include "internal/platform/values/values.hpp"

namespace zorv::db::queries {

struct GetInstitutionParams {
  platform::Uuid ID;
  platform::Uuid BookID;
};
BOOST_DESCRIBE_STRUCT(GetInstitutionParams, (), (ID, BookID))

struct GetInstitutionFaviconParams {
  platform::Uuid InstitutionID;
  platform::Uuid BookID;
};
BOOST_DESCRIBE_STRUCT(GetInstitutionFaviconParams, (), (InstitutionID, BookID))

struct GetInstitutionFaviconRow {
  std::string ContentType;
  Bytes Data;
  platform::Timestamp FetchedAt;
};
BOOST_DESCRIBE_STRUCT(GetInstitutionFaviconRow, (), (ContentType, Data, FetchedAt))

struct SetInstitutionFaviconFetchedAtParams {
  platform::Uuid ID;
  platform::Uuid BookID;
  std::optional<platform::Timestamp> FaviconFetchedAt;
};
BOOST_DESCRIBE_STRUCT(SetInstitutionFaviconFetchedAtParams, (), (ID, BookID, FaviconFetchedAt))

// ID is the new row's identifier, made by the caller (used only when a row
// is made).
struct UpsertInstitutionParams {
  platform::Uuid ID;
  platform::Uuid BookID;
  std::string Name;
};
BOOST_DESCRIBE_STRUCT(UpsertInstitutionParams, (), (ID, BookID, Name))

struct UpsertInstitutionFaviconParams {
  platform::Uuid InstitutionID;
  std::string ContentType;
  Bytes Data;
};
BOOST_DESCRIBE_STRUCT(UpsertInstitutionFaviconParams, (), (InstitutionID, ContentType, Data))

}  // namespace zorv::db::queries
