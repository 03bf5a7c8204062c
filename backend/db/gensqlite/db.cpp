/*
 * Checks at compile time that the SQLite Queries stays pointer-sized.
 */
#include "db/gensqlite/db.hpp"

namespace zorv::db::gensqlite {

// A virtual function would fail this too, as its table pointer adds to the size.
static_assert(sizeof(Queries) == sizeof(void*), "Queries holds its handle only");

}  // namespace zorv::db::gensqlite
