#pragma once
// Layout detection: a PDF import profile proposed from the text of one sample
// statement, with ranked candidates for every pattern and plain notes on what
// was found. Plain computation over the text; nothing is stored.

#include <re2/re2.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/imports/pdf/profile.hpp"
#include "internal/pdfium/pool.hpp"

namespace zorv::imports {

struct PDFDetectedCandidate {
  std::string Value;
  std::string Line;
  std::string Pattern;
  std::string Layout;
  bool operator==(const PDFDetectedCandidate&) const = default;
};
BOOST_DESCRIBE_STRUCT(PDFDetectedCandidate, (), (Value, Line, Pattern, Layout))
ZORV_JSON_RULES(PDFDetectedCandidate, platform::json::Rename("Value", "value"), platform::json::Rename("Line", "line"),
                platform::json::Rename("Pattern", "pattern"),
                platform::json::Rename("Layout", "layout", platform::json::Empty::kOmit))

struct PDFDetectedRowShape {
  std::string Pattern;
  std::string Description;
  int64_t RowCount = 0;
  std::vector<std::string> Examples;
};
BOOST_DESCRIBE_STRUCT(PDFDetectedRowShape, (), (Pattern, Description, RowCount, Examples))
ZORV_JSON_RULES(PDFDetectedRowShape, platform::json::Rename("Pattern", "pattern"),
                platform::json::Rename("Description", "description"), platform::json::Rename("RowCount", "rowCount"),
                platform::json::Rename("Examples", "examples", platform::json::Empty::kOmit))

struct PDFDetectedAccount {
  std::string Reference;
  std::string Type;
  int64_t RowCount = 0;
  bool operator==(const PDFDetectedAccount&) const = default;
};
BOOST_DESCRIBE_STRUCT(PDFDetectedAccount, (), (Reference, Type, RowCount))
ZORV_JSON_RULES(PDFDetectedAccount, platform::json::Rename("Reference", "reference"),
                platform::json::Rename("Type", "type", platform::json::Empty::kOmit),
                platform::json::Rename("RowCount", "rowCount"))

using lineCellMap = std::map<std::string, std::vector<std::string>>;

struct PDFProfileDetection {
  PDFProfileProposal Proposal;
  std::string Text;
  std::vector<PDFDetectedCandidate> DateCandidates;
  std::vector<PDFDetectedCandidate> StartDateCandidates;
  std::vector<PDFDetectedCandidate> EndingBalanceCandidates;
  std::vector<PDFDetectedCandidate> StartingBalanceCandidates;
  std::vector<PDFDetectedCandidate> AccountRefCandidates;
  std::vector<PDFDetectedCandidate> ActivityStartCandidates;
  std::vector<PDFDetectedCandidate> ActivityEndCandidates;
  std::vector<PDFDetectedRowShape> RowShapes;
  std::vector<PDFDetectedCandidate> MatcherCandidates;
  std::vector<std::string> SectionHeadings;
  std::vector<std::string> Notes;
  std::vector<PDFDetectedAccount> Accounts;
  std::string SectionReference;
  lineCellMap LineCells;
  // Nothing on the statement tells whether its numeric dates print the day
  // or the month first: the page asks.
  bool DateOrderUnknown = false;
};
BOOST_DESCRIBE_STRUCT(PDFProfileDetection, (),
                      (Proposal, Text, DateCandidates, StartDateCandidates, EndingBalanceCandidates,
                       StartingBalanceCandidates, AccountRefCandidates, ActivityStartCandidates, ActivityEndCandidates,
                       RowShapes, MatcherCandidates, SectionHeadings, Notes, Accounts, SectionReference, LineCells,
                       DateOrderUnknown))
ZORV_JSON_RULES(
    PDFProfileDetection, platform::json::Rename("Proposal", "proposal"), platform::json::Rename("Text", "text"),
    platform::json::Rename("DateCandidates", "dateCandidates", platform::json::Empty::kOmit),
    platform::json::Rename("StartDateCandidates", "startDateCandidates", platform::json::Empty::kOmit),
    platform::json::Rename("EndingBalanceCandidates", "endingBalanceCandidates", platform::json::Empty::kOmit),
    platform::json::Rename("StartingBalanceCandidates", "startingBalanceCandidates", platform::json::Empty::kOmit),
    platform::json::Rename("AccountRefCandidates", "accountRefCandidates", platform::json::Empty::kOmit),
    platform::json::Rename("ActivityStartCandidates", "activityStartCandidates", platform::json::Empty::kOmit),
    platform::json::Rename("ActivityEndCandidates", "activityEndCandidates", platform::json::Empty::kOmit),
    platform::json::Rename("RowShapes", "rowShapes", platform::json::Empty::kOmit),
    platform::json::Rename("MatcherCandidates", "matcherCandidates", platform::json::Empty::kOmit),
    platform::json::Rename("SectionHeadings", "sectionHeadings", platform::json::Empty::kOmit),
    platform::json::Rename("Notes", "notes", platform::json::Empty::kOmit),
    platform::json::Rename("Accounts", "accounts", platform::json::Empty::kOmit),
    platform::json::Rename("SectionReference", "sectionReference", platform::json::Empty::kOmit),
    platform::json::Rename("LineCells", "lineCells", platform::json::Empty::kOmit),
    platform::json::Rename("DateOrderUnknown", "dateOrderUnknown", platform::json::Empty::kOmit))

// Row shapes.
inline constexpr int refNone = 0;
inline constexpr int refRequired = 1;
inline constexpr int refOptional = 2;

struct rowShapeSpec {
  bool cardPrefix = false;
  bool yearDate = false;
  bool postDate = false;
  int ref = refNone;
  bool trailingRef = false;
  bool runningBalance = false;
  bool anchored = false;
  bool monthName = false;
  bool labelledRef = false;
  // The day stands before the month's name ("03 Feb 26"): group 1 is the
  // day, group 2 the month.
  bool dayFirst = false;
  // A running balance follows the amount on some rows only (a day's last).
  bool balanceSome = false;
  // The date is printed on a day's first row only; the rows below take it.
  bool dateOnce = false;
  // A card's foreign amount may follow the amount ("134.56 EUR 123.45").
  bool foreignAfter = false;

