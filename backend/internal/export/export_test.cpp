// GET /api/settings/export over real HTTP, on both engines.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/crc.hpp>
#include <boost/json.hpp>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "cmd/api/app.hpp"
#include "cmd/api/run.hpp"
#include "cmd/api/testserver.hpp"
#include "db/testing/dbtest.hpp"
#include "internal/export/normalised_testing.hpp"
#include "internal/platform/core/pause.hpp"
#include "internal/platform/core/wait_testing.hpp"
#include "internal/platform/http/httpserver.hpp"
#include "internal/platform/values/encoding.hpp"
#include "internal/platform/values/json_scan.hpp"
#include "internal/receipts/receipts.hpp"
#include "internal/seed/seed_testing.hpp"

namespace zorv::export_ {
namespace {

namespace json = boost::json;
using api::testing::Reply;
using api::testing::TestConfig;
using api::testing::TestServer;
using seed::Quoted;
using export_::testing::Normalised;

// Takes backups of a seeded book through a running server and restores them, checking that what
// went out comes back the same and that a bad file is refused in exact words and adds nothing. The
// fixture, the server and the seed share one database, so a test can change rows behind the server
// or restart it with other settings. A document comes from the export route or from JSON written
// in the test, goes through Import, and is checked by reading the API or counting rows. A
// completed import moves the session to the new book, so later requests see the restored one.
template <class E>
class ExportAPITest : public dbtest::EngineTest<E> {
 protected:
  // The base's SetUp can skip or fail without stopping this one, since a skip or a failed ASSERT
  // returns only from the function it is in; hence the check before the database is used. The book
  // must exist before the sign-in, which names its user and its id.
  void SetUp() override {
    dbtest::EngineTest<E>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    seed_ = std::make_unique<seed::Seed>(this->DB());
    book_ = seed_->NewBook();
    srv_.emplace(TestServer::Start(TestConfig(*this->tdb_)));
    srv_->SignInAs({book_.UserID, book_.ID});
  }
  // The server goes first, while the database it was started on is still there; the base's
  // TearDown comes after it. When SetUp returned early srv_ is empty and the reset does nothing.
  void TearDown() override {
    srv_.reset();
    dbtest::EngineTest<E>::TearDown();
  }
  // Imports `doc` as a new book and waits for the job to end; its last state.
  json::object Import(const std::string& doc) {
    // The document is pasted into the request as text, so it must be JSON itself and not a quoted
    // string. A damaged document can be passed too, as long as its JSON is well formed: the route
    // then answers 202 and the failure shows in the job's state.
    Reply r = srv_->Post("/api/books/import", "{\"data\":" + doc + "}");
    // EXPECT and not ASSERT, because the method returns a value and gtest's ASSERT macros work
    // only in functions returning void. If the import was refused, the next line throws for want
    // of a jobId and so ends the test.
    EXPECT_EQ(r.status, 202) << r.body;
    const std::string job(json::parse(r.body).at("jobId").as_string());
    json::object state;
    // Each poll overwrites the state, so what is returned is the answer that ended the wait. If
    // the wait runs out, the state still says "running" and the caller's check of the status fails
    // as well.
    EXPECT_TRUE(platform::testing::WaitUntil([&] {
      state = json::parse(srv_->Get("/api/jobs/" + job).body).as_object();
      return state.at("status") != "running";
    }));
    return state;
  }
  // Counts the books through the API. Tests take the number before an import and compare it after
  // a failure, to show that no half-made book remains.
  size_t Books() { return json::parse(srv_->Get("/api/books").body).as_array().size(); }

  // Not part of SetUp, because the first test needs the user as the seed makes them, without the
  // right to export.
  void MakeAdmin() { seed_->MakeAdmin(book_); }

  std::unique_ptr<seed::Seed> seed_;
  seed::Book book_;
  // Optional so that a test can stop the server and start another on the same database, as the
  // tests of body limits and of bodies in memory do. The new object needs its own SignInAs before
  // further requests.
  std::optional<TestServer> srv_;
};

// Has to stand before the first TYPED_TEST, which needs the suite declared. The fixture is a
// template, so the tests below reach its members through this->.
ZORV_ENGINE_TEST_SUITE(ExportAPITest);

// The session is valid here and only the role is lacking, so the answer is 403 in JSON and not a
// request to sign in. The body is compared to its last byte, newline included.
TYPED_TEST(ExportAPITest, OnlyAnAdministratorExports) {
  Reply r = this->srv_->Get("/api/settings/export");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "{\"error\":\"this action requires an administrator\"}\n");
}

TYPED_TEST(ExportAPITest, ABookWithOnlyItsSystemRecords) {
  this->MakeAdmin();
  // The fixture's book has one envelope of the member's besides the system ones.
  this->seed_->Exec("DELETE FROM envelopes WHERE id = " + Quoted(this->book_.Envelope));
  Reply r = this->srv_->Get("/api/settings/export");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  const json::object doc = json::parse(r.body).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : doc) keys.emplace_back(kv.key());
  // Boost.JSON keeps an object's members in the order they were parsed, so this checks the order
  // of the keys as well as their names. It also shows which lists are left out when they are
  // empty: "receipts", which another test finds in a book that has one, is not among them.
  EXPECT_EQ(keys, (std::vector<std::string>{"app", "type", "exportedAt", "name", "settings", "accounts", "transactions",
                                            "stacks", "envelopes", "envelopeAllocations", "envelopeTransfers",
                                            "reconciliations", "csvImportProfiles", "pdfImportProfiles"}));
  EXPECT_EQ(doc.at("app"), "Zorvane");
  EXPECT_EQ(doc.at("type"), "full-export");
  EXPECT_EQ(doc.at("name"), "Main");
  // The time differs on each run, so only its ending is checked: the Z that marks it as UTC.
  EXPECT_TRUE(std::string(doc.at("exportedAt").as_string()).ends_with("Z"));
  EXPECT_EQ(doc.at("settings"), (json::object{{"autoReconcileImports", true}}));
  // An empty list of reconciliations is written as null, while the six lists in the loop below are
  // written as []. A reader of the document has to accept both forms.
  EXPECT_TRUE(doc.at("reconciliations").is_null());
  for (const char* k : {"accounts", "transactions", "envelopeAllocations", "envelopeTransfers", "csvImportProfiles",
                        "pdfImportProfiles"}) {
    EXPECT_EQ(doc.at(k), json::array()) << k;
  }
  ASSERT_EQ(doc.at("stacks").as_array().size(), 1u);
  EXPECT_EQ(doc.at("stacks").at(0).at("systemKind"), "default");
  std::vector<std::string> kinds;
  // Reading systemKind with at() throws when an envelope has none, so this loop also proves that
  // the member's own envelope is gone. The kinds are sorted afterwards because the test does not
  // depend on the order of the two.
  for (const auto& e : doc.at("envelopes").as_array()) kinds.emplace_back(e.at("systemKind").as_string());
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<std::string>{"expense", "income"}));
  // The document ends in one newline after its last brace. The test of cut backups counts on this
  // when it works out where to cut.
  EXPECT_EQ(r.body.back(), '\n');
}

