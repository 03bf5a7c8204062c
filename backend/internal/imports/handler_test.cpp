// The import routes over real HTTP on the assembled server, on both engines.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <barrier>
#include <boost/json.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/api/testserver.hpp"
#include "db/testing/dbtest.hpp"
#include "internal/imports/csv.hpp"
#include "internal/imports/imports_testing.hpp"
#include "internal/imports/route_testing.hpp"
#include "internal/platform/core/spare_memory.hpp"
#include "internal/platform/core/wait_testing.hpp"

namespace zorv::imports {
namespace {

namespace json = boost::json;
using api::testing::Reply;
using api::testing::TestConfig;
using api::testing::TestServer;
using seed::Quoted;

// A missing key, or a value that is not a string, throws and ends the test there, so an absent
// field is not mistaken for an empty text.
std::string text(const json::value& v, std::string_view key) { return std::string(v.at(key).as_string()); }

// The fixture is a template over the engine, so each test body runs once per engine. Names from a
// dependent base are not found by plain lookup: the using lines bring them in for this class, and
// the tests below reach the same members through this->.
template <class E>
class ImportRoutesTest : public testing::RouteTest<E> {
 protected:
  using Base = testing::RouteTest<E>;
  using Base::book_;
  using Base::rows_;
  using Base::srv_;

  void SetUp() override {
    // A skip or a fatal failure inside the base's SetUp returns from that function alone. Without
    // the check after it, this one would go on to use rows and a book that may not have been set
    // up.
    Base::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    checking_ = rows_->Account(book_.ID, {.Name = "Checking"});
  }

  // POST `body` to `path`; the parsed answer, after checking the status.
  json::value post(const std::string& path, const json::value& body, int want) {
    // A wrong status is reported without stopping, so the caller's own checks still run on the
    // answer. An empty body becomes a JSON null here, because parsing an empty text throws.
    const Reply r = srv_->Post(path, json::serialize(body));
    EXPECT_EQ(r.status, want) << path << " " << r.body;
    return r.body.empty() ? json::value() : json::parse(r.body);
  }
  // A CSV upload of `csv` as jan.csv with the test's mapping and `answers`.
  json::value uploadCSV(const std::string& csv, json::object answers, int want = 201) {
    // The answers object is taken by value, so filling in the fixed fields leaves the caller's
    // copy alone. The Acct column divides the file into one section per reference, while "Bank" is
    // no column of these files: it is plain text that turns up in suggested names such as "Bank
    // A".
    answers["filename"] = "jan.csv";
    answers["content"] = csv;
    answers["columnMapping"] = {{"date", "Date"},
                                {"amount", "Amount"},
                                {"payee", "Description"},
                                {"accountRefColumn", "Acct"},
                                {"institution", "Bank"}};
    return post("/api/accounts/import/csv", answers, want);
  }
  // The default empty body commits without statement figures. The answer is parsed whatever its
  // status, so refusals can be compared as JSON too; an answer without a body would throw.
  json::value commit(const std::string& batch, const std::string& body = "", int want = 200) {
    const Reply r = srv_->Post("/api/imports/" + batch + "/commit", body);
    EXPECT_EQ(r.status, want) << r.body;
    return json::parse(r.body);
  }
  // Counts over all books and batches in the database, so a test either expects the total of
  // everything it committed or compares the count before and after.
  int64_t imported() { return rows_->Count("SELECT COUNT(*) FROM transactions WHERE import_batch_id IS NOT NULL"); }

