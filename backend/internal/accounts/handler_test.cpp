// The account routes over real HTTP, on both engines.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <optional>
#include <string>

#include "cmd/api/testserver.hpp"
#include "db/testing/dbtest.hpp"
#include "internal/accounts/ledger_testing.hpp"

namespace zorv::accounts {
namespace {

namespace json = boost::json;
using api::testing::Reply;
using api::testing::TestConfig;
using api::testing::TestServer;
using platform::Uuid;

template <class E>
class AccountsAPITest : public dbtest::EngineTest<E> {
 protected:
  void SetUp() override {
    dbtest::EngineTest<E>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    ledger_ = std::make_unique<testing::Ledger>(this->DB());
    book_ = ledger_->NewBook();
    other_ = ledger_->NewBook();
    srv_.emplace(TestServer::Start(TestConfig(*this->tdb_)));
    srv_->SignInAs({book_.UserID, book_.ID});
  }
  void TearDown() override {
    srv_.reset();
    dbtest::EngineTest<E>::TearDown();
  }

  // An account of the book, written by plain SQL.
  Uuid NewAccount(const Uuid& book, const std::string& name) {
    const Uuid id = Uuid::New();
    ledger_->Exec("INSERT INTO accounts (id, book_id, name, type) VALUES (" + testing::Quoted(id) + ", " +
                  testing::Quoted(book) + ", '" + name + "', 'checking')");
    return id;
  }

  std::unique_ptr<testing::Ledger> ledger_;
  testing::Ledger::Book book_;
  testing::Ledger::Book other_;
  std::optional<TestServer> srv_;
};
ZORV_ENGINE_TEST_SUITE(AccountsAPITest);

std::string ErrorOf(const Reply& r) { return std::string(json::parse(r.body).at("error").as_string()); }

TYPED_TEST(AccountsAPITest, GetAnswersTheAccountWithItsBalance) {
  const Uuid id = this->NewAccount(this->book_.ID, "Everyday");
  this->ledger_->NewTransaction(this->book_.ID, id, 100'000, this->book_.Income);
  this->ledger_->NewTransaction(this->book_.ID, id, -2'500, this->book_.Expense, "cleared");

  Reply r = this->srv_->Get("/api/accounts/" + id.String());
  ASSERT_EQ(r.status, 200) << r.body;
  json::object a = json::parse(r.body).as_object();
  EXPECT_EQ(a.at("id").as_string(), id.String());
  EXPECT_EQ(a.at("name"), "Everyday");
  EXPECT_EQ(a.at("balanceCents"), 97'500);
  EXPECT_EQ(a.at("canDelete"), true) << "Income and Expense allocations leave an account deletable";
  EXPECT_EQ(a.at("version"), 1);
  EXPECT_TRUE(a.at("statementDay").is_null());
  EXPECT_FALSE(a.contains("institution"));

  this->ledger_->NewTransaction(this->book_.ID, id, -1'000, this->book_.Envelope);
  a = json::parse(this->srv_->Get("/api/accounts/" + id.String()).body).as_object();
  EXPECT_EQ(a.at("balanceCents"), 96'500);
  EXPECT_EQ(a.at("canDelete"), false);
}

TYPED_TEST(AccountsAPITest, GetRefusesMalformedIdsAndOtherBooks) {
  const Uuid theirs = this->NewAccount(this->other_.ID, "Theirs");
  struct Case {
    std::string target;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"/api/accounts/not-an-id", 400, "invalid account id"},
      {"/api/accounts/" + theirs.String(), 404, "account not found"},
      {"/api/accounts/" + Uuid::New().String(), 404, "account not found"},
  };
  for (const auto& c : cases) {
    Reply r = this->srv_->Get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(ErrorOf(r), c.error) << c.target;
  }
  this->srv_->SignInAs({this->other_.UserID, this->other_.ID});
  EXPECT_EQ(this->srv_->Get("/api/accounts/" + theirs.String()).status, 200);
}

}  // namespace
}  // namespace zorv::accounts