TYPED_TEST(ExportAPITest, CarriesReceiptsWithTheirPictures) {
  this->MakeAdmin();
  Reply acct = this->srv_->Post("/api/accounts", R"({"name":"Checking","type":"checking"})");
  ASSERT_EQ(acct.status, 201) << acct.body;
  const std::string account(json::parse(acct.body).at("id").as_string());
  const std::string x = this->book_.Expense.String();
  // Nine bytes: the four that open a JPEG and the five characters of " five". The length is given
  // by hand and has to follow the literal if that changes. Nothing after the opening is a picture,
  // and the receipt route still takes it.
  const std::string picture("\xFF\xD8\xFF\xE0 five", 9);
  const std::string clientID = platform::Uuid::New().String();
  Reply rec = this->srv_->Post(
      "/api/receipts", R"({"clientId":")" + clientID + R"(","accountId":")" + account + R"(","envelopeId":")" + x +
                           R"(","merchant":"Shop","date":"2026-03-04","totalCents":700,"taxCents":50,)"
                           R"("currencySymbol":"€","parts":[{"envelopeId":")" + x +
                           R"(","amountCents":700}],"images":[{"contentType":"image/jpeg","data":")" +
                           platform::Base64StdEncode(picture) + R"("}]})");
  ASSERT_EQ(rec.status, 201) << rec.body;
  Reply r = this->srv_->Get("/api/settings/export");
  ASSERT_EQ(r.status, 200) << r.body;
  const json::value doc = json::parse(r.body);
  const json::object& receipt = doc.at("receipts").at(0).as_object();
  EXPECT_EQ(receipt.at("transactionId"), json::parse(rec.body).at("transaction").at("id"));
  EXPECT_EQ(receipt.at("clientId"), clientID.c_str());
  EXPECT_EQ(receipt.at("taxCents"), 50);
  // The request gave a tax but no subtotal. A value that was not given is left out of the
  // document, not written as 0 or null, while the line items that were not given come out as an
  // empty list.
  EXPECT_FALSE(receipt.contains("subtotalCents"));
  EXPECT_EQ(receipt.at("currencySymbol"), "€");
  EXPECT_EQ(receipt.at("lineItems"), json::array());
  EXPECT_EQ(receipt.at("images"),
            (json::array{json::object{{"position", 0}, {"contentType", "image/jpeg"},
                                      {"data", platform::Base64StdEncode(picture)}}}));
  EXPECT_EQ(doc.at("transactions").at(0).at("sources"), json::array({"receipt"}));

  // The pictures are read once the records' snapshot has ended: one deleted
  // in between fails that backup in words, and the next one is whole.
  Reply deleted;
  {
    // The callback runs when the export reaches the point of this name, which must match the name
    // used there. The pause lives only for this block, so the export after it runs without the
    // deletion.
    platform::PauseAt pause("export: records read", [&] {
      seed::Exec(this->DB(), "DELETE FROM receipt_images WHERE book_id = " + Quoted(this->book_.ID));
    });
    deleted = this->srv_->Get("/api/settings/export");
  }
  // A status is sent ahead of the body, so a 409 here means the loss was noticed before the answer
  // had begun. A client gets an error it can read and not a 200 with a document that breaks off.
  EXPECT_EQ(deleted.status, 409) << deleted.body.substr(0, 300);
  EXPECT_NE(deleted.body.find("download it again"), std::string::npos) << deleted.body.substr(0, 300);
  r = this->srv_->Get("/api/settings/export");
  ASSERT_EQ(r.status, 200) << r.body;
  // The second export starts after the deletion, so its records and its pictures agree: the
  // receipt is still there, with an empty list of images.
  EXPECT_EQ(json::parse(r.body).at("receipts").at(0).at("images"), json::array());
}

TYPED_TEST(ExportAPITest, ARestoredBookExportsTheSame) {
  this->MakeAdmin();
  Reply acct = this->srv_->Post("/api/accounts", R"({"name":"Checking","type":"checking","statementDay":5})");
  ASSERT_EQ(acct.status, 201) << acct.body;
  const std::string account(json::parse(acct.body).at("id").as_string());
  const std::string g = this->book_.Envelope.String(), x = this->book_.Expense.String();
  // Two line items and two parts with different envelopes, 600 + 400 = 1000 cents, so that an
  // envelope put on the wrong row would show in the comparison. The second item has no envelope
  // and an "uncertain" confidence, which covers the optional keys.
  Reply rec = this->srv_->Post(
      "/api/receipts", R"({"clientId":")" + platform::Uuid::New().String() + R"(","accountId":")" + account +
                           R"(","envelopeId":")" + x +
                           R"(","merchant":"Shop","date":"2026-03-04","totalCents":1000,"lineItems":[{"description":"a","priceCents":600,"envelopeId":")" +
                           g + R"("},{"description":"b","priceCents":400,"confidence":"uncertain"}],"parts":[{"envelopeId":")" +
                           g + R"(","amountCents":600},{"envelopeId":")" + x +
                           R"(","amountCents":400}],"images":[{"contentType":"image/png","data":")" +
                           platform::Base64StdEncode("\x89PNG\r\n\x1A\n tiny") + R"("}]})");
  ASSERT_EQ(rec.status, 201) << rec.body;
  // A bank identity of the receipt's transaction, as a sync records it.
  this->seed_->BankID(this->book_.ID,
                      *platform::Uuid::Parse(json::parse(rec.body).at("transaction").at("id").as_string()), "acc-1",
                      "tx-1");
  ASSERT_EQ(this->srv_->Post("/api/accounts/" + account + "/transactions",
                             R"({"date":"2026-03-01","payee":"Salary","amountCents":5000})")
                .status,
            201);
  // Any status from 200 to 299 passes, as whole division by 100 gives 2 for each of them; 201 /
  // 100 is 2 and 404 / 100 is 4.
  ASSERT_EQ(this->srv_->Post("/api/assignment-rules", R"({"pattern":"Shop","envelopeId":")" + g + R"("})").status / 100,
            2);
  const std::string first = this->srv_->Get("/api/settings/export").body;
  // Written a piece at a time as it is read, the text is the document's
  // record as its codec writes it whole, byte for byte (a picture is read
  // back as its base64 text, which the restore decodes itself).
  Export record = platform::json::Decode<Export>(first);
  // Turns the base64 text into the picture's bytes in place. The encoder writes bytes as base64,
  // so without this step the picture would be encoded a second time and the texts would differ.
  receipts::DecodePictures(record.receipts);
  // The codec writes the value alone; the newline at the end belongs to the route, so it is added
  // here before the two are compared.
  EXPECT_EQ(platform::json::Encode(record) + "\n", first);

  const json::object job = this->Import(first);
  EXPECT_EQ(job.at("status"), "completed") << json::serialize(job);
  // The progress has to end exactly at its total, so a record that the restore forgot to count
  // would show here even though the job says "completed".
  EXPECT_EQ(job.at("processed"), job.at("total"));
  Reply again = this->srv_->Get("/api/settings/export");
  ASSERT_EQ(again.status, 200);
  ASSERT_EQ(json::parse(again.body).at("simplefinIdentities").as_array().size(), 1u) << again.body;
  // A restored book gets a name of its own, so different names prove that the second export is of
  // the new book and not of the first one again. The comparison below can then hold only because
  // Normalised levels what a restore has to change.
  EXPECT_NE(json::parse(again.body).at("name"), json::parse(first).at("name"));
  EXPECT_EQ(Normalised(json::parse(again.body)), Normalised(json::parse(first)));
}

// A backup waits on disk while it is restored: one larger than every limit
// of the server's other requests and than its memory for bodies (both made
// small here) comes back whole.
TYPED_TEST(ExportAPITest, ABackupLargerThanEveryOtherRequestRestoresWhole) {
  this->MakeAdmin();
  Reply acct = this->srv_->Post("/api/accounts", R"({"name":"Checking","type":"checking"})");
  ASSERT_EQ(acct.status, 201) << acct.body;
  const std::string account(json::parse(acct.body).at("id").as_string());
  // 1,200,000 bytes become 1,600,000 characters of base64, so this one picture takes the backup
  // above the 1,048,576 bytes that the test needs.
  std::string picture(1'200'000, '\0');
  // The bytes run through the values 0 to 250 in a scattered order, so a piece lost or swapped
  // while the body is written and read in parts is likely to change the picture. For i = 1 the
  // value is 7919 % 251 = 138. The first eight bytes are then replaced by the PNG signature, which
  // keeps the length.
  for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<char>((i * 7919) % 251);
  picture.replace(0, 8, "\x89PNG\r\n\x1A\n");
  Reply rec = this->srv_->Post(
      "/api/receipts",
      R"({"clientId":")" + platform::Uuid::New().String() + R"(","accountId":")" + account + R"(","envelopeId":")" +
          this->book_.Expense.String() +
          R"(","merchant":"Shop","date":"2026-03-04","totalCents":1000,"lineItems":[],"parts":[{"envelopeId":")" +
          this->book_.Expense.String() + R"(","amountCents":1000}],"images":[{"contentType":"image/png","data":")" +
          platform::Base64StdEncode(picture) + R"("}]})");
  ASSERT_EQ(rec.status, 201) << rec.body.substr(0, 300);
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(
        this->srv_
            ->Post("/api/accounts/" + account + "/transactions",
                   fmt::format(R"({{"date":"2026-02-{:02}","payee":"Shop {}","amountCents":-{}}})", 1 + i, i, 100 + i))
            .status,
        201);
  }
  const std::string first = this->srv_->Get("/api/settings/export").body;
  // Guards the point of the test. The largest limit set below is 1 << 20 bytes, so a smaller
  // backup would pass under it and the rest would prove nothing.
  ASSERT_GT(first.size(), 1u << 20);

  config::Config cfg = TestConfig(*this->tdb_);
  // The three limits are 65,536, 262,144 and 1,048,576 bytes, each below the backup's size. The
  // import can therefore succeed only if its route is not bound by them.
  cfg.Hardening.BodyLimitAPI = 64 << 10;
  cfg.Hardening.BodyLimitIcon = 256 << 10;
  cfg.Hardening.BodyLimitUpload = 1 << 20;
  // Nor is it held in memory: the server's room for bodies there is smaller than the backup.
  api::RunOptions opts;
  opts.http_options = [](platform::HTTPServerOptions& o) { o.body_memory_budget = 512 << 10; };
  // The first server is stopped before the second starts on the same database, so the two never
  // run side by side. The book and its receipt stay in the database; only the settings change.
  this->srv_.reset();
  this->srv_.emplace(TestServer::Start(cfg, opts));
  this->srv_->SignInAs({this->book_.UserID, this->book_.ID});
  const json::object job = this->Import(first);
  ASSERT_EQ(job.at("status"), "completed") << json::serialize(job);
  const Reply again = this->srv_->Get("/api/settings/export");
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(Normalised(json::parse(again.body)), Normalised(json::parse(first)));
  const json::value receipts = json::parse(again.body).at("receipts");
  ASSERT_EQ(receipts.as_array().size(), 1u);
  // The picture is also compared by itself with the bytes made above, so the test does not rest on
  // two exports that might share the same mistake.
  EXPECT_EQ(receipts.at(0).at("images").at(0).at("data").as_string(), platform::Base64StdEncode(picture));
}

