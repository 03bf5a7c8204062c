// Layout detection: the figure finders and their patterns on small texts, and
// the detection route over real HTTP on generated statements, both engines.

#include "internal/imports/pdf/detect.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "cmd/api/testserver.hpp"
#include "db/testing/dbtest.hpp"
#include "internal/imports/imports_testing.hpp"
#include "internal/imports/pdf/lines.hpp"
#include "internal/imports/route_testing.hpp"
#include "internal/imports/statement_pdfs.hpp"
#include "internal/platform/values/encoding.hpp"

namespace zorv::imports {
namespace {

namespace json = boost::json;
using api::testing::Reply;
using api::testing::TestConfig;
using api::testing::TestServer;

TEST(PDFDetectFigures, DatesBalancesAndTheirPatterns) {
  readWork work;
  struct Case {
    std::string name;
    std::string text;
    std::string closing, closingPattern;
    std::string opening;  // "" for none
  };
  const std::vector<Case> cases = {
      {"label on the line", "Example\nStatement Date: 01/15/2024\n", "01/15/2024",
       R"(Statement\s+Date:\s+(\d{2}/\d{2}/\d{4}))", ""},
      {"label on the line above", "Example\nStatement Date\n01/15/2024\n", "01/15/2024",
       R"(Statement\s+Date\s+(\d{2}/\d{2}/\d{4}))", ""},
      {"a range", "Billing Period: 01/01/2024 to 01/31/2024\n", "01/31/2024",
       R"(Period:\s+\d{2}/\d{2}/\d{4}\s+to\s+(\d{2}/\d{2}/\d{4}))", "01/01/2024"},
      // Capitals outside ASCII before the label: offsets stay those of the printed line.
      {"non-ASCII capitals before the label", "\u0130\u0130\u0130 Statement Date: 01/15/2024\n", "01/15/2024",
       R"(Statement\s+Date:\s+(\d{2}/\d{2}/\d{4}))", ""},
      {"no calendar day, only a yearless date", "Closing Date: 02/30/2024\nDue Feb 30\n", "", "", ""},
  };
  for (const auto& c : cases) {
    detector d{work, c.text};
    const auto dates = d.scanDates({});
    const auto picked = d.pickDates(dates);
    if (c.closing.empty()) {
      EXPECT_FALSE(picked.closing) << c.name;
      continue;
    }
    ASSERT_TRUE(picked.closing) << c.name;
    EXPECT_EQ(picked.closing->value, c.closing) << c.name;
    EXPECT_EQ(picked.closing->pattern, c.closingPattern) << c.name;
    EXPECT_EQ(picked.opening ? picked.opening->value : "", c.opening) << c.name;
  }

  detector d{work, "Previous Balance $500.00\nMinimum Payment Due $35.00\nNew Balance $650.00\nRate 12.50% A1234.56\n"};
  const auto amounts = d.scanAmounts({});
  EXPECT_EQ(amounts.size(), 3u) << "a percentage and a glued amount are no amounts";
  const auto balances = d.pickBalances(amounts);
  ASSERT_TRUE(balances.ending && balances.starting);
  EXPECT_EQ(balances.ending->value, "$650.00");
  EXPECT_EQ(balances.ending->pattern, R"(New\s+Balance\s+([+-]?\$?[\d,]+\.\d{2}-?))");
  EXPECT_EQ(balances.starting->value, "$500.00");

  const auto past = nearestKeyword("amount past due", balanceKeywords());
  ASSERT_TRUE(past);
  EXPECT_EQ(past->text, "past due");
  EXPECT_FALSE(nearestKeyword("overdue", balanceKeywords()));
}

// A value far into a long line takes the keyword it would take if all the
// text before it were read afresh, though only the text near it is (and,
// past a long stretch without keywords, the line's hits found once).
TEST(PDFDetectFigures, KeywordsFarIntoALongLine) {
  const char* const words[] = {"New Balance", "overdue", "fee", "Previous Balance as of", "past due",
                               "duet",        "Minimum", "x",   "Closing Date",           "balanceforward"};
  std::string line;
  for (int i = 0; i < 600; ++i) {
    // Long stretches without a keyword: the nearest one lies far back.
    line += std::string(i % 200 < 60 ? words[(i * 7) % 10] : "x") + " " + std::to_string(i % 97) + "." +
            std::to_string(10 + i % 89) + (i % 5 == 0 ? "due" : " ");
  }
  readWork work;
  detector d{work, "Statement\n" + line};
  ASSERT_GT(line.size(), 4 * keywordReach(balanceKeywords()));
  size_t checked = 0;
  for (size_t at = line.find('.'); at != std::string::npos; at = line.find('.', at + 1)) {
    const size_t start = line.find_last_of(' ', at) + 1;
    for (const auto* table : {&balanceKeywords(), &dateKeywords()}) {
      const auto want = nearestKeyword(std::string_view(line).substr(0, start), *table);
      const auto [got, base] = d.labelKeyword(1, start, *table);
      EXPECT_EQ(base, 0);
      ASSERT_EQ(got.has_value(), want.has_value()) << start;
      if (got) {
        EXPECT_EQ(got->index, want->index) << start;
        EXPECT_EQ(got->text, want->text) << start;
      }
      ++checked;
    }
  }
  EXPECT_EQ(checked, 1200u);
}

TEST(PDFDetectRows, ShapesRowsAndBlocks) {
  readWork work;
  rowShapeSpec plain;
  plain.anchored = true;
  rowShapeSpec loose;
  const std::string twoRows = "01/02 TEA 2.00 01/03 CAKE 3.50";
  EXPECT_EQ(rowsOnLine(rowShapeRE(loose), twoRows).size(), 2u);
  EXPECT_EQ(rowsOnLine(rowShapeRE(plain), twoRows).size(), 1u);
  EXPECT_TRUE(rowsOnLine(rowShapeRE(plain), "13/13 TEA 2.00").empty());
  // A first number over 12 is the day; the numbers stay as printed for the
  // statement's order to be chosen from all its dates.
  const auto dayFirst = rowsOnLine(rowShapeRE(plain), "13/02 13:49 TEA 2.00");
  ASSERT_EQ(dayFirst.size(), 1u);
  EXPECT_EQ(std::tie(dayFirst[0].month, dayFirst[0].day, dayFirst[0].first, dayFirst[0].second),
            std::make_tuple(2, 13, 13, 2));
  EXPECT_EQ(dayFirst[0].payee, "TEA") << "the time of day is no part of the payee";
  EXPECT_EQ(allRowShapeSpecs().size(), 200u);
  EXPECT_EQ(extendedRowShapeSpecs().size(), 96u);
  EXPECT_EQ(allRowShapeSpecs()[0].description(), "date \u00b7 description \u00b7 amount");
  EXPECT_EQ(allRowShapeSpecs()[1].description(),
            "date \u00b7 description \u00b7 amount (several rows may share one line)");

  // Rows 10 lines apart across a page marker stay together; a repeated
  // column header splits them; the longest block wins.
  std::string text = "01/01 A 1.00\n01/02 B 2.00\n";
  for (int i = 0; i < 4; ++i) text += "filler\n";
  text += "Page 2 of 3\n";
  for (int i = 0; i < 4; ++i) text += "filler\n";
  text += "01/03 C 3.00\nDate Description Amount\n01/04 D 4.00\n";
  detector d{work, text};
  const auto found = d.detectRows();
  EXPECT_EQ(found.lines, (std::vector<size_t>{0, 1, 11, 13}));
  EXPECT_EQ(d.chooseRowGroup(found.lines), (std::vector<size_t>{0, 1, 11}));

  // A running balance printed after most rows' amount is not the amount,
  // although a shape that takes the last figure reads every row.
  detector balances{work,
                    "11/02 COFFEE 4.50 4,807.83\n11/03 PAYROLL 900.00 5,707.83\n11/04 FEE 1.00\n"
                    "11/05 SHOP 10.00 5,696.83\n"};
  const auto withBalances = balances.detectRows();
  std::vector<std::string> amounts;
  for (const auto line : {"11/02 COFFEE 4.50 4,807.83", "11/04 FEE 1.00"}) {
    for (const auto& r : rowsOnLine(*withBalances.chosen.re, line)) amounts.push_back(r.amount);
  }
  EXPECT_EQ(amounts, (std::vector<std::string>{"4.50", "1.00"}));
}

TEST(PDFDetectNames, HeadingsNamesAndDisplayTexts) {
  readWork work;
  detector d{work,
             "ACME BANK\nTransactions\nPayments and Credits\n01/02 PAYMENT 5.00\nDebits and Credits\n"
             "Total Fees for This Period\nPage 2 of 5\n01/03 SHOP 2.00\n"};
  rowShapeSpec plain;
  plain.anchored = true;
  const auto [headings, signs] = d.detectSectionHeadings(rowShapeRE(plain), 1, 7);
  EXPECT_EQ(headings, (std::vector<std::string>{"Payments and Credits", "Debits and Credits"}));
  EXPECT_EQ(signs,
            (std::map<std::string, std::string>{{"Payments and Credits", "credit"}, {"Debits and Credits", "charge"}}));
  EXPECT_EQ(d.detectBankLine(), (std::pair<std::string, int>{"ACME BANK", 0}));
  EXPECT_EQ(d.detectName("ACME BANK", d.text), "Acme Bank");
  EXPECT_EQ(profileNameFrom("Acme Bank, N.A."), "Acme Bank, N.A.");
  EXPECT_EQ(nameFrom("CHASE card\nvisa\nNew Balance 1.00\nMinimum Payment 1.00"), "Chase Visa");

  // The display text is cut at a character boundary, never inside one.
  const std::string longLine =
      "Statement Closing Date 01/15/2024 " + std::string(30, 'x') + "\u00e9\u00e9\u00e9\u00e9 tail";
  detector q{work, longLine + "\n"};
  const auto shown = q.quoted(R"(Statement.*tail)");
  EXPECT_TRUE(shown.starts_with("Statement Closing Date ##/##/#### xxx")) << shown;
  EXPECT_TRUE(shown.ends_with("\u2026")) << shown;
  const std::string body = shown.substr(0, shown.size() - 3);
  EXPECT_LE(body.size(), 67u);
  EXPECT_GE(body.size(), 66u);
  for (size_t i = 0; i < body.size();) {
    const auto c = decodeUTF8At(body, i);
    EXPECT_NE(c.cp, 0xFFFDu) << "split character at byte " << i << " of " << shown;
    i += c.len;
  }
}

template <class E>
class PDFDetectRouteTest : public testing::RouteTest<E> {
 protected:
  using Base = testing::RouteTest<E>;
  using Base::book_;
  using Base::rows_;
  using Base::srv_;

