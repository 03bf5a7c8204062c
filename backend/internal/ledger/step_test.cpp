// Checks wrapped around single operations over HTTP: which versions move,
// marks that only grow, the legs of a new link, the survivor of a merge and a
// reconciliation just finished.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "cmd/api/app.hpp"
#include "db/testing/dbtest.hpp"
#include "internal/ledger/api_check_testing.hpp"
#include "internal/ledger/check.hpp"
#include "internal/ledger/generate.hpp"
#include "internal/transactions/service.hpp"

namespace zorv::ledger {
namespace {

namespace json = boost::json;
using api::testing::TestConfig;
using api::testing::TestServer;
using platform::Uuid;

// A small generated book and a server on the same test database. Tests change the book over HTTP
// and compare snapshots read straight from the database, so a check sees what was stored and not
// what an answer claimed.
template <class E>
class LedgerStepTest : public dbtest::EngineTest<E> {
 protected:
  void SetUp() override {
    dbtest::EngineTest<E>::SetUp();
    // A skip or fatal failure in the base SetUp only leaves that function, so it has to be asked
    // for here before the database is used.
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    // No account is reconciled here, so the tests that edit, merge or reconcile start from open
    // rows; the test that needs finished reconciliations generates a second book.
    book_ = GenerateBook(this->DB(), this->ctx_,
                         BookShape{.Seed = 9, .Transactions = 60, .Years = 1, .Accounts = 2, .ReconciledAccounts = 0});
    srv_.emplace(TestServer::Start(TestConfig(*this->tdb_)));
    srv_->SignInAs({book_.User, book_.Book});
  }
  void TearDown() override {
    // The server goes before the database it runs on. After a skipped SetUp there is none, and the
    // reset does nothing.
    srv_.reset();
    dbtest::EngineTest<E>::TearDown();
  }

  // Runs `op` between two snapshots; every book rule holds afterwards.
  template <class Op>
  std::pair<Snapshot, Snapshot> around(Op&& op) {
    // The snapshots enclose `op` alone, so rows a test creates beforehand are already in the first
    // one and don't count as changes. A broken book rule is reported without ending the test, and
    // the caller still gets both snapshots.
    Snapshot before = TakeSnapshot(this->DB(), this->ctx_);
    op();
    Snapshot after = TakeSnapshot(this->DB(), this->ctx_);
    const auto found = CheckBooks(this->DB(), this->ctx_);
    EXPECT_TRUE(found.empty()) << Describe(found);
    return {std::move(before), std::move(after)};
  }
  // Writes past the server, for rows that a check is meant to find wrong.
  void exec(const std::string& sql) {
    db::Exec(this->DB(), this->ctx_, db::Statement("-- name: LedgerFixture :exec\n" + sql + "\n"));
  }
  // Sends JSON and returns the parsed answer, or null for an empty body. A status other than
  // `want` fails the test but does not stop it, so a later `at` on an error answer may throw.
  json::value call(const std::string& method, const std::string& target, const json::value& body, int want) {
    auto r = srv_->Do(method, target, json::serialize(body));
    EXPECT_EQ(r.status, want) << method << " " << target << ": " << r.body;
    return r.body.empty() ? json::value() : json::parse(r.body);
  }
  // Adds a pending transaction with no envelopes to the account at that index of the book and
  // returns its id, the key by which the snapshots are read.
  std::string create(int accountIndex, int64_t cents) {
    json::object body{{"date", "2015-05-05"},
                      {"payee", "Step"},
                      {"amountCents", cents},
                      {"status", "pending"},
                      {"envelopeAllocations", json::array{}}};
    auto made = call("POST", "/api/accounts/" + book_.Accounts[accountIndex].String() + "/transactions", body, 201);
    return std::string(made.at("id").as_string());
  }

