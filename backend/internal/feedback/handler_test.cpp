// The /api/feedback and /api/dev routes over real HTTP, on both engines.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/api/app.hpp"
#include "cmd/api/run.hpp"
#include "cmd/api/testserver.hpp"
#include "db/testing/dbtest.hpp"
#include "internal/auth/testing.hpp"
#include "internal/feedback/crash/report_server_testing.hpp"
#include "internal/platform/core/wait_testing.hpp"
#include "internal/platform/http/router.hpp"

namespace zorv::feedback {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using api::testing::Headers;
using api::testing::Reply;
using api::testing::TestConfig;
using api::testing::TestServer;
using crash::testing::ReportServer;
using platform::testing::ErrorOf;
using platform::testing::WaitUntil;

json::object Object(const Reply& r) { return json::parse(r.body).as_object(); }

// The report body travels as a JSON string, not as a nested object, so serialize escapes it and
// the service receives exactly the given bytes.
std::string CopyBody(const std::string& event_id, const std::string& body) {
  return json::serialize(json::object{{"eventId", event_id}, {"body", body}});
}

template <class E>
class FeedbackAPITest : public dbtest::EngineTest<E> {
 protected:
  // The server works on the database that the base class holds, so it has to be gone before the
  // base class tears down.
  void TearDown() override {
    srv_.reset();
    dbtest::EngineTest<E>::TearDown();
  }

  config::Config Config() { return TestConfig(*this->tdb_); }
  TestServer& Start(config::Config cfg, api::RunOptions opts = {}) {
    // Needed although emplace would also destroy the old server: its argument is evaluated first,
    // so without this line the new server would start while the old one was still running on the
    // same database.
    srv_.reset();
    srv_.emplace(TestServer::Start(std::move(cfg), opts));
    return *srv_;
  }
  // An administrator of a new household, signed in; its cookie.
  Headers Admin() {
    // Kept in the fixture because Member sends its invitation with this cookie and restarted
    // servers sign in again as the same person. A test therefore calls Admin before Member.
    admin_ = srv_->SignIn("admin@example.org");
    return admin_.cookie;
  }
  // A member with role "user" of the administrator's household; its cookie.
  Headers Member(const std::string& email) {
    Reply inv = srv_->Post("/api/users/invitations", json::serialize(json::object{{"email", email}}), admin_.cookie);
    EXPECT_EQ(inv.status, 201) << inv.body;
    std::string url(Object(inv).at("invitationUrl").as_string());
    // The 6 is the length of "token=", so a link ending in "token=abc" yields "abc". The
    // invitation is accepted through the auth service directly, not over HTTP.
    auth::testing::Member m = auth::testing::AcceptInvitationWithHash(
        *srv_->App().authService, this->ctx_, url.substr(url.find("token=") + 6), auth::testing::kFixedPasswordHash);
    return {{"Cookie", "zorv_session=" + m.token}};
  }

