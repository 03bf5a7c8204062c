/*
 * Checks how statement text becomes dates, balances in cents and signed rows, and what is reported
 * when it doesn't. The parsing and preview tests start from one card profile, change a pattern, a
 * flag or the text, and compare the rows, balances and errors that come back; the shared text is
 * constant and the profile is built afresh per call, so an edit stays within its test. Expected
 * errors go through a helper that checks their code and hands back their message. The smaller
 * readers for amounts, months, dates and wrapped lines are called directly with tables of input
 * and result.
 */
#include "internal/imports/pdf/profile.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "internal/platform/values/json.hpp"

namespace zorv::imports {
namespace {

using platform::Date;

// The message of the error fn throws, or "" when it throws none; fails the
// test when the error does not carry `code`.
std::string errorOf(const std::function<void()>& fn, const platform::ErrorCode& code) {
  // Catches platform::Error alone; another exception type leaves the helper and fails the test by
  // itself. When nothing is thrown the result is "" without a failure, so a caller that expects an
  // error must also check the message.
  try {
    fn();
  } catch (const platform::Error& e) {
    // A non-fatal check: on a wrong code the message is still returned, so the caller's comparison
    // shows it too.
    EXPECT_TRUE(e.Is(code)) << e.Message();
    return e.Message();
  }
  return "";
}

// A set of patterns that validates, returned by value so that a test can break one field of its
// own copy. Fields not set here stay empty or 0: no start date, no account reference, no
// institution, row dates read month first, amounts read as signed.
PDFProfilePatterns cardPatterns() {
  PDFProfilePatterns p;
  p.MatcherPattern = "Example Card Services";
  p.DatePattern = R"(Closing Date:\s*(\d{2}/\d{2}/\d{4}))";
  // Layouts are written as a sample date, 01 for the month, 02 for the day and 2006 for the year,
  // so 01/10/2025 reads as 10 January.
  p.DateLayout = "01/02/2006";
  p.EndingBalancePattern = R"(New Balance:\s*(-?\$?[\d,]+\.\d{2}))";
  p.StartingBalancePattern = R"(Previous Balance:\s*(-?\$?[\d,]+\.\d{2}))";
  p.ActivityStartPattern = R"(Date\s+Description\s+Amount)";
  p.ActivityEndPattern = R"(Total Activity)";
  // The four groups are month, day, payee and amount, in that fixed order. The payee is lazy, so
  // the blanks before the amount stay out of it; the amount group takes an optional minus and
  // dollar sign but no DR or CR mark, and tests that need marks bring their own pattern.
  p.TransactionRowPattern = R"(^(\d{2})/(\d{2})\s+(.+?)\s+(-?\$?[\d,]+\.\d{2})$)";
  return p;
}

// Filled by position: the last two values are SkipZeroAmountRows and AmountsReversed. Both are
// bool, so swapping those members in the struct would still compile and change what the tests set
// up.
PDFParsingProfile cardProfile() { return {Uuid{}, "Example Card", cardPatterns(), "signed", false, false}; }

// The figures add up, 100.00 + 20.00 - 5.00 = 115.00, which the preview's self-test relies on. The
// rows lie on both sides of New Year, and one test looks the two row lines up by their exact text,
// so a change here reaches several tests.
const std::string kCardText =
    "Example Card Services\n"
    "Closing Date: 01/10/2025\n"
    "Previous Balance: $100.00\n"
    "New Balance: $115.00\n"
    "Date Description Amount\n"
    "12/28 HARDWARE STORE 20.00\n"
    "01/05 REFUND -5.00\n"
    "Total Activity\n";

// A case edits patterns that are otherwise valid, so the first fault found is the one it put in.
TEST(PDFProfileValidation, ReportsTheFirstFaultWithItsMessage) {
  struct Case {
    std::string name;
    std::function<void(PDFProfilePatterns&)> edit;
    std::string want;  // "" when the patterns validate
  };
  // Named groups count like plain ones: (a)(b)(c)(d)(?P<e>e) has five and passes, a sixth is
  // refused. The "columns" case fails because the unedited row pattern has four groups and so no
  // running balance to take the sign from. For the line count the bounds are tried on both sides,
  // 4 passing and 5 and -1 failing.
  const std::vector<Case> cases = {
      {"optional patterns empty",
       [](auto& p) { p.StartDatePattern = p.StartingBalancePattern = p.AccountRefPattern = ""; }, ""},
      {"matcher missing", [](auto& p) { p.MatcherPattern = ""; },
       "invalid PDF parsing profile pattern: matcherPattern is required"},
      {"date without a group", [](auto& p) { p.DatePattern = "Closing Date"; },
       "invalid PDF parsing profile pattern: datePattern must have exactly 1 capture group(s), has 0"},
      {"start balance with two groups", [](auto& p) { p.StartingBalancePattern = "(a)(b)"; },
       "invalid PDF parsing profile pattern: startingBalancePattern must have exactly 1 capture group(s), has 2"},
      {"row pattern with three groups", [](auto& p) { p.TransactionRowPattern = "(a)(b)(c)"; },
       "invalid PDF parsing profile pattern: transactionRowPattern must have exactly 4 capture groups (month, day, "
       "payee, amount), or 5 with the running balance, has 3"},
      {"row pattern with the running balance", [](auto& p) { p.TransactionRowPattern = "(a)(b)(c)(d)(?P<e>e)"; }, ""},
      {"row pattern with six groups", [](auto& p) { p.TransactionRowPattern = "(a)(b)(c)(d)(e)(?P<f>f)"; },
       "invalid PDF parsing profile pattern: transactionRowPattern must have exactly 4 capture groups (month, day, "
       "payee, amount), or 5 with the running balance, has 6"},
      {"unknown amount sign", [](auto& p) { p.AmountSign = "debit"; },
       "invalid PDF parsing profile pattern: amountSign must be \"signed\", \"columns\" or \"credit_mark\""},
      {"columns without the running balance", [](auto& p) { p.AmountSign = "columns"; },
       "invalid PDF parsing profile pattern: amountSign \"columns\" needs the running balance as the row pattern's "
       "fifth capture group"},
      {"row pattern missing", [](auto& p) { p.TransactionRowPattern = ""; },
       "invalid PDF parsing profile pattern: transactionRowPattern is required"},
      {"row date format DD/MM", [](auto& p) { p.RowDateFormat = "DD/MM"; }, ""},
      {"row date format without a day", [](auto& p) { p.RowDateFormat = "MM"; },
       "invalid PDF parsing profile pattern: rowDateFormat must name both a month and a day"},
      {"four lines", [](auto& p) { p.RowLineCount = 4; }, ""},
      {"five lines", [](auto& p) { p.RowLineCount = 5; },
       "invalid PDF parsing profile pattern: rowLineCount must be between 1 and 4"},
      {"negative lines", [](auto& p) { p.RowLineCount = -1; },
       "invalid PDF parsing profile pattern: rowLineCount must be between 1 and 4"},
      // A pattern needing more than the memory cap does not compile.
      {"huge pattern", [](auto& p) { p.MatcherPattern = "((((a{100}){100}){100}){100})"; },
       "invalid PDF parsing profile pattern: matcherPattern: "},
  };
  for (const auto& c : cases) {
    auto p = cardPatterns();
    c.edit(p);
    const auto got = errorOf([&] { validateProfilePatterns(p); }, ErrInvalidProfilePattern);
    // An expected text ending in ": " is a prefix. What follows it comes from the regular
    // expression library, so the test asks for some reason after it and does not fix the wording.
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.want) && got.size() > c.want.size()) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

TEST(PDFProfileSelect, FirstMatchingProfileInOrderWins) {
  readWork work;
  auto broken = cardProfile();
  broken.Name = "A broken";
  // An unclosed parenthesis does not compile. Such a profile must be passed over, so that one bad
  // stored format does not block the ones after it.
  broken.Patterns.MatcherPattern = "(";
  auto first = cardProfile();
  first.Name = "B first";
  auto second = cardProfile();
  second.Name = "C second";
  // Both remaining profiles match the text, so the order of the list decides. The list is a
  // temporary and the result a reference, so the name is read within the same expression.
  EXPECT_EQ(selectProfile(work, {broken, first, second}, kCardText).Name, "B first");
  EXPECT_EQ(errorOf([&] { selectProfile(work, {}, kCardText); }, ErrNoMatchingProfile),
            "this PDF doesn't match any known statement format");
  EXPECT_FALSE(errorOf([&] { selectProfile(work, {first}, "another bank"); }, ErrNoMatchingProfile).empty());
}

TEST(PDFProfileParse, ReadsDatesBalancesAndRowsAcrossNewYear) {
  readWork work;
  // Rows print no year. Taken as 2025, 12/28 would fall after the closing date of 10 January 2025,
  // so it belongs to 2024, while 01/05 lies before the closing and keeps 2025.
  const auto st = parseWithProfile(work, cardProfile(), kCardText, false);
  EXPECT_EQ(st.Date, Date::FromYMD(2025, 1, 10));
  EXPECT_EQ(st.StartingBalanceCents, 10000);
  EXPECT_EQ(st.EndingBalanceCents, 11500);
  // Fatal on purpose: the lines below index both rows.
  ASSERT_EQ(st.Rows.size(), 2u);
  EXPECT_EQ(st.Rows[0].Date.UTCDate(), Date::FromYMD(2024, 12, 28));
  EXPECT_EQ(st.Rows[0].Payee, "HARDWARE STORE");
  EXPECT_EQ(st.Rows[0].AmountCents, 2000);
  EXPECT_EQ(st.Rows[1].Date.UTCDate(), Date::FromYMD(2025, 1, 5));
  EXPECT_EQ(st.Rows[1].AmountCents, -500);
}

TEST(PDFProfileParse, SignsFollowReversedInvertAndSections) {
  readWork work;
  struct Case {
    std::string name;
    bool reversed, invert;
    int64_t want;  // the sign of every amount
  };
  // The profile's reversed flag and the caller's invert flag negate one after the other, so both
  // together cancel out. They apply to the balances as well as to the rows; flipping the rows
  // alone would break the sum from opening to closing.
  for (const auto& c : std::vector<Case>{{"as printed", false, false, 1},
                                         {"inverted", false, true, -1},
                                         {"reversed", true, false, -1},
                                         {"reversed and inverted", true, true, 1}}) {
    auto prof = cardProfile();
    prof.AmountsReversed = c.reversed;
    const auto st = parseWithProfile(work, prof, kCardText, c.invert);
    EXPECT_EQ(st.StartingBalanceCents, 10000 * c.want) << c.name;
    EXPECT_EQ(st.EndingBalanceCents, 11500 * c.want) << c.name;
    EXPECT_EQ(st.Rows.at(0).AmountCents, 2000 * c.want) << c.name;
  }

  auto sect = cardProfile();
  sect.SignConvention = "sectioned";
  // A "credit" section makes its rows negative; "charge" and the unknown word "other" leave them
  // positive.
  sect.Patterns.SectionSigns = {{"Payments", "credit"}, {"Purchases", "charge"}, {"Fees", "other"}};
  // A heading's sign holds until the next heading: the row before any heading stays 1.00, the two
  // under Payments become -2.00 and -3.00, and Payments returning after Purchases makes 5.00
  // negative again.
  const std::string text =
      "Closing Date: 03/31/2025\nNew Balance: $1.00\nDate Description Amount\n"
      "03/01 BEFORE 1.00\nPayments\n03/02 PAYMENT 2.00\n03/03 PAYMENT 3.00\nPurchases\n03/04 SHOP 4.00\n"
      "Payments\n03/05 PAYMENT 5.00\nFees\n03/06 FEE 6.00\nTotal Activity\n";
  const auto st = parseWithProfile(work, sect, text, false);
  std::vector<int64_t> got;
  for (const auto& r : st.Rows) got.push_back(r.AmountCents);
  EXPECT_EQ(got, (std::vector<int64_t>{100, -200, -300, 400, -500, 600}));
}

TEST(PDFProfileParse, StatementFailuresAndOptionalParts) {
  readWork work;
  struct Case {
    std::string name;
    std::string text;
    const platform::ErrorCode* code;  // nullptr: reads
    size_t rows = 0;
  };
  // A missing start marker and a missing end marker differ: without a start the statement reads
  // with no rows, but a start with no end after it is an error. A date that matches the pattern
  // but has month 13 gives the same code as no date at all. A row with month 13 or day 32 is left
  // out without failing the statement.
  const std::vector<Case> cases = {
      {"no date", "New Balance: $1.00\n", &ErrStatementDateNotFound},
      {"bad date", "Closing Date: 13/45/2025\nNew Balance: $1.00\n", &ErrStatementDateNotFound},
      {"no balance", "Closing Date: 01/10/2025\n", &ErrEndingBalanceNotFound},
      {"no activity start", "Closing Date: 01/10/2025\nNew Balance: $1.00\n01/02 X 1.00\n", nullptr, 0},
      {"no activity end", "Closing Date: 01/10/2025\nNew Balance: $1.00\nDate Description Amount\n01/02 X 1.00\n",
       &ErrActivitySectionNotFound},
      {"rows that do not read are left out",
       "Closing Date: 01/10/2025\nNew Balance: $1.00\nDate Description Amount\n13/02 BAD MONTH 1.00\n"
       "01/32 BAD DAY 1.00\n01/02 GOOD 1.00\nTotal Activity\n",
       nullptr, 1},
  };
  for (const auto& c : cases) {
    if (c.code) {
      // The code is checked inside errorOf; the non-empty message proves that something was
      // thrown.
      EXPECT_FALSE(errorOf([&] { parseWithProfile(work, cardProfile(), c.text, false); }, *c.code).empty()) << c.name;
    } else {
      EXPECT_EQ(parseWithProfile(work, cardProfile(), c.text, false).Rows.size(), c.rows) << c.name;
    }
  }
  // Looks for the prefix at position 0, after which the reason the date did not read is added. The
  // text has no ending balance either, so this also fixes that the date is reported first.
  EXPECT_EQ(errorOf([&] { parseWithProfile(work, cardProfile(), "Closing Date: 13/45/2025\n", false); },
                    ErrStatementDateNotFound)
                .rfind("couldn't find a statement date in this PDF: ", 0),
            0u);
}

TEST(PDFProfileParse, StartDateFallsBackToTheYearlessLayout) {
  readWork work;
  auto prof = cardProfile();
  // The group takes any run of non-blanks, so whether the opening date reads is left to the
  // layouts and not to the pattern.
  prof.Patterns.StartDatePattern = R"(Opening Date:\s*(\S+))";
  const auto start = [&](const std::string& opening) {
    return parseWithProfile(work, prof, "Opening Date: " + opening + "\nClosing Date: 01/15/2025\nNew Balance: 1.00\n",
                            false)
        .StatementStartDate;
  };
  // StartDateLayout is empty here. A full date reads as printed; one without a year is placed so
  // that it does not fall after the closing of 15 January 2025, giving 12/16 the year 2024 and
  // 01/01 the year 2025. Text that is no date gives no start date and no error, as this field is
  // optional.
  EXPECT_EQ(start("12/16/2024"), Date::FromYMD(2024, 12, 16));
  EXPECT_EQ(start("12/16"), Date::FromYMD(2024, 12, 16));
  EXPECT_EQ(start("01/01"), Date::FromYMD(2025, 1, 1));
  EXPECT_EQ(start("soon"), std::nullopt);
}

TEST(PDFProfileParse, RowPatternMatchingEmptyTextEndsAndTwoColumnLinesGiveTwoRows) {
  readWork work;
  auto prof = cardProfile();
  // Every group may match nothing: the scan must still end.
  prof.Patterns.TransactionRowPattern = R"((\d*)/?(\d*)\s*([A-Z]*)\s*(\d*\.?\d*))";
  // The characters of several bytes give the pattern places to match nothing inside UTF-8 text,
  // where the scan has to move on as well.
  const std::string text =
      "Closing Date: 01/10/2025\nNew Balance: 1.00\nDate Description Amount\n"
      "01/02 ONE 1.00 ;; ünïcödé 😀 ;;\nTotal Activity\n";
  const auto st = parseWithProfile(work, prof, text, false);
  // Just the first row is fixed; what so loose a pattern finds in the rest of the line is left
  // open.
  ASSERT_FALSE(st.Rows.empty());
  EXPECT_EQ(st.Rows[0].Payee, "ONE");

  auto two = cardProfile();
  // With no ^ and $ the pattern can match twice on a line. Rows are counted by match, not by line,
  // so both columns are read.
  two.Patterns.TransactionRowPattern = R"((\d{2})/(\d{2})\s+([A-Z]+)\s+(\d+\.\d{2}))";
  const auto st2 = parseWithProfile(
      work, two,
      "Closing Date: 01/10/2025\nNew Balance: 1.00\nDate Description Amount\n01/02 ONE 1.00   01/03 TWO 2.00\n"
      "Total Activity\n",
      false);
  ASSERT_EQ(st2.Rows.size(), 2u);
  EXPECT_EQ(st2.Rows[1].Payee, "TWO");
  EXPECT_EQ(st2.Rows[1].AmountCents, 200);
}

TEST(PDFProfileParse, ZeroRowsSkippedOnRequestAndDayOverflowCarries) {
  readWork work;
  auto prof = cardProfile();
  prof.SkipZeroAmountRows = true;
  prof.Patterns.RowDateFormat = "DD/MM";
  // April has 30 days, so 31/04 carries over to 1 May. That differs from day 32, which is dropped
  // as no day of any month. The 0.00 row goes because of SkipZeroAmountRows, leaving one.
  const auto st = parseWithProfile(work, prof,
                                   "Closing Date: 05/10/2025\nNew Balance: 1.00\nDate Description Amount\n"
                                   "31/04 LATE 1.00\n02/05 INTEREST 0.00\nTotal Activity\n",
                                   false);
  ASSERT_EQ(st.Rows.size(), 1u);
  EXPECT_EQ(st.Rows[0].Date.UTCDate(), Date::FromYMD(2025, 5, 1));
}

TEST(PDFProfileParse, AmountsAsBanksPrintThem) {
  struct Case {
    std::string text, sign;
    std::optional<int64_t> want;
  };
  // An empty setting reads as signed, where DR, parentheses or a minus on either side make the
  // amount negative. A CR mark outweighs a minus: "-12.34 cr" gives 1234, and case does not
  // matter. Under credit_mark the marks turn round, CR negative and DR positive. An unknown mark,
  // or a mark with no number, is no amount rather than zero.
  for (const auto& c : std::vector<Case>{{"1,234.56", "", 123456},
                                         {"1,234.56 DR", "", -123456},
                                         {"1,234.56CR", "signed", 123456},
                                         {"(1,850.00)", "", -185000},
                                         {"12.34-", "", -1234},
                                         {"-12.34 cr", "", 1234},
                                         {"12.00 CR", "credit_mark", -1200},
                                         {"12.00 DR", "credit_mark", 1200},
                                         {"12.00", "credit_mark", 1200},
                                         {"12.34 XR", "", std::nullopt},
                                         {"DR", "", std::nullopt}}) {
    EXPECT_EQ(readRowAmount(c.text, c.sign), c.want) << c.text << " " << c.sign;
  }
}

// The markers bound the rows on every page: what stands between one page's
// end marker and the next page's start marker, and after the last end, is
// not read; a balance carried over a page is no row; an amount that does not
// read is listed, not dropped.
TEST(PDFProfileParse, WindowsOnEveryPageAndRowsThatDoNotRead) {
  readWork work;
  auto prof = cardProfile();
  // Either text closes a page's window, so the first page ends at "Continued" and the last at the
  // total.
  prof.Patterns.ActivityEndPattern = "Continued|Total Activity";
  prof.Patterns.TransactionRowPattern = R"(^(\d{2})/(\d{2})\s+(.+?)\s+(\S*\d\.\d{2}(?:\s?[A-Z]{2})?)$)";
  // The payment reminder and the line after the total both have the shape of a row, so only the
  // windows keep them out. The brought-forward line lies inside a window and matches too; it is
  // dropped by its wording.
  const std::string text =
      "Closing Date: 03/31/2025\nPrevious Balance: $0.00\nNew Balance: $1.00\nDate Description Amount\n"
      "03/01 ONE 1.00\nContinued\n03/15 PAYMENT DUE REMINDER 25.00\nPage 2 of 2\nDate Description Amount\n"
      "03/02 BALANCE BROUGHT FORWARD 1.00\n03/03 TWO 2.00 DR\n03/04 SMUDGED 1.2.3.00\nTotal Activity\n"
      "Daily ending balance\n03/05 NOT A ROW 9.00\n";
  const auto st = parseWithProfile(work, prof, text, false);
  std::vector<std::pair<std::string, int64_t>> got;
  for (const auto& r : st.Rows) got.emplace_back(r.Payee, r.AmountCents);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int64_t>>{{"ONE", 100}, {"TWO", -200}}));
  // The carried balance is absent here as well: it is skipped, not reported as unreadable.
  EXPECT_EQ(st.RowErrors, std::vector<std::string>{"row \"03/04 SMUDGED 1.2.3.00\": invalid amount \"1.2.3.00\""});
  const auto preview = buildPDFProfilePreview(work, prof, text, false);
  ASSERT_TRUE(preview.Preview);
  EXPECT_EQ(preview.Preview->RowErrors, st.RowErrors);
  // A start marker with no end after it on the first page is still an error.
  EXPECT_FALSE(errorOf(
                   [&] {
                     parseWithProfile(work, prof,
                                      "Closing Date: 03/31/2025\nNew Balance: $1.00\n"
                                      "Date Description Amount\n03/01 ONE 1.00\n",
                                      false);
                   },
                   ErrActivitySectionNotFound)
                   .empty());
}

