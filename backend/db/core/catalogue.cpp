/*
 * Turns embedded SQL files into checked statements with numbered parameters. The Catalogue
 * constructor splits one engine's files into blocks and collects what is wrong with them as
 * messages instead of throwing. CompileStatement finds a block's placeholders with
 * FindPlaceholders, matches their names to the declared parameters and writes each as a number,
 * throwing at the first mismatch. CheckCatalogue tries that compilation for the declarations on
 * both engines and gathers the failures, while StatementSet::Get compiles one statement for use
 * and lets the error out. Blocks do not change after construction, so pointers from Find hold
 * while the catalogue lives.
 */
#include "db/core/catalogue.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "db/core/errors.hpp"

namespace zorv::db {
namespace {

bool IsIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsIdentChar(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view EngineName(Engine e) { return e == Engine::Postgres ? "PostgreSQL" : "SQLite"; }

// Newlines are not trimmed, as callers pass single lines. '\r' is, so name lines in files with
// CRLF line ends parse the same.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// True when the line holds nothing but blanks or a "--" comment.
bool BlankOrComment(std::string_view line) {
  line = Trim(line);
  return line.empty() || line.starts_with("--");
}

bool ParseKind(std::string_view k, Kind& out) {
  for (Kind kind : {Kind::One, Kind::Many, Kind::Exec, Kind::ExecRows, Kind::BatchOne, Kind::BatchExec}) {
    if (k == KindName(kind)) {
      out = kind;
      return true;
    }
  }
  return false;
}

// The folder of the texts that only `e` runs.
std::string_view FolderOf(Engine e) { return e == Engine::Postgres ? "postgres/" : "sqlite/"; }

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

}  // namespace

// One pass from left to right in which literals, comments and words are consumed whole, so a ':'
// or '$' inside them is not examined by itself. An unterminated literal or comment runs to the end
// of the text and gives no error. Results come in text order, which CompileStatement needs to copy
// the pieces between them.
std::vector<Placeholder> FindPlaceholders(std::string_view sql, Engine engine) {
  std::vector<Placeholder> out;
  const bool pg = engine == Engine::Postgres;
  size_t i = 0;
  const size_t n = sql.size();
  while (i < n) {
    char c = sql[i];
    if (c == '\'') {
      // A string literal; '' is a quote inside it. E'...' on PostgreSQL also
      // takes backslash escapes.
      bool backslash = pg && i > 0 && (sql[i - 1] == 'E' || sql[i - 1] == 'e') && (i < 2 || !IsIdentChar(sql[i - 2]));
      ++i;
      while (i < n) {
        // Without this, E'it\'s :x' would seem to end at the escaped quote and :x would be taken
        // for a placeholder. A final backslash moves i past n, which both loops tolerate because
        // they test i < n.
        if (backslash && sql[i] == '\\') {
          i += 2;
        } else if (sql[i] == '\'') {
          if (i + 1 < n && sql[i + 1] == '\'') {
            i += 2;
          } else {
            ++i;
            break;
          }
        } else {
          ++i;
        }
      }
    } else if (c == '"' || (!pg && c == '`')) {
      char close = c;
      ++i;
      while (i < n) {
        if (sql[i] == close) {
          if (i + 1 < n && sql[i + 1] == close) {
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        ++i;
      }
    } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      auto nl = sql.find('\n', i);
      i = nl == std::string_view::npos ? n : nl + 1;
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      // PostgreSQL nests block comments; SQLite does not.
      int depth = 1;
      i += 2;
      while (i < n && depth > 0) {
        if (sql[i] == '*' && i + 1 < n && sql[i + 1] == '/') {
          --depth;
          i += 2;
        } else if (pg && sql[i] == '/' && i + 1 < n && sql[i + 1] == '*') {
          ++depth;
          i += 2;
        } else {
          ++i;
        }
      }
    } else if (c == ':') {
      // Both colons are consumed together. Taken singly, the second one in "x::text" would follow
      // a ':' and precede a letter, and "text" would be reported as a parameter.
      if (i + 1 < n && sql[i + 1] == ':') {
        i += 2;  // a cast
      } else if (i + 1 < n && IsIdentStart(sql[i + 1]) && (i == 0 || !IsIdentChar(sql[i - 1]))) {
        // The name must start with a letter or '_' and the ':' must not touch a word before it, so
        // "arr[1:n]" gives no placeholder. The length includes the colon: ":id" gives len 3 and
        // name "id".
        size_t j = i + 1;
        while (j < n && IsIdentChar(sql[j])) ++j;
        out.push_back({i, j - i, std::string(sql.substr(i + 1, j - i - 1))});
        i = j;
      } else {
        ++i;
      }
    } else if (pg && c == '$') {
      if (i + 1 < n && IsDigit(sql[i + 1]) && (i == 0 || !IsIdentChar(sql[i - 1]))) {
        size_t j = i + 1;
        while (j < n && IsDigit(sql[j])) ++j;
        out.push_back({i, j - i, ""});
        i = j;
        continue;
      }
      // A dollar-quoted body: $tag$ ... $tag$.
      size_t j = i + 1;
      while (j < n && IsIdentChar(sql[j])) ++j;
      if (j < n && sql[j] == '$' && (i == 0 || !IsIdentChar(sql[i - 1]))) {
        // The tag includes both '$', so "$fn$" closes only at the next "$fn$" and "$$" at the next
        // "$$". A body with no end hides the rest of the text.
        std::string_view tag = sql.substr(i, j - i + 1);
        auto end = sql.find(tag, j + 1);
        i = end == std::string_view::npos ? n : end + tag.size();
      } else {
        ++i;
      }
    } else if (!pg && c == '?') {
      size_t j = i + 1;
      while (j < n && IsDigit(sql[j])) ++j;
      out.push_back({i, j - i, ""});
      i = j;
    } else if (IsIdentChar(c)) {
      // Skip the whole word, so a '$' inside an identifier is not a placeholder.
      while (i < n && (IsIdentChar(sql[i]) || sql[i] == '$')) ++i;
    } else {
      ++i;
    }
  }
  return out;
}

// Goes over each file line by line; `cur` is the open block and `body` its SQL so far. A fault
// does not stop the reading, so Problems can report several from one run.
Catalogue::Catalogue(Engine engine, std::span<const EmbeddedFile> files) : engine_(engine) {
  constexpr std::string_view kPrefix = "-- name:";
  std::map<std::string, std::string, std::less<>> seen;  // name -> where
  for (const auto& f : files) {
    std::string file(f.name);
    if (auto slash = file.find('/'); slash != std::string::npos) {
      // The texts of one engine only: the other engine's are not read, and a
      // folder of no engine would never be.
      const std::string_view folder = std::string_view(file).substr(0, slash + 1);
      if (folder != FolderOf(engine_)) {
        if (folder != FolderOf(engine_ == Engine::Postgres ? Engine::SQLite : Engine::Postgres)) {
          problems_.push_back(fmt::format("{} {}: a folder of no engine (want \"postgres/\" or \"sqlite/\")",
                                          EngineName(engine_), file));
        }
        continue;
      }
    }
    SqlBlock* cur = nullptr;
    std::string body;
    // Closes the open block, if there is one. It has to run before the next push_back to blocks_,
    // which may move the element `cur` points to, and once more after the last line, as no name
    // line follows the last block.
    auto finish = [&] {
      if (!cur) return;
      // Drop trailing blank lines; the text ends with one newline.
      while (!body.empty() && (body.back() == '\n' || body.back() == ' ' || body.back() == '\t' || body.back() == '\r'))
        body.pop_back();
      bool has_sql = false;
      size_t start = 0;
      while (start <= body.size()) {
        auto nl = body.find('\n', start);
        std::string_view line = std::string_view(body).substr(start, nl == std::string::npos ? nl : nl - start);
        if (!BlankOrComment(line)) has_sql = true;
        if (nl == std::string::npos) break;
        start = nl + 1;
      }
      if (!has_sql) {
        problems_.push_back(
            fmt::format("{} {}:{}: statement {} has no SQL", EngineName(engine_), file, cur->line, cur->name));
      }
      cur->text += body;
      cur->text += '\n';
      cur = nullptr;
      body.clear();
    };
    std::string_view content = f.content;
    int lineno = 0;
    size_t pos = 0;
    while (pos < content.size()) {
      auto nl = content.find('\n', pos);
      std::string_view line = content.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
      pos = nl == std::string_view::npos ? content.size() : nl + 1;
      ++lineno;
      if (line.starts_with(kPrefix)) {
        finish();
        // "-- name: <Name> :<kind>"
        std::string_view rest = Trim(line.substr(kPrefix.size()));
        // For "-- name: GetBook :exec" the name is "GetBook" and kind_text ":exec". With no blank
        // after the name kind_text is empty and the check for ':' fails.
        auto sp = rest.find_first_of(" \t");
        std::string_view name = rest.substr(0, sp);
        std::string_view kind_text = sp == std::string_view::npos ? std::string_view() : Trim(rest.substr(sp));
        Kind kind = Kind::One;
        bool ok = !name.empty() && IsIdentStart(name[0]) &&
                  std::all_of(name.begin(), name.end(), [](char ch) { return IsIdentChar(ch); }) &&
                  kind_text.starts_with(':') && ParseKind(kind_text.substr(1), kind);
        if (!ok) {
          problems_.push_back(fmt::format("{} {}:{}: malformed name line \"{}\" (want \"-- name: <Name> :<kind>\")",
                                          EngineName(engine_), file, lineno, line));
          // The lines up to the next name line belong to no block.
          while (pos < content.size() && !content.substr(pos).starts_with(kPrefix)) {
            auto next = content.find('\n', pos);
            pos = next == std::string_view::npos ? content.size() : next + 1;
            // Skipped lines still count, or later messages would give wrong line numbers.
            ++lineno;
          }
          continue;
        }
        std::string where = fmt::format("{}:{}", file, lineno);
        // A duplicate is reported and still stored. Find returns the first block of a name, and
        // emplace leaves the first location in `seen`, so a third definition is also reported
        // against the first.
        if (auto it = seen.find(name); it != seen.end()) {
          problems_.push_back(fmt::format("{} {}: statement {} is already defined at {}", EngineName(engine_), where,
                                          name, it->second));
        }
        seen.emplace(std::string(name), where);
        // The name line is rebuilt rather than copied, so its spacing is uniform and
        // CheckCatalogue can compare whole texts. CompileStatement relies on it being the first
        // line.
        blocks_.push_back(SqlBlock{std::string(name), kind, file, lineno,
                                   fmt::format("-- name: {} :{}\n", name, KindName(kind))});
        cur = &blocks_.back();
        continue;
      }
      if (!cur) {
        if (!BlankOrComment(line)) {
          problems_.push_back(
              fmt::format("{} {}:{}: SQL outside a \"-- name:\" block", EngineName(engine_), file, lineno));
        }
        continue;
      }
      body.append(line);
      body.push_back('\n');
    }
    finish();
  }
}

const SqlBlock* Catalogue::Find(std::string_view name) const {
  for (const auto& b : blocks_) {
    if (b.name == name) return &b;
  }
  return nullptr;
}

std::string CompileStatement(Engine engine, const SqlBlock& block, const ParamShape& params,
                             std::string_view params_type) {
  auto fail = [&](std::string what) -> platform::Error {
    return platform::Error(ErrDatabase, fmt::format("{} statement {} ({}:{}): {}", EngineName(engine), block.name,
                                                    block.file, block.line, what));
  };
  const std::string_view text = block.text;
  // Skips the name line, so offsets from FindPlaceholders count from the start of body and not of
  // text.
  const size_t body_start = text.find('\n') + 1;
  const std::string_view body = text.substr(body_start);
  auto holders = FindPlaceholders(body, engine);

  std::vector<int> index(holders.size(), -1);
  std::vector<bool> used(params.form == ParamShape::Form::Record ? params.fields.size() : 1, false);
  std::string single;
  for (size_t k = 0; k < holders.size(); ++k) {
    const auto& h = holders[k];
    if (h.name.empty()) {
      throw fail(fmt::format("positional placeholder \"{}\"; name the parameter (\":book_id\")",
                             body.substr(h.pos, h.len)));
    }
    switch (params.form) {
      case ParamShape::Form::None:
        throw fail(fmt::format("placeholder :{} but the statement takes no parameters", h.name));
      case ParamShape::Form::Single:
        // The first name seen becomes the name of the single parameter. It may recur, but :id
        // followed by :book_id is an error.
        if (single.empty()) single = h.name;
        if (h.name != single) {
          throw fail(fmt::format("placeholders :{} and :{} but the statement takes a single {}", single, h.name,
                                 params_type.empty() ? "parameter" : params_type));
        }
        index[k] = 0;
        break;
      case ParamShape::Form::Record: {
        auto it = std::find(params.fields.begin(), params.fields.end(), h.name);
        if (it == params.fields.end()) {
          throw fail(fmt::format("placeholder :{} names no field of {} (fields: {})", h.name,
                                 params_type.empty() ? "the Params record" : params_type, Join(params.fields)));
        }
        index[k] = static_cast<int>(it - params.fields.begin());
        break;
      }
    }
    used[index[k]] = true;
  }
  // A single parameter has no declared name to look for, so an empty holder list is the only sign
  // that it is unused.
  if (params.form == ParamShape::Form::Single && holders.empty()) {
    throw fail(fmt::format("the statement takes a {} but its text names no parameter",
                           params_type.empty() ? "parameter" : params_type));
  }
  if (params.form == ParamShape::Form::Record) {
    std::vector<std::string> unused;
    for (size_t f = 0; f < params.fields.size(); ++f) {
      if (!used[f]) unused.push_back(params.fields[f]);
    }
    if (!unused.empty()) {
      throw fail(fmt::format("{} has fields the text never names: {}",
                             params_type.empty() ? "the Params record" : params_type, Join(unused)));
    }
  }

  std::string out(text.substr(0, body_start));
  out.reserve(text.size() + 16);
  size_t at = 0;
  for (size_t k = 0; k < holders.size(); ++k) {
    const auto& h = holders[k];
    // Copies the text between placeholders untouched and puts a number in place of each name. With
    // fields {id, book_id}, "book_id = :book_id AND id = :id" becomes "book_id = $2 AND id = $1"
    // on PostgreSQL, with ?2 and ?1 on SQLite. A repeated name repeats its number.
    out.append(body.substr(at, h.pos - at));
    const int number = index[k] + 1;
    const bool list = static_cast<size_t>(index[k]) < params.lists.size() && params.lists[index[k]];
    if (engine == Engine::Postgres) {
      fmt::format_to(std::back_inserter(out), "${}", number);
    } else if (list) {
      fmt::format_to(std::back_inserter(out), "/*SLICE:{}*/?{}", h.name, number);
    } else {
      fmt::format_to(std::back_inserter(out), "?{}", number);
    }
    at = h.pos + h.len;
  }
  out.append(body.substr(at));
  return out;
}

std::vector<std::string> CheckCatalogue(std::span<const Declaration> declared, const Catalogue& postgres,
                                        const Catalogue& sqlite) {
  std::vector<std::string> problems = postgres.Problems();
  problems.insert(problems.end(), sqlite.Problems().begin(), sqlite.Problems().end());
  std::set<std::string_view> names;
  // Used for a declaration without params, so that a named placeholder in its text is an error.
  static const ParamShape kNone;
  for (const auto& d : declared) {
    if (!names.insert(d.name).second) problems.push_back(fmt::format("{}: declared more than once", d.name));
    for (const Catalogue* cat : {&postgres, &sqlite}) {
      const Engine e = cat->GetEngine();
      const bool wanted = e == Engine::Postgres ? d.on_postgres : d.on_sqlite;
      const SqlBlock* block = cat->Find(d.name);
      if (!wanted) {
        if (block) {
          problems.push_back(fmt::format("{}: declared for {} only, but {} has SQL for it ({}:{})", d.name,
                                         EngineName(e == Engine::Postgres ? Engine::SQLite : Engine::Postgres),
                                         EngineName(e), block->file, block->line));
        }
        continue;
      }
      if (!block) {
        problems.push_back(fmt::format("{}: no {} SQL (a \"-- name: {} :{}\" block)", d.name, EngineName(e), d.name,
                                       KindName(d.kind)));
        continue;
      }
      if (block->kind != d.kind) {
        problems.push_back(fmt::format("{}: declared :{} but the {} SQL is :{} ({}:{})", d.name, KindName(d.kind),
                                       EngineName(e), KindName(block->kind), block->file, block->line));
        continue;
      }
      try {
        // Only the exception matters here; the compiled text is dropped. CompileStatement stops at
        // its first fault, so a statement with two bad placeholders shows the second only after
        // the first is corrected.
        CompileStatement(e, *block, d.params ? *d.params : kNone, d.params_type);
      } catch (const platform::Error& err) {
        problems.push_back(err.Message());
      }
    }
  }
  for (const auto& b : postgres.Blocks()) {
    const SqlBlock* twin = sqlite.Find(b.name);
    // Both catalogues read a shared file, so its block has the same file name on both sides and is
    // passed over. The text includes the name line, so the kinds must match too.
    if (twin && twin->file != b.file && twin->text == b.text) {
      problems.push_back(fmt::format("{}: the same text on both engines ({}:{}, {}:{}); keep one in the shared file",
                                     b.name, b.file, b.line, twin->file, twin->line));
    }
  }
  for (const Catalogue* cat : {&postgres, &sqlite}) {
    for (const auto& b : cat->Blocks()) {
      if (!names.contains(b.name)) {
        problems.push_back(fmt::format("{} statement {} ({}:{}) has no declaration", EngineName(cat->GetEngine()),
                                       b.name, b.file, b.line));
      }
    }
  }
  return problems;
}

Statement StatementSet::Get(std::string_view name, Kind kind, const ParamShape& params, std::string_view params_type) {
  const Engine e = catalogue_.GetEngine();
  const SqlBlock* block = catalogue_.Find(name);
  if (!block) throw platform::Error(ErrDatabase, fmt::format("{} statement {} is not in the catalogue", EngineName(e), name));
  if (block->kind != kind) {
    throw platform::Error(ErrDatabase, fmt::format("{} statement {} is :{}, declared :{}", EngineName(e), name,
                                                   KindName(block->kind), KindName(kind)));
  }
  // Compiling needs no lock, as the catalogue does not change after construction; mu_ guards only
  // texts_.
  std::string text = CompileStatement(e, *block, params, params_type);
  std::lock_guard lock(mu_);
  // A deque keeps references to its elements valid when push_back adds more. A vector could move
  // the strings and break whatever still refers to them.
  texts_.push_back(std::move(text));
  return Statement(texts_.back());
}

}  // namespace zorv::db
