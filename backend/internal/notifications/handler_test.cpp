// Reminders over real HTTP against the assembled server, on both engines:
// the start-up pass, the member's list and dismissals, the options, the
// schedule, and the e-mail digests caught by a loopback SMTP server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cmd/api/app.hpp"
#include "cmd/api/run.hpp"
#include "cmd/api/testserver.hpp"
#include "internal/notifications/notifications_testing.hpp"
#include "internal/platform/core/wait_testing.hpp"
#include "internal/platform/mail/capture.hpp"
#include "internal/platform/values/values.hpp"

namespace zorv::notifications {
namespace {

namespace json = boost::json;
using api::testing::Headers;
using api::testing::Reply;
using api::testing::TestConfig;
using api::testing::TestServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Headers that make a request as `m`; a request without them goes out as the member Start signed
// in.
Headers CookieOf(const auth::testing::Member& m) { return {{"Cookie", "zorv_session=" + m.token}}; }

// Throws when the body is not JSON, which fails the test at that point.
json::value JSON(const Reply& r) { return json::parse(r.body); }

// The string member `key` of each element, in the order of the list, so that tests can check the
// sort order along with the values.
std::vector<std::string> Field(const json::value& list, const char* key) {
  std::vector<std::string> out;
  for (const auto& v : list.as_array()) out.emplace_back(v.at(key).as_string());
  return out;
}

int Occurrences(const std::string& text, const std::string& needle) {
  int n = 0;
  // The search resumes one character after the last match, so overlapping matches count too: "aa"
  // is found twice in "aaa".
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Runs each test on each engine. The start-up pass works on what the database holds when the
// server starts, so a test first sets up its accounts, reconciliations and preferences, then calls
// Start, and only then asks the API or reads the captured mail.
template <class E>
class NotificationsAPITest : public dbtest::EngineTest<E> {
 protected:
  void SetUp() override {
    dbtest::EngineTest<E>::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the database is used.
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    home_ = std::make_unique<testing::Household>(this->DB(), this->ctx_);
    ada_ = home_->NewHousehold("ada@example.org");
    // The last two arguments are the statement day and the payment day: Checking has a statement
    // on the 15th, Visa a payment on the 31st.
    checking_ = home_->Account(ada_.who.BookID, "Checking", "checking", 15);
    visa_ = home_->Account(ada_.who.BookID, "Visa", "credit_card", std::nullopt, 31);
  }
  void TearDown() override {
    // The server has to stop before the base class takes down the database it works on.
    srv_.reset();
    dbtest::EngineTest<E>::TearDown();
  }

  // Starts the server (stopping one still running), with mail through the
  // loopback SMTP server when `mail`, and waits for its start-up pass: for
  // `expect` in the log (the pass's last record the test relies on).
  TestServer& Start(bool mail, const std::string& expect = "produced notifications") {
    // The reset cannot be left to emplace below: its argument is evaluated first, so the new
    // server would start while the old one was still running on the same database.
    srv_.reset();
    config::Config cfg = TestConfig(*this->tdb_);
    if (mail) {
      cfg.SMTPHost = smtp_.Host();
      cfg.SMTPPort = smtp_.Port();
      cfg.SMTPFrom = "reminders@example.org";
    }
    api::RunOptions opts;
    // A pinned clock and zone keep the due dates fixed. The dates expected below fit a local day
    // of 2025-03-15, whose catch-up window opens on 2025-02-15.
    opts.build.clock = &testing::PinnedNow;
    opts.build.local_date = &testing::PinnedZone;
    srv_.emplace(TestServer::Start(cfg, opts));
    srv_->SignInAs({ada_.who.ID, ada_.who.BookID});
    // The pass runs beside the start of the server, so a request sent without this wait could find
    // no reminders yet. It is an EXPECT because ASSERT needs a function returning void; after a
    // timeout the test goes on with the log printed.
    EXPECT_TRUE(platform::testing::WaitUntil([&] { return srv_->Log().find(expect) != std::string::npos; }))
        << srv_->Log();
    return *srv_;
  }
  // One more pass, as a desktop unlock starts it.
  void Pass() { srv_->App().notificationsRunner->Run(platform::Context::Background()); }
  // Switches reminder e-mails on for the member, through the notifications service.
  void WantEmail(const auth::testing::Member& m) {
    // Writes straight to the test's database, so it works before a server is running, which is
    // when the start-up pass needs the option set. The input is positional: no showing at sign-in,
    // e-mail on.
    Service(NewRepository(this->DB()), nullptr).SetPreferences(this->ctx_, m.who.ID, PreferencesInput{false, true});
  }

  // Belongs to the fixture and not to a server, so captured messages add up over several calls of
  // Start and Pass.
  platform::testing::SMTPCapture smtp_;
  std::unique_ptr<testing::Household> home_;
  auth::testing::Member ada_;
  Uuid checking_, visa_;
  // Declared last and so destroyed first, while the members above still exist.
  std::optional<TestServer> srv_;
};
ZORV_ENGINE_TEST_SUITE(NotificationsAPITest);

// Three reminders fall in the window from 2025-02-15 to 2025-03-15: Checking on both end days, and
// Visa on 28 February, where day 31 is cut to the month's length. Visa's 31 January lies before
// the window and its 31 March after today. The list has the latest due date first.
TYPED_TEST(NotificationsAPITest, StartUpPassWritesTheDueRemindersOnce) {
  TestServer& srv = this->Start(false);
  Reply list = srv.Get("/api/notifications");
  ASSERT_EQ(list.status, 200) << list.body;
  const json::value items = JSON(list);
  EXPECT_THAT(Field(items, "dueDate"), ElementsAre("2025-03-15", "2025-02-28", "2025-02-15"));
  EXPECT_THAT(Field(items, "kind"), ElementsAre("statement_reminder", "payment_reminder", "statement_reminder"));
  EXPECT_THAT(Field(items, "accountName"), ElementsAre("Checking", "Visa", "Checking"));
  EXPECT_EQ(items.at(1).at("accountType"), "credit_card");
  EXPECT_EQ(items.at(1).at("accountHasFavicon"), false);
  // An account without an institution has the member left out of the JSON, not set to null.
  EXPECT_FALSE(items.at(1).as_object().contains("accountInstitution"));
  EXPECT_EQ(items.at(0).at("bookId"), json::value(this->ada_.who.BookID.String()));
  EXPECT_EQ(srv.Get("/api/notifications/unread-count").body, "{\"count\":3}\n");

  // A second pass over the same data must add nothing. A pass that writes no reminder also logs no
  // "produced" record, so the record still occurs once and the count stays at 3.
  this->Pass();
  EXPECT_EQ(Occurrences(srv.Log(), "produced notifications"), 1) << srv.Log();
  EXPECT_THAT(srv.Log(), HasSubstr("msg=\"produced notifications\" count=3"));
  EXPECT_EQ(JSON(srv.Get("/api/notifications/unread-count")).at("count"), 3);

  const json::value schedule = JSON(srv.Get("/api/notifications/schedule"));
  ASSERT_EQ(schedule.as_array().size(), 2u) << schedule;
  // The order of the schedule is not relied on; each entry is told apart by its account name.
  for (const auto& s : schedule.as_array()) {
    if (s.at("accountName") == "Checking") {
      EXPECT_EQ(s.at("kind"), "statement_reminder");
      EXPECT_EQ(s.at("day"), 15);
      // Due today still counts as next, so this is 15 March and not 15 April.
      EXPECT_EQ(s.at("nextDueDate"), "2025-03-15");
    } else {
      EXPECT_EQ(s.at("kind"), "payment_reminder");
      EXPECT_EQ(s.at("day"), 31);
      EXPECT_EQ(s.at("nextDueDate"), "2025-03-31");
    }
  }
}

// A reconciliation hides a statement reminder from the list when it is completed and dated no
// earlier than five days before the due date. 10 March therefore answers both Checking reminders,
// 9 March only the February one, and one in progress answers none, however late its date. Visa's
// payment reminder stays in each case.
TYPED_TEST(NotificationsAPITest, ACompletedReconciliationAnswersAStatementReminder) {
  // Due 2025-03-15 is answered from 2025-03-10 on, 2025-02-15 by either date;
  // one household per case, each with its own Checking and Visa.
  const struct {
    const char* date;
    bool inProgress;
    // The due dates still listed, latest first.
    std::vector<std::string> want;
  } cases[] = {
      {"2025-03-10", false, {"2025-02-28"}},
      {"2025-03-09", false, {"2025-03-15", "2025-02-28"}},
      {"2025-03-20", true, {"2025-03-15", "2025-02-28", "2025-02-15"}},
  };
  std::vector<auth::testing::Member> members;
  for (const auto& c : cases) {
    // The date makes the address, and with it the household, different for each case.
    auto m = this->home_->NewHousehold(std::string("case-") + c.date + "@example.org");
    const Uuid checking = this->home_->Account(m.who.BookID, "Checking", "checking", 15);
    this->home_->Account(m.who.BookID, "Visa", "credit_card", std::nullopt, 31);
    this->home_->Reconcile(m, checking, c.date, c.inProgress);
    members.push_back(m);
  }
  // One server and one pass serve all the households, so the cookie decides whose list is read.
  TestServer& srv = this->Start(false);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].date);
    EXPECT_THAT(Field(JSON(srv.Get("/api/notifications", CookieOf(members[i]))), "dueDate"),
                ::testing::ElementsAreArray(cases[i].want));
    // The unread count has to leave out answered reminders just as the list does.
    EXPECT_EQ(JSON(srv.Get("/api/notifications/unread-count", CookieOf(members[i]))).at("count"),
              static_cast<int64_t>(cases[i].want.size()));
  }
}