  // The register account that the tests assign statements to; SetUp makes a fresh one for each
  // test.
  Uuid checking_;
};
// Has to stand before the first TYPED_TEST, which needs the suite's list of engine types to be
// declared.
ZORV_ENGINE_TEST_SUITE(ImportRoutesTest);

// Three rows for reference A and one for B. The dates and amounts of A are chosen against the
// transactions seeded in the next test: the same day for Grocer, two days apart for Hardware,
// three days apart for Bakery.
const char* kJanuary =
    "Date,Description,Amount,Acct\n"
    "2024-03-05,Grocer,-12.50,A\n"
    "2024-03-10,Hardware,-20.00,A\n"
    "2024-03-10,Bakery,-30.00,A\n"
    "2024-03-11,Salary,1000.00,B\n";

TYPED_TEST(ImportRoutesTest, ACSVStatementFromFirstPassToRecognisedAccounts) {
  auto& r = *this->rows_;
  // The seeded payees all differ from those in the file, so a match here can rest on amount and
  // date but not on the name. Each seeded amount equals one row of A: -12.50, -20.00 and -30.00.
  const Uuid grocer = r.Transaction(this->book_.ID, this->checking_,
                                    {.Date = "2024-03-05", .Cents = -1250, .Status = "cleared", .Payee = "Payee"});
  const Uuid twoDays = r.Transaction(this->book_.ID, this->checking_,
                                     {.Date = "2024-03-12", .Cents = -2000, .Status = "cleared", .Payee = "Payee"});
  // Three days from the Bakery row of 2024-03-10, which is too far to match. Its id is not kept
  // because no staged row should point to it.
  r.Transaction(this->book_.ID, this->checking_,
                {.Date = "2024-03-13", .Cents = -3000, .Status = "cleared", .Payee = "Payee"});

  // First pass: neither reference is known; each section comes back with its rows.
  auto first = this->uploadCSV(kJanuary, {});
  // Fatal on purpose: the lines below index into the sections, and a shorter list would make them
  // throw instead of reporting the count.
  ASSERT_EQ(first.as_array().size(), 2u);
  for (const auto& section : first.as_array()) {
    EXPECT_EQ(text(section, "resolution"), "unrecognised");
    // Nothing is staged for a reference whose account is not known yet; the section carries the
    // parsed rows only, for the member to choose an account.
    EXPECT_FALSE(section.as_object().contains("batch"));
  }
  EXPECT_EQ(text(first.at(0), "suggestedName"), "Bank A");
  EXPECT_EQ(first.at(0).at("rowCount").as_int64(), 3);
  // Amounts come back as whole cents, so "-20.00" reads as -2000. Comparing the whole object also
  // shows that a row holds these three fields and no others.
  EXPECT_EQ(first.at(0).at("rows").at(1),
            json::parse(R"({"date":"2024-03-10","payee":"Hardware","amountCents":-2000})"));

  // Second pass: A goes to Checking, B to a new account.
  auto second =
      this->uploadCSV(kJanuary, {{"assignments", {{{"reference", "A"}, {"accountId", this->checking_.String()}}}},
                                 {"createAccounts", {{{"reference", "B"}, {"name", " "}}}}});
  ASSERT_EQ(second.as_array().size(), 2u);
  const auto& a = second.at(0);
  EXPECT_EQ(text(a, "resolution"), "matched");
  EXPECT_EQ(text(a.at("account"), "id"), this->checking_.String());
  EXPECT_FALSE(a.at("created").as_bool());
  const auto& staged = a.at("staged").as_array();
  ASSERT_EQ(staged.size(), 3u);
  // Expected results in the order of the file's rows. Grocer has a twin on the same day and starts
  // out excluded; Hardware, two days off, is matched but stays included until the member decides;
  // Bakery, three days off, matches nothing.
  struct Want {
    std::string status;
    bool excluded;
    std::optional<Uuid> matched;
  } want[] = {{"duplicate", true, grocer}, {"needs_review", false, twoDays}, {"new", false, std::nullopt}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(text(staged[i], "matchStatus"), want[i].status) << i;
    EXPECT_EQ(staged[i].at("excluded").as_bool(), want[i].excluded) << i;
    if (want[i].matched) {
      EXPECT_EQ(text(staged[i], "matchedTransactionId"), want[i].matched->String());
      EXPECT_EQ(text(staged[i].at("matchedTransaction"), "accountName"), "Checking");
    } else {
      // A row without a match leaves the key out altogether, so a client has to test for its
      // presence and not for null.
      EXPECT_FALSE(staged[i].as_object().contains("matchedTransactionId"));
    }
  }
  const auto& b = second.at(1);
  EXPECT_TRUE(b.at("created").as_bool());
  EXPECT_EQ(text(b.at("account"), "name"), "Bank B");
  // The upload named no account type; a new account made from a CSV section comes out as checking.
  EXPECT_EQ(text(b.at("account"), "type"), "checking");

  // A's batch is committed; B's still waits, so a fresh upload is refused.
  this->commit(text(a.at("batch"), "id"));
  EXPECT_EQ(
      this->uploadCSV(kJanuary, {}, 409),
      json::parse(
          R"({"error":"you have an import of jan.csv still waiting. Finish or discard it before starting another.",)"
          R"("code":"import_already_open","openImportId":")" +
          text(b.at("batch"), "id") + R"(","openImportFilename":"jan.csv","openImportCount":1})"));
  // Sent again naming B's account: the same words, not a clash of two parts of one file.
  EXPECT_EQ(text(this->uploadCSV(kJanuary, {{"assignments", {{{"reference", "B"}, {"accountId", text(b.at("account"), "id")}}}}},
                                 409),
                 "code"),
            "import_already_open");
  // One batch is cancelled, B's: neither of the two refused uploads left a batch of its own
  // behind.
  EXPECT_EQ(this->post("/api/imports/open/cancel", json::object{}, 200), json::parse(R"({"cancelled":1})"));

