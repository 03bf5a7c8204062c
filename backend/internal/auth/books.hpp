#pragma once
// The JSON form of a book, as the book routes and the import job answer it;
// the household is never written.

#include <boost/describe/class.hpp>

#include "internal/auth/repository.hpp"
#include "internal/platform/values/json_rules.hpp"

namespace zorv::auth {

BOOST_DESCRIBE_STRUCT(Book, (), (ID, Name, CreatedAt, IsActive, AutoReconcileImports))
ZORV_JSON_RULES(Book, platform::json::Rename("ID", "id"), platform::json::Rename("Name", "name"),
                platform::json::Rename("CreatedAt", "createdAt"), platform::json::Rename("IsActive", "isActive"),
                platform::json::Rename("AutoReconcileImports", "autoReconcileImports"))
ZORV_JSON_CODEC(Book);

// The free name for a book: `name` itself when it is not `taken`, else the
// first free "<name> Copy <n>" for n = 1, 2, 3, ... (exact, case-sensitive).
std::string uniqueBookName(const std::vector<std::string>& taken, const std::string& name);

}  // namespace zorv::auth