// A gzip member holding `text` in stored (not compressed) blocks.
std::string Gzipped(std::string_view text) {
  // The gzip header: two magic bytes, method 8 for deflate, six zero bytes for no flags, no time
  // and no extra flags, and 255 for an unknown system. The length of 10 must be given, since a
  // plain literal would end at the first zero byte.
  std::string out("\x1F\x8B\x08\0\0\0\0\0\0\xFF", 10);
  for (size_t at = 0;;) {
    // The length field of a stored block has 16 bits, so a longer text is split. 70,000 bytes
    // become a block of 65,535 that is not the last and one of 4,465 that is. An empty text still
    // gives one last block of length 0, which the format needs; hence the test for the end stands
    // after the write.
    const size_t n = std::min<size_t>(text.size() - at, 65535);
    const bool last = at + n == text.size();
    // The low bit marks the last block and the next two bits are 00 for "stored". A stored block
    // begins and ends on a whole byte, so this header can be written as one byte.
    out += static_cast<char>(last ? 1 : 0);
    // The length and then its complement, low byte first, as deflate asks for. For n = 5 the four
    // bytes are 05 00 FA FF.
    for (uint16_t v : {static_cast<uint16_t>(n), static_cast<uint16_t>(~n)}) {
      out += static_cast<char>(v & 0xFF);
      out += static_cast<char>(v >> 8);
    }
    out.append(text.substr(at, n));
    at += n;
    if (last) break;
  }
  boost::crc_32_type crc;
  crc.process_bytes(text.data(), text.size());
  // The trailer: the CRC-32 of the plain text and its length modulo 2^32, both low byte first,
  // unlike the big-endian numbers of PNG and JPEG. A reader checks the unpacked text against them.
  for (uint32_t v : {static_cast<uint32_t>(crc.checksum()), static_cast<uint32_t>(text.size())}) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  return out;
}

// A backup cut short, at any point of the document, is refused with words
// that say so, whether the body ends with the cut or a client closed the
// request after it; a body that is something else keeps its answer; the book
// list and the records stay as they were. The body waits in a file (as
// every import's does) and, with a server that keeps bodies in memory, there.
TYPED_TEST(ExportAPITest, ACutBackupIsSaidToBeIncompleteAndAddsNothing) {
  this->MakeAdmin();
  Reply acct = this->srv_->Post("/api/accounts", R"({"name":"Checking","type":"checking"})");
  ASSERT_EQ(acct.status, 201) << acct.body;
  const std::string account(json::parse(acct.body).at("id").as_string());
  // 6,000 bytes become 8,000 characters of base64, which leaves room for the cut that falls 4,000
  // bytes after the start of the "data" key.
  std::string picture(6000, '\0');
  for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<char>((i * 31) % 251);
  picture.replace(0, 8, "\x89PNG\r\n\x1A\n");
  const std::string x = this->book_.Expense.String();
  Reply rec = this->srv_->Post(
      "/api/receipts", R"({"clientId":")" + platform::Uuid::New().String() + R"(","accountId":")" + account +
                           R"(","envelopeId":")" + x + R"(","merchant":"Shop","date":"2026-03-04","totalCents":700,)"
                           R"("parts":[{"envelopeId":")" + x +
                           R"(","amountCents":700}],"images":[{"contentType":"image/png","data":")" +
                           platform::Base64StdEncode(picture) + R"("}]})");
  ASSERT_EQ(rec.status, 201) << rec.body.substr(0, 300);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(this->srv_
                  ->Post("/api/accounts/" + account + "/transactions",
                         fmt::format(R"({{"date":"2026-02-0{}","payee":"Café & {}","amountCents":-12345}})", 1 + i, i))
                  .status,
              201);
  }
  const std::string doc = this->srv_->Get("/api/settings/export").body;
  ASSERT_EQ(doc.substr(doc.size() - 2), "}\n");
  // Gives the length of the text up to `past` bytes into the first place where `what` stands. When
  // the text is not found the check fails and the length is 0, which tryAll then refuses to use,
  // so an outdated search text cannot pass as a cut.
  const auto at = [&](std::string_view what, size_t past) {
    const size_t i = doc.find(what);
    EXPECT_NE(i, std::string::npos) << what;
    return i == std::string::npos ? 0 : i + past;
  };
  const struct {
    const char* where;
    size_t length;
  } cuts[] = {
      {"just past its app", at(R"("app":"Zorvane")", 15)},
      {"inside the book's name", at(R"("name":"Main")", 10)},
      {"inside a payee, within a character", at("Café", 4)},
      {"inside an amount", at("-12345", 3)},
      {"between two rows", at("},{\"id\"", 2)},
      {"inside a picture's base64", at(R"("data":")", 4000)},
      {"inside a key", at(R"("transactions")", 6)},
      {"after a backslash", at(R"(\u0026)", 1)},
      {"inside an escape", at(R"(\u0026)", 4)},
      {"without its last brace", doc.size() - 2},
  };
  const std::string incomplete =
      "{\"error\":\"This backup is incomplete: the file ends before the book does, as when a download stops part way. "
      "Download the backup again and upload the whole file.\"}\n";
  const std::string invalid = "{\"error\":\"invalid request body\"}\n";
  // Drops the newline but keeps the last brace, so the document itself is whole and a second,
  // unfinished object follows it in the request. The answer must depend on the document under
  // "data" and not on a later object that looks like a backup.
  const std::string later = doc.substr(0, doc.size() - 1) + R"(,"more":{"app":"Zorvane","name":"a)";
  // Bodies that break off or do not parse but must keep the general answer. In "a cut document
  // gone wrong" the text stops after the comma between two rows and then has "]}": a bracket where
  // a value is due is an error in the text, not an early end, so the advice to download again
  // would mislead.
  const struct {
    std::string what, body, want;
    api::testing::Headers headers;
  } others[] = {
      {"the document cut, sent without the request around it", doc.substr(0, doc.size() / 2), invalid, {}},
      {"a document of another kind, cut", R"({"data":{"app":"Other","name":"a)", invalid, {}},
      {"an object without an app, cut", R"({"data":{"name":"a]"})", invalid, {}},
      {"a cut document gone wrong", "{\"data\":" + doc.substr(0, cuts[4].length) + "]}", invalid, {}},
      {"a whole document with more after it in the request, cut", "{\"data\":" + later, invalid, {}},
      {"a whole backup, gzipped", Gzipped("{\"data\":" + doc + "}"), invalid, {{"Content-Encoding", "gzip"}}},
      {"a cut backup, gzipped", Gzipped("{\"data\":" + doc.substr(0, doc.size() / 2)), invalid,
       {{"Content-Encoding", "gzip"}}},
      {"a cut backup in a form's part",
       "--b\r\nContent-Disposition: form-data; name=\"data\"\r\n\r\n" + doc.substr(0, doc.size() / 2), invalid, {}},
  };
  // Six counts in a fixed order, compared as one vector, so a row added to one table by a refused
  // import is seen. The number of books comes first, and the end of the test reads it as
  // before[0].
  const auto records = [&] {
    return std::vector<int64_t>{
        static_cast<int64_t>(this->Books()), this->seed_->Count("SELECT count(*) FROM accounts"),
        this->seed_->Count("SELECT count(*) FROM transactions"), this->seed_->Count("SELECT count(*) FROM receipts"),
        this->seed_->Count("SELECT count(*) FROM receipt_images"), this->seed_->Count("SELECT count(*) FROM envelopes")};
  };
  const std::vector<int64_t> before = records();
  const auto tryAll = [&](std::string_view server) {
    for (const auto& c : cuts) {
      ASSERT_GT(c.length, 0u) << c.where;
      const std::string cut = doc.substr(0, c.length);
      // The same cut as the end of the body, closed by a brace, and closed with spaces and
      // newlines around it. For the cut without its last brace the added one closes the document
      // and leaves the request open instead; that too has to be called incomplete.
      for (const std::string& body : {"{\"data\":" + cut, "{\"data\":" + cut + "}", "{\"data\": " + cut + "\n}\n"}) {
        const Reply r = this->srv_->Post("/api/books/import", body);
        EXPECT_EQ(r.status, 400) << server << ", " << c.where << ": ..." << body.substr(body.size() - 40);
        EXPECT_EQ(r.body, incomplete) << server << ", " << c.where << ": ..." << body.substr(body.size() - 40);
      }
    }
    for (const auto& o : others) {
      const Reply r = this->srv_->Post("/api/books/import", o.body, o.headers);
      EXPECT_EQ(r.status, 400) << server << ", " << o.what;
      EXPECT_EQ(r.body, o.want) << server << ", " << o.what;
    }
    EXPECT_EQ(records(), before) << server;
  };
  tryAll("the body in a file");

  api::RunOptions opts;
  // Without a function that sends bodies to a file, the server keeps them in memory. The same
  // requests are then made again, since the end of the text is found by reading another kind of
  // source.
  opts.http_options = [](platform::HTTPServerOptions& o) { o.body_to_file = nullptr; };
  this->srv_.reset();
  this->srv_.emplace(TestServer::Start(TestConfig(*this->tdb_), opts));
  this->srv_->SignInAs({this->book_.UserID, this->book_.ID});
  tryAll("the body in memory");
  // The whole document restores.
  const json::object job = this->Import(doc);
  EXPECT_EQ(job.at("status"), "completed") << json::serialize(job);
  // Only the whole document added a book. All the refused requests to both servers came before, so
  // a single one that had left a book would make the count too high.
  EXPECT_EQ(this->Books(), before[0] + 1);
}

