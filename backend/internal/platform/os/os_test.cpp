#include "internal/platform/os/os.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "internal/platform/core/error.hpp"

namespace zorv::platform::os {
namespace {

namespace fs = std::filesystem;

class OSLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("zorv-os-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }
  static unsigned Mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  }
  static std::vector<std::string> Names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  PrivateFile File(const fs::path& p) {
    return {p.string(), ".f-", ".tmp", true, [](WriteStep s) { return "step " + std::to_string(int(s)); }};
  }
  fs::path root_;
};

TEST_F(OSLayer, WritesAPrivateFileInAPrivateDirectoryAndReplacesIt) {
  const fs::path file = root_ / "a" / "b" / "f.json";
  WritePrivateFile(File(file), "one");
  WritePrivateFile(File(file), "two");
  EXPECT_EQ(ReadFile(file.string()).value(), "two");
  EXPECT_EQ(Mode(file), 0600u);
  EXPECT_EQ(Mode(root_ / "a"), 0700u);
  EXPECT_EQ(Mode(root_ / "a" / "b"), 0700u);
  EXPECT_EQ(Names(root_ / "a" / "b"), std::vector<std::string>{"f.json"});
}

TEST_F(OSLayer, AFailedReplaceNamesItsStepAndLeavesNoTemporaryFile) {
  const fs::path file = root_ / "f.json";
  fs::create_directories(file / "inside");  // a non-empty directory cannot be renamed over
  try {
    WritePrivateFile(File(file), "x");
    ADD_FAILURE() << "replaced a directory";
  } catch (const Error& e) {
    EXPECT_EQ(e.Message().rfind("step " + std::to_string(int(WriteStep::Rename)) + ": ", 0), 0u) << e.Message();
  }
  EXPECT_EQ(Names(root_), std::vector<std::string>{"f.json"});
}

TEST_F(OSLayer, ReadFileTellsAMissingFileFromAnUnreadableOne) {
  fs::create_directories(root_);
  EXPECT_FALSE(ReadFile((root_ / "none").string()).has_value());
  EXPECT_THROW(ReadFile(root_.string()), Error);  // a directory reads as a failure, not as missing
}

TEST_F(OSLayer, ListsTheLoopbackInterfaceAndAHostName) {
  auto all = Interfaces();
  auto lo = std::find_if(all.begin(), all.end(), [](const Interface& i) { return i.loopback; });
  ASSERT_NE(lo, all.end());
  EXPECT_TRUE(lo->up);
  EXPECT_NE(std::find(lo->ipv4.begin(), lo->ipv4.end(), "127.0.0.1"), lo->ipv4.end());
  EXPECT_FALSE(HostName().empty());
}

}  // namespace
}  // namespace zorv::platform::os
