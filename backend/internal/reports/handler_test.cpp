// The /api/reports routes over real HTTP, on both engines.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <optional>
#include <string>

#include "cmd/api/testserver.hpp"
#include "db/testing/dbtest.hpp"
#include "internal/accounts/ledger_testing.hpp"

namespace zorv::reports {
namespace {

namespace json = boost::json;
using accounts::testing::Quoted;
using api::testing::Reply;
using api::testing::TestConfig;
using api::testing::TestServer;
using platform::Uuid;

template <class E>
class ReportsAPITest : public dbtest::EngineTest<E> {
 protected:
  void SetUp() override {
    dbtest::EngineTest<E>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    ledger_ = std::make_unique<accounts::testing::Ledger>(this->DB());
    book_ = ledger_->NewBook();
    other_ = ledger_->NewBook();
    checking_ = NewAccount("Checking", "'First Bank'");
    savings_ = NewAccount("Savings", "NULL");
    stack_ = Uuid::New();
    ledger_->Exec("INSERT INTO stacks (id, book_id, name) VALUES (" + Quoted(stack_) + ", " + Quoted(book_.ID) +
                  ", 'Home')");
    bills_ = Uuid::New();
    ledger_->Exec("INSERT INTO envelopes (id, book_id, name, stack_id) VALUES (" + Quoted(bills_) + ", " +
                  Quoted(book_.ID) + ", 'Bills', " + Quoted(stack_) + ")");
    srv_.emplace(TestServer::Start(TestConfig(*this->tdb_)));
    srv_->SignInAs({book_.UserID, book_.ID});
  }
  void TearDown() override {
    srv_.reset();
    dbtest::EngineTest<E>::TearDown();
  }

  Uuid NewAccount(const std::string& name, const std::string& institution) {
    const Uuid id = Uuid::New();
    ledger_->Exec("INSERT INTO accounts (id, book_id, name, type, institution) VALUES (" + Quoted(id) + ", " +
                  Quoted(book_.ID) + ", '" + name + "', 'checking', " + institution + ")");
    return id;
  }
  // A transaction with its splits: (envelope or none, cents).
  void Tx(const Uuid& account, const std::string& date, int64_t cents,
          std::vector<std::pair<std::optional<Uuid>, int64_t>> splits, std::optional<Uuid> group = std::nullopt) {
    const Uuid id = Uuid::New();
    ledger_->Exec("INSERT INTO transactions (id, book_id, account_id, date, amount_cents, transfer_group_id) VALUES (" +
                  Quoted(id) + ", " + Quoted(book_.ID) + ", " + Quoted(account) + ", '" + date + "', " +
                  std::to_string(cents) + ", " + (group ? Quoted(*group) : "NULL") + ")");
    for (const auto& [envelope, amount] : splits) {
      ledger_->Exec(
          "INSERT INTO transaction_envelope_allocations (id, transaction_id, envelope_id, amount_cents) "
          "VALUES (" +
          Quoted(Uuid::New()) + ", " + Quoted(id) + ", " + (envelope ? Quoted(*envelope) : "NULL") + ", " +
          std::to_string(amount) + ")");
    }
  }
  json::value Get(const std::string& target, int want = 200) {
    Reply r = srv_->Get(target);
    EXPECT_EQ(r.status, want) << target << " -> " << r.body;
    return json::parse(r.body);
  }

  std::unique_ptr<accounts::testing::Ledger> ledger_;
  accounts::testing::Ledger::Book book_;
  accounts::testing::Ledger::Book other_;
  Uuid checking_, savings_, stack_, bills_;
  std::optional<TestServer> srv_;
};
ZORV_ENGINE_TEST_SUITE(ReportsAPITest);

TYPED_TEST(ReportsAPITest, TotalsMoneyInAndOutPerAccountAndEnvelope) {
  const Uuid groceries = this->book_.Envelope;
  this->Tx(this->checking_, "2024-03-01", 500, {{this->book_.Income, 500}});
  this->Tx(this->checking_, "2024-03-31", -200, {{groceries, -150}, {this->bills_, -50}});
  this->Tx(this->checking_, "2024-04-01", -70, {{groceries, -70}});
  this->Tx(this->savings_, "2024-02-29", 0, {{std::nullopt, 0}});  // outside the range
  // A transfer between the two accounts: its legs carry no envelope.
  const Uuid group = Uuid::New();
  this->Tx(this->checking_, "2024-03-10", -1000, {{std::nullopt, -1000}}, group);
  this->Tx(this->savings_, "2024-03-10", 1000, {{std::nullopt, 1000}}, group);

  EXPECT_EQ(
      this->Get("/api/reports/by-account?from=2024-03-01&to=2024-04-30"),
      json::parse(R"([
      {"period":"2024-03-01","accountId":")" +
                  this->checking_.String() +
                  R"(","accountName":"Checking","institution":"First Bank","incomeCents":500,"expenseCents":200},
      {"period":"2024-04-01","accountId":")" +
                  this->checking_.String() +
                  R"(","accountName":"Checking","institution":"First Bank","incomeCents":0,"expenseCents":70}])"));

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
  EXPECT_EQ(this->Get("/api/reports/envelope-activity?from=2024-01-01&to=2024-12-31&bucket=year&envelopeId=" +
                      groceries.String()),
            json::parse(R"([{"period":"2024-01-01","incomeCents":0,"expenseCents":220}])"));
  // Several envelopes: each read once, summed per period.
  EXPECT_EQ(this->Get("/api/reports/envelope-activity?from=2024-03-01&to=2024-04-30&bucket=day&envelopeIds=" +
                      groceries.String() + ",%20" + this->bills_.String() + "," + groceries.String()),
            json::parse(R"([{"period":"2024-03-31","incomeCents":0,"expenseCents":200},
                             {"period":"2024-04-01","incomeCents":0,"expenseCents":70}])"));
  EXPECT_EQ(this->Get("/api/reports/by-account?from=2025-01-01&to=2025-01-31"), json::array{});
}

TYPED_TEST(ReportsAPITest, RefusesBadRangesBucketsAndEnvelopes) {
  struct Case {
    std::string target;
    int status;
    std::string error;
  };
  const std::string theirs = this->other_.Envelope.String();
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
  for (const Case& c : cases) {
    json::value body = this->Get(c.target, c.status);
    EXPECT_EQ(body.at("error").as_string(), c.error) << c.target;
  }
}

}  // namespace
}  // namespace zorv::reports