  // Next time both references are known.
  auto next = this->uploadCSV(kJanuary, {});
  EXPECT_EQ(text(next.at(0), "resolution"), "matched");
  EXPECT_EQ(text(next.at(0).at("account"), "id"), this->checking_.String());
  EXPECT_EQ(text(next.at(1), "resolution"), "matched");
  EXPECT_EQ(text(next.at(1).at("account"), "name"), "Bank B");
  // What was committed is now a duplicate.
  for (const auto& s : next.at(0).at("staged").as_array()) EXPECT_EQ(text(s, "matchStatus"), "duplicate");
}

TYPED_TEST(ImportRoutesTest, UploadsThatCannotBeReadSayWhy) {
  // Each case is one request with its exact answer, compared as parsed JSON so that key order does
  // not matter. Row numbers count the header as row 1, which is why "abc" is in row 2; that file
  // has a second bad row, but the message names only the first. The texts holding NULs are built
  // with an explicit length, since a plain literal would end at its first NUL.
  struct Case {
    std::string path;
    json::object body;
    int status;
    std::string answer;
  } cases[] = {
      {"/api/accounts/import/csv",
       {{"content", "When,Description,Amount\n2024-01-01,x,1\n"}, {"columnMapping", {{"date", "Date"}}}},
       400,
       R"({"error":"invalid column mapping: date column \"Date\" not found in CSV headers"})"},
      {"/api/accounts/import/csv",
       {{"content", "Date,Amount\n2024-01-01,abc\n2024-01-02,\"x\"y\n"},
        {"columnMapping", {{"date", "Date"}, {"amount", "Amount"}}}},
       400,
       R"j({"error":"no valid rows found in file (row 2: invalid amount)"})j"},
      {"/api/accounts/import/csv",
       {{"content", "Date,Amount\n"}, {"columnMapping", {{"date", "Date"}}}, {"amountSignConvention", "Standard"}},
       400,
       R"({"error":"invalid amount sign convention"})"},
      {"/api/accounts/import/csv", {{"content", "x"}, {"colour", "red"}}, 400, R"({"error":"invalid request body"})"},
      {"/api/accounts/import/ofx",
       {{"ofxContent", "Date,Payee\n2024-01-01,x\n"}},
       400,
       R"({"error":"this file could not be read well enough to tell which accounts it covers: parse ofx: no <OFX> root element found","code":"unreadable_statement"})"},
      {"/api/accounts/import/ofx",
       {{"ofxContent", "<OFX></OFX>"}, {"assignments", {{{"reference", "a"}, {"accountId", "not-an-id"}}}}},
       400,
       R"({"error":"invalid request body"})"},
      {"/api/csv-import-profiles",
       {{"name", "Bank"}, {"columnMapping", {{"date", "Date"}}}, {"amountSignConvention", "Standard"}},
       400,
       R"({"error":"invalid amount sign convention"})"},
      {"/api/csv-import-profiles",
       {{"name", ""}, {"amountSignConvention", "standard"}},
       400,
       R"({"error":"name is required"})"},
      {"/api/imports/csv/preview",
       {{"csvContent", ""}},
       400,
       R"({"error":"failed to parse CSV: read header row: end of input"})"},
      // Lines that end with a carriage return alone.
      {"/api/imports/csv/preview",
       {{"csvContent", "Date,Payee,Amount\r2024-01-01,x,1\r"}},
       400,
       R"({"error":"failed to parse CSV: the file's lines end with a carriage return only; save it again with )"
       R"(ordinary line ends"})"},
      {"/api/accounts/import/csv",
       {{"content", "Date,Payee,Amount\r2024-01-01,x,1\r2024-01-02,y,2\r"},
        {"columnMapping", {{"date", "Date"}, {"payee", "Payee"}, {"amount", "Amount"}}}},
       400,
       R"({"error":"this file could not be read well enough to tell which accounts it covers: the file's lines )"
       R"(end with a carriage return only; save it again with ordinary line ends","code":"unreadable_statement"})"},
      {"/api/imports/csv/preview-profile",
       {{"csvContent", "Date\n"}, {"columnMapping", {{"date", "Date"}}}},
       400,
       R"({"error":"invalid amount sign convention"})"},
      // A UTF-16 file read as another encoding: its NULs are named, in any
      // statement's text; elsewhere a NUL is a malformed body.
      {"/api/accounts/import/csv",
       {{"content", std::string("D\0a\0t\0e\0,\0P\0", 12)}, {"columnMapping", {{"date", "Date"}}}},
       400,
       R"({"error":"the file's text holds NUL characters, as a file saved as UTF-16 does: send it as UTF-8 text"})"},
      {"/api/accounts/import/ofx",
       {{"ofxContent", std::string("<\0O\0F\0X\0>\0", 10)}},
       400,
       R"({"error":"the file's text holds NUL characters, as a file saved as UTF-16 does: send it as UTF-8 text"})"},
      {"/api/imports/csv/preview",
       {{"csvContent", std::string("D\0a\0", 4)}},
       400,
       R"({"error":"the file's text holds NUL characters, as a file saved as UTF-16 does: send it as UTF-8 text"})"},
      {"/api/accounts/import/ofx",
       {{"ofxContent", "<OFX></OFX>"}, {"filename", std::string("a\0b", 3)}},
       400,
       R"({"error":"invalid request body"})"},
  };
  // The cases run one after another against the same book. The count of batches at the end of the
  // test covers them all: none of these refusals may leave a batch behind.
  for (const auto& c : cases) EXPECT_EQ(this->post(c.path, c.body, c.status), json::parse(c.answer)) << c.answer;
  // Two assignments to one account clash before anything is read.
  const std::string id = this->checking_.String();
  // Each assignment would be fine alone; together they send two sections of one file to the same
  // account. The whole upload is refused, not just the second section.
  auto clash = this->uploadCSV(
      kJanuary, {{"assignments", {{{"reference", "A"}, {"accountId", id}}, {{"reference", "B"}, {"accountId", id}}}}},
      400);
  EXPECT_EQ(text(clash, "code"), "section_account_conflict");
  EXPECT_EQ(this->rows_->Count("SELECT COUNT(*) FROM import_batches"), 0);
}

// A plain export whose rows carry one field more than its header, the
// amount left empty in the first of them: its first line is its header.
TYPED_TEST(ImportRoutesTest, RowsWiderThanTheirHeaderAreReadBelowTheFirstLine) {
  // Five rows of four fields stand under a header of three. Columns are found by their place in
  // the header, so Payee is still the second field, and the trailing "card 1" belongs to no column
  // and is passed over.
  const json::value sections =
      this->post("/api/accounts/import/csv",
                 {{"filename", "wide.csv"},
                  {"content",
                   "Date,Payee,Amount\n"
                   "2024-03-01,Corner shop,,card 1\n"
                   "2024-03-02,Bakery,-4.20,card 1\n"
                   "2024-02-30,Bad day,,card 1\n"
                   "2024-03-04,Garage,n/a,card 1\n"
                   "2024-03-05,Refund,,card 1\n"},
                  {"columnMapping", {{"date", "Date"}, {"amount", "Amount"}, {"payee", "Payee"}}}},
                 201);
  // The mapping names no account reference column, so the whole file is a single section.
  ASSERT_EQ(sections.as_array().size(), 1u) << sections;
  const auto& s = sections.at(0);
  // Of the five rows, 2024-02-30 is no real date and "n/a" is no amount, which leaves three.
  EXPECT_EQ(s.at("rowCount").as_int64(), 3);
  std::vector<std::string> payees;
  std::vector<int64_t> amounts;
  for (const auto& r : s.at("rows").as_array()) {
    payees.push_back(text(r, "payee"));
    amounts.push_back(r.at("amountCents").as_int64());
  }
  EXPECT_EQ(payees, (std::vector<std::string>{"Corner shop", "Bakery", "Refund"}));
  // An empty amount reads as zero and keeps its row, unlike "n/a", which is an error. "-4.20"
  // gives -420.
  EXPECT_EQ(amounts, (std::vector<int64_t>{0, -420, 0}));
  // Rows are numbered with the header as row 1, so the third row of data is row 4 and the fourth
  // is row 5.
  EXPECT_EQ(s.at("rowErrors"),
            json::parse(R"(["row 4: invalid date for format \"YYYY-MM-DD\"","row 5: invalid amount"])"));
}

// The account's reference is made of its kind, BANKID and ACCTID: "bank:111:99001234". The rows
// stand newest first, so the earliest date, 2024-03-03, is in the second one, and together they
// come to -50.00 + 300.00 = 250.00. Tests below edit this text by searching for "99001234",
// "-50.00", "300.00" and the LEDGERBAL element, so each of these has to stay in it exactly once.
const char* kOFX = R"(OFXHEADER:100
<OFX><SIGNONMSGSRSV1><SONRS><FI><ORG>Example Bank<FID>321</FI></SONRS></SIGNONMSGSRSV1>
<BANKMSGSRSV1><STMTTRNRS><STMTRS>
<BANKACCTFROM><BANKID>111<ACCTID>99001234<ACCTTYPE>CHECKING</BANKACCTFROM>
<BANKTRANLIST>
<STMTTRN><DTPOSTED>20240305<TRNAMT>-50.00<FITID>F1<NAME>Grocer</STMTTRN>
<STMTTRN><DTPOSTED>20240303<TRNAMT>300.00<FITID>F2<NAME>Employer</STMTTRN>
</BANKTRANLIST>
<LEDGERBAL><BALAMT>1000.00</LEDGERBAL>
</STMTRS></STMTTRNRS></BANKMSGSRSV1></OFX>
)";

