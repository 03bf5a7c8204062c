// The statement readers without storage: CSV records and rows, money and
// date texts, OFX documents, the identifier of lines without a bank id, and
// the work every reader (PDF texts and layout detection too) does and stops.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "internal/imports/csv.hpp"
#include "internal/imports/running_balance.hpp"
#include "internal/imports/hash.hpp"
#include "internal/imports/imports_testing.hpp"
#include "internal/imports/ofx.hpp"
#include "internal/imports/pdf/detect.hpp"
#include "internal/imports/pdf/sections.hpp"
#include "internal/platform/core/error.hpp"
#include "internal/platform/text/text.hpp"
#include "internal/platform/values/json_rules.hpp"

namespace zorv::imports {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

platform::Timestamp day(int y, int m, int d) {
  return platform::Timestamp{static_cast<int64_t>(platform::Date::FromYMD(y, m, d).days) * 86'400'000'000LL};
}

std::string thrown(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const platform::Error& e) {
    return e.Message();
  }
  return "(nothing thrown)";
}

// ---- CSV ----

ColumnMapping standardMapping() {
  ColumnMapping m;
  m.Date = "Date";
  m.Amount = "Amount";
  m.Payee = "Payee";
  m.Memo = "Memo";
  return m;
}

TEST(CSVRowsTest, ReadsRowsAndNamesEverySkippedOne) {
  readWork work;
  // The header's cells are trimmed and the right-hand of two "Amount" columns
  // counts; a blank record is counted but silent; an empty line is no record.
  const std::string csv =
      " Date ,Payee,Amount,Memo,Amount\r\n"
      "2024-03-01,\"Grocer, \"\"Main\"\"\nStreet\",ignored,  note ,-12.50\r\n"
      ",,,,\n"
      "\n"
      "03/02/2024,Bad date,,,1\n"
      "2024-03-32,Worse date,,,1\n"
      "2024-03-03,Bad amount,,,12.3.4\n"
      "2024-03-04,Fine,,,\"$1,234.56\"\n";
  auto got = parseCSV(work, csv, standardMapping(), "2006-01-02", "standard", false);
  ASSERT_EQ(got.rows.size(), 2u);
  EXPECT_EQ(got.rows[0].Payee, "Grocer, \"Main\"\nStreet");
  EXPECT_EQ(got.rows[0].AmountCents, -1250);
  EXPECT_EQ(got.rows[0].Memo, "note");
  EXPECT_EQ(got.rows[0].Date, day(2024, 3, 1));
  EXPECT_EQ(got.rows[1].AmountCents, 123456);
  EXPECT_EQ(got.rows[1].Memo, std::nullopt);
  EXPECT_THAT(got.errors, ElementsAre("row 4: invalid date for format \"YYYY-MM-DD\"",
                                      "row 5: invalid date for format \"YYYY-MM-DD\"", "row 6: invalid amount"));
}

// A stray quote costs its own row, never the rows below it: a record that
// went wrong on its line ends there; one that ran over later lines leaves
// them to be read as rows of their own.
TEST(CSVRowsTest, AMalformedRecordIsNamedAndTheRowsBelowItAreRead) {
  struct Case {
    std::string name;
    std::string body;  // below the header "Date,Payee,Amount"
    std::vector<int64_t> cents;
    std::vector<std::string> errors;
  } cases[] = {
      {"a bare quote in a plain field",
       "2024-03-01,Kept,-1\n2024-03-02,12\" PIZZA,-2\n2024-03-03,Also kept,-3\n",
       {-100, -300},
       {"row 3: line 3: bare \" in non-quoted field"}},
      {"a quote inside a quoted field",
       "2024-03-01,\"Corner 12\" Pizza\",-1\n2024-03-02,A,7.00\n2024-03-03,B,-2.00\n",
       {700, -200},
       {"row 2: line 2: extraneous or missing \" in quoted field"}},
      {"a quote left open to the end of the file",
       "2024-03-01,\"Open,-1\n2024-03-02,A,-2\n2024-03-03,B,-3",
       {-200, -300},
       {"row 2: line 4: extraneous or missing \" in quoted field (record starting on line 2)"}},
      {"a quote left open up to a stray one",
       "2024-03-01,\"Joe's 12,-1\n2024-03-02,A,-2\n2024-03-03,12\" B,-3\n2024-03-04,C,-4\n",
       {-200, -400},
       {"row 2: line 4: extraneous or missing \" in quoted field (record starting on line 2)",
        "row 4: line 4: bare \" in non-quoted field"}},
      {"a line of too many fields",
       "2024-03-01,A,-1\n" + std::string(kCSVMaxFields, ',') + "\n2024-03-03,B,-3\n",
       {-100, -300},
       {"row 3: line 3: more than " + std::to_string(kCSVMaxFields) + " fields"}},
  };
  for (const auto& c : cases) {
    readWork work;
    const std::string csv = "Date,Payee,Amount\n" + c.body;
    const auto got = parseCSV(work, csv, standardMapping(), "2006-01-02", "standard", false);
    std::vector<int64_t> cents;
    for (const auto& r : got.rows) cents.push_back(r.AmountCents);
    EXPECT_EQ(cents, c.cents) << c.name;
    EXPECT_EQ(got.errors, c.errors) << c.name;
    EXPECT_LE(work.Steps(), kCSVStepsPerByte * csv.size()) << c.name;
  }
}

// Past a point, the rows that could not be read are counted in one message.
TEST(CSVRowsTest, UnreadableRowsAreNamedUpToALimitAndCountedBeyond) {
  readWork work;
  std::string csv = "Date,Payee,Amount\n2024-03-01,Kept,-1\n";
  for (size_t i = 0; i < kCSVRowMessages + 5; ++i) csv += "x,,-1\n";
  csv += "2024-03-02,Kept too,-2\n";
  const auto got = parseCSV(work, csv, standardMapping(), "2006-01-02", "standard", false);
  EXPECT_EQ(got.rows.size(), 2u);
  ASSERT_EQ(got.errors.size(), kCSVRowMessages + 1);
  EXPECT_EQ(got.errors[0], "row 3: invalid date for format \"YYYY-MM-DD\"");
  EXPECT_EQ(got.errors[kCSVRowMessages - 1],
            "row " + std::to_string(kCSVRowMessages + 2) + ": invalid date for format \"YYYY-MM-DD\"");
  EXPECT_EQ(got.errors.back(), "5 more rows could not be read");
}

TEST(CSVRowsTest, WholeFileFailures) {
  readWork work;
  ColumnMapping debitCredit = standardMapping();
  debitCredit.Debit = "Out";
  debitCredit.Credit = "In";
  ColumnMapping spaced = standardMapping();
  spaced.Date = " Date";
  struct Case {
    std::string csv;
    ColumnMapping mapping;
    std::string convention;
    std::string message;
  } cases[] = {
      {"", standardMapping(), "standard", "read header row: end of input"},
      {"\n\n", standardMapping(), "standard", "read header row: end of input"},
      {"Date,Payee,Amount\n", spaced, "standard", "date column \" Date\" not found in CSV headers"},
      {"Date,Payee,Sum\n", standardMapping(), "standard", "amount column \"Amount\" not found in CSV headers"},
      {"Date,Payee,Amount\n", debitCredit, "debit_credit", "debit/credit columns not found in CSV headers"},
      {"\"Date\"x,Payee,Amount\n", standardMapping(), "standard",
       "read header row: line 1: extraneous or missing \" in quoted field"},
      {std::string(kCSVMaxFields, ',') + "\n2024-03-01,A,-1\n", standardMapping(), "standard",
       "read header row: line 1: more than " + std::to_string(kCSVMaxFields) + " fields"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(thrown([&] { parseCSVDetailed(work, c.csv, c.mapping, "2006-01-02", c.convention, false); }), c.message)
        << c.csv;
  }
  // A file with only its header reads nothing and fails nothing.
  auto only = parseCSVDetailed(work, "Date,Payee,Amount\r\n", standardMapping(), "2006-01-02", "standard", false);
  EXPECT_TRUE(only.rows.empty());
  EXPECT_TRUE(only.skipped.empty());
}

// A file saved with a byte-order mark (as spreadsheet programs do) reads
// its first column by the name a person sees, quoted or not; a mapping
// made with the mark before that name matches too.
TEST(CSVRowsTest, AByteOrderMarkIsNoPartOfTheFirstHeader) {
  ColumnMapping marked = standardMapping();
  marked.Date = "\xEF\xBB\xBF" "Date";
  for (const std::string header : {"Date,Payee,Amount", "\"Date\",\"Payee\",\"Amount\""}) {
    const std::string csv = "\xEF\xBB\xBF" + header + "\r\n2024-03-01,Shop,-1.50\r\n";
    readWork work;
    EXPECT_THAT(sniffCSV(work, csv).headers, ElementsAre("Date", "Payee", "Amount")) << header;
    for (const auto& m : {standardMapping(), marked}) {
      const auto got = parseCSV(work, csv, m, "2006-01-02", "standard", false);
      ASSERT_EQ(got.rows.size(), 1u) << header;
      EXPECT_EQ(got.rows[0].AmountCents, -150);
      EXPECT_TRUE(got.errors.empty());
    }
  }
}

// A comma that can only be a decimal mark is refused with the value named,
// never read as a number a hundred or a thousand times off.
TEST(CSVRowsTest, ADecimalCommaIsRefusedByName) {
  readWork work;
  const std::string csv =
      "Date,Payee,Amount,Out,In\n"
      "2024-03-01,A,\"12,50\",,\n"
      "2024-03-02,B,\"1.234,56\",,\n"
      "2024-03-03,C,\"1,000\",,\n"
      "2024-03-04,D,\"$1,000.00\",\"3,5\",\n";
  auto got = parseCSV(work, csv, standardMapping(), "2006-01-02", "standard", false);
  ASSERT_EQ(got.rows.size(), 2u);
  EXPECT_EQ(got.rows[0].AmountCents, 100000);
  EXPECT_EQ(got.rows[1].AmountCents, 100000);
  EXPECT_THAT(got.errors, ElementsAre("row 2: invalid amount \"12,50\": the decimal mark must be a point",
                                      "row 3: invalid amount \"1.234,56\": the decimal mark must be a point"));
  ColumnMapping debitCredit = standardMapping();
  debitCredit.Debit = "Out";
  debitCredit.Credit = "In";
  got = parseCSV(work, csv, debitCredit, "2006-01-02", "debit_credit", false);
  EXPECT_EQ(got.rows.size(), 3u);
  EXPECT_THAT(got.errors,
              ElementsAre("row 5: invalid debit/credit amount \"3,5\": the decimal mark must be a point"));
}

TEST(CSVRowsTest, QuotingAtMostCutsWhereTheQuotedCharactersRunOut) {
  struct Case {
    std::string in;
    size_t chars;
    std::string want;
  };
  const Case cases[] = {
      {"12,50", 5, R"("12,50")"},                           // fits exactly
      {"12,505", 5, "\"12,50\"\u2026"},                     // one over
      {"\u00e9\u00e9\u00e9", 2, "\"\u00e9\u00e9\"\u2026"},  // a kept letter counts once
      {R"(1,\\\)", 6, "\"1,\\\\\\\\\"\u2026"},              // a backslash counts twice
      {"ab\x01", 5, "\"ab\"\u2026"},                        // \x01 does not fit whole
      {"a\U000E0001", 11, R"("a\U000e0001")"},              // nor is an escape split
      {"a\xff", 4, "\"a\"\u2026"},                          // nor a byte that is not UTF-8
      {"", 0, R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteAtMost(c.in, c.chars), c.want) << platform::Quote(c.in);
}

// A row's message quotes a few dozen characters of a long field or date
// format, marked as cut, however much escaping the text needs.
TEST(CSVRowsTest, MessagesQuoteLongTextsShort) {
  readWork work;
  const std::string backslashes(1500, '\\');
  const std::string csv = "Date,Payee,Amount\n2024-03-01,A,\"12,5" + backslashes + "\"\n2024-03-02,B,1.00\n";
  auto got = parseCSV(work, csv, standardMapping(), "2006-01-02", "standard", false);
  ASSERT_EQ(got.errors.size(), 1u);
  EXPECT_EQ(got.errors[0],
            "row 2: invalid amount \"12,5" + std::string(18 * 2, '\\') + "\"\u2026: the decimal mark must be a point");
  EXPECT_LT(platform::json::Encode(got.errors[0]).size(), 160u);

  const std::string layout = "2006-01-02" + backslashes;
  got = parseCSV(work, csv, standardMapping(), layout, "standard", false);
  ASSERT_EQ(got.errors.size(), 2u);
  EXPECT_EQ(got.errors[1], "row 3: invalid date for format \"YYYY-MM-DD" + std::string(15 * 2, '\\') + "\"\u2026");
  // A date format that fits is quoted whole.
  got = parseCSV(work, "Date,Payee,Amount\n03/2024,A,1\n", standardMapping(), "01/02/2006", "standard", false);
  EXPECT_THAT(got.errors, ElementsAre("row 2: invalid date for format \"MM/DD/YYYY\""));
}

TEST(CSVRowsTest, DebitCreditStatusesReferencesAndInversion) {
  readWork work;
  ColumnMapping m = standardMapping();
  m.Debit = "Debit";
  m.Credit = "Credit";
  m.Status = "State";
  m.ExcludeStatuses = "pending, void";
  m.AccountRefColumn = "Acct";
  const std::string csv =
      "Date,Payee,Debit,Credit,State,Acct\n"
      "2024-03-01,Out,12.34,,Posted,A\n"
      "2024-03-02,In,,5,Posted,\n"
      "2024-03-03,Minus debit,-12.34,,Posted,B\n"
      "2024-03-04,Held,1,,Pending,B\n"
      "2024-03-05,Broken,abc,,Posted,A\n";
  auto got = parseCSVDetailed(work, csv, m, "2006-01-02", "debit_credit", false);
  ASSERT_EQ(got.rows.size(), 3u);
  EXPECT_EQ(got.rows[0].AmountCents, -1234);
  EXPECT_EQ(got.rows[1].AmountCents, 500);
  EXPECT_EQ(got.rows[2].AmountCents, -1234);  // a debit written with a minus sign is money out all the same
  EXPECT_EQ(got.rows[2].AccountRef, "B");
  EXPECT_EQ(got.firstRef, "A");
  ASSERT_EQ(got.skipped.size(), 2u);
  EXPECT_TRUE(got.skipped[0].Excluded);
  EXPECT_EQ(got.skipped[0].AccountRef, "B");
  EXPECT_EQ(got.skipped[1].Message, "row 6: invalid debit/credit amount");

  // Only the credit column in the header: every debit reads as 0; inverted.
  auto credit = parseCSV(work, "Date,Payee,Credit\n2024-03-01,In,5\n", m, "2006-01-02", "debit_credit", true);
  ASSERT_EQ(credit.rows.size(), 1u);
  EXPECT_EQ(credit.rows[0].AmountCents, -500);
  EXPECT_EQ(credit.excluded, 0);
}

// Exports as banks write them: each reads every row with its sign, or says
// what it could not read.
TEST(CSVRowsTest, BankExportsAsTheyAreWritten) {
  struct Case {
    std::string name;
    std::string csv;
    std::string convention = "standard";
    std::vector<int64_t> cents;      // the rows read, in order
    std::vector<std::string> notes;  // the rows left out or not read, with their words
  } cases[] = {
      {"semicolons", "Date;Payee;Amount\n2024-01-02;Shop, Inc;-5.10\n2024-01-03;Pay;100\n", "standard", {-510, 10000}},
      {"semicolons with decimal commas", "Date;Payee;Amount\n2024-01-02;Shop;-5,10\n", "standard", {},
       {"row 2: invalid amount \"-5,10\": the decimal mark must be a point"}},
      {"tabs", "Date\tPayee\tAmount\n2024-01-02\tShop\t-5.10\n", "standard", {-510}},
      {"DR and CR marks", "Date,Payee,Amount\n2024-01-02,Shop,45.10 DR\n2024-01-03,Refund,12.00 CR\n"
       "2024-01-04,Fee,3.00DR\n2024-01-05,Odd,-1.00 CR\n",
       "standard", {-4510, 1200, -300}, {"row 5: invalid amount"}},
      {"currency codes", "Date,Payee,Amount\n2024-01-02,Shop,USD 12.00\n2024-01-03,Shop,-7.50 EUR\n"
       "2024-01-04,Shop,12.00 USD DR\n",
       "standard", {1200, -750, -1200}},
      {"a debit column written negative", "Date,Payee,Debit,Credit\n2024-01-02,Shop,-45.10,\n2024-01-03,Pay,,100\n"
       "2024-01-04,Shop,45.10,\n",
       "debit_credit", {-4510, 10000, -4510}},
      {"balance lines among the rows", "Date,Payee,Amount\n2024-01-01,Opening balance,3500.00\n2024-01-05,Shop,-45.10\n"
       "2024-01-31,CLOSING BALANCE,3454.90\n",
       "standard", {-4510},
       {"row 2: \"Opening balance\" is a balance line, not a transaction: left out",
        "row 4: \"CLOSING BALANCE\" is a balance line, not a transaction: left out"}},
  };
  for (const auto& c : cases) {
    readWork work;
    ColumnMapping m = standardMapping();
    m.Debit = "Debit";
    m.Credit = "Credit";
    const auto got = parseCSVDetailed(work, c.csv, m, "2006-01-02", c.convention, false);
    std::vector<int64_t> cents;
    for (const auto& r : got.rows) cents.push_back(r.AmountCents);
    std::vector<std::string> notes;
    for (const auto& k : got.skipped) notes.push_back(k.Message);
    EXPECT_EQ(cents, c.cents) << c.name;
    EXPECT_EQ(notes, c.notes) << c.name;
  }
  // Read as one column, a semicolon file's header says how it was read.
  readWork work;
  ColumnMapping m = standardMapping();
  m.Date = "Datum";
  EXPECT_EQ(thrown([&] { parseCSVDetailed(work, "Date;Payee;Amount\n2024-01-02;Shop;1\n", m, "2006-01-02", "standard", false); }),
            "date column \"Datum\" not found in CSV headers (the file's columns are read as separated by semicolons)");
}

// Each amount on the side the strongest evidence of its file gives: a mark
// beside it, the column it stands in, its sign; a file that marks one side
// only leaves the other bare; a form that reads two ways is refused in words.
TEST(CSVRowsTest, EachAmountGoesTheWayItsStrongestEvidenceSays) {
  struct Case {
    std::string name;
    std::string csv;
    std::string convention = "standard";
    std::vector<int64_t> cents;      // the rows read, in order
    std::vector<std::string> notes = {};  // the rows not read, with their words
    std::vector<std::optional<int64_t>> balances = {};
  } cases[] = {
      {"a money in column written negative", "Date,Payee,Debit,Credit\n2026-01-03,Shop,45.10,\n2026-01-05,Pay,,-500.00\n",
       "debit_credit", {-4510, 50000}},
      {"a money out column written negative", "Date,Payee,Debit,Credit\n2026-01-03,Shop,-45.10,\n", "debit_credit", {-4510}},
      {"a mark over its column", "Date,Payee,Debit,Credit\n2026-01-03,Reversal,5.00 CR,\n", "debit_credit", {500}},
      {"credits alone marked", "Date,Payee,Amount\n2026-01-02,Shop,4.25\n2026-01-03,Pay,500.00 CR\n", "standard",
       {-425, 50000}},
      {"credits alone marked by a plus", "Date,Payee,Amount\n2026-01-02,Shop,4.25\n2026-01-03,Pay,\"2,500.00+\"\n",
       "standard", {-425, 250000}},
      {"debits alone marked", "Date,Payee,Amount\n2026-01-02,Shop,4.25 DR\n2026-01-03,Pay,500.00\n", "standard",
       {-425, 50000}},
      {"signed amounts", "Date,Payee,Amount\n2026-01-02,Shop,-4.25\n2026-01-03,Pay,500.00\n", "standard",
       {-425, 50000}},
      {"credits alone marked in a side column", "Date,Payee,Amount,Side\n2026-01-02,Shop,4.25,\n2026-01-03,Pay,500.00,CR\n",
       "standard", {-425, 50000}},
      {"both sides marked in a side column, one left empty",
       "Date,Payee,Amount,Side\n2026-01-02,Shop,4.25,D\n2026-01-03,Pay,500.00,C\n2026-01-04,Odd,3.00,\n", "standard",
       {-425, 50000}, {"row 4: whether \"3.00\" is money in or out cannot be told: its side is empty"}},
      {"marks as banks spell them",
       "Date,Payee,Amount\n2026-01-02,A,4.25 Dr.\n2026-01-03,B,4.25 D\n2026-01-04,C,4.25DB\n2026-01-05,D,1.00 Cr.\n"
       "2026-01-06,E,\"$(1,500.00)\"\n2026-01-07,F,2.00 debit\n",
       "standard", {-425, -425, -425, 100, -150000, -200}},
      {"a mark against its own sign", "Date,Payee,Amount\n2026-01-02,A,-1.00 CR\n2026-01-03,B,+1.00 DR\n", "standard",
       {}, {"row 2: invalid amount", "row 3: invalid amount"}},
      {"whole units with a point before three digits",
       "Date,Payee,Amount\n2026-01-02,A,-1.200\n2026-01-03,B,2.500\n2026-01-04,C,0.285\n2026-01-05,D,1.250 DR\n",
       "standard", {28},
       {"row 2: invalid amount \"-1.200\": a point before three digits may group thousands or mark decimals; write the "
        "amount with its cents",
        "row 3: invalid amount \"2.500\": a point before three digits may group thousands or mark decimals; write the "
        "amount with its cents",
        "row 5: invalid amount \"1.250 DR\": a point before three digits may group thousands or mark decimals; write the "
        "amount with its cents"}},
      {"a cell guarded for spreadsheets", "Date,Payee,Amount\n2026-01-02,Shop,=\"-4.25\"\n", "standard", {-425}},
      {"a balance marked overdrawn", "Date,Payee,Amount,Balance\n2026-03-02,Rent,-300.00,254.25 OD\n", "standard",
       {-30000}, {}, {-25425}},
      {"balances marked in credit alone", "Date,Payee,Amount,Balance\n2026-03-02,Pay,5.00 CR,20.00 CR\n"
       "2026-03-03,Shop,25.00,5.00\n", "standard", {500, -2500}, {}, {2000, -500}},
  };
  for (const auto& c : cases) {
    readWork work;
    ColumnMapping m = standardMapping();
    m.Debit = "Debit";
    m.Credit = "Credit";
    if (c.csv.starts_with("Date,Payee,Amount,Side")) m.Side = "Side";
    if (c.csv.starts_with("Date,Payee,Amount,Balance")) m.Balance = "Balance";
    const auto got = parseCSVDetailed(work, c.csv, m, "2006-01-02", c.convention, false);
    std::vector<int64_t> cents;
    std::vector<std::optional<int64_t>> balances;
    for (const auto& r : got.rows) cents.push_back(r.AmountCents), balances.push_back(r.BalanceCents);
    std::vector<std::string> notes;
    for (const auto& k : got.skipped) notes.push_back(k.Message);
    EXPECT_EQ(cents, c.cents) << c.name;
    EXPECT_EQ(notes, c.notes) << c.name;
    if (!c.balances.empty()) EXPECT_EQ(balances, c.balances) << c.name;
  }
}

// A card's balance of what it owes is told beside a 0.00 line (a step of
// no money agrees with either reading) and from a single step.
TEST(RunningBalanceTest, ABalanceOwedIsToldBesideANoMoneyLineAndFromTwoRows) {
  ColumnMapping m = standardMapping();
  m.Balance = "Balance";
  for (const std::string csv : {"Date,Payee,Amount,Balance\n2026-07-01,Grocer,-45.10,245.10\n"
                                "2026-07-02,Fee waived,0.00,245.10\n2026-07-03,Fuel,-20.00,265.10\n",
                                "Date,Payee,Amount,Balance\n2026-08-01,Grocer,-45.10,245.10\n"
                                "2026-08-02,Fuel,-20.00,265.10\n"}) {
    readWork work;
    const auto s = sectionsFromCSV(parseCSVDetailed(work, csv, m, "2006-01-02", "standard", false).rows, "")[0];
    EXPECT_TRUE(s.BalanceOwed) << csv;
    EXPECT_THAT(s.RowErrors, ::testing::IsEmpty()) << csv;
    EXPECT_EQ(s.OpeningBalanceCents, -20000) << csv;
    EXPECT_EQ(s.ClosingBalanceCents, -26510) << csv;
  }
}

// Whether rows carry an opening to a closing, as every reader judges it:
// without an opening there is nothing to judge, which is no adding up; sums
// past 64 bits are judged as they are.
TEST(RunningBalanceTest, RowsAddUpOrNotOrHaveNoOpening) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const struct {
    std::optional<int64_t> opening;
    std::vector<int64_t> amounts;
    int64_t closing;
    stepFit fit;
  } cases[] = {
      {100000, {-1000, 500}, 99500, stepFit::kMadeUp},
      {100000, {-1000, 500}, 99600, stepFit::kOff},
      {std::nullopt, {-1000, 500}, 99500, stepFit::kNoOpening},
      {100000, {}, 100000, stepFit::kMadeUp},
      {kMax, {kMax, -kMax}, kMax, stepFit::kMadeUp},
      {kMax, {kMax, kMax}, kMax - 2, stepFit::kOff},  // 64 bits would wrap to it
  };
  for (const auto& c : cases) EXPECT_EQ(addsUp(c.opening, c.amounts, c.closing), c.fit) << c.closing;
}

// A running balance column gives the statement's figures: it closes at its
// latest row's balance and opens before its earliest row, whichever way the
// file runs, for each account of the file.
TEST(CSVRowsTest, ABalanceColumnGivesTheStatementsFigures) {
  ColumnMapping m = standardMapping();
  m.Balance = "Running Balance";
  m.AccountRefColumn = "Acct";
  const std::string oldestFirst =
      "Date,Payee,Amount,Running Balance,Acct\n"
      "2024-01-05,Shop,-100.00,1000.00,A\n2024-01-20,Pay,1000.00,2000.00,A\n2024-01-20,Fee,-5.00,1995.00,A\n"
      "2024-01-07,Card,-10.00,90.00 DR,B\n";
  const std::string newestFirst =
      "Date,Payee,Amount,Running Balance,Acct\n"
      "2024-01-20,Fee,-5.00,1995.00,A\n2024-01-20,Pay,1000.00,2000.00,A\n2024-01-05,Shop,-100.00,1000.00,A\n"
      "2024-01-07,Card,-10.00,90.00 DR,B\n";
  for (const auto& csv : {oldestFirst, newestFirst}) {
    readWork work;
    auto sections = sectionsFromCSV(parseCSVDetailed(work, csv, m, "2006-01-02", "standard", false).rows, "");
    ASSERT_EQ(sections.size(), 2u);
    const auto& a = sections[0];
    EXPECT_TRUE(a.HasBalances);
    EXPECT_EQ(a.ClosingBalanceCents, 199500);
    EXPECT_TRUE(a.HasOpeningBalance);
    EXPECT_EQ(a.OpeningBalanceCents, 110000);
    EXPECT_EQ(a.PeriodStart, day(2024, 1, 5));
    EXPECT_EQ(a.PeriodEnd, day(2024, 1, 20));
    EXPECT_EQ(sections[1].ClosingBalanceCents, -9000);
    EXPECT_EQ(sections[1].OpeningBalanceCents, -8000);
  }
  // Without the balance on the latest row (a line still pending) it closes
  // at the last balance of a day before that row's, none when there is
  // none; a balance that cannot be read is a row that could not be read.
  for (const auto& [csv, closes] : std::vector<std::pair<std::string, std::optional<platform::Timestamp>>>{
           {"Date,Payee,Amount,Running Balance\n2024-01-05,Shop,-1,10\n2024-01-06,Shop,-1,\n2024-01-07,Shop,-1,ten\n",
            day(2024, 1, 5)},
           {"Date,Payee,Amount,Running Balance\n2024-01-05,Shop,-1,10\n2024-01-05,Shop,-1,\n2024-01-07,Shop,-1,ten\n",
            std::nullopt}}) {
    readWork work;
    auto got = parseCSVDetailed(work, csv, m, "2006-01-02", "standard", false);
    ASSERT_EQ(got.skipped.size(), 1u);
    EXPECT_EQ(got.skipped[0].Message, "row 4: invalid balance");
    const auto s = sectionsFromCSV(std::move(got.rows), "")[0];
    EXPECT_EQ(s.HasBalances, closes.has_value());
    if (closes) {
      EXPECT_EQ(s.ClosingBalanceCents, 1000);
      EXPECT_EQ(s.PeriodEnd, closes);
    }
  }
}

TEST(CSVRowsTest, DatesUnderTheLenientLayouts) {
  struct Case {
    std::string layout;
    std::string text;
    std::optional<platform::Timestamp> want;
  } cases[] = {
      {"01/02/2006", "3/7/2024", day(2024, 3, 7)},      {"02/01/2006", "3/7/2024", day(2024, 7, 3)},
      {"01/02/2006", "03/07/2024", day(2024, 3, 7)},    {"2006-01-02", "3/7/2024", std::nullopt},
      {"2006-01-02", "  2024-03-07 ", day(2024, 3, 7)},
  };
  for (const auto& c : cases) {
    std::string err;
    auto got = parseDateField({c.text}, 0, c.layout, err);
    EXPECT_EQ(got, c.want) << c.layout << " " << c.text;
    if (!c.want) {
      EXPECT_EQ(err, "invalid date for format \"YYYY-MM-DD\"");  // the one failing case's layout, as the pages name it
    }
  }
  std::string err;
  EXPECT_EQ(parseDateField({"2024-01-01"}, 3, "2006-01-02", err), std::nullopt);
  EXPECT_EQ(err, "missing date");
}

// The words name a layout as the date format pickers do.
TEST(CSVRowsTest, LayoutsAreNamedAsThePagesNameThem) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"01/02/2006", "MM/DD/YYYY"},   {"1/2/2006", "M/D/YYYY"},
      {"01/02/06", "MM/DD/YY"},       {"2006-01-02", "YYYY-MM-DD"},
      {"02/01/2006", "DD/MM/YYYY"},   {"January 2, 2006", "Month D, YYYY"},
      {"Jan 2, 2006", "Mon D, YYYY"}, {"2 Jan 2006", "D Mon YYYY"},
      {"02.01.2006", "DD.MM.YYYY"},   {"2006-01-02 15:04", "YYYY-MM-DD hh:mm"},
      {"2006-01-02T15:04:05", "YYYY-MM-DDThh:mm:ss"},
  };
  for (const auto& [layout, name] : cases) EXPECT_EQ(dateLayoutName(layout), name) << layout;
}