// Withdrawals and deposits in columns of their own: the running balance
// gives each row its side, from the opening balance and across a balance
// carried over a page; the invert flag still applies.
TEST(PDFProfileParse, ColumnsTakeTheirSignFromTheRunningBalance) {
  readWork work;
  auto prof = cardProfile();
  prof.Patterns.AmountSign = "columns";
  // The fifth group is the running balance, which "columns" needs. Neither amount group accepts a
  // sign, as such statements print none.
  prof.Patterns.TransactionRowPattern = R"(^(\d{2})/(\d{2})\s+(.+?)\s+([\d,]+\.\d{2})\s+([\d,]+\.\d{2})$)";
  // From the opening 100.00, 50.00 must be added to reach 150.00, 30.00 taken off to reach 120.00,
  // and 5.00 taken off to reach 115.00. The balance lines at the page break repeat 120.00 and must
  // not count as rows or disturb this chain.
  const std::string text =
      "Closing Date: 03/31/2025\nPrevious Balance: $100.00\nNew Balance: $115.00\nDate Description Amount\n"
      "03/01 PAY 50.00 150.00\n03/02 RENT 30.00 120.00\nBalance carried forward 120.00\nDate Description Amount\n"
      "Balance brought forward 120.00\n03/04 CAFE 5.00 115.00\nTotal Activity\n";
  for (const bool invert : {false, true}) {
    const auto st = parseWithProfile(work, prof, text, invert);
    std::vector<int64_t> got;
    for (const auto& r : st.Rows) got.push_back(r.AmountCents);
    // The sides are worked out from the balances as printed and turned afterwards, so inverting
    // flips all three amounts alike.
    const int64_t s = invert ? -1 : 1;
    EXPECT_EQ(got, (std::vector<int64_t>{5000 * s, -3000 * s, -500 * s})) << invert;
  }
  const auto preview = buildPDFProfilePreview(work, prof, text, false);
  ASSERT_TRUE(preview.ConsistencyCheck);
  EXPECT_TRUE(preview.ConsistencyCheck->Passed);
}