  json::object detect(const std::string& pdf, json::object extra = {}) {
    json::object body{{"pdfContent", platform::Base64StdEncode(pdf)}};
    for (auto& [k, v] : extra) body[k] = v;
    const Reply r = srv_->Post("/api/imports/pdf/detect-profile", json::serialize(body));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? json::parse(r.body).as_object() : json::object{};
  }
  static std::vector<std::string> notes(const json::object& got) {
    std::vector<std::string> out;
    if (const auto* n = got.if_contains("notes"))
      for (const auto& v : n->as_array()) out.emplace_back(v.as_string());
    return out;
  }
};
ZORV_ENGINE_TEST_SUITE(PDFDetectRouteTest);

// A statement printed by testdata/printed/make.py and the rows it was
// printed from (written beside it as <name>.rows: date, payee, cents).
std::string printedFile(const std::string& file) {
  const char* root = std::getenv("ZORV_SOURCE_DIR");
  return pdfium::testpdf::ReadFile(std::string(root ? root : ".") + "/backend/internal/imports/testdata/" + file);
}
std::vector<std::tuple<std::string, std::string, int64_t>> printedRows(const std::string& name) {
  std::vector<std::tuple<std::string, std::string, int64_t>> out;
  const std::string text = printedFile("printed/" + name + ".rows");
  for (size_t at = 0; at < text.size();) {
    const size_t nl = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, nl - at);
    at = nl + 1;
    const size_t a = line.find('\t'), b = line.rfind('\t');
    if (a == std::string::npos || a == b) continue;
    out.emplace_back(line.substr(0, a), line.substr(a + 1, b - a - 1), std::stoll(line.substr(b + 1)));
  }
  EXPECT_FALSE(out.empty()) << name;
  return out;
}

// Commits a staged upload result with the statement's figures as the page
// sends them.
Reply commitAsThePageDoes(TestServer& srv, const json::object& r) {
  json::object figures{{"date", r.at("statementDate")}, {"endingBalanceCents", r.at("statementEndingBalanceCents")}};
  if (const auto* v = r.if_contains("statementStartDate")) figures["startDate"] = *v;
  if (const auto* v = r.if_contains("statementStartingBalanceCents")) figures["startingBalanceCents"] = *v;
  return srv.Post("/api/imports/" + std::string(r.at("batch").at("id").as_string()) + "/commit",
                  json::serialize(json::object{{"statement", figures}}));
}

TYPED_TEST(PDFDetectRouteTest, CardStatementProfileReadsTheSamePDFThroughTheUpload) {
  const auto card = statementpdfs::signedCard(2, 12);
  const auto got = this->detect(card.pdf);
  const auto& profile = got.at("proposal").at("profile");
  const auto& patterns = profile.at("patterns");
  EXPECT_EQ(patterns.at("datePattern"), R"(Closing\s+Date:\s+(\d{2}/\d{2}/\d{4}))");
  EXPECT_EQ(patterns.at("dateLayout"), "01/02/2006");
  EXPECT_EQ(patterns.at("startDatePattern"), R"(Opening\s+Date:\s+(\d{2}/\d{2}/\d{4}))");
  EXPECT_EQ(patterns.at("endingBalancePattern"), R"(New\s+Balance:\s+([+-]?\$?[\d,]+\.\d{2}-?))");
  EXPECT_EQ(patterns.at("startingBalancePattern"), R"(Previous\s+Balance:\s+([+-]?\$?[\d,]+\.\d{2}-?))");
  EXPECT_EQ(patterns.at("accountRefPattern"), R"(Card\s+ending\s+in\s+(\d{4}))");
  EXPECT_EQ(profile.at("signConvention"), "signed");
  EXPECT_FALSE(patterns.as_object().contains("rowLineCount"));
  EXPECT_EQ(got.at("proposal").at("preview").at("rowCount"), card.rows);
  EXPECT_EQ(got.at("proposal").at("consistencyCheck").at("passed"), true);
  EXPECT_EQ(got.at("accountRefCandidates").at(0).at("value"), "4242");
  const auto n = this->notes(got);
  const std::vector<std::string> want = {
      // Among shapes that read every row, the more specific one is proposed.
      "Found 24 transaction row(s) laid out as date \u00b7 reference number (some rows) \u00b7 description \u00b7 "
      "reference columns (some rows) \u00b7 amount.",
      "Statement end date \"03/31/2024\" taken from the line \"Closing Date: 03/31/2024\".",
      "Statement start date \"03/01/2024\" taken from the line \"Opening Date: 03/01/2024\".",
      "Account number ending in 4242 taken from the line \"Card ending in 4242\".",
      "Ending balance \"$" + std::to_string(card.closingCents / 100) + "." + (card.closingCents % 100 < 10 ? "0" : "") +
          std::to_string(card.closingCents % 100) + "\" taken from the line \"New Balance: $" +
          std::to_string(card.closingCents / 100) + "." + (card.closingCents % 100 < 10 ? "0" : "") +
          std::to_string(card.closingCents % 100) + "\".",
      "Starting balance \"$500.00\" taken from the line \"Previous Balance: $500.00\".",
      "Amounts carry their own sign (a leading or trailing minus for payments and credits).",
  };
  EXPECT_EQ(n, want);

  // Saved, the proposal reads the same PDF through the upload.
  json::object save = profile.as_object();
  save.erase("id");
  const Reply saved = this->srv_->Post("/api/pdf-import-profiles", json::serialize(save));
  ASSERT_EQ(saved.status, 201) << saved.body;
  const Reply up = this->srv_->Post(
      "/api/accounts/import/pdf",
      json::serialize(json::object{{"filename", "card.pdf"}, {"content", platform::Base64StdEncode(card.pdf)}}));
  ASSERT_EQ(up.status, 201) << up.body;
  const auto results = json::parse(up.body).as_array();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].at("rowCount"), card.rows);
  EXPECT_EQ(results[0].at("profileId"), json::parse(saved.body).at("id"));
}

TYPED_TEST(PDFDetectRouteTest, WrappedRowsAndSeveralAccounts) {
  const auto wrapped = this->detect(statementpdfs::wrappedRows(1, 6));
  EXPECT_EQ(wrapped.at("proposal").at("profile").at("patterns").at("rowLineCount"), 2);
  EXPECT_EQ(wrapped.at("proposal").at("preview").at("rowCount"), 6);
  const auto wn = this->notes(wrapped);
  ASSERT_FALSE(wn.empty());
  EXPECT_EQ(wn.back(), "Each transaction is printed over up to 2 lines of text; they are read as one row.");

  const std::string three = statementpdfs::threeAccounts();
  const auto got = this->detect(three);
  EXPECT_EQ(got.at("accounts"), json::parse(R"([{"reference":"1111","type":"checking","rowCount":2},
      {"reference":"2222","type":"savings","rowCount":4},{"reference":"3333","type":"checking","rowCount":3}])"));
  EXPECT_EQ(got.at("sectionReference"), "2222");
  EXPECT_TRUE(std::string(got.at("text").as_string()).starts_with("Example Bank\nSavings Account - 2222"));
  const auto n = this->notes(got);
  ASSERT_FALSE(n.empty());
  EXPECT_EQ(n.back(),
            "This statement covers 3 accounts. The format was read from the part for the account ending in 2222, "
            "which shows the most transactions.");
  // A requested part is read alone; its cells come with it.
  const auto one = this->detect(three, {{"sectionReference", "xx-3333"}});
  EXPECT_EQ(one.at("sectionReference"), "3333");
  EXPECT_FALSE(one.contains("accounts"));
  EXPECT_EQ(one.at("proposal").at("preview").at("rowCount"), 3);

  const Reply notBase64 = this->srv_->Post("/api/imports/pdf/detect-profile", R"({"pdfContent":"%%%"})");
  EXPECT_EQ(notBase64.status, 400);
  const Reply unreadable =
      this->srv_->Post("/api/imports/pdf/detect-profile",
                       json::serialize(json::object{{"pdfContent", platform::Base64StdEncode("no pdf")}}));
  EXPECT_EQ(json::parse(unreadable.body).at("code"), "unreadable_statement");
}

