/*
 * Brings a test database to a chosen schema version by passing a filtered script series to the
 * engine's own runner, and reads back the version reached.
 */
#include "db/schematest/migrate.hpp"

#include <string>
#include <vector>

#include "db/core/script.hpp"
#include "db/engine/engine.hpp"
#include "migrations/fs.hpp"
#include "migrations_sqlite/fs.hpp"

namespace zorv::db::schematest {

void Migrate(TestDB& db, std::optional<int64_t> upto) {
  const bool postgres = db.Engine() == EngineKind::Postgres;
  std::vector<EmbeddedFile> files;
  for (const auto& f : postgres ? migrations::FS() : migrations_sqlite::FS()) {
    // The bound is inclusive: with `upto` 40, script 40 is kept and 41 dropped.
    if (!upto || ScriptVersion(f.name) <= *upto) files.push_back(f);
  }
  // The runner opens its own connection, as at start-up (on SQLite with
  // foreign keys off).
  if (postgres) {
    db::RunMigrations(db.Target(), files);
  } else {
    db::RunSQLiteMigrations(db.Target(), files);
  }
}

int64_t CurrentVersion(TestDB& db) {
  auto v = db.Scalar("SELECT MAX(version_id) FROM " + std::string(db::kVersionTable) + " WHERE is_applied");
  // MAX over no rows gives one NULL cell, reported as version 0.
  return v ? std::stoll(*v) : 0;
}

}  // namespace zorv::db::schematest
