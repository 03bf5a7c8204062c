#pragma once
// The storage of accounts. Every operation is scoped to one book: a record
// of another book is reported exactly like a missing one. The repository
// applies no business rule.

#include <memory>

#include "internal/accounts/accounts.hpp"
#include "internal/platform/core/context.hpp"

namespace zorv::db {
class Database;
}

namespace zorv::accounts {

class Repository {
 public:
  virtual ~Repository() = default;

  // ErrNotFound when the account is not in the book.
  virtual Account Get(const platform::Context& ctx, Uuid book, Uuid id) = 0;
};

// The repository of the database's engine; `database` must outlive it.
std::unique_ptr<Repository> NewRepository(db::Database& database);

}  // namespace zorv::accounts
