// The assembled server while a stranger without an account crowds it: its
// connections at the cap and its unfinished uploads keep no member out.
// Every time limit of the server lies far beyond the tests, so what a
// stranger holds stays held while the members are served.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/api/run.hpp"
#include "cmd/api/testserver.hpp"
#include "db/testing/dbtest.hpp"
#include "internal/platform/http/test_client.hpp"
#include "internal/platform/values/encoding.hpp"
#include "internal/seed/seed_testing.hpp"

namespace zorv::api {
namespace {

namespace json = boost::json;
using platform::testing::Client;
using testing::Reply;
using testing::TestConfig;
using testing::TestServer;

constexpr std::size_t kCap = 16;

template <class E>
class CrowdTest : public dbtest::EngineTest<E> {
 protected:
  void SetUp() override {
    dbtest::EngineTest<E>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    seed_ = std::make_unique<seed::Seed>(this->DB());
    book_ = seed_->NewBook();
    RunOptions opts;
    opts.http_options = [](platform::HTTPServerOptions& o) {
      o.max_connections = kCap;
      o.header_timeout = std::chrono::minutes(10);
      o.read_timeout = std::chrono::minutes(10);
      o.body_rate_grace = std::chrono::minutes(10);
      // Small enough that a few megabytes of a stranger's uploads would fill it.
      o.body_memory_budget = 4 << 20;
    };
    srv_.emplace(TestServer::Start(TestConfig(*this->tdb_), opts));
    srv_->SignInAs({book_.UserID, book_.ID});
  }
  void TearDown() override {
    srv_.reset();
    dbtest::EngineTest<E>::TearDown();
  }

  // A connection of the stranger's that has sent `bytes`; a write the
  // server cuts short (it has answered and closed) is no failure.
  std::unique_ptr<Client> Stranger(const std::string& bytes) {
    auto c = std::make_unique<Client>(srv_->Port());
    try {
      c->WriteRaw(bytes);
    } catch (const std::exception&) {
    }
    return c;
  }

  std::unique_ptr<seed::Seed> seed_;
  seed::Book book_;
  std::optional<TestServer> srv_;
};
ZORV_ENGINE_TEST_SUITE(CrowdTest);

// Three times as many connections as the cap, each with the complete head of
// a sign-in and no body: the health probe and a member's request are
// answered while the newest of them are still held, the oldest having made
// room.
TYPED_TEST(CrowdTest, StalledSignInBodiesAtTheCapKeepNoClientOut) {
  std::vector<std::unique_ptr<Client>> crowd;
  for (std::size_t i = 0; i < 3 * kCap; ++i) {
    crowd.push_back(this->Stranger(
        "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 200\r\n\r\n"));
  }
  EXPECT_EQ(this->srv_->Get("/healthz").status, 200);
  const Reply accounts = this->srv_->Get("/api/accounts");
  EXPECT_EQ(accounts.status, 200) << accounts.body;
  EXPECT_FALSE(crowd.back()->ServerClosed(std::chrono::milliseconds(0))) << "the newest is still held";
  EXPECT_TRUE(crowd.front()->ServerClosed()) << "the oldest made room";
}

// Book imports need a session: a stranger's, without one or with one that
// has ended, are answered before their bodies are read, however large they
// say they are, so they hold none of the memory that bodies share. A
// member's receipt picture is recorded meanwhile.
TYPED_TEST(CrowdTest, UnfinishedImportsOfAStrangerLeaveRoomForAMembersReceipt) {
  const std::string begun(2 << 20, 'b');
  std::vector<std::unique_ptr<Client>> imports;
  for (const auto& [length, cookie] : std::vector<std::pair<std::string, std::string>>{
           {"104857599", ""}, {"104857599", "Cookie: zorv_session=ended\r\n"}, {"61865984", ""}}) {
    imports.push_back(this->Stranger("POST /api/books/import HTTP/1.1\r\nHost: x\r\n" + cookie +
                                     "Content-Type: application/json\r\nContent-Length: " + length + "\r\n\r\n" +
                                     begun));
  }
  Reply account = this->srv_->Post("/api/accounts", R"({"name":"Checking","type":"checking"})");
  ASSERT_EQ(account.status, 201) << account.body;
  const std::string picture = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(300 * 1024, 'p');
  json::object receipt{
      {"clientId", platform::Uuid::New().String()},
      {"accountId", json::parse(account.body).at("id")},
      {"envelopeId", this->book_.Expense.String()},
      {"merchant", "Corner Shop"},
      {"date", "2026-03-04"},
      {"totalCents", 1000},
      {"parts", json::array{json::object{{"envelopeId", this->book_.Expense.String()}, {"amountCents", 1000}}}},
      {"images",
       json::array{json::object{{"contentType", "image/jpeg"}, {"data", platform::Base64StdEncode(picture)}}}}};
  const Reply recorded = this->srv_->Post("/api/receipts", json::serialize(receipt));
  ASSERT_EQ(recorded.status, 201) << recorded.body;
  for (auto& c : imports) {
    const Reply refused = c->ReadReply();
    EXPECT_EQ(refused.status, 401) << refused.body;
    EXPECT_EQ(refused.body, "{\"error\":\"authentication required\"}\n");
  }
}

}  // namespace
}  // namespace zorv::api
