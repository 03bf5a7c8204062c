#include "update.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "permissions.hpp"

namespace zorv::desktop {
namespace {

std::string Fixture(const std::string& name) {
  const char* root = std::getenv("ZORV_SOURCE_DIR");
  std::ifstream f(std::string(root ? root : ".") + "/desktop/testdata/" + name, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string Base64(const std::string& text) {
  std::string out(sodium_base64_encoded_len(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

TEST(SemVer, ParsesOnlyStrictVersions) {
  for (const char* good : {"1.0.3", "0.0.0", "10.20.30", "1.0.4-rc.1", "1.0.4-alpha-1", "1.0.4+build.7", "1.0.4-rc.1+b"}) {
    EXPECT_TRUE(ParseSemVer(good)) << good;
  }
  for (const char* bad : {"", "1.0", "1.0.3.4", "v1.0.4", "01.0.4", "1.00.4", "1.0.4-", "1.0.4-rc..1", "1.0.4-01",
                          "1.0.4+", "1.0.x", " 1.0.4", "1.0.4 ", "-1.0.4", "99999999999999999999.0.0"}) {
    EXPECT_FALSE(ParseSemVer(bad)) << bad;
  }
}

TEST(SemVer, OnlyAStrictlyGreaterVersionIsAnUpdate) {
  const struct {
    const char* version;
    int vs_current;  // sign of Compare(version, 1.0.3)
  } cases[] = {
      {"1.0.3", 0},        {"1.0.3+other", 0}, {"1.0.2", -1},       {"0.9.9", -1},  {"1.0.3-rc.1", -1},
      {"1.0.4", 1},        {"1.0.10", 1},      {"1.1.0", 1},        {"2.0.0", 1},   {"1.0.4-rc.1", 1},
  };
  const auto current = *ParseSemVer("1.0.3");
  for (const auto& c : cases) {
    const int got = Compare(*ParseSemVer(c.version), current);
    EXPECT_EQ((got > 0) - (got < 0), c.vs_current) << c.version;
  }
  // Pre-release order: numeric identifiers below alphanumeric ones, a longer set above its prefix.
  const char* ordered[] = {"1.0.0-1", "1.0.0-2", "1.0.0-10", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-beta", "1.0.0"};
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
    EXPECT_LT(Compare(*ParseSemVer(ordered[i]), *ParseSemVer(ordered[i + 1])), 0) << ordered[i];
  }
}

TEST(Minisign, VerifiesPackagesSignedWithTheConfiguredKey) {
  const std::string data = Fixture("package.bin");
  const std::string key = Base64(Fixture("release.pub"));
  ASSERT_EQ(key.size(), 152u);
  const std::string prehashed = Fixture("package.prehashed.minisig");
  std::string tampered_comment = prehashed;
  tampered_comment.replace(tampered_comment.find("zorvane 1.0.4"), 13, "zorvane 9.9.9");

  const struct {
    const char* name;
    std::string data, signature, key;
    const char* error;  // nullptr: verifies
  } cases[] = {
      {"prehashed", data, prehashed, key, nullptr},
      {"legacy", data, Fixture("package.legacy.minisig"), key, nullptr},
      {"other key", data, Fixture("package.otherkey.minisig"), key, "the signature was made with another key"},
      {"other data", data + "x", prehashed, key, "the signature does not match the package"},
      {"trusted comment changed", data, tampered_comment, key, "the signature's trusted comment does not verify"},
      {"not a signature", data, "hello", key, "the signature is not a minisign signature"},
      {"key not base64", data, prehashed, "@@@", "the public key is not valid base64"},
      {"key of one line", data, prehashed, Base64("RWQ"), "the public key is not a minisign key"},
  };
  for (const auto& c : cases) {
    if (!c.error) {
      EXPECT_NO_THROW(VerifyMinisign(c.data, c.signature, c.key)) << c.name;
      continue;
    }
    try {
      VerifyMinisign(c.data, c.signature, c.key);
      ADD_FAILURE() << c.name << ": verified";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.error) << c.name;
    }
  }
}

TEST(Manifest, PicksThisPlatformsEntryOfANewerRelease) {
  const std::string newer = R"({"version":"1.0.4","notes":"Fixes","pub_date":"2026-12-01T10:00:00Z","important":true,
    "platforms":{"windows-x86_64":{"url":"https://w","signature":"sw"},"linux-x86_64":{"url":"http://127.0.0.1/p.tar.gz","signature":"sl"}}})";
  const auto r = ReadManifest(newer, "1.0.3", "linux-x86_64");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->current_version, "1.0.3");
  EXPECT_EQ(r->version, "1.0.4");
  EXPECT_EQ(r->date, "2026-12-01T10:00:00Z");
  EXPECT_EQ(r->notes, "Fixes");
  EXPECT_EQ(r->manifest, newer);
  EXPECT_EQ(r->url, "http://127.0.0.1/p.tar.gz");
  EXPECT_EQ(r->signature, "sl");

  EXPECT_FALSE(ReadManifest(R"({"version":"1.0.3","platforms":{}})", "1.0.3", "linux-x86_64"));
  EXPECT_FALSE(ReadManifest(R"({"version":"1.0.2","platforms":{}})", "1.0.3", "linux-x86_64"));
  for (const char* bad : {R"({"version":"1.0.4","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})",
                          R"({"version":"1.0.4"})", R"({"version":"1.0.4.1","platforms":{}})", R"({"platforms":{}})",
                          R"({"version":"1.0.4","platforms":{"linux-x86_64":{"url":"u"}}})", "[1]", "{"}) {
    EXPECT_THROW(ReadManifest(bad, "1.0.3", "linux-x86_64"), std::runtime_error) << bad;
  }
}

// A download whose server sends a first part and then nothing more gives up
// after the stall limit with a message, instead of waiting for good.
TEST(Fetch, AStalledDownloadGivesUp) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::promise<void> finished;
  std::thread server([&, done = finished.get_future()] {
    const int conn = ::accept(listener, nullptr, nullptr);
    char request[4096];
    (void)::read(conn, request, sizeof request);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n";
    const std::string part(4096, 'x');
    (void)::write(conn, head.data(), head.size());
    (void)::write(conn, part.data(), part.size());
    done.wait();  // silent until the client has given up
    ::close(conn);
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/package.tar.gz";
  try {
    Fetch(url, 1 << 20, 1);
    ADD_FAILURE() << "the stalled download succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "the download stalled: no data arrived for 1 seconds; try again later");
  }
  finished.set_value();
  server.join();
  ::close(listener);
}

// Operation x window label x page address: only the listed operations, only
// for "main" and "help", only on the server's origin or the built-in pages.
TEST(Permissions, AdmitOnlyTheInterfacesOperationsFromItsWindowsAndOrigin) {
  const char* server = "http://127.0.0.1:8765/accounts/1";
  const char* start = "zorvane://app/index.html";
  const struct {
    const char* op;
    const char* label;
    const char* address;
    bool admit;
  } cases[] = {
      {"opener.openUrl", "main", server, true},
      {"opener.openUrl", "help", server, true},
      {"opener.openUrl", "main", start, true},
      {"updater.check", "main", server, true},
      {"updater.downloadAndInstall", "main", server, true},
      {"updater.download", "main", server, true},
      {"updater.install", "main", server, true},
      {"process.relaunch", "main", server, true},
      {"windows.getByLabel", "help", server, true},
      {"window.unminimize", "main", server, true},
      {"window.setFocus", "main", server, true},
      {"windows.create", "main", server, true},
      {"windows.create", "main", start, false},  // the help window comes from the interface only
      {"runner.execute", "main", server, true},
      // Operations the interface does not use.
      {"tray.new", "main", server, false},
      {"menu.new", "main", server, false},
      {"image.fromPath", "main", server, false},
      {"webview.internalToggleDevtools", "main", server, false},
      {"window.close", "main", server, false},
      {"process.exit", "main", server, false},
      {"runner.open", "main", server, false},
      {"", "main", server, false},
      // Other windows.
      {"opener.openUrl", "other", server, false},
      {"updater.check", "", server, false},
      {"opener.openUrl", "Main", server, false},
      // Other origins, including look-alikes of the server's.
      {"opener.openUrl", "main", "http://localhost:8765/", false},
      {"opener.openUrl", "main", "http://127.0.0.1:8766/", false},
      {"opener.openUrl", "main", "https://127.0.0.1:8765/", false},
      {"opener.openUrl", "main", "http://127.0.0.1/", false},
      {"opener.openUrl", "main", "http://127.0.0.1:8765@evil.test/", false},
      {"opener.openUrl", "main", "http://evil.test/?http://127.0.0.1:8765/", false},
      {"opener.openUrl", "main", "file:///home/u/page.html", false},
      {"opener.openUrl", "main", "about:blank", false},
      {"updater.check", "main", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Check(c.op, c.label, c.address).admit, c.admit) << c.op << " " << c.label << " " << c.address;
  }
  EXPECT_EQ(Check("opener.openUrl", "main", server).scope, Scope::SiteAddress);
  EXPECT_EQ(Check("runner.execute", "main", server).scope, Scope::ServerProgram);
  EXPECT_EQ(Check("windows.create", "main", server).scope, Scope::HelpWindow);
}

TEST(Permissions, OpenerAndRunnerScopes) {
  const struct {
    const char* address;
    bool in;
  } addresses[] = {
      {"https://example.test/zorvane/download", true},
      {"https://EXAMPLE.test/", true},
      {"http://example.test/zorvane", false},
      {"https://example.test.evil/", false},
      {"https://evil.test/?https://example.test/", false},
      {"https://user@example.test/", false},
      {"https://example.test:8443/", false},
      {"mailto:help@example.test", false},
      {"not a url", false},
  };
  for (const auto& a : addresses) EXPECT_EQ(SiteAddressInScope(a.address, "example.test"), a.in) << a.address;
  EXPECT_FALSE(SiteAddressInScope("https://example.test/", "")) << "no site configured";

  EXPECT_TRUE(ServerProgramInScope("binaries/zorvane-server", 0));
  EXPECT_FALSE(ServerProgramInScope("binaries/zorvane-server", 1));
  EXPECT_FALSE(ServerProgramInScope("/bin/sh", 0));
  EXPECT_FALSE(ServerProgramInScope("zorvane-server", 0));
}

}  // namespace
}  // namespace zorv::desktop
