// The page viewer: characters into lines and words, their alignment with the
// page text, UTF-16 offsets, and the page route over real HTTP on both engines.

#include "internal/imports/pdf/page.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <optional>
#include <string>

#include "cmd/api/testserver.hpp"
#include "db/testing/dbtest.hpp"
#include "internal/imports/imports.hpp"
#include "internal/imports/imports_testing.hpp"
#include "internal/imports/pdf/detect.hpp"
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

// The characters of `text` printed from x on a baseline at y, 6 points a
// character, 10 points tall; spaces are characters too.
std::vector<positionedChar> printed(const std::string& text, double x, double y) {
  // x moves on for a space too, so one space leaves a gap of 6 points between its neighbours'
  // boxes.
  std::vector<positionedChar> out;
  for (const char c : text) {
    // The numbers are left, right, top and bottom. PDF heights grow upward, so the top is y + 10.
    out.push_back({std::string(1, c), x, x + 6, y + 10, y});
    x += 6;
  }
  return out;
}

std::vector<positionedChar> joinedChars(std::initializer_list<std::vector<positionedChar>> parts) {
  std::vector<positionedChar> out;
  // Keeps the order given, so a test can hand over characters out of reading order.
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(PDFPageLines, GroupsCharactersIntoLinesAndCells) {
  // Printed out of order: the lower line first, a superscript beside the top line.
  const auto chars = joinedChars({printed("01/03 TEA 2.00", 10, 680),
                                  printed("01/02", 10, 700),
                                  printed("Coffee Shop", 100, 700),
                                  printed("4.50", 300, 700),
                                  {{"1", 67, 70, 713, 708}}});
  const auto lines = linesFromChars(chars);
  ASSERT_EQ(lines.size(), 2u);
  // The top line comes first although it was handed over second. The 6 point gap in "Coffee Shop"
  // does not split a cell, but the space is dropped; the superscript stands 27 points after the
  // date and is a cell of its own.
  EXPECT_EQ(splitLineCells(lines[0]), (std::vector<std::string>{"01/02", "1", "CoffeeShop", "4.50"}));
  EXPECT_EQ(splitLineCells(lines[1]), (std::vector<std::string>{"01/03TEA2.00"}));
  EXPECT_EQ(normalizeLineKey("01/02 Coffee\tShop\u00a04.50"), "01/02CoffeeShop4.50");
  EXPECT_TRUE(splitLineRuns({{"x", 5, 5, 10, 0}}, 2).empty()) << "no width, no runs";
}

// Each character is compared with the lines near it only: a column of 1,000
// printed lines is grouped within a few comparisons a character (compared
// with every line made so far, it would take five hundred each). Characters
// far taller than the rest compare with every line, so a page of many of
// them beside many lines stops at the limit it is given.
TEST(PDFPageLines, ComparesEachCharacterWithTheLinesNearItOnly) {
  std::vector<positionedChar> column;
  for (int i = 0; i < 1000; ++i) {
    // Lines stand 14 points apart and are 10 tall, so neighbours never overlap. Three spaces make
    // an 18 point gap, wide enough to split the number from the amount.
    const auto line = printed(std::to_string(i) + "   1.00", 10, 700 - 14.0 * i);
    column.insert(column.end(), line.begin(), line.end());
  }
  // The second argument is the limit on comparisons. The column holds 9,890 characters (2,890
  // digits and 7 more a line), so about 79,000 comparisons are allowed, where comparing with every
  // line so far would need millions.
  const auto lines = linesFromChars(column, 8 * column.size());
  ASSERT_EQ(lines.size(), 1000u);
  EXPECT_EQ(splitLineCells(lines[999]), (std::vector<std::string>{"999", "1.00"}));

  std::vector<positionedChar> stacked;
  // Each X is 1000 points tall and they start 2000 apart, so each is a line of its own, far above
  // the column.
  for (int i = 0; i < 300; ++i) stacked.push_back({"X", 400, 520, 11000.0 + 2000.0 * i, 10000.0 + 2000.0 * i});
  stacked.insert(stacked.end(), column.begin(), column.end());
  EXPECT_THROW(linesFromChars(stacked, 32 * stacked.size()), platform::Error);
  // 300 tall lines and the 1,000 of the column.
  EXPECT_EQ(linesFromChars(stacked).size(), 1300u) << "without a limit it goes on";
}

// One line as pageLines returns it, without the boxes, so that a case can state its expected
// result in short.
struct aligned {
  std::string text;
  int64_t start, end;
  std::vector<std::pair<std::string, int64_t>> words;  // text and start
};

std::vector<aligned> align(const std::vector<std::vector<positionedChar>>& visual, const std::string& pageText) {
  std::vector<aligned> out;
  // The page text and the part both start at 100, so the two cancel out and the offsets count from
  // the start of pageText. Were only one of them applied, each placed offset would be off by 100.
  for (const auto& l : pageLines(visual, pageBox{0, 0, 612, 792}, pageText, 100, 100)) {
    aligned a{l.text, l.textStart, l.textEnd, {}};
    for (const auto& w : l.words) a.words.emplace_back(w.text, w.textStart);
    out.push_back(a);
  }
  return out;
}

TEST(PDFPageLines, AlignsVisualLinesWithTheText) {
  const auto row =
      joinedChars({printed("01/15", 10, 700), printed("COFFEE SHOP", 100, 700), printed("4.50", 300, 700)});
  struct Case {
    std::string name;
    std::vector<std::vector<positionedChar>> visual;
    std::string text;
    std::vector<aligned> want;
  };
  // Offsets are bytes into each case's text. In the first, "Header\n" takes 7 bytes and the row
  // 22, hence 7 to 29. Where the text has a comma the page lacks, the line is still placed and
  // takes the text's spelling, but the word "1234.56" is not found in it and stays at -1. In the
  // split number the boxes are 3 points apart, yet the text makes them one word at 12.
  const std::vector<Case> cases = {
      {"one piece",
       {row},
       "Header\n01/15 COFFEE SHOP 4.50",
       {{"01/15 COFFEE SHOP 4.50", 7, 29, {{"01/15", 7}, {"COFFEE", 13}, {"SHOP", 20}, {"4.50", 25}}}}},
      {"row split over two text lines",
       {row},
       "01/15 COFFEE SHOP\n4.50",
       {{"01/15 COFFEE SHOP", 0, 17, {{"01/15", 0}, {"COFFEE", 6}, {"SHOP", 13}}}, {"4.50", 18, 22, {{"4.50", 18}}}}},
      {"comma only in the text",
       {printed("1234.56", 10, 700)},
       "Total 1,234.56",
       {{"1,234.56", 6, 14, {{"1234.56", -1}}}}},
      // Ink boxes leave a gap after a narrow glyph such as "1"; the text,
      // which spaces by the font's advances, keeps the number whole.
      {"a gap inside a number that the text runs together",
       {joinedChars({printed("Balance", 10, 700), printed("2,1", 60, 700), printed("50.40", 81, 700)})},
       "New\nBalance 2,150.40",
       {{"Balance 2,150.40", 4, 20, {{"Balance", 4}, {"2,150.40", 12}}}}},
      {"key found nowhere",
       {printed("ELSEWHERE", 10, 700)},
       "01/15 COFFEE SHOP 4.50",
       {{"ELSEWHERE", -1, -1, {{"ELSEWHERE", -1}}}}},
      {"repeated heading takes the next line",
       {printed("Activity", 10, 700), printed("x", 10, 680), printed("Activity", 10, 660)},
       "Activity\nx\nActivity",
       {{"Activity", 0, 8, {{"Activity", 0}}}, {"x", 9, 10, {{"x", 9}}}, {"Activity", 11, 19, {{"Activity", 11}}}}},
  };
  for (const auto& c : cases) {
    const auto got = align(c.visual, c.text);
    // Stops the test here on a wrong count, since the loop below indexes both lists.
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].text, c.want[i].text) << c.name << " line " << i;
      EXPECT_EQ(got[i].start, c.want[i].start) << c.name << " line " << i;
      EXPECT_EQ(got[i].end, c.want[i].end) << c.name << " line " << i;
      EXPECT_EQ(got[i].words, c.want[i].words) << c.name << " line " << i;
    }
  }
  // Boxes from the page box's top-left corner; a word more than a point
  // outside the box is dropped.
  const auto lines = pageLines({joinedChars({printed("IN", 10, 700), printed("OUT", 614, 700)})},
                               pageBox{0, 0, 612, 792}, "IN OUT", 0, 0);
  // OUT starts at 614, two points past the right edge at 612, so only IN is left.
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_EQ(lines[0].words.size(), 1u);
  const auto& w = lines[0].words[0];
  // y is measured down from the top: 792 less the word's top at 710 is 82. Two characters of 6
  // points give the width of 12.
  EXPECT_EQ(std::tie(w.x, w.y, w.w, w.h), std::make_tuple(10.0, 82.0, 12.0, 10.0));
}

