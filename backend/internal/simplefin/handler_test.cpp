// Bank sync over real HTTP on both engines, against a loopback bank.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cmd/api/app.hpp"
#include "cmd/api/run.hpp"
#include "cmd/api/testserver.hpp"
#include "db/core/query.hpp"
#include "db/testing/dbtest.hpp"
#include "db/testing/fulldisk.hpp"
#include "internal/jobs/jobs.hpp"
#include "internal/ledger/check.hpp"
#include "internal/platform/core/pause.hpp"
#include "internal/platform/core/wait_testing.hpp"
#include "internal/platform/http/silent_peer_testing.hpp"
#include "internal/platform/ratelimit/outbound.hpp"
#include "internal/platform/values/encoding.hpp"
#include "internal/simplefin/mockbank_testing.hpp"
#include "internal/simplefin/repository.hpp"
#include "internal/simplefin/service.hpp"

namespace zorv::simplefin {
namespace {

namespace json = boost::json;
using api::testing::Reply;
using api::testing::TestConfig;
using api::testing::TestServer;
using platform::testing::ErrorOf;
using testing::MockBank;

// Runs the server over HTTP against a mock bank and checks the book that a household sees after
// connecting, linking, syncing and deciding questions. The usual path sets the bank's report,
// connects, links a reported account to a book account, runs Sync, then reads the register, the
// balance and the review. BankAPITest holds the server, the signed-in member and a clock that
// tests move by hand, so rules about days and waiting times are met without waiting. Further tests
// cut a sync midway, by a crash, a stop or a lost database, and check that the next one records
// each bank line once.
constexpr int64_t kDay = 86400;
// The clock's first reading, a fixed noon in UTC. Days counted back from it fall on known dates:
// five days before is June 10th. Noon also keeps a step of a few minutes, such as the 61 seconds
// of each sync, inside the same UTC day.
constexpr const char* kStart = "2024-06-15T12:00:00Z";

// Parses a reply's body and throws when it is not JSON, so a test that expects JSON and gets
// something else ends there.
json::value J(const Reply& r) { return json::parse(r.body); }
// Copies the string out, because callers pass parts of temporaries, as in S(J(r).at("id")), whose
// text is gone after the statement. The value must be a string.
std::string S(const json::value& v) { return std::string(v.as_string()); }

// One bank line as the feed reports it, posted unless the caller changes "pending". The payee text
// fills both payee and description. A transactedAt of 0 stands for a line whose day of purchase
// the bank does not give, which leaves the posting day as its one date.
json::object Txn(const std::string& id, const std::string& amount, int64_t posted, const std::string& payee,
                 int64_t transactedAt = 0) {
  return {{"id", id},       {"posted", posted}, {"amount", amount}, {"description", payee},
          {"payee", payee}, {"memo", ""},       {"pending", false}, {"transacted_at", transactedAt}};
}
// One reported account. Its balance is dated 1718400000, June 14th 2024 at 21:20 UTC, which is
// before the test clock starts. A test in which the order of balance and lines matters has to put
// its own "balance-date" over this one.
json::object Acct(const std::string& id, const std::string& name, const std::string& balance, json::array txns,
                  const std::string& currency = "USD") {
  return {{"org", {{"domain", "bank.example"}, {"name", "Example Bank"}}},
          {"id", id},
          {"name", name},
          {"currency", currency},
          {"balance", balance},
          {"available-balance", ""},
          {"balance-date", 1718400000},
          {"transactions", std::move(txns)}};
}
std::string Accounts(json::array accounts, json::array errors = {}) {
  return json::serialize(json::object{{"errors", std::move(errors)}, {"accounts", std::move(accounts)}});
}

// The fixture, instantiated once per database engine. It owns one server at a time on the test's
// database, and a test may call Start again to see what a restart or another key does to the
// stored data. The helpers act as member_, the person signed in by SetUp, whose book they read and
// change.
template <class E>
class BankAPITest : public dbtest::EngineTest<E> {
 protected:
  void SetUp() override {
    dbtest::EngineTest<E>::SetUp();
    // A skipped engine or a failed base setup leaves no database to start on, so nothing below may
    // run.
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    // The clock is set before the server starts, since the server may read it from its first
    // moment.
    now_ = Timestamp::ParseRFC3339(kStart)->micros;
    Start("first-key", "");
    // Signing in comes after Start because it needs the running server. Until then member_.email
    // is empty, which is how Start knows that there is nobody to sign in again.
    member_ = srv_->SignIn();
  }
  void TearDown() override {
    // The server goes first, as it still uses the database that the base class then takes down.
    srv_.reset();
    dbtest::EngineTest<E>::TearDown();
  }

  // (Re)starts the server on the test's database with these application keys.
  void Start(const std::string& key, const std::string& previous, bool desktop = false) {
    // The old server is gone before the new one opens the same database, so the two never overlap.
    srv_.reset();
    config::Config cfg = TestConfig(*this->tdb_);
    if (desktop) cfg.AppMode = config::Mode::Desktop;
    // The mock bank listens on loopback, so private addresses have to be allowed.
    cfg.SimplefinAllowPrivate = true;
    cfg.Hardening.AppSecretKey = key;
    cfg.Hardening.AppSecretKeyPrevious = previous;
    api::RunOptions opts;
    // Reads now_ at each call, so Advance takes effect in a server that is already running. It
    // captures the fixture, which must therefore outlive the server.
    opts.build.clock = [this] { return Timestamp{now_.load()}; };
    // Lets the server's client accept the certificate that the mock bank presents.
    opts.build.simplefin.caFile = testing::Certificate().caFile;
    srv_.emplace(TestServer::Start(cfg, opts));
    // After a restart the same person is signed in again, so the book and its connection are still
    // the caller's. The first start has no member yet, and a desktop start is left without this
    // sign-in.
    if (!member_.email.empty() && !desktop) srv_->SignInAs(member_.who);
  }
  // Takes fractions: 59.5 becomes 59,500,000 microseconds, which the spacing test needs to land
  // between two whole seconds.
  void Advance(double seconds) { now_ += static_cast<int64_t>(seconds * 1e6); }
  // Whole seconds, the unit of the dates in the bank's feed; the fraction is cut off.
  int64_t Now() const { return now_.load() / 1'000'000; }