TEST(CSVPreviewTest, HeadersAndUpToFiveSampleRows) {
  readWork work;
  auto sample = sniffCSV(work, " A , B\n1,2,3\n,,\n4\n5\n6\n7\n8\n");
  EXPECT_THAT(sample.headers, ElementsAre("A", "B"));
  ASSERT_TRUE(sample.rows);
  ASSERT_EQ(sample.rows->size(), 5u);
  EXPECT_THAT((*sample.rows)[0], ElementsAre("1", "2", "3"));
  EXPECT_THAT((*sample.rows)[4], ElementsAre("7"));
  EXPECT_EQ(sniffCSV(work, "A,B\n").rows, std::nullopt);
  EXPECT_THAT(thrown([&] { sniffCSV(work, ""); }), HasSubstr("read header row: "));
}

// A file without a header: the preview says its first line reads as a row,
// and the rows read it as one, whether the mapping names the columns by the
// first line's fields or by their place; a mapping that names columns the
// first line does not hold says why.
TEST(CSVPreviewTest, AFirstLineThatReadsAsARowIsOne) {
  readWork work;
  const std::string csv = "03/07/2025,-45.10,COFFEE,954.90\n04/07/2025,45.10 DR,BUS,909.80\n";
  EXPECT_TRUE(sniffCSV(work, csv).firstLineIsData);
  for (const auto& names : {"Date,Amount,Payee,Balance", "Posted,Description,Debit,Credit,Balance",
                            "Statement 01/07/2025,1.00"}) {
    EXPECT_FALSE(sniffCSV(work, std::string(names) + "\n" + csv).firstLineIsData) << names;
  }
  ColumnMapping byValues;
  byValues.Date = "03/07/2025";
  byValues.Amount = "-45.10";
  byValues.Payee = "COFFEE";
  ColumnMapping byPlace;
  byPlace.Date = "Column 1";
  byPlace.Amount = "Column 2";
  byPlace.Payee = "Column 3";
  byPlace.FirstLineIsData = true;
  for (const auto& m : {byValues, byPlace}) {
    const auto got = parseCSVDetailed(work, csv, m, "02/01/2006", "standard", false);
    ASSERT_EQ(got.rows.size(), 2u);
    EXPECT_EQ(got.rows[0].Payee, "COFFEE");
    EXPECT_EQ(got.rows[0].AmountCents, -4510);
    EXPECT_EQ(got.rows[0].Line, 1);
    EXPECT_EQ(got.rows[1].AmountCents, -4510);
    EXPECT_THAT(got.skipped, ::testing::IsEmpty());
  }
  byPlace.Payee = "Column 9";  // past the row's end: no description
  EXPECT_EQ(parseCSVDetailed(work, csv, byPlace, "02/01/2006", "standard", false).rows[0].Payee, "");
  EXPECT_THAT(thrown([&] { parseCSVDetailed(work, csv, standardMapping(), "02/01/2006", "standard", false); }),
              HasSubstr("date column \"Date\" not found in CSV headers; the file's first line reads as a "
                        "transaction, not as column names: say that the first line is data"));
}

