// The reconciliation routes and the statement status over real HTTP, on both
// engines.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/api/run.hpp"
#include "cmd/api/testserver.hpp"
#include "db/testing/dbtest.hpp"
#include "internal/seed/seed_testing.hpp"

namespace zorv::reconciliation {
namespace {

namespace json = boost::json;
using api::testing::Reply;
using api::testing::TestConfig;
using api::testing::TestServer;

// Runs a whole API server for each test, signed in as the user of a newly seeded book with one
// account. Tests put transactions straight into the database through rows_, act over HTTP through
// the helpers, then check the replies or read the rows back with MarksOf.
template <class E>
class ReconciliationAPITest : public dbtest::EngineTest<E> {
 protected:
  void SetUp() override {
    dbtest::EngineTest<E>::SetUp();
    // A skip or fatal failure in the base SetUp does not leave this function by itself; without
    // the return, seeding would go on without a ready database.
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    rows_ = std::make_unique<seed::Seed>(this->DB(), seed::Seed::Options{.Ordered = true});
    book_ = rows_->NewBook();
    account_ = rows_->Account(book_.ID);
    api::RunOptions opts;
    // The server calls this whenever it needs the time, so SetClock takes effect on a server that
    // is already running.
    opts.build.clock = [this] { return Timestamp{now_.load()}; };
    srv_.emplace(TestServer::Start(TestConfig(*this->tdb_), opts));
    srv_->SignInAs({book_.UserID, book_.ID});
  }
  void TearDown() override {
    // The server goes first, because it still uses the test database and its clock reads now_.
    srv_.reset();
    dbtest::EngineTest<E>::TearDown();
  }

  // The parse result is used unchecked, so the text must be valid RFC 3339 with its offset.
  void SetClock(const char* rfc3339) { now_.store(Timestamp::ParseRFC3339(rfc3339)->micros); }

  // POST /api/accounts/{account}/reconciliations.
  Reply Start(const Uuid& account, const std::string& statement, const std::string& start, int64_t starting,
              int64_t ending) {
    json::object body{
        {"statementDate", statement}, {"startingBalanceCents", starting}, {"statementEndingBalanceCents", ending}};
    // An empty start leaves the key out, so the tests cover a missing date and not an empty one.
    if (!start.empty()) body["statementStartDate"] = start;
    return srv_->Post("/api/accounts/" + account.String() + "/reconciliations", json::serialize(body));
  }
  // The id of a reconciliation started on the test's account.
  std::string Started(const std::string& statement, const std::string& start, int64_t starting, int64_t ending) {
    // The check is an EXPECT because gtest's ASSERT macros cannot be used in a function that
    // returns a value. After a refusal the lookup below throws, as the reply has no
    // reconciliation.
    Reply r = Start(account_, statement, start, starting, ending);
    EXPECT_EQ(r.status, 201) << r.body;
    return std::string(json::parse(r.body).at("reconciliation").at("id").as_string());
  }
  // Sends the ids as given, with their order and duplicates, and an empty vector as an empty list.
  Reply Finish(const std::string& id, const std::vector<Uuid>& transactions) {
    json::array ids;
    for (const Uuid& t : transactions) ids.emplace_back(t.String());
    return srv_->Post("/api/reconciliations/" + id + "/finish", json::serialize(json::object{{"transactionIds", ids}}));
  }

