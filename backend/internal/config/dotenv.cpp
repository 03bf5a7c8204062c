/*
 * Reads a file of KEY=value lines and puts into the environment those variables that are not set
 * there yet. LoadDotEnv picks the file, LoadEnvFile reads it whole, ParseEnvFile evens out the
 * text and Parser splits it into pairs. Nothing is set until the whole file has been parsed, so a
 * syntax error on the last line leaves the environment untouched.
 */
#include "internal/config/dotenv.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>

#include "internal/platform/text/text.hpp"

namespace zorv::config {

namespace {

using platform::Error;

// A line break is not a blank, so skipping blanks cannot run into the next line.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool ValidKey(std::string_view key) {
  if (key.empty() || (key[0] >= '0' && key[0] <= '9')) return false;
  for (char c : key) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Walks the text once, from front to back. Wherever pos_ passes a line break, line_ must go up by
// one, or the errors name the wrong line.
class Parser {
 public:
  explicit Parser(std::string text) : s_(std::move(text)) {}

  std::vector<std::pair<std::string, std::string>> Parse() {
    std::vector<std::pair<std::string, std::string>> out;
    std::map<std::string, size_t, std::less<>> index;
    while (pos_ < s_.size()) {
      SkipBlanks();
      if (AtLineEnd()) {
        NextLine();
        continue;
      }
      if (s_[pos_] == '#') {
        SkipToLineEnd();
        NextLine();
        continue;
      }
      auto [key, value] = Assignment();
      // A repeated key takes the last value but keeps its first place: A=1, B=2, A=3 gives A=3,
      // B=2.
      if (auto it = index.find(key); it != index.end()) {
        out[it->second].second = std::move(value);
      } else {
        index.emplace(key, out.size());
        out.emplace_back(std::move(key), std::move(value));
      }
    }
    return out;
  }

 private:
  [[noreturn]] void Fail(std::string_view what) const {
    throw Error(ErrEnvFileSyntax, fmt::format("line {}: {}", line_, what));
  }

  // The end of the text counts as a line end, so the last line needs no line break.
  bool AtLineEnd() const { return pos_ >= s_.size() || s_[pos_] == '\n'; }
  void SkipBlanks() {
    while (pos_ < s_.size() && IsBlank(s_[pos_])) ++pos_;
  }
  void SkipToLineEnd() {
    while (!AtLineEnd()) ++pos_;
  }
  void NextLine() {
    if (pos_ < s_.size()) {
      ++pos_;
      ++line_;
    }
  }

  std::pair<std::string, std::string> Assignment() {
    const size_t start_line = line_;
    // Only the key and its = have to be on this line; a quoted value may run over several.
    size_t eol = s_.find('\n', pos_);
    if (eol == std::string::npos) eol = s_.size();
    std::string_view rest(s_.data() + pos_, eol - pos_);

    const size_t eq = rest.find('=');
    if (eq == std::string_view::npos) Fail("expected KEY=value");
    std::string_view key = platform::TrimSpace(rest.substr(0, eq));
    // "export A=1" names A, while "exported=1" and "export=1" keep their names, since no blank
    // follows the sixth letter.
    if (key.starts_with("export") && key.size() > 6 && IsBlank(key[6])) {
      key = platform::TrimSpace(key.substr(6));
    }
    if (!ValidKey(key)) Fail(fmt::format("invalid variable name {}", platform::Quote(key)));
    std::string name(key);

    pos_ += eq + 1;
    SkipBlanks();
    std::string value;
    if (pos_ < s_.size() && (s_[pos_] == '\'' || s_[pos_] == '"')) {
      value = Quoted(s_[pos_], start_line);
      // After the closing quote: white space and an optional comment only.
      SkipBlanks();
      if (!AtLineEnd() && s_[pos_] != '#') Fail("unexpected text after the closing quote");
      SkipToLineEnd();
    } else {
      value = Unquoted();
    }
    NextLine();
    return {std::move(name), std::move(value)};
  }

