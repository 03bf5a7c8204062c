#pragma once
// Transactions around a piece of work:
//   return db::InTx(database, ctx, [&](db::Tx& tx) {
//     auto q = queries.WithTx(tx);
//     ...
//     return result;
//   });
// commits when fn returns and rolls back when it throws (the exception goes
// on unchanged). InReadTx is the same over a read-only transaction.

#include <memory>
#include <type_traits>
#include <utility>

#include "db/core/dbtx.hpp"

namespace zorv::db {

namespace detail {

template <class F>
auto RunInTx(std::unique_ptr<Tx> tx, F& fn) -> std::invoke_result_t<F&, Tx&> {
  using R = std::invoke_result_t<F&, Tx&>;
  if constexpr (std::is_void_v<R>) {
    fn(*tx);
    tx->Commit();
  } else {
    R result = fn(*tx);
    tx->Commit();
    return result;
  }
}  // an open tx rolls back when destroyed

}  // namespace detail

template <class F>
requires std::is_invocable_v<F&, Tx&>
auto InTx(Database& database, const platform::Context& ctx, F&& fn) -> std::invoke_result_t<F&, Tx&> {
  return detail::RunInTx(database.Begin(ctx), fn);
}

template <class F>
requires std::is_invocable_v<F&, Tx&>
auto InReadTx(Database& database, const platform::Context& ctx, F&& fn) -> std::invoke_result_t<F&, Tx&> {
  return detail::RunInTx(database.BeginRead(ctx), fn);
}

}  // namespace zorv::db
