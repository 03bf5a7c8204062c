// The /api/budget-line-items routes over real HTTP, on both engines: line
// items with their rules and versions, the order, the report and auto-fill.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/describe/class.hpp>
#include <boost/json.hpp>
#include <optional>
#include <string>

#include "cmd/api/app.hpp"
#include "cmd/api/testserver.hpp"
#include "db/core/query.hpp"
#include "db/testing/dbtest.hpp"
#include "internal/budgets/service.hpp"
#include "internal/seed/seed_testing.hpp"

namespace zorv::budgets {
namespace {

namespace json = boost::json;
using api::testing::Reply;
using api::testing::TestConfig;
using api::testing::TestServer;
using seed::Quoted;

// One row of envelope_transfers as Transfers() reads it. The fields stand for the five columns of
// that SELECT, in the same order, and are listed again in the describe macro below, so a column
// added to the query has to be added in all three places. Note is optional because the column can
// be null.
struct TransferRow {
  Uuid FromEnvelopeID;
  Uuid ToEnvelopeID;
  int64_t AmountCents = 0;
  platform::Date Date;
  std::optional<std::string> Note;
};
BOOST_DESCRIBE_STRUCT(TransferRow, (), (FromEnvelopeID, ToEnvelopeID, AmountCents, Date, Note))

template <class E>
class BudgetsAPITest : public dbtest::EngineTest<E> {
 protected:
  // Builds the state in the order it is needed: the base fixture supplies the database, the seed
  // writes two books into it, and the server starts on the same database before the session is
  // opened. Tests therefore begin signed in to book_, with other_ present but out of reach.
  void SetUp() override {
    dbtest::EngineTest<E>::SetUp();
    // A skip or a fatal failure in the base SetUp ends only that function, so control comes back
    // here. Without this return the seeding below would go on with a database that may not be
    // there.
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    seed_ = std::make_unique<seed::Seed>(this->DB());
    book_ = seed_->NewBook();
    // The second book is there for the cross-book cases: its envelopes and user are real rows, so
    // a "not found" answer comes from ownership and not from a missing id.
    other_ = seed_->NewBook();
    account_ = seed_->Account(book_.ID, {.Name = "Everyday"});
    srv_.emplace(TestServer::Start(TestConfig(*this->tdb_)));
    srv_->SignInAs({book_.UserID, book_.ID});
  }
  void TearDown() override {
    // The server was started on the test database's configuration, so it is shut down before the
    // base class tears that database down.
    srv_.reset();
    dbtest::EngineTest<E>::TearDown();
  }

  Reply Get(const std::string& target) { return srv_->Get(target); }
  Reply Post(const std::string& target, const std::string& body = {}) { return srv_->Post(target, body); }
  Reply Put(const std::string& target, const std::string& body = {}) { return srv_->Put(target, body); }
  Reply Delete(const std::string& target) { return srv_->Delete(target); }

  // A line item made through the API.
  json::object Create(const std::string& body) {
    // The check is an EXPECT because an ASSERT can't be used in a function that returns a value.
    // On another status the caller gets an empty object, and its first at() on a missing key then
    // throws, so a failed create still stops the test.
    Reply r = Post("/api/budget-line-items", body);
    EXPECT_EQ(r.status, 201) << body << " -> " << r.body;
    return r.status == 201 ? json::parse(r.body).as_object() : json::object{};
  }
  // The body of an expense line on `envelope`.
  static std::string Line(const Uuid& envelope, const std::string& rest) {
    return R"({"envelopeId":")" + envelope.String() + R"(",)" + rest + "}";
  }
  Uuid NewEnvelope(const Uuid& book, const std::string& name) { return seed_->Envelope(book, name); }
  // Money in the envelope: a transaction split whole to it.
  void Fund(const Uuid& envelope, int64_t cents) {
    // The date is fixed at 2024-01-02, which lies before every day the auto-fill tests set as
    // today. Calls add up: funding Income with 100 and later with 60 makes two transactions.
    seed_->Transaction(book_.ID, account_, {.Date = "2024-01-02", .Cents = cents, .Envelope = envelope});
  }
  // Reads the table directly instead of going through the API, so the tests see what was really
  // written. Only book_'s rows are selected. Moves written by one request may share a created_at,
  // and the amount then settles their order, which is why the tests can rely on 30 coming before
  // 50.
  std::vector<TransferRow> Transfers() {
    const std::string text =
        "-- name: Transfers :many\nSELECT from_envelope_id, to_envelope_id, amount_cents, date, note "
        "FROM envelope_transfers WHERE book_id = " +
        Quoted(book_.ID) + " ORDER BY created_at, amount_cents\n";
    const db::Statement st(text);
    return db::Many<TransferRow>(this->DB(), ctx_, st);
  }
  // Swaps the clock of the service inside the running server, so it must be called before the
  // requests that depend on the day. The lambda holds its own copy of the date and stays valid
  // after this function returns. A string that does not parse throws at value().
  void SetToday(const char* day) {
    const Date today = Date::Parse(day).value();
    srv_->App().budgetsService->SetClock([today] { return today; });
  }