// Statements as banks print them, a few pages each, through the layout
// reading and the upload with the proposed format kept as it is: every row
// with its sign and whole description, beside the truth the statement was
// made from; nothing of the daily balances, the summary or the balances
// carried over a page; the bank named from the statement's head.
TYPED_TEST(PDFDetectRouteTest, StatementShapesReadAsPrinted) {
  namespace gen = statementpdfs;
  struct Case {
    gen::ShapeLayout layout;
    int pages, rowsPerPage;
    std::string amountSign;  // the proposed setting ("" absent)
    bool listed = false;     // no row reads: each is listed, none staged, and the import does not reconcile
  };
  const std::vector<Case> cases = {
      {gen::ShapeLayout::kWithdrawalsDeposits, 3, 9, "columns"},
      {gen::ShapeLayout::kDailyBalance, 1, 30, "columns"},
      {gen::ShapeLayout::kAmountFirst, 1, 30, "", true},
      {gen::ShapeLayout::kDebitCreditMarks, 3, 8, ""},
      {gen::ShapeLayout::kParentheses, 2, 8, ""},
      {gen::ShapeLayout::kCardCreditMarks, 3, 7, "credit_mark"},
      {gen::ShapeLayout::kWrappedDescriptions, 3, 6, ""},
      {gen::ShapeLayout::kCheckingAndSavings, 2, 5, "columns"},
      {gen::ShapeLayout::kPageBalances, 20, 30, "columns"},
  };
  const auto rowsOf = [](const json::array& got, bool negate) {
    std::vector<std::tuple<std::string, std::string, int64_t>> out;
    for (const auto& r : got)
      out.emplace_back(std::string(r.at("date").as_string()), std::string(r.at("payee").as_string()),
                       r.at("amountCents").as_int64() * (negate ? -1 : 1));
    return out;
  };
  const auto truthOf = [](const gen::ShapeAccount& a) {
    std::vector<std::tuple<std::string, std::string, int64_t>> out;
    for (const auto& r : a.rows) out.emplace_back(r.date, r.payee, r.cents);
    return out;
  };
  for (const auto& c : cases) {
    const auto shape = gen::statementShape(c.layout, c.pages, c.rowsPerPage);
    SCOPED_TRACE(shape.name);
    // A book of its own: the shapes share account numbers.
    const auto book = this->rows_->NewBook();
    this->srv_->SignInAs({book.UserID, book.ID});
    const auto got = this->detect(shape.pdf);
    ASSERT_FALSE(got.empty());
    const auto& proposal = got.at("proposal").as_object();
    ASSERT_FALSE(proposal.contains("parseError")) << proposal.at("parseError");
    const auto& profile = proposal.at("profile").as_object();
    const auto& patterns = profile.at("patterns").as_object();
    EXPECT_EQ(patterns.contains("amountSign") ? std::string(patterns.at("amountSign").as_string()) : "", c.amountSign);
    EXPECT_EQ(profile.at("name"), json::value(shape.bank));
    // The part the format was read from: the one with the most rows.
    const auto kept = std::max_element(shape.accounts.begin(), shape.accounts.end(),
                                       [](const auto& a, const auto& b) { return a.rows.size() < b.rows.size(); });
    const auto& preview = proposal.at("preview").as_object();
    const auto listedOf = [&](const json::object& o) {
      return o.contains("rowErrors") ? o.at("rowErrors").as_array().size() : size_t{0};
    };
    const json::array none;
    const auto sampleOf = [&](const json::object& o, const char* key) -> const json::array& {
      return o.contains(key) ? o.at(key).as_array() : none;
    };
    // Listed, a row is never staged as well.
    EXPECT_EQ(rowsOf(sampleOf(preview, "sampleRows"), false), c.listed ? decltype(truthOf(*kept)){} : truthOf(*kept));
    EXPECT_EQ(listedOf(preview), c.listed ? kept->rows.size() : 0);
    // As printed for no account, a card's rows and balances as well as a
    // bank account's.
    EXPECT_EQ(preview.at("statementEndingBalanceCents"), kept->closingCents);
    EXPECT_EQ(proposal.at("consistencyCheck").at("passed"), !c.listed);
    if (shape.accounts.size() > 1) {
      json::array want;
      for (const auto& a : shape.accounts)
        want.push_back(json::object{
            {"reference", a.reference}, {"type", a.type}, {"rowCount", static_cast<int64_t>(a.rows.size())}});
      EXPECT_EQ(got.at("accounts"), want);
    }

    // Kept as proposed, the format reads the same file at the upload.
    json::object save = profile;
    save.erase("id");
    const Reply saved = this->srv_->Post("/api/pdf-import-profiles", json::serialize(save));
    ASSERT_EQ(saved.status, 201) << saved.body;
    const Reply up = this->srv_->Post("/api/accounts/import/pdf",
                                      json::serialize(json::object{{"filename", "statement.pdf"},
                                                                   {"content", platform::Base64StdEncode(shape.pdf)},
                                                                   {"profileId", json::parse(saved.body).at("id")}}));
    ASSERT_EQ(up.status, 201) << up.body;
    const auto results = json::parse(up.body).as_array();
    ASSERT_EQ(results.size(), shape.accounts.size());
    for (size_t i = 0; i < results.size(); ++i) {
      const auto& r = results[i].as_object();
      const auto& a = shape.accounts[i];
      EXPECT_EQ(r.at("reference"), json::value(a.reference));
      EXPECT_EQ(r.at("suggestedType"), json::value(a.type));
      EXPECT_EQ(rowsOf(sampleOf(r, "rows"), false), c.listed ? decltype(truthOf(a)){} : truthOf(a));
      EXPECT_EQ(listedOf(r), c.listed ? a.rows.size() : 0);
      EXPECT_EQ(r.at("statementStartingBalanceCents"), a.openingCents);
      EXPECT_EQ(r.at("statementEndingBalanceCents"), a.closingCents);
    }

    // Into accounts made from the file and committed with the figures the
    // page sends, each account ends at the bank's closing balance and the
    // import reconciles.
    json::array create;
    for (const auto& a : shape.accounts) create.push_back(json::object{{"reference", a.reference}, {"type", a.type}});
    const Reply made = this->srv_->Post("/api/accounts/import/pdf",
                                        json::serialize(json::object{{"filename", "statement.pdf"},
                                                                     {"content", platform::Base64StdEncode(shape.pdf)},
                                                                     {"profileId", json::parse(saved.body).at("id")},
                                                                     {"createAccounts", create}}));
    ASSERT_EQ(made.status, 201) << made.body;
    const auto staged = json::parse(made.body).as_array();
    ASSERT_EQ(staged.size(), shape.accounts.size());
    for (size_t i = 0; i < staged.size(); ++i) {
      const auto& r = staged[i].as_object();
      const auto& a = shape.accounts[i];
      const Reply done = commitAsThePageDoes(*this->srv_, r);
      ASSERT_EQ(done.status, 200) << done.body;
      const auto state = json::parse(done.body).at("reconciliation").at("state");
      const std::string account(r.at("account").at("id").as_string());
      // The account's lines but its initial balance.
      const auto held = this->rows_->Count(
          "SELECT COUNT(*) FROM transactions t JOIN accounts a ON a.id = t.account_id "
          "WHERE a.id = '" +
          account + "' AND (a.initial_balance_transaction_id IS NULL OR t.id <> a.initial_balance_transaction_id)");
      if (c.listed) {
        EXPECT_NE(state, "reconciled") << done.body;
        EXPECT_EQ(held, 0) << "rows the statement does not print were staged";
        continue;
      }
      EXPECT_EQ(state, "reconciled") << a.reference;
      EXPECT_EQ(held, static_cast<int64_t>(a.rows.size()));
      EXPECT_EQ(this->rows_->Count("SELECT SUM(amount_cents) FROM transactions WHERE account_id = '" + account + "'"),
                a.type == "credit_card" ? -a.closingCents : a.closingCents)
          << a.reference;
    }
    const Reply removed =
        this->srv_->Delete("/api/pdf-import-profiles/" + std::string(json::parse(saved.body).at("id").as_string()));
    EXPECT_EQ(removed.status, 204);
  }
}