// A restored book is told apart by its name from every book of the
// household, an empty one (as set-up makes) too, and from one restored
// before it.
TYPED_TEST(ExportAPITest, ARestoredBookIsNamedApartFromEveryBook) {
  this->MakeAdmin();
  ASSERT_EQ(this->srv_->Post("/api/books", R"({"name":"Spare"})").status, 200);
  // Has an account and nothing else, which also shows that a document may leave out its other
  // lists. The account matters little here; the name does, as it equals that of the empty book
  // made above.
  const std::string doc = R"({"app":"Zorvane","type":"full-export","name":"Spare",
    "accounts":[{"id":"00000000-0000-4000-8000-0000000000a1","name":"Cash","type":"cash"}]})";
  for (int i = 0; i < 2; ++i) {
    const json::object job = this->Import(doc);
    ASSERT_EQ(job.at("status"), "completed") << json::serialize(job);
  }
  std::vector<std::string> names;
  const json::value books = json::parse(this->srv_->Get("/api/books").body);
  for (const auto& b : books.as_array()) {
    names.emplace_back(b.at("name").as_string());
  }
  ASSERT_EQ(names.size(), 4u);
  // The first entry is the fixture's own book and is skipped. The document's name is already taken
  // by the empty book, so the first restore becomes "Spare Copy 1"; the second finds that taken
  // too and becomes "Spare Copy 2".
  EXPECT_EQ(std::vector<std::string>(names.begin() + 1, names.end()),
            (std::vector<std::string>{"Spare", "Spare Copy 1", "Spare Copy 2"}));
}

TYPED_TEST(ExportAPITest, EnvelopeTransfersRestoreWhateverTheBalanceOnTheWay) {
  this->MakeAdmin();
  // X gets 50; day 1 X gives Y 50; day 2 X gets 100 from Income; day 3 X spends 100.
  const std::string doc = R"({"app":"Zorvane","type":"full-export","name":"XY",
    "accounts":[{"id":"00000000-0000-4000-8000-0000000000a1","name":"Cash","type":"cash"}],
    "transactions":[
      {"id":"00000000-0000-4000-8000-0000000000b1","accountId":"00000000-0000-4000-8000-0000000000a1","date":"2026-01-03",
       "payee":"Spend","amountCents":-100,"status":"pending","sources":["manual"],
       "envelopeAllocations":[{"id":"00000000-0000-4000-8000-0000000000c1","envelopeId":"00000000-0000-4000-8000-0000000000e1","amountCents":-100}]},
      {"id":"00000000-0000-4000-8000-0000000000b2","accountId":"00000000-0000-4000-8000-0000000000a1","date":"2026-01-01",
       "payee":"Pay","amountCents":150,"status":"pending","sources":["manual"],
       "envelopeAllocations":[{"id":"00000000-0000-4000-8000-0000000000c2","envelopeId":"00000000-0000-4000-8000-0000000000e0","amountCents":150}]}],
    "stacks":[],
    "envelopes":[{"id":"00000000-0000-4000-8000-0000000000e0","name":"Income","systemKind":"income"},
                 {"id":"00000000-0000-4000-8000-0000000000e1","name":"X"},
                 {"id":"00000000-0000-4000-8000-0000000000e2","name":"Y"}],
    "envelopeAllocations":[{"id":"00000000-0000-4000-8000-0000000000d1","envelopeId":"00000000-0000-4000-8000-0000000000e1","amountCents":50,"effectiveDate":"2026-01-01"}],
    "envelopeTransfers":[
      {"id":"00000000-0000-4000-8000-0000000000f1","fromEnvelopeId":"00000000-0000-4000-8000-0000000000e1","toEnvelopeId":"00000000-0000-4000-8000-0000000000e2","amountCents":50,"date":"2026-01-01"},
      {"id":"00000000-0000-4000-8000-0000000000f2","fromEnvelopeId":"00000000-0000-4000-8000-0000000000e0","toEnvelopeId":"00000000-0000-4000-8000-0000000000e1","amountCents":100,"date":"2026-01-02"}],
    "reconciliations":null,"csvImportProfiles":[],"pdfImportProfiles":[]})";
  const json::object job = this->Import(doc);
  ASSERT_EQ(job.at("status"), "completed") << json::serialize(job);
  // X ends at 50 - 50 + 100 - 100 = 0 and Y at 50. The document lists the spending first and the
  // funding after the transactions, so a restore that checked X's balance while adding rows in
  // that order would find it below zero and refuse a sound book.
  std::map<std::string, int64_t> balance;
  const json::value envelopes = json::parse(this->srv_->Get("/api/envelopes").body);
  for (const auto& e : envelopes.as_array()) {
    balance[std::string(e.at("name").as_string())] = e.at("balanceCents").as_int64();
  }
  EXPECT_EQ(balance["X"], 0);
  EXPECT_EQ(balance["Y"], 50);
}

// The long lists are read element by element; a failure names its place as
// a reading of the whole document does.
TYPED_TEST(ExportAPITest, AnUndeclaredKeyFailsTheImportAndLeavesNoBook) {
  this->MakeAdmin();
  // The third case writes "Transactions" with a capital and is still read as that list, and the
  // error gives the declared name. Its first row is good, so the place must carry the index 1.
  // There the expected text stops after the colon, which is why the message is compared by its
  // beginning.
  const struct {
    std::string lists, place;
  } cases[] = {
      {R"("transactions":[{"id":"00000000-0000-4000-8000-0000000000b1","colour":"red"}])",
       R"(field "transactions[0]": unknown field "colour")"},
      {R"("transactions":[],"receipts":[{"transactionId":"00000000-0000-4000-8000-0000000000b1","merchant":"Shop",
          "images":[{"position":0,"contentType":"image/png","data":""},{"position":1,"colour":"red"}]}])",
       R"(field "receipts[0].images[1]": unknown field "colour")"},
      {R"("Transactions":[{"id":"00000000-0000-4000-8000-0000000000b1"},{"amountCents":"ten"}])",
       R"(field "transactions[1].amountCents": )"},
  };
  for (const auto& c : cases) {
    const std::string doc =
        R"({"app":"Zorvane","type":"full-export","name":"Bad","accounts":[],"stacks":[],"envelopes":[],)" + c.lists +
        "}";
    const size_t before = this->Books();
    const json::object job = this->Import(doc);
    EXPECT_EQ(job.at("status"), "failed");
    const std::string err(job.at("error").as_string());
    EXPECT_TRUE(err.starts_with("restore book: this file is not a Zorvane export: json: " + c.place)) << err;
    EXPECT_EQ(this->Books(), before);
  }
}

// Each member of a document, and each element of its lists, is read only
// when it is no longer than a record may be (as much as one request to the
// API writes): a longer one fails the import before it is read, and leaves
// no book; so does a payee longer than a book keeps, before anything is written.
TYPED_TEST(ExportAPITest, EachPartOfADocumentIsReadOnlyWithinItsBound) {
  this->MakeAdmin();
  // As long as the bound itself, so the two quotes around it in the document already take the
  // value past it. The messages below give the bound as 1048576 bytes.
  const std::string longer(platform::json::kRecordTextMost, 'n');
  const std::string head = R"({"app":"Zorvane","type":"full-export",)";
  // The first two errors lack "restore book:" because the name and the keys are read before the
  // restore begins; the others arise while the lists are restored. The payee case tests both sides
  // of its limit: 500 characters at index 0 pass, and 501 at index 1 are refused.
  const struct {
    std::string doc, error;
  } cases[] = {
      {head + R"("name":")" + longer + R"("})",
       R"(this file doesn't look like a Zorvane export: json: field "name": longer than 1048576 bytes)"},
      {head + R"("name":"Bad",")" + std::string(5000, 'k') + R"(":1})",
       "this file doesn't look like a Zorvane export: json: a key longer than 4096 bytes"},
      {head + R"("name":"Bad","accounts":[{"name":"Checking"},{"name":")" + longer + R"("}]})",
       R"(restore book: this file is not a Zorvane export: json: field "accounts[1]": longer than 1048576 bytes)"},
      {head + R"("name":"Bad","transactions":[{"payee":")" + std::string(500, 'p') + R"("},{"payee":")" +
           std::string(501, 'p') + R"("}]})",
       R"(restore book: this file is not a Zorvane export: json: field "transactions[1].payee": payee is too long )"
       "(at most 500 characters)"},
      {head + R"("name":"Bad","transactions":[{},{"memo":")" + longer + R"("}]})",
       R"(restore book: this file is not a Zorvane export: json: field "transactions[1]": the value is longer than )"
       "1048576 bytes"},
  };
  for (const auto& c : cases) {
    const size_t before = this->Books();
    const json::object job = this->Import(c.doc);
    EXPECT_EQ(job.at("status"), "failed");
    EXPECT_EQ(job.at("error").as_string(), c.error);
    EXPECT_EQ(this->Books(), before);
  }
}

