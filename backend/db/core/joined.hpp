#pragma once
// Work of several repositories in one database transaction: a Database whose
// every call runs inside a transaction the caller has open. Repositories
// built over it write into that transaction, and a transaction one of them
// begins is a savepoint of it; the caller commits or rolls back the whole.
//   db::InTx(database, ctx, [&](db::Tx& tx) {
//     db::Joined joined(tx);
//     auto repo = NewRepository(joined);
//     ...
//   });
// The object lives no longer than the transaction, on the caller's thread.

#include <memory>

#include "db/core/dbtx.hpp"

namespace zorv::db {

class Joined final : public Database {
 public:
  explicit Joined(Tx& tx) : tx_(tx) {}

  [[nodiscard]] Engine GetEngine() const override { return tx_.GetEngine(); }
  int64_t Exec(const platform::Context& ctx, const Statement& st, std::span<const Arg> args) override;
  void Query(const platform::Context& ctx, const Statement& st, std::span<const Arg> args,
             FunctionRef<bool(RowReader&)> row) override;
  void SendBatch(const platform::Context& ctx, const Statement& st, std::span<const std::vector<Arg>> elements,
                 FunctionRef<void(size_t, RowReader*, const platform::Error*)> outcome) override;
  // A savepoint of the open transaction: its commit releases the savepoint,
  // its rollback undoes what was done since.
  std::unique_ptr<Tx> Begin(const platform::Context& ctx) override;
  // The same: the reads see the open transaction's writes.
  std::unique_ptr<Tx> BeginRead(const platform::Context& ctx) override;
  void Ping(const platform::Context&) override {}
  void Close() override {}

 private:
  Tx& tx_;
  int savepoints_ = 0;
};

}  // namespace zorv::db
