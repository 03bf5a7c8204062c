// The server killed in the middle of a receipt recording, of the first
// user's set-up and of a book restore, on each engine. The kill is a crash point of the test build,
// reached in a child process that runs the server on the test's database;
// a server started again on the same database then finds the work whole or
// absent, the ledger rules hold, and repeating the request records it once.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <string>

#include "cmd/api/testserver.hpp"
#include "db/core/query.hpp"
#include "db/testing/dbtest.hpp"
#include "internal/auth/testing.hpp"
#include "internal/ledger/check.hpp"
#include "internal/ledger/generate.hpp"
#include "internal/platform/core/wait_testing.hpp"
#include "internal/platform/values/encoding.hpp"
#include "internal/seed/seed_testing.hpp"

namespace zorv::api {
namespace {

namespace json = boost::json;
using testing::Reply;
using testing::TestConfig;
using testing::TestServer;

template <class E>
class InterruptedTest : public dbtest::EngineTest<E> {
 protected:
  // A generated book of `transactions` whose user is its administrator.
  void Generate(int transactions) {
    book_ = ledger::GenerateBook(this->DB(), this->ctx_,
                                 ledger::BookShape{.Seed = 3, .Transactions = transactions, .Years = 1, .Accounts = 3});
    seed::Seed seed(this->DB());
    seed::Book admin;
    admin.ID = book_.Book;
    admin.HouseholdID = book_.Household;
    admin.UserID = book_.User;
    seed.MakeAdmin(admin);
  }
  TestServer Serve() {
    auto srv = TestServer::Start(TestConfig(*this->tdb_));
    srv.SignInAs({book_.User, book_.Book});
    return srv;
  }
  // Runs `work` on a server of its own in a child process that must die at
  // the crash point `at` ("name" or "name:N").
  void DieAt(const std::string& at, const std::function<void(TestServer&)>& work) {
    EXPECT_EXIT(
        {
          setenv("ZORV_TEST_CRASH_AT", at.c_str(), 1);
          auto srv = Serve();
          work(srv);
          _exit(0);  // the point was never reached
        },
        ::testing::ExitedWithCode(137), "")
        << at;
  }
  int64_t Count(const std::string& sql) {
    return db::One<int64_t>(this->DB(), this->ctx_, db::Statement("-- name: Count :one\n" + sql + "\n"));
  }
  void Exec(const std::string& sql) { this->DB().Exec(this->ctx_, db::Statement("-- name: T :exec\n" + sql + "\n"), {}); }
  void ExpectLedgerHolds() {
    const auto found = ledger::CheckBooks(this->DB(), this->ctx_);
    EXPECT_TRUE(found.empty()) << ledger::Describe(found);
  }
  // Waits for a job to end; its last state.
  static json::object Finished(const TestServer& srv, const std::string& job) {
    json::object state;
    EXPECT_TRUE(platform::testing::WaitUntil([&] {
      state = json::parse(srv.Get("/api/jobs/" + job).body).as_object();
      return state.at("status") != "running";
    }));
    return state;
  }

  // The import request of the book's backup document.
  std::string ImportBody() {
    auto srv = Serve();
    const Reply exported = srv.Get("/api/settings/export");
    EXPECT_EQ(exported.status, 200) << exported.body.substr(0, 300);
    return "{\"data\":" + exported.body + "}";
  }
  // Imports `body` and follows the job to its end.
  void ImportAndFollow(TestServer& srv, const std::string& body) {
    const Reply started = srv.Post("/api/books/import", body);
    if (started.status == 202) Finished(srv, std::string(json::parse(started.body).at("jobId").as_string()));
  }
  // The id of the one restore job whose book is marked.
  std::string RestoreJob() {
    return db::One<std::string>(this->DB(), this->ctx_,
                                db::Statement("-- name: Job :one\nSELECT CAST(job_id AS TEXT) FROM book_restore_jobs\n"));
  }