  // A quoted value; pos_ is at the opening quote.
  std::string Quoted(char quote, size_t start_line) {
    std::string value;
    ++pos_;
    while (true) {
      if (pos_ >= s_.size()) {
        // The search has run to the end of the text; the error should name the line where the
        // value began.
        line_ = start_line;
        Fail("unterminated quoted value");
      }
      const char c = s_[pos_++];
      if (c == quote) return value;
      if (c == '\n') ++line_;
      // Escapes work in double quotes only; in single quotes a backslash is plain text.
      if (quote == '"' && c == '\\' && pos_ < s_.size()) {
        const char e = s_[pos_++];
        switch (e) {
          case 'n':
            value.push_back('\n');
            break;
          case 'r':
            value.push_back('\r');
            break;
          case 't':
            value.push_back('\t');
            break;
          case '\\':
          case '"':
          case '$':
            value.push_back(e);
            break;
          default:
            // An unknown escape keeps its backslash, so \d stays two characters. A line break
            // taken here has bypassed the count above.
            if (e == '\n') ++line_;
            value.push_back('\\');
            value.push_back(e);
        }
        continue;
      }
      value.push_back(c);
    }
  }

  // An unquoted value: to the end of the line or to " #", trimmed.
  std::string Unquoted() {
    const size_t start = pos_;
    while (!AtLineEnd()) {
      // "a#b" stays whole and "a #b" gives "a". Looking back one character also makes "A= #x"
      // empty, although the blank was already skipped.
      if (s_[pos_] == '#' && pos_ > 0 && IsBlank(s_[pos_ - 1])) break;
      ++pos_;
    }
    std::string value(platform::TrimSpace(std::string_view(s_).substr(start, pos_ - start)));
    SkipToLineEnd();
    return value;
  }

  std::string s_;
  size_t pos_ = 0;
  size_t line_ = 1;
};

}  // namespace

std::vector<std::pair<std::string, std::string>> ParseEnvFile(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::string normalized;
  normalized.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Only the CR of a CRLF pair is dropped; a lone one stays.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    // Environment values are C strings and would end at a NUL byte.
    if (text[i] == '\0') {
      const auto line = 1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(i), '\n');
      throw Error(ErrEnvFileSyntax, fmt::format("line {}: contains a NUL byte", line));
    }
    normalized.push_back(text[i]);
  }
  return Parser(std::move(normalized)).Parse();
}

EnvSetter ProcessEnvironmentSetter() {
  return [](const std::string& key, const std::string& value) { ::setenv(key.c_str(), value.c_str(), 1); };
}

void LoadEnvFile(const std::filesystem::path& file, const EnvLookup& lookup, const EnvSetter& set) {
  std::error_code ec;
  std::ifstream in;
  if (std::filesystem::is_regular_file(file, ec)) in.open(file, std::ios::binary);
  if (!in.is_open()) throw Error(ErrEnvFileUnreadable, fmt::format("open {}: cannot read the file", file.string()));
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) throw Error(ErrEnvFileUnreadable, fmt::format("read {}: cannot read the file", file.string()));
  std::vector<std::pair<std::string, std::string>> vars;
  try {
    vars = ParseEnvFile(text);
  } catch (const Error& e) {
    throw e.Wrap(file.string());
  }
  for (const auto& [key, value] : vars) {
    // A variable set to the empty string counts as set, so the file does not replace it.
    if (!lookup(key)) set(key, value);
  }
}

std::optional<std::filesystem::path> LoadDotEnv(const std::filesystem::path& dir, const EnvLookup& lookup,
                                                const EnvSetter& set) {
  // The first file that loads ends the search; the two are not merged.
  for (const auto& file : {dir / ".env", dir / ".." / ".env"}) {
    try {
      LoadEnvFile(file, lookup, set);
      return file;
    } catch (const Error&) {
      // A missing or broken file leaves the environment as it is.
    }
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> LoadDotEnv() {
  return LoadDotEnv(".", ProcessEnvironment(), ProcessEnvironmentSetter());
}

}  // namespace zorv::config
