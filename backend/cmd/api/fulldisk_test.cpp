// The write routes on a full disk (SQLite, whose file the test fills): each
// answers 507 "storage is full" and keeps nothing, and the same request
// succeeds once there is room again. A route that answered success while its
// write was lost would show here as a 2xx, or as the record missing after the
// retry.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <string>
#include <vector>

#include "cmd/api/app.hpp"
#include "cmd/api/testserver.hpp"
#include "db/core/query.hpp"
#include "db/testing/fulldisk.hpp"
#include "internal/auth/testing.hpp"

namespace zorv::api {
namespace {

using testing::Headers;
using testing::TestServer;
using platform::testing::Reply;
using ::testing::HasSubstr;
namespace json = boost::json;

std::string IDOf(const Reply& r) { return std::string(json::parse(r.body).at("id").as_string()); }

TEST(FullDiskAPI, EveryWriteAnswers507AndKeepsNothingThenSucceedsWithRoom) {
  dbtest::FullDisk disk;  // before the server opens its database
  auto srv = TestServer::Start();
  // An administrator with a password to sign in with.
  const std::string email = "ada@example.org";
  const auth::testing::Member me = auth::testing::SetUpWithHash(
      *srv.App().authService, platform::Context::Background(), email, auth::testing::kFixedPasswordHash);
  srv.SignInAs({me.who.ID, me.who.BookID});
  const std::string book = me.who.BookID.String();
  const Reply account = srv.Post("/api/accounts", R"({"name":"Checking","type":"checking"})");
  ASSERT_EQ(account.status, 201) << account.body;
  const std::string acct = IDOf(account);
  const Reply envelope = srv.Post("/api/envelopes", R"({"name":"Groceries"})");
  ASSERT_EQ(envelope.status, 201) << envelope.body;
  const std::string env = IDOf(envelope);
  const json::value login{{"email", email}, {"password", auth::testing::kFixedPassword}};

  struct Write {
    std::string method, target, body;
    bool anonymous = false;                  // no session of the test's
    std::function<std::string()> state = {};  // what the write changes, read back
  };
  auto list = [&](const std::string& target) { return [&srv, target] { return srv.Get(target).body; }; };
  const std::vector<Write> writes{
      {"POST", "/api/auth/login", json::serialize(login), true},
      {"PUT", "/api/books/" + book, R"({"name":"Renamed"})", false, list("/api/books")},
      {"PUT", "/api/books/" + book + "/settings", R"({"autoReconcileImports":false})", false, list("/api/books")},
      {"POST", "/api/accounts", R"({"name":"Savings","type":"savings"})", false, list("/api/accounts")},
      {"POST", "/api/envelopes", R"({"name":"Travel"})", false, list("/api/envelopes")},
      {"POST", "/api/stacks", R"({"name":"Trips"})", false, list("/api/stacks")},
      {"POST", "/api/budget-line-items",
       R"({"envelopeId":")" + env +
           R"(","name":"Food","amountCents":-10000,"periodValue":1,"periodUnit":"month","fillValue":1,"fillUnit":"month","startDate":"2024-01-01"})",
       false, list("/api/budget-line-items")},
      {"PUT", "/api/notifications/preferences", R"({"showOnSignin":true,"emailEnabled":true})", false,
       list("/api/notifications/preferences")},
      {"POST", "/api/accounts/" + acct + "/transactions",
       R"({"date":"2024-03-01","payee":"Shop","amountCents":-500})", false, list("/api/accounts/" + acct + "/transactions")},
      {"POST", "/api/assignment-rules", R"({"pattern":"shop","envelopeId":")" + env + R"("})", false,
       list("/api/assignment-rules")},
      {"PUT", "/api/feedback/preferences", R"({"crashReports":true})", false, list("/api/feedback/preferences")},
      // Last: the new book becomes the session's.
      {"POST", "/api/books", R"({"name":"Holiday"})", false, list("/api/books")},
  };
  for (const Write& w : writes) {
    SCOPED_TRACE(w.method + " " + w.target);
    const std::string before = w.state ? w.state() : "";
    disk.SetFull(true);
    const Headers none{{"Cookie", ""}};
    const Reply full = srv.Do(w.method, w.target, w.body, w.anonymous ? none : Headers{});
    disk.SetFull(false);
    EXPECT_EQ(full.status, 507) << full.body;
    EXPECT_EQ(full.body, "{\"error\":\"storage is full\"}\n");
    if (w.state) {
      EXPECT_EQ(w.state(), before) << "a refused write left a change";
    }
    const Reply room = srv.Do(w.method, w.target, w.body, w.anonymous ? none : Headers{});
    EXPECT_GE(room.status, 200) << room.body;
    EXPECT_LT(room.status, 300) << room.body;
    if (w.state) {
      EXPECT_NE(w.state(), before) << "the write with room left no change";
    }
  }
  EXPECT_GT(disk.Refused(), 0);
  EXPECT_THAT(srv.Log(), HasSubstr("storage full"));
}

