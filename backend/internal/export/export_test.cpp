// GET /api/settings/export over real HTTP, on both engines.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <optional>
#include <string>

#include "cmd/api/testserver.hpp"
#include "db/testing/dbtest.hpp"
#include "internal/accounts/ledger_testing.hpp"
#include "internal/platform/values/encoding.hpp"

namespace zorv::export_ {
namespace {

namespace json = boost::json;
using accounts::testing::Quoted;
using api::testing::Reply;
using api::testing::TestConfig;
using api::testing::TestServer;

template <class E>
class ExportAPITest : public dbtest::EngineTest<E> {
 protected:
  void SetUp() override {
    dbtest::EngineTest<E>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    ledger_ = std::make_unique<accounts::testing::Ledger>(this->DB());
    book_ = ledger_->NewBook();
    srv_.emplace(TestServer::Start(TestConfig(*this->tdb_)));
    srv_->SignInAs({book_.UserID, book_.ID});
  }
  void TearDown() override {
    srv_.reset();
    dbtest::EngineTest<E>::TearDown();
  }
  void MakeAdmin() { ledger_->Exec("UPDATE users SET role = 'admin' WHERE id = " + Quoted(book_.UserID)); }

  std::unique_ptr<accounts::testing::Ledger> ledger_;
  accounts::testing::Ledger::Book book_;
  std::optional<TestServer> srv_;
};

ZORV_ENGINE_TEST_SUITE(ExportAPITest);

TYPED_TEST(ExportAPITest, OnlyAnAdministratorExports) {
  Reply r = this->srv_->Get("/api/settings/export");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "{\"error\":\"this action requires an administrator\"}\n");
}

TYPED_TEST(ExportAPITest, ABookWithOnlyItsSystemRecords) {
  this->MakeAdmin();
  // The fixture's book has one envelope of the member's besides the system ones.
  this->ledger_->Exec("DELETE FROM envelopes WHERE id = " + Quoted(this->book_.Envelope));
  this->ledger_->Exec("INSERT INTO stacks (id, book_id, name, system_kind) VALUES (" +
                      Quoted(platform::Uuid::New()) + ", " + Quoted(this->book_.ID) + ", 'Default', 'default')");
  Reply r = this->srv_->Get("/api/settings/export");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  const json::object doc = json::parse(r.body).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : doc) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"app", "type", "exportedAt", "name", "settings", "accounts", "transactions",
                                            "stacks", "envelopes", "envelopeAllocations", "envelopeTransfers",
                                            "reconciliations", "csvImportProfiles", "pdfImportProfiles"}));
  EXPECT_EQ(doc.at("app"), "Zorvane");
  EXPECT_EQ(doc.at("type"), "full-export");
  EXPECT_EQ(doc.at("name"), "Main");
  EXPECT_TRUE(std::string(doc.at("exportedAt").as_string()).ends_with("Z"));
  EXPECT_EQ(doc.at("settings"), (json::object{{"autoReconcileImports", true}}));
  EXPECT_TRUE(doc.at("reconciliations").is_null());
  for (const char* k : {"accounts", "transactions", "envelopeAllocations", "envelopeTransfers", "csvImportProfiles",
                        "pdfImportProfiles"}) {
    EXPECT_EQ(doc.at(k), json::array()) << k;
  }
  ASSERT_EQ(doc.at("stacks").as_array().size(), 1u);
  EXPECT_EQ(doc.at("stacks").at(0).at("systemKind"), "default");
  std::vector<std::string> kinds;
  for (const auto& e : doc.at("envelopes").as_array()) kinds.emplace_back(e.at("systemKind").as_string());
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<std::string>{"expense", "income"}));
  EXPECT_EQ(r.body.back(), '\n');
}

TYPED_TEST(ExportAPITest, CarriesReceiptsWithTheirPictures) {
  this->MakeAdmin();
  Reply acct = this->srv_->Post("/api/accounts", R"({"name":"Checking","type":"checking"})");
  ASSERT_EQ(acct.status, 201) << acct.body;
  const std::string account(json::parse(acct.body).at("id").as_string());
  const std::string x = this->book_.Expense.String();
  const std::string picture("\xFF\xD8\xFF\xE0 five", 9);
  const std::string clientID = platform::Uuid::New().String();
  Reply rec = this->srv_->Post(
      "/api/receipts", R"({"clientId":")" + clientID + R"(","accountId":")" + account + R"(","envelopeId":")" + x +
                           R"(","merchant":"Shop","date":"2026-03-04","totalCents":700,"taxCents":50,)"
                           R"("currencySymbol":"€","parts":[{"envelopeId":")" + x +
                           R"(","amountCents":700}],"images":[{"contentType":"image/jpeg","data":")" +
                           platform::Base64StdEncode(picture) + R"("}]})");
  ASSERT_EQ(rec.status, 201) << rec.body;
  Reply r = this->srv_->Get("/api/settings/export");
  ASSERT_EQ(r.status, 200) << r.body;
  const json::value doc = json::parse(r.body);
  const json::object& receipt = doc.at("receipts").at(0).as_object();
  EXPECT_EQ(receipt.at("transactionId"), json::parse(rec.body).at("transaction").at("id"));
  EXPECT_EQ(receipt.at("clientId"), clientID.c_str());
  EXPECT_EQ(receipt.at("taxCents"), 50);
  EXPECT_FALSE(receipt.contains("subtotalCents"));
  EXPECT_EQ(receipt.at("currencySymbol"), "€");
  EXPECT_EQ(receipt.at("lineItems"), json::array());
  EXPECT_EQ(receipt.at("images"),
            (json::array{json::object{{"position", 0}, {"contentType", "image/jpeg"},
                                      {"data", platform::Base64StdEncode(picture)}}}));
  EXPECT_EQ(doc.at("transactions").at(0).at("sources"), json::array({"receipt"}));
}

}  // namespace
}  // namespace zorv::export_
