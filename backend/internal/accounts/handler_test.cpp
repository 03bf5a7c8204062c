// The /api/accounts, /api/institutions and import-signature routes over real
// HTTP, on both engines.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <optional>
#include <string>

#include "cmd/api/testserver.hpp"
#include "db/testing/dbtest.hpp"
#include "internal/accounts/service.hpp"
#include "internal/seed/seed_testing.hpp"

namespace zorv::accounts {
namespace {

namespace json = boost::json;
using api::testing::Reply;
using api::testing::TestConfig;
using api::testing::TestServer;
using platform::Uuid;

// Runs each test against a real server and database for engine E. Two books are seeded: requests
// start out signed in as the user of book_, while other_ serves to prove that data doesn't cross
// books. Members of the base need this-> because the base depends on the template parameter.
template <class E>
class AccountsAPITest : public dbtest::EngineTest<E> {
 protected:
  void SetUp() override {
    dbtest::EngineTest<E>::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the database is used.
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    seed_ = std::make_unique<seed::Seed>(this->DB());
    book_ = seed_->NewBook();
    other_ = seed_->NewBook();
    // The server is started on the test's own database, so rows written through seed_ are visible
    // to the API.
    srv_.emplace(TestServer::Start(TestConfig(*this->tdb_)));
    SignInAs({book_.UserID, book_.ID});
  }
  void TearDown() override {
    // The server goes first because it still uses the database that the base tears down.
    srv_.reset();
    dbtest::EngineTest<E>::TearDown();
  }

  // Requests of the signed-in member.
  Reply Do(const std::string& method, const std::string& target, const std::string& body = {}) {
    // Carries no identity of its own: the caller is whoever was last passed to SignInAs.
    return srv_->Do(method, target, body, as_);
  }
  Reply Get(const std::string& target) { return Do("GET", target); }
  Reply Post(const std::string& target, const std::string& body = {}) { return Do("POST", target, body); }
  Reply Put(const std::string& target, const std::string& body = {}) { return Do("PUT", target, body); }
  Reply Delete(const std::string& target) { return Do("DELETE", target); }
  // Changes the caller for all later requests, which lets a test switch to the other book halfway.
  void SignInAs(const platform::Identity& who) { srv_->SignInAs(who); }

  // Creates an account through the API and answers its JSON.
  json::object Create(const std::string& body) {
    Reply r = Post("/api/accounts", body);
    // EXPECT rather than ASSERT, since ASSERT can't be used in a function that returns a value.
    // After a refusal the code goes on, and a later lookup of "id" in the error object throws.
    EXPECT_EQ(r.status, 201) << r.body;
    return json::parse(r.body).as_object();
  }
  static std::string ID(const json::object& o) { return std::string(o.at("id").as_string()); }

  // Writes straight to the database, so it can also place an account in a book the caller isn't
  // signed in to.
  Uuid NewAccount(const Uuid& book, const std::string& name) { return seed_->Account(book, {.Name = name}); }

