// Crash events as they leave the server: bytes, endpoint, frames and keys.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/feedback/crash/event.hpp"
#include "internal/platform/values/json.hpp"

namespace zorv::feedback::crash {
namespace {

const Env kEnv{"1.0.3", "server", "5b0c1a52-8f0e-4f43-9b0e-2a6f9c1d7e11"};

// Pins the exact bytes of the event and the envelope, so a change in key order, escaping or time
// format shows up here.
TEST(CrashEvent, EventAndEnvelopeBytes) {
  Failure f;
  f.Type = "std::runtime_error";
  f.Message = "paid $12.50 from account 123456789 <x>";
  // Outermost first, as events carry them. The second path has "/src/" before "/backend/", so it
  // also checks which trimming rule wins.
  f.Frames = {FrameFor("main", "/build/zorvane/backend/cmd/api/main.cpp", 30),
              FrameFor("zorv::accounts::Service::Get", "/src/zorv/backend/internal/accounts/service.cpp", 12)};
  f.Route = "/api/accounts/{id}";
  // The extra 123456 microseconds must vanish from the timestamp, which is expected to end in 07Z.
  f.At = platform::Timestamp::FromUnixSeconds(1714571107).Add(std::chrono::microseconds(123456));
  Event e = Build(kEnv, "error", 1, f);
  // The id is random, so only its length and alphabet can be checked before it is replaced.
  ASSERT_EQ(e.event_id.size(), 32u);
  EXPECT_EQ(e.event_id.find_first_not_of("0123456789abcdef"), std::string::npos);
  e.event_id = "0123456789abcdef0123456789abcdef";
  // This tag depends on the compiler that builds the test, so a fixed value takes its place.
  e.tags["client"] = "gcc 12";

  // The amount and the account number are the two removals counted at the end. The angle brackets
  // are not scrubbed but escaped by the encoder, and main has no module key because its module is
  // empty.
  const std::string event =
      R"({"event_id":"0123456789abcdef0123456789abcdef","timestamp":"2024-05-01T13:45:07Z","platform":"native",)"
      R"("level":"error","release":"zorvane@1.0.3","environment":"server",)"
      R"("tags":{"client":"gcc 12","install":"5b0c1a52-8f0e-4f43-9b0e-2a6f9c1d7e11","occurrences":"1","os":"linux/amd64","page":"/api/accounts/{id}"},)"
      R"("exception":{"values":[{"type":"std::runtime_error","value":"paid [amount] from account [account] \u003cx\u003e",)"
      R"("stacktrace":{"frames":[{"function":"main","filename":"zorvane/backend/cmd/api/main.cpp","lineno":30,"in_app":true},)"
      R"({"function":"Service::Get","module":"zorv::accounts","filename":"zorvane/backend/internal/accounts/service.cpp","lineno":12,"in_app":true}]}}]},)"
      R"("contexts":{"scrub":{"removed":2}}})";
  EXPECT_EQ(Encode(e), event);
  // The 9 microseconds check that sent_at is cut to whole seconds too.
  EXPECT_EQ(Envelope(e, Encode(e), platform::Timestamp::FromUnixSeconds(1714571110).Add(std::chrono::microseconds(9))),
            R"({"event_id":"0123456789abcdef0123456789abcdef","sent_at":"2024-05-01T13:45:10Z"})"
            "\n"
            R"({"type":"event"})"
            "\n" +
                event);

  // Read back from a queued file, it encodes to the same bytes.
  auto again = Decode(event);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(Encode(*again), event);
  // An id of the wrong type and text that is not JSON both give an empty result instead of an
  // exception.
  EXPECT_FALSE(Decode("{\"event_id\":3}").has_value());
  EXPECT_FALSE(Decode("not json").has_value());
}

// The two optional parts of a failure are left out here: an empty route adds no page tag, and an
// empty frame list is written as null.
TEST(CrashEvent, NoRouteNoPageAndNoFramesNull) {
  Event e = Build(kEnv, "fatal", 1, {"fatal", "nothing to remove", {}, "", platform::Timestamp::FromUnixSeconds(0)});
  EXPECT_EQ(e.tags.count("page"), 0u);
  // What remains is client, install, occurrences and os.
  EXPECT_EQ(e.tags.size(), 4u);
  const std::string json = Encode(e);
  EXPECT_NE(json.find(R"("stacktrace":{"frames":null})"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("contexts":{"scrub":{"removed":0}})"), std::string::npos) << json;
}

// An empty endpoint means the DSN was refused. The refused rows each break one part of the form:
// an upper-case key, an extra folder, a trailing slash, a project that is not a number, another
// scheme, and no text at all.
TEST(CrashEvent, EnvelopeEndpointAcceptsOnlyTheDSNForm) {
  struct Case {
    const char* dsn;
    const char* endpoint;
  } cases[] = {
      {"https://abc123@reports.example.org/7",
       "https://reports.example.org/api/7/envelope/?sentry_key=abc123&sentry_version=7"},
      {"http://0f@127.0.0.1:9000/42", "http://127.0.0.1:9000/api/42/envelope/?sentry_key=0f&sentry_version=7"},
      {"https://ABC123@reports.example.org/7", ""},
      {"https://abc123@reports.example.org/sub/7", ""},
      {"https://abc123@reports.example.org/7/", ""},
      {"https://abc123@reports.example.org/seven", ""},
      {"ftp://abc123@reports.example.org/7", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(EnvelopeEndpoint(c.dsn), c.endpoint) << c.dsn;
}

// Each row takes a different path through TrimFile or the namespace split. The wanted frame lists
// function, module, file, line and in_app, and the 7 is the line passed to each call.
TEST(CrashEvent, FramesSplitNamespacesFromTheFunctionAndTrimPaths) {
  struct Case {
    const char* name;
    const char* file;
    Frame want;
  } cases[] = {
      {"zorv::feedback::Handler::getPreferences", "/work/tree/backend/internal/feedback/handler.cpp",
       {"Handler::getPreferences", "zorv::feedback", "zorvane/backend/internal/feedback/handler.cpp", 7, true}},
      {"zorv::feedback::(anonymous namespace)::devPanic", "/x/zorvane/backend/internal/feedback/devroutes.cpp",
       {"devPanic", "zorv::feedback::(anonymous namespace)", "zorvane/backend/internal/feedback/devroutes.cpp", 7,
        true}},
      {"boost::json::detail::Parser<int>::parse", "/usr/include/boost/json/detail/parse.hpp",
       {"Parser<int>::parse", "boost::json::detail", "boost/json/detail/parse.hpp", 7, false}},
      {"main", "/opt/build/src/main.cpp", {"main", "", "main.cpp", 7, false}},
      {"helper", "/home/ann/project/helper.cpp", {"helper", "", "[path]", 7, false}},
  };
  // Compares whole frames through the defaulted equality, so a wrong in_app fails the row as well.
  for (const Case& c : cases) EXPECT_EQ(FrameFor(c.name, c.file, 7), c.want) << c.name;
}

TEST(CrashEvent, KeyIsTheInnermostOwnFrame) {
  std::vector<Frame> a = {FrameFor("zorv::x::caller1", "/t/backend/a.cpp", 1),
                          FrameFor("zorv::x::fails", "/t/backend/b.cpp", 9),
                          FrameFor("boost::json::parse", "/usr/include/boost/json.hpp", 3)};
  std::vector<Frame> b = {FrameFor("zorv::x::caller2", "/t/backend/c.cpp", 5),
                          FrameFor("zorv::x::fails", "/t/backend/b.cpp", 9)};
  EXPECT_EQ(Key("E", a), "E@zorvane/backend/b.cpp:9");
  EXPECT_EQ(Key("E", a), Key("E", b));
  // With no frame of the program's own, the type alone is the key.
  EXPECT_EQ(Key("E", {FrameFor("boost::json::parse", "/usr/include/boost/json.hpp", 3)}), "E");
}

// The names reach the check as a debugger-style symbol would print them, with parameters and
// lambda marks, so matching has to work by prefix.
TEST(CrashEvent, ReportingFramesAreKnown) {
  for (const char* name : {"std::function<void ()>::operator()", "__cxa_throw", "_Unwind_RaiseException",
                           "zorv::feedback::crash::Reporter::OnInternalError",
                           "zorv::platform::Recover(std::function<void ()>)::{lambda()#1}::operator()",
                           "zorv::platform::WriteInternalError", "start_thread", "backtrace"}) {
    EXPECT_TRUE(IsReportingFrame(name)) << name;
  }
  EXPECT_FALSE(IsReportingFrame("zorv::feedback::Handler::getPreferences"));
  // The program's entry point stays in the stack although it has no namespace.
  EXPECT_FALSE(IsReportingFrame("main"));
}

}  // namespace
}  // namespace zorv::feedback::crash