  std::optional<TestServer> srv_;
  TestServer::Member admin_;
};
ZORV_ENGINE_TEST_SUITE(FeedbackAPITest);

TYPED_TEST(FeedbackAPITest, PreferencesAndWhoMayAnswerWhat) {
  TestServer& srv = this->Start(this->Config());
  Headers admin = this->Admin();
  Headers member = this->Member("member@example.org");

  json::object first = Object(srv.Get("/api/feedback/preferences", admin));
  EXPECT_TRUE(first.at("crashReports").is_null());
  // Comparing the serialized text also fixes the key order, and shows that an unanswered question
  // appears as null and not as a missing key.
  EXPECT_EQ(json::serialize(first.at("server")),
            R"({"crashReports":null,"reportsEnabled":true,"reportsEnabledSetByOperator":true})");
  const json::value install = first.at("installId");
  // For a plain member the key is absent altogether, not null.
  EXPECT_FALSE(Object(srv.Get("/api/feedback/preferences", member)).contains("server"));

  // The first body mixes an answer the member may give with one that is refused, to show that the
  // request fails as a whole. The last puts reportsEnabled at the top level, where the input type
  // has no such key.
  struct Case {
    const char* body;
    Headers* who;
    int status;
    std::string error;
  } refused[] = {
      {R"({"crashReports":true,"server":{"crashReports":true}})", &member, 403, "only an administrator can do that"},
      {R"({"server":{"reportsEnabled":false}})", &admin, 409, "this is set by the server's operator"},
      {R"({"reportsEnabled":false})", &admin, 400, "invalid request body"},
  };
  for (const Case& c : refused) {
    Reply r = srv.Put("/api/feedback/preferences", c.body, *c.who);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(ErrorOf(r), c.error) << c.body;
  }
  EXPECT_EQ(Object(srv.Put("/api/feedback/preferences", R"({"server":{"reportsEnabled":false}})", admin))
                .at("code")
                .as_string(),
            "set_by_operator");
  // The refused request also carried the member's own permitted answer. It must still be null
  // here, which shows that nothing is stored before the whole request has been accepted.
  EXPECT_TRUE(Object(srv.Get("/api/feedback/preferences", member)).at("crashReports").is_null());
  EXPECT_TRUE(Object(srv.Get("/api/feedback/preferences", admin)).at("server").at("crashReports").is_null());

  Reply answered = srv.Put("/api/feedback/preferences", R"({"crashReports":false})", member);
  ASSERT_EQ(answered.status, 200) << answered.body;
  EXPECT_EQ(Object(answered).at("crashReports"), json::value(false));
  Reply server = srv.Put("/api/feedback/preferences", R"({"server":{"crashReports":true}})", admin);
  ASSERT_EQ(server.status, 200) << server.body;
  EXPECT_EQ(Object(server).at("server").at("crashReports"), json::value(true));

  // The same installation after a restart.
  srv.Stop();
  TestServer& again = this->Start(this->Config());
  // Signs the new server's client in as the same administrator, so the request below passes no
  // cookie of its own.
  again.SignInAs(this->admin_.who);
  json::object later = Object(again.Get("/api/feedback/preferences"));
  EXPECT_EQ(later.at("installId"), install);
  EXPECT_EQ(later.at("server").at("crashReports"), json::value(true));
}

// Requests here carry no cookie, yet they are answered. The switch that server mode refuses with
// 409 is stored, and the answer no longer calls it set by the operator.
TYPED_TEST(FeedbackAPITest, DesktopModeStoresTheWrittenReportSwitchAndShowsTheLog) {
  config::Config cfg = this->Config();
  cfg.AppMode = config::Mode::Desktop;
  TestServer& srv = this->Start(cfg);
  Reply put = srv.Put("/api/feedback/preferences", R"({"server":{"reportsEnabled":false}})");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(json::serialize(Object(put).at("server")),
            R"({"crashReports":null,"reportsEnabled":false,"reportsEnabledSetByOperator":false})");
  Reply excerpt = srv.Get("/api/feedback/log-excerpt");
  ASSERT_EQ(excerpt.status, 200) << excerpt.body;
  json::object ex = Object(excerpt);
  EXPECT_TRUE(ex.contains("text") && ex.contains("entries") && ex.contains("removed")) << excerpt.body;
}

TYPED_TEST(FeedbackAPITest, KeptCopiesAreCheckedTrimmedAndShownToTheirOwners) {
  TestServer& srv = this->Start(this->Config());
  Headers admin = this->Admin();
  Headers member = this->Member("member@example.org");
  Headers other = this->Member("other@example.org");

  // The limits are inclusive: 65536 bytes pass and 65537 do not, and an id of 65 characters is one
  // over MaxEventID. A blank id and an empty body are refused too. Just one case is kept, which
  // the count for this member relies on further down.
  struct Case {
    std::string event_id;
    size_t body_bytes;
    int status;
  } cases[] = {
      {"e-max", 65536, 204}, {"e-over", 65537, 400}, {std::string(65, 'a'), 10, 400},
      {"   ", 10, 400},      {"e-empty", 0, 400},
  };
  for (const Case& c : cases) {
    // The size limit applies to the decoded body string: with its JSON wrapping the e-max request
    // is longer than 65536 bytes and still passes.
    Reply r = srv.Post("/api/feedback/sent-crashes", CopyBody(c.event_id, std::string(c.body_bytes, 'b')), other);
    EXPECT_EQ(r.status, c.status) << c.event_id << " " << c.body_bytes;
    if (c.status == 400) {
      EXPECT_EQ(ErrorOf(r), "a crash report copy needs an event id and a body under 64 KB");
    }
  }
  EXPECT_EQ(srv.Post("/api/feedback/sent-crashes", R"({"eventId":"x","body":"y","extra":1})", member).status, 400);

  // Sends 51 copies, m0 to m50, one more than MaxSentCopies, so exactly the oldest has to go. The
  // list comes back latest first.
  for (int i = 0; i <= 50; ++i) {
    ASSERT_EQ(srv.Post("/api/feedback/sent-crashes", CopyBody("m" + std::to_string(i), "{}"), member).status, 204);
  }
  json::array mine = json::parse(srv.Get("/api/feedback/sent-crashes", member).body).as_array();
  ASSERT_EQ(mine.size(), 50u);
  EXPECT_EQ(mine.front().at("eventId").as_string(), "m50");
  EXPECT_EQ(mine.back().at("eventId").as_string(), "m1");  // the oldest, m0, is gone
  EXPECT_EQ(mine.front().at("source").as_string(), "browser");
  // Trimming counts per member: the 51 posts of one member neither push out nor reveal themselves
  // to the other, whose e-max copy is still the single entry.
  EXPECT_EQ(json::parse(srv.Get("/api/feedback/sent-crashes", other).body).as_array().size(), 1u);

  // The server's own copies: seen by administrators only, merged latest first.
  srv.App().feedbackService->KeepServerCrash(this->ctx_, "s1", "{}");
  ASSERT_EQ(srv.Post("/api/feedback/sent-crashes", CopyBody("a1", "{}"), admin).status, 204);
  json::array seen = json::parse(srv.Get("/api/feedback/sent-crashes", admin).body).as_array();
  // Two entries are the administrator's own a1 and the server's s1. The members' copies are not
  // among them, so the role opens the server's reports but not other people's.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].at("eventId").as_string(), "a1");
  EXPECT_EQ(seen[1].at("source").as_string(), "server");
  json::value member_list = json::parse(srv.Get("/api/feedback/sent-crashes", member).body);
  for (const auto& c : member_list.as_array()) {
    EXPECT_EQ(c.at("source").as_string(), "browser");
  }

  // The log excerpt: administrators only in server mode.
  EXPECT_EQ(srv.Get("/api/feedback/log-excerpt", member).status, 403);
  EXPECT_EQ(srv.Get("/api/feedback/log-excerpt", admin).status, 200);
}

// A mail failure for a member with an internationalised address, as the
// notifications log it, in a log line that reached the ring unmasked: the
// administrator reading the excerpt sees [email] where the address stood.
TYPED_TEST(FeedbackAPITest, TheLogExcerptMasksInternationalAddresses) {
  TestServer& srv = this->Start(this->Config());
  // The two adjacent literals join into a single log entry that holds the same address twice.
  srv.App().feedbackService->SetLogSource([] {
    return std::vector<std::string>{
        R"(level=ERROR msg="notification delivery failed" error="send to anna@müller.de: send mail: 550 )"
        R"(no such user <anna@müller.de>")"};
  });
  const Reply excerpt = srv.Get("/api/feedback/log-excerpt", this->Admin());
  ASSERT_EQ(excerpt.status, 200) << excerpt.body;
  const std::string text(json::parse(excerpt.body).at("text").as_string());
  EXPECT_NE(text.find("send to [email]: send mail: 550 no such user <[email]>"), std::string::npos) << text;
  EXPECT_EQ(text.find("müller"), std::string::npos) << text;
  // Counts masked addresses, not log entries: one entry with two addresses gives 2.
  EXPECT_EQ(json::parse(excerpt.body).at("removed"), 2);
}

