#pragma once
// The write side of a repository whose use cases each run in one database
// transaction: the service reads what its rules need through the open
// transaction `W` (the domain's Write interface), checks them, then writes.
//
//   class Repository : public storage::Writes<Write> { ... };
//   Reconciliation r = repo_->Written(ctx, [&](Write& w) { ...; return w.Create(...); });

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "internal/platform/core/context.hpp"

namespace zorv::storage {

template <class W>
class Writes {
 public:
  virtual ~Writes() = default;

  // Runs `fn` in one write transaction: committed when it returns, rolled
  // back when it throws (the exception goes on unchanged).
  virtual void InWrite(const platform::Context& ctx, const std::function<void(W&)>& fn) = 0;

  // InWrite for a use case that answers a value.
  template <class F>
  auto Written(const platform::Context& ctx, F&& fn) -> std::invoke_result_t<F&, W&> {
    std::optional<std::invoke_result_t<F&, W&>> out;
    InWrite(ctx, [&](W& w) { out.emplace(fn(w)); });
    return std::move(*out);
  }
};

}  // namespace zorv::storage
