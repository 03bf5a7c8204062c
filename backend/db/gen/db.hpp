#pragma once
// gen::Queries: the PostgreSQL statements bound to a handle (see db/queries/queries.hpp).

#include "db/queries/queries.hpp"
