// Writes racing the state change that forbids them, over HTTP. Each race
// happens every time: the state change stops at its pause point, between the
// read its rules need and its write, while the other write runs until it is
// done or stands blocked behind it; then the change goes on. Afterwards the
// book keeps its money rules, no row breaks the rule the change set, and the
// write that lost answered its refusal.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/testing/dbtest.hpp"
#include "internal/ledger/api_check_testing.hpp"
#include "internal/ledger/check.hpp"
#include "internal/ledger/generate.hpp"
#include "internal/platform/core/pause.hpp"
#include "internal/platform/core/wait_testing.hpp"

namespace zorv::ledger {
namespace {

namespace json = boost::json;
using api::testing::TestConfig;
using api::testing::TestServer;
using platform::testing::Reply;

template <class E>
class LedgerRaceTest : public dbtest::EngineTest<E> {
 protected:
  void SetUp() override {
    dbtest::EngineTest<E>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    book_ = GenerateBook(this->DB(), this->ctx_,
                         BookShape{.Seed = 11, .Transactions = 30, .Years = 1, .Accounts = 2, .ReconciledAccounts = 0});
    srv_.emplace(TestServer::Start(TestConfig(*this->tdb_)));
    srv_->SignInAs({book_.User, book_.Book});
  }
  void TearDown() override {
    srv_.reset();
    dbtest::EngineTest<E>::TearDown();
  }

  // A request that touches no session row, so that the only write it waits
  // for is its own (X-Background: the session is checked, not refreshed).
  Reply send(const std::string& method, const std::string& target, const json::value& body = nullptr) const {
    return srv_->Do(method, target, body.is_null() ? std::string() : json::serialize(body), {{"X-Background", "1"}});
  }
  json::value call(const std::string& method, const std::string& target, const json::value& body, int want) {
    Reply r = send(method, target, body);
    EXPECT_EQ(r.status, want) << method << " " << target << ": " << r.body;
    return r.body.empty() ? json::value() : json::parse(r.body);
  }
  std::string text(const std::string& sql) {
    auto rows = testing::Texts(this->DB(), sql);
    return rows.empty() ? std::string() : rows.front();
  }
  std::string create(int accountIndex, int64_t cents) {
    json::object body{{"date", "2015-05-05"},
                      {"payee", "Race"},
                      {"amountCents", cents},
                      {"status", "pending"},
                      {"envelopeAllocations", json::array{}}};
    auto made = call("POST", "/api/accounts/" + book_.Accounts[accountIndex].String() + "/transactions", body, 201);
    return std::string(made.at("id").as_string());
  }

  // Whether a write stands blocked behind another: on SQLite it waits for
  // the writer's turn (`waits` counts those), on PostgreSQL its session
  // waits for a row lock.
  bool blocked(const std::atomic<int>& waits) {
    if constexpr (E::kEngine == db::Engine::SQLite) {
      return waits.load() > 0;
    } else {
      return text(
                 "SELECT CAST(COUNT(*) AS TEXT) FROM pg_stat_activity "
                 "WHERE datname = current_database() AND wait_event_type = 'Lock'") != "0";
    }
  }

  // Runs `change` while `other` races it: when `change` reaches `point`,
  // `other` starts on a thread of its own, and `change` goes on once `other`
  // is done or blocked. `other`'s answer comes back when both are over.
  Reply race(const std::string& point, const std::function<void()>& change, std::function<Reply()> other) {
    std::future<Reply> racing;
    int reached = 0;
    {
      platform::PauseAt pause(point, [&] {
        if (++reached > 1) return;
        auto waits = std::make_shared<std::atomic<int>>(0);
        std::optional<platform::PauseAt> watch;
        if constexpr (E::kEngine == db::Engine::SQLite) {
          watch.emplace("sqlite: writer waits", [waits] { ++*waits; });
        }
        racing = std::async(std::launch::async, other);
        const bool met = platform::testing::WaitUntil(
            [&] { return racing.wait_for(std::chrono::seconds(0)) == std::future_status::ready || blocked(*waits); });
        EXPECT_TRUE(met) << "the racing write neither ended nor waited";
      });
      change();
    }
    EXPECT_EQ(reached, 1) << point << " was never reached";
    if (!racing.valid()) return Reply{};
    return racing.get();
  }

