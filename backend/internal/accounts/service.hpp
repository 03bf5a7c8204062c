#pragma once
// The rules of accounts. Other subsystems hold the same Service and call it
// directly; the book is always the caller's active book.

#include <memory>

#include "internal/accounts/accounts.hpp"
#include "internal/accounts/repository.hpp"
#include "internal/platform/core/context.hpp"

namespace zorv::accounts {

class Service {
 public:
  explicit Service(std::unique_ptr<Repository> repo) : repo_(std::move(repo)) {}

  Account Get(const platform::Context& ctx, Uuid book, Uuid id);

 private:
  std::unique_ptr<Repository> repo_;
};

}  // namespace zorv::accounts