  std::unique_ptr<seed::Seed> seed_;
  seed::Book book_;
  seed::Book other_;
  // Optional because the server can only start once SetUp has a database, and has to end before
  // the fixture object does.
  std::optional<TestServer> srv_;
  api::testing::Headers as_;
};
ZORV_ENGINE_TEST_SUITE(AccountsAPITest);

// Throws on text that isn't JSON, so it doesn't fit replies with an empty body, such as a 204.
json::value Body(const Reply& r) { return json::parse(r.body); }

// Checks that the balance is the sum of the transactions and that canDelete depends on which
// envelope they use, not on whether there are any.
TYPED_TEST(AccountsAPITest, GetAnswersTheAccountWithItsBalance) {
  const Uuid id = this->NewAccount(this->book_.ID, "Everyday");
  this->seed_->Transaction(this->book_.ID, id, {.Cents = 100'000, .Envelope = this->book_.Income});
  // A cleared transaction counts like the first one: 100'000 - 2'500 = 97'500.
  this->seed_->Transaction(this->book_.ID, id, {.Cents = -2'500, .Status = "cleared", .Envelope = this->book_.Expense});

  Reply r = this->Get("/api/accounts/" + id.String());
  ASSERT_EQ(r.status, 200) << r.body;
  json::object a = json::parse(r.body).as_object();
  EXPECT_EQ(a.at("id").as_string(), id.String());
  EXPECT_EQ(a.at("name"), "Everyday");
  EXPECT_EQ(a.at("balanceCents"), 97'500);
  EXPECT_EQ(a.at("canDelete"), true) << "Income and Expense allocations leave an account deletable";
  EXPECT_EQ(a.at("version"), 1);
  // Two ways of being absent: an unset day is present as null, while an unset institution is left
  // out of the object.
  EXPECT_TRUE(a.at("statementDay").is_null());
  EXPECT_FALSE(a.contains("institution"));

  // One allocation to an ordinary envelope is enough to turn canDelete to false, and the balance
  // drops to 97'500 - 1'000 = 96'500.
  this->seed_->Transaction(this->book_.ID, id, {.Cents = -1'000, .Envelope = this->book_.Envelope});
  a = json::parse(this->Get("/api/accounts/" + id.String()).body).as_object();
  EXPECT_EQ(a.at("balanceCents"), 96'500);
  EXPECT_EQ(a.at("canDelete"), false);
}

// An account of another book and an id that doesn't exist have to give the same status and
// message, so a caller can't tell the two apart.
TYPED_TEST(AccountsAPITest, GetRefusesMalformedIdsAndOtherBooks) {
  const Uuid theirs = this->NewAccount(this->other_.ID, "Theirs");
  struct Case {
    std::string target;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"/api/accounts/not-an-id", 400, "invalid account id"},
      {"/api/accounts/" + theirs.String(), 404, "account not found"},
      {"/api/accounts/" + Uuid::New().String(), 404, "account not found"},
  };
  for (const auto& c : cases) {
    Reply r = this->Get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(ErrorOf(r), c.error) << c.target;
  }
  // The same id answers 200 for the owner of the other book, which proves that the 404 above came
  // from the book and not from a missing row.
  this->SignInAs({this->other_.UserID, this->other_.ID});
  EXPECT_EQ(this->Get("/api/accounts/" + theirs.String()).status, 200);
  this->srv_->SignOut();
  EXPECT_EQ(this->Get("/api/accounts/" + theirs.String()).status, 401) << "the routes sit behind the session check";
}

// Follows one account from creation through get and list, and pins which unset fields are null and
// which are left out.
TYPED_TEST(AccountsAPITest, CreateGetAndListAnswerTheAccount) {
  // An empty book answers an empty array, not null or a 404; the body ends in a newline.
  EXPECT_EQ(this->Get("/api/accounts").body, "[]\n");

  json::object a = this->Create(R"({"name":"Everyday","type":"checking"})");
  EXPECT_EQ(a.at("name"), "Everyday");
  EXPECT_EQ(a.at("type"), "checking");
  EXPECT_EQ(a.at("balanceCents"), 0);
  EXPECT_EQ(a.at("isArchived"), false);
  EXPECT_EQ(a.at("canDelete"), true);
  EXPECT_EQ(a.at("hasFavicon"), false);
  EXPECT_EQ(a.at("version"), 1);
  EXPECT_TRUE(a.at("statementDay").is_null());
  EXPECT_TRUE(a.at("paymentDay").is_null());
  EXPECT_FALSE(a.contains("institution"));
  EXPECT_FALSE(a.contains("initialBalanceTransactionId"));
  EXPECT_FALSE(a.contains("faviconFetchedAt"));
  EXPECT_TRUE(a.contains("createdAt") && a.contains("updatedAt"));

  // An institution sent as "" has to come back as "", in contrast to the account above, where it
  // was never sent and is left out.
  json::object card =
      this->Create(R"({"name":"  ","type":"credit_card","institution":"","statementDay":3,"paymentDay":28})");
  EXPECT_EQ(card.at("name"), "  ") << "a name of blanks is a name";
  EXPECT_EQ(card.at("institution"), "");
  EXPECT_EQ(card.at("paymentDay"), 28);

  const std::string id = this->ID(a);
  // Seeded behind the API's back, so the balance of -1250 in both get and list shows that it is
  // read from the transactions.
  this->seed_->Transaction(this->book_.ID, Uuid::Parse(id).value(),
                           {.Cents = -1'250, .Envelope = this->book_.Envelope});
  Reply got = this->Get("/api/accounts/" + id);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(Body(got).at("balanceCents"), -1250);
  EXPECT_EQ(Body(got).at("canDelete"), false);

  json::array listed = Body(this->Get("/api/accounts")).as_array();
  ASSERT_EQ(listed.size(), 2u);
  // The account created first is expected in second place, so the list isn't in order of creation.
  EXPECT_EQ(listed[1].at("id"), a.at("id"));
  EXPECT_EQ(listed[1].at("balanceCents"), -1250);
}

// Pins the order of the checks: body shape, then name, then type, then the days. Clients see only
// the first error, so moving a check changes the message.
TYPED_TEST(AccountsAPITest, CreateAndUpdateRefuseBadInputInOrder) {
  const std::string id = this->ID(this->Create(R"({"name":"Card","type":"credit_card"})"));
  struct Case {
    std::string body, want;
  };
  // Several rows break two rules on purpose. A type of "Checking" with day 32 must report the
  // type, and an empty name with that type must report the name. Unknown keys, a day given as text
  // and a fractional day all fail as a bad body. Types are case-sensitive.
  const Case cases[] = {
      {R"({"name":"A","type":"Checking"})", "invalid account type"},
      {R"({"name":"A","type":"savings","paymentDay":5})", "only a credit card or a loan has a payment day"},
      {R"({"name":"A","type":"loan","paymentDay":0})", "payment day must be between 1 and 31"},
      {R"({"name":"A","type":"checking","statementDay":32})", "statement day must be between 1 and 31"},
      {R"({"name":"A","type":"Checking","statementDay":32})", "invalid account type"},
      {R"({"name":"","type":"Checking"})", "name is required"},
      {R"({"name":"A","type":"checking","colour":"red"})", "invalid request body"},
      {R"({"name":"A","type":"checking","statementDay":"5"})", "invalid request body"},
      {R"({"name":"A","type":"checking","statementDay":1.5})", "invalid request body"},
      {R"({"name":"A",)", "invalid request body"},
      {"", "invalid request body"},
  };
  // Each body goes to both routes to show that they share their rules. The updates carry no
  // version yet answer 400 and not 409, so validation comes before the version check.
  for (const auto& c : cases) {
    Reply created = this->Post("/api/accounts", c.body);
    EXPECT_EQ(created.status, 400) << c.body;
    EXPECT_EQ(ErrorOf(created), c.want) << c.body;
    Reply updated = this->Put("/api/accounts/" + id, c.body);
    EXPECT_EQ(updated.status, 400) << c.body;
    EXPECT_EQ(ErrorOf(updated), c.want) << c.body;
  }
  // The id, the name and the type are all wrong here; the id has to be the one reported.
  Reply badID = this->Put("/api/accounts/12", R"({"name":"","type":"x"})");
  EXPECT_EQ(badID.status, 400);
  EXPECT_EQ(ErrorOf(badID), "invalid account id");
  // Besides the count, the version has to be 1 still, since a refused update that wrote anything
  // would have raised it.
  EXPECT_EQ(Body(this->Get("/api/accounts")).as_array().size(), 1u) << "nothing refused was written";
  EXPECT_EQ(Body(this->Get("/api/accounts/" + id)).at("version"), 1);
}

// The PUT and DELETE carry the correct version 1, so the book is the only reason left for a
// refusal.
TYPED_TEST(AccountsAPITest, WritesToAnAccountOfAnotherBookAreNotFound) {
  const std::string id = this->ID(this->Create(R"({"name":"Mine","type":"cash"})"));
  this->SignInAs(platform::Identity{this->other_.UserID, this->other_.ID});
  struct Case {
    std::string method, target, body;
  };
  const Case cases[] = {
      {"PUT", "/api/accounts/" + id, R"({"name":"Theirs","type":"cash","version":1})"},
      {"POST", "/api/accounts/" + id + "/archive", ""},
      {"DELETE", "/api/accounts/" + id + "?version=1", ""},
  };
  for (const auto& c : cases) {
    Reply r = this->Do(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 404) << c.method << " " << c.target;
    EXPECT_EQ(ErrorOf(r), "account not found") << c.method;
  }
  // The list is read as the other user, so it also shows that the refused PUT didn't create an
  // account in that book.
  EXPECT_EQ(this->Get("/api/accounts").body, "[]\n");
}

// Walks one account through version 1 to 2 and checks what the conflict reply says at each step.
TYPED_TEST(AccountsAPITest, StaleVersionsAnswerTheVersionConflict) {
  const std::string id = this->ID(this->Create(R"({"name":"Card","type":"credit_card","statementDay":4})"));

  // Without a version the request counts as expecting 0, which can't match the 1 of a new account.
  Reply unversioned = this->Put("/api/accounts/" + id, R"({"name":"Card","type":"credit_card"})");
  ASSERT_EQ(unversioned.status, 409) << unversioned.body;
  json::object c0 = Body(unversioned).as_object();
  EXPECT_EQ(c0.at("code"), "version_conflict");
  EXPECT_EQ(c0.at("expectedVersion"), 0);
  EXPECT_EQ(c0.at("currentVersion"), 1);
  EXPECT_FALSE(c0.contains("changedBy")) << "nobody has edited it yet";

  // The matching version 1 is accepted and raised to 2. The statement day of 4 set at creation
  // isn't in this body, so it is cleared.
  Reply updated = this->Put("/api/accounts/" + id, R"({"name":"Card 2","type":"credit_card","version":1})");
  ASSERT_EQ(updated.status, 200) << updated.body;
  json::object v2 = Body(updated).as_object();
  EXPECT_EQ(v2.at("version"), 2);
  EXPECT_TRUE(v2.at("statementDay").is_null()) << "a day left out is cleared";

  // Repeats version 1 after the account has moved to 2, as a second editor with an old page would.
  Reply stale = this->Put("/api/accounts/" + id, R"({"name":"Lost","type":"cash","version":1})");
  ASSERT_EQ(stale.status, 409) << stale.body;
  json::object c = Body(stale).as_object();
  EXPECT_EQ(c.at("error"), "record was changed by someone else");
  EXPECT_EQ(c.at("code"), "version_conflict");
  EXPECT_EQ(c.at("expectedVersion"), 1);
  EXPECT_EQ(c.at("currentVersion"), 2);
  // The time and user in the conflict describe the update that won, so changedAt has to equal the
  // updatedAt that update returned.
  EXPECT_EQ(c.at("changedAt"), v2.at("updatedAt"));
  EXPECT_EQ(c.at("changedBy"), (json::object{{"id", ""}, {"email", this->book_.Email}}));
  // The reply names the versions but doesn't carry the current record; a client has to load it
  // again.
  EXPECT_FALSE(c.contains("current"));

  // Deleting is held to the same version check, and the name read afterwards shows that neither
  // stale request took effect.
  Reply staleDelete = this->Delete("/api/accounts/" + id + "?version=1");
  EXPECT_EQ(staleDelete.status, 409);
  EXPECT_EQ(Body(staleDelete).at("currentVersion"), 2);
  EXPECT_EQ(Body(this->Get("/api/accounts/" + id)).at("name"), "Card 2");
}

// Archiving and unarchiving leave the version at 1, and the final delete with version=1 depends on
// that.
TYPED_TEST(AccountsAPITest, ArchiveDeleteAndTheirRefusals) {
  const std::string id = this->ID(this->Create(R"({"name":"Old","type":"savings"})"));

  Reply archived = this->Post("/api/accounts/" + id + "/archive");
  ASSERT_EQ(archived.status, 200) << archived.body;
  EXPECT_EQ(Body(archived).at("isArchived"), true);
  EXPECT_EQ(Body(archived).at("version"), 1);
  Reply live = this->Post("/api/accounts/" + id + "/unarchive");
  EXPECT_EQ(Body(live).at("isArchived"), false);
  EXPECT_EQ(Body(live).at("version"), 1);

  struct Case {
    std::string target;
    int status;
    std::string want;
  };
  // A missing, empty or non-numeric version gives one and the same message. The last row lacks a
  // version and has a bad id, and the id is reported, so the id is parsed first.
  const Case refusals[] = {
      {"/api/accounts/" + id, 400, "a version is required: reload the record and try again"},
      {"/api/accounts/" + id + "?version=", 400, "a version is required: reload the record and try again"},
      {"/api/accounts/" + id + "?version=one", 400, "a version is required: reload the record and try again"},
      {"/api/accounts/x1?version=1", 400, "invalid account id"},
      {"/api/accounts/x1", 400, "invalid account id"},
  };
  for (const auto& c : refusals) {
    Reply r = this->Delete(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(ErrorOf(r), c.want) << c.target;
  }

  // The version given below is correct, so the transaction on an ordinary envelope is what blocks
  // the delete, with a 409 that isn't a version conflict.
  const std::string kept = this->ID(this->Create(R"({"name":"Kept","type":"checking"})"));
  this->seed_->Transaction(this->book_.ID, Uuid::Parse(kept).value(),
                           {.Cents = -300, .Envelope = this->book_.Envelope});
  Reply refused = this->Delete("/api/accounts/" + kept + "?version=1");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(ErrorOf(refused), "this account has transactions assigned to an envelope and can't be deleted");

  // Income doesn't count as an envelope assignment, so this account can be deleted although it has
  // a transaction.
  this->seed_->Transaction(this->book_.ID, Uuid::Parse(id).value(), {.Cents = 900, .Envelope = this->book_.Income});
  Reply deleted = this->Delete("/api/accounts/" + id + "?version=1");
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.body, "");
  // One account is gone and the other remains, which shows that the delete reached only its own
  // target.
  EXPECT_EQ(this->Get("/api/accounts/" + id).status, 404);
  EXPECT_EQ(this->Get("/api/accounts/" + kept).status, 200);
}

// Covers listing, editing and deleting signatures. They are recorded through a Service on the same
// database, because the routes offer no way to create one.
TYPED_TEST(AccountsAPITest, ImportSignatureRoutes) {
  auto& ctx = this->ctx_;
  Service svc(NewRepository(this->DB()));
  const Uuid a = Uuid::Parse(this->ID(this->Create(R"({"name":"A","type":"checking"})"))).value();
  const Uuid b = Uuid::Parse(this->ID(this->Create(R"({"name":"B","type":"checking"})"))).value();
  // A format for csv files, used below to show that it can't be attached to a signature of an ofx
  // file.
  const Uuid csv = this->seed_->Format(this->book_.ID, "csv");
  svc.RecordSignature(ctx, this->book_.ID, a, "ofx", "", "bank:021:123456789", "Bank account", std::nullopt);
  // The second signature exists so that renaming the first to reference 555 collides with it.
  svc.RecordSignature(ctx, this->book_.ID, a, "ofx", "", "bank:021:555", "Other", std::nullopt);
  const std::string base = "/api/accounts/" + a.String() + "/import-signatures";

  json::array listed = Body(this->Get(base)).as_array();
  ASSERT_EQ(listed.size(), 2u);
  std::string sig;
  // Looks the id up by its signature text, so the test doesn't depend on the order of the list.
  for (const auto& s : listed) {
    if (s.at("signature") == "bank:021:123456789") sig = std::string(s.at("id").as_string());
  }
  EXPECT_EQ(listed[0].at("accountId").as_string(), a.String());
  // An account that doesn't exist gives an empty list rather than a 404, while a malformed id is
  // still refused.
  EXPECT_EQ(this->Get("/api/accounts/" + Uuid::New().String() + "/import-signatures").body, "[]\n");
  EXPECT_EQ(ErrorOf(this->Get("/api/accounts/nope/import-signatures")), "invalid account id");

  // Only the last part of the signature follows the reference: bank:021:123456789 becomes
  // bank:021:987654321. The label is rebuilt with its last four digits, 4321, and the blanks
  // around the institution are trimmed. A null profileId is accepted as no format.
  Reply updated =
      this->Put(base + "/" + sig, R"({"reference":"987654321","institution":" First Bank ","profileId":null})");
  ASSERT_EQ(updated.status, 200) << updated.body;
  json::object s = Body(updated).as_object();
  EXPECT_EQ(s.at("signature"), "bank:021:987654321");
  EXPECT_EQ(s.at("reference"), "987654321");
  EXPECT_EQ(s.at("institution"), "First Bank");
  EXPECT_EQ(s.at("label"), "Bank account statement (OFX/QFX) ending in 4321");
  EXPECT_EQ(s.at("sourceType"), "ofx");
  EXPECT_FALSE(s.contains("profileId"));

  struct Case {
    std::string target, body;
    int status;
    std::string want;
  };
  // The first row turns the signature into bank:021:555, which the account already has; its empty
  // profileId passes as no format. The bad ids are reported before the body is looked at. The last
  // row uses a real signature under the wrong account and gets a 404.
  const Case refusals[] = {
      {base + "/" + sig, R"({"reference":"555","institution":"","profileId":""})", 409,
       "this account already has that pattern"},
      {base + "/" + sig, R"({"reference":"1","institution":"","profileId":")" + csv.String() + R"("})", 400,
       "that format is not one of this book's formats for this kind of file"},
      {base + "/" + sig, R"({"reference":"1\t2","institution":""})", 400,
       "invalid account reference for this kind of file"},
      {base + "/" + sig, R"({"reference":"1","institution":"","profileId":"nope"})", 400, "invalid format id"},
      {base + "/" + sig, R"({"reference":"1","extra":true})", 400, "invalid request body"},
      {base + "/nope", R"({"reference":"1"})", 400, "invalid signature id"},
      {"/api/accounts/nope/import-signatures/" + sig, R"({"reference":"1"})", 400, "invalid account id"},
      {"/api/accounts/" + b.String() + "/import-signatures/" + sig, R"({"reference":"1","institution":""})", 404,
       "import signature not found"},
  };
  for (const auto& c : refusals) {
    Reply r = this->Put(c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body;
    EXPECT_EQ(ErrorOf(r), c.want) << c.body;
  }
  // None of the refused edits added or removed a signature.
  EXPECT_EQ(Body(this->Get(base)).as_array().size(), 2u);

  // The id is valid but belongs to account a, so deleting it through account b has to fail and
  // leave it in place for the next delete, which succeeds and leaves one.
  Reply elsewhere = this->Delete("/api/accounts/" + b.String() + "/import-signatures/" + sig);
  EXPECT_EQ(elsewhere.status, 404);
  EXPECT_EQ(ErrorOf(elsewhere), "import signature not found");
  EXPECT_EQ(this->Delete(base + "/" + sig).status, 204);
  EXPECT_EQ(Body(this->Get(base)).as_array().size(), 1u);
}

// Institutions are put in through the repository, with Zeta before Alpha, so the expected order
// can only come from sorting. The one in the other book must not appear.
TYPED_TEST(AccountsAPITest, InstitutionsListTheBooksOwnByName) {
  EXPECT_EQ(this->Get("/api/institutions").body, "[]\n");
  auto repo = NewRepository(this->DB());
  Institution second = repo->UpsertInstitution(this->ctx_, this->book_.ID, "Zeta Bank");
  repo->UpsertInstitution(this->ctx_, this->book_.ID, "Alpha Bank");
  repo->UpsertInstitution(this->ctx_, this->other_.ID, "Elsewhere");
  json::array listed = Body(this->Get("/api/institutions")).as_array();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].at("name"), "Alpha Bank");
  // Compares the whole object, so an extra or missing field fails the test too.
  EXPECT_EQ(listed[1], (json::object{{"id", second.ID.String()}, {"name", "Zeta Bank"}, {"hasFavicon", false}}));
}

}  // namespace
}  // namespace zorv::accounts