  // Hands back the reply without checking it, so that tests can look at refusals as well as
  // success.
  Reply Connect(const std::string& token, bool replace = false) {
    return srv_->Post("/api/simplefin/connect",
                      json::serialize(json::object{{"setupToken", token}, {"confirmReplace", replace}}));
  }
  // Connects to the bank, which reports `accounts`.
  void Connected(MockBank& bank, const std::string& accounts) {
    // The report is set before connecting, because the connect itself already fetches the bank's
    // accounts.
    bank.SetAccounts(accounts);
    Reply r = Connect(bank.SetupToken());
    // A fatal assertion leaves just this helper. The calling test goes on unless it checks
    // HasFatalFailure.
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Waits for the job to end and answers it.
  json::value Finished(const std::string& job) {
    json::value j;
    // Any status other than "running" ends the wait, failure and cancellation included, so callers
    // must look at the status themselves. If the wait runs out, the last answer seen is returned
    // and the test is marked failed.
    EXPECT_TRUE(platform::testing::WaitUntil([&] {
      j = J(srv_->Get("/api/jobs/" + job));
      return S(j.at("status")) != "running";
    }));
    return j;
  }
  // A sync run to its end (the clock first moves past the 60-second spacing); the run.
  json::value Sync() {
    Advance(61);
    Reply r = srv_->Post("/api/simplefin/sync");
    // Not fatal, since the function has to return a value. A refused sync has no jobId, so the
    // next statement then throws.
    EXPECT_EQ(r.status, 202) << r.body;
    // Waiting for the job before reading the run is what makes the returned run a finished one.
    // The job is kept for tests that look at its message.
    lastJob_ = Finished(S(J(r).at("jobId")));
    return J(srv_->Get("/api/simplefin/runs/" + S(J(r).at("runId"))));
  }
  // The account starts empty. Its opening balance comes later, from the bank, once it is linked
  // and synced.
  std::string NewAccount(const std::string& name, const std::string& type = "checking") {
    Reply r = srv_->Post("/api/accounts", json::serialize(json::object{{"name", name}, {"type", type}}));
    EXPECT_EQ(r.status, 201) << r.body;
    return S(J(r).at("id"));
  }
  // Turns the bank's own account id, such as "A1", into the id under which the server lists that
  // account, which is the one the link routes take. An id that is not listed marks the test failed
  // and gives an empty string.
  std::string Reported(const std::string& sfinID) {
    const json::value list = J(srv_->Get("/api/simplefin/accounts"));
    for (const auto& a : list.as_array()) {
      if (S(a.at("sfinId")) == sfinID) return S(a.at("id"));
    }
    ADD_FAILURE() << "no reported account " << sfinID;
    return "";
  }
  // Puts a reported account and a book account together. The reply is handed back unchecked,
  // because several tests expect a refusal.
  Reply Link(const std::string& reported, const std::string& account) {
    return srv_->Put("/api/simplefin/accounts/" + reported + "/link",
                     json::serialize(json::object{{"accountId", account}}));
  }
  // Every transaction that the register route gives for the account, the opening balance included;
  // Lines leaves that one out.
  json::array Register(const std::string& account) {
    return J(srv_->Get("/api/accounts/" + account + "/transactions")).as_array();
  }
  // The account's transactions of this amount.
  size_t Count(const std::string& account, int64_t cents) {
    size_t n = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (const auto& t : Register(account)) n += t.at("amountCents") == cents;
    return n;
  }
  int64_t Balance(const std::string& account) {
    return J(srv_->Get("/api/accounts/" + account)).at("balanceCents").as_int64();
  }
  // The review's open questions for the whole book. An answered question is gone from the list,
  // which the tests use to see that something is not asked twice.
  json::array Items() { return J(srv_->Get("/api/simplefin/review")).at("items").as_array(); }
  Reply Decide(const json::value& item, const std::string& decision) {
    return srv_->Post("/api/simplefin/review/" + S(item.at("id")) + "/decide",
                      json::serialize(json::object{{"decision", decision}}));
  }
  // Reads the connection from the database and not through the API, since the stored form of the
  // credential is what the tests compare.
  Connection Stored() {
    return NewRepository(*srv_->App().database)
        ->GetConnectionByBook(platform::Context::Background(), member_.who.BookID);
  }

  // Microseconds since the epoch. Atomic, because server threads read the clock while the test
  // moves it.
  std::atomic<int64_t> now_{0};
  // Optional so that Start can destroy one server and build the next in the same place, and so
  // that a test can have none running for a while.
  std::optional<TestServer> srv_;
  TestServer::Member member_;
  // The finished job behind the latest Sync call.
  json::value lastJob_;
};
ZORV_ENGINE_TEST_SUITE(BankAPITest);

// Follows a connect from claim to stored credential, then tries three ways to replace it that must
// fail: without confirmation, with a malformed token, and with a token the bank refuses. After all
// three the first connection and its account are still there.
TYPED_TEST(BankAPITest, ConnectSealsTheCredentialAndKeepsTheOldConnectionOnRefusal) {
  MockBank bank(true);
  this->Connected(bank, Accounts({Acct("A1", "Checking", "10.00", {})}));
  auto reqs = bank.Requests();
  // Two requests: the claim, which is a POST, then one fetch of balances alone. Connecting learns
  // the accounts without asking for their transactions; those wait for a sync.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[1].target, "/bank/accounts?balances-only=1");
  // The stored value carries the prefix of the sealed form instead of beginning like a URL.
  EXPECT_TRUE(this->Stored().AccessURL.starts_with("v1:"));
  EXPECT_TRUE(this->Stored().Encrypted);

  Reply again = this->Connect(bank.SetupToken());
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(ErrorOf(again), "a SimpleFIN connection already exists; confirm replacing it");
  Reply bad = this->Connect("%%% not a token %%%", true);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(ErrorOf(bad), "that doesn't look like a SimpleFIN setup token");
  // From here on the bank refuses the claim, so this replacement passes the confirmation and the
  // token check and fails at the bank.
  bank.Set("/claim", {403, "used", {}});
  Reply refused = this->Connect(bank.SetupToken(), true);
  EXPECT_EQ(refused.status, 422);
  // A refused claim must not have removed the old connection first: it is still connected and
  // still lists its one account.
  EXPECT_EQ(J(this->srv_->Get("/api/simplefin")).at("connected"), true);
  EXPECT_EQ(J(this->srv_->Get("/api/simplefin/accounts")).as_array().size(), 1u);
  EXPECT_EQ(this->srv_->Post("/api/simplefin/connect", R"({"setupToken":"x","extra":1})").status, 400);
}

// A bank that never answers holds two of household B's connects and no more:
// the others are refused at once, and household A is served meanwhile, its
// own connect included.
TYPED_TEST(BankAPITest, ASilentBankHoldsTwoConnectsOfAHouseholdAndNoHandlerThreadsBeyond) {
  platform::testing::SilentPeer bank;
  // A setup token is the base64 form of the claim URL, so this one leads the server to a peer that
  // accepts the call and then says nothing.
  const std::string body = json::serialize(
      json::object{{"setupToken", platform::Base64StdEncode(bank.URL("/claim"))}, {"confirmReplace", true}});
  // Two households on one server. Requests below name their cookie explicitly, so it is clear
  // whose limit they count against.
  const TestServer::Member b = this->member_;
  const TestServer::Member a = this->srv_->SignIn();
  const TestServer& srv = *this->srv_;
  platform::testing::RequestBurst connects(70, [&] { return srv.Post("/api/simplefin/connect", body, b.cookie); });
  // Of 70 connects at once, two wait at the bank and 68 are refused. Both numbers are awaited
  // together: the refusals alone would not show that the two others had reached the bank.
  ASSERT_TRUE(platform::testing::WaitUntil([&] { return connects.Answered(429) == 68 && bank.Accepted() == 2; }))
      << connects.Answered(429) << " refused, " << bank.Accepted() << " claims at the bank";
  const Reply refused = connects.AnswerWith(429);
  EXPECT_EQ(ErrorOf(refused),
            "the bank cannot be reached now: your household already has 2 requests waiting for outside services; try "
            "again in " +
                refused.Header("Retry-After") + " seconds");
  // A wait of zero seconds would invite a retry that is refused again, so the header says at least
  // 1.
  EXPECT_GE(std::stoi(refused.Header("Retry-After")), 1);

  EXPECT_EQ(srv.Get("/api/accounts", a.cookie).status, 200);
  // The limit belongs to a household, so A's first connect goes through while B's two are still
  // held: it is the third call that the bank accepts.
  platform::testing::RequestBurst own(1, [&] { return srv.Post("/api/simplefin/connect", body, a.cookie); });
  EXPECT_TRUE(platform::testing::WaitUntil([&] { return bank.Accepted() == 3; })) << "A's connect reaches the bank";
  EXPECT_EQ(connects.Waiting(), 2u) << "B's two connects still wait on the bank";

  // Closing the bank ends the calls that hang on it. It has to come before Finish, which would
  // otherwise wait for answers that do not come.
  bank.Close();
  connects.Finish();
  own.Finish();
  // Each held call gave its place back when it ended. A place that stayed taken would count
  // against the household's later requests.
  EXPECT_EQ(platform::OutboundCalls().InFlight(), 0u);
}

// Restarts the server with other keys over the same database: the old key as previous, a key that
// fits nothing, and no key.
TYPED_TEST(BankAPITest, TheCredentialFollowsTheApplicationKey) {
  MockBank bank;
  this->Connected(bank, Accounts({}));
  // Kept to tell a credential sealed anew from one left alone, since both would open to the same
  // URL.
  const std::string sealed = this->Stored().AccessURL;

  // The key moved to the previous slot: the first read seals it again under the new one.
  this->Start("second-key", "first-key");
  json::value info = J(this->srv_->Get("/api/simplefin"));
  EXPECT_EQ(info.at("status"), "ok");
  EXPECT_NE(this->Stored().AccessURL, sealed);
  EXPECT_NE(this->srv_->Log().find("re-sealed the SimpleFIN credential under the current key"), std::string::npos);

  // A key that opens nothing: reconnect needed, shown and enforced, nothing changed.
  this->Start("unrelated-key", "");
  // Taken after the restart, so the comparison below covers the read and the refused sync.
  const std::string before = this->Stored().AccessURL;
  info = J(this->srv_->Get("/api/simplefin"));
  EXPECT_EQ(info.at("status"), "needs_reconnect");
  Reply sync = this->srv_->Post("/api/simplefin/sync");
  EXPECT_EQ(sync.status, 409);
  EXPECT_EQ(J(sync).at("code"), "needs_reconnect");
  EXPECT_EQ(this->Stored().AccessURL, before);

  // Without any key a connect stores nothing.
  this->Start("", "");
  // The old connection is removed first. Otherwise "connected" at the end could be true because of
  // it, and would not show that the refused connect stored nothing.
  this->srv_->Delete("/api/simplefin");
  Reply missing = this->Connect(bank.SetupToken());
  EXPECT_EQ(missing.status, 409);
  EXPECT_EQ(J(missing).at("code"), "secret_key_missing");
  // The table entry for this error has no message of its own, so the error's own words reach the
  // caller.
  EXPECT_TRUE(ErrorOf(missing).starts_with("store credential: APP_SECRET_KEY is not set"));
  EXPECT_EQ(J(this->srv_->Get("/api/simplefin")).at("connected"), false);
}

// Follows two bank lines from a sync without a link, through the link, into the book, and checks
// that later syncs add nothing. On the way it measures the spacing between syncs and the date from
// which the bank is asked.
TYPED_TEST(BankAPITest, UnlinkedRowsAreHeldThenRecordedOnceWhenLinked) {
  MockBank bank;
  // Five days back, well inside the period that a first sync asks for.
  const int64_t day = this->Now() - 5 * kDay;
  this->Connected(bank, Accounts({Acct("A1", "Checking", "100.00",
                                       {Txn("T1", "-12.50", day, "Grocer"), Txn("T2", "40.00", day + kDay, "Pay")})}));
  json::value run = this->Sync();
  EXPECT_EQ(run.at("outcome"), "ok");
  // With no book account to go to, both rows are held instead of recorded, and the run still
  // counts as ok.
  EXPECT_EQ(run.at("accounts").at(0).at("heldCount"), 2);
  EXPECT_EQ(this->lastJob_.at("message"), "reviewing");
  const auto fetches = bank.Fetches();
  // The first sync has no earlier one to continue from and asks for the last 89 days. The clock
  // has not moved since the run, so Now() is still the time the server used.
  EXPECT_EQ(fetches.back().target, "/bank/accounts?pending=1&start-date=" + std::to_string(this->Now() - 89 * kDay));
  // One, although two rows are held: this is not a count of held rows.
  EXPECT_EQ(J(this->srv_->Get("/api/simplefin")).at("undecidedCount"), 1);

  const std::string account = this->NewAccount("Everyday");
  Reply linked = this->Link(this->Reported("A1"), account);
  ASSERT_EQ(linked.status, 200) << linked.body;
  // Linking records the held rows at once, without waiting for another sync.
  EXPECT_EQ(J(linked).at("recordedCount"), 2);
  json::array reg = this->Register(account);
  ASSERT_EQ(reg.size(), 3u);  // the two rows and the opening balance that meets the bank's
  EXPECT_EQ(reg[0].at("sources"), json::array{"simplefin"});
  // The rows add up to 27.50 and the bank says 100.00, so the opening balance has to be 72.50 for
  // the account to stand at 10000 cents.
  EXPECT_EQ(this->Balance(account), 10000);

  // Less than a minute after the last start: refused with the seconds to wait.
  const int64_t synced = this->Now();
  this->Advance(61);
  Reply again = this->srv_->Post("/api/simplefin/sync");
  ASSERT_EQ(again.status, 202);
  (void)this->Finished(S(J(again).at("jobId")));
  // Half a second short of the minute. The half second that is left is rounded up, so the answer
  // says 1 and not 0.
  this->Advance(59.5);
  Reply soon = this->srv_->Post("/api/simplefin/sync");
  EXPECT_EQ(soon.status, 429);
  EXPECT_EQ(J(soon).at("retryAfterSeconds"), 1);

  run = this->Sync();
  // The bank reports the same two rows again; they are recognized and none is recorded.
  EXPECT_EQ(run.at("accounts").at(0).at("recordedCount"), 0);
  EXPECT_EQ(this->Register(account).size(), 3u);
  EXPECT_EQ(this->Balance(account), 10000);
  // The last completed sync ran at synced + 61, and this one asked from a day before it. The
  // overlap lets the bank add a line late without its being missed, and the rows it repeats are
  // the ones recognized above.
  EXPECT_TRUE(bank.Fetches().back().target.ends_with("start-date=" + std::to_string(synced + 61 - kDay)));
}

// Holds the bank's answer to keep a sync in its fetch, tries a second one meanwhile, then cancels
// the first.
TYPED_TEST(BankAPITest, ARunningSyncRefusesAnotherAndACancelledOneFails) {
  MockBank bank;
  this->Connected(bank, Accounts({Acct("A1", "Checking", "1.00", {})}));
  bank.Hold();
  this->Advance(61);
  Reply started = this->srv_->Post("/api/simplefin/sync");
  ASSERT_EQ(started.status, 202);
  // Once the request has arrived the sync is known to be in its fetch, so the message checked next
  // is certain to be the fetching one.
  ASSERT_TRUE(platform::testing::WaitUntil([&] { return bank.Arrived(); }));
  json::value job = J(this->srv_->Get("/api/jobs/" + S(J(started).at("jobId"))));
  EXPECT_EQ(job.at("message"), "fetching from SimpleFIN");
  EXPECT_EQ(J(this->srv_->Get("/api/simplefin")).at("syncRunning"), true);
  // Moves past the spacing of a minute. Without it the second sync could be refused with 429 for
  // coming too soon, which would not show the 409 for one that is running.
  this->Advance(61);
  Reply second = this->srv_->Post("/api/simplefin/sync");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(ErrorOf(second), "a sync is already running for this book");

  EXPECT_EQ(this->srv_->Post("/api/jobs/" + S(J(started).at("jobId")) + "/cancel").status / 100, 2);
  // Released after the cancel, so the bank's answer cannot complete the sync before the cancel
  // takes hold.
  bank.Release();
  EXPECT_EQ(this->Finished(S(J(started).at("jobId"))).at("status"), "cancelled");
  json::value run = J(this->srv_->Get("/api/simplefin/runs/" + S(J(started).at("runId"))));
  // The two records use different words: the job ends "cancelled", its run "failed".
  EXPECT_EQ(run.at("outcome"), "failed");
}

// Creates the book account from what the bank reported, with no field sent by the caller.
TYPED_TEST(BankAPITest, CreateAccountTakesTheBankNameTypeAndBalance) {
  MockBank bank;
  const int64_t day = this->Now() - 3 * kDay;
  this->Connected(bank,
                  Accounts({Acct("V1", "Rewards Visa", "1500.00",
                                 {Txn("T1", "150.00", day, "Refund"), Txn("T2", "50.00", day + kDay, "Credit")})}));
  (void)this->Sync();
  // Posted without a body, so the name, the type and the opening all have to come from the
  // reported account. "Rewards Visa" is what leads to the type credit_card.
  Reply r = this->srv_->Post("/api/simplefin/accounts/" + this->Reported("V1") + "/create-account");
  ASSERT_EQ(r.status, 201) << r.body;
  const json::value created = J(r).at("createdAccount");
  EXPECT_EQ(created.at("name"), "Rewards Visa");
  EXPECT_EQ(created.at("type"), "credit_card");
  EXPECT_EQ(created.at("balanceCents"), 150000);
  bool opening = false;
  // The bank's 1500.00 less the rows of 150.00 and 50.00 leaves an opening of 1300.00, which must
  // be a line in the register.
  for (const auto& t : this->Register(S(created.at("id")))) opening |= t.at("amountCents") == 130000;
  EXPECT_TRUE(opening);
}

// A pending line has no posting date and may come back under another id once it posts. The two
// reports must end as one cleared transaction.
TYPED_TEST(BankAPITest, APendingRowPostedUnderANewIdStaysOneTransaction) {
  MockBank bank;
  const int64_t day = this->Now() - 4 * kDay;
  // Posted is 0 while the line is pending, so the day it was made is the one date to match on
  // later.
  json::object pending = Txn("P1", "-20.00", 0, "Cafe", day);
  pending["pending"] = true;
  this->Connected(bank, Accounts({Acct("A1", "Checking", "5.00", {pending})}));
  const std::string account = this->NewAccount("Everyday");
  ASSERT_EQ(this->Link(this->Reported("A1"), account).status, 200);
  (void)this->Sync();
  ASSERT_EQ(this->Count(account, -2000), 1u);

  bank.SetAccounts(Accounts({Acct("A1", "Checking", "5.00", {Txn("P2", "-20.00", day + 2 * kDay, "Cafe")})}));
  json::value run = this->Sync();
  json::array reg = this->Register(account);
  std::vector<json::value> bankRows;
  for (const auto& t : reg) {
    if (t.at("amountCents") == -2000) bankRows.push_back(t);
  }
  ASSERT_EQ(bankRows.size(), 1u) << json::serialize(reg);
  EXPECT_EQ(bankRows[0].at("status"), "cleared");
  // The run counts the posted row as recorded although no line was added, because it took the
  // place of the pending one.
  EXPECT_EQ(run.at("accounts").at(0).at("recordedCount"), 1);
}

// Three grades of trouble: a skipped row, refused rows, and a fetch that the bank rejects. The
// first two leave the run partial, the last fails it.
TYPED_TEST(BankAPITest, RefusedRowsMakeAPartialRunAndAnUnauthorizedFetchFailsIt) {
  MockBank bank;
  const int64_t day = this->Now() - kDay;
  this->Connected(bank, Accounts({Acct("A1", "Checking", "5.00", {Txn("Z", "0.00", day, "Nothing")})}));
  const std::string account = this->NewAccount("Everyday");
  ASSERT_EQ(this->Link(this->Reported("A1"), account).status, 200);
  json::value run = this->Sync();
  EXPECT_EQ(run.at("outcome"), "partial");
  EXPECT_EQ(run.at("accounts").at(0).at("message"),
            "1 zero-amount transaction(s) were skipped (the app records no zero amounts)");

  // One row has a fraction of a cent, the other has no id. Both count as refused and share one
  // message.
  json::object noID = Txn("", "3.00", day, "Lost");
  bank.SetAccounts(Accounts({Acct("A1", "Checking", "5.00", {Txn("X", "12.345", day, "Odd"), noID})}));
  run = this->Sync();
  EXPECT_EQ(run.at("outcome"), "partial");
  EXPECT_EQ(run.at("accounts").at(0).at("refusedCount"), 2);
  EXPECT_EQ(run.at("accounts").at(0).at("message"),
            "2 transaction(s) were refused because their amounts weren't whole cents");

  // From here the bank answers 401. The run fails and the connection is marked unauthorized.
  bank.Set("/bank/accounts", {401, "", {}});
  run = this->Sync();
  EXPECT_EQ(run.at("outcome"), "failed");
  EXPECT_EQ(J(this->srv_->Get("/api/simplefin")).at("status"), "unauthorized");
  this->Advance(61);
  // The clock has passed the spacing, so the 409 comes from the connection's state: after a 401 a
  // sync is not started again.
  EXPECT_EQ(this->srv_->Post("/api/simplefin/sync").status, 409);
}

// A row beyond the amounts a transaction may carry, and one whose amount
// would take the account's balance beyond its bounds, are refused on their
// own; the account's other rows are recorded once and its synced-through
// time moves on, run after run.
TYPED_TEST(BankAPITest, ARowBeyondTheAmountsIsRefusedAndTheRestRecorded) {
  MockBank bank;
  // Three days back, so that the rows are inside the window of both runs below.
  const int64_t day = this->Now() - 3 * kDay;
  auto accounts = [&] {
    // T2 is 9223372036854775807 cents, the largest 64-bit value; T4 is one cent more and does not
    // fit at all. V1 is an ordinary amount that becomes too much through the balance it would
    // join. T1, T3 and V2 stand between them to show that a refused row does not take its
    // neighbours with it.
    return Accounts({Acct("A1", "Checking", "100.00",
                          {Txn("T1", "-1.00", day, "Shop"), Txn("T2", "92233720368547758.07", day, "Windfall"),
                           Txn("T3", "-2.00", day + kDay, "Cafe"), Txn("T4", "92233720368547758.08", day, "Overflow")}),
                     Acct("A2", "Vault", "5.00",
                          {Txn("V1", "20000000.00", day, "Deposit"), Txn("V2", "-3.00", day, "Fee")})});
  };
  this->Connected(bank, accounts());
  const std::string checking = this->NewAccount("Everyday");
  const std::string vault = this->NewAccount("Vault");
  ASSERT_EQ(this->Link(this->Reported("A1"), checking).status, 200);
  ASSERT_EQ(this->Link(this->Reported("A2"), vault).status, 200);
  // The vault already holds nearly the largest balance a book keeps.
  this->DB().Exec(this->ctx_,
                  db::Statement("-- name: T :exec\nINSERT INTO transactions (id, book_id, account_id, date, payee, "
                                "amount_cents, status) VALUES ('" +
                                Uuid::New().String() + "', '" + this->member_.who.BookID.String() + "', '" + vault +
                                "', '2024-01-02', 'Hoard', 999999999000000000, 'cleared')\n"),
                  {});
  // The part of the message that both accounts share; the number of refused rows goes in front of
  // it.
  const std::string beyond = "transaction(s) were refused because their amounts weren't within the amounts this "
                             "server records";
  // The synced-through time seen in the round before; empty in the first round.
  std::optional<std::string> through;
  // The second round meets the same report: the good rows are already there and count 0, while the
  // refused ones are refused and counted again.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const json::value r = this->Sync();
    EXPECT_EQ(r.at("outcome"), "partial");
    ASSERT_EQ(r.at("accounts").as_array().size(), 2u) << json::serialize(r);
    for (const auto& a : r.at("accounts").as_array()) {
      // The run's accounts are told apart by id, so the test does not depend on their order.
      const bool isChecking = S(a.at("simplefinAccountId")) == this->Reported("A1");
      EXPECT_EQ(a.at("recordedCount"), run == 0 ? (isChecking ? 2 : 1) : 0);
      EXPECT_EQ(a.at("refusedCount"), isChecking ? 2 : 1);
      EXPECT_EQ(S(a.at("message")), (isChecking ? "2 " : "1 ") + beyond);
    }
    EXPECT_EQ(this->Count(checking, -100), 1u);
    EXPECT_EQ(this->Count(checking, -200), 1u);
    EXPECT_EQ(this->Count(vault, -300), 1u);
    // With V1's 2,000,000,000 cents the vault's 999,999,999,000,000,000 would come to
    // 1,000,000,001,000,000,000, so the row stays out.
    EXPECT_EQ(this->Count(vault, 2000000000), 0u);
    EXPECT_EQ(this->Register(checking).size(), 3u);  // the two rows and the opening balance
    const json::value reported = J(this->srv_->Get("/api/simplefin/accounts"));
    for (const auto& a : reported.as_array()) {
      if (S(a.at("sfinId")) != "A1") continue;
      ASSERT_TRUE(a.as_object().contains("syncedThrough"));
      // The time moves on in spite of the refused rows. If it stood still, the window would reach
      // further back with each run.
      EXPECT_NE(S(a.at("syncedThrough")), through.value_or(""));
      through = S(a.at("syncedThrough"));
    }
  }
}

// A line entered by hand meets the bank's line for the same purchase and is merged with it. Later
// that line is reconciled, and the bank changes the amount.
TYPED_TEST(BankAPITest, ATwinIsMergedAndAReconciledChangeIsAccepted) {
  MockBank bank;
  const int64_t day = this->Now() - 2 * kDay;
  const std::string account = this->NewAccount("Everyday");
  // The hand entry is dated a day before the bank's posting and has another payee text, so the
  // amount and the nearness of the dates are what make it a likely twin.
  const std::string date = Timestamp::FromUnixSeconds(day).UTCDate().String();
  Reply hand =
      this->srv_->Post("/api/accounts/" + account + "/transactions",
                       json::serialize(json::object{{"date", date}, {"payee", "Hardware"}, {"amountCents", -4200}}));
  ASSERT_EQ(hand.status, 201) << hand.body;
  const std::string handID = S(J(hand).at("id"));
  this->Connected(bank, Accounts({Acct("A1", "Checking", "-42.00", {Txn("B1", "-42.00", day + kDay, "HARDWARE CO")})}));
  ASSERT_EQ(this->Link(this->Reported("A1"), account).status, 200);
  (void)this->Sync();
  json::array items = this->Items();
  ASSERT_EQ(items.size(), 1u);
  // The sync does not merge the two by itself: it records the bank's line and asks.
  EXPECT_EQ(items[0].at("kind"), "duplicate");
  // Of two decisions at once only the first is stored.
  auto repo = NewRepository(*this->srv_->App().database);
  const auto ctx = platform::Context::Background();
  const Uuid itemID = *Uuid::Parse(S(items[0].at("id")));
  (void)repo->DecideReviewItem(ctx, this->member_.who.BookID, itemID, "kept", std::nullopt);
  // The stored decision is already "kept", so a second, different one throws. The item is set back
  // to "undecided" afterwards, so that the decisions through the API below find it open.
  EXPECT_THROW((void)repo->DecideReviewItem(ctx, this->member_.who.BookID, itemID, "merged", std::nullopt),
               platform::Error);
  (void)repo->DecideReviewItem(ctx, this->member_.who.BookID, itemID, "undecided", std::nullopt);
  // "linked" is an answer to a question about a transfer, and this one is about a duplicate.
  Reply wrong = this->Decide(items[0], "linked");
  EXPECT_EQ(wrong.status, 422);
  EXPECT_EQ(ErrorOf(wrong), "that decision doesn't apply to this item");
  Reply merged = this->Decide(items[0], "merged");
  ASSERT_EQ(merged.status, 200) << merged.body;
  json::array reg = this->Register(account);
  ASSERT_EQ(reg.size(), 1u);
  // The merge keeps the line that was entered by hand, with its id, and the bank's line goes into
  // it.
  EXPECT_EQ(S(reg[0].at("id")), handID);
  (void)this->Sync();
  EXPECT_EQ(this->Register(account).size(), 1u);
  // Merging settled the item, so a second decision no longer finds it.
  EXPECT_EQ(this->Decide(items[0], "kept").status, 404);

  // Reconcile it, then the bank reports another amount: one question, then the bank's version.
  Reply rec = this->srv_->Post(
      "/api/accounts/" + account + "/reconciliations",
      json::serialize(
          json::object{{"statementDate", date}, {"startingBalanceCents", 0}, {"statementEndingBalanceCents", -4200}}));
  ASSERT_EQ(rec.status, 201) << rec.body;
  // The reconciliation is opened first and finished in a second call, which names the transactions
  // it covers.
  const std::string recID = S(J(rec).at("reconciliation").at("id"));
  ASSERT_EQ(this->srv_
                ->Post("/api/reconciliations/" + recID + "/finish",
                       json::serialize(json::object{{"transactionIds", json::array{handID}}}))
                .status,
            200);
  // The same bank id with -43.00 in place of -42.00. Two syncs follow, and the single item
  // afterwards shows that the second did not ask again.
  bank.SetAccounts(Accounts({Acct("A1", "Checking", "-43.00", {Txn("B1", "-43.00", day + kDay, "HARDWARE CO")})}));
  (void)this->Sync();
  (void)this->Sync();
  items = this->Items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].at("kind"), "reconciled_diff");
  Reply accepted = this->Decide(items[0], "accepted");
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  const json::value t = J(accepted).at("transaction");
  // Taking the bank's amount also takes the line out of its reconciled state, since the statement
  // was reconciled with the old amount.
  EXPECT_EQ(t.at("status"), "cleared");
  EXPECT_EQ(t.at("amountCents"), -4300);
}

