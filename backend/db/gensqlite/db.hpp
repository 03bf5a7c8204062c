#pragma once
// gensqlite::Queries: the SQLite statements bound to a handle (see db/queries/queries.hpp).

#include "db/queries/queries.hpp"
