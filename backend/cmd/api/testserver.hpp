#pragma once
// The assembled server in-process, for API tests: the application built from
// a configuration, served over real HTTP on a free loopback port, and shut
// down in order when the TestServer goes away.
//
//   auto srv = api::testing::TestServer::Start();  // SQLite in a directory of its own
//   srv.SignIn();                                    // a household of its own, signed in
//   auto r = srv.Get("/api/accounts/" + id.String());
//   EXPECT_EQ(r.status, 404);
//
// On both engines, with the test's own migrated database (library zorv_dbtest):
//   template <class E> class AccountsAPITest : public dbtest::EngineTest<E> {};
//   ZORV_ENGINE_TEST_SUITE(AccountsAPITest);
//   TYPED_TEST(AccountsAPITest, MissingAccountIs404) {
//     auto srv = TestServer::Start(TestConfig(*this->tdb_));
//     ...  // rows seeded through this->DB() are what the server sees
//   }

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/config/config.hpp"
#include "internal/platform/http/identity.hpp"
#include "internal/platform/http/test_reply.hpp"

namespace zorv::api {
class Application;
struct RunOptions;
}  // namespace zorv::api
namespace zorv::dbtest {
class TestDatabase;
}  // namespace zorv::dbtest

namespace zorv::api::testing {

using platform::testing::Reply;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The configuration of an empty environment, made for tests: loopback on a
// free port, rate limits a test never meets, and SQLite in a directory the
// server makes for itself (an empty SQLitePath: a copy of the migrated
// template, so start-up replays no migration).
config::Config TestConfig();
// The same on a given database: a PostgreSQL URL or a SQLite file path.
config::Config TestConfig(config::Engine engine, std::string database);
// The same on a test's own database (the one of a dbtest::EngineTest):
//   auto srv = TestServer::Start(TestConfig(*this->tdb_));
config::Config TestConfig(const dbtest::TestDatabase& database);

// The session cookie a reply sets, as the header a browser would send back
// (none when the reply sets none).
Headers CookieFrom(const Reply& r);

class TestServer {
 public:
  // Assembles and starts the server; throws the failure of start-up.
  static TestServer Start(config::Config cfg = TestConfig());
  // With options of the test's own (extra routes, a release hook, the
  // shutdown budget); the server sets the stop context and on_serving.
  static TestServer Start(config::Config cfg, const RunOptions& opts);

  TestServer(TestServer&&) noexcept;
  TestServer& operator=(TestServer&&) noexcept;
  // Stop; a failure of the shutdown is written to the log only.
  ~TestServer();

  // One request over a connection of its own.
  Reply Do(const std::string& method, const std::string& target, const std::string& body = {},
           const Headers& headers = {}) const;
  Reply Get(const std::string& target, const Headers& headers = {}) const { return Do("GET", target, {}, headers); }
  Reply Post(const std::string& target, const std::string& body = {}, const Headers& headers = {}) const {
    return Do("POST", target, body, headers);
  }
  Reply Put(const std::string& target, const std::string& body = {}, const Headers& headers = {}) const {
    return Do("PUT", target, body, headers);
  }
  Reply Patch(const std::string& target, const std::string& body = {}, const Headers& headers = {}) const {
    return Do("PATCH", target, body, headers);
  }
  Reply Delete(const std::string& target, const Headers& headers = {}) const {
    return Do("DELETE", target, {}, headers);
  }

  // Sign-in through real browser sessions. After SignIn or SignInAs, every
  // request that brings no Cookie header of its own carries the session's,
  // until SignOut. In desktop mode no sign-in is needed: every request is the
  // local user.
  struct Member {
    platform::Identity who;  // the user and its book
    std::string email;
    Headers cookie;  // {"Cookie", "zorv_session=..."}
  };
  // Makes a new household with one administrator at `email` (a fresh address
  // when empty) and its first book "My Book" with the book's system records,
  // and signs the administrator in.
  Member SignIn(std::string email = {});
  // Signs in a user the test seeded (who.ID), working in who.BookID.
  void SignInAs(const platform::Identity& who);
  // Requests carry no session of their own again.
  void SignOut();
  // The signed-in session's Cookie header, for requests sent another way
  // (none when no one is signed in).
  Headers SessionCookie() const;

  int Port() const;
  // The assembled parts (the database, the job manager, ...).
  Application& App() const;
  const config::Config& Config() const;
  // The log records written since the start (scrubbed, one line each). While
  // the server runs, the process's default logger writes here too.
  std::string Log() const;

  // Shuts down in order and throws a failure of the shutdown; once only.
  void Stop();

 private:
  struct Impl;
  explicit TestServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorv::api::testing
