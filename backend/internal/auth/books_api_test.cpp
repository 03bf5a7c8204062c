// The /books routes and user administration over real HTTP, on both engines.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "cmd/api/app.hpp"
#include "cmd/api/run.hpp"
#include "cmd/api/testserver.hpp"
#include "db/testing/dbtest.hpp"
#include "internal/auth/books.hpp"
#include "internal/auth/testing.hpp"
#include "internal/platform/core/pause.hpp"
#include "internal/platform/core/small_disk_testing.hpp"
#include "internal/platform/core/wait_testing.hpp"
#include "internal/platform/http/test_client.hpp"
#include "internal/seed/seed_testing.hpp"

namespace zorv::auth {
namespace {

using api::testing::CookieFrom;
using api::testing::Headers;
using api::testing::TestConfig;
using api::testing::TestServer;
using platform::testing::Reply;
using ::testing::HasSubstr;

// A request of a browser without a session (the server's signed-in member's
// cookie is added to requests that carry none).
const Headers kNoSession = {{"Cookie", "other=1"}};

// Parsing throws on a body that is not JSON, so a malformed answer fails the test even where only
// one member is looked at.
boost::json::value JSON(const Reply& r) { return boost::json::parse(r.body); }

// Throws when the key is missing or its value is not a string, so a test cannot mistake a missing
// member for an empty text.
std::string Text(const boost::json::value& v, std::string_view key) {
  return std::string(v.as_object().at(key).as_string());
}

// The token of an invitation answer's link.
std::string TokenOf(const boost::json::value& invitation) {
  std::string url = Text(invitation, "invitationUrl");
  // The 6 is the length of "token=". Everything after it is taken, so the token has to be the last
  // thing in the link: "...?token=abc" gives "abc".
  return url.substr(url.find("token=") + 6);
}

// Each test gets its own server over the engine's test database, with one administrator signed in.
// Requests sent without a cookie go out as the member who signed in last through the server, which
// is the administrator until a test calls SignIn again.
template <class E>
class BooksAPITest : public dbtest::EngineTest<E> {
 protected:
  // The base goes first: it provides the database that the server's configuration is made from.
  void SetUp() override {
    dbtest::EngineTest<E>::SetUp();
    srv_.emplace(TestServer::Start(TestConfig(*this->tdb_)));
    admin_ = srv_->SignIn("admin@example.org");
    adminCookie_ = admin_.cookie;
  }
  // The reverse of SetUp: the server goes before the database it works on.
  void TearDown() override {
    srv_.reset();
    dbtest::EngineTest<E>::TearDown();
  }

  TestServer& Srv() { return *srv_; }

  int64_t Count(const std::string& sql) {
    // Stays -1 when the query gives no row, a value no count can equal.
    int64_t n = -1;
    this->DB().Query(this->ctx_, db::Statement("-- name: T :one\n" + sql + "\n"), {}, [&](db::RowReader& r) {
      n = r.GetInt64(0);
      return false;
    });
    return n;
  }
  // Writes straight to the database, past the routes and their checks, for states that a test
  // needs ready made.
  void Exec(const std::string& sql) {
    this->DB().Exec(this->ctx_, db::Statement("-- name: T :exec\n" + sql + "\n"), {});
  }

  // Invites `email` as the administrator and returns the invitation answer.
  boost::json::value Invite(const std::string& email) {
    // The body is serialized rather than pasted together, so an address with blanks or quotes
    // arrives exactly as given.
    Reply r = Srv().Post("/api/users/invitations", boost::json::serialize(boost::json::object{{"email", email}}),
                         adminCookie_);
    EXPECT_EQ(r.status, 201) << r.body;
    return JSON(r);
  }

  // Without headers the request carries the cookie of the server's signed-in member. A test that
  // means a browser with no session passes kNoSession.
  Reply Accept(const std::string& token, const std::string& password = testing::kFixedPassword, const Headers& h = {}) {
    return Srv().Post("/api/auth/invitations/accept",
                      boost::json::serialize(boost::json::object{{"token", token}, {"password", password}}), h);
  }

  // A member of the administrator's household with role "user", invited and
  // signed in once the invitation is accepted; its id and session cookie. The
  // acceptance stores a ready hash of a fixed password: accepting through the
  // route has a test of its own, and deriving the hash would be most of a
  // case's time.
  std::pair<std::string, Headers> NewUserMember(const std::string& email) {
    boost::json::value inv = Invite(email);
    testing::Member m = testing::AcceptInvitationWithHash(*Srv().App().authService, this->ctx_, TokenOf(inv),
                                                          testing::kFixedPasswordHash);
    // The acceptance went through the service and not over HTTP, so there is no Set-Cookie to read
    // and the cookie is put together from the session token. The server's signed-in member stays
    // the administrator, so the new member's requests have to pass this cookie.
    return {m.who.ID.String(), {{"Cookie", "zorv_session=" + m.token}}};
  }

