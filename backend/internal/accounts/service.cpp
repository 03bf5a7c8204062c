#include "internal/accounts/service.hpp"

namespace zorv::accounts {

Account Service::Get(const platform::Context& ctx, Uuid book, Uuid id) { return repo_->Get(ctx, book, id); }

}  // namespace zorv::accounts
