// The icon fetcher against a web site of the test's own on loopback: the
// guard, redirects, limits, link order and the proxy settings.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <cstdlib>
#include <string>
#include <vector>

#include "internal/accounts/favicon.hpp"
#include "internal/accounts/icon_site_testing.hpp"

namespace zorv::accounts {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::IconSite;
using testing::PNG;

// Never cancelled and without a deadline, so a fetch under it ends by its own limits. The test
// that needs a cancelled context derives one from it.
const platform::Context kCtx = platform::Context::Background();

// The message of the failure of fetcher.Fetch(url), or "no failure".
std::string FailureOf(FaviconFetcher& fetcher, const std::string& url) {
  // Only a platform::Error becomes text. Any other exception passes through and fails the calling
  // test.
  try {
    fetcher.Fetch(kCtx, url);
    return "no failure";
  } catch (const platform::Error& e) {
    return e.Message();
  }
}

// GoogleTest builds a new fixture for each test, so pages set and requests recorded in one test
// are not seen by the next.
class FaviconFetchTest : public ::testing::Test {
 protected:
  IconSite site_;
  // The fetcher from NewFaviconFetcher refuses loopback addresses, as a later test shows, so the
  // fixture takes one that may reach the test's site.
  std::shared_ptr<FaviconFetcher> fetcher_ = testing::LoopbackFetcher();
};

TEST_F(FaviconFetchTest, TriesTheRankedLinksThenTheSiteIcon) {
  // The links mix root-relative, page-relative and scheme-relative addresses. /16.png is named
  // twice and must be asked for once; the mask icon must not be asked for.
  site_.Set("/", {200,
                  R"(<link rel="icon" sizes="16x16" href="/16.png"><link rel="icon" sizes="192x192" href="192.png">
                     <link rel="icon" type="image/svg+xml" href="/icon.svg"><link rel="mask-icon" href="/mask.svg">
                     <link rel="apple-touch-icon" href="//127.0.0.1:)" +
                      std::to_string(site_.Port()) + R"(/apple.png"><link rel="icon" href="/16.png">)",
                  {{"Content-Type", "text/html"}}});
  // Just the page is set, so each candidate answers 404 and the fetch runs through the whole list.
  EXPECT_EQ(FailureOf(*fetcher_, site_.URL("/")), "the site returned HTTP 404");
  EXPECT_THAT(site_.Requests(), ElementsAre("/", "/apple.png", "/icon.svg", "/192.png", "/16.png", "/favicon.ico"));
  EXPECT_EQ(site_.LastUserAgent(), "Zorvane/1.0 (+favicon fetch)");

  const std::string icon = PNG(32, 32);
  // The Apple and SVG links still answer 404, so this also shows that a failed candidate hands
  // over to the next. The type comes from the PNG signature.
  site_.Set("/192.png", {200, icon, {{"Content-Type", "text/plain"}}});
  Icon got = fetcher_->Fetch(kCtx, site_.URL("/"));
  EXPECT_EQ(got.ContentType, "image/png") << "the answer's own Content-Type is not used";
  EXPECT_EQ(got.Data, icon);
}

TEST_F(FaviconFetchTest, ResolvesLinksAgainstThePageAfterRedirects) {
  site_.Redirect("/", "/en/home?lang=en");
  // Against the final address img/i.png is /en/img/i.png. Against the address first asked for it
  // would be /img/i.png, which is not set.
  site_.Set("/en/home?lang=en", {200, "<link rel=icon href=img/i.png>", {}});
  site_.Set("/en/img/i.png", {200, "GIF89a\x01\x00\x01\x00", {}});
  Icon got = fetcher_->Fetch(kCtx, site_.URL("/"));
  EXPECT_EQ(got.ContentType, "image/gif");
}

TEST_F(FaviconFetchTest, TakesThePageItselfWhenItIsAnImage) {
  // The XML prolog makes this text, and the svg tag found after it makes it an image.
  site_.Set("/logo", {200, "<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\"/>", {}});
  EXPECT_EQ(fetcher_->Fetch(kCtx, site_.URL("/logo")).ContentType, "image/svg+xml");
  EXPECT_THAT(site_.Requests(), ElementsAre("/logo"));
}