  // Held by pointer because the seed needs the database, which exists only once the base SetUp has
  // run.
  std::unique_ptr<seed::Seed> seed_;
  seed::Book book_;
  seed::Book other_;
  Uuid account_;
  // Optional so that the server can start late in SetUp and be stopped at a chosen moment in
  // TearDown, and not whenever the fixture happens to be destroyed.
  std::optional<TestServer> srv_;
  platform::Context ctx_ = platform::Context::Background();
};
ZORV_ENGINE_TEST_SUITE(BudgetsAPITest);

// Comparing parsed values makes the checks independent of whitespace and key order. Tests that
// care about the exact bytes, such as "[]\n" for an empty list, compare the raw body instead.
json::value Body(const Reply& r) { return json::parse(r.body); }
std::string ID(const json::object& o) { return std::string(o.at("id").as_string()); }

// Creates three lines and checks the derived fields against hand-worked numbers, then checks that
// the list and the single read return the very same objects as the create replies did.
TYPED_TEST(BudgetsAPITest, CreateStoresLinesWithTheirDerivedFieldsInOrder) {
  EXPECT_EQ(this->Get("/api/budget-line-items").body, "[]\n");

  json::object yearly = this->Create(this->Line(
      this->book_.Envelope,
      R"("amountCents":-120000,"periodValue":1,"periodUnit":"year","fillValue":1,"fillUnit":"month","startDate":"2024-01-01","endDate":"","version":7)"));
  EXPECT_EQ(yearly.at("version"), 1) << "a version sent on create is ignored";
  EXPECT_EQ(yearly.at("sortOrder"), 0);
  // Monthly steps from 2024-01-01 are counted while they end on or before 2025-01-01, the end of
  // the year-long period. The step from December 1 ends exactly there and still counts, which
  // gives 12, and -120000 / 12 leaves no remainder.
  EXPECT_EQ(yearly.at("fillsPerPeriod"), 12);
  EXPECT_EQ(yearly.at("perFillAmountCents"), -10000);
  EXPECT_EQ(yearly.at("isIncome"), false);
  EXPECT_EQ(yearly.at("startDate"), "2024-01-01");
  EXPECT_FALSE(yearly.contains("endDate")) << "an empty end date is no end date";
  EXPECT_FALSE(yearly.contains("name"));

  json::object salary = this->Create(this->Line(
      this->book_.Income,
      R"("name":"Salary","amountCents":500000,"periodValue":1,"periodUnit":"month","startDate":"2024-01-31","endDate":"2024-01-31")"));
  EXPECT_EQ(salary.at("isIncome"), true);
  EXPECT_EQ(salary.at("sortOrder"), 1);
  // Without a fill value and unit a period counts as one fill, so the amount per fill is the whole
  // amount.
  EXPECT_EQ(salary.at("fillsPerPeriod"), 1);
  EXPECT_EQ(salary.at("perFillAmountCents"), 500000);
  EXPECT_EQ(salary.at("name"), "Salary");
  // Accepted, yet such a line plans nothing: projectFillEvents treats the end date as exclusive
  // and stops at the first period that starts on or after it.
  EXPECT_EQ(salary.at("endDate"), "2024-01-31") << "an end on the start day is accepted";
  EXPECT_FALSE(salary.contains("fillValue"));

  json::object thirds = this->Create(this->Line(
      this->book_.Envelope,
      R"("amountCents":-10000,"periodValue":3,"periodUnit":"week","fillValue":1,"fillUnit":"week","startDate":"2024-01-01")"));
  // -10000 / 3 gives -3333 with a remainder of -1. Twice that remainder, 2, is below the 3 fills,
  // so the amount is not rounded away from zero, and the three fills together come to -9999.
  EXPECT_EQ(thirds.at("perFillAmountCents"), -3333);

  json::array listed = Body(this->Get("/api/budget-line-items")).as_array();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0], json::value(yearly));
  EXPECT_EQ(listed[1], json::value(salary)) << "the list marks the Income envelope's line as the line reads it";
  EXPECT_EQ(listed[2].at("sortOrder"), 2);
  Reply got = this->Get("/api/budget-line-items/" + ID(salary));
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(Body(got), json::value(salary));
}

