// The PDF profile routes over real HTTP on the assembled server, on both engines.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <optional>
#include <string>
#include <tuple>

#include "cmd/api/run.hpp"
#include "cmd/api/testserver.hpp"
#include "db/testing/dbtest.hpp"
#include "internal/imports/imports_testing.hpp"
#include "internal/imports/route_testing.hpp"
#include "internal/imports/statement_pdfs.hpp"
#include "internal/llm/llm_testing.hpp"
#include "internal/pdfium/testpdf.hpp"
#include "internal/platform/values/encoding.hpp"

namespace zorv::imports {
namespace {

namespace json = boost::json;
using api::testing::Reply;
using api::testing::TestConfig;
using api::testing::TestServer;

// A card statement whose figures add up: 100.00 before, plus a charge of 20.00, less a refund of
// 5.00, gives the 115.00 printed as the new balance. Tests that expect a passed consistency check
// depend on this sum, so a changed row needs a changed balance.
const std::vector<std::string> kStatement = {
    "Example Card Services",   "Closing Date: 03/31/2024",   "Previous Balance: $100.00", "New Balance: $115.00",
    "Date Description Amount", "03/05 HARDWARE STORE 20.00", "03/09 REFUND -5.00",        "Total Activity",
};

// The JSON of a body, null for an empty one.
json::value parsed(const std::string& body) { return body.empty() ? json::value() : json::parse(body); }

// Puts the lines on a single page and encodes the file the way the routes expect it in their JSON.
std::string base64PDF(const std::vector<std::string>& lines) {
  return platform::Base64StdEncode(pdfium::testpdf::Build({pdfium::testpdf::PageSpec{lines}}));
}

// A pattern set that fits kStatement. The row pattern has the four required groups, month, day,
// payee and amount, so "03/05 HARDWARE STORE 20.00" splits into 03, 05, HARDWARE STORE and 20.00.
// The layout is written as a Go reference date, which makes 01/02/2006 mean month, day and
// four-digit year. No period start or account reference is read here; tests that need them add
// those patterns.
json::object patterns() {
  return {{"matcherPattern", "Example Card Services"},
          {"datePattern", R"(Closing Date:\s*(\d{2}/\d{2}/\d{4}))"},
          {"dateLayout", "01/02/2006"},
          {"endingBalancePattern", R"(New Balance:\s*(-?\$?[\d,]+\.\d{2}))"},
          {"startingBalancePattern", R"(Previous Balance:\s*(-?\$?[\d,]+\.\d{2}))"},
          {"activityStartPattern", R"(Date\s+Description\s+Amount)"},
          {"activityEndPattern", "Total Activity"},
          {"transactionRowPattern", R"(^(\d{2})/(\d{2})\s+(.+?)\s+(-?\$?[\d,]+\.\d{2})$)"}};
}

// A complete body for creating or replacing a profile. Tests alter single keys of it, so that a
// refusal can be traced to the one key they changed.
json::object profileBody(const std::string& name, json::object pats = patterns()) {
  return {{"name", name},
          {"patterns", std::move(pats)},
          {"signConvention", "signed"},
          {"skipZeroAmountRows", false},
          {"amountsReversed", false}};
}

// Shares one signed-in book and one credit card account among the tests. The base is a dependent
// type, so its members have to be named through using declarations or this->, or the compiler
// would not look for them there.
template <class E>
class PDFProfileRoutesTest : public testing::RouteTest<E> {
 protected:
  using Base = testing::RouteTest<E>;
  using Base::book_;
  using Base::rows_;
  using Base::srv_;

  void SetUp() override {
    Base::SetUp();
    // A skip or fatal failure in the base only returns from the base's SetUp, not from this one.
    // Going on would use rows_ and book_ before they are known to be ready.
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    card_ = rows_->Account(book_.ID, {.Name = "Card", .Type = "credit_card"});
  }
  // Sends the JSON body, or an empty one for null, and checks the status with method, path and
  // reply in the failure message. The check is not fatal, so a wrong status still returns the
  // parsed reply, and a test reading a key it lacks then fails by exception. An empty reply comes
  // back as null.
  json::value call(const std::string& method, const std::string& path, const json::value& body, int want) {
    const Reply r = srv_->Do(method, path, body.is_null() ? "" : json::serialize(body));
    EXPECT_EQ(r.status, want) << method << " " << path << " " << r.body;
    return r.body.empty() ? json::value() : json::parse(r.body);
  }

