// The /api/stacks, /api/envelopes, /api/envelope-transfers and
// /api/budget/ready-to-budget routes over real HTTP, on both engines.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/api/testserver.hpp"
#include "db/testing/dbtest.hpp"
#include "internal/envelopes/envelopes.hpp"
#include "internal/seed/seed_testing.hpp"

namespace zorv::envelopes {
namespace {

namespace json = boost::json;
using api::testing::Headers;
using api::testing::Reply;
using api::testing::TestConfig;
using api::testing::TestServer;
using ::testing::ElementsAre;

// Checks the envelope, stack, transfer and ready-to-budget routes by sending requests to a running
// server and reading the JSON answers back. The fixture starts that server on the engine's test
// database, signs one member in and notes the ids of the system envelopes. Money is written
// straight into the same database through the seed, and its effect is read back through the API.
// Several tests walk records through successive versions or balances, so the order of their
// requests matters.
std::string Str(const json::value& v) { return std::string(v.as_string()); }

template <class E>
class EnvelopesAPITest : public dbtest::EngineTest<E> {
 protected:
  void SetUp() override {
    dbtest::EngineTest<E>::SetUp();
    // A skip or fatal failure in the base set-up returns from that function alone, so it has to be
    // tested here before the database is used.
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    seed_ = std::make_unique<seed::Seed>(this->DB());
    srv_.emplace(TestServer::Start(TestConfig(*this->tdb_)));
    // A household made as sign-up makes one: its book has its system records.
    member_ = srv_->SignIn("ann@example.com");
    book_ = member_.who.BookID;
    // Runs after SignIn because the list is that of the signed-in member's active book. At this
    // point the book holds just its system envelopes, so the map ends up with Income and Expense.
    for (const auto& e : List("/api/envelopes")) ids_[Str(e.at("name"))] = Str(e.at("id"));
  }
  // The server goes first because it still works on the database that the base class tears down.
  // After a SetUp that returned early srv_ is empty and the reset does nothing.
  void TearDown() override {
    srv_.reset();
    dbtest::EngineTest<E>::TearDown();
  }

  // Uses EXPECT because gtest's ASSERT macros need a function returning void. After a wrong status
  // the body is still parsed, and one that is no JSON array throws.
  json::array List(const std::string& target) {
    Reply r = srv_->Get(target);
    EXPECT_EQ(r.status, 200) << target << " " << r.body;
    return json::parse(r.body).as_array();
  }
  // Creates an envelope through the API and answers its JSON.
  json::object Create(const std::string& name) {
    Reply r = srv_->Post("/api/envelopes", json::serialize(json::object{{"name", name}}));
    EXPECT_EQ(r.status, 201) << r.body;
    return json::parse(r.body).as_object();
  }
  int64_t Balance(const std::string& id) {
    Reply r = srv_->Get("/api/envelopes/" + id);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body).at("balanceCents").as_int64();
  }
  // Hands back the raw reply without checking it, since refusals are as much the subject as
  // successes. The ids are plain strings so that a malformed one such as "nope" can be sent.
  Reply Transfer(const std::string& from, const std::string& to, int64_t cents,
                 const std::string& date = "2024-03-05") {
    return srv_->Post("/api/envelope-transfers",
                      json::serialize(json::object{
                          {"fromEnvelopeId", from}, {"toEnvelopeId", to}, {"amountCents", cents}, {"date", date}}));
  }
  // Books a transaction on a fresh account through the seed, so the routes' refusals do not apply.
  // A negative amount leaves the envelope overspent. The id must be a well-formed UUID, because
  // the parse result is dereferenced directly.
  void Fund(const std::string& id, int64_t cents) {
    seed_->Transaction(book_, seed_->Account(book_),
                       {.Date = "2024-01-01", .Cents = cents, .Payee = "Shop", .Envelope = *platform::ParseUUID(id)});
  }

