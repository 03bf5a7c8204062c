// Many clients over HTTP at once on shared transactions: every answer is one
// the routes document, and the book keeps its money rules afterwards.
//
// Each client makes a fixed number of changes of every kind, in an order of
// its own, so the test does the same work on a quiet machine and on a busy
// one. ZORV_CONCURRENCY_CLIENTS sets how many clients run at once (32 unless
// set; 128 loads the server harder); the answers are printed by status.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "db/testing/dbtest.hpp"
#include "internal/ledger/api_check_testing.hpp"
#include "internal/ledger/check.hpp"
#include "internal/ledger/generate.hpp"

namespace zorv::ledger {
namespace {

namespace json = boost::json;
using api::testing::TestConfig;
using api::testing::TestServer;

constexpr int kDefaultClients = 32;
// Upper bound that ClientCount accepts. Each client is one std::thread, so this also caps how many
// threads the test starts.
constexpr int kMaxClients = 1000;
// Rounds of each client; in a round it makes one change of every kind.
constexpr int kRounds = 4;
// What each envelope is given before the clients start, so that an envelope
// transfer can succeed whatever the clients spend from it meanwhile.
constexpr int64_t kFunding = 100'000'000;
// Rows whose whole amount is left in Income, and the amount of each.
constexpr int kIncomeDeposits = 24;
// Together the deposits add 24 * 50,000 = 1,200,000 cents to Income. With 32 clients, the 128
// requests out of Income ask for 100 to 20,000 cents each, about 1,286,400 on average, so they can
// ask for more than these deposits hold.
constexpr int64_t kIncomeDeposit = 50'000;

// ZORV_CONCURRENCY_CLIENTS, or the default; 0 when it is no whole number from 1 to kMaxClients.
int ClientCount() {
  const char* given = std::getenv("ZORV_CONCURRENCY_CLIENTS");
  // Set but empty counts as unset, so both run the default number of clients.
  if (given == nullptr || *given == '\0') return kDefaultClients;
  const std::string_view text(given);
  int n = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text must be consumed, not just a leading number: "32x" parses as 32 but stops
  // before the x, and gives 0. A leading space or plus sign, or a value too big for int, fails in
  // from_chars itself. The caller turns 0 into a test failure.
  if (error != std::errc() || end != text.data() + text.size() || n < 1 || n > kMaxClients) return 0;
  return n;
}

// Ids the clients share; deleted ones stay, so later requests meet them gone.
class Pool {
 public:
  // The list may start out empty, but it must hold an id before the first Pick, because size() - 1
  // would wrap around on an empty vector. The test adds its Income deposits before any client
  // starts.
  explicit Pool(std::vector<std::string> ids) : ids_(std::move(ids)) {}
  std::string Pick(std::mt19937_64& rng) {
    std::lock_guard lock(mu_);
    // Returns a copy made under the lock; a reference could dangle once another thread's Add makes
    // the vector reallocate.
    return ids_[std::uniform_int_distribution<size_t>(0, ids_.size() - 1)(rng)];
  }
  void Add(std::string id) {
    std::lock_guard lock(mu_);
    ids_.push_back(std::move(id));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> ids_;
};

// Shared by all client threads. Note takes the lock for each answer; the test body reads the maps
// without it, which is sound only after every thread has been joined.
struct Tally {
  std::mutex mu;
  std::map<std::string, std::map<int, int>> answers;  // operation -> status -> count
  std::vector<std::string> undocumented;
  void Note(const std::string& op, int status, const std::string& body) {
    std::lock_guard lock(mu);
    ++answers[op][status];
    // Anything else counts as undocumented, such as 401, 500, or the 0 noted for an exception in a
    // client.
    const bool documented = (status >= 200 && status < 300) || status == 400 || status == 404 || status == 409;
    // Only the first 20 bodies are kept, so a broad failure stays readable; the counts in answers
    // still cover every request.
    if (!documented && undocumented.size() < 20) undocumented.push_back(op + " " + std::to_string(status) + " " + body);
  }
};

template <class E>
class LedgerConcurrencyTest : public dbtest::EngineTest<E> {};
ZORV_ENGINE_TEST_SUITE(LedgerConcurrencyTest);

// The body runs once for each engine type of the suite. The fixture's members are reached through
// this-> because its base class depends on the template parameter.
TYPED_TEST(LedgerConcurrencyTest, ClientsMeetOnlyDocumentedAnswersAndLeaveASoundBook) {
  const int clients = ClientCount();
  // Checked before any setup, so a mistyped variable stops the test instead of quietly running
  // with some other load.
  ASSERT_GT(clients, 0) << "ZORV_CONCURRENCY_CLIENTS must be a whole number from 1 to " << kMaxClients;
  const auto book =
      GenerateBook(this->DB(), this->ctx_,
                   BookShape{.Seed = 5, .Transactions = 400, .Years = 1, .Accounts = 3, .ReconciledAccounts = 1});
  // Read before the funding requests below, which is what keeps the rows they create out of the
  // pool.
  Pool pool(testing::Texts(this->DB(), "SELECT CAST(id AS TEXT) FROM transactions"));
  std::vector<std::string> accounts, envelopes;
  for (const auto& id : book.Accounts) accounts.push_back(id.String());
  for (const auto& id : book.Envelopes) envelopes.push_back(id.String());

  auto srv = TestServer::Start(TestConfig(*this->tdb_));
  srv.SignInAs({book.User, book.Book});
  // Income receives the money, and every envelope its share of it. The
  // funding rows stay out of the pool, so no client changes them.
  {
    // Exactly what the loop below hands out again: with 10 envelopes, 1,000,000,000 cents come in
    // and ten transfers of 100,000,000 go out, so the funding itself leaves nothing behind in
    // Income.
    const int64_t total = kFunding * static_cast<int64_t>(envelopes.size());
    json::object deposit{{"date", "2015-06-01"},
                         {"payee", "Funding"},
                         {"amountCents", total},
                         {"status", "cleared"},
                         {"envelopeAllocations",
                          json::array{json::object{{"envelopeId", book.Income.String()}, {"amountCents", total}}}}};
    auto r = srv.Post("/api/accounts/" + accounts.back() + "/transactions", json::serialize(deposit));
    ASSERT_EQ(r.status, 201) << r.body;
    for (const auto& envelope : envelopes) {
      json::object body{{"fromEnvelopeId", book.Income.String()},
                        {"toEnvelopeId", envelope},
                        {"amountCents", kFunding},
                        {"date", "2015-06-01"}};
      r = srv.Post("/api/envelope-transfers", json::serialize(body));
      ASSERT_EQ(r.status, 201) << r.body;
    }
    // Income left in splits of shared rows, for the moves out of Income to
    // walk while others edit, link, merge and delete those rows.
    for (int i = 0; i < kIncomeDeposits; ++i) {
      json::object income{
          {"date", "2015-06-02"},
          {"payee", "Income"},
          {"amountCents", kIncomeDeposit},
          {"status", "cleared"},
          {"envelopeAllocations",
           json::array{json::object{{"envelopeId", book.Income.String()}, {"amountCents", kIncomeDeposit}}}}};
      // The deposits go round the accounts in turn; with three accounts, each receives eight of
      // the 24.
      r = srv.Post("/api/accounts/" + accounts[static_cast<size_t>(i) % accounts.size()] + "/transactions",
                   json::serialize(income));
      ASSERT_EQ(r.status, 201) << r.body;
      pool.Add(std::string(json::parse(r.body).at("id").as_string()));
    }
  }
  Tally tally;

  // Body of one client thread. Each has its own generator, so drawing numbers needs no lock. The
  // seed fixes the shuffles only as far as the draws before them match: ids depend on what the
  // pool holds at that moment, and a row found gone skips later draws, so runs are not identical.
  auto client = [&](uint64_t seed) {
    std::mt19937_64 rng(seed);
    // Needs a non-empty list. It takes no lock, because accounts and envelopes do not change once
    // the clients are running.
    auto pick = [&](const std::vector<std::string>& from) {
      return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng)];
    };
    // Always negative, from -20,000 to -100 cents, so it serves directly as spending; where a
    // positive sum is needed, the caller negates it.
    auto amount = [&] { return -std::uniform_int_distribution<int64_t>(100, 20'000)(rng); };
    // The current row, or null when it cannot be read (gone meanwhile).
    auto read = [&](const std::string& id) -> std::optional<json::object> {
      auto r = srv.Get("/api/transactions/" + id);
      tally.Note("read", r.status, r.body);
      if (r.status != 200) return std::nullopt;
      return json::parse(r.body).as_object();
    };
    std::array<int, 9> kinds{0, 1, 2, 3, 4, 5, 6, 7, 8};
    for (int round = 0; round < kRounds; ++round) {
      // Shuffling reorders the kinds without dropping any, so each is tried once a round: 32
      // clients * 4 rounds = 128 attempts of each kind.
      std::shuffle(kinds.begin(), kinds.end(), rng);
      for (const int op : kinds) {
        // Caught per operation, so one failure costs a single change and the client goes on. An
        // exception that left the thread function would end the whole process through
        // std::terminate.
        try {
          switch (op) {
            case 0: {
              json::object body{{"date", "2015-06-15"},
                                {"payee", "Concurrent"},
                                {"amountCents", amount()},
                                {"status", "pending"},
                                {"envelopeAllocations", json::array{}}};
              auto r = srv.Post("/api/accounts/" + pick(accounts) + "/transactions", json::serialize(body));
              tally.Note("create", r.status, r.body);
              if (r.status == 201) pool.Add(std::string(json::parse(r.body).at("id").as_string()));
              break;
            }
            case 1: {
              // Edit is a read followed by a write carrying the version just read. Another client
              // may change or delete the row in between, and that race is what this case is meant
              // to produce.
              auto row = read(pool.Pick(rng));
              if (!row) break;
              json::array allocations;
              const auto* given = row->if_contains("envelopeAllocations");
              // A missing or non-array field counts as no allocations, and the request then sends
              // an empty list.
              for (const auto& a : given && given->is_array() ? given->as_array() : json::array{}) {
                json::object part{{"amountCents", a.at("amountCents")}};
                // Copied only when the key is there, so a part without an envelope is sent back
                // without one.
                if (auto* e = a.as_object().if_contains("envelopeId")) part["envelopeId"] = *e;
                allocations.push_back(std::move(part));
              }
              json::object body{{"date", row->at("date")},
                                {"payee", "Edited"},
                                {"amountCents", row->at("amountCents")},
                                {"status", row->at("status")},
                                {"envelopeAllocations", allocations},
                                {"version", row->at("version")}};
              auto r = srv.Put("/api/transactions/" + std::string(row->at("id").as_string()), json::serialize(body));
              tally.Note("edit", r.status, r.body);
              break;
            }
            case 2: {
              auto row = read(pool.Pick(rng));
              if (!row) break;
              auto r = srv.Delete("/api/transactions/" + std::string(row->at("id").as_string()) +
                                  "?version=" + std::to_string(json::value_to<int64_t>(row->at("version"))));
              tally.Note("delete", r.status, r.body);
              break;
            }
            case 3: {
              // The two picks are independent and may name the same row twice, or one already
              // deleted.
              json::object body{
                  {"transactionIds", json::array{json::string(pool.Pick(rng)), json::string(pool.Pick(rng))}},
                  {"envelopeId", pick(envelopes)}};
              auto r = srv.Post("/api/transactions/assign-envelope", json::serialize(body));
              tally.Note("assign", r.status, r.body);
              break;
            }
            case 4: {
              auto row = read(pool.Pick(rng));
              if (!row) break;
              const int64_t total = json::value_to<int64_t>(row->at("amountCents"));
              // Division truncates toward zero and the second part takes the remainder, so the
              // parts always add up to the row: -101 splits into -50 and -51. Both parts may draw
              // the same envelope.
              const int64_t half = total / 2;
              json::object body{
                  {"envelopes",
                   json::array{json::object{{"envelopeId", pick(envelopes)}, {"amountCents", half}},
                               json::object{{"envelopeId", pick(envelopes)}, {"amountCents", total - half}}}}};
              auto r = srv.Put("/api/transactions/" + std::string(row->at("id").as_string()) + "/envelope-splits",
                               json::serialize(body));
              tally.Note("split", r.status, r.body);
              break;
            }
            case 5: {
              json::object body{
                  {"transactionIds", json::array{json::string(pool.Pick(rng)), json::string(pool.Pick(rng))}}};
              auto r = srv.Post("/api/transactions/merge", json::serialize(body));
              tally.Note("merge", r.status, r.body);
              break;
            }
            case 6: {
              // Two opposite rows in two accounts, linked while others may touch them.
              const std::string from = pick(accounts);
              std::string to = pick(accounts);
              // Steps to the next account, wrapping at the end: of three accounts, index 2 moves
              // on to (2 + 1) % 3 = 0. This gives a different account only when there are at least
              // two.
              if (to == from)
                to = accounts[(std::find(accounts.begin(), accounts.end(), from) - accounts.begin() + 1) %
                              accounts.size()];
              const int64_t cents = -amount();
              std::vector<std::string> legs;
              for (const auto& [account, signedCents] : {std::pair{from, -cents}, std::pair{to, cents}}) {
                json::object body{{"date", "2015-07-01"},
                                  {"payee", "Move"},
                                  {"amountCents", signedCents},
                                  {"status", "pending"},
                                  {"envelopeAllocations", json::array{}}};
                auto r = srv.Post("/api/accounts/" + account + "/transactions", json::serialize(body));
                tally.Note("create", r.status, r.body);
                // Leaves only the loop over the legs; the size check after it then skips the
                // linking. A first leg already created stays in the book and in the pool.
                if (r.status != 201) break;
                legs.emplace_back(json::parse(r.body).at("id").as_string());
                // Goes into the pool before the link is requested, so another client can edit,
                // merge or delete a leg first.
                pool.Add(legs.back());
              }
              if (legs.size() != 2) break;
              json::object body{{"transactionIds", json::array{json::string(legs[0]), json::string(legs[1])}}};
              auto r = srv.Post("/api/transactions/transfer", json::serialize(body));
              tally.Note("transfer", r.status, r.body);
              // And one on rows picked at random, mostly refused.
              body = json::object{
                  {"transactionIds", json::array{json::string(pool.Pick(rng)), json::string(pool.Pick(rng))}}};
              r = srv.Post("/api/transactions/transfer", json::serialize(body));
              tally.Note("transfer", r.status, r.body);
              break;
            }
            case 8: {
              json::object body{{"amountCents", -amount()}};
              auto r = srv.Post("/api/envelopes/" + pick(envelopes) + "/stuff-from-income", json::serialize(body));
              tally.Note("stuff", r.status, r.body);
              break;
            }
            // Takes kind 7, the only one without a case of its own.
            default: {
              const std::string from = pick(envelopes);
              std::string to = pick(envelopes);
              if (to == from)
                to = envelopes[(std::find(envelopes.begin(), envelopes.end(), from) - envelopes.begin() + 1) %
                               envelopes.size()];
              // At 32 clients these transfers move at most 128 * 500 = 64,000 cents in all, far
              // below the 100,000,000 each envelope was funded with.
              json::object body{
                  {"fromEnvelopeId", from}, {"toEnvelopeId", to}, {"amountCents", 500}, {"date", "2015-06-15"}};
              auto r = srv.Post("/api/envelope-transfers", json::serialize(body));
              tally.Note("envelope transfer", r.status, r.body);
              break;
            }
          }
        } catch (const std::exception& e) {
          // Status 0 is never a documented answer, so a thrown exception fails the test and its
          // text appears in the report.
          tally.Note("client", 0, e.what());
        }
      }
    }
  };
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> running;
  for (int i = 0; i < clients; ++i) running.emplace_back(client, 1000 + i);
  // Every thread must be joined before going on: the clients hold references to this function's
  // locals, and the checks below need a book that nobody is still changing.
  for (auto& t : running) t.join();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;

  std::string summary = std::to_string(clients) + " clients, " + std::to_string(kRounds) +
                        " changes of each kind each, in " + std::to_string(took.count()) + " s\n";
  for (const auto& [op, statuses] : tally.answers) {
    summary += op + ":";
    for (const auto& [status, n] : statuses) summary += " " + std::to_string(status) + "x" + std::to_string(n);
    summary += "\n";
  }
  // The lambda runs only when the expectation fails, and adds the kept answers and the server's
  // ERROR log lines to the message.
  EXPECT_TRUE(tally.undocumented.empty()) << summary << [&] {
    std::string s;
    for (const auto& u : tally.undocumented) s += u + "\n";
    std::istringstream log(srv.Log());
    for (std::string line; std::getline(log, line);) {
      if (line.find("ERROR") != std::string::npos) s += line + "\n";
    }
    return s;
  }();
  // Every kind of change went through at least once, so the run tested something.
  for (const char* op : {"create", "edit", "delete", "assign", "split", "merge", "transfer", "envelope transfer", "stuff"}) {
    // An operation that was never noted gets an empty entry here, so it counts zero successes and
    // fails like one that was always refused.
    const auto& statuses = tally.answers[op];
    int succeeded = 0;
    for (const auto& [status, n] : statuses) succeeded += status >= 200 && status < 300 ? n : 0;
    EXPECT_GT(succeeded, 0) << op << "\n" << summary;
  }
  const auto found = CheckBooks(this->DB(), this->ctx_);
  EXPECT_TRUE(found.empty()) << Describe(found);
  // The range takes in all the dates this test writes, 2015-06-01 to 2015-07-01.
  testing::CrossCheckAPI(srv, this->DB(), book.Book, "2015-01-01", "2015-12-31");
  std::cout << summary;
}

}  // namespace
}  // namespace zorv::ledger
