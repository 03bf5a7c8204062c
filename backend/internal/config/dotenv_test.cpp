/*
 * Checks the environment-file parser alone and then the loader over real files. The parser tests
 * are tables: one pairs input text with the exact list of keys and values, the other pairs
 * malformed text with the exact error message. The loader tests write files into a temporary
 * directory tree and let a map stand in for the process environment through the lookup and set
 * callbacks, so loading changes no real variable. A test fills the map and the files, calls Run,
 * then checks the returned path and the map.
 */
#include "internal/config/dotenv.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace zorv::config {
namespace {

namespace fs = std::filesystem;
using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(ParseEnvFile, ReadsLinesQuotesAndComments) {
  struct Case {
    std::string in;
    Pairs want;
  };
  // A hash opens a comment only after white space: B=pass#word and C=#leading keep theirs, while
  // BLANK, with three spaces before the hash, comes out empty.
  const Case cases[] = {
      {"", {}},
      {"\n  \n# comment\n   # indented comment\n", {}},
      {"A=1\nB = two words \n", {{"A", "1"}, {"B", "two words"}}},
      {"export PORT=9000", {{"PORT", "9000"}}},
      {"export\tX=1\nexport=2", {{"X", "1"}, {"export", "2"}}},
      {"EMPTY=\nBLANK=   # only a comment", {{"EMPTY", ""}, {"BLANK", ""}}},
      {"A=value # note\nB=pass#word\nC=#leading", {{"A", "value"}, {"B", "pass#word"}, {"C", "#leading"}}},
      {"URL=postgres://u:p@h/db?sslmode=disable", {{"URL", "postgres://u:p@h/db?sslmode=disable"}}},
      {"S='lit $HOME \\n # not a comment'  # comment", {{"S", "lit $HOME \\n # not a comment"}}},
      {R"(D="a\nb\t\"q\" \\ \$x C:\path")", {{"D", "a\nb\t\"q\" \\ $x C:\\path"}}},
      {"D=\"it's\"\nS='say \"hi\"'", {{"D", "it's"}, {"S", "say \"hi\""}}},
      {"M=\"line one\nline two\"\nN=3", {{"M", "line one\nline two"}, {"N", "3"}}},
      {"A=1\r\nB='x'\r\n", {{"A", "1"}, {"B", "x"}}},
      {"\xEF\xBB\xBFKEY=v", {{"KEY", "v"}}},
      {"A=1\nB=2\nA=3", {{"A", "3"}, {"B", "2"}}},
      {"my.key_2=x", {{"my.key_2", "x"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseEnvFile(c.in), c.want) << c.in;
}

TEST(ParseEnvFile, RefusesMalformedLines) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"A=1\nJUSTAKEY\n", "line 2: expected KEY=value"},
      {"1ABC=x", "line 1: invalid variable name \"1ABC\""},
      {"MY KEY=x", "line 1: invalid variable name \"MY KEY\""},
      {"=x", "line 1: invalid variable name \"\""},
      {"A=1\nB=\"open\nstill open", "line 2: unterminated quoted value"},
      {"A='x' y", "line 1: unexpected text after the closing quote"},
      {"A=\"x\"\nB=\"y\"z", "line 2: unexpected text after the closing quote"},
      {std::string("A=1\nB=x\0y", 9), "line 2: contains a NUL byte"},
  };
  for (const auto& c : cases) {
    try {
      ParseEnvFile(c.in);
      ADD_FAILURE() << "accepted " << c.in;
    } catch (const platform::Error& e) {
      EXPECT_TRUE(e.Is(ErrEnvFileSyntax));
      EXPECT_EQ(e.Message(), c.want);
    }
  }
}

// A fresh directory tree "<tmp>/outer/work" with a fake environment.
class LoadDotEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zorv-dotenv-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable buffer, and tmpl holds the real
    // directory name afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    work_ = root_ / "work";
    fs::create_directories(work_);
  }
  void TearDown() override { fs::remove_all(root_); }

  static void Write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

  std::optional<fs::path> Run() {
    // A variable that is set but empty returns an empty string, not nullopt, so the loader counts
    // it as present.
    auto lookup = [this](const std::string& k) -> std::optional<std::string> {
      auto it = env_.find(k);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    auto set = [this](const std::string& k, const std::string& v) { env_[k] = v; };
    return LoadDotEnv(work_, lookup, set);
  }

  fs::path root_, work_;
  std::map<std::string, std::string> env_;
};

TEST_F(LoadDotEnvTest, TheEnvironmentWinsOverTheFile) {
  env_ = {{"PORT", "7000"}, {"EMPTY", ""}};
  Write(work_ / ".env", "PORT=9000\nEMPTY=filled\nAPP_MODE=desktop\n");
  EXPECT_EQ(Run(), work_ / ".env");
  EXPECT_EQ(env_, (std::map<std::string, std::string>{{"PORT", "7000"}, {"EMPTY", ""}, {"APP_MODE", "desktop"}}));
}

TEST_F(LoadDotEnvTest, ParentFileOnlyWhenTheOwnOneFails) {
  Write(root_ / ".env", "FROM=parent\n");
  // Paths compare element by element without resolving "..", so the expected path is spelled the
  // way the loader builds it, not as root_/.env.
  EXPECT_EQ(Run(), work_ / ".." / ".env");  // no ./.env
  EXPECT_EQ(env_["FROM"], "parent");

  env_.clear();
  Write(work_ / ".env", "FROM=own\n");
  EXPECT_EQ(Run(), work_ / ".env");
  EXPECT_EQ(env_, (std::map<std::string, std::string>{{"FROM", "own"}}));

  env_.clear();
  Write(work_ / ".env", "GOOD=1\nbroken line\n");  // malformed: nothing of it is set
  EXPECT_EQ(Run(), work_ / ".." / ".env");
  EXPECT_EQ(env_, (std::map<std::string, std::string>{{"FROM", "parent"}}));
}

TEST_F(LoadDotEnvTest, NoFileIsNoError) {
  env_ = {{"KEEP", "1"}};
  EXPECT_EQ(Run(), std::nullopt);
  fs::create_directory(work_ / ".env");  // a directory is not a file
  EXPECT_EQ(Run(), std::nullopt);
  EXPECT_EQ(env_, (std::map<std::string, std::string>{{"KEEP", "1"}}));
}

TEST_F(LoadDotEnvTest, AnEmptyFileLoads) {
  Write(work_ / ".env", "");
  Write(root_ / ".env", "FROM=parent\n");
  // An empty file counts as loaded, so the parent file is not tried; otherwise FROM would be in
  // the map.
  EXPECT_EQ(Run(), work_ / ".env");
  EXPECT_TRUE(env_.empty());
}

}  // namespace
}  // namespace zorv::config