// Where the page marks the column each amount stands under, each row takes
// its column's side, however many rows a day's balance stands after; the
// balance checks them, and one they do not meet is named.
TEST(PDFProfileParse, ColumnsMarkedOnThePageTellEachRowsSide) {
  readWork work;
  auto prof = cardProfile();
  prof.Patterns.AmountSign = "columns";
  // The balance group is optional here because only the last row of a day prints one.
  prof.Patterns.TransactionRowPattern =
      R"(^(\d{2})/(\d{2})\s+(.+?)\s+([\d,]+\.\d{2})(?:\s+([\d,]+\.\d{2}))?$)";
  // Builds a statement whose last printed balance is chosen by the caller, in cents, so the same
  // rows can be made to agree with it or not. One tab before an amount marks the withdrawals
  // column, two tabs the deposits column.
  const auto statement = [](int64_t lastBalance) {
    std::string rows;
    int64_t balance = 10000;
    // Fourteen rows before the first balance are more than kMaxSideRows (12), so trying out the
    // sides cannot settle them and the column marks must.
    for (int k = 0; k < 14; ++k) {
      const bool in = k % 3 == 1;
      balance += in ? 100 * (k + 1) : -100 * (k + 1);
      // Amounts run from 1.00 to 14.00 and differ, so a wrong side shows up in the list. The
      // balance is printed on the fourteenth row alone.
      rows += "03/01 SHOP " + std::to_string(k) + (in ? "\t\t" : "\t") + std::to_string(k + 1) + ".00" +
              (k == 13 ? " " + std::to_string(balance / 100) + ".00" : "") + "\n";
    }
    rows += "03/02 CAFE\t5.00\n03/02 REFUND\t\t2.00 " + std::to_string(lastBalance / 100) + ".00\n";
    return "Closing Date: 03/31/2025\nPrevious Balance: $100.00\nNew Balance: $" + std::to_string(lastBalance / 100) +
           ".00\nDate Description Amount\n" + rows + "Total Activity\n";
  };
  // 100 - (1+3+4+6+7+9+10+12+13) + (2+5+8+11+14) = 75, then 75 - 5 + 2.
  const auto st = parseWithProfile(work, prof, statement(7200), false);
  std::vector<int64_t> got;
  for (const auto& r : st.Rows) got.push_back(r.AmountCents);
  std::vector<int64_t> want;
  for (int k = 0; k < 14; ++k) want.push_back(k % 3 == 1 ? 100 * (k + 1) : -100 * (k + 1));
  want.insert(want.end(), {-500, 200});
  EXPECT_EQ(got, want);
  EXPECT_EQ(st.RowErrors, std::vector<std::string>{});
  // A day's balance the columns' amounts do not come to.
  const auto off = parseWithProfile(work, prof, statement(6200), false);
  // 75 - 5 + 2 is 72, not 62, yet all sixteen rows are kept: a balance that is not met is reported
  // beside the rows and does not remove them.
  EXPECT_EQ(off.Rows.size(), 16u);
  // The line is named with its tab marks turned into single blanks, so the message is readable.
  EXPECT_EQ(off.RowErrors, std::vector<std::string>{"balance \"03/02 REFUND 2.00 62.00\": the rows read since the "
                                                    "balance before it don't come to it; a row above it on its page "
                                                    "is missing or read wrong"});
}