  // A credit card account without an initial balance. Its type is what makes statement figures
  // come out negated.
  Uuid card_;
};
ZORV_ENGINE_TEST_SUITE(PDFProfileRoutesTest);

// Follows stored profiles through their life: refused bodies, listing, replacement and deletion.
TYPED_TEST(PDFProfileRoutesTest, StoreRefusalsAndOrder) {
  EXPECT_EQ(parsed(this->srv_->Get("/api/pdf-import-profiles").body), json::array());

  // Drops the amount group from the row pattern, leaving three groups where four or five are
  // required.
  auto three = patterns();
  three["transactionRowPattern"] = R"(^(\d{2})/(\d{2})\s+(.+?)$)";
  auto unknownKey = profileBody("X");
  unknownKey["color"] = "red";
  auto badConvention = profileBody("X");
  badConvention["signConvention"] = "mixed";
  struct Case {
    std::string name;
    json::value body;
    std::string want;
  };
  const std::vector<Case> refusals = {
      {"three groups", profileBody("X", three),
       R"({"error":"invalid PDF parsing profile pattern: transactionRowPattern must have exactly 4 capture groups )"
       R"((month, day, payee, amount), or 5 with the running balance, has 3"})"},
      {"no name", profileBody(""), R"({"error":"name is required"})"},
      {"unknown key", unknownKey, R"({"error":"invalid request body"})"},
      {"unknown sign convention", badConvention,
       R"({"error":"invalid PDF parsing profile pattern: signConvention must be \"signed\" or \"sectioned\""})"},
  };
  for (const auto& c : refusals) {
    const Reply r = this->srv_->Post("/api/pdf-import-profiles", json::serialize(c.body));
    EXPECT_EQ(r.status, 400) << c.name;
    // Both sides are parsed before the comparison, so spacing and key order in the reply do not
    // matter.
    EXPECT_EQ(parsed(r.body), parsed(c.want)) << c.name;
  }
  // The list is still empty, so none of the refused bodies left a profile behind.
  EXPECT_EQ(parsed(this->srv_->Get("/api/pdf-import-profiles").body), json::array());

  // Bravo is created first yet expected last, which shows that the list is ordered by name and not
  // by creation. The second Alpha shows that a name may be used twice in one book.
  const auto b = this->call("POST", "/api/pdf-import-profiles", profileBody("Bravo"), 201);
  this->call("POST", "/api/pdf-import-profiles", profileBody("Alpha"), 201);
  this->call("POST", "/api/pdf-import-profiles", profileBody("Alpha"), 201);
  const auto list = this->call("GET", "/api/pdf-import-profiles", nullptr, 200).as_array();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].at("name"), "Alpha");
  EXPECT_EQ(list[2].at("name"), "Bravo");
  // The patterns must come back exactly as sent, with no key added for those the profile leaves
  // out.
  EXPECT_EQ(list[2].at("patterns"), json::value(patterns()));

  const std::string id(b.at("id").as_string());
  auto renamed = profileBody("Charlie");
  renamed["amountsReversed"] = true;
  renamed["signConvention"] = "sectioned";
  // The replacement changes the name, the convention and the reversal together, and the reply must
  // already show the new values.
  const auto updated = this->call("PUT", "/api/pdf-import-profiles/" + id, renamed, 200);
  EXPECT_EQ(updated.at("name"), "Charlie");
  EXPECT_EQ(updated.at("amountsReversed"), true);
  EXPECT_EQ(updated.at("signConvention"), "sectioned");

  const auto other = this->rows_->NewBook();
  const auto foreign = this->call("POST", "/api/pdf-import-profiles", profileBody("Other"), 201);
  this->srv_->SignInAs({other.UserID, other.ID});
  const std::string foreignID(foreign.at("id").as_string());
  this->srv_->SignInAs({this->book_.UserID, this->book_.ID});
  // The order of the rows counts: the profile is deleted with 204 first, and the same request then
  // finds nothing and gets 404. The id "nope" is refused with 400 because it fails to parse as an
  // id, before any lookup.
  for (const auto& [method, path, want, body] : std::vector<std::tuple<std::string, std::string, int, std::string>>{
           {"PUT", "/api/pdf-import-profiles/" + Uuid::New().String(), 404, R"({"error":"import profile not found"})"},
           {"DELETE", "/api/pdf-import-profiles/" + Uuid::New().String(), 404,
            R"({"error":"import profile not found"})"},
           {"DELETE", "/api/pdf-import-profiles/nope", 400, R"({"error":"invalid profile id"})"},
           {"DELETE", "/api/pdf-import-profiles/" + id, 204, ""},
           {"DELETE", "/api/pdf-import-profiles/" + id, 404, R"({"error":"import profile not found"})"},
       }) {
    // The PUT carries a valid body, so its 404 can only come from the unknown id.
    const Reply r = this->srv_->Do(method, path, method == "PUT" ? json::serialize(profileBody("Z")) : "");
    EXPECT_EQ(r.status, want) << method << " " << path;
    EXPECT_EQ(parsed(r.body), parsed(body)) << method << " " << path;
  }
}

