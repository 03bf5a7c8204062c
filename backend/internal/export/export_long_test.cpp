// Generated books over real HTTP on both engines: the export of a book of
// more transactions than SQLite takes parameters in one statement, and a
// restored book of a few thousand that exports the same as the book it came
// from.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>

#include "cmd/api/testserver.hpp"
#include "db/testing/dbtest.hpp"
#include "db/testing/sqlite_limit_testing.hpp"
#include "internal/export/normalised_testing.hpp"
#include "internal/ledger/generate.hpp"
#include "internal/platform/core/pause.hpp"
#include "internal/platform/core/wait_testing.hpp"
#include "internal/seed/seed_testing.hpp"

namespace zorv::export_ {
namespace {

namespace json = boost::json;
using api::testing::Reply;
using api::testing::TestConfig;
using api::testing::TestServer;

template <class E>
class LargeExportTest : public dbtest::EngineTest<E> {
 protected:
  // A generated book whose user is its administrator, and a server signed in as them.
  TestServer Serve(const ledger::GeneratedBook& book) {
    seed::Seed seed(this->DB());
    seed::Book admin;
    admin.ID = book.Book;
    admin.HouseholdID = book.Household;
    admin.UserID = book.User;
    seed.MakeAdmin(admin);
    auto srv = TestServer::Start(TestConfig(*this->tdb_));
    srv.SignInAs({book.User, book.Book});
    return srv;
  }
};
ZORV_ENGINE_TEST_SUITE(LargeExportTest);

// More transactions than SQLite takes parameters in one statement: no read
// of the export may pass one parameter per transaction. (PostgreSQL takes a
// list as one array parameter, whatever its length.)
TYPED_TEST(LargeExportTest, MoreTransactionsThanOneStatementTakesParameters) {
  // Every connection opened from here on (the server's) takes at most 999.
  const dbtest::SmallestVariableLimit limit;
  const platform::Context ctx = platform::Context::Background();
  const ledger::GeneratedBook book =
      ledger::GenerateBook(this->DB(), ctx, ledger::BookShape{.Seed = 7, .Transactions = 4'000});
  ASSERT_GT(book.Transactions, dbtest::kSmallestVariableLimit);
  ASSERT_GT(book.AccountTransactions.front(), dbtest::kSmallestVariableLimit) << "the first account's register too";
  auto srv = this->Serve(book);

  Reply r = srv.Get("/api/settings/export");
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 500);
  const json::value doc = json::parse(r.body);
  EXPECT_EQ(doc.at("transactions").as_array().size(), size_t(book.Transactions));
  // Read a page at a time, the transactions are the book-wide listing's, in
  // its order, each once.
  Reply listing = srv.Get("/api/transactions");
  ASSERT_EQ(listing.status, 200);
  EXPECT_TRUE(doc.at("transactions") == json::parse(listing.body));
  int64_t reconciled = 0;
  for (const auto& t : doc.at("transactions").as_array()) reconciled += t.at("status") == "reconciled";
  EXPECT_GT(reconciled, 0);
  EXPECT_FALSE(doc.at("reconciliations").as_array().empty());
}

// The document is one snapshot of the book: a change committed while it is
// being written (here between two pages of transactions, the change on the
// last page) is not in it, and the change does not wait for the export.
TYPED_TEST(LargeExportTest, OneSnapshotWhateverIsWrittenMeanwhile) {
  const platform::Context ctx = platform::Context::Background();
  const ledger::GeneratedBook book =
      ledger::GenerateBook(this->DB(), ctx, ledger::BookShape{.Seed = 5, .Transactions = 1'200, .Years = 1});
  auto srv = this->Serve(book);
  const std::string oldest = "(SELECT id FROM transactions WHERE book_id = '" + book.Book.String() +
                             "' ORDER BY date, created_at, id LIMIT 1)";
  int changes = 0;
  Reply during;
  {
    platform::PauseAt pause("export: page written", [&] {
      if (changes++ > 0) return;
      seed::Exec(this->DB(), "UPDATE transactions SET payee = 'changed meanwhile' WHERE id = " + oldest);
      seed::Exec(this->DB(), "UPDATE accounts SET name = 'renamed meanwhile' WHERE book_id = '" +
                                 book.Book.String() + "'");
    });
    during = srv.Get("/api/settings/export");
  }
  ASSERT_EQ(during.status, 200) << during.body.substr(0, 500);
  ASSERT_GT(changes, 0) << "the book fits one page";
  EXPECT_EQ(during.body.find("meanwhile"), std::string::npos);
  EXPECT_EQ(json::parse(during.body).at("transactions").as_array().size(), size_t(book.Transactions));

  const Reply after = srv.Get("/api/settings/export");
  ASSERT_EQ(after.status, 200);
  EXPECT_NE(after.body.find("changed meanwhile"), std::string::npos);
  EXPECT_NE(after.body.find("renamed meanwhile"), std::string::npos);
}

// Every list of the document holds records: exported, imported as a new
// book and exported again, the book is the same. The restore writes the
// transactions a thousand at a time and joins the transfers' legs and the
// reconciliations' transactions from every batch: a book of a few thousand
// is restored in several batches.
TYPED_TEST(LargeExportTest, ARestoredBookExportsTheSame) {
  const platform::Context ctx = platform::Context::Background();
  const ledger::GeneratedBook book =
      ledger::GenerateBook(this->DB(), ctx, ledger::BookShape{.Seed = 11, .Transactions = 2500, .Years = 3});
  auto srv = this->Serve(book);

  Reply first = srv.Get("/api/settings/export");
  ASSERT_EQ(first.status, 200) << first.body.substr(0, 500);
  const json::value before = json::parse(first.body);
  for (const auto& kv : before.as_object()) {
    if (kv.value().is_array()) {
      EXPECT_FALSE(kv.value().as_array().empty()) << kv.key() << " is empty";
    }
  }

  Reply started = srv.Post("/api/books/import", "{\"data\":" + first.body + "}");
  ASSERT_EQ(started.status, 202) << started.body;
  first.body.clear();
  const std::string job(json::parse(started.body).at("jobId").as_string());
  json::object state;
  ASSERT_TRUE(platform::testing::WaitUntil(
      [&] {
        state = json::parse(srv.Get("/api/jobs/" + job).body).as_object();
        return state.at("status") != "running";
      },
      std::chrono::minutes(20)));
  ASSERT_EQ(state.at("status"), "completed") << json::serialize(state);
  EXPECT_EQ(state.at("processed"), state.at("total"));

  Reply again = srv.Get("/api/settings/export");
  ASSERT_EQ(again.status, 200) << again.body.substr(0, 500);
  const json::value after = json::parse(again.body);
  EXPECT_NE(after.at("name"), before.at("name"));
  const json::value want = testing::Normalised(before), got = testing::Normalised(after);
  EXPECT_TRUE(want == got) << testing::Differences(want, got);
}

}  // namespace
}  // namespace zorv::export_