  GeneratedBook book_;
  // Optional because the server can start only once the database and the book exist, and must be
  // gone before the base class tears down.
  std::optional<TestServer> srv_;
};
ZORV_ENGINE_TEST_SUITE(LedgerStepTest);

// Three steps on the same two rows, each checked against the snapshot taken just before it.
// CheckStep gets the rise expected for each row named; a version that moves on a row not named is
// a finding.
TYPED_TEST(LedgerStepTest, VersionsMoveOnlyWhereTheOperationSays) {
  const std::string a = this->create(0, -1200), b = this->create(0, -800);
  const std::string envelope = this->book_.Envelopes[0].String();

  // Envelope assignments and splits raise the version of each row they change, once a call.
  auto [before, after] = this->around([&] {
    this->call(
        "POST", "/api/transactions/assign-envelope",
        json::object{{"transactionIds", json::array{json::string(a), json::string(b)}}, {"envelopeId", envelope}}, 200);
    // The parts add up to the amount of `a`: -700 and -500 make -1200.
    this->call("PUT", "/api/transactions/" + a + "/envelope-splits",
               json::object{{"envelopes", json::array{json::object{{"envelopeId", envelope}, {"amountCents", -700}},
                                                      json::object{{"envelopeId", this->book_.Envelopes[1].String()},
                                                                   {"amountCents", -500}}}}},
               200);
  });
  // Row `a` is in both calls and rises by two, `b` only in the assignment and rises by one.
  auto found = CheckStep(before, after, {{a, 2}, {b, 1}});
  EXPECT_TRUE(found.empty()) << Describe(found);
  // The two splits took the place of the one from the assignment; they were not added to it.
  EXPECT_EQ(after.at(a).Splits.size(), 2u);

  // An edit raises its row's version by one, and only its row's.
  std::tie(before, after) = this->around([&, &read = after] {
    this->call("PUT", "/api/transactions/" + b,
               json::object{
                   {"date", "2015-05-06"},
                   {"payee", "Edited"},
                   {"amountCents", -800},
                   {"status", "cleared"},
                   {"envelopeAllocations", json::array{json::object{{"envelopeId", envelope}, {"amountCents", -800}}}},
                   {"version", read.at(b).Version}},
               200);
  });
  found = CheckStep(before, after, {{b, 1}});
  EXPECT_TRUE(found.empty()) << Describe(found);

  // A merge raises the survivor's version by one; it holds every mark.
  std::tie(before, after) = this->around([&] {
    this->call("POST", "/api/transactions/merge",
               json::object{{"transactionIds", json::array{json::string(a), json::string(b)}}}, 200);
  });
  // Either row may be the one kept, so the test takes the one still in the snapshot.
  const std::string survivor = after.contains(a) ? a : b;
  found = CheckStep(before, after, {{survivor, 1}});
  // Needs both snapshots: the marks of the row that went away can be read only from the earlier
  // one.
  auto merged = CheckMerged(before, after, survivor, {a, b});
  found.insert(found.end(), merged.begin(), merged.end());
  EXPECT_TRUE(found.empty()) << Describe(found);
  // The amounts are added: -1200 and -800.
  EXPECT_EQ(after.at(survivor).AmountCents, -2000);
}

// Pairing is a change of both legs: each version rises by one.
TYPED_TEST(LedgerStepTest, ALinkRaisesBothVersionsAndGivesEachLegOneBareSplit) {
  // Equal and opposite amounts in two different accounts, the money leaving first; CheckLinked is
  // given them in the same order.
  const std::string out = this->create(0, -4500), in = this->create(1, 4500);
  auto [before, after] = this->around([&] {
    this->call("POST", "/api/transactions/transfer",
               json::object{{"transactionIds", json::array{json::string(out), json::string(in)}}}, 200);
  });
  auto found = CheckStep(before, after, {{out, 1}, {in, 1}});
  auto linked = CheckLinked(after, out, in);
  found.insert(found.end(), linked.begin(), linked.end());
  EXPECT_TRUE(found.empty()) << Describe(found);
}

// Replacing an initial balance raises its row's version by one; the row stays
// first in its account with one split of the new amount.
TYPED_TEST(LedgerStepTest, AReplacedInitialBalanceComesFirstWithOneSplit) {
  const std::string account = this->book_.Accounts[1].String();
  // The account names its initial balance row. The id is read before the change, so the checks
  // below also show that the same row was kept and not replaced by a new one.
  const std::string row = testing::Texts(this->DB(),
                                         "SELECT CAST(initial_balance_transaction_id AS TEXT) FROM "
                                         "accounts WHERE id = '" +
                                             account + "'")
                              .at(0);
  auto [before, after] = this->around([&] {
    // Posted without `call`, which wants one exact status; here any below 300 will do.
    auto r = this->srv_->Post("/api/accounts/" + account + "/initial-balance",
                              json::serialize(json::object{{"date", "2015-01-01"}, {"amountCents", 77'700}}));
    EXPECT_LT(r.status, 300) << r.body;
  });
  auto found = CheckStep(before, after, {{row, 1}});
  auto first = CheckInitialBalance(this->DB(), this->ctx_, account);
  found.insert(found.end(), first.begin(), first.end());
  EXPECT_TRUE(found.empty()) << Describe(found);
  EXPECT_EQ(after.at(row).AmountCents, 77'700);

  // Both checks name a row that breaks them.
  this->exec("UPDATE transactions SET date = '2015-06-01' WHERE id = '" + row + "'");
  EXPECT_EQ(CheckInitialBalance(this->DB(), this->ctx_, account).size(), 1u);
}

TYPED_TEST(LedgerStepTest, FinishedReconciliationsBalance) {
  // Leaves ReconciledAccounts at its default, unlike the fixture's book. Both books share the
  // database, hence the filter by book below.
  const auto reconciled =
      GenerateBook(this->DB(), this->ctx_, BookShape{.Seed = 4, .Transactions = 200, .Years = 1, .Accounts = 2});
  const auto ids = testing::Texts(this->DB(), "SELECT CAST(id AS TEXT) FROM reconciliations WHERE book_id = " +
                                                  testing::Quoted(reconciled.Book) +
                                                  " AND completed_at IS NOT NULL ORDER BY statement_date");
  // Without this an empty list would pass the loop unnoticed, and `ids.front()` below would have
  // nothing to read.
  ASSERT_FALSE(ids.empty());
  for (const auto& id : ids) {
    const auto found = CheckFinished(this->DB(), this->ctx_, id);
    EXPECT_TRUE(found.empty()) << Describe(found);
  }
  // One cent off is enough to break the balance.
  this->exec(
      "UPDATE reconciliations SET statement_ending_balance_cents = statement_ending_balance_cents + 1 "
      "WHERE id = '" +
      ids.front() + "'");
  const auto found = CheckFinished(this->DB(), this->ctx_, ids.front());
  // Fatal, since the next line reads the first finding.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Subject, "reconciliation " + ids.front());
}

// A reconciliation finished over HTTP balances and leaves versions alone;
// taking one of its rows back raises that row's version by one, and doing it
// again to the now cleared row changes nothing.
TYPED_TEST(LedgerStepTest, AFinishedReconciliationBalancesAndUnreconcilingMovesTheVersionOnce) {
  const std::string account = this->book_.Accounts[0].String();
  // The ending balance is sent as 0 for now; it can be worked out only from the candidates that
  // this answer lists.
  const json::value started = this->call(
      "POST", "/api/accounts/" + account + "/reconciliations",
      json::object{
          {"statementDate", "2030-12-31"}, {"startingBalanceCents", 10'000}, {"statementEndingBalanceCents", 0}},
      201);
  const std::string rec = std::string(started.at("reconciliation").at("id").as_string());
  // Every other candidate is marked; the ending balance is what they make.
  json::array marked;
  // With candidates of -2500, 400, -1000 and 300 the first and third are marked, and the ending
  // balance is 10000 - 2500 - 1000 = 6500.
  int64_t ending = 10'000;
  const json::array& candidates = started.at("candidates").as_array();
  // Four candidates give at least two marked and two left out, so finishing has rows it must not
  // touch.
  ASSERT_GE(candidates.size(), 4u);
  for (size_t i = 0; i < candidates.size(); i += 2) {
    marked.push_back(candidates[i].at("id"));
    ending += candidates[i].at("amountCents").to_number<int64_t>();
  }
  // Done before the snapshots, so that they enclose the finish alone.
  this->call("PUT", "/api/reconciliations/" + rec + "/balances",
             json::object{{"startingBalanceCents", 10'000}, {"statementEndingBalanceCents", ending}}, 200);

  auto [before, after] = this->around([&] {
    this->call("POST", "/api/reconciliations/" + rec + "/finish", json::object{{"transactionIds", marked}}, 200);
  });
  // No rise is expected anywhere, even though the marked rows change their status.
  auto found = CheckStep(before, after, {});
  auto balanced = CheckFinished(this->DB(), this->ctx_, rec);
  found.insert(found.end(), balanced.begin(), balanced.end());
  EXPECT_TRUE(found.empty()) << Describe(found);
  // Counts the rows now reconciled under this id: a marked row missed or an unmarked one taken in
  // would change the number.
  EXPECT_EQ(testing::Texts(this->DB(), "SELECT CAST(id AS TEXT) FROM transactions WHERE reconciliation_id = '" + rec +
                                           "' AND status = 'reconciled'")
                .size(),
            marked.size());

  // Called on the running server's own service object, not over HTTP.
  auto& svc = *this->srv_->App().transactionsService;
  const std::string row = std::string(marked[0].as_string());
  const Uuid id = *Uuid::Parse(row);
  std::tie(before, after) =
      this->around([&] { EXPECT_EQ(svc.Unreconcile(this->ctx_, this->book_.Book, id).Status, "cleared"); });
  found = CheckStep(before, after, {{row, 1}});
  EXPECT_TRUE(found.empty()) << Describe(found);

  // The answer is ignored here; what counts is that no version moves.
  std::tie(before, after) = this->around([&] { (void)svc.Unreconcile(this->ctx_, this->book_.Book, id); });
  found = CheckStep(before, after, {});
  EXPECT_TRUE(found.empty()) << Describe(found);
}

// The step checks themselves: a changed version, a lost mark and a leg with
// an envelope are each named.
TYPED_TEST(LedgerStepTest, StepChecksNameWhatMovedWrongly) {
  const std::string t = this->create(0, -300);
  Snapshot before = TakeSnapshot(this->DB(), this->ctx_);
  // The faults are put into a copy in memory and the database stays as it was, so what is tested
  // is the check and not the server.
  Snapshot after = before;
  after[t].Version += 1;
  after[t].Marks.clear();
  std::set<std::string> rules;
  for (const auto& f : CheckStep(before, after, {})) rules.insert(f.Rule);
  EXPECT_EQ(rules, (std::set<std::string>{"versions move only as the operation says", "source marks only grow"}));
  // With the rise now expected, only the lost marks are left to report.
  EXPECT_EQ(CheckStep(before, after, {{t, 1}}).size(), 1u);

  const std::string other = this->create(1, 300);
  // A fresh snapshot drops the changes made above and takes in `other`, which the earlier one did
  // not have.
  after = TakeSnapshot(this->DB(), this->ctx_);
  // Sharing a group makes the two look linked without the transfer call, which would also have
  // changed their splits.
  after[t].TransferGroupID = after[other].TransferGroupID = "g";
  EXPECT_EQ(CheckLinked(after, t, other).size(), 2u);  // both legs keep their envelope split
}

}  // namespace
}  // namespace zorv::ledger