TYPED_TEST(PDFProfileRoutesTest, TestAndPreviewReadTheStatement) {
  const auto stored = this->call("POST", "/api/pdf-import-profiles", profileBody("Card"), 201);
  const std::string id(stored.at("id").as_string());
  const json::object pdf{{"pdfContent", base64PDF(kStatement)}};

  // The test route reads for no account: a card statement's figures as
  // printed (its account holds them negated), as a checking statement's.
  const auto tested = this->call("POST", "/api/pdf-import-profiles/" + id + "/test", pdf, 200);
  // Amounts are whole cents, so the printed 115.00 is 11500, positive here because no account is
  // involved.
  EXPECT_EQ(tested.at("preview").at("statementEndingBalanceCents"), 11500);
  EXPECT_EQ(tested.at("consistencyCheck").at("passed"), true);
  const auto rows = tested.at("preview").at("sampleRows").as_array();
  ASSERT_EQ(rows.size(), 2u);
  // The row prints only 03/05; the year 2024 comes from the closing date of the statement.
  EXPECT_EQ(rows[0], (json::value{{"date", "2024-03-05"}, {"amountCents", 2000}, {"payee", "HARDWARE STORE"}}));
  auto checkingLines = kStatement;
  // Adds a line naming a checking account just below the heading. The balance must stay 11500, so
  // the wording of the statement does not change the sign on this route.
  checkingLines.insert(checkingLines.begin() + 1, "Checking Account - 1234");
  const auto checking = this->call("POST", "/api/pdf-import-profiles/" + id + "/test",
                                   json::object{{"pdfContent", base64PDF(checkingLines)}}, 200);
  EXPECT_EQ(checking.at("preview").at("statementEndingBalanceCents"), 11500);

  // A readable PDF that the profile does not fit is a result, not a failed request: the answer is
  // 200 with a parseError and without the preview key.
  const auto misfit = this->call("POST", "/api/pdf-import-profiles/" + id + "/test",
                                 json::object{{"pdfContent", base64PDF({"Another Bank", "Nothing to read"})}}, 200);
  EXPECT_EQ(misfit.at("parseError"), "couldn't find a statement date in this PDF");
  EXPECT_FALSE(misfit.as_object().contains("preview"));

  // This content is valid base64 but no PDF, so it passes the handler's decoding and is refused
  // later, with a code. The next request fails at the decoding itself and has a message only.
  const Reply notPDF = this->srv_->Post("/api/pdf-import-profiles/" + id + "/test",
                                        json::serialize(json::object{{"pdfContent", "aGVsbG8="}}));
  EXPECT_EQ(notPDF.status, 400);
  EXPECT_EQ(json::parse(notPDF.body).at("code"), "unreadable_statement");
  const Reply notBase64 = this->srv_->Post("/api/pdf-import-profiles/" + id + "/test",
                                           json::serialize(json::object{{"pdfContent", "%%%"}}));
  EXPECT_EQ(notBase64.status, 400);
  EXPECT_EQ(parsed(notBase64.body), parsed(R"({"error":"pdfContent must be base64-encoded"})"));

  // Preview: the card account negates; an explicit false wins; a faulty
  // pattern is no error of the route; no opening balance gives the note.
  const auto preview = [&](json::object extra, json::object pats = patterns(), int want = 200) {
    json::object body = profileBody("Unsaved", std::move(pats));
    body["pdfContent"] = base64PDF(kStatement);
    for (auto& [k, v] : extra) body[k] = v;
    return this->call("POST", "/api/imports/pdf/preview-profile", body, want);
  };
  // The same 115.00 is read three ways across this test: negated for the card account, as printed
  // for the account with an explicit false, and as printed when no account is given at all.
  EXPECT_EQ(preview({{"accountId", this->card_.String()}}).at("preview").at("statementEndingBalanceCents"), -11500);
  EXPECT_EQ(preview({{"accountId", this->card_.String()}, {"invertAmounts", false}})
                .at("preview")
                .at("statementEndingBalanceCents"),
            11500);
  auto noOpening = patterns();
  noOpening.erase("startingBalancePattern");
  // Without an opening balance there is no sum to compare, so the reply has a note in place of the
  // consistencyCheck key rather than a failed check.
  const auto noted = preview({{"invertAmounts", false}}, noOpening);
  EXPECT_EQ(noted.at("consistencyNote"),
            "no starting balance found on this statement \u2014 can't self-check the math");
  EXPECT_FALSE(noted.as_object().contains("consistencyCheck"));
  auto faulty = patterns();
  // An unclosed group, which cannot compile as a regular expression.
  faulty["datePattern"] = "(";
  // Only the start of the message is compared, as rfind from position 0 returns 0 exactly when the
  // text begins with it. What follows is the detail about the faulty pattern, which the test
  // leaves open.
  EXPECT_EQ(std::string(preview({}, faulty).at("parseError").as_string())
                .rfind("invalid PDF parsing profile pattern: "
                       "datePattern: ",
                       0),
            0u);
  // An unknown account is different from a faulty pattern: it fails the request with 404 instead
  // of being reported inside a 200.
  EXPECT_EQ(preview({{"accountId", Uuid::New().String()}}, patterns(), 404).at("error"), "account not found");
}