  // Stages a one-row import into the first account, its row on `envelope`
  // (staged_: the batch).
  void stage(const std::string& envelope) {
    auto got = call("POST", "/api/accounts/import/csv",
                    json::object{{"filename", "race.csv"},
                                 {"content", "Date,Description,Amount\n2015-05-07,Race,-4.00\n"},
                                 {"columnMapping", {{"date", "Date"}, {"amount", "Amount"}, {"payee", "Description"}}},
                                 {"defaultAccountId", book_.Accounts[0].String()}},
                    201);
    const auto& section = got.at(0);
    staged_ = std::string(section.at("batch").at("id").as_string());
    const std::string row(section.at("staged").at(0).at("id").as_string());
    call("PUT", "/api/imports/" + staged_ + "/staged/" + row + "/envelope", json::object{{"envelopeId", envelope}},
         204);
  }

  // The ids of a transaction's splits.
  json::array splitIDs(const std::string& transaction) {
    json::array ids;
    for (const auto& id : testing::Texts(
             this->DB(), "SELECT CAST(id AS TEXT) FROM transaction_envelope_allocations WHERE transaction_id = '" +
                             transaction + "'")) {
      ids.push_back(json::string(id));
    }
    return ids;
  }

  // A transaction's splits as "envelope amount" lines, in the order written.
  std::string splitsOf(const std::string& transaction) {
    std::string out;
    for (const auto& line :
         testing::Texts(this->DB(),
                        "SELECT COALESCE(CAST(envelope_id AS TEXT), '-') || ' ' || CAST(amount_cents AS TEXT) "
                        "FROM transaction_envelope_allocations WHERE transaction_id = '" +
                            transaction + "' ORDER BY id")) {
      out += line + "\n";
    }
    return out;
  }

  void expectBookHolds() {
    const auto found = CheckBooks(this->DB(), this->ctx_);
    EXPECT_TRUE(found.empty()) << Describe(found);
  }