TYPED_TEST(FeedbackAPITest, DevPanicIsReportedOnceAndKept) {
  ReportServer reports;
  config::Config cfg = this->Config();
  cfg.DevRoutes = true;
  cfg.Feedback.DSNServer = reports.DSN();
  TestServer& srv = this->Start(cfg);
  Headers admin = this->Admin();
  // Consent has to be stored before the first panic, because a server crash is not reported
  // without it.
  ASSERT_EQ(srv.Put("/api/feedback/preferences", R"({"server":{"crashReports":true}})", admin).status, 200);

  // Both requests fail with the same neutral body, which shows nothing of the exception's text,
  // but the repeated fault must lead to a single report.
  for (int i = 0; i < 2; ++i) {
    Reply r = srv.Post("/api/dev/panic", "", admin);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "{\"error\":\"Something went wrong\",\"code\":\"internal_error\"}\n");
  }
  // Fetches the list anew on each call, so it can serve as the polled condition below.
  auto server_copies = [&] {
    json::array out;
    json::value all = json::parse(srv.Get("/api/feedback/sent-crashes", admin).body);
    for (const auto& c : all.as_array()) {
      if (c.at("source").as_string() == "server") out.push_back(c);
    }
    return out;
  };
  ASSERT_TRUE(WaitUntil([&] { return server_copies().size() == 1; }));
  ASSERT_EQ(reports.AcceptedEvents().size(), 1u);
  const std::string event = reports.AcceptedEvents()[0];
  // The kept copy must equal the event the report server received, byte for byte, so that
  // administrators see what was really sent.
  EXPECT_EQ(server_copies()[0].at("body").as_string(), event);
  json::value v = json::parse(event);
  EXPECT_EQ(v.at("level").as_string(), "error");
  EXPECT_EQ(v.at("tags").at("page").as_string(), "/api/dev/panic");
  const auto& ex = v.at("exception").at("values").at(0);
  EXPECT_EQ(ex.at("value").as_string(), "deliberate panic from /api/dev/panic");
  const json::array& frames = ex.at("stacktrace").at("frames").as_array();
  // Frames are stored outermost first, so searching from the back finds the innermost one of the
  // program's own code and steps over any library frames further in.
  auto innermost = std::find_if(frames.rbegin(), frames.rend(), [](const json::value& f) {
    return f.at("in_app").as_bool();
  });
  ASSERT_NE(innermost, frames.rend()) << event;
  for (const auto& f : frames) {  // no frame of the reporting itself
    // The module key may be missing from a frame, in which case an empty name is used. Joining
    // module and function lets one search cover both.
    const json::value* m = f.as_object().if_contains("module");
    std::string function(f.at("function").as_string()), module(m != nullptr ? m->as_string() : "");
    EXPECT_EQ((module + "::" + function).find("Recover"), std::string::npos) << event;
    EXPECT_EQ(std::string(f.at("filename").as_string()).find("feedback/crash/"), std::string::npos) << event;
  }
  EXPECT_EQ(innermost->at("filename").as_string(), "zorvane/backend/internal/feedback/devroutes.cpp") << event;

  // Without ZORV_DEV_ROUTES the paths are not routes.
  srv.Stop();
  TestServer& plain = this->Start(this->Config());
  plain.SignInAs(this->admin_.who);
  EXPECT_EQ(plain.Post("/api/dev/panic").status, 404);
}