TYPED_TEST(PDFProfileRoutesTest, ProposalIsOffByDefault) {
  EXPECT_EQ(parsed(this->srv_->Get("/api/imports/config").body), parsed(R"({"aiAssistedPdfSetupEnabled":false})"));
  // Even with the feature off, bad base64 gets its own message, because the handler decodes the
  // content before the service looks at the switch.
  const Reply notBase64 =
      this->srv_->Post("/api/imports/pdf/propose-profile", json::serialize(json::object{{"pdfContent", "%%%"}}));
  EXPECT_EQ(parsed(notBase64.body), parsed(R"({"error":"pdfContent must be base64-encoded"})"));
  // Refused before the PDF is read: a text that is no PDF answers the same.
  const Reply off =
      this->srv_->Post("/api/imports/pdf/propose-profile", json::serialize(json::object{{"pdfContent", "aGVsbG8="}}));
  EXPECT_EQ(off.status, 400);
  EXPECT_EQ(parsed(off.body), parsed(R"({"error":"AI-assisted PDF setup is not enabled on this server"})"));
}

// Runs the proposal against a mock model: a usable answer, a pattern that does not validate, an
// answer without a tool call, and one that comes too late.
TYPED_TEST(PDFProfileRoutesTest, ProposalThroughTheModel) {
  llm::testing::MockAPI model;
  // The server with the model's calls given `deadline`: the default for the
  // answers, a short one for the call past its deadline (the model holds that
  // answer until it goes away).
  const auto serve = [&](std::chrono::milliseconds deadline) {
    auto cfg = TestConfig(*this->tdb_);
    cfg.LLMEnabled = true;
    cfg.LLMAPIKey = "test-key";
    api::RunOptions opts;
    opts.build.llm = llm::ClientOptions{model.URL(), deadline};
    // The running server is torn down first because the argument of emplace is evaluated before
    // the old value goes away; without this line two servers would be up on the same database for
    // a moment.
    this->srv_.reset();
    this->srv_.emplace(TestServer::Start(cfg, opts));
    // The server is a new one, so the caller has to be signed in again before the next request.
    this->srv_->SignInAs({this->book_.UserID, this->book_.ID});
  };
  serve(llm::kCallDeadline);
  EXPECT_EQ(parsed(this->srv_->Get("/api/imports/config").body), parsed(R"({"aiAssistedPdfSetupEnabled":true})"));

  // The model answers with one flat object, in which the name and the convention sit beside the
  // patterns. The reply of the route nests them instead, as profile and profile.patterns.
  json::object input = patterns();
  input["name"] = "Example Card";
  input["signConvention"] = "signed";
  input["skipZeroAmountRows"] = false;
  input["sectionSigns"] = json::object{};
  // A key the proposal is expected to drop: it must be missing from the returned patterns below.
  input["startDatePattern"] = "ignored";
  const json::object pdf{{"pdfContent", base64PDF(kStatement)}};

  model.Answer(200, llm::testing::toolAnswer(json::serialize(input)));
  const auto got = this->call("POST", "/api/imports/pdf/propose-profile", pdf, 200);
  EXPECT_EQ(got.at("profile").at("name"), "Example Card");
  EXPECT_FALSE(got.at("profile").at("patterns").as_object().contains("startDatePattern"));
  EXPECT_EQ(got.at("preview").at("rowCount"), 2);
  EXPECT_EQ(got.at("consistencyCheck").at("passed"), true);
  // Looks at what was sent to the model: each line of the statement must appear in the prompt
  // text, or the proposal would rest on part of the document.
  const auto sent = json::parse(model.LastBody());
  const std::string sentText(sent.at("messages").at(0).at("content").at(0).at("text").as_string());
  for (const auto& line : kStatement) EXPECT_NE(sentText.find(line), std::string::npos) << line;

  // A pattern that compiles but has three groups. The proposal itself succeeded, so this is a 200
  // with a parseError, like a misfit on the test route.
  input["transactionRowPattern"] = "(a)(b)(c)";
  model.Answer(200, llm::testing::toolAnswer(json::serialize(input)));
  EXPECT_EQ(this->call("POST", "/api/imports/pdf/propose-profile", pdf, 200).at("parseError"),
            "invalid PDF parsing profile pattern: transactionRowPattern must have exactly 4 capture groups (month, "
            "day, payee, amount), or 5 with the running balance, has 3");

  // A well-formed answer in plain text, without the tool call that would carry the profile. This
  // counts as a failure of the model, hence 502.
  model.Answer(200, R"({"content":[{"type":"text","text":"no"}]})");
  EXPECT_EQ(this->call("POST", "/api/imports/pdf/propose-profile", pdf, 502).at("error"),
            "failed to get an AI-proposed parsing profile for this PDF: model response contained no "
            "propose_pdf_parsing_profile tool call");

  // The answer is held for an hour against a deadline of 300 milliseconds, so the deadline always
  // ends the call and the test does not wait for the model.
  serve(std::chrono::milliseconds(300));
  model.Answer(200, llm::testing::toolAnswer("{}"), std::chrono::hours(1));
  EXPECT_EQ(this->call("POST", "/api/imports/pdf/propose-profile", pdf, 502).at("error"),
            "failed to get an AI-proposed parsing profile for this PDF: call anthropic messages api: context "
            "deadline exceeded");
}

