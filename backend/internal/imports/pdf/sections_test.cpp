/*
 * Checks how a statement's text is cut into one part per account and how parts of the same account
 * are joined again. The texts are small made-up statements read with one shared profile, so each
 * expected offset, row and balance can be worked out by hand. The tests follow the order of a real
 * read: references are found, spans are cut at them and at page starts, spans become sections, and
 * sections with the same reference are merged. The merge tests also build sections straight from
 * OFX statements and by hand, since joining needs no PDF text.
 */
#include "internal/imports/pdf/sections.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/imports/service.hpp"

namespace zorv::imports {
namespace {

// Signed amounts and month-first dates: the layout "01/02/2006" reads 03/31/2024 as 31 March. On
// "03/02 PAY 5.00" the row pattern captures 03, 02, PAY and 5.00. A row carries no year, and the
// row pattern is anchored at both ends, so a line with anything after the amount is not a row.
PDFParsingProfile bankProfile() {
  PDFParsingProfile p;
  p.Name = "Example Bank";
  p.SignConvention = "signed";
  p.Patterns.MatcherPattern = "Example Bank";
  p.Patterns.DatePattern = R"(Statement Date:\s*(\d{2}/\d{2}/\d{4}))";
  p.Patterns.DateLayout = "01/02/2006";
  p.Patterns.EndingBalancePattern = R"(Ending Balance:\s*(-?[\d,]+\.\d{2}))";
  p.Patterns.StartingBalancePattern = R"(Beginning Balance:\s*(-?[\d,]+\.\d{2}))";
  p.Patterns.ActivityStartPattern = "Activity";
  p.Patterns.ActivityEndPattern = "End of Activity";
  p.Patterns.TransactionRowPattern = R"(^(\d{2})/(\d{2})\s+(.+?)\s+(-?[\d,]+\.\d{2})$)";
  return p;
}

// A reference is the last four digits of what was matched, so "12-34-56" gives 3456 and three
// digits give nothing. Repeats are dropped within a line but kept across lines, because each line
// may start a new part. A line shaped like a transaction is passed over even when its payee names
// an account. A custom pattern needs a capture group, and one that does not compile finds nothing
// instead of throwing.
TEST(PDFAccountReferences, FindsOncePerLineOutsideRows) {
  readWork work;
  struct Case {
    std::string name;
    std::string text;
    std::string ownPattern;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"masked number found by two patterns", "Account Number: XXXX XXXX XXXX 1234\n", "", {"1234"}},
      {"ending in", "Your account ending in 5678 is shown\n", "", {"5678"}},
      {"three digits", "Account ending in 567\n", "", {}},
      {"row line", "01/02 Account ending in 5678 1.00\n", "", {}},
      {"same number on two lines", "Account ending in 1111\nAccount ending in 1111 again\n", "", {"1111", "1111"}},
      {"same number twice on one line", "Account ending in 1111, Account ending in 1111\n", "", {"1111"}},
      {"own pattern with a group", "Ref 12-34-56\n", R"(Ref ([\d-]+))", {"3456"}},
      {"own pattern without a group", "Ref 123456\n", R"(Ref \d+)", {}},
      {"own pattern that does not compile", "Ref 123456\n", "(", {}},
      {"contiguous mask with a bullet", "Card \u2022\u2022\u2022\u20224321\n", "", {"4321"}},
  };
  for (const auto& c : cases) {
    // No row pattern is set here, so the transaction line among the cases has to be recognised
    // without the profile's help.
    PDFParsingProfile p;
    p.Patterns.AccountRefPattern = c.ownPattern;
    std::vector<std::string> got;
    for (const auto& m : findAccountReferences(work, c.text, p)) got.push_back(m.Reference);
    EXPECT_EQ(got, c.want) << c.name;
  }
  // The offset counts from the start of the whole text, not of the line: "x" and its line break
  // take 0 and 1, so the mention is at 2. Spans are cut with these offsets.
  EXPECT_EQ(findAccountReferences(work, "x\nAccount Number: XXXX XXXX XXXX 1234\n", {}).at(0).Offset, 2u);
}

TEST(PDFAccountReferences, TypesAndInstitution) {
  // The type comes from the heading whose number ends in the reference, so 001234 answers for 1234
  // and not for 9999.
  EXPECT_EQ(accountTypeFor("Savings Account - 001234\n", "1234"), "savings");
  EXPECT_EQ(accountTypeFor("Savings Account - 001234\n", "9999"), "");
  EXPECT_EQ(accountTypeFor("Checking Account \u2014 55556666\n", "6666"), "checking");
  // With no heading to go by, a new balance together with a minimum payment due marks a card. The
  // next check shows that a new balance alone does not.
  EXPECT_EQ(accountTypeFor("NEW BALANCE 1.00\nMinimum Payment Due 1.00\n", "1234"), "credit_card");
  EXPECT_EQ(accountTypeFor("New Balance 1.00\n", "1234"), "");

  auto p = bankProfile();
  p.Patterns.Institution = " Fixed Name ";
  // This group can match nothing but white space. A blank capture falls back to the fixed
  // institution, which is trimmed, while a capture with words in it wins over the fixed one.
  p.Patterns.InstitutionPattern = R"(Issued by(\s*))";
  EXPECT_EQ(institutionFrom("Issued by   \n", p), "Fixed Name");
  p.Patterns.InstitutionPattern = R"(Issued by ([A-Za-z ]+))";
  EXPECT_EQ(institutionFrom("Issued by Example Trust\n", p), "Example Trust");
}

// Account 1111 opens the statement, 2222 has page two, and 1111 comes back on page three. Cutting
// therefore gives three parts for two accounts, and the merge afterwards brings them down to two.
TEST(PDFAccountSections, CutsAtReferencesAndPages) {
  readWork work;
  const std::string first =
      "Example Bank\nStatement Date: 03/31/2024\nChecking Account - 1111\n"
      "Beginning Balance: 10.00\nEnding Balance: 15.00\nActivity\n03/02 PAY 5.00\n"
      "End of Activity\n";
  const std::string page2 =
      "Example Bank page 2\nSavings Account - 2222\nStatement Date: 03/31/2024\nBeginning Balance: 1.00\n"
      "Ending Balance: 1.50\nActivity\n03/09 INTEREST 0.50\nEnd of Activity\n";
  const std::string page3 =
      "Checking Account - 1111 continued\nStatement Date: 03/31/2024\nEnding Balance: 15.00\n"
      "Activity\n03/20 LATE 2.00\n";
  const std::string text = first + page2 + page3;
  const std::vector<size_t> pages{0, first.size(), first.size() + page2.size()};

  const auto spans = accountSpansPaged(work, text, pages, bankProfile());
  ASSERT_EQ(spans.size(), 3u);
  // The savings part starts at the top of its page: nothing above the mention is a row.
  EXPECT_EQ(spans[1], (accountSpan{"2222", first.size(), first.size() + page2.size()}));
  // Any form ending in the four digits picks the first part of that account, here the whole first
  // page including the lines above its mention. "111" is too short to be a reference, so the full
  // text comes back.
  EXPECT_EQ(sectionTextPaged(work, text, pages, bankProfile(), "XXXX-1111"), std::string_view(first));
  EXPECT_EQ(sectionTextPaged(work, text, pages, bankProfile(), "111"), std::string_view(text));

  const auto sections = sectionsFromPDFTextPaged(work, text, pages, bankProfile(), false);
  ASSERT_EQ(sections.size(), 3u);
  EXPECT_EQ(sections[0].AccountType, "checking");
  EXPECT_EQ(sections[1].AccountType, "savings");
  EXPECT_EQ(sections[1].Rows.size(), 1u);
  // The last part has no activity end: its rows run to the end of the part.
  EXPECT_EQ(sections[2].ParseError, "");
  EXPECT_EQ(sections[2].Rows.size(), 1u);

  // The account the statement comes back to is staged once.
  const auto merged = mergeSameAccountSections(sections);
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].Reference, "1111");
  ASSERT_EQ(merged[0].Rows.size(), 2u);
  EXPECT_EQ(merged[0].Rows[1].Payee, "LATE");
  // Page three prints no beginning balance, so the opening 10.00 has to survive from the first
  // part. Both parts print 15.00 as the ending balance.
  EXPECT_EQ(merged[0].OpeningBalanceCents, 1000);
  EXPECT_EQ(merged[0].ClosingBalanceCents, 1500);

  // A row above the mention keeps the part at the mention's own line.
  const std::string withRow = first + "03/03 CARRIED 1.00\nSavings Account - 2222\nEnding Balance: 1.50\n";
  const auto rowSpans = accountSpansPaged(work, withRow, {0, first.size()}, bankProfile());
  ASSERT_EQ(rowSpans.size(), 2u);
  // The carried row takes 19 bytes including its line break, so the savings part starts 19 bytes
  // into the page. Starting at the page top would hand that row to the wrong account.
  EXPECT_EQ(rowSpans[1].start, first.size() + std::string("03/03 CARRIED 1.00\n").size());
}