TYPED_TEST(ImportRoutesTest, AnOFXStatementOpensANewAccountAtItsLedgerBalance) {
  // The empty name asks for a made-up one: the bank's name, the kind of account and the last four
  // digits of its number, as checked below.
  const json::object body{{"filename", "march.qfx"},
                          {"ofxContent", kOFX},
                          {"createAccounts", {{{"reference", "bank:111:99001234"}, {"name", ""}}}}};
  auto got = this->post("/api/accounts/import/ofx", body, 201);
  ASSERT_EQ(got.as_array().size(), 1u);
  const auto& section = got.at(0);
  EXPECT_TRUE(section.at("created").as_bool());
  EXPECT_EQ(text(section.at("account"), "name"), "Example Bank Checking ...1234");
  EXPECT_EQ(section.at("statementEndingBalanceCents").as_int64(), 100000);
  // 1,000.00 less the rows' 250.00, the day before the first row.
  EXPECT_EQ(section.at("account").at("balanceCents").as_int64(), 75000);
  const std::string account = text(section.at("account"), "id");
  // The opening balance is a transaction of its own, which the account points to. It is dated the
  // day before the earliest row, 2024-03-03, and not the day before the first one in the file,
  // which is 2024-03-05.
  EXPECT_EQ(this->rows_->Text("SELECT t.date || ' ' || t.amount_cents FROM transactions t JOIN accounts a ON "
                              "a.initial_balance_transaction_id = t.id WHERE a.id = " +
                              Quoted(*platform::ParseUUID(account))),
            "2024-03-02 75000");
  // The signature keeps the full reference for matching, while its label shows only the last four
  // digits.
  EXPECT_EQ(this->rows_->Text("SELECT label FROM account_import_signatures WHERE signature = 'bank:111:99001234'"),
            "Bank account statement (OFX/QFX) ending in 1234");

  // The rows have to be in the register before the second upload can recognise them as duplicates.
  this->commit(text(section.at("batch"), "id"));
  // The same file again: every line is one the account holds.
  auto again =
      this->post("/api/accounts/import/ofx", json::object{{"filename", "march.qfx"}, {"ofxContent", kOFX}}, 201);
  // This upload names no account to create or assign: the signature stored with the first one is
  // enough to find it.
  EXPECT_EQ(text(again.at(0), "resolution"), "matched");
  for (const auto& s : again.at(0).at("staged").as_array()) {
    EXPECT_EQ(text(s, "matchStatus"), "duplicate");
    EXPECT_TRUE(s.at("excluded").as_bool());
  }

  // A statement without a ledger balance has no balances: the new account
  // opens at nothing, and the answer names no closing balance.
  std::string noLedger = kOFX;
  // The length erased is that of the whole element. If the element were not found, erase would
  // throw and end the test, so the rest cannot run on an unchanged statement.
  noLedger.erase(noLedger.find("<LEDGERBAL>"), std::string("<LEDGERBAL><BALAMT>1000.00</LEDGERBAL>").size());
  // Another account number makes the reference unknown again, so that a new account is opened
  // instead of the first one being matched.
  noLedger.replace(noLedger.find("99001234"), 8, "77005678");
  auto bare = this->post("/api/accounts/import/ofx",
                         json::object{{"filename", "other.qfx"},
                                      {"ofxContent", noLedger},
                                      {"createAccounts", {{{"reference", "bank:111:77005678"}}}}},
                         201);
  EXPECT_TRUE(bare.at(0).at("created").as_bool());
  // The rows come to 250.00, but they are only staged, so they do not count towards the balance
  // yet.
  EXPECT_EQ(bare.at(0).at("account").at("balanceCents").as_int64(), 0);
  EXPECT_FALSE(bare.at(0).as_object().contains("statementEndingBalanceCents"));
}

// Rows of a statement that could not be read would leave their amounts in
// an opening balance worked out from the ledger balance: none is made, and
// the statement is not one without activity.
TYPED_TEST(ImportRoutesTest, UnreadableOFXRowsOpenNoBalance) {
  // Each call gives the statement its own account number and file name, so every upload opens a
  // new account. The number has to be eight characters long to take the place of the old one.
  auto upload = [&](std::string ofx, const std::string& acct) {
    ofx.replace(ofx.find("99001234"), 8, acct);
    const json::object body{{"filename", acct + ".qfx"},
                            {"ofxContent", ofx},
                            {"createAccounts", {{{"reference", "bank:111:" + acct}, {"name", ""}}}}};
    return this->post("/api/accounts/import/ofx", body, 201).at(0);
  };
  std::string oneBad = kOFX;
  // The zero after the 5 is replaced by a capital letter O, which makes the amount unreadable
  // without changing its length.
  oneBad.replace(oneBad.find("-50.00"), 6, "-5O.00");
  const auto one = upload(oneBad, "11110001");
  EXPECT_TRUE(one.at("created").as_bool());
  // Rows of an OFX file are numbered from 1 in file order, there being no header row to count.
  EXPECT_EQ(one.at("rowErrors"), json::parse(R"(["transaction 1: invalid OFX amount"])"));
  EXPECT_EQ(one.at("rowCount").as_int64(), 1);
  EXPECT_FALSE(one.as_object().contains("noActivity"));
  // With the one readable row, the ledger balance would give 1000.00 - 300.00 = 700.00, while the
  // true opening is 750.00 because of the unread -50.00. The account therefore opens at zero, with
  // no opening transaction.
  EXPECT_EQ(one.at("account").at("balanceCents").as_int64(), 0);
  EXPECT_EQ(this->rows_->Count("SELECT COUNT(*) FROM transactions WHERE payee = 'Initial Balance'"), 0);

  // Built on the text that already has one bad row, so that neither row can be read now.
  std::string allBad = oneBad;
  allBad.replace(allBad.find("300.00"), 6, "3OO.00");
  const auto all = upload(allBad, "11110002");
  EXPECT_EQ(all.at("rowErrors").as_array().size(), 2u);
  EXPECT_EQ(all.at("rowCount").as_int64(), 0);
  // No rows came through, yet the statement did hold some. Marking it as without activity would
  // hide the two errors.
  EXPECT_FALSE(all.as_object().contains("noActivity"));
  EXPECT_EQ(this->rows_->Count("SELECT COUNT(*) FROM transactions WHERE payee = 'Initial Balance'"), 0);
}

