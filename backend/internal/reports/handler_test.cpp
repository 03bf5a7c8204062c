// The /api/reports routes over real HTTP, on both engines.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <optional>
#include <string>

#include "cmd/api/testserver.hpp"
#include "db/testing/dbtest.hpp"
#include "internal/seed/seed_testing.hpp"

namespace zorv::reports {
namespace {

namespace json = boost::json;
using api::testing::Reply;
using api::testing::TestConfig;
using api::testing::TestServer;
using platform::Uuid;

// Runs each test once per engine on a fresh seed of two books. The session belongs to book_;
// other_ supplies ids that exist but that the caller does not own.
template <class E>
class ReportsAPITest : public dbtest::EngineTest<E> {
 protected:
  void SetUp() override {
    dbtest::EngineTest<E>::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so without this
    // check the seeding would go on with no usable database.
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    seed_ = std::make_unique<seed::Seed>(this->DB());
    book_ = seed_->NewBook();
    other_ = seed_->NewBook();
    checking_ = seed_->Account(book_.ID, {.Name = "Checking", .Institution = "First Bank"});
    savings_ = seed_->Account(book_.ID, {.Name = "Savings"});
    stack_ = seed_->Stack(book_.ID, "Home");
    bills_ = seed_->Envelope(book_.ID, "Bills", stack_);
    // Income outside any stack, which no server write makes: the reports below name only the test's own stack.
    seed_->Exec("UPDATE envelopes SET stack_id = NULL WHERE id = $1", {book_.Income});
    // The server starts on the same test database the seed writes to, so rows that a test adds
    // later through Tx show up in its replies.
    srv_.emplace(TestServer::Start(TestConfig(*this->tdb_)));
    srv_->SignInAs({book_.UserID, book_.ID});
  }
  void TearDown() override {
    // Stops the server before the base class takes down the database it is using.
    srv_.reset();
    dbtest::EngineTest<E>::TearDown();
  }

  // A transaction with its splits: (envelope or none, cents); with `group`,
  // a leg of that transfer.
  void Tx(const Uuid& account, const std::string& date, int64_t cents,
          std::vector<std::pair<std::optional<Uuid>, int64_t>> splits, std::optional<Uuid> group = std::nullopt) {
    // Cents and splits go in as given, with no check here that they agree. The calls below keep
    // the sum equal, as in -200 = -150 + -50.
    seed::TransactionParams p{.Date = date, .Cents = cents};
    for (const auto& [envelope, amount] : splits) p.Splits.push_back({envelope, amount});
    const Uuid id = seed_->Transaction(book_.ID, account, p);
    if (group) seed_->Link(book_.ID, *group, {id});
  }
  json::value Get(const std::string& target, int want = 200) {
    // EXPECT lets the helper go on after a wrong status, and a fatal ASSERT would not compile in a
    // function that returns a value. A body that is not JSON makes json::parse throw, which fails
    // the test as well.
    Reply r = srv_->Get(target);
    EXPECT_EQ(r.status, want) << target << " -> " << r.body;
    return json::parse(r.body);
  }

