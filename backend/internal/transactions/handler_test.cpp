// The transaction routes over real HTTP, on the assembled server, on both
// engines.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <boost/json.hpp>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cmd/api/testserver.hpp"
#include "db/testing/dbtest.hpp"
#include "db/testing/sqlite_limit_testing.hpp"
#include "internal/platform/values/money.hpp"
#include "internal/transactions/testsupport_test.hpp"

namespace zorv::transactions {
namespace {

namespace json = boost::json;
using api::testing::TestConfig;
using api::testing::TestServer;
using platform::Uuid;
using ::testing::ElementsAre;
using ::testing::SizeIs;

json::value parse(const std::string& body) { return json::parse(body); }

std::string text(const json::value& v, std::string_view key) { return std::string(v.as_object().at(key).as_string()); }

template <class E>
class TransactionRoutesTest : public dbtest::EngineTest<E> {
 protected:
  void SetUp() override {
    dbtest::EngineTest<E>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    start();
  }

  void TearDown() override {
    srv_.reset();  // the server lets go of the database before it is dropped
    dbtest::EngineTest<E>::TearDown();
  }

  void start() {
    seed_ = std::make_unique<testsupport::Seed>(this->DB(), this->ctx_);
    srv_ = std::make_unique<TestServer>(TestServer::Start(TestConfig(*this->tdb_)));
    srv_->SignInAs({seed_->user, seed_->book});
  }

  // POST a transaction to the checking account; the parsed answer.
  json::value create(const std::string& body, int want = 201) {
    auto r = srv_->Post("/api/accounts/" + seed_->checking.String() + "/transactions", body);
    EXPECT_EQ(r.status, want) << r.body;
    return parse(r.body);
  }
  json::value create(int64_t amount, const std::string& extra = "", std::string_view date = "2024-03-01") {
    return create(fmt::format(R"({{"date":"{}","payee":"Grocer","amountCents":{}{}}})", date, amount, extra));
  }
  json::value get(const std::string& id) {
    auto r = srv_->Get("/api/transactions/" + id);
    EXPECT_EQ(r.status, 200) << r.body;
    return parse(r.body);
  }
  std::string splits(std::vector<std::pair<Uuid, int64_t>> parts) {
    std::string out;
    for (const auto& [envelope, amount] : parts) {
      if (!out.empty()) out += ",";
      out += fmt::format(R"({{"envelopeId":"{}","amountCents":{}}})", envelope.String(), amount);
    }
    return "[" + out + "]";
  }

