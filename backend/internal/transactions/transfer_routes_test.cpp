// Merges, transfers, the transfer scan and initial balances over real HTTP,
// on the assembled server, on both engines.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cmd/api/testserver.hpp"
#include "db/testing/dbtest.hpp"
#include "internal/platform/values/money.hpp"
#include "internal/transactions/testsupport_test.hpp"
#include "internal/transactions/transactions.hpp"

namespace zorv::transactions {
namespace {

namespace json = boost::json;
using api::testing::TestConfig;
using api::testing::TestServer;
using platform::Uuid;

json::value parse(const std::string& body) { return json::parse(body); }
std::string text(const json::value& v, std::string_view key) { return std::string(v.as_object().at(key).as_string()); }
bool has(const json::value& v, std::string_view key) { return v.as_object().contains(key); }

template <class E>
class TransferRoutesTest : public dbtest::EngineTest<E> {
 protected:
  void SetUp() override {
    dbtest::EngineTest<E>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    seed_ = std::make_unique<testsupport::Seed>(this->DB(), this->ctx_);
    srv_ = std::make_unique<TestServer>(TestServer::Start(TestConfig(*this->tdb_)));
    srv_->SignInAs({seed_->user, seed_->book});
  }

  void TearDown() override {
    srv_.reset();  // the server lets go of the database before it is dropped
    dbtest::EngineTest<E>::TearDown();
  }

  // A transaction of `account`; the parsed answer.
  json::value create(Uuid account, int64_t amount, std::string_view date = "2024-03-10",
                     const std::string& extra = "") {
    auto r = srv_->Post("/api/accounts/" + account.String() + "/transactions",
                        fmt::format(R"({{"date":"{}","payee":"Payee","amountCents":{}{}}})", date, amount, extra));
    EXPECT_EQ(r.status, 201) << r.body;
    return parse(r.body);
  }
  std::string make(Uuid account, int64_t amount, std::string_view date = "2024-03-10", const std::string& extra = "") {
    return text(create(account, amount, date, extra), "id");
  }
  json::value get(const std::string& id) {
    auto r = srv_->Get("/api/transactions/" + id);
    EXPECT_EQ(r.status, 200) << r.body;
    return parse(r.body);
  }
  // POSTs {"transactionIds": ids} to `path`.
  api::testing::Reply postIDs(const std::string& path, const std::vector<std::string>& ids) {
    json::array list;
    for (const auto& id : ids) list.emplace_back(id);
    return srv_->Post(path, json::serialize(json::object{{"transactionIds", list}}));
  }
  // The answer's status and error text.
  static std::pair<int, std::string> failure(const api::testing::Reply& r) {
    return {r.status, r.status >= 400 ? text(parse(r.body), "error") : r.body};
  }
  // (source id, partner id, days apart) of each suggested pair.
  static std::vector<std::tuple<std::string, std::string, int64_t>> pairs(const api::testing::Reply& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::tuple<std::string, std::string, int64_t>> out;
    const json::value answer = parse(r.body);
    for (const auto& p : answer.as_array()) {
      out.emplace_back(text(p.at("source"), "id"), text(p.at("partner"), "id"), p.at("daysApart").as_int64());
    }
    return out;
  }
  Uuid account(const std::string& name) { return seed_->Account(seed_->book, {.Name = name, .Type = "cash"}); }
  // A transaction of `account` written with plain SQL, past every check: its amount may lie beyond the
  // bounds the store keeps.
  std::string stored(Uuid account, int64_t amount) {
    Uuid id = Uuid::New();
    seed_->Exec(
        fmt::format("INSERT INTO transactions (id, book_id, account_id, date, payee, amount_cents) "
                    "VALUES ('{}', '{}', '{}', '2024-03-10', 'Payee', {})",
                    id.String(), seed_->book.String(), account.String(), amount));
    return id.String();
  }
  Uuid envelope(const std::string& name) { return seed_->Envelope(seed_->book, name, seed_->stack); }
  std::string splits(std::vector<std::pair<Uuid, int64_t>> parts) {
    std::string out;
    for (const auto& [envelope, amount] : parts) {
      if (!out.empty()) out += ",";
      out += fmt::format(R"({{"envelopeId":"{}","amountCents":{}}})", envelope.String(), amount);
    }
    return R"(,"envelopeAllocations":[)" + out + "]";
  }
  // (envelope id or "", amount) of each split.
  static std::vector<std::pair<std::string, int64_t>> parts(const json::value& t) {
    std::vector<std::pair<std::string, int64_t>> out;
    for (const auto& a : t.at("envelopeAllocations").as_array()) {
      out.emplace_back(has(a, "envelopeId") ? text(a, "envelopeId") : "", a.at("amountCents").as_int64());
    }
    return out;
  }
  // Reconciles transaction `id` of `account`, worth `amount`, through the
  // reconciliation routes; the reconciliation's id.
  std::string reconcile(Uuid account, const std::string& id, int64_t amount) {
    auto r = srv_->Post("/api/accounts/" + account.String() + "/reconciliations",
                        fmt::format(R"({{"statementDate":"2024-02-29","startingBalanceCents":0,)"
                                    R"("statementEndingBalanceCents":{}}})",
                                    amount));
    EXPECT_EQ(r.status, 201) << r.body;
    std::string rec = text(parse(r.body).at("reconciliation"), "id");
    r = postIDs("/api/reconciliations/" + rec + "/finish", {id});
    EXPECT_EQ(r.status, 200) << r.body;
    return rec;
  }

