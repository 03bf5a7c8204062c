#pragma once
// The record of a book, alone: the phone link's sessions carry it without
// seeing the rest of the authentication package.

#include <string>

#include "internal/platform/values/uuid.hpp"
#include "internal/platform/values/values.hpp"

namespace zorv::auth {

struct Book {
  platform::Uuid ID;
  platform::Uuid HouseholdID;
  std::string Name;
  platform::Timestamp CreatedAt;
  bool IsActive = false;  // the store leaves it false
  bool AutoReconcileImports = true;
};

}  // namespace zorv::auth