TYPED_TEST(FeedbackAPITest, NothingSecretLeavesInReportsCopiesOrTheQueue) {
  ReportServer reports;
  dbtest::TempDir dir;
  config::Config cfg = this->Config();
  cfg.Feedback.DSNServer = reports.DSN();
  cfg.Feedback.CrashOutputPath = (dir.Path() / "crash.trace").string();
  std::string token;
  api::RunOptions opts;
  opts.build.crash_output = [](int fd) { ::close(fd); };  // the test program keeps its own handlers
  // The route captures the token by reference because no session exists yet when the routes are
  // built; the value is filled in after sign-in, before the route is first requested.
  opts.build.extra_routes = [&token](platform::Router& r) {
    r.Get("/test-leak/{kind}", [&token](platform::ResponseWriter& w, platform::Request& req) {
      // The message holds one secret of each kind that has to be masked. The path parameter
      // becomes part of the error type, LeakErrorsent or LeakErrorqueued, so the second fault is
      // not taken for a repeat of the first.
      platform::WriteInternalError(
          w, req,
          platform::Error::Plain("admin@example.org moved $1,234.56 from account 123456789 with " + token +
                                     " at /home/admin/books.db",
                                 "LeakError" + req.URLParam("kind")));
    });
  };
  TestServer& srv = this->Start(cfg, opts);
  Headers admin = this->Admin();
  // Cuts the cookie at its first equals sign: "zorv_session=abc" leaves "abc".
  token = admin[0].second.substr(admin[0].second.find('=') + 1);
  ASSERT_EQ(srv.Put("/api/feedback/preferences", R"({"server":{"crashReports":true}})", admin).status, 200);

  // One report sent and kept, one queued while the server refuses.
  EXPECT_EQ(srv.Get("/api/test-leak/sent", admin).status, 500);
  std::string copies;
  // The condition stores each answer in copies, so the text that ended the wait is the one
  // searched for secrets below.
  ASSERT_TRUE(WaitUntil([&] {
    copies = srv.Get("/api/feedback/sent-crashes", admin).body;
    return copies.find("\"server\"") != std::string::npos;
  }));
  // Must come after the first copy has been seen; switched earlier, the first report could be
  // refused as well and no copy would be kept.
  reports.Answer(503);
  EXPECT_EQ(srv.Get("/api/test-leak/queued", admin).status, 500);
  const fs::path queue = dir.Path() / "crash-queue";
  // The existence check comes first because is_empty throws for a path that does not exist, and
  // the queue directory may not have been created yet.
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(queue) && !fs::is_empty(queue); }));
  std::string queued;
  for (const auto& f : fs::directory_iterator(queue)) {
    std::ifstream in(f.path());
    std::stringstream s;
    s << in.rdbuf();
    queued += s.str();
  }
  std::string sent;
  for (const auto& r : reports.All()) {
    EXPECT_FALSE(r.headers.Has("Cookie"));
    sent += r.body;
  }
  for (const std::string* text : {&sent, &queued, &copies}) {
    // Finding the masked sentence proves that each text really holds the report. Without it the
    // searches for secrets below would also succeed on an empty string.
    EXPECT_NE(text->find("[email] moved [amount] from account [account] with [token] at [path]"), std::string::npos)
        << *text;
    // Fragments are searched for, such as the amount without its currency sign and the start of
    // the path, so that a partly masked value fails too.
    for (const std::string& secret : {token, std::string("admin@example.org"), std::string("1,234.56"),
                                      std::string("123456789"), std::string("/home/admin")}) {
      EXPECT_EQ(text->find(secret), std::string::npos) << secret << " in " << *text;
    }
  }
}

TYPED_TEST(FeedbackAPITest, ALinkPlantedAtTheTracePathIsRefused) {
  dbtest::TempDir dir;
  const fs::path target = dir.Path() / "target";
  { std::ofstream(target) << "precious"; }
  fs::create_symlink(target, dir.Path() / "zorv-crash.trace");
  config::Config cfg = this->Config();
  cfg.Feedback.CrashOutputPath = (dir.Path() / "zorv-crash.trace").string();
  api::RunOptions opts;
  bool installed = false;
  // Records whether the crash output hook was reached. It must not be, since opening the trace
  // path is refused before there is a descriptor to hand over.
  opts.build.crash_output = [&installed](int fd) {
    installed = true;
    ::close(fd);
  };
  TestServer& srv = this->Start(cfg, opts);
  EXPECT_NE(srv.Log().find("fatal crashes will not be kept for reporting"), std::string::npos) << srv.Log();
  EXPECT_FALSE(installed);
  // A refused trace path costs the keeping of fatal crashes, not the start of the server.
  EXPECT_EQ(srv.Get("/healthz").status, 200);
  std::ifstream in(target);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "precious");
}

}  // namespace
}  // namespace zorv::feedback
