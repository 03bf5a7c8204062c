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

  void expectBookHolds() {
    const auto found = CheckBooks(this->DB(), this->ctx_);
    EXPECT_TRUE(found.empty()) << Describe(found);
  }

  GeneratedBook book_;
  std::optional<TestServer> srv_;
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

// An account being deleted gains no split into an envelope of the user's:
// an edit that puts one of its transactions into an envelope, racing the
// delete, finds the account's rows gone, and nothing enveloped goes with the
// account.
TYPED_TEST(LedgerRaceTest, ADeletedAccountTakesNoEnvelopedTransactionAlong) {
  auto made = this->call("POST", "/api/envelopes", json::object{{"name", "Race split"}}, 201);
  auto account = this->call("POST", "/api/accounts", json::object{{"name", "Going"}, {"type", "checking"}}, 201);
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
      "account delete: checked", [&] { this->call("DELETE", "/api/accounts/" + id + "?version=1", nullptr, 204); },
      [&] {
        return this->send("PUT", "/api/transactions/" + transaction,
                          json::object{{"date", "2015-05-05"},
                                       {"payee", "Race"},
                                       {"amountCents", -1000},
                                       {"status", "pending"},
                                       {"envelopeAllocations", json::array{json::object{{"envelopeId", made.at("id")},
                                                                                        {"amountCents", -1000}}}},
                                       {"version", 1}});
      });

  EXPECT_EQ(lost.status, 404) << lost.body;
  EXPECT_NE(lost.body.find("transaction not found"), std::string::npos) << lost.body;
  this->expectBookHolds();
}

}  // namespace
}  // namespace zorv::ledger
