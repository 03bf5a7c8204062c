// Icons of accounts and institutions: their storage on both engines, and the
// icon routes over real HTTP against a web site of the test's own.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "cmd/api/app.hpp"
#include "cmd/api/testserver.hpp"
#include "db/core/query.hpp"
#include "db/testing/dbtest.hpp"
#include "internal/accounts/icon_site_testing.hpp"
#include "internal/accounts/repository.hpp"
#include "internal/platform/core/wait_testing.hpp"
#include "internal/platform/http/silent_peer_testing.hpp"
#include "internal/platform/ratelimit/outbound.hpp"
#include "internal/platform/values/encoding.hpp"
#include "internal/seed/seed_testing.hpp"

namespace zorv::accounts {
namespace {

namespace json = boost::json;
using api::testing::Reply;
using api::testing::TestConfig;
using api::testing::TestServer;
using dbtest::ThrowsCode;
using seed::Quoted;
using ::testing::HasSubstr;
using testing::IconSite;
using ::testing::IsEmpty;
using testing::PNG;

// ---------------------------------------------------------------------------
// Storage.

template <class E>
class IconStoreTest : public dbtest::EngineTest<E> {
 protected:
  void SetUp() override {
    dbtest::EngineTest<E>::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // looked for here. Going on would use a database that may not be there. GoogleTest runs no
    // test body after either, so the null seed_ and repo_ are never used.
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    seed_ = std::make_unique<seed::Seed>(this->DB());
    book_ = seed_->NewBook().ID;
    other_ = seed_->NewBook().ID;
    repo_ = NewRepository(this->DB());
  }

  Uuid NewAccount(const Uuid& book) { return seed_->Account(book, {.Name = "Everyday"}); }
  // Counts rows straight from the table, past the repository, so a row left behind shows even
  // where the repository reports no icon. Table and key go into the SQL as they stand and only the
  // id is quoted, so callers pass fixed names.
  int64_t Count(const std::string& table, const std::string& key, const Uuid& id) {
    const std::string text =
        "-- name: CountIcons :one\nSELECT COUNT(*) FROM " + table + " WHERE " + key + " = " + Quoted(id) + "\n";
    return db::One<int64_t>(this->DB(), this->ctx_, db::Statement(text));
  }

