// The catalogue of both engines, and the Queries built from declarations.

#include "db/queries/queries.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/queries/testdata/sample.hpp"
#include "db/queries/testdata_pg/fs.hpp"
#include "db/queries/testdata_sqlite/fs.hpp"

namespace zorv::db::queries::sample {
namespace {

using ::testing::IsEmpty;

// The sample catalogue's declarations and statements.
std::span<const Declaration> Declarations() {
  static const std::vector<Declaration> all = {
#define ZORV_QUERY(Name, kind, R, P) ZORV_DB_DECLARATION(Name, kind, R, P, true, true)
#define ZORV_QUERY_PG(Name, kind, R, P) ZORV_DB_DECLARATION(Name, kind, R, P, true, false)
#define ZORV_QUERY_SQLITE(Name, kind, R, P) ZORV_DB_DECLARATION(Name, kind, R, P, false, true)
#include "db/queries/testdata/sample.def"
#undef ZORV_QUERY
#undef ZORV_QUERY_PG
#undef ZORV_QUERY_SQLITE
  };
  return all;
}

StatementSet& SampleStatements(Engine e) {
  static StatementSet postgres(Engine::Postgres, testdata_pg::FS());
  static StatementSet sqlite(Engine::SQLite, testdata_sqlite::FS());
  return e == Engine::Postgres ? postgres : sqlite;
}

TEST(Catalogue, ServerCatalogueIsSound) { EXPECT_THAT(queries::Problems(), IsEmpty()); }

TEST(Catalogue, SampleCatalogueIsSound) {
  EXPECT_THAT(CheckCatalogue(Declarations(), SampleStatements(Engine::Postgres).GetCatalogue(),
                             SampleStatements(Engine::SQLite).GetCatalogue()),
              IsEmpty());
}

}  // namespace
}  // namespace zorv::db::queries::sample
