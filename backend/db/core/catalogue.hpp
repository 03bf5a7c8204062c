#pragma once
// The statement catalogue: the SQL kept in .sql files of named blocks, one
// operation declared once for both engines.
//
// A file holds blocks, each starting with a line "-- name: <Name> :<kind>";
// the SQL follows up to the next name line or the end of the file. Lines
// before the first block may only be blank or "--" comments.
//
// A file at the top of the folder ("accounts.sql") holds the texts that both
// engines run; one in "postgres/" or "sqlite/" the texts of that engine only,
// for statements whose SQL differs. An engine's catalogue reads the shared
// files and its own, so a statement has one text per engine.
//
// Parameters are named on both engines: ":snake_name", the column name of a
// field of the statement's Params record (BookID -> :book_id), or any one name
// for a statement with a single parameter. At load each name is rewritten to
// the field's number ($n on PostgreSQL, ?n on SQLite, n = 1 + the field's
// position), so binding follows the field, never the order of the text. On
// SQLite a list field (IN (:ids)) is expanded to one placeholder per element
// when the statement runs.

#include <cstddef>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/core/dbtx.hpp"
#include "db/core/embed.hpp"
#include "db/core/statement.hpp"

namespace zorv::db {

// The parameters of a statement as its declaration gives them.
struct ParamShape {
  enum class Form { None, Single, Record };
  Form form = Form::None;
  // Record: the column names of the fields, in field order.
  std::vector<std::string> fields;
  // One entry per field (Single: one entry): true for a list parameter.
  std::vector<bool> lists;
};

// One declared operation.
struct Declaration {
  std::string_view name;
  Kind kind = Kind::One;
  bool on_postgres = true;
  bool on_sqlite = true;
  std::string_view params_type;  // as written in the declaration, for messages
  const ParamShape* params = nullptr;
};

// One "-- name:" block of a catalogue file.
struct SqlBlock {
  std::string name;
  Kind kind = Kind::One;
  std::string file;
  int line = 0;          // of the name line
  std::string text;      // "-- name: X :kind\n" + the SQL, ending with a newline
};

// A placeholder of a statement text.
struct Placeholder {
  size_t pos = 0;   // offset of the ':' (or '$' / '?')
  size_t len = 0;   // length of the whole placeholder
  std::string name; // empty for a positional placeholder
};

// The placeholders of an SQL text, skipping string literals, quoted
// identifiers, comments, dollar-quoted bodies and "::" casts. Named ones
// (":name") come with their name; positional ones ("$1" on PostgreSQL, "?" or
// "?1" on SQLite) without.
std::vector<Placeholder> FindPlaceholders(std::string_view sql, Engine engine);

// The blocks of one engine's files.
class Catalogue {
 public:
  // Reads the shared files of `files` and those of the engine's folder; the
  // other engine's are passed over.
  Catalogue(Engine engine, std::span<const EmbeddedFile> files);

  [[nodiscard]] Engine GetEngine() const { return engine_; }
  [[nodiscard]] const SqlBlock* Find(std::string_view name) const;
  [[nodiscard]] const std::vector<SqlBlock>& Blocks() const { return blocks_; }
  // Malformed name lines, SQL outside a block, empty blocks, duplicate names,
  // files in a folder of no engine.
  [[nodiscard]] const std::vector<std::string>& Problems() const { return problems_; }

 private:
  Engine engine_;
  std::vector<SqlBlock> blocks_;
  std::vector<std::string> problems_;
};

// The text the engine receives for `block` bound to `params`. Throws
// Error(ErrDatabase) when a placeholder names no field, a field is unused, or
// the text has positional placeholders.
std::string CompileStatement(Engine engine, const SqlBlock& block, const ParamShape& params,
                             std::string_view params_type = "");

// Every problem of a catalogue, one line each (empty when sound): SQL
// missing on an engine the operation is declared for (or present on one it
// is not), kinds that differ from the declaration, placeholders that name no
// Params field, unused fields, blocks without a declaration, the same text
// kept in both engines' folders (it belongs in the shared file, so that a fix
// reaches both), and the catalogues' own problems.
std::vector<std::string> CheckCatalogue(std::span<const Declaration> declared, const Catalogue& postgres,
                                        const Catalogue& sqlite);

// A catalogue's statements compiled on first use and kept for the life of the
// process. Safe for concurrent use.
class StatementSet {
 public:
  StatementSet(Engine engine, std::span<const EmbeddedFile> files) : catalogue_(engine, files) {}
  StatementSet(const StatementSet&) = delete;
  StatementSet& operator=(const StatementSet&) = delete;

  // The statement `name` checked against its declaration. Throws
  // Error(ErrDatabase) when the catalogue lacks it or it does not match.
  Statement Get(std::string_view name, Kind kind, const ParamShape& params, std::string_view params_type = "");
  [[nodiscard]] const Catalogue& GetCatalogue() const { return catalogue_; }

 private:
  Catalogue catalogue_;
  std::mutex mu_;
  std::deque<std::string> texts_;
};

}  // namespace zorv::db