TYPED_TEST(ExportAPITest, BoxesOfAnOlderDocumentComeBackAsStacks) {
  this->MakeAdmin();
  // Uses "boxes" and "boxId" where a present document has "stacks" and "stackId". One box is the
  // default one and the other is the member's own, since the two have to be restored differently.
  const std::string doc = R"({"app":"Zorvane","type":"full-export","name":"Old","accounts":[],"transactions":[],
    "boxes":[{"id":"00000000-0000-4000-8000-0000000000b0","name":"Default","sortOrder":0,"systemKind":"default"},
             {"id":"00000000-0000-4000-8000-0000000000b1","name":"Bills","sortOrder":1}],
    "envelopes":[{"id":"00000000-0000-4000-8000-0000000000e1","name":"Rent","type":"standard",
                  "boxId":"00000000-0000-4000-8000-0000000000b1"},
                 {"id":"00000000-0000-4000-8000-0000000000e2","name":"Trip","type":"goal","targetAmountCents":5000,
                  "targetDate":"2027-01-01","boxId":"00000000-0000-4000-8000-0000000000b1"}],
    "envelopeAllocations":[],"envelopeTransfers":[],"reconciliations":null,"csvImportProfiles":[],"pdfImportProfiles":[]})";
  const json::object job = this->Import(doc);
  ASSERT_EQ(job.at("status"), "completed") << json::serialize(job);
  std::map<std::string, std::string> stackOf;  // stack id -> name
  int defaults = 0;
  const json::value stacks = json::parse(this->srv_->Get("/api/stacks").body);
  for (const auto& s : stacks.as_array()) {
    stackOf[std::string(s.at("id").as_string())] = s.at("name").as_string();
    defaults += s.as_object().contains("systemKind");
  }
  // A new book has a default stack already. The document's default box must be taken as that one
  // and not added beside it, so exactly one stack may carry a systemKind.
  EXPECT_EQ(defaults, 1);
  std::map<std::string, std::string> placed;  // envelope name -> its stack's name
  const json::value envelopes = json::parse(this->srv_->Get("/api/envelopes").body);
  for (const auto& e : envelopes.as_array()) {
    const auto stack = e.as_object().if_contains("stackId");
    // An envelope without a stack is recorded as "-", so a lost boxId shows as a wrong name in the
    // failure and does not throw. The lookup goes by the stack's new id, taken from the server's
    // own list.
    placed[std::string(e.at("name").as_string())] = stack ? stackOf[std::string(stack->as_string())] : "-";
  }
  EXPECT_EQ(placed["Rent"], "Bills");
  EXPECT_EQ(placed["Trip"], "Bills");
}

// A document's pictures come back whatever their type; one that is no
// picture type goes out as a sandboxed download.
TYPED_TEST(ExportAPITest, ReceiptPicturesOfAnyTypeComeBack) {
  this->MakeAdmin();
  const std::string txn = "00000000-0000-4000-8000-0000000000b1";
  // Builds a small backup with one receipt and one picture of the given type. The client id is new
  // for each document, while the transaction's id stays the same, so the four restores must be
  // able to stand beside each other in one database.
  auto document = [&](const std::string& type, const std::string& data) {
    return R"({"app":"Zorvane","type":"full-export","name":"Pictures",
      "accounts":[{"id":"00000000-0000-4000-8000-0000000000a1","name":"Cash","type":"cash"}],
      "transactions":[{"id":")" + txn + R"(","accountId":"00000000-0000-4000-8000-0000000000a1",
        "date":"2026-01-03","payee":"Shop","amountCents":-100,"status":"pending","sources":["receipt"]}],
      "stacks":[],"envelopes":[],"receipts":[{"transactionId":")" + txn + R"(",
        "clientId":")" + platform::Uuid::New().String() + R"(","merchant":"Shop","date":"2026-01-03","totalCents":100,
        "currencySymbol":"$","joinConfirmed":true,"lineItems":[],
        "images":[{"position":0,"contentType":")" + type + R"(","data":")" + data + R"("}]}]})";
  };
  // The type that is kept and the type that is served can differ. Only the PNG of these four goes
  // out under its own type; a GIF, a web page and an SVG keep their type in the receipt's record
  // but are served as plain bytes, so a browser does not show them as a page.
  const struct {
    std::string type, bytes, served;
  } kept[] = {
      {"image/png", "\x89PNG\r\n\x1A\n a png", "image/png"},
      {"image/gif", "GIF89a a gif", "application/octet-stream"},
      {"text/html", "<script>alert(1)</script>", "application/octet-stream"},
      {"image/svg+xml", "<svg/>", "application/octet-stream"},
  };
  for (const auto& c : kept) {
    SCOPED_TRACE(c.type);
    const json::object job = this->Import(document(c.type, platform::Base64StdEncode(c.bytes)));
    ASSERT_EQ(job.at("status"), "completed") << json::serialize(job);
    // The import switched the session to the new book: its one receipt.
    const json::value txns = json::parse(this->srv_->Get("/api/transactions").body);
    ASSERT_EQ(txns.as_array().size(), 1u) << txns;
    const std::string id(txns.at(0).at("id").as_string());
    const Reply receipt = this->srv_->Get("/api/transactions/" + id + "/receipt");
    ASSERT_EQ(receipt.status, 200) << receipt.body;
    const json::value images = json::parse(receipt.body).at("images");
    ASSERT_EQ(images.as_array().size(), 1u);
    EXPECT_EQ(images.at(0).at("contentType").as_string(), c.type);
    const std::string rid(json::parse(receipt.body).at("id").as_string());
    const Reply pic = this->srv_->Get("/api/receipts/" + rid + "/images/0");
    ASSERT_EQ(pic.status, 200);
    EXPECT_EQ(pic.body, c.bytes);
    EXPECT_EQ(pic.Header("Content-Type"), c.served);
    // Served under its own type, the picture has no Content-Disposition and may be shown in place;
    // otherwise it has to be saved. The sandbox header below is expected in both cases.
    EXPECT_EQ(pic.Header("Content-Disposition"), c.served == c.type ? "" : "attachment");
    EXPECT_EQ(pic.Header("Content-Security-Policy"), "sandbox");
  }

}

