/*
 * Builds one statement set per engine on first use and gathers the declarations of the query
 * groups into one list. Verify compares that list with both engines' catalogues and throws one
 * error naming all problems found.
 */
#include "db/queries/queries.hpp"

#include <fmt/format.h>

#include "db/core/errors.hpp"
#include "db/queries/sql/fs.hpp"

namespace zorv::db::queries {

#define ZORV_QUERY_FILE(Group) std::span<const Declaration> Group##Declarations();
#include "db/queries/files.def"
#undef ZORV_QUERY_FILE

StatementSet& Statements(Engine engine) {
  static StatementSet postgres(Engine::Postgres, sql::FS());
  static StatementSet sqlite(Engine::SQLite, sql::FS());
  return engine == Engine::Postgres ? postgres : sqlite;
}

std::span<const Declaration> Declarations() {
  static const std::vector<Declaration> all = [] {
    std::vector<Declaration> out;
// The group's function is called twice, so both calls must return a view of the same storage for
// the two iterators to form a range.
#define ZORV_QUERY_FILE(Group) out.insert(out.end(), Group##Declarations().begin(), Group##Declarations().end());
#include "db/queries/files.def"
#undef ZORV_QUERY_FILE
    return out;
  }();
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