// An amount printed before the description is no amount read silently: the
// row is listed, as the amount read is the running balance after it, and
// not staged.
TEST(PDFProfileParse, AmountBeforeTheDescriptionIsListed) {
  readWork work;
  const auto st = parseWithProfile(work, cardProfile(),
                                   "Closing Date: 03/31/2025\nNew Balance: $3.00\nDate Description Amount\n"
                                   "03/01 12.34 CARD PAYMENT 987.66\n03/02 TEA 2.00\nTotal Activity\n",
                                   false);
  // The first line does match the row pattern, with "12.34 CARD PAYMENT" as payee and 987.66 as
  // amount, so it takes the check on the description to keep it out of the rows.
  ASSERT_EQ(st.Rows.size(), 1u);
  EXPECT_EQ(st.Rows[0].Payee, "TEA");
  EXPECT_EQ(st.RowErrors, std::vector<std::string>{"row \"03/01 12.34 CARD PAYMENT 987.66\": an amount stands before "
                                                   "its description; the amount read (987.66) may be the running "
                                                   "balance"});
}

// Where rows may span lines, a description that goes on below its amount is
// kept; a page number below a row is not part of it.
TEST(PDFProfileParse, DescriptionGoingOnBelowItsAmount) {
  readWork work;
  auto prof = cardProfile();
  // The shared profile leaves this at 0; with 2, a row may take in one line more than the one it
  // starts on.
  prof.Patterns.RowLineCount = 2;
  const auto st = parseWithProfile(work, prof,
                                   "Closing Date: 03/31/2025\nNew Balance: $3.00\nDate Description Amount\n"
                                   "03/01 ONE 1.00\nSHOP 12 WEB\n03/02 TWO 2.00\nPage 1 of 2\nTotal Activity\n",
                                   false);
  ASSERT_EQ(st.Rows.size(), 2u);
  // Digits alone do not tell the two following lines apart: "SHOP 12 WEB" is joined to its row,
  // while "Page 1 of 2" is recognised as a page number and left off.
  EXPECT_EQ(st.Rows[0].Payee, "ONE SHOP 12 WEB");
  EXPECT_EQ(st.Rows[1].Payee, "TWO");
}