  std::unique_ptr<testsupport::Seed> seed_;
  std::unique_ptr<TestServer> srv_;
};
ZORV_ENGINE_TEST_SUITE(TransferRoutesTest);

TYPED_TEST(TransferRoutesTest, MergeSumsAmountsEnvelopesAndSourcesIntoTheEarliest) {
  auto& s = *this->seed_;
  Uuid a = s.groceries;
  Uuid b = this->envelope("B");
  std::string first = this->make(s.checking, -1000, "2024-03-07", this->splits({{a, -600}, {b, -400}}));
  std::string earliest = this->make(s.checking, -500, "2024-03-05", this->splits({{b, -500}}));
  // Marks recorded before and after the "manual" of each create: dated by hand, which the store never does.
  s.Exec("INSERT INTO transaction_sources (transaction_id, source, created_at) VALUES ('" + first +
         "', 'csv', '2024-01-01 00:00:00.000')");
  s.Exec("INSERT INTO transaction_sources (transaction_id, source) VALUES ('" + earliest + "', 'simplefin')");

  // The earliest survives wherever it is named; splits and marks come in
  // the order named.
  auto r = this->postIDs("/api/transactions/merge", {first, earliest});
  ASSERT_EQ(r.status, 200) << r.body;
  auto merged = parse(r.body);
  EXPECT_EQ(text(merged, "id"), earliest);
  EXPECT_EQ(text(merged, "date"), "2024-03-05");
  EXPECT_EQ(merged.at("amountCents").as_int64(), -1500);
  EXPECT_EQ(this->parts(merged),
            (std::vector<std::pair<std::string, int64_t>>{{a.String(), -600}, {b.String(), -900}}));
  EXPECT_EQ(merged.at("version").as_int64(), 2);
  EXPECT_FALSE(has(merged, "lastModifiedBy"));
  EXPECT_EQ(merged.at("sources"), json::parse(R"(["csv","manual","simplefin"])"));
  EXPECT_EQ(this->get(earliest).at("sources").as_array().size(), 3u);
  EXPECT_EQ(this->srv_->Get("/api/transactions/" + first).status, 404);

  // What no envelope holds stays unassigned: here the split of a former leg
  // whose partner is gone.
  std::string leg = this->make(s.checking, -300);
  std::string other = this->make(s.savings, 300);
  ASSERT_EQ(this->postIDs("/api/transactions/transfer", {leg, other}).status, 200);
  ASSERT_EQ(this->srv_->Delete("/api/transactions/" + other + "?version=2").status, 204);
  r = this->postIDs("/api/transactions/merge", {earliest, leg});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(this->parts(parse(r.body)),
            (std::vector<std::pair<std::string, int64_t>>{{a.String(), -600}, {b.String(), -900}, {"", -300}}));

  std::string lone = this->make(s.checking, -1);
  // Parts that the sum of two would carry past the bound of one amount.
  const std::string huge =
      this->splits({{s.income, platform::kMaxAmountCents}, {s.expense, -platform::kMaxAmountCents}, {s.expense, -1}});
  std::string big1 = this->make(s.checking, -1, "2024-03-10", huge);
  std::string big2 = this->make(s.checking, -1, "2024-03-10", huge);
  std::string away = this->make(s.savings, -1);
  std::string x = this->make(s.checking, -20);
  std::string y = this->make(s.savings, 20);
  ASSERT_EQ(this->postIDs("/api/transactions/transfer", {x, y}).status, 200);
  struct Case {
    std::vector<std::string> ids;
    std::pair<int, std::string> want;
  } cases[] = {
      {{lone}, {400, "select at least 2 transactions to merge"}},
      {{lone, lone}, {400, "select at least 2 transactions to merge"}},
      {{lone, "nope"}, {400, "invalid transaction id"}},
      {{lone, x}, {409, "can't merge a transfer transaction"}},
      {{lone, away}, {400, "can only merge transactions in the same account"}},
      {{lone, Uuid::New().String()}, {404, "transaction not found"}},
      {{big1, big2}, {400, "the merged amount is too large"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(this->failure(this->postIDs("/api/transactions/merge", c.ids)), c.want) << c.ids.size();
  }
  EXPECT_EQ(this->get(big2).at("version").as_int64(), 1);
}

TYPED_TEST(TransferRoutesTest, TransferLinksOppositeAmountsOfTwoAccountsUntilALegGoes) {
  auto& s = *this->seed_;
  std::string out = this->make(s.checking, -2500);
  std::string in = this->make(s.savings, 2500);
  // A leg with a source mark and one with a receipt.
  s.Exec(fmt::format("INSERT INTO transaction_sources (transaction_id, source) VALUES ('{}', 'csv')", out));
  s.Receipt(*Uuid::Parse(in));
  auto r = this->postIDs("/api/transactions/transfer", {out, in});
  ASSERT_EQ(r.status, 200) << r.body;
  auto legs = parse(r.body).as_array();
  ASSERT_EQ(legs.size(), 2u);
  // Each leg is answered as a read of it answers.
  EXPECT_EQ(legs[0], this->get(out));
  EXPECT_EQ(legs[1], this->get(in));
  EXPECT_TRUE(has(legs[1], "receiptId")) << legs[1];
  EXPECT_EQ(text(legs[0], "id"), out);
  EXPECT_EQ(text(legs[0], "transferAccountName"), "Savings");
  EXPECT_EQ(text(legs[1], "transferAccountName"), "Checking");
  EXPECT_EQ(this->parts(legs[0]), (std::vector<std::pair<std::string, int64_t>>{{"", -2500}}));
  EXPECT_EQ(this->parts(legs[1]), (std::vector<std::pair<std::string, int64_t>>{{"", 2500}}));
  // Pairing is a change of both rows.
  EXPECT_EQ(legs[0].at("version").as_int64(), 2);
  EXPECT_EQ(legs[1].at("version").as_int64(), 2);

  std::string near = this->make(s.savings, 2499);
  std::string third = this->make(s.checking, 2500);
  struct Case {
    std::vector<std::string> ids;
    std::pair<int, std::string> want;
  } cases[] = {
      {{near}, {400, "select exactly 2 transactions to create a transfer"}},
      {{near, third, out}, {400, "select exactly 2 transactions to create a transfer"}},
      {{near, near}, {400, "a transfer must be between two different accounts"}},
      {{this->make(s.checking, -2500), near}, {400, "a transfer's two transactions must have exact opposite amounts"}},
      // The lowest amount has no opposite (rows stored past the bound of one amount).
      {{this->stored(this->account("Low"), INT64_MIN), this->stored(this->account("High"), INT64_MAX)},
       {400, "a transfer's two transactions must have exact opposite amounts"}},
      {{this->make(s.checking, 1), this->make(s.savings, -1)}, {200, ""}},
      {{third, in}, {409, "one of these transactions is already part of a transfer"}},
  };
  for (const auto& c : cases) {
    auto got = this->failure(this->postIDs("/api/transactions/transfer", c.ids));
    if (c.want.first == 200) {
      EXPECT_EQ(got.first, 200) << got.second;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }

  // Once a leg is deleted, the other is a transfer no more: suggested and
  // linkable again.
  ASSERT_EQ(this->srv_->Delete("/api/transactions/" + out + "?version=2").status, 204);
  EXPECT_FALSE(has(this->get(in), "transferAccountName"));
  EXPECT_EQ(this->get(in).at("version").as_int64(), 3) << "unpairing is a change of the leg left";
  std::string again = this->make(s.checking, -2500, "2024-03-11");
  EXPECT_THAT(this->pairs(this->srv_->Get("/api/accounts/" + s.savings.String() + "/transfer-candidates")),
              ::testing::Contains(::testing::FieldsAre(in, ::testing::_, ::testing::_)));
  EXPECT_EQ(this->postIDs("/api/transactions/transfer", {in, again}).status, 200);

  // Deleting an account frees the partners of its legs in other accounts.
  Uuid cash = this->account("Cash");
  std::string paid = this->make(cash, 700);
  std::string drawn = this->make(s.checking, -700);
  ASSERT_EQ(this->postIDs("/api/transactions/transfer", {drawn, paid}).status, 200);
  auto del = this->srv_->Delete("/api/accounts/" + cash.String() + "?version=1");
  ASSERT_EQ(del.status, 204) << del.body;
  EXPECT_FALSE(has(this->get(drawn), "transferAccountName"));
  EXPECT_EQ(s.Count("SELECT COUNT(*) FROM transactions WHERE transfer_group_id IS NOT NULL AND id = '" + drawn + "'"),
            0);

  // A transaction still carrying the group of a partner deleted long ago
  // takes the new group.
  std::string stale = this->make(s.checking, -40);
  std::string fresh = this->make(s.savings, 40);
  s.Exec(fmt::format("UPDATE transactions SET transfer_group_id = '{}' WHERE id = '{}'", Uuid::New().String(), stale));
  ASSERT_EQ(this->postIDs("/api/transactions/transfer", {stale, fresh}).status, 200);
  EXPECT_EQ(text(this->get(stale), "transferAccountName"), "Savings");
}

// A leg's amount is the pair's: an edit of it alone is refused, while its
// date, payee, memo and status are its own. A save made from a row read
// before it was paired (or unpaired) is stale.
TYPED_TEST(TransferRoutesTest, TransferLegsStayOppositeAndPairingMakesEarlierReadsStale) {
  auto& s = *this->seed_;
  const Uuid groceries = s.groceries;
  json::value read = this->create(s.checking, -50000, "2024-03-10", this->splits({{groceries, -50000}}));
  const std::string out = text(read, "id");
  const std::string in = this->make(s.savings, 50000);
  ASSERT_EQ(this->postIDs("/api/transactions/transfer", {out, in}).status, 200);

  auto put = [&](const std::string& id, int version, int64_t amount, std::string_view date,
                 const std::string& extra = "") {
    return this->srv_->Put("/api/transactions/" + id,
                           fmt::format(R"({{"date":"{}","payee":"Payee","amountCents":{},"version":{}{}}})", date,
                                       amount, version, extra));
  };
  // The tab that read the row before it was paired saves a memo with its
  // envelope: stale, and the leg stays out of every envelope.
  auto stale = put(out, 1, -50000, "2024-03-10", R"(,"memo":"rent")" + this->splits({{groceries, -50000}}));
  ASSERT_EQ(stale.status, 409) << stale.body;
  EXPECT_EQ(text(parse(stale.body), "code"), "version_conflict");
  EXPECT_EQ(text(parse(stale.body), "error"), "record was changed by someone else");
  EXPECT_EQ(this->parts(this->get(out)), (std::vector<std::pair<std::string, int64_t>>{{"", -50000}}));
  // So is a change of the amount from that read: stale before anything else.
  EXPECT_EQ(put(out, 1, -60000, "2024-03-10").status, 409);

  // At the current version, the amount of one leg is refused whichever leg
  // and whichever way, and nothing changes.
  const std::pair<int, std::string> refused{
      409,
      "this is one leg of a transfer, whose two amounts must stay opposite; unpair the transfer first (deleting one "
      "of its legs unpairs the other) to change its amount"};
  for (const auto& [id, amount] : {std::pair{out, int64_t{-60000}}, {in, int64_t{60000}}, {in, int64_t{-50000}}}) {
    EXPECT_EQ(this->failure(put(id, 2, amount, "2024-03-11")), refused) << id << " " << amount;
  }
  EXPECT_EQ(this->get(out).at("amountCents").as_int64(), -50000);
  EXPECT_EQ(this->get(in).at("amountCents").as_int64(), 50000);
  EXPECT_EQ(text(this->get(out), "date"), "2024-03-10");

  // Its own date and memo: the legs may post on different days, and stay paired.
  auto moved = put(out, 2, -50000, "2024-03-11", R"(,"memo":"rent")");
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(text(parse(moved.body), "date"), "2024-03-11");
  EXPECT_EQ(text(parse(moved.body), "transferAccountName"), "Savings");
  EXPECT_EQ(this->parts(parse(moved.body)), (std::vector<std::pair<std::string, int64_t>>{{"", -50000}}));
  EXPECT_EQ(text(this->get(in), "transferAccountName"), "Checking");

  // Deleting one leg unpairs the other: a save made from the paired row is
  // stale, and the row left is then free to take another amount.
  ASSERT_EQ(this->srv_->Delete("/api/transactions/" + out + "?version=3").status, 204);
  EXPECT_EQ(put(in, 2, 60000, "2024-03-10").status, 409);
  auto freed = put(in, 3, 60000, "2024-03-10");
  ASSERT_EQ(freed.status, 200) << freed.body;
  EXPECT_EQ(parse(freed.body).at("amountCents").as_int64(), 60000);
}

TYPED_TEST(TransferRoutesTest, ScansSuggestNearestOppositeAmountsInOtherAccounts) {
  auto& s = *this->seed_;
  const std::string scan = "/api/accounts/" + s.checking.String() + "/transfer-candidates";
  std::string source = this->make(s.checking, -700, "2024-03-10");
  std::string p8 = this->make(s.savings, 700, "2024-03-08");
  std::string p12 = this->make(s.savings, 700, "2024-03-12");
  std::string far = this->make(s.checking, -900, "2024-03-20");
  this->make(s.savings, 900, "2024-03-24");  // four days from `far`
  std::string edge = this->make(s.checking, -300, "2024-03-20");
  std::string p23 = this->make(s.savings, 300, "2024-03-23");  // three days from `edge`
  // Zero amounts never pair, not even with each other.
  for (Uuid account : {s.checking, s.savings}) {
    s.Transaction(s.book, account, {.Date = "2024-03-15", .Cents = 0, .Payee = "Nothing"});
  }

  EXPECT_EQ(this->pairs(this->srv_->Get(scan)),
            (std::vector<std::tuple<std::string, std::string, int64_t>>{{source, p8, 2}, {edge, p23, 3}}));
  EXPECT_EQ(this->pairs(this->srv_->Get(scan + "?from=2024-03-15")),
            (std::vector<std::tuple<std::string, std::string, int64_t>>{{edge, p23, 3}}));
  EXPECT_EQ(this->srv_->Get(scan + "?to=2024-03-01").body, "[]\n");
  struct Case {
    std::string query;
    std::string error;
  } cases[] = {
      {"?from=2024-05-10&to=2024-05-01", "the start of the range must not be after its end"},
      {"?from=2024-13-01", "invalid from date"},
      {"?to=yesterday", "invalid to date"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(this->failure(this->srv_->Get(scan + c.query)), std::make_pair(400, c.error)) << c.query;
  }
  EXPECT_EQ(this->failure(this->srv_->Get("/api/accounts/" + s.otherAccount.String() + "/transfer-candidates")),
            std::make_pair(404, std::string("account not found")));

  // The selection: both legs selected make one pair; ids that match nothing
  // count for nothing.
  const std::string select = "/api/transactions/transfer-candidates";
  EXPECT_EQ(this->pairs(this->postIDs(select, {p23, edge, Uuid::New().String(), edge})),
            (std::vector<std::tuple<std::string, std::string, int64_t>>{{edge, p23, 3}}));
  EXPECT_EQ(this->pairs(this->postIDs(select, {source})),
            (std::vector<std::tuple<std::string, std::string, int64_t>>{{source, p8, 2}}));
  EXPECT_EQ(this->postIDs(select, {far}).body, "[]\n");
  EXPECT_EQ(this->postIDs(select, {}).body, "[]\n");
  EXPECT_EQ(this->failure(this->postIDs(select, {source, "nope"})),
            std::make_pair(400, std::string("invalid transaction id in transactionIds")));

  // The first and the last day there is: the three-day window stops there.
  std::string early = this->make(s.checking, -55, "0001-01-01");
  std::string earlyPartner = this->make(s.savings, 55, "0001-01-02");
  std::string late = this->make(s.checking, -66, "9999-12-31");
  std::string latePartner = this->make(s.savings, 66, "9999-12-30");
  auto all = this->pairs(this->srv_->Get(scan));
  EXPECT_THAT(all, ::testing::Contains(std::make_tuple(early, earlyPartner, int64_t{1})));
  EXPECT_THAT(all, ::testing::Contains(std::make_tuple(late, latePartner, int64_t{1})));
  EXPECT_EQ(
      this->pairs(this->postIDs(select, {early, late})),
      (std::vector<std::tuple<std::string, std::string, int64_t>>{{early, earlyPartner, 1}, {late, latePartner, 1}}));
}

TYPED_TEST(TransferRoutesTest, InitialBalanceIsSetReplacedAndClearedOnlyFromItsOwnRoutes) {
  auto& s = *this->seed_;
  const std::string path = "/api/accounts/" + s.checking.String() + "/initial-balance";
  auto set = [&](const std::string& date, int64_t amount, const std::string& extra = "") {
    return this->srv_->Post(path, fmt::format(R"({{"date":"{}","amountCents":{}{}}})", date, amount, extra));
  };
  auto preview = [&](const std::string& query) { return this->srv_->Get(path + "/preview" + query); };

  auto r = preview("?amountCents=100&date=2024-01-01");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse(r.body), json::parse(R"({"requiresApproval":false,"envelopeWarning":false})"));
  EXPECT_EQ(this->failure(preview("?date=2024-01-01")), std::make_pair(400, std::string("invalid amountCents")));

  // Income for money in, Expense for money out, no envelope for nothing.
  struct Kind {
    Uuid account;
    int64_t amount;
    std::string envelope;
  } kinds[] = {
      {s.checking, 10000, s.income.String()}, {s.savings, -2500, s.expense.String()}, {this->account("Cash"), 0, ""}};
  std::string initial;
  for (const auto& k : kinds) {
    r = this->srv_->Post("/api/accounts/" + k.account.String() + "/initial-balance",
                         fmt::format(R"({{"date":"2024-01-01","amountCents":{}}})", k.amount));
    ASSERT_EQ(r.status, 201) << r.body;
    auto t = parse(r.body);
    EXPECT_EQ(text(t, "payee"), "Initial Balance");
    EXPECT_EQ(text(t, "status"), "cleared");
    EXPECT_EQ(t.at("sources"), json::parse(R"(["manual"])"));
    EXPECT_EQ(this->parts(t), (std::vector<std::pair<std::string, int64_t>>{{k.envelope, k.amount}}));
    if (k.account == s.checking) initial = text(t, "id");
  }

  // It must come first in its account.
  this->make(s.checking, -100, "2024-02-01");
  EXPECT_EQ(this->failure(set("2024-02-02", 10000)),
            std::make_pair(400, std::string("initial balance date must be on or before every other transaction in "
                                            "this account")));
  EXPECT_EQ(this->failure(set("2024-02-30", 10000)),
            std::make_pair(400, std::string("invalid date, expected YYYY-MM-DD")));

  // Moved into a spending envelope, it stays there when replaced; the
  // preview says so first.
  ASSERT_EQ(this->srv_
                ->Post("/api/transactions/assign-envelope",
                       fmt::format(R"({{"transactionIds":["{}"],"envelopeId":"{}"}})", initial, s.groceries.String()))
                .status,
            200);
  r = preview("?amountCents=10000&date=2024-01-01");
  auto p = parse(r.body);
  EXPECT_FALSE(p.at("requiresApproval").as_bool());
  EXPECT_TRUE(p.at("envelopeWarning").as_bool());
  EXPECT_EQ(text(p.at("existing"), "transactionId"), initial);
  EXPECT_TRUE(parse(preview("?amountCents=9000&date=2024-01-01").body).at("requiresApproval").as_bool());
  r = set("2024-02-01", 9000);
  ASSERT_EQ(r.status, 201) << r.body;
  auto replaced = parse(r.body);
  EXPECT_EQ(text(replaced, "id"), initial);
  // Raised once by the move into the envelope and once by the replacement.
  EXPECT_EQ(replaced.at("version").as_int64(), 3);
  EXPECT_EQ(text(replaced, "date"), "2024-02-01");
  EXPECT_EQ(this->parts(replaced), (std::vector<std::pair<std::string, int64_t>>{{s.groceries.String(), 9000}}));

  // Only these routes change it.
  const std::string locked = "this is the account's initial balance transaction; edit it from Account Settings";
  std::string other = this->make(s.checking, -5, "2024-03-01");
  std::string elsewhere = this->make(s.savings, -9000, "2024-03-01");
  for (const auto& reply :
       {this->srv_->Put("/api/transactions/" + initial, R"({"date":"2024-01-01","amountCents":5,"version":3})"),
        this->srv_->Delete("/api/transactions/" + initial + "?version=3"),
        this->postIDs("/api/transactions/merge", {other, initial}),
        this->postIDs("/api/transactions/transfer", {initial, elsewhere})}) {
    EXPECT_EQ(this->failure(reply), std::make_pair(409, locked));
  }

  // Reconciled, it waits for its reconciliation to go; a request that would
  // fail anyway leaves the reconciliation in place.
  std::string rec = this->reconcile(s.checking, initial, 9000);
  const std::string reconciled =
      "this account's initial balance is part of a completed reconciliation; delete that reconciliation first";
  EXPECT_EQ(this->failure(set("2024-01-15", 8000)), std::make_pair(409, reconciled));
  EXPECT_EQ(this->failure(this->srv_->Delete(path)), std::make_pair(409, reconciled));
  const std::string named = fmt::format(R"(,"deleteReconciliationId":"{}")", rec);
  EXPECT_EQ(this->failure(set("2024-13-01", 8000, named)).first, 400);
  EXPECT_EQ(this->failure(set("2024-02-02", 8000, named)).first, 400);
  EXPECT_EQ(this->failure(set("2024-01-15", 8000, R"(,"deleteReconciliationId":"nope")")),
            std::make_pair(400, std::string("invalid deleteReconciliationId")));
  EXPECT_EQ(
      this->failure(set("2024-01-15", 8000, fmt::format(R"(,"deleteReconciliationId":"{}")", Uuid::New().String()))),
      std::make_pair(404, std::string("reconciliation not found")));
  // A finished reconciliation of another account of the book is not this
  // one's to delete: refused with words, left as it was.
  const std::string saved = this->make(s.savings, -700, "2024-02-10");
  const std::string theirs = this->reconcile(s.savings, saved, -700);
  EXPECT_EQ(this->failure(set("2024-01-15", 8000, fmt::format(R"(,"deleteReconciliationId":"{}")", theirs))),
            std::make_pair(400, std::string(ErrInitialBalanceOtherReconciliation.message)));
  EXPECT_EQ(this->srv_->Get("/api/reconciliations/" + theirs).status, 200);
  EXPECT_EQ(text(parse(this->srv_->Get("/api/transactions/" + saved).body), "status"), "reconciled");
  EXPECT_EQ(this->srv_->Get("/api/reconciliations/" + rec).status, 200);
  r = set("2024-01-15", 8000, named);
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(this->srv_->Get("/api/reconciliations/" + rec).status, 404);
  EXPECT_EQ(parse(r.body).at("amountCents").as_int64(), 8000);

  EXPECT_EQ(this->srv_->Delete(path).status, 204);
  EXPECT_EQ(this->srv_->Get("/api/transactions/" + initial).status, 404);
  EXPECT_EQ(s.Count("SELECT COUNT(*) FROM accounts WHERE initial_balance_transaction_id IS NOT NULL AND id = '" +
                    s.checking.String() + "'"),
            0);
  EXPECT_EQ(this->srv_->Delete(path).status, 204);
}

}  // namespace
}  // namespace zorv::transactions
