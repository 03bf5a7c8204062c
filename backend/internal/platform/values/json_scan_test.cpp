#include "internal/platform/values/json_scan.hpp"

#include <gtest/gtest.h>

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
  EXPECT_TRUE(StartsWellFormed("[1] [2]"));  // only the first value counts
}

}  // namespace
}  // namespace zorv::platform::json