// Goes through the reasons for which a link is refused, then through the two events that undo one:
// a new connection and archiving the account.
TYPED_TEST(BankAPITest, LinkRefusalsAndWhatUnlinks) {
  MockBank bank;
  const int64_t day = this->Now() - kDay;
  this->Connected(bank, Accounts({Acct("A1", "Checking", "1.00", {Txn("T1", "1.00", day, "In")}),
                                  Acct("A2", "Savings", "0.00", {}), Acct("E1", "Euro", "0.00", {}, "EUR")}));
  const std::string a1 = this->Reported("A1"), a2 = this->Reported("A2");
  const std::string account = this->NewAccount("Everyday");
  const std::string archived = this->NewAccount("Old");
  ASSERT_EQ(this->srv_->Post("/api/accounts/" + archived + "/archive").status, 200);

  // One refused request and the exact status and words it must get.
  struct Case {
    std::string path, body;
    int status;
    std::string error;
  };
  // A well-formed uuid that belongs to no account, so the request passes the parsing and fails at
  // the lookup.
  const std::string other = Uuid::New().String();
  // The requests differ in what is wrong with them: an archived account, an unknown one, a path id
  // and a body id that are no uuids, and a currency the book does not take.
  for (const Case& c :
       {Case{"/api/simplefin/accounts/" + a1 + "/link", "{\"accountId\":\"" + archived + "\"}", 422,
             "an archived account can't be linked"},
        Case{"/api/simplefin/accounts/" + a1 + "/link", "{\"accountId\":\"" + other + "\"}", 404, "account not found"},
        Case{"/api/simplefin/accounts/nope/link", "{\"accountId\":\"" + account + "\"}", 400, "invalid id"},
        Case{"/api/simplefin/accounts/" + a1 + "/link", "{\"accountId\":\"x\"}", 400, "accountId must be a uuid"},
        Case{"/api/simplefin/accounts/" + this->Reported("E1") + "/link", "{\"accountId\":\"" + account + "\"}", 422,
             "only USD accounts can be linked"}}) {
    Reply r = this->srv_->Put(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(ErrorOf(r), c.error);
  }
  ASSERT_EQ(this->Link(a1, account).status, 200);
  // A book account takes one reported account at a time, so the second is refused while the first
  // link stands.
  Reply taken = this->Link(a2, account);
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(ErrorOf(taken), "that account is already linked to another reported account");
  (void)this->Sync();
  // One line and no opening balance: the bank's 1.00 is just what T1 brings, which leaves an
  // opening of zero.
  EXPECT_EQ(this->Register(account).size(), 1u);

  // Reconnecting replaces everything but the identities: relinking records nothing twice.
  ASSERT_EQ(this->Connect(bank.SetupToken(), true).status, 200);
  ASSERT_EQ(this->Link(this->Reported("A1"), account).status, 200);
  (void)this->Sync();
  EXPECT_EQ(this->Register(account).size(), 1u);

  ASSERT_EQ(this->srv_->Post("/api/accounts/" + account + "/archive").status, 200);
  const json::value list = J(this->srv_->Get("/api/simplefin/accounts"));
  for (const auto& a : list.as_array()) {
    // Archiving the book account removed its link, and the reported account no longer names it.
    EXPECT_EQ(a.at("linkStatus"), "unlinked");
    EXPECT_FALSE(a.as_object().contains("accountId"));
  }
}

// Puts a marker into the bank's credential, collects what the API answers in good and bad runs,
// and searches for the marker in that, in the server's log and in the stored connection.
TYPED_TEST(BankAPITest, TheCredentialAppearsInNoAnswerRunJobOrLog) {
  const std::string marker = "MARKER-7f3a9c";
  MockBank bank(false, marker);
  std::string seen;
  const int64_t day = this->Now() - kDay;
  bank.SetAccounts(Accounts({Acct("A1", "Checking", "1.00", {Txn("T1", "1.00", day, "In")})}));
  seen += this->Connect(bank.SetupToken()).body;
  seen += json::serialize(this->Sync());
  seen += json::serialize(this->lastJob_);
  // A failing fetch is part of the search because error texts are a likely place for a URL to
  // appear.
  bank.Set("/bank/accounts", {500, "", {}});
  seen += json::serialize(this->Sync());
  seen += json::serialize(this->lastJob_);
  seen += this->srv_->Get("/api/simplefin").body + this->srv_->Get("/api/simplefin/review").body;
  // Shows that the credential really was used for the bank. Without this the searches below could
  // pass because it had gone nowhere.
  EXPECT_NE(bank.Requests().back().authorization, "");
  EXPECT_EQ(seen.find(marker), std::string::npos) << seen;
  EXPECT_EQ(this->srv_->Log().find(marker), std::string::npos);
  EXPECT_EQ(this->Stored().AccessURL.find(marker), std::string::npos);
}

// Moves a stored credential from plain to sealed and back through Rekey, whose two strings are the
// old key and the new one, with an empty string for no key.
TYPED_TEST(BankAPITest, ADesktopPassphraseReSealsEveryCredentialOrNone) {
  MockBank bank;
  this->Start("", "", true);
  bank.SetAccounts(Accounts({}));
  ASSERT_EQ(this->Connect(bank.SetupToken()).status, 200);
  Service& svc = *this->srv_->App().simplefinService;
  auto repo = NewRepository(*this->srv_->App().database);
  const auto ctx = platform::Context::Background();
  // There is one connection in this database; at(0) throws if there is none.
  auto stored = [&] { return repo->ListConnectionsForRekey(ctx).at(0); };
  EXPECT_FALSE(stored().Encrypted);  // no passphrase: kept plain

  // A key switch that fails undoes the re-seal.
  EXPECT_THROW(svc.Rekey(ctx, "", std::string(32, 'k'), [] { throw platform::Error::Plain("switch failed"); }),
               platform::Error);
  EXPECT_FALSE(stored().Encrypted);

  // The same switch as before, now without a step that fails, so the sealed form stays.
  svc.Rekey(ctx, "", std::string(32, 'k'));
  EXPECT_TRUE(stored().Encrypted);
  // Opening the stored text with the new key gives back the bank's access URL, so the re-seal
  // changed the form and not the content.
  EXPECT_EQ(decryptWithKey(std::string(32, 'k'), stored().AccessURL), bank.AccessURL());
  try {
    // The credential is sealed by now, and an empty old key cannot open it. Rekey has to throw and
    // must not seal the sealed text a second time.
    svc.Rekey(ctx, "", std::string(32, 'n'));
    ADD_FAILURE() << "re-keyed without the old key";
  } catch (const platform::Error& e) {
    EXPECT_EQ(e.Message(),
              "re-key SimpleFIN credential: credential is encrypted but no previous passphrase key is available");
  }
  // An empty new key takes the seal off again, and the plain URL is stored.
  svc.Rekey(ctx, std::string(32, 'k'), "");
  EXPECT_FALSE(stored().Encrypted);
  EXPECT_EQ(stored().AccessURL, bank.AccessURL());
}

}  // namespace
}  // namespace zorv::simplefin

namespace zorv::simplefin {
namespace {

// The server killed (a crash point of the test build, in a child process)
// while a sync records: after bank transactions were written, before their
// database transaction commits. After a
// restart the run is failed with a clear error, every recorded transaction
// has its identity, and the next sync records each bank row exactly once.
TYPED_TEST(BankAPITest, ASyncKilledMidwayIsFailedAtStartAndRecordsEachRowOnce) {
  // Three writes of a hundred, so the crash at row 150 falls into the second.
  constexpr int kRows = 300;
  MockBank bank;  // its thread, in this process, serves the child's server too
  const int64_t day = this->Now() - 20 * kDay;
  // The amounts run from 1.25 to 300.25 without a repeat, so no two rows can pass for one another
  // although days and payees do repeat.
  json::array rows;
  for (int i = 0; i < kRows; ++i) {
    rows.push_back(Txn("T" + std::to_string(i), "-" + std::to_string(1 + i) + ".25", day + (i % 15) * kDay,
                       "Shop " + std::to_string(i % 7)));
  }
  this->Connected(bank, Accounts({Acct("A1", "Checking", "100.00", rows)}));
  const std::string account = this->NewAccount("Everyday");
  ASSERT_EQ(this->Link(this->Reported("A1"), account).status, 200);
  const std::string book = this->member_.who.BookID.String();
  // Runs a counting query straight on the database, because for part of the test no server is
  // running.
  auto count = [&](const std::string& sql) {
    return db::One<int64_t>(this->DB(), this->ctx_, db::Statement("-- name: Count :one\n" + sql + "\n"));
  };
  // Counts lines that came from the bank sync. The opening balance is one of them, so a complete
  // account gives kRows + 1.
  const std::string recorded =
      "SELECT COUNT(*) FROM transactions t JOIN transaction_sources s ON s.transaction_id = t.id "
      "WHERE s.source = 'simplefin' AND t.account_id = '" + account + "'";
  const std::string identities = "SELECT COUNT(*) FROM simplefin_transaction_ids WHERE book_id = '" + book + "'";

  // This process gives up its server before the child starts another on the same database.
  this->srv_.reset();
  // The child is expected to end with code 137 at the crash point. If that point is never reached,
  // the child gets to _exit(0) and the differing code fails the test.
  EXPECT_EXIT(
      {
        setenv("ZORV_TEST_CRASH_AT", "sync-transaction-created:150", 1);
        this->Start("first-key", "");
        this->Sync();
        _exit(0);
      },
      ::testing::ExitedWithCode(137), "");

  // New rows are written a hundred at a time, each with its identity: the
  // kill at the 150th leaves the first hundred, every one with its identity.
  EXPECT_EQ(count(recorded), 100);
  EXPECT_EQ(count(identities), 100);
  // The process died without writing the run's end, so the record still says "running".
  EXPECT_EQ(count("SELECT COUNT(*) FROM simplefin_sync_runs WHERE outcome = 'running'"), 1);
  // Starting the server is what settles such a run; no request has to ask for it.
  this->Start("first-key", "");
  const json::value run = J(this->srv_->Get("/api/simplefin/runs/latest"));
  EXPECT_EQ(run.at("outcome"), "failed");
  EXPECT_EQ(S(run.at("error")), kInterruptedRun);
  EXPECT_EQ(count("SELECT COUNT(*) FROM simplefin_sync_runs WHERE outcome = 'running'"), 0);

  // Each bank row once, and the opening balance that meets the bank's.
  EXPECT_EQ(this->Sync().at("outcome"), "ok");
  EXPECT_EQ(count(identities), kRows);
  // The hundred rows from before the crash are recognized by their identities, the other two
  // hundred are added, and the opening balance makes 301.
  EXPECT_EQ(count(recorded), kRows + 1);
  EXPECT_EQ(this->Sync().at("outcome"), "ok");
  EXPECT_EQ(count(identities), kRows);
  EXPECT_EQ(count(recorded), kRows + 1);
  // Beyond the counts, the books as a whole must still add up after the crash and the repair.
  const auto found = ledger::CheckBooks(this->DB(), this->ctx_);
  EXPECT_TRUE(found.empty()) << ledger::Describe(found);
}

}  // namespace
}  // namespace zorv::simplefin

