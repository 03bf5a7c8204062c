// Icons of envelopes and stacks: the eight icon routes over real HTTP on both
// engines, against a web site of the test's own on loopback, and the storage's
// check of the owner's book.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <optional>
#include <string>

#include "cmd/api/app.hpp"
#include "cmd/api/testserver.hpp"
#include "db/core/query.hpp"
#include "db/testing/dbtest.hpp"
#include "internal/accounts/icon_site_testing.hpp"
#include "internal/envelopes/repository.hpp"
#include "internal/platform/values/encoding.hpp"

namespace zorv::envelopes {
namespace {

namespace json = boost::json;
using accounts::testing::IconSite;
using accounts::testing::PNG;
using api::testing::Reply;
using api::testing::TestConfig;
using api::testing::TestServer;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Checks the icon routes of envelopes and stacks: upload, fetch from a web site, serving and
// removal, plus the storage's own check of the book. The fixture signs in two households on one
// server, so requests can be aimed at records of the other book; a plain request speaks for the
// member signed in last. Web fetches go to a site run by the test, once the fetcher is replaced by
// one that accepts loopback. SizeOf gives 0 by 0 for a body whose dimensions cannot be read.
json::object Object(const Reply& r) { return json::parse(r.body).as_object(); }
std::string Text(const json::value& v) { return std::string(v.as_string()); }
std::pair<int, int> SizeOf(const std::string& png) {
  auto d = accounts::codecs::rasterDimensions(png);
  return d ? std::pair{d->width, d->height} : std::pair{0, 0};
}

template <class E>
class EnvelopeIconTest : public dbtest::EngineTest<E> {
 protected:
  void SetUp() override {
    dbtest::EngineTest<E>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    srv_.emplace(TestServer::Start(TestConfig(*this->tdb_)));
    // Two households made as sign-up makes them, each book with its system records.
    theirs_ = srv_->SignIn("bob@example.com");
    // Read while the first household is signed in, because IDOf lists the active book of the
    // current session; after the second SignIn the same names would give the other ids.
    theirIncome_ = IDOf("/api/envelopes", "Income");
    theirStack_ = IDOf("/api/stacks", "Default");
    ours_ = srv_->SignIn("ann@example.com");
    income_ = IDOf("/api/envelopes", "Income");
    stack_ = IDOf("/api/stacks", "Default");
  }
  void TearDown() override {
    // Stopped before the base class gives up the database the server runs on.
    srv_.reset();
    dbtest::EngineTest<E>::TearDown();
  }

  // The record of `list` with that id, as listed.
  json::object Listed(const std::string& list, const std::string& id) {
    const json::value all = json::parse(srv_->Get(list).body);
    for (const auto& v : all.as_array()) {
      if (v.at("id") == id.c_str()) return v.as_object();
    }
    ADD_FAILURE() << id << " not in " << list;
    return {};
  }
  std::string IDOf(const std::string& list, const std::string& name) {
    const json::value all = json::parse(srv_->Get(list).body);
    for (const auto& v : all.as_array()) {
      if (v.at("name") == name.c_str()) return Text(v.at("id"));
    }
    ADD_FAILURE() << name << " not in " << list;
    return {};
  }
  // Swaps the fetcher of the running app. The regular one refuses loopback, so a test that expects
  // a fetch must call this first. Setting it on the accounts service reaches the envelope and
  // stack routes too.
  void ReachTheTestSite() { srv_->App().accountsService->SetFaviconFetcher(accounts::testing::LoopbackFetcher()); }
  Reply SetIcon(const std::string& path, const std::string& url) {
    return srv_->Post(path, json::serialize(json::object{{"url", url}}));
  }
  Reply Upload(const std::string& path, const std::string& bytes) {
    return srv_->Post(path, json::serialize(json::object{{"imageBase64", platform::Base64StdEncode(bytes)}}));
  }
  // Looks in the table itself, because the routes of a deleted envelope cannot show whether its
  // icon row is gone too. Table and column names cannot be bound as parameters, so they are pasted
  // into the text.
  int64_t IconRows(const std::string& table, const std::string& key, const std::string& id) {
    const std::string text =
        "-- name: CountIcons :one\nSELECT COUNT(*) FROM " + table + " WHERE " + key + " = '" + id + "'\n";
    return db::One<int64_t>(this->DB(), this->ctx_, db::Statement(text));
  }