// A Dr or Cr mark, in the amount or in a side column of its own, keeps its
// side whatever the sign setting; the setting turns the unmarked amounts.
TEST(CSVRowsTest, AMarkKeepsItsSideWhateverTheSignSetting) {
  ColumnMapping m = standardMapping();
  m.Side = "Dr/Cr";
  m.Balance = "Balance";
  const std::string csv =
      "Date,Payee,Amount,Dr/Cr,Balance\n2025-07-01,Shop,45.10,,714.00 Dr\n2025-07-02,Pay,500.00 Cr,,\n"
      "2025-07-03,Rent,1245.50,DR,\n2025-07-04,Salary,25000,cr,\n2025-07-05,Fee,-3.00,D,\n"
      "2025-07-06,Odd,-3.00,Cr,\n2025-07-07,Odd,3.00 CR,Dr,\n2025-07-08,Odd,3.00,Maybe,\n";
  for (const bool invert : {false, true}) {
    readWork work;
    const auto got = parseCSVDetailed(work, csv, m, "2006-01-02", "standard", invert);
    std::vector<int64_t> cents;
    for (const auto& r : got.rows) cents.push_back(r.AmountCents);
    EXPECT_THAT(cents, ElementsAre(invert ? -4510 : 4510, 50000, -124550, 2500000, -300)) << invert;
    EXPECT_EQ(got.rows[0].BalanceCents, -71400) << invert;
    std::vector<std::string> notes;
    for (const auto& k : got.skipped) notes.push_back(k.Message);
    EXPECT_THAT(notes, ElementsAre("row 7: invalid amount beside the side \"Cr\"",
                                   "row 8: invalid amount beside the side \"Dr\"",
                                   "row 9: invalid side \"Maybe\": Dr or Cr"));
  }
  readWork work;
  m.Side = "Type";
  EXPECT_EQ(thrown([&] { parseCSVDetailed(work, csv, m, "2006-01-02", "standard", false); }),
            "side column \"Type\" not found in CSV headers");

  // The balance's own mark, in a column headed as the amount's, keeps its
  // side the same way; an empty one leaves the balance to the setting.
  m.Side = "Dr / Cr";
  const std::string both =
      "Date,Payee,Amount,Dr / Cr,Balance,Dr / Cr\n2025-07-01,Shop,5.00,DR,20.00,DR\n2025-07-02,Pay,10.00,CR,10.00,\n"
      "2025-07-03,Odd,1.00,DR,9.00,Maybe\n2025-07-04,Odd,1.00,DR,-8.00,CR\n";
  for (const bool invert : {false, true}) {
    const auto got = parseCSVDetailed(work, both, m, "2006-01-02", "standard", invert);
    ASSERT_EQ(got.rows.size(), 2u) << invert;
    EXPECT_EQ(got.rows[0].BalanceCents, -2000) << invert;
    EXPECT_EQ(got.rows[1].BalanceCents, invert ? -1000 : 1000) << invert;
    std::vector<std::string> notes;
    for (const auto& k : got.skipped) notes.push_back(k.Message);
    EXPECT_THAT(notes, ElementsAre("row 4: invalid balance side \"Maybe\": Dr or Cr",
                                   "row 5: invalid balance beside the side \"CR\""));
  }
  // So does the opening a balance line prints.
  const auto opened = parseCSVDetailed(
      work, "Date,Payee,Amount,Dr / Cr,Balance,Dr / Cr\n2025-06-30,Opening balance,,,25.00,DR\n2025-07-01,Shop,5.00,DR,30.00,DR\n",
      m, "2006-01-02", "standard", false);
  ASSERT_EQ(opened.openings.size(), 1u);
  EXPECT_EQ(opened.openings[0].BalanceCents, -2500);
  EXPECT_TRUE(opened.openings[0].Marked);
}

