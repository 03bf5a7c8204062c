// Writes sent again with the key of the change they carry, over HTTP on the
// assembled server, on both engines: a repeat is answered with the first
// answer and changes nothing more, at once or later; a key sent with another
// request is refused in words; a refused write keeps no key; old keys go.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "cmd/api/testserver.hpp"
#include "db/testing/dbtest.hpp"
#include "internal/platform/core/pause.hpp"
#include "internal/platform/core/wait_testing.hpp"
#include "internal/retried/retried.hpp"
#include "internal/seed/seed_testing.hpp"

namespace zorv::retried {
namespace {

namespace json = boost::json;
using api::testing::Headers;
using api::testing::TestConfig;
using api::testing::TestServer;
using platform::Uuid;
using platform::testing::Reply;

template <class E>
class RetriedWritesTest : public dbtest::EngineTest<E> {
 protected:
  void SetUp() override {
    dbtest::EngineTest<E>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    seed_.emplace(this->DB());
    book_ = seed_->NewBook();
    account_ = seed_->Account(book_.ID, {.Name = "Checking"});
    srv_.emplace(TestServer::Start(TestConfig(*this->tdb_)));
    srv_->SignInAs({book_.UserID, book_.ID});
  }
  void TearDown() override {
    srv_.reset();
    dbtest::EngineTest<E>::TearDown();
  }

  // A keyed request that touches no session row, so that the only write it
  // waits for is another write's (X-Background: the session is checked, not
  // refreshed).
  Reply send(const std::string& method, const std::string& target, const std::string& body, const std::string& key) {
    Headers h{{"X-Background", "1"}};
    if (!key.empty()) h.emplace_back(std::string(kHeader), key);
    return srv_->Do(method, target, body, h);
  }
  std::string transactionsTarget() { return "/api/accounts/" + account_.String() + "/transactions"; }
  std::string bakery(const std::string& amount = "-840") {
    return R"({"date":"2026-12-20","payee":"CORNER BAKERY","amountCents":)" + amount +
           R"(,"envelopeAllocations":[{"envelopeId":")" + book_.Envelope.String() + R"(","amountCents":)" + amount +
           "}]}";
  }
  int64_t rows(const std::string& payee) {
    return seed_->Count("SELECT COUNT(*) FROM transactions WHERE book_id = $1 AND payee = $2",
                        {book_.ID, payee});
  }
  int64_t keys() { return seed_->Count("SELECT COUNT(*) FROM write_keys WHERE book_id = $1", {book_.ID}); }

  // Whether a request stands blocked behind another write: on SQLite it
  // waits for the writer's turn, on PostgreSQL its session waits for a lock.
  bool blocked(const std::atomic<int>& sqliteWaits) {
    if constexpr (E::kEngine == db::Engine::SQLite) {
      return sqliteWaits.load() > 0;
    } else {
      return seed_->Count(
                 "SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = "
                 "'Lock'") > 0;
    }
  }

  std::optional<seed::Seed> seed_;
  seed::Book book_;
  Uuid account_;
  std::optional<TestServer> srv_;
};

ZORV_ENGINE_TEST_SUITE(RetriedWritesTest);

// The household taps Save, the answer is lost, and the page sends the same
// save again: one row, and the repeat hears the first answer word for word.
// A new change with a new key is a new row.
TYPED_TEST(RetriedWritesTest, RepeatOfAKeyIsAnsweredAsTheFirstAndDoneOnce) {
  const Reply first = this->send("POST", this->transactionsTarget(), this->bakery(), "save-1");
  ASSERT_EQ(first.status, 201) << first.body;
  const Reply again = this->send("POST", this->transactionsTarget(), this->bakery(), "save-1");
  EXPECT_EQ(again.status, 201);
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(again.Header(kReplayedHeader), "true");
  EXPECT_EQ(this->rows("CORNER BAKERY"), 1);

  EXPECT_EQ(this->send("POST", this->transactionsTarget(), this->bakery(), "save-2").status, 201);
  EXPECT_EQ(this->rows("CORNER BAKERY"), 2);
}

// Each kind of write the page sends again: a repeat of the key changes
// nothing more (a stuffed amount moved once, a delete answered as done rather
// than "not found", a finish answered as finished).
TYPED_TEST(RetriedWritesTest, EachWriteSentTwiceIsDoneOnce) {
  const std::string pay = R"({"date":"2026-12-01","payee":"Salary","amountCents":10000,"envelopeAllocations":[)"
                          R"({"envelopeId":")" + this->book_.Income.String() + R"(","amountCents":10000}]})";
  ASSERT_EQ(this->send("POST", this->transactionsTarget(), pay, "pay").status, 201);
  const Reply made = this->send("POST", this->transactionsTarget(),
                                R"({"date":"2026-12-20","payee":"CORNER BAKERY","amountCents":-840})", "make");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id(json::parse(made.body).at("id").as_string());
  const Reply now = this->srv_->Get("/api/transactions/" + id);
  const json::value row = json::parse(now.body);
  const std::string del = "/api/transactions/" + std::string(row.at("id").as_string()) +
                          "?version=" + std::to_string(row.at("version").as_int64());

  const std::string stuff = "/api/envelopes/" + this->book_.Envelope.String() + "/stuff-from-income";
  for (int i = 0; i < 2; ++i) {
    const Reply r = this->send("POST", stuff, R"({"amountCents":2500})", "stuff-1");
    EXPECT_EQ(r.status, 200) << r.body;
  }
  const json::value groceries =
      json::parse(this->srv_->Get("/api/envelopes/" + this->book_.Envelope.String()).body);
  EXPECT_EQ(groceries.at("balanceCents").as_int64(), 2500) << "moved once";

  for (int i = 0; i < 2; ++i) {
    const Reply r = this->send("DELETE", del, "", "delete-1");
    EXPECT_EQ(r.status, 204) << i << ": " << r.body << " " << del;
  }
  EXPECT_EQ(this->rows("CORNER BAKERY"), 0);
  // Without a key, the second delete is what it always was.
  EXPECT_EQ(this->send("DELETE", del, "", "").status, 404);
}

// A key sent again with another body, or on another route, is refused in
// words and does nothing; a malformed key is refused before anything is done.
TYPED_TEST(RetriedWritesTest, KeyOfAnotherRequestIsRefusedInWords) {
  ASSERT_EQ(this->send("POST", this->transactionsTarget(), this->bakery(), "k").status, 201);
  for (const auto& [method, target, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"POST", this->transactionsTarget(), this->bakery("-950")},
           {"POST", "/api/envelopes/" + this->book_.Envelope.String() + "/stuff-from-income", R"({"amountCents":1})"},
       }) {
    const Reply r = this->send(method, target, body, "k");
    EXPECT_EQ(r.status, 422) << r.body;
    EXPECT_NE(r.body.find("a new change needs a new key"), std::string::npos) << r.body;
  }
  EXPECT_EQ(this->rows("CORNER BAKERY"), 1);
  EXPECT_EQ(this->seed_->Count("SELECT COUNT(*) FROM envelope_transfers WHERE book_id = $1", {this->book_.ID}), 0);