TEST(PDFPageText, UTF16UnitsAndPageChoice) {
  // The literal is split before the b because a hex escape takes in every hex digit after it, and
  // b is one.
  const std::string text =
      "a\xF0\x9F\x92\xB0"
      "b\xC3\xA9\xFF";  // a, U+1F4B0, b, e acute, a stray byte
  const auto u = newTextUnits(text);
  // The four bytes of U+1F4B0 share the count 1 and the next character stands at 3, as it takes
  // two units. The stray byte counts as one unit, so nine bytes end at a total of 6.
  EXPECT_EQ(u.unitAt, (std::vector<int32_t>{0, 1, 1, 1, 1, 3, 4, 4, 5, 6}));
  struct Conv {
    int64_t in, want;
  };
  // Unit 2 falls between the two halves of U+1F4B0 and gives byte 5, the same as unit 3.
  for (const auto& c : std::vector<Conv>{{-3, 0}, {0, 0}, {1, 1}, {2, 5}, {3, 5}, {4, 6}, {6, 9}, {60, 9}})
    EXPECT_EQ(static_cast<int64_t>(u.toBytes(c.in)), c.want) << "toBytes " << c.in;
  // Byte 2 is inside U+1F4B0 and goes back to its start at unit 1.
  for (const auto& c : std::vector<Conv>{{-5, -1}, {0, 0}, {2, 1}, {5, 3}, {9, 6}, {40, 6}})
    EXPECT_EQ(u.fromBytes(c.in), c.want) << "fromBytes " << c.in;

  // Three pages of ten bytes; the part runs from 15 to 25.
  const std::vector<pageText> pages = {{"", 0, 9}, {"", 10, 19}, {"", 20, 29}};
  // Page 1 ends at 9, before the part. Page 2 keeps bytes 15 to 19 and page 3 bytes 20 to 25, each
  // less 15; byte 4 of the part lies on neither page.
  const auto spans = scopePages(pages, 15, 25);
  EXPECT_EQ(spans, (std::vector<PDFPageSpan>{{2, 0, 4}, {3, 5, 10}}));
  const auto units = newTextUnits("0123456789");
  struct Pick {
    std::string name;
    PageRequest req;
    int64_t want;  // 0: ErrPageNotFound
  };
  // Offset 400 is cut to byte 10, which the last span, 5 to 10, no longer holds, so the first page
  // is shown. Below zero becomes byte 0, on page 2.
  const std::vector<Pick> picks = {
      {"page in the part", {3, std::nullopt, ""}, 3}, {"page outside the part", {1, std::nullopt, ""}, 0},
      {"offset on the second span", {0, 7, ""}, 3},   {"offset below zero", {0, -4, ""}, 2},
      {"offset past the text", {0, 400, ""}, 2},      {"offset in the gap", {0, 4, ""}, 2},
  };
  for (const auto& p : picks) {
    if (p.want == 0) {
      EXPECT_THROW(choosePage(spans, p.req, units), platform::Error) << p.name;
    } else {
      EXPECT_EQ(choosePage(spans, p.req, units), p.want) << p.name;
    }
  }
  // Without spans even offset 0 is refused: there is no first page to fall back on.
  EXPECT_THROW(choosePage({}, {0, 0, ""}, units), platform::Error);
  // 115200 / 792 is about 145, so the cap of 110 applies.
  EXPECT_EQ(renderDPI(792), 110);
  EXPECT_EQ(renderDPI(2000), 57);
  EXPECT_EQ(renderDPI(0), 110);
}