  std::unique_ptr<seed::Seed> seed_;
  seed::Book book_;
  seed::Book other_;
  Uuid checking_, savings_, stack_, bills_;
  // Optional because the server can start no earlier than SetUp, once the database exists, and
  // must stop before the fixture itself is destroyed.
  std::optional<TestServer> srv_;
};
ZORV_ENGINE_TEST_SUITE(ReportsAPITest);

// One set of transactions is read through every report, so the same money can be compared across
// them. The dates sit on the edges of March to show that both ends of a range count.
TYPED_TEST(ReportsAPITest, TotalsMoneyInAndOutPerAccountAndEnvelope) {
  const Uuid groceries = this->book_.Envelope;
  this->Tx(this->checking_, "2024-03-01", 500, {{this->book_.Income, 500}});
  // One payment over two envelopes: by-account shows it as 200 out, by-envelope as 150 for
  // Groceries and 50 for Bills.
  this->Tx(this->checking_, "2024-03-31", -200, {{groceries, -150}, {this->bills_, -50}});
  this->Tx(this->checking_, "2024-04-01", -70, {{groceries, -70}});
  this->Tx(this->savings_, "2024-02-29", 0, {{std::nullopt, 0}});  // outside the range
  // A transfer between the two accounts: its legs carry no envelope.
  const Uuid group = Uuid::New();
  this->Tx(this->checking_, "2024-03-10", -1000, {{std::nullopt, -1000}}, group);
  this->Tx(this->savings_, "2024-03-10", 1000, {{std::nullopt, 1000}}, group);

  // The transfer is left out here: Checking shows 200 out in March, not 1200, and Savings has no
  // row at all, since its other transaction is before the range. The comparison also fixes the row
  // order, because JSON arrays are compared element by element.
  EXPECT_EQ(
      this->Get("/api/reports/by-account?from=2024-03-01&to=2024-04-30"),
      json::parse(R"([
      {"period":"2024-03-01","accountId":")" +
                  this->checking_.String() +
                  R"(","accountName":"Checking","institution":"First Bank","incomeCents":500,"expenseCents":200},
      {"period":"2024-04-01","accountId":")" +
                  this->checking_.String() +
                  R"(","accountName":"Checking","institution":"First Bank","incomeCents":0,"expenseCents":70}])"));

  // The range ends in March, so the 70 for Groceries in April is missing. Rows come in order of
  // envelope name within the month, and the two envelopes without a stack carry no stackId or
  // stackName key, rather than a null.
  EXPECT_EQ(
      this->Get("/api/reports/by-envelope?from=2024-03-01&to=2024-03-31"),
      json::parse(R"([
      {"period":"2024-03-01","envelopeId":")" +
                  this->bills_.String() + R"(","envelopeName":"Bills","stackId":")" + this->stack_.String() +
                  R"(","stackName":"Home","incomeCents":0,"expenseCents":50},
      {"period":"2024-03-01","envelopeId":")" +
                  groceries.String() + R"(","envelopeName":"Groceries","incomeCents":0,"expenseCents":150},
      {"period":"2024-03-01","envelopeId":")" +
                  this->book_.Income.String() + R"(","envelopeName":"Income","incomeCents":500,"expenseCents":0}])"));

  // The whole book per bucket counts the transfer legs, one in and one out.
  EXPECT_EQ(this->Get("/api/reports/envelope-activity?from=2024-03-01&to=2024-03-31&bucket=month"),
            json::parse(R"([{"period":"2024-03-01","incomeCents":1500,"expenseCents":1200}])"));
  // One day range; a Sunday falls in the week of the Monday before it.
  EXPECT_EQ(this->Get("/api/reports/envelope-activity?from=2024-03-31&to=2024-03-31&bucket=week"),
            json::parse(R"([{"period":"2024-03-25","incomeCents":0,"expenseCents":200}])"));
  // The year adds March and April for one envelope, 150 + 70 = 220, and the period is named by 1
  // January although the first transaction is in March.
  EXPECT_EQ(this->Get("/api/reports/envelope-activity?from=2024-01-01&to=2024-12-31&bucket=year&envelopeId=" +
                      groceries.String()),
            json::parse(R"([{"period":"2024-01-01","incomeCents":0,"expenseCents":220}])"));
  // Several envelopes: each read once, summed per period.
  EXPECT_EQ(this->Get("/api/reports/envelope-activity?from=2024-03-01&to=2024-04-30&bucket=day&envelopeIds=" +
                      groceries.String() + ",%20" + this->bills_.String() + "," + groceries.String()),
            json::parse(R"([{"period":"2024-03-31","incomeCents":0,"expenseCents":200},
                             {"period":"2024-04-01","incomeCents":0,"expenseCents":70}])"));
  // A range without transactions gives an empty array with status 200, not an error.
  EXPECT_EQ(this->Get("/api/reports/by-account?from=2025-01-01&to=2025-01-31"), json::array{});
}

// Several targets are wrong in more than one way, which fixes the order of the checks: the bucket
// first, then the envelope, then the dates. With from=x, bucket=hour and a foreign envelope the
// answer is "invalid bucket"; with bucket=day it becomes "envelope not found", although the date
// is still bad.
TYPED_TEST(ReportsAPITest, RefusesBadRangesBucketsAndEnvelopes) {
  struct Case {
    std::string target;
    int status;
    std::string error;
  };
  // A real envelope of the other book: it must be answered with 404, so that a caller cannot read
  // another book's activity by its id.
  const std::string theirs = this->other_.Envelope.String();
  // The id list that ends in a comma has an empty last entry, which refuses the whole list instead
  // of being dropped.
  const Case cases[] = {
      {"/api/reports/by-account?from=2024-03-02&to=2024-03-01", 400, "invalid date range"},
      {"/api/reports/by-envelope?from=2024-03-01", 400, "invalid date range"},
      {"/api/reports/envelope-activity?from=x&bucket=hour&envelopeId=" + theirs, 400, "invalid bucket"},
      {"/api/reports/envelope-activity?from=x&bucket=day&envelopeId=" + theirs, 404, "envelope not found"},
      {"/api/reports/envelope-activity?from=2024-01-01&to=2024-01-31&bucket=day&envelopeIds=" + theirs, 404,
       "envelope not found"},
      {"/api/reports/envelope-activity?from=2024-01-01&to=2024-01-31&bucket=day&envelopeIds=" +
           this->book_.Envelope.String() + ",",
       400, "invalid envelopeIds"},
      {"/api/reports/envelope-activity?from=2024-01-01&to=2024-01-31&bucket=day&envelopeId=x", 400,
       "invalid envelopeId"},
      {"/api/reports/envelope-activity?from=2024-01-31&to=2024-01-01&bucket=day", 400, "invalid date range"},
  };
  // The target is printed with a mismatch, because the loop runs all cases under one test name.
  for (const Case& c : cases) {
    json::value body = this->Get(c.target, c.status);
    EXPECT_EQ(body.at("error").as_string(), c.error) << c.target;
  }
}

}  // namespace
}  // namespace zorv::reports