// Most bodies carry more than one fault, and the expected message is that of the rule checked
// first. The table thus pins the order of the checks as well as the rules, and moving a check in
// the service can fail a case whose own rule is unchanged.
TYPED_TEST(BudgetsAPITest, CreateRefusesBadLinesInTheirOrderAndWritesNothing) {
  const Uuid theirs = this->NewEnvelope(this->other_.ID, "Theirs");
  auto on = [](const Uuid& e, const std::string& rest) {
    return R"({"envelopeId":")" + e.String() + R"(",)" + rest + "}";
  };
  // A valid ending for a body. It has no leading comma, so the text before it must end with one.
  const std::string ok = R"("periodValue":1,"periodUnit":"month","startDate":"2024-01-01")";
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // The bad dates sit on another book's envelope to show that dates are checked before the
  // envelope is looked up: the answer is 400, not 404. A fill value of -3 without a unit fails as
  // an incomplete pair before its sign matters. A monthly fill from January 1 ends on February 1,
  // past the week's end on January 8. Thirty years from 2024-01-01 hold 10958 daily fills, over
  // the 10000 allowed. The period value 2147483647 still fits 32 bits and reaches the calendar
  // rule, while 2147483648 already fails as a body.
  const Case cases[] = {
      {on(this->book_.Expense, R"("amountCents":0,"periodValue":0,"periodUnit":"fortnight","startDate":"x")"), 400,
       "amount must be positive for income budgets and negative for expense budgets"},
      {on(this->book_.Envelope, R"("amountCents":-1,"periodValue":0,"periodUnit":"fortnight","startDate":"x")"), 400,
       "period value must be positive"},
      {on(this->book_.Envelope, R"("amountCents":-1,"periodValue":1,"periodUnit":"Month","startDate":"x")"), 400,
       "invalid period unit"},
      {on(this->book_.Envelope, R"("amountCents":-1,"fillValue":-3,)" + ok), 400,
       "fill value and fill unit must both be set, or both left blank"},
      {on(this->book_.Envelope, R"("amountCents":-1,"fillValue":0,"fillUnit":"day",)" + ok), 400,
       "fill value must be positive"},
      {on(this->book_.Envelope, R"("amountCents":-1,"fillValue":1,"fillUnit":"hour",)" + ok), 400, "invalid fill unit"},
      {on(theirs, R"("amountCents":-1,"periodValue":1,"periodUnit":"month","startDate":"2023-02-29")"), 400,
       "invalid date, expected YYYY-MM-DD"},
      {on(theirs, R"("amountCents":-1,"periodValue":1,"periodUnit":"month","startDate":"2024-2-05")"), 400,
       "invalid date, expected YYYY-MM-DD"},
      {on(theirs, R"("amountCents":-1,"periodValue":1,"periodUnit":"month","startDate":"2024-02-05T00:00:00Z")"), 400,
       "invalid date, expected YYYY-MM-DD"},
      {on(theirs, R"("amountCents":-1,"periodValue":1,"periodUnit":"month","startDate":"0000-06-01")"), 400,
       "invalid date, expected YYYY-MM-DD"},
      {on(theirs, R"("amountCents":-1,"endDate":"2023-12-31",)" + ok), 400, "end date must be on or after start date"},
      {on(theirs,
          R"("amountCents":-1,"periodValue":1,"periodUnit":"week","fillValue":1,"fillUnit":"month","startDate":"2024-01-01")"),
       400, "fill period must fit at least once within the time period"},
      {on(theirs, R"("amountCents":-1,)" + ok), 404, "envelope not found"},
      {on(this->book_.Expense, R"("amountCents":-1,)" + ok), 400, "the Expense envelope can't have a budget line item"},
      {on(this->book_.Expense, R"("amountCents":1,)" + ok), 400, "the Expense envelope can't have a budget line item"},
      {on(this->book_.Income, R"("amountCents":-1,"fillValue":1,"fillUnit":"day",)" + ok), 400,
       "an income budget has no fill period: filling moves money from income into expense envelopes, never into "
       "income"},
      {on(this->book_.Income, R"("amountCents":-1,)" + ok), 400,
       "amount must be positive for income budgets and negative for expense budgets"},
      {on(this->book_.Envelope, R"("amountCents":1,)" + ok), 400,
       "amount must be positive for income budgets and negative for expense budgets"},
      // Periods and fills must end within the calendar, and hold a bounded number of fills.
      {on(this->book_.Envelope,
          R"("amountCents":-1,"periodValue":2147483647,"periodUnit":"year","startDate":"2024-01-01")"),
       400, "the period and the fill must end between 0001-01-01 and 9999-12-31"},
      {on(this->book_.Envelope,
          R"("amountCents":-1,"periodValue":2147483647,"periodUnit":"week_of_month","startDate":"2024-01-01")"),
       400, "the period and the fill must end between 0001-01-01 and 9999-12-31"},
      {on(this->book_.Envelope, R"("amountCents":-1,"periodValue":1,"periodUnit":"year","startDate":"9999-06-01")"),
       400, "the period and the fill must end between 0001-01-01 and 9999-12-31"},
      {on(this->book_.Envelope,
          R"("amountCents":-1,"periodValue":1,"periodUnit":"month","fillValue":2147483647,"fillUnit":"month","startDate":"2024-01-01")"),
       400, "the period and the fill must end between 0001-01-01 and 9999-12-31"},
      {on(this->book_.Envelope,
          R"("amountCents":-1,"periodValue":30,"periodUnit":"year","fillValue":1,"fillUnit":"day","startDate":"2024-01-01")"),
       400, "a period can hold at most 10000 fills"},
      // Bodies that never reach the rules.
      {on(this->book_.Envelope, R"("amountCents":-1,"sortOrder":3,)" + ok), 400, "invalid request body"},
      {on(this->book_.Envelope,
          R"("amountCents":-1,"periodValue":2147483648,"periodUnit":"day","startDate":"2024-01-01")"),
       400, "invalid request body"},
      {R"({"amountCents":-1,)" + ok + "}", 400, "invalid envelopeId"},
      {R"({"envelopeId":"x","amountCents":-1,)" + ok + "}", 400, "invalid envelopeId"},
  };
  for (const Case& c : cases) {
    Reply r = this->Post("/api/budget-line-items", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
    EXPECT_EQ(ErrorOf(r), c.error) << c.body;
  }
  // One read after the loop covers every case: a line stored by a refused request would show up
  // here.
  EXPECT_EQ(this->Get("/api/budget-line-items").body, "[]\n");
  // The largest accepted line: 10 000 daily fills, a period ending on the calendar's last day.
  this->Create(on(
      this->book_.Envelope,
      R"("amountCents":-1,"periodValue":10000,"periodUnit":"day","fillValue":1,"fillUnit":"day","startDate":"2024-01-01")"));
  // One year from 9998-12-31 is 9999-12-31, exactly lastCalendarDay(), so the period still fits. A
  // start one day later would end on 9999-12-31 plus one day and be refused.
  this->Create(
      on(this->book_.Envelope, R"("amountCents":-1,"periodValue":1,"periodUnit":"year","startDate":"9998-12-31")"));
}

// Follows one line through create, update and delete, sending a stale version before the right one
// at each change. The stale requests must leave the row alone, otherwise the version numbers
// expected further on would not hold.
TYPED_TEST(BudgetsAPITest, UpdatesAndDeletesHappenOnlyAtTheCurrentVersion) {
  const std::string body = this->Line(
      this->book_.Envelope, R"("amountCents":-600,"periodValue":1,"periodUnit":"month","startDate":"2024-01-01")");
  const std::string id = ID(this->Create(body));
  const std::string path = "/api/budget-line-items/" + id;

  // No version in the body: expected 0. A line never updated names nobody.
  Reply stale = this->Put(path, body);
  ASSERT_EQ(stale.status, 409) << stale.body;
  json::object conflict = Body(stale).as_object();
  EXPECT_EQ(conflict.at("code"), "version_conflict");
  EXPECT_EQ(conflict.at("expectedVersion"), 0);
  EXPECT_EQ(conflict.at("currentVersion"), 1);
  EXPECT_TRUE(conflict.contains("changedAt"));
  EXPECT_FALSE(conflict.contains("changedBy"));

  // Drops the closing brace of the first body and reopens the object to add a name and the
  // version. The result is kept because it is sent again later, first as a stale update and then
  // against a line that is gone.
  const std::string v1 = body.substr(0, body.size() - 1) + R"(,"name":"Rent","version":1})";
  Reply updated = this->Put(path, v1);
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(Body(updated).at("version"), 2);
  EXPECT_EQ(Body(updated).at("name"), "Rent");
  EXPECT_EQ(Body(updated).at("sortOrder"), 0);

  // The same request a second time: the first one raised the version to 2, so version 1 is now
  // stale. Since the line has been updated once, the conflict can now say who changed it, by email
  // and with an empty id.
  Reply again = this->Put(path, v1);
  ASSERT_EQ(again.status, 409);
  EXPECT_EQ(Body(again).at("currentVersion"), 2);
  EXPECT_EQ(Body(again).at("changedBy").at("email").as_string(), this->book_.Email);
  EXPECT_EQ(Body(again).at("changedBy").at("id"), "");

  Reply unversioned = this->Delete(path);
  EXPECT_EQ(unversioned.status, 400);
  EXPECT_EQ(ErrorOf(unversioned), "a version is required: reload the record and try again");
  // Version 1 is refused and the line stays, which is what lets the delete at version 2 succeed
  // next.
  EXPECT_EQ(this->Delete(path + "?version=1").status, 409);
  Reply deleted = this->Delete(path + "?version=2");
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.body, "");
  Reply gone = this->Get(path);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(ErrorOf(gone), "budget line item not found");
  // A deleted line answers as not found and not as a version conflict, even though the version
  // sent is stale too.
  EXPECT_EQ(ErrorOf(this->Put(path, v1)), "budget line item not found");

  // Another book's line is not found for every route; a malformed id is 400.
  const std::string theirs = ID(this->Create(body));
  this->srv_->SignInAs({this->other_.UserID, this->other_.ID});
  for (const Reply& r :
       {this->Get("/api/budget-line-items/" + theirs), this->Put("/api/budget-line-items/" + theirs, v1),
        this->Delete("/api/budget-line-items/" + theirs + "?version=1")}) {
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(ErrorOf(r), "budget line item not found");
  }
  Reply bad = this->Get("/api/budget-line-items/not-an-id");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(ErrorOf(bad), "invalid budget line item id");
}