  ledger::GeneratedBook book_;
};
ZORV_ENGINE_TEST_SUITE(InterruptedTest);

TYPED_TEST(InterruptedTest, AReceiptKilledBetweenItsTransactionAndItsPicturesLeavesNothingAndIsRecordedOnceAfter) {
  this->Generate(20);
  const std::string account = this->book_.Accounts.front().String();
  const std::string expense = this->book_.Expense.String();
  const std::string picture("\xFF\xD8\xFF\xE0 a picture", 14);
  const std::string body = R"({"clientId":")" + platform::Uuid::New().String() + R"(","accountId":")" + account +
                           R"(","envelopeId":")" + expense +
                           R"(","merchant":"Corner Shop","date":"2025-03-04","totalCents":1234,"parts":[{"envelopeId":")" +
                           expense + R"(","amountCents":1234}],"images":[{"contentType":"image/jpeg","data":")" +
                           platform::Base64StdEncode(picture) + R"("}]})";
  const std::string receiptTxns =
      "SELECT COUNT(*) FROM transactions t JOIN transaction_sources s ON s.transaction_id = t.id "
      "WHERE s.source = 'receipt'";
  const int64_t before = this->Count("SELECT COUNT(*) FROM transactions");

  this->DieAt("receipt-transaction-created", [&](TestServer& srv) { srv.Post("/api/receipts", body); });
  EXPECT_EQ(this->Count("SELECT COUNT(*) FROM transactions"), before);
  EXPECT_EQ(this->Count("SELECT COUNT(*) FROM receipts"), 0);
  this->ExpectLedgerHolds();

  // The phone, seeing no answer, sends the recording again, and again.
  auto srv = this->Serve();
  const Reply first = srv.Post("/api/receipts", body);
  ASSERT_EQ(first.status, 201) << first.body;
  const Reply repeat = srv.Post("/api/receipts", body);
  ASSERT_EQ(repeat.status / 100, 2) << repeat.body;
  EXPECT_EQ(json::parse(repeat.body).at("transaction").at("id"), json::parse(first.body).at("transaction").at("id"));
  EXPECT_EQ(this->Count(receiptTxns), 1);
  EXPECT_EQ(this->Count("SELECT COUNT(*) FROM receipts"), 1);
  EXPECT_EQ(this->Count("SELECT COUNT(*) FROM receipt_images"), 1);
  this->ExpectLedgerHolds();
}

// The first book's system records come in the set-up's own transaction: a
// kill between the book and them leaves no household at all, and set-up is
// open again. A book an older server left without them is given them at the
// next start.
TYPED_TEST(InterruptedTest, NoBookIsLeftWithoutItsIncomeAndExpense) {
  const std::string setup = R"({"email":"ada@example.org","password":")" +
                            std::string(auth::testing::kFixedPassword) + R"("})";
  const std::string broken =
      "SELECT COUNT(*) FROM books b WHERE "
      "(SELECT COUNT(*) FROM envelopes e WHERE e.book_id = b.id AND e.system_kind IN ('income', 'expense')) < 2";
  EXPECT_EXIT(
      {
        setenv("ZORV_TEST_CRASH_AT", "book-created", 1);
        auto srv = TestServer::Start(TestConfig(*this->tdb_));
        srv.Post("/api/auth/setup", setup);
        _exit(0);
      },
      ::testing::ExitedWithCode(137), "");
  EXPECT_EQ(this->Count("SELECT COUNT(*) FROM users") + this->Count("SELECT COUNT(*) FROM books"), 0);

  {
    auto srv = TestServer::Start(TestConfig(*this->tdb_));
    const Reply made = srv.Post("/api/auth/setup", setup);
    ASSERT_EQ(made.status, 200) << made.body;
    EXPECT_EQ(this->Count(broken), 0);
    this->ExpectLedgerHolds();
  }

  this->Exec("DELETE FROM envelopes WHERE system_kind IS NOT NULL");
  this->Exec("DELETE FROM stacks WHERE system_kind IS NOT NULL");
  ASSERT_EQ(this->Count(broken), 1);
  auto srv = TestServer::Start(TestConfig(*this->tdb_));
  EXPECT_EQ(this->Count(broken), 0);
  EXPECT_EQ(this->Count("SELECT COUNT(*) FROM stacks WHERE system_kind = 'default'"), 1);
  this->ExpectLedgerHolds();
}

