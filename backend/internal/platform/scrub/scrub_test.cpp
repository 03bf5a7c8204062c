#include "internal/platform/scrub/scrub.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace zorv::platform::scrub {
namespace {

namespace json = boost::json;

// The vectors are shared with the browser's copy of the rules.
json::object LoadVectors() {
  const char* root = std::getenv("ZORV_SOURCE_DIR");
  EXPECT_NE(root, nullptr) << "ZORV_SOURCE_DIR is not set";
  std::ifstream in(std::string(root ? root : ".") + "/backend/internal/platform/scrub/testdata/vectors.json");
  EXPECT_TRUE(in.good());
  std::stringstream ss;
  ss << in.rdbuf();
  return json::parse(ss.str()).as_object();
}

TEST(Scrub, Vectors) {
  const json::object v = LoadVectors();
  const json::array& cases = v.at("cases").as_array();
  ASSERT_FALSE(cases.empty());
  for (const json::value& c : cases) {
    const json::object& o = c.as_object();
    const std::string name(o.at("name").as_string());
    const Result r = Scrub(std::string_view(o.at("input").as_string()));
    EXPECT_EQ(r.Text, std::string_view(o.at("want").as_string())) << name;
    std::map<std::string, int> removed;
    for (const auto& [k, n] : o.at("removed").as_object()) removed[std::string(k)] = static_cast<int>(n.as_int64());
    EXPECT_EQ(r.Removed, removed) << name;
    EXPECT_EQ(r.Total, o.at("total").as_int64()) << name;
  }
}

TEST(RouteTemplate, Vectors) {
  const json::object v = LoadVectors();
  const json::array& cases = v.at("routeTemplates").as_array();
  ASSERT_FALSE(cases.empty());
  for (const json::value& c : cases) {
    const json::object& o = c.as_object();
    EXPECT_EQ(RouteTemplate(std::string_view(o.at("input").as_string())), std::string_view(o.at("want").as_string()))
        << o.at("name").as_string();
  }
}

// Long runs that a backtracking engine would take ages over; written as
// [piece, times] lists so the file stays small.
std::string Expand(const json::array& pieces) {
  std::string out;
  for (const json::value& p : pieces) {
    const json::array& pair = p.as_array();
    for (int64_t i = 0; i < pair.at(1).as_int64(); ++i) out.append(pair.at(0).as_string());
  }
  return out;
}

TEST(Scrub, LongRunVectors) {
  const json::object v = LoadVectors();
  const json::array& cases = v.at("longRuns").as_array();
  ASSERT_FALSE(cases.empty());
  for (const json::value& c : cases) {
    const json::object& o = c.as_object();
    const std::string name(o.at("name").as_string());
    const Result r = Scrub(Expand(o.at("input").as_array()));
    EXPECT_EQ(r.Text, Expand(o.at("want").as_array())) << name;
    std::map<std::string, int> removed;
    for (const auto& [k, n] : o.at("removed").as_object()) removed[std::string(k)] = static_cast<int>(n.as_int64());
    EXPECT_EQ(r.Removed, removed) << name;
    EXPECT_EQ(r.Total, o.at("total").as_int64()) << name;
  }
}

// Bytes that are not valid UTF-8 pass through untouched around the markers,
// and do not cut a match short: what follows them in the same item is
// replaced too. (Browser texts are always valid, so these stay out of the
// shared vectors.)
TEST(Scrub, InvalidUtf8) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"\xff\xfe mail a@b.io \xc3", "\xff\xfe mail [email] \xc3"},
      {"dsn https://ann:p\xffw0rd@reports.example.org/1 set", "dsn [token] set"},
      {"open /home/jos\xe9/statements/may.pdf failed", "open [path] failed"},
      {"C:\\Users\\Jos\xe9\\book.zip", "[path]"},
      {"\xe9 1,234.56 \xed\xa0\x80 a@b.io\xc0\x80", "\xe9 [amount] \xed\xa0\x80 [email]\xc0\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(Scrub(c.in).Text, c.want) << c.in;
}

// Many items in one text: every one is replaced and counted, in order.
TEST(Scrub, ManyItems) {
  std::string in, want;
  for (int i = 0; i < 3000; ++i) {
    in += "paid $" + std::to_string(i) + ".50 to a" + std::to_string(i) + "@b.io; ";
    want += "paid [amount] to [email]; ";
  }
  const Result r = Scrub(in);
  EXPECT_EQ(r.Text, want);
  EXPECT_EQ(r.Total, 6000);
  EXPECT_EQ(r.Removed, (std::map<std::string, int>{{"amount", 3000}, {"email", 3000}}));
}

// The log's writer thread may still scrub a record while the process exits,
// after the exit handlers registered behind its own have run. In a fresh
// process, a handler registered before the first scrub runs after everything
// that scrub set up for itself would have been torn down.
TEST(ScrubDeathTest, ScrubsDuringExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit([] { std::_Exit(Scrub("mail to ann@example.org").Text == "mail to [email]" ? 3 : 4); });
        Scrub("the first record");
        std::exit(0);
      },
      testing::ExitedWithCode(3), "");
}

}  // namespace
}  // namespace zorv::platform::scrub
