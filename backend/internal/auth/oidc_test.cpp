// OpenID Connect sign-in against an identity provider of the test's own: an
// HTTPS server on loopback with a certificate made for the run, serving
// discovery, its key set and a token endpoint that hands out ID tokens the
// test writes. On both engines, over real HTTP.

#include <cjose/cjose.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <mutex>
#include <string>
#include <thread>

#include "cmd/api/run.hpp"
#include "cmd/api/testserver.hpp"
#include "db/testing/dbtest.hpp"
#include "internal/auth/repository.hpp"
#include "internal/platform/crypto/testcert_testing.hpp"

namespace zorv::auth {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using api::testing::Headers;
using api::testing::TestConfig;
using api::testing::TestServer;
using platform::testing::Reply;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kClientID = "zorvane-client";
constexpr const char* kClientSecret = "client secret";

const platform::testing::TestCertificate& Certificate() { return platform::testing::SelfSignedCertificate(); }

std::string Base64URL(std::string_view s) {
  char* out = nullptr;
  size_t n = 0;
  cjose_err err{};
  cjose_base64url_encode(reinterpret_cast<const uint8_t*>(s.data()), s.size(), &out, &n, &err);
  std::string r(out, n);
  cjose_get_dealloc()(out);
  return r;
}

// A signing key with the key id "k1".
struct SigningKey {
  cjose_jwk_t* jwk;
  SigningKey() {
    cjose_err err{};
    jwk = cjose_jwk_create_EC_random(CJOSE_JWK_EC_P_256, &err);
    cjose_jwk_set_kid(jwk, "k1", 2, &err);
  }
  ~SigningKey() { cjose_jwk_release(jwk); }
  std::string PublicJSON() const {
    cjose_err err{};
    char* j = cjose_jwk_to_json(jwk, false, &err);
    std::string s(j);
    cjose_get_dealloc()(j);
    return s;
  }
  std::string Sign(const std::string& payload, const char* alg = "ES256") const {
    cjose_err err{};
    cjose_header_t* h = cjose_header_new(&err);
    cjose_header_set(h, CJOSE_HDR_ALG, alg, &err);
    cjose_header_set(h, CJOSE_HDR_KID, "k1", &err);
    cjose_jws_t* jws = cjose_jws_sign(jwk, h, reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), &err);
    const char* ser = nullptr;
    cjose_jws_export(jws, &ser, &err);
    std::string out(ser);
    cjose_jws_release(jws);
    cjose_header_release(h);
    return out;
  }
};