// Bank exports as households download them: title lines and blank lines
// above the table, a trailer of totals below it. The header is found for the
// preview and the rows alike, and messages name the file's own line numbers.
TEST(CSVTableTest, TheTableBelowTitleLinesOfBankExports) {
  ColumnMapping debitCredit;
  debitCredit.Date = "Date";
  debitCredit.Payee = "Description";
  debitCredit.Debit = "Debit";
  debitCredit.Credit = "Credit";
  ColumnMapping plain = standardMapping();
  plain.Payee = "Description";
  struct Case {
    std::string name;
    std::string csv;
    ColumnMapping mapping;
    std::string convention;
    std::vector<std::string> headers;
    std::vector<int64_t> amounts;
    std::vector<std::string> errors;
  } cases[] = {
      {"title lines, a blank line and a trailer of totals",
       "Harbor Community Bank - Transaction Export\n"
       "Account: Everyday Checking ...0042\n"
       "\"Period: 11/01/2026 - 11/30/2026\"\n"
       "Exported 12/01/2026\n"
       "\n"
       "Date,Description,Debit,Credit,Balance\r\n"
       "11/02/2026,Coffee,4.50,,4807.83\r\n"
       "11/03/2026,Payroll,,900.00,5707.83\r\n"
       "11/31/2026,No such day,1.00,,5706.83\r\n"
       "Totals,,5.50,900.00,\r\n",
       debitCredit,
       "debit_credit",
       {"Date", "Description", "Debit", "Credit", "Balance"},
       {-450, 90000},
       {"row 9: invalid date for format \"MM/DD/YYYY\""}},
      {"title lines padded with commas and a record of commas",
       "Statement for 0042,,\n"
       ",,\n"
       "Date,Description,Amount\n"
       "11/02/2026,Coffee,-4.50\n"
       "11/03/2026,Payroll,900.00\n"
       "11/04/2026,Fee,n/a\n",
       plain,
       "standard",
       {"Date", "Description", "Amount"},
       {-450, 90000},
       {"row 6: invalid amount"}},
      {"two-field title lines and a one-line trailer",
       "Account,0042-771903\n"
       "Period,November 2026\n"
       "Date,Description,Amount,Balance\n"
       "11/02/2026,Coffee,-4.50,4807.83\n"
       "End of statement\n",
       plain,
       "standard",
       {"Date", "Description", "Amount", "Balance"},
       {-450},
       {}},
      // A title as wide as the table is the preview's first line; the
      // mapping's names say which line is the header.
      {"a title line as wide as the table",
       "Harbor Community Bank,Everyday Checking,November 2026\n"
       "Date,Description,Amount\n"
       "11/02/2026,Coffee,-4.50\n"
       "11/03/2026,Payroll,900.00\n",
       plain,
       "standard",
       {"Harbor Community Bank", "Everyday Checking", "November 2026"},
       {-450, 90000},
       {}},
      {"title lines above a table with no rows yet", "Harbor Community Bank\nDate,Description,Amount\n", plain,
       "standard", {"Date", "Description", "Amount"}, {}, {}},
      // Rows wider than their header are not a table below title lines: the
      // first of them holds an amount, so the first record stays the header.
      {"a plain export whose rows carry an unnamed column",
       "Date,Description,Amount\n"
       "11/02/2026,Coffee,-4.50,ref1\n"
       "11/03/2026,Payroll,900.00,ref2\n",
       plain,
       "standard",
       {"Date", "Description", "Amount"},
       {-450, 90000},
       {}},
      // Nor when the first of them leaves its amount empty: it holds a day.
      {"a plain export whose first row has no amount and an unnamed column",
       "Date,Description,Amount\n"
       "11/02/2026,Coffee,,card\n"
       "11/03/2026,Payroll,900.00,card\n"
       "11/31/2026,No such day,,card\n",
       plain,
       "standard",
       {"Date", "Description", "Amount"},
       {0, 90000},
       {"row 4: invalid date for format \"MM/DD/YYYY\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    readWork work;
    const csvSample sample = sniffCSV(work, c.csv);
    EXPECT_EQ(sample.headers, c.headers);
    const csvParsed got = parseCSV(work, c.csv, c.mapping, "01/02/2006", c.convention, false);
    std::vector<int64_t> amounts;
    for (const auto& r : got.rows) amounts.push_back(r.AmountCents);
    EXPECT_EQ(amounts, c.amounts);
    EXPECT_EQ(got.errors, c.errors);
  }

  // A first line that holds the mapping's columns is the header, whatever
  // the rows below it look like.
  readWork work;
  const std::string wide = "Date,Payee,Amount\nNov 2 2026,Coffee,,card\nNov 3 2026,Tea,-1.50,card\n";
  const csvParsed got = parseCSV(work, wide, standardMapping(), "Jan 2 2006", "standard", false);
  ASSERT_EQ(got.rows.size(), 2u);
  EXPECT_EQ(got.rows[1].Payee, "Tea");
  EXPECT_EQ(got.rows[1].AmountCents, -150);
  EXPECT_TRUE(got.errors.empty());
}

// Lines a bank prints among its rows that are part of a row or of none: a
// description wrapped onto lines of its own, a count of the rows, a day
// booked "as of" an earlier one.
TEST(CSVRowsTest, LinesThatGoOnCountOrCarryTwoDays) {
  ColumnMapping m = standardMapping();
  m.Date = "Date";
  m.Payee = "Description";
  const std::string csv =
      "Date,Description,Amount,Memo\n"
      "01/02/2026,DEBIT PURCHASE,-5.00,card\n"
      ",GRAB*RIDE 1234,,\n"
      ",SINGAPORE,,ref 77\n"
      "01/20/2026 as of 01/17/2026,DIVIDEND,4.12,\n"
      "01/21/2026 as of soon,LATE,-1.00,\n"
      ",after a row not read,,\n"
      "01/22/2026,FEE,-2.00,\n"
      ",Number of transactions,3,\n"
      ",Total,-2.88,\n";
  readWork work;
  const csvDetailed got = parseCSVDetailed(work, csv, m, "01/02/2006", "standard", false);
  ASSERT_EQ(got.rows.size(), 3u);
  EXPECT_EQ(got.rows[0].Payee, "DEBIT PURCHASE GRAB*RIDE 1234 SINGAPORE");
  EXPECT_EQ(got.rows[0].Memo, "card ref 77");
  EXPECT_EQ(got.rows[0].AmountCents, -500);
  EXPECT_EQ(got.rows[1].Date, day(2026, 1, 20));
  EXPECT_EQ(got.rows[1].AmountCents, 412);
  EXPECT_EQ(got.rows[2].Payee, "FEE");
  std::vector<std::string> notes;
  for (const auto& s : got.skipped) notes.push_back(s.Message + (s.NoTransaction ? " (noted)" : ""));
  EXPECT_THAT(notes, ElementsAre("row 6: invalid date for format \"MM/DD/YYYY\"",
                                 "row 7: \"after a row not read\" holds no date and no amount, not a transaction: "
                                 "left out (noted)",
                                 "row 9: \"Number of transactions\" is a count, not a transaction: left out (noted)",
                                 "row 10: \"Total\" is a total, not a transaction: left out (noted)"));
}

TEST(MoneyTextTest, CentsOfEveryWrittenForm) {
  struct Case {
    std::string text;
    std::optional<int64_t> cents;
  } cases[] = {
      {"$1,234.56", 123456},
      {"(12.34)", -1234},
      {"12.34-", -1234},
      {"-$5", -500},
      {"$-5", -500},
      {"- 5", -500},
      {"(-5)", -500},
      {"5-", -500},
      {"-5-", std::nullopt},
      {"((5))", std::nullopt},
      {"\u20ac5", std::nullopt},
      {"1e3", 100000},
      {"", 0},
      {"   ", 0},
      {"12,34", std::nullopt},
      {"12,5", std::nullopt},
      {"(12,50)", std::nullopt},
      {"12,50-", std::nullopt},
      {"1.234,56", std::nullopt},
      {"1,000", 100000},
      {"$1,000.00", 100000},
      {"1,23,456.78", 12345678},
      {"1,234,567", 123456700},
      {"1.005", 100},
      {"0.285", 28},
      {"0.005", 1},
      {"12.345", 1235},
      {"+7", 700},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"0x10", std::nullopt},
      {"1e400", std::nullopt},
      {"1e-400", 0},
      {"92233720368547758.07", std::nullopt},
      {"-92233720368547", -9223372036854700},
  };
  for (const auto& c : cases) EXPECT_EQ(parseAmountCents(c.text), c.cents) << c.text;
}

TEST(DateLayoutTest, ReadsTheReferenceNotation) {
  using platform::Date;
  struct Case {
    std::string layout;
    std::string text;
    std::optional<Date> want;
  } cases[] = {
      {"2006-01-02", "2025-03-07", Date::FromYMD(2025, 3, 7)},
      {"2006-01-02", "2025-3-7", std::nullopt},
      {"1/2/2006", "3/7/2025", Date::FromYMD(2025, 3, 7)},
      {"1/2/2006", "03/07/2025", Date::FromYMD(2025, 3, 7)},
      {"01/02/06", "12/31/68", Date::FromYMD(2068, 12, 31)},
      {"01/02/06", "01/01/69", Date::FromYMD(1969, 1, 1)},
      {"Jan 2, 2006", "mar 7, 2025", Date::FromYMD(2025, 3, 7)},
      {"Jan 2, 2006", "March 7, 2025", std::nullopt},
      {"January 2, 2006", "MARCH 7, 2025", Date::FromYMD(2025, 3, 7)},
      {"2 Jan 2006", "7   Mar 2025", Date::FromYMD(2025, 3, 7)},
      {"2 Jan 2006", "7Mar 2025", std::nullopt},
      {"01/02/2006", "02/30/2025", std::nullopt},
      {"01/02/2006", "13/01/2025", std::nullopt},
      {"January 2", "February 29", Date::FromYMD(0, 2, 29)},
      {"01-02", "12-25", Date::FromYMD(0, 12, 25)},
      {"2006-01-02", "2025-03-07 10:00", std::nullopt},
      {"2006-01-02 15:04", "2025-03-07 10:00", Date::FromYMD(2025, 3, 7)},
      {"2006-01-02T15:04:05", "2026-02-03T14:22:00", Date::FromYMD(2026, 2, 3)},
      {"2006-01-02 15:04:05", "2026-02-13 09:05:11", Date::FromYMD(2026, 2, 13)},
      {"2006-01-02 15:04:05", "2026-02-13 24:05:11", std::nullopt},
      {"2006-01-02 15:04:05", "2026-02-13 09:60:11", std::nullopt},
      {"2006-01-02 15:04:05", "2026-02-13", std::nullopt},
      {"Mon Jan 2 2006", "Fri Mar 7 2025", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(readDate(c.layout, c.text), c.want) << c.layout << " / " << c.text;
}

// ---- OFX ----

const char* kSGML = R"(OFXHEADER:100
DATA:OFXSGML
VERSION:102

<OFX>
<SIGNONMSGSRSV1><SONRS><STATUS><CODE>0</STATUS><FI><ORG>Example Bank<FID>1234</FI></SONRS></SIGNONMSGSRSV1>
<CREDITCARDMSGSRSV1><CCSTMTTRNRS><CCSTMTRS><CURDEF>USD
<CCACCTFROM><ACCTID>4111-XXXX-9876</CCACCTFROM>
<BANKTRANLIST>
<STMTTRN><TRNTYPE>DEBIT<DTPOSTED>20240305120000.000[-5:EST]<TRNAMT>-42.00<FITID>C1<NAME>Card shop</STMTTRN>
</BANKTRANLIST>
<LEDGERBAL><BALAMT>-42.00<DTASOF>20240331</LEDGERBAL>
</CCSTMTRS></CCSTMTTRNRS></CREDITCARDMSGSRSV1>
<BANKMSGSRSV1><STMTTRNRS><STMTRS><CURDEF>USD
<BANKACCTFROM><BANKID>111000025<ACCTID>000123456789<ACCTTYPE>moneymrkt</BANKACCTFROM>
<BANKTRANLIST><DTSTART>20240301<DTEND>20240331
<STMTTRN><TRNTYPE>DEBIT<DTPOSTED>20240302<TRNAMT>-12.5<FITID>B1<NAME>Joe &amp; Sons<MEMO>lunch</STMTTRN>
<STMTTRN><TRNTYPE>CREDIT<DTPOSTED>202403031530<TRNAMT>+ 100.00<FITID>B2<NAME></NAME><PAYEE><NAME>Employer</PAYEE></STMTTRN>
<STMTTRN><TRNAMT>12,50<DTPOSTED>20240304<FITID>B3<NAME>Comma</STMTTRN>
<STMTTRN><TRNAMT>1<DTPOSTED>20240304 [0:GMT]<FITID>B4<NAME>Spaced zone</STMTTRN>
<STMTTRN><TRNAMT>1.005<DTPOSTED>20240305<MEMO><FITID>B5<NAME>Swallowed</STMTTRN>
</BANKTRANLIST>
<LEDGERBAL><BALAMT>1000.00</LEDGERBAL>
</STMTRS></STMTTRNRS></BANKMSGSRSV1>
</OFX>
)";

TEST(OFXStatementsTest, ReadsTheSGMLForm) {
  readWork work;
  auto st = parseOFXStatements(work, kSGML);
  ASSERT_EQ(st.size(), 2u);
  // Bank statements come first, whatever the file's order.
  const auto& bank = st[0];
  EXPECT_EQ(bank.ExternalRef, "bank:111000025:000123456789");
  EXPECT_EQ(bank.AccountType, "savings");
  EXPECT_EQ(bank.Institution, "Example Bank");
  EXPECT_EQ(bank.InstitutionID, "1234");
  EXPECT_EQ(bank.Last4, "6789");
  EXPECT_TRUE(bank.HasLedgerBalance);
  EXPECT_EQ(bank.LedgerBalanceCents, 100000);
  ASSERT_EQ(bank.Rows.size(), 3u);
  EXPECT_EQ(bank.Rows[0].Payee, "Joe & Sons");
  EXPECT_EQ(bank.Rows[0].AmountCents, -1250);
  EXPECT_EQ(bank.Rows[0].Memo, "lunch");
  EXPECT_EQ(bank.Rows[1].Payee, "Employer");
  EXPECT_EQ(bank.Rows[1].AmountCents, 10000);
  EXPECT_EQ(bank.Rows[1].Date, day(2024, 3, 3) + std::chrono::minutes(15 * 60 + 30));
  EXPECT_EQ(bank.Rows[1].Memo, std::nullopt);
  // An empty MEMO left open ends where the FITID after it begins.
  EXPECT_EQ(bank.Rows[2].FITID, "B5");
  EXPECT_EQ(bank.Rows[2].Payee, "Swallowed");
  EXPECT_EQ(bank.Rows[2].Memo, std::nullopt);
  EXPECT_EQ(bank.Rows[2].AmountCents, 101);
  // Rows whose amount or date cannot be read are named, not dropped silently.
  EXPECT_THAT(bank.RowErrors,
              ElementsAre("transaction 3: invalid OFX amount", "transaction 4: unrecognized OFX date of 9 characters"));

  const auto& card = st[1];
  EXPECT_EQ(card.ExternalRef, "cc:4111-XXXX-9876");
  EXPECT_EQ(card.AccountType, "credit_card");
  EXPECT_EQ(card.Last4, "9876");
  ASSERT_EQ(card.Rows.size(), 1u);
  EXPECT_EQ(card.Rows[0].Date, day(2024, 3, 5) + std::chrono::hours(12));
}

// An element the SGML form leaves open and empty ends where the next tag
// begins: what follows it is read as itself, in every place one was found
// empty. The statement closes on the day its balance is given for.
TEST(OFXStatementsTest, AnEmptyElementLeftOpenEndsAtTheNextTag) {
  auto file = [](const std::string& from, const std::string& list, const std::string& trn) {
    return "OFXHEADER:100\n<OFX><BANKMSGSRSV1><STMTTRNRS><STMTRS><BANKACCTFROM>" + from +
           "</BANKACCTFROM><BANKTRANLIST>" + list + "<STMTTRN>" + trn +
           "</STMTTRN><STMTTRN><TRNAMT>-2.00<DTPOSTED>20240306<FITID>T2<NAME>Second</STMTTRN></BANKTRANLIST>"
           "<LEDGERBAL><BALAMT>10.00<DTASOF>20240330</LEDGERBAL></STMTRS></STMTTRNRS></BANKMSGSRSV1></OFX>";
  };
  const std::string from = "<BANKID>021000021<ACCTID>9401<ACCTTYPE>SAVINGS", list = "<DTSTART>20240301<DTEND>20240331",
                    lead = "<TRNTYPE>DEBIT<DTPOSTED>20240305<TRNAMT>-1.00";
  struct Case {
    std::string name, from, list, trn;
    std::string fitid;
    std::optional<std::string> memo;
  } cases[] = {
      {"empty BRANCHID", "<BANKID>021000021<BRANCHID><ACCTID>9401<ACCTTYPE>SAVINGS", list,
       lead + "<FITID>T1<NAME>First<MEMO>note", "T1", "note"},
      {"empty DTSTART", from, "<DTSTART><DTEND>20240331", lead + "<FITID>T1<NAME>First<MEMO>note", "T1", "note"},
      {"empty MEMO", from, list, lead + "<MEMO><FITID>T1<NAME>First", "T1", std::nullopt},
      {"empty FITID", from, list, lead + "<FITID><NAME>First<MEMO>note", "", "note"},
      {"empty SIC before NAME", from, list, lead + "<FITID>T1<SIC><NAME>First<MEMO>note", "T1", "note"},
  };
  for (const auto& c : cases) {
    readWork work;
    const auto st = parseOFXStatements(work, file(c.from, c.list, c.trn));
    ASSERT_EQ(st.size(), 1u) << c.name;
    EXPECT_EQ(st[0].ExternalRef, "bank:021000021:9401") << c.name;
    EXPECT_EQ(st[0].AccountType, "savings") << c.name;
    EXPECT_EQ(st[0].ListEnd, day(2024, 3, 31)) << c.name;
    EXPECT_EQ(st[0].LedgerDate, day(2024, 3, 30)) << c.name;
    EXPECT_EQ(st[0].LedgerBalanceCents, 1000) << c.name;
    EXPECT_THAT(st[0].RowErrors, ElementsAre()) << c.name;
    ASSERT_EQ(st[0].Rows.size(), 2u) << c.name;
    EXPECT_EQ(st[0].Rows[0].Payee, "First") << c.name;
    EXPECT_EQ(st[0].Rows[0].AmountCents, -100) << c.name;
    EXPECT_EQ(st[0].Rows[0].FITID, c.fitid) << c.name;
    EXPECT_EQ(st[0].Rows[0].Memo, c.memo) << c.name;
    EXPECT_EQ(st[0].Rows[1].Payee, "Second") << c.name;
  }
  // A statement whose account number is empty is refused by the element's
  // name: it could only go to an account of the same bank by a guess.
  for (const std::string acctFrom : {"<BANKID>021000021<ACCTID><ACCTTYPE>CHECKING", "<BANKID>021000021<BRANCHID><ACCTID>"}) {
    readWork work;
    EXPECT_THAT(thrown([&] { parseOFXStatements(work, file(acctFrom, list, lead + "<FITID>T1<NAME>First")); }),
                HasSubstr("a statement gives no account number: its <ACCTID> in <BANKACCTFROM> is empty"))
        << acctFrom;
  }
  readWork work;
  const std::string card =
      "<OFX><CREDITCARDMSGSRSV1><CCSTMTTRNRS><CCSTMTRS><CCACCTFROM><ACCTID></CCACCTFROM></CCSTMTRS></CCSTMTTRNRS>"
      "</CREDITCARDMSGSRSV1></OFX>";
  EXPECT_THAT(thrown([&] { parseOFXStatements(work, card); }), HasSubstr("<ACCTID> in <CCACCTFROM> is empty"));
}

// Bank files of the shapes real exports take, each of ten lines: every line
// is read with its payee, and the ending balance with it, however the lines
// are closed or what empty elements stand among them; what cannot be read is
// named.
TEST(OFXStatementsTest, EveryLineOfTheShapesBanksExportIsRead) {
  // Line i (1 to 10) pays PAYEE<i> -<i>.00; `close(i)` writes its end tag,
  // `inside(i)` what stands before its NAME, `from` what stands in the
  // account before its number, `tail` what stands before the balance.
  auto file = [](const std::function<std::string(int)>& close, const std::function<std::string(int)>& inside,
                 const std::string& from, const std::string& listEnd, const std::string& tail) {
    std::string f = "OFXHEADER:100\nDATA:OFXSGML\n\n<OFX><SIGNONMSGSRSV1><SONRS><STATUS><CODE>0<SEVERITY>INFO</STATUS>"
                    "<FI><ORG>Bank<FID>1</FI></SONRS></SIGNONMSGSRSV1><BANKMSGSRSV1><STMTTRNRS><TRNUID>1"
                    "<STATUS><CODE>0<SEVERITY>INFO</STATUS><STMTRS><CURDEF>USD<BANKACCTFROM><BANKID>9" +
                    from + "<ACCTID>55</BANKACCTFROM>\n<BANKTRANLIST><DTSTART>20240301<DTEND>20240331\n";
    for (int i = 1; i <= 10; ++i) {
      f += "<STMTTRN><TRNTYPE>DEBIT<DTPOSTED>202403" + std::string(i < 10 ? "0" : "") + std::to_string(i) +
           "<TRNAMT>-" + std::to_string(i) + ".00<FITID>F" + std::to_string(i) + inside(i) + "<NAME>PAYEE" +
           std::to_string(i) + "<MEMO>m" + close(i) + "\n";
    }
    return f + listEnd + tail + "<LEDGERBAL><BALAMT>945.00<DTASOF>20240331</LEDGERBAL>" +
           "<AVAILBAL><BALAMT>900.00<DTASOF>20240331</AVAILBAL></STMTRS></STMTTRNRS></BANKMSGSRSV1></OFX>\n";
  };
  auto closed = [](int) { return std::string("</STMTTRN>"); };
  auto nothing = [](int) { return std::string(); };
  auto everyLine = [](std::string_view element) {
    return [e = std::string(element)](int) { return "<" + e + ">"; };
  };
  const std::string list = "</BANKTRANLIST>";
  struct Case {
    std::string name, file;
  } cases[] = {
      {"every line closed", file(closed, nothing, "", list, "")},
      {"the 4th line's end tag missing",
       file([](int i) { return i == 4 ? std::string() : std::string("</STMTTRN>"); }, nothing, "", list, "")},
      {"no line closed", file(nothing, nothing, "", list, "")},
      {"no line closed, nor the list", file(nothing, nothing, "", "", "")},
      {"empty CURRENCY", file(closed, everyLine("CURRENCY"), "", list, "")},
      {"empty ORIGCURRENCY", file(closed, everyLine("ORIGCURRENCY"), "", list, "")},
      {"empty CATEGORY", file(closed, everyLine("CATEGORY"), "", list, "")},
      {"empty INTU.XFERID", file(closed, everyLine("INTU.XFERID"), "", list, "")},
      {"empty CURRENCY where another is closed",
       file(closed, [](int i) { return std::string(i == 2 ? "<CURRENCY><CURRATE>1.0<CURSYM>USD</CURRENCY>" : "<CURRENCY>"); },
            "", list, "")},
      {"empty ORIGCURRENCY, lines not closed", file(nothing, everyLine("ORIGCURRENCY"), "", list, "")},
      {"empty X-ACCTNAME in the account", file(closed, nothing, "<X-ACCTNAME>", list, "")},
      {"empty X-ACCTNAME before the list", file(closed, nothing, "", list, "<X-ACCTNAME>")},
      {"empty BALTYPE in a balance list", file(closed, nothing, "", list, "<BALLIST><BAL><NAME>Fees<BALTYPE>")},
      {"empty BALTYPE in a closed balance list",
       file(closed, nothing, "", list, "<BALLIST><BAL><NAME>Fees<BALTYPE><VALUE>1</BAL></BALLIST>")},
      {"an empty PAYEE", file(closed, everyLine("PAYEE"), "", list, "")},
      {"an unknown element left open with text", file(closed, [](int) { return std::string("<X-TAG>note"); }, "", list, "")},
  };
  for (const auto& c : cases) {
    readWork work;
    std::vector<ofxAccountStatement> st;
    try {
      st = parseOFXStatements(work, c.file);
    } catch (const platform::Error& e) {
      ADD_FAILURE() << c.name << ": " << e.Message();
      continue;
    }
    ASSERT_EQ(st.size(), 1u) << c.name;
    EXPECT_EQ(st[0].ExternalRef, "bank:9:55") << c.name;
    EXPECT_THAT(st[0].RowErrors, ElementsAre()) << c.name;
    EXPECT_EQ(st[0].Rows.size(), 10u) << c.name;
    for (int i = 1; i <= 10 && i <= static_cast<int>(st[0].Rows.size()); ++i) {
      const auto& row = st[0].Rows[static_cast<size_t>(i - 1)];
      EXPECT_EQ(row.Payee, "PAYEE" + std::to_string(i)) << c.name;
      EXPECT_EQ(row.AmountCents, -100 * i) << c.name;
      EXPECT_EQ(row.FITID, "F" + std::to_string(i)) << c.name;
      EXPECT_EQ(row.Memo, "m") << c.name;
      EXPECT_EQ(row.Date, day(2024, 3, i)) << c.name;
    }
    EXPECT_TRUE(st[0].HasLedgerBalance) << c.name;
    EXPECT_EQ(st[0].LedgerBalanceCents, 94500) << c.name;
    EXPECT_EQ(st[0].LedgerDate, day(2024, 3, 31)) << c.name;
    EXPECT_EQ(st[0].ListEnd, day(2024, 3, 31)) << c.name;
  }

  // Lines whose list tag is missing are still the statement's.
  {
    std::string f = file(closed, nothing, "", list, "");
    f.erase(f.find("<BANKTRANLIST>"), std::string_view("<BANKTRANLIST>").size());
    readWork work;
    const auto st = parseOFXStatements(work, f);
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(st[0].Rows.size(), 10u);
    EXPECT_EQ(st[0].LedgerBalanceCents, 94500);
  }
  // A line whose opening tag is broken cannot be read: it is named, so the
  // statement is not taken as whole.
  {
    std::string f = file(closed, nothing, "", list, "");
    f.replace(f.find("<STMTTRN><TRNTYPE>DEBIT<DTPOSTED>20240304"), std::string_view("<STMTTRN>").size(), "<STMTRN>");
    readWork work;
    const auto st = parseOFXStatements(work, f);
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(st[0].Rows.size(), 9u);
    EXPECT_THAT(st[0].RowErrors,
                ElementsAre("an amount outside any <STMTTRN> could not be read as a transaction: \"-4.00\""));
  }
  // NUL bytes pad some exports and stand inside a name; a name may be
  // written with numeric character references.
  {
    std::string f = file(closed, nothing, "", list, "");
    f.replace(f.find("PAYEE3"), 6, std::string("PAY\0EE3", 7));
    f.replace(f.find("PAYEE5"), 6, "Caf&#233; &#xE9;&#X1F600; &#0; &#xD800; &#12a; &amp;#233;");
    f += std::string(64, '\0');
    f.insert(0, std::string(3, '\0'));
    readWork work;
    const auto st = parseOFXStatements(work, f);
    ASSERT_EQ(st.size(), 1u);
    ASSERT_EQ(st[0].Rows.size(), 10u);
    EXPECT_EQ(st[0].Rows[2].Payee, "PAYEE3");
    EXPECT_EQ(st[0].Rows[4].Payee, "Caf\u00e9 \u00e9\U0001F600 &#0; &#xD800; &#12a; &#233;");
    EXPECT_THAT(st[0].RowErrors, ElementsAre());
  }
}

TEST(OFXStatementsTest, TheXMLFormReadsLikeTheSGMLForm) {
  readWork work;
  const char* xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<?OFX OFXHEADER="200" VERSION="220"?>
<!-- a comment with <tags> inside -->
<ofx><signonmsgsrsv1><sonrs><fi><org>Example Bank</org></fi></sonrs></signonmsgsrsv1>
<BANKMSGSRSV1><STMTTRNRS><STMTRS>
<BANKACCTFROM id="x"><BANKID>9</BANKID><ACCTID>77</ACCTID><ACCTTYPE>CREDITLINE</ACCTTYPE></BANKACCTFROM>
<BANKTRANLIST><STMTTRN><DTPOSTED>20240302</DTPOSTED><TRNAMT>-12.50</TRNAMT><FITID>B1</FITID><NAME>&amp;lt;x&amp;gt;</NAME><MEMO/></STMTTRN></BANKTRANLIST>
</STMTRS></STMTTRNRS>
<STMTTRNRS><STMTRS><BANKTRANLIST/></STMTRS></STMTTRNRS>
</BANKMSGSRSV1></ofx>)";
  auto st = parseOFXStatements(work, xml);
  ASSERT_EQ(st.size(), 1u);  // the statement without BANKACCTFROM is skipped
  EXPECT_EQ(st[0].ExternalRef, "bank:9:77");
  EXPECT_EQ(st[0].AccountType, "loan");
  EXPECT_EQ(st[0].InstitutionID, "Example Bank");
  // Without a ledger balance the statement has no balances.
  EXPECT_FALSE(st[0].HasLedgerBalance);
  ASSERT_EQ(st[0].Rows.size(), 1u);
  EXPECT_EQ(st[0].Rows[0].Payee, "&lt;x&gt;");
  EXPECT_EQ(st[0].Rows[0].Memo, std::nullopt);
  EXPECT_EQ(st[0].Rows[0].Date, day(2024, 3, 2));
}

// A CDATA section is its element's text as written, "<", ">" and "&"
// included, in either form of the file.
TEST(OFXStatementsTest, CDATASectionsAreElementText) {
  const std::string row =
      "<STMTTRN><DTPOSTED>20240302<TRNAMT>-16.85<FITID>C1"
      "<NAME><![CDATA[EFTPOS WDL HANDYWAY ALDI STORE]]></NAME>"
      "<MEMO>Card <![CDATA[1234 <TOWN> &amp; CO]]> end</MEMO></STMTTRN>"
      "<STMTTRN><DTPOSTED>20240303<TRNAMT>-1.00<NAME><![CDATA[]]></NAME><MEMO><![CDATA[x]]></MEMO></STMTTRN>";
  for (const bool xml : {false, true}) {
    readWork work;
    std::string file = xml ? "<?xml version=\"1.0\"?>\n<OFX>" : "OFXHEADER:100\n\n<OFX>";
    file += "<BANKMSGSRSV1><STMTTRNRS><STMTRS><BANKACCTFROM><BANKID>1<ACCTID>2</BANKACCTFROM><BANKTRANLIST>" + row +
            "</BANKTRANLIST></STMTRS></STMTTRNRS></BANKMSGSRSV1></OFX>";
    const auto st = parseOFXStatements(work, file);
    ASSERT_EQ(st.size(), 1u);
    ASSERT_EQ(st[0].Rows.size(), 2u) << xml;
    EXPECT_EQ(st[0].Rows[0].Payee, "EFTPOS WDL HANDYWAY ALDI STORE");
    EXPECT_EQ(st[0].Rows[0].Memo, "Card 1234 <TOWN> &amp; CO end");
    EXPECT_EQ(st[0].Rows[0].AmountCents, -1685);
    EXPECT_EQ(st[0].Rows[1].Payee, "");
    EXPECT_EQ(st[0].Rows[1].Memo, "x");
  }
}

// CR LF and a lone CR end lines like LF, also inside the texts.
TEST(OFXStatementsTest, LineEndsOfEveryKindReadAlike) {
  const std::string file =
      "<OFX>\n<BANKMSGSRSV1><STMTTRNRS><STMTRS>\n<BANKACCTFROM><ACCTID>\n12\n</BANKACCTFROM>\n"
      "<BANKTRANLIST><STMTTRN><TRNAMT>1<DTPOSTED>20240301\n<NAME>Two\nlines<MEMO>\n\nx\n</STMTTRN>\n</OFX>\n";
  for (const std::string_view end : {"\n", "\r\n", "\r"}) {
    std::string ended;
    for (const char c : file) {
      if (c == '\n') {
        ended.append(end);
      } else {
        ended.push_back(c);
      }
    }
    readWork work;
    const auto st = parseOFXStatements(work, ended);
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(st[0].ExternalRef, "bank::12");
    ASSERT_EQ(st[0].Rows.size(), 1u);
    EXPECT_EQ(st[0].Rows[0].Payee, "Two\nlines");
    EXPECT_EQ(st[0].Rows[0].Memo, "x");
    EXPECT_EQ(st[0].Rows[0].Date, day(2024, 3, 1));
  }
}

TEST(OFXStatementsTest, DocumentFailures) {
  readWork work;
  EXPECT_EQ(thrown([&] { parseOFXStatements(work, "Date,Payee\n2024-01-01,x\n"); }),
            "parse ofx: no <OFX> root element found");
  EXPECT_EQ(
      thrown([&] { parseOFXStatements(work, "<OFX><BANKMSGSRSV1><STMTTRNRS><STMTRS></STMTRS></STMTTRNRS></OFX>"); }),
      "no accounts found in OFX file");
  // The bank's own words, and what the file holds that is not read.
  EXPECT_EQ(thrown([&] {
              parseOFXStatements(work, "<OFX><BANKMSGSRSV1><STMTTRNRS><TRNUID>1<STATUS><CODE>2003<SEVERITY>ERROR"
                                       "<MESSAGE>Account not found</STATUS></STMTTRNRS></BANKMSGSRSV1></OFX>");
            }),
            "no accounts found in OFX file: the bank answered with an error instead of a statement: \"Account not "
            "found\" (code 2003)");
  EXPECT_EQ(thrown([&] { parseOFXStatements(work, "<OFX><INVSTMTMSGSRSV1><INVSTMTTRNRS></INVSTMTTRNRS></INVSTMTMSGSRSV1></OFX>"); }),
            "no accounts found in OFX file: it holds investment statements, which are not read");
  // Deep nesting and an unfinished tag are no trouble.
  std::string deep = "<OFX>";
  for (int i = 0; i < 200000; ++i) deep += "<A>";
  EXPECT_EQ(thrown([&] { parseOFXStatements(work, deep + "<B"); }), "no accounts found in OFX file");
}

// Beside a statement that reads: a balance with its thousands grouped, and
// notes of what the file holds that is not read.
TEST(OFXStatementsTest, WhatIsNotReadIsNamed) {
  readWork work;
  const std::string bank =
      "<BANKMSGSRSV1><STMTTRNRS><STMTRS><BANKACCTFROM><BANKID>9<ACCTID>1</BANKACCTFROM><LEDGERBAL><BALAMT>{}"
      "<DTASOF>20240131</LEDGERBAL></STMTRS></STMTTRNRS><STMTTRNRS><STATUS><CODE>2000<SEVERITY>ERROR</STATUS>"
      "</STMTTRNRS></BANKMSGSRSV1>";
  auto withBalance = [&](const std::string& b) { return std::string(bank).replace(bank.find("{}"), 2, b); };
  const std::string invest = "<INVSTMTMSGSRSV1><INVSTMTTRNRS></INVSTMTTRNRS></INVSTMTMSGSRSV1>";
  auto got = parseOFXStatements(work, "<OFX>" + withBalance("3,454.90") + invest + "</OFX>");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].HasLedgerBalance);
  EXPECT_EQ(got[0].LedgerBalanceCents, 345490);
  EXPECT_THAT(got[0].Notes, ElementsAre("the bank answered a statement of the file with an error: code 2000",
                                        "the file's investment statements are not read"));
  for (const std::string balance : {"3,45.90", "12,50", "ten"}) {
    got = parseOFXStatements(work, "<OFX>" + withBalance(balance) + "</OFX>");
    EXPECT_FALSE(got[0].HasLedgerBalance) << balance;
    EXPECT_THAT(got[0].Notes, ::testing::Contains(HasSubstr("could not be read as an amount"))) << balance;
  }
}