TYPED_TEST(NotificationsAPITest, DismissalsArePerMember) {
  const auto ann = this->home_->Invite(this->ada_, "ann@example.org");
  const auto other = this->home_->NewHousehold("zed@example.org");
  // Payment day 1 falls in the window once, on 2025-03-01, so this household has exactly one
  // reminder.
  const Uuid theirs = this->home_->Account(other.who.BookID, "Their card", "credit_card", std::nullopt, 1);
  TestServer& srv = this->Start(false);
  const std::vector<std::string> ids = Field(JSON(srv.Get("/api/notifications")), "id");
  ASSERT_EQ(ids.size(), 3u);
  const std::string theirID = std::string(JSON(srv.Get("/api/notifications", CookieOf(other))).at(0).at("id").as_string());
  (void)theirs;

  EXPECT_EQ(srv.Post("/api/notifications/" + ids[0] + "/dismiss").status, 204);
  // Repeating a dismissal succeeds like the first one.
  EXPECT_EQ(srv.Post("/api/notifications/" + ids[0] + "/dismiss").status, 204);
  Reply foreign = srv.Post("/api/notifications/" + theirID + "/dismiss");
  // The id exists but belongs to another household, and the answer is the one for a missing
  // reminder.
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.body, "{\"error\":\"notification not found\"}\n");
  // Fails while the path is parsed, before the service is asked.
  Reply bad = srv.Post("/api/notifications/abc/dismiss");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"error\":\"invalid notification id\"}\n");

  // The dismissal hides the reminder from the member who made it; the other member of the
  // household keeps all three.
  EXPECT_THAT(Field(JSON(srv.Get("/api/notifications")), "id"), ElementsAre(ids[1], ids[2]));
  EXPECT_THAT(Field(JSON(srv.Get("/api/notifications", CookieOf(ann))), "id"), ElementsAre(ids[0], ids[1], ids[2]));

  // One of the three was dismissed above, so two are left to count, and a repeat finds none.
  EXPECT_EQ(srv.Post("/api/notifications/dismiss-all").body, "{\"dismissed\":2}\n");
  EXPECT_EQ(srv.Post("/api/notifications/dismiss-all").body, "{\"dismissed\":0}\n");
  EXPECT_EQ(srv.Get("/api/notifications").body, "[]\n");
  EXPECT_EQ(srv.Get("/api/notifications/unread-count").body, "{\"count\":0}\n");
  EXPECT_EQ(JSON(srv.Get("/api/notifications/unread-count", CookieOf(ann))).at("count"), 3);
  EXPECT_EQ(JSON(srv.Get("/api/notifications/unread-count", CookieOf(other))).at("count"), 1);
}

