/*
 * Checks that the JSON scanner finds the same pieces of a text whether it lies in memory or
 * arrives through a TextSpan in small windows. A sample is first accepted by StartsWellFormed,
 * then NextValue isolates its top value, and the member and element walks split that into pieces
 * compared as text. The windowed tests read through a source that returns at most three bytes a
 * call, so state has to survive from one window to the next. The last test cuts one document at
 * successive bytes and checks which objects and arrays CutShort reports as open, and that broken
 * texts give nothing.
 */
#include "internal/platform/values/json_scan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace zorv::platform::json {
namespace {

TEST(JSONScanTest, WalksMembersAndElementsInPlace) {
  // Brackets and braces inside strings must not change the nesting depth, the escaped quote must
  // not end its key, and in "q\\" the second backslash is itself escaped, so the next quote does
  // close the string.
  const std::string text =
      R"( {"a" : [1, "x]", {"b":"}"}, [ ] ] , "k\"ey":null,"n":-1.5e3,"s":"q\\","o":{"d":{"e":[]}}} trailing)";
  ASSERT_TRUE(StartsWellFormed(text));
  std::size_t end = 0;
  const std::string_view top = NextValue(text, end);
  EXPECT_EQ(text.substr(end), " trailing");
  EXPECT_FALSE(OnlyBlanksFrom(text, end));
  std::vector<std::pair<std::string, std::string>> members;
  // Only the key goes through KeyText, which turns k\"ey into k"ey; values keep their quotes and
  // escapes as written.
  ForEachMember(top, [&](std::string_view k, std::string_view v) { members.emplace_back(KeyText(k), v); });
  EXPECT_EQ(members, (std::vector<std::pair<std::string, std::string>>{{"a", R"([1, "x]", {"b":"}"}, [ ] ])"},
                                                                     {"k\"ey", "null"},
                                                                     {"n", "-1.5e3"},
                                                                     {"s", R"("q\\")"},
                                                                     {"o", R"({"d":{"e":[]}})"}}));
  std::vector<std::string> elements;
  ForEachElement(members[0].second, [&](std::string_view e) { elements.emplace_back(e); });
  EXPECT_EQ(elements, (std::vector<std::string>{"1", R"("x]")", R"({"b":"}"})", "[ ]"}));
  elements.clear();
  // An empty array or object ends at its closing bracket before the callback is ever called.
  ForEachElement("[]", [&](std::string_view e) { elements.emplace_back(e); });
  EXPECT_TRUE(elements.empty());
  ForEachMember("{}", [&](std::string_view, std::string_view) { ADD_FAILURE(); });
}

TEST(JSONScanTest, RefusesWhatIsNotOneWellFormedValue) {
  for (const char* bad : {"", "{", R"({"a":})", R"({"a" 1})", "[1,]", "nul", R"("open)"}) {
    EXPECT_FALSE(StartsWellFormed(bad)) << bad;
  }
  EXPECT_FALSE(StartsWellFormed(std::string(300, '[') + std::string(300, ']')));  // deeper than the decoder reads
  EXPECT_TRUE(StartsWellFormed("[1] [2]"));                                       // only the first value counts
}

// A text that gives at most three bytes a read: every window of the walk
// ends inside a token somewhere.
class trickle final : public TextSource {
 public:
  explicit trickle(std::string_view t) : t_(t) {}
  [[nodiscard]] std::uint64_t Size() const override { return t_.Size(); }
  // A short read is allowed: callers move on by the count returned, so null, for one, takes at
  // least two reads.
  std::size_t ReadAt(std::uint64_t at, char* buf, std::size_t n) const override {
    return t_.ReadAt(at, buf, std::min<std::size_t>(n, 3));
  }

 private:
  TextView t_;
};