// Shared statement pages and matching patterns, with a checking account 1111 and a savings account
// 2222 in one file.
std::vector<pdfium::testpdf::PageSpec> bankPages() { return statementpdfs::checkingAndSavings(); }
json::object bankPatterns() { return statementpdfs::bankPatterns(); }

TYPED_TEST(PDFProfileRoutesTest, UploadReadsSectionsWithTheChosenProfile) {
  // Wraps already encoded content in an upload body; the extra keys carry the answers about
  // sections or the chosen profile.
  const auto upload = [&](const std::string& content, json::object extra, int want) {
    json::object body{{"filename", "march.pdf"}, {"content", content}};
    for (auto& [k, v] : extra) body[k] = v;
    return this->call("POST", "/api/accounts/import/pdf", body, want);
  };
  const std::string bank = platform::Base64StdEncode(pdfium::testpdf::Build(bankPages()));
  EXPECT_EQ(upload("%%%", {}, 400).at("error"), "content must be base64-encoded");
  // No profile is stored yet, so nothing can match and the answer is 422. Naming an unknown
  // profile is a failed lookup instead, and gives 404.
  EXPECT_EQ(upload(bank, {}, 422).at("error"), "this PDF doesn't match any known statement format");
  EXPECT_EQ(upload(bank, {{"profileId", Uuid::New().String()}}, 404).at("error"), "import profile not found");
  // A page without text is refused as unreadable with 400, although no profile exists either: the
  // check for text comes before the matching.
  const auto blank = upload(platform::Base64StdEncode(pdfium::testpdf::Build({pdfium::testpdf::PageSpec{}})), {}, 400);
  EXPECT_EQ(blank.at("code"), "unreadable_statement");

  // A second profile that does not fit the bank statement is stored as well, so the upload has to
  // pick the right one by its patterns and not just take the only one there.
  this->call("POST", "/api/pdf-import-profiles", profileBody("Example Card"), 201);
  const auto profile = this->call("POST", "/api/pdf-import-profiles", profileBody("Example Bank", bankPatterns()), 201);
  const auto first = upload(bank, {}, 201).as_array();
  // The checking account the statement returns to is one result.
  ASSERT_EQ(first.size(), 2u);
  for (const auto& r : first) {
    EXPECT_EQ(r.at("profileId"), profile.at("id"));
    EXPECT_EQ(r.at("profileName"), "Example Bank");
  }
  // The result for checking holds two rows and the one for savings a single row, in the order in
  // which the accounts appear.
  EXPECT_EQ(first[0].at("rowCount"), 2);
  EXPECT_EQ(first[1].at("rowCount"), 1);

  // The same file again, now asking for accounts. Only the references are given, so name,
  // institution and type have to be derived: the name joins the profile's name, the kind of
  // account and the last digits.
  const auto made =
      upload(
          bank,
          {{"createAccounts", json::array{json::object{{"reference", "1111"}}, json::object{{"reference", "2222"}}}}},
          201)
          .as_array();
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0].at("account").at("name"), "Example Bank Checking ...1111");
  EXPECT_EQ(made[0].at("account").at("institution"), "Example Bank");
  EXPECT_EQ(made[1].at("account").at("name"), "Example Bank Savings ...2222");
  EXPECT_EQ(made[1].at("account").at("type"), "savings");
  // Creating the account also stores one signature for its reference, under the prefix "pdf:".
  EXPECT_EQ(this->rows_->Count("SELECT COUNT(*) FROM account_import_signatures WHERE signature = 'pdf:1111'"), 1);
}