TEST(PDFPageRender, BitmapPastTheEnginesCapIsUnrenderable) {
  // The bitmap covers the whole page while the DPI follows the box shown: a
  // small box on a huge page would ask for gigabytes, and is refused instead.
  auto pool = pdfium::Pool::Open();
  auto lease = pool->Get();
  auto doc = pdfium::Document::Open(
      lease.Shared(), pdfium::testpdf::Build({pdfium::testpdf::PageSpec{{"Example Bank"}, 14400, 14400}}));
  auto page = doc.LoadPage(0);
  try {
    // A box of 10 points gets the full 110 DPI, and at that rate 14400 points are 22000 pixels a
    // side.
    renderPDFPage(page, 10, 10);
    ADD_FAILURE() << "rendered";
  } catch (const platform::Error& e) {
    EXPECT_TRUE(e.Is(ErrPageUnrenderable));
    // The whole prefix is checked: the viewer's own message first, then the engine's reason, so
    // wrapping has to keep both.
    EXPECT_TRUE(e.Message().starts_with("this page could not be rendered: rendered page would be too large"))
        << e.Message();
  }
  // The same page with its true size as the box gets 115200 / 14400 = 8 DPI and fits in 1600
  // pixels a side.
  const auto whole = renderPDFPage(page, 14400, 14400);
  EXPECT_DOUBLE_EQ(whole.pixelsPerPoint, 1600.0 / 14400);
}