TEST(PDFProfileDates, AlternativeMonthSpelling) {
  // The layout is tried with the other spelling of the month, in both directions. A null err is
  // accepted when the caller does not want the reason.
  EXPECT_EQ(parseStatementDate("January 2, 2006", "Jan 5, 2025", nullptr), Date::FromYMD(2025, 1, 5));
  EXPECT_EQ(parseStatementDate("Jan 2, 2006", "January 5, 2025", nullptr), Date::FromYMD(2025, 1, 5));
  std::string err;
  // A numeric layout has no month name to swap, so the reading fails and the reason quotes the
  // text it was given.
  EXPECT_EQ(parseStatementDate("01/02/2006", "January 5, 2025", &err), std::nullopt);
  EXPECT_NE(err.find("January 5, 2025"), std::string::npos);
}

TEST(PDFProfileRows, MonthsAndDayOrder) {
  struct Case {
    std::string text;
    int want;
  };
  // 0 means no month, so "13" and "0" both give it. Names may be short, full or end in a period,
  // in either case, but two letters are too few to tell a month.
  for (const auto& c : std::vector<Case>{{"03", 3},
                                         {" 12 ", 12},
                                         {"13", 0},
                                         {"0", 0},
                                         {"Sept", 9},
                                         {"SEPTEMBER", 9},
                                         {"sep.", 9},
                                         {"Se", 0},
                                         {"Foo", 0}})
    EXPECT_EQ(parseRowMonth(c.text), c.want) << c.text;
  // An empty format reads month first, like MM/DD; DD/MM swaps the two values.
  EXPECT_EQ(rowMonthDay("", "03", "07").month, 3);
  EXPECT_EQ(rowMonthDay("MM/DD", "03", "07").day, 7);
  EXPECT_EQ(rowMonthDay("DD/MM", "03", "07").month, 7);
  EXPECT_EQ(rowMonthDay("DD/MM", "03", "07").day, 3);
}