// The first administrator, signed in; their first book.
std::string SignInFirstAdmin(TestServer& srv) {
  const auth::testing::Member me = auth::testing::SetUpWithHash(
      *srv.App().authService, platform::Context::Background(), "ada@example.org", auth::testing::kFixedPasswordHash);
  srv.SignInAs({me.who.ID, me.who.BookID});
  return me.who.BookID.String();
}

// A book is made in several commits (the book with its envelopes, the
// session's choice, its showing). With a little room left, at every amount
// of it, the new book is refused with nothing to show for it, or made whole
// and chosen.
TEST(FullDiskAPI, ABookMadeWithLittleRoomIsWholeOrAbsent) {
  dbtest::FullDisk disk;
  auto srv = TestServer::Start();
  const std::string first = SignInFirstAdmin(srv);
  int refused = 0, made = 0;
  // Up to the room the first whole book needs.
  for (long long room = 0; made == 0 && room <= 1024 * 1024; room += 4096) {
    SCOPED_TRACE("room " + std::to_string(room));
    const std::string before = srv.Get("/api/books").body;
    disk.LeaveRoom(room);
    const Reply r = srv.Post("/api/books", R"({"name":"Holiday )" + std::to_string(room) + R"("})");
    disk.SetFull(false);
    if (r.status == 507) {
      ++refused;
      EXPECT_EQ(srv.Get("/api/books").body, before) << "a refused book left a change";
      continue;
    }
    ASSERT_EQ(r.status, 200) << r.body;
    ++made;
    const json::value books = json::parse(srv.Get("/api/books").body);
    bool chosen = false;
    for (const auto& b : books.as_array()) {
      if (b.at("id").as_string() == IDOf(r)) chosen = b.at("isActive").as_bool();
    }
    EXPECT_TRUE(chosen) << "the new book is not the session's";
    const std::string envelopes = srv.Get("/api/envelopes").body;
    EXPECT_THAT(envelopes, HasSubstr(R"("name":"Income")"));
    EXPECT_THAT(envelopes, HasSubstr(R"("name":"Expense")"));
    ASSERT_EQ(srv.Post("/api/books/" + first + "/switch").status, 204);
  }
  EXPECT_GT(refused, 0);
  EXPECT_GT(made, 0);
}

// A book is deleted with its content in one transaction. With a little room
// left, at every amount of it, the book is refused deletion and stays whole
// (its accounts, envelopes and stacks all there), or is gone with all of it.
TEST(FullDiskAPI, ABookDeletedWithLittleRoomIsGoneOrWhole) {
  dbtest::FullDisk disk;
  auto srv = TestServer::Start();
  const std::string first = SignInFirstAdmin(srv);
  auto count = [&](const std::string& sql) {
    return db::One<int64_t>(*srv.App().database, platform::Context::Background(),
                            db::Statement("-- name: Count :one\n" + sql + "\n"));
  };
  int refused = 0, deleted = 0;
  for (long long room = 0; deleted == 0 && room <= 1024 * 1024; room += 4096) {
    SCOPED_TRACE("room " + std::to_string(room));
    // A book with content, not the session's.
    const Reply book = srv.Post("/api/books", R"({"name":"Holiday )" + std::to_string(room) + R"("})");
    ASSERT_EQ(book.status, 200) << book.body;
    const std::string id = IDOf(book);
    ASSERT_EQ(srv.Post("/api/accounts", R"({"name":"Checking","type":"checking"})").status, 201);
    ASSERT_EQ(srv.Post("/api/stacks", R"({"name":"Trips"})").status, 201);
    ASSERT_EQ(srv.Post("/api/envelopes", R"({"name":"Travel"})").status, 201);
    ASSERT_EQ(srv.Post("/api/books/" + first + "/switch").status, 204);
    const std::string rows = "SELECT (SELECT COUNT(*) FROM books WHERE id = '" + id +
                             "') * 1000 + (SELECT COUNT(*) FROM accounts WHERE book_id = '" + id +
                             "') * 100 + (SELECT COUNT(*) FROM stacks WHERE book_id = '" + id +
                             "') * 10 + (SELECT COUNT(*) FROM envelopes WHERE book_id = '" + id + "')";
    ASSERT_EQ(count(rows), 1123);  // the book; an account; Default and Trips; Income, Expense and Travel

    disk.LeaveRoom(room);
    const Reply r = srv.Do("DELETE", "/api/books/" + id, "");
    disk.SetFull(false);
    if (r.status == 507) {
      ++refused;
      EXPECT_EQ(count(rows), 1123) << "a refused delete left the book part emptied";
      continue;
    }
    ASSERT_EQ(r.status, 204) << r.body;
    ++deleted;
    EXPECT_EQ(count(rows), 0);
  }
  EXPECT_GT(refused, 0);
  EXPECT_GT(deleted, 0);
}

}  // namespace
}  // namespace zorv::api