  // Optional, so that a test can stop the server and start another with its own limits on the same
  // database. The test then signs in again on the new server.
  std::optional<TestServer> srv_;
  TestServer::Member admin_;
  Headers adminCookie_;
};
ZORV_ENGINE_TEST_SUITE(BooksAPITest);

// A taken name gets the suffix on the whole wanted name. "Family Copy 1", when taken, becomes
// "Family Copy 1 Copy 1" and not "Family Copy 2", because the function never reads a number out of
// a name.
TEST(UniqueBookName, NumbersCopiesFromTheWantedName) {
  auto books = [](std::initializer_list<const char*> names) { return std::vector<std::string>(names.begin(), names.end()); };
  // In the second case n = 1 gives "Family Copy 1", which is taken, so n = 2 is used. In the
  // fourth only "Family Copy 2" exists, so the gap at 1 is filled. In the last, "family" does not
  // take "Family", as the comparison is exact.
  const struct {
    std::vector<std::string> existing;
    std::string wanted, want;
  } cases[] = {
      {books({"Home"}), "Family", "Family"},
      {books({"Family", "Family Copy 1"}), "Family", "Family Copy 2"},
      {books({"Family", "Family Copy 1"}), "Family Copy 1", "Family Copy 1 Copy 1"},
      {books({"Family", "Family Copy 2"}), "Family", "Family Copy 1"},
      {books({"family"}), "Family", "Family"},
  };
  for (const auto& c : cases) EXPECT_EQ(uniqueBookName(c.existing, c.wanted), c.want) << c.wanted;
}

// Follows two books of one household through the routes, then tries the same routes from another
// household. The steps build on each other: which book is active in a later answer depends on the
// switch before it.
TYPED_TEST(BooksAPITest, CreatesListsSwitchesRenamesAndSetsBooks) {
  auto& srv = this->Srv();
  Reply created = srv.Post("/api/books", R"({"name":"Holiday"})");
  ASSERT_EQ(created.status, 200) << created.body;
  boost::json::value book = JSON(created);
  EXPECT_THAT(created.body, HasSubstr("\"name\":\"Holiday\""));
  // Creating a book also makes it the session's active one, without a separate switch.
  EXPECT_EQ(book.at("isActive"), true);
  EXPECT_EQ(book.at("autoReconcileImports"), true);
  // HouseholdID is not in the list that describes Book for JSON, so it must not appear in an
  // answer.
  EXPECT_FALSE(book.as_object().contains("householdId"));
  std::string holiday = Text(book, "id");

  Reply list = srv.Get("/api/books");
  ASSERT_EQ(list.status, 200);
  auto books = JSON(list).as_array();
  // The household had one book from its set-up, so the new one makes two.
  ASSERT_EQ(books.size(), 2u);
  EXPECT_EQ(Text(books[0], "name"), "My Book");  // oldest first
  EXPECT_EQ(books[0].at("isActive"), false);
  EXPECT_EQ(books[1].at("isActive"), true);
  std::string first = Text(books[0], "id");

  // Moves the session back to the first book; the later answers about "Holiday" must therefore say
  // that it is not active.
  EXPECT_EQ(srv.Post("/api/books/" + first + "/switch").status, 204);
  EXPECT_EQ(JSON(srv.Get("/api/books")).as_array()[0].at("isActive"), true);

  Reply renamed = srv.Put("/api/books/" + holiday, R"({"name":" "})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  // The blank comes back as it was sent: names are not trimmed, and only the empty one is refused.
  EXPECT_EQ(Text(JSON(renamed), "name"), " ");
  EXPECT_EQ(JSON(renamed).at("isActive"), false);

  Reply settings = srv.Put("/api/books/" + holiday + "/settings", R"({"autoReconcileImports":false})");
  ASSERT_EQ(settings.status, 200) << settings.body;
  EXPECT_EQ(JSON(settings).at("autoReconcileImports"), false);
  // Counted over the whole table, so the change must have reached the one book named and left the
  // other at its default of on.
  EXPECT_EQ(this->Count("SELECT count(*) FROM books WHERE auto_reconcile_imports = false"), 1);

  // A book of another household is missing.
  TestServer::Member other = srv.SignIn("other@example.org");
  // SignIn made the other household's member the sender of these requests. A book that exists
  // elsewhere is answered like one that does not exist, with 404 and not 403.
  EXPECT_EQ(srv.Post("/api/books/" + first + "/switch").status, 404);
  EXPECT_EQ(srv.Put("/api/books/" + first, R"({"name":"x"})").body, "{\"error\":\"book not found\"}\n");
  EXPECT_EQ(srv.Delete("/api/books/" + first).status, 404);
}

// Pins which complaint wins when a request has more than one thing wrong, and the exact words of
// each.
TYPED_TEST(BooksAPITest, RefusesBadInputInOrder) {
  auto& srv = this->Srv();
  std::string id = this->admin_.who.BookID.String();
  // The first case has both a bad id and a broken body, and the id is reported. An unknown member
  // is refused whether it comes before or after "data", and a null "data" counts as missing. In
  // the case with "a]" the bracket is inside a string and the outer object is never closed, so the
  // body is incomplete. The last case has a key of 5000 characters in front of a valid "data".
  const struct {
    const char* method;
    std::string target, body, want;
    int status;
  } cases[] = {
      {"PUT", "/api/books/nope", "{bad", "invalid book id", 400},
      {"POST", "/api/books/nope/switch", "", "invalid book id", 400},
      {"POST", "/api/books", R"({"name":"a","extra":1})", "invalid request body", 400},
      {"POST", "/api/books", R"({"name":""})", "name is required", 400},
      {"PUT", "/api/books/" + id, R"({"name":""})", "name is required", 400},
      {"PUT", "/api/books/" + id + "/settings", "{}", "autoReconcileImports is required", 400},
      {"POST", "/api/books/import", "{}", "data is required", 400},
      {"POST", "/api/books/import", R"({"data":{},"x":1})", "invalid request body", 400},
      {"POST", "/api/books/import", R"({"x":1,"data":{}})", "invalid request body", 400},
      {"POST", "/api/books/import", R"({"data":null})", "data is required", 400},
      {"POST", "/api/books/import", R"({"data":{"name":"a]"})", "invalid request body", 400},
      {"POST", "/api/books/import", R"(["data",{}])", "invalid request body", 400},
      {"POST", "/api/books/import", "{\"" + std::string(5000, 'k') + "\":1,\"data\":{}}", "invalid request body", 400},
  };
  for (const auto& c : cases) {
    Reply r = srv.Do(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    // The whole body is compared, with the newline that ends it, so an added member would fail
    // here too.
    EXPECT_EQ(r.body, "{\"error\":\"" + c.want + "\"}\n") << c.method << " " << c.target;
  }
  // From here no cookie is added to a request, which makes the next one that of a visitor without
  // a session.
  srv.SignOut();
  EXPECT_EQ(srv.Get("/api/books").status, 401);
}

// The role is checked for deleting and importing, but not for creating or switching.
TYPED_TEST(BooksAPITest, OnlyAnAdministratorDeletesOrImports) {
  auto& srv = this->Srv();
  auto [userID, userCookie] = this->NewUserMember("user@example.org");
  std::string book = this->admin_.who.BookID.String();
  Reply del = srv.Delete("/api/books/" + book, userCookie);
  EXPECT_EQ(del.status, 403);
  EXPECT_EQ(del.body, "{\"error\":\"this action requires an administrator\"}\n");
  // Refused in the answer itself, not later as a failed job.
  EXPECT_EQ(srv.Post("/api/books/import", R"({"data":{"name":"X"}})", userCookie).status, 403);
  // One book is left: the delete removed nothing and the import made nothing.
  EXPECT_EQ(this->Count("SELECT count(*) FROM books"), 1);
  // Any member may still create and switch.
  EXPECT_EQ(srv.Post("/api/books", R"({"name":"Mine"})", userCookie).status, 200);
}

// The head of a book import of `length` declared bytes, sent with the
// start of its body only; the reply the server sends before the rest.
Reply ImportAnsweredUnread(const TestServer& srv, const Headers& cookie, std::size_t length) {
  platform::testing::Client c(srv.Port());
  // The head declares `length` bytes, but only about a thousand follow and the connection stays
  // open. A server that waited for the whole body would never answer, so getting a reply at all
  // shows that it decided from the head. The cookie has to be the first of the headers passed in.
  c.WriteRaw("POST /api/books/import HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(srv.Port()) +
             "\r\nCookie: " + cookie.at(0).second + "\r\nContent-Type: application/json\r\nContent-Length: " +
             std::to_string(length) + "\r\n\r\n{\"data\":{\"app\":\"Zorvane\",\"name\":\"" + std::string(1000, 'x'));
  return c.ReadReply();
}

// A member who may not restore is refused before a byte of the backup is
// read or stored (the answer comes with the body barely begun); an
// administrator's backup larger than the free room of the server's
// temporary disk (a small tmpfs here, which needs root to mount) is refused
// the same way, in words that say so, with a request record.
TYPED_TEST(BooksAPITest, ARestoreIsRefusedBeforeItsBodyIsStored) {
  auto& srv = this->Srv();
  auto [userID, userCookie] = this->NewUserMember("user@example.org");
  // 300 million bytes are declared and never sent.
  const Reply member = ImportAnsweredUnread(srv, userCookie, 300'000'000);
  EXPECT_EQ(member.status, 403);
  EXPECT_EQ(member.body, "{\"error\":\"this action requires an administrator\"}\n");

  // The disk holds 8 MiB and the upload below declares 9 MiB, so it cannot fit even on an empty
  // disk.
  platform::testing::SmallDisk disk(8 << 20);
  // Without root the test ends here, with only the member's refusal checked.
  if (!disk.Mounted()) GTEST_SKIP() << "mounting a small tmpfs needs root";
  const std::string dir = disk.Dir();
  api::RunOptions opts;
  // The directory is captured by value, so the option holds its own copy of the name.
  opts.http_options = [dir](platform::HTTPServerOptions& o) { o.spool_dir = dir; };
  this->srv_.reset();
  this->srv_.emplace(TestServer::Start(TestConfig(*this->tdb_), opts));
  const auto admin = this->srv_->SignIn("second-admin@example.org");
  // 9 << 20 is 9,437,184 bytes. The message calls it 9.0 MB, so its MB is 1,048,576 bytes; in
  // decimal units it would be 9.4.
  const Reply large = ImportAnsweredUnread(*this->srv_, admin.cookie, 9 << 20);
  EXPECT_EQ(large.status, 507);
  EXPECT_THAT(large.body, HasSubstr("too little for the 9.0 MB of this upload"));
  EXPECT_THAT(large.body, HasSubstr("\"code\":\"insufficient_storage\""));
  // The reply can reach the client before the request's record is in the log, hence the wait.
  EXPECT_TRUE(platform::testing::WaitUntil([&] {
    return this->srv_->Log().find("route=/api/books/import status=507") != std::string::npos;
  })) << this->srv_->Log();
  // One book for each of the two administrators' households, and none from the refused uploads.
  EXPECT_EQ(this->Count("SELECT count(*) FROM books"), 2);
}

// A restore's upload is bounded by its idle time, not by the whole answer's
// (both made small here): one that keeps arriving past the answer time
// limit and the read timeout in all is restored; one that stops arriving is
// answered 408 in words, and one the server's stop cuts 503 "the server is
// stopping", each with its request record and no book.
TYPED_TEST(BooksAPITest, ARestoreUploadIsCutOnlyOnceItStopsArrivingAndThenInWords) {
  // Three uploads of one body go to the same server: one slow but steady, one that stalls, and one
  // cut by the server's stop. The stop comes last because nothing can be sent after it.
  api::RunOptions opts;
  opts.http_options = [](platform::HTTPServerOptions& o) {
    // Far shorter than any of the uploads, so an upload counted against the answer's time would be
    // cut at once.
    o.answer_time_limit = std::chrono::milliseconds(100);
    o.read_timeout = std::chrono::seconds(2);
  };
  this->srv_.reset();
  this->srv_.emplace(TestServer::Start(TestConfig(*this->tdb_), opts));
  const auto admin = this->srv_->SignIn("slow-admin@example.org");
  // A valid export with no accounts or transactions. The 20,000 blanks inside the empty list only
  // make it long enough to send in pieces.
  const std::string body =
      R"({"data":{"app":"Zorvane","type":"full-export","name":"Slow","accounts":[],"transactions":[)" +
      std::string(20000, ' ') + "]}}";
  // Sends the head alone, with the full length declared, so that each case decides how the body
  // arrives.
  const auto begin = [&](platform::testing::Client& c) {
    c.WriteRaw("POST /api/books/import HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(this->srv_->Port()) +
               "\r\nCookie: " + admin.cookie.at(0).second + "\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n");
  };
  // Taken after the sign-in, which brought a household with a book of its own, so later counts
  // differ only by what the uploads make.
  const int64_t books = this->Count("SELECT count(*) FROM books");

  // Ten pieces a quarter of a second apart: past both bounds in all, never
  // idle for long.
  {
    platform::testing::Client c(this->srv_->Port());
    begin(c);
    // The + 1 rounds up, so that ten pieces cover the body: of 20,093 bytes each piece takes 2010
    // and the tenth the remaining 2003. With 250 ms after each, the upload lasts at least 2.5 s,
    // beyond the 2 s read timeout.
    const size_t piece = body.size() / 10 + 1;
    for (size_t at = 0; at < body.size(); at += piece) {
      c.WriteRaw(body.substr(at, piece));
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    const Reply moving = c.ReadReply();
    // 202 says that the upload was taken and the job started. The book follows later, so the count
    // after this block is waited for.
    EXPECT_EQ(moving.status, 202) << moving.body;
  }
  ASSERT_TRUE(platform::testing::WaitUntil([&] { return this->Count("SELECT count(*) FROM books") == books + 1; }));

  {
    platform::testing::Client c(this->srv_->Port());
    begin(c);
    // Half of the body and then silence, with the connection left open: only the idle time can end
    // this request.
    c.WriteRaw(body.substr(0, body.size() / 2));
    const Reply stalled = c.ReadReply();
    EXPECT_EQ(stalled.status, 408);
    // The 2 s in the words is the read timeout set above.
    EXPECT_THAT(stalled.body, HasSubstr("this upload stopped arriving (nothing of it came for 2 s"));
    EXPECT_THAT(stalled.body, HasSubstr("send it again"));
    ASSERT_TRUE(platform::testing::WaitUntil([&] {
      return this->srv_->Log().find("route=/api/books/import status=408") != std::string::npos;
    })) << this->srv_->Log();
    // Its record counts the time the upload took, at least the idle time that cut it.
    const std::string log = this->srv_->Log();
    // The search for the duration starts at the 408 record, so that the duration of an earlier
    // request is not picked up.
    const auto at = log.find("duration_ms=", log.find("route=/api/books/import status=408"));
    ASSERT_NE(at, std::string::npos) << log;
    // The 12 is the length of "duration_ms=", and stoll reads the digits up to the first character
    // that is not one.
    EXPECT_GE(std::stoll(log.substr(at + 12)), 2000) << log.substr(at, 40);
  }

  // Atomic, because the pause point is reached on a thread of the server while the test reads the
  // flag. It is declared before the PauseAt that refers to it and so outlives it.
  std::atomic<bool> arriving{false};
  platform::PauseAt underWay("http: body on its way to disk", [&] { arriving = true; });
  platform::testing::Client c(this->srv_->Port());
  begin(c);
  c.WriteRaw(body.substr(0, body.size() / 2));
  // The stop must hit an upload that is already being stored. Without this wait it could come
  // before the server had begun on the body.
  ASSERT_TRUE(platform::testing::WaitUntil([&] { return arriving.load(); }));
  // Runs on a thread of its own, so that this one can read the answer while the server is still
  // stopping.
  auto stopped = std::async(std::launch::async, [&] { this->srv_->Stop(); });
  const Reply cut = c.ReadReply();
  // Waits for the stop to end, and would rethrow an exception from it. The log is read only after
  // this, so no polling is needed.
  stopped.get();
  EXPECT_EQ(cut.status, 503);
  EXPECT_EQ(cut.Header("Retry-After"), "1");
  EXPECT_THAT(cut.body, HasSubstr("the server is stopping; try again shortly"));
  EXPECT_NE(this->srv_->Log().find("route=/api/books/import status=503"), std::string::npos) << this->srv_->Log();
  // Only the steady upload made a book; the stalled one and the cut one left nothing behind.
  EXPECT_EQ(this->Count("SELECT count(*) FROM books"), books + 1);
}

// A restore's upload that pauses near its start for less than the idle
// time is no stall, whatever its pace's grace: it is taken whole.
TYPED_TEST(BooksAPITest, ARestoreUploadPausingNearItsStartForLessThanTheIdleTimeIsTaken) {
  // The pause of 2 s lies between the two limits: twenty times the grace of 100 ms, but only half
  // the idle time of 4 s. A server that judged the pace alone would cut this upload.
  api::RunOptions opts;
  opts.http_options = [](platform::HTTPServerOptions& o) {
    o.read_timeout = std::chrono::seconds(4);
    o.body_rate_grace = std::chrono::milliseconds(100);
  };
  this->srv_.reset();
  this->srv_.emplace(TestServer::Start(TestConfig(*this->tdb_), opts));
  const auto admin = this->srv_->SignIn("pausing-admin@example.org");
  const std::string body =
      R"({"data":{"app":"Zorvane","type":"full-export","name":"Pausing","accounts":[],"transactions":[)" +
      std::string(20000, ' ') + "]}}";
  const int64_t books = this->Count("SELECT count(*) FROM books");
  platform::testing::Client c(this->srv_->Port());
  c.WriteRaw("POST /api/books/import HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(this->srv_->Port()) +
             "\r\nCookie: " + admin.cookie.at(0).second + "\r\nContent-Type: application/json\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n");
  // A kilobyte, then a pause of half the idle time: far past what the
  // kilobyte pays for beyond the grace.
  c.WriteRaw(body.substr(0, 1024));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  c.WriteRaw(body.substr(1024));
  const Reply taken = c.ReadReply();
  // An ASSERT, because the next line reads the job's id out of this answer.
  ASSERT_EQ(taken.status, 202) << taken.body;
  const std::string job = Text(JSON(taken), "jobId");
  // Waits for the job and not only for the upload, so the body must also have arrived whole enough
  // to be restored.
  EXPECT_TRUE(platform::testing::WaitUntil(
      [&] { return Text(JSON(this->srv_->Get("/api/jobs/" + job, admin.cookie)), "status") == "completed"; }));
  EXPECT_EQ(this->Count("SELECT count(*) FROM books"), books + 1);
}

// A household is never left without a book: DeleteBook finds the list empty, creates "My Book" and
// makes it the caller's active one.
TYPED_TEST(BooksAPITest, DeletingTheLastBookLeavesAnActiveMyBook) {
  auto& srv = this->Srv();
  std::string only = this->admin_.who.BookID.String();
  // The set-up book is called "My Book" too. Renamed first, it cannot be confused with the one
  // made after the delete.
  this->Exec("UPDATE books SET name = 'Old' WHERE id = '" + only + "'");
  EXPECT_EQ(srv.Delete("/api/books/" + only).status, 204);
  auto books = JSON(srv.Get("/api/books")).as_array();
  ASSERT_EQ(books.size(), 1u);
  EXPECT_EQ(Text(books[0], "name"), "My Book");
  EXPECT_EQ(books[0].at("isActive"), true);
  EXPECT_NE(Text(books[0], "id"), only);
  // The replacement is a complete new book, with its two system envelopes for income and expense,
  // and not a bare row.
  EXPECT_EQ(this->Count("SELECT count(*) FROM envelopes WHERE system_kind IN ('income', 'expense') AND book_id = '" +
                        Text(books[0], "id") + "'"),
            2);
}

// DeleteBook switches the session of its caller only, and only when the deleted book was the
// caller's active one. The other member's session is left pointing at a book that is gone and has
// to find its way to the remaining one.
TYPED_TEST(BooksAPITest, DeletingAnotherMembersActiveBookMovesThemToTheOldest) {
  auto& srv = this->Srv();
  auto [userID, userCookie] = this->NewUserMember("user@example.org");
  // Creating the book made it the active one of the user's session, which is the state this test
  // needs.
  std::string second = Text(JSON(srv.Post("/api/books", R"({"name":"Second"})", userCookie)), "id");
  std::string first = this->admin_.who.BookID.String();
  // The administrator deletes a book that is not its own active one.
  EXPECT_EQ(srv.Delete("/api/books/" + second).status, 204);
  auto mine = JSON(srv.Get("/api/books")).as_array();
  ASSERT_EQ(mine.size(), 1u);
  // The administrator's own active book was not touched by the delete.
  EXPECT_EQ(mine[0].at("isActive"), true);
  // The user's next request already shows the first book as active, without a switch of its own.
  auto theirs = JSON(srv.Get("/api/books", userCookie)).as_array();
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(Text(theirs[0], "id"), first);
  EXPECT_EQ(theirs[0].at("isActive"), true);
}

// The route takes any complete body and answers 202; what is wrong with the document itself is
// told by the job that fails.
TYPED_TEST(BooksAPITest, ImportJobFailsOnAnUnreadableDocumentAndLeavesNoBook) {
  auto& srv = this->Srv();
  // Polls until the job is no longer running. On a timeout it records a failure and returns a null
  // value, on which Text then throws, so the case does not go on.
  auto wait = [&](const std::string& job) {
    boost::json::value j;
    if (platform::testing::WaitUntil([&] {
          j = JSON(srv.Get("/api/jobs/" + job));
          return Text(j, "status") != "running";
        })) {
      return j;
    }
    ADD_FAILURE() << "job still running";
    return boost::json::value{};
  };
  // The first three are stopped before a book is made: `{}` has no name, 7 is not a string, and a
  // list is not an object. The last one has a name and a valid setting, so a hidden book is made
  // and its setting changed before the restore refuses the document. The prefix "restore book: "
  // shows that the refusal came from that step.
  const struct {
    const char* data;
    const char* error;
  } cases[] = {
      {"{}", "this file doesn't look like a Zorvane export"},
      {R"({"name":7})", "this file doesn't look like a Zorvane export"},
      {"[1,2]", "this file doesn't look like a Zorvane export"},
      // A named document of no known kind: the restore refuses it.
      {R"({"name":"Family","settings":{"autoReconcileImports":false}})",
       "restore book: this file is not a Zorvane export"},
  };
  for (const auto& c : cases) {
    Reply started = srv.Post("/api/books/import", std::string(R"({"data":)") + c.data + "}");
    ASSERT_EQ(started.status, 202) << started.body;
    boost::json::value job = wait(Text(JSON(started), "jobId"));
    EXPECT_EQ(Text(job, "status"), "failed") << c.data;
    EXPECT_EQ(Text(job, "error"), c.error) << c.data;
  }
  // Only the administrator's book is left, so the hidden book of the last case was removed as
  // well.
  EXPECT_EQ(this->Count("SELECT count(*) FROM books"), 1);
}

// Takes one invitation from its creation to the login with the new password, and checks that the
// link works once.
TYPED_TEST(BooksAPITest, InvitedMemberAcceptsOnceAndSignsIn) {
  auto& srv = this->Srv();
  boost::json::value inv = this->Invite("  New.Person@example.org ");
  // Without a mail server the invitation is still made. The answer says why no mail went out and
  // carries the link, so that it can be passed on by hand.
  EXPECT_EQ(inv.at("emailSent"), false);
  EXPECT_EQ(Text(inv, "emailError"), "no mail server configured on this instance");
  // The blanks around the address are gone, but its capitals are kept.
  EXPECT_EQ(Text(inv.at("user"), "email"), "New.Person@example.org");
  EXPECT_EQ(Text(inv.at("user"), "status"), "pending");
  EXPECT_THAT(Text(inv, "invitationUrl"),
              ::testing::MatchesRegex(R"(http://.*/accept-invitation\?token=[A-Za-z0-9_-]{43})"));
  std::string token = TokenOf(inv);

  // Listed as pending with the invitation's expiry.
  Reply members = srv.Get("/api/users");
  ASSERT_EQ(members.status, 200);
  EXPECT_THAT(members.body, HasSubstr("\"status\":\"pending\",\"createdAt\""));
  EXPECT_THAT(members.body, HasSubstr("\"invitationExpiresAt\""));

  // The lookup does not use up the token: the same one is accepted further down.
  Reply lookup = srv.Get("/api/auth/invitations/" + token);
  EXPECT_EQ(lookup.status, 200);
  EXPECT_EQ(lookup.body, "{\"email\":\"New.Person@example.org\"}\n");
  // The address is taken now, pending or not.
  Reply again = srv.Post("/api/users/invitations", R"({"email":"New.Person@example.org"})");
  EXPECT_EQ(again.status, 409);

  // The password is checked before the token.
  Reply shortPw = this->Accept("not-a-token", "short", kNoSession);
  // Both the token and the password are bad here, so the error that comes back tells which check
  // ran first.
  EXPECT_EQ(shortPw.status, 400);
  EXPECT_THAT(shortPw.body, HasSubstr("password_too_short"));

  // Accepting in a browser signed in as someone else ends that session.
  Reply accepted = this->Accept(token, testing::kFixedPassword, this->adminCookie_);
  // The request carried the administrator's cookie. The two requests after this one show the
  // switch: the old session is refused and the cookie from the answer works.
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  EXPECT_THAT(accepted.body, HasSubstr("\"email\":\"New.Person@example.org\",\"role\":\"user\""));
  EXPECT_EQ(srv.Get("/api/books", this->adminCookie_).status, 401);
  EXPECT_EQ(srv.Get("/api/books", CookieFrom(accepted)).status, 200);

  // Used once: both public routes refuse it now.
  EXPECT_EQ(this->Accept(token, testing::kFixedPassword, kNoSession).body,
            "{\"error\":\"this invitation link is no longer valid\"}\n");
  // A used token is not found by the lookup either, so the link does not show the address any
  // longer.
  EXPECT_EQ(srv.Get("/api/auth/invitations/" + token).status, 404);

  // Signs in from scratch with the password given at the acceptance, which shows that this
  // password was stored for the address.
  Reply login =
      srv.Post("/api/auth/login", boost::json::serialize(boost::json::object{{"email", "New.Person@example.org"},
                                                                             {"password", testing::kFixedPassword}}));
  EXPECT_EQ(login.status, 200) << login.body;
}

// Tries to take the last active administrator's role away in two ways before allowing it once a
// second active one exists.
TYPED_TEST(BooksAPITest, KeepsAnActiveAdministratorAndEndsADisabledMembersSessions) {
  auto& srv = this->Srv();
  std::string self = this->admin_.who.ID.String();
  // Without headers the change is asked for by the administrator signed in at the start.
  auto role = [&](const std::string& id, const char* r, const Headers& h = {}) {
    return srv.Put("/api/users/" + id + "/role", std::string(R"({"role":")") + r + "\"}", h);
  };
  // The administrator is the only one in the household, so giving up the role is a conflict and
  // not a question of permission.
  Reply demote = role(self, "user");
  EXPECT_EQ(demote.status, 409);
  EXPECT_EQ(demote.body, "{\"error\":\"this household must keep at least one administrator\"}\n");

  auto [userID, userCookie] = this->NewUserMember("user@example.org");
  // A disabled administrator does not count as one that remains.
  EXPECT_EQ(role(userID, "admin").status, 200);
  // The second administrator is disabled straight after the promotion, so the household has two by
  // role but only one that can act.
  EXPECT_EQ(srv.Post("/api/users/" + userID + "/disable").status, 200);
  // Had the check counted roles alone, it would have found another administrator and let this
  // through.
  EXPECT_EQ(role(self, "user").status, 409);
  EXPECT_EQ(srv.Get("/api/books", userCookie).status, 401);  // its sessions ended
  // The disabling left its mark among the sign-in records, exactly once.
  EXPECT_EQ(this->Count("SELECT count(*) FROM signin_attempts WHERE outcome = 'disabled_by_admin'"), 1);

  Reply enabled = srv.Post("/api/users/" + userID + "/enable");
  ASSERT_EQ(enabled.status, 200);
  EXPECT_EQ(Text(JSON(enabled), "status"), "active");
  // An active member's answer leaves the member out altogether instead of writing a null.
  EXPECT_FALSE(JSON(enabled).as_object().contains("disabledAt"));
  // With another active administrator, demoting oneself succeeds.
  Reply ok = role(self, "user");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(Text(JSON(ok), "role"), "user");

  Reply self_disable = srv.Post("/api/users/" + self + "/disable");
  EXPECT_EQ(self_disable.status, 403);  // no longer an administrator
}

// Pins the order of the checks: the id in the path, then the form of the body, then the caller's
// role, and only then the values and the member concerned.
TYPED_TEST(BooksAPITest, AdministrationRoutesCheckInOrder) {
  auto& srv = this->Srv();
  std::string self = this->admin_.who.ID.String();
  auto [userID, userCookie] = this->NewUserMember("user@example.org");
  // The cases with asUser set are sent by a plain member. Such a caller learns of a bad id or a
  // broken body before being refused, but with the role "owner" the refusal comes before the value
  // is looked at. "Admin" shows that roles are compared with their case, and an address with a
  // display name in front is not taken as an address.
  const struct {
    const char* method;
    std::string target, body;
    bool asUser;
    int status;
    std::string error;
  } cases[] = {
      {"POST", "/api/users/nope/reset", "", true, 400, "invalid user id"},
      {"PUT", "/api/users/nope/role", "{bad", true, 400, "invalid user id"},
      {"PUT", "/api/users/" + self + "/role", "{bad", true, 400, "invalid request body"},
      {"PUT", "/api/users/" + self + "/role", R"({"role":"owner"})", true, 403,
       "this action requires an administrator"},
      {"GET", "/api/users", "", true, 403, "this action requires an administrator"},
      {"PUT", "/api/users/" + userID + "/role", R"({"role":"Admin"})", false, 400, "role must be admin or user"},
      {"PUT", "/api/users/" + platform::Uuid::New().String() + "/role", R"({"role":"user"})", false, 404,
       "set role: user not found"},
      {"POST", "/api/users/invitations", R"({"email":"not an address"})", false, 400,
       "that does not look like an email address"},
      {"POST", "/api/users/" + self + "/reset", "", false, 403,
       "you cannot reset your own account; change your password instead"},
      {"POST", "/api/users/" + self + "/disable", "", false, 403, "you cannot disable your own account"},
      {"DELETE", "/api/users/" + userID + "/invitation", "", false, 409,
       "that member has already accepted; disable the account instead"},
      {"POST", "/api/users/invitations", R"({"email":"New Person <new@example.org>"})", false, 400,
       "that does not look like an email address"},
      {"GET", "/api/users/signins", "", true, 403, "this action requires an administrator"},
      {"POST", "/api/users/" + self + "/factors/clear", "", true, 403, "this action requires an administrator"},
      {"POST", "/api/users/nope/factors/clear", "", false, 400, "invalid user id"},
      {"POST", "/api/users/" + self + "/factors/clear", "", false, 403,
       "remove your own second factor from Settings, not here"},
      {"POST", "/api/users/" + platform::Uuid::New().String() + "/factors/clear", "", false, 404, "user not found"},
  };
  for (const auto& c : cases) {
    // Empty headers let the server add the administrator's cookie.
    Reply r = srv.Do(c.method, c.target, c.body, c.asUser ? userCookie : Headers{});
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << r.body;
    EXPECT_EQ(r.body, "{\"error\":\"" + c.error + "\"}\n") << c.method << " " << c.target;
  }

  // A member of another household is not found.
  TestServer::Member stranger = srv.SignIn("stranger@example.org");
  // Signing the stranger in made it the sender of requests without a cookie, so the administrator
  // is put back before the next one.
  srv.SignInAs(this->admin_.who);
  // 404 and not 403, as for an id that nobody has.
  EXPECT_EQ(srv.Post("/api/users/" + stranger.who.ID.String() + "/enable").status, 404);

  // A disabled member must be enabled before a reset.
  ASSERT_EQ(srv.Post("/api/users/" + userID + "/disable").status, 200);
  // A conflict with the member's state: the same request succeeds two lines further down, once the
  // member is enabled.
  EXPECT_EQ(srv.Post("/api/users/" + userID + "/reset").status, 409);
  ASSERT_EQ(srv.Post("/api/users/" + userID + "/enable").status, 200);
  Reply reset = srv.Post("/api/users/" + userID + "/reset");
  EXPECT_EQ(reset.status, 200) << reset.body;
  // A reset puts an accepted member back to waiting for an invitation to be accepted.
  EXPECT_EQ(Text(JSON(reset).at("user"), "status"), "pending");
}

// Withdrawing has two outcomes: the pending member and the link both go, or both stay.
TYPED_TEST(BooksAPITest, WithdrawingRemovesThePendingMemberOrNothing) {
  auto& srv = this->Srv();
  boost::json::value inv = this->Invite("later@example.org");
  std::string id = Text(inv.at("user"), "id");
  EXPECT_EQ(srv.Delete("/api/users/" + id + "/invitation").status, 204);
  // The row itself is gone, not merely marked, so the address is no longer taken.
  EXPECT_EQ(this->Count("SELECT count(*) FROM users WHERE email = 'later@example.org'"), 0);
  EXPECT_EQ(srv.Get("/api/auth/invitations/" + TokenOf(inv)).status, 404);

  // A reset member who imported a statement meanwhile cannot be deleted: the
  // answer is 409 and the new invitation stays usable.
  auto [userID, userCookie] = this->NewUserMember("worker@example.org");
  // The import batch is written directly and names the member as its importer, which ties a record
  // in the administrator's book to that member.
  seed::Seed rows(this->DB());
  const platform::Uuid book = this->admin_.who.BookID;
  rows.ImportBatch(book, rows.Account(book, {.Name = "Checking"}), *platform::Uuid::Parse(userID));
  // The reset comes first because an accepted member cannot be withdrawn at all. Only a pending
  // one gets as far as the check for records.
  Reply reset = srv.Post("/api/users/" + userID + "/reset");
  ASSERT_EQ(reset.status, 200);
  Reply withdraw = srv.Delete("/api/users/" + userID + "/invitation");
  EXPECT_EQ(withdraw.status, 409);
  // The words differ from those for a member who has already accepted, so this 409 comes from the
  // records and not from the status.
  EXPECT_EQ(withdraw.body, "{\"error\":\"that member already has records in a book; disable the account instead\"}\n");
  // The refused withdrawal must not have ended the invitation on its way: the link from the reset
  // still answers.
  EXPECT_EQ(srv.Get("/api/auth/invitations/" + TokenOf(JSON(reset))).status, 200);
}

}  // namespace
}  // namespace zorv::auth