TEST(OFXFieldsTest, AmountsDatesAndLastFour) {
  struct AmountCase {
    std::string text;
    std::optional<int64_t> cents;
  } amounts[] = {
      {"+12.50", 1250},
      {"-12.5", -1250},
      {"+ 12.50", 1250},
      {"- 12.50", std::nullopt},
      {"12,50", std::nullopt},
      {"1.005", 101},
      {"0.285", 29},
      {"-0.005", -1},
      {"1e2", 10000},
      {"", std::nullopt},
      {"5e-3", 1},
      {"1e-400", 0},
      {"1e400", std::nullopt},
      {"1e99999999999", std::nullopt},
      {"92233720368547758.07", 9223372036854775807},
      {"92233720368547758.08", std::nullopt},
      {"0000000000000000000000000000012.00", 1200},
  };
  std::string err;
  for (const auto& c : amounts) EXPECT_EQ(parseOFXAmountCents(c.text, err), c.cents) << c.text;
  EXPECT_FALSE(parseOFXAmountCents("  ", err));
  EXPECT_EQ(err, "empty OFX amount");

  struct DateCase {
    std::string text;
    std::optional<platform::Timestamp> when;
  } dates[] = {
      {"20240305", day(2024, 3, 5)},
      {"20240305143000.123[-5:EST]", day(2024, 3, 5) + std::chrono::minutes(14 * 60 + 30)},
      {"202403051430", day(2024, 3, 5) + std::chrono::minutes(14 * 60 + 30)},
      {"20240230", std::nullopt},
      {"2024030", std::nullopt},
      {"20240305250000", std::nullopt},
  };
  for (const auto& c : dates) EXPECT_EQ(parseOFXDate(c.text, err), c.when) << c.text;

  struct Last4Case {
    std::string id;
    std::string want;
  } ids[] = {{"XXXX1234", "1234"},
             {"****-1234", "1234"},
             {"12-AB", "12AB"},
             {"7", "7"},
             {"", ""},
             {"\xD0\x96\xD0\x96-\xD0\x96\xD0\x96\xD0\x96", "\xD0\x96\xD0\x96\xD0\x96\xD0\x96"}};
  for (const auto& c : ids) EXPECT_EQ(last4(c.id), c.want) << c.id;
}

