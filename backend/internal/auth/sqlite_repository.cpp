// The authentication store on SQLite.
#include "internal/auth/store.hpp"

namespace zorv::auth {
template class RepositoryOf<db::gensqlite::Queries>;
}  // namespace zorv::auth