TYPED_TEST(ImportRoutesTest, CommitsAnswerWhatTheyWroteAndWhatBecameOfTheReconciliation) {
  // Puts the header in front of the given rows, all of reference A, and assigns them to Checking,
  // so the answer has one section, which is returned. Each call stages a new batch in the same
  // account.
  auto staged = [&](const std::string& csv) {
    auto got = this->uploadCSV("Date,Description,Amount,Acct\n" + csv,
                               {{"assignments", {{{"reference", "A"}, {"accountId", this->checking_.String()}}}}});
    return got.at(0);
  };
  // Twin lines both commit; the statement's figures add up.
  auto a = staged("2024-01-10,Twin,-5.00,A\n2024-01-10,Twin,-5.00,A\n2024-01-20,Pay,100.00,A\n");
  auto done = this->commit(text(a.at("batch"), "id"),
                           R"({"statement":{"date":"2024-01-31","startingBalanceCents":0,"endingBalanceCents":9000}})");
  EXPECT_EQ(done.at("committedCount").as_int64(), 3);
  EXPECT_EQ(done.at("transactionIds").as_array().size(), 3u);
  EXPECT_EQ(text(done.at("reconciliation"), "state"), "reconciled");
  // Two identical lines need different external ids, or the second would pass for the first; the
  // second twin gets the ending "#2".
  EXPECT_EQ(this->rows_->Count("SELECT COUNT(*) FROM transactions WHERE external_id LIKE '%#2'"), 1);
  // Sent again (its answer lost on the way): the import is in, with the
  // same status. A cancelled batch is not pending review.
  const Reply twice = this->srv_->Post("/api/imports/" + text(a.at("batch"), "id") + "/commit");
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(json::parse(twice.body),
            json::parse(R"({"error":"this import is already in: it was committed before, and its transactions are )"
                        R"(in the register","code":"already_committed"})"));
  const std::string cancelled = "/api/imports/" + text(staged("2024-01-25,Gone,-1.00,A\n").at("batch"), "id");
  EXPECT_EQ(this->srv_->Post(cancelled + "/cancel").status, 204);
  const Reply refused = this->srv_->Post(cancelled + "/commit");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(json::parse(refused.body), json::parse(R"({"error":"import batch is not pending review"})"));

  // 500 short of the closing balance: offered, and no reconciliation remains.
  auto b = staged("2024-02-10,Shop,-10.00,A\n");
  done = this->commit(text(b.at("batch"), "id"), R"({"statement":{"date":"2024-02-29","endingBalanceCents":8500}})");
  EXPECT_EQ(done.at("reconciliation"), json::parse(R"({"state":"offered","reason":"mismatch","deltaCents":500})"));
  EXPECT_EQ(this->rows_->Count("SELECT COUNT(*) FROM reconciliations"), 1);

  // Without a body there are no figures.
  auto c = staged("2024-03-10,Shop,-10.00,A\n");
  done = this->commit(text(c.at("batch"), "id"));
  EXPECT_EQ(done.at("reconciliation"), json::parse(R"({"state":"offered","reason":"no_balances"})"));

  // A row without envelope: nothing of the commit is written.
  auto d = staged("2024-04-10,Shop,-10.00,A\n2024-04-11,Shop,-11.00,A\n");
  // The second row is the one to lose its envelope. The first keeps its own, so a commit that
  // wrote row by row would already have written something before it met the gap.
  const std::string batch = text(d.at("batch"), "id"), row = text(d.at("staged").at(1), "id");
  EXPECT_EQ(this->srv_->Put("/api/imports/" + batch + "/staged/" + row + "/envelope", R"({"envelopeId":null})").status,
            204);
  const int64_t before = this->imported();
  EXPECT_EQ(this->commit(batch, "", 400),
            json::parse(R"({"error":"every non-transfer row must have an envelope before committing: staged row )" +
                        row + R"("})"));
  // The count is unchanged although the first row was ready to go in: a commit writes its rows
  // together or not at all.
  EXPECT_EQ(this->imported(), before);
}

// Stands in for memory kept for reuse (a password hash's work area) while a
// test watches when it is handed back. The first release comes before the
// file is read; a later one waits, a generous while at most, for the test's
// client to have read its answer whole, and counts as early if it gave up.
class keptMemory {
 public:
  // Makes and registers the one instance on the first call and hands the same one back later, so
  // the release is registered once however many tests watch. Each call clears the counts and the
  // read mark, under the lock because a release may be running on a server thread.
  static keptMemory& Watch() {
    static keptMemory* kept = [] {
      auto* k = new keptMemory;  // never destroyed: its release stays registered
      platform::KeepsSpareMemory([k] { k->release(); });
      return k;
    }();
    std::lock_guard lock(kept->mu_);
    kept->watching_ = true;
    kept->read_ = false;
    kept->started_ = kept->done_ = kept->early_ = 0;
    return *kept;
  }
  // The registered release holds a bare pointer to the instance, so nothing may destroy it;
  // deleting the destructor has the compiler enforce that.
  ~keptMemory() = delete;

