#pragma once
// What the two engines' pools share: a connection leased for one operation,
// and a transaction pinned to one connection until it ends. Used only by
// db_postgres.cpp and db_sqlite.cpp.
//
// Each engine describes itself in a traits type E:
//   using Conn, Pool;   Pool has Acquire(ctx) -> std::unique_ptr<Conn> and Release(std::unique_ptr<Conn>)
//   kEngine
//   Exec, Query, Batch  run a statement on a connection (the DBTX operations)
//   Begin(Conn&, ctx)   starts the transaction; throws on failure
//   BeginRead(Conn&, ctx) starts a read-only transaction; throws on failure
//   Commit(Conn&, limit) ends it; throws when it did not commit (`limit`: the pool's call limit)
//   Rollback(Conn&)     ends it without committing; never throws

#include <chrono>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include "db/core/dbtx.hpp"
#include "db/core/errors.hpp"
#include "db/engine/engine.hpp"

namespace zorv::db::pool {

// `ctx`, or a child of it that ends when the database has made no progress
// for `timeout` (no limit of its own when `timeout` is 0). Every call of a
// pool runs under it, so a database that stops answering fails the calls
// instead of holding their threads, while a long statement, batch or
// transaction that is still getting answers on a slow or busy machine goes
// on: the engines Renew() it on each sign of progress (rows, results, SQLite's
// progress callbacks). Waiting for a connection is not progress; waiting for
// SQLite's write turn is only while the turn passes from writer to writer.
inline platform::Context CallContext(const platform::Context& ctx,
                                     std::chrono::milliseconds timeout = kCallTimeout) {
  if (timeout.count() <= 0) return ctx;
  if (auto d = ctx.Deadline(); d && *d <= platform::Context::Clock::now() + timeout) return ctx;
  return ctx.WithRenewableTimeout(timeout);
}

// Runs `call(ctx)`. A pool that watches whether its database answers (one
// with Answered() and Failed(caller, ctx)) hears how the call ended: after a
// success, or inside the handler of the failure, which Failed rethrows as
// what it means (a call that ran out of its limit while the caller still
// waits: the database did not answer).
template <class P, class F>
decltype(auto) Watched(P& pool, const platform::Context& caller, const platform::Context& ctx, F&& call) {
  constexpr bool watches = requires { pool.Answered(); };
  try {
    if constexpr (std::is_void_v<decltype(call(ctx))>) {
      call(ctx);
      if constexpr (watches) pool.Answered();
    } else {
      decltype(auto) out = call(ctx);
      if constexpr (watches) pool.Answered();
      return out;
    }
  } catch (...) {
    if constexpr (watches) pool.Failed(caller, ctx);
    throw;
  }
}

// `call(ctx)` under the call context of `pool` (its CallTimeout()), watched.
template <class P, class F>
decltype(auto) Call(P& pool, const platform::Context& caller, F&& call) {
  return Watched(pool, caller, CallContext(caller, pool.CallTimeout()), std::forward<F>(call));
}

// Hashes std::string keys and std::string_view look-ups alike.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// A connection taken from the pool for one operation and given back at the end of it.
template <class E>
class Lease {
 public:
  Lease(typename E::Pool& pool, const platform::Context& ctx) : pool_(pool), c_(pool.Acquire(ctx)) {}
  ~Lease() { pool_.Release(std::move(c_)); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  typename E::Conn& operator*() const { return *c_; }

 private:
  typename E::Pool& pool_;
  std::unique_ptr<typename E::Conn> c_;
};

template <class E>
class PinnedTx final : public db::Tx {
 public:
  PinnedTx(std::shared_ptr<typename E::Pool> pool, std::unique_ptr<typename E::Conn> c)
      : pool_(std::move(pool)), c_(std::move(c)) {}
  ~PinnedTx() override {
    try {
      Rollback();
    } catch (...) {
    }
  }
  PinnedTx(const PinnedTx&) = delete;
  PinnedTx& operator=(const PinnedTx&) = delete;

  [[nodiscard]] db::Engine GetEngine() const override { return E::kEngine; }
  int64_t Exec(const platform::Context& ctx, const db::Statement& st, std::span<const db::Arg> args) override {
    return Call(*pool_, ctx, [&](const platform::Context& call) { return E::Exec(Live(), call, st, args); });
  }
  void Query(const platform::Context& ctx, const db::Statement& st, std::span<const db::Arg> args,
             db::FunctionRef<bool(db::RowReader&)> row) override {
    Call(*pool_, ctx, [&](const platform::Context& call) { E::Query(Live(), call, st, args, row); });
  }
  void SendBatch(const platform::Context& ctx, const db::Statement& st, std::span<const std::vector<db::Arg>> elements,
                 db::FunctionRef<void(size_t, db::RowReader*, const platform::Error*)> outcome) override {
    Call(*pool_, ctx, [&](const platform::Context& call) { E::Batch(Live(), call, st, elements, outcome); });
  }
  // The connection goes back to the pool whether or not the commit succeeds.
  void Commit() override {
    auto& c = Live();
    try {
      const platform::Context none = platform::Context::Background();
      Watched(*pool_, none, none, [&](const platform::Context&) { E::Commit(c, pool_->CallTimeout()); });
    } catch (...) {
      Finish();
      throw;
    }
    Finish();
  }
  void Rollback() override {
    if (!c_) return;
    E::Rollback(*c_);
    Finish();
  }

 private:
  typename E::Conn& Live() {
    if (!c_) throw platform::Error(db::ErrDatabase, "transaction has already been committed or rolled back");
    return *c_;
  }
  void Finish() {
    if (c_) pool_->Release(std::move(c_));
  }
  std::shared_ptr<typename E::Pool> pool_;
  std::unique_ptr<typename E::Conn> c_;
};

// Begins a transaction (a read-only one when `read`) on a connection of its own.
template <class E>
std::unique_ptr<db::Tx> BeginTx(const std::shared_ptr<typename E::Pool>& pool, const platform::Context& caller,
                                bool read = false) {
  return Call(*pool, caller, [&](const platform::Context& ctx) -> std::unique_ptr<db::Tx> {
    auto c = pool->Acquire(ctx);
    try {
      if (read) {
        E::BeginRead(*c, ctx);
      } else {
        E::Begin(*c, ctx);
      }
    } catch (...) {
      pool->Release(std::move(c));
      throw;
    }
    return std::make_unique<PinnedTx<E>>(pool, std::move(c));
  });
}

}  // namespace zorv::db::pool