// A JPEG as a camera writes one: its named first segment, a scan of `coded`
// bytes, its end marker, then what some phones add after it.
std::string CameraJPEG(size_t coded, std::string_view after = "") {
  // Twenty bytes: the start marker, the APP0 marker and a segment whose length field of 16 counts
  // itself and the 14 bytes after it. The size is given because the segment holds zero bytes.
  std::string j("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 20);
  j += std::string("\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00", 10);
  for (size_t i = 0; i < coded; ++i) {
    // In a JPEG's coded data a byte 0xFF is followed by a zero, so that it is not read as a
    // marker. These pairs test that a search for the end marker passes over them. They also make
    // the scan longer than `coded`: for 2000 there are 21 pairs, which gives 2,021 bytes.
    if (i % 97 == 0) {
      j += std::string("\xFF\x00", 2);  // a coded 0xFF, stuffed
    } else {
      j += static_cast<char>('a' + i % 26);
    }
  }
  return j + std::string("\xFF\xD9", 2) + std::string(after);
}
// A PNG's header chunk, a data chunk and its last chunk (their CRCs unread).
std::string WholePNG() {
  // The eight bytes of the signature, a length of 13 and the name IHDR. With the 13 bytes of data
  // and 4 of CRC added next, the header ends at byte 33, the place where another test cuts this
  // picture.
  std::string p("\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR", 16);
  p += std::string(13 + 4, '\x01');
  p += std::string("\x00\x00\x00\x05IDATxxxxx\x00\x00\x00\x00", 17);
  return p + std::string("\x00\x00\x00\x00IEND\xAE\x42\x60\x82", 12);
}

// A backup whose records read but whose receipts the book cannot hold as
// they are (a picture without data or not base64, too many pictures, a
// receipt without its transaction or listed twice) fails the restore in
// words naming the receipt, and leaves no book; a picture whole to its end
// (whatever follows it) comes back.
TYPED_TEST(ExportAPITest, ADamagedReceiptFailsTheRestoreInWordsAndLeavesNoBook) {
  this->MakeAdmin();
  const std::string txn = "00000000-0000-4000-8000-0000000000b1", other = "00000000-0000-4000-8000-0000000000b9";
  // The images are given as raw JSON so that a case can pass null or an object without data. Each
  // call makes a new client id, so in the case of the receipt listed twice only the transaction is
  // the same, and that alone must be enough to refuse it.
  const auto receipt = [](const std::string& forTxn, const std::string& images) {
    return R"({"transactionId":")" + forTxn + R"(","clientId":")" + platform::Uuid::New().String() +
           R"(","merchant":"Shop","date":"2026-01-03","totalCents":100,"currencySymbol":"$","joinConfirmed":true,)"
           R"("lineItems":[],"images":[)" + images + "]}";
  };
  const auto picture = [](const std::string& type, const std::string& bytes) {
    return R"({"position":0,"contentType":")" + type + R"(","data":")" + platform::Base64StdEncode(bytes) + R"("})";
  };
  const auto document = [&](const std::string& receipts) {
    return R"({"app":"Zorvane","type":"full-export","name":"Pictures",
      "accounts":[{"id":"00000000-0000-4000-8000-0000000000a1","name":"Cash","type":"cash"}],
      "transactions":[{"id":")" + txn + R"(","accountId":"00000000-0000-4000-8000-0000000000a1",
        "date":"2026-01-03","payee":"Shop","amountCents":-100,"status":"pending","sources":["receipt"]}],
      "stacks":[],"envelopes":[],"receipts":[)" + receipts + "]}";
  };
  const std::string jpeg = CameraJPEG(2000), png = WholePNG();
  std::string eight;
  for (int i = 0; i < 8; ++i) eight += (i > 0 ? "," : "") + picture("image/jpeg", jpeg);
  // One picture has as many coded bytes as an image may have in all, so its markers and stuffed
  // bytes take it over the limit. In the case with two receipts the first is sound and the second
  // is not, which shows that a good receipt before a bad one is not kept.
  const struct {
    std::string what, receipts, error;
  } damaged[] = {
      {"a picture without data", receipt(txn, R"({"position":0,"contentType":"image/jpeg"})"), "picture 0 has no data"},
      {"a picture with empty data", receipt(txn, R"({"position":0,"contentType":"image/jpeg","data":""})"),
       "picture 0 has no data"},
      {"a picture that is null", receipt(txn, "null"), "picture 0 has no data"},
      {"bytes that are not base64", receipt(txn, R"({"position":0,"contentType":"image/png","data":"not base64!"})"),
       "picture 0 is not base64"},
      {"a picture larger than a receipt takes",
       receipt(txn, picture("image/jpeg", CameraJPEG(receipts::MaxImageBytes))), "picture 0 is larger than 5 MB"},
      {"more pictures than a receipt holds", receipt(txn, eight), "8 pictures, more than the 6 a receipt holds"},
      {"a receipt whose transaction is not in the file",
       receipt(txn, picture("image/png", png)) + "," + receipt(other, picture("image/png", png)),
       "its transaction is not in the backup"},
      {"a receipt listed twice", receipt(txn, "") + "," + receipt(txn, ""), "listed twice"},
  };
  const size_t before = this->Books();
  const int64_t pictures = this->seed_->Count("SELECT count(*) FROM receipt_images");
  for (const auto& c : damaged) {
    SCOPED_TRACE(c.what);
    const json::object job = this->Import(document(c.receipts));
    EXPECT_EQ(job.at("status"), "failed");
    // The error names the transaction of the receipt at fault. That is `other` in the one case
    // where the transaction is absent from the file, and `txn` in the rest.
    const std::string named = c.error.starts_with("its transaction") ? other : txn;
    EXPECT_EQ(std::string(job.at("error").as_string()),
              "restore book: this backup is damaged: receipt for transaction " + named + ": " + c.error);
    EXPECT_EQ(this->Books(), before);
    EXPECT_EQ(this->seed_->Count("SELECT count(*) FROM receipt_images"), pictures);
  }

  const std::string motion = CameraJPEG(3000, "a phone's trailer after the picture's end");
  // All three pictures say position 0, yet they come back as images 0, 1 and 2: their order in the
  // list decides. The first has text after its end marker, and the comparison below expects those
  // bytes back as well.
  const json::object job = this->Import(document(
      receipt(txn, picture("image/jpeg", motion) + "," + picture("image/png", png) + "," + picture("image/jpeg", jpeg))));
  ASSERT_EQ(job.at("status"), "completed") << json::serialize(job);
  const json::value txns = json::parse(this->srv_->Get("/api/transactions").body);
  ASSERT_EQ(txns.as_array().size(), 1u) << txns;
  const json::value got =
      json::parse(this->srv_->Get("/api/transactions/" + std::string(txns.at(0).at("id").as_string()) + "/receipt").body);
  const std::string rid(got.at("id").as_string());
  ASSERT_EQ(got.at("images").as_array().size(), 3u) << got;
  EXPECT_EQ(this->srv_->Get("/api/receipts/" + rid + "/images/0").body, motion);
  EXPECT_EQ(this->srv_->Get("/api/receipts/" + rid + "/images/1").body, png);
  EXPECT_EQ(this->srv_->Get("/api/receipts/" + rid + "/images/2").body, jpeg);
}