  // Called by the test once its client holds the whole answer. It wakes a release that is waiting
  // in release() and lets later ones pass at once.
  void AnswerRead() {
    std::lock_guard lock(mu_);
    read_ = true;
    cv_.notify_all();
  }
  // Waits (a generous while at most) for `n` releases to be done; then
  // stops watching and gives how many of them came early.
  int Early(int n) {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, platform::testing::kEventWait, [&] { return done_ >= n; })) << done_;
    watching_ = false;
    return early_;
  }

 private:
  void release() {
    std::unique_lock lock(mu_);
    // Uploads of other tests reach this too, and must not be made to wait for an answer nobody
    // announces.
    if (!watching_) return;
    // The wait is what exposes a release that comes too soon. If the server released before
    // sending its answer, it would be held here, the client could not finish reading, and the wait
    // would run out and count as early. With the answer already sent, AnswerRead ends the wait.
    // The time limit keeps an early release from blocking for good.
    if (++started_ > 1 && !cv_.wait_for(lock, platform::testing::kEventWait, [&] { return read_; })) ++early_;
    ++done_;
    cv_.notify_all();
  }

  // Guards all the fields below; the test's thread and the server's threads both use them.
  std::mutex mu_;
  std::condition_variable cv_;
  bool watching_ = false, read_ = false;
  // started_ tells the first release from the later ones, done_ counts those that have finished
  // waiting, and early_ those whose wait ran out.
  int started_ = 0, done_ = 0, early_ = 0;
};

// A large file hands spare memory back before it is read and again once its
// answer is out, never while the client is still waiting for it.
TYPED_TEST(ImportRoutesTest, ALargeUploadHandsMemoryBackOnlyOnceItsAnswerIsOut) {
  // Watching has to begin before the upload, or the release made ahead of reading the file would
  // go uncounted.
  keptMemory& kept = keptMemory::Watch();
  json::object body{{"filename", "jan.csv"},
                    {"content", kJanuary},
                    {"columnMapping", {{"date", "Date"}, {"amount", "Amount"}, {"payee", "Description"}}},
                    {"defaultAccountId", this->checking_.String()}};
  std::string upload = json::serialize(body);
  // The spaces go in just before the closing brace, where JSON allows them. The request grows by 1
  // MiB while the statement it carries stays five lines long.
  upload.insert(upload.size() - 1, std::string(1 << 20, ' '));  // the size of a large statement
  const Reply r = this->srv_->Post("/api/accounts/import/csv", upload);
  // Post has returned with the whole answer, so the second release may now finish. This comes
  // before the checks below because Early waits for that release.
  kept.AnswerRead();
  EXPECT_EQ(r.status, 201) << r.body;
  // Two releases are awaited, one before the file is read and one after the answer. A count that
  // falls short fails inside Early.
  EXPECT_EQ(kept.Early(2), 0) << "memory was handed back while the client waited for the answer";
}