// Statements of banks that print the day first, their year, UK paid
// out / paid in columns, CR/DR balances, a scanned page, no readable rows
// and decimal commas, each made here with its truth: kept as proposed, the
// format reads every row with the date and sign the statement prints and
// the import reconciles, or the rows it cannot read are listed and the
// import does not reconcile.
TYPED_TEST(PDFDetectRouteTest, StatementsOfEveryDateOrderAndSide) {
  using Row = std::tuple<std::string, std::string, int64_t>;  // date, payee, cents (money out negative)
  struct Case {
    std::string name;
    std::vector<std::vector<std::string>> pages;  // an empty page has no text
    std::vector<Row> truth;                       // the rows a read must give
    std::vector<std::string> rowErrors;           // what the upload must list (none: it reconciles)
    std::string note;                             // words the detection notes must hold
    std::string type = "checking";                // the account the rows go to
    int rotate = 0;                               // every page's /Rotate
    int drawnFor = 0;                             // the /Rotate that shows the lines upright
    // The bank's statement of the same period issued again, imported after
    // the first into its account, and the rows it adds.
    std::vector<std::vector<std::string>> again{};
    std::vector<Row> added{};
    // A statement made by another PDF maker, read from the test data in
    // place of `pages`.
    std::string file{};
    // The bank's next statement of the same layout, read with the format
    // saved from the first into the account made for it: the rows it adds
    // and what it lists (none: it reconciles).
    std::string nextFile{};
    std::vector<Row> next{};
    std::vector<std::string> nextErrors{};
    std::string bank{};  // the bank the proposal names, where not `head`
    // The memos the book holds once the first statement is committed
    // (checked where given).
    std::vector<std::string> memos{};
  };
  const std::string head = "Example High Street Bank";
  const std::string ref = "Account ending in 4321";
  const std::vector<std::string> dayFirst = {head,
                                             ref,
                                             "Statement period 01/02/2026 to 12/02/2026",
                                             "Opening balance 1,000.00",
                                             "Closing balance 1,180.66",
                                             "Date Description Paid out Paid in Balance",
                                             "03/02/2026 CARD PAYMENT TESCO 12.34 987.66",
                                             "05/02/2026 SALARY ACME LTD 250.00 1,237.66",
                                             "09/02/2026 DIRECT DEBIT COUNCIL 45.00 1,192.66",
                                             "11/02/2026 CARD PAYMENT BOOTS 12.00 1,180.66",
                                             "End of transactions"};
  const std::vector<Row> dayFirstTruth = {{"2026-02-03", "CARD PAYMENT TESCO", -1234},
                                          {"2026-02-05", "SALARY ACME LTD", 25000},
                                          {"2026-02-09", "DIRECT DEBIT COUNCIL", -4500},
                                          {"2026-02-11", "CARD PAYMENT BOOTS", -1200}};
  // A card statement with a foreign amount after the converted one and a
  // CR payment, its closing balance and more of a card's words in `words`.
  const auto cardPage = [](const std::vector<std::string>& words) {
    std::vector<std::string> lines = {"Example Card Services", "Card ending in 4321", "Opening Date: 03/01/2026",
                                      "Closing Date: 03/31/2026", "Previous Balance: $100.00"};
    lines.insert(lines.end(), words.begin(), words.end());
    for (const char* line : {"Date Description Amount", "03/05 HOTEL PARIS 134.56 EUR 123.45", "03/09 BOOKSHOP 150.00",
                             "03/12 PAYMENT - THANK YOU 50.00 CR", "Total Activity 234.56"})
      lines.emplace_back(line);
    return lines;
  };
  const std::vector<Row> cardTruth = {{"2026-03-05", "HOTEL PARIS", -13456},
                                      {"2026-03-09", "BOOKSHOP", -15000},
                                      {"2026-03-12", "PAYMENT - THANK YOU", 5000}};
  const std::vector<Case> cases = {
      {"day first, every day 12 or lower, paid out and paid in", {dayFirst}, dayFirstTruth, {}, "day first"},
      {"day first over a full month, signed, a time before the payee",
       {{head, ref, "Statement period 01/03/2026 to 31/03/2026", "Opening balance 500.00", "Closing balance 1,407.66",
         "Date Description Amount", "02/03/2026 13:49 DEBIT CARD BOOKNOOK -12.34",
         "14/03/2026 SALARY ACME LTD 1,000.00", "20/03/2026 STANDING ORDER RENT -80.00", "28/03/2026 INTEREST 0.00",
         "End of transactions"}},
       {{"2026-03-02", "DEBIT CARD BOOKNOOK", -1234},
        {"2026-03-14", "SALARY ACME LTD", 100000},
        {"2026-03-20", "STANDING ORDER RENT", -8000}},
       {},
       "day first"},
      // Rows that follow on in either order; only one puts them in the period.
      {"day first told by a statement date with the month's name",
       {{head, ref, "Statement date 12 February 2026", "Period 1 February 2026 to 12 February 2026",
         "Opening balance 100.00", "Closing balance 85.00", "Date Description Amount", "01/02/2026 GROCER -20.00",
         "02/02/2026 CAFE -5.00", "03/02/2026 REFUND 10.00", "End of transactions"}},
       {{"2026-02-01", "GROCER", -2000}, {"2026-02-02", "CAFE", -500}, {"2026-02-03", "REFUND", 1000}},
       {},
       "day first"},
      {"day first without years, over the new year",
       {{head, ref, "Statement period 15/12/2026 to 14/01/2027", "Opening balance 200.00", "Closing balance 150.00",
         "Date Description Amount", "16/12 GROCER -20.00", "24/12 GIFT SHOP -30.00", "02/01 REFUND 10.00",
         "10/01 GROCER -10.00", "End of transactions"}},
       {{"2026-12-16", "GROCER", -2000},
        {"2026-12-24", "GIFT SHOP", -3000},
        {"2027-01-02", "REFUND", 1000},
        {"2027-01-10", "GROCER", -1000}},
       {},
       "day first"},
      {"named months day first, CR and DR balances, overdrawn",
       {{head, ref, "Statement date 12 Feb 2026", "Period 01 Feb 2026 to 12 Feb 2026",
         "Date Description Paid out Paid in Balance", "BALANCE BROUGHT FORWARD 120.00 CR",
         "03 Feb 26 CARD PAYMENT TESCO 100.00 20.00 CR", "05 Feb 26 CASH MACHINE 302.04 282.04 DR",
         "09 Feb 26 BANK CREDIT ACME 500.00 217.96 CR", "11 Feb 26 DIRECT DEBIT GAS 500.00 282.04 DR",
         "Closing balance 282.04D"}},
       {{"2026-02-03", "CARD PAYMENT TESCO", -10000},
        {"2026-02-05", "CASH MACHINE", -30204},
        {"2026-02-09", "BANK CREDIT ACME", 50000},
        {"2026-02-11", "DIRECT DEBIT GAS", -50000}},
       {},
       ""},
      {"a date once a day, the balance on a day's last row, no opening on the rows' side",
       {{head, ref, "Statement period 01/03/2026 to 31/03/2026", "Opening balance 1,000.00", "Closing balance 1,030.00",
         "Date Description Withdrawals Deposits Balance", "02/03/2026 GROCER 20.00", "CAFE 5.00 975.00",
         "14/03/2026 SALARY ACME 500.00", "RENT 400.00", "BOOKS 10.00 1,065.00", "20/03/2026 REFUND 15.00",
         "FUEL 50.00", "End of transactions"}},
       {{"2026-03-02", "GROCER", -2000},
        {"2026-03-02", "CAFE", -500},
        {"2026-03-14", "SALARY ACME", 50000},
        {"2026-03-14", "RENT", -40000},
        {"2026-03-14", "BOOKS", -1000},
        {"2026-03-20", "REFUND", 1500},
        {"2026-03-20", "FUEL", -5000}},
       {},
       "take it"},
      // Rows as some PDF makers lay them out: a date alone above its row, a
      // description that wraps in its column above the amount; the next
      // page's head is no part of the row above it.
      {"rows that stand over lines among rows of one line",
       {{head, ref, "Statement period 03/01/2026 to 03/31/2026", "Opening balance 1,000.00", "Closing balance 1,425.00",
         "Date Description Withdrawals Deposits Balance", "03/02", "GROCER 20.00 980.00",
         "03/09 SALARY ACME 500.00 1,480.00"},
        {head, ref, "Date Description Withdrawals Deposits Balance", "03/14 NETFLIX.COM", "REF 4100-77002 WEB",
         "15.00 1,465.00", "03/20 RENT 40.00 1,425.00", "End of transactions"}},
       {{"2026-03-02", "GROCER", -2000},
        {"2026-03-09", "SALARY ACME", 50000},
        {"2026-03-14", "NETFLIX.COM REF 4100-77002 WEB", -1500},
        {"2026-03-20", "RENT", -4000}},
       {},
       ""},
      // A description that wraps over more lines than a row is read joined
      // over: the row is listed with the lines that carry its date and its
      // amount, and nothing is staged for it.
      {"a row whose description wraps over five lines",
       {{head, ref, "Statement period 03/01/2026 to 03/31/2026", "Opening balance 1,000.00", "Closing balance 1,425.00",
         "Date Description Amount Balance", "03/02 GROCER -20.00 980.00", "03/09 SALARY ACME 500.00 1,480.00",
         "03/14 NETFLIX.COM", "REF 4100-77002", "WEB PAYMENT", "MONTHLY PLAN", "-15.00 1,465.00",
         "03/20 RENT -40.00 1,425.00", "End of transactions"}},
       {{"2026-03-02", "GROCER", -2000}, {"2026-03-09", "SALARY ACME", 50000}, {"2026-03-20", "RENT", -4000}},
       {"row \"03/14 NETFLIX.COM\": not read as a transaction, and the rows read don't add up to the closing balance",
        "row \"-15.00 1,465.00\": not read as a transaction, and the rows read don't add up to the closing balance"},
       ""},
      // The balance the rows start from printed as the table's first line,
      // dated: no row, though a day's rows and it would add up to the day's
      // balance with the wrong sides.
      {"the opening balance as a dated line of the table",
       {{head, ref, "Statement period 03/01/2026 to 03/31/2026", "Opening balance 1,000.00", "Closing balance 1,440.00",
         "Date Description Withdrawals Deposits Balance", "03/01 Beginning balance 1,000.00", "03/02 GROCER 20.00",
         "03/02 SALARY ACME 500.00 1,480.00", "03/09 RENT 40.00 1,440.00", "End of transactions"}},
       {{"2026-03-02", "GROCER", -2000}, {"2026-03-02", "SALARY ACME", 50000}, {"2026-03-09", "RENT", -4000}},
       {},
       ""},
      // A purchase and its return on one day under one balance: either could
      // be the money in, so both are listed and neither is staged.
      {"a day's rows whose sides its balance does not tell",
       {{head, ref, "Statement period 01/03/2026 to 31/03/2026", "Opening balance 1,000.00", "Closing balance 1,030.00",
         "Date Description Withdrawals Deposits Balance", "02/03/2026 GROCER 20.00 980.00", "09/03/2026 JACKET 40.00",
         "09/03/2026 JACKET RETURNED 40.00 980.00", "14/03/2026 SALARY ACME 500.00 1,480.00",
         "20/03/2026 RENT 450.00 1,030.00", "End of transactions"}},
       {{"2026-03-02", "GROCER", -2000}, {"2026-03-14", "SALARY ACME", 50000}, {"2026-03-20", "RENT", -45000}},
       {"row \"09/03/2026 JACKET 40.00\": the running balance doesn't tell whether it is money in or out",
        "row \"09/03/2026 JACKET RETURNED 40.00 980.00\": the running balance doesn't tell whether it is money in or "
        "out"},
       ""},
      {"another bank named in a row above the longest page of rows",
       {{head, ref, "Statement period 03/01/2026 to 03/31/2026", "Opening balance 100.00", "Closing balance 36.00",
         "Date Description Amount", "03/02 ATM CASH BARCLAYS HIGH ST -20.00", "Page 1 of 2"},
        {head, "Date Description Amount", "03/10 GROCER -20.00", "03/12 CAFE -5.00", "03/20 FUEL -30.00",
         "03/25 REFUND 11.00", "End of transactions"}},
       {{"2026-03-02", "ATM CASH BARCLAYS HIGH ST", -2000},
        {"2026-03-10", "GROCER", -2000},
        {"2026-03-12", "CAFE", -500},
        {"2026-03-20", "FUEL", -3000},
        {"2026-03-25", "REFUND", 1100}},
       {},
       ""},
      {"a card with a foreign amount after the dollar one and a CR payment",
       {cardPage({"New Balance: $334.56", "Minimum Payment Due: $25.00"})},
       cardTruth,
       {},
       "",
       "credit_card"},
      // Every line of its head and every cell of its table an object of its
      // own, each glyph placed apart: the engine joins some lines with a
      // blank (the total after the last row) and splits some rows after
      // their date.
      {"a card whose every printed line stands apart",
       {},
       {{"2026-03-05", "HOTEL PARIS", -13456},
        {"2026-03-09", "BOOKSHOP", -15000},
        {"2026-03-12", "PAYMENT - THANK YOU", 5000},
        {"2026-03-15", "CAFE LYON", -2210}},
       {},
       "",
       "credit_card",
       0,
       0,
       {},
       {},
       "card_lines_apart.pdf"},
      // Letters placed one by one, some kerned up to the one before: the
      // engine breaks lines inside words and totals.
      {"a card whose every printed letter stands apart",
       {},
       {{"2026-03-05", "HOTEL PARIS", -13456},
        {"2026-03-09", "BOOKSHOP", -15000},
        {"2026-03-12", "PAYMENT - THANK YOU", 5000},
        {"2026-03-14", "PHARMACY", -1875},
        {"2026-03-15", "CAFE LYON", -2210},
        {"2026-03-20", "ATM WITHDRAWAL FEE", -300},
        {"2026-03-28", "LATE FEE", -2900}},
       {},
       "",
       "credit_card",
       0,
       0,
       {},
       {},
       "card_letters_apart.pdf"},
      // A foreign amount between a row's description and its amount: the row
      // is listed, rather than read with the foreign amount.
      {"a card's foreign amount between a description and its amount",
       {{"Example Card Services", "Card ending in 4321", "Opening Date: 03/01/2026", "Closing Date: 03/31/2026",
         "Previous Balance: $100.00", "New Balance: $334.56", "Date Description Amount", "03/05 HOTEL PARIS",
         "EUR 123.45 @ 1.0900", "134.56", "03/09 BOOKSHOP 150.00", "03/12 PAYMENT - THANK YOU 50.00 CR",
         "Total Activity"}},
       {{"2026-03-05", "HOTEL PARIS", -13456},
        {"2026-03-09", "BOOKSHOP", -15000},
        {"2026-03-12", "PAYMENT - THANK YOU", 5000}},
       {},
       "",
       "credit_card"},
      {"a scanned page among pages of text",
       {{head, ref, "Statement period 03/01/2026 to 03/31/2026", "Opening balance 2,345.67", "Closing balance 2,245.67",
         "Date Description Amount", "03/02 GROCER -20.00", "03/05 CAFE -5.00"},
        {},
        {head, "Date Description Amount", "03/25 GROCER -25.00", "03/28 FUEL -30.00", "End of transactions"}},
       {{"2026-03-02", "GROCER", -2000},
        {"2026-03-05", "CAFE", -500},
        {"2026-03-25", "GROCER", -2500},
        {"2026-03-28", "FUEL", -3000}},
       {"page 2 has no text; it may be a scan"},
       "Page 2 has no text; it may be a scan"},
      // Turned pages whose lines the engine gives top first: one saved
      // turned a quarter and drawn to show upright, one shown upside down.
      {"a page of /Rotate 270 drawn to show upright", {dayFirst}, dayFirstTruth, {}, "day first", "checking", 270, 270},
      {"a page of /Rotate 180 shown upside down", {dayFirst}, dayFirstTruth, {}, "day first", "checking", 180},
      {"a card with the foreign amount after the converted one, named a card by its payment and number",
       {cardPage({"Closing Balance: $334.56"})},
       cardTruth,
       {},
       "",
       "credit_card"},
      {"January issued again with a late fee: the corrected statement reconciles the day in the first one's place",
       {{head, ref, "Statement period 01/01/2026 to 01/31/2026", "Opening balance 3,000.00", "Closing balance 3,274.65",
         "Date Description Amount", "01/05 SALARY ACME 500.00", "01/12 GROCER -125.35", "01/20 FUEL -100.00",
         "End of transactions"}},
       {{"2026-01-05", "SALARY ACME", 50000}, {"2026-01-12", "GROCER", -12535}, {"2026-01-20", "FUEL", -10000}},
       {},
       "",
       "checking",
       0,
       0,
       {{head, ref, "Statement period 01/01/2026 to 01/31/2026", "Opening balance 3,000.00", "Closing balance 3,269.65",
         "Date Description Amount", "01/05 SALARY ACME 500.00", "01/12 GROCER -125.35", "01/20 FUEL -100.00",
         "01/31 LATE FEE -5.00", "End of transactions"}},
       {{"2026-01-31", "LATE FEE", -500}}},
      // Statements printed from a bank's web pages (an HTML table printed
      // by a browser): cells that wrap, figures as the bank prints them.
      {.name = "a period from and to with two-digit years, amounts in lakhs, a narration broken at its hyphens",
       .truth = {{"2026-01-02", "UPI-GROCERY MART-PAYMENT 0000401122", -245000},
                 {"2026-01-05", "NEFT CR-SALARY ACME TECH N005260042", 12500000},
                 {"2026-01-07", "ATM WDL-MG ROAD 0000007731", -1000000},
                 {"2026-01-10", "ACH D-HOME LOAN EMI 0000112233", -3507500},
                 {"2026-01-15", "UPI-STATEELECTRICITYDISTRIBUTION-BILLPAYMENT 0000401987", -321822},
                 {"2026-01-18", "IMPS-RENT-LANDLORD 0000501234", -2500000},
                 {"2026-01-22", "INTEREST CREDIT 0000000000", 167500},
                 {"2026-01-28", "NEFT CR-FREELANCE CLIENT N028260077", 3500000}},
       .note = "day first",
       .file = "printed/period_from_to.pdf",
       .nextFile = "printed/period_from_to_next.pdf",
       .next = {{"2026-02-03", "UPI-PHARMACY-PAYMENT 0000402001", -154200},
                {"2026-02-05", "NEFT CR-SALARY ACME TECH N005260043", 12500000},
                {"2026-02-10", "ACH D-HOME LOAN EMI 0000112234", -3507500},
                {"2026-02-14", "UPI-METRO-RAIL-CARD-RECHARGE 0000402077", -200000},
                {"2026-02-20", "RTGS DR-FIXED DEPOSIT BOOKING R020260011", -10092500}},
       .bank = "Example Commerce Bank Ltd"},
      {.name = "a format saved from a month where no cell wraps reads the next, whose narration wraps in its cell",
       .truth = {{"2026-03-02", "UPI-DAIRY-PAYMENT 0000403001", -135950},
                 {"2026-03-05", "NEFT CR-SALARY ACME TECH N005260044", 12500000},
                 {"2026-03-10", "ACH D-HOME LOAN EMI 0000112235", -3507500},
                 {"2026-03-16", "IMPS-RENT-LANDLORD 0000501239", -2500000},
                 {"2026-03-25", "RTGS DR-FIXED DEPOSIT R025260019", -4192500}},
       .file = "printed/narration_wraps.pdf",
       .nextFile = "printed/narration_wraps_next.pdf",
       .next = {{"2026-04-03", "UPI-MUNICIPALCORPORATIONPROPERTYTAX-ANNUALPAYMENT 4402", -1262500},
                {"2026-04-05", "NEFT CR-SALARY ACME TECH N005260045", 9000000},
                {"2026-04-09", "ATM WDL-MG ROAD 0000007740", -800000}},
       .bank = "Example Commerce Bank Ltd"},
      {.name = "a description that wraps in its cell below the row's amounts",
       .truth = {{"2026-03-02", "CARD PAYMENT TO CORNER SHOP", -1240},
                 {"2026-03-04", "DIRECT DEBIT TO CITY COUNCIL TAX", -14200},
                 {"2026-03-06", "STANDING ORDER TO MR J SMITH RENT FOR MARCH PAID MONTHLY REF 2211", -65000},
                 {"2026-03-10", "BANK CREDIT ACME LTD SALARY", 185000},
                 {"2026-03-13", "CARD PAYMENT TO PETROL STATION", -4820},
                 {"2026-03-18", "CASH MACHINE WITHDRAWAL", -10000},
                 {"2026-03-24", "CARD PAYMENT TO BOOKSHOP", -1799},
                 {"2026-03-29", "DIRECT DEBIT TO WATER COMPANY", -12289}},
       .file = "printed/description_wraps.pdf",
       .nextFile = "printed/description_wraps_next.pdf",
       .next = {{"2026-04-01", "CARD PAYMENT TO CORNER SHOP", -875},
                {"2026-04-06", "STANDING ORDER TO MR J SMITH RENT FOR APRIL PAID MONTHLY REF 2211", -65000},
                {"2026-04-10", "BANK CREDIT ACME LTD SALARY AND EXPENSES FOR THE QUARTER", 125000},
                {"2026-04-22", "CARD PAYMENT TO BOOKSHOP", -6578}},
       .bank = "Example Northern Bank"},
      {.name = "every description wrapped over four lines",
       .truth = {{"2026-04-02", "POS PURCHASE FRESH MARKET #112 SPRINGFIELD IL CARD 4321", -5421},
                 {"2026-04-03", "ACH CREDIT ACME CORP PAYROLL PPD ID 99120", 215000},
                 {"2026-04-07", "ONLINE TRANSFER TO SAVINGS XXXXXX2222 REF 7781", -50000},
                 {"2026-04-10", "CHECK PAID CHECK NO 1043 IMAGE AVAILABLE", -120000},
                 {"2026-04-14", "POS PURCHASE GAS N GO 0042 SPRINGFIELD IL CARD 4321", -3845},
                 {"2026-04-18", "MOBILE DEPOSIT CHECK 5521 FROM J DOE REF 1102", 85000},
                 {"2026-04-22", "ACH DEBIT CITY POWER UTILITY PMT PPD ID 31107", -8250},
                 {"2026-04-28", "MONTHLY SERVICE FEE ACCOUNT ANALYSIS", -1250}},
       .file = "printed/every_description_wraps.pdf",
       .nextFile = "printed/every_description_wraps_next.pdf",
       .next = {{"2026-05-01", "ACH CREDIT ACME CORP PAYROLL PPD ID 99120", 215000},
                {"2026-05-06", "POS PURCHASE HARDWARE HUT SPRINGFIELD IL CARD 4321", -11219},
                {"2026-05-15", "CHECK PAID CHECK NO 1044 IMAGE AVAILABLE", -70000},
                {"2026-05-20", "ACH DEBIT CITY WATER UTILITY PMT PPD ID 31108", -3300}},
       .bank = "Example Prairie Bank"},
      // A summary panel beside the first rows, its figures at their
      // heights: none joins a row or is read as one.
      {.name = "a summary panel beside the table's first rows",
       .truth = {{"2026-03-02", "CORNER SHOP", -1240},
                 {"2026-03-05", "SALARY", 150000},
                 {"2026-03-09", "CITY WATER", -12295},
                 {"2026-03-14", "BOOKSHOP", -2500},
                 {"2026-03-20", "ENERGY CO", -19000},
                 {"2026-03-27", "MR J SMITH", -20000}},
       .file = "printed/panel_beside_rows.pdf",
       .nextFile = "printed/panel_beside_rows_next.pdf",
       .next = {{"2026-04-03", "CORNER SHOP", -875},
                {"2026-04-05", "SALARY", 150000},
                {"2026-04-11", "CITY WATER", -12295},
                {"2026-04-28", "MR J SMITH", -20000}},
       .bank = "Example Northern Bank"},
      // Every line of a description cell, a date among them, is the payee.
      {.name = "a description over four lines, the first with the day the card was used",
       .truth = {{"2026-01-04", "Purchase authorized on 01/03 GROCER 1234 S3800011234567 Card 1234", -4510},
                 {"2026-01-05", "ENERGY CO DIRECT DEBIT REF 0001234", -8800},
                 {"2026-01-06", "Purchase authorized on 01/05 FUEL STOP 88 S3800022345678 Card 1234", -4000},
                 {"2026-01-09", "ACME CORP PAYROLL PPD ID 99120", 215000},
                 {"2026-01-12", "Purchase authorized on 01/11 PHARMACY 12 S3800033456789 Card 1234", -2345},
                 {"2026-01-15", "Online transfer to SAVINGS XXXXXX2222", -50000},
                 {"2026-01-20", "Purchase authorized on 01/19 BOOKSHOP 7 S3800044567890 Card 1234", -1999},
                 {"2026-01-27", "Monthly service fee", -1000}},
       .file = "printed/description_four_lines.pdf",
       .nextFile = "printed/description_four_lines_next.pdf",
       .next = {{"2026-02-02", "Purchase authorized on 02/01 GROCER 1234 S3800055678901 Card 1234", -6120},
                {"2026-02-05", "ENERGY CO DIRECT DEBIT REF 0001299", -9100},
                {"2026-02-09", "ACME CORP PAYROLL PPD ID 99120", 215000},
                {"2026-02-16", "Purchase authorized on 02/14 CAFE 22 S3800066789012 Card 1234", -850}},
       .bank = "Example Prairie Bank"},
      // The narration wraps beside its reference and value date: the payee
      // is the narration whole, without them.
      {.name = "a narration that wraps beside its reference and value date columns",
       .truth = {{"2026-01-02", "UPI-GROCERY MART PAYMENT", -245000},
                 {"2026-01-05", "NEFT CR-SALARY ACME", 12500000},
                 {"2026-01-10", "ACH D-HOME LOAN EMI", -3507500},
                 {"2026-01-18", "IMPS-RENT LANDLORD", -2500000}},
       .note = "day first",
       .file = "printed/narration_value_date.pdf",
       .nextFile = "printed/narration_value_date_next.pdf",
       .next = {{"2026-02-03", "UPI-PHARMACY PAYMENT", -154200},
                {"2026-02-05", "NEFT CR-SALARY ACME", 12500000},
                {"2026-02-10", "ACH D-HOME LOAN EMI", -3507500}},
       .bank = "Example Commerce Bank Ltd"},
      {.name = "the opening and closing balances as dated rows of the table",
       .truth = {{"2026-03-03", "EFTPOS WOOLSHED GROCERIES", -8640},
                 {"2026-03-07", "SALARY ACME PTY LTD", 310000},
                 {"2026-03-12", "BPAY CITY WATER", -14520},
                 {"2026-03-19", "TRANSFER TO SAVINGS", -100000},
                 {"2026-03-27", "ACCOUNT FEE", -500}},
       .file = "printed/balances_as_rows.pdf",
       .nextFile = "printed/balances_as_rows_next.pdf",
       .next = {{"2026-04-04", "EFTPOS CORNER CAFE", -1250}, {"2026-04-07", "SALARY ACME PTY LTD", 310000}},
       .bank = "Example Southern Bank"},
      // A foreign row over three lines: its amount is the one in the
      // statement's currency, whether or not an opening is printed, even
      // where two foreign amounts total the converted ones.
      {.name = "a card's foreign row over three lines, no opening printed",
       .truth = {{"2026-03-05", "HOTEL PARIS", -13456},
                 {"2026-03-09", "BOOKSHOP", -15000},
                 {"2026-03-12", "PAYMENT - THANK YOU", 5000}},
       .type = "credit_card",
       .file = "printed/card_foreign_rows.pdf",
       .nextFile = "printed/card_foreign_rows_next.pdf",
       .next = {{"2026-04-04", "CAFE ROMA", -9000},
                {"2026-04-08", "TAXI LONDON", -9000},
                {"2026-04-15", "PAYMENT - THANK YOU", 23456},
                {"2026-04-20", "GROCER", -23456}},
       .memos = {"EUR 123.45 @ 1.0900"}},
      // Over four pages, each with the bank's head, the table's heading and
      // the bank's footer with the page's number: every page's rows read.
      {.name = "a running footer and the table's heading on every page",
       .truth = printedRows("running_footer"),
       .file = "printed/running_footer.pdf",
       .nextFile = "printed/running_footer_next.pdf",
       .next = printedRows("running_footer_next"),
       .bank = "Example Western Bank"},
      // Each page opens with the balance brought forward and closes with
      // the balance carried forward, the head printing neither: the first
      // is the statement's opening, the last its closing.
      {.name = "a balance brought forward and carried forward on every page",
       .truth = printedRows("page_balances"),
       .file = "printed/page_balances.pdf",
       .nextFile = "printed/page_balances_next.pdf",
       .next = printedRows("page_balances_next"),
       .bank = "Example Midland Bank"},
      // Descriptions that go on below their row, and the bank's footer below
      // each page's last row: the footer goes on no row's description.
      {"descriptions that go on below their rows and a footer on every page",
       {{head, ref, "Statement period 01/03/2026 to 31/03/2026", "Opening balance 1,000.00", "Closing balance 1,432.50",
         "Date Description Amount", "02/03/2026 CARD PAYMENT -20.00", "CORNER SHOP", "05/03/2026 SALARY 500.00",
         "Example High Street Bank plc is authorised by the Authority", "Page 1 of 2"},
        {head, ref, "Date Description Amount", "07/03/2026 CARD PAYMENT -25.00", "BOOKSHOP", "09/03/2026 CAFE -22.50",
         "Example High Street Bank plc is authorised by the Authority", "Page 2 of 2"}},
       {{"2026-03-02", "CARD PAYMENT CORNER SHOP", -2000},
        {"2026-03-05", "SALARY", 50000},
        {"2026-03-07", "CARD PAYMENT BOOKSHOP", -2500},
        {"2026-03-09", "CAFE", -2250}},
       {},
       ""},
      // A page's rows that do not come to its balance carried forward: the
      // line the reader lost is named on its page, by that balance.
      {"a page whose rows miss its balance carried forward",
       {{head, ref, "Statement period 01/03/2026 to 31/03/2026", "Date Description Amount",
         "01/03/2026 BALANCE BROUGHT FORWARD 1,000.00", "02/03/2026 GROCER -20.00", "04/03/2026 BOOKS -7.5O",
         "05/03/2026 CAFE -5.00", "05/03/2026 BALANCE CARRIED FORWARD 967.50", "Page 1"},
        {head, ref, "Date Description Amount", "05/03/2026 BALANCE BROUGHT FORWARD 967.50",
         "10/03/2026 SALARY ACME 500.00", "12/03/2026 RENT -400.00", "12/03/2026 BALANCE CARRIED FORWARD 1,067.50",
         "Page 2"}},
       {{"2026-03-02", "GROCER", -2000},
        {"2026-03-05", "CAFE", -500},
        {"2026-03-10", "SALARY ACME", 50000},
        {"2026-03-12", "RENT", -40000}},
       {"balance \"05/03/2026 BALANCE CARRIED FORWARD 967.50\": the rows read since the balance before it don't "
        "come to it; a row above it on its page is missing or read wrong",
        "row \"04/03/2026 BOOKS -7.5O\": not read as a transaction, and the rows read don't add up to the closing "
        "balance"},
       ""},
      {.name = "a card whose every row is foreign, its previous balance printed",
       .truth = {{"2026-05-03", "HOTEL PARIS", -13456},
                 {"2026-05-10", "CAFE ROMA", -2200},
                 {"2026-05-18", "TAXI LONDON", -5000}},
       .type = "credit_card",
       .file = "printed/card_all_foreign.pdf",
       .nextFile = "printed/card_all_foreign_next.pdf",
       .next = {{"2026-06-02", "MUSEUM", -1650},
                {"2026-06-12", "HOTEL ROMA", -21900},
                {"2026-06-20", "PAYMENT - THANK YOU", 30656}},
       .memos = {"EUR 123.45 @ 1.0900", "EUR 20.00 @ 1.1000", "GBP 40.00 @ 1.2500"}},
      // Up to 20 rows a day in withdrawal and deposit columns, the balance
      // printed on each day's last row only: each row's side is its column.
      {.name = "many rows a day in withdrawal and deposit columns, a balance on each day's last row",
       .truth = printedRows("busy_day"),
       .file = "printed/busy_day.pdf",
       .nextFile = "printed/busy_day_next.pdf",
       .next = printedRows("busy_day_next"),
       .bank = "Example Prairie Bank"},
      {"the balance moves but no row reads",
       {{head, ref, "Statement period 03/01/2026 to 03/31/2026", "Opening balance 456.78", "Closing balance 6,906.96",
         "Your transactions", "See the enclosed list"}},
       {},
       {"no transaction rows were read, but the balance moves from 456.78 to 6906.96: the rows are missing"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto book = this->rows_->NewBook();
    this->srv_->SignInAs({book.UserID, book.ID});
    std::vector<pdfium::testpdf::PageSpec> pages;
    for (const auto& lines : c.pages) {
      pdfium::testpdf::PageSpec page{lines};
      page.rotate = c.rotate;
      page.drawn_for = c.drawnFor;
      pages.push_back(page);
    }
    const char* root = std::getenv("ZORV_SOURCE_DIR");
    const std::string pdf =
        c.file.empty() ? pdfium::testpdf::Build(pages)
                       : pdfium::testpdf::ReadFile(std::string(root ? root : ".") +
                                                   "/backend/internal/imports/testdata/" + c.file);
    // Set up for no account, a statement shows its figures as printed: a
    // card's charges positive, as its account holds them negated.
    const auto got = this->detect(pdf);
    ASSERT_FALSE(got.empty());
    const auto& proposal = got.at("proposal").as_object();
    ASSERT_FALSE(proposal.contains("parseError")) << proposal.at("parseError");
    std::vector<Row> sample, printed;
    if (const auto* rows = proposal.at("preview").as_object().if_contains("sampleRows"))
      for (const auto& row : rows->as_array())
        sample.emplace_back(std::string(row.at("date").as_string()), std::string(row.at("payee").as_string()),
                            row.at("amountCents").as_int64());
    for (const auto& [date, payee, cents] : c.truth)
      printed.emplace_back(date, payee, c.type == "credit_card" ? -cents : cents);
    EXPECT_EQ(sample, printed);
    if (c.type != "credit_card")
      EXPECT_EQ(proposal.at("profile").at("name"), json::value(c.bank.empty() ? head : c.bank));
    const auto notes = this->notes(got);
    if (!c.note.empty())
      EXPECT_TRUE(std::any_of(notes.begin(), notes.end(), [&](const auto& n) {
        return n.find(c.note) != std::string::npos;
      })) << json::serialize(got.at("notes"));
    json::object save = proposal.at("profile").as_object();
    save.erase("id");
    const Reply saved = this->srv_->Post("/api/pdf-import-profiles", json::serialize(save));
    ASSERT_EQ(saved.status, 201) << saved.body;

    const json::value profileId = json::parse(saved.body).at("id");

    // The upload's first pass proposes the account the statement is of.
    const Reply first = this->srv_->Post(
        "/api/accounts/import/pdf",
        json::serialize(json::object{
            {"filename", "statement.pdf"}, {"content", platform::Base64StdEncode(pdf)}, {"profileId", profileId}}));
    ASSERT_EQ(first.status, 201) << first.body;
    EXPECT_EQ(json::parse(first.body).at(0).at("suggestedType"), json::value(c.type)) << first.body;

    // Staged (into the account made for it, else the one its number names)
    // and committed with the figures the page sends: the rows staged, what
    // was listed, how the reconciliation went and the account.
    struct committed {
      std::vector<Row> rows;
      std::vector<std::string> errors;
      json::value state;
      std::string account;
      int64_t closing = 0;
    };
    const auto importAndCommit = [&](const std::string& file, bool create) {
      committed out;
      json::object body{
          {"filename", "statement.pdf"}, {"content", platform::Base64StdEncode(file)}, {"profileId", profileId}};
      if (create) body["createAccounts"] = json::array{json::object{{"reference", "4321"}, {"type", c.type}}};
      const Reply made = this->srv_->Post("/api/accounts/import/pdf", json::serialize(body));
      EXPECT_EQ(made.status, 201) << made.body;
      const auto staged = json::parse(made.body).as_array();
      EXPECT_EQ(staged.size(), 1u);
      if (made.status != 201 || staged.size() != 1 || !staged[0].as_object().contains("batch")) {
        ADD_FAILURE() << made.body;
        return out;
      }
      const auto& r = staged[0].as_object();
      if (const auto* rows = r.if_contains("staged"))
        for (const auto& row : rows->as_array())
          if (!row.at("excluded").as_bool())
            out.rows.emplace_back(std::string(row.at("date").as_string()), std::string(row.at("payee").as_string()),
                                  row.at("amountCents").as_int64());
      if (const auto* e = r.if_contains("rowErrors"))
        for (const auto& v : e->as_array()) out.errors.emplace_back(v.as_string());
      const Reply done = commitAsThePageDoes(*this->srv_, r);
      EXPECT_EQ(done.status, 200) << done.body;
      if (done.status == 200) out.state = json::parse(done.body).at("reconciliation").at("state");
      out.account = std::string(r.at("account").at("id").as_string());
      out.closing = r.at("statementEndingBalanceCents").as_int64();
      return out;
    };
    const auto held = [&](const std::string& account) {
      return this->rows_->Count("SELECT SUM(amount_cents) FROM transactions WHERE account_id = '" + account + "'");
    };
    const committed one = importAndCommit(pdf, true);
    EXPECT_EQ(one.rows, c.truth) << json::serialize(save);
    if (!c.memos.empty()) {
      const std::string inAccount = "SELECT COUNT(*) FROM transactions WHERE account_id = '" + one.account + "'";
      EXPECT_EQ(this->rows_->Count(inAccount + " AND memo <> ''"), static_cast<int64_t>(c.memos.size()));
      for (const auto& memo : c.memos) EXPECT_EQ(this->rows_->Count(inAccount + " AND memo = '" + memo + "'"), 1) << memo;
    }
    EXPECT_EQ(one.errors, c.rowErrors);
    if (c.rowErrors.empty()) {
      EXPECT_EQ(one.state, "reconciled");
      EXPECT_EQ(held(one.account), one.closing);
    } else {
      EXPECT_NE(one.state, "reconciled");
    }
    if (!c.nextFile.empty()) {
      const committed next = importAndCommit(
          pdfium::testpdf::ReadFile(std::string(root ? root : ".") + "/backend/internal/imports/testdata/" + c.nextFile),
          false);
      EXPECT_EQ(next.rows, c.next);
      EXPECT_EQ(next.errors, c.nextErrors);
      EXPECT_EQ(next.account, one.account);
      if (c.nextErrors.empty()) {
        EXPECT_EQ(next.state, "reconciled");
        EXPECT_EQ(held(next.account), next.closing);
      } else {
        EXPECT_NE(next.state, "reconciled");
      }
    }
    if (c.again.empty()) continue;

    // Issued again, the statement adds its new rows and reconciles its day
    // in the first one's place: one closing recorded for the day, the one
    // the book and the bank now agree on.
    std::vector<pdfium::testpdf::PageSpec> again;
    for (const auto& lines : c.again) again.push_back({lines});
    const committed two = importAndCommit(pdfium::testpdf::Build(again), false);
    EXPECT_EQ(two.rows, c.added);
    EXPECT_TRUE(two.errors.empty());
    EXPECT_EQ(two.state, "reconciled");
    EXPECT_EQ(held(two.account), two.closing);
    EXPECT_EQ(this->rows_->Count("SELECT COUNT(*) FROM reconciliations WHERE account_id = '" + two.account + "'"), 1);
    EXPECT_EQ(this->rows_->Count("SELECT statement_ending_balance_cents FROM reconciliations WHERE account_id = '" +
                                 two.account + "'"),
              two.closing);
    EXPECT_EQ(this->rows_->Count(
                  "SELECT COUNT(*) FROM transactions t JOIN accounts a ON a.id = t.account_id "
                  "WHERE a.id = '" +
                  two.account +
                  "' AND (a.initial_balance_transaction_id IS NULL OR t.id <> a.initial_balance_transaction_id) "
                  "AND t.status <> 'reconciled'"),
              0);
  }

  // A statement that prints a decimal comma is refused in words that name it.
  const std::string comma = pdfium::testpdf::Build(
      {{{head, ref, "Kontoauszug 01.03.2026 bis 31.03.2026", "Alter Kontostand 1.234,56", "Neuer Kontostand 1.000,00",
         "Datum Buchungstext Betrag", "02.03.2026 Miete -234,56", "End"}}});
  const auto got = this->detect(comma);
  const auto notes = this->notes(got);
  EXPECT_TRUE(std::any_of(notes.begin(), notes.end(),
                          [](const auto& n) { return n.find("decimal comma") != std::string::npos; }));
  const Reply refused = this->srv_->Post(
      "/api/accounts/import/pdf",
      json::serialize(json::object{{"filename", "k.pdf"}, {"content", platform::Base64StdEncode(comma)}}));
  EXPECT_EQ(refused.status, 422);
  EXPECT_NE(refused.body.find("decimal comma"), std::string::npos) << refused.body;

  // A page whose lines run down it as shown (the engine gives them bottom
  // first, the closing before the opening) is refused in words that say so:
  // /Rotate 270 over lines drawn upside down, /Rotate 90 over upright ones.
  for (const auto& [rotate, drawnFor] : {std::pair{270, 180}, std::pair{90, 0}}) {
    pdfium::testpdf::PageSpec turned{{head, ref, "Statement period 01/03/2026 to 31/03/2026", "Opening balance 10.00",
                                      "Closing balance 5.00", "Date Description Amount", "02/03/2026 CAFE -5.00"}};
    turned.rotate = rotate;
    turned.drawn_for = drawnFor;
    const std::string pdf = pdfium::testpdf::Build({{{head, ref, "Statement"}}, turned});
    SCOPED_TRACE(rotate);
    const Reply detected =
        this->srv_->Post("/api/imports/pdf/detect-profile",
                         json::serialize(json::object{{"pdfContent", platform::Base64StdEncode(pdf)}}));
    EXPECT_EQ(detected.status, 400) << detected.body;
    EXPECT_NE(detected.body.find("page 2 is turned on its side"), std::string::npos) << detected.body;
    const Reply up = this->srv_->Post(
        "/api/accounts/import/pdf",
        json::serialize(json::object{{"filename", "t.pdf"}, {"content", platform::Base64StdEncode(pdf)}}));
    EXPECT_EQ(up.status, 400);
    EXPECT_NE(up.body.find("page 2 is turned on its side"), std::string::npos) << up.body;
    // Nor does the set-up show a page of it to take figures from.
    const Reply page =
        this->srv_->Post("/api/imports/pdf/page",
                         json::serialize(json::object{{"pdfContent", platform::Base64StdEncode(pdf)}, {"page", 1}}));
    EXPECT_EQ(page.status, 400);
    EXPECT_NE(page.body.find("page 2 is turned on its side"), std::string::npos) << page.body;
  }

  // A page printed landscape and saved turned upside down (its lines drawn
  // upside down, the engine gives them bottom first): refused in words
  // that name the turn, with no figure offered, by every route.
  for (const char* file : {"printed/upside_down.pdf", "printed/landscape_upside_down.pdf"}) {
    SCOPED_TRACE(file);
    const std::string content = platform::Base64StdEncode(printedFile(file));
    for (const auto& [route, body] :
         {std::pair{"/api/imports/pdf/detect-profile", json::object{{"pdfContent", content}}},
          std::pair{"/api/accounts/import/pdf", json::object{{"filename", "u.pdf"}, {"content", content}}},
          std::pair{"/api/imports/pdf/page", json::object{{"pdfContent", content}, {"page", 1}}}}) {
      SCOPED_TRACE(route);
      const Reply r = this->srv_->Post(route, json::serialize(body));
      EXPECT_EQ(r.status, 400) << r.body;
      EXPECT_NE(r.body.find("page 1 is upside down; turn it upright, save the PDF and upload again"),
                std::string::npos)
          << r.body;
    }
  }

  // Dates that don't show their order are read month first, and the notes
  // ask; rows that follow on within a period in one order only tell it.
  readWork work;
  const auto unsure = detectStatement(work,
                                      "Example\nDate Description Amount\n"
                                      "03/02 GROCER -20.00\n03/03 CAFE -5.00\n04/03 FUEL -9.00\nEnd\n");
  EXPECT_TRUE(std::any_of(unsure.notes.begin(), unsure.notes.end(),
                          [](const auto& n) { return n.find("choose that date order") != std::string::npos; }));
  EXPECT_TRUE(unsure.profile.Patterns.RowDateFormat.empty());
  EXPECT_TRUE(unsure.dateOrderUnknown);
  for (const auto& [rows, format] : {std::pair{"03/02 GROCER -20.00\n05/02 CAFE -5.00\n09/02 FUEL -9.00\n", "DD/MM"},
                                     std::pair{"03/02 GROCER -20.00\n03/05 CAFE -5.00\n03/09 FUEL -9.00\n", ""}}) {
    const auto told = detectStatement(work, std::string("Example\nDate Description Amount\n") + rows + "End\n");
    EXPECT_FALSE(told.dateOrderUnknown) << rows;
    EXPECT_EQ(told.profile.Patterns.RowDateFormat, format) << rows;
  }
}

// A credit union's statement of a savings and a checking account, each its
// own table between its own beginning and ending balance, the period
// printed once above both. With an account number over each table, each
// account is its own section: its rows, its balances, the shared period,
// this month and the next with the format saved; without one, nothing
// tells the tables apart and the statement is refused in words, with no
// line of either in the book.
TYPED_TEST(PDFDetectRouteTest, TwoAccountsInOneStatement) {
  using Rows = std::vector<std::tuple<std::string, std::string, int64_t>>;
  const auto rowsOf = [](const json::object& r) {
    Rows out;
    if (const auto* rows = r.if_contains("staged"))
      for (const auto& row : rows->as_array())
        if (!row.at("excluded").as_bool())
          out.emplace_back(std::string(row.at("date").as_string()), std::string(row.at("payee").as_string()),
                           row.at("amountCents").as_int64());
    return out;
  };
  const auto held = [&](const std::string& account) {
    return this->rows_->Count("SELECT COALESCE(SUM(amount_cents), 0) FROM transactions WHERE account_id = '" + account +
                              "'");
  };
  {
    const auto book = this->rows_->NewBook();
    this->srv_->SignInAs({book.UserID, book.ID});
    const std::string pdf = printedFile("printed/two_accounts_numbered.pdf");
    const auto got = this->detect(pdf);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.at("accounts"),
              json::parse(R"([{"reference":"5601","rowCount":3},{"reference":"5602","rowCount":3}])"));
    json::object save = got.at("proposal").at("profile").as_object();
    save.erase("id");
    const Reply saved = this->srv_->Post("/api/pdf-import-profiles", json::serialize(save));
    ASSERT_EQ(saved.status, 201) << saved.body;
    const json::value profileId = json::parse(saved.body).at("id");
    std::map<std::string, std::string> accounts;
    for (const auto& [file, month] :
         {std::pair{"two_accounts_numbered", 0}, std::pair{"two_accounts_numbered_next", 1}}) {
      SCOPED_TRACE(file);
      json::object body{{"filename", "statement.pdf"},
                        {"content", platform::Base64StdEncode(printedFile(std::string("printed/") + file + ".pdf"))},
                        {"profileId", profileId}};
      if (month == 0)
        body["createAccounts"] = json::array{json::object{{"reference", "5601"}, {"type", "savings"}},
                                             json::object{{"reference", "5602"}, {"type", "checking"}}};
      const Reply made = this->srv_->Post("/api/accounts/import/pdf", json::serialize(body));
      ASSERT_EQ(made.status, 201) << made.body;
      const auto staged = json::parse(made.body).as_array();
      ASSERT_EQ(staged.size(), 2u) << made.body;
      for (size_t i = 0; i < staged.size(); ++i) {
        const auto& r = staged[i].as_object();
        SCOPED_TRACE(i);
        ASSERT_TRUE(r.contains("batch")) << made.body;
        EXPECT_FALSE(r.contains("parseError")) << made.body;
        EXPECT_EQ(rowsOf(r), printedRows(std::string(file) + "." + std::to_string(i + 1)));
        EXPECT_FALSE(r.contains("rowErrors")) << made.body;
        const Reply done = commitAsThePageDoes(*this->srv_, r);
        ASSERT_EQ(done.status, 200) << done.body;
        EXPECT_EQ(json::parse(done.body).at("reconciliation").at("state"), "reconciled") << done.body;
        const std::string account(r.at("account").at("id").as_string());
        if (month == 0) accounts[r.at("reference").as_string().c_str()] = account;
        EXPECT_EQ(account, accounts[r.at("reference").as_string().c_str()]);
        EXPECT_EQ(held(account), r.at("statementEndingBalanceCents").as_int64());
      }
    }
  }
  {
    const auto book = this->rows_->NewBook();
    this->srv_->SignInAs({book.UserID, book.ID});
    const std::string pdf = printedFile("printed/two_accounts.pdf");
    const std::string words = "2 tables, each between its own beginning and ending balance";
    const auto got = this->detect(pdf);
    ASSERT_FALSE(got.empty());
    const auto notes = this->notes(got);
    EXPECT_TRUE(std::any_of(notes.begin(), notes.end(), [&](const auto& n) {
      return n.find(words) != std::string::npos;
    })) << json::serialize(got.at("notes"));
    json::object save = got.at("proposal").at("profile").as_object();
    save.erase("id");
    const Reply saved = this->srv_->Post("/api/pdf-import-profiles", json::serialize(save));
    ASSERT_EQ(saved.status, 201) << saved.body;
    const Reply up = this->srv_->Post(
        "/api/accounts/import/pdf",
        json::serialize(json::object{{"filename", "statement.pdf"},
                                     {"content", platform::Base64StdEncode(pdf)},
                                     {"profileId", json::parse(saved.body).at("id")},
                                     {"createAccounts", json::array{json::object{{"type", "checking"}}}}}));
    EXPECT_EQ(up.status, 400) << up.body;
    EXPECT_NE(up.body.find(words), std::string::npos) << up.body;
    EXPECT_EQ(this->rows_->Count("SELECT COUNT(*) FROM transactions WHERE book_id = '" + book.ID.String() + "'"), 0);
  }
}

// Detection's work grows with the page's lines, not with their square: four
// times the lines take about four times the steps (each step about a byte
// read), on lines of figures that all give the same value pattern and on
// lines that each carry a different date.
TEST(PDFDetectWork, LinearInThePagesLines) {
  const auto numbers = [](int n) {
    std::string text;
    for (const auto& line : statementpdfs::numberLines(n)) text += line + "\n";
    return text;
  };
  const auto dates = [](int n) {
    std::string text;
    for (int i = 0; i < n; ++i) {
      char line[64];
      std::snprintf(line, sizeof line, "%d/%d/%d %d.%02d\n", 1 + i % 12, 1 + i % 28, 1990 + i / 336, i % 900, i % 97);
      text += line;
    }
    return text;
  };
  const auto steps = [](const std::string& text) {
    readWork work;
    const auto found = detectPDFProfilePaged(work, text, {});
    EXPECT_FALSE(found.endingBalanceCandidates.empty() && found.dateCandidates.empty());
    return work.Steps();
  };
  for (const auto& [name, make] : {std::pair{"numbers", std::function<std::string(int)>(numbers)},
                                   std::pair{"dates", std::function<std::string(int)>(dates)}}) {
    const uint64_t small = steps(make(250));
    const uint64_t large = steps(make(1000));
    EXPECT_LE(large, small * 9 / 2) << name << ": " << small << " steps for 250 lines, " << large << " for 1000";
  }
}

}  // namespace
}  // namespace zorv::imports
