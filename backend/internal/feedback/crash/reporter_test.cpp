// The reporter against a crash-report server on loopback.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "db/testing/dbtest.hpp"
#include "internal/feedback/crash/report_server_testing.hpp"
#include "internal/feedback/crash/reporter.hpp"
#include "internal/feedback/crash/trace.hpp"
#include "internal/platform/core/wait_testing.hpp"

namespace zorv::tracesite {
// The fatal-trace test uses this function as the place of a crash. noinline and the empty asm keep
// it a real function with an address of its own, so a lookup by address can give its name.
[[gnu::noinline]] void FatalSite() { asm volatile(""); }
}  // namespace zorv::tracesite

namespace zorv::feedback::crash {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using platform::testing::WaitUntil;
using testing::ReportServer;

const Env kServerEnv{"1.0.3", "server", "5b0c1a52-8f0e-4f43-9b0e-2a6f9c1d7e11"};

// A clock the test moves.
struct TestClock {
  // The clock may be read on the loop's thread while the test thread moves it, so both go through
  // this lock.
  std::mutex mu;
  // A fixed start: time moves only by Advance, so a slow run cannot slide out of the hourly window
  // by itself.
  platform::Timestamp now = platform::Timestamp::FromUnixSeconds(1'700'000'000);
  platform::Timestamp operator()() {
    std::lock_guard lock(mu);
    return now;
  }
  void Advance(std::chrono::microseconds d) {
    std::lock_guard lock(mu);
    now = now + d;
  }
};

// A reporter with its loop running until the fixture ends.
class ReporterTest : public ::testing::Test {
 protected:
  // The default of one hour keeps the periodic flush out of a test and leaves just the flush at
  // the loop's start.
  void Start(std::string queue_dir, std::chrono::nanoseconds retry_every = std::chrono::hours(1),
             Reporter::Keep keep = {}) {
    reporter_ = std::make_unique<Reporter>(server_.DSN(), kServerEnv, std::move(queue_dir), std::move(keep),
                                           [this] { return clock_(); });
    reporter_->SetEnabled(true);
    RunLoop(retry_every);
  }
  // The previous loop must be stopped first: its lambda reads loop_ctx_ by reference, and
  // assigning over a future from std::async waits for its task, which could no longer be cancelled
  // through the replaced context.
  void RunLoop(std::chrono::nanoseconds retry_every) {
    loop_ctx_ = platform::Context::Background().WithCancel();
    loop_ = std::async(std::launch::async, [this, retry_every] { reporter_->Run(loop_ctx_, retry_every); });
  }
  // Cancels, then waits for Run to return; get() also rethrows what Run threw. It leaves the
  // future invalid, so TearDown can call this again after a test has done so.
  void StopLoop() {
    loop_ctx_.Cancel();
    if (loop_.valid()) loop_.get();
  }
  void TearDown() override { StopLoop(); }