// A statement gives its pass of the files' gate back once it has been read,
// before its answer is written: while one household's long preview waits
// unread (its client's receive buffer small), another household's file,
// too large to share the gate with the first, is answered, and the first
// answer is still there to be read whole.
TYPED_TEST(ImportRoutesTest, AnUnreadAnswerGivesTheGatesPassBack) {
  // The cookies of this sign-in are kept for the hand-written request below, which has to come
  // from another household than the requests sent through the test server.
  const TestServer::Member first = this->srv_->SignIn();
  this->srv_->SignIn();  // the second household: the server's own requests
  // Five rows of a 3 MB cell: an answer far larger than the sockets take.
  std::string csv = "Date,Description\n";
  // Five cells of 3 MiB make about 15 MiB, and a preview sends the cells back, so the answer is as
  // large as the file.
  for (int i = 0; i < 5; ++i) csv += "2024-03-0" + std::to_string(i + 1) + "," + std::string(3 << 20, 'x') + "\n";
  const std::string body = json::serialize(json::object{{"csvContent", csv}});
  // The request is written by hand because the test must control its socket and stop reading
  // halfway, while the server's own helper returns only with the complete answer.
  std::string ask = "POST /api/imports/csv/preview HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
  for (const auto& [k, v] : first.cookie) ask += k + ": " + v + "\r\n";
  ask += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // Set before connecting, so that the small window holds from the start of the connection and the
  // server soon has to stop sending.
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(this->srv_->Port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Appends whatever has arrived, at most 64 KiB at a time, and gives false once the connection is
  // closed or has failed.
  auto read_some = [&](std::string& got) {
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
    return true;
  };
  // A send may take only part of the data, so the loop goes on from where the last one stopped.
  // MSG_NOSIGNAL turns a connection closed by the server into an error the test can report, where
  // SIGPIPE would end the process.
  for (size_t sent = 0; sent < ask.size();) {
    const ssize_t n = ::send(fd, ask.data() + sent, ask.size() - sent, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    sent += static_cast<size_t>(n);
  }
  // Reading stops as soon as the headers are complete. By then the file has been read and the
  // answer begun, and most of the body is still waiting to be sent.
  std::string got;
  while (got.find("\r\n\r\n") == std::string::npos) ASSERT_TRUE(read_some(got)) << got;
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got.substr(0, 200);

  // 18 MB beside the first 15 MB passes the gate's 32 MB: it goes in only
  // once the first has given its pass back.
  std::string padded = json::serialize(json::object{{"csvContent", kJanuary}});
  padded.insert(padded.size() - 1, std::string(18 << 20, ' '));
  const Reply second = this->srv_->Post("/api/imports/csv/preview", padded);
  EXPECT_EQ(second.status, 200) << second.body;

  // The first answer waited meanwhile, and is all there.
  bool whole = false;
  while (!whole && read_some(got)) whole = got.ends_with("0\r\n\r\n");
  ::close(fd);
  // The answer is sent in chunks and ends with an empty one, "0\r\n\r\n", which is where the
  // reading stops. A connection closed before that leaves this false.
  EXPECT_TRUE(whole) << "the first answer was cut";
  // The cells alone are 5 times 3 MiB, so a complete answer has to be larger than 15 MiB.
  EXPECT_GT(got.size(), 15u << 20);
}

TYPED_TEST(ImportRoutesTest, OfTwoCommitsAtOnceOneIsAnswered200AndTheOther409) {
  auto got = this->uploadCSV("Date,Description,Amount,Acct\n2024-01-10,A,-5.00,A\n2024-01-11,B,-6.00,A\n",
                             {{"assignments", {{{"reference", "A"}, {"accountId", this->checking_.String()}}}}});
  const std::string path = "/api/imports/" + text(got.at(0).at("batch"), "id") + "/commit";
  // Holds both threads until each is ready, so that the two commits go out as close together as
  // possible.
  std::barrier start(2);
  // Each thread writes its own element, so no lock is needed; the joins below come before the
  // values are read.
  std::vector<int> statuses(2);
  auto commit = [&](int i) {
    start.arrive_and_wait();
    statuses[static_cast<size_t>(i)] = this->srv_->Post(path).status;
  };
  std::thread x(commit, 0), y(commit, 1);
  x.join();
  y.join();
  // Either request may win, so the statuses are compared without regard to order.
  EXPECT_THAT(statuses, ::testing::UnorderedElementsAre(200, 409));
  // The batch has two rows; a second commit that also wrote would make it four.
  EXPECT_EQ(this->imported(), 2);
}

TYPED_TEST(ImportRoutesTest, BatchRoutesCheckTheirIdentifiersAndTheBook) {
  auto got = this->uploadCSV("Date,Description,Amount,Acct\n2024-01-10,A,-5.00,A\n",
                             {{"assignments", {{{"reference", "A"}, {"accountId", this->checking_.String()}}}}});
  const std::string batch = text(got.at(0).at("batch"), "id");
  const std::string row = text(got.at(0).at("staged").at(0), "id");
  // A well-formed id that belongs to nothing, to tell 404 answers from the 400 given for text that
  // is no id.
  const std::string missing = Uuid::New().String();
  const auto other = this->rows_->NewBook();
  // Where two things are wrong, the expected error shows which is checked first: with the batch id
  // "x" and an empty accountId, the batch id is named. An envelope of another book is answered
  // like a malformed one, and an account of another book like a missing one, so the answers do not
  // reveal that either exists.
  struct Case {
    std::string method, path, body;
    int status;
    std::string error;
  } cases[] = {
      {"GET", "/api/imports/x", "", 400, "invalid import batch id"},
      {"POST", "/api/imports/x/commit", "", 400, "invalid import batch id"},
      {"POST", "/api/imports/x/cancel", "", 400, "invalid import batch id"},
      {"PUT", "/api/imports/x/account", R"({"accountId":""})", 400, "invalid import id"},
      {"PUT", "/api/imports/" + batch + "/account", R"({"accountId":""})", 400, "invalid accountId"},
      {"POST", "/api/imports/" + batch + "/staged/x/exclude", "", 400, "invalid staged transaction id"},
      {"POST", "/api/imports/x/staged/" + row + "/include", "", 400, "invalid import batch id"},
      {"PUT", "/api/imports/" + batch + "/staged/" + row + "/envelope", R"({"envelopeId":"x"})", 400,
       "invalid envelopeId"},
      // An envelope of another book.
      {"PUT", "/api/imports/" + batch + "/staged/" + row + "/envelope",
       R"({"envelopeId":")" + other.Expense.String() + R"("})", 400, "invalid envelopeId"},
      {"GET", "/api/imports/" + missing, "", 404, "import batch not found"},
      {"POST", "/api/imports/" + missing + "/staged/" + row + "/exclude", "", 404, "staged transaction not found"},
      {"POST", "/api/imports/" + batch + "/commit", "{", 400, "invalid request body"},
      {"PUT", "/api/imports/" + batch + "/account", R"({"accountId":")" + missing + R"("})", 404, "account not found"},
      // A profile for an account of another book.
      {"POST", "/api/csv-import-profiles",
       R"({"name":"P","accountId":")" + this->rows_->Account(other.ID, {.Name = "Checking"}).String() +
           R"(","columnMapping":{"date":"Date","payee":""},"amountSignConvention":"standard"})",
       404, "account not found"},
      {"DELETE", "/api/csv-import-profiles/" + missing, "", 404, "import profile not found"},
      {"PUT", "/api/csv-import-profiles/x", "", 400, "invalid profile id"},
  };
  for (const auto& c : cases) {
    const Reply r = this->srv_->Do(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << r.body;
    // The whole answer is compared, so these errors carry a message and no code.
    EXPECT_EQ(json::parse(r.body), json::parse(R"({"error":")" + c.error + R"("})")) << c.path;
  }
  // The batch is still usable after all the refusals, and including a row that was not excluded is
  // accepted as well.
  EXPECT_EQ(this->srv_->Post("/api/imports/" + batch + "/staged/" + row + "/include").status, 204);
  // The refused envelope of the other book must not have been stored on the row either.
  EXPECT_EQ(this->rows_->Count("SELECT COUNT(*) FROM import_staged_transactions WHERE suggested_envelope_id = " +
                               Quoted(other.Expense)),
            0);
  EXPECT_EQ(this->srv_->Post("/api/imports/" + batch + "/cancel").status, 204);
  // A cancelled batch leaves the list of open imports, which is then an empty array and not null.
  EXPECT_EQ(json::parse(this->srv_->Get("/api/imports/open").body), json::array());
}