  std::unique_ptr<seed::Seed> seed_;
  // Two books, so that each rule can be tried from the book that owns the record and from one that
  // does not.
  Uuid book_, other_;
  std::unique_ptr<Repository> repo_;
};
ZORV_ENGINE_TEST_SUITE(IconStoreTest);

TYPED_TEST(IconStoreTest, StoresReplacesAndClearsWithoutTouchingTheVersion) {
  auto& ctx = this->ctx_;
  auto& repo = *this->repo_;
  const Uuid id = this->NewAccount(this->book_);
  // Taken before any icon is written. Version and UpdatedAt are compared with it later, since an
  // icon is kept beside the account and must not count as an edit of it.
  const Account before = repo.Get(ctx, this->book_, id);

  repo.SetFavicon(ctx, this->book_, id, "image/png", "first");
  // The second write changes both type and bytes, so a store that kept the first row, or updated
  // only one column, would fail the checks below.
  repo.SetFavicon(ctx, this->book_, id, "image/svg+xml", "<svg/>");
  Favicon icon = repo.GetFavicon(ctx, this->book_, id);
  EXPECT_EQ(icon.ContentType, "image/svg+xml");
  EXPECT_EQ(icon.Data, "<svg/>");
  EXPECT_GT(icon.FetchedAt.micros, 0);
  const Account stored = repo.Get(ctx, this->book_, id);
  EXPECT_TRUE(stored.HasFavicon);
  EXPECT_TRUE(stored.FaviconFetchedAt);
  EXPECT_EQ(stored.Version, before.Version);
  EXPECT_EQ(stored.UpdatedAt, before.UpdatedAt);

  // Through the wrong book a read says there is no icon, while a write says there is no such
  // account. Both leave the caller without a sign that the record exists elsewhere.
  EXPECT_THAT([&] { repo.GetFavicon(ctx, this->other_, id); }, ThrowsCode(ErrNoFavicon));
  EXPECT_THAT([&] { repo.SetFavicon(ctx, this->other_, id, "image/png", "x"); }, ThrowsCode(ErrNotFound));

  // Cleared twice on purpose: the second call finds no icon row and must still succeed, because
  // the account itself is in the book.
  repo.ClearFavicon(ctx, this->book_, id);
  repo.ClearFavicon(ctx, this->book_, id);
  EXPECT_THAT([&] { repo.GetFavicon(ctx, this->book_, id); }, ThrowsCode(ErrNoFavicon));
  const Account cleared = repo.Get(ctx, this->book_, id);
  EXPECT_FALSE(cleared.HasFavicon);
  EXPECT_EQ(cleared.UpdatedAt, before.UpdatedAt);
  // GetFavicon above shows that the icon can't be read; this shows that its row is really gone.
  EXPECT_EQ(this->Count("account_favicons", "account_id", id), 0);
}

// The icon rows are keyed by their owner alone: clearing checks the owner's
// book first, so no caller can remove the icon of another book's record.
TYPED_TEST(IconStoreTest, ClearingProvesTheOwnerIsInTheBook) {
  auto& ctx = this->ctx_;
  auto& repo = *this->repo_;
  const Uuid theirs = this->NewAccount(this->other_);
  repo.SetFavicon(ctx, this->other_, theirs, "image/png", "theirs");
  EXPECT_THAT([&] { repo.ClearFavicon(ctx, this->book_, theirs); }, ThrowsCode(ErrNotFound));
  // Reading as the owner after the refusal proves that the row was not deleted on the way to the
  // error.
  EXPECT_EQ(repo.GetFavicon(ctx, this->other_, theirs).Data, "theirs");

  // The same rule for institutions, which have calls and a not-found code of their own. Here the
  // write is tried from the wrong book as well, and the last read shows that neither attempt
  // changed the bytes.
  const Institution inst = repo.UpsertInstitution(ctx, this->other_, "Their Bank");
  repo.SetInstitutionFavicon(ctx, this->other_, inst.ID, "image/png", "bank");
  EXPECT_THAT([&] { repo.ClearInstitutionFavicon(ctx, this->book_, inst.ID); }, ThrowsCode(ErrInstitutionNotFound));
  EXPECT_THAT([&] { repo.SetInstitutionFavicon(ctx, this->book_, inst.ID, "image/png", "x"); },
              ThrowsCode(ErrInstitutionNotFound));
  EXPECT_THAT([&] { repo.GetInstitutionFavicon(ctx, this->book_, inst.ID); }, ThrowsCode(ErrNoFavicon));
  EXPECT_EQ(repo.GetInstitutionFavicon(ctx, this->other_, inst.ID).Data, "bank");
}

TYPED_TEST(IconStoreTest, AnIconGoesWithItsAccount) {
  auto& ctx = this->ctx_;
  const Uuid id = this->NewAccount(this->book_);
  this->repo_->SetFavicon(ctx, this->book_, id, "image/png", "x");
  this->repo_->Delete(ctx, this->book_, id, 1);
  // GetFavicon could not tell a leftover row from none once the account is gone, so the table is
  // counted directly.
  EXPECT_EQ(this->Count("account_favicons", "account_id", id), 0);
}

// ---------------------------------------------------------------------------
// Routes.

template <class E>
class IconAPITest : public dbtest::EngineTest<E> {
 protected:
  // Starts a real server on this test's database and signs in as the owner of book_. Requests sent
  // without a cookie of their own therefore act for book_, until a test signs in as someone else.
  void SetUp() override {
    dbtest::EngineTest<E>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    seed_ = std::make_unique<seed::Seed>(this->DB());
    book_ = seed_->NewBook();
    other_ = seed_->NewBook();
    srv_.emplace(TestServer::Start(TestConfig(*this->tdb_)));
    srv_->SignInAs({book_.UserID, book_.ID});
  }
  void TearDown() override {
    // The server uses the test database, so it stops before the base class tears that down.
    // Resetting an empty optional does nothing, which covers a SetUp that returned early.
    srv_.reset();
    dbtest::EngineTest<E>::TearDown();
  }

  // The server fetches through a guard that also admits the test's loopback site.
  void ReachTheTestSite() { srv_->App().accountsService->SetFaviconFetcher(testing::LoopbackFetcher()); }

  Uuid NewAccount(const Uuid& book) { return seed_->Account(book, {.Name = "Everyday"}); }