  std::unique_ptr<seed::Seed> seed_;
  std::optional<TestServer> srv_;
  TestServer::Member member_;
  Uuid book_;
  std::map<std::string, std::string> ids_;  // system envelopes by name
};
ZORV_ENGINE_TEST_SUITE(EnvelopesAPITest);

// Set-up makes the first book; it comes with the stack "Default" holding
// "Income" and "Expense", which no one may edit, delete or join.
TYPED_TEST(EnvelopesAPITest, SetUpGivesTheBookItsGuardedSystemRecords) {
  // An installation of its own, not yet set up.
  auto fresh = dbtest::TestDatabase::Create(TypeParam::kEngine);
  // The fixture's server already has a member, so set-up needs a second one. It is declared after
  // its database and is therefore destroyed before it.
  TestServer srv = TestServer::Start(TestConfig(*fresh));
  Reply setup = srv.Post("/api/auth/setup", R"({"email":"ada@example.org","password":"a long enough password"})");
  ASSERT_EQ(setup.status, 200) << setup.body;
  std::string cookie = setup.Header("Set-Cookie");
  // Keeps the name=value pair and drops the attributes: "sid=abc; Path=/" becomes "sid=abc".
  // Without a semicolon find gives npos and substr keeps the whole text.
  Headers session{{"Cookie", cookie.substr(0, cookie.find(';'))}};

  json::value stacks = json::parse(srv.Get("/api/stacks", session).body);
  ASSERT_EQ(stacks.as_array().size(), 1u) << stacks;
  EXPECT_EQ(stacks.at(0).at("name"), "Default");
  EXPECT_EQ(stacks.at(0).at("systemKind"), "default");
  std::string defaultStack = Str(stacks.at(0).at("id"));
  json::value envs = json::parse(srv.Get("/api/envelopes", session).body);
  std::vector<std::string> names;
  std::map<std::string, std::string> id;
  for (const auto& e : envs.as_array()) {
    names.push_back(Str(e.at("name")) + "/" + Str(e.at("systemKind")) + "/" + Str(e.at("stackId")));
    id[Str(e.at("name"))] = Str(e.at("id"));
  }
  // ElementsAre compares in order, so this also fixes that Expense is listed before Income.
  EXPECT_THAT(names, ElementsAre("Expense/expense/" + defaultStack, "Income/income/" + defaultStack));

  const std::string systemEnvelope = "this envelope is managed by the system and can't be edited or deleted";
  const std::string systemStack = "this stack is managed by the system and can't be edited or deleted";
  struct Case {
    std::string method, target, body;
    int status;
    std::string error;
  };
  // Names clash regardless of letter case: "income" meets Income and "DEFAULT" meets Default. The
  // edits and deletes carry a version, so that a missing one cannot be the reason for the refusal.
  Case cases[] = {
      {"POST", "/api/envelopes", R"({"name":"income"})", 409, "an envelope with this name already exists"},
      {"POST", "/api/stacks", R"({"name":"DEFAULT"})", 409, "a stack with this name already exists"},
      {"PUT", "/api/envelopes/" + id["Income"], R"({"name":"Pay","version":1})", 409, systemEnvelope},
      {"DELETE", "/api/envelopes/" + id["Expense"] + "?version=1", "", 409, systemEnvelope},
      {"PUT", "/api/stacks/" + defaultStack, R"({"name":"Main","version":1})", 409, systemStack},
      {"DELETE", "/api/stacks/" + defaultStack + "?version=1", "", 409, systemStack},
      {"POST", "/api/envelopes", R"({"name":"Fun","stackId":")" + defaultStack + R"("})", 409,
       "the Default stack is reserved for the Income and Expense envelopes"},
  };
  for (const auto& c : cases) {
    Reply got = srv.Do(c.method, c.target, c.body, session);
    EXPECT_EQ(got.status, c.status) << c.method << " " << c.target << " " << got.body;
    EXPECT_EQ(ErrorOf(got), c.error) << c.method << " " << c.target;
  }
  // Archiving is the one change to a system envelope tried here that succeeds: the guard covers
  // editing and deleting.
  Reply archived = srv.Post("/api/envelopes/" + id["Income"] + "/archive", "", session);
  EXPECT_EQ(archived.status, 200);
  EXPECT_EQ(json::parse(archived.body).at("isArchived"), true);
}

TYPED_TEST(EnvelopesAPITest, EnvelopeRequestsAndTheirRefusals) {
  auto& srv = *this->srv_;
  json::object bills =
      json::parse(srv.Post("/api/stacks", R"({"name":"Bills","sortOrder":2,"version":9})").body).as_object();
  EXPECT_EQ(bills.at("version"), 1);
  EXPECT_FALSE(bills.contains("systemKind"));
  std::string stack = Str(bills.at("id"));

  // The older boxId names the stack unless stackId is there (even empty);
  // retired fields are read and ignored, and a new envelope never takes allowNegative.
  struct Form {
    std::string body;
    std::optional<std::string> stack;
  };
  // Form B shows that a null stackId counts as not there, so boxId decides; in C the empty string
  // counts as there and means no stack. D asks for allowNegative and still gets false.
  Form forms[] = {
      {R"({"name":"A","boxId":")" + stack + R"("})", stack},
      {R"({"name":"B","stackId":null,"boxId":")" + stack + R"("})", stack},
      {R"({"name":"C","stackId":"","boxId":")" + stack + R"("})", std::nullopt},
      {R"({"name":"D","type":"goal","targetAmountCents":5000,"targetDate":"2025-01-01","allowNegative":true})",
       std::nullopt},
  };
  for (const auto& f : forms) {
    Reply r = srv.Post("/api/envelopes", f.body);
    ASSERT_EQ(r.status, 201) << f.body << " " << r.body;
    json::object e = json::parse(r.body).as_object();
    EXPECT_EQ(e.contains("stackId") ? std::optional<std::string>(Str(e.at("stackId"))) : std::nullopt, f.stack)
        << f.body;
    EXPECT_EQ(e.at("allowNegative"), false);
    EXPECT_EQ(e.at("version"), 1);
    EXPECT_EQ(e.at("balanceCents"), 0);
    EXPECT_EQ(e.at("isEmpty"), true);
  }
  json::object a = this->Create("Car");
  std::string id = Str(a.at("id"));

  const std::string versionRequired = "a version is required: reload the record and try again";
  struct Case {
    std::string method, target, body;
    int status;
    std::string error;
  };
  // A malformed id answers 400, while a well-formed UUID that matches nothing answers 404. An
  // unknown field such as colour fails the whole body. The NUL cases are raw strings, so the
  // server receives the JSON escape, not a NUL byte.
  Case cases[] = {
      {"POST", "/api/envelopes", R"({"name":""})", 400, "name is required"},
      {"POST", "/api/envelopes", R"({"name":"x","colour":"red"})", 400, "invalid request body"},
      {"POST", "/api/envelopes", R"({"name":"x","stackId":"nope"})", 400, "invalid stackId"},
      {"POST", "/api/envelopes", R"({"name":"x","stackId":")" + Uuid::New().String() + R"("})", 404, "stack not found"},
      {"POST", "/api/stacks", R"({"name":""})", 400, "name is required"},
      // No engine stores text past a NUL whole.
      {"POST", "/api/stacks", R"({"name":"nul\u0000stack"})", 400, "invalid request body"},
      {"POST", "/api/envelopes", R"({"name":"nul\u0000x"})", 400, "invalid request body"},
      {"GET", "/api/envelopes/nope", "", 400, "invalid envelope id"},
      {"GET", "/api/envelopes/" + Uuid::New().String(), "", 404, "envelope not found"},
      {"PUT", "/api/stacks/nope", R"({"name":"x"})", 400, "invalid stack id"},
      {"DELETE", "/api/envelopes/" + id, "", 400, versionRequired},
      {"DELETE", "/api/envelopes/" + id + "?version=-1", "", 400, versionRequired},
      {"DELETE", "/api/stacks/" + stack, "", 400, versionRequired},
      {"POST", "/api/envelopes/nope/archive", "", 400, "invalid envelope id"},
  };
  // These requests are all refused, so Car and Bills are still at version 1 afterwards, which the
  // updates below count on.
  for (const auto& c : cases) {
    Reply got = srv.Do(c.method, c.target, c.body);
    EXPECT_EQ(got.status, c.status) << c.method << " " << c.target << " " << got.body;
    EXPECT_EQ(ErrorOf(got), c.error) << c.method << " " << c.target;
  }

  // Archiving twice keeps the version; an update names the caller as modifier.
  EXPECT_EQ(srv.Post("/api/envelopes/" + id + "/archive").status, 200);
  // The first archive does not raise the version either: after two calls it is still the 1 the
  // envelope was created with, and the update below succeeds with it.
  Reply twice = srv.Post("/api/envelopes/" + id + "/archive");
  EXPECT_EQ(json::parse(twice.body).at("version"), 1);
  Reply moved = srv.Put("/api/envelopes/" + id, R"({"name":"Auto","stackId":")" + stack + R"(","version":1})");
  ASSERT_EQ(moved.status, 200) << moved.body;
  json::object v2 = json::parse(moved.body).as_object();
  EXPECT_EQ(v2.at("version"), 2);
  EXPECT_EQ(Str(v2.at("stackId")), stack);

  // Unlike a delete, an update without a version is not a 400: the missing number is read as 0 and
  // compared with the stored 2, which gives the conflict.
  Reply stale = srv.Put("/api/envelopes/" + id, R"({"name":"Car"})");
  EXPECT_EQ(stale.status, 409);
  // The whole body is compared, so an extra or missing field fails too. changedAt has to be the
  // updatedAt of the last successful update.
  json::value want = {{"error", "record was changed by someone else"},
                      {"code", "version_conflict"},
                      {"currentVersion", 2},
                      {"expectedVersion", 0},
                      {"changedAt", v2.at("updatedAt")},
                      {"changedBy", {{"id", ""}, {"email", "ann@example.com"}}}};
  EXPECT_EQ(json::parse(stale.body), want);

  // An update without a stack reference takes the envelope out of its stack.
  Reply out = srv.Put("/api/envelopes/" + id, R"({"name":"Auto","version":2})");
  EXPECT_FALSE(json::parse(out.body).as_object().contains("stackId")) << out.body;

  // An update sets allowNegative when it carries it and keeps the stored flag
  // when it does not, so a rename leaves the permission in place.
  struct Step {
    std::string body;
    bool allowNegative;
  };
  // Each success raises the version by one, so the steps depend on their order: the update above
  // left 3, and these take it to 4, 5 and 6.
  Step steps[] = {
      {R"({"name":"Auto","allowNegative":true,"version":3})", true},
      {R"({"name":"Car","version":4})", true},
      {R"({"name":"Car","allowNegative":false,"version":5})", false},
  };
  for (const auto& s : steps) {
    Reply got = srv.Put("/api/envelopes/" + id, s.body);
    ASSERT_EQ(got.status, 200) << s.body << " " << got.body;
    EXPECT_EQ(json::parse(got.body).at("allowNegative"), s.allowNegative) << s.body;
    EXPECT_EQ(json::parse(srv.Get("/api/envelopes/" + id).body).at("allowNegative"), s.allowNegative) << s.body;
  }
  // An update accepts the empty name that creation refuses. The stack is still at version 1
  // although an envelope joined and left it; this update makes it 2, the version the delete names.
  EXPECT_EQ(srv.Put("/api/stacks/" + stack, R"({"name":"","sortOrder":1,"version":1})").status, 200);
  EXPECT_EQ(srv.Delete("/api/stacks/" + stack + "?version=2").status, 204);
  EXPECT_EQ(srv.Delete("/api/envelopes/" + id + "?version=6").status, 204);
  EXPECT_EQ(srv.Get("/api/envelopes/" + id).status, 404);
}

TYPED_TEST(EnvelopesAPITest, TransfersRefuseWhatTheSourceCannotCover) {
  std::string from = Str(this->Create("From").at("id"));
  std::string to = Str(this->Create("To").at("id"));
  this->Fund(from, 100);
  Uuid other = this->seed_->EmptyBook().ID;
  std::string theirs = this->seed_->Envelope(other, "Theirs").String();

  struct Case {
    std::string from, to;
    int64_t cents;
    std::string date;
    int status;
    std::string error;
  };
  // The second case breaks two rules, and the amount is the one reported. 2024-02-30 has the right
  // form but is no calendar date. An envelope of another book answers as if it did not exist,
  // whether it is source or target.
  Case cases[] = {
      {from, to, 101, "2024-03-05", 409,
       "not enough in this envelope to transfer that much; only spending can take an envelope below zero"},
      {from, from, 0, "2024-03-05", 400, "amount must be positive"},
      {from, from, 5, "2024-03-05", 400, "from and to envelopes must differ"},
      {from, to, 5, "2024-02-30", 400, "invalid date, expected YYYY-MM-DD"},
      {from, to, 5, "2024-3-05", 400, "invalid date, expected YYYY-MM-DD"},
      {from, theirs, 5, "2024-03-05", 404, "envelope not found"},
      {theirs, to, 5, "2024-03-05", 404, "envelope not found"},
      {"nope", to, 5, "2024-03-05", 400, "invalid fromEnvelopeId"},
      {from, "nope", 5, "2024-03-05", 400, "invalid toEnvelopeId"},
  };
  for (const auto& c : cases) {
    Reply got = this->Transfer(c.from, c.to, c.cents, c.date);
    EXPECT_EQ(got.status, c.status) << c.cents << " " << c.date << " " << got.body;
    EXPECT_EQ(ErrorOf(got), c.error);
  }
  EXPECT_EQ(this->seed_->Count("SELECT count(*) FROM envelope_transfers", {}), 0);

  Reply all = this->Transfer(from, to, 100);
  ASSERT_EQ(all.status, 201) << all.body;
  json::object t = json::parse(all.body).as_object();
  EXPECT_EQ(Str(t.at("fromEnvelopeId")), from);
  EXPECT_EQ(Str(t.at("toEnvelopeId")), to);
  EXPECT_EQ(t.at("amountCents"), 100);
  EXPECT_EQ(t.at("date"), "2024-03-05");
  EXPECT_FALSE(t.contains("note"));
  EXPECT_EQ(this->Balance(from), 0);
}

// Many transfers out of one envelope at once, over HTTP: exactly as many
// succeed as the balance covers, and the envelope never ends below zero.
TYPED_TEST(EnvelopesAPITest, ABurstOfTransfersNeverOverdraws) {
  std::string from = Str(this->Create("From").at("id"));
  std::vector<std::string> to;
  for (const char* n : {"T1", "T2", "T3"}) to.push_back(Str(this->Create(n).at("id")));
  this->Fund(from, 1000);

  // Sized beforehand so that each thread writes an element of its own and no lock is needed.
  std::vector<int> statuses(30);
  {
    // A jthread joins in its destructor, so the end of this block waits for the 30 requests; the
    // counts below must not run earlier.
    std::vector<std::jthread> burst;
    for (int i = 0; i < 30; ++i) {
      // i is captured by value, as the loop goes on changing it while the threads run. i % 3 gives
      // the three targets ten attempts each.
      burst.emplace_back([&, i] { statuses[i] = this->Transfer(from, to[i % 3], 100).status; });
    }
  }
  // 1000 / 100 covers 10 transfers, so 20 of the 30 must be refused. Losing the race has to show
  // as the ordinary 409, not as a server error.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 201), 10);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 409), 20);
  EXPECT_EQ(this->Balance(from), 0);
}

TYPED_TEST(EnvelopesAPITest, ReadyToBudgetIsAccountsLessDirectAllocations) {
  auto& srv = *this->srv_;
  EXPECT_EQ(json::parse(srv.Get("/api/budget/ready-to-budget").body), (json::value{{"readyToBudgetCents", 0}}));
  auto& l = *this->seed_;
  Uuid checking = l.Account(this->book_);
  // An archived account still counts towards the total; leaving it out would give 1000 - 200 =
  // 800.
  Uuid card = l.Account(this->book_, {.Archived = true});
  l.Transaction(this->book_, checking, {.Date = "2024-01-01", .Cents = 1000, .Payee = "Pay"});
  l.Transaction(this->book_, card, {.Date = "2024-01-02", .Cents = -300, .Payee = "Shop"});
  // Together: 1000 - 300 on the accounts, less 200 allocated to Income, is 500.
  l.Allocation(this->book_, *platform::ParseUUID(this->ids_["Income"]), 200);
  // Another book's money is not this book's.
  Uuid other = l.EmptyBook().ID;
  l.Transaction(other, l.Account(other), {.Date = "2024-01-01", .Cents = 7000, .Payee = "Pay"});

  Reply r = srv.Get("/api/budget/ready-to-budget");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"readyToBudgetCents\":500}\n");
}

