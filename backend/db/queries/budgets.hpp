/*
 * Carries budget line items between callers and the database: a create record, a full update,
 * narrower records for deleting, reordering and looking up, and a listing row that adds the Income
 * mark. An item belongs to one envelope of one book and combines an amount in cents with a period,
 * an optional fill interval and a date range. The structs only hold and describe the data, so
 * checks on units, ranges and date order have to happen elsewhere.
 */
#pragma once
// Parameter and result records of the statements on budget line items.

#include <boost/describe/class.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "db/models/models.hpp"
#include "internal/platform/values/uuid.hpp"
#include "internal/platform/values/values.hpp"

namespace zorv::db::queries {

// A budget line item's columns and whether its envelope is the book's Income.
struct ListBudgetLineItemsMarkedRow {
  platform::Uuid ID;
  platform::Uuid BookID;
  platform::Uuid EnvelopeID;
  std::optional<std::string> Name;
  // Whole cents: 250.00 is held as 25000.
  int64_t AmountCents = 0;
  // Means nothing without PeriodUnit, which gives the unit being counted.
  int32_t PeriodValue = 0;
  std::string PeriodUnit;
  // FillValue and FillUnit are separate optionals, so the type does not keep them in step; code
  // that sets or clears one must look after the other.
  std::optional<int32_t> FillValue;
  std::optional<std::string> FillUnit;
  platform::Date StartDate;
  // Empty for an item with no end, while StartDate is required.
  std::optional<platform::Date> EndDate;
  platform::Timestamp CreatedAt;
  platform::Timestamp UpdatedAt;
  int32_t SortOrder = 0;
  int32_t Version = 0;
  std::optional<platform::Uuid> LastModifiedBy;
  bool IsIncome = false;
};
BOOST_DESCRIBE_STRUCT(ListBudgetLineItemsMarkedRow, (),
                      (ID, BookID, EnvelopeID, Name, AmountCents, PeriodValue, PeriodUnit, FillValue, FillUnit,
                       StartDate, EndDate, CreatedAt, UpdatedAt, SortOrder, Version, LastModifiedBy, IsIncome))

// ID is the new row's identifier, made by the caller on both engines.
struct CreateBudgetLineItemParams {
  // Has no SortOrder or Version, so a new item's position and first version are not chosen through
  // this record.
  platform::Uuid ID;
  platform::Uuid BookID;
  platform::Uuid EnvelopeID;
  std::optional<std::string> Name;
  int64_t AmountCents = 0;
  int32_t PeriodValue = 0;
  std::string PeriodUnit;
  std::optional<int32_t> FillValue;
  std::optional<std::string> FillUnit;
  platform::Date StartDate;
  std::optional<platform::Date> EndDate;
};
BOOST_DESCRIBE_STRUCT(CreateBudgetLineItemParams, (),
                      (ID, BookID, EnvelopeID, Name, AmountCents, PeriodValue, PeriodUnit, FillValue, FillUnit,
                       StartDate, EndDate))

struct DeleteBudgetLineItemParams {
  platform::Uuid ID;
  platform::Uuid BookID;
  int32_t Version = 0;
};
BOOST_DESCRIBE_STRUCT(DeleteBudgetLineItemParams, (), (ID, BookID, Version))

struct GetBudgetLineItemParams {
  // Also the version lookup's parameters, through the alias below.
  platform::Uuid ID;
  platform::Uuid BookID;
};
BOOST_DESCRIBE_STRUCT(GetBudgetLineItemParams, (), (ID, BookID))

using GetBudgetLineItemVersionParams = GetBudgetLineItemParams;

struct GetBudgetLineItemVersionRow {
  int32_t Version = 0;
  platform::Timestamp UpdatedAt;
  // Optional because an item may have no modifier to name.
  std::optional<std::string> ModifierEmail;
};
BOOST_DESCRIBE_STRUCT(GetBudgetLineItemVersionRow, (), (Version, UpdatedAt, ModifierEmail))

struct ListBudgetLineItemsByEnvelopeParams {
  // BookID comes first here, unlike in the records that start with the item's own ID.
  platform::Uuid BookID;
  platform::Uuid EnvelopeID;
};
BOOST_DESCRIBE_STRUCT(ListBudgetLineItemsByEnvelopeParams, (), (BookID, EnvelopeID))

struct UpdateBudgetLineItemParams {
  // Holds the full set of editable values and has no way to say "leave unchanged": an empty
  // EndDate looks the same whether the caller means no end or forgot to fill it. Start from the
  // current row when changing a single field.
  platform::Uuid ID;
  platform::Uuid BookID;
  platform::Uuid EnvelopeID;
  std::optional<std::string> Name;
  int64_t AmountCents = 0;
  int32_t PeriodValue = 0;
  std::string PeriodUnit;
  std::optional<int32_t> FillValue;
  std::optional<std::string> FillUnit;
  platform::Date StartDate;
  std::optional<platform::Date> EndDate;
  int32_t Version = 0;
  std::optional<platform::Uuid> LastModifiedBy;
};
BOOST_DESCRIBE_STRUCT(UpdateBudgetLineItemParams, (),
                      (ID, BookID, EnvelopeID, Name, AmountCents, PeriodValue, PeriodUnit, FillValue, FillUnit,
                       StartDate, EndDate, Version, LastModifiedBy))

struct UpdateBudgetLineItemSortOrderParams {
  // Moves an item without carrying Version or LastModifiedBy, so reordering is kept apart from
  // UpdateBudgetLineItemParams.
  platform::Uuid ID;
  platform::Uuid BookID;
  int32_t SortOrder = 0;
};
BOOST_DESCRIBE_STRUCT(UpdateBudgetLineItemSortOrderParams, (), (ID, BookID, SortOrder))

}  // namespace zorv::db::queries