TEST(PDFAccountSections, UncorroboratedPartFailsTheCut) {
  readWork work;
  // Both mentions on one line leave the first part empty.
  const std::string text = "Checking Account - 1111 Savings Account - 2222\nEnding Balance: 1.00\n";
  try {
    sectionsFromPDFTextPaged(work, text, {0}, bankProfile(), false);
    // Without this line the test would pass when nothing is thrown.
    ADD_FAILURE() << "cut an empty part";
  } catch (const platform::Error& e) {
    EXPECT_TRUE(e.Is(ErrUnreadableStatement));
  }
  // A part that does not parse but names an ending balance is an account's.
  EXPECT_TRUE(corroborated(work, "Ending Balance shown elsewhere\n", bankProfile(), false));
  EXPECT_FALSE(corroborated(work, "nothing\n", bankProfile(), false));

  // With no reference in the text there is nothing to cut, so the whole statement becomes one
  // section with an empty reference instead of being refused.
  const auto none =
      sectionsFromPDFTextPaged(work, "Statement Date: 03/31/2024\nEnding Balance: 2.00\n", {0}, bankProfile(), false);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].Reference, "");
  EXPECT_TRUE(none[0].HasBalances);
}

TEST(PDFAccountSections, OFXStatementsOfOneAccountJoin) {
  ofxAccountStatement a;
  a.ExternalRef = "bank:1:777";
  a.HasLedgerBalance = true;
  a.LedgerBalanceCents = 100;
  a.Rows.resize(1);
  a.Rows[0].Payee = "FIRST";
  auto other = a;
  other.ExternalRef = "bank:1:888";
  // The copy keeps the reference of the first statement but changes balance and payee. The new
  // payee matters: a row equal to one of the earlier statement would be dropped as a repeat,
  // leaving one row instead of two.
  auto again = a;
  again.LedgerBalanceCents = 300;
  again.Rows[0].Payee = "SECOND";
  const auto merged = mergeSameAccountSections(sectionsFromOFX({a, other, again}));
  ASSERT_EQ(merged.size(), 2u);
  ASSERT_EQ(merged[0].Rows.size(), 2u);
  EXPECT_EQ(merged[0].Rows[1].Payee, "SECOND");
  // No period is set on these statements, and the closing balance is taken from the one later in
  // the file.
  EXPECT_EQ(merged[0].ClosingBalanceCents, 300);
}