TEST_F(FaviconFetchTest, FollowsFourRedirectsAndRefusesTheFifth) {
  const std::string icon = PNG(8, 8);
  // Builds the chain /r0 to /r5: five redirects from /r0, four from /r1.
  for (int i = 0; i < 5; ++i) site_.Redirect("/r" + std::to_string(i), "/r" + std::to_string(i + 1));
  site_.Set("/r5", {200, icon, {}});
  // Replaces the second link of the chain with a plain 301, so that status is followed as well.
  site_.Set("/r1", {301, "", {{"Location", "/r2"}}});
  EXPECT_EQ(fetcher_->Fetch(kCtx, site_.URL("/r1")).Data, icon) << "four redirects are followed";

  // The page fails, and so does the site's icon address, sent down the same chain.
  site_.Redirect("/favicon.ico", "/r1");
  // /r0 needs five redirects, and /favicon.ico also needs five because it enters at /r1. The
  // message names /r5, the address the refused redirect pointed to.
  EXPECT_EQ(FailureOf(*fetcher_, site_.URL("/r0")), "Get \"" + site_.URL("/r5") + "\": too many redirects");

  site_.Redirect("/ftp", "ftp://127.0.0.1/icon.png", 307);
  site_.Redirect("/favicon.ico", "file:///etc/passwd");
  // Both the page and the icon address fail. The one reported is the file address, so the last
  // failure is what the caller sees.
  EXPECT_EQ(FailureOf(*fetcher_, site_.URL("/ftp")),
            "Get \"file:///etc/passwd\": redirect to unsupported scheme \"file\"");
}

TEST_F(FaviconFetchTest, SaysWhyACandidateWasRefused) {
  struct Case {
    IconSite::Answer answer;
    std::string failure;
  };
  const Case cases[] = {
      {{200, "", {}}, "empty icon"},
      {{200, "<html><body>hello</body></html>", {}}, "the icon found there is not an image"},
      {{500, "oops", {}}, "the site returned HTTP 500"},
      {{200, "\x89PNG\r\n\x1a\n" + std::string(faviconByteLimit, 'x'), {}}, "the icon is larger than 2048 KB"},
  };
  site_.Set("/", {200, "<link rel=icon href=/i>", {}});
  for (const auto& c : cases) {
    site_.Set("/i", c.answer);
    // The site's icon address is tried after the link, so it gets the same answer; otherwise its
    // 404 would be the failure reported.
    site_.Set("/favicon.ico", c.answer);
    EXPECT_EQ(FailureOf(*fetcher_, site_.URL("/")), c.failure);
  }
  site_.Set("/big.png", {200, "\x89PNG\r\n\x1a\n" + std::string(faviconByteLimit, 'x'), {}});
  // The same bytes fetched as the page itself fail with the page's wording, not the icon's.
  EXPECT_EQ(FailureOf(*fetcher_, site_.URL("/big.png")), "the page is larger than 2048 KB");
}

TEST_F(FaviconFetchTest, TriesOnlyABoundedNumberOfLinks) {
  std::string page;
  for (int i = 0; i < 50; ++i) page += "<link rel=icon href=/i" + std::to_string(i) + ">";
  site_.Set("/", {200, page, {}});
  // The result does not matter here; the call is made for the requests it leaves behind.
  FailureOf(*fetcher_, site_.URL("/"));
  const auto asked = site_.Requests();
  // One request for the page, faviconMaxLinks for links and one for /favicon.ico. The 50 links
  // must outnumber the bound for this to prove anything.
  ASSERT_EQ(asked.size(), 1 + faviconMaxLinks + 1);
  EXPECT_EQ(asked.back(), "/favicon.ico");
}

TEST_F(FaviconFetchTest, AnUnreadableSiteStillTriesItsIconAddress) {
  IconSite::Answer broken{503, "down", {}};
  site_.Set("/shop?x=1", broken);
  // The length is given because the data starts with a zero byte; as a plain C string it would be
  // empty.
  site_.Set("/favicon.ico", {200, std::string("\x00\x00\x01\x00\x01\x00", 6), {}});
  EXPECT_EQ(fetcher_->Fetch(kCtx, site_.URL("/shop?x=1")).ContentType, "image/x-icon");
  // The page keeps its query, while the icon address is at the root of the site without one.
  EXPECT_THAT(site_.Requests(), ElementsAre("/shop?x=1", "/favicon.ico"));
}