TYPED_TEST(EnvelopesAPITest, MovesOutOfIncome) {
  auto& srv = *this->srv_;
  std::string income = this->ids_["Income"];
  std::string groceries = Str(this->Create("Groceries").at("id"));
  std::string overspent = Str(this->Create("Overspent").at("id"));
  this->Fund(income, 50);
  this->Fund(overspent, -80);

  struct Case {
    std::string target, body;
    int status;
    std::string answer;
  };
  // The cases share the balances and run in order. 51 is one more than Income's 50. Stuffing 20
  // leaves Income 30; zeroing Groceries, already positive at 20, moves nothing; zeroing Overspent
  // at -80 would need 80 but gets the remaining 30, which gives -50.
  Case cases[] = {
      {"/api/envelopes/" + groceries + "/stuff-from-income", R"({"amountCents":0})", 400,
       R"({"error":"amount must be positive"})"},
      {"/api/envelopes/" + groceries + "/stuff-from-income", R"({"amountCents":51})", 409,
       R"({"error":"amount exceeds the Income envelope's balance"})"},
      {"/api/envelopes/" + income + "/stuff-from-income", R"({"amountCents":5})", 409,
       R"({"error":"this envelope is managed by the system and can't be edited or deleted"})"},
      {"/api/envelopes/nope/stuff-from-income", R"({"amountCents":5})", 400, R"({"error":"invalid envelope id"})"},
      {"/api/envelopes/" + groceries + "/stuff-from-income", R"({"amountCents":20})", 200,
       R"({"balanceCents":20,"reassigned":1})"},
      {"/api/envelopes/" + groceries + "/zero-from-income", "", 200, R"({"balanceCents":20,"reassigned":0})"},
      {"/api/envelopes/" + overspent + "/zero-from-income", "", 200, R"({"balanceCents":-50,"reassigned":1})"},
  };
  for (const auto& c : cases) {
    Reply got = srv.Post(c.target, c.body);
    EXPECT_EQ(got.status, c.status) << c.target << " " << c.body;
    EXPECT_EQ(json::parse(got.body), json::parse(c.answer)) << c.target << " " << c.body;
  }
  EXPECT_EQ(this->Balance(income), 0);
}

}  // namespace
}  // namespace zorv::envelopes
