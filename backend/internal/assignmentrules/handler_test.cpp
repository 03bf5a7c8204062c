// The /api/assignment-rules routes over real HTTP, on both engines.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <optional>
#include <string>

#include "cmd/api/testserver.hpp"
#include "db/testing/dbtest.hpp"
#include "internal/assignmentrules/assignmentrules.hpp"
#include "internal/seed/seed_testing.hpp"

namespace zorv::assignmentrules {
namespace {

namespace json = boost::json;
using api::testing::Reply;
using api::testing::TestConfig;
using api::testing::TestServer;
using ::testing::ElementsAre;

// Runs each test against a started API server on the test's own database, signed in as a user
// whose active book is new and empty. Envelopes and transactions are seeded straight into the
// database, while rules are made through the API.
template <class E>
class RulesAPITest : public dbtest::EngineTest<E> {
 protected:
  void SetUp() override {
    dbtest::EngineTest<E>::SetUp();
    // A skip or fatal failure in the base SetUp does not stop this function by itself. Returning
    // here leaves srv_ empty, which TearDown's reset accepts.
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    seed_ = std::make_unique<seed::Seed>(this->DB());
    const seed::Book b = seed_->EmptyBook();
    book_ = b.ID;
    account_ = seed_->Account(book_);
    srv_.emplace(TestServer::Start(TestConfig(*this->tdb_)));
    srv_->SignInAs({seed_->User(b.HouseholdID, "ann@example.com"), book_});
  }
  void TearDown() override {
    // The server works on the database that the base class manages, so it goes first.
    srv_.reset();
    dbtest::EngineTest<E>::TearDown();
  }

  // A nil book stands for the test's own; passing another makes an envelope the signed-in user
  // must not reach.
  Uuid envelope(const std::string& name, Uuid book = {}) { return seed_->Envelope(book.IsNil() ? book_ : book, name); }
  // Creates a rule through the API and returns the answer's object, so that tests can read its id
  // and version.
  json::object rule(const std::string& pattern, Uuid envelope) {
    Reply r = srv_->Post("/api/assignment-rules", Body(pattern, envelope));
    EXPECT_EQ(r.status, 201) << r.body;
    return json::parse(r.body).as_object();
  }
  static std::string Body(const std::string& pattern, Uuid envelope, int version = 0) {
    return json::serialize(json::object{{"pattern", pattern}, {"envelopeId", envelope.String()}, {"version", version}});
  }