// The identity provider. Each connection carries one request.
class Provider {
 public:
  Provider() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    tls_.use_certificate_chain(asio::buffer(Certificate().certPEM));
    tls_.use_private_key(asio::buffer(Certificate().keyPEM), ssl::context::pem);
    thread_ = std::thread([this] { Serve(); });
  }
  ~Provider() {
    stopping_ = true;
    asio::io_context io;
    tcp::socket poke(io);
    boost::system::error_code ec;
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }

  std::string Issuer() const { return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  const SigningKey& Key() const { return key_; }

  // The ID token of the next token answer.
  void NextIDToken(std::string token) {
    std::lock_guard lock(mu_);
    idToken_ = std::move(token);
  }
  // The claims a well-behaved provider would write for `nonce`.
  boost::json::object Claims(const std::string& nonce, const std::string& sub, const std::string& email,
                             bool verified) const {
    int64_t now = platform::Timestamp::Now().UnixSeconds();
    return {{"iss", Issuer()}, {"aud", kClientID}, {"sub", sub},      {"email", email}, {"email_verified", verified},
            {"nonce", nonce},  {"iat", now},       {"exp", now + 300}};
  }
  std::string TokenRequest() {
    std::lock_guard lock(mu_);
    return tokenRequest_;
  }

 private:
  void Serve() {
    while (!stopping_) {
      tcp::socket sock(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(sock, ec);
      if (ec || stopping_) return;
      ssl::stream<tcp::socket> stream(std::move(sock), tls_);
      stream.handshake(ssl::stream_base::server, ec);
      if (ec) continue;
      boost::beast::flat_buffer buf;
      http::request<http::string_body> req;
      http::read(stream, buf, req, ec);
      if (ec) continue;
      http::response<http::string_body> res{http::status::ok, 11};
      res.set(http::field::content_type, "application/json");
      std::string target(req.target());
      if (target == "/.well-known/openid-configuration") {
        res.body() = boost::json::serialize(boost::json::object{{"issuer", Issuer()},
                                                                {"authorization_endpoint", Issuer() + "/authorize"},
                                                                {"token_endpoint", Issuer() + "/token"},
                                                                {"jwks_uri", Issuer() + "/jwks"}});
      } else if (target == "/jwks") {
        res.body() = "{\"keys\":[" + key_.PublicJSON() + "]}";
      } else if (target == "/token" && req.method() == http::verb::post) {
        std::lock_guard lock(mu_);
        tokenRequest_ = std::string(req[http::field::authorization]) + " " + req.body();
        res.body() = boost::json::serialize(
            boost::json::object{{"access_token", "at"}, {"token_type", "Bearer"}, {"id_token", idToken_}});
      } else {
        res.result(http::status::not_found);
      }
      res.prepare_payload();
      http::write(stream, res, ec);
      stream.shutdown(ec);
    }
  }

  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  ssl::context tls_{ssl::context::tls_server};
  SigningKey key_;
  std::mutex mu_;
  std::string idToken_;
  std::string tokenRequest_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// The value of cookie `name` among a reply's Set-Cookie headers.
std::string SetCookieValue(const Reply& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (platform::testing::SameHeaderName(k, "Set-Cookie") && v.starts_with(std::string(name) + "=")) {
      return v.substr(name.size() + 1, v.find(';') - name.size() - 1);
    }
  }
  return {};
}

template <class E>
class OIDCTest : public dbtest::EngineTest<E> {
 protected:
  void Start(bool allowSignup = false) {
    config::Config cfg = TestConfig(*this->tdb_);
    cfg.AuthOIDCEnabled = true;
    cfg.AuthOIDCIssuerURL = idp_.Issuer();
    cfg.AuthOIDCClientID = kClientID;
    cfg.AuthOIDCClientSecret = kClientSecret;
    cfg.AuthOIDCRedirectURL = "http://127.0.0.1/api/auth/oidc/callback";
    cfg.AuthOIDCAllowSignup = allowSignup;
    api::RunOptions opts;
    opts.build.oidc.rootCertificatesPEM = Certificate().certPEM;
    srv_.emplace(TestServer::Start(cfg, opts));
  }
  void TearDown() override {
    srv_.reset();
    dbtest::EngineTest<E>::TearDown();
  }

  struct Flow {
    std::string state, nonce;
    Headers cookies;
  };
  Flow Begin() {
    Reply r = srv_->Get("/api/auth/oidc/login");
    EXPECT_EQ(r.status, 302) << r.body;
    Flow f{SetCookieValue(r, "zorv_oidc_state"), SetCookieValue(r, "zorv_oidc_nonce"), {}};
    f.cookies = {{"Cookie", "zorv_oidc_state=" + f.state + "; zorv_oidc_nonce=" + f.nonce}};
    return f;
  }
  Reply Callback(const Flow& f, const std::string& state) {
    return srv_->Get("/api/auth/oidc/callback?code=the-code&state=" + state, f.cookies);
  }
  // Signs in with a token the provider writes for the flow's nonce.
  Reply SignInAs(const std::string& sub, const std::string& email, bool verified) {
    Flow f = Begin();
    idp_.NextIDToken(idp_.Key().Sign(boost::json::serialize(idp_.Claims(f.nonce, sub, email, verified))));
    return Callback(f, f.state);
  }

  int64_t Count(const std::string& sql) {
    int64_t n = -1;
    this->DB().Query(this->ctx_, db::Statement("-- name: T :one\n" + sql + "\n"), {}, [&](db::RowReader& r) {
      n = r.GetInt64(0);
      return false;
    });
    return n;
  }

  Provider idp_;
  std::optional<TestServer> srv_;
};
ZORV_ENGINE_TEST_SUITE(OIDCTest);

TYPED_TEST(OIDCTest, LoginRedirectsToTheProviderWithStateAndNonceCookies) {
  this->Start();
  Reply r = this->srv_->Get("/api/auth/oidc/login");
  ASSERT_EQ(r.status, 302);
  std::string location = r.Header("Location");
  EXPECT_THAT(location, StartsWith(this->idp_.Issuer() + "/authorize?client_id=zorvane-client&nonce="));
  EXPECT_THAT(location, HasSubstr("&response_type=code&scope=openid%20profile%20email&state="));
  std::string state = SetCookieValue(r, "zorv_oidc_state");
  std::string nonce = SetCookieValue(r, "zorv_oidc_nonce");
  EXPECT_EQ(state.size(), 43u);
  EXPECT_EQ(nonce.size(), 43u);
  EXPECT_NE(state, nonce);
  EXPECT_THAT(location, HasSubstr("state=" + state));
  EXPECT_THAT(location, HasSubstr("nonce=" + nonce));
}

TYPED_TEST(OIDCTest, FirstSignInOfAnEmptyInstallationMakesTheAdministrator) {
  this->Start();
  Reply r = this->SignInAs("subject-1", "Ada@Example.org", true);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_THAT(r.body, HasSubstr("\"email\":\"Ada@Example.org\",\"role\":\"admin\""));
  EXPECT_THAT(r.body, HasSubstr("\"signInMethod\":\"oidc\""));
  EXPECT_FALSE(SetCookieValue(r, "zorv_session").empty());
  // The state and nonce cookies are cleared.
  EXPECT_EQ(SetCookieValue(r, "zorv_oidc_state"), "");
  EXPECT_EQ(this->Count("SELECT count(*) FROM users WHERE role = 'admin' AND password_hash IS NULL"), 1);
  EXPECT_EQ(this->Count("SELECT count(*) FROM books WHERE name = 'My Book'"), 1);
  // The new book has its system envelopes.
  EXPECT_EQ(this->Count("SELECT count(*) FROM envelopes WHERE system_kind IN ('income', 'expense')"), 2);
  EXPECT_EQ(this->Count("SELECT count(*) FROM oidc_identities WHERE provider = 'oidc' AND subject = 'subject-1'"), 1);
  EXPECT_EQ(this->Count("SELECT count(*) FROM signin_attempts WHERE outcome = 'oidc_ok'"), 1);
  // The client authenticated itself and sent the code.
  EXPECT_THAT(this->idp_.TokenRequest(), HasSubstr("Basic "));
  EXPECT_THAT(this->idp_.TokenRequest(), HasSubstr("grant_type=authorization_code&code=the-code"));

  // The linked identity signs in again into the same account.
  Reply again = this->SignInAs("subject-1", "Ada@Example.org", true);
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(this->Count("SELECT count(*) FROM users"), 1);
}

TYPED_TEST(OIDCTest, RefusesWhatItCannotTrust) {
  this->Start(/*allowSignup=*/true);
  ASSERT_EQ(this->SignInAs("subject-1", "ada@example.org", true).status, 200);
  const int64_t users = this->Count("SELECT count(*) FROM users");
  auto& idp = this->idp_;

  {  // A state that differs from the cookie by one character.
    auto f = this->Begin();
    std::string state = f.state;
    state[0] = state[0] == 'A' ? 'B' : 'A';
    Reply r = this->Callback(f, state);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "{\"error\":\"invalid or expired login attempt, please try again\"}\n");
  }
  SigningKey stranger;  // another key that claims the provider's key id
  const struct {
    const char* what;
    std::function<std::string(const std::string& nonce)> token;
    int status;
    const char* error;
  } cases[] = {
      {"bad signature",
       [&](const std::string& n) {
         return stranger.Sign(boost::json::serialize(idp.Claims(n, "s2", "b@x.org", true)));
       },
       500, "Something went wrong"},
      {"unsigned",
       [&](const std::string& n) {
         return Base64URL(R"({"alg":"none","kid":"k1"})") + "." +
                Base64URL(boost::json::serialize(idp.Claims(n, "s2", "b@x.org", true))) + ".";
       },
       500, "Something went wrong"},
      {"nonce mismatch",
       [&](const std::string&) {
         return idp.Key().Sign(boost::json::serialize(idp.Claims("other nonce", "s2", "b@x.org", true)));
       },
       500, "Something went wrong"},
      {"expired",
       [&](const std::string& n) {
         auto c = idp.Claims(n, "s2", "b@x.org", true);
         c["exp"] = platform::Timestamp::Now().UnixSeconds() - 3600;
         return idp.Key().Sign(boost::json::serialize(c));
       },
       500, "Something went wrong"},
      {"other audience",
       [&](const std::string& n) {
         auto c = idp.Claims(n, "s2", "b@x.org", true);
         c["aud"] = "someone-else";
         return idp.Key().Sign(boost::json::serialize(c));
       },
       500, "Something went wrong"},
      {"unverified address",
       [&](const std::string& n) {
         return idp.Key().Sign(boost::json::serialize(idp.Claims(n, "s2", "ada@example.org", false)));
       },
       403, "no local account is linked to this identity provider account"},
  };
  for (const auto& c : cases) {
    auto f = this->Begin();
    idp.NextIDToken(c.token(f.nonce));
    Reply r = this->Callback(f, f.state);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_THAT(r.body, HasSubstr(c.error)) << c.what;
  }
  EXPECT_EQ(this->Count("SELECT count(*) FROM users"), users);
  EXPECT_EQ(this->Count("SELECT count(*) FROM oidc_identities"), 1);
  EXPECT_EQ(this->Count("SELECT count(*) FROM signin_attempts WHERE outcome = 'oidc_failed'"), 6);
  EXPECT_EQ(this->Count("SELECT count(*) FROM signin_attempts WHERE outcome = 'oidc_failed' AND email_given = ''"), 5);

  // With a verified address the identity is linked to the existing member.
  Reply linked = this->SignInAs("s3", "ada@example.org", true);
  EXPECT_EQ(linked.status, 200) << linked.body;
  EXPECT_EQ(this->Count("SELECT count(*) FROM users"), users);
}