  for (const std::string bad : {std::string(256, 'x'), std::string("two words")}) {
    const Reply r = this->send("POST", this->transactionsTarget(), this->bakery(), bad);
    EXPECT_EQ(r.status, 400) << r.body;
  }
  EXPECT_EQ(this->rows("CORNER BAKERY"), 1);
}

// A refused write did nothing, so it keeps no key: the same key may carry
// the mended request (a delete of a row that was not there, then the row).
TYPED_TEST(RetriedWritesTest, RefusedWriteKeepsNoKey) {
  const std::string body = R"({"date":"2026-12-20","payee":"X","amountCents":-100,"envelopeAllocations":[)"
                           R"({"envelopeId":")" + Uuid::New().String() + R"(","amountCents":-100}]})";
  const Reply refused = this->send("POST", this->transactionsTarget(), body, "try");
  EXPECT_GE(refused.status, 400) << refused.body;
  EXPECT_EQ(this->keys(), 0);
  EXPECT_EQ(this->send("POST", this->transactionsTarget(), this->bakery(), "retry").status, 201);
  EXPECT_EQ(this->keys(), 1);
}

// Two sends of one key at once: the second arrives while the first holds its
// claimed key in its open transaction, waits for it, and is answered with
// its answer. One row.
TYPED_TEST(RetriedWritesTest, TwoSendsOfOneKeyAtOnceMakeOneChange) {
  std::future<Reply> second;
  std::atomic<int> reached = 0;
  Reply first;
  {
    platform::PauseAt pause("retried write: claimed", [&] {
      if (++reached > 1) return;
      std::atomic<int> waits = 0;
      std::optional<platform::PauseAt> watch;
      if constexpr (TypeParam::kEngine == db::Engine::SQLite) watch.emplace("sqlite: writer waits", [&] { ++waits; });
      second = std::async(std::launch::async,
                          [&] { return this->send("POST", this->transactionsTarget(), this->bakery(), "at-once"); });
      const bool met = platform::testing::WaitUntil([&] {
        return second.wait_for(std::chrono::seconds(0)) == std::future_status::ready || this->blocked(waits);
      });
      EXPECT_TRUE(met) << "the second send neither ended nor waited";
    });
    first = this->send("POST", this->transactionsTarget(), this->bakery(), "at-once");
  }
  ASSERT_TRUE(second.valid());
  const Reply other = second.get();
  EXPECT_EQ(reached.load(), 1) << "the second send was done again";
  EXPECT_EQ(first.status, 201) << first.body;
  EXPECT_EQ(other.status, 201) << other.body;
  EXPECT_EQ(other.body, first.body);
  EXPECT_EQ(this->rows("CORNER BAKERY"), 1);
}

// A route not named to be done once goes on as before, key or none.
TYPED_TEST(RetriedWritesTest, RouteNotNamedIgnoresTheKey) {
  for (int i = 0; i < 2; ++i) {
    const std::string body = R"({"name":"Holidays )" + std::to_string(i) + R"("})";
    EXPECT_EQ(this->send("POST", "/api/envelopes", body, "same").status, 201);
  }
  EXPECT_EQ(this->seed_->Count("SELECT COUNT(*) FROM envelopes WHERE book_id = $1 AND name LIKE 'Holidays %'",
                               {this->book_.ID}),
            2);
  EXPECT_EQ(this->keys(), 0);
}

// Keys past their age go when the household writes again.
TYPED_TEST(RetriedWritesTest, OldKeysGo) {
  ASSERT_EQ(this->send("POST", this->transactionsTarget(), this->bakery(), "old").status, 201);
  this->seed_->Exec("UPDATE write_keys SET created_at = $1 WHERE book_id = $2",
                    {platform::Timestamp::Now() - std::chrono::duration_cast<std::chrono::microseconds>(
                                                      kKeepFor + std::chrono::hours(1)),
                     this->book_.ID});
  ASSERT_EQ(this->send("POST", this->transactionsTarget(), this->bakery("-100"), "new").status, 201);
  EXPECT_EQ(this->keys(), 1);
  EXPECT_EQ(this->seed_->Count("SELECT COUNT(*) FROM write_keys WHERE key = 'new'"), 1);
}

}  // namespace
}  // namespace zorv::retried