// The reconciliation of 15 March answers both Checking reminders, which leaves only Visa's
// visible. Dismiss-all still reports 3, as it also dismisses the two that the list hides.
TYPED_TEST(NotificationsAPITest, DismissAllAlsoCountsAnsweredReminders) {
  this->home_->Reconcile(this->ada_, this->checking_, "2025-03-15");
  TestServer& srv = this->Start(false);
  EXPECT_EQ(JSON(srv.Get("/api/notifications/unread-count")).at("count"), 1);
  EXPECT_EQ(srv.Post("/api/notifications/dismiss-all").body, "{\"dismissed\":3}\n");
}

TYPED_TEST(NotificationsAPITest, Preferences) {
  TestServer& srv = this->Start(false);
  EXPECT_EQ(srv.Get("/api/notifications/preferences").body,
            "{\"showOnSignin\":false,\"emailEnabled\":false,\"emailAvailable\":false,"
            "\"emailUnavailableReason\":\"No email server is configured for this instance.\"}\n");

  // The cases run in order on one stored record. The second leaves out emailEnabled and so
  // switches off what the first had switched on; the fourth sets both, so the check after the loop
  // would notice if one of the refused bodies had changed anything.
  const struct {
    const char* body;
    int status;
    const char* want;
  } cases[] = {
      {R"({"emailEnabled": true, "x": 1})", 200, R"("showOnSignin":false,"emailEnabled":true)"},
      {R"({"showOnSignin": true})", 200, R"("showOnSignin":true,"emailEnabled":false)"},
      {"null", 200, R"("showOnSignin":false,"emailEnabled":false)"},
      {R"({"showOnSignin": true, "emailEnabled": true} trailing)", 200, R"("showOnSignin":true,"emailEnabled":true)"},
      {"", 400, R"({"error":"invalid request body"})"},
      {R"({"emailEnabled": "yes"})", 400, R"({"error":"invalid request body"})"},
  };
  for (const auto& c : cases) {
    Reply r = srv.Put("/api/notifications/preferences", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    EXPECT_THAT(r.body, HasSubstr(c.want)) << c.body;
  }
  // Stored as the last good request left it, and still without a mail server.
  EXPECT_EQ(srv.Get("/api/notifications/preferences").body,
            "{\"showOnSignin\":true,\"emailEnabled\":true,\"emailAvailable\":false,"
            "\"emailUnavailableReason\":\"No email server is configured for this instance.\"}\n");
}

// Five members share the household and two get mail. One invited as pending and one disabled have
// opted in but are passed over, and one never opted in.
TYPED_TEST(NotificationsAPITest, DigestsReachEachOptedInMemberOnce) {
  const auto ann = this->home_->Invite(this->ada_, "ann@example.org");
  const auto pending = this->home_->Invite(this->ada_, "pending@example.org", true);
  const auto gone = this->home_->Invite(this->ada_, "gone@example.org");
  this->home_->Invite(this->ada_, "quiet@example.org");  // never opts in
  this->home_->Disable(this->ada_, gone.who.ID);
  for (const auto& m : {this->ada_, ann, pending, gone}) this->WantEmail(m);

  TestServer& srv = this->Start(true, "delivered notification emails");
  // The count is of e-mails, not reminders: two digests with three reminders each.
  EXPECT_THAT(srv.Log(), HasSubstr("msg=\"delivered notification emails\" count=2"));
  const auto messages = this->smtp_.Messages();
  ASSERT_EQ(messages.size(), 2u);
  std::vector<std::string> to;
  for (const auto& m : messages) {
    to.push_back(m.to);
    EXPECT_EQ(m.Header("Subject"), "3 account reminders");
    // The digest lists the earliest due date first, the reverse of the API's list, and its lines
    // arrive with CRLF ends.
    EXPECT_EQ(m.Body(),
              "Reminders for the following accounts:\r\n"
              "\r\n"
              "  - Checking: statement expected 2025-02-15\r\n"
              "  - Visa: payment due 2025-02-28\r\n"
              "  - Checking: statement expected 2025-03-15\r\n"
              "\r\n"
              "Check for the statements and reconcile them, and make the payments before they are due.\r\n"
              "You can turn these emails off in Settings.\r\n");
  }
  // The order in which members are mailed is left open.
  EXPECT_THAT(to, ::testing::UnorderedElementsAre("ada@example.org", "ann@example.org"));

  const json::value deliveries = JSON(srv.Get("/api/notifications/deliveries", CookieOf(ann)));
  // An attempt is recorded for each reminder in a digest, so two members with three reminders make
  // six, and either member sees them all.
  ASSERT_EQ(deliveries.as_array().size(), 6u) << deliveries;
  // Compared as instants: the text drops trailing zeros of the fraction, so ".12Z" is older than ".121Z".
  std::optional<platform::Timestamp> previous;
  for (const auto& d : deliveries.as_array()) {
    EXPECT_EQ(d.at("succeeded"), true);
    EXPECT_FALSE(d.as_object().contains("error"));
    const auto at = platform::Timestamp::ParseRFC3339(d.at("attemptedAt").as_string());
    ASSERT_TRUE(at.has_value()) << d;
    if (previous) {
      // Equal instants are allowed; only a later entry that is newer fails.
      EXPECT_LE(*at, *previous) << "newest first";
    }
    previous = at;
  }

  // Reminders already mailed to a member are no longer pending, so another pass sends no mail and
  // records no attempt.
  this->Pass();
  EXPECT_EQ(this->smtp_.Messages().size(), 2u);
  EXPECT_EQ(JSON(srv.Get("/api/notifications/deliveries")).as_array().size(), 6u);
}

// Archiving Visa removes its reminder, and a reconciliation of 1 March answers the 15 February
// statement but is too early for the one of 15 March. That leaves a digest of one item, whose
// subject names the account.
TYPED_TEST(NotificationsAPITest, OneItemNamesItsAccount) {
  this->home_->Archive(this->ada_.who.BookID, this->visa_);
  this->home_->Reconcile(this->ada_, this->checking_, "2025-03-01");
  this->WantEmail(this->ada_);
  this->Start(true, "delivered notification emails");
  const auto messages = this->smtp_.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].Header("Subject"), "Statement expected for Checking");
  EXPECT_THAT(messages[0].Body(), HasSubstr("This is a reminder to check for the statement and reconcile it.\r\n"));
}

