#include "db/queries/queries.hpp"

#include <fmt/format.h>

#include "db/core/errors.hpp"
#include "db/gen/queries/fs.hpp"
#include "db/gensqlite/queries/fs.hpp"

namespace zorv::db::queries {

StatementSet& Statements(Engine engine) {
  static StatementSet postgres(Engine::Postgres, gen::queries::FS());
  static StatementSet sqlite(Engine::SQLite, gensqlite::queries::FS());
  return engine == Engine::Postgres ? postgres : sqlite;
}

std::span<const Declaration> Declarations() {
  static const std::vector<Declaration> all = {
#define ZORV_QUERY(Name, kind, R, P) ZORV_DB_DECLARATION(Name, kind, R, P, true, true)
#define ZORV_QUERY_PG(Name, kind, R, P) ZORV_DB_DECLARATION(Name, kind, R, P, true, false)
#define ZORV_QUERY_SQLITE(Name, kind, R, P) ZORV_DB_DECLARATION(Name, kind, R, P, false, true)
#include "db/queries/all.def"
#undef ZORV_QUERY
#undef ZORV_QUERY_PG
#undef ZORV_QUERY_SQLITE
  };
  return all;
}

std::vector<std::string> Problems() {
  return CheckCatalogue(Declarations(), Statements(Engine::Postgres).GetCatalogue(),
                        Statements(Engine::SQLite).GetCatalogue());
}

void Verify() {
  auto problems = Problems();
  if (problems.empty()) return;
  throw platform::Error(ErrDatabase, fmt::format("statement catalogue: {}", fmt::join(problems, "; ")));
}

}  // namespace zorv::db::queries
