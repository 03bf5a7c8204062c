#pragma once
// The PostgreSQL statements, bound to a handle (the database, a connection or an
// open transaction). gen::Queries and gensqlite::Queries offer the same
// operations, so a repository is written once as a class template over the
// Queries type.
//
// Each query file adds one base class with its operations, e.g. accounts.hpp:
//   class AccountQueries {
//    public:
//     Account GetAccount(const platform::Context& ctx, const GetAccountParams& p) const;
//    protected:
//     ~AccountQueries() = default;
//   };
// and accounts.cpp defines each operation in a few lines over Self(this).db():
//   inline constexpr db::Statement kGetAccount{"-- name: GetAccount :one\nSELECT ... WHERE id = $1 AND book_id =
//   $2\n"}; Account AccountQueries::GetAccount(const platform::Context& ctx, const GetAccountParams& p) const {
//     return db::One<Account>(Self(this).db(), ctx, kGetAccount, p);
//   }
// Queries below then lists AccountQueries among its bases.

#include "db/core/dbtx.hpp"
#include "db/core/query.hpp"

namespace zorv::db::gen {

class Queries {
 public:
  static constexpr db::Engine kEngine = db::Engine::Postgres;

  // Statements run on `db`, which must outlive the Queries.
  static Queries New(db::DBTX& db) { return Queries(db); }
  // The same statements on an open transaction; this Queries stays bound to its own handle.
  [[nodiscard]] Queries WithTx(db::Tx& tx) const { return Queries(tx); }

  [[nodiscard]] db::DBTX& db() const { return *db_; }

 private:
  explicit Queries(db::DBTX& db) : db_(&db) {}
  db::DBTX* db_;
};

// The Queries a query file's base class belongs to.
template <class Base>
const Queries& Self(const Base* base) {
  return static_cast<const Queries&>(*base);
}

}  // namespace zorv::db::gen
