#pragma once
// Deleting a book: every ledger record of the book and then the book row, in
// one database transaction, so that a failure leaves the book whole. Rows tied
// to those records (allocations, sources, receipts with their pictures and
// lines, bank identities, notifications, icons) go by the tables' cascades.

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
  // All or nothing; a failure names the table ("wipe envelopes: ..."). A book
  // of another household is left alone.
  virtual void DeleteBook(const platform::Context& ctx, platform::Uuid book, platform::Uuid household) = 0;
};

std::unique_ptr<Repository> NewRepository(db::Database& database);

class Service {
 public:
  explicit Service(std::unique_ptr<Repository> repo) : repo_(std::move(repo)) {}
  void DeleteBook(const platform::Context& ctx, platform::Uuid book, platform::Uuid household) {
    repo_->DeleteBook(ctx, book, household);
  }

 private:
  std::unique_ptr<Repository> repo_;
};

}  // namespace zorv::reset