  std::unique_ptr<seed::Seed> rows_;
  seed::Book book_;
  Uuid account_;
  // Microseconds since the epoch. Atomic because the test sets it while server threads may read
  // it.
  std::atomic<int64_t> now_{0};
  // Optional because the server can start only once the database and the clock are in place.
  // Declared last, it would also be destroyed before the members it depends on.
  std::optional<TestServer> srv_;
};
ZORV_ENGINE_TEST_SUITE(ReconciliationAPITest);

// Keeps the order of the list, so comparing the result checks the sorting as well as the contents.
std::vector<std::string> IDsOf(const json::value& list) {
  std::vector<std::string> out;
  for (const auto& c : list.as_array()) out.emplace_back(c.at("id").as_string());
  return out;
}

// Of the eight transactions seeded, four qualify: those on this account, with an amount other than
// zero, not yet reconciled and dated no later than the statement.
TYPED_TEST(ReconciliationAPITest, StartListsThePendingAndClearedTransactionsUpToTheStatementDate) {
  auto& rows = *this->rows_;
  const Uuid book = this->book_.ID;
  const Uuid acc = this->account_;
  // Seeded before the earlier pending one, so a list in plain insertion order would fail the
  // comparison below.
  const Uuid cleared = rows.Transaction(book, acc, {.Date = "2024-01-05", .Cents = -2'500, .Status = "cleared"});
  const Uuid pending = rows.Transaction(book, acc, {.Date = "2024-01-03", .Cents = 10'000, .Status = "pending"});
  const Uuid sameDayLater = rows.Transaction(book, acc, {.Date = "2024-01-05", .Cents = 700, .Status = "cleared"});
  // Dated on the statement date itself, which shows that the upper bound is inclusive; even one
  // cent counts as an amount.
  const Uuid onTheDay = rows.Transaction(book, acc, {.Date = "2024-01-31", .Cents = -1, .Status = "cleared"});
  rows.Transaction(book, acc, {.Date = "2024-01-10", .Cents = 0, .Status = "cleared"});    // zero amount
  rows.Transaction(book, acc, {.Date = "2024-02-01", .Cents = 300, .Status = "cleared"});  // after the statement date
  rows.Transaction(book, acc, {.Date = "2024-01-04", .Cents = 300, .Status = "reconciled"});  // reconciled before
  // Would qualify in every other way, but belongs to a second account of the same book.
  rows.Transaction(book, rows.Account(book), {.Date = "2024-01-04", .Cents = 5, .Status = "cleared"});

  Reply r = this->Start(acc, "2024-01-31", "", 0, 0);
  ASSERT_EQ(r.status, 201) << r.body;
  const json::object body = json::parse(r.body).as_object();
  const json::object& rec = body.at("reconciliation").as_object();
  EXPECT_EQ(rec.at("accountId").as_string(), acc.String());
  EXPECT_EQ(rec.at("statementDate"), "2024-01-31");
  EXPECT_EQ(rec.at("source"), "manual");
  EXPECT_TRUE(rec.contains("startedAt"));
  // Values that are absent are left out of the JSON instead of being written as null.
  EXPECT_FALSE(rec.contains("completedAt"));
  EXPECT_FALSE(rec.contains("statementStartDate"));
  // Sorted by date; the two of 2024-01-05 follow in the order they were seeded.
  const std::vector<std::string> want{pending.String(), cleared.String(), sameDayLater.String(), onTheDay.String()};
  EXPECT_EQ(IDsOf(body.at("candidates")), want);
  const json::object& first = body.at("candidates").at(0).as_object();
  EXPECT_EQ(first.at("status"), "pending");
  EXPECT_EQ(first.at("amountCents"), 10'000);
  EXPECT_EQ(first.at("date"), "2024-01-03");
  EXPECT_FALSE(first.contains("memo"));

  // Read back, and listed under the account; another book sees nothing.
  const std::string id(rec.at("id").as_string());
  Reply got = this->srv_->Get("/api/reconciliations/" + id);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(IDsOf(json::parse(got.body).at("candidates")), want);
  Reply list = this->srv_->Get("/api/accounts/" + acc.String() + "/reconciliations");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(IDsOf(json::parse(list.body)), std::vector<std::string>{id});
  // The same server is now used by a second user with a book of their own. The list answers 200
  // with nothing in it, while reading the single reconciliation answers 404, as for an id that
  // does not exist.
  const auto other = rows.NewBook();
  this->srv_->SignInAs({other.UserID, other.ID});
  list = this->srv_->Get("/api/accounts/" + acc.String() + "/reconciliations");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(json::parse(list.body), json::array{});
  EXPECT_EQ(this->srv_->Get("/api/reconciliations/" + id).status, 404);
}

TYPED_TEST(ReconciliationAPITest, StartRefusesOverlapsBadDatesAndBadRequests) {
  struct Case {
    std::string statement;
    std::string start;
    int status;
    std::string error;  // empty: not checked
  };
  // The periods are tried against January. A start of 2024-01-31 shares one day with it and is
  // refused, while 2024-02-01 just fits. Without a start, a February statement reaches back to
  // nothing and passes, but 2024-01-15 falls inside January, whose own start is earlier. The last
  // two dates fail on form and on existence: one lacks a zero, and 2023 had no 29 February.
  const Case cases[] = {
      {"2024-01-31", "", 409,
       "statement period overlaps with another reconciliation on this account (2024-01-01 \u2013 2024-01-31)"},
      {"2024-02-29", "2024-01-31", 409,
       "statement period overlaps with another reconciliation on this account (2024-01-01 \u2013 2024-01-31)"},
      {"2024-01-15", "", 409, ""},
      {"2024-02-29", "2024-02-01", 201, ""},
      {"2024-02-29", "", 201, ""},
      {"2024-02-29", "2024-03-01", 400, "statement start date must be on or before the statement date"},
      {"2024-2-29", "", 400, "invalid date, expected YYYY-MM-DD"},
      {"2024-02-29", "2023-02-29", 400, "invalid date, expected YYYY-MM-DD"},
  };
  // A new account for each case, since an accepted statement would otherwise overlap with the
  // cases after it.
  for (const auto& c : cases) {
    // Each case on an account holding 2024-01-01 .. 2024-01-31.
    const Uuid acc = this->rows_->Account(this->book_.ID);
    ASSERT_EQ(this->Start(acc, "2024-01-31", "2024-01-01", 0, 0).status, 201);
    Reply r = this->Start(acc, c.statement, c.start, 0, 0);
    EXPECT_EQ(r.status, c.status) << c.start << " .. " << c.statement << ": " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(ErrorOf(r), c.error) << c.start << " .. " << c.statement;
    }
  }

  const std::string route = "/api/accounts/" + this->account_.String() + "/reconciliations";
  struct Bad {
    std::string target;
    std::string body;
    int status;
    std::string error;
  };
  // Shows which check answers first. A bad path id wins over an unreadable body, an unknown key
  // makes the body invalid, and a missing statementDate passes decoding but fails as a date.
  const Bad bad[] = {
      {"/api/accounts/not-an-id/reconciliations", "not json", 400, "invalid account id"},
      {"/api/accounts/" + Uuid::New().String() + "/reconciliations", R"({"statementDate":"2024-01-31"})", 404,
       "account not found"},
      {route, R"({"statementDate":"2024-01-31","extra":1})", 400, "invalid request body"},
      {route, R"({"startingBalanceCents":0})", 400, "invalid date, expected YYYY-MM-DD"},
  };
  for (const auto& b : bad) {
    Reply r = this->srv_->Post(b.target, b.body);
    EXPECT_EQ(r.status, b.status) << b.target << " " << b.body;
    EXPECT_EQ(ErrorOf(r), b.error) << b.target << " " << b.body;
  }
}

TYPED_TEST(ReconciliationAPITest, AStartingBalanceMustMeetThePreviousEnding) {
  // Starts and ends at 1500, so it balances with no transactions ticked. Once finished, its ending
  // balance is what the next start is held to.
  const std::string january = this->Started("2024-01-31", "", 1'500, 1'500);
  ASSERT_EQ(this->Finish(january, {}).status, 200);

  // The delta is 1500 - 1499 = 1. The raw strings need the x delimiter because the text itself
  // contains a closing parenthesis followed by a quote, which would end a plain raw string. The
  // newline belongs to the body.
  const std::string mismatch =
      R"x({"actualCents":1499,"deltaCents":1,"error":"starting balance 1499 cents does not match the previous )x"
      R"x(reconciliation's ending balance of 1500 cents (delta 1)","expectedCents":1500})x"
      "\n";
  Reply r = this->Start(this->account_, "2024-02-29", "", 1'499, 0);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, mismatch);

  // Uses the statement date that was just refused. It would overlap if the refused start had left
  // a row behind.
  const std::string february = this->Started("2024-02-29", "", 1'500, 1'600);
  // Changing the balances later is held to the same rule as starting, with the same body in the
  // refusal.
  r = this->srv_->Put("/api/reconciliations/" + february + "/balances",
                      R"({"startingBalanceCents":1499,"statementEndingBalanceCents":1600})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, mismatch);
  // The ending balance may move to a sum that the transactions do not reach yet; that is checked
  // at finish.
  r = this->srv_->Put("/api/reconciliations/" + february + "/balances",
                      R"({"startingBalanceCents":1500,"statementEndingBalanceCents":1700})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body).at("reconciliation").at("statementEndingBalanceCents"), 1'700);
}

// Ticks are first refused on a wrong total and then accepted once the statement is corrected.
// After that the test tries what a completed reconciliation no longer allows.
TYPED_TEST(ReconciliationAPITest, FinishMarksTheTickedTransactionsOnlyWhenTheBalancesMeet) {
  auto& rows = *this->rows_;
  const Uuid book = this->book_.ID;
  const Uuid out = rows.Transaction(book, this->account_, {.Date = "2024-01-05", .Cents = -250, .Status = "cleared"});
  const Uuid in = rows.Transaction(book, this->account_, {.Date = "2024-01-07", .Cents = 50, .Status = "pending"});
  const Uuid elsewhere =
      rows.Transaction(book, rows.Account(book), {.Date = "2024-01-07", .Cents = 100, .Status = "cleared"});
  const std::string id = this->Started("2024-01-31", "", 1'000, 900);

  // 1000 - 250 + 50 = 800 against an expected 900, hence the delta of 100.
  Reply r = this->Finish(id, {out, in});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body,
            R"x({"actualCents":800,"deltaCents":100,"error":"selected transactions total 800 cents; statement )x"
            R"x(expects 900 cents (delta 100)","expectedCents":900})x"
            "\n");
  // The refusal must leave both rows as they were, each with its own status.
  EXPECT_EQ(rows.MarksOf(out).Status, "cleared");
  EXPECT_EQ(rows.MarksOf(in).Status, "pending");

  // A ticked transaction of another account neither counts nor is marked.
  ASSERT_EQ(this->srv_
                ->Put("/api/reconciliations/" + id + "/balances",
                      R"({"startingBalanceCents":1000,"statementEndingBalanceCents":800})")
                .status,
            200);
  // Still 800: the repeated id counts once and the foreign one not at all. Counting the repeat
  // would take off another 250, and counting the foreign one would add 100.
  r = this->Finish(id, {out, elsewhere, in, out});
  ASSERT_EQ(r.status, 200) << r.body;
  const json::object done = json::parse(r.body).as_object();
  EXPECT_EQ(done.at("id").as_string(), id);
  EXPECT_TRUE(done.contains("completedAt"));
  EXPECT_FALSE(done.contains("candidates")) << "the reconciliation alone";
  // The pending transaction is marked just like the cleared one.
  for (const Uuid& t : {out, in}) {
    const seed::Marks m = rows.MarksOf(t);
    EXPECT_EQ(m.Status, "reconciled");
    EXPECT_EQ(m.ReconciliationID->String(), id);
    EXPECT_TRUE(m.Reconciled);
    EXPECT_EQ(m.Version, 1) << "marking leaves the version";
  }
  const seed::Marks untouched = rows.MarksOf(elsewhere);
  EXPECT_EQ(untouched.Status, "cleared");
  EXPECT_FALSE(untouched.ReconciliationID.has_value());

  Reply got = this->srv_->Get("/api/reconciliations/" + id);
  EXPECT_EQ(IDsOf(json::parse(got.body).at("candidates")), (std::vector<std::string>{out.String(), in.String()}))
      << "a completed reconciliation lists what it reconciled";

  struct Case {
    std::string method, target, body;
    int status;
    std::string error;
  };
  // Besides the refusals for completed work, these rows fix the order of checks. A malformed
  // transaction id gives 400 even on a completed reconciliation, because ids are parsed before the
  // service is asked. An unknown reconciliation gives 404 even with a bad date, so the lookup
  // comes before the date check.
  const Case cases[] = {
      {"POST", "/api/reconciliations/" + id + "/finish", "{}", 409, "reconciliation is already completed"},
      {"PUT", "/api/reconciliations/" + id + "/dates", R"({"statementDate":"2024-02-29"})", 409,
       "reconciliation is already completed"},
      {"PUT", "/api/transactions/" + out.String(),
       R"({"date":"2024-01-05","payee":"Changed","amountCents":-250,"status":"cleared","version":1})", 409,
       "transaction is reconciled and cannot be edited or deleted; delete the reconciliation to undo"},
      {"POST", "/api/reconciliations/" + id + "/finish", R"({"transactionIds":["nope"]})", 400,
       "invalid transaction id in transactionIds"},
      {"POST", "/api/reconciliations/nope/finish", "{}", 400, "invalid reconciliation id"},
      {"POST", "/api/reconciliations/" + Uuid::New().String() + "/finish", "{}", 404, "reconciliation not found"},
      {"PUT", "/api/reconciliations/" + Uuid::New().String() + "/dates", R"({"statementDate":"bad"})", 404,
       "reconciliation not found"},
  };
  for (const auto& c : cases) {
    Reply x = this->srv_->Do(c.method, c.target, c.body);
    EXPECT_EQ(x.status, c.status) << c.method << " " << c.target << " " << c.body;
    EXPECT_EQ(ErrorOf(x), c.error) << c.method << " " << c.target << " " << c.body;
  }
}

// Four callers finish the same reconciliation at once; one must get 200 and the others 409, with
// no second completion.
TYPED_TEST(ReconciliationAPITest, OfFinishesAtOnceOneCompletes) {
  // One reconciliation ticks transactions, the other balances with none (so
  // a second completion would balance too).
  std::vector<Uuid> ticked;
  // The amounts 1 to 200 add up to 20100, which becomes the ending balance over a start of 0.
  int64_t total = 0;
  for (int i = 1; i <= 200; ++i) {
    ticked.push_back(this->rows_->Transaction(this->book_.ID, this->account_,
                                              {.Date = "2024-01-05", .Cents = i, .Status = "cleared"}));
    total += i;
  }
  const std::string withTransactions = this->Started("2024-01-31", "", 0, total);
  // Needs an account of its own, as the same statement date on the first account would overlap.
  Reply r = this->Start(this->rows_->Account(this->book_.ID), "2024-01-31", "", 500, 500);
  ASSERT_EQ(r.status, 201);
  const std::string empty(json::parse(r.body).at("reconciliation").at("id").as_string());

  for (const auto& [id, list] : {std::pair{withTransactions, ticked}, std::pair{empty, std::vector<Uuid>{}}}) {
    constexpr int kCallers = 4;
    // Each thread writes only its own element, so the vector needs no lock.
    std::vector<int> statuses(kCallers);
    std::atomic<int> ready{0};
    {
      // Leaving this block destroys the threads, which joins them. The statuses are therefore
      // complete before they are counted.
      std::vector<std::jthread> callers;
      for (int k = 0; k < kCallers; ++k) {
        // k is copied because the loop goes on changing it. The rest is taken by reference and
        // outlives the threads, which are joined within this pass.
        callers.emplace_back([&, k, &id = id, &list = list] {
          // Each caller reports in and then waits until all four have, so the requests are sent
          // together and not one after another.
          ready.fetch_add(1);
          while (ready.load() < kCallers) std::this_thread::yield();
          statuses[k] = this->Finish(id, list).status;
        });
      }
    }
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1) << id;
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 409), kCallers - 1) << id;
  }
  // Checks both ends of the batch, so marking that stopped partway would show.
  for (const Uuid& t : {ticked.front(), ticked.back()}) {
    EXPECT_EQ(this->rows_->MarksOf(t).ReconciliationID->String(), withTransactions);
  }
}