TEST(PDFProfileRows, JoinsWrappedRowsWithinTheWindow) {
  readWork work;
  struct Case {
    std::string name;
    std::string text;
    int64_t maxLines;
    std::string want;
  };
  // The limit counts the first line too, and is itself capped at four, so asking for 9 still
  // leaves a five-line row alone. Lines are joined just when an amount turns up within the limit;
  // otherwise the text comes back unchanged, indents included. A blank line or a line with its own
  // date ends the search, which keeps a row from swallowing the next one.
  const std::vector<Case> cases = {
      {"two lines", "01/05 COFFEE SHOP\n  SEATTLE WA 4.50", 2, "01/05 COFFEE SHOP SEATTLE WA 4.50"},
      {"one line only", "01/05 COFFEE SHOP\n  SEATTLE WA 4.50", 1, "01/05 COFFEE SHOP\n  SEATTLE WA 4.50"},
      {"blank line stops", "01/05 COFFEE SHOP\n\n  SEATTLE WA 4.50", 2, "01/05 COFFEE SHOP\n\n  SEATTLE WA 4.50"},
      {"dated line stops", "01/05 COFFEE SHOP\n01/06 TEA 1.00", 2, "01/05 COFFEE SHOP\n01/06 TEA 1.00"},
      {"three lines in a window of three", "Jan 5 COFFEE\n SHOP\n SEATTLE 4.50\nrest", 3,
       "Jan 5 COFFEE SHOP SEATTLE 4.50\nrest"},
      {"three lines past a window of two", "Jan 5 COFFEE\n SHOP\n SEATTLE 4.50", 2,
       "Jan 5 COFFEE\n SHOP\n SEATTLE 4.50"},
      {"window capped at four", "01/05 A\nB\nC\nD\nE 1.00", 9, "01/05 A\nB\nC\nD\nE 1.00"},
  };
  for (const auto& c : cases) EXPECT_EQ(joinWrappedRows(work, c.text, c.maxLines), c.want) << c.name;
}