  std::unique_ptr<seed::Seed> seed_;
  Uuid book_, account_;
  std::optional<TestServer> srv_;
};
ZORV_ENGINE_TEST_SUITE(RulesAPITest);

TYPED_TEST(RulesAPITest, RulesListInMatchOrder) {
  auto& srv = *this->srv_;
  Reply empty = srv.Get("/api/assignment-rules");
  EXPECT_EQ(empty.status, 200);
  // A book without rules answers an empty array, not null.
  EXPECT_EQ(json::parse(empty.body), json::array());

  Uuid bulk = this->envelope("Bulk"), fuel = this->envelope("Fuel"), car = this->envelope("Car");
  json::object costco = this->rule("Costco", bulk);
  EXPECT_EQ(costco.at("envelopeName"), "Bulk");
  EXPECT_EQ(costco.at("version"), 1);
  // Created after "Costco" but longer, so it must be listed before it: length counts before age.
  this->rule("COSTCO GAS", fuel);
  this->rule("Shell", car);
  // Differs from the previous pattern only in letter case, and is still accepted as a rule of its
  // own.
  this->rule("SHELL", bulk);

  std::vector<std::string> order;
  json::value listed = json::parse(srv.Get("/api/assignment-rules").body);
  for (const auto& r : listed.as_array()) {
    order.push_back(std::string(r.at("pattern").as_string()) + "=" + std::string(r.at("envelopeName").as_string()));
  }
  // "COSTCO GAS" has 10 characters, "Costco" 6, and the two spellings of Shell 5 each; in that tie
  // the older "Shell" comes first.
  EXPECT_THAT(order, ElementsAre("COSTCO GAS=Fuel", "Costco=Bulk", "Shell=Car", "SHELL=Bulk"));
}

TYPED_TEST(RulesAPITest, RefusalsAnswerWithTheirStatus) {
  auto& srv = *this->srv_;
  Uuid mine = this->envelope("Mine");
  // This envelope exists, but in another book. The answers below must be the same as for an
  // envelope that does not exist.
  Uuid theirs = this->envelope("Theirs", this->seed_->EmptyBook().ID);
  json::object r = this->rule("Cafe", mine);
  std::string id(r.at("id").as_string());
  // Raises the rule to version 2, so that version 1 serves as the stale one further down.
  Reply updated = srv.Put("/api/assignment-rules/" + id, this->Body("Cafe Blue", mine, 1));
  ASSERT_EQ(updated.status, 200) << updated.body;
  json::object v2 = json::parse(updated.body).as_object();
  EXPECT_EQ(v2.at("version"), 2);

  struct Case {
    std::string method, target, body;
    int status;
    std::string error;
  };
  // Several cases fix the order of checks. A PUT with both an unknown rule and another book's
  // envelope reports the envelope, because that is looked up before the rule is written. A
  // dismissal with an empty key and a bad envelope id reports the id. An unknown body field such
  // as "colour" refuses the whole body, and a missing version gets the same answer as a negative
  // one.
  Case cases[] = {
      {"POST", "/api/assignment-rules", this->Body("", mine), 400, "pattern is required"},
      {"POST", "/api/assignment-rules", this->Body("x", theirs), 404, "envelope not found"},
      {"POST", "/api/assignment-rules", R"({"pattern":"x","envelopeId":"nope"})", 400, "invalid envelope id"},
      {"POST", "/api/assignment-rules", R"({"pattern":"x","colour":"red"})", 400, "invalid request body"},
      {"PUT", "/api/assignment-rules/nope", this->Body("x", mine), 400, "invalid rule id"},
      {"PUT", "/api/assignment-rules/" + Uuid::New().String(), this->Body("x", theirs, 2), 404, "envelope not found"},
      {"PUT", "/api/assignment-rules/" + Uuid::New().String(), this->Body("x", mine, 2), 404,
       "assignment rule not found"},
      {"DELETE", "/api/assignment-rules/" + id, "", 400, "a version is required: reload the record and try again"},
      {"DELETE", "/api/assignment-rules/" + id + "?version=-1", "", 400,
       "a version is required: reload the record and try again"},
      {"GET", "/api/assignment-rules/suggestions/for-payee", "", 404, "no suggestion for this payee"},
      {"GET", "/api/assignment-rules/suggestions/for-payee?payee=Nowhere", "", 404, "no suggestion for this payee"},
      {"POST", "/api/assignment-rules/dismissals", R"({"payeeKey":"","envelopeId":"nope"})", 400,
       "invalid envelope id"},
      {"POST", "/api/assignment-rules/dismissals", R"({"payeeKey":"","envelopeId":")" + mine.String() + R"("})", 400,
       "payeeKey is required"},
      {"POST", "/api/assignment-rules/dismissals", R"({"payeeKey":"x","envelopeId":")" + theirs.String() + R"("})", 404,
       "envelope not found"},
      {"POST", "/api/assignment-rules/dismissals", R"({"payeeKey":"x","envelopeId":")" + Uuid::New().String() + R"("})",
       404, "envelope not found"},
  };
  for (const auto& c : cases) {
    Reply got = srv.Do(c.method, c.target, c.body);
    EXPECT_EQ(got.status, c.status) << c.method << " " << c.target << " " << got.body;
    EXPECT_EQ(ErrorOf(got), c.error) << c.method << " " << c.target;
  }
  // None of the refused dismissals above may leave a row behind.
  EXPECT_EQ(this->seed_->Count("SELECT count(*) FROM envelope_assignment_rule_dismissals", {}), 0);

  // A stale version, by update or delete: the conflict body, without who changed it.
  for (Reply got : {srv.Put("/api/assignment-rules/" + id, this->Body("Cafe", mine, 1)),
                    srv.Delete("/api/assignment-rules/" + id + "?version=1")}) {
    EXPECT_EQ(got.status, 409);
    json::object body = json::parse(got.body).as_object();
    EXPECT_EQ(body.at("error"), "record was changed by someone else");
    EXPECT_EQ(body.at("code"), "version_conflict");
    EXPECT_EQ(body.at("expectedVersion"), 1);
    EXPECT_EQ(body.at("currentVersion"), 2);
    // The conflict reports the stored rule's last update time, which is the one the successful PUT
    // returned.
    EXPECT_EQ(body.at("changedAt"), v2.at("updatedAt"));
    EXPECT_FALSE(body.contains("changedBy"));
  }
  // Succeeds only if the stale update and delete above left the rule in place at version 2.
  EXPECT_EQ(srv.Delete("/api/assignment-rules/" + id + "?version=2").status, 204);
  // The same request again finds no rule at all, so the answer is 404 and not a version conflict.
  EXPECT_EQ(srv.Delete("/api/assignment-rules/" + id + "?version=2").status, 404);
}

TYPED_TEST(RulesAPITest, SuggestionsAfterThreeSplitsUntilDismissed) {
  auto& srv = *this->srv_;
  Uuid food = this->envelope("Food");
  // Files one transaction of -500 cents to the Food envelope under the given payee spelling.
  auto spend = [&](std::string_view payee, std::string_view date) {
    this->seed_->Transaction(this->book_, this->account_,
                             {.Date = std::string(date), .Cents = -500, .Payee = std::string(payee), .Envelope = food});
  };
  spend("Cafe Blue", "2024-01-01");
  spend(" cafe blue", "2024-01-02");
  // Two splits are one short of the three a suggestion needs. Both already count for the same
  // payee, as case and outer spaces are ignored.
  EXPECT_EQ(json::parse(srv.Get("/api/assignment-rules/suggestions").body), json::array());
  spend("CAFE BLUE ", "2024-01-03");

  // The key is trimmed and lower-cased, but the sample keeps the spelling of the latest
  // transaction by date, trailing space included.
  json::value want = {
      {"payeeKey", "cafe blue"}, {"samplePayee", "CAFE BLUE "}, {"envelopeId", food.String()}, {"occurrences", 3}};
  EXPECT_EQ(json::parse(srv.Get("/api/assignment-rules/suggestions").body), json::array{want});
  // The lookup must find the group through a spelling that differs from the latest one, and return
  // the same object as the list.
  Reply one = srv.Get("/api/assignment-rules/suggestions/for-payee?payee=Cafe%20Blue");
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(json::parse(one.body), want);

  // Dismissing twice is as dismissing once.
  std::string dismissal = R"({"payeeKey":"cafe blue","envelopeId":")" + food.String() + R"("})";
  EXPECT_EQ(srv.Post("/api/assignment-rules/dismissals", dismissal).status, 204);
  EXPECT_EQ(srv.Post("/api/assignment-rules/dismissals", dismissal).status, 204);
  // The second dismissal was answered with 204 as well, but the pair is stored once.
  EXPECT_EQ(this->seed_->Count("SELECT count(*) FROM envelope_assignment_rule_dismissals", {}), 1);
  EXPECT_EQ(json::parse(srv.Get("/api/assignment-rules/suggestions").body), json::array());
  // The single lookup must respect the dismissal just as the list does.
  EXPECT_EQ(srv.Get("/api/assignment-rules/suggestions/for-payee?payee=Cafe%20Blue").status, 404);
}

}  // namespace
}  // namespace zorv::assignmentrules