  // Passes no request and no stack. With the default message, failures differ by type alone, which
  // is what makes E1 and E2 separate occurrences.
  void Fail(const std::string& type, const std::string& message = "failed") {
    reporter_->OnInternalError(nullptr, platform::Error::Plain(message, type), std::nullopt);
  }
  // at() throws on a missing field, so a malformed event fails the test instead of giving an empty
  // type.
  static std::string TypeOf(const std::string& event) {
    return std::string(json::parse(event).at("exception").at("values").at(0).at("type").as_string());
  }
  static std::vector<std::string> Queued(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // Directory iteration has no fixed order.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Declaration order matters: members are destroyed from last to first, so the loop's future goes
  // before the reporter, and the reporter before the clock its lambda reads.
  ReportServer server_;
  TestClock clock_;
  std::unique_ptr<Reporter> reporter_;
  platform::Context loop_ctx_ = platform::Context::Background().WithCancel();
  std::future<void> loop_;
};

TEST_F(ReporterTest, FirstOccurrencesOnlyAndTenAnHour) {
  // Built by hand, not with Start, so that one failure can be raised before SetEnabled(true).
  reporter_ = std::make_unique<Reporter>(server_.DSN(), kServerEnv, "", nullptr, [this] { return clock_(); });
  Fail("E1");  // while off: not counted at all
  reporter_->SetEnabled(true);
  RunLoop(std::chrono::hours(1));
  // All eleven fall at the same clock time: E1 to E10 use up the hour's ten and E11 is turned
  // away. The E1 after them is a repeat.
  for (int i = 1; i <= 11; ++i) Fail("E" + std::to_string(i));
  Fail("E1");
  ASSERT_TRUE(WaitUntil([&] { return server_.Count() >= 10; }));
  // Two hours put the ten earlier reports outside the window, so there is room again for E12.
  clock_.Advance(std::chrono::hours(2));
  Fail("E11");  // its first occurrence fell beyond the limit: never reported in this process
  Fail("E12");
  ASSERT_TRUE(WaitUntil([&] { return server_.Count() >= 11; }));
  StopLoop();
  std::vector<std::string> types;
  for (const std::string& e : server_.AcceptedEvents()) types.push_back(TypeOf(e));
  std::vector<std::string> want;
  for (int i = 1; i <= 10; ++i) want.push_back("E" + std::to_string(i));
  want.push_back("E12");
  // The waits above use >=, so a surplus event, such as a second E1 or a late E11, shows up in
  // this exact comparison.
  EXPECT_EQ(types, want);
  // The post itself: the envelope address and content type.
  auto first = server_.All().front();
  EXPECT_EQ(first.target, "/api/42/envelope/?sentry_key=0123456789abcdef&sentry_version=7");
  EXPECT_EQ(first.headers.Find("Content-Type").value_or(""), "application/x-sentry-envelope");
  EXPECT_FALSE(first.headers.Has("Cookie"));
}

TEST_F(ReporterTest, ARefusingServerLeavesTheNewestTwentyOnDiskUntilAFlush) {
  dbtest::TempDir dir;
  const std::string queue = PrepareQueueDir((dir.Path() / "crash.trace").string());
  ASSERT_EQ(queue, (dir.Path() / "crash-queue").string());
  server_.Answer(503);
  Start(queue);
  // Moving the clock after E10 and E20 gives batches of 10, 10 and 5, none above the hourly limit.
  // The 25 events also fit the 32 work slots, so the loop has room for them all.
  for (int i = 1; i <= 25; ++i) {
    Fail("E" + std::to_string(i));
    if (i % 10 == 0) clock_.Advance(std::chrono::hours(1));  // past the hourly limit
  }
  // The folder already holds 20 files when the 25th post is counted, perhaps before that event is
  // on disk. StopLoop joins the loop, so the listing below sees a folder at rest.
  ASSERT_TRUE(WaitUntil([&] { return server_.Count() >= 25 && Queued(queue).size() == 20; }));
  StopLoop();
  std::vector<std::string> files = Queued(queue);
  ASSERT_EQ(files.size(), 20u);
  for (const std::string& f : files) {
    struct stat st{};
    ASSERT_EQ(stat((fs::path(queue) / f).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }

  // Still refused at the loop's start; accepted later, a flush sends them oldest first.
  RunLoop(std::chrono::milliseconds(20));
  // The new loop may have posted already; one more post after this count shows a flush being
  // refused before the answer changes to 200.
  const size_t refused = server_.Count();
  ASSERT_TRUE(WaitUntil([&] { return server_.Count() > refused; }));
  server_.Answer(200);
  ASSERT_TRUE(WaitUntil([&] { return server_.AcceptedEvents().size() >= 20; }));
  StopLoop();
  std::vector<std::string> types;
  for (const std::string& e : server_.AcceptedEvents()) types.push_back(TypeOf(e));
  std::vector<std::string> want;
  // Of 25 events the newest 20 stay, so E1 to E5 are gone and the flush delivers E6 to E25.
  for (int i = 6; i <= 25; ++i) want.push_back("E" + std::to_string(i));
  EXPECT_EQ(types, want);
  EXPECT_TRUE(Queued(queue).empty());
}

TEST_F(ReporterTest, MessagesAreScrubbedAndEachSentEventIsKept) {
  // The Keep callback runs on the loop's thread, so `kept` needs a lock until the loop has been
  // joined.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> kept;
  dbtest::TempDir dir;
  const std::string queue = PrepareQueueDir((dir.Path() / "crash.trace").string());
  Start(queue, std::chrono::hours(1),
        [&](const platform::Context&, const std::string& id, const std::string& body) {
          std::lock_guard lock(mu);
          kept.emplace_back(id, body);
          throw platform::Error::Plain("database is gone");  // logged, and the event is not queued again
        });
  const std::string secret_token = "Zq9xK2mP7vL4nR8sT1wY5bC3dF6gH0jA";
  // Five items to replace: address, amount, account, token and path. They match the five
  // placeholders and the removed count of 5 below.
  Fail("LeakError", "ann@example.org paid $1,234.56 from acct 123456789 with token " + secret_token +
                        " reading /home/ann/statements/may.pdf");
  ASSERT_TRUE(WaitUntil([&] { return !server_.AcceptedEvents().empty(); }));
  // A second wait, because the copy is kept after the send: an accepted event does not yet mean
  // that Keep has run.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    return !kept.empty();
  }));
  StopLoop();
  const std::string event = server_.AcceptedEvents().front();
  json::value v = json::parse(event);
  EXPECT_EQ(v.at("exception").at("values").at(0).at("value").as_string(),
            "[email] paid [amount] from acct [account] with token [token] reading [path]");
  EXPECT_EQ(v.at("contexts").at("scrub").at("removed").as_int64(), 5);
  for (const std::string& secret : {std::string("ann@example.org"), secret_token, std::string("123456789"),
                                    std::string("/home/ann")}) {
    // Searches the whole posted body, so a secret copied into a field other than the message would
    // be found too.
    EXPECT_EQ(server_.All().front().body.find(secret), std::string::npos) << secret;
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].first, std::string(v.at("event_id").as_string()));
  EXPECT_EQ(kept[0].second, event);
  EXPECT_TRUE(Queued(queue).empty());
}

TEST_F(ReporterTest, AFatalTraceIsSentOnceWithItsFramesAndEmptied) {
  dbtest::TempDir dir;
  const fs::path trace = dir.Path() / "crash.trace";
  const std::string queue = PrepareQueueDir(trace.string());
  auto write_trace = [&](const std::string& build) {
    std::ostringstream raw;
    // Writes a raw trace as an offset from the load base. The 1 added makes it look like a return
    // address; resolve() takes 1 off again and lands on the function's first byte.
    raw << "fatal error: SIGSEGV: segmentation violation\nbuild " << build << "\nthread 77 [running]:\n@ +0x"
        << std::hex << (reinterpret_cast<uintptr_t>(&tracesite::FatalSite) + 1 - ProgramBase()) << "\n\n";
    // The temporary stream truncates the old trace and closes at the end of the statement, so the
    // text is complete before ReportFatal reads it.
    std::ofstream(trace) << raw.str();
  };
  // No loop runs here: ReportFatal sends on the calling thread, so the results can be checked at
  // once without waiting.
  reporter_ = std::make_unique<Reporter>(server_.DSN(), kServerEnv, queue, nullptr, [this] { return clock_(); });
  reporter_->SetEnabled(true);

  write_trace(BuildID());
  reporter_->ReportFatal(platform::Context::Background(), trace.string(), true);
  EXPECT_EQ(fs::file_size(trace), 0u);
  ASSERT_EQ(server_.AcceptedEvents().size(), 1u);
  json::value v = json::parse(server_.AcceptedEvents()[0]);
  EXPECT_EQ(v.at("level").as_string(), "fatal");
  const auto& ex = v.at("exception").at("values").at(0);
  EXPECT_EQ(ex.at("type").as_string(), "SIGSEGV: segmentation violation");
  ASSERT_TRUE(ex.at("stacktrace").at("frames").is_array()) << server_.AcceptedEvents()[0];
  // Frames are stored outermost first, so the crash site is the last one.
  EXPECT_EQ(ex.at("stacktrace").at("frames").as_array().back().at("function").as_string(), "FatalSite");

  // Another build: the event still goes, without frames.
  write_trace("0000");
  reporter_->ReportFatal(platform::Context::Background(), trace.string(), true);
  ASSERT_EQ(server_.AcceptedEvents().size(), 2u);
  EXPECT_TRUE(json::parse(server_.AcceptedEvents()[1]).at("exception").at("values").at(0).at("stacktrace").at(
      "frames").is_null());

  // Not allowed: emptied, nothing sent or queued.
  write_trace(BuildID());
  reporter_->ReportFatal(platform::Context::Background(), trace.string(), false);
  EXPECT_EQ(fs::file_size(trace), 0u);
  EXPECT_EQ(server_.Count(), 2u);

  // A server that refuses: the event waits in the disk queue.
  server_.Answer(500);
  write_trace(BuildID());
  reporter_->ReportFatal(platform::Context::Background(), trace.string(), true);
  EXPECT_EQ(fs::file_size(trace), 0u);
  EXPECT_EQ(Queued(queue).size(), 1u);
}

TEST(QueueDir, PlantedFoldersAndLinksAreRefused) {
  dbtest::TempDir dir;
  fs::create_directory(dir.Path() / "loose");
  fs::create_directory(dir.Path() / "loose" / "crash-queue");
  // Set explicitly, since the mode given at creation is reduced by the umask.
  fs::permissions(dir.Path() / "loose" / "crash-queue", fs::perms(0777));
  EXPECT_EQ(PrepareQueueDir((dir.Path() / "loose" / "t.trace").string()), "");

  fs::create_directory(dir.Path() / "linked");
  fs::create_directory(dir.Path() / "target");
  // The target itself is private and owned by this user, so the link is the one reason left to
  // refuse it.
  fs::permissions(dir.Path() / "target", fs::perms(0700));
  fs::create_directory_symlink(dir.Path() / "target", dir.Path() / "linked" / "crash-queue");
  EXPECT_EQ(PrepareQueueDir((dir.Path() / "linked" / "t.trace").string()), "");

  // "fresh" does not exist yet, so the missing parent folder has to be made as well.
  const std::string made = PrepareQueueDir((dir.Path() / "fresh" / "t.trace").string());
  ASSERT_FALSE(made.empty());
  EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all);
}

}  // namespace
}  // namespace zorv::feedback::crash