// One check of a backup's records runs before anything is written: a
// record that points at one the file does not hold, an id listed twice or a
// transfer whose legs do not cancel fails the restore in words naming the
// first record found wrong, and no book is made; the whole file restores.
TYPED_TEST(ExportAPITest, ABackupWhoseRecordsDoNotMakeABookIsRefusedBeforeAnyWrite) {
  this->MakeAdmin();
  const std::string a1 = "00000000-0000-4000-8000-0000000000a1", a2 = "00000000-0000-4000-8000-0000000000a2",
                    s1 = "00000000-0000-4000-8000-000000000051", e0 = "00000000-0000-4000-8000-0000000000e0",
                    e1 = "00000000-0000-4000-8000-0000000000e1", t0 = "00000000-0000-4000-8000-0000000000b0",
                    t1 = "00000000-0000-4000-8000-0000000000b1", t2 = "00000000-0000-4000-8000-0000000000b2",
                    t3 = "00000000-0000-4000-8000-0000000000b3", t4 = "00000000-0000-4000-8000-0000000000b4",
                    g1 = "00000000-0000-4000-8000-000000000061", r1 = "00000000-0000-4000-8000-000000000071",
                    missing = "00000000-0000-4000-8000-000000000099";
  // `more` is raw JSON placed before the closing brace, so it must be empty or begin with a comma.
  const auto txn = [](const std::string& id, const std::string& account, int64_t cents, const std::string& more) {
    return R"({"id":")" + id + R"(","accountId":")" + account + R"(","date":"2026-01-03","payee":"P","amountCents":)" +
           std::to_string(cents) + R"(,"status":"cleared","sources":["manual"])" + more + "}";
  };
  // A small book in which the records point at one another, so that each damage below breaks one
  // link of a sound whole. The transfer's legs are -2500 in the first account and 2500 in the
  // second. The statement's 3200 cents are the second account's 2500 + 700.
  const std::string whole =
      R"({"app":"Zorvane","type":"full-export","name":"Checked",
    "accounts":[{"id":")" +
      a1 + R"(","name":"Cash","type":"cash","initialBalanceTransactionId":")" + t0 + R"("},
                {"id":")" +
      a2 + R"(","name":"Bank","type":"checking"}],
    "transactions":[)" +
      txn(t0, a1, 10000, "") + "," +
      txn(t1, a1, -9964,
          R"(,"envelopeAllocations":[{"id":"00000000-0000-4000-8000-0000000000c1","envelopeId":")" + e1 +
              R"(","amountCents":-9964}])") +
      "," + txn(t2, a1, -2500, R"(,"transferGroupId":")" + g1 + R"(")") + "," +
      txn(t3, a2, 2500, R"(,"transferGroupId":")" + g1 + R"(")") + "," +
      txn(t4, a2, 700, R"(,"reconciliationId":")" + r1 + R"(")") + R"(],
    "stacks":[{"id":")" +
      s1 + R"(","name":"Bills","sortOrder":1}],
    "envelopes":[{"id":")" +
      e0 + R"(","name":"Income","systemKind":"income"},
                 {"id":")" +
      e1 + R"(","name":"Rent","stackId":")" + s1 + R"("}],
    "envelopeAllocations":[{"id":"00000000-0000-4000-8000-0000000000d1","envelopeId":")" +
      e1 + R"(","amountCents":500,"effectiveDate":"2026-01-01"}],
    "envelopeTransfers":[{"id":"00000000-0000-4000-8000-0000000000f1","fromEnvelopeId":")" +
      e0 + R"(","toEnvelopeId":")" + e1 + R"(","amountCents":100,"date":"2026-01-02"}],
    "reconciliations":[{"id":")" +
      r1 + R"(","accountId":")" + a2 +
      R"(","statementDate":"2026-01-31","statementEndingBalanceCents":3200,"startingBalanceCents":0,"startedAt":"2026-02-01T00:00:00Z","source":"manual"}],
    "csvImportProfiles":[],"pdfImportProfiles":[],
    "budgetLineItems":[{"id":"00000000-0000-4000-8000-000000000081","envelopeId":")" +
      e1 + R"(","amountCents":-1000,"periodValue":1,"periodUnit":"month","startDate":"2026-01-01"}],
    "envelopeAssignmentRules":[{"id":"00000000-0000-4000-8000-000000000091","pattern":"Rent","envelopeId":")" +
      e1 + R"(","envelopeName":"Rent"}]})";
  using Change = std::function<void(json::object&)>;
  // The return type is written out so that a reference comes back. With plain deduction the lambda
  // would return a copy, and the changes below would never reach the document.
  const auto list = [](json::object& d, const char* key) -> json::array& { return d.at(key).as_array(); };
  // Gives a function that sets one field of the first element in the list `key`. The inner lambda
  // captures by copy because it is used after the outer call has returned, when references to that
  // call's arguments would be dead.
  const auto first = [&](const char* key) {
    return [=](json::object& d, const char* field, const std::string& to) {
      list(d, key).at(0).as_object()[field] = to.c_str();
    };
  };
  const auto txnAt = [&](json::object& d, size_t i) -> json::object& {
    return list(d, "transactions").at(i).as_object();
  };
  // Where a change breaks several links, the expected error fixes the order of the checks.
  // Removing the second account leaves two transactions and a reconciliation without it, and the
  // reconciliation is the one named. For the unequal legs, -2500 + 2400 = -100 is not zero.
  // Changing the order of the checks changes these messages.
  const struct {
    std::string what;
    Change change;
    std::string error;
  } damaged[] = {
      {"a transaction whose account is missing", [&](json::object& d) { txnAt(d, 1)["accountId"] = missing.c_str(); },
       "transaction " + t1 + ": its account " + missing + " is not in the backup"},
      {"an account missing under its transactions and transfer leg",
       [&](json::object& d) { list(d, "accounts").erase(list(d, "accounts").begin() + 1); },
       "reconciliation " + r1 + ": its account " + a2 + " is not in the backup"},
      {"a transaction listed twice", [&](json::object& d) { list(d, "transactions").push_back(txnAt(d, 1)); },
       "transaction " + t1 + ": listed twice"},
      {"a split whose envelope is missing",
       [&](json::object& d) {
         txnAt(d, 1).at("envelopeAllocations").at(0).as_object()["envelopeId"] = missing.c_str();
       },
       "transaction " + t1 + ": the envelope " + missing + " of its split is not in the backup"},
      {"a transfer whose legs do not cancel", [&](json::object& d) { txnAt(d, 3)["amountCents"] = 2400; },
       "transfer " + g1 + ": its legs of -2500 and 2400 cents do not cancel"},
      {"a transfer of one leg", [&](json::object& d) { txnAt(d, 3).erase("transferGroupId"); },
       "transfer " + g1 + ": it has 1 legs, not two"},
      {"a transfer within one account", [&](json::object& d) { txnAt(d, 3)["accountId"] = a1.c_str(); },
       "transfer " + g1 + ": both its legs are in one account"},
      {"a transaction whose reconciliation is missing", [&](json::object& d) { list(d, "reconciliations").clear(); },
       "transaction " + t4 + ": its reconciliation " + r1 + " is not in the backup"},
      {"a reconciliation whose account is missing",
       [&](json::object& d) { first("reconciliations")(d, "accountId", missing); },
       "reconciliation " + r1 + ": its account " + missing + " is not in the backup"},
      {"an envelope listed twice", [&](json::object& d) { list(d, "envelopes").push_back(list(d, "envelopes").at(1)); },
       "envelope " + e1 + ": listed twice"},
      {"an account listed twice", [&](json::object& d) { list(d, "accounts").push_back(list(d, "accounts").at(1)); },
       "account " + a2 + ": listed twice"},
      {"a stack listed twice", [&](json::object& d) { list(d, "stacks").push_back(list(d, "stacks").at(0)); },
       "stack " + s1 + ": listed twice"},
      {"an envelope whose stack is missing", [&](json::object& d) { list(d, "stacks").clear(); },
       "envelope " + e1 + ": its stack " + s1 + " is not in the backup"},
      {"an envelope funding whose envelope is missing",
       [&](json::object& d) { first("envelopeAllocations")(d, "envelopeId", missing); },
       "envelope funding 00000000-0000-4000-8000-0000000000d1: its envelope " + missing + " is not in the backup"},
      {"an envelope transfer whose envelope is missing",
       [&](json::object& d) { first("envelopeTransfers")(d, "toEnvelopeId", missing); },
       "envelope transfer 00000000-0000-4000-8000-0000000000f1: its envelope " + missing + " is not in the backup"},
      {"a budget line whose envelope is missing",
       [&](json::object& d) { first("budgetLineItems")(d, "envelopeId", missing); },
       "budget line 00000000-0000-4000-8000-000000000081: its envelope " + missing + " is not in the backup"},
      {"a rule whose envelope is missing",
       [&](json::object& d) { first("envelopeAssignmentRules")(d, "envelopeId", missing); },
       "rule 00000000-0000-4000-8000-000000000091: its envelope " + missing + " is not in the backup"},
      {"an opening balance whose transaction is missing",
       [&](json::object& d) { list(d, "transactions").erase(list(d, "transactions").begin()); },
       "account " + a1 + ": its opening balance transaction " + t0 + " is not in the backup"},
  };
  const size_t before = this->Books();
  const int64_t rows = this->seed_->Count("SELECT count(*) FROM transactions");
  for (const auto& c : damaged) {
    SCOPED_TRACE(c.what);
    // The whole text is parsed anew for each case, so a change made by one case does not carry
    // over into the next.
    json::object doc = json::parse(whole).as_object();
    c.change(doc);
    const json::object job = this->Import(json::serialize(doc));
    EXPECT_EQ(job.at("status"), "failed");
    // A job that wrongly completed may have no "error" key. Looking it up this way gives an empty
    // text that fails the comparison, where at() would throw and keep the remaining cases from
    // running.
    const json::value* error = job.if_contains("error");
    EXPECT_EQ(error ? std::string(error->as_string()) : "", "restore book: this backup is damaged: " + c.error);
    EXPECT_EQ(this->Books(), before);
    EXPECT_EQ(this->seed_->Count("SELECT count(*) FROM transactions"), rows);
  }
  const json::object job = this->Import(whole);
  ASSERT_EQ(job.at("status"), "completed") << json::serialize(job);
  // The five transactions t0 to t4 are added once. The next count finds 2 in the entire database,
  // the two legs of the one transfer, which also shows that the refused files left none behind.
  EXPECT_EQ(this->seed_->Count("SELECT count(*) FROM transactions"), rows + 5);
  EXPECT_EQ(this->seed_->Count("SELECT count(*) FROM transactions WHERE transfer_group_id IS NOT NULL"), 2);
}