TYPED_TEST(ImportRoutesTest, CSVProfilesAreKeptTestedAndPreviewed) {
  EXPECT_EQ(json::parse(this->srv_->Get("/api/csv-import-profiles").body), json::array());
  const json::object mapping{{"date", "When"}, {"amount", "Sum"}, {"payee", "Who"}};
  // The date format is written as a sample date, month first here; error messages show the same
  // format as MM/DD/YYYY.
  auto made = this->post("/api/csv-import-profiles",
                         {{"name", "Bank"},
                          {"accountId", this->checking_.String()},
                          {"columnMapping", mapping},
                          {"dateFormat", "01/02/2006"},
                          {"amountSignConvention", "standard"}},
                         201);
  const std::string id = text(made, "id");
  EXPECT_EQ(text(made, "accountId"), this->checking_.String());
  EXPECT_EQ(made.at("columnMapping"), json::parse(R"({"date":"When","amount":"Sum","payee":"Who"})"));

  // A change keeps the account link.
  const Reply changed = this->srv_->Put(
      "/api/csv-import-profiles/" + id,
      json::serialize(json::object{
          {"name", "Bank 2"},
          {"accountId", Uuid::New().String()},
          {"columnMapping", {{"date", "When"}, {"debit", "Debit"}, {"credit", "Credit"}, {"payee", "Who"}}},
          {"dateFormat", "01/02/2006"},
          {"amountSignConvention", "debit_credit"}}));
  // The account id sent with the change belongs to no account, yet the answer is 200 and still
  // names Checking: the link is set when the profile is made, and a later one is passed over.
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(text(json::parse(changed.body), "accountId"), this->checking_.String());
  EXPECT_EQ(text(json::parse(changed.body), "amountSignConvention"), "debit_credit");

  std::string csv = "When,Who,Sum,Debit,Credit\n";
  // Twelve good rows, more than the ten a test shows. The Sum column is left empty since the
  // changed profile takes its amounts from Debit and Credit, and days before the 10th have no
  // leading zero, which the format accepts.
  for (int i = 1; i <= 12; ++i) csv += "3/" + std::to_string(i) + "/2024,Shop,,1.00,\n";
  csv += "13/40/2024,Bad,,1,\n";
  // A stray quote costs its row alone.
  csv += "3/20/2024,12\" PIZZA,,1,\n3/21/2024,After,,1,\n";
  auto tested = this->post("/api/csv-import-profiles/" + id + "/test", {{"csvContent", csv}}, 200);
  // The twelve rows and the one after the stray quote make 13; the two bad ones are not counted.
  // The sample beside it stops at ten rows, so the count is the only sign of the rest.
  EXPECT_EQ(tested.at("rowCount").as_int64(), 13);
  EXPECT_EQ(tested.at("rows").as_array().size(), 10u);
  // A debit of 1.00 is money going out, so it comes back as -100 cents.
  EXPECT_EQ(tested.at("rows").at(0), json::parse(R"({"date":"2024-03-01","amountCents":-100,"payee":"Shop"})"));
  // The header is row 1 and the good rows are 2 to 13, which puts the bad date in row 14 and the
  // stray quote in row 15.
  EXPECT_EQ(tested.at("parseErrors"), json::parse(R"(["row 14: invalid date for format \"MM/DD/YYYY\"",
                                                      "row 15: line 15: bare \" in non-quoted field"])"));

  // Tries out a mapping without saving it as a profile. The file has only a header, and the
  // missing column is still what gets reported.
  auto previewed = this->post(
      "/api/imports/csv/preview-profile",
      {{"csvContent", "Date\n"}, {"columnMapping", {{"date", "When"}}}, {"amountSignConvention", "standard"}}, 400);
  EXPECT_EQ(previewed,
            json::parse(R"({"error":"invalid column mapping: date column \"When\" not found in CSV headers"})"));
  auto header = this->post("/api/imports/csv/preview", {{"csvContent", " A ,B\n1,2\n"}}, 200);
  // Spaces around a header name are trimmed, so " A " can be mapped as "A".
  EXPECT_EQ(header, json::parse(R"({"headers":["A","B"],"rows":[["1","2"]]})"));
  // A first line that reads as a row says so; a format keeps that and a side column.
  auto noHeader = this->post("/api/imports/csv/preview", {{"csvContent", "03/07/2025,45.10,DR\n"}}, 200);
  // The line stays in headers even though it reads as data, and with no line below it rows is
  // null, where a file with rows gives an array.
  EXPECT_EQ(noHeader, json::parse(R"({"headers":["03/07/2025","45.10","DR"],"rows":null,"firstLineIsData":true})"));
  // Without a header the columns are named by position, counted from 1. The payee may share a
  // column with the date, as there are only three to choose from.
  const json::object placed{
      {"date", "Column 1"}, {"amount", "Column 2"}, {"side", "Column 3"}, {"payee", "Column 1"}, {"firstLineIsData", true}};
  auto kept = this->post("/api/csv-import-profiles",
                         {{"name", "No header"},
                          {"columnMapping", placed},
                          {"dateFormat", "02/01/2006"},
                          {"amountSignConvention", "standard"}},
                         201);
  EXPECT_EQ(kept.at("columnMapping"), json::value(placed));
  auto read = this->post("/api/csv-import-profiles/" + text(kept, "id") + "/test",
                         {{"csvContent", "03/07/2025,45.10,DR\n04/07/2025,5.00,CR\n"}}, 200);
  // Both lines count, the first included, because the saved mapping says that the first line is
  // data.
  EXPECT_EQ(read.at("rowCount").as_int64(), 2);
  // The side column gives the sign to amounts written without one: DR makes 45.10 into -4510, and
  // CR leaves 5.00 at 500.
  EXPECT_EQ(read.at("rows").at(0).at("amountCents").as_int64(), -4510);
  EXPECT_EQ(read.at("rows").at(1).at("amountCents").as_int64(), 500);
  EXPECT_EQ(this->srv_->Delete("/api/csv-import-profiles/" + text(kept, "id")).status, 204);
  // A line of a million empty fields is refused before it is held.
  auto wide = this->post("/api/imports/csv/preview", {{"csvContent", std::string(1'000'000, ',')}}, 400);
  // The limit is taken from the parser's own constant, so this check follows it when it changes.
  EXPECT_EQ(text(wide, "error"), "failed to parse CSV: read header row: line 1: more than " +
                                     std::to_string(kCSVMaxFields) + " fields");

  EXPECT_EQ(this->srv_->Delete("/api/csv-import-profiles/" + id).status, 204);
  // Empty again only because both profiles were deleted, the one without a header included.
  EXPECT_EQ(json::parse(this->srv_->Get("/api/csv-import-profiles").body), json::array());
}

}  // namespace
}  // namespace zorv::imports
