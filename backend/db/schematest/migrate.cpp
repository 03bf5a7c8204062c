#include "db/schematest/migrate.hpp"

#include <map>
#include <string>

#include "db/core/script.hpp"
#include "migrations/fs.hpp"
#include "migrations_sqlite/fs.hpp"

namespace zorv::db::schematest {

namespace {
std::map<const TestDB*, int64_t>& Applied() {
  static std::map<const TestDB*, int64_t> applied;
  return applied;
}
}  // namespace

void Migrate(TestDB& db, std::optional<int64_t> upto) {
  auto files = db.Engine() == EngineKind::Postgres ? migrations::FS() : migrations_sqlite::FS();
  int64_t& current = Applied()[&db];
  // Scripts run with foreign keys off on SQLite, as on the runner's own connection.
  const bool sqlite = db.Engine() == EngineKind::SQLite;
  if (sqlite) db.Exec("PRAGMA foreign_keys = OFF");
  for (const auto& script : LoadScripts(files)) {
    if (script.version <= current || (upto && script.version > *upto)) continue;
    db.Exec("BEGIN");
    try {
      for (const auto& st : script.statements) db.Exec(st);
      db.Exec("COMMIT");
    } catch (...) {
      db.Exec("ROLLBACK");
      throw;
    }
    current = script.version;
  }
  if (sqlite) db.Exec("PRAGMA foreign_keys = ON");
}

int64_t CurrentVersion(TestDB& db) { return Applied()[&db]; }

}  // namespace zorv::db::schematest