TYPED_TEST(OIDCTest, UnknownIdentityIsRefusedWhileSignUpIsOff) {
  this->Start(/*allowSignup=*/false);
  ASSERT_EQ(this->SignInAs("subject-1", "ada@example.org", true).status, 200);
  Reply r = this->SignInAs("subject-2", "ada@example.org", true);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "{\"error\":\"no local account is linked to this identity provider account\"}\n");
}

// Two first sign-ins at once both find the installation empty before either
// writes. Where the household is made they take turns: the later one finds
// the earlier's user and, with sign-up off, is refused; the same identity
// twice gets the user the first made.
TYPED_TEST(OIDCTest, TwoFirstSignInsAtOnceMakeOneHousehold) {
  const auto repo = NewRepository(this->DB());
  auto link = [&](const char* subject, const char* email, bool signupOpen) {
    return repo->LinkOrCreateOIDCUser(this->ctx_, "oidc", subject, email, true, signupOpen);
  };
  const OIDCLink first = link("subject-1", "ada@example.org", false);
  ASSERT_TRUE(first.NewBookID);
  const OIDCLink again = link("subject-1", "ada@example.org", false);
  EXPECT_EQ(again.User.ID, first.User.ID);
  EXPECT_FALSE(again.NewBookID);
  EXPECT_THAT([&] { link("subject-2", "bob@example.org", false); }, dbtest::ThrowsCode(ErrOIDCAccountUnknown));
  EXPECT_EQ(this->Count("SELECT count(*) FROM households"), 1);
  EXPECT_EQ(this->Count("SELECT count(*) FROM oidc_identities"), 1);
  // With sign-up on, anyone new gets a household of their own.
  EXPECT_TRUE(link("subject-2", "bob@example.org", true).NewBookID);
  EXPECT_EQ(this->Count("SELECT count(*) FROM households"), 2);
}

TYPED_TEST(OIDCTest, AnswersNotImplementedWhileDisabled) {
  this->srv_.emplace(TestServer::Start(TestConfig(*this->tdb_)));
  Reply login = this->srv_->Get("/api/auth/oidc/login");
  EXPECT_EQ(login.status, 501);
  EXPECT_EQ(login.body, "{\"error\":\"OIDC authentication is disabled\"}\n");
  Reply callback =
      this->srv_->Get("/api/auth/oidc/callback?code=c&state=s", {{"Cookie", "zorv_oidc_state=s; zorv_oidc_nonce=n"}});
  EXPECT_EQ(callback.status, 501);
  EXPECT_EQ(this->Count("SELECT count(*) FROM signin_attempts"), 0);
}

}  // namespace
}  // namespace zorv::auth
