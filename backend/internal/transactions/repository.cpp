#include "internal/transactions/repository_impl.hpp"

namespace zorv::transactions {

std::shared_ptr<Repository> NewRepository(db::Database& database) {
  return db::MakeRepository<RepositoryOf>(database);
}

}  // namespace zorv::transactions