TEST(PDFProfilePreview, SelfTestOrNoteAndJSON) {
  readWork work;
  const auto ok = buildPDFProfilePreview(work, cardProfile(), kCardText, false);
  ASSERT_TRUE(ok.ConsistencyCheck);
  EXPECT_TRUE(ok.ConsistencyCheck->Passed);
  EXPECT_EQ(ok.ConsistencyCheck->DeltaCents, 0);
  EXPECT_EQ(ok.Preview->RowCount, 2);

  auto noOpening = cardProfile();
  // With no pattern for the opening balance there is nothing to add up from, so the result is a
  // note and not a failed check.
  noOpening.Patterns.StartingBalancePattern = "";
  const auto note = buildPDFProfilePreview(work, noOpening, kCardText, false);
  EXPECT_FALSE(note.ConsistencyCheck);
  EXPECT_EQ(note.ConsistencyNote, "no starting balance found on this statement \u2014 can't self-check the math");

  // Amounts that each fit but add up past 64 bits leave the check to a note.
  std::string huge = kCardText;
  // Each amount is 5,000,000,000,000,000,000 cents, which fits in 64 bits (about 9.22e18 at most),
  // but two of them make 1e19, which does not. The rows must still be shown, with a note in place
  // of a wrapped sum.
  for (const std::string_view row : {"12/28 HARDWARE STORE 20.00", "01/05 REFUND -5.00"}) {
    huge.replace(huge.find(row), row.size(), "12/30 BIG 50,000,000,000,000,000.00");
  }
  const auto tooLarge = buildPDFProfilePreview(work, cardProfile(), huge, false);
  EXPECT_EQ(tooLarge.Preview->RowCount, 2);
  EXPECT_FALSE(tooLarge.ConsistencyCheck);
  EXPECT_EQ(tooLarge.ConsistencyNote, "the amounts on this statement are too large to self-check the math");

  // A text that does not read throws nothing here: the error becomes ParseError, next to the
  // profile that was tried.
  const auto failed = buildPDFProfilePreview(work, cardProfile(), "nothing here", false);
  EXPECT_EQ(failed.ParseError, "couldn't find a statement date in this PDF");
  // Compared as a whole, so this fixes the key names, their order and which empty fields are left
  // out: preview, check and note are missing, and so are the unset optional patterns.
  EXPECT_EQ(platform::json::Encode(failed),
            R"j({"profile":{"id":"00000000-0000-0000-0000-000000000000","name":"Example Card","patterns":)j"
            R"j({"matcherPattern":"Example Card Services","datePattern":"Closing Date:\\s*(\\d{2}/\\d{2}/\\d{4})",)j"
            R"j("dateLayout":"01/02/2006","endingBalancePattern":"New Balance:\\s*(-?\\$?[\\d,]+\\.\\d{2})",)j"
            R"j("startingBalancePattern":"Previous Balance:\\s*(-?\\$?[\\d,]+\\.\\d{2})",)j"
            R"j("activityStartPattern":"Date\\s+Description\\s+Amount","activityEndPattern":"Total Activity",)j"
            R"j("transactionRowPattern":"^(\\d{2})/(\\d{2})\\s+(.+?)\\s+(-?\\$?[\\d,]+\\.\\d{2})$"},)j"
            R"j("signConvention":"signed","skipZeroAmountRows":false,"amountsReversed":false},)j"
            R"j("parseError":"couldn't find a statement date in this PDF"})j");
  const auto json = platform::json::Encode(ok);
  // statementStartDate would stand between the first two keys and is left out when unset. Dates
  // are written year first and amounts as whole cents.
  EXPECT_NE(json.find(R"("preview":{"statementDate":"2025-01-10","statementStartingBalanceCents":10000,)"
                      R"("statementEndingBalanceCents":11500,"sampleRows":[{"date":"2024-12-28","amountCents":2000,)"
                      R"("payee":"HARDWARE STORE"})"),
            std::string::npos)
      << json;
}

}  // namespace
}  // namespace zorv::imports