TYPED_TEST(InterruptedTest, ARestoreKilledAnywhereLeavesNoBookAfterARestartAndCompletesWhenRepeated) {
  this->Generate(300);
  const std::string document = this->ImportBody();
  const std::string household = this->book_.Household.String();
  const std::string books = "SELECT COUNT(*) FROM books WHERE household_id = '" + household + "'";
  const int64_t transactions = this->Count("SELECT COUNT(*) FROM transactions");
  auto import = [&](TestServer& srv) { this->ImportAndFollow(srv, document); };

  // Early (the envelopes), after the transactions' batch, and after the last record.
  for (const std::string at : {"restore-progress:5", "restore-progress:40", "restore-finished"}) {
    SCOPED_TRACE(at);
    this->DieAt(at, import);
    EXPECT_EQ(this->Count("SELECT COUNT(*) FROM book_restores"), 1) << "the killed restore's book is not marked";
    const std::string job = this->RestoreJob();
    auto srv = this->Serve();  // the start-up removes it
    EXPECT_EQ(this->Count(books), 1);
    EXPECT_EQ(srv.Get("/api/jobs/" + job).status, 404) << "a removed book is told as restored";
    EXPECT_EQ(this->Count("SELECT COUNT(*) FROM transactions"), transactions);
    EXPECT_EQ(json::parse(srv.Get("/api/books").body).as_array().size(), 1u);
    this->ExpectLedgerHolds();
  }

  auto srv = this->Serve();
  const Reply started = srv.Post("/api/books/import", document);
  ASSERT_EQ(started.status, 202) << started.body;
  const json::object state = this->Finished(srv, std::string(json::parse(started.body).at("jobId").as_string()));
  EXPECT_EQ(state.at("status"), "completed") << json::serialize(state);
  EXPECT_EQ(this->Count(books), 2);
  EXPECT_EQ(this->Count("SELECT COUNT(*) FROM book_restores"), 0);
  EXPECT_EQ(this->Count("SELECT COUNT(*) FROM transactions"), 2 * transactions);
  EXPECT_EQ(json::parse(srv.Get("/api/books").body).as_array().size(), 2u);
  this->ExpectLedgerHolds();
}

// The server killed once the restored book is whole, before the session was
// moved into it: the server started again tells the import's job by the book,
// so the page offers no second copy. A session in the book sees it completed.
TYPED_TEST(InterruptedTest, ARestoreWholeBeforeARestartIsToldByItsJobAfterIt) {
  this->Generate(30);
  const std::string document = this->ImportBody();
  this->DieAt("restore-whole", [&](TestServer& srv) { this->ImportAndFollow(srv, document); });
  const std::string job = this->RestoreJob();
  ASSERT_EQ(this->Count("SELECT COUNT(*) FROM book_restores"), 0) << "the book is not whole";

  auto srv = this->Serve();  // in the book it was in
  const json::array books = json::parse(srv.Get("/api/books").body).as_array();
  ASSERT_EQ(books.size(), 2u);
  const Reply told = srv.Get("/api/jobs/" + job);
  ASSERT_EQ(told.status, 200) << told.body;
  const json::object state = json::parse(told.body).as_object();
  EXPECT_EQ(state.at("status"), "failed");
  EXPECT_NE(json::value_to<std::string>(state.at("error")).find("The server restarted after the book was restored."),
            std::string::npos)
      << told.body;
  const json::object& restored = state.at("result").as_object();
  EXPECT_NE(restored.at("id"), json::value(this->book_.Book.String()));
  EXPECT_TRUE(std::any_of(books.begin(), books.end(), [&](const json::value& b) {
    return b.at("id") == restored.at("id") && b.at("name") == restored.at("name");
  })) << told.body;
  EXPECT_EQ(srv.Get("/api/jobs/" + platform::Uuid::New().String()).status, 404);

  // The restorer's session in the book sees it done.
  auto inBook = TestServer::Start(TestConfig(*this->tdb_));
  const auto restoredID = *platform::Uuid::Parse(json::value_to<std::string>(restored.at("id")));
  inBook.SignInAs({this->book_.User, restoredID});
  const json::object done = json::parse(inBook.Get("/api/jobs/" + job).body).as_object();
  EXPECT_EQ(done.at("status"), "completed") << json::serialize(done);
  EXPECT_EQ(done.at("result").at("id"), restored.at("id"));
}

}  // namespace
}  // namespace zorv::api
