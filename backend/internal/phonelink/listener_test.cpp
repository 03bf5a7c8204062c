// The phone listener and its gate: a real TLS 1.3 server on a free loopback
// port, reached by a client pinned to the identity's fingerprint.

#include "internal/phonelink/listener.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <vector>

#include "internal/phonelink/gate.hpp"
#include "internal/platform/core/wait_testing.hpp"
#include "internal/platform/http/tls_client_testing.hpp"
#include "internal/platform/log/captured_log_testing.hpp"
#include "internal/platform/values/encoding.hpp"

namespace zorv::phonelink {
namespace {

namespace fs = std::filesystem;
using platform::testing::ClientSetup;
using platform::testing::PinnedClient;
using platform::testing::WaitUntil;

// A TCP port held open on the loopback address by this test.
class HeldPort {
 public:
  // The address is zeroed, so its port is 0 and bind takes a free one, which getsockname then
  // reads back.
  HeldPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    // getsockname reads this as the room available and overwrites it with the size used, so it has
    // to be set before the call.
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  ~HeldPort() { Release(); }
  // Resetting fd_ makes a second call do nothing. Without it the destructor would close the same
  // number again after a test had released the port, and by then that number could belong to
  // another open file.
  void Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Still answers after Release, which lets a test compare the port taken later with the one that
  // was held.
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class ListenerTest : public platform::testing::CapturedLog {
 protected:
  void SetUp() override {
    CapturedLog::SetUp();
    // mkdtemp writes the chosen name over the six X characters, so this must be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/zorv-listener-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    id_ = LoadOrCreateIdentity(dir_).identity;
  }
  void TearDown() override {
    fs::remove_all(dir_);
    CapturedLog::TearDown();
  }
  // The identity keeps its fingerprint as base64url text, while the client compares raw bytes.
  std::string Pin() const { return *platform::Base64URLDecode(id_.Fingerprint); }
  static int PortOf(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

  // Answers "ok <path>", telling whether the request came through the gate.
  static platform::Handler Router() {
    // The body is "phone " or "local " followed by the path. The path has no query, so
    // /api/accounts?x=1 is answered with "phone /api/accounts".
    return [](platform::ResponseWriter& w, platform::Request& r) {
      w.Write(std::string(platform::IsViaPhone(r) ? "phone " : "local ") + r.path);
    };
  }

  std::string dir_;
  Identity id_;
};

TEST_F(ListenerTest, ServesTLS13PinnedToTheIdentityThroughTheGateUntilStopped) {
  Listener l("127.0.0.1:0", platform::DefaultLogger());
  EXPECT_EQ(l.State(), "off");
  EXPECT_EQ(l.Addr(), "");
  l.Start(Router(), id_);
  EXPECT_EQ(l.State(), "on");
  // The listener was given port 0, so the real port is known only from Addr once the socket is
  // bound.
  const int port = PortOf(l.Addr());
  ASSERT_GT(port, 0);
  EXPECT_EQ(Count("phone listener on"), 1);
  l.Start(Router(), id_);  // running: nothing changes
  EXPECT_EQ(PortOf(l.Addr()), port);

  PinnedClient phone(port, {}, Pin());
  ASSERT_EQ(phone.Handshake(), "");
  EXPECT_EQ(phone.Protocol(), "TLSv1.3");
  auto r = phone.Do("GET", "/api/accounts?x=1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "phone /api/accounts");
  // Router answers whatever path it gets with status 200, so this 404 with its JSON body shows
  // that the gate answered and the router was never reached.
  r = phone.Do("GET", "/api/phones");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "{\"error\":\"not found\",\"code\":\"not_found\"}\n");

  // Each client is wrong in one respect: the first has the right pin but an older protocol, the
  // second the default protocol but other bytes as its pin. A failed handshake therefore has one
  // cause.
  for (const auto& [name, setup, pin] : {std::tuple{"TLS 1.2 at most", ClientSetup{TLS1_2_VERSION, {}}, Pin()},
                                         std::tuple{"another pin", ClientSetup{}, std::string(32, 'z')}}) {
    SCOPED_TRACE(name);
    PinnedClient c(port, setup, pin);
    EXPECT_NE(c.Handshake(), "");
  }

  l.Stop(platform::Context::Background());
  EXPECT_EQ(l.State(), "off");
  EXPECT_EQ(l.Addr(), "");
  EXPECT_EQ(Count("phone listener off"), 1);
  l.StopSoon();  // nothing left to stop
  l.Stop(platform::Context::Background());
  // The off line is logged by shutdown, which runs only when a server was detached, so the two
  // extra stops leave the count at 1.
  EXPECT_EQ(Count("phone listener off"), 1);
}

// Past the connection cap, connections that sit in their TLS handshake
// (silent, or with half a client hello) give way to a phone that completes
// its handshake and sends its request.
TEST_F(ListenerTest, AHandshakeFloodPastTheCapDoesNotKeepAPhoneOut) {
  Listener::Options o;
  // Well below the 30 sockets opened further down, so the phone arrives with the cap exceeded
  // several times over.
  o.server.max_connections = 8;
  Listener l("127.0.0.1:0", platform::DefaultLogger(), std::move(o));
  l.Start(Router(), id_);
  const int port = PortOf(l.Addr());
  // The literal contains zero bytes, so its length is passed; built from the pointer alone, the
  // string would end at the first of them.
  const std::string halfHello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
  std::vector<int> flood;
  for (int i = 0; i < 30; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Odd turns send the partial hello and even ones stay silent, which gives 15 connections of
    // each kind.
    if (i % 2 == 1) ASSERT_EQ(::send(fd, halfHello.data(), halfHello.size(), MSG_NOSIGNAL), 11);
    flood.push_back(fd);
  }
  PinnedClient phone(port, {}, Pin());
  ASSERT_EQ(phone.Handshake(), "");
  auto r = phone.Do("GET", "/api/accounts");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "phone /api/accounts");
  // The sockets stay open until the phone has its answer; closing them earlier would free places
  // under the cap and the test would prove nothing.
  for (int fd : flood) ::close(fd);
  l.Stop(platform::Context::Background());
}

TEST_F(ListenerTest, AHeldPortIsReportedAndALaterStartTakesItOnceFree) {
  HeldPort held;
  Listener l("127.0.0.1:" + std::to_string(held.Port()), platform::DefaultLogger());
  try {
    l.Start(Router(), id_);
    FAIL() << "started on a held port";
  } catch (const platform::Error& e) {
    EXPECT_TRUE(e.Is(ErrPortUnavailable)) << e.Message();
  }
  EXPECT_EQ(l.State(), "port_unavailable");
  EXPECT_EQ(l.Addr(), "");
  EXPECT_EQ(Count("phone listener could not bind"), 1);

  held.Release();
  // The failed start left no running server behind, so the same listener can try again without a
  // stop in between.
  l.Start(Router(), id_);
  EXPECT_EQ(l.State(), "on");
  EXPECT_EQ(PortOf(l.Addr()), held.Port());
  // The first call detaches the server and sets the state under the lock, so "off" is visible even
  // while the background shutdown still runs. The second finds nothing to detach. The listener's
  // destructor waits for the shutdown.
  l.StopSoon();
  l.StopSoon();
  EXPECT_EQ(l.State(), "off");
}

// Serving that ends by itself (here: a serving task that fails at once) is
// reported "off" without waiting for a stop, and a new start serves again.
TEST_F(ListenerTest, ServingThatDiesReportsOffAndCanStartAgain) {
  // Declared before the listener because the serving thread uses it by reference: the listener is
  // destroyed first and joins that thread.
  std::atomic<int> serves{0};
  Listener::Options o;
  o.serve = [&](platform::HTTPServer& s) {
    // Only the first serving task throws; the one of the second start goes on to the real Serve.
    if (serves++ == 0) throw platform::Error::Plain("accept tcp: too many open files");
    s.Serve();
  };
  Listener l("127.0.0.1:0", platform::DefaultLogger(), std::move(o));
  l.Start(Router(), id_);
  // The end of serving is noticed on its own thread, some time after Start returns, hence the
  // wait. That thread logs the error before it changes the state, so the log checks below need no
  // wait.
  ASSERT_TRUE(WaitUntil([&] { return l.State() == "off"; })) << "still " << l.State();
  EXPECT_EQ(l.Addr(), "");
  EXPECT_EQ(Count("phone listener stopped"), 1);
  EXPECT_NE(Log().find("too many open files"), std::string::npos);

  l.Start(Router(), id_);
  EXPECT_EQ(l.State(), "on");
  // The new server was also bound to port 0, so its port is read again.
  PinnedClient phone(PortOf(l.Addr()), {}, Pin());
  ASSERT_EQ(phone.Handshake(), "");
  EXPECT_EQ(phone.Do("GET", "/healthz").body, "phone /healthz");
}

TEST(GateTest, AdmitsTheListedRoutesOnly) {
  struct Case {
    const char* method;
    const char* path;
    bool allowed;
  };
  // The admitted rows fill variable segments with made-up identifiers such as b1 or abc. The
  // refused ones are mostly near misses: HEAD or a lower-case method, a trailing or doubled slash,
  // an empty identifier, a missing last segment.
  for (const Case& tc : {
           Case{"POST", "/api/phone/pair", true},
           Case{"POST", "/api/phone/unpair", true},
           Case{"GET", "/healthz", true},
           Case{"GET", "/api/auth/me", true},
           Case{"POST", "/api/books/b1/switch", true},
           Case{"GET", "/api/receipts/abc/images/0", true},
           Case{"GET", "/api/institutions/x/favicon", true},
           Case{"HEAD", "/healthz", false},
           Case{"get", "/api/accounts", false},
           Case{"GET", "/api/accounts/", false},
           Case{"GET", "/api//accounts", false},
           Case{"GET", "/api/phones", false},
           Case{"POST", "/api/books//switch", false},
           Case{"GET", "/api/receipts/abc/images", false},
           Case{"DELETE", "/api/receipts/abc", false},
           Case{"GET", "/", false},
       }) {
    EXPECT_EQ(Allowed(tc.method, tc.path), tc.allowed) << tc.method << " " << tc.path;
  }
}

}  // namespace
}  // namespace zorv::phonelink