// A digest the mail server refuses for a member with an internationalised
// address: the address is masked in the log (whose records the log excerpt
// shows; see the feedback tests).
TYPED_TEST(NotificationsAPITest, ARefusedDigestToAnInternationalAddressIsMaskedInTheLog) {
  // The only member opted in here, so the failure in the log comes from this address.
  const auth::testing::Member anna = this->home_->NewHousehold("anna@müller.de");
  this->home_->Account(anna.who.BookID, "Girokonto", "checking", 15);
  this->WantEmail(anna);
  // Has to be set before Start, since the start-up pass is what sends the digest.
  this->smtp_.RefuseRecipients(true);
  TestServer& srv = this->Start(true, "notification delivery failed");
  EXPECT_THAT(srv.Log(), HasSubstr("send to [email]: "));
  // Searches the whole log, so the address may not appear in any other record either.
  EXPECT_EQ(srv.Log().find("müller"), std::string::npos) << srv.Log();
}

TYPED_TEST(NotificationsAPITest, ARefusedDigestIsRecordedAndNeverRetried) {
  this->WantEmail(this->ada_);
  this->smtp_.RefuseRecipients(true);
  TestServer& srv = this->Start(true, "notification delivery failed");
  EXPECT_THAT(srv.Log(), HasSubstr("send to [email]: send mail: 550"));
  const json::value deliveries = JSON(srv.Get("/api/notifications/deliveries"));
  // One refused digest leaves a failed attempt for each of its three reminders, all with the
  // server's reply.
  ASSERT_EQ(deliveries.as_array().size(), 3u) << deliveries;
  for (const auto& d : deliveries.as_array()) {
    EXPECT_EQ(d.at("succeeded"), false);
    EXPECT_THAT(std::string(d.at("error").as_string()), HasSubstr("550"));
    EXPECT_EQ(d.at("recipientEmail"), "ada@example.org");
  }

  // The mail server accepts again, yet nothing is sent: a failed attempt also takes the reminder
  // out of the pending ones.
  this->smtp_.RefuseRecipients(false);
  this->Pass();
  EXPECT_TRUE(this->smtp_.Messages().empty());
  // Still in the member's list: delivery never touches it.
  EXPECT_EQ(JSON(srv.Get("/api/notifications/unread-count")).at("count"), 3);
}

// Without a mail server a pass records no attempt, so the reminders stay pending and go out in one
// digest once a server is configured.
TYPED_TEST(NotificationsAPITest, RemindersWaitForAMailServer) {
  this->WantEmail(this->ada_);
  TestServer& srv = this->Start(false);
  this->Pass();
  EXPECT_EQ(srv.Get("/api/notifications/deliveries").body, "[]\n");

  // Restarts on the same database. The wait is for the delivery record because the reminders
  // already exist, and this pass would not log that it produced any.
  this->Start(true, "delivered notification emails");
  ASSERT_EQ(this->smtp_.Messages().size(), 1u);
  EXPECT_EQ(this->smtp_.Messages()[0].Header("Subject"), "3 account reminders");
  // Goes through srv_, as the reference `srv` was bound to the server that the second Start
  // destroyed.
  EXPECT_EQ(JSON(this->srv_->Get("/api/notifications/deliveries")).as_array().size(), 3u);
}

}  // namespace
}  // namespace zorv::notifications
