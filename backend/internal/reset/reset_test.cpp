// Deleting a book over HTTP, on both engines: every row of its content goes,
// receipts with their pictures and lines and bank identities included, and
// the other book of the household keeps all of its own.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>
#include <optional>
#include <string>

#include "cmd/api/testserver.hpp"
#include "db/testing/dbtest.hpp"
#include "internal/platform/values/encoding.hpp"
#include "internal/seed/seed_testing.hpp"

namespace zorv::reset {
namespace {

namespace json = boost::json;
using api::testing::Reply;
using api::testing::TestConfig;
using api::testing::TestServer;
using platform::Uuid;

// Each name is counted by its book_id column, so a table added here must have one. The first
// fourteen match the repository's own wipe steps; the last four have no step there and show that
// the cascades reach them.
const char* const kTables[] = {"transactions",
                               "reconciliations",
                               "import_batches",
                               "csv_import_profiles",
                               "pdf_import_profiles",
                               "account_import_signatures",
                               "envelope_allocations",
                               "envelope_transfers",
                               "budget_line_items",
                               "envelope_assignment_rules",
                               "envelope_assignment_rule_dismissals",
                               "envelopes",
                               "stacks",
                               "accounts",
                               "receipts",
                               "receipt_images",
                               "receipt_line_items",
                               "simplefin_transaction_ids"};

// Gives each test two filled or fillable books, keep_ and gone_, and a server running on the
// engine's test database. Comparing counts of both books before and after shows what a deletion
// touched.
template <class E>
class BookDeleteTest : public dbtest::EngineTest<E> {
 protected:
  void SetUp() override {
    dbtest::EngineTest<E>::SetUp();
    // After a skip or a fatal failure in the base set-up there may be no database to seed, and a
    // return there does not end this method by itself.
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    seed_ = std::make_unique<seed::Seed>(this->DB());
    keep_ = seed_->NewBook();
    seed_->MakeAdmin(keep_);
    gone_ = seed_->AddBook(keep_);
    srv_.emplace(TestServer::Start(TestConfig(*this->tdb_)));
  }
  void TearDown() override {
    // The server goes first because it runs on the database that the base class then takes down.
    srv_.reset();
    dbtest::EngineTest<E>::TearDown();
  }

  // Rows of each table that belong to `book`.
  std::map<std::string, int64_t> Counts(const Uuid& book) {
    std::map<std::string, int64_t> out;
    for (const char* t : kTables) {
      // The table name is joined into the text because a placeholder can stand only for a value;
      // the names come from the fixed list above, and the book id is bound.
      out[t] = seed_->Count(std::string("SELECT COUNT(*) FROM ") + t + " WHERE book_id = $1", {book});
    }
    return out;
  }

  // Fills a book through the API: an account, a rule, and a receipt split over two envelopes with a picture; then a
  // bank identity for its transaction.
  void Fill(const seed::Book& b) {
    srv_->SignInAs({b.UserID, b.ID});
    Reply acct = srv_->Post("/api/accounts", R"({"name":"Checking","type":"checking"})");
    ASSERT_EQ(acct.status, 201) << acct.body;
    const std::string account(json::parse(acct.body).at("id").as_string());
    const std::string g = b.Envelope.String(), x = b.Expense.String();
    // The text opens with the bytes of a JPEG file, to fit the content type sent below. Its length
    // of 12 is those 4 bytes and the 8 characters of the word with its leading space.
    const std::string jpeg = platform::Base64StdEncode(std::string("\xFF\xD8\xFF\xE0 picture", 12));
    // The amounts have to agree: the line items give 600 + 400 and the parts give 600 + 400, both
    // equal to the total of 1000.
    Reply rec = srv_->Post(
        "/api/receipts",
        R"({"clientId":")" + Uuid::New().String() + R"(","accountId":")" + account + R"(","envelopeId":")" + x +
            R"(","merchant":"Shop","date":"2026-03-04","totalCents":1000,"lineItems":[{"description":"a","priceCents":600,"envelopeId":")" +
            g + R"("},{"description":"b","priceCents":400}],"parts":[{"envelopeId":")" + g +
            R"(","amountCents":600},{"envelopeId":")" + x +
            R"(","amountCents":400}],"images":[{"contentType":"image/jpeg","data":")" + jpeg + R"("}]})");
    ASSERT_EQ(rec.status, 201) << rec.body;
    const std::string txn(json::parse(rec.body).at("transaction").at("id").as_string());
    // Dividing by 100 accepts any 2xx status, as 200 / 100 and 201 / 100 are both 2.
    ASSERT_EQ(srv_->Post("/api/assignment-rules", R"({"pattern":"Shop","envelopeId":")" + g + R"("})")
                      .status / 100,
              2);
    // Both books get the same bank identity, so a deletion that matched on it without the book
    // would show up in the counts of keep_.
    seed_->BankID(b.ID, *Uuid::Parse(txn), "acc-1", "tx-1");
  }

  std::unique_ptr<seed::Seed> seed_;
  seed::Book keep_, gone_;
  std::optional<TestServer> srv_;
};

ZORV_ENGINE_TEST_SUITE(BookDeleteTest);

TYPED_TEST(BookDeleteTest, DeletesEveryRowOfTheBookAndNoneOfAnother) {
  this->Fill(this->keep_);
  this->Fill(this->gone_);
  const auto before = this->Counts(this->keep_.ID);
  // Without rows beforehand, a count of zero after the deletion would prove nothing for these
  // tables.
  for (const char* t : {"transactions", "receipts", "receipt_images", "receipt_line_items", "envelope_assignment_rules", "simplefin_transaction_ids", "accounts", "envelopes"}) {
    EXPECT_GT(this->Counts(this->gone_.ID)[t], 0) << t;
  }

  // The last Fill left the session on the book to be deleted, so the request is sent from the
  // other one.
  this->srv_->SignInAs({this->keep_.UserID, this->keep_.ID});
  Reply del = this->srv_->Delete("/api/books/" + this->gone_.ID.String());
  ASSERT_EQ(del.status / 100, 2) << del.body;

  for (const auto& [table, n] : this->Counts(this->gone_.ID)) EXPECT_EQ(n, 0) << table;
  // Comparing the whole maps catches a row lost or gained in any listed table of the kept book.
  EXPECT_EQ(this->Counts(this->keep_.ID), before);
}

}  // namespace
}  // namespace zorv::reset