// ---- external ids ----

TEST(ExternalIDTest, StableVectors) {
  const auto account = *platform::Uuid::Parse("0f8fad5b-d9cb-469f-a165-70867728950e");
  struct Case {
    platform::Timestamp date;
    int64_t cents;
    std::string payee;
    std::string want;
  } cases[] = {
      {day(2024, 3, 5), -1250, "  Coffee Shop \t", "7a3b5ce20fc19a249273ea64e014b0561d0bd13a81bee82ebf7a797ebf923352"},
      // The UTC day of a time of day.
      {day(2024, 3, 5) + std::chrono::hours(18), -1250, "COFFEE SHOP",
       "7a3b5ce20fc19a249273ea64e014b0561d0bd13a81bee82ebf7a797ebf923352"},
      // Unicode spaces trimmed (no-break, ideographic), letters lower-cased one by one.
      {day(2024, 3, 5), -1250, "\u00a0\u00c9COLE Caf\u00e9\u3000",
       "1308f522f9484ccb90a5ee65dc1ab279b7c04c05bf5983704b08515557e97625"},
      // Simple mappings: capital sharp s to sharp s, dotted capital I to i, sigma to sigma.
      {day(1999, 12, 31), 123456, "STRASSE \u03a3\u039f\u03a6\u0399\u0391 \u1e9e \u0130stanbul",
       "e29ac14fad81b391c94a1bb6eee9fa7910b90f13ab2a103f460d6779a00268aa"},
      {day(2024, 2, 29) + std::chrono::seconds(86399), 0, "",
       "0d23e4c87ad75d1fd05c22ae547e69e1a726e49acc7b22a70062a6d6bf5ec2a7"},
  };
  for (const auto& c : cases) EXPECT_EQ(computeExternalID(account, c.date, c.cents, c.payee), c.want) << c.payee;
  // Another account, another id.
  EXPECT_EQ(computeExternalID(*platform::Uuid::Parse("00000000-0000-4000-8000-000000000001"), day(2024, 3, 5), -1250,
                              "coffee shop"),
            "d667d0a3e025599168423ceb5423768828169fa3f78ab5fc3822d00a0e8495d6");
}