// Deleting does not bring back the earlier status: the transaction that was pending before the
// finish comes out as cleared too.
TYPED_TEST(ReconciliationAPITest, DeleteReleasesItsTransactionsAsCleared) {
  auto& rows = *this->rows_;
  const Uuid wasPending =
      rows.Transaction(this->book_.ID, this->account_, {.Date = "2024-01-05", .Cents = 40, .Status = "pending"});
  const Uuid wasCleared =
      rows.Transaction(this->book_.ID, this->account_, {.Date = "2024-01-06", .Cents = 60, .Status = "cleared"});
  // The two amounts, 40 and 60, make up the 100 between the starting and the ending balance.
  const std::string id = this->Started("2024-01-31", "", 0, 100);
  ASSERT_EQ(this->Finish(id, {wasPending, wasCleared}).status, 200);

  Reply r = this->srv_->Delete("/api/reconciliations/" + id);
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  for (const Uuid& t : {wasPending, wasCleared}) {
    const seed::Marks m = rows.MarksOf(t);
    EXPECT_EQ(m.Status, "cleared");
    EXPECT_FALSE(m.ReconciliationID.has_value());
    EXPECT_FALSE(m.Reconciled);
    // Neither the finish nor the delete raises the version, so an edit based on version 1 is not
    // made stale by them.
    EXPECT_EQ(m.Version, 1);
  }
  // A second delete finds nothing and says so, instead of repeating the 204.
  r = this->srv_->Delete("/api/reconciliations/" + id);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(ErrorOf(r), "reconciliation not found");
  // The statement is free again.
  EXPECT_EQ(this->Start(this->account_, "2024-01-31", "", 0, 0).status, 201);
}