  [[nodiscard]] std::string pattern() const;
  [[nodiscard]] std::string description() const;
  [[nodiscard]] int specificity() const;
  [[nodiscard]] int optionalCount() const;
};
std::vector<rowShapeSpec> allRowShapeSpecs();
std::vector<rowShapeSpec> extendedRowShapeSpecs();

// A shape's pattern compiled once for the life of the program.
const RE2& rowShapeRE(const rowShapeSpec& spec);

struct rowShape {
  rowShapeSpec spec;
  const RE2* re = nullptr;
};

struct detectedRow {
  int month = 0;
  int day = 0;
  std::string payee;
  std::string amount;
  std::string balance;  // the running balance printed after it, when the shape reads one
  int side = 0;  // the side its column tells (amountColumnSide), 0 where none does
  // A date of two numbers, as printed: which one is the day the rows of
  // the whole statement tell (a number over 12 is no month). month and day
  // above hold the month-first reading where it is one.
  bool undated = false;
  bool numeric = false;
  int first = 0;
  int second = 0;
};
// undated: a match without a date (a dateOnce shape) is a row too, with
// month and day 0 and `undated` set.
// `left`, when given, receives what of the line no row's match reached.
std::vector<detectedRow> rowsOnLine(const RE2& re, std::string_view line, bool undated = false,
                                    std::string_view* left = nullptr);
int headerScore(std::string_view line);

// A value found on a line.
struct occurrence {
  size_t line = 0;
  size_t start = 0;
  size_t end = 0;
  std::string value;
  std::string shape;
  std::string layout;
  bool yearless = false;
  std::string pattern;
  int endScore = 0;
  int startScore = 0;
  int kwIndex = -1;
  int kwLen = 0;
};

struct keyword {
  std::string_view text;
  int end = 0;
  int start = 0;
};
struct keywordHit {
  size_t index = 0;
  int end = 0;
  int start = 0;
  std::string_view text;
};
std::optional<keywordHit> nearestKeyword(std::string_view context, const std::vector<keyword>& table);
// Every hit of the table in the context, in the order they are found.
std::vector<keywordHit> keywordHits(std::string_view context, const std::vector<keyword>& table);
// How far the bytes around a place can change whether a keyword is a hit there.
size_t keywordReach(const std::vector<keyword>& table);
const std::vector<keyword>& dateKeywords();
const std::vector<keyword>& balanceKeywords();

std::string contextPattern(std::string_view context);
std::string genericFor(std::string_view token);
std::string anchorPattern(std::string_view line);
bool hasLiteralWord(std::string_view pattern);
bool isolated(std::string_view line, size_t start, size_t end);

struct dateClass {
  std::string shape;
  std::string layout;
  bool ok = false;
};
dateClass classifySlashDate(std::string_view text);
// The slash layout with the day before the month ("01/02/2006" gives
// "02/01/2006"); any other layout as it is.
std::string dayFirstLayout(std::string_view layout);
bool dayFirstSlashLayout(std::string_view layout);
dateClass classifyMonthDayYear(std::string_view text);
dateClass classifyDayMonthYear(std::string_view text);
dateClass classifyYearless(std::string_view text);

std::string titleWords(std::string_view lower);
std::string nameFrom(std::string_view text);
std::string profileNameFrom(std::string_view bankLine);

// One detection pass's working record. Every pass over a line or the text
// counts its bytes as steps of `work`.
struct detector {
  readWork& work;
  std::string text;
  std::vector<std::string_view> lines;  // into text
  std::vector<std::string> notes;
  std::vector<rowShapeSpec> specs;
  // The text a profile will read and its rowLineCount, where the detection
  // reads the text with wrapped rows joined: markers are tried on it.
  std::string_view printed;
  int64_t printedRowLines = 0;
  // The lines the bank prints around the table on every page (its footer,
  // the next page's head): no row's, and never the table's end.
  std::unordered_set<std::string_view> furniture;