TEST_F(FaviconFetchTest, TheRealGuardRefusesPrivateAddressesWithoutConnecting) {
  auto guarded = NewFaviconFetcher();
  // A real icon is served, so a request that got past the guard would come back as "no failure".
  site_.Set("/", {200, PNG(4, 4), {}});
  const std::string port = std::to_string(site_.Port());
  // Loopback as a name, as a plain address and as an IPv4-mapped one, then the unspecified
  // address.
  for (const std::string& url : {"http://localhost:" + port + "/", "http://127.0.0.1:" + port + "/",
                                 "http://[::ffff:127.0.0.1]:" + port + "/", "http://0.0.0.0:" + port + "/"}) {
    EXPECT_THAT(FailureOf(*guarded, url), HasSubstr("the site resolves to a private address")) << url;
  }
  EXPECT_TRUE(site_.Requests().empty());
}

// Proxy variables of the environment are never used: the guard has to see the
// site's own address.
TEST_F(FaviconFetchTest, NeverGoesThroughAProxyFromTheEnvironment) {
  IconSite proxy;
  // A client asks a proxy for the full URL, so the answer is stored under the site's whole
  // address, not under a path.
  proxy.Set(site_.URL("/"), {200, PNG(4, 4), {}});
  const std::string proxyURL = proxy.URL("");
  for (const char* var : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) setenv(var, proxyURL.c_str(), 1);
  // An exemption list in the tester's environment could cover loopback and hide a proxy being
  // used.
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  site_.Set("/", {200, "GIF89a\x01\x00\x01\x00", {}});
  const std::string failure = FailureOf(*fetcher_, site_.URL("/"));
  // The environment belongs to the whole process, so the variables are cleared before anything is
  // checked and do not reach later tests.
  for (const char* var : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) unsetenv(var);
  EXPECT_EQ(failure, "no failure");
  EXPECT_TRUE(proxy.Requests().empty());
  EXPECT_THAT(site_.Requests(), ElementsAre("/"));
}

TEST_F(FaviconFetchTest, AFetchEndsWithItsContext) {
  site_.Set("/", {200, PNG(4, 4), {}});
  auto ctx = kCtx.WithCancel();
  // Cancelled before the fetch starts, although the site would answer with a valid icon.
  ctx.Cancel();
  try {
    fetcher_->Fetch(ctx, site_.URL("/"));
    ADD_FAILURE() << "fetched under a cancelled context";
  } catch (const platform::Error& e) {
    EXPECT_THAT(e.Message(), HasSubstr("context canceled"));
  }
}

// Links to a site that takes connections and never answers: each would wait
// out its own time; the fetch stops at its total and the links left fail at once.
TEST_F(FaviconFetchTest, AFetchEndsWithinItsTotalTime) {
  // A listening socket nobody accepts from: the kernel completes the
  // connection and the request waits for an answer that never comes.
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), len), 0);
  // The backlog has to hold a connection for each link, since none is ever accepted.
  ASSERT_EQ(::listen(silent, 64), 0);
  // The port was left at zero for the kernel to choose, so it is read back for the links.
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string links;
  for (int i = 0; i < static_cast<int>(faviconMaxLinks); ++i) {
    links += "<link rel=icon href=\"http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/" +
             std::to_string(i) + ".png\">";
  }
  site_.Set("/", {200, "<html><head>" + links + "</head></html>", {}});
  const auto fetcher = NewFaviconFetcherForTests([](const platform::IPAddress& a) { return a.IsLoopback(); },
                                                 std::chrono::seconds(1));
  // The site itself would answer /favicon.ico with a quick 404. Seeing the deadline instead shows
  // that the last candidate fails too once the time is spent.
  EXPECT_THAT(FailureOf(*fetcher, site_.URL("/")), HasSubstr(platform::ErrDeadlineExceeded.message));
  ::close(silent);
}

}  // namespace
}  // namespace zorv::accounts
