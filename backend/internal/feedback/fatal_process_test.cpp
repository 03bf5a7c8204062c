// A fatal crash of zorvane-server as a process: it dies of the fault, and the
// next start reports the trace it left (with consent) and empties it.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <filesystem>
#include <string>

#include "cmd/api/server_process_testing.hpp"
#include "db/testing/dbtest.hpp"
#include "internal/feedback/crash/report_server_testing.hpp"
#include "internal/platform/core/wait_testing.hpp"
#include "internal/platform/http/test_client.hpp"

namespace zorv::feedback {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using api::testing::Server;
using crash::testing::ReportServer;
using platform::testing::Client;
using platform::testing::WaitUntil;

class FatalCrash : public ::testing::Test {
 protected:
  std::map<std::string, std::string> Env() {
    return {{"APP_MODE", "desktop"},
            {"PORT", std::to_string(port_)},
            {"SQLITE_PATH", (dir_.Path() / "zorv.db").string()},
            {"CRASH_OUTPUT_PATH", trace_.string()},
            {"ZORV_DEV_ROUTES", "true"},
            {"FEEDBACK_DSN_SERVER", reports_.DSN()}};
  }
  // Starts the server, answers the server question, and makes it crash.
  void CrashWithAnswer(bool yes) {
    Server s(dir_.Path(), Env());
    ASSERT_TRUE(s.WaitFor("msg=listening")) << s.Output();
    // "listening" is written once the socket is bound, just before it is served.
    ASSERT_TRUE(WaitUntil([&] {
      try {
        return Client(port_).Do("GET", "/healthz").status == 200;
      } catch (const std::exception&) {
        return false;
      }
    }));
    auto answer = Client(port_).Do("PUT", "/api/feedback/preferences",
                                   std::string(R"({"server":{"crashReports":)") + (yes ? "true" : "false") + "}}");
    ASSERT_EQ(answer.status, 200) << answer.body;
    // The fault comes 100 ms after the answer is written; on a busy machine the
    // process can die before the answer is read, which ends the connection.
    try {
      EXPECT_EQ(Client(port_).Do("POST", "/api/dev/fatal").status, 202);
    } catch (const std::exception&) {
    }
    EXPECT_EQ(s.Wait(), 128 + SIGSEGV) << s.Output();
    EXPECT_GT(fs::file_size(trace_), 0u);
  }
  // Starts the server until it listens, then stops it.
  void StartAndStop() {
    Server s(dir_.Path(), Env());
    ASSERT_TRUE(s.WaitFor("msg=listening")) << s.Output();
    s.Signal(SIGTERM);
    EXPECT_EQ(s.Wait(), 0) << s.Output();
  }

  dbtest::TempDir dir_;
  fs::path trace_ = dir_.Path() / "crash.trace";
  int port_ = dbtest::FreeLoopbackPort();
  ReportServer reports_;
};

TEST_F(FatalCrash, TheNextStartSendsOneFatalEventWithFramesAndEmptiesTheTrace) {
  CrashWithAnswer(true);
  StartAndStop();
  EXPECT_EQ(fs::file_size(trace_), 0u);
  ASSERT_EQ(reports_.AcceptedEvents().size(), 1u);
  const std::string event = reports_.AcceptedEvents()[0];
  json::value v = json::parse(event);
  EXPECT_EQ(v.at("level").as_string(), "fatal");
  EXPECT_EQ(v.at("environment").as_string(), "desktop");
  const auto& ex = v.at("exception").at("values").at(0);
  EXPECT_EQ(ex.at("type").as_string(), "SIGSEGV: segmentation violation");
  ASSERT_TRUE(ex.at("stacktrace").at("frames").is_array()) << event;
  // The handler's own frames and those of the C++ library are not among them.
  for (const auto& f : ex.at("stacktrace").at("frames").as_array()) {
    const std::string file(f.at("filename").as_string());
    EXPECT_EQ(file.find("feedback/crash/"), std::string::npos) << event;
    EXPECT_NE(file.substr(0, 4), "c++/") << event;
  }
  const auto& innermost = ex.at("stacktrace").at("frames").as_array().back();
  EXPECT_EQ(std::string(innermost.at("filename").as_string()), "zorvane/backend/internal/feedback/devroutes.cpp")
      << event;

  // Without consent the next trace is only emptied.
  CrashWithAnswer(false);
  StartAndStop();
  EXPECT_EQ(fs::file_size(trace_), 0u);
  EXPECT_EQ(reports_.Count(), 1u);
}

}  // namespace
}  // namespace zorv::feedback