  detector(readWork& w, std::string t, std::vector<rowShapeSpec> shapes = {});
  void notef(std::string note) { notes.push_back(std::move(note)); }

  // Row shapes and row groups.
  struct rowsFound {
    std::vector<size_t> lines;
    std::vector<PDFDetectedRowShape> shapes;
    rowShape chosen;
  };
  rowsFound detectRows();
  bool pageBreakBetween(size_t prev, size_t next) const;
  std::vector<size_t> chooseRowGroup(const std::vector<size_t>& rowLines) const;
  bool isHeaderLine(size_t i) const;
  int firstHeaderLine() const;

  // Dates and balances.
  std::vector<occurrence> scanDates(const std::set<size_t>& skip);
  struct pickedDates {
    std::optional<occurrence> closing;
    std::optional<occurrence> opening;
    std::string openingLayout;
  };
  pickedDates pickDates(const std::vector<occurrence>& dates);
  std::vector<occurrence> scanAmounts(const std::set<size_t>& skip);
  struct pickedBalances {
    std::optional<occurrence> ending;
    std::optional<occurrence> starting;
  };
  pickedBalances pickBalances(const std::vector<occurrence>& amounts);
  std::vector<PDFDetectedCandidate> candidatesFor(const std::vector<occurrence>& occs, int occurrence::*score,
                                                  bool allowYearless);
  // `last`: the pattern captures the value where it is printed last (a
  // balance carried over every page closes the statement at its last).
  std::pair<std::string, bool> valuePattern(const occurrence& o, bool last = false);
  bool verifyCapture(const std::string& pattern, std::string_view value);
  std::pair<std::string, int> labelContext(size_t line, std::string_view before) const;
  // nearestKeyword of the labelContext of a value at `start` of line `li`,
  // with the context's base; in work bounded per value on a long line.
  std::pair<std::optional<keywordHit>, int> labelKeyword(size_t li, size_t start, const std::vector<keyword>& table);
  void scoreDates(std::vector<occurrence>& occs);

  // Activity window.
  struct activityWindow {
    std::vector<PDFDetectedCandidate> starts;
    std::vector<PDFDetectedCandidate> ends;
    int startLine = -1;
  };
  activityWindow detectActivityWindow(const RE2& rowRe, size_t firstRow, size_t lastRow, int64_t want);

