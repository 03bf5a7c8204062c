/*
 * Checks at compile time that the PostgreSQL Queries stays pointer-sized.
 */
#include "db/gen/db.hpp"

namespace zorv::db::gen {

// A second pointer member would double the size and stop the build.
static_assert(sizeof(Queries) == sizeof(void*), "Queries holds its handle only");

}  // namespace zorv::db::gen
