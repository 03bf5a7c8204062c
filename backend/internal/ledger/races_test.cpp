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
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/api/run.hpp"
#include "db/testing/dbtest.hpp"
#include "internal/ledger/api_check_testing.hpp"
#include "internal/ledger/check.hpp"
#include "internal/ledger/generate.hpp"
#include "internal/platform/core/pause.hpp"
#include "internal/platform/core/wait_testing.hpp"
#include "internal/simplefin/mockbank_testing.hpp"

namespace zorv::ledger {
namespace {

namespace json = boost::json;
using api::testing::TestConfig;
using api::testing::TestServer;
using platform::Timestamp;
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
  // the writer's turn, or on either engine for a turn the server keeps
  // itself (`waits` counts those); on PostgreSQL its session waits for a
  // row lock.
  bool blocked(const std::atomic<int>& waits) {
    if (waits.load() > 0) return true;
    if constexpr (E::kEngine == db::Engine::SQLite) {
      return false;
    } else {
      return text(
                 "SELECT CAST(COUNT(*) AS TEXT) FROM pg_stat_activity "
                 "WHERE datname = current_database() AND wait_event_type = 'Lock'") != "0";
    }
  }

  // Runs `change` while `other` races it: when `change` reaches `point`,
  // `other` starts on a thread of its own, and `change` goes on once `other`
  // is done or blocked (`waitPoint`: a point where the server makes a write
  // wait for its turn). `other`'s answer comes back when both are over.
  Reply race(const std::string& point, const std::function<void()>& change, std::function<Reply()> other,
             const std::string& waitPoint = {}) {
    std::future<Reply> racing;
    // The racing write may pass the same point once its turn comes, before
    // `change` has had its answer: only the first to reach it starts the race.
    std::atomic<int> reached = 0;
    {
      platform::PauseAt pause(point, [&] {
        if (++reached > 1) return;
        auto waits = std::make_shared<std::atomic<int>>(0);
        std::optional<platform::PauseAt> watch, turn;
        if constexpr (E::kEngine == db::Engine::SQLite) {
          watch.emplace("sqlite: writer waits", [waits] { ++*waits; });
        }
        if (!waitPoint.empty()) turn.emplace(waitPoint, [waits] { ++*waits; });
        racing = std::async(std::launch::async, other);
        const bool met = platform::testing::WaitUntil(
            [&] { return racing.wait_for(std::chrono::seconds(0)) == std::future_status::ready || blocked(*waits); });
        EXPECT_TRUE(met) << "the racing write neither ended nor waited";
      });
      change();
    }
    EXPECT_GE(reached.load(), 1) << point << " was never reached";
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

  // A new account of the book; its id.
  std::string account(const std::string& name) {
    auto made = call("POST", "/api/accounts", json::object{{"name", name}, {"type", "checking"}}, 201);
    return std::string(made.at("id").as_string());
  }
  // Starts a reconciliation of the account from `starting` to `ending`; its id.
  std::string reconcile(const std::string& account, const std::string& date, int64_t ending, int64_t starting = 0) {
    auto started = call("POST", "/api/accounts/" + account + "/reconciliations",
                        json::object{{"statementDate", date},
                                     {"startingBalanceCents", starting},
                                     {"statementEndingBalanceCents", ending}},
                        201);
    return std::string(started.at("reconciliation").at("id").as_string());
  }
  // Finishes the reconciliation with these transactions.
  void finish(const std::string& rec, const std::vector<std::string>& ids) {
    json::array listed;
    for (const auto& id : ids) listed.push_back(json::string(id));
    call("POST", "/api/reconciliations/" + rec + "/finish", json::object{{"transactionIds", listed}}, 200);
  }
  // A transaction's "status amount reconciliation" as stored.
  std::string row(const std::string& id) {
    return text("SELECT status || ' ' || CAST(amount_cents AS TEXT) || ' ' || "
                "COALESCE(CAST(reconciliation_id AS TEXT), '-') FROM transactions WHERE id = '" +
                id + "'");
  }

  // Restarts the server as one that synchronises with `bank` (on a clock of
  // the test's), connects it, links its account "A1" to `account` and
  // records what the bank reports.
  void connectBank(simplefin::testing::MockBank& bank, const std::string& account) {
    // Only an administrator changes the book's bank connection.
    ASSERT_EQ(testing::Texts(this->DB(), "UPDATE users SET role = 'admin' WHERE id = '" + book_.User.String() +
                                             "' RETURNING CAST(id AS TEXT)")
                  .size(),
              1u);
    srv_.reset();
    config::Config cfg = TestConfig(*this->tdb_);
    cfg.SimplefinAllowPrivate = true;
    cfg.Hardening.AppSecretKey = "race-key";
    api::RunOptions opts;
    opts.build.clock = [this] { return Timestamp{now_.load()}; };
    srv_.emplace(TestServer::Start(cfg, opts));
    srv_->SignInAs({book_.User, book_.Book});
    call("POST", "/api/simplefin/connect", json::object{{"setupToken", bank.SetupToken()}, {"confirmReplace", false}},
         200);
    std::string reported;
    const json::value list = call("GET", "/api/simplefin/accounts", nullptr, 200);
    for (const auto& a : list.as_array()) {
      if (a.at("sfinId") == "A1") reported = std::string(a.at("id").as_string());
    }
    ASSERT_FALSE(reported.empty());
    call("PUT", "/api/simplefin/accounts/" + reported + "/link", json::object{{"accountId", account}}, 200);
    Reply first = sync();
    EXPECT_EQ(first.status, 200) << first.body;
  }
  // A sync run to its end, the clock first past the spacing of runs; the job.
  Reply sync() {
    now_ += 61'000'000;
    Reply started = send("POST", "/api/simplefin/sync");
    if (started.status != 202) return started;
    const std::string job(json::parse(started.body).at("jobId").as_string());
    Reply ended;
    EXPECT_TRUE(platform::testing::WaitUntil([&] {
      ended = send("GET", "/api/jobs/" + job);
      return ended.status != 200 || json::parse(ended.body).at("status") != "running";
    }));
    return ended;
  }
  // The book's undecided review items.
  json::array reviewItems() {
    return call("GET", "/api/simplefin/review", nullptr, 200).at("items").as_array();
  }

  GeneratedBook book_;
  std::optional<TestServer> srv_;
  std::string staged_;
  std::atomic<int64_t> now_{Timestamp::ParseRFC3339("2024-06-15T12:00:00Z")->micros};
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

// An account's initial balance that a finish marks can no longer be cleared
// or replaced: the write racing the finish reads the row once it is marked
// and refuses, and a setting that was to delete another reconciliation first
// leaves that one in place.
TYPED_TEST(LedgerRaceTest, AFinishedReconciliationKeepsTheInitialBalanceItMarked) {
  const char* kReconciled =
      "this account's initial balance is part of a completed reconciliation; delete that reconciliation first";
  struct Case {
    const char* name;
    // The racing write, given the account and another reconciliation of it in progress.
    std::function<Reply(const std::string& account, const std::string& other)> write;
  };
  auto* t = this;
  const std::vector<Case> cases = {
      {"cleared",
       [t](const std::string& account, const std::string&) {
         return t->send("DELETE", "/api/accounts/" + account + "/initial-balance");
       }},
      {"replaced",
       [t](const std::string& account, const std::string&) {
         return t->send("POST", "/api/accounts/" + account + "/initial-balance",
                        json::object{{"date", "2016-01-01"}, {"amountCents", 20000}});
       }},
      {"replaced after deleting another reconciliation",
       [t](const std::string& account, const std::string& other) {
         return t->send(
             "POST", "/api/accounts/" + account + "/initial-balance",
             json::object{{"date", "2016-01-01"}, {"amountCents", 20000}, {"deleteReconciliationId", other}});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string account = this->account(c.name);
    auto set = this->call("POST", "/api/accounts/" + account + "/initial-balance",
                          json::object{{"date", "2016-01-01"}, {"amountCents", 10000}}, 201);
    const std::string initial(set.at("id").as_string());
    const std::string january = this->reconcile(account, "2016-01-31", 10000);
    const std::string march = this->reconcile(account, "2016-03-31", 10000);

    Reply lost = this->race(
        "reconciliation finish: checked", [&] { this->finish(january, {initial}); },
        [&] { return c.write(account, march); });

    EXPECT_EQ(lost.status, 409) << lost.body;
    EXPECT_NE(lost.body.find(kReconciled), std::string::npos) << lost.body;
    EXPECT_EQ(this->row(initial), "reconciled 10000 " + january);
    EXPECT_EQ(this->text("SELECT CAST(initial_balance_transaction_id AS TEXT) FROM accounts WHERE id = '" + account +
                         "'"),
              initial);
    EXPECT_EQ(this->text("SELECT CAST(COUNT(*) AS TEXT) FROM reconciliations WHERE id = '" + march + "'"), "1");
    const auto finished = CheckFinished(this->DB(), this->ctx_, january);
    EXPECT_TRUE(finished.empty()) << Describe(finished);
    this->expectBookHolds();
  }
}

// A transfer reads its legs once an edit of one of them is written: the leg
// whose amount the edit changed no longer matches the other, and the link
// is refused with that rule's words.
TYPED_TEST(LedgerRaceTest, ATransferReadsItsLegsAfterAnEditOfOne) {
  const std::string out = this->create(0, -2500), in = this->create(1, 2500);
  Reply lost = this->race(
      "transaction update: checked",
      [&] {
        this->call("PUT", "/api/transactions/" + out,
                   json::object{{"date", "2015-05-05"},
                                {"payee", "Race"},
                                {"amountCents", -2600},
                                {"status", "pending"},
                                {"envelopeAllocations", json::array{}},
                                {"version", 1}},
                   200);
      },
      [&] {
        return this->send("POST", "/api/transactions/transfer",
                          json::object{{"transactionIds", json::array{json::string(out), json::string(in)}}});
      });

  EXPECT_EQ(lost.status, 400) << lost.body;
  EXPECT_NE(lost.body.find("a transfer's two transactions must have exact opposite amounts"), std::string::npos)
      << lost.body;
  EXPECT_EQ(this->text("SELECT CAST(COUNT(*) AS TEXT) FROM transactions WHERE transfer_group_id IS NOT NULL AND id IN "
                       "('" + out + "', '" + in + "')"),
            "0");
  this->expectBookHolds();
}

// A transfer that waits for a leg while an edit gives that leg splits of its
// own replaces them: once the transfer holds the leg, it reads the splits
// the edit wrote, and the leg ends with one split of its whole amount.
TYPED_TEST(LedgerRaceTest, ATransferReplacesTheSplitsAnEditOfALegWroteMeanwhile) {
  const std::string out = this->create(0, -2500), in = this->create(1, 2500);
  std::vector<std::string> envelopes;
  for (const char* name : {"Race splits", "Race rest"}) {
    envelopes.emplace_back(
        this->call("POST", "/api/envelopes", json::object{{"name", name}}, 201).at("id").as_string());
  }
  Reply paired = this->race(
      "transaction update: checked",
      [&] {
        this->call("PUT", "/api/transactions/" + out,
                   json::object{{"date", "2015-05-05"},
                                {"payee", "Race"},
                                {"amountCents", -2500},
                                {"status", "pending"},
                                {"envelopeAllocations",
                                 json::array{json::object{{"envelopeId", envelopes[0]}, {"amountCents", -1500}},
                                             json::object{{"envelopeId", envelopes[1]}, {"amountCents", -1000}}}},
                                {"version", 1}},
                   200);
      },
      [&] {
        return this->send("POST", "/api/transactions/transfer",
                          json::object{{"transactionIds", json::array{json::string(out), json::string(in)}}});
      });

  EXPECT_EQ(paired.status, 200) << paired.body;
  for (const auto& [leg, amount] : {std::pair{out, "-2500"}, std::pair{in, "2500"}}) {
    EXPECT_EQ(this->text("SELECT CAST(COUNT(*) AS TEXT) || ' ' || CAST(SUM(amount_cents) AS TEXT) || ' ' || "
                         "CAST(COUNT(envelope_id) AS TEXT) FROM transaction_envelope_allocations "
                         "WHERE transaction_id = '" +
                         leg + "'"),
              std::string("1 ") + amount + " 0")
        << leg;
  }
  this->expectBookHolds();
}

// Two auto-fill applies of one book at once make the plan's fills once: the
// second plans when the first is done, from what it left outstanding.
TYPED_TEST(LedgerRaceTest, TwoAutoFillAppliesMakeEachFillOnce) {
  this->create(0, 1'000'000);  // money in Income
  auto made = this->call("POST", "/api/envelopes", json::object{{"name", "Race fills"}}, 201);
  const std::string envelope(made.at("id").as_string());
  this->call("POST", "/api/budget-line-items",
             json::object{{"envelopeId", envelope},
                          {"name", "Race"},
                          {"amountCents", -100},
                          {"periodValue", 1},
                          {"periodUnit", "month"},
                          {"startDate", "2020-01-01"}},
             201);
  const json::value plan = this->call("POST", "/api/budget-line-items/auto-fill/preview", nullptr, 200);
  const size_t fills = plan.at("entries").as_array().size();
  ASSERT_GT(fills, 12u);
  // The book's earlier moves from Income: their number and sum.
  const std::string fromIncome =
      "SELECT CAST(COUNT(*) AS TEXT) || ' ' || CAST(COALESCE(SUM(amount_cents), 0) AS TEXT) "
      "FROM envelope_transfers WHERE from_envelope_id = '" +
      this->book_.Income.String() + "'";
  std::istringstream earlier(this->text(fromIncome));
  int64_t count = 0, sum = 0;
  earlier >> count >> sum;
  auto apply = [this] { return this->send("POST", "/api/budget-line-items/auto-fill/apply"); };

  Reply second = this->race(
      "auto-fill apply: planned",
      [&] {
        const json::value first = this->call("POST", "/api/budget-line-items/auto-fill/apply", nullptr, 200);
        EXPECT_EQ(first.at("entries").as_array().size(), fills);
      },
      apply, "auto-fill apply: waits for the book");

  EXPECT_EQ(second.status, 200) << second.body;
  EXPECT_TRUE(json::parse(second.body).at("entries").is_null()) << second.body;
  EXPECT_EQ(this->text(fromIncome), std::to_string(count + static_cast<int64_t>(fills)) + " " +
                                        std::to_string(sum + plan.at("totalAmountCents").as_int64()));
  EXPECT_TRUE(this->call("POST", "/api/budget-line-items/auto-fill/preview", nullptr, 200).at("entries").is_null());
  this->expectBookHolds();
}

// A bank row that a finish marks is not rewritten by the bank: a sync run
// racing the finish asks about the bank's change instead, and the row keeps
// the amount it was reconciled at. A member's acceptance of that change,
// racing a finish of the row in another reconciliation, takes the row out
// of that one as it would after it, and never leaves it reconciled with
// the bank's amount.
TYPED_TEST(LedgerRaceTest, AFinishedReconciliationKeepsTheBankRowsItMarked) {
  using simplefin::testing::MockBank;
  const int64_t day = this->now_.load() / 1'000'000 - 2 * 86400;
  auto reports = [&](const std::string& amount) {
    json::object txn{{"id", "B1"},          {"posted", day},      {"amount", amount}, {"description", "HARDWARE"},
                     {"payee", "HARDWARE"}, {"memo", ""},         {"pending", false}, {"transacted_at", 0}};
    json::object acct{{"org", {{"domain", "bank.example"}, {"name", "Example Bank"}}},
                      {"id", "A1"},
                      {"name", "Checking"},
                      {"currency", "USD"},
                      {"balance", "-42.00"},
                      {"available-balance", ""},
                      {"balance-date", day},
                      {"transactions", json::array{txn}}};
    return json::serialize(json::object{{"errors", json::array{}}, {"accounts", json::array{acct}}});
  };
  MockBank bank;
  bank.SetAccounts(reports("-42.00"));
  const std::string account = this->account("Bank race");
  this->connectBank(bank, account);
  const json::array recorded =
      this->call("GET", "/api/accounts/" + account + "/transactions", nullptr, 200).as_array();
  ASSERT_EQ(recorded.size(), 1u);
  const std::string paid(recorded[0].at("id").as_string());
  const std::string date(recorded[0].at("date").as_string());
  ASSERT_EQ(this->row(paid), "cleared -4200 -");

  {
    SCOPED_TRACE("a sync run");
    const std::string rec = this->reconcile(account, date, -4200);
    bank.SetAccounts(reports("-43.00"));
    Reply run = this->race(
        "reconciliation finish: checked", [&] { this->finish(rec, {paid}); }, [&] { return this->sync(); });
    ASSERT_EQ(run.status, 200) << run.body;
    EXPECT_EQ(json::parse(run.body).at("status"), "completed") << run.body;
    EXPECT_EQ(this->row(paid), "reconciled -4200 " + rec);
    const json::array items = this->reviewItems();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].at("kind"), "reconciled_diff");
    this->expectBookHolds();
    // The reconciliation goes again; the question about the bank's change stays.
    this->call("DELETE", "/api/reconciliations/" + rec, nullptr, 204);
  }
  {
    SCOPED_TRACE("an accepted change");
    const json::array items = this->reviewItems();
    ASSERT_EQ(items.size(), 1u);
    const std::string item(items[0].at("id").as_string());
    const std::string rec = this->reconcile(account, date, -4200);
    Reply accepted = this->race(
        "reconciliation finish: checked", [&] { this->finish(rec, {paid}); },
        [&] {
          return this->send("POST", "/api/simplefin/review/" + item + "/decide",
                            json::object{{"decision", "accepted"}});
        });
    EXPECT_EQ(accepted.status, 200) << accepted.body;
    EXPECT_EQ(this->row(paid), "cleared -4300 -");
    EXPECT_EQ(this->text("SELECT CAST(COUNT(*) AS TEXT) FROM reconciliations WHERE id = '" + rec +
                         "' AND completed_at IS NOT NULL"),
              "1");
    EXPECT_TRUE(this->reviewItems().empty());
    this->expectBookHolds();
  }
  {
    SCOPED_TRACE("an accepted change to a row a finish lists though reconciled");
    // The row reconciled in the next statement, then changed by the bank.
    const std::string next = this->reconcile(account, "2024-06-14", -8500, -4200);
    this->finish(next, {paid});
    bank.SetAccounts(reports("-44.00"));
    ASSERT_EQ(this->sync().status, 200);
    const json::array items = this->reviewItems();
    ASSERT_EQ(items.size(), 1u);
    const std::string item(items[0].at("id").as_string());
    // A finish that lists it counts it as nothing, and marks nothing it did not count.
    const std::string last = this->reconcile(account, "2024-06-15", -8500, -8500);
    Reply accepted = this->race(
        "reconciliation finish: checked", [&] { this->finish(last, {paid}); },
        [&] {
          return this->send("POST", "/api/simplefin/review/" + item + "/decide",
                            json::object{{"decision", "accepted"}});
        });
    EXPECT_EQ(accepted.status, 200) << accepted.body;
    EXPECT_EQ(this->row(paid), "cleared -4400 -");
    const auto finished = CheckFinished(this->DB(), this->ctx_, last);
    EXPECT_TRUE(finished.empty()) << Describe(finished);
    this->expectBookHolds();
  }
}

}  // namespace
}  // namespace zorv::ledger