  // References, headings, names and matcher.
  std::vector<PDFDetectedCandidate> detectAccountRef(const std::set<size_t>& skip);
  std::pair<std::vector<std::string>, std::map<std::string, std::string>> detectSectionHeadings(const RE2& rowRe,
                                                                                                int startLine,
                                                                                                size_t lastRow) const;
  std::pair<std::string, int> detectBankLine() const;
  std::pair<std::string, int> brandLine(std::string_view name) const;
  std::string textWithoutRows(const PDFProfilePatterns& p) const;
  std::string detectName(std::string_view bankLine, std::string_view nameText) const;
  std::string quoted(const std::string& pattern) const;
  std::vector<PDFDetectedCandidate> detectMatcher(const std::string& bankLine, const std::optional<occurrence>& closing,
                                                  const std::string& activityStart, bool rowsFound) const;

  // The most occurrences a candidate walk builds value patterns for (each
  // may search the whole text): a text of many figures that all give the
  // same pattern ends its walk there, with the candidates it has.
  static constexpr size_t kMaxPatternWalk = 64;

 private:
  // Per value, its non-overlapping occurrences in text, counted for all the
  // values in one pass over the text.
  void countInText(const std::vector<occurrence>& occs);
  std::unordered_map<std::string, size_t> counts_;
  // Per pattern, the capture of its leftmost match in text (none when it
  // does not compile, has not exactly one group or does not match): a
  // pattern that many figures share is searched for once.
  std::unordered_map<std::string, std::optional<std::string>> captures_;
  // Per line and keyword table, the hits of the whole line by place.
  std::map<std::pair<size_t, const std::vector<keyword>*>, std::vector<keywordHit>> lineHits_;
};

// The rows in the activity windows of the markers, as a profile reads them
// (its wrapped rows joined with `rowLineCount`); nullopt when a pattern does
// not compile or the first window has no end.
std::optional<std::pair<int64_t, bool>> countRowsInWindow(readWork& work, std::string_view text,
                                                          const std::string& startPattern,
                                                          const std::string& endPattern, const RE2& rowRe,
                                                          int64_t rowLineCount = 0);

// Which of a numeric date's numbers is the month, as the statement shows it.
enum class dateOrder { kUnknown, kMonthFirst, kDayFirst };
struct orderFound {
  dateOrder order = dateOrder::kUnknown;
  std::string why;       // what showed it
  bool numeric = false;  // the statement prints numeric dates at all
};
orderFound chooseDateOrder(const std::vector<detectedRow>& rows, const std::vector<occurrence>& dates,
                           const detector::pickedDates& picked);

// The amountSign setting under which the rows read as the statement means
// them (empty: signed as printed).
std::string proposeAmountSign(const std::vector<detectedRow>& rows, bool runningBalance, bool marked,
                              std::optional<int64_t> opening, std::optional<int64_t> closing, bool card);

struct detectionResult {
  PDFParsingProfile profile;
  std::vector<PDFDetectedCandidate> dateCandidates;
  std::vector<PDFDetectedCandidate> startDateCandidates;
  std::vector<PDFDetectedCandidate> endingBalanceCandidates;
  std::vector<PDFDetectedCandidate> startingBalanceCandidates;
  std::vector<PDFDetectedCandidate> accountRefCandidates;
  std::vector<PDFDetectedCandidate> activityStartCandidates;
  std::vector<PDFDetectedCandidate> activityEndCandidates;
  std::vector<PDFDetectedRowShape> rowShapes;
  std::vector<PDFDetectedCandidate> matcherCandidates;
  std::vector<std::string> sectionHeadings;
  std::vector<std::string> notes;
  int64_t rowCount = 0;
  std::string sectionReference;
  std::string text;
  std::vector<PDFDetectedAccount> accounts;
  bool dateOrderUnknown = false;
};

// The detection passes; the context's error of `work` ends them when it comes first.
// `printed` and `rowLineCount`: the text as printed and the row height at
// which `text` joined it (empty: `text` is as printed).
detectionResult detectPDFProfileWith(readWork& work, std::string_view text, const std::vector<rowShapeSpec>& specs,
                                     std::string_view printed = {}, int64_t rowLineCount = 0);
detectionResult detectStatement(readWork& work, std::string_view text);
detectionResult detectPDFProfilePaged(readWork& work, std::string_view text, const std::vector<size_t>& pageStarts);

// The column cells of every printed line with two or more, by line key. Waits
// for an instance no longer than ctx lasts.
lineCellMap extractPDFLineCells(const platform::Context& ctx, pdfium::Pool& pool, std::string_view pdf);

}  // namespace zorv::imports