// Starts with sort orders a = 0, income = 1, b = 2 and c = 3. The refused requests must change
// none of them, and the accepted one renumbers the expense lines while the income line keeps its
// place.
TYPED_TEST(BudgetsAPITest, ReorderTakesExactlyTheExpenseLines) {
  const std::string rest = R"("amountCents":-100,"periodValue":1,"periodUnit":"month","startDate":"2024-01-01")";
  const std::string a = ID(this->Create(this->Line(this->book_.Envelope, rest)));
  const std::string income = ID(this->Create(this->Line(
      this->book_.Income, R"("amountCents":100,"periodValue":1,"periodUnit":"month","startDate":"2024-01-01")")));
  const std::string b = ID(this->Create(this->Line(this->book_.Envelope, rest)));
  const std::string c = ID(this->Create(this->Line(this->book_.Envelope, rest)));
  auto ids = [](std::initializer_list<std::string> list) {
    std::string out = R"({"ids":[)";
    // The last character tells whether an id is the first: after the opening bracket no comma is
    // written, after a closing quote one is.
    for (const auto& id : list) out += (out.back() == '[' ? "\"" : ",\"") + id + "\"";
    return out + "]}";
  };
  struct Case {
    std::string body, error;
  };
  const std::string mismatch =
      "reorder must include exactly the household's current expense budget line items, no more or fewer";
  // The first and third cases have the right count of three, one with the income line in place of
  // a, the other with b twice, so comparing sizes alone would let them through. A null list is
  // treated as a list that misses the lines, not as a malformed body.
  const Case cases[] = {
      {ids({c, b, income}), mismatch},
      {ids({c, b, a, income}), mismatch},
      {ids({c, b, b}), mismatch},
      {ids({c, b}), mismatch},
      {ids({c, b, Uuid::New().String()}), mismatch},
      {R"({"ids":null})", mismatch},
      {ids({c, b, "x"}), "invalid id in ids"},
      {R"({"ids":[],"more":1})", "invalid request body"},
  };
  for (const Case& k : cases) {
    Reply r = this->Put("/api/budget-line-items/reorder", k.body);
    EXPECT_EQ(r.status, 400) << k.body;
    EXPECT_EQ(ErrorOf(r), k.error) << k.body;
  }
  Reply done = this->Put("/api/budget-line-items/reorder", ids({c, b, a}));
  ASSERT_EQ(done.status, 204) << done.body;
  json::array listed = Body(this->Get("/api/budget-line-items")).as_array();
  ASSERT_EQ(listed.size(), 4u);
  // After the reorder c, b and a hold 0, 1 and 2, and income still holds 1. Income and b are
  // therefore tied, and the older line comes first. The highest order in use is 2, so the line
  // created below gets 3.
  EXPECT_EQ(ID(listed[0].as_object()), c);
  EXPECT_EQ(ID(listed[1].as_object()), income) << "the income line keeps sort order 1 and was made before b";
  EXPECT_EQ(ID(listed[2].as_object()), b);
  EXPECT_EQ(ID(listed[3].as_object()), a);
  for (const auto& line : listed) EXPECT_EQ(line.at("version"), 1) << "a reorder keeps versions";
  EXPECT_EQ(this->Create(this->Line(this->book_.Envelope, rest)).at("sortOrder"), 3)
      << "a new line goes after the highest sort order of any line";

  // The literal paths are never taken for an id.
  EXPECT_EQ(ErrorOf(this->Get("/api/budget-line-items/report")), "invalid bucket");
  for (const Reply& r :
       {this->Get("/api/budget-line-items/reorder"), this->Delete("/api/budget-line-items/reorder"),
        this->Put("/api/budget-line-items/report", "{}"), this->Delete("/api/budget-line-items/report")}) {
    EXPECT_EQ(r.status, 405) << r.body;
  }
}

