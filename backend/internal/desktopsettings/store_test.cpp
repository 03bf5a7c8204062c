/*
 * Runs the settings store against real files, with one temporary directory per test that is
 * removed before and after it. The tests cover tolerant reading, the exact text and file modes of
 * a write, a change that throws, and a path that exists but cannot be read. ResolveDir is checked
 * separately and needs no files.
 */
#include "internal/desktopsettings/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/platform/log/log.hpp"

namespace zorv::desktopsettings {
namespace {

namespace fs = std::filesystem;

// SetUp only clears the directory and does not create it, so a test starts with neither file nor
// directory unless it calls Put or makes them itself.
class SettingsStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id plus test name keeps test processes that run at the same time out of each other's
    // directories.
    root_ = fs::temp_directory_path() / ("zorv-settings-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  void Put(const std::string& text) {
    fs::create_directories(root_);
    std::ofstream(root_ / "desktop-settings.json") << text;
  }
  fs::path root_;
};

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  // The empty braces are the end-of-stream iterator. A file that cannot be opened reads as an
  // empty string here.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(SettingsStore, ReadsWhatIsThereAndToleratesWhatIsNot) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    bool logged;
    std::optional<std::string> host;
  };
  const Case cases[] = {
      {"missing", std::nullopt, false, std::nullopt},
      {"not JSON", "{not json", true, std::nullopt},
      {"no version, extra keys", R"({"mail":{"host":"h","port":"25","from":"a@b","x":1},"extra":true})", false, "h"},
      {"version 0", R"({"version":0})", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so each must drop the file that the previous case's Mutate
    // wrote.
    fs::remove_all(root_);
    if (c.content) Put(*c.content);
    std::ostringstream log;
    Store store(root_.string(), platform::Logger(platform::NewTextHandler(log, platform::LogLevel::Debug)));
    File f = store.Load();
    EXPECT_EQ(f.version, 1);
    EXPECT_FALSE(f.lock);
    EXPECT_FALSE(f.unreadable);
    EXPECT_EQ(f.mail ? std::optional<std::string>(f.mail->host) : std::nullopt, c.host);
    EXPECT_EQ(log.str().find("not valid JSON") != std::string::npos, c.logged) << log.str();
    // The next change writes valid JSON with only the record's keys.
    store.Mutate([](File&) {});
    // For "{not json" this also shows that a change goes ahead and replaces the invalid text,
    // unlike the unreadable file below.
    auto written = boost::json::parse(ReadFile(root_ / "desktop-settings.json")).as_object();
    EXPECT_EQ(written.at("version"), 1);
    EXPECT_FALSE(written.contains("extra"));
  }
}

TEST_F(SettingsStore, WritesAPrivateIndentedFileAndNothingWhenTheChangeFails) {
  // "dir" does not exist yet, so the first write has to create it.
  Store store((root_ / "dir").string(), platform::DefaultLogger());
  store.Mutate([](File& f) { f.lock = Lock{"salt", "verifier"}; });
  const std::string text = ReadFile((root_ / "dir" / "desktop-settings.json"));
  // The whole text is compared, which fixes the key order, the indentation, the final newline and
  // the absence of a key for the unset mail.
  EXPECT_EQ(text,
            "{\n  \"version\": 1,\n  \"lock\": {\n    \"salt\": \"salt\",\n    \"verifier\": \"verifier\"\n  }\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "dir").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode carries beside the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((root_ / "dir" / "desktop-settings.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The record is changed before the throw, so the unchanged file shows that the change was
  // discarded.
  EXPECT_THROW(store.Mutate([](File& f) {
    f.lock.reset();
    throw platform::Error::Plain("refused");
  }),
               platform::Error);
  EXPECT_EQ(ReadFile(root_ / "dir" / "desktop-settings.json"), text);
  // A single directory entry means that no temporary file stayed behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "dir"), fs::directory_iterator()), 1);
}

TEST_F(SettingsStore, AnUnreadableFileReadsLockedAndIsNeverOverwritten) {
  // A directory in the file's place fails to read for every user, while removed permissions would
  // not stop root.
  fs::create_directories(root_ / "desktop-settings.json");  // exists, cannot be read as a file
  std::ostringstream log;
  Store store(root_.string(), platform::Logger(platform::NewTextHandler(log, platform::LogLevel::Debug)));
  EXPECT_TRUE(store.Load().unreadable);
  EXPECT_NE(log.str().find("desktop settings unreadable"), std::string::npos);
  bool ran = false;
  try {
    store.Mutate([&](File&) { ran = true; });
    ADD_FAILURE() << "changed an unreadable file";
  } catch (const platform::Error& e) {
    EXPECT_TRUE(e.Is(ErrSettingsUnreadable));
  }
  EXPECT_FALSE(ran);
  EXPECT_TRUE(fs::is_directory(root_ / "desktop-settings.json"));
}

TEST(ResolveDir, IsTheSQLiteFilesDirectoryOrDataMadeAbsolute) {
  EXPECT_EQ(ResolveDir("/var/lib/z/zorv.db"), "/var/lib/z");
  EXPECT_EQ(ResolveDir(""), (fs::current_path() / "data").lexically_normal().string());
  // A bare file name resolves to the current directory, without a trailing slash.
  EXPECT_EQ(ResolveDir("zorv.db"), fs::current_path().lexically_normal().string());
}

}  // namespace
}  // namespace zorv::desktopsettings