TEST(PDFLineCells, ColumnsOfPrintedLines) {
  auto pool = pdfium::Pool::Open();
  const auto cells = extractPDFLineCells(platform::Context::Background(), *pool,
                                         pdfium::testpdf::Build({pdfium::testpdf::PageSpec{
                                             {"01/02        Coffee Shop        4.50", "One cell only",
                                              "01/02        Coffee Shop        4.50", "Total        4.50"}}}));
  // Keys are the lines without their blanks. The repeated line makes one entry, and the line with
  // a single cell makes none.
  EXPECT_EQ(cells,
            (lineCellMap{{"01/02CoffeeShop4.50", {"01/02", "CoffeeShop", "4.50"}}, {"Total4.50", {"Total", "4.50"}}}));
  EXPECT_THROW(extractPDFLineCells(platform::Context::Background(), *pool, "not a pdf"), platform::Error);
}

// The width and height of a PNG from its header.
std::pair<uint32_t, uint32_t> pngSize(const std::string& png) {
  const auto be = [&](size_t at) {
    // The cast to uint8_t comes first: a char may be signed, and a byte from 0x80 up would
    // otherwise fill the higher bits with ones. at() throws where the data is too short.
    return (uint32_t(uint8_t(png.at(at))) << 24) | (uint32_t(uint8_t(png.at(at + 1))) << 16) |
           (uint32_t(uint8_t(png.at(at + 2))) << 8) | uint32_t(uint8_t(png.at(at + 3)));
  };
  EXPECT_EQ(png.substr(1, 3), "PNG");
  // A PNG opens with an 8 byte signature, then the header chunk's length and name at 4 bytes each,
  // so the width is at 16 and the height at 20.
  return {be(16), be(20)};
}

std::u16string utf16(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    const auto c = decodeUTF8At(s, i);
    if (c.cp > 0xFFFF) {
      // For U+1F4B0 the rest is 0xF4B0: its upper bits give 0xD83D and its lower ten 0xDCB0.
      out.push_back(char16_t(0xD800 + ((c.cp - 0x10000) >> 10)));
      out.push_back(char16_t(0xDC00 + ((c.cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(char16_t(c.cp));
    }
    i += c.len;
  }
  return out;
}

// Runs each test once per engine. The base depends on E, so its members must be named with using
// before they can be written without this->.
template <class E>
class PDFPageRouteTest : public testing::RouteTest<E> {
 protected:
  using Base = testing::RouteTest<E>;
  using Base::book_;
  using Base::rows_;
  using Base::srv_;

  Reply page(const std::string& pdf, json::object extra) {
    json::object body{{"pdfContent", platform::Base64StdEncode(pdf)}};
    // Fields in extra are added to the body as they are, also null or unknown ones, so that
    // refusals can be tested.
    for (auto& [k, v] : extra) body[k] = v;
    return srv_->Post("/api/imports/pdf/page", json::serialize(body));
  }
};
ZORV_ENGINE_TEST_SUITE(PDFPageRouteTest);

TYPED_TEST(PDFPageRouteTest, LetterPageWithWordsAtTheirUTF16Offsets) {
  const std::string pdf = statementpdfs::aboveBMP();
  const Reply r = this->page(pdf, {{"page", 1}});
  ASSERT_EQ(r.status, 200) << r.body;
  const auto got = json::parse(r.body).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : got) keys.emplace_back(kv.key());
  // The order of the keys is checked too, not just their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"page", "pageCount", "pages", "width", "height", "pixelsPerPoint",
                                            "imagePngBase64", "lines"}));
  const auto png = platform::Base64StdDecode(got.at("imagePngBase64").as_string());
  ASSERT_TRUE(png);
  // At 110 DPI, 612 points make 935 pixels and 792 make 1210.
  EXPECT_EQ(pngSize(*png), (std::pair<uint32_t, uint32_t>{935, 1210}));
  EXPECT_EQ(got.at("width").to_number<double>(), 612);
  EXPECT_EQ(got.at("height").to_number<double>(), 792);
  EXPECT_DOUBLE_EQ(got.at("pixelsPerPoint").to_number<double>(), 935.0 / 612);

  const Reply text = this->srv_->Post("/api/imports/pdf/extract-text",
                                      json::serialize(json::object{{"pdfContent", platform::Base64StdEncode(pdf)}}));
  // The offsets are checked against what the text route returns for the same PDF, since that is
  // the text a client applies them to.
  const auto units = utf16(std::string(json::parse(text.body).at("text").as_string()));
  // The page's span ends one unit before the end of that text.
  EXPECT_EQ(got.at("pages"),
            json::parse(R"([{"page":1,"textStart":0,"textEnd":)" + std::to_string(units.size() - 1) + "}]"));
  int placed = 0;
  bool sawJar = false;
  for (const auto& l : got.at("lines").as_array()) {
    for (const auto& w : l.at("words").as_array()) {
      const auto start = w.at("textStart").as_int64();
      // A word with no place in the text has -1 and nothing to compare.
      if (start < 0) continue;
      ++placed;
      const auto end = w.at("textEnd").as_int64();
      const std::string word(w.at("text").as_string());
      // The units from start to end must spell the word itself, which fails for the words after
      // the character above U+FFFF if that is counted as one unit.
      EXPECT_EQ(units.substr(size_t(start), size_t(end - start)), utf16(word)) << word;
      if (word == "SAVINGS") {
        sawJar = true;
        // "Example Card Services\nCard ending 7575\n" is 39 units, the
        // character above U+FFFF two more, then a space.
        EXPECT_EQ(start, 42);
        EXPECT_GT(w.at("x").to_number<double>(), 72);
        EXPECT_NEAR(w.at("y").to_number<double>(), 72 + 14, 12);
      }
    }
  }
  // Unplaced words are skipped above, so without this the loop could pass having compared nothing.
  EXPECT_GE(placed, 8);
  EXPECT_TRUE(sawJar) << json::serialize(got.at("lines"));
}

