// The export of a generated book of a hundred thousand transactions, over
// real HTTP on both engines.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "cmd/api/testserver.hpp"
#include "db/testing/dbtest.hpp"
#include "internal/ledger/generate.hpp"
#include "internal/seed/seed_testing.hpp"

namespace zorv::export_ {
namespace {

namespace json = boost::json;
using api::testing::Reply;
using api::testing::TestConfig;
using api::testing::TestServer;

template <class E>
class LargeExportTest : public dbtest::EngineTest<E> {};
ZORV_ENGINE_TEST_SUITE(LargeExportTest);

// More transactions than SQLite takes parameters in one statement: no read
// of the export may pass one parameter per transaction.
TYPED_TEST(LargeExportTest, AHundredThousandTransactions) {
  const platform::Context ctx = platform::Context::Background();
  const ledger::GeneratedBook book = ledger::GenerateBook(this->DB(), ctx, ledger::BookShape{.Seed = 7});
  ASSERT_GE(book.Transactions, 100000);
  seed::Seed seed(this->DB());
  seed::Book admin;
  admin.ID = book.Book;
  admin.HouseholdID = book.Household;
  admin.UserID = book.User;
  seed.MakeAdmin(admin);
  auto srv = TestServer::Start(TestConfig(*this->tdb_));
  srv.SignInAs({book.User, book.Book});

  Reply r = srv.Get("/api/settings/export");
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 500);
  const json::value doc = json::parse(r.body);
  EXPECT_EQ(doc.at("transactions").as_array().size(), size_t(book.Transactions));
  int64_t reconciled = 0;
  for (const auto& t : doc.at("transactions").as_array()) reconciled += t.at("status") == "reconciled";
  EXPECT_GT(reconciled, 0);
  EXPECT_FALSE(doc.at("reconciliations").as_array().empty());
}

}  // namespace
}  // namespace zorv::export_
