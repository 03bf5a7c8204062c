/*
 * Runs Scrub and RouteTemplate over cases read from vectors.json, which the two table tests load
 * through LoadVectors, and adds one case of raw bytes written in the code. The environment
 * variable ZORV_SOURCE_DIR has to name the source root for the file to be found.
 */
#include "internal/feedback/scrub/scrub.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace zorv::feedback::scrub {
namespace {

namespace json = boost::json;

// The vectors are shared with the browser's copy of the rules.
json::object LoadVectors() {
  const char* root = std::getenv("ZORV_SOURCE_DIR");
  EXPECT_NE(root, nullptr) << "ZORV_SOURCE_DIR is not set";
  // EXPECT_NE lets the function go on, so a null root must be replaced before it reaches
  // std::string.
  std::ifstream in(std::string(root ? root : ".") + "/backend/internal/feedback/scrub/testdata/vectors.json");
  EXPECT_TRUE(in.good());
  std::stringstream ss;
  ss << in.rdbuf();
  return json::parse(ss.str()).as_object();
}

TEST(Scrub, Vectors) {
  const json::object v = LoadVectors();
  const json::array& cases = v.at("cases").as_array();
  // An empty list would let the loop pass without checking anything.
  ASSERT_FALSE(cases.empty());
  for (const json::value& c : cases) {
    const json::object& o = c.as_object();
    const std::string name(o.at("name").as_string());
    const Result r = Scrub(std::string_view(o.at("input").as_string()));
    EXPECT_EQ(r.Text, std::string_view(o.at("want").as_string())) << name;
    std::map<std::string, int> removed;
    for (const auto& [k, n] : o.at("removed").as_object()) removed[std::string(k)] = static_cast<int>(n.as_int64());
    // The maps are compared whole, so a kind removed but not listed fails too.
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

// Bytes that are not valid UTF-8 pass through untouched around the markers.
TEST(Scrub, InvalidUtf8KeptAroundMarkers) {
  const std::string in = "\xff\xfe mail a@b.io \xc3";
  // The closing \xc3 opens a two-byte sequence that the text cuts short.
  EXPECT_EQ(Scrub(in).Text, "\xff\xfe mail [email] \xc3");
}

}  // namespace
}  // namespace zorv::feedback::scrub
