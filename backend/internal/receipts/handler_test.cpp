// The receipt routes over real HTTP against the assembled server, on both
// engines: recording and its repeat, the refusals, pictures attached, served
// and removed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <optional>
#include <string>

#include "cmd/api/testserver.hpp"
#include "db/testing/dbtest.hpp"
#include "internal/platform/values/encoding.hpp"
#include "internal/seed/seed_testing.hpp"

namespace zorv::receipts {
namespace {

namespace json = boost::json;
using api::testing::Reply;
using api::testing::TestConfig;
using api::testing::TestServer;

// Drives the receipt routes with requests as a client sends them and checks the status, body and
// headers of the replies. The fixture seeds a book, starts a server on the engine's test database,
// signs in as the book's user and makes an account through the API. Recording then builds a body
// the server accepts, which the tests bend before Record posts it. Attach is the other way in: it
// adds pictures to a transaction that was not recorded from a receipt. The sample pictures are
// real leading bytes followed by filler, since the type is told from the start of the data.
const std::string kJPEG = std::string("\xFF\xD8\xFF\xE0", 4) + "jpeg body";
// The length is given because the header holds zero bytes, where a plain literal would end: RIFF,
// the size, WEBP and the chunk name take 4 bytes each, 16 in all.
const std::string kWebP = std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16) + "webp body";
const std::string kGIF = "GIF89a gif body";

std::string B64(const std::string& bytes) { return platform::Base64StdEncode(bytes); }

// Holds the seeded book, the running server and one account. Members of the base are reached
// through this-> because the base depends on E.
template <class E>
class ReceiptsAPITest : public dbtest::EngineTest<E> {
 protected:
  void SetUp() override {
    dbtest::EngineTest<E>::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so without this
    // check the seeding would go on with no database behind it.
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    seed_ = std::make_unique<seed::Seed>(this->DB());
    book_ = seed_->NewBook();
    srv_.emplace(TestServer::Start(TestConfig(*this->tdb_)));
    // Signing in comes before the first request because the routes under /api are guarded by the
    // session.
    srv_->SignInAs({book_.UserID, book_.ID});
    Reply acct = srv_->Post("/api/accounts", R"({"name":"Checking","type":"checking"})");
    // A fatal failure in SetUp keeps the test body from running, so no test meets an empty
    // account_.
    ASSERT_EQ(acct.status, 201) << acct.body;
    account_ = std::string(json::parse(acct.body).at("id").as_string());
  }
  void TearDown() override {
    // The server goes before the base takes down the database it was started on. After a skipped
    // SetUp the optional is empty and this does nothing.
    srv_.reset();
    dbtest::EngineTest<E>::TearDown();
  }

  // A purchase of 1000 split 600 to Groceries and 400 to the receipt envelope (Expense).
  json::object Recording(const std::string& clientID) {
    const std::string g = book_.Envelope.String(), x = book_.Expense.String();
    // The soap line names no envelope and so falls to the receipt envelope, which gives the parts
    // 600 and 400. The spaces around the merchant are there to be trimmed.
    json::object o = json::parse(R"({"accountId":")" + account_ + R"(","envelopeId":")" + x +
                                 R"(","merchant":" Corner Shop ","date":"2026-03-04","totalCents":1000,)"
                                 R"("lineItems":[{"description":"apples","priceCents":600,"envelopeId":")" +
                                 g + R"("},{"description":"soap","priceCents":400}],)"
                                 R"("parts":[{"envelopeId":")" + g + R"(","amountCents":600},{"envelopeId":")" + x +
                                 R"(","amountCents":400}],"images":[]})")
                         .as_object();
    o["clientId"] = clientID;
    return o;
  }
  Reply Record(const json::object& o) { return srv_->Post("/api/receipts", json::serialize(o)); }
  static json::object Body(const Reply& r) { return json::parse(r.body).as_object(); }
  static std::string Err(const Reply& r) { return std::string(Body(r).at("error").as_string()); }
  static std::string Code(const Reply& r) {
    auto b = Body(r);
    // An error without a code reads as an empty string, so a test can also expect that none was
    // sent.
    return b.contains("code") ? std::string(b.at("code").as_string()) : "";
  }
  // A transaction of the account made through the API; its id.
  std::string NewTransaction() {
    Reply r = srv_->Post("/api/accounts/" + account_ + "/transactions",
                         R"({"date":"2026-03-05","payee":"Bakery","amountCents":-250})");
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so cannot stand in a
    // function that returns a string.
    EXPECT_EQ(r.status, 201) << r.body;
    return std::string(Body(r).at("id").as_string());
  }
  Reply Attach(const std::string& txn, const std::vector<std::string>& pictures) {
    json::array images;
    // No content type is sent here; the server finds it from the bytes.
    for (const auto& p : pictures) images.push_back(json::object{{"data", B64(p)}});
    return srv_->Post("/api/transactions/" + txn + "/receipt/images", json::serialize(json::object{{"images", images}}));
  }

  std::unique_ptr<seed::Seed> seed_;
  seed::Book book_;
  // Optional so that it can be started late, stopped before the database goes, and replaced by a
  // server with another configuration.
  std::optional<TestServer> srv_;
  std::string account_;
};