// A picture the receipt route takes whose bytes end before the picture
// does (a JPEG without its end marker, as some cameras write them, a photo
// cut at 60 % by a half-done sync, a PNG cut after its header) is in the
// book's backup, and the backup restores whole: the pictures come back as
// they were stored, and the finished job says which they are.
TYPED_TEST(ExportAPITest, ABookHoldingPicturesCutShortRestoresThemAsStored) {
  this->MakeAdmin();
  Reply acct = this->srv_->Post("/api/accounts", R"({"name":"Checking","type":"checking"})");
  ASSERT_EQ(acct.status, 201) << acct.body;
  const std::string account(json::parse(acct.body).at("id").as_string());
  const std::string jpeg = CameraJPEG(3000), png = WholePNG();
  // The first cut takes off just the two bytes of the end marker. The second keeps 1,837 of 3,063
  // bytes and so ends within the scan. The third keeps the 33 bytes of the PNG's signature and
  // header chunk, with no data chunk after them.
  const std::string cut[] = {jpeg.substr(0, jpeg.size() - 2), jpeg.substr(0, jpeg.size() * 6 / 10), png.substr(0, 33)};
  std::string images;
  for (size_t i = 0; i < std::size(cut); ++i) {
    images += std::string(i > 0 ? "," : "") + R"({"contentType":")" + (i < 2 ? "image/jpeg" : "image/png") +
              R"(","data":")" + platform::Base64StdEncode(cut[i]) + R"("})";
  }
  const std::string x = this->book_.Expense.String();
  Reply rec = this->srv_->Post("/api/receipts", R"({"clientId":")" + platform::Uuid::New().String() +
                                                    R"(","accountId":")" + account + R"(","envelopeId":")" + x +
                                                    R"(","merchant":"Shop","date":"2026-03-04","totalCents":700,)"
                                                    R"("currencySymbol":"$","parts":[{"envelopeId":")" +
                                                    x + R"(","amountCents":700}],"images":[)" + images + "]}");
  ASSERT_EQ(rec.status, 201) << rec.body;
  // The id from the first book, which is the one written in the backup. The warning names the
  // receipt by it, though the restored transaction is looked up separately below.
  const std::string txn(json::parse(rec.body).at("transaction").at("id").as_string());
  const Reply backup = this->srv_->Get("/api/settings/export");
  ASSERT_EQ(backup.status, 200);

  const json::object job = this->Import(backup.body);
  ASSERT_EQ(job.at("status"), "completed") << json::serialize(job);
  // One warning is given in full and the others are only counted: three cut pictures make "3
  // warnings", the text of picture 0 and "2 more". The job is still completed, unlike with a
  // picture that has no data or is not base64.
  EXPECT_EQ(std::string(job.at("message").as_string()),
            "Restored, with 3 warnings: receipt for transaction " + txn +
                ": picture 0 ends before the picture does; it was restored as it was stored (and 2 more, in the "
                "server's log)");
  const json::value txns = json::parse(this->srv_->Get("/api/transactions").body);
  ASSERT_EQ(txns.as_array().size(), 1u) << txns;
  const json::value got = json::parse(
      this->srv_->Get("/api/transactions/" + std::string(txns.at(0).at("id").as_string()) + "/receipt").body);
  const std::string rid(got.at("id").as_string());
  for (size_t i = 0; i < std::size(cut); ++i) {
    EXPECT_EQ(this->srv_->Get("/api/receipts/" + rid + "/images/" + std::to_string(i)).body, cut[i]) << i;
  }
}

// Every progress report of a restore, in order: (processed, total, message).
using Report = std::tuple<int64_t, int64_t, std::string>;

// The transactions step says how far it is through the document's
// transactions, counting those it could not restore: once before the first
// batch, then after each batch. A document with nothing in it says only that.
TYPED_TEST(ExportAPITest, RestoreProgressCountsTheDocumentsTransactions) {
  // Calls the service directly and not through a job, because polling a job could miss reports
  // that follow each other quickly. The service fills a book that exists already, so each call
  // makes an empty one. The text and the list of reports are locals used by reference, and both
  // live until the call returns.
  auto restore = [&](const std::string& doc) {
    std::vector<Report> reports;
    const seed::Book target = this->seed_->NewBook();
    const platform::TextView text(doc);
    this->srv_->App().exportService->RestoreFromJSON(
        platform::Context::Background(), target.ID, target.UserID, platform::TextSpan::Of(text),
        [&](int64_t done, int64_t total, std::string_view message) { reports.emplace_back(done, total, message); });
    return reports;
  };

  EXPECT_EQ(restore(R"({"app":"Zorvane","type":"full-export","name":"Empty"})"),
            (std::vector<Report>{{0, 0, "Restoring transactions (0/0)"}}));

  // 5,000 transactions.
  const std::string account = "00000000-0000-4000-8000-0000000000a1";
  std::string doc = R"({"app":"Zorvane","type":"full-export","name":"Large",)"
                    R"("accounts":[{"id":")" +
                    account + R"(","name":"Cash","type":"cash"}],"transactions":[)";
  for (int i = 0; i < 5000; ++i) {
    if (i > 0) doc += ',';
    // The month is 1 to 9 and the day 10 to 19, so the fixed digits in the pattern always give a
    // real date. For i = 13 the row is 2025-05-13, "Shop 13" and -113 cents.
    doc += fmt::format(
        R"({{"id":"{}","accountId":"{}","date":"2025-0{}-1{}","payee":"Shop {}","amountCents":-{},"status":"cleared"}})",
        platform::Uuid::New().String(), account, 1 + i % 9, i % 10, i, 100 + i);
  }
  doc += "]}";
  // The total is 1 account + 5000 transactions = 5001. The account counts as done before the
  // transactions start, so the batch of 4,096 ends at 4097 and the remaining 904 bring it to 5001.
  // A change of the batch size changes the third line.
  EXPECT_EQ(restore(doc), (std::vector<Report>{{1, 5001, "Restoring accounts"},
                                               {1, 5001, "Restoring transactions (0/5000)"},
                                               {4097, 5001, "Restoring transactions (4096/5000)"},
                                               {5001, 5001, "Restoring transactions (5000/5000)"}}));
  // The restore took the planner's statistics of the rows it wrote, as an
  // import does, of every table they grew (the splits too, which a backup's
  // first page of transactions reads beside them): the database had none of
  // so many before.
  for (const std::string table : {"transactions", "transaction_envelope_allocations"}) {
    // PostgreSQL keeps its estimate of a table's rows in reltuples, which is not above zero until
    // statistics have been taken of a table with rows. SQLite's ANALYZE writes its results to
    // sqlite_stat1, so there it is enough that the table has an entry.
    const int64_t kept =
        TypeParam::kEngine == db::Engine::Postgres
            ? this->seed_->Count("SELECT CAST(reltuples AS BIGINT) FROM pg_class WHERE oid = '" + table + "'::regclass")
            : this->seed_->Count("SELECT COUNT(*) FROM sqlite_stat1 WHERE tbl = '" + table + "'");
    EXPECT_GT(kept, 0) << table;
  }
}

// The restore is held up by a lock the test keeps (PostgreSQL: the accounts
// table, once the book has its stacks and envelopes; SQLite: the write turn,
// before the book is made), the job is cancelled, then the lock goes.
TYPED_TEST(ExportAPITest, ACancelledImportLeavesNoBook) {
  this->MakeAdmin();
  const std::string doc = R"({"app":"Zorvane","type":"full-export","name":"Held",
    "accounts":[{"id":"00000000-0000-4000-8000-0000000000a1","name":"Cash","type":"cash"},
                {"id":"00000000-0000-4000-8000-0000000000a2","name":"Bank","type":"checking"}],
    "transactions":[],"stacks":[{"id":"00000000-0000-4000-8000-0000000000b1","name":"Bills","sortOrder":1}],
    "envelopes":[{"id":"00000000-0000-4000-8000-0000000000e1","name":"Rent",
                  "stackId":"00000000-0000-4000-8000-0000000000b1"}],
    "envelopeAllocations":[],"envelopeTransfers":[],"reconciliations":null,"csvImportProfiles":[],"pdfImportProfiles":[]})";
  const size_t before = this->Books();
  const bool postgres = this->tdb_->GetEngine() == db::Engine::Postgres;
  // Must be taken before the import is sent, or the restore could be finished before anything
  // holds it up. The count of books is read earlier still, while nothing is locked.
  std::unique_ptr<db::Tx> hold = this->DB().Begin(platform::Context::Background());
  // In PostgreSQL this mode holds back writes to the table but lets plain reads through, so
  // requests that only read accounts are still answered while the restore waits.
  if (postgres) seed::Exec(*hold, "LOCK TABLE accounts IN EXCLUSIVE MODE");

  // Posts the document itself and does not use Import, which would wait for a job that cannot end
  // while the lock is held.
  Reply r = this->srv_->Post("/api/books/import", "{\"data\":" + doc + "}");
  ASSERT_EQ(r.status, 202) << r.body;
  const std::string job(json::parse(r.body).at("jobId").as_string());
  auto state = [&] { return json::parse(this->srv_->Get("/api/jobs/" + job).body).as_object(); };
  if (postgres) {
    // Stacks and envelopes are in; the first account waits for the lock.
    ASSERT_TRUE(platform::testing::WaitUntil([&] { return state().at("message") == "Restoring envelopes"; }))
        << json::serialize(state());
  }
  // The cancel has to arrive before the lock is released. In the other order the restore could run
  // to its end first, and the job would be "completed".
  ASSERT_EQ(this->srv_->Post("/api/jobs/" + job + "/cancel").status / 100, 2);
  hold->Rollback();
  json::object last;
  ASSERT_TRUE(platform::testing::WaitUntil([&] {
    last = state();
    return last.at("status") != "running";
  }));
  EXPECT_EQ(last.at("status"), "cancelled") << json::serialize(last);
  EXPECT_EQ(this->Books(), before);
  // These names come only from the document, so the counts can cover the entire database. On
  // PostgreSQL the stack had been written by the time of the cancel, so a count of 0 there shows
  // that finished steps are undone too.
  EXPECT_EQ(this->seed_->Count("SELECT count(*) FROM accounts WHERE name IN ('Cash', 'Bank')"), 0);
  EXPECT_EQ(this->seed_->Count("SELECT count(*) FROM stacks WHERE name = 'Bills'"), 0);
}

}  // namespace
}  // namespace zorv::export_
