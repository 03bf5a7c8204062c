#pragma once
// A transaction a thread holds open on a Database for a piece of work that
// calls code written for the Database itself (services whose repositories
// open their own transactions): while the hold lives, every call that thread
// makes on that Database runs inside the held transaction, and a transaction
// begun there is a savepoint of it. The holder commits the whole, or lets the
// hold end and so rolls it back.
//
//   db::Held held(database, ctx);
//   svc.Create(ctx, ...);          // its InTx is a savepoint of the hold
//   held.Tx().Exec(...);           // more in the same transaction
//   held.Commit();
//
// Other threads, and calls on other Database objects, are not affected. The
// engines ask Held::On(this) at the top of each call. One hold per thread.

#include <memory>

#include "db/core/dbtx.hpp"
#include "db/core/joined.hpp"

namespace zorv::db {

class Held {
 public:
  // Begins a write transaction on `database` and holds it for this thread.
  Held(Database& database, const platform::Context& ctx);
  ~Held();  // rolls back what was not committed, and lets go
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  [[nodiscard]] db::Tx& Tx() { return *tx_; }
  // Commits the transaction and lets go of it: later calls reach the
  // Database as before.
  void Commit();

  // The held transaction of this thread on `database` (as a Database whose
  // Begin is a savepoint), or null when this thread holds none on it.
  static Database* On(const Database* database);

 private:
  void release();
  Database& database_;
  std::unique_ptr<db::Tx> tx_;
  std::unique_ptr<Joined> joined_;
  bool holding_ = false;
};

}  // namespace zorv::db
