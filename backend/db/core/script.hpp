#pragma once
// Migration scripts: names, versions and the statements of their up section.
// The file format is described in README.md beside this file.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/core/embed.hpp"
#include "internal/platform/core/error.hpp"

namespace zorv::db {

inline const platform::ErrorCode ErrBadScript{"bad migration script", "BadMigrationScript"};

struct Script {
  int64_t version = 0;
  std::string name;                     // file name, e.g. "00001_initial_schema.sql"
  std::vector<std::string> statements;  // the up section, one entry per statement
};

// The version of a file named NNNNN_slug.sql; -1 when the name has another form.
int64_t ScriptVersion(std::string_view file_name);

// The statements of a script's up section. Throws Error(ErrBadScript) for a
// missing up marker, SQL before it, an unterminated statement or block, or a
// block marker out of place.
std::vector<std::string> SplitUpSection(std::string_view content);

// Every *.sql file of the set as a script, ordered by version. Throws
// Error(ErrBadScript) for a bad name, a repeated version or a bad script.
std::vector<Script> LoadScripts(std::span<const EmbeddedFile> files);

}  // namespace zorv::db