TYPED_TEST(PDFPageRouteTest, PagesOfTheAccountsPartAndRefusals) {
  const std::string bank = pdfium::testpdf::Build(statementpdfs::checkingAndSavings());
  const auto body = [](const Reply& r) { return json::parse(r.body); };
  struct Case {
    std::string name;
    json::object extra;
    int status;
    std::string want;  // the whole body, or the page shown
  };
  // A null page counts as not given. With the section 2222, page 3 is refused though the statement
  // has it, and an offset past the part shows page 2, where that part starts.
  const std::vector<Case> cases = {
      {"both",
       {{"page", 1}, {"textOffset", 0}},
       400,
       R"({"error":"give either page or textOffset","code":"invalid_request"})"},
      {"neither", {{"page", nullptr}}, 400, R"({"error":"give either page or textOffset","code":"invalid_request"})"},
      {"extra key", {{"page", 1}, {"zoom", 2}}, 400, R"({"error":"invalid request body"})"},
      {"page outside the part",
       {{"page", 3}, {"sectionReference", "2222"}},
       404,
       R"({"error":"that page is not in the statement, or not in the account's part of it","code":"page_not_found"})"},
      {"page 3 of the whole statement", {{"page", 3}}, 200, "3"},
      {"offset past the part: its first page", {{"textOffset", 100000}, {"sectionReference", "2222"}}, 200, "2"},
      {"offset 0", {{"textOffset", 0}}, 200, "1"},
  };
  for (const auto& c : cases) {
    const Reply r = this->page(bank, c.extra);
    ASSERT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status == 200) {
      // On success want holds the page number, otherwise the whole error body. pageCount stays 3
      // also when a section is asked for.
      EXPECT_EQ(body(r).at("page"), std::stoi(c.want)) << c.name;
      EXPECT_EQ(body(r).at("pageCount"), 3) << c.name;
    } else {
      EXPECT_EQ(body(r), json::parse(c.want)) << c.name;
    }
  }
  // The savings part: its lines carry offsets, the checking lines of the
  // same page (none here) and the page's spans count from the part's start.
  const auto savings = body(this->page(bank, {{"page", 2}, {"sectionReference", "XXXX-2222"}}));
  // The longer reference picks the same part as "2222" does, and that part lies on one page.
  EXPECT_EQ(savings.at("pages").as_array().size(), 1u);
  EXPECT_EQ(savings.at("pages").at(0).at("textStart"), 0);
  EXPECT_EQ(savings.at("lines").at(1).at("text"), "Savings Account - 2222");

  const Reply notBase64 = this->srv_->Post("/api/imports/pdf/page", R"({"pdfContent":"%%%","page":1})");
  EXPECT_EQ(body(notBase64), json::parse(R"({"error":"pdfContent must be base64-encoded"})"));
  // This content is valid base64, so it gets past the check above and fails only when the PDF is
  // opened.
  const Reply notPDF = this->page("not a pdf", {{"page", 1}});
  EXPECT_EQ(notPDF.status, 400);
  EXPECT_TRUE(std::string(body(notPDF).at("error").as_string()).starts_with("invalid column mapping: open pdf: "))
      << notPDF.body;
}

}  // namespace
}  // namespace zorv::imports