// Uses three lines whose fills can be counted by hand, then varies the range, the bucket and the
// envelope filters over the same data.
TYPED_TEST(BudgetsAPITest, ReportSumsPlannedFillsPerBucket) {
  const Uuid rent = this->book_.Envelope;
  const Uuid fun = this->NewEnvelope(this->book_.ID, "Fun");
  // One fill on Sunday 2024-03-03; -1001 over two weekly fills; monthly income.
  this->Create(this->Line(
      rent,
      R"("amountCents":-100,"periodValue":1,"periodUnit":"day","startDate":"2024-03-03","endDate":"2024-03-04")"));
  this->Create(this->Line(
      fun,
      R"("amountCents":-1001,"periodValue":2,"periodUnit":"week","fillValue":1,"fillUnit":"week","startDate":"2024-03-04","endDate":"2024-03-18")"));
  this->Create(this->Line(this->book_.Income,
                          R"("amountCents":5000,"periodValue":1,"periodUnit":"month","startDate":"2024-01-15")"));

  auto report = [&](const std::string& query) { return this->Get("/api/budget-line-items/report?" + query); };
  // Weeks start on Monday, so Sunday 2024-03-03 falls in the bucket of 2024-02-26. For Fun, -1001
  // / 2 gives -500 with a remainder of -1, and twice that remainder reaches the 2 fills, so each
  // fill rounds to -501. The monthly income falls on March 15, in the week of March 11.
  EXPECT_EQ(Body(report("from=2024-02-26&to=2024-03-17&bucket=week")),
            json::parse(R"([{"period":"2024-02-26","incomeAmountCents":0,"expenseAmountCents":100},
                           {"period":"2024-03-04","incomeAmountCents":0,"expenseAmountCents":501},
                           {"period":"2024-03-11","incomeAmountCents":5000,"expenseAmountCents":501}])"));
  // The ids are separated by a comma with spaces around it, which are trimmed. Two fills of 501
  // make 1002, one cent more than the line's own amount, because the rounding is done per fill.
  // Rent is left out by the filter.
  EXPECT_EQ(Body(report("from=2024-03-01&to=2024-03-31&bucket=month&envelopeIds=" + fun.String() + "%20,%20" +
                        this->book_.Income.String())),
            json::parse(R"([{"period":"2024-03-01","incomeAmountCents":5000,"expenseAmountCents":1002}])"));
  EXPECT_EQ(Body(report("from=2024-01-01&to=2024-12-31&bucket=year&envelopeId=" + rent.String())),
            json::parse(R"([{"period":"2024-01-01","incomeAmountCents":0,"expenseAmountCents":100}])"));
  // The two filters narrow each other: no envelope is both rent and in a list that names only Fun,
  // so the report is empty and not an error.
  EXPECT_EQ(
      report("from=2024-01-01&to=2024-12-31&bucket=year&envelopeId=" + rent.String() + "&envelopeIds=" + fun.String())
          .body,
      "[]\n");
  EXPECT_EQ(report("from=2024-03-31&to=2024-03-01&bucket=day").body, "[]\n");
  // Over the whole calendar the buckets are summed apart from the day table.
  EXPECT_EQ(Body(report("from=0001-01-01&to=9999-12-31&bucket=year&envelopeId=" + fun.String())),
            json::parse(R"([{"period":"2024-01-01","incomeAmountCents":0,"expenseAmountCents":1002}])"));

  struct Case {
    std::string query;
    int status;
    std::string error;
  };
  // These cases fix the order of the checks too: the bucket comes before the dates and the
  // envelope, and an unknown envelope is reported before a bad date. A trailing comma in
  // envelopeIds leaves an empty id, which is refused.
  const Case cases[] = {
      {"from=x&to=y&bucket=fortnight&envelopeId=" + Uuid::New().String(), 400, "invalid bucket"},
      {"from=2024-01-01&to=2024-02-01&bucket=day&envelopeIds=" + fun.String() + ",", 400, "invalid envelopeIds"},
      {"from=2024-01-01&to=2024-02-01&bucket=day&envelopeId=nope", 400, "invalid envelopeId"},
      {"from=x&to=2024-02-01&bucket=day&envelopeId=" + Uuid::New().String(), 404, "envelope not found"},
      {"from=2024-01-01&to=&bucket=day", 400, "invalid date, expected YYYY-MM-DD"},
      // A daily line over the whole calendar is more than one report works out.
      {"from=0001-01-01&to=9999-12-31&bucket=year", 400,
       "too many fill events to work out at once: choose a shorter range or longer fills"},
  };
  // Added only now, because a daily line without an end on the rent envelope would change the sums
  // checked above. Over the whole calendar it has 3652059 periods, and projectFillEvents spends
  // one unit of its budget for a period and another for its event.
  this->Create(this->Line(rent, R"("amountCents":-1,"periodValue":1,"periodUnit":"day","startDate":"0001-01-01")"));
  for (const Case& c : cases) {
    Reply r = report(c.query);
    EXPECT_EQ(r.status, c.status) << c.query << " -> " << r.body;
    EXPECT_EQ(ErrorOf(r), c.error) << c.query;
  }
}

