#pragma once
// Deleting a book's content: every ledger record of the book in one database
// transaction, the book row itself left in place. Rows tied to those records
// (allocations, sources, receipts with their pictures and lines, bank
// identities, notifications, icons) go by the tables' cascades.

#include <memory>

#include "internal/platform/core/context.hpp"
#include "internal/platform/values/uuid.hpp"

namespace zorv::db {
class Database;
}

namespace zorv::reset {

class Repository {
 public:
  virtual ~Repository() = default;
  // All or nothing; a failure names the table ("wipe envelopes: ...").
  virtual void DeleteBookContent(const platform::Context& ctx, platform::Uuid book) = 0;
};

std::unique_ptr<Repository> NewRepository(db::Database& database);

class Service {
 public:
  explicit Service(std::unique_ptr<Repository> repo) : repo_(std::move(repo)) {}
  void DeleteBookContent(const platform::Context& ctx, platform::Uuid book) { repo_->DeleteBookContent(ctx, book); }

 private:
  std::unique_ptr<Repository> repo_;
};

}  // namespace zorv::reset
