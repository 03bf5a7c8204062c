#include "internal/platform/values/json_scan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace zorv::platform::json {
namespace {

TEST(JSONScanTest, WalksMembersAndElementsInPlace) {
  const std::string text =
      R"( {"a" : [1, "x]", {"b":"}"}, [ ] ] , "k\"ey":null,"n":-1.5e3,"s":"q\\","o":{"d":{"e":[]}}} trailing)";
  ASSERT_TRUE(StartsWellFormed(text));
  std::size_t end = 0;
  const std::string_view top = NextValue(text, end);
  EXPECT_EQ(text.substr(end), " trailing");
  EXPECT_FALSE(OnlyBlanksFrom(text, end));
  std::vector<std::pair<std::string, std::string>> members;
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
  EXPECT_EQ((TextSpan{&src, top.to, all.to}.Read()), " trailing");
  EXPECT_FALSE(OnlyBlanksFrom(TextSpan{&src, top.to, all.to}));
  EXPECT_TRUE(OnlyBlanksFrom(TextSpan{&src, top.to, top.to + 1}));
  std::vector<std::pair<std::string, std::string>> members, inMemory;
  ForEachMember(top, [&](std::string_view k, const TextSpan& v) { members.emplace_back(KeyText(k), v.Read()); });
  std::size_t end = 0;
  ForEachMember(NextValue(text, end),
                [&](std::string_view k, std::string_view v) { inMemory.emplace_back(KeyText(k), v); });
  EXPECT_EQ(members, inMemory);
  ASSERT_EQ(members.size(), 5u);
  std::vector<std::string> elements;
  const std::string list = members[0].second;
  const trickle listSrc(list);
  ForEachElement(TextSpan::Of(listSrc), [&](const TextSpan& e) { elements.push_back(e.Read()); });
  EXPECT_EQ(elements, (std::vector<std::string>{"1", R"("x]")", R"({"b":"}"})", "[ ]"}));

  for (const char* bad : {"", "{", R"({"a":})", R"({"a" 1})", "[1,]", "nul", R"("open)"}) {
    const trickle b(bad);
    EXPECT_FALSE(StartsWellFormed(TextSpan::Of(b))) << bad;
  }
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  EXPECT_FALSE(StartsWellFormed(TextSpan::Of(TextView(deep))));
  const TextView two("[1] [2]");
  EXPECT_TRUE(StartsWellFormed(TextSpan::Of(two)));
}

}  // namespace
}  // namespace zorv::platform::json
