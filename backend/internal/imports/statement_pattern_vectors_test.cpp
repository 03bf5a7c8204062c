// The patterns the web interface builds for PDF formats, read by RE2 as the
// server reads them: every match of each vector (the browser's tests replay
// the same file with the browser's engine), and rows printed over several
// lines joined as the server joins them before matching.

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "internal/imports/pdf/profile.hpp"

namespace zorv::imports {
namespace {

namespace json = boost::json;

json::object LoadVectors() {
  const char* root = std::getenv("ZORV_SOURCE_DIR");
  EXPECT_NE(root, nullptr) << "ZORV_SOURCE_DIR is not set";
  std::ifstream in(std::string(root ? root : ".") + "/backend/internal/imports/testdata/statement_pattern_vectors.json");
  EXPECT_TRUE(in.good());
  std::stringstream ss;
  ss << in.rdbuf();
  return json::parse(ss.str()).as_object();
}

// The UTF-16 offset of a byte offset into UTF-8 text: the browser counts
// positions in UTF-16 code units.
int64_t Utf16Offset(std::string_view text, size_t bytes) {
  int64_t units = 0;
  for (size_t i = 0; i < bytes; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) == 0x80) continue;
    units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

size_t CharWidth(std::string_view text, size_t at) {
  const auto c = static_cast<unsigned char>(text[at]);
  return c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
}

using Span = std::optional<std::pair<int64_t, int64_t>>;

// Every match from the start: the next search begins at a match's end, one
// character further after an empty match.
std::vector<std::vector<Span>> AllMatches(const RE2& re, std::string_view text) {
  const int groups = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> m(static_cast<size_t>(groups));
  std::vector<std::vector<Span>> out;
  size_t pos = 0;
  while (pos <= text.size() && re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED, m.data(), groups)) {
    std::vector<Span> spans;
    for (const auto& g : m) {
      if (g.data() == nullptr) {
        spans.emplace_back(std::nullopt);
        continue;
      }
      const auto start = static_cast<size_t>(g.data() - text.data());
      spans.emplace_back(std::make_pair(Utf16Offset(text, start), Utf16Offset(text, start + g.size())));
    }
    out.push_back(std::move(spans));
    const auto end = static_cast<size_t>(m[0].data() - text.data()) + m[0].size();
    pos = m[0].empty() ? end + (end < text.size() ? CharWidth(text, end) : 1) : end;
  }
  return out;
}

std::vector<std::vector<Span>> Expected(const json::array& matches) {
  std::vector<std::vector<Span>> out;
  for (const auto& match : matches) {
    std::vector<Span> spans;
    for (const auto& g : match.as_array()) {
      if (g.is_null()) {
        spans.emplace_back(std::nullopt);
      } else {
        const auto& pair = g.as_array();
        spans.emplace_back(std::make_pair(pair.at(0).as_int64(), pair.at(1).as_int64()));
      }
    }
    out.push_back(std::move(spans));
  }
  return out;
}

TEST(StatementPatternVectors, MatchAsTheBrowserCounts) {
  const json::object v = LoadVectors();
  const json::array& cases = v.at("matches").as_array();
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const json::object& o = c.as_object();
    const std::string name(o.at("name").as_string());
    // As a profile pattern; the browser's multi-line searches stand for (?m).
    const std::string pattern = (o.at("multiline").as_bool() ? "(?m)" : "") + std::string(o.at("pattern").as_string());
    const auto re = compileProfilePattern(pattern);
    ASSERT_TRUE(re->ok()) << name << ": " << re->error();
    const std::string text(o.at("text").as_string());
    EXPECT_EQ(AllMatches(*re, text), Expected(o.at("matches").as_array())) << name;
  }
}

TEST(StatementPatternVectors, RowsJoinAsTheBrowserJoins) {
  const json::object v = LoadVectors();
  const json::array& cases = v.at("joins").as_array();
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const json::object& o = c.as_object();
    readWork work;
    EXPECT_EQ(joinWrappedRows(work, std::string(o.at("text").as_string()), o.at("rowLineCount").as_int64()),
              std::string_view(o.at("joined").as_string()))
        << o.at("name").as_string();
  }
}

}  // namespace
}  // namespace zorv::imports