// Moves the clock over month ends, a new year and a time zone boundary, and checks which statement
// date each account is expected to have reached.
TYPED_TEST(ReconciliationAPITest, StatementStatusFollowsTheServerClock) {
  auto& rows = *this->rows_;
  const Uuid book = this->book_.ID;
  // The accounts in the order the status lists them (unarchived, by name).
  const Uuid day15 = rows.Account(book, {.StatementDay = 15});
  const Uuid day31 = rows.Account(book, {.StatementDay = 31});
  const Uuid day30covered = rows.Account(book, {.StatementDay = 30});
  const Uuid day30short = rows.Account(book, {.StatementDay = 30});
  // Left out of the answer for being archived, as the fixture's own account is for having no
  // statement day.
  rows.Account(book, {.StatementDay = 15, .Archived = true});
  // Five days before the expected 2024-06-30, the furthest distance that still counts as covered.
  ASSERT_EQ(this->Start(day30covered, "2024-06-25", "", 0, 0).status, 201);
  ASSERT_EQ(this->Start(day30short, "2024-05-31", "", 0, 0).status, 201);
  // One day too early to cover 2024-06-30. Its start follows the day after the May statement, so
  // the two do not overlap.
  ASSERT_EQ(this->Start(day30short, "2024-06-24", "2024-06-01", 0, 0).status, 201);

  auto status = [&] {
    Reply r = this->srv_->Get("/api/reconciliations/statement-status");
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body).as_array();
  };
  // On 1 July neither the 15th nor the 30th or 31st has come, so each account falls back to June,
  // where day 31 becomes the 30th.
  this->SetClock("2024-07-01T12:00:00-04:00");
  json::array all = status();
  ASSERT_EQ(all.size(), 4u) << json::serialize(all) << " (no archived account, none without a statement day)";
  EXPECT_EQ(all[0].at("accountId").as_string(), day15.String());
  EXPECT_EQ(all[0].at("statementDay"), 15);
  EXPECT_EQ(all[0].at("expectedStatementDate"), "2024-06-15");
  EXPECT_FALSE(all[0].as_object().contains("latestStatementDate"));
  EXPECT_EQ(all[0].at("covered"), false);
  EXPECT_EQ(all[1].at("expectedStatementDate"), "2024-06-30");
  EXPECT_EQ(all[2].at("accountId").as_string(), day30covered.String());
  EXPECT_EQ(all[2].at("expectedStatementDate"), "2024-06-30");
  EXPECT_EQ(all[2].at("latestStatementDate"), "2024-06-25");
  EXPECT_EQ(all[2].at("covered"), true);
  EXPECT_EQ(all[2].at("inProgress"), true);
  EXPECT_EQ(all[3].at("latestStatementDate"), "2024-06-24");
  EXPECT_EQ(all[3].at("covered"), false);
  // Both of its reconciliations are unfinished, yet this is false, because the flag speaks only of
  // one that covers the expected date.
  EXPECT_EQ(all[3].at("inProgress"), false);

  // The 15th is still ahead in January, so the search steps back into the previous year.
  this->SetClock("2024-01-10T12:00:00-05:00");
  EXPECT_EQ(status()[0].at("expectedStatementDate"), "2023-12-15");
  this->SetClock("2024-03-01T12:00:00-05:00");
  all = status();
  EXPECT_EQ(all[1].at("accountId").as_string(), day31.String());
  // February 2024 has 29 days, so day 31 is held to the 29th.
  EXPECT_EQ(all[1].at("expectedStatementDate"), "2024-02-29");
  // Already the 15th in UTC, still the evening of the 14th on the server.
  this->SetClock("2024-01-15T03:00:00Z");
  // Reckoned by the UTC date, the answer would be 2024-01-15.
  EXPECT_EQ(status()[0].at("expectedStatementDate"), "2023-12-15");

  // This book's one account has no statement day, so the answer is an empty list and not an error.
  const auto empty = rows.NewBook();
  rows.Account(empty.ID);
  this->srv_->SignInAs({empty.UserID, empty.ID});
  EXPECT_EQ(status(), json::array{});
}

}  // namespace
}  // namespace zorv::reconciliation