TYPED_TEST(BudgetsAPITest, SumsBeyondSixtyFourBitsAreRefused) {
  // With today on January 10 the fill of January 1 is already due, so the preview has to work with
  // the amount as well.
  this->SetToday("2024-01-10");
  const Uuid big = this->NewEnvelope(this->book_.ID, "Big");
  const std::string rest = R"("periodValue":1,"periodUnit":"month","startDate":"2024-01-01")";
  // No request writes an amount past the bound of one amount; a line stored
  // with one anyway never makes the sums wrong.
  Reply refused = this->Post("/api/budget-line-items", this->Line(big, R"("amountCents":-10000000000001,)" + rest));
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(ErrorOf(refused), "amount must be between -100000000000.00 and 100000000000.00");
  const std::string line = ID(this->Create(this->Line(big, R"("amountCents":-1,)" + rest)));
  // The line is created with a valid amount and then changed in the table, past the API's check.
  // This value is the smallest 64-bit integer and has no positive counterpart, so turning the
  // expense into a positive sum overflows, and checkedNeg throws instead of wrapping round.
  this->seed_->Exec("UPDATE budget_line_items SET amount_cents = -9223372036854775808 WHERE id = " +
                    Quoted(*Uuid::Parse(line)));
  for (const std::string& target :
       {std::string("/api/budget-line-items/report?from=2024-01-01&to=2024-01-31&bucket=month")}) {
    Reply r = this->Get(target);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(ErrorOf(r), "amounts are too large to add up");
  }
  Reply preview = this->Post("/api/budget-line-items/auto-fill/preview");
  EXPECT_EQ(preview.status, 400) << preview.body;
  EXPECT_EQ(ErrorOf(preview), "amounts are too large to add up");
}