ZORV_ENGINE_TEST_SUITE(ReceiptsAPITest);

TYPED_TEST(ReceiptsAPITest, RecordsOnceAndRepeatsWhatWasStored) {
  json::object o = this->Recording(platform::Uuid::New().String());
  o["images"] = json::array{json::object{{"contentType", "image/jpeg"}, {"data", B64(kJPEG)}}};
  Reply first = this->Record(o);
  ASSERT_EQ(first.status, 201) << first.body;
  auto b = this->Body(first);
  const auto& txn = b.at("transaction").as_object();
  EXPECT_EQ(txn.at("status"), "pending");
  EXPECT_EQ(txn.at("sources"), json::array({"receipt"}));
  // The receipt total is positive for money spent, while the transaction carries it as an outflow:
  // 1000 becomes -1000.
  EXPECT_EQ(txn.at("amountCents"), -1000);
  EXPECT_EQ(txn.at("payee"), "Corner Shop");
  EXPECT_EQ(txn.at("receiptId"), b.at("receipt").at("id"));
  EXPECT_EQ(b.at("receipt").at("images").as_array().size(), 1u);
  EXPECT_FALSE(b.at("receipt").as_object().contains("clientId"));

  // The same body with the same client id answers 200 instead of 201 and gives the ids of the
  // first recording, so a phone may resend after a lost reply without making a second transaction.
  Reply again = this->Record(o);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(this->Body(again).at("receipt").at("id"), b.at("receipt").at("id"));
  EXPECT_EQ(this->Body(again).at("transaction").at("id"), txn.at("id"));

  // The picture comes back as it went, private to the browser for a day.
  const std::string rid(b.at("receipt").at("id").as_string());
  Reply pic = this->srv_->Get("/api/receipts/" + rid + "/images/0");
  ASSERT_EQ(pic.status, 200);
  EXPECT_EQ(pic.body, kJPEG);
  EXPECT_EQ(pic.Header("Content-Type"), "image/jpeg");
  EXPECT_EQ(pic.Header("Cache-Control"), "private, max-age=86400");
  EXPECT_EQ(pic.Header("Content-Security-Policy"), "sandbox");
}

TYPED_TEST(ReceiptsAPITest, AMismatchAnswersTheServersSplitWhichThenRecords) {
  json::object o = this->Recording(platform::Uuid::New().String());
  // Puts the whole 1000 on the receipt envelope although the line items give 600 to Groceries, so
  // the server arrives at two parts where one was sent.
  o["parts"] = json::array{json::object{{"envelopeId", this->book_.Expense.String()}, {"amountCents", 1000}}};
  Reply r = this->Record(o);
  ASSERT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(this->Code(r), "parts_mismatch");
  EXPECT_EQ(this->Err(r), "the split parts do not match the line items (server recomputed 2 part(s))");
  // The expected parts go back just as they came, which holds the reply to the same field names as
  // the request. The client id is unchanged too: a 201 shows that the refused attempt stored
  // nothing under it.
  o["parts"] = this->Body(r).at("expectedParts");
  Reply ok = this->Record(o);
  EXPECT_EQ(ok.status, 201) << ok.body;
}

