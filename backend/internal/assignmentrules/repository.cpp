#include "internal/assignmentrules/repository_impl.hpp"

namespace zorv::assignmentrules {

std::unique_ptr<Repository> NewRepository(db::Database& database) {
  return db::MakeRepository<RepositoryOf>(database);
}

}  // namespace zorv::assignmentrules