// Runs one plan through preview, apply and preview again, with the numbers small enough to follow
// by hand. Each stage builds on the Income balance the one before left behind: 100, then 20, then
// 80 after new funding.
TYPED_TEST(BudgetsAPITest, AutoFillPlansInTurnsAndAppliesWhatWasSelected) {
  this->SetToday("2024-01-15");
  const Uuid a = this->book_.Envelope;
  const Uuid b = this->NewEnvelope(this->book_.ID, "Bills");
  this->Fund(this->book_.Income, 100);
  // A owes 30 on Jan 1, 8 and 15; B owes 50 on Jan 1 and 8.
  const std::string lineA = ID(this->Create(this->Line(
      a, R"("amountCents":-30,"periodValue":1,"periodUnit":"week","startDate":"2024-01-01","endDate":"2024-01-16")")));
  const std::string lineB = ID(this->Create(this->Line(
      b, R"("amountCents":-50,"periodValue":1,"periodUnit":"week","startDate":"2024-01-01","endDate":"2024-01-09")")));
  // A fill of less than a cent is never planned: a move of 0 cannot be made.
  this->Create(this->Line(
      b,
      R"("amountCents":-1,"periodValue":1,"periodUnit":"month","fillValue":1,"fillUnit":"week","startDate":"2024-01-01")"));

  // Income holds 100. The January 1 fills of A and B take 30 and 50 and leave 20, which covers
  // neither of the fills due on January 8, so the plan stops there and is not caught up.
  const json::value want = json::parse(R"({"entries":[
      {"budgetLineItemId":")" + lineA + R"(","envelopeId":")" +
                                       a.String() +
                                       R"(","envelopeName":"Groceries","date":"2024-01-01","amountCents":30},
      {"budgetLineItemId":")" + lineB + R"(","envelopeId":")" +
                                       b.String() + R"(","envelopeName":"Bills","date":"2024-01-01","amountCents":50}],
      "totalAmountCents":80,"incomeBalanceBeforeCents":100,"incomeBalanceAfterCents":20,"fullyCaughtUp":false})");
  Reply preview = this->Post("/api/budget-line-items/auto-fill/preview");
  ASSERT_EQ(preview.status, 200) << preview.body;
  EXPECT_EQ(Body(preview), want);

  // An empty selection is not the same as no body: it selects nothing and moves nothing, while the
  // apply without a body further down carries out the whole plan.
  Reply none = this->Post("/api/budget-line-items/auto-fill/apply", R"({"entries":[]})");
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(Body(none), json::parse(R"({"entries":[],"totalAmountCents":0,"incomeBalanceBeforeCents":100,
                                       "incomeBalanceAfterCents":100,"fullyCaughtUp":false})"));
  EXPECT_TRUE(this->Transfers().empty());

  struct Case {
    std::string target, body, error;
  };
  const Case bad[] = {
      {"/api/budget-line-items/auto-fill/apply?envelopeId=x", "", "invalid envelope id"},
      {"/api/budget-line-items/auto-fill/apply", R"({"entries":[{"budgetLineItemId":"x","date":"2024-01-01"}]})",
       "invalid selected entry"},
      {"/api/budget-line-items/auto-fill/apply", R"({"entries":[],"all":true})", "invalid request body"},
      {"/api/budget-line-items/auto-fill/preview?envelopeId=" + this->other_.Envelope.String(), "",
       "envelope not found"},
  };
  for (const Case& c : bad) {
    Reply r = this->Post(c.target, c.body);
    EXPECT_EQ(ErrorOf(r), c.error) << c.target << " " << c.body;
  }
  // Neither the refused requests nor the earlier preview and empty apply may have written a move.
  // The plan is thus unchanged, and the apply below can be compared with the same expected value
  // as the preview.
  EXPECT_TRUE(this->Transfers().empty());

  Reply applied = this->Post("/api/budget-line-items/auto-fill/apply");
  ASSERT_EQ(applied.status, 200) << applied.body;
  EXPECT_EQ(Body(applied), want);
  const auto moved = this->Transfers();
  ASSERT_EQ(moved.size(), 2u);
  for (const TransferRow& t : moved) {
    EXPECT_EQ(t.FromEnvelopeID, this->book_.Income);
    EXPECT_EQ(t.Date.String(), "2024-01-15") << "moves are dated today, not with their fill dates";
    EXPECT_EQ(t.Note, "Auto-fill from budget");
  }
  EXPECT_EQ(moved[0].ToEnvelopeID, a);
  EXPECT_EQ(moved[0].AmountCents, 30);
  EXPECT_EQ(moved[1].ToEnvelopeID, b);
  EXPECT_EQ(moved[1].AmountCents, 50);

  // What was paid is no longer owed; 20 left pays neither A's 30 nor B's 50.
  Reply after = this->Post("/api/budget-line-items/auto-fill/preview");
  // With nothing to plan, entries is null here, whereas the empty selection above returned an
  // empty array. Clients see both forms, so a change to either one shows up in this test.
  EXPECT_EQ(Body(after), json::parse(R"({"entries":null,"totalAmountCents":0,"incomeBalanceBeforeCents":20,
                                        "incomeBalanceAfterCents":20,"fullyCaughtUp":false})"));

  // With a selection, only the named entries move; a key matching nothing is ignored.
  this->Fund(this->book_.Income, 60);
  Reply some =
      this->Post("/api/budget-line-items/auto-fill/apply?envelopeId=" + a.String(),
                 R"({"entries":[{"budgetLineItemId":")" + lineA + R"(","date":"2024-01-15"},{"budgetLineItemId":")" +
                     lineA + R"(","date":"1999-01-01"}]})");
  ASSERT_EQ(some.status, 200) << some.body;
  EXPECT_EQ(Body(some).at("totalAmountCents"), 30);
  EXPECT_EQ(Body(some).at("entries").as_array().size(), 1u);
  EXPECT_EQ(Body(some).at("entries").at(0).at("date"), "2024-01-15");
  EXPECT_EQ(Body(some).at("fullyCaughtUp"), false);
  EXPECT_EQ(this->Transfers().size(), 3u);
}