// ---- the seed files of the fuzz targets ----

std::string seed(const std::string& name) { return testing::SeedFile(name); }

TEST(SeedFilesTest, ACardExportLeavesItsPendingLinesOut) {
  readWork work;
  ColumnMapping m;
  m.Date = "Transaction Date";
  m.Payee = "Description";
  m.Debit = "Debit";
  m.Credit = "Credit";
  m.Status = "Status";
  m.ExcludeStatuses = "pending";
  m.AccountRefColumn = "Card";
  const std::string csv = seed("csv-seeds/card-pending-posted.csv");
  ASSERT_FALSE(csv.empty());
  auto got = parseCSV(work, csv, m, "01/02/2006", "debit_credit", false);
  EXPECT_EQ(got.excluded, 1);
  EXPECT_TRUE(got.errors.empty());
  ASSERT_EQ(got.rows.size(), 3u);
  EXPECT_EQ(got.rows[0].AmountCents, -2399);
  EXPECT_EQ(got.rows[1].AmountCents, 50000);
  EXPECT_EQ(got.rows[2].Payee, "DINER, MAIN ST");
  EXPECT_EQ(got.rows[2].Date, day(2024, 3, 2));
  EXPECT_EQ(got.rows[2].AccountRef, "5678");
}

TEST(SeedFilesTest, TwoStatementsOfOneAccountStayTwo) {
  readWork work;
  auto st = parseOFXStatements(work, seed("ofx-seeds/two-statements-one-account.ofx"));
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[0].ExternalRef, st[1].ExternalRef);
  EXPECT_EQ(st[0].LedgerBalanceCents, 10000);
  EXPECT_EQ(st[1].LedgerBalanceCents, 40000);
  // A file cut short reads what it holds: here the account, without rows
  // and without balances.
  auto cut = parseOFXStatements(work, seed("ofx-seeds/truncated.ofx"));
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].ExternalRef, "bank:111000025:000123456789");
  EXPECT_TRUE(cut[0].Rows.empty());
  EXPECT_FALSE(cut[0].HasLedgerBalance);
  // Lines without FITID read with empty ids.
  auto noID = parseOFXStatements(work, seed("ofx-seeds/no-fitid.ofx"));
  ASSERT_EQ(noID[0].Rows.size(), 3u);
  EXPECT_EQ(noID[0].Rows[0].FITID, "");
}

