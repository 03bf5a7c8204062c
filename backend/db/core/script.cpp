/*
 * Turns a set of embedded files into migration scripts ready to run in order. LoadScripts picks
 * out the SQL files, takes each version from the name, and has SplitUpSection cut the text into
 * statements. The splitter works line by line and does not parse SQL, so statement ends are
 * recognized only from markers and from a semicolon closing a line. The first problem found
 * throws, and no partial list is returned.
 */
#include "db/core/script.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

namespace zorv::db {
namespace {

// Markers are compared with the whole trimmed line: indentation is allowed, but a marker followed
// by other words is an ordinary comment.
constexpr std::string_view kUp = "-- zorv:up";
constexpr std::string_view kDown = "-- zorv:down";
constexpr std::string_view kBlockBegin = "-- zorv:block-begin";
constexpr std::string_view kBlockEnd = "-- zorv:block-end";

std::string_view Trim(std::string_view s) {
  // Including the carriage return lets markers and closing semicolons be recognized in files with
  // CRLF line ends.
  const auto* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

bool IsSlug(std::string_view s) {
  if (s.empty() || s.front() == '_' || s.back() == '_') return false;
  char prev = 0;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    // Remembering the previous character catches doubled underscores: "a__b" fails at the second
    // one, while "a_b" passes.
    if (!ok || (c == '_' && prev == '_')) return false;
    prev = c;
  }
  return true;
}

}  // namespace

int64_t ScriptVersion(std::string_view name) {
  constexpr std::string_view ext = ".sql";
  // The shortest valid name has 11 characters, such as "00001_a.sql". The length is tested first,
  // so the fixed positions read below exist.
  if (name.size() < 5 + 1 + 1 + ext.size() || !name.ends_with(ext) || name[5] != '_') return -1;
  int64_t v = 0;
  for (int i = 0; i < 5; ++i) {
    if (name[i] < '0' || name[i] > '9') return -1;
    // Five digits give at most 99999, so this cannot overflow; "00059" ends as 59.
    v = v * 10 + (name[i] - '0');
  }
  // Cuts away the six leading characters and the extension: "00001_a.sql" leaves 11 - 6 - 4 = 1
  // character, "a".
  if (!IsSlug(name.substr(6, name.size() - 6 - ext.size()))) return -1;
  return v;
}

std::vector<std::string> SplitUpSection(std::string_view content) {
  enum class Section { Before, Up, Down } section = Section::Before;
  std::vector<std::string> out;
  std::string current;
  bool has_sql = false;  // the current statement holds more than comments
  bool in_block = false;
  int line_no = 0;
  auto fail = [&](std::string_view what) {
    throw platform::Error(ErrBadScript, fmt::format("line {}: {}", line_no, what));
  };
  size_t pos = 0;
  while (pos < content.size()) {
    size_t nl = content.find('\n', pos);
    std::string_view line = content.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? content.size() : nl + 1;
    ++line_no;
    std::string_view t = Trim(line);
    if (t == kUp || t == kDown) {
      if (in_block) fail("section marker inside a block");
      // Checked before the state is reset below, since otherwise an unfinished statement would
      // vanish silently.
      if (section == Section::Up && has_sql) fail("statement not ended by a semicolon before the section marker");
      if (t == kUp && section != Section::Before) fail("second up marker");
      if (t == kDown && section == Section::Before) fail("down marker before the up marker");
      section = t == kUp ? Section::Up : Section::Down;
      current.clear();
      has_sql = false;
      continue;
    }
    // Statements here are skipped, but section markers were examined above, so an up marker after
    // the down section is still refused.
    if (section == Section::Down) continue;
    if (section == Section::Before) {
      if (t.empty() || t.starts_with("--")) continue;
      fail("SQL before the up marker");
    }
    if (t == kBlockBegin) {
      if (in_block) fail("block begins twice");
      // Comments alone do not count as a statement, so a block may follow them.
      if (has_sql) fail("block begins inside a statement");
      in_block = true;
      current.clear();
      continue;
    }
    if (t == kBlockEnd) {
      if (!in_block) fail("block end without a begin");
      in_block = false;
      // A block becomes one entry whatever semicolons it holds; one with only blanks and comments
      // adds nothing.
      if (has_sql) out.push_back(std::string(Trim(current)));
      current.clear();
      has_sql = false;
      continue;
    }
    bool comment = t.starts_with("--");
    if (!has_sql && (t.empty() || comment)) continue;  // blank and comment lines between statements
    // The untrimmed line is kept, so indentation and comments inside a statement survive. Only the
    // finished statement is trimmed at its two ends.
    current.append(line);
    current.push_back('\n');
    if (!comment && !t.empty()) has_sql = true;
    // A semicolon counts only as the last character of a line: "x int -- inline; not an end"
    // continues the statement, and "SELECT 1; SELECT 2;" on one line stays one entry.
    if (!in_block && !comment && t.ends_with(';')) {
      out.push_back(std::string(Trim(current)));
      current.clear();
      has_sql = false;
    }
  }
  if (in_block) fail("block not ended");
  if (section == Section::Before) fail("no up marker");
  if (section == Section::Up && has_sql) fail("last statement not ended by a semicolon");
  return out;
}

std::vector<Script> LoadScripts(std::span<const EmbeddedFile> files) {
  // Ordered by version, which both sorts the result and reveals duplicates, whatever order the
  // files come in.
  std::map<int64_t, Script> by_version;
  for (const auto& f : files) {
    if (!f.name.ends_with(".sql")) continue;
    int64_t v = ScriptVersion(f.name);
    if (v < 0) {
      throw platform::Error(ErrBadScript, fmt::format("migration file name \"{}\": want NNNNN_slug.sql", f.name));
    }
    if (auto it = by_version.find(v); it != by_version.end()) {
      throw platform::Error(
          ErrBadScript, fmt::format("migration files \"{}\" and \"{}\" share version {}", it->second.name, f.name, v));
    }
    Script s{v, std::string(f.name), {}};
    try {
      s.statements = SplitUpSection(f.content);
    } catch (const platform::Error& e) {
      // Puts the file name in front of the line number, which alone would not say which script is
      // bad.
      throw e.Wrap(f.name);
    }
    by_version.emplace(v, std::move(s));
  }
  std::vector<Script> out;
  out.reserve(by_version.size());
  for (auto& [v, s] : by_version) out.push_back(std::move(s));
  return out;
}

}  // namespace zorv::db