TEST(JSONScanTest, WalksATextReadAPieceAtATimeAsOneInMemory) {
  const std::string text =
      R"( {"a" : [1, "x]", {"b":"}"}, [ ] ] , "k\"ey":null,"n":-1.5e3,"s":"q\\","o":{"d":{"e":[]}}} trailing)";
  const trickle src(text);
  const TextSpan all = TextSpan::Of(src);
  ASSERT_TRUE(StartsWellFormed(all));
  const TextSpan top = NextValue(all);
  // Span positions count from the start of the source, not of the enclosing span, so top.to can be
  // used directly with src.
  EXPECT_EQ((TextSpan{&src, top.to, all.to}.Read()), " trailing");
  EXPECT_FALSE(OnlyBlanksFrom(TextSpan{&src, top.to, all.to}));
  EXPECT_TRUE(OnlyBlanksFrom(TextSpan{&src, top.to, top.to + 1}));
  std::vector<std::pair<std::string, std::string>> members, inMemory;
  ForEachMember(top, [&](std::string_view k, const TextSpan& v) { members.emplace_back(KeyText(k), v.Read()); });
  std::size_t end = 0;
  ForEachMember(NextValue(text, end),
                [&](std::string_view k, std::string_view v) { inMemory.emplace_back(KeyText(k), v); });
  EXPECT_EQ(members, inMemory);
  // Equal lists could both be empty; the count rules that out and guards members[0] below.
  ASSERT_EQ(members.size(), 5u);
  std::vector<std::string> elements;
  const std::string list = members[0].second;
  const trickle listSrc(list);
  ForEachElement(TextSpan::Of(listSrc), [&](const TextSpan& e) { elements.push_back(e.Read()); });
  EXPECT_EQ(elements, (std::vector<std::string>{"1", R"("x]")", R"({"b":"}"})", "[ ]"}));

  // Some of these break while being fed, such as [1,]; others, such as nul, only run out and are
  // refused once the parser is told that the text has ended.
  for (const char* bad : {"", "{", R"({"a":})", R"({"a" 1})", "[1,]", "nul", R"("open)"}) {
    const trickle b(bad);
    EXPECT_FALSE(StartsWellFormed(TextSpan::Of(b))) << bad;
  }
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  EXPECT_FALSE(StartsWellFormed(TextSpan::Of(TextView(deep))));
  const TextView two("[1] [2]");
  EXPECT_TRUE(StartsWellFormed(TextSpan::Of(two)));
}

// A cut at any byte of a well-formed text is told apart from a text that
// goes wrong; the cut says what it ends inside.
TEST(JSONScanTest, TellsATextCutShortFromOneThatGoesWrong) {
  const std::string whole = R"({"app":"Zorvane","n":-12.5e1,"ok":true,"list":[{"pay\u0065e":"caf\u00e9 \"x\""},)"
                            R"("é€",null],"long":")" +
                            std::string(100, 'a') + R"(","data":"QUJD"})";
  for (std::size_t n = 1; n < whole.size(); ++n) {
    const trickle src(std::string_view(whole).substr(0, n));
    const auto cut = CutShort(TextSpan::Of(src));
    ASSERT_TRUE(cut.has_value()) << n << ": " << whole.substr(0, n);
    ASSERT_FALSE(cut->empty());
    EXPECT_TRUE(cut->front().object);
    // The brace, "app", the colon and "Zorvane" take 1 + 5 + 1 + 9 = 16 bytes, so any longer cut
    // holds that member whole.
    if (n > 16) {
      EXPECT_EQ(cut->front().strings.front(), (std::pair<std::string, std::string>{"app", "Zorvane"})) << n;
    }
  }
  const TextView all(whole);
  EXPECT_FALSE(CutShort(TextSpan::Of(all)).has_value());

  // Cuts just before the x, inside a string of the object in the list: outer object, array and
  // element are open.
  const std::string inside = whole.substr(0, whole.find("x\\\"\"}"));
  const auto cut = CutShort(TextSpan::Of(TextView(inside)));
  ASSERT_TRUE(cut.has_value());
  ASSERT_EQ(cut->size(), 3u);
  EXPECT_EQ(cut->at(1).key, "list");
  EXPECT_FALSE(cut->at(1).object);
  EXPECT_EQ(cut->at(2).key, "");
  EXPECT_TRUE(cut->at(2).strings.empty());  // the string is not whole yet
  const std::string after = whole.substr(0, whole.find("\"data\""));
  const auto last = CutShort(TextSpan::Of(TextView(after)));
  ASSERT_TRUE(last.has_value());
  ASSERT_EQ(last->size(), 1u);
  // The long string is not kept; the nested object's member went with it.
  EXPECT_EQ(last->front().strings, (std::vector<std::pair<std::string, std::string>>{{"app", "Zorvane"}}));

  // A lone 12 or an unclosed string does end early, but with no object or array open there is
  // nothing to report.
  for (const char* bad : {"", "  ", "x", "12", R"("open)", R"({"a":})", R"({"a" 1)", "[1,]", "[1,,", R"({"a":tru})",
                          "{\"a\":\"\n", "{\"a\":\"\xC3\x28"}) {
    EXPECT_FALSE(CutShort(TextSpan::Of(TextView(bad))).has_value()) << bad;
  }
  EXPECT_FALSE(CutShort(TextSpan::Of(TextView(std::string(300, '[')))).has_value());  // deeper than the decoder reads
  // The half-read key f shows up nowhere, as a key is recorded only when its value begins.
  const auto keyed = CutShort(TextSpan::Of(TextView(R"({"a":{"b":[{"c":"d","e":{"f)")));
  ASSERT_TRUE(keyed.has_value());
  std::vector<std::string> keys;
  for (const Open& o : *keyed) keys.push_back(o.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"", "a", "b", "", "e"}));
  EXPECT_EQ(keyed->at(3).strings, (std::vector<std::pair<std::string, std::string>>{{"c", "d"}}));
}

}  // namespace
}  // namespace zorv::platform::json
