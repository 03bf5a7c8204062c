// The authentication store on PostgreSQL.
#include "internal/auth/store.hpp"

namespace zorv::auth {
template class RepositoryOf<db::gen::Queries>;
}  // namespace zorv::auth