TYPED_TEST(PDFProfileRoutesTest, TextOfTheStatementOrOfOneAccount) {
  const std::string bank = platform::Base64StdEncode(pdfium::testpdf::Build(bankPages()));
  // Asks for the text with optional extra keys and returns the bare string from the reply.
  const auto text = [&](json::object extra) {
    json::object body{{"pdfContent", bank}};
    for (auto& [k, v] : extra) body[k] = v;
    return std::string(this->call("POST", "/api/imports/pdf/extract-text", body, 200).at("text").as_string());
  };
  const auto whole = text({});
  EXPECT_TRUE(whole.starts_with("Example Bank\n")) << whole;
  EXPECT_TRUE(whole.ends_with("End of Activity\n")) << whole;
  // A reference that is not in the statement gives the whole text rather than an error or an empty
  // result.
  EXPECT_EQ(text({{"sectionReference", "9999"}}), whole);
  // A masked reference still finds the account that the statement prints as 2222. The heading of
  // the bank is kept in front of the section, while nothing of account 1111 may remain.
  const auto savings = text({{"sectionReference", "XXXX-2222"}});
  EXPECT_TRUE(savings.starts_with("Example Bank\nSavings Account - 2222")) << savings;
  EXPECT_EQ(savings.find("1111"), std::string::npos) << savings;
  // The page key belongs to the page route; this body does not know it, so the request is refused
  // instead of the key being ignored.
  EXPECT_EQ(parsed(this->srv_
                       ->Post("/api/imports/pdf/extract-text",
                              json::serialize(json::object{{"pdfContent", bank}, {"page", 1}}))
                       .body),
            parsed(R"({"error":"invalid request body"})"));
}

TYPED_TEST(PDFProfileRoutesTest, NewCardAccountOpensAtTheStatementsSignedBalance) {
  auto card = patterns();
  // The period start is what dates the initial balance, and the reference is what ties the section
  // to the account to be created.
  card["startDatePattern"] = R"(Opening Date:\s*(\d{2}/\d{2}/\d{4}))";
  card["accountRefPattern"] = R"(Card ending (\d{4}))";
  this->call("POST", "/api/pdf-import-profiles", profileBody("Example Card", card), 201);
  for (const bool invert : {false, true}) {
    // A card of its own each time: the first one is known by then.
    const std::string ref = invert ? "4343" : "4242";
    const std::vector<std::string> lines = {
        "Example Card Services",    "Card ending " + ref,         "Opening Date: 03/01/2024",
        "Closing Date: 03/31/2024", "Previous Balance: $500.00",  "New Balance: $520.00",
        "Date Description Amount",  "03/05 HARDWARE STORE 20.00", "Total Activity"};
    json::object body{{"filename", "card.pdf"},
                      {"content", base64PDF(lines)},
                      {"createAccounts", json::array{json::object{{"reference", ref}, {"type", "credit_card"}}}}};
    // Naming the reference under invert flips the sign for this section, so the previous balance
    // of 500.00 should open the account at 50000 instead of -50000.
    if (invert) body["invert"] = json::array{json::value(ref)};
    this->call("POST", "/api/accounts/import/pdf", body, 201);
  }
  // The initial balance of each new card: signed as its staged rows, dated
  // the day before the period.
  EXPECT_EQ(this->rows_->Count("SELECT amount_cents FROM transactions t JOIN accounts a ON a.id = t.account_id "
                               "WHERE a.name LIKE '%...4242' AND a.type = 'credit_card' AND t.date = '2024-02-29'"),
            -50000);
  EXPECT_EQ(this->rows_->Count("SELECT amount_cents FROM transactions t JOIN accounts a ON a.id = t.account_id "
                               "WHERE a.name LIKE '%...4343' AND a.type = 'credit_card' AND t.date = '2024-02-29'"),
            50000);
}