  GeneratedBook book_;
  std::optional<TestServer> srv_;
  std::string staged_;
};
ZORV_ENGINE_TEST_SUITE(LedgerRaceTest);

// A row the finish marks can no longer be edited, deleted or merged away:
// the write racing the finish answers 409 and the row stays reconciled.
TYPED_TEST(LedgerRaceTest, AFinishedReconciliationKeepsEveryRowItMarked) {
  struct Case {
    const char* name;
    std::function<Reply(const std::string& a, const std::string& b)> write;
    const char* refusal;
  };
  auto* t = this;
  const std::vector<Case> cases = {
      {"edit",
       [t](const std::string& a, const std::string&) {
         return t->send("PUT", "/api/transactions/" + a,
                        json::object{{"date", "2015-05-05"},
                                     {"payee", "Race"},
                                     {"memo", "edited meanwhile"},
                                     {"amountCents", -1000},
                                     {"status", "cleared"},
                                     {"envelopeAllocations", json::array{}},
                                     {"version", 1}});
       },
       "transaction is reconciled and cannot be edited"},
      {"delete",
       [t](const std::string& a, const std::string&) {
         return t->send("DELETE", "/api/transactions/" + a + "?version=1");
       },
       "transaction is reconciled and cannot be edited"},
      {"merge",
       [t](const std::string& a, const std::string& b) {
         return t->send("POST", "/api/transactions/merge",
                        json::object{{"transactionIds", json::array{json::string(a), json::string(b)}}});
       },
       "can't merge more than one reconciled transaction"},
  };
  int statement = 0;
  int64_t balance = 0;  // the statements' balance so far
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string a = this->create(0, -1000), b = this->create(0, -2000);
    // Each case closes a statement of its own, after the one before.
    const std::string date = "2016-0" + std::to_string(++statement) + "-28";
    auto started = this->call("POST", "/api/accounts/" + this->book_.Accounts[0].String() + "/reconciliations",
                              json::object{{"statementDate", date},
                                           {"startingBalanceCents", balance},
                                           {"statementEndingBalanceCents", balance - 3000}},
                              201);
    balance -= 3000;
    const std::string rec(started.at("reconciliation").at("id").as_string());

    Reply lost = this->race(
        "reconciliation finish: checked",
        [&] {
          this->call("POST", "/api/reconciliations/" + rec + "/finish",
                     json::object{{"transactionIds", json::array{json::string(a), json::string(b)}}}, 200);
        },
        [&] { return c.write(a, b); });

    EXPECT_EQ(lost.status, 409) << lost.body;
    EXPECT_NE(lost.body.find(c.refusal), std::string::npos) << lost.body;
    for (const std::string& id : {a, b}) {
      EXPECT_EQ(this->text("SELECT status || ' ' || CAST(reconciliation_id AS TEXT) FROM transactions WHERE id = '" +
                           id + "'"),
                "reconciled " + rec)
          << id;
    }
    const auto finished = CheckFinished(this->DB(), this->ctx_, rec);
    EXPECT_TRUE(finished.empty()) << Describe(finished);
    this->expectBookHolds();
  }
}

// The writes of one account's reconciliations take turns: a start, or an
// edit of dates or balances, racing a start or a finish of the same account
// reads the account's reconciliations once the other is written, and refuses
// what the rules forbid. No two reconciliations of the account overlap, and
// each later statement opens where the completed one before it closed.
TYPED_TEST(LedgerRaceTest, ReconciliationWritesOfOneAccountTakeTurns) {
  struct Case {
    const char* name;
    const char* point;  // where the change stops: a start of January, or its finish
    // The racing write, given the account and a reconciliation of March in progress.
    std::function<Reply(const std::string& account, const std::string& march)> write;
    const char* refusal;
  };
  auto* t = this;
  auto start = [t](const std::string& account, const std::string& date, int64_t opening) {
    return t->send("POST", "/api/accounts/" + account + "/reconciliations",
                   json::object{{"statementDate", date},
                                {"startingBalanceCents", opening},
                                {"statementEndingBalanceCents", opening - 500}});
  };
  const std::vector<Case> cases = {
      {"a start of the same statement", "reconciliation start: checked",
       [=](const std::string& account, const std::string&) { return start(account, "2016-01-31", 0); },
       "overlaps with another reconciliation"},
      {"dates moved onto it", "reconciliation start: checked",
       [t](const std::string&, const std::string& march) {
         return t->send("PUT", "/api/reconciliations/" + march + "/dates",
                        json::object{{"statementDate", "2016-01-31"}});
       },
       "overlaps with another reconciliation"},
      {"a start of the next statement from another balance", "reconciliation finish: checked",
       [=](const std::string& account, const std::string&) { return start(account, "2016-02-29", 0); },
       "does not match the previous reconciliation"},
      {"balances that open elsewhere", "reconciliation finish: checked",
       [t](const std::string&, const std::string& march) {
         return t->send("PUT", "/api/reconciliations/" + march + "/balances",
                        json::object{{"startingBalanceCents", 0}, {"statementEndingBalanceCents", -500}});
       },
       "does not match the previous reconciliation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An account of its own, with one transaction in January.
    auto made = this->call("POST", "/api/accounts", json::object{{"name", c.name}, {"type", "checking"}}, 201);
    const std::string account(made.at("id").as_string());
    auto paid = this->call("POST", "/api/accounts/" + account + "/transactions",
                           json::object{{"date", "2016-01-05"},
                                        {"payee", "Race"},
                                        {"amountCents", -1000},
                                        {"status", "cleared"},
                                        {"envelopeAllocations", json::array{}}},
                           201);
    const std::string paidID(paid.at("id").as_string());
    Reply march = start(account, "2016-03-31", 0);
    ASSERT_EQ(march.status, 201) << march.body;
    const std::string marchID(json::parse(march.body).at("reconciliation").at("id").as_string());

    const bool finished = std::string_view(c.point) == "reconciliation finish: checked";
    Reply lost;
    if (!finished) {
      lost = this->race(
          c.point, [&] { EXPECT_EQ(start(account, "2016-01-31", 0).status, 201); },
          [&] { return c.write(account, marchID); });
    } else {
      // January, from 0 to -1,000, finishes.
      Reply opened = this->send(
          "POST", "/api/accounts/" + account + "/reconciliations",
          json::object{
              {"statementDate", "2016-01-31"}, {"startingBalanceCents", 0}, {"statementEndingBalanceCents", -1000}});
      ASSERT_EQ(opened.status, 201) << opened.body;
      const std::string jan(json::parse(opened.body).at("reconciliation").at("id").as_string());
      lost = this->race(
          c.point,
          [&] {
            this->call("POST", "/api/reconciliations/" + jan + "/finish",
                       json::object{{"transactionIds", json::array{json::string(paidID)}}}, 200);
          },
          [&] { return c.write(account, marchID); });
    }

    EXPECT_EQ(lost.status, 409) << lost.body;
    EXPECT_NE(lost.body.find(c.refusal), std::string::npos) << lost.body;
    // The account's reconciliations by statement date: none meets another,
    // and none began from another balance than the completed one before it.
    const std::vector<std::string> rows =
        testing::Texts(this->DB(),
                       "SELECT statement_date || ' ' || CAST(starting_balance_cents AS TEXT) || ' ' || "
                       "CAST(statement_ending_balance_cents AS TEXT) || ' ' || "
                       "CASE WHEN completed_at IS NULL THEN 'open' ELSE 'done' END "
                       "FROM reconciliations WHERE account_id = '" +
                           account + "' ORDER BY statement_date");
    // After a finish, March still opens from 0 as it did before January
    // closed; the refused write changed nothing.
    const std::vector<std::string> want =
        finished ? std::vector<std::string>{"2016-01-31 0 -1000 done", "2016-03-31 0 -500 open"}
                 : std::vector<std::string>{"2016-01-31 0 -500 open", "2016-03-31 0 -500 open"};
    EXPECT_EQ(rows, want);
    this->expectBookHolds();
  }
}

// An envelope being deleted takes no money: a move out of Income into it,
// racing the delete, finds it gone and moves nothing.
TYPED_TEST(LedgerRaceTest, AMoveOutOfIncomeFindsADeletedEnvelopeGone) {
  this->create(0, 5000);  // money in Income
  auto made = this->call("POST", "/api/envelopes", json::object{{"name", "Race target"}}, 201);
  const std::string envelope(made.at("id").as_string());
  const std::string income = this->book_.Income.String();
  const std::string incomeBefore =
      this->text("SELECT CAST(SUM(amount_cents) AS TEXT) FROM transaction_envelope_allocations WHERE envelope_id = '" +
                 income + "'");

  Reply lost = this->race(
      "envelope delete: checked",
      [&] { this->call("DELETE", "/api/envelopes/" + envelope + "?version=1", nullptr, 204); },
      [&] {
        return this->send("POST", "/api/envelopes/" + envelope + "/stuff-from-income",
                          json::object{{"amountCents", 1200}});
      });

  EXPECT_EQ(lost.status, 404) << lost.body;
  EXPECT_NE(lost.body.find("envelope not found"), std::string::npos) << lost.body;
  EXPECT_EQ(this->text("SELECT CAST(COUNT(*) AS TEXT) FROM envelopes WHERE id = '" + envelope + "'"), "0");
  EXPECT_EQ(this->text("SELECT CAST(SUM(amount_cents) AS TEXT) FROM transaction_envelope_allocations "
                       "WHERE envelope_id = '" +
                       income + "'"),
            incomeBefore);
  this->expectBookHolds();
}

// A write naming an envelope being deleted waits for the delete and then
// finds it gone: it answers its refusal (404, or 400 for an import whose row
// lost its envelope) and writes nothing, and no row names the deleted envelope.
TYPED_TEST(LedgerRaceTest, WritesNamingADeletedEnvelopeFindItGone) {
  const std::string income = this->book_.Income.String();
  const std::string paid = this->create(0, -700);
  this->create(0, 5000);  // money in Income
  const std::string splitsBefore = this->splitsOf(paid);
  struct Case {
    const char* name;
    std::function<Reply(const std::string& envelope)> write;
    int want = 404;
    const char* refusal = "envelope not found";
    bool staged = false;  // an import is staged on the envelope first
  };
  auto* t = this;
  const std::vector<Case> cases = {
      {"a transfer into it",
       [=](const std::string& envelope) {
         return t->send(
             "POST", "/api/envelope-transfers",
             json::object{
                 {"fromEnvelopeId", income}, {"toEnvelopeId", envelope}, {"amountCents", 300}, {"date", "2015-05-06"}});
       }},
      {"transactions assigned to it",
       [=](const std::string& envelope) {
         return t->send("POST", "/api/transactions/assign-envelope",
                        json::object{{"transactionIds", json::array{json::string(paid)}}, {"envelopeId", envelope}});
       }},
      {"splits assigned to it",
       [=](const std::string& envelope) {
         return t->send("POST", "/api/transactions/allocations/assign-envelope",
                        json::object{{"allocationIds", t->splitIDs(paid)}, {"envelopeId", envelope}});
       }},
      {"a budget line on it",
       [=](const std::string& envelope) {
         return t->send("POST", "/api/budget-line-items",
                        json::object{{"envelopeId", envelope},
                                     {"name", "Race"},
                                     {"amountCents", -100},
                                     {"periodValue", 1},
                                     {"periodUnit", "month"},
                                     {"startDate", "2015-05-01"}});
       }},
      {"an import whose row it is the envelope of",
       [=](const std::string&) { return t->send("POST", "/api/imports/" + t->staged_ + "/commit"); }, 400,
       "every non-transfer row must have an envelope", true},
      {"a split of a transaction",
       [=](const std::string& envelope) {
         return t->send(
             "PUT", "/api/transactions/" + paid + "/envelope-splits",
             json::object{{"envelopes", json::array{json::object{{"envelopeId", envelope}, {"amountCents", -700}}}}});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = this->call("POST", "/api/envelopes", json::object{{"name", c.name}}, 201);
    const std::string envelope(made.at("id").as_string());
    if (c.staged) this->stage(envelope);

    Reply lost = this->race(
        "envelope delete: checked",
        [&] { this->call("DELETE", "/api/envelopes/" + envelope + "?version=1", nullptr, 204); },
        [&] { return c.write(envelope); });

    EXPECT_EQ(lost.status, c.want) << lost.body;
    EXPECT_NE(lost.body.find(c.refusal), std::string::npos) << lost.body;
    EXPECT_EQ(this->text("SELECT CAST((SELECT COUNT(*) FROM envelope_transfers WHERE to_envelope_id = '" + envelope +
                         "') + (SELECT COUNT(*) FROM budget_line_items WHERE envelope_id = '" + envelope +
                         "') + (SELECT COUNT(*) FROM envelopes WHERE id = '" + envelope + "') AS TEXT)"),
              "0");
    EXPECT_EQ(this->splitsOf(paid), splitsBefore);
    if (c.staged) {
      EXPECT_EQ(this->text("SELECT status FROM import_batches WHERE id = '" + this->staged_ + "'"), "pending_review");
    }
    this->expectBookHolds();
  }
}

// An account being deleted gains no transaction in an envelope of the
// user's: an edit that puts one of its transactions into an envelope, or a
// new transaction in it, racing the delete, finds the account's rows (or the
// account) gone and writes nothing, and nothing enveloped goes with the account.
TYPED_TEST(LedgerRaceTest, ADeletedAccountTakesNoEnvelopedTransactionAlong) {
  auto made = this->call("POST", "/api/envelopes", json::object{{"name", "Race split"}}, 201);
  const json::array split{json::object{{"envelopeId", made.at("id")}, {"amountCents", -1000}}};
  struct Case {
    const char* name;
    // The racing write, given the account and its one transaction.
    std::function<Reply(const std::string& account, const std::string& transaction)> write;
    const char* refusal;
  };
  auto* t = this;
  const std::vector<Case> cases = {
      {"an edit into an envelope",
       [=](const std::string&, const std::string& transaction) {
         return t->send("PUT", "/api/transactions/" + transaction,
                        json::object{{"date", "2015-05-05"},
                                     {"payee", "Race"},
                                     {"amountCents", -1000},
                                     {"status", "pending"},
                                     {"envelopeAllocations", split},
                                     {"version", 1}});
       },
       "transaction not found"},
      {"a new transaction in an envelope",
       [=](const std::string& account, const std::string&) {
         return t->send("POST", "/api/accounts/" + account + "/transactions",
                        json::object{{"date", "2015-05-06"},
                                     {"payee", "Race"},
                                     {"amountCents", -1000},
                                     {"status", "pending"},
                                     {"envelopeAllocations", split}});
       },
       "account not found"},
      {"its split assigned to an envelope",
       [=](const std::string&, const std::string& transaction) {
         return t->send("POST", "/api/transactions/allocations/assign-envelope",
                        json::object{{"allocationIds", t->splitIDs(transaction)}, {"envelopeId", made.at("id")}});
       },
       "allocation not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto account = this->call("POST", "/api/accounts", json::object{{"name", c.name}, {"type", "checking"}}, 201);
    const std::string id(account.at("id").as_string());
    auto row = this->call("POST", "/api/accounts/" + id + "/transactions",
                          json::object{{"date", "2015-05-05"},
                                       {"payee", "Race"},
                                       {"amountCents", -1000},
                                       {"status", "pending"},
                                       {"envelopeAllocations", json::array{}}},
                          201);
    const std::string transaction(row.at("id").as_string());

    Reply lost = this->race(
        "account delete: checked",
        [&] { this->call("DELETE", "/api/accounts/" + id + "?version=1", nullptr, 204); },
        [&] { return c.write(id, transaction); });

    EXPECT_EQ(lost.status, 404) << lost.body;
    EXPECT_NE(lost.body.find(c.refusal), std::string::npos) << lost.body;
    EXPECT_EQ(this->text("SELECT CAST(COUNT(*) AS TEXT) FROM transactions WHERE account_id = '" + id + "'"), "0");
    this->expectBookHolds();
  }
}

}  // namespace
}  // namespace zorv::ledger