TYPED_TEST(ReceiptsAPITest, RefusesBadRecordings) {
  const json::object img{{"contentType", "image/jpeg"}, {"data", B64(kJPEG)}};
  struct Case {
    const char* name;
    std::function<void(json::object&)> change;
    int status;
    std::string error;
    std::string code;
  };
  // Seven images are one over MaxImages. An empty code in a row means the reply must carry none.
  const std::vector<Case> cases = {
      {"seven images", [&](json::object& o) { o["images"] = json::array(7, img); }, 400,
       "a receipt may carry at most 6 images", "receipt_too_large"},
      {"declared webp",
       [&](json::object& o) {
         // The bytes are a true WebP header, so the refusal is about the declared type: recordings
         // take JPEG and PNG, while attached pictures may also be WebP.
         o["images"] = json::array{json::object{{"contentType", "image/webp"}, {"data", B64(kWebP)}}};
       },
       400, "images[0].contentType must be image/jpeg or image/png", ""},
      {"undeclared key", [](json::object& o) { o["extra"] = 1; }, 400, "invalid request body", ""},
      {"empty tax envelope", [](json::object& o) { o["taxTip"] = json::object{{"mode", "envelope"}, {"envelopeId", ""}}; },
       400, "taxTip.envelopeId must be a UUID", ""},
      {"envelope mode without envelope", [](json::object& o) { o["taxTip"] = json::object{{"mode", "envelope"}}; }, 400,
       "taxTip.envelopeId is required when mode is envelope", ""},
      {"unknown envelope", [](json::object& o) { o["envelopeId"] = platform::Uuid::New().String(); }, 404, "not found",
       ""},
      {"prices past 64 bits",
       [](json::object& o) {
         // INT64_MAX plus 1 does not fit in 64 bits. The sum must be refused, not wrapped, and
         // before the parts are compared, as the parts left in the body would not match either.
         o["lineItems"] = json::array{json::object{{"description", "a"}, {"priceCents", INT64_MAX}},
                                      json::object{{"description", "b"}, {"priceCents", 1}}};
       },
       400, "the line item prices, tax and tip add up to more than an amount can hold", ""},
  };
  for (const Case& c : cases) {
    // A fresh body and client id per case, so a refusal comes from that one change and not from an
    // earlier case.
    json::object o = this->Recording(platform::Uuid::New().String());
    c.change(o);
    Reply r = this->Record(o);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(this->Err(r), c.error) << c.name;
    EXPECT_EQ(this->Code(r), c.code) << c.name;
  }

  // Archiving stands last because the cases above record on this same account and need it active.
  ASSERT_EQ(this->srv_->Post("/api/accounts/" + this->account_ + "/archive", "").status / 100, 2);
  Reply archived = this->Record(this->Recording(platform::Uuid::New().String()));
  EXPECT_EQ(archived.status, 400) << archived.body;
  EXPECT_EQ(this->Code(archived), "account_archived");
}

// The upload limit (25 MB by default) is set small here so the test sends
// little: a body one byte over it.
TYPED_TEST(ReceiptsAPITest, ABodyOverTheUploadLimitIs413) {
  config::Config cfg = TestConfig(*this->tdb_);
  cfg.Hardening.BodyLimitUpload = 256 << 10;
  // Stops the first server before the next starts. With emplace alone, the argument would be
  // evaluated first and two servers would run on one database for a moment.
  this->srv_.reset();
  this->srv_.emplace(TestServer::Start(cfg));
  this->srv_->SignInAs({this->book_.UserID, this->book_.ID});
  json::object o = this->Recording(platform::Uuid::New().String());
  o["merchant"] = "";
  // Measures the body with an empty merchant and pads it from there. Each x adds exactly one byte,
  // as it needs no escape, so the body is 262145 bytes against a limit of 262144.
  const size_t bare = json::serialize(o).size();
  o["merchant"] = std::string((256u << 10) + 1 - bare, 'x');
  Reply r = this->Record(o);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(this->Code(r), "body_too_large");
}