  Reply SetIcon(const std::string& path, const std::string& url) {
    return srv_->Post(path, json::serialize(json::object{{"url", url}}));
  }
  // Encodes the raw bytes as the upload route expects them. Tests of malformed base64 have to post
  // their own body instead.
  Reply Upload(const std::string& path, const std::string& bytes) {
    return srv_->Post(path, json::serialize(json::object{{"imageBase64", platform::Base64StdEncode(bytes)}}));
  }

  std::unique_ptr<seed::Seed> seed_;
  seed::Book book_;
  seed::Book other_;
  // Optional because the server can start only once the base SetUp has made the database.
  std::optional<TestServer> srv_;
  // Listens from its construction on a port the system picks, so every test has a site with no
  // answers set and an empty request list.
  IconSite site_;
};
ZORV_ENGINE_TEST_SUITE(IconAPITest);

// Throws when the body is not a JSON object, so tests that need its fields assert the status first
// and print the body on failure.
json::object Object(const Reply& r) { return json::parse(r.body).as_object(); }
// Reads the image header only. Anything that is not a PNG, JPEG or GIF gives 0 by 0, so a
// comparison fails plainly instead of reading an empty optional.
std::pair<int, int> SizeOf(const std::string& png) {
  auto d = codecs::rasterDimensions(png);
  return d ? std::pair{d->width, d->height} : std::pair{0, 0};
}

TYPED_TEST(IconAPITest, FetchesRanksFitsAndStoresAWebsiteIcon) {
  this->ReachTheTestSite();
  this->site_.Set("/", {200,
                        "<html><head><link rel=\"icon\" sizes=\"16x16\" href=\"/small.png\">"
                        "<link rel=\"apple-touch-icon\" href=\"/touch.png\"></head></html>",
                        {{"Content-Type", "text/html"}}});
  this->site_.Set("/small.png", {200, PNG(16, 16), {}});
  this->site_.Set("/touch.png", {200, PNG(512, 256), {}});
  const Uuid id = this->NewAccount(this->book_.ID);
  const json::object before = Object(this->srv_->Get("/api/accounts/" + id.String()));

  // The address carries spaces at both ends and a fragment. The site must still be asked for plain
  // "/", so the spaces are trimmed and "#top" is not sent.
  Reply r = this->SetIcon("/api/accounts/" + id.String() + "/icon", " " + this->site_.URL("/") + "#top ");
  ASSERT_EQ(r.status, 200) << r.body;
  json::object a = Object(r);
  EXPECT_EQ(a.at("hasFavicon"), true);
  EXPECT_TRUE(a.contains("faviconFetchedAt"));
  EXPECT_EQ(a.at("version"), before.at("version"));
  EXPECT_EQ(a.at("updatedAt"), before.at("updatedAt"));
  // The exact list matters: the page first, then the touch icon, which ranks above the declared
  // 16x16 link although it states no size. /small.png is not fetched at all.
  EXPECT_THAT(this->site_.Requests(), ::testing::ElementsAre("/", "/touch.png"));

  Reply icon = this->srv_->Get("/api/accounts/" + id.String() + "/favicon");
  ASSERT_EQ(icon.status, 200);
  EXPECT_EQ(icon.Header("Content-Type"), "image/png");
  // The longer side is brought to 128 and the shape kept: 512 / 128 = 4, and 256 / 4 = 64.
  EXPECT_EQ(SizeOf(icon.body), std::make_pair(128, 64));
  EXPECT_EQ(icon.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(icon.Header("Cache-Control"), "private, max-age=86400");
  EXPECT_THAT(icon.Header("Content-Security-Policy"), HasSubstr("sandbox"));

  // Sending back the tag just received gives 304 without a body. The tag "1" below names no stored
  // icon, so the whole icon is sent again.
  Reply again = this->srv_->Get("/api/accounts/" + id.String() + "/favicon", {{"If-None-Match", icon.Header("ETag")}});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");
  EXPECT_EQ(this->srv_->Get("/api/accounts/" + id.String() + "/favicon", {{"If-None-Match", "\"1\""}}).status, 200);
}

TYPED_TEST(IconAPITest, RefusesPrivateSitesAndWhatIsNoWebsite) {
  const Uuid id = this->NewAccount(this->book_.ID);
  const std::string path = "/api/accounts/" + id.String() + "/icon";
  // The real guard: the test site is on loopback.
  this->site_.Set("/", {200, PNG(8, 8), {}});
  // An address without a scheme is taken as a website, so this one gets as far as the guard, which
  // refuses it by what the name resolves to.
  Reply r = this->SetIcon(path, "localhost:" + std::to_string(this->site_.Port()));
  EXPECT_EQ(r.status, 422);
  EXPECT_THAT(ErrorOf(r), ::testing::StartsWith("couldn't fetch an icon from that website: "));
  EXPECT_THAT(ErrorOf(r), HasSubstr("the site resolves to a private address"));
  // The refusal comes before any request is sent, not after reading the answer.
  EXPECT_THAT(this->site_.Requests(), IsEmpty());
  EXPECT_EQ(this->srv_->Get("/api/accounts/" + id.String() + "/favicon").status, 404) << "nothing stored";

  // These fail as addresses, before any fetch, and so get 400; a proper address whose fetch fails
  // gets 422. Blank text counts as no address.
  for (const char* url : {"mailto:me@example.com", "ftp://example.com/icon.png", "", "   "}) {
    Reply bad = this->SetIcon(path, url);
    EXPECT_EQ(bad.status, 400) << url;
    EXPECT_EQ(ErrorOf(bad), "website must be an http or https address") << url;
  }
  // A key the route does not know refuses the whole body, even beside a usable url.
  EXPECT_EQ(ErrorOf(this->srv_->Post(path, R"({"url":"example.com","extra":1})")), "invalid request body");
  EXPECT_EQ(ErrorOf(this->SetIcon("/api/accounts/nope/icon", "example.com")), "invalid account id");
}

TYPED_TEST(IconAPITest, FollowsFourRedirectsAndRefusesFive) {
  this->ReachTheTestSite();
  // Builds the chain /r0 to /r1 and so on up to /r4 to /r5, where the image is. Starting at /r0
  // takes five redirects, starting at /r1 takes four.
  for (int i = 0; i < 5; ++i) this->site_.Redirect("/r" + std::to_string(i), "/r" + std::to_string(i + 1));
  // Should the fetcher turn to the site's /favicon.ico after a failure, that path is five
  // redirects from the image too, so it can't turn the refused case into a success.
  this->site_.Redirect("/favicon.ico", "/r1");
  this->site_.Set("/r5", {200, PNG(8, 8), {}});
  const Uuid id = this->NewAccount(this->book_.ID);
  const std::string path = "/api/accounts/" + id.String() + "/icon";

  Reply five = this->SetIcon(path, this->site_.URL("/r0"));
  EXPECT_EQ(five.status, 422);
  EXPECT_THAT(ErrorOf(five), HasSubstr("too many redirects"));
  Reply four = this->SetIcon(path, this->site_.URL("/r1"));
  EXPECT_EQ(four.status, 200) << four.body;
  EXPECT_EQ(Object(four).at("hasFavicon"), true);
}

TYPED_TEST(IconAPITest, AnAccountOfAnotherBookIsNotFoundBeforeAnyFetch) {
  this->ReachTheTestSite();
  this->site_.Set("/", {200, PNG(8, 8), {}});
  const Uuid theirs = this->NewAccount(this->other_.ID);
  // Their account is given an icon directly in the store. The 404 for reading it below is then due
  // to the book and not to an icon that was never there.
  NewRepository(this->DB())->SetFavicon(this->ctx_, this->other_.ID, theirs, "image/png", "theirs");
  const std::string base = "/api/accounts/" + theirs.String();
  struct Case {
    Reply reply;
    int status;
    std::string error;
  };
  // The requests run while this array is filled, in the order written, and the checks come after.
  // All four go out as book_, against an account of the other book.
  const Case cases[] = {
      {this->SetIcon(base + "/icon", this->site_.URL("/")), 404, "account not found"},
      {this->Upload(base + "/icon/upload", PNG(8, 8)), 404, "account not found"},
      {this->srv_->Delete(base + "/icon"), 404, "account not found"},
      {this->srv_->Get(base + "/favicon"), 404, "this account has no icon"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reply.status, c.status) << c.reply.body;
    EXPECT_EQ(ErrorOf(c.reply), c.error);
  }
  // The owner check comes before the outside call, so a caller can't make the server fetch
  // anything for a record that is not theirs.
  EXPECT_THAT(this->site_.Requests(), IsEmpty());
}

// A website that never answers holds two of household B's icon fetches and
// no more: the others are refused at once, and household A is served meanwhile.
TYPED_TEST(IconAPITest, ASilentSiteHoldsTwoIconFetchesOfAHouseholdAndNoHandlerThreadsBeyond) {
  this->ReachTheTestSite();
  platform::testing::SilentPeer site;
  const TestServer& srv = *this->srv_;
  const TestServer::Member b = this->srv_->SignIn();
  const TestServer::Member a = this->srv_->SignIn();
  // Every request here names its cookie, so it makes no difference which of the two members signed
  // in last.
  const Reply made = srv.Post("/api/accounts", R"({"name":"Everyday","type":"checking"})", b.cookie);
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string path = "/api/accounts/" + std::string(Object(made).at("id").as_string()) + "/icon";
  const std::string body = json::serialize(json::object{{"url", site.URL("/")}});
  // 70 requests at once for a bound of two: 70 - 2 = 68 must be refused while the other two stay
  // open at the site.
  platform::testing::RequestBurst fetches(70, [&] { return srv.Post(path, body, b.cookie); });
  // Waits for both counts together. The refusals alone would not show that the two admitted
  // fetches had reached the site, which the checks below depend on.
  ASSERT_TRUE(platform::testing::WaitUntil([&] { return fetches.Answered(429) == 68 && site.Accepted() == 2; }))
      << fetches.Answered(429) << " refused, " << site.Accepted() << " fetches at the site";
  EXPECT_FALSE(fetches.AnswerWith(429).Header("Retry-After").empty());

  EXPECT_EQ(srv.Get("/api/accounts", a.cookie).status, 200);
  // Checked after A's answer, so A was served while B's fetches were still open and not once they
  // had ended.
  EXPECT_EQ(fetches.Waiting(), 2u) << "B's two fetches still wait on the site";
  // Closed before the burst is finished: the two open requests have nothing else to end them but a
  // time limit.
  site.Close();
  fetches.Finish();
  // Fetches that end without an icon must give their places back too, or the household would stay
  // blocked by calls long over.
  EXPECT_EQ(platform::OutboundCalls().InFlight(), 0u);
}

TYPED_TEST(IconAPITest, UploadsAreCheckedFittedServedAndRemoved) {
  const Uuid id = this->NewAccount(this->book_.ID);
  const std::string base = "/api/accounts/" + id.String();

  Reply up = this->Upload(base + "/icon/upload", PNG(512, 256));
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(Object(up).at("hasFavicon"), true);
  Reply icon = this->srv_->Get(base + "/favicon");
  EXPECT_EQ(icon.Header("Content-Type"), "image/png");
  EXPECT_EQ(SizeOf(icon.body), std::make_pair(128, 64));
  EXPECT_EQ(this->srv_->Get(base + "/favicon", {{"If-None-Match", icon.Header("ETag")}}).status, 304);

  struct Case {
    std::string body;
    std::string error;
  };
  const auto b64 = [](const std::string& bytes) {
    return json::serialize(json::object{{"imageBase64", platform::Base64StdEncode(bytes)}});
  };
  // The first case has a header but no pixels, so the message about dimensions shows that size is
  // checked before decoding: 6000 x 6000 is 36,000,000 pixels. The last holds valid base64 under a
  // key the route does not know, so it fails as a body and not as an image.
  const Case refusals[] = {
      {b64(testing::PNGHeaderOnly(6000, 6000)), "image dimensions 6000x6000 are out of range"},
      {b64("a note, not a picture"), "use a PNG, JPEG, GIF or SVG image"},
      {R"({"imageBase64":""})", "imageBase64 must be a base64-encoded image"},
      {R"({"imageBase64":"%%%"})", "imageBase64 must be a base64-encoded image"},
      {R"({"image":"aGk="})", "invalid request body"},
  };
  for (const auto& c : refusals) {
    Reply r = this->srv_->Post(base + "/icon/upload", c.body);
    EXPECT_EQ(r.status, 400) << c.error;
    EXPECT_EQ(ErrorOf(r), c.error);
  }
  // Still the 128 by 64 icon from the first upload, after five refusals.
  EXPECT_EQ(SizeOf(this->srv_->Get(base + "/favicon").body), std::make_pair(128, 64)) << "a refusal stores nothing";

  const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(document.cookie)</script></svg>";
  ASSERT_EQ(this->Upload(base + "/icon/upload", svg).status, 200);
  Reply vector = this->srv_->Get(base + "/favicon");
  // An SVG is stored and served byte for byte, script included. What keeps the script from running
  // is the policy sent with it, so the header checks below must hold for every stored SVG.
  EXPECT_EQ(vector.body, svg);
  EXPECT_EQ(vector.Header("Content-Type"), "image/svg+xml");
  EXPECT_THAT(vector.Header("Content-Security-Policy"), HasSubstr("sandbox"));
  EXPECT_THAT(vector.Header("Content-Security-Policy"), HasSubstr("default-src 'none'"));

  // The second removal finds nothing to remove and still answers 200 with the account.
  for (int i = 0; i < 2; ++i) {
    Reply removed = this->srv_->Delete(base + "/icon");
    EXPECT_EQ(removed.status, 200);
    EXPECT_EQ(Object(removed).at("hasFavicon"), false);
  }
  Reply gone = this->srv_->Get(base + "/favicon");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(ErrorOf(gone), "this account has no icon");
}

// Uploads decode their images at the process's decode gate, where each
// household has at most two decodes waiting. While the gate is taken, one
// household's eight uploads: two wait their turn and six are answered busy
// at once, with every decode still held; another household's upload still
// finds a place, and once the gate is free every waiting upload is fitted
// and stored.
TYPED_TEST(IconAPITest, AHouseholdsUploadsWaitTwoAtATimeAndTheRestAreBusy) {
  const TestServer::Member neighbour = this->srv_->SignIn();
  // The uploads below carry no cookie, so the session is put back to book_ after the neighbour's
  // sign-in.
  this->srv_->SignInAs({this->book_.UserID, this->book_.ID});
  auto& gate = codecs::sharedDecodeGate();
  // The gate is shared by the whole process and its refusals add up over tests, so only the
  // difference from this value means anything.
  const int refusedBefore = gate.Observe().refused;
  // Takes the whole decode budget, so no upload can begin its decode until held is reset. That
  // makes the counts below exact instead of a matter of timing.
  auto held = gate.Enter(platform::Context::Background(), codecs::kDecodeBudget, platform::testing::kEventWait);
  ASSERT_TRUE(held);
  const std::string picture = PNG(300, 150);
  std::vector<std::future<Reply>> uploads;
  for (int i = 0; i < 8; ++i) {
    const std::string path = "/api/accounts/" + this->NewAccount(this->book_.ID).String() + "/icon/upload";
    // The path is copied because it ends with this turn of the loop; the picture is only referred
    // to and outlives the futures. The account is made before the task starts, so the seed is used
    // from this thread alone.
    uploads.push_back(std::async(std::launch::async, [this, path, &picture] { return this->Upload(path, picture); }));
  }
  // Polls without taking any result. It may run only before the first get(), since a future that
  // has been read is no longer valid to wait on.
  auto answered = [&] {
    int n = 0;
    for (auto& u : uploads) n += u.wait_for(std::chrono::seconds(0)) == std::future_status::ready ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(platform::testing::WaitUntil([&] { return gate.Observe().waiting == 2 && answered() == 6; }));
  EXPECT_EQ(gate.Observe().refused - refusedBefore, 6);
  int busy = 0;
  for (auto& u : uploads) {
    // Passes over the two uploads still at the gate. Reading the other six leaves their futures
    // invalid, which is how the later loop tells them apart.
    if (u.wait_for(std::chrono::seconds(0)) != std::future_status::ready) continue;
    const Reply r = u.get();
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(r.Header("Retry-After"), std::to_string(codecs::kDecodeRetrySeconds));
    EXPECT_EQ(ErrorOf(r), codecs::kDecodeBusyMessage);
    ++busy;
  }
  EXPECT_EQ(busy, 6);

  const std::string theirs = "/api/accounts/" + this->seed_->Account(neighbour.who.BookID, {.Name = "Savings"}).String();
  auto neighbours = std::async(std::launch::async, [&] {
    return this->srv_->Post(theirs + "/icon/upload",
                            json::serialize(json::object{{"imageBase64", platform::Base64StdEncode(picture)}}),
                            neighbour.cookie);
  });
  // Two of the first household and one of the neighbour's: 2 + 1 = 3. The limit is counted per
  // household, so the neighbour waits instead of being refused.
  ASSERT_TRUE(platform::testing::WaitUntil([&] { return gate.Observe().waiting == 3; }));
  EXPECT_EQ(gate.Observe().refused - refusedBefore, 6);

  // Frees the budget, so the three waiting uploads can decode. Nothing before this line may call
  // get() on one of them, as it would block while the gate is held.
  held.reset();
  for (auto& u : uploads) {
    if (!u.valid()) continue;
    const Reply r = u.get();
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Object(r).at("hasFavicon"), true);
  }
  const Reply r = neighbours.get();
  EXPECT_EQ(r.status, 200) << r.body;
  // 300 by 150 fits to 128 by 64, as 150 x 128 / 300 = 64. The neighbour's cookie is needed
  // because the session belongs to book_.
  EXPECT_EQ(SizeOf(this->srv_->Get(theirs + "/favicon", neighbour.cookie).body), std::make_pair(128, 64));
  // Every decode has left the gate, which matters to later tests because they share it.
  EXPECT_EQ(gate.Observe().inside, 0);
}

TYPED_TEST(IconAPITest, InstitutionIconsByName) {
  this->ReachTheTestSite();
  this->site_.Set("/", {200, "GIF89a\x01\x00\x01\x00", {}});

  Reply blank = this->srv_->Post("/api/institutions/icon",
                                 json::serialize(json::object{{"name", "  "}, {"url", this->site_.URL("/")}}));
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(ErrorOf(blank), "institution name is required");
  // The name is checked before the site is asked, so a blank one costs no outside call.
  EXPECT_THAT(this->site_.Requests(), IsEmpty());

  // There is no id in the path: the institution is found or made by its name, with the spaces
  // around it trimmed.
  Reply fetched = this->srv_->Post(
      "/api/institutions/icon", json::serialize(json::object{{"name", " First Bank "}, {"url", this->site_.URL("/")}}));
  ASSERT_EQ(fetched.status, 200) << fetched.body;
  json::object inst = Object(fetched);
  EXPECT_EQ(inst.at("name"), "First Bank");
  EXPECT_EQ(inst.at("hasFavicon"), true);
  const std::string id(inst.at("id").as_string());

  Reply uploaded = this->srv_->Post(
      "/api/institutions/icon/upload",
      json::serialize(json::object{{"name", "First Bank"}, {"imageBase64", platform::Base64StdEncode(PNG(4, 4))}}));
  ASSERT_EQ(uploaded.status, 200) << uploaded.body;
  EXPECT_EQ(Object(uploaded).at("id").as_string(), id) << "the same name keeps its institution";
  // The type is now that of the uploaded PNG, so the upload replaced the icon fetched from the
  // site.
  Reply icon = this->srv_->Get("/api/institutions/" + id + "/favicon");
  EXPECT_EQ(icon.Header("Content-Type"), "image/png");
  EXPECT_EQ(this->srv_->Get("/api/institutions/" + id + "/favicon", {{"If-None-Match", icon.Header("ETag")}}).status,
            304);

  // Another book sees neither the icon nor a way to remove it.
  this->srv_->SignInAs({this->other_.UserID, this->other_.ID});
  // Institutions share the account wording for a missing icon. Reading from another book gives
  // that same message, while removing says the institution is not found.
  EXPECT_EQ(ErrorOf(this->srv_->Get("/api/institutions/" + id + "/favicon")), "this account has no icon");
  EXPECT_EQ(ErrorOf(this->srv_->Delete("/api/institutions/" + id + "/icon")), "institution not found");
  this->srv_->SignInAs({this->book_.UserID, this->book_.ID});
  // Back in the owning book, the icon is still served, so the refused removal deleted nothing.
  EXPECT_EQ(this->srv_->Get("/api/institutions/" + id + "/favicon").status, 200);

  Reply removed = this->srv_->Delete("/api/institutions/" + id + "/icon");
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(Object(removed).at("hasFavicon"), false);
  // Removing the icon leaves the institution: the list still has the one entry, under the same id.
  json::array list = json::parse(this->srv_->Get("/api/institutions").body).as_array();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("id").as_string(), id);
  Reply gone = this->srv_->Get("/api/institutions/" + id + "/favicon");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(ErrorOf(gone), "this account has no icon");
  EXPECT_EQ(ErrorOf(this->srv_->Delete("/api/institutions/x/icon")), "invalid institution id");
}

}  // namespace
}  // namespace zorv::accounts