  std::optional<TestServer> srv_;
  TestServer::Member ours_, theirs_;
  std::string income_, stack_, theirIncome_, theirStack_;
  IconSite site_;
};
ZORV_ENGINE_TEST_SUITE(EnvelopeIconTest);

// The same life for an envelope (Income, a system envelope) and a stack (the
// system stack Default): upload, serve, revalidate, remove.
TYPED_TEST(EnvelopeIconTest, UploadServeAndRemoveOnSystemRecords) {
  const std::pair<std::string, std::string> records[] = {{"/api/envelopes", this->income_},
                                                         {"/api/stacks", this->stack_}};
  for (const auto& [list, id] : records) {
    const std::string base = list + "/" + id;
    // Taken before the upload to show that an icon is not an edit: version and updatedAt stay as
    // they were, so a client holding the old version can still save.
    const json::object before = this->Listed(list, id);
    // The longer side is brought down to 128 with the shape kept: 512 x 256 divided by 4 is 128 x
    // 64.
    Reply up = this->Upload(base + "/icon/upload", PNG(512, 256));
    ASSERT_EQ(up.status, 200) << base << " " << up.body;
    json::object rec = Object(up);
    EXPECT_EQ(rec.at("hasFavicon"), true);
    EXPECT_TRUE(rec.contains("faviconFetchedAt"));
    EXPECT_EQ(rec.at("version"), before.at("version"));
    EXPECT_EQ(rec.at("updatedAt"), before.at("updatedAt"));

    Reply icon = this->srv_->Get(base + "/favicon");
    ASSERT_EQ(icon.status, 200) << base;
    EXPECT_EQ(icon.Header("Content-Type"), "image/png");
    EXPECT_EQ(SizeOf(icon.body), std::make_pair(128, 64));
    // An icon may be an SVG, which can carry script; nosniff holds the browser to the stated type,
    // and the sandbox policy applies if the icon is opened as a page.
    EXPECT_EQ(icon.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_THAT(icon.Header("Content-Security-Policy"), HasSubstr("sandbox"));
    Reply same = this->srv_->Get(base + "/favicon", {{"If-None-Match", icon.Header("ETag")}});
    EXPECT_EQ(same.status, 304);
    EXPECT_EQ(same.body, "");

    // Removal is repeatable: the second call finds no icon and still answers 200 with the record.
    for (int i = 0; i < 2; ++i) {
      Reply removed = this->srv_->Delete(base + "/icon");
      EXPECT_EQ(removed.status, 200) << base;
      EXPECT_EQ(Object(removed).at("hasFavicon"), false);
    }
    Reply gone = this->srv_->Get(base + "/favicon");
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(ErrorOf(gone), "no icon has been set");
  }
}

TYPED_TEST(EnvelopeIconTest, FetchesAWebsiteIconForEnvelopesAndStacks) {
  this->ReachTheTestSite();
  // The page names its icon by a relative link, so the fetch takes two steps: the page, then
  // /i.svg resolved against it.
  this->site_.Set("/", {200, "<link rel=icon type=image/svg+xml href=/i.svg>", {}});
  const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\"><circle r=\"1\"/></svg>";
  this->site_.Set("/i.svg", {200, svg, {}});
  Reply made = this->srv_->Post("/api/envelopes", R"({"name":"Travel"})");
  ASSERT_EQ(made.status, 201);
  const std::string travel = Text(Object(made).at("id"));

  for (const std::string& base : {"/api/envelopes/" + travel, "/api/stacks/" + this->stack_}) {
    Reply r = this->SetIcon(base + "/icon", this->site_.URL("/"));
    ASSERT_EQ(r.status, 200) << base << " " << r.body;
    EXPECT_EQ(Object(r).at("hasFavicon"), true);
    Reply icon = this->srv_->Get(base + "/favicon");
    EXPECT_EQ(icon.Header("Content-Type"), "image/svg+xml");
    // The SVG comes back byte for byte; the scaling shown for PNG does not apply to it.
    EXPECT_EQ(icon.body, svg);
  }
  EXPECT_EQ(this->IconRows("envelope_favicons", "envelope_id", travel), 1);
  // Version 1 still fits, because setting the icon did not raise it.
  Reply gone = this->srv_->Delete("/api/envelopes/" + travel + "?version=1");
  ASSERT_EQ(gone.status, 204) << gone.body;
  EXPECT_EQ(this->IconRows("envelope_favicons", "envelope_id", travel), 0) << "the icon goes with its envelope";
}

TYPED_TEST(EnvelopeIconTest, RefusalsOfTheIconRoutes) {
  // Loopback is allowed here on purpose: the empty request log checked below then means that no
  // fetch was tried, not that the guard stopped one.
  this->ReachTheTestSite();
  this->site_.Set("/", {200, PNG(8, 8), {}});
  // Another book's records, one of them with an icon.
  this->srv_->SignInAs(this->theirs_.who);
  ASSERT_EQ(this->Upload("/api/envelopes/" + this->theirIncome_ + "/icon/upload", PNG(4, 4)).status, 200);
  // Back to our own household; otherwise the cases below would act as the owner of these records.
  this->srv_->SignInAs(this->ours_.who);

  const std::string envelope = "/api/envelopes/" + this->income_;
  const std::string stack = "/api/stacks/" + this->stack_;
  const std::string theirEnvelope = "/api/envelopes/" + this->theirIncome_;
  const std::string theirStack = "/api/stacks/" + this->theirStack_;
  // Valid base64 of something that is no image: it passes the decoding and is refused by the check
  // of the format.
  const std::string json64 = R"({"imageBase64":")" + platform::Base64StdEncode("just some text") + R"("})";
  struct Case {
    std::string method, target, body;
    int status;
    std::string error;
  };
  // On a record of the other book, a change answers that the record was not found, while a GET
  // says no icon has been set, whether there is one (the envelope) or not (the stack).
  const Case cases[] = {
      {"POST", theirEnvelope + "/icon", R"({"url":")" + this->site_.URL("/") + R"("})", 404, "envelope not found"},
      {"POST", theirStack + "/icon", R"({"url":")" + this->site_.URL("/") + R"("})", 404, "stack not found"},
      {"POST", theirEnvelope + "/icon/upload", R"({"imageBase64":"aGk="})", 404, "envelope not found"},
      {"DELETE", theirEnvelope + "/icon", "", 404, "envelope not found"},
      {"DELETE", theirStack + "/icon", "", 404, "stack not found"},
      {"GET", theirEnvelope + "/favicon", "", 404, "no icon has been set"},
      {"GET", theirStack + "/favicon", "", 404, "no icon has been set"},
      {"GET", "/api/envelopes/nope/favicon", "", 400, "invalid envelope id"},
      {"POST", "/api/stacks/nope/icon", R"({"url":"x.com"})", 400, "invalid stack id"},
      {"POST", envelope + "/icon", R"({"url":"mailto:ann@example.com"})", 400,
       "website must be an http or https address"},
      {"POST", stack + "/icon", R"({"url":""})", 400, "website must be an http or https address"},
      {"POST", envelope + "/icon", R"({"address":"x.com"})", 400, "invalid request body"},
      {"POST", envelope + "/icon/upload", R"({"imageBase64":""})", 400, "imageBase64 must be a base64-encoded image"},
      {"POST", stack + "/icon/upload", R"({"imageBase64":"not base64"})", 400,
       "imageBase64 must be a base64-encoded image"},
      {"POST", stack + "/icon/upload", json64, 400, "use a PNG, JPEG, GIF or SVG image"},
  };
  for (const auto& c : cases) {
    Reply r = this->srv_->Do(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(ErrorOf(r), c.error) << c.method << " " << c.target;
  }
  EXPECT_THAT(this->site_.Requests(), IsEmpty()) << "nothing is fetched for a record the book lacks";

  // The real guard refuses the loopback site.
  this->srv_->App().accountsService->SetFaviconFetcher(accounts::NewFaviconFetcher());
  // The address has no scheme and still gets as far as the lookup; the refusal comes from where
  // localhost resolves to, as a 422 and not the 400 of a malformed address.
  Reply refused = this->SetIcon(stack + "/icon", "localhost:" + std::to_string(this->site_.Port()));
  EXPECT_EQ(refused.status, 422);
  EXPECT_THAT(ErrorOf(refused), HasSubstr("the site resolves to a private address"));

  this->srv_->SignInAs(this->theirs_.who);
  EXPECT_EQ(this->srv_->Get(theirEnvelope + "/favicon").status, 200) << "their icon is still there";
}

// The icon rows are keyed by their owner alone: storage clears an icon only
// after finding its owner in the book.
TYPED_TEST(EnvelopeIconTest, StorageClearsOnlyARecordOfTheBook) {
  auto repo = NewRepository(this->DB());
  const Uuid theirs = *platform::ParseUUID(this->theirIncome_);
  const Uuid theirStack = *platform::ParseUUID(this->theirStack_);
  // Storage takes the bytes as they come: "e" and "s" are no images and just serve to tell the two
  // icons apart.
  repo->SetFavicon(this->ctx_, this->theirs_.who.BookID, theirs, "image/png", "e");
  repo->SetStackFavicon(this->ctx_, this->theirs_.who.BookID, theirStack, "image/png", "s");
  // Calls the repository directly, without the service, so the refusal must come from storage. The
  // lambda delays the call until the matcher runs it and can catch the exception.
  EXPECT_THAT([&] { repo->ClearFavicon(this->ctx_, this->ours_.who.BookID, theirs); }, dbtest::ThrowsCode(ErrNotFound));
  EXPECT_THAT([&] { repo->ClearStackFavicon(this->ctx_, this->ours_.who.BookID, theirStack); },
              dbtest::ThrowsCode(ErrStackNotFound));
  EXPECT_THAT([&] { repo->SetFavicon(this->ctx_, this->ours_.who.BookID, theirs, "image/png", "x"); },
              dbtest::ThrowsCode(ErrNotFound));
  // Reading differs from changing: the foreign stack gives ErrNoIcon, although it does have an
  // icon in its own book.
  EXPECT_THAT([&] { repo->GetStackFavicon(this->ctx_, this->ours_.who.BookID, theirStack); },
              dbtest::ThrowsCode(ErrNoIcon));
  // The refused set carried "x"; finding "e" shows that the icon was neither overwritten nor
  // cleared.
  EXPECT_EQ(repo->GetFavicon(this->ctx_, this->theirs_.who.BookID, theirs).Data, "e");
  EXPECT_EQ(repo->GetStackFavicon(this->ctx_, this->theirs_.who.BookID, theirStack).Data, "s");
}

}  // namespace
}  // namespace zorv::envelopes
