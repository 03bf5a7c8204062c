#pragma once
// PDF statement layouts: a profile is a set of regular expressions and a few
// switches that turn the text of one bank's statement into its dates,
// balances and transaction rows. Validation, the choice of a stored profile
// for a statement, the reading itself and the preview with its balance
// self-test.

#include <re2/re2.h>

#include <boost/describe.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/imports/imports.hpp"
#include "internal/imports/readwork.hpp"
#include "internal/imports/running_balance.hpp"
#include "internal/platform/values/json_rules.hpp"
#include "internal/platform/values/uuid.hpp"
#include "internal/platform/values/values.hpp"

namespace zorv::imports {

inline constexpr std::string_view kSignSigned = "signed";
inline constexpr std::string_view kSignSectioned = "sectioned";
// Where a row's sign stands. Every amount is read with its marks whatever
// the setting: a minus before or after it, parentheses, a DR or CR mark.
//   signed       the amount carries its sign: a minus or parentheses, or a
//                DR mark, make it negative (CR or no mark: positive)
//   columns      withdrawals and deposits stand in columns of their own,
//                printed without sign: the row's sign is the one that carries
//                the running balance (the row pattern's fifth group) from the
//                row before to this one
//   credit_mark  a CR mark makes it negative (payments and credits on a card
//                statement), DR or no mark positive
inline constexpr std::string_view kAmountSignSigned = "signed";
inline constexpr std::string_view kAmountSignColumns = "columns";
inline constexpr std::string_view kAmountSignCreditMark = "credit_mark";
// The most lines one printed row may span.
inline constexpr int kMaxRowLines = 4;
// The memory one compiled member pattern may use; a pattern needing more
// does not compile.
inline constexpr int64_t kProfilePatternMaxMem = 2 << 20;

struct PDFProfilePatterns {
  std::string MatcherPattern;
  std::string DatePattern;
  std::string StartDatePattern;
  std::string StartDateLayout;
  std::string DateLayout;
  std::string EndingBalancePattern;
  std::string StartingBalancePattern;
  std::string AccountRefPattern;
  std::string ActivityStartPattern;
  std::string ActivityEndPattern;
  std::string TransactionRowPattern;
  int64_t RowLineCount = 0;
  std::string RowDateFormat;
  std::string InstitutionPattern;
  std::string Institution;
  std::map<std::string, std::string> SectionSigns;
  // Where a row's sign is printed (kAmountSign...); empty reads as signed.
  std::string AmountSign;
};
BOOST_DESCRIBE_STRUCT(PDFProfilePatterns, (),
                      (MatcherPattern, DatePattern, StartDatePattern, StartDateLayout, DateLayout, EndingBalancePattern,
                       StartingBalancePattern, AccountRefPattern, ActivityStartPattern, ActivityEndPattern,
                       TransactionRowPattern, RowLineCount, RowDateFormat, InstitutionPattern, Institution,
                       SectionSigns, AmountSign))
ZORV_JSON_RULES(PDFProfilePatterns, platform::json::Rename("MatcherPattern", "matcherPattern"),
                platform::json::Rename("DatePattern", "datePattern"),
                platform::json::Rename("StartDatePattern", "startDatePattern", platform::json::Empty::kOmit),
                platform::json::Rename("StartDateLayout", "startDateLayout", platform::json::Empty::kOmit),
                platform::json::Rename("DateLayout", "dateLayout"),
                platform::json::Rename("EndingBalancePattern", "endingBalancePattern"),
                platform::json::Rename("StartingBalancePattern", "startingBalancePattern",
                                       platform::json::Empty::kOmit),
                platform::json::Rename("AccountRefPattern", "accountRefPattern", platform::json::Empty::kOmit),
                platform::json::Rename("ActivityStartPattern", "activityStartPattern"),
                platform::json::Rename("ActivityEndPattern", "activityEndPattern"),
                platform::json::Rename("TransactionRowPattern", "transactionRowPattern"),
                platform::json::Rename("RowLineCount", "rowLineCount", platform::json::Empty::kOmit),
                platform::json::Rename("RowDateFormat", "rowDateFormat", platform::json::Empty::kOmit),
                platform::json::Rename("InstitutionPattern", "institutionPattern", platform::json::Empty::kOmit),
                platform::json::Rename("Institution", "institution", platform::json::Empty::kOmit),
                platform::json::Rename("SectionSigns", "sectionSigns", platform::json::Empty::kOmit),
                platform::json::Rename("AmountSign", "amountSign", platform::json::Empty::kOmit))
ZORV_JSON_CODEC(PDFProfilePatterns);

struct PDFParsingProfile {
  Uuid ID;
  std::string Name;
  PDFProfilePatterns Patterns;
  std::string SignConvention;
  bool SkipZeroAmountRows = false;
  bool AmountsReversed = false;
};
BOOST_DESCRIBE_STRUCT(PDFParsingProfile, (), (ID, Name, Patterns, SignConvention, SkipZeroAmountRows, AmountsReversed))
ZORV_JSON_RULES(PDFParsingProfile, platform::json::Rename("ID", "id"), platform::json::Rename("Name", "name"),
                platform::json::Rename("Patterns", "patterns"),
                platform::json::Rename("SignConvention", "signConvention"),
                platform::json::Rename("SkipZeroAmountRows", "skipZeroAmountRows"),
                platform::json::Rename("AmountsReversed", "amountsReversed"))

// What part of a statement a profile tool reads and how its amounts are signed.
struct PDFReadScope {
  std::optional<Uuid> AccountID;
  std::string SectionReference;
  std::optional<bool> Invert;
};

struct parsedStatement {
  platform::Date Date;
  std::optional<platform::Date> StatementStartDate;
  std::optional<int64_t> StartingBalanceCents;
  int64_t EndingBalanceCents = 0;
  std::vector<stagingRow> Rows;
  // The rows the row pattern found whose amount could not be read, each
  // with its line and why.
  std::vector<std::string> RowErrors;
};

struct PDFProfileSampleRow {
  platform::Date Date;
  int64_t AmountCents = 0;
  std::string Payee;
};
BOOST_DESCRIBE_STRUCT(PDFProfileSampleRow, (), (Date, AmountCents, Payee))
ZORV_JSON_RULES(PDFProfileSampleRow, platform::json::Rename("Date", "date"),
                platform::json::Rename("AmountCents", "amountCents"), platform::json::Rename("Payee", "payee"))

struct PDFProfilePreview {
  platform::Date StatementDate;
  std::optional<platform::Date> StatementStartDate;
  std::optional<int64_t> StatementStartingBalanceCents;
  int64_t StatementEndingBalanceCents = 0;
  std::vector<PDFProfileSampleRow> SampleRows;
  int64_t RowCount = 0;
  std::vector<std::string> RowErrors;
};
BOOST_DESCRIBE_STRUCT(PDFProfilePreview, (),
                      (StatementDate, StatementStartDate, StatementStartingBalanceCents, StatementEndingBalanceCents,
                       SampleRows, RowCount, RowErrors))
ZORV_JSON_RULES(PDFProfilePreview, platform::json::Rename("StatementDate", "statementDate"),
                platform::json::Rename("StatementStartDate", "statementStartDate", platform::json::Empty::kOmit),
                platform::json::Rename("StatementStartingBalanceCents", "statementStartingBalanceCents",
                                       platform::json::Empty::kOmit),
                platform::json::Rename("StatementEndingBalanceCents", "statementEndingBalanceCents"),
                platform::json::Rename("SampleRows", "sampleRows", platform::json::Empty::kOmit),
                platform::json::Rename("RowCount", "rowCount"),
                platform::json::Rename("RowErrors", "rowErrors", platform::json::Empty::kOmit))

struct PDFProfileConsistencyCheck {
  bool Passed = false;
  int64_t ExpectedEndingBalanceCents = 0;
  int64_t ActualEndingBalanceCents = 0;
  int64_t DeltaCents = 0;
};
BOOST_DESCRIBE_STRUCT(PDFProfileConsistencyCheck, (),
                      (Passed, ExpectedEndingBalanceCents, ActualEndingBalanceCents, DeltaCents))
ZORV_JSON_RULES(PDFProfileConsistencyCheck, platform::json::Rename("Passed", "passed"),
                platform::json::Rename("ExpectedEndingBalanceCents", "expectedEndingBalanceCents"),
                platform::json::Rename("ActualEndingBalanceCents", "actualEndingBalanceCents"),
                platform::json::Rename("DeltaCents", "deltaCents"))

struct PDFProfileProposal {
  PDFParsingProfile Profile;
  std::string ParseError;
  std::optional<PDFProfilePreview> Preview;
  std::optional<PDFProfileConsistencyCheck> ConsistencyCheck;
  std::string ConsistencyNote;
};
BOOST_DESCRIBE_STRUCT(PDFProfileProposal, (), (Profile, ParseError, Preview, ConsistencyCheck, ConsistencyNote))
ZORV_JSON_RULES(PDFProfileProposal, platform::json::Rename("Profile", "profile"),
                platform::json::Rename("ParseError", "parseError", platform::json::Empty::kOmit),
                platform::json::Rename("Preview", "preview", platform::json::Empty::kOmit),
                platform::json::Rename("ConsistencyCheck", "consistencyCheck", platform::json::Empty::kOmit),
                platform::json::Rename("ConsistencyNote", "consistencyNote", platform::json::Empty::kOmit))

inline constexpr std::string_view kNoStartingBalanceNote =
    "no starting balance found on this statement \u2014 can't self-check the math";
// The rows and balances add up beyond what an amount can hold.
inline constexpr std::string_view kAmountsTooLargeNote =
    "the amounts on this statement are too large to self-check the math";

// A member pattern compiled with the memory cap; check ok() before use.
std::unique_ptr<RE2> compileProfilePattern(std::string_view pattern);

// Throws an error wrapping ErrInvalidProfilePattern at the first fault.
void validateProfilePatterns(const PDFProfilePatterns& p);

// The first profile whose matcher matches somewhere in the text; throws
// ErrNoMatchingProfile when none does.
const PDFParsingProfile& selectProfile(readWork& work, const std::vector<PDFParsingProfile>& profiles,
                                       std::string_view text);

// Reads a statement date with a layout, trying "Jan" for "January" (or the
// other way round) when the layout itself fails. Nullopt with `err` set to
// the first failure otherwise.
std::optional<platform::Date> parseStatementDate(std::string_view layout, std::string_view text, std::string* err);

// Throws platform::Error (ErrStatementDateNotFound, ErrEndingBalanceNotFound,
// ErrActivitySectionNotFound, ErrInvalidProfilePattern) when the text does not
// read. The readers of this file, like the others of the package, pass the
// context's error of `work` on when it ends first.
parsedStatement parseWithProfile(readWork& work, const PDFParsingProfile& profile, std::string_view text,
                                 bool invertAmounts);

// How the rows read meet the statement's printed balances (the rule of
// addsUp): kMadeUp, kOff, or kNoOpening where no opening is printed.
stepFit rowsFit(const parsedStatement& st);

// The statement as a saved format reads it: as parseWithProfile reads it,
// except where those rows do not carry the statement's printed opening to
// its closing and its rows joined over more lines (up to kMaxRowLines) do: a
// description that wraps in its cell on a later statement than the one the
// format was made from. A joined reading that does not add up is never
// taken, nor one where no opening is printed to add up from.
parsedStatement readWithProfile(readWork& work, const PDFParsingProfile& profile, std::string_view text,
                                bool invertAmounts);

// A text that does not read gives a proposal with parseError.
PDFProfileProposal buildPDFProfilePreview(readWork& work, const PDFParsingProfile& profile, std::string_view text,
                                          bool invertAmounts);

// The amount of a row as printed, read with its marks under an amountSign
// setting (columns reads as signed: the balance decides later). Nullopt when
// it is no amount.
std::optional<int64_t> readRowAmount(std::string_view text, std::string_view amountSign);
// The text between the end of each match of the start marker and the next
// match of the end marker after it, over the whole text: a table printed
// over several pages, its heading repeated on each, is read whole. Nullopt
// when the first start has no end after it; a later start without one runs
// to the end of the text. Empty when the start marker is nowhere.
struct textSpan {
  size_t start = 0;
  size_t end = 0;
};
std::optional<std::vector<textSpan>> activityWindows(readWork& work, std::string_view text, const RE2& start,
                                                     const RE2& end);
// The text prints its amounts with a decimal comma (1.234,56), which the
// formats do not read.
bool printsDecimalComma(std::string_view text);
inline constexpr std::string_view kDecimalCommaStatement =
    "its amounts are printed with a decimal comma (1.234,56), and statement formats read only a decimal point";
// A description that begins with an amount ("12.34 CARD PAYMENT"): the
// statement prints the amount before the description, a layout the row
// pattern's fixed groups cannot read (what it read as the amount is the
// running balance after it).
bool amountBeforeDescription(std::string_view description);
// A description that sums up rather than records: a total, an opening or
// closing balance.
bool summarisesRows(std::string_view description);
// A line that carries the balance over a page ("balance brought forward",
// "carried forward") or names the one the rows start from ("beginning
// balance"): never a transaction.
bool carriesBalanceOver(std::string_view description);
// Whether a line names the balance the rows end at ("31 Mar CLOSING BALANCE 4,363.40").
bool closesRows(std::string_view line);

// The sides (+1 money in, -1 money out) that carry a running balance from
// `before` over rows of these sizes to `after`, when exactly one choice
// does; nullopt when none or several do, or when there are more rows than
// kMaxSideRows (each choice is tried). Rows of size 0 count as +1.
inline constexpr size_t kMaxSideRows = 12;
std::optional<std::vector<int>> sidesFromBalances(int64_t before, const std::vector<int64_t>& sizes, int64_t after);

// The side the column an amount stands under tells (-1 money out, +1 money
// in, 0 untold), from the marks the page reading writes before it
// (kSideColumnMark): `amount` points into `line`.
int amountColumnSide(std::string_view line, const char* amount);
// The line with each run of blanks that holds a mark as one blank, to name it.
std::string withoutSideMarks(std::string_view line);

// A payee without the time of day printed before it ("13:49 DEBIT CARD"
// gives "DEBIT CARD").
std::string_view withoutLeadingTime(std::string_view payee);

// Joins a row printed over several lines (amount on the last) into one line.
std::string joinWrappedRows(readWork& work, std::string_view text, int64_t maxLines);
bool looksLikeTransactionLine(std::string_view line);
bool hasAmountToken(std::string_view line);
// The page furniture of a table printed over pages: the lines that stand
// between a page's last row and the table's heading repeated on the next
// page (the bank's footer, page number, the next page's head), where the
// same line is printed more than once. `lines` trimmed; `isHeading` tells
// the table's heading by its index.
std::unordered_set<std::string_view> pageFurniture(readWork& work, const std::vector<std::string_view>& lines,
                                                   const std::function<bool(size_t)>& isHeading);
// A line that holds only a foreign amount and its rate ("EUR 123.45",
// "@ 1.0900", "GBP 80.00 @ 1.1250"): part of a row, never its amount.
bool foreignAmountLine(std::string_view line);
// A description read with the foreign amount (and rate) at its end: the
// description, and the foreign amount (empty when it holds none).
std::pair<std::string, std::string> splitForeignAmount(std::string_view payee);

// Month 1-12 from "03", "Mar", "MARCH", "sep."; 0 when it is none.
int parseRowMonth(std::string_view text);
bool rowDayFirst(std::string_view format);
struct rowMonthDayResult {
  int month = 0;
  int day = 0;
};
rowMonthDayResult rowMonthDay(std::string_view format, std::string_view first, std::string_view second);

}  // namespace zorv::imports