// Checks that money already moved into an envelope is set against its oldest debts, line by line,
// and that a fill becomes due on its own day and not before.
TYPED_TEST(BudgetsAPITest, AutoFillCountsEarlierMovesAndTheMonthEnd) {
  const Uuid a = this->book_.Envelope;
  this->Fund(this->book_.Income, 1000);
  // Two lines of one envelope: 40 each on the 1st of every month.
  this->Create(this->Line(a, R"("amountCents":-40,"periodValue":1,"periodUnit":"month","startDate":"2024-01-01")"));
  const std::string second = ID(this->Create(
      this->Line(a, R"("amountCents":-40,"periodValue":1,"periodUnit":"month","startDate":"2024-01-01")")));
  // 50 already moved out of Income by hand (dated in the future, it still counts).
  this->seed_->Transfer(this->book_.ID, this->book_.Income, a, 50, "2030-01-01");
  // Today is Jan 31: February's fills are not due yet.
  this->SetToday("2024-01-31");
  Reply r = this->Post("/api/budget-line-items/auto-fill/preview");
  ASSERT_EQ(r.status, 200) << r.body;
  json::array entries = Body(r).at("entries").as_array();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].at("budgetLineItemId").as_string(), second);
  EXPECT_EQ(entries[0].at("amountCents"), 30) << "the first line is covered, the second owes 40 - 10";
  EXPECT_EQ(Body(r).at("fullyCaughtUp"), true);

  this->SetToday("2024-02-01");
  // February 1 adds a fill of 40 for each line. The 30 from January is still open because a
  // preview writes nothing, so there are three entries.
  EXPECT_EQ(Body(this->Post("/api/budget-line-items/auto-fill/preview")).at("entries").as_array().size(), 3u);

  // A book without an Income envelope plans nothing, whatever the filter.
  this->seed_->Exec("DELETE FROM budget_line_items");
  this->seed_->Exec("DELETE FROM envelope_transfers");
  this->seed_->Exec("DELETE FROM transaction_envelope_allocations");
  this->seed_->Exec("DELETE FROM envelopes WHERE id = " + Quoted(this->book_.Income));
  // The random envelope id would give "envelope not found" in a book that has an Income envelope.
  // Here the missing Income envelope settles the answer first, with zero balances and nothing
  // owed.
  Reply empty = this->Post("/api/budget-line-items/auto-fill/preview?envelopeId=" + Uuid::New().String());
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(Body(empty), json::parse(R"({"entries":null,"totalAmountCents":0,"incomeBalanceBeforeCents":0,
                                        "incomeBalanceAfterCents":0,"fullyCaughtUp":true})"));
}

}  // namespace
}  // namespace zorv::budgets
