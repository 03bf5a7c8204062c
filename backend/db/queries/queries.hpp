#pragma once
// The statements of both engines as typed operations: gen::Queries
// (PostgreSQL) and gensqlite::Queries (SQLite) have one member per declared
// statement, named like it. A repository is written once, as a class template
// over the Queries type, and db::MakeRepository picks the engine's
// instantiation:
//
//   template <class Q>
//   class RepositoryOf final : public Repository {
//    public:
//     explicit RepositoryOf(db::Database& database) : db_(database), q_(Q::New(database)) {}
//     Account Get(const platform::Context& ctx, platform::Uuid book, platform::Uuid id) override {
//       return ToAccount(q_.GetAccount(ctx, {.ID = id, .BookID = book}));
//     }
//     ...
//    private:
//     db::Database& db_;
//     Q q_;
//   };
//   std::unique_ptr<Repository> repo = db::MakeRepository<RepositoryOf>(database);
//
// Adding a statement: its SQL in backend/db/gen/queries/<file>.sql and
// backend/db/gensqlite/queries/<file>.sql, its records (if new) in
// <file>.hpp here, and one line in <file>.def here (see db/core/declare.hpp).

#include <memory>
#include <span>
#include <utility>

#include "db/core/declare.hpp"
#include "db/core/tx.hpp"
#include "db/models/models.hpp"
#include "db/queries/all.hpp"

namespace zorv::db::queries {

// The compiled statements of each engine's catalogue.
StatementSet& Statements(Engine engine);
// Every declared operation.
std::span<const Declaration> Declarations();
// Every problem of the catalogue (see db::CheckCatalogue); empty when sound.
std::vector<std::string> Problems();
// Throws Error(ErrDatabase) listing the catalogue's problems, if any.
void Verify();

template <Engine E>
class QueriesOf {
 public:
  static constexpr Engine kEngine = E;

  // Statements run on `db`, which must outlive the Queries.
  static QueriesOf New(DBTX& db) { return QueriesOf(db); }
  // The same statements on an open transaction; this Queries stays bound to its own handle.
  [[nodiscard]] QueriesOf WithTx(Tx& tx) const { return QueriesOf(tx); }
  [[nodiscard]] DBTX& db() const { return *db_; }

#define ZORV_QUERY(Name, kind, R, P) ZORV_DB_MEMBER(Name, kind, R, P, true)
#define ZORV_QUERY_PG(Name, kind, R, P) ZORV_DB_MEMBER(Name, kind, R, P, E == ::zorv::db::Engine::Postgres)
#define ZORV_QUERY_SQLITE(Name, kind, R, P) ZORV_DB_MEMBER(Name, kind, R, P, E == ::zorv::db::Engine::SQLite)
#include "db/queries/all.def"
#undef ZORV_QUERY
#undef ZORV_QUERY_PG
#undef ZORV_QUERY_SQLITE

 private:
  explicit QueriesOf(DBTX& db) : db_(&db) {}
  static StatementSet& Statements() { return queries::Statements(E); }
  DBTX* db_;
};

}  // namespace zorv::db::queries

namespace zorv::db {

namespace gen {
using Queries = queries::QueriesOf<Engine::Postgres>;
}
namespace gensqlite {
using Queries = queries::QueriesOf<Engine::SQLite>;
}

// The repository of the database's engine: Repo<gen::Queries> or
// Repo<gensqlite::Queries>, made with (database, args...). The result is
// the interface both derive from, by default the one named Repository.
template <class Interface, template <class> class Repo, class... A>
std::unique_ptr<Interface> MakeRepository(Database& database, A&&... args) {
  static_assert(std::is_base_of_v<Interface, Repo<gen::Queries>> && std::is_base_of_v<Interface, Repo<gensqlite::Queries>>,
                "both instantiations must implement the interface");
  if (database.GetEngine() == Engine::Postgres) {
    return std::make_unique<Repo<gen::Queries>>(database, std::forward<A>(args)...);
  }
  return std::make_unique<Repo<gensqlite::Queries>>(database, std::forward<A>(args)...);
}
template <template <class> class Repo, class... A>
auto MakeRepository(Database& database, A&&... args) {
  // The injected name of the base class: Repo<Q> derives from Repository.
  using Interface = typename Repo<gen::Queries>::Repository;
  return MakeRepository<Interface, Repo>(database, std::forward<A>(args)...);
}

}  // namespace zorv::db