namespace zorv::simplefin {
namespace {

// A pending line: it has no posting date, and the day given is the day it was made.
json::object Pending(const std::string& id, const std::string& amount, int64_t day, const std::string& payee) {
  json::object t = Txn(id, amount, 0, payee, day);
  t["pending"] = true;
  return t;
}

// The account's lines other than its opening balance.
json::array Lines(const json::array& reg) {
  // Opening balances are recognized by their payee, "Initial Balance", so a test must not give
  // that name to a line of its own.
  json::array out;
  for (const auto& t : reg) {
    if (t.at("payee") != "Initial Balance") out.push_back(t);
  }
  return out;
}

// Three shapes of a card hold: a tip added under a new id, a hotel hold that
// posts days later, a fuel pump's nominal hold voided for the amount
// pumped. Each pending line gives way to its posted line, keeping the
// envelope and memo the household gave it, and the book meets the bank's
// balance (which counts the holds it reports) from the link on.
// Two holds at one payee and a single posting cannot be told apart: the
// review asks, and a merge settles the chosen hold.
TYPED_TEST(BankAPITest, APendingLineGivesWayToItsPostedLine) {
  MockBank bank;
  const int64_t d = this->Now() - 8 * kDay;
  // One way for a hold to post: what the bank reports before and after, and the amounts the book
  // must show for each.
  struct Shape {
    std::string name;
    json::array pending, posted;
    int64_t pendingCents, postedCents;
  };
  // This posting gives no day of purchase, so it can be matched with its hold just by its posting
  // day, five days later, and by the equal amount and payee.
  json::object hotel = Txn("H2", "-250.00", d + 5 * kDay, "GRAND HOTEL");
  const std::vector<Shape> shapes{
      {"tip", {Pending("R1", "-15.00", d, "CAFE ROMA")}, {Txn("R2", "-18.00", d + kDay, "CAFE ROMA", d)}, -1500, -1800},
      {"hotel", {Pending("H1", "-250.00", d, "GRAND HOTEL")}, {hotel}, -25000, -25000},
      {"fuel",
       {Pending("F1", "-1.00", d, "SHELL OIL 5521")},
       {Txn("F2", "-48.20", d + kDay, "SHELL OIL 5521", d)},
       -100,
       -4820},
      {"same id",
       {Pending("S1", "-30.00", d, "BOOKSHOP")},
       {Txn("S1", "-33.00", d + kDay, "BOOKSHOP", d)},
       -3000,
       -3300},
  };
  // Builds the bank's whole report, before or after the postings. Each shape gets its own account,
  // A0 to A3, and the two holds share account B.
  auto report = [&](bool posted) {
    json::array accounts;
    for (size_t i = 0; i < shapes.size(); ++i) {
      const Shape& s = shapes[i];
      // The bank's balance counts what it reports, its holds included.
      const int64_t balance = 50000 + (posted ? s.postedCents : s.pendingCents);
      accounts.push_back(Acct("A" + std::to_string(i), s.name,
                              std::to_string(balance / 100) + "." + (balance % 100 < 10 ? "0" : "") +
                                  std::to_string(std::abs(balance % 100)),
                              posted ? s.posted : s.pending));
    }
    json::array twoHolds{Pending("C1", "-10.00", d, "CORNER CAFE"), Pending("C2", "-11.00", d + kDay, "CORNER CAFE")};
    // One posting of 12.50 for holds of 10.00 and 11.00 at the same payee: either could be the one
    // it settles.
    if (posted) twoHolds = {Txn("C3", "-12.50", d + 2 * kDay, "CORNER CAFE", d + kDay)};
    accounts.push_back(Acct("B", "two holds", "500.00", twoHolds));
    return Accounts(accounts);
  };
  this->Connected(bank, report(false));
  Reply env = this->srv_->Post("/api/envelopes", R"({"name":"Out"})");
  ASSERT_EQ(env.status, 201) << env.body;
  const std::string envelope = S(J(env).at("id"));
  std::vector<std::string> books;
  // Goes one past the shapes on purpose; the last round makes and links the book for account B, so
  // books.back() is the one with two holds.
  for (size_t i = 0; i <= shapes.size(); ++i) {
    books.push_back(this->NewAccount("Book " + std::to_string(i)));
    ASSERT_EQ(this->Link(this->Reported(i < shapes.size() ? "A" + std::to_string(i) : "B"), books.back()).status, 200);
  }
  (void)this->Sync();
  for (size_t i = 0; i < shapes.size(); ++i) {
    SCOPED_TRACE(shapes[i].name);
    json::array lines = Lines(this->Register(books[i]));
    ASSERT_EQ(lines.size(), 1u);
    // The opening comes out at 500.00 with the hold counted in, because the bank's balance counts
    // it too.
    EXPECT_EQ(this->Balance(books[i]), 50000 + lines[0].at("amountCents").as_int64());
    // The household files the hold and notes it.
    json::object edit{{"date", lines[0].at("date")},
                      {"payee", lines[0].at("payee")},
                      {"memo", "with Sam"},
                      {"amountCents", lines[0].at("amountCents")},
                      {"status", "pending"},
                      {"version", lines[0].at("version")},
                      {"envelopeAllocations", json::array{json::object{{"envelopeId", envelope},
                                                                       {"amountCents", lines[0].at("amountCents")}}}}};
    Reply put = this->srv_->Put("/api/transactions/" + S(lines[0].at("id")), json::serialize(edit));
    ASSERT_EQ(put.status, 200) << put.body;
  }

  // All accounts post at once, and a single sync has to settle them.
  bank.SetAccounts(report(true));
  (void)this->Sync();
  for (size_t i = 0; i < shapes.size(); ++i) {
    SCOPED_TRACE(shapes[i].name);
    json::array lines = Lines(this->Register(books[i]));
    ASSERT_EQ(lines.size(), 1u) << json::serialize(lines);
    // Still one line, now with the posted amount, while the memo and the envelope put on the hold
    // are kept.
    EXPECT_EQ(lines[0].at("amountCents"), shapes[i].postedCents);
    EXPECT_EQ(lines[0].at("status"), "cleared");
    EXPECT_EQ(lines[0].at("memo"), "with Sam");
    ASSERT_EQ(lines[0].at("envelopeAllocations").as_array().size(), 1u);
    EXPECT_EQ(S(lines[0].at("envelopeAllocations").at(0).at("envelopeId")), envelope);
    EXPECT_EQ(this->Balance(books[i]), 50000 + shapes[i].postedCents);
  }
  // Two holds, one posting: asked, nothing replaced meanwhile.
  const std::string two = books.back();
  // Both holds and the posted line stay until somebody decides, which makes three.
  EXPECT_EQ(Lines(this->Register(two)).size(), 3u);
  json::array items = this->Items();
  ASSERT_EQ(items.size(), 2u) << json::serialize(items);
  for (const auto& it : items) EXPECT_EQ(it.at("kind"), "duplicate");
  // There is one question per hold. The one for 11.00 is picked, so the test does not depend on
  // their order.
  const auto hold11 = std::find_if(items.begin(), items.end(),
                                   [](const json::value& it) { return it.at("other").at("amountCents") == -1100; });
  ASSERT_NE(hold11, items.end());
  Reply merged = this->Decide(*hold11, "merged");
  ASSERT_EQ(merged.status, 200) << merged.body;
  EXPECT_EQ(J(merged).at("transaction").at("amountCents"), -1250);
  EXPECT_EQ(J(merged).at("transaction").at("status"), "cleared");
  // The surviving line has the hold's id and the bank's posted amount.
  EXPECT_EQ(S(J(merged).at("transaction").at("id")), S(hold11->at("other").at("id")));
  EXPECT_EQ(this->Count(two, -1250), 1u);
  EXPECT_EQ(this->Count(two, -1100), 0u);
  // The merged line is the bank's posted line from now on; the other hold,
  // which the bank no longer reports and no question names now, leaves.
  (void)this->Sync();
  EXPECT_EQ(this->Count(two, -1250), 1u);
  EXPECT_EQ(this->Count(two, -1000), 0u);
  // The 10.00 hold is no longer reported and has left, so the merged line is alone.
  EXPECT_EQ(Lines(this->Register(two)).size(), 1u);
}

// A member deletes a posted bank line while a card hold older than it is
// pending (the sync asks the bank from the hold's day on): the bank reports
// the line again as it was, and it stays deleted, with no question. Reported
// changed (another amount), it is in the book again and the review asks:
// deleting it again keeps it out while the bank reports it so; a later
// change asks again, and keeping it leaves it in the book for good.
TYPED_TEST(BankAPITest, AMembersDeleteOfASyncedLineIsKept) {
  // The clock stays within one UTC day here, so the lines keep their age from sync to sync.
  MockBank bank;
  const int64_t now = this->Now();
  // Being the older of the two, the pending hold makes each sync ask from before P1, so the
  // deleted line is reported again every time.
  const json::object hold = Pending("H1", "-20.00", now - 6 * kDay, "HILLTOP MOTEL");
  const auto report = [&](const std::string& amount) {
    return Accounts(
        {Acct("A1", "Card", "100.00", {hold, Txn("P1", amount, now - 5 * kDay, "HARDWARE BARN", now - 5 * kDay)})});
  };
  this->Connected(bank, report("-42.00"));
  const std::string card = this->NewAccount("Card", "credit_card");
  ASSERT_EQ(this->Link(this->Reported("A1"), card).status, 200);
  (void)this->Sync();
  // The first line of that amount, or nothing. The opening balance is left out, since its amount
  // could be the same by chance.
  const auto line = [&](int64_t cents) -> std::optional<json::value> {
    for (const auto& t : Lines(this->Register(card))) {
      if (t.at("amountCents") == cents) return t;
    }
    return std::nullopt;
  };
  // The questions about deleted lines (the account standing apart from the
  // bank's balance once a line is deleted is a question of its own).
  const auto asked = [&] {
    json::array out;
    for (const auto& it : this->Items()) {
      if (it.at("kind") != "balance_diff") out.push_back(it);
    }
    return out;
  };
  const std::optional<json::value> posted = line(-4200);
  ASSERT_TRUE(posted);
  ASSERT_TRUE(line(-2000)) << "the hold is pending";
  // The version sent is the one just read, so the delete applies to the line as the member saw it.
  const Reply deleted = this->srv_->Delete("/api/transactions/" + S(posted->at("id")) +
                                           "?version=" + std::to_string(posted->at("version").as_int64()));
  ASSERT_EQ(deleted.status, 204) << deleted.body;

  (void)this->Sync();
  EXPECT_FALSE(line(-4200)) << "the deleted line was written back";
  EXPECT_EQ(Lines(this->Register(card)).size(), 1u);
  EXPECT_EQ(asked().size(), 0u);

  // The same bank id with another amount, so this is no longer the line that the member deleted.
  bank.SetAccounts(report("-45.00"));
  (void)this->Sync();
  ASSERT_TRUE(line(-4500)) << "reported changed, it is in the book again";
  json::array items = asked();
  ASSERT_EQ(items.size(), 1u) << json::serialize(items);
  EXPECT_EQ(items[0].at("kind"), "deleted_changed");
  EXPECT_EQ(items[0].at("transaction").at("amountCents"), -4500);
  EXPECT_EQ(items[0].at("reported").at("amountCents"), -4200) << "the line as it was deleted";
  // "kept" keeps the deletion here, not the line: the transaction leaves the book. "accepted",
  // used further down, keeps the bank's line.
  const Reply again = this->Decide(items[0], "kept");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_FALSE(line(-4500));
  (void)this->Sync();
  EXPECT_FALSE(line(-4500)) << "deleted again, it stays deleted";
  EXPECT_EQ(asked().size(), 0u);

  // Compared with the version deleted last, -45.00, this is a change again, and that version is
  // what the question shows as reported.
  bank.SetAccounts(report("-46.00"));
  (void)this->Sync();
  items = asked();
  ASSERT_EQ(items.size(), 1u) << json::serialize(items);
  EXPECT_EQ(items[0].at("reported").at("amountCents"), -4500);
  ASSERT_EQ(this->Decide(items[0], "accepted").status, 200);
  (void)this->Sync();
  ASSERT_TRUE(line(-4600));
  // The hold and the accepted line.
  EXPECT_EQ(Lines(this->Register(card)).size(), 2u);
  EXPECT_EQ(asked().size(), 0u);
}

// The bank renumbers the account (a new bank record, its lines under new
// ids or the same), the household links it again; later the connection is
// revoked and made again with a fresh token. The opening balance is set once
// for the book account and no bank line is recorded twice.
TYPED_TEST(BankAPITest, ARenumberedRelinkedOrReconnectedAccountKeepsItsOpeningAndHistory) {
  // The second round reuses the database and the member, with a new book account. The new bank
  // record carries new line ids in one round and the old ones in the other.
  for (const bool newIDs : {true, false}) {
    SCOPED_TRACE(newIDs ? "new ids" : "same ids");
    MockBank bank;
    const int64_t d = this->Now() - 10 * kDay;
    // Each line is made on day i and posted the day after. The amounts and dates are the same for
    // any prefix, so a renumbered line can be known by its content.
    auto lines = [&](const std::string& prefix, int n) {
      json::array out;
      const char* amounts[] = {"-12.34", "-56.78", "1500.00", "-9.99", "-20.01"};
      for (int i = 0; i < n; ++i) {
        out.push_back(
            Txn(prefix + std::to_string(i), amounts[i], d + (i + 1) * kDay, "Shop " + std::to_string(i), d + i * kDay));
      }
      return out;
    };
    this->Connected(bank, Accounts({Acct("OLD", "Checking", "1379.83", lines("T", 4))}));
    const std::string account = this->NewAccount(newIDs ? "Renumbered" : "Same");
    ASSERT_EQ(this->Link(this->Reported("OLD"), account).status, 200);
    (void)this->Sync();
    ASSERT_EQ(this->Register(account).size(), 5u);  // four lines and the opening
    // The four lines come to 1420.89 and the bank says 1379.83, so the opening is -41.06.
    EXPECT_EQ(this->Balance(account), 137983);

    // Renumbered: a new bank record, and a fifth line.
    bank.SetAccounts(Accounts({Acct("NEW", "Checking", "1359.82", lines(newIDs ? "N" : "T", 5))}));
    (void)this->Sync();
    // The old record is unlinked first, because a book account that is already linked refuses
    // another record.
    EXPECT_EQ(this->srv_->Delete("/api/simplefin/accounts/" + this->Reported("OLD") + "/link").status, 200);
    ASSERT_EQ(this->Link(this->Reported("NEW"), account).status, 200);
    (void)this->Sync();
    // Five lines and the opening of before. An opening computed anew for the new record would show
    // as a seventh line or as another balance.
    EXPECT_EQ(this->Register(account).size(), 6u) << json::serialize(this->Register(account));
    EXPECT_EQ(this->Balance(account), 135982);
    EXPECT_TRUE(this->Items().empty()) << json::serialize(this->Items());

    // Revoked, then connected again with a fresh token and linked again.
    bank.Set("/bank/accounts", {403, "forbidden", {}});
    // The revoked access fails the run; the register and balance checked further down must be as
    // they were before it.
    EXPECT_EQ(this->Sync().at("outcome"), "failed");
    // Takes the forced 403 away, so the bank answers with its account report again.
    bank.Clear("/bank/accounts");
    ASSERT_EQ(this->Connect(bank.SetupToken(), true).status, 200);
    ASSERT_EQ(this->Link(this->Reported("NEW"), account).status, 200);
    (void)this->Sync();
    EXPECT_EQ(this->Register(account).size(), 6u);
    EXPECT_EQ(this->Balance(account), 135982);
    // Disconnected so that the next round, whose connect does not confirm a replacement, is
    // accepted.
    ASSERT_EQ(this->srv_->Delete("/api/simplefin").status / 100, 2);
  }
}

// The bank's statement file dates a line by its posting day and names it its
// own way; the feed dates it by the day it was made, one to three days
// before. Whichever comes first, each bank line is stored once and the book
// is at the bank's balance; the statement's two coffees of one day take the
// feed's two, whichever each takes.
TYPED_TEST(BankAPITest, TheFeedAndAStatementFileStoreEachBankLineOnceEitherWay) {
  // Two weeks before the test clock, so that each posting day lies in the past and within the
  // first sync's window.
  const int64_t d = Timestamp::ParseRFC3339("2024-06-01T12:00:00Z")->micros / 1'000'000;
  // One bank line as both sources see it: made on day `made`, posted by the feed `lag` days later
  // and dated by the file `fileLag` days later, which is the same day unless given.
  struct Line {
    std::string amount;
    int made, lag;
    int fileLag = lag;  // the statement's day, from the day made
  };
  // Four lines, then two coffees of one amount that the feed posts on days
  // 5 and 7 and the statement on day 6.
  const std::vector<Line> bankLines{{"-42.10", 0, 1}, {"-7.25", 1, 2},    {"-63.00", 2, 3},
                                    {"250.00", 3, 3}, {"-4.50", 4, 1, 2}, {"-4.50", 5, 2, 1}};
  json::array feed;
  std::string ofx =
      "OFXHEADER:100\n<OFX><BANKMSGSRSV1><STMTTRNRS><STMTRS>\n"
      "<BANKACCTFROM><BANKID>111<ACCTID>99001234<ACCTTYPE>CHECKING</BANKACCTFROM>\n<BANKTRANLIST>\n";
  for (size_t i = 0; i < bankLines.size(); ++i) {
    const Line& l = bankLines[i];
    const int64_t made = d + l.made * kDay, posted = made + l.lag * kDay;
    feed.push_back(Txn("S" + std::to_string(i), l.amount, posted, "Grocer " + std::to_string(i), made));
    // A coffee made on day 4 with a fileLag of 2 and one made on day 5 with a fileLag of 1 both
    // come to day 6 in the statement.
    std::string day = Timestamp::FromUnixSeconds(made + l.fileLag * kDay).UTCDate().String();
    // OFX dates have no hyphens: 2024-06-02 becomes 20240602.
    day.erase(std::remove(day.begin(), day.end(), '-'), day.end());
    ofx += "<STMTTRN><DTPOSTED>" + day + "<TRNAMT>" + l.amount + "<FITID>F" + std::to_string(i) +
           "<NAME>POS GROCER 55" + std::to_string(i) + "</STMTTRN>\n";
  }
  ofx += "</BANKTRANLIST>\n<LEDGERBAL><BALAMT>1362.84</LEDGERBAL>\n</STMTRS></STMTTRNRS></BANKMSGSRSV1></OFX>\n";
  // The statement's closing balance in cents, the same as the feed's. The six lines add up to
  // 128.65, so the opening is 1234.19 whichever source comes first.
  constexpr int64_t kBank = 136284;
  // Joins the BANKID and ACCTID of the file; the import uses it to tell which account a statement
  // belongs to.
  const std::string reference = "bank:111:99001234";

  for (const bool fileFirst : {true, false}) {
    SCOPED_TRACE(fileFirst ? "file, then the feed" : "the feed, then the file");
    MockBank bank;
    std::string account;
    // Imports the statement and commits it. With no account yet it has one created and remembers
    // its id, otherwise it assigns the file to the account at hand.
    auto importFile = [&](bool expectDuplicates) {
      json::object body{{"filename", "june.qfx"}, {"ofxContent", ofx}};
      if (account.empty()) {
        body["createAccounts"] = {{{"reference", reference}, {"name", "Everyday"}}};
      } else {
        body["assignments"] = {{{"reference", reference}, {"accountId", account}}};
      }
      Reply imported = this->srv_->Post("/api/accounts/import/ofx", json::serialize(body));
      ASSERT_EQ(imported.status, 201) << imported.body;
      account = S(J(imported).at(0).at("account").at("id"));
      // After the feed, every row of the file has to be known as a duplicate at the staging
      // already, and left out before anything is committed.
      if (expectDuplicates) {
        const json::value answer = J(imported);
        const json::array& staged = answer.at(0).at("staged").as_array();
        ASSERT_EQ(staged.size(), bankLines.size());
        for (size_t i = 0; i < staged.size(); ++i) {
          SCOPED_TRACE(i);
          EXPECT_TRUE(staged[i].at("excluded").as_bool()) << json::serialize(staged[i]);
          EXPECT_EQ(S(staged[i].at("matchStatus")), "duplicate");
        }
      }
      Reply committed = this->srv_->Post("/api/imports/" + S(J(imported).at(0).at("batch").at("id")) + "/commit", "");
      ASSERT_EQ(committed.status, 200) << committed.body;
    };
    if (fileFirst) {
      importFile(false);
      // The file alone brings the account to the bank's balance, through the closing balance it
      // states.
      ASSERT_EQ(this->Balance(account), kBank);
    } else {
      account = this->NewAccount("Everyday");
    }
    const std::string record = fileFirst ? "A1" : "A2";  // each round its own bank record
    this->Connected(bank, Accounts({Acct(record, "Checking", "1362.84", feed)}));
    ASSERT_EQ(this->Link(this->Reported(record), account).status, 200);
    (void)this->Sync();
    // Both orders end with another sync, so the last check covers a feed that repeats lines the
    // book already has from two sources.
    if (!fileFirst) importFile(true);
    (void)this->Sync();
    const json::array lines = Lines(this->Register(account));
    EXPECT_EQ(lines.size(), bankLines.size()) << json::serialize(lines);
    EXPECT_EQ(this->Balance(account), kBank);
    // The statement's two coffees are alike: either is the feed's first.
    EXPECT_TRUE(this->Items().empty()) << json::serialize(this->Items());
    // Frees the connection for the next round's bank.
    ASSERT_EQ(this->srv_->Delete("/api/simplefin").status / 100, 2);
    account.clear();
  }
}

// The server stops (as SIGTERM stops it) while a sync records: the run is
// failed with the stop as its cause and the connection's last sync stays
// where it was; the next sync records the rest, each bank line once.
TYPED_TEST(BankAPITest, ASyncCutByAStopFailsWithItsCause) {
  // More than two writes of a hundred, so a stop after the first leaves rows still to be written.
  constexpr int kRows = 250;
  MockBank bank;
  this->Connected(bank, Accounts({Acct("A1", "Checking", "100.00", {})}));
  const std::string account = this->NewAccount("Everyday");
  ASSERT_EQ(this->Link(this->Reported("A1"), account).status, 200);
  (void)this->Sync();
  // This sync, before there are any rows, sets the time that the one to be cut must leave alone.
  const auto before = this->Stored().LastSyncedAt;
  ASSERT_TRUE(before.has_value());
  json::array rows;
  const int64_t day = this->Now() - 20 * kDay;
  for (int i = 0; i < kRows; ++i) {
    rows.push_back(Txn("T" + std::to_string(i), "-" + std::to_string(1 + i) + ".25", day + (i % 15) * kDay, "Shop"));
  }
  // The bank's balance after the rows: 100.00 less their 31,437.50.
  bank.SetAccounts(Accounts({Acct("A1", "Checking", "-31337.50", rows)}));

  // Set when the sync reaches the probe, which tells the test that it may stop the server.
  std::atomic<bool> arrived{false};
  jobs::Manager& jobs = *this->srv_->App().jobManager;
  this->srv_->App().simplefinService->SetRecordProbe([&] {
    // The probe can run again after later writes; just its first call holds the sync.
    if (arrived.exchange(true)) return;
    // The first hundred are written; the stop comes before the next.
    EXPECT_TRUE(platform::testing::WaitUntil([&] { return jobs.Stopping(); }));
  });
  this->Advance(61);
  Reply started = this->srv_->Post("/api/simplefin/sync");
  ASSERT_EQ(started.status, 202);
  const std::string runID = S(J(started).at("runId"));
  ASSERT_TRUE(platform::testing::WaitUntil([&] { return arrived.load(); }));
  // Called while the probe holds the sync between two writes. The probe returns once the job
  // manager is stopping, so the stop is certain to come before the second hundred.
  this->srv_->Stop();

  const std::string book = this->member_.who.BookID.String();
  // Reads the records from the database directly, as the server is stopped.
  auto text = [&](const std::string& sql) {
    return db::One<std::string>(this->DB(), this->ctx_, db::Statement("-- name: T :one\n" + sql + "\n"));
  };
  EXPECT_EQ(text("SELECT outcome FROM simplefin_sync_runs WHERE id = '" + runID + "'"), "failed");
  EXPECT_EQ(text("SELECT error FROM simplefin_sync_runs WHERE id = '" + runID + "'"), kInterruptedRun);
  EXPECT_EQ(text("SELECT CAST(recorded_count AS TEXT) FROM simplefin_sync_run_accounts WHERE run_id = '" + runID + "'"),
            "100");

  this->Start("first-key", "");
  // A run that was cut does not count as a sync. Had the time moved on, the next window could
  // begin after rows that were not written.
  EXPECT_EQ(this->Stored().LastSyncedAt, before);
  EXPECT_EQ(J(this->srv_->Get("/api/simplefin/runs/" + runID)).at("outcome"), "failed");
  EXPECT_EQ(this->Sync().at("outcome"), "ok");
  // The hundred rows of the cut run are recognized and the other 150 are added.
  EXPECT_EQ(Lines(this->Register(account)).size(), static_cast<size_t>(kRows));
  EXPECT_EQ(this->Balance(account), -3133750);
}

// One bank line, by whichever road it comes: the feed, a statement file
// staged before or after it, a hold that posts for another amount. Each case
// ends with each bank line once and the account at the bank's balance, or
// with questions in the review that name the lines.
TYPED_TEST(BankAPITest, OneBankLineByWhicheverRoadItComes) {
  using Test = std::remove_pointer_t<decltype(this)>;
  // A Monday, twelve days before the clock starts. Cases that need fixed weekdays count from it;
  // cases about age count from the server's clock.
  const int64_t mon = Timestamp::ParseRFC3339("2024-06-03T12:00:00Z")->micros / 1'000'000;
  auto day = [](int64_t at) { return Timestamp::FromUnixSeconds(at).UTCDate().String(); };
  // One row of a statement file. The id is written into OFX files only, as the CSV has no column
  // for it.
  struct FileLine {
    int64_t at;
    std::string amount, id, name;
  };
  // One case's account, its bank record and what it is told.
  struct Road {
    // A case gets its own bank record name and book account, so that what it finds cannot come
    // from another case.
    Road(Test* test, std::string rec, std::string acct) : t(test), record(std::move(rec)), account(std::move(acct)) {}
    Test* t;
    MockBank bank;
    std::string record, account;
    // Tells feed whether it still has to connect and link before it can sync.
    bool connected = false;
    json::value staged;  // the rows of the last file staged
    // The bank reports `txns` and a balance (as of `balanceDate`, when
    // given); a sync records them.
    json::value feed(const std::string& balance, json::array txns, int64_t balanceDate = 0) {
      // The first call connects and links; later calls replace the bank's report. Each ends with a
      // full sync, which moves the clock by 61 seconds.
      json::object acct = Acct(record, "Checking", balance, std::move(txns));
      if (balanceDate) acct["balance-date"] = balanceDate;
      std::string accounts = Accounts({std::move(acct)});
      // An amount "=n" goes out as the JSON number n.
      for (size_t at; (at = accounts.find("\"amount\":\"=")) != std::string::npos;) {
        // The closing quote goes first, so that the offsets before it still hold; then the opening
        // quote and the "=" at offset 9 go. "amount":"=-12.5" becomes "amount":-12.5.
        accounts.erase(accounts.find('"', at + 10), 1);
        accounts.erase(at + 9, 2);
      }
      if (!connected) {
        t->Connected(bank, accounts);
        EXPECT_EQ(t->Link(t->Reported(record), account).status, 200);
        connected = true;
      } else {
        bank.SetAccounts(accounts);
      }
      return t->Sync();
    }
    // A statement file staged for the account; its batch.
    std::string stage(const std::vector<FileLine>& lines, bool csv = false) {
      Reply r;
      if (csv) {
        // The account is named in a column of its own, "A" on each row, which the assignment below
        // ties to the book account.
        std::string content = "Date,Description,Amount,Acct\n";
        for (const auto& l : lines)
          content += Timestamp::FromUnixSeconds(l.at).UTCDate().String() + "," + l.name + "," + l.amount + ",A\n";
        r = t->srv_->Post(
            "/api/accounts/import/csv",
            json::serialize(json::object{
                {"filename", "june.csv"},
                {"content", content},
                {"columnMapping",
                 {{"date", "Date"}, {"amount", "Amount"}, {"payee", "Description"}, {"accountRefColumn", "Acct"}}},
                {"assignments", {{{"reference", "A"}, {"accountId", account}}}}}));
      } else {
        // The record's name serves as the account number, so the reference is different in each
        // case.
        std::string ofx =
            "OFXHEADER:100\n<OFX><BANKMSGSRSV1><STMTTRNRS><STMTRS>\n"
            "<BANKACCTFROM><BANKID>111<ACCTID>" +
            record + "<ACCTTYPE>CHECKING</BANKACCTFROM>\n<BANKTRANLIST>\n";
        for (const auto& l : lines) {
          std::string d = Timestamp::FromUnixSeconds(l.at).UTCDate().String();
          d.erase(std::remove(d.begin(), d.end(), '-'), d.end());
          ofx +=
              "<STMTTRN><DTPOSTED>" + d + "<TRNAMT>" + l.amount + "<FITID>" + l.id + "<NAME>" + l.name + "</STMTTRN>\n";
        }
        ofx += "</BANKTRANLIST>\n</STMTRS></STMTTRNRS></BANKMSGSRSV1></OFX>\n";
        r = t->srv_->Post("/api/accounts/import/ofx",
                          json::serialize(json::object{
                              {"filename", "june.qfx"},
                              {"ofxContent", ofx},
                              {"assignments", {{{"reference", "bank:111:" + record}, {"accountId", account}}}}}));
      }
      EXPECT_EQ(r.status, 201) << r.body;
      // Kept for cases that look at how the rows were judged before the commit.
      staged = J(r).at(0).at("staged");
      return S(J(r).at(0).at("batch").at("id"));
    }
    // Commits a staged batch. Rows are checked again at this point, so the counts can differ from
    // what the staging showed.
    json::value commit(const std::string& batch) {
      Reply r = t->srv_->Post("/api/imports/" + batch + "/commit", "");
      EXPECT_EQ(r.status, 200) << r.body;
      return J(r);
    }
    void file(const std::vector<FileLine>& lines, bool csv = false) { (void)commit(stage(lines, csv)); }
    // The account's lines, without its opening.
    json::array lines() { return Lines(t->Register(account)); }
    // The first line of that amount. If there is none the test is marked failed and a null value
    // is returned, so a caller must be ready for that.
    json::value line(int64_t cents) {
      for (const auto& l : lines()) {
        if (l.at("amountCents") == cents) return l;
      }
      ADD_FAILURE() << "no line of " << cents;
      return {};
    }
    // A member notes the line of `cents`, as it stands otherwise.
    void note(int64_t cents, const std::string& memo) {
      const json::value l = line(cents);
      // line has already reported the failure; reading fields of a null value would throw on top
      // of it.
      if (!l.is_object()) return;
      const json::object edit{{"date", l.at("date")},     {"payee", l.at("payee")},   {"memo", memo},
                              {"amountCents", cents},     {"status", l.at("status")}, {"version", l.at("version")}};
      EXPECT_EQ(t->srv_->Put("/api/transactions/" + S(l.at("id")), json::serialize(edit)).status, 200);
    }
    // The review's questions about this account's lines.
    json::array questions() {
      // The review covers the whole book, so the questions are narrowed to this account.
      json::array out;
      for (const auto& it : t->Items()) {
        if (S(it.at("transaction").at("accountId")) == account) out.push_back(it);
      }
      return out;
    }
  };
  // What a case is called, what it does, and what must be true at its end. The lines are counted
  // without the opening balance, and the questions are the open ones.
  struct Case {
    std::string name;
    std::function<void(Road&)> steps;
    int64_t bankCents;  // the bank's balance at the end
    size_t lines, questions;
  };
  const std::vector<Case> cases{
      {"a statement staged before the sync, committed after it",
       [&](Road& r) {
         // Staged while the book is still empty, so the row is judged new at this point.
         const std::string batch = r.stage({{mon + 2 * 86400, "-7.77", "F1", "LATE LINE"}});
         (void)r.feed("992.23", {Txn("S1", "-7.77", mon + 2 * 86400, "Late Line", mon + 86400)});
         const json::value done = r.commit(batch);
         // The sync has recorded the line since, and the commit finds it: nothing is added
         // although the staging had let the row through.
         EXPECT_EQ(done.at("committedCount"), 0);
         EXPECT_EQ(done.at("alreadyImportedCount"), 1);
       },
       99223, 1, 0},
      {"a statement another member commits while the sync records",
       [&](Road& r) {
         // Each amount occurs once, so the statement's 151.25 can be just the row with i = 150,
         // which falls on the Monday since 150 % 5 is 0.
         json::array rows;  // 20,150.00 in all
         for (int i = 0; i < 200; ++i) {
           rows.push_back(Txn("S" + std::to_string(i), "-" + std::to_string(i + 1) + ".25", mon + (i % 5) * 86400,
                              "SHOP " + std::to_string(i)));
         }
         // The statement holds the 151st line; it is committed once the
         // sync has written its first hundred.
         const std::string batch = r.stage({{mon + 86400 * (150 % 5), "-151.25", "F1", "SHOP 150 LTD"}});
         bool committed = false;
         r.t->srv_->App().simplefinService->SetRecordProbe([&] {
           // The exchange makes the commit happen on the first call alone. At that moment the sync
           // has read its rows but not written the 151st.
           if (!std::exchange(committed, true)) EXPECT_EQ(r.commit(batch).at("committedCount"), 1);
         });
         (void)r.feed("-19150.00", rows);
         // Removed before the step ends, because the probe refers to the local flag and to this
         // case's Road.
         r.t->srv_->App().simplefinService->SetRecordProbe({});
         EXPECT_TRUE(committed);
         // The line keeps the statement's payee, which shows that the commit wrote it and the sync
         // joined it.
         EXPECT_EQ(r.line(-15125).at("payee"), "SHOP 150 LTD");
       },
       -1915000, 200, 0},
      {"a hold, its posting by QFX with a tip, then the sync's posting",
       [&](Road& r) {
         (void)r.feed("985.00", {Pending("P1", "-15.00", mon, "DINER")});
         // The file names a new amount and has no link to the hold but payee and day. The sync
         // then brings the same posting, and hold, file row and posting must be one line.
         r.file({{mon + 86400, "-18.00", "F1", "DINER 0042"}});
         (void)r.feed("982.00", {Txn("S2", "-18.00", mon + 86400, "DINER", mon)});
       },
       98200, 1, 0},
      {"a hold, its posting by CSV for more, then the sync's posting",
       [&](Road& r) {
         (void)r.feed("970.00", {Pending("P1", "-30.00", mon, "BARBER")});
         // The same road by CSV, which gives no id for the row.
         r.file({{mon + 2 * 86400, "-35.00", "", "BARBER SHOP"}}, true);
         (void)r.feed("965.00", {Txn("S2", "-35.00", mon + 2 * 86400, "BARBER", mon)});
       },
       96500, 1, 0},
      {"a hold, its posting by QFX for more, then the sync posts the hold under its own id",
       [&](Road& r) {
         (void)r.feed("950.00", {Pending("P1", "-50.00", mon, "HARDWARE BARN")});
         // This time the bank posts the hold under its old id, so the posting matches both the
         // hold, by id, and the file's line, by content. The repeated feed shows that the result
         // holds.
         r.file({{mon + 86400, "-58.00", "F1", "HARDWARE BARN 7"}});
         (void)r.feed("942.00", {Txn("P1", "-58.00", mon + 86400, "HARDWARE BARN", mon)});
         (void)r.feed("942.00", {Txn("P1", "-58.00", mon + 86400, "HARDWARE BARN", mon)});
       },
       94200, 1, 0},
      {"a file's Monday coffee, then the feed's Tuesday and Monday coffees, newest first",
       [&](Road& r) {
         r.file({{mon, "-4.50", "F1", "COFFEE"}});
         (void)r.feed("991.00",
                      {Txn("S2", "-4.50", mon + 86400, "Coffee", mon + 86400), Txn("S1", "-4.50", mon, "Coffee", mon)});
         EXPECT_EQ(r.lines().size(), 2u);
         // The file's coffee, in capitals, has two sources and the other one. Had the first
         // reported row, Tuesday's, taken the file's line, Monday's coffee would have been left
         // over as a line on the wrong day.
         for (const auto& l : r.lines())
           EXPECT_EQ(l.at("sources").as_array().size(), l.at("payee") == "COFFEE" ? 2u : 1u) << json::serialize(l);
         std::set<std::string> days;
         for (const auto& l : r.lines()) days.insert(S(l.at("date")));
         EXPECT_EQ(days, (std::set<std::string>{day(mon), day(mon + 86400)}));
       },
       99100, 2, 0},
      {"a file's Monday coffee, then a pending Tuesday coffee the feed reports alone",
       [&](Road& r) {
         r.file({{mon, "-4.50", "F1", "COFFEE"}});
         (void)r.feed("991.00", {Pending("P1", "-4.50", mon + 86400, "Coffee")});
         // The review asks about the two coffees (no opening is set while the
         // account holds a line no bank record carries). The household files
         // the hold in an envelope, then finds it is the file's coffee.
         const json::array asked = r.questions();
         // A pending line a day later could be the same coffee or another, so both stay and the
         // review asks.
         ASSERT_EQ(asked.size(), 1u);
         EXPECT_EQ(r.lines().size(), 2u);
         Reply env = r.t->srv_->Post("/api/envelopes", json::serialize(json::object{{"name", "Coffee " + r.record}}));
         ASSERT_EQ(env.status, 201) << env.body;
         const json::value hold = asked[0].at("transaction");
         // The hold gets an envelope before the merge, so the merge has to cope with a line that
         // the household has already worked on.
         json::object edit{{"date", hold.at("date")},
                           {"payee", hold.at("payee")},
                           {"amountCents", -450},
                           {"status", "pending"},
                           {"version", hold.at("version")},
                           {"envelopeAllocations",
                            json::array{json::object{{"envelopeId", J(env).at("id")}, {"amountCents", -450}}}}};
         ASSERT_EQ(r.t->srv_->Put("/api/transactions/" + S(hold.at("id")), json::serialize(edit)).status, 200);
         Reply merged = r.t->Decide(asked[0], "merged");
         EXPECT_EQ(merged.status, 200) << merged.body;
       },
       -450, 1, 0},
      {"a statement's coffee that either of two synced coffees could be",
       [&](Road& r) {
         (void)r.feed("991.00", {Txn("S1", "-4.50", mon, "Coffee", mon), Txn("S2", "-4.50", mon + 2 * 86400, "Coffee", mon + 2 * 86400)});
         // Tuesday's row lies one day from Monday's coffee and one day from Wednesday's, so
         // neither is the better match.
         r.file({{mon + 86400, "-4.50", "F1", "COFFEE"}});
         // Left out to be looked at, shown beside the earlier.
         EXPECT_EQ(r.staged.at(0).at("matchStatus"), "needs_review");
         // Excluded, so the commit inside file adds nothing and the account keeps its two lines.
         EXPECT_TRUE(r.staged.at(0).at("excluded").as_bool());
       },
       99100, 2, 0},
      {"a reconciled file line the feed reports in its own words on its posting day",
       [&](Road& r) {
         // The file's line is reconciled before the feed reports it with another text and a date
         // two days later.
         r.file({{mon, "-60.00", "F1", "GROCER"}});
         const json::value l = r.line(-6000);
         Reply rec = r.t->srv_->Post(
             "/api/accounts/" + r.account + "/reconciliations",
             json::serialize(json::object{
                 {"statementDate", day(mon)}, {"startingBalanceCents", 0}, {"statementEndingBalanceCents", -6000}}));
         ASSERT_EQ(rec.status, 201) << rec.body;
         ASSERT_EQ(r.t->srv_
                       ->Post("/api/reconciliations/" + S(J(rec).at("reconciliation").at("id")) + "/finish",
                              json::serialize(json::object{{"transactionIds", json::array{l.at("id")}}}))
                       .status,
                   200);
         (void)r.feed("940.00", {Txn("S1", "-60.00", mon + 2 * 86400, "Grocer", mon - 86400)});
         (void)r.feed("940.00", {Txn("S1", "-60.00", mon + 2 * 86400, "Grocer", mon - 86400)});
         // The feed's version must not touch a reconciled line: it keeps its status and the file's
         // payee.
         EXPECT_EQ(r.line(-6000).at("status"), "reconciled");
         EXPECT_EQ(r.line(-6000).at("payee"), "GROCER");
       },
       94000, 1, 0},
      {"a paired transfer whose leg the bank reports for another amount",
       [&](Road& r) {
         (void)r.feed("500.00", {Txn("S1", "-500.00", mon, "TRANSFER TO SAVINGS")});
         // The other leg is entered by hand and paired with the bank's line; the bank then changes
         // its own amount.
         const std::string savings = r.t->NewAccount("Savings " + r.record, "savings");
         Reply in = r.t->srv_->Post(
             "/api/accounts/" + savings + "/transactions",
             json::serialize(json::object{{"date", day(mon)}, {"payee", "From checking"}, {"amountCents", 50000}}));
         ASSERT_EQ(in.status, 201) << in.body;
         Reply paired = r.t->srv_->Post(
             "/api/transactions/transfer",
             json::serialize(json::object{{"transactionIds", json::array{r.line(-50000).at("id"), J(in).at("id")}}}));
         ASSERT_EQ(paired.status / 100, 2) << paired.body;
         (void)r.feed("490.00", {Txn("S1", "-510.00", mon, "TRANSFER TO SAVINGS")});
         // The legs stay opposite; the review asks, and accepting is refused in words.
         EXPECT_EQ(r.line(-50000).at("transferAccountName").is_string(), true);
         // Taking the bank's -510.00 would leave legs of -510.00 and 500.00, so neither leg is
         // changed.
         EXPECT_EQ(r.t->Balance(savings), 50000);
         const json::array asked = r.questions();
         ASSERT_EQ(asked.size(), 1u);
         EXPECT_EQ(asked[0].at("kind"), "transfer_leg_diff");
         EXPECT_EQ(asked[0].at("reported").at("amountCents"), -51000);
         Reply accepted = r.t->Decide(asked[0], "accepted");
         // Accepting is refused while the two are paired, which is why the question is still open
         // at the end of the case.
         EXPECT_EQ(accepted.status, 409) << accepted.body;
         EXPECT_EQ(ErrorOf(accepted), transactions::ErrTransferLegAmount.message);
       },
       // The account holds the leg's -500.00 until a member unpairs it.
       50000, 1, 1},
      {"an account linked with a hold, which posts for another amount",
       [&](Road& r) {
         (void)r.feed("1500.00",
                      {Txn("S0", "-100.00", mon - 86400, "RENT"), Pending("P1", "-25.00", mon, "FUEL STOP")});
         // The hold counts towards the opening: 1500.00 plus 100.00 plus 25.00 is 1625.00. Once
         // the fuel posts at 30.00 the account comes to 1495.00, so the opening need not move.
         EXPECT_EQ(r.t->Balance(r.account), 150000);
         (void)r.feed("1495.00",
                      {Txn("S0", "-100.00", mon - 86400, "RENT"), Txn("S2", "-30.00", mon + 86400, "FUEL STOP", mon)});
       },
       149500, 2, 0},
      {"twenty holds of one payee family, posting days later",
       [&](Road& r) {
         // Half of them one merchant each, held for 1.00 and posted for the
         // amount; the other half one merchant, each held for its amount.
         json::array holds, posted;
         for (int i = 0; i < 20; ++i) {
           const std::string amount = "-" + std::to_string(10 + i) + ".00";
           // The merchants differ by one letter in the even rows, so a match by the shared prefix
           // alone would mix them up.
           const std::string merchant =
               i % 2 ? "PAYME *TUNESPOT" : "PAYME *SHOP" + std::string(1, static_cast<char>('A' + i)) + "MART";
           holds.push_back(Pending("P" + std::to_string(i), i % 2 ? amount : "-1.00", mon + (i % 3) * 86400, merchant));
           posted.push_back(
               Txn("S" + std::to_string(i), amount, mon + (i % 3 + 5) * 86400, merchant, mon + (i % 3 + 4) * 86400));
         }
         (void)r.feed("790.00", holds);
         // Names that look so alike must not have been joined while they were pending.
         EXPECT_EQ(r.lines().size(), 20u);
         (void)r.feed(std::to_string(1000 - (10 + 29) * 10) + ".00", posted);
       },
       100000 - (10 + 29) * 1000, 20, 0},
      {"one bank id for two lines, and one line listed twice",
       [&](Road& r) {
         // The two S1 rows share an id but not an amount, so they are two lines. The two S2 rows
         // are the same in every field, so they are one. That makes three lines and 35.00.
         const json::array txns{Txn("S1", "-10.00", mon, "SHOP"), Txn("S1", "-20.00", mon, "SHOP"),
                                Txn("S2", "-5.00", mon, "KIOSK"), Txn("S2", "-5.00", mon, "KIOSK")};
         (void)r.feed("965.00", txns);
         (void)r.feed("965.00", txns);
       },
       96500, 3, 0},
      {"an amount sent as a JSON number, and balances that do not read",
       [&](Road& r) {
         // The "=" makes feed send the amount as a bare JSON number.
         const json::object number = Txn("S1", "=-12.5", mon, "BAKERY");
         // An exponent, too many decimals and too many digits: each of them leaves the balance
         // unread, while the line beside it is still recorded.
         for (const std::string balance : {"1e2", "100.123456", "123456789012345678901"}) {
           const json::value run = r.feed(balance, {number});
           EXPECT_EQ(run.at("outcome"), "partial");
           const std::string words = S(run.at("accounts").at(0).at("message"));
           // The run quotes at most the first 40 characters of what the bank sent; these three are
           // shorter and appear whole.
           EXPECT_NE(words.find("the bank's balance \"" + balance.substr(0, 40) + "\" could not be read"),
                     std::string::npos)
               << words;
         }
         // With no balance to go by, no opening was set, so the account stands at its one line.
         EXPECT_EQ(r.t->Balance(r.account), -1250);
         // The first balance that reads makes up for it: the opening becomes 1000.00 and the run
         // is ok.
         EXPECT_EQ(r.feed("987.50", {number}).at("outcome"), "ok");
       },
       98750, 1, 0},
      {"an account linked to another bank account and back",
       [&](Road& r) {
         const std::string other = r.record + "B";
         // Both accounts come in one report, so moving the link between them needs no new
         // connection.
         const auto both = Accounts({Acct(r.record, "Checking", "990.00", {Txn("S1", "-10.00", mon, "SHOP")}),
                                     Acct(other, "Savings", "440.00", {Txn("T1", "-60.00", mon, "GYM")})});
         r.t->Connected(r.bank, both);
         r.connected = true;
         // Looks up whichever reported account holds this book account, unlinks it and links the
         // wanted one. In the first call nothing is linked and the loop finds nothing.
         auto relink = [&](const std::string& record) {
           const json::value listed = json::parse(r.t->srv_->Get("/api/simplefin/accounts").body);
           for (const auto& l : listed.as_array()) {
             if (l.as_object().contains("accountId") && S(l.at("accountId")) == r.account) {
               EXPECT_EQ(r.t->srv_->Delete("/api/simplefin/accounts/" + S(l.at("id")) + "/link").status, 200);
             }
           }
           EXPECT_EQ(r.t->Link(r.t->Reported(record), r.account).status, 200);
           return r.t->Sync();
         };
         EXPECT_FALSE(relink(r.record).at("accounts").at(0).as_object().contains("message"));
         // The opening is 1000.00, with the line of 10.00 taken from it.
         EXPECT_EQ(r.t->Balance(r.account), 99000);
         (void)relink(other);
         // The other bank account's line stays; the run says how far apart the
         // account stands, and the review asks.
         auto told = [&](const json::value& run) {
           for (const auto& a : run.at("accounts").as_array()) {
             if (a.as_object().contains("message")) return S(a.at("message"));
           }
           return std::string();
         };
         // 1000.00 less 10.00 less the other account's 60.00 is 930.00, and this bank account says
         // 990.00.
         EXPECT_EQ(told(relink(r.record)), "the account stands at 930.00, -60.00 from the bank's balance of 990.00; the review asks");
         // The amount is what the account lacks to meet the bank: 990.00 less 930.00 asks about
         // 6000. It changes with each line entered by hand, which is what brings the question
         // back.
         auto asked = [&](int64_t cents) {
           const json::array q = r.questions();
           EXPECT_EQ(q.size(), 1u) << json::serialize(q);
           if (q.size() != 1) return json::value();
           EXPECT_EQ(q[0].at("kind"), "balance_diff");
           EXPECT_EQ(q[0].at("reported").at("amountCents"), cents);
           return q[0];
         };
         // Kept as it is: not asked again while the difference stays.
         EXPECT_EQ(r.t->Decide(asked(6000), "kept").status, 200);
         EXPECT_EQ(told(r.t->Sync()), "");
         EXPECT_TRUE(r.questions().empty());
         // A line entered by hand changes it: asked again; accepted, the
         // opening moves and the account meets the bank.
         auto cash = [&](int64_t cents) {
           // Enters a line by hand and syncs, so that a new difference is noticed and asked about.
           Reply made = r.t->srv_->Post(
               "/api/accounts/" + r.account + "/transactions",
               json::serialize(json::object{{"date", day(mon)}, {"payee", "Cash"}, {"amountCents", cents}}));
           EXPECT_EQ(made.status, 201) << made.body;
           EXPECT_NE(told(r.t->Sync()), "");
           return J(made);
         };
         (void)cash(-500);
         // The cash line of -5.00 brings the account to 925.00 and the difference to 65.00.
         // Accepting moves the opening by that much.
         Reply accepted = r.t->Decide(asked(6500), "accepted");
         EXPECT_EQ(accepted.status, 200) << accepted.body;
         EXPECT_EQ(told(r.t->Sync()), "");
         // An open question whose difference is gone is refused in words,
         // never moving the opening, and taken out by the next sync.
         const json::value extra = cash(-100);
         const json::value stale = asked(100);
         // The line was just made, so its version is 1. Deleting it takes the difference away
         // while the question is still open.
         EXPECT_EQ(r.t->srv_->Delete("/api/transactions/" + S(extra.at("id")) + "?version=1").status / 100, 2);
         Reply refused = r.t->Decide(stale, "accepted");
         EXPECT_EQ(refused.status, 409) << refused.body;
         EXPECT_EQ(ErrorOf(refused), ErrBalanceDiffChanged.message);
         EXPECT_EQ(told(r.t->Sync()), "");
       },
       99000, 3, 0},
      {"payees longer than the book keeps, from the feed and from a statement file",
       [&](Road& r) {
         // 6,000 bytes each, of characters that do not repeat in order, past
         // what PostgreSQL indexes: the lines and their money are kept, their
         // payees cut to 500 characters.
         auto text = [](uint32_t seed) {
           // A small generator with a fixed seed, so each run of the test gets the same text. The
           // unsigned arithmetic wraps around by definition.
           std::string out;
           for (int i = 0; i < 2000; ++i) {
             seed = seed * 1103515245 + 12345;
             // Stays between U+4E00 and U+5DFF, where each character takes three bytes in UTF-8,
             // so 2,000 of them are 6,000 bytes.
             const char32_t c = 0x4E00 + (seed >> 16) % 4096;  // three bytes in UTF-8
             out += {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                     static_cast<char>(0x80 | (c & 0x3F))};
           }
           return out;
         };
         // The file's payee starts with a character of two bytes, so 500 characters are 2 + 499 *
         // 3 = 1,499 bytes and not 1,500. A cut by bytes would show here, or would split a
         // character.
         const std::string feed = text(1), file = "ß" + text(2);
         (void)r.feed("987.66", {Txn("S1", "-12.34", mon, feed)});
         r.file({{mon + 86400, "-9.99", "", file}}, true);
         EXPECT_TRUE(S(r.staged.at(0).at("payee")) == file.substr(0, 2 + 499 * 3)) << "staged as stored";
         (void)r.feed("977.67", {Txn("S1", "-12.34", mon, feed), Txn("S2", "-9.99", mon + 86400, feed)});
         // The second feed reports the file's line under the feed's payee. Date and amount join
         // them, and the line keeps the payee of the file.
         const std::string fed = S(r.line(-1234).at("payee")), filed = S(r.line(-999).at("payee"));
         EXPECT_TRUE(fed == feed.substr(0, 500 * 3)) << fed.size() << " bytes";
         EXPECT_TRUE(filed == file.substr(0, 2 + 499 * 3)) << filed.size() << " bytes";
       },
       97767, 2, 0},
      {"a balance dated before the latest line",
       [&](Road& r) {
         // The balance is of June 14th; the line posted on the 15th is not in it.
         (void)r.feed("1000.00", {Txn("S1", "-30.00", 1718400000 + 12 * 3600, "CINEMA", 1718400000 + 11 * 3600)},
                      1718400000);
       },
       97000, 1, 0},
      {"a card payment from checking, asked once as a transfer",
       [&](Road& r) {
         // The checking account is no bank record here; its side of the payment is entered by
         // hand.
         const std::string checking = r.t->NewAccount("Checking " + r.record);
         Reply paid = r.t->srv_->Post(
             "/api/accounts/" + checking + "/transactions",
             json::serialize(json::object{{"date", day(mon)}, {"payee", "CARD PAYMENT"}, {"amountCents", -50000}}));
         ASSERT_EQ(paid.status, 201) << paid.body;
         const json::array payment{Txn("S1", "500.00", mon + 86400, "PAYMENT THANK YOU", mon)};
         (void)r.feed("500.00", payment);
         (void)r.feed("500.00", payment);
         const json::array asked = r.questions();
         // Two feeds reported the payment and there is one question.
         ASSERT_EQ(asked.size(), 1u) << json::serialize(asked);
         EXPECT_EQ(asked[0].at("kind"), "transfer");
         EXPECT_EQ(r.t->Decide(asked[0], "linked").status, 200);
         (void)r.feed("500.00", payment);
         EXPECT_TRUE(r.line(50000).at("transferAccountName").is_string());
         // Linking the two as a transfer pairs them and changes neither amount.
         EXPECT_EQ(r.t->Balance(checking), -50000);
       },
       50000, 1, 0},
      {"a pending card payment from checking, linked as a transfer, that the bank drops: taken out when asked",
       [&](Road& r) {
         // The cases with holds date the bank's balance by the server's clock, so that it counts
         // as later than the hold and the hold's absence means something.
         const int64_t now = r.t->Now();
         const std::string checking = r.t->NewAccount("Checking " + r.record);
         Reply paid = r.t->srv_->Post(
             "/api/accounts/" + checking + "/transactions",
             json::serialize(json::object{{"date", day(now - 86400)}, {"payee", "CARD PAYMENT"}, {"amountCents", -50000}}));
         ASSERT_EQ(paid.status, 201) << paid.body;
         const json::object rent = Txn("S0", "-900.00", now - 3 * 86400, "RENT");
         (void)r.feed("-400.00", {rent, Pending("P1", "500.00", now - 86400, "PAYMENT THANK YOU")}, now);
         json::array asked = r.questions();
         ASSERT_EQ(asked.size(), 1u) << json::serialize(asked);
         ASSERT_EQ(asked[0].at("kind"), "transfer");
         ASSERT_EQ(r.t->Decide(asked[0], "linked").status, 200);
         // The bank no longer reports it: a leg of a transfer is asked
         // about, and taking it out works; the other leg stays, unpaired.
         (void)r.feed("-900.00", {rent}, now + 1);
         asked = r.questions();
         ASSERT_EQ(asked.size(), 1u) << json::serialize(asked);
         ASSERT_EQ(asked[0].at("kind"), "hold_gone");
         const Reply taken = r.t->Decide(asked[0], "accepted");
         EXPECT_EQ(taken.status, 200) << taken.body;
         // The leg that the bank dropped is gone, and the hand entry in checking is an ordinary
         // line again.
         EXPECT_EQ(r.t->Count(r.account, 50000), 0u);
         const json::array left = Lines(r.t->Register(checking));
         ASSERT_EQ(left.size(), 1u) << json::serialize(left);
         // The field may be absent or null; both mean that the line is not paired.
         const json::value* pair = left[0].as_object().if_contains("transferAccountName");
         EXPECT_TRUE(!pair || pair->is_null()) << json::serialize(left[0]);
         EXPECT_EQ(r.t->Balance(checking), -50000);
         const json::value run = r.feed("-900.00", {rent}, now + 2);
         EXPECT_FALSE(run.at("accounts").at(0).as_object().contains("message")) << json::serialize(run);
       },
       -90000, 1, 0},
      {"a card hold the bank cancels",
       [&](Road& r) {
         const int64_t now = r.t->Now();
         const json::object rent = Txn("S0", "-900.00", now - 3 * 86400, "RENT");
         (void)r.feed("-930.00", {rent, Pending("P1", "-30.00", now - 86400, "CAFE")}, now);
         // While the bank reports the hold the account counts it: -900.00 and -30.00.
         ASSERT_EQ(r.t->Balance(r.account), -93000);
         // Neither posted nor reported again: it leaves the book and its
         // envelope, and no question moves the opening over it.
         for (int run = 0; run < 2; ++run) (void)r.feed("-900.00", {rent}, now + run);
         EXPECT_EQ(r.t->Count(r.account, -3000), 0u);
       },
       -90000, 1, 0},
      {"a hold the bank cancels from before the sync's window, beside an older hold it still reports",
       [&](Road& r) {
         // The older hold stays in the report, so the sync asks from its day, and the newer hold
         // would have to appear if it still stood.
         const json::object kiosk = Pending("P1", "-10.00", mon, "KIOSK");
         (void)r.feed("960.00", {kiosk, Pending("P2", "-30.00", mon + 86400, "CAFE")});
         (void)r.feed("990.00", {kiosk});
       },
       99000, 1, 0},
      {"a card hold the bank drops two days after it was made",
       [&](Road& r) {
         // Made two days ago and dropped after two more days of clock time, with a sync in between
         // while the bank still reports it.
         const int64_t made = r.t->Now() - 2 * kDay;
         const json::object rent = Txn("S0", "-900.00", made - kDay, "RENT");
         (void)r.feed("-930.00", {rent, Pending("P1", "-30.00", made, "CAFE")}, made);
         r.t->Advance(kDay);
         (void)r.feed("-930.00", {rent, Pending("P1", "-30.00", made, "CAFE")}, r.t->Now());
         r.t->Advance(kDay);
         // The bank is asked from the hold's day, so its report covers it.
         (void)r.feed("-900.00", {rent}, r.t->Now());
         // The window begins at midnight UTC of the hold's day. A window of one day before the
         // last sync would begin after the hold, and its absence would prove nothing.
         EXPECT_TRUE(r.bank.Fetches().back().target.ends_with(
             "start-date=" + std::to_string(Timestamp::FromUnixSeconds(made).UTCDate().days * kDay)));
         EXPECT_EQ(r.t->Count(r.account, -3000), 0u);
         EXPECT_EQ(r.t->Balance(r.account), -90000);
         // Gone from the book: no question moves the opening over it.
         (void)r.feed("-900.00", {rent}, r.t->Now());
       },
       -90000, 1, 0},
      {"a hold in an account the bank no longer lists holds the window back no more",
       [&](Road& r) {
         const int64_t made = r.t->Now() - 2 * kDay;
         const json::object rent = Txn("S0", "-900.00", made - kDay, "RENT");
         (void)r.feed("-930.00", {rent, Pending("P1", "-30.00", made, "CAFE")}, made);
         // The time of the last sync that had the account in its report.
         const int64_t synced = r.t->Now();
         r.t->Advance(kDay);
         r.bank.SetAccounts(Accounts({}));
         (void)r.t->Sync();
         (void)r.t->Sync();
         // The window begins a day before that sync and not at the hold's day, a further day back.
         // The hold itself stays in the book, as nothing was reported about its account.
         EXPECT_TRUE(r.bank.Fetches().back().target.ends_with("start-date=" + std::to_string(synced - kDay)));
       },
       -93000, 2, 0},
      {"a noted hold the bank drops days later: asked by the line, never by how far the account stands",
       [&](Road& r) {
         const int64_t made = r.t->Now() - 2 * kDay;
         const json::object rent = Txn("S0", "-900.00", made - kDay, "RENT");
         (void)r.feed("-930.00", {rent, Pending("P1", "-30.00", made, "CAFE")}, made);
         // A memo makes the hold something the household has worked on, so the sync asks before
         // taking it out.
         r.note(-3000, "lunch with Sam");
         r.t->Advance(2 * kDay);
         (void)r.feed("-900.00", {rent}, r.t->Now());
         const json::array asked = r.questions();
         ASSERT_EQ(asked.size(), 1u) << json::serialize(asked);
         // The account and the bank differ by just this hold, so the question is about the line
         // and not about the balance.
         EXPECT_EQ(asked[0].at("kind"), "hold_gone");
         EXPECT_EQ(r.t->Decide(asked[0], "accepted").status, 200);
       },
       -90000, 1, 0},
      {"a hold older than anything the bank reports: asked, and once kept it stays",
       [&](Road& r) {
         const int64_t made = r.t->Now() - 80 * kDay;
         const json::object rent = Txn("S0", "-900.00", r.t->Now() - 3 * kDay, "RENT");
         (void)r.feed("-930.00", {rent, Pending("P1", "-30.00", made, "KIOSK")}, r.t->Now());
         // The hold is 95 days old now, and the window reaches back 89.
         r.t->Advance(15 * kDay);
         // The bank reports some 90 days back, the hold is 95 days old.
         json::value run = r.feed("-900.00", {rent}, r.t->Now());
         EXPECT_TRUE(r.bank.Fetches().back().target.ends_with("start-date=" + std::to_string(r.t->Now() - 89 * kDay)));
         json::array asked = r.questions();
         ASSERT_EQ(asked.size(), 1u) << json::serialize(asked);
         EXPECT_EQ(asked[0].at("kind"), "hold_gone");
         // Its absence from the report proves nothing about a day that was not asked for, so it is
         // neither removed nor settled.
         EXPECT_EQ(r.line(-3000).at("status"), "pending");
         EXPECT_FALSE(run.at("accounts").at(0).as_object().contains("message")) << json::serialize(run);
         EXPECT_EQ(r.t->Decide(asked[0], "kept").status, 200);
         // Kept: neither asked again nor a difference from the bank, even
         // where the bank reports a hold older still.
         run = r.feed("-900.00", {rent}, r.t->Now());
         EXPECT_FALSE(run.at("accounts").at(0).as_object().contains("message")) << json::serialize(run);
         // The toll is made twenty days before the kept hold, which could draw the window back
         // over it. The hold must still not be asked about again.
         run = r.feed("-905.00", {rent, Pending("P9", "-5.00", made - 20 * kDay, "TOLL")}, r.t->Now());
         EXPECT_FALSE(run.at("accounts").at(0).as_object().contains("message")) << json::serialize(run);
         EXPECT_EQ(r.line(-3000).at("status"), "pending");
       },
       -93500, 3, 0},
      {"card holds the bank cancels, that the household noted, one kept and posted later",
       [&](Road& r) {
         const int64_t now = r.t->Now();
         const json::object rent = Txn("S0", "-900.00", now - 3 * 86400, "RENT");
         (void)r.feed("-950.00",
                      {rent, Pending("P1", "-30.00", now - 86400, "CAFE"), Pending("P2", "-20.00", now - 86400, "TAXI")},
                      now);
         // Both holds get a note, so neither may leave without an answer.
         r.note(-3000, "lunch with Sam");
         r.note(-2000, "to the station");
         // Asked about by the line, never by how far the account stands.
         auto asked = [&](int64_t cents) {
           for (const auto& q : r.questions()) {
             if (q.at("kind") == "hold_gone" && q.at("transaction").at("amountCents") == cents) return q;
           }
           ADD_FAILURE() << "no hold_gone question of " << cents << ": " << json::serialize(r.questions());
           return json::value();
         };
         // Two questions after each round: the second sync must not add to them.
         for (int run = 0; run < 2; ++run) {
           (void)r.feed("-900.00", {rent}, now + run);
           EXPECT_EQ(r.questions().size(), 2u) << json::serialize(r.questions());
           EXPECT_EQ(asked(-3000).at("transaction").at("memo"), "lunch with Sam");
         }
         EXPECT_EQ(r.t->Decide(asked(-3000), "accepted").status, 200);
         // The two answers differ: "accepted" lets the hold leave the book, "kept" leaves it
         // pending although the bank no longer reports it.
         EXPECT_EQ(r.t->Decide(asked(-2000), "kept").status, 200);
         // Kept: neither asked again nor a difference from the bank.
         const json::value run = r.feed("-900.00", {rent}, now + 2);
         EXPECT_FALSE(run.at("accounts").at(0).as_object().contains("message")) << json::serialize(run);
         EXPECT_TRUE(r.questions().empty()) << json::serialize(r.questions());
         EXPECT_EQ(r.t->Count(r.account, -3000), 0u);
         // The bank posts it after all: the kept hold settles.
         (void)r.feed("-920.00", {rent, Txn("S2", "-20.00", now, "TAXI", now - 86400)}, now + 3);
         // The posting, under a new id, settles the kept hold instead of adding a third line, and
         // the memo is still on it.
         EXPECT_EQ(r.line(-2000).at("status"), "cleared");
         EXPECT_EQ(r.line(-2000).at("memo"), "to the station");
       },
       -92000, 2, 0},
      {"a bridge replaced: new account and line ids, a hold posted with a tip, another cancelled",
       [&](Road& r) {
         const int64_t now = r.t->Now();
         (void)r.feed("-590.00",
                      {Txn("S0", "-500.00", now - 3 * 86400, "FURNITURE", now - 4 * 86400),
                       Pending("P1", "-60.00", now - 86400, "BISTRO"), Pending("P2", "-30.00", now - 86400, "PARKING")},
                      now);
         r.note(-6000, "dinner with Sam");
         // The bank's account id and all its line ids are new, so the old lines can be found by
         // content alone.
         const std::string fresh = r.record + "N";
         json::object renewed = Acct(fresh, "Card", "-572.00",
                                     {Txn("N0", "-500.00", now - 3 * 86400, "FURNITURE", now - 4 * 86400),
                                      Txn("N1", "-72.00", now, "BISTRO", now - 86400)});
         // Dated now, so the balance covers the posting made today and the missing parking hold
         // counts as gone.
         renewed["balance-date"] = now;
         r.bank.SetAccounts(Accounts({renewed}));
         // Replacing needs the confirmation, since the old connection still stands.
         ASSERT_EQ(r.t->Connect(r.bank.SetupToken(), true).status, 200);
         ASSERT_EQ(r.t->Link(r.t->Reported(fresh), r.account).status, 200);
         for (int run = 0; run < 2; ++run) (void)r.t->Sync();
         // The posted line takes the hold's place, keeping what the household gave it.
         const json::value bistro = r.line(-7200);
         EXPECT_EQ(bistro.at("status"), "cleared");
         // The value is null when the line was not found, so it is tested to be an object before
         // the memo is looked up.
         const json::value* memo = bistro.is_object() ? bistro.as_object().if_contains("memo") : nullptr;
         EXPECT_TRUE(memo && *memo == "dinner with Sam") << json::serialize(bistro);
         EXPECT_EQ(r.t->Count(r.account, -6000) + r.t->Count(r.account, -3000), 0u);
         // The card's statement then finds both of its lines in the book.
         const json::value done =
             r.commit(r.stage({{now - 3 * 86400, "-500.00", "", "FURNITURE"}, {now, "-72.00", "", "BISTRO"}}, true));
         // The statement brings no ids either, and both of its rows are recognized as lines
         // already in the book.
         EXPECT_EQ(done.at("committedCount"), 0) << json::serialize(done);
       },
       -57200, 2, 0},
      {"one bank id for two lines, the earlier past the window the bank reports",
       [&](Road& r) {
         // The bank uses one id for two purchases ten days apart. Amount and payee differ, so the
         // later one is a line of its own and not a change to the earlier one.
         const json::object bakery = Txn("S1", "-5.00", mon, "BAKERY"),
                            bookshop = Txn("S1", "-7.00", mon + 10 * 86400, "BOOKSHOP");
         (void)r.feed("995.00", {bakery});
         (void)r.feed("988.00", {bookshop});
         EXPECT_EQ(r.line(-500).at("payee"), "BAKERY");
         (void)r.feed("988.00", {bakery, bookshop});
         (void)r.feed("988.00", {bookshop});
         // The bakery drops out of the report and comes back, and neither line is overwritten or
         // repeated.
         EXPECT_EQ(r.line(-700).at("payee"), "BOOKSHOP");
       },
       98800, 2, 0},
      {"one bank id for a monthly charge, the earlier month past the window: asked, both kept",
       [&](Road& r) {
         (void)r.feed("990.01", {Txn("S1", "-9.99", mon - 30 * 86400, "STREAMFLIX")});
         // Here id, amount and payee are all the same and just the day differs, by a month. That
         // could be a new charge or a moved one, so the review asks.
         const json::array june{Txn("S1", "-9.99", mon, "STREAMFLIX")};
         (void)r.feed("980.02", june);
         const json::array asked = r.questions();
         ASSERT_EQ(asked.size(), 1u) << json::serialize(asked);
         EXPECT_EQ(asked[0].at("kind"), "duplicate");
         EXPECT_EQ(r.t->Decide(asked[0], "kept").status, 200);
         (void)r.feed("980.02", june);
       },
       98002, 2, 0},
      {"one bank id for a line the bank re-dates by a week: asked, merged",
       [&](Road& r) {
         (void)r.feed("990.01", {Txn("S1", "-9.99", mon, "STREAMFLIX")});
         // The same picture with a week between the dates. This time the household says that it is
         // one line.
         const json::array later{Txn("S1", "-9.99", mon + 7 * 86400, "STREAMFLIX")};
         (void)r.feed("990.01", later);
         const json::array asked = r.questions();
         ASSERT_EQ(asked.size(), 1u) << json::serialize(asked);
         EXPECT_EQ(r.t->Decide(asked[0], "merged").status, 200);
         (void)r.feed("990.01", later);
         // The merged line carries the bank's later date.
         EXPECT_EQ(S(r.line(-999).at("date")), day(mon + 7 * 86400));
       },
       99001, 1, 0},
      {"a cheque written today, after the bank's balance of yesterday, then posted",
       [&](Road& r) {
         const int64_t now = r.t->Now();
         const json::object shop = Txn("S0", "-10.00", now - 3 * 86400, "SHOP");
         (void)r.feed("990.00", {shop}, now - 86400);
         // Dated after the bank's balance, which therefore cannot include it. The account stands
         // 25.00 lower without that being a difference.
         Reply cheque = r.t->srv_->Post(
             "/api/accounts/" + r.account + "/transactions",
             json::serialize(json::object{{"date", day(now)}, {"payee", "Cheque 104"}, {"amountCents", -2500}}));
         ASSERT_EQ(cheque.status, 201) << cheque.body;
         // The household's own line, not a difference from the bank.
         const json::value run = r.feed("990.00", {shop}, now - 86400);
         EXPECT_FALSE(run.at("accounts").at(0).as_object().contains("message")) << json::serialize(run);
         EXPECT_TRUE(r.questions().empty()) << json::serialize(r.questions());
         (void)r.feed("965.00", {shop, Txn("S1", "-25.00", now + 86400, "CHEQUE 104", now + 86400)}, now + 86400);
         const json::array asked = r.questions();
         ASSERT_EQ(asked.size(), 1u) << json::serialize(asked);
         EXPECT_EQ(asked[0].at("kind"), "duplicate");
         EXPECT_EQ(r.t->Decide(asked[0], "merged").status, 200);
         (void)r.feed("965.00", {shop, Txn("S1", "-25.00", now + 86400, "CHEQUE 104", now + 86400)}, now + 86400);
       },
       96500, 2, 0},
      {"two postings that may settle one hold",
       [&](Road& r) {
         const int64_t now = r.t->Now();
         (void)r.feed("990.00", {Pending("P1", "-10.00", now - 86400, "CORNER CAFE")}, now);
         // The amounts of 12.50 and 4.00 are both possible for a hold of 10.00 at the same payee.
         const json::array posted{Txn("S1", "-12.50", now, "CORNER CAFE", now - 86400),
                                  Txn("S2", "-4.00", now, "CORNER CAFE", now - 86400)};
         (void)r.feed("983.50", posted, now);
         // Neither settles it silently: the review asks which, whatever the
         // bank's order; the one chosen settles it, the other stays its own line.
         const json::array asked = r.questions();
         // One question for each posting, and both point to the one hold.
         ASSERT_EQ(asked.size(), 2u) << json::serialize(asked);
         for (const auto& q : asked) {
           EXPECT_EQ(q.at("kind"), "duplicate");
           EXPECT_EQ(q.at("other").at("amountCents"), -1000);
         }
         // Found by its amount, so the order of the questions does not matter.
         const auto first = std::find_if(asked.begin(), asked.end(), [](const json::value& q) {
           return q.at("transaction").at("amountCents") == -1250;
         });
         ASSERT_NE(first, asked.end());
         EXPECT_EQ(r.t->Decide(*first, "merged").status, 200);
         (void)r.feed("983.50", posted, now);
       },
       98350, 2, 0},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // The cases share the server, the member and the clock, which earlier cases have moved by
    // weeks in places. The account and the bank record are new for each.
    Road r(this, "R" + std::to_string(i), this->NewAccount("Everyday " + std::to_string(i)));
    c.steps(r);
    // A fatal assertion inside a case leaves just the lambda that it stands in, so the loop has to
    // look for it here.
    if (this->HasFatalFailure()) return;
    EXPECT_EQ(r.lines().size(), c.lines) << json::serialize(r.lines());
    EXPECT_EQ(this->Balance(r.account), c.bankCents);
    EXPECT_EQ(r.questions().size(), c.questions) << json::serialize(r.questions());
    // The next case connects to a bank of its own without confirming a replacement, which works
    // only when no connection is left.
    ASSERT_EQ(this->srv_->Delete("/api/simplefin").status / 100, 2);
  }
}

// A sync's write of new lines and a statement commit into the same account,
// each caught between its screening and its write while the other runs until
// it is done or stands blocked: they take turns, so whichever writes second
// sees the line the first wrote, and each bank line is in the book once.
TYPED_TEST(BankAPITest, ASyncAndAStatementCommitIntoOneAccountTakeTurns) {
  using E = TypeParam;
  // The Monday on which the feed says the lines were made; both the feed and the file post them on
  // June 4th.
  const int64_t mon = Timestamp::ParseRFC3339("2024-06-03T12:00:00Z")->micros / 1'000'000;
  const std::string account = this->NewAccount("Everyday");
  MockBank bank;
  auto report = [&](const std::string& balance, json::array txns) {
    bank.SetAccounts(Accounts({Acct("R1", "Checking", balance, std::move(txns))}));
  };
  report("1000.00", {});
  Reply connected = this->Connect(bank.SetupToken());
  ASSERT_EQ(connected.status, 200) << connected.body;
  ASSERT_EQ(this->Link(this->Reported("R1"), account).status, 200);
  (void)this->Sync();
  // An empty report with 1000.00 gives the account an opening and no lines.
  ASSERT_EQ(this->Balance(account), 100000);

  // Stages a statement with a single line. Two calls differ in id and amount, so each race has its
  // own line to lose or repeat.
  auto stage = [&](const std::string& fitid, const std::string& amount) {
    const std::string ofx =
        "OFXHEADER:100\n<OFX><BANKMSGSRSV1><STMTTRNRS><STMTRS>\n<BANKACCTFROM><BANKID>111<ACCTID>R1"
        "<ACCTTYPE>CHECKING</BANKACCTFROM>\n<BANKTRANLIST>\n<STMTTRN><DTPOSTED>20240604<TRNAMT>" +
        amount + "<FITID>" + fitid + "<NAME>CORNER SHOP</STMTTRN>\n</BANKTRANLIST>\n</STMTRS></STMTTRNRS></BANKMSGSRSV1></OFX>\n";
    Reply r = this->srv_->Post("/api/accounts/import/ofx",
                               json::serialize(json::object{
                                   {"filename", "june.qfx"},
                                   {"ofxContent", ofx},
                                   {"assignments", {{{"reference", "bank:111:R1"}, {"accountId", account}}}}}));
    EXPECT_EQ(r.status, 201) << r.body;
    return S(J(r).at(0).at("batch").at("id"));
  };
  auto commit = [&](const std::string& batch) {
    Reply r = this->srv_->Post("/api/imports/" + batch + "/commit", "", {{"X-Background", "1"}});
    EXPECT_EQ(r.status, 200) << r.body;
    // A failed commit gives a null value, since its body has no counts to read.
    return r.status == 200 ? J(r) : json::value();
  };
  // Whether the other side stands blocked: on SQLite waiting for the
  // writer's turn, on PostgreSQL its session waiting for a row lock.
  auto blocked = [&](const std::atomic<int>& waits) {
    // The pause point at the SQLite writer's turn raises this counter. On PostgreSQL it stays 0
    // and the query below decides.
    if (waits.load() > 0) return true;
    if constexpr (E::kEngine == db::Engine::SQLite) {
      return false;
    } else {
      // Counts the sessions of this database that wait for a lock. One is enough to say that the
      // other side can go no further.
      return db::One<std::string>(*this->srv_->App().database, platform::Context::Background(),
                                  db::Statement("-- name: LockWaits :one\nSELECT CAST(COUNT(*) AS TEXT) FROM "
                                                "pg_stat_activity WHERE datname = current_database() AND "
                                                "wait_event_type = 'Lock'\n")) != "0";
    }
  };
  // Runs `first` until it reaches `point`; there `second` starts on a thread
  // of its own, and `first` goes on once `second` is done or blocked.
  auto race = [&](const std::string& point, const std::function<void()>& first,
                  const std::function<void()>& second) {
    // Declared outside the block below, so the second side can go on after the pause is lifted and
    // be joined at the end.
    std::future<void> racing;
    std::atomic<int> reached = 0;
    {
      platform::PauseAt pause(point, [&] {
        // A point that is reached again must not start another race; the count is checked
        // afterwards.
        if (++reached > 1) return;
        auto waits = std::make_shared<std::atomic<int>>(0);
        std::optional<platform::PauseAt> watch;
        // Installed at the moment of the race, so waits for the writer's turn from earlier work do
        // not count. The counter is shared with the callback, which keeps it alive.
        if constexpr (E::kEngine == db::Engine::SQLite) watch.emplace("sqlite: writer waits", [waits] { ++*waits; });
        racing = std::async(std::launch::async, second);
        // The first side stands still until the second has ended or is blocked behind it. That
        // puts both between their check and their write without relying on timing.
        EXPECT_TRUE(platform::testing::WaitUntil([&] {
          return racing.wait_for(std::chrono::seconds(0)) == std::future_status::ready || blocked(*waits);
        })) << "the other side neither ended nor waited";
      });
      first();
    }
    // A count of 0 would mean that the pause point was not reached and nothing raced.
    EXPECT_EQ(reached.load(), 1) << point;
    // Waits for the second side and passes on an exception that it threw.
    if (racing.valid()) racing.get();
  };

  // The sync writes first: the commit finds the line in the book.
  const std::string first = stage("F1", "-7.77");
  report("992.23", {Txn("S1", "-7.77", mon + 86400, "Corner Shop", mon)});
  json::value committed;
  // Paused after the sync has looked for known lines and before it writes its own. The commit that
  // starts there has to wait and then look again.
  race("bank lines: screened", [&] { (void)this->Sync(); }, [&] { committed = commit(first); });
  EXPECT_EQ(committed.at("committedCount"), 0) << json::serialize(committed);
  EXPECT_EQ(committed.at("alreadyImportedCount"), 1) << json::serialize(committed);
  EXPECT_EQ(this->Count(account, -777), 1u);
  EXPECT_EQ(this->Balance(account), 99223);

  // The commit writes first: the sync takes the file's line as its own.
  const std::string second = stage("F2", "-8.88");
  report("983.35", {Txn("S1", "-7.77", mon + 86400, "Corner Shop", mon),
                    Txn("S2", "-8.88", mon + 86400, "Corner Shop", mon)});
  // The other way round: the commit is paused after its check, and the sync that starts there must
  // find the file's line when its turn comes.
  race("import commit: rows screened", [&] { EXPECT_EQ(commit(second).at("committedCount"), 1); },
       [&] { (void)this->Sync(); });
  EXPECT_EQ(this->Count(account, -888), 1u);
  EXPECT_EQ(this->Balance(account), 98335);
  EXPECT_TRUE(this->Items().empty()) << json::serialize(this->Items());
  const json::array lines = Lines(this->Register(account));
  // Two lines for two purchases, each reported by both sources.
  EXPECT_EQ(lines.size(), 2u) << json::serialize(lines);
}

// The run's outcome and error as stored: "failed: <error>".
std::string StoredRun(TestServer& srv, const std::string& runID) {
  // Read from the record, not the API, because the two can differ while the server holds an end
  // that it could not write. A run without an error gives "running: ", as the null becomes an
  // empty string.
  return db::One<std::string>(*srv.App().database, platform::Context::Background(),
                              db::Statement("-- name: StoredRun :one\nSELECT outcome || ': ' || COALESCE(error, '') "
                                            "FROM simplefin_sync_runs WHERE id = '" +
                                            runID + "'\n"));
}

// A sync of 250 lines whose database goes away once the first hundred are
// written (`cut`) and comes back once the job has ended (`mend`); `away`
// looks at the server in between. The run cannot write its end, so the
// server keeps it: the run reads failed in `words` once the database answers
// and is recorded so, without a restart; the next sync records the rest,
// each line once.
void SyncCutMidway(config::Config cfg, const std::function<void()>& cut,
                   const std::function<void(TestServer&, const std::string& run)>& away,
                   const std::function<void()>& mend, const std::string& words) {
  // Declared before the server, whose clock refers to it, so it is destroyed after the server.
  std::atomic<int64_t> now{Timestamp::ParseRFC3339(kStart)->micros};
  cfg.SimplefinAllowPrivate = true;
  cfg.Hardening.AppSecretKey = "first-key";
  api::RunOptions opts;
  opts.build.clock = [&now] { return Timestamp{now.load()}; };
  opts.build.simplefin.caFile = testing::Certificate().caFile;
  auto srv = TestServer::Start(cfg, opts);
  // The job manager is asked by person and job, so the member's id is kept.
  const platform::Uuid me = srv.SignIn().who.ID;

  constexpr int kRows = 250;
  MockBank bank;
  bank.SetAccounts(Accounts({Acct("A1", "Checking", "100.00", {})}));
  // The body leaves out confirmReplace, which then counts as false.
  ASSERT_EQ(srv.Post("/api/simplefin/connect", json::serialize(json::object{{"setupToken", bank.SetupToken()}})).status,
            200);
  const Reply account = srv.Post("/api/accounts", R"({"name":"Everyday","type":"checking"})");
  ASSERT_EQ(account.status, 201) << account.body;
  const std::string reported = S(J(srv.Get("/api/simplefin/accounts")).at(0).at("id"));
  ASSERT_EQ(srv.Put("/api/simplefin/accounts/" + reported + "/link",
                    json::serialize(json::object{{"accountId", J(account).at("id")}}))
                .status,
            200);
  json::array rows;
  // Twenty days back and spread over fifteen, so that all rows lie in the past.
  const int64_t day = now.load() / 1'000'000 - 20 * kDay;
  for (int i = 0; i < kRows; ++i) {
    rows.push_back(Txn("T" + std::to_string(i), "-" + std::to_string(1 + i) + ".25", day + (i % 15) * kDay, "Shop"));
  }
  // The rows come to 31,437.50, which takes the bank's 100.00 down to -31,337.50.
  bank.SetAccounts(Accounts({Acct("A1", "Checking", "-31337.50", rows)}));

  jobs::Manager& jobs = *srv.App().jobManager;
  // Asks the job manager in the same process, so the wait needs no HTTP request while the database
  // is away.
  auto ended = [&](const Reply& started) {
    const auto job = platform::Uuid::Parse(S(J(started).at("jobId"))).value();
    return platform::testing::WaitUntil([&] {
      const auto j = jobs.Get(me, job);
      return j && j->Status != jobs::StatusRunning;
    });
  };
  std::atomic<bool> gone{false};
  srv.App().simplefinService->SetRecordProbe([&] {
    // The probe may be reached again, but the database is cut once.
    if (!gone.exchange(true)) cut();
  });
  const Reply started = srv.Post("/api/simplefin/sync");
  ASSERT_EQ(started.status, 202) << started.body;
  const std::string runID = S(J(started).at("runId"));
  ASSERT_TRUE(ended(started));
  // Removed before the next sync, as it refers to a local flag and to the caller's function.
  srv.App().simplefinService->SetRecordProbe({});
  // Optional: with PostgreSQL stopped there is nothing that could be read in between.
  if (away) away(srv, runID);
  mend();

  Reply run;
  // The first requests may fail while the database comes back, so a 200 is awaited instead of
  // expected at once.
  ASSERT_TRUE(platform::testing::WaitUntil([&] {
    run = srv.Get("/api/simplefin/runs/" + runID);
    return run.status == 200;
  })) << run.body;
  EXPECT_EQ(J(run).at("outcome"), "failed") << run.body;
  EXPECT_EQ(S(J(run).at("error")), words) << run.body;
  // Reading failed through the API does not show that the record was written. The stored text is
  // awaited separately, and an error from a database that is not ready yet counts as not yet.
  EXPECT_TRUE(platform::testing::WaitUntil([&] {
    try {
      return StoredRun(srv, runID) == "failed: " + words;
    } catch (const platform::Error&) {
      return false;
    }
  })) << "the run's end was not recorded";

  // 61 seconds in microseconds, past the spacing between syncs.
  now += 61'000'000;
  const Reply again = srv.Post("/api/simplefin/sync");
  ASSERT_EQ(again.status, 202) << again.body;
  ASSERT_TRUE(ended(again));
  EXPECT_EQ(J(srv.Get("/api/simplefin/runs/" + S(J(again).at("runId")))).at("outcome"), "ok");
  // The opening of 100.00 less all 250 rows. A row missing or doubled would show in this sum as
  // well as in the count below.
  EXPECT_EQ(J(srv.Get("/api/accounts/" + S(J(account).at("id")))).at("balanceCents").as_int64(), -3133750);
  EXPECT_EQ(Lines(J(srv.Get("/api/accounts/" + S(J(account).at("id")) + "/transactions")).as_array()).size(),
            static_cast<size_t>(kRows))
      << "a line was recorded twice or not at all";
}

TEST(BankSyncDatabaseAway, ASyncCutByAStoppedPostgreSQLEndsFailedInWords) {
  ZORV_REQUIRE_POSTGRES();
  // A cluster of its own, since stopping a shared one would take the database away from other
  // tests.
  dbtest::OwnPgCluster cluster;
  // Gives the command's exit status, with 0 for success, and drops its normal output.
  auto shell = [](const std::string& command) { return std::system((command + " >/dev/null").c_str()); };
  // The fast stop ends open sessions at once, so the sync meets a lost connection in the middle of
  // its work and not a database that waits for it.
  SyncCutMidway(
      TestConfig(config::Engine::Postgres, cluster.URL()),
      [&] { EXPECT_EQ(shell(cluster.PgCtl() + " -m fast -w stop"), 0); }, {},
      [&] { ASSERT_EQ(shell(cluster.PgCtl() + " -w start"), 0); },
      "the database could not be reached, so this sync stopped; start it again");
}

// On a full disk the run's end cannot be written either, but reads go on:
// the run is shown failed while the record still says "running".
TEST(BankSyncDatabaseAway, ASyncCutByAFullDiskIsShownFailedBeforeItsEndIsWritten) {
  dbtest::FullDisk disk;  // before the server opens its database
  const std::string words =
      "the disk holding the data is full, so this sync stopped; free some space, then start it again";
  SyncCutMidway(
      TestConfig(), [&] { disk.SetFull(true); },
      [&](TestServer& srv, const std::string& runID) {
        const Reply run = srv.Get("/api/simplefin/runs/" + runID);
        ASSERT_EQ(run.status, 200) << run.body;
        EXPECT_EQ(J(run).at("outcome"), "failed") << run.body;
        EXPECT_EQ(S(J(run).at("error")), words) << run.body;
        // The record still has the state from before the cut, so the "failed" that the API gave
        // must come from what the server keeps in memory.
        EXPECT_EQ(StoredRun(srv, runID), "running: ");
      },
      [&] { disk.SetFull(false); }, words);
}

}  // namespace
}  // namespace zorv::simplefin