TYPED_TEST(ReceiptsAPITest, AttachesServesAndRemovesPictures) {
  const std::string txn = this->NewTransaction();
  Reply gif = this->Attach(txn, {kGIF});
  EXPECT_EQ(gif.status, 400);
  EXPECT_EQ(this->Code(gif), "receipt_image_type");

  Reply webp = this->Attach(txn, {kWebP});
  ASSERT_EQ(webp.status, 200) << webp.body;
  const std::string rid(this->Body(webp).at("id").as_string());
  EXPECT_EQ(this->Body(webp).at("images").at(0).at("contentType"), "image/webp");
  // The WebP took position 0 and these four take 1 to 4. With five stored, two more would make
  // seven, so the next call is refused.
  ASSERT_EQ(this->Attach(txn, {kJPEG, kJPEG, kJPEG, kJPEG}).status, 200);
  Reply tooMany = this->Attach(txn, {kJPEG, kJPEG});
  EXPECT_EQ(tooMany.status, 400);
  EXPECT_EQ(this->Err(tooMany), "a receipt holds at most 6 pictures");
  EXPECT_EQ(this->Code(tooMany), "receipt_too_large");

  // A sign or a letter is a malformed position and answers 400; a well-formed number with no
  // picture behind it answers 404.
  for (const char* pos : {"-1", "x", "+1"}) {
    Reply bad = this->srv_->Get("/api/receipts/" + rid + "/images/" + pos);
    EXPECT_EQ(bad.status, 400) << pos;
  }
  EXPECT_EQ(this->Err(this->srv_->Get("/api/receipts/" + rid + "/images/-1")), "invalid image position");
  // 4294967296 is 2 to the power 32: cut down to 32 bits it would become 0 and serve the first
  // picture.
  EXPECT_EQ(this->srv_->Get("/api/receipts/" + rid + "/images/4294967296").status, 404);
  EXPECT_EQ(this->srv_->Delete("/api/receipts/" + rid + "/images/9").status, 404);

  // Removing every picture of a bare receipt removes the receipt.
  for (int pos = 0; pos < 4; ++pos) {
    // The remaining pictures keep their positions as others go, so counting up from 0 meets each
    // one and the last is still at 4.
    Reply r = this->srv_->Delete("/api/receipts/" + rid + "/images/" + std::to_string(pos));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(this->Body(r).at("receipt").is_object());
  }
  Reply last = this->srv_->Delete("/api/receipts/" + rid + "/images/4");
  ASSERT_EQ(last.status, 200);
  // The whole text is compared, so the key must be present with null and the line break must
  // follow.
  EXPECT_EQ(last.body, "{\"receipt\":null}\n");
  EXPECT_EQ(this->srv_->Get("/api/transactions/" + txn + "/receipt").status, 404);
}

TYPED_TEST(ReceiptsAPITest, APhoneRecordingKeepsItsReceiptWithoutPictures) {
  json::object o = this->Recording(platform::Uuid::New().String());
  // With no line items the server expects the whole total on the receipt envelope, hence the
  // single part of 1000.
  o["lineItems"] = json::array{};
  o["parts"] = json::array{json::object{{"envelopeId", this->book_.Expense.String()}, {"amountCents", 1000}}};
  o["images"] = json::array{json::object{{"contentType", "image/png"}, {"data", B64("\x89PNG\r\n\x1A\n png")}}};
  Reply r = this->Record(o);
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string rid(this->Body(r).at("receipt").at("id").as_string());
  Reply gone = this->srv_->Delete("/api/receipts/" + rid + "/images/0");
  ASSERT_EQ(gone.status, 200);
  // Unlike a receipt made by attaching pictures, this one holds what the phone read, so it
  // outlives its last picture and lists an empty array.
  EXPECT_EQ(this->Body(gone).at("receipt").at("images"), json::array());
}

TYPED_TEST(ReceiptsAPITest, AStoredTypeThatIsNoPictureGoesOutAsADownload) {
  const std::string txn = this->NewTransaction();
  Reply r = this->Attach(txn, {kJPEG});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string rid(this->Body(r).at("id").as_string());
  // A stored type no upload could give.
  this->seed_->Exec("UPDATE receipt_images SET content_type = 'text/html' WHERE receipt_id = '" + rid + "'");
  // The bytes are still a JPEG, so the reply shows that the stored type decides: one outside the
  // picture types is sent as plain bytes to save, never as a page to open.
  Reply pic = this->srv_->Get("/api/receipts/" + rid + "/images/0");
  ASSERT_EQ(pic.status, 200);
  EXPECT_EQ(pic.Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(pic.Header("Content-Disposition"), "attachment");
  EXPECT_EQ(pic.Header("Content-Security-Policy"), "sandbox");
}

}  // namespace
}  // namespace zorv::receipts
