#pragma once
// The statements as typed operations. Each query file <file>.def makes a
// group, queries::<File> (see CMakeLists.txt here), with one member per
// statement, named like it; QueriesOf<E, Groups...> has the members of the
// groups it names, on engine E. A repository is written once, as a class
// template over its Queries type, and db::MakeRepository picks the engine's
// instantiation over the groups it names:
//
//   #include "db/queries/accounts_statements.hpp"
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
//   std::unique_ptr<Repository> repo = db::MakeRepository<RepositoryOf, db::queries::Accounts>(database);
//
// Adding a statement: its SQL in backend/db/queries/<file>.sql when both
// engines run the same text, else in postgres/<file>.sql and
// sqlite/<file>.sql; its records (if new) in <file>.hpp here, and one line in
// <file>.def here (see db/core/declare.hpp).

#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "db/core/declare.hpp"
#include "db/core/tx.hpp"
#include "db/models/models.hpp"

namespace zorv::db::queries {

// The compiled statements of each engine's catalogue.
StatementSet& Statements(Engine engine);
// Every declared operation.
std::span<const Declaration> Declarations();
// Every problem of the catalogue (see db::CheckCatalogue); empty when sound.
std::vector<std::string> Problems();
// Throws Error(ErrDatabase) listing the catalogue's problems, if any.
void Verify();

// The base of a group: the handle its members run on and the catalogue of
// its engine (see ZORV_DB_MEMBER).
template <Engine E>
class StatementGroup {
 protected:
  explicit StatementGroup(DBTX& db) : db_(&db) {}
  static StatementSet& Statements() { return queries::Statements(E); }
  DBTX* db_;
};

// The statements of the groups `Groups` on engine E, bound to a handle.
template <Engine E, template <Engine> class... Groups>
class QueriesOf : public Groups<E>... {
 public:
  static constexpr Engine kEngine = E;

  // Statements run on `db`, which must outlive the Queries.
  static QueriesOf New(DBTX& db) { return QueriesOf(db); }
  // The same statements on an open transaction; this Queries stays bound to its own handle.
  [[nodiscard]] QueriesOf WithTx(Tx& tx) const { return QueriesOf(tx); }
  [[nodiscard]] DBTX& db() const { return *db_; }

 private:
  explicit QueriesOf(DBTX& db) : Groups<E>(db)..., db_(&db) {}
  DBTX* db_;
};

}  // namespace zorv::db::queries

namespace zorv::db {

// The repository of the database's engine, Repo<QueriesOf<E, Groups...>>,
// made with (database, args...). The result is the interface both
// instantiations derive from, by default the one named Repository.
template <class Interface, template <class> class Repo, template <Engine> class... Groups, class... A>
std::unique_ptr<Interface> MakeRepository(Database& database, A&&... args) {
  using Postgres = Repo<queries::QueriesOf<Engine::Postgres, Groups...>>;
  using SQLite = Repo<queries::QueriesOf<Engine::SQLite, Groups...>>;
  static_assert(std::is_base_of_v<Interface, Postgres> && std::is_base_of_v<Interface, SQLite>,
                "both instantiations must implement the interface");
  if (database.GetEngine() == Engine::Postgres) {
    return std::make_unique<Postgres>(database, std::forward<A>(args)...);
  }
  return std::make_unique<SQLite>(database, std::forward<A>(args)...);
}
template <template <class> class Repo, template <Engine> class... Groups, class... A>
auto MakeRepository(Database& database, A&&... args) {
  // The injected name of the base class: Repo<Q> derives from Repository.
  using Interface = typename Repo<queries::QueriesOf<Engine::Postgres, Groups...>>::Repository;
  return MakeRepository<Interface, Repo, Groups...>(database, std::forward<A>(args)...);
}

}  // namespace zorv::db