// A statement is recorded as reconciled only where the account holds its
// closing balance on its date, whatever its own figures say: a new card
// whose statement prints no period start (so no initial balance opens it),
// a card without an initial balance, and one whose initial balance is
// wrong. The review says by how much and offers the opening that agrees;
// set through the initial-balance route, the statement reconciles.
TYPED_TEST(PDFProfileRoutesTest, AStatementReconcilesOnlyWhereTheAccountAgrees) {
  auto card = patterns();
  card["accountRefPattern"] = R"(Card ending (\d{4}))";
  card["startDatePattern"] = R"(Opening Date:\s*(\d{2}/\d{2}/\d{4}))";
  this->call("POST", "/api/pdf-import-profiles", profileBody("Example Card", card), 201);
  // This card starts with 100.00 in its favour on 1 January, while the statement below needs it to
  // owe 500.00.
  const Uuid wrong = this->rows_->Account(this->book_.ID, {.Name = "Old card", .Type = "credit_card"});
  this->call("POST", "/api/accounts/" + wrong.String() + "/initial-balance",
             json::object{{"date", "2024-01-01"}, {"amountCents", 10000}}, 201);
  struct Case {
    std::string name;
    std::string ref;
    // Decides whether the statement prints its opening date, and with it whether a new account can
    // be given an initial balance at the upload.
    bool printsStart;
    json::object answers;
    bool takeOffer;
    json::value review;  // the check the upload's answer gives
    json::value outcome;
  } cases[] = {
      {"a new card, no period start", "5151", false,
       {{"createAccounts", json::array{json::object{{"reference", "5151"}, {"type", "credit_card"}}}}}, false,
       json::parse(R"({"date":"2024-03-31","accountBalanceCents":-2000,"closingBalanceCents":-52000,)"
                   R"("deltaCents":-50000,"opening":{"date":"2024-03-04","amountCents":-50000}})"),
       json::parse(R"({"state":"offered","reason":"account_differs","deltaCents":-50000})")},
      {"a card without an initial balance", "5252", true,
       {{"assignments", json::array{json::object{{"reference", "5252"}, {"accountId", this->card_.String()}}}}},
       true,
       json::parse(R"({"date":"2024-03-31","accountBalanceCents":-2000,"closingBalanceCents":-52000,)"
                   R"("deltaCents":-50000,"opening":{"date":"2024-02-29","amountCents":-50000}})"),
       json::parse(R"({"state":"reconciled"})")},
      {"an initial balance of 100.00", "5353", true,
       {{"assignments", json::array{json::object{{"reference", "5353"}, {"accountId", wrong.String()}}}}}, true,
       json::parse(R"({"date":"2024-03-31","accountBalanceCents":8000,"closingBalanceCents":-52000,)"
                   R"("deltaCents":-60000,"opening":{"date":"2024-01-01","amountCents":-50000}})"),
       json::parse(R"({"state":"reconciled"})")},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines = {"Example Card Services", "Card ending " + c.ref};
    if (c.printsStart) lines.push_back("Opening Date: 03/01/2024");
    for (const char* l : {"Closing Date: 03/31/2024", "Previous Balance: $500.00", "New Balance: $520.00",
                          "Date Description Amount", "03/05 HARDWARE STORE 20.00", "Total Activity"}) {
      lines.emplace_back(l);
    }
    json::object body{{"filename", "card.pdf"}, {"content", base64PDF(lines)}};
    for (const auto& [k, v] : c.answers) body[k] = v;
    const auto got = this->call("POST", "/api/accounts/import/pdf", body, 201).as_array();
    ASSERT_EQ(got.size(), 1u) << c.name;
    const auto& r = got[0].as_object();
    EXPECT_EQ(r.at("balanceCheck"), c.review) << c.name;
    const std::string account(r.at("account").at("id").as_string());
    // The offer has to be taken before the commit, because the commit compares the account with
    // the closing balance as it stands at that moment.
    if (c.takeOffer) {
      const auto& opening = r.at("balanceCheck").at("opening");
      // For the card that already had an initial balance this has to replace the old one. Were it
      // added instead, the sum checked at the end would be 10000 - 50000 - 2000 = -42000 and not
      // -52000.
      this->call("POST", "/api/accounts/" + account + "/initial-balance",
                 json::object{{"date", opening.at("date")}, {"amountCents", opening.at("amountCents")}}, 201);
    }
    // The figures the page sends with the commit.
    json::object figures{{"date", r.at("statementDate")}, {"endingBalanceCents", r.at("statementEndingBalanceCents")}};
    // The start date and starting balance are copied only if the upload reported them; the first
    // case prints no opening date.
    if (const auto* v = r.if_contains("statementStartDate")) figures["startDate"] = *v;
    if (const auto* v = r.if_contains("statementStartingBalanceCents")) figures["startingBalanceCents"] = *v;
    const auto done = this->call("POST", "/api/imports/" + std::string(r.at("batch").at("id").as_string()) + "/commit",
                                 json::object{{"statement", figures}}, 200);
    auto outcome = done.at("reconciliation").as_object();
    // The id is removed before the comparison because the expected outcomes cannot know it.
    // Erasing a key that is not there, as may happen when nothing was reconciled, does no harm.
    outcome.erase("reconciliationId");
    EXPECT_EQ(outcome, c.outcome) << c.name;
    // Sums what the account really holds: -50000 and -2000 where the offer was taken, and only the
    // charge where it was not.
    EXPECT_EQ(this->rows_->Count("SELECT SUM(amount_cents) FROM transactions WHERE account_id = '" + account + "'"),
              c.takeOffer ? -52000 : -2000)
        << c.name;
  }
}