// An export that leaves its lines open, with the empty and unknown elements
// real banks send among them: every line, payee and balance reads.
TEST(SeedFilesTest, AnExportLeavingItsLinesOpenReadsWhole) {
  readWork work;
  const auto st = parseOFXStatements(work, seed("ofx-seeds/unclosed-lines.ofx"));
  ASSERT_EQ(st.size(), 1u);
  EXPECT_THAT(st[0].RowErrors, ::testing::IsEmpty());
  std::vector<std::pair<std::string, int64_t>> rows;
  for (const auto& r : st[0].Rows) rows.emplace_back(r.Payee, r.AmountCents);
  EXPECT_THAT(rows, ElementsAre(std::pair<std::string, int64_t>{"Caf\u00e9 Corner", -450},
                                std::pair<std::string, int64_t>{"ABROAD", -6000},
                                std::pair<std::string, int64_t>{"EMPLOYER", 150000},
                                std::pair<std::string, int64_t>{"GROCER", -1200}));
  EXPECT_EQ(st[0].LedgerBalanceCents, 142350);
}

constexpr const char* kCutOff = "the file ends before the statement closes: it may be cut off";

// A card statement whose transaction list is never closed: the ledger
// balance after the list is the statement's, and nothing is missing.
TEST(SeedFilesTest, ABalanceAfterAnUnclosedTransactionListIsRead) {
  readWork work;
  const auto st = parseOFXStatements(work, seed("ofx-seeds/unclosed-transaction-list.ofx"));
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].ExternalRef, "cc:4111222233334444");
  ASSERT_EQ(st[0].Rows.size(), 2u);
  EXPECT_TRUE(st[0].HasLedgerBalance);
  EXPECT_EQ(st[0].LedgerBalanceCents, -150000);
  EXPECT_THAT(st[0].RowErrors, ::testing::IsEmpty());
}

// A file that ends inside a statement, or before </OFX>, keeps what it
// holds and says it may be cut off, on the statement it ends in.
TEST(SeedFilesTest, AFileCutShortSaysSo) {
  readWork work;
  const auto cut = parseOFXStatements(work, seed("ofx-seeds/cut-after-two-rows.ofx"));
  ASSERT_EQ(cut.size(), 1u);
  ASSERT_EQ(cut[0].Rows.size(), 2u);
  EXPECT_EQ(cut[0].Rows[1].Payee, "BUS FARE");
  EXPECT_FALSE(cut[0].HasLedgerBalance);
  EXPECT_THAT(cut[0].RowErrors, ElementsAre(kCutOff));
  EXPECT_THAT(parseOFXStatements(work, seed("ofx-seeds/truncated.ofx"))[0].RowErrors, ElementsAre(kCutOff));

  // Every statement closed, </OFX> missing: the last in the file (here the
  // bank statement, which is listed first) says it.
  std::string bankLast = seed("ofx-seeds/bank-and-card.ofx");
  ASSERT_NE(bankLast.find("</OFX>"), std::string::npos);
  const auto whole = parseOFXStatements(work, bankLast);
  EXPECT_THAT(whole[0].RowErrors, ::testing::IsEmpty());
  EXPECT_THAT(whole[1].RowErrors, ::testing::IsEmpty());
  bankLast.erase(bankLast.find("</OFX>"));
  const auto open = parseOFXStatements(work, bankLast);
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[0].AccountType, "savings");
  EXPECT_THAT(open[0].RowErrors, ElementsAre(kCutOff));
  EXPECT_THAT(open[1].RowErrors, ::testing::IsEmpty());
  EXPECT_EQ(open[0].LedgerBalanceCents, 25000);
}

// ---- work ----

std::string repeated(std::string_view piece, int n) {
  std::string out;
  out.reserve(piece.size() * static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// Files shaped to make the reader go back over what it has read: close tags
// that match nothing after deep nesting, close tags of the outermost of many
// open elements, leaves left open, one element with very many children, and
// very many statements, lines nested in lines where no list holds them, and
// elements of a statement that close what is open before them.
TEST(ReadingWorkTest, OFXTakesBoundedStepsPerByteHoweverTagsNest) {
  const int n = 20000;
  const std::string files[] = {
      "OFXHEADER:100\n<OFX>" + repeated("<A>", n) + repeated("</B>", n) + "</OFX>",
      "<OFX>" + repeated("<A>", n) + repeated("</OFX><OFX>", n),
      "<OFX>" + repeated("<A>x", n) + repeated("</A>", n),
      "<OFX><BANKMSGSRSV1><STMTTRNRS><STMTRS><BANKACCTFROM><ACCTID>1</BANKACCTFROM><BANKTRANLIST><STMTTRN>" +
          repeated("<MEMO>x", n),
      "<OFX><BANKMSGSRSV1>" +
          repeated("<STMTTRNRS><STMTRS><BANKACCTFROM><ACCTID>1</BANKACCTFROM><LEDGERBAL><BALAMT>1</LEDGERBAL>"
                   "<BANKTRANLIST><STMTTRN><TRNAMT>1<DTPOSTED>20240301</STMTTRN></BANKTRANLIST></STMTRS></STMTTRNRS>",
                   n / 20),
      "<OFX><BANKMSGSRSV1><STMTTRNRS><STMTRS><BANKACCTFROM><ACCTID>1</BANKACCTFROM>" + repeated("<STMTTRN><TRNAMT>1", n),
      "<OFX><BANKMSGSRSV1><STMTTRNRS><STMTRS><BANKACCTFROM><ACCTID>1</BANKACCTFROM>" +
          repeated("<BANKTRANLIST><STMTTRN><CURRENCY><LEDGERBAL><STMTTRNRS><STMTRS></CURRENCY>", n),
  };
  for (const auto& file : files) {
    readWork work;
    try {
      parseOFXStatements(work, file);
    } catch (const platform::Error&) {
    }
    EXPECT_GT(work.Steps(), file.size()) << file.substr(0, 40);
    EXPECT_LE(work.Steps(), kOFXStepsPerByte * file.size()) << file.substr(0, 40);
  }
}

// Every reader checks its context as it goes: one whose context has ended
// (its client gone, its deadline passed) stops with the context's error long
// before the work of the whole reading.
TEST(ReadingWorkTest, EveryReaderStopsSoonAfterItsContextEnds) {
  const int n = 20000;
  const std::string ofx = "<OFX><BANKMSGSRSV1><STMTTRNRS><STMTRS><BANKACCTFROM><ACCTID>1</BANKACCTFROM><BANKTRANLIST>" +
                          repeated("<STMTTRN><TRNAMT>-1.00<DTPOSTED>20240301<NAME>Shop</STMTTRN>", n) +
                          "</BANKTRANLIST></OFX>";
  const std::string csv = "Date,Payee,Amount\n" + repeated("2024-03-01,Shop,-1.00\n", n);
  const std::string blankRecords = "Date,Payee,Amount\n" + repeated(",,\n", 4 * n);
  const auto statement = [](int rows) {
    return "Example Bank\nAccount ending in 1234\nClosing Date: 03/31/2024\nNew Balance: 5.00\nActivity\n" +
           repeated("03/01 SHOP -1.00\n", rows) + "Total\n";
  };
  const std::string printed = statement(n / 4);
  const std::string sample = statement(n / 16);  // detection reads it many times over
  PDFParsingProfile profile;
  profile.SignConvention = kSignSigned;
  profile.Patterns.DatePattern = R"(Closing Date: (\d\d/\d\d/\d{4}))";
  profile.Patterns.DateLayout = "01/02/2006";
  profile.Patterns.EndingBalancePattern = R"(New Balance: (\S+))";
  profile.Patterns.ActivityStartPattern = "Activity";
  profile.Patterns.ActivityEndPattern = "Total";
  profile.Patterns.TransactionRowPattern = R"(^(\d\d)/(\d\d) (\S+) (\S+)$)";

  struct Case {
    std::string what;
    std::function<void(readWork&)> read;
  };
  const Case cases[] = {
      {"OFX", [&](readWork& w) { parseOFXStatements(w, ofx); }},
      {"CSV rows", [&](readWork& w) { parseCSVDetailed(w, csv, standardMapping(), "2006-01-02", "standard", false); }},
      {"CSV sample", [&](readWork& w) { sniffCSV(w, blankRecords); }},
      {"PDF profile", [&](readWork& w) { parseWithProfile(w, profile, printed, false); }},
      {"PDF sections", [&](readWork& w) { sectionsFromPDFTextPaged(w, printed, {0}, profile, false); }},
      {"layout detection", [&](readWork& w) { detectPDFProfilePaged(w, sample, {0}); }},
  };
  const platform::Context gone = platform::Context::Background().WithCancel();
  gone.Cancel();
  const platform::Context late = platform::Context::Background().WithDeadline(platform::Context::Clock::now());
  for (const auto& c : cases) {
    readWork whole;
    c.read(whole);
    ASSERT_GT(whole.Steps(), 8 * readWork::kCheckEvery) << c.what << ": too small to show a stop";
    for (const auto& [ctx, code] : {std::pair{gone, &platform::ErrCanceled}, {late, &platform::ErrDeadlineExceeded}}) {
      readWork work(ctx);
      try {
        c.read(work);
        ADD_FAILURE() << c.what << ": read to the end";
      } catch (const platform::Error& e) {
        EXPECT_TRUE(e.Is(*code)) << c.what << ": " << e.Message();
      }
      EXPECT_LE(work.Steps(), whole.Steps() / 4) << c.what;
    }
  }
}

}  // namespace
}  // namespace zorv::imports
