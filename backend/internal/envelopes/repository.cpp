#include "internal/envelopes/repository_impl.hpp"

namespace zorv::envelopes {

std::unique_ptr<Repository> NewRepository(db::Database& database) {
  return db::MakeRepository<RepositoryOf>(database);
}

}  // namespace zorv::envelopes