// Sends generated statements of several shapes through the upload: files without readable text,
// signs taken from sections, dates without a year, wrapped rows and a long document.
TYPED_TEST(PDFProfileRoutesTest, GeneratedStatementsThroughTheUpload) {
  namespace gen = statementpdfs;
  const auto upload = [&](const std::string& pdf, json::object extra, int want) {
    json::object body{{"filename", "generated.pdf"}, {"content", platform::Base64StdEncode(pdf)}};
    for (auto& [k, v] : extra) body[k] = v;
    return this->call("POST", "/api/accounts/import/pdf", body, want);
  };
  // Stores a profile and returns its id as a JSON value, ready to be put in an upload as
  // profileId.
  const auto stored = [&](const std::string& name, json::object pats, const std::string& convention) {
    auto body = profileBody(name, std::move(pats));
    body["signConvention"] = convention;
    return json::value(this->call("POST", "/api/pdf-import-profiles", body, 201).at("id"));
  };
  // Files with no text to read, whatever profiles exist, refused in words
  // that say why, at the upload and at the layout reading.
  stored("Signed card", gen::signedCardPatterns(), "signed");
  for (const auto& [name, pdf, words] : std::vector<std::tuple<std::string, std::string, std::string_view>>{
           {"image only", gen::imageOnly(), kNoTextMessage},
           {"encrypted", gen::encrypted("secret42"), kPasswordProtectedMessage}}) {
    const auto refused = upload(pdf, {}, 400);
    EXPECT_EQ(refused.at("code"), "unreadable_statement") << name;
    EXPECT_EQ(refused.at("error"), json::value(std::string(words))) << name;
    // The layout route must refuse the same file in the same words, so the reason does not depend
    // on which route is asked first.
    const auto detected = this->call("POST", "/api/imports/pdf/detect-profile",
                                     json::object{{"pdfContent", platform::Base64StdEncode(pdf)}}, 400);
    EXPECT_EQ(detected.at("error"), json::value(std::string(words))) << name;
  }

  struct Case {
    std::string name;
    std::string pdf;
    json::value profile;
    // Just the leading rows are compared in full; an empty list leaves only the row count to
    // check.
    std::vector<std::tuple<std::string, std::string, int64_t>> firstRows;  // date, payee, cents
    int64_t rowCount;
  };
  const auto signed100 = gen::signedCard(100, 10);
  // The profiles are stored while this list is built, so they are all present before the first
  // upload. By then three of them share the same signed card patterns, which is why each upload
  // names its profile by id.
  const std::vector<Case> cases = {
      {"sectioned card",
       gen::sectionedCard(),
       stored("Sectioned card", gen::sectionedCardPatterns(), "sectioned"),
       {{"2024-03-03", "PAYMENT THANK YOU", -5000}, {"2024-03-05", "HARDWARE STORE", 6000}},
       3},
      {"yearless dates over New Year",
       gen::yearlessOverNewYear(),
       stored("Year end card", gen::signedCardPatterns(), "signed"),
       {{"2023-12-20", "BOOK SHOP", 2000}, {"2023-12-31", "PARTY SUPPLIES", 1500}, {"2024-01-05", "REFUND", -500}},
       3},
      {"wrapped rows",
       gen::wrappedRows(2, 4),
       stored("Credit union", gen::wrappedRowPatterns(), "signed"),
       {{"2024-03-01", "HARDWARE STORE STORE 1000", -125}, {"2024-03-04", "CORNER GROCERY STORE 1001", -1496}},
       8},
      {"a hundred pages", signed100.pdf, stored("Long card", gen::signedCardPatterns(), "signed"), {}, 1000},
  };
  for (const auto& c : cases) {
    const auto got = upload(c.pdf, {{"profileId", c.profile}}, 201).as_array();
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].at("rowCount"), c.rowCount) << c.name;
    const auto& rows = got[0].at("rows").as_array();
    for (size_t i = 0; i < c.firstRows.size(); ++i) {
      const auto& [date, payee, cents] = c.firstRows[i];
      // The bounds-checked at() makes a result with too few rows fail with an exception instead of
      // reading past the end.
      EXPECT_EQ(rows.at(i), (json::value{{"date", date}, {"payee", payee}, {"amountCents", cents}})) << c.name;
    }
  }
}

}  // namespace
}  // namespace zorv::imports