  std::unique_ptr<testsupport::Seed> seed_;
  std::unique_ptr<TestServer> srv_;
};
ZORV_ENGINE_TEST_SUITE(TransactionRoutesTest);

TYPED_TEST(TransactionRoutesTest, CreateTakesTheDefaultEnvelopeOrAMatchingPayeeRule) {
  auto& s = *this->seed_;
  auto spend = this->create(-1200);
  EXPECT_EQ(spend.at("version").as_int64(), 1);
  EXPECT_EQ(spend.at("sources"), json::parse(R"(["manual"])"));
  ASSERT_EQ(spend.at("envelopeAllocations").as_array().size(), 1u);
  EXPECT_EQ(text(spend.at("envelopeAllocations").at(0), "envelopeId"), s.expense.String());
  EXPECT_EQ(spend.at("envelopeAllocations").at(0).at("amountCents").as_int64(), -1200);
  EXPECT_FALSE(spend.as_object().contains("postedDate"));
  EXPECT_FALSE(spend.as_object().contains("receiptId"));

  auto earn = this->create(2500);
  EXPECT_EQ(text(earn.at("envelopeAllocations").at(0), "envelopeId"), s.income.String());

  // A rule naming a spending envelope serves money out, never money in.
  s.Rule(s.book, "groc", s.groceries);
  EXPECT_EQ(text(this->create(-1200).at("envelopeAllocations").at(0), "envelopeId"), s.groceries.String());
  EXPECT_EQ(text(this->create(2500).at("envelopeAllocations").at(0), "envelopeId"), s.income.String());

  // The create and its source mark are one write.
  EXPECT_EQ(s.Count("SELECT COUNT(*) FROM transaction_sources"), 4);
}

TYPED_TEST(TransactionRoutesTest, CreateRefusesBadInputWithItsText) {
  auto& s = *this->seed_;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  std::string accents;  // 501 characters of two bytes each
  for (int i = 0; i < 501; ++i) accents += "\u00e9";
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"date":"2024-03-01","amountCents":0})", "amount cannot be zero"},
      {R"({"date":"2024-03-01","amountCents":-5,"colour":"red"})", "invalid request body"},
      {R"({"date":"2024-03-01","amountCents":1.5})", "invalid request body"},
      {R"({"date":"2024-03-01","amountCents":-5,"status":"reconciled"})", "invalid transaction status"},
      {R"({"date":"2024-02-30","amountCents":-5})", "invalid date, expected YYYY-MM-DD"},
      {R"({"date":"2024-2-3","amountCents":-5})", "invalid date, expected YYYY-MM-DD"},
      {R"({"date":"2024-03-01","postedDate":"tomorrow","amountCents":-5})", "invalid date, expected YYYY-MM-DD"},
      // What one engine could not store, neither takes.
      {R"({"date":"0000-01-01","amountCents":-5})", "invalid date, expected YYYY-MM-DD"},
      {R"({"date":"2024-03-01","postedDate":"0000-12-31","amountCents":-5})", "invalid date, expected YYYY-MM-DD"},
      {R"({"date":"2024-03-01","amountCents":-5,"payee":")" + std::string(3000, 'p') + R"("})",
       "payee is too long (at most 500 characters)"},
      {R"({"date":"2024-03-01","amountCents":-5,"payee":")" + accents + R"("})",
       "payee is too long (at most 500 characters)"},
      {fmt::format(R"({{"date":"2024-03-01","amountCents":2500,"envelopeAllocations":{}}})",
                   this->splits({{s.income, 1000}, {s.income, 1499}})),
       "envelope allocation amounts must add up to the transaction amount"},
      // Parts past the bound of one amount are refused before they are added up.
      {fmt::format(R"({{"date":"2024-03-01","amountCents":-1,"envelopeAllocations":{}}})",
                   this->splits({{s.income, kMax}, {s.income, kMax}, {s.income, 1}})),
       "amount must be between -100000000000.00 and 100000000000.00"},
      {R"({"date":"2024-03-01","amountCents":-5,"envelopeAllocations":[{"envelopeId":null,"amountCents":-5}]})",
       "every envelope allocation must have an envelope"},
      {R"({"date":"2024-03-01","amountCents":-5,"envelopeAllocations":[{"envelopeId":"nope","amountCents":-5}]})",
       "invalid envelopeId"},
      {fmt::format(R"({{"date":"2024-03-01","amountCents":500,"envelopeAllocations":{}}})",
                   this->splits({{s.expense, 500}})),
       "a positive amount is income and belongs in the Income envelope; a negative amount is an expense and belongs "
       "in an expense envelope"},
  };
  for (const auto& c : cases) {
    auto answer = this->create(c.body, 400);
    EXPECT_EQ(text(answer, "error"), c.error) << c.body;
  }
  auto r = this->srv_->Post("/api/accounts/not-an-id/transactions", R"({"amountCents":-5})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(text(parse(r.body), "error"), "invalid account id");
  r = this->srv_->Post("/api/accounts/" + s.otherAccount.String() + "/transactions",
                       R"({"date":"2024-03-01","amountCents":-5})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(text(parse(r.body), "error"), "account not found");
  EXPECT_EQ(s.Count("SELECT COUNT(*) FROM transactions"), 0);

  // Mixed signs that keep the rule are fine: income in Income, spending elsewhere.
  auto mixed = this->create(fmt::format(R"({{"date":"2024-03-01","amountCents":2500,"envelopeAllocations":{}}})",
                                        this->splits({{s.income, 3000}, {s.groceries, -500}})));
  EXPECT_EQ(mixed.at("envelopeAllocations").as_array().size(), 2u);
  // The longest payee and the earliest day both engines keep.
  const std::string longest(kMaxPayeeChars, 'p');
  auto edge = this->create(R"({"date":"0001-01-01","amountCents":-5,"payee":")" + longest + R"("})");
  EXPECT_EQ(text(edge, "payee"), longest);
  EXPECT_EQ(text(edge, "date"), "0001-01-01");
}

TYPED_TEST(TransactionRoutesTest, GetIsConfinedToTheBookAndShowsEmptySourcesAsAList) {
  auto& s = *this->seed_;
  auto t = this->create(-300);
  std::string id = text(t, "id");
  s.Exec("DELETE FROM transaction_sources WHERE transaction_id = '" + id + "'");
  auto read = this->get(id);
  EXPECT_EQ(read.at("sources"), json::array());
  EXPECT_EQ(read.at("envelopeAllocations"), t.at("envelopeAllocations"));

  Uuid receipt = s.Receipt(*Uuid::Parse(id));
  EXPECT_EQ(text(this->get(id), "receiptId"), receipt.String());

  this->srv_->SignInAs({s.user, s.otherBook});
  auto r = this->srv_->Get("/api/transactions/" + id);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(text(parse(r.body), "error"), "transaction not found");
  r = this->srv_->Get("/api/transactions/nope");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(text(parse(r.body), "error"), "invalid transaction id");
}

TYPED_TEST(TransactionRoutesTest, UpdateRaisesTheVersionAndAStaleOneIsAConflict) {
  auto& s = *this->seed_;
  auto t = this->create(-1200, "", "2024-03-01");
  std::string id = text(t, "id");
  std::string body = R"({"date":"2024-03-05","payee":"Market","amountCents":-900,"status":"cleared","version":1})";
  auto r = this->srv_->Put("/api/transactions/" + id, body);
  ASSERT_EQ(r.status, 200) << r.body;
  auto updated = parse(r.body);
  EXPECT_EQ(updated.at("version").as_int64(), 2);
  EXPECT_EQ(updated.at("sources"), json::parse(R"(["manual"])"));
  EXPECT_EQ(text(updated, "status"), "cleared");
  EXPECT_NE(text(updated.at("envelopeAllocations").at(0), "id"), text(t.at("envelopeAllocations").at(0), "id"));

  // The same version again: someone (the signed-in user) changed it since.
  r = this->srv_->Put("/api/transactions/" + id, body);
  ASSERT_EQ(r.status, 409) << r.body;
  auto conflict = parse(r.body);
  EXPECT_EQ(text(conflict, "code"), "version_conflict");
  EXPECT_EQ(text(conflict, "error"), "record was changed by someone else");
  EXPECT_EQ(conflict.at("expectedVersion").as_int64(), 1);
  EXPECT_EQ(conflict.at("currentVersion").as_int64(), 2);
  EXPECT_TRUE(conflict.as_object().contains("changedAt"));
  EXPECT_EQ(conflict.at("changedBy"), json::parse(fmt::format(R"({{"id":"","email":"{}"}})", s.userEmail)));
  EXPECT_EQ(text(this->get(id), "payee"), "Market");

  // A change by nobody known names nobody.
  s.Exec("UPDATE transactions SET last_modified_by = NULL WHERE id = '" + id + "'");
  conflict = parse(this->srv_->Delete("/api/transactions/" + id + "?version=1").body);
  EXPECT_EQ(text(conflict, "code"), "version_conflict");
  EXPECT_FALSE(conflict.as_object().contains("changedBy"));

  // An update without a status makes it pending again.
  r = this->srv_->Put("/api/transactions/" + id, R"({"date":"2024-03-05","amountCents":-900,"version":2})");
  EXPECT_EQ(text(parse(r.body), "status"), "pending");
}

// An edit answers the transaction as a read of it does: its source marks,
// its receipt and its transfer partner's name stay in the answer.
TYPED_TEST(TransactionRoutesTest, AnEditAnswersWhatAReadOfItAnswers) {
  auto& s = *this->seed_;
  const std::string out = text(this->create(-2500), "id");
  auto in = this->srv_->Post("/api/accounts/" + s.savings.String() + "/transactions",
                             R"({"date":"2024-03-01","payee":"Move","amountCents":2500})");
  ASSERT_EQ(in.status, 201) << in.body;
  const std::string inID = text(parse(in.body), "id");
  auto linked = this->srv_->Post("/api/transactions/transfer",
                                 fmt::format(R"({{"transactionIds":["{}","{}"]}})", out, inID));
  ASSERT_EQ(linked.status, 200) << linked.body;
  EXPECT_EQ(parse(linked.body).at(0), this->get(out));
  const Uuid receipt = s.Receipt(*Uuid::Parse(out));

  auto r = this->srv_->Put("/api/transactions/" + out,
                           R"({"date":"2024-03-02","payee":"Move out","memo":"rent","amountCents":-2500,)"
                           R"("status":"cleared","envelopeAllocations":[{"amountCents":-2500}],"version":2})");
  ASSERT_EQ(r.status, 200) << r.body;
  json::object answered = parse(r.body).as_object();
  json::object read = this->get(out).as_object();
  EXPECT_EQ(text(answered, "transferAccountName"), "Savings");
  EXPECT_EQ(text(answered, "receiptId"), receipt.String());
  EXPECT_EQ(answered.at("sources"), json::parse(R"(["manual"])"));
  EXPECT_EQ(text(answered, "memo"), "rent");
  answered.erase("updatedAt");
  read.erase("updatedAt");
  EXPECT_EQ(answered, read);
}

TYPED_TEST(TransactionRoutesTest, DeleteNeedsAVersionAndRefusesWhatItMustNotRemove) {
  auto& s = *this->seed_;
  std::string id = text(this->create(-400), "id");
  auto r = this->srv_->Delete("/api/transactions/" + id);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(text(parse(r.body), "error"), "a version is required: reload the record and try again");

  // A part in a spending envelope keeps the transaction.
  std::string assigned = text(
      this->create(-400, ",\"envelopeAllocations\":" + this->splits({{s.expense, -100}, {s.groceries, -300}})), "id");
  r = this->srv_->Delete("/api/transactions/" + assigned + "?version=1");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(text(parse(r.body), "error"), "this transaction is assigned to an envelope; unassign it before deleting");

  // The account's initial balance and a reconciled transaction are locked.
  std::string initial = text(this->create(10000), "id");
  s.Exec(fmt::format("UPDATE accounts SET initial_balance_transaction_id = '{}' WHERE id = '{}'", initial,
                     s.checking.String()));
  std::string reconciled = text(this->create(-50), "id");
  s.Exec("UPDATE transactions SET status = 'reconciled' WHERE id = '" + reconciled + "'");
  const std::string update = R"({"date":"2024-03-01","amountCents":-50,"version":1})";
  for (const auto& [locked, error] : std::vector<std::pair<std::string, std::string>>{
           {initial, "this is the account's initial balance transaction; edit it from Account Settings"},
           {reconciled,
            "transaction is reconciled and cannot be edited or deleted; delete the reconciliation to undo"}}) {
    for (auto reply : {this->srv_->Delete("/api/transactions/" + locked + "?version=1"),
                       this->srv_->Put("/api/transactions/" + locked, update)}) {
      EXPECT_EQ(reply.status, 409);
      EXPECT_EQ(text(parse(reply.body), "error"), error);
    }
  }

  ASSERT_EQ(this->srv_->Delete("/api/transactions/" + id + "?version=1").status, 204);
  r = this->srv_->Delete("/api/transactions/" + id + "?version=1");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(text(parse(r.body), "error"), "transaction not found");
}

TYPED_TEST(TransactionRoutesTest, AWriteToATransactionDeletedMeanwhileSaysSo) {
  auto& s = *this->seed_;
  // Someone else deletes the transaction between the route's read and its
  // write: the database removes the row as the write reaches it.
  std::string id = text(this->create(-400), "id");
  if (TypeParam::kEngine == db::Engine::Postgres) {
    s.Exec(
        "CREATE FUNCTION vanish() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
        "IF pg_trigger_depth() = 1 THEN DELETE FROM transactions WHERE id = OLD.id; RETURN NULL; END IF; "
        "RETURN OLD; END $$");
    s.Exec("CREATE TRIGGER vanish BEFORE UPDATE OR DELETE ON transactions FOR EACH ROW EXECUTE FUNCTION vanish()");
  } else {
    for (std::string_view op : {"UPDATE", "DELETE"}) {
      s.Exec(
          fmt::format("CREATE TRIGGER vanish_{0} BEFORE {0} ON transactions BEGIN "
                      "DELETE FROM transactions WHERE id = OLD.id; SELECT RAISE(IGNORE); END",
                      op));
    }
  }
  auto put = this->srv_->Put("/api/transactions/" + id, R"({"date":"2024-03-01","amountCents":-50,"version":1})");
  std::string other = text(this->create(-400), "id");
  auto del = this->srv_->Delete("/api/transactions/" + other + "?version=1");
  for (const auto& reply : {put, del}) {
    EXPECT_EQ(reply.status, 404) << reply.body;
    EXPECT_EQ(text(parse(reply.body), "error"), "this transaction was deleted by someone else");
  }
}

TYPED_TEST(TransactionRoutesTest, EnvelopeAssignmentsRaiseVersions) {
  auto& s = *this->seed_;
  std::string a = text(this->create(-100), "id");
  std::string b = text(this->create(200), "id");
  std::string c = text(this->create(-300), "id");

  auto r = this->srv_->Post("/api/transactions/assign-envelope", R"({"transactionIds":[],"envelopeId":null})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(text(parse(r.body), "error"), "transactionIds is required");
  r = this->srv_->Post("/api/transactions/assign-envelope", fmt::format(R"({{"transactionIds":["{}"]}})", a));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(text(parse(r.body), "error"), "every envelope allocation must have an envelope");

  r = this->srv_->Post("/api/transactions/assign-envelope",
                       fmt::format(R"({{"transactionIds":["{}","{}","{}"],"envelopeId":"{}"}})", a,
                                   Uuid::New().String(), c, s.groceries.String()));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(text(this->get(a).at("envelopeAllocations").at(0), "envelopeId"), s.expense.String());

  // A positive amount may go to a spending envelope here.
  r = this->srv_->Post(
      "/api/transactions/assign-envelope",
      fmt::format(R"({{"transactionIds":["{}","{}"],"envelopeId":"{}"}})", b, a, s.groceries.String()));
  ASSERT_EQ(r.status, 200) << r.body;
  auto assigned = parse(r.body).as_array();
  ASSERT_EQ(assigned.size(), 2u);
  EXPECT_EQ(text(assigned[0], "id"), b);
  EXPECT_EQ(assigned[0], this->get(b));

  r = this->srv_->Put("/api/transactions/" + c + "/envelope-splits",
                      R"({"envelopes":)" + this->splits({{s.groceries, -100}, {s.expense, -200}}) + "}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse(r.body).at("envelopeAllocations").as_array().size(), 2u);
  std::string part = text(parse(r.body).at("envelopeAllocations").at(1), "id");

  r = this->srv_->Post("/api/transactions/allocations/assign-envelope",
                       fmt::format(R"({{"allocationIds":["{}"],"envelopeId":"{}"}})", part, s.groceries.String()));
  EXPECT_EQ(r.status, 204);
  r = this->srv_->Post(
      "/api/transactions/allocations/assign-envelope",
      fmt::format(R"({{"allocationIds":["{}"],"envelopeId":"{}"}})", Uuid::New().String(), s.groceries.String()));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(text(parse(r.body), "error"), "allocation not found");

  // Each change raised the version once; the refused ones changed nothing.
  for (const auto& [id, version] : std::vector<std::pair<std::string, int64_t>>{{a, 2}, {b, 2}, {c, 3}}) {
    EXPECT_EQ(this->get(id).at("version").as_int64(), version) << id;
  }
  auto split = this->get(c).at("envelopeAllocations").as_array();
  EXPECT_EQ(text(split[1], "envelopeId"), s.groceries.String());
}

// Two members change the envelopes of one reconciled row, the second from
// what it read before the first's change: the second is refused as a stale
// edit is, and the first's change stays.
TYPED_TEST(TransactionRoutesTest, AStaleEnvelopeOnlyEditIsRefusedAsAStaleEditIs) {
  auto& s = *this->seed_;
  const std::string id = text(this->create(-1840), "id");
  s.Reconcile(s.book, s.checking, s.user, {*Uuid::Parse(id)});
  const Uuid household = s.Envelope(s.book, "Household", s.stack);
  auto resplit = [&](Uuid envelope, std::string_view version) {
    return this->srv_->Put("/api/transactions/" + id + "/envelope-splits",
                           fmt::format(R"({{"envelopes":{}{}}})", this->splits({{envelope, -1840}}), version));
  };

  auto r = resplit(household, R"(,"version":1)");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse(r.body).at("version").as_int64(), 2);
  EXPECT_EQ(text(parse(r.body), "status"), "reconciled");

  r = resplit(s.groceries, R"(,"version":1)");
  ASSERT_EQ(r.status, 409) << r.body;
  auto conflict = parse(r.body);
  EXPECT_EQ(text(conflict, "error"), "record was changed by someone else");
  EXPECT_EQ(conflict.at("expectedVersion").as_int64(), 1);
  EXPECT_EQ(conflict.at("currentVersion").as_int64(), 2);
  EXPECT_EQ(text(conflict.at("changedBy"), "email"), s.userEmail);
  auto kept = this->get(id);
  EXPECT_EQ(text(kept.at("envelopeAllocations").at(0), "envelopeId"), household.String());
  EXPECT_EQ(kept.at("version").as_int64(), 2);

  // From the version read again it is taken; without a version it is taken
  // as before, and the version still rises.
  r = resplit(s.groceries, R"(,"version":2)");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse(r.body).at("version").as_int64(), 3);
  r = resplit(household, "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse(r.body).at("version").as_int64(), 4);
  EXPECT_EQ(parse(r.body), this->get(id));
  // An envelope's list carries the version, for an edit from there.
  auto listed = parse(this->srv_->Get("/api/envelopes/" + household.String() + "/transactions").body);
  EXPECT_EQ(listed.at(0).at("version").as_int64(), 4);

  // A stale version of splits that would be refused anyway is still a conflict.
  r = resplit(s.income, R"(,"version":3)");
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(this->get(id).at("version").as_int64(), 4);
}

// Money moved into a spending envelope (out of Income, or by a drag) stays
// there through every edit that leaves it: the signs judge only the splits
// an edit adds or changes, an edit without splits keeps the stored ones,
// and a save made from before a move is stale.
TYPED_TEST(TransactionRoutesTest, MoneyMovedIntoAnEnvelopeStaysThroughEditsThatKeepIt) {
  auto& s = *this->seed_;
  auto& srv = *this->srv_;
  const Uuid household = s.Envelope(s.book, "Household", s.stack);
  const std::string pay = text(this->create(R"({"date":"2024-03-01","payee":"Employer","amountCents":200000})"), "id");
  auto balance = [&](Uuid e) {
    return parse(srv.Get("/api/envelopes/" + e.String()).body).at("balanceCents").as_int64();
  };
  auto edit = [&](const std::string& id, int64_t amount, std::string_view splits, int64_t version) {
    return srv.Put("/api/transactions/" + id,
                   fmt::format(R"({{"date":"2024-03-02","payee":"Employer Ltd","memo":"March","amountCents":{},)"
                               R"("status":"cleared"{},"version":{}}})",
                               amount, splits, version));
  };
  // The splits as read, as a client sends them back.
  auto asRead = [&](const std::string& id) {
    json::array out;
    const json::value read = this->get(id);
    for (const auto& a : read.at("envelopeAllocations").as_array()) {
      out.push_back({{"envelopeId", a.at("envelopeId")}, {"amountCents", a.at("amountCents")}});
    }
    return json::serialize(out);
  };
  auto stored = [&](const std::string& id) { return R"(,"envelopeAllocations":)" + asRead(id); };
  auto envelopes = [&](const std::string& id) {
    std::multiset<std::pair<std::string, int64_t>> out;
    const json::value read = this->get(id);
    for (const auto& a : read.at("envelopeAllocations").as_array()) {
      out.emplace(text(a, "envelopeId"), a.at("amountCents").as_int64());
    }
    return out;
  };
  const std::string before = R"(,"envelopeAllocations":)" + this->splits({{s.income, 200000}});

  auto r = srv.Post("/api/envelopes/" + s.groceries.String() + "/stuff-from-income", R"({"amountCents":100000})");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto stuffed = envelopes(pay);
  ASSERT_EQ(stuffed.size(), 2u);

  // The splits read before the stuff, saved after it: refused, the stuff kept.
  r = edit(pay, 200000, before, 1);
  ASSERT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(parse(r.body).at("currentVersion").as_int64(), 2);
  EXPECT_EQ(text(parse(r.body).at("changedBy"), "email"), s.userEmail);
  // Stale splits that the signs would refuse as well: stale first.
  r = edit(pay, 200000, R"(,"envelopeAllocations":)" + this->splits({{household, 200000}}), 1);
  EXPECT_EQ(r.status, 409) << r.body;

  // Payee, memo, date and status edits, without splits and with the stored
  // ones sent back, and an envelope-only save of the stored ones: each taken,
  // the envelopes as they were.
  r = edit(pay, 200000, "", 2);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(text(parse(r.body), "memo"), "March");
  EXPECT_EQ(envelopes(pay), stuffed);
  r = edit(pay, 200000, stored(pay), 3);
  ASSERT_EQ(r.status, 200) << r.body;
  r = srv.Put("/api/transactions/" + pay + "/envelope-splits",
              R"({"envelopes":)" + asRead(pay) + "}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(envelopes(pay), stuffed);
  EXPECT_EQ(balance(s.groceries), 100000);
  EXPECT_EQ(balance(s.income), 100000);

  // What an edit adds or changes is held to the signs: a kept split counts once.
  const std::string changed[] = {
      this->splits({{s.groceries, 120000}, {s.income, 80000}}),
      this->splits({{s.groceries, 100000}, {household, 50000}, {s.income, 50000}}),
      this->splits({{s.groceries, 100000}, {s.groceries, 100000}, {s.income, 0}}),
  };
  for (const auto& splits : changed) {
    const int64_t version = this->get(pay).at("version").as_int64();
    for (const auto& reply : {edit(pay, 200000, R"(,"envelopeAllocations":)" + splits, version),
                              srv.Put("/api/transactions/" + pay + "/envelope-splits",
                                      R"({"envelopes":)" + splits + "}")}) {
      EXPECT_EQ(reply.status, 400) << splits << " " << reply.body;
      EXPECT_EQ(text(parse(reply.body), "error"), ErrEnvelopeSign.message) << splits;
    }
  }
  EXPECT_EQ(envelopes(pay), stuffed);

  // A refund dragged into a spending envelope keeps it through an edit.
  const std::string refund = text(this->create(1999), "id");
  r = srv.Post("/api/transactions/assign-envelope",
               fmt::format(R"({{"transactionIds":["{}"],"envelopeId":"{}"}})", refund, household.String()));
  ASSERT_EQ(r.status, 200) << r.body;
  r = edit(refund, 1999, stored(refund), 2);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(balance(household), 1999);

  // A new amount without splits: the stored ones no longer add up to it, and
  // the whole amount takes its default envelope.
  r = edit(refund, 2500, "", 3);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(envelopes(refund), (std::multiset<std::pair<std::string, int64_t>>{{s.income.String(), 2500}}));
}

TYPED_TEST(TransactionRoutesTest, ListingsOrderAndShapeTheirRows) {
  auto& s = *this->seed_;
  // Three on one day in creation order, one earlier with a receipt, one split
  // across two envelopes, and a transfer between the two accounts.
  std::vector<std::string> day;
  for (int i = 0; i < 3; ++i) day.push_back(text(this->create(-10 - i, "", "2024-03-02"), "id"));
  std::string early = text(this->create(-5, "", "2024-03-01"), "id");
  std::string split =
      text(this->create(-500, ",\"envelopeAllocations\":" + this->splits({{s.groceries, -200}, {s.expense, -300}}),
                        "2024-02-01"),
           "id");
  std::string out = text(this->create(-700, "", "2024-01-15"), "id");
  auto r = this->srv_->Post("/api/accounts/" + s.savings.String() + "/transactions",
                            R"({"date":"2024-01-16","payee":"Move","amountCents":700})");
  ASSERT_EQ(r.status, 201) << r.body;
  std::string in = text(parse(r.body), "id");
  s.Link(*Uuid::Parse(out), *Uuid::Parse(in));
  Uuid receipt = s.Receipt(*Uuid::Parse(early));

  auto idsOf = [](const json::value& rows) {
    std::vector<std::string> ids;
    for (const auto& row : rows.as_array()) ids.push_back(text(row, "id"));
    return ids;
  };
  auto list = [&](const std::string& path) {
    auto reply = this->srv_->Get(path);
    EXPECT_EQ(reply.status, 200) << path << " " << reply.body;
    return parse(reply.body);
  };

  // The register: oldest first, with sources, receipt and the other leg's account.
  auto reg = list("/api/accounts/" + s.checking.String() + "/transactions");
  EXPECT_THAT(idsOf(reg), ElementsAre(out, split, early, day[0], day[1], day[2]));
  EXPECT_EQ(text(reg.at(0), "transferAccountName"), "Savings");
  EXPECT_FALSE(reg.at(1).as_object().contains("transferAccountName"));
  EXPECT_EQ(text(reg.at(2), "receiptId"), receipt.String());
  EXPECT_FALSE(reg.at(1).as_object().contains("receiptId"));
  EXPECT_EQ(reg.at(1).at("sources"), json::parse(R"(["manual"])"));
  EXPECT_EQ(reg.at(1).at("envelopeAllocations").as_array().size(), 2u);
  EXPECT_FALSE(reg.at(0).as_object().contains("transferGroupId"));

  // Book-wide: newest first, with the group and the version, never a receipt.
  auto all = list("/api/transactions");
  EXPECT_THAT(idsOf(all), ElementsAre(day[2], day[1], day[0], early, split, in, out));
  for (const auto& row : all.as_array()) {
    const auto& o = row.as_object();
    EXPECT_TRUE(o.contains("version"));
    EXPECT_FALSE(o.contains("receiptId"));
    EXPECT_TRUE(o.contains("createdAt"));
    EXPECT_EQ(o.contains("transferGroupId"), text(row, "id") == in || text(row, "id") == out);
  }
  EXPECT_EQ(text(all.at(5), "transferAccountName"), "Checking");
  EXPECT_EQ(text(all.at(5), "accountName"), "Savings");
  EXPECT_THAT(idsOf(list("/api/transactions?since=2024-03-01")), ElementsAre(day[2], day[1], day[0], early));

  // An envelope lists each split of its own, with its share.
  auto groceries = list("/api/envelopes/" + s.groceries.String() + "/transactions");
  EXPECT_THAT(idsOf(groceries), ElementsAre(split));
  EXPECT_EQ(groceries.at(0).at("amountCents").as_int64(), -200);
  EXPECT_EQ(groceries.at(0).at("envelopeAllocations").as_array().size(), 2u);
  EXPECT_FALSE(groceries.at(0).as_object().contains("transferGroupId"));
  auto expense = list("/api/envelopes/" + s.expense.String() + "/transactions");
  EXPECT_THAT(idsOf(expense), ElementsAre(day[2], day[1], day[0], early, split, out));
  EXPECT_EQ(expense.at(4).at("amountCents").as_int64(), -300);
  EXPECT_EQ(text(expense.at(5), "transferAccountName"), "Savings");

  // Identifiers that match nothing in the book give empty lists.
  EXPECT_EQ(list("/api/envelopes/" + Uuid::New().String() + "/transactions"), json::array());
  EXPECT_EQ(list("/api/accounts/" + s.otherAccount.String() + "/transactions"), json::array());
  r = this->srv_->Get("/api/envelopes/nope/transactions");
  EXPECT_EQ(text(parse(r.body), "error"), "invalid envelope id");

  // The recent list: newest first, 10 unless a whole number from 1 to 100 is asked for.
  for (int i = 0; i < 5; ++i) this->create(-1, "", "2023-12-01");
  auto recent = list("/api/transactions/recent?limit=3");
  EXPECT_THAT(idsOf(recent), ElementsAre(day[2], day[1], day[0]));
  EXPECT_FALSE(recent.at(0).as_object().contains("memo"));
  EXPECT_FALSE(recent.at(0).as_object().contains("sources"));
  EXPECT_FALSE(recent.at(0).as_object().contains("envelopeAllocations"));
  for (std::string limit : {"", "?limit=0", "?limit=101", "?limit=abc", "?limit=5.0"}) {
    EXPECT_THAT(list("/api/transactions/recent" + limit).as_array(), SizeIs(10)) << limit;
  }
  EXPECT_THAT(list("/api/transactions/recent?limit=100").as_array(), SizeIs(12));

  // In pages: a full page links to the next, which goes on after its last
  // row's place, so the pages together are the whole list, row for row, even
  // when the row a page ended at is deleted before the next is asked for.
  auto nextOf = [](const platform::testing::Reply& reply) {
    const std::string link = reply.Header("Link");
    if (link.empty()) return std::string();
    EXPECT_THAT(link, ::testing::MatchesRegex(R"(<\?limit=[0-9]+&before=[^>]+>; rel="next")"));
    return "/api/transactions" + link.substr(1, link.find('>') - 1);
  };
  const auto whole = list("/api/transactions");
  for (int limit : {1, 2, 3, 7, 1000}) {
    json::array walked;
    std::string path = "/api/transactions?limit=" + std::to_string(limit);
    int pages = 0;
    for (; !path.empty() && pages < 50; ++pages) {
      auto reply = this->srv_->Get(path);
      ASSERT_EQ(reply.status, 200) << path << " " << reply.body;
      const json::value rows = parse(reply.body);
      for (const auto& row : rows.as_array()) walked.push_back(row);
      path = nextOf(reply);
    }
    EXPECT_TRUE(json::value(walked) == whole) << "limit " << limit;
    EXPECT_EQ(pages, static_cast<int>(whole.as_array().size()) / limit + 1) << "limit " << limit;
  }
  auto first = this->srv_->Get("/api/transactions?limit=1");
  const json::value last = parse(first.body).at(0);
  ASSERT_EQ(text(last, "id"), day[2]);
  r = this->srv_->Delete("/api/transactions/" + day[2] + "?version=" + std::to_string(last.at("version").as_int64()));
  ASSERT_EQ(r.status, 204) << r.body;
  const std::string after = nextOf(first);
  EXPECT_THAT(idsOf(list(after)), ElementsAre(day[1]));
  for (const char* bad : {"limit=0", "limit=1001", "limit=ten", "before=2024-01-01", "before=2024-01-01,x,y",
                          "limit=5&before=2024-02-30,2024-01-01T00:00:00Z,00000000-0000-0000-0000-000000000000"}) {
    r = this->srv_->Get(std::string("/api/transactions?") + bad);
    EXPECT_EQ(r.status, 400) << bad << " " << r.body;
  }
  r = this->srv_->Get("/api/transactions?since=2024-13-01");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(text(parse(r.body), "error"), "since must be a date (YYYY-MM-DD)");
}

// The register in pages, newest first: each full page links to the next,
// the pages together are the register row for row (its rows whole: splits,
// sources, receipt, the other leg's account), and each tells the running
// balance at its newest row as it is when that page is read.
TYPED_TEST(TransactionRoutesTest, TheRegisterInPagesIsTheWholeRegisterWithItsRunningBalances) {
  auto& s = *this->seed_;
  const std::string path = "/api/accounts/" + s.checking.String() + "/transactions";
  auto empty = this->srv_->Get(path + "?limit=5");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(parse(empty.body), json::array());
  EXPECT_EQ(empty.Header("Running-Balance-Cents"), "0");
  EXPECT_FALSE(empty.HasHeader("Link"));

  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(text(this->create(-10 - i, "", "2024-03-02"), "id"));
  ids.push_back(text(this->create(250000, "", "2024-03-01"), "id"));
  ids.push_back(text(this->create(-500, ",\"envelopeAllocations\":" + this->splits({{s.groceries, -200}, {s.expense, -300}}),
                                  "2024-02-01"),
                     "id"));
  ids.push_back(text(this->create(-700, "", "2024-01-15"), "id"));
  s.Receipt(*Uuid::Parse(ids[3]));
  auto reply = this->srv_->Get(path);
  ASSERT_EQ(reply.status, 200);
  const json::array whole = parse(reply.body).as_array();  // oldest first
  ASSERT_EQ(whole.size(), 6u);
  // The running balance at each row of the whole register, oldest first.
  std::vector<int64_t> running;
  for (const auto& row : whole) running.push_back((running.empty() ? 0 : running.back()) + row.at("amountCents").as_int64());

  auto nextOf = [&](const platform::testing::Reply& r) {
    const std::string link = r.Header("Link");
    if (link.empty()) return std::string();
    EXPECT_THAT(link, ::testing::MatchesRegex(R"(<\?limit=[0-9]+&before=[^>]+>; rel="next")"));
    return path + link.substr(1, link.find('>') - 1);
  };
  for (int limit : {1, 2, 4, 6, 1000}) {
    json::array walked;
    std::string at = path + "?limit=" + std::to_string(limit);
    int pages = 0;
    for (; !at.empty() && pages < 20; ++pages) {
      auto page = this->srv_->Get(at);
      ASSERT_EQ(page.status, 200) << at << " " << page.body;
      const json::array rows = parse(page.body).as_array();
      // The newest row of the page is the one after those walked so far.
      const size_t newest = whole.size() - walked.size();
      EXPECT_EQ(page.Header("Running-Balance-Cents"), std::to_string(newest == 0 ? 0 : running[newest - 1]))
          << at;
      for (const auto& row : rows) walked.push_back(row);
      at = nextOf(page);
    }
    std::reverse(walked.begin(), walked.end());
    EXPECT_TRUE(json::value(walked) == json::value(whole)) << "limit " << limit;
    EXPECT_EQ(pages, 6 / limit + 1) << "limit " << limit;
  }

  // A page read after an older row changed tells the balance as it is now.
  auto first = this->srv_->Get(path + "?limit=2");
  const json::value older = this->get(ids[5]);
  auto edited = this->srv_->Put("/api/transactions/" + ids[5],
                                fmt::format(R"({{"date":"2024-01-15","payee":"Grocer","amountCents":-900,"version":{}}})",
                                            older.at("version").as_int64()));
  ASSERT_EQ(edited.status, 200) << edited.body;
  auto second = this->srv_->Get(nextOf(first));
  EXPECT_EQ(second.Header("Running-Balance-Cents"), std::to_string(running[3] - 200));

  for (const char* bad : {"limit=0", "limit=1001", "limit=ten", "before=2024-01-01", "before=2024-01-01,x,y"}) {
    auto r = this->srv_->Get(path + "?" + bad);
    EXPECT_EQ(r.status, 400) << bad << " " << r.body;
  }
  // Another book's account: an empty register, as its whole list is.
  auto other = this->srv_->Get("/api/accounts/" + s.otherAccount.String() + "/transactions?limit=5");
  EXPECT_EQ(parse(other.body), json::array());
  EXPECT_EQ(other.Header("Running-Balance-Cents"), "0");
}

// The bounds of money (platform/values/money.hpp) and their answers.
constexpr int64_t kMaxAmountCents = platform::kMaxAmountCents;
constexpr int64_t kMaxBalanceCents = platform::kMaxBalanceCents;
constexpr std::string_view kAmountError = "amount must be between -100000000000.00 and 100000000000.00";
constexpr std::string_view kBalanceError = "this would take a balance beyond 10000000000000.00 either way";

// A transaction written by SQL, past every check, with one split of its
// amount on `envelope`.
Uuid insertUnchecked(testsupport::Seed& s, Uuid account, int64_t amount, Uuid envelope) {
  Uuid id = Uuid::New();
  s.Exec(
      fmt::format("INSERT INTO transactions (id, book_id, account_id, date, payee, amount_cents, status) "
                  "VALUES ('{}', '{}', '{}', '2026-11-05', 'x', {}, 'pending')",
                  id.String(), s.book.String(), account.String(), amount));
  s.Exec(
      fmt::format("INSERT INTO transaction_envelope_allocations (id, transaction_id, envelope_id, amount_cents) "
                  "VALUES ('{}', '{}', '{}', {})",
                  Uuid::New().String(), id.String(), envelope.String(), amount));
  return id;
}

api::testing::Reply post(const TestServer& srv, const std::string& path, const std::string& body) {
  return srv.Post("/api" + path, body);
}
// POSTs a transaction of `amount` to the checking account.
api::testing::Reply spend(const TestServer& srv, const testsupport::Seed& s, int64_t amount) {
  return post(srv, "/accounts/" + s.checking.String() + "/transactions",
              fmt::format(R"({{"date":"2026-11-05","payee":"x","amountCents":{}}})", amount));
}
std::string errorOf(const api::testing::Reply& r) { return text(parse(r.body), "error"); }

TYPED_TEST(TransactionRoutesTest, AmountsPastTheBoundAreRefusedWhereverTheyAreWritten) {
  auto& s = *this->seed_;
  const std::string account = s.checking.String();
  struct Case {
    std::string path, body;
  } cases[] = {
      {"/accounts/" + account + "/transactions",
       fmt::format(R"({{"date":"2026-11-05","payee":"x","amountCents":{}}})", std::numeric_limits<int64_t>::max())},
      {"/accounts/" + account + "/transactions",
       fmt::format(R"({{"date":"2026-11-05","payee":"x","amountCents":{}}})", std::numeric_limits<int64_t>::min())},
      {"/accounts/" + account + "/transactions",
       fmt::format(R"({{"date":"2026-11-05","payee":"x","amountCents":{}}})", -kMaxAmountCents - 1)},
      // A small amount made of splits past the bound.
      {"/accounts/" + account + "/transactions",
       fmt::format(R"({{"date":"2026-11-05","payee":"x","amountCents":1,"envelopeAllocations":[)"
                   R"({{"envelopeId":"{}","amountCents":{}}},{{"envelopeId":"{}","amountCents":{}}}]}})",
                   s.income.String(), kMaxAmountCents + 1, s.groceries.String(), -kMaxAmountCents)},
      {"/accounts/" + account + "/initial-balance",
       fmt::format(R"({{"date":"2026-01-01","amountCents":{}}})", kMaxAmountCents + 1)},
      {"/envelope-transfers", fmt::format(R"({{"fromEnvelopeId":"{}","toEnvelopeId":"{}","amountCents":{},)"
                                          R"("date":"2026-11-05"}})",
                                          s.income.String(), s.groceries.String(), kMaxAmountCents + 1)},
      {"/envelopes/" + s.groceries.String() + "/stuff-from-income",
       fmt::format(R"({{"amountCents":{}}})", kMaxAmountCents + 1)},
  };
  for (const auto& c : cases) {
    auto r = post(*this->srv_, c.path, c.body);
    EXPECT_EQ(r.status, 400) << c.path << " " << c.body << ": " << r.body;
    EXPECT_EQ(errorOf(r), kAmountError) << c.body;
  }
  EXPECT_EQ(s.Count("SELECT COUNT(*) FROM transactions"), 0);
  EXPECT_EQ(s.Count("SELECT COUNT(*) FROM envelope_transfers"), 0);

  // The bound itself is an amount like any other.
  EXPECT_EQ(spend(*this->srv_, s, kMaxAmountCents).status, 201);
  EXPECT_EQ(spend(*this->srv_, s, -kMaxAmountCents).status, 201);
}

// Two first initial balances of one account sent at once, twenty times: one
// sets it, the other replaces it after or answers the version conflict;
// never a failure, and each account ends with one initial balance.
TYPED_TEST(TransactionRoutesTest, TwoFirstInitialBalancesAtOnceSetOne) {
  auto& s = *this->seed_;
  constexpr int kRounds = 20;
  std::map<int, int> statuses;
  for (int round = 0; round < kRounds; ++round) {
    auto made = post(*this->srv_, "/accounts", fmt::format(R"({{"name":"A{}","type":"checking"}})", round));
    ASSERT_EQ(made.status, 201) << made.body;
    const std::string path = "/accounts/" + text(parse(made.body), "id") + "/initial-balance";
    std::barrier start(2);
    std::vector<int> got(2);
    {
      std::vector<std::jthread> senders;
      for (int k = 0; k < 2; ++k) {
        senders.emplace_back([&, k] {
          start.arrive_and_wait();
          got[k] = post(*this->srv_, path, fmt::format(R"({{"date":"2024-01-01","amountCents":{}}})", 100 + k)).status;
        });
      }
    }
    for (int status : got) ++statuses[status];
    EXPECT_THAT(got, ::testing::Contains(201)) << "round " << round;
  }
  EXPECT_EQ(statuses[201] + statuses[409], 2 * kRounds);
  EXPECT_EQ(s.Count("SELECT COUNT(*) FROM transactions WHERE external_id = 'initial-balance'"), kRounds);
  EXPECT_EQ(s.Count("SELECT COUNT(*) FROM accounts WHERE initial_balance_transaction_id IS NOT NULL"), kRounds);
}

// A book holding a row of the largest 64-bit amount and one of a cent,
// stored past every check. Every read answers, sums held at the ends of the
// 64-bit range; a large amount added to the broken balance is refused; the
// rows can be deleted and edited, and the book is whole again.
TYPED_TEST(TransactionRoutesTest, AnOverflowingBookStillReadsAndCanBeRepaired) {
  auto& s = *this->seed_;
  s.Exec("UPDATE accounts SET statement_day = 5 WHERE id = '" + s.checking.String() + "'");
  const Uuid huge = insertUnchecked(s, s.checking, std::numeric_limits<int64_t>::max(), s.income);
  const Uuid cent = insertUnchecked(s, s.checking, 1, s.income);

  const std::vector<std::string> reads = {
      "/api/accounts",
      "/api/accounts/" + s.checking.String(),
      "/api/envelopes",
      "/api/envelopes/" + s.income.String(),
      "/api/budget/ready-to-budget",
      "/api/reports/by-account?from=2026-11-01&to=2026-11-30",
      "/api/reports/by-envelope?from=2026-11-01&to=2026-11-30",
      "/api/reports/envelope-activity?from=2026-11-01&to=2026-11-30&bucket=month",
      "/api/reports/envelope-activity?from=2026-11-01&to=2026-11-30&bucket=month&envelopeIds=" + s.income.String() +
          "," + s.groceries.String(),
      "/api/reconciliations/statement-status",
      "/api/accounts/" + s.checking.String() + "/transactions?limit=1",
  };
  for (const auto& path : reads) {
    auto r = this->srv_->Get(path);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
  }
  auto account = json::parse(this->srv_->Get("/api/accounts/" + s.checking.String()).body);
  EXPECT_EQ(account.at("balanceCents").as_int64(), std::numeric_limits<int64_t>::max());
  // The register's running balance, held at the end of the range too.
  EXPECT_EQ(this->srv_->Get("/api/accounts/" + s.checking.String() + "/transactions?limit=1").Header("Running-Balance-Cents"),
            std::to_string(std::numeric_limits<int64_t>::max()));
  auto envelope = json::parse(this->srv_->Get("/api/envelopes/" + s.income.String()).body);
  EXPECT_EQ(envelope.at("balanceCents").as_int64(), std::numeric_limits<int64_t>::max());
  auto ready = json::parse(this->srv_->Get("/api/budget/ready-to-budget").body);
  EXPECT_EQ(ready.at("readyToBudgetCents").as_int64(), std::numeric_limits<int64_t>::max());

  // So do the writes that read these sums: the account is archived and back,
  // and a merge of the rows is refused for its amount.
  for (const std::string action : {"archive", "unarchive"}) {
    auto r = post(*this->srv_, "/accounts/" + s.checking.String() + "/" + action, "");
    EXPECT_EQ(r.status, 200) << action << ": " << r.body;
  }
  auto merged = post(*this->srv_, "/transactions/merge",
                     fmt::format(R"({{"transactionIds":["{}","{}"]}})", huge.String(), cent.String()));
  EXPECT_EQ(merged.status, 400) << merged.body;
  EXPECT_EQ(errorOf(merged), "the merged amount is too large");

  // A reconciliation over the rows cannot balance; it says so.
  auto started = post(*this->srv_, "/accounts/" + s.checking.String() + "/reconciliations",
                      R"({"statementDate":"2026-11-30","startingBalanceCents":0,)"
                      R"("statementEndingBalanceCents":100})");
  ASSERT_EQ(started.status, 201) << started.body;
  const std::string reconciliation(json::parse(started.body).at("reconciliation").at("id").as_string());
  auto finished = post(*this->srv_, "/reconciliations/" + reconciliation + "/finish",
                       fmt::format(R"({{"transactionIds":["{}","{}"]}})", huge.String(), cent.String()));
  EXPECT_EQ(finished.status, 409) << finished.body;
  EXPECT_EQ(json::parse(finished.body).at("actualCents").as_int64(), std::numeric_limits<int64_t>::max());

  // A large amount added to the account or to Income is refused; nothing is written.
  auto more = spend(*this->srv_, s, platform::kBalanceCheckFromCents + 1);
  EXPECT_EQ(more.status, 400) << more.body;
  EXPECT_EQ(errorOf(more), kBalanceError);
  EXPECT_EQ(s.Count("SELECT COUNT(*) FROM transactions"), 2);

  // The rows themselves can be deleted and edited.
  auto gone = this->srv_->Delete("/api/transactions/" + huge.String() + "?version=1");
  EXPECT_EQ(gone.status, 204) << gone.body;
  auto edited = this->srv_->Put("/api/transactions/" + cent.String(),
                                R"({"date":"2026-11-05","payee":"x","amountCents":2,"version":1})");
  EXPECT_EQ(edited.status, 200) << edited.body;
  account = json::parse(this->srv_->Get("/api/accounts/" + s.checking.String()).body);
  EXPECT_EQ(account.at("balanceCents").as_int64(), 2);
  EXPECT_EQ(spend(*this->srv_, s, -3).status, 201);
}

TYPED_TEST(TransactionRoutesTest, WritesThatWouldTakeABalancePastItsBoundAreRefused) {
  auto& s = *this->seed_;
  // An amount large enough to be held against the balances it lands on.
  constexpr int64_t kLarge = platform::kBalanceCheckFromCents + 1;
  // Checking and Groceries just inside the upper bound, savings and Expense
  // just inside the lower one.
  insertUnchecked(s, s.checking, kMaxBalanceCents - kLarge, s.groceries);
  insertUnchecked(s, s.savings, -(kMaxBalanceCents - kLarge), s.expense);

  auto to = [](Uuid account) { return "/accounts/" + account.String() + "/transactions"; };
  auto body = [](int64_t amount, Uuid envelope) {
    return fmt::format(R"({{"date":"2026-11-05","payee":"x","amountCents":{},"envelopeAllocations":[)"
                       R"({{"envelopeId":"{}","amountCents":{}}}]}})",
                       amount, envelope.String(), amount);
  };
  struct Case {
    std::string path, body;
  } refused[] = {
      {to(s.checking), body(kLarge + 1, s.income)},     // the account, past the upper bound
      {to(s.savings), body(-kLarge - 1, s.groceries)},  // the account, past the lower bound
      {to(s.checking), body(-kLarge - 1, s.expense)},   // Expense
  };
  for (const auto& c : refused) {
    auto r = post(*this->srv_, c.path, c.body);
    EXPECT_EQ(r.status, 400) << c.path << " " << c.body << ": " << r.body;
    EXPECT_EQ(errorOf(r), kBalanceError) << c.body;
  }
  EXPECT_EQ(s.Count("SELECT COUNT(*) FROM transactions"), 2);
  // Up to the bound, the bound included, an account takes money; an amount
  // too small to be held against the balance is not.
  EXPECT_EQ(post(*this->srv_, to(s.checking), body(kLarge, s.income)).status, 201);
  EXPECT_EQ(post(*this->srv_, to(s.checking), body(1, s.income)).status, 201);

  // Money moved into an envelope is held to the bound as well.
  s.Exec(fmt::format("UPDATE transaction_envelope_allocations SET amount_cents = {} WHERE envelope_id = '{}'",
                     kMaxBalanceCents - kLarge + 1, s.groceries.String()));
  auto r = post(*this->srv_, "/envelope-transfers",
                fmt::format(R"({{"fromEnvelopeId":"{}","toEnvelopeId":"{}","amountCents":{},)"
                            R"("date":"2026-11-05"}})",
                            s.income.String(), s.groceries.String(), kLarge));
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(errorOf(r), kBalanceError);
  EXPECT_EQ(s.Count("SELECT COUNT(*) FROM envelope_transfers"), 0);
}

// SQLite takes one parameter per listed id. A register longer than the
// engine's variable limit still comes back whole.
class LongRegisterTest : public dbtest::EngineTest<dbtest::SQLite> {};

TEST_F(LongRegisterTest, ARegisterLongerThanTheVariableLimitComesBackWhole) {
  // Every connection opened from here on takes at most 999 parameters.
  const dbtest::SmallestVariableLimit limit;

  testsupport::Seed s(DB(), ctx_);
  constexpr int kRows = 1200;
  std::vector<seed::TransactionParams> written;
  for (int i = 1; i <= kRows; ++i) {
    written.push_back({.Date = "2024-03-01", .Cents = -i, .Payee = "Row " + std::to_string(i), .Envelope = s.expense});
  }
  s.Transactions(s.book, s.checking, written);

  auto srv = TestServer::Start(TestConfig(*tdb_));
  srv.SignInAs({s.user, s.book});
  auto r = srv.Get("/api/accounts/" + s.checking.String() + "/transactions");
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
  auto rows = parse(r.body).as_array();
  EXPECT_EQ(rows.size(), static_cast<size_t>(kRows));
  for (const auto& row : rows) {
    ASSERT_EQ(row.at("envelopeAllocations").as_array().size(), 1u) << text(row, "id");
  }
}

}  // namespace
}  // namespace zorv::transactions