// Two statements of one account, the later first in the file and their
// periods overlapping: the balances and period come from the statements'
// own order, and a line of both is kept once, but twins within one
// statement stay two.
TEST(PDFAccountSections, StatementsOfOneAccountJoinInTheirPeriodsOrder) {
  // The day must be a valid date, since the parse result is dereferenced unchecked. Amounts are in
  // cents.
  auto line = [](const char* day, int64_t cents, const char* payee) {
    return stagingRow{platform::Timestamp::FromUTCDate(*platform::Date::Parse(day)), cents, payee, std::nullopt, ""};
  };
  auto statement = [&](const char* start, const char* end, int64_t opening, int64_t closing,
                       std::vector<stagingRow> rows) {
    statementSection s;
    s.SourceType = "pdf";
    s.Reference = "1111";
    s.HashExternalID = true;
    s.HasBalances = s.HasOpeningBalance = true;
    s.PeriodStart = platform::Timestamp::FromUTCDate(*platform::Date::Parse(start));
    s.PeriodEnd = platform::Timestamp::FromUTCDate(*platform::Date::Parse(end));
    s.OpeningBalanceCents = opening;
    s.ClosingBalanceCents = closing;
    s.Rows = std::move(rows);
    return s;
  };
  const auto april = statement("2024-03-25", "2024-04-30", 98500, 96500,
                               {line("2024-03-28", -500, "Cafe"), line("2024-04-11", -2000, "Pharmacy")});
  // " CAFE " on 28 March repeats April's "Cafe": same day, same amount, and a payee equal once
  // case and outer spaces are ignored. The two Twin rows are equal to each other but belong to one
  // statement, so both stay.
  const auto march = statement("2024-03-01", "2024-03-31", 100000, 98000,
                               {line("2024-03-12", -1000, "Bookshop"), line("2024-03-28", -500, " CAFE "),
                                line("2024-03-29", -500, "Twin"), line("2024-03-29", -500, "Twin")});
  const auto merged = mergeSameAccountSections({april, march});
  ASSERT_EQ(merged.size(), 1u);
  std::vector<std::string> payees;
  for (const auto& r : merged[0].Rows) payees.push_back(r.Payee);
  // Rows keep file order and are not sorted by date: April's two come first, then what is left of
  // March.
  EXPECT_THAT(payees, ::testing::ElementsAre("Cafe", "Pharmacy", "Bookshop", "Twin", "Twin"));
  // The opening balance is March's, which starts first on 1 March, and the closing balance is
  // April's, which ends last on 30 April, although April stands first in the file.
  EXPECT_EQ(merged[0].OpeningBalanceCents, 100000);
  EXPECT_EQ(merged[0].ClosingBalanceCents, 96500);
  EXPECT_EQ(merged[0].PeriodStart->UTCDate().String(), "2024-03-01");
  EXPECT_EQ(merged[0].PeriodEnd->UTCDate().String(), "2024-04-30");
}

}  // namespace
}  // namespace zorv::imports
