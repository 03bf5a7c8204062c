/*
 * Builds statement PDFs and the JSON pattern sets that read them, with amounts and days worked out
 * from row indexes, so the same arguments give the same printed text. Builders with generated
 * transactions sum the rows before printing the head, because the closing balance stands above the
 * rows it depends on. Finished page lines go to pdfium::testpdf::Build, which returns the PDF
 * bytes. statementShape also records the expected rows and balances while the lines are being
 * printed. Labels and patterns are two halves of one contract: a label changed in a builder needs
 * the same change in its pattern function.
 */
#include "internal/imports/statement_pdfs.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wsign-conversion"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wdouble-promotion"
#pragma GCC diagnostic ignored "-Wcast-qual"
#pragma GCC diagnostic ignored "-Wold-style-cast"
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wuseless-cast"
#endif
#pragma GCC diagnostic ignored "-Wshadow"
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

namespace zorv::imports::statementpdfs {
namespace {

namespace json = boost::json;
using pdfium::testpdf::PageSpec;

// The sign goes before the dollar sign, the order the card patterns accept: -12345 with dollar set
// gives "-$123.45". There are no thousands separators here; grouped adds those.
std::string money(int64_t cents, bool dollar = false) {
  const bool negative = cents < 0;
  const int64_t abs = negative ? -cents : cents;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s%s%lld.%02lld", negative ? "-" : "", dollar ? "$" : "",
                static_cast<long long>(abs / 100), static_cast<long long>(abs % 100));
  return buf;
}

// Both parts are padded to two digits because the row patterns demand exactly two: 3 and 5 give
// "03/05".
std::string day(int month, int d) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%02d/%02d", month, d);
  return buf;
}

// Callers index this table modulo 12, so that number must change with the count of entries.
// "BAKERY 12" ends in a number on purpose of the data: the row patterns must leave the 12 in the
// payee and take only the decimal amount after it.
const char* const kPayees[] = {"HARDWARE STORE", "CORNER GROCERY", "BOOK SHOP",   "FUEL STATION",
                               "GARDEN CENTRE",  "PHARMACY",       "BAKERY 12",   "TRANSIT PASS",
                               "MUSIC HALL",     "CAFE ON MAIN",   "SHOE REPAIR", "PET SUPPLIES"};

// The amount of row i: mostly charges, every seventh a credit.
int64_t rowCents(int i) {
  // Sizes run from 125 to 9124 cents. Row 0 gives 125 and row 1 gives 1496; row 6 gives 8226 + 125
  // = 8351, returned as -8351. The product is taken in 64 bits so that a large row index does not
  // overflow an int.
  const int64_t cents = (static_cast<int64_t>(i) * 1371 % 9000) + 125;
  return i % 7 == 6 ? -cents : cents;
}

// Spreads `rows` over `pages`, the header on the first and the footer on the
// last page.
Pages spread(const std::vector<std::string>& header, const std::vector<std::string>& rows,
             const std::vector<std::string>& footer, int pages) {
  // A page count of zero or less becomes one page, so front() and back() exist and the division
  // below has a nonzero divisor.
  Pages out(static_cast<size_t>(std::max(pages, 1)));
  out.front().lines = header;
  // Rounds up, so earlier pages fill first: 7 rows over 3 pages gives 3, 3 and 1. A count that
  // divides evenly gives equal pages, which wrappedRows relies on to keep its line pairs together.
  const size_t per = (rows.size() + out.size() - 1) / out.size();
  for (size_t i = 0; i < rows.size(); ++i)
    out[std::min(i / std::max<size_t>(per, 1), out.size() - 1)].lines.push_back(rows[i]);
  // The footer goes on after the rows are placed, since on a single page it must follow them to
  // close the activity.
  for (const auto& f : footer) out.back().lines.push_back(f);
  return out;
}

// The row pattern captures month, day, payee and amount in that order. The payee group is lazy and
// the amount is anchored to the line's end with two decimals, so "03/22 BAKERY 12 -83.51" splits
// into "BAKERY 12" and "-83.51". The balance patterns take an optional minus and dollar sign, as
// money prints them.
json::object cardPatterns() {
  return {{"matcherPattern", "Example Card Services"},
          {"datePattern", R"(Closing Date:\s*(\d{2}/\d{2}/\d{4}))"},
          {"dateLayout", "01/02/2006"},
          {"startDatePattern", R"(Opening Date:\s*(\d{2}/\d{2}/\d{4}))"},
          {"accountRefPattern", R"(Card ending in (\d{4}))"},
          {"endingBalancePattern", R"(New Balance:\s*(-?\$?[\d,]+\.\d{2}))"},
          {"startingBalancePattern", R"(Previous Balance:\s*(-?\$?[\d,]+\.\d{2}))"},
          {"activityStartPattern", R"(Date\s+Description\s+Amount)"},
          {"activityEndPattern", "Total Activity"},
          {"transactionRowPattern", R"(^(\d{2})/(\d{2})\s+(.+?)\s+(-?\$?[\d,]+\.\d{2})$)"}};
}

}  // namespace

// The closing balance is the opening one plus every signed row. For one page of five rows the
// amounts are 125, 1496, 2867, 4238 and 5609 cents, 14335 together, so 50000 becomes 64335 and the
// head prints "$643.35".
CardStatement signedCard(int pages, int rowsPerPage) {
  CardStatement st;
  st.openingCents = 50000;
  st.rows = std::max(pages, 1) * rowsPerPage;
  std::vector<std::string> rows;
  int64_t total = 0;
  for (int i = 0; i < st.rows; ++i) {
    total += rowCents(i);
    // i * 28 / rows spreads the days from 1 to at most 28 in rising order: five rows fall on 1, 6,
    // 12, 17 and 23. With no rows the loop body does not run, so nothing is divided by zero.
    rows.push_back(day(3, 1 + (i * 28 / st.rows)) + " " + kPayees[i % 12] + " " + money(rowCents(i)));
  }
  st.closingCents = st.openingCents + total;
  const std::vector<std::string> header = {"Example Card Services",
                                           "Card ending in 4242",
                                           "Opening Date: 03/01/2024",
                                           "Closing Date: 03/31/2024",
                                           "Previous Balance: " + money(st.openingCents, true),
                                           "New Balance: " + money(st.closingCents, true),
                                           "Minimum Payment Due: $25.00",
                                           "Date Description Amount"};
  st.pdf = pdfium::testpdf::Build(spread(header, rows, {"Total Activity"}, pages));
  return st;
}

json::object signedCardPatterns() { return cardPatterns(); }

// The balances agree only when the sections give the signs: 100.00 - 50.00 + 60.00 + 40.00 =
// 150.00. Adding the printed amounts as they stand would give 250.00.
std::string sectionedCard() {
  return pdfium::testpdf::Build({PageSpec{
      {"Example Card Services", "Card ending in 5353", "Closing Date: 03/31/2024", "Previous Balance: $100.00",
       "New Balance: $150.00", "Date Description Amount", "Payments and Credits", "03/03 PAYMENT THANK YOU 50.00",
       "Purchases", "03/05 HARDWARE STORE 60.00", "03/09 BOOK SHOP 40.00", "Total Activity"}}});
}

// Starts from the card patterns and drops the start date, since this statement prints no "Opening
// Date". The keys of sectionSigns must equal the section headings printed by sectionedCard.
json::object sectionedCardPatterns() {
  auto p = cardPatterns();
  p.erase("startDatePattern");
  p["sectionSigns"] = json::object{{"Payments and Credits", "credit"}, {"Purchases", "charge"}};
  return p;
}

// The account line and the date line swap places between the first two pages, and the third
// returns to 1111 with "continued" in its heading and no beginning balance. A reader has to tell
// accounts apart by the heading, not by page order.
Pages checkingAndSavings() {
  return {
      {{"Example Bank", "Statement Date: 03/31/2024", "Checking Account - 1111", "Beginning Balance: 10.00",
        "Ending Balance: 15.00", "Activity", "03/02 PAYROLL 5.00", "End of Activity"}},
      {{"Example Bank", "Savings Account - 2222", "Statement Date: 03/31/2024", "Beginning Balance: 1.00",
        "Ending Balance: 1.50", "Activity", "03/09 INTEREST 0.50", "End of Activity"}},
      {{"Checking Account - 1111 continued", "Statement Date: 03/31/2024", "Ending Balance: 15.00", "Activity",
        "03/20 CAFE -2.00", "End of Activity"}},
  };
}

// Amounts here take no dollar sign, unlike the card patterns, so text for these patterns must
// print plain figures such as "-2.00".
json::object bankPatterns() {
  return {{"matcherPattern", "Example Bank"},
          {"datePattern", R"(Statement Date:\s*(\d{2}/\d{2}/\d{4}))"},
          {"dateLayout", "01/02/2006"},
          {"endingBalancePattern", R"(Ending Balance:\s*(-?[\d,]+\.\d{2}))"},
          {"startingBalancePattern", R"(Beginning Balance:\s*(-?[\d,]+\.\d{2}))"},
          {"activityStartPattern", "Activity"},
          {"activityEndPattern", "End of Activity"},
          {"transactionRowPattern", R"(^(\d{2})/(\d{2})\s+(.+?)\s+(-?[\d,]+\.\d{2})$)"}};
}

// Each page is a whole statement for its account, with its own balances. Row indexes start at 3,
// so the four-row savings page reaches index 6, the first credit in rowCents, and prints "-83.51";
// the two checking pages hold positive amounts only. Checking 1111 goes from 1000.00 to 1098.47 by
// 42.38 and 56.09.
std::string threeAccounts() {
  const auto page = [](const std::string& heading, int rows, int64_t opening) {
    PageSpec p;
    int64_t total = 0;
    std::vector<std::string> lines;
    for (int i = 0; i < rows; ++i) {
      total += rowCents(i + 3);
      lines.push_back(day(3, 2 + 3 * i) + " " + kPayees[(i + 3) % 12] + " " + money(rowCents(i + 3)));
    }
    p.lines = {"Example Bank",
               heading,
               "Statement Date: 03/31/2024",
               "Beginning Balance: " + money(opening),
               "Ending Balance: " + money(opening + total),
               "Date Description Amount"};
    p.lines.insert(p.lines.end(), lines.begin(), lines.end());
    p.lines.emplace_back("End of Activity");
    return p;
  };
  return pdfium::testpdf::Build({page("Checking Account - 1111", 2, 100000), page("Savings Account - 2222", 4, 500000),
                                 page("Checking Account - 3333", 3, 25000)});
}

std::string wrappedRows(int pages, int rowsPerPage) {
  const int n = std::max(pages, 1) * rowsPerPage;
  std::vector<std::string> rows;
  int64_t total = 0;
  for (int i = 0; i < n; ++i) {
    // The sign is turned round because this is a bank account: a charge takes money out. Row 0
    // becomes "03/01 HARDWARE STORE" followed by "STORE 1000 -1.25".
    const int64_t cents = -rowCents(i);
    total += cents;
    rows.push_back(day(3, 1 + (i * 28 / n)) + " " + kPayees[i % 12]);
    rows.push_back("STORE " + std::to_string(1000 + i) + " " + money(cents));
  }
  const int64_t opening = 2500000;
  const std::vector<std::string> header = {"Example Credit Union", "Statement Date: 03/31/2024",
                                           "Beginning Balance: " + money(opening),
                                           "Ending Balance: " + money(opening + total), "Date Description Amount"};
  // Each row adds two lines, so spread puts exactly 2 * rowsPerPage lines on a page and a row
  // never straddles a page break.
  return pdfium::testpdf::Build(spread(header, rows, {"End of Activity"}, pages));
}

// The row pattern cannot match either printed line alone, as one lacks the amount and the other
// the date. rowLineCount is 2 so that the pair is joined before matching, and it must follow the
// number of lines wrappedRows prints for a row.
json::object wrappedRowPatterns() {
  return {{"matcherPattern", "Example Credit Union"},
          {"datePattern", R"(Statement Date:\s*(\d{2}/\d{2}/\d{4}))"},
          {"dateLayout", "01/02/2006"},
          {"endingBalancePattern", R"(Ending Balance:\s*(-?[\d,]+\.\d{2}))"},
          {"startingBalancePattern", R"(Beginning Balance:\s*(-?[\d,]+\.\d{2}))"},
          {"activityStartPattern", R"(Date\s+Description\s+Amount)"},
          {"activityEndPattern", "End of Activity"},
          {"transactionRowPattern", R"(^(\d{2})/(\d{2})\s+(.+?)\s+(-?[\d,]+\.\d{2})$)"},
          {"rowLineCount", 2}};
}

std::vector<std::string> numberLines(int n) {
  std::vector<std::string> lines;
  // A negative n is raised to zero first; cast straight to size_t it would ask for an enormous
  // reservation.
  lines.reserve(static_cast<size_t>(std::max(n, 0)));
  for (int i = 0; i < n; ++i) {
    // Unsigned 32-bit multiplication wraps around by definition, so the numbers look scattered yet
    // repeat on each run. The fields are taken from different bits of v: i = 0 prints "0 0.00
    // 0.00" and i = 1 prints "61 889.70 55.17".
    const auto v = static_cast<uint32_t>(i) * 2654435761U;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%u %u.%02u %u.%02u", v % 100, (v >> 8) % 1000, (v >> 3) % 100, (v >> 12) % 1000,
                  (v >> 5) % 100);
    lines.emplace_back(buf);
  }
  return lines;
}

std::string numberPage(int n) { return pdfium::testpdf::Build({PageSpec{numberLines(n)}}); }

// The December rows belong to 2023 and the January one to 2024, so the year has to come from the
// period and not from the closing date alone. The amounts add up: 10.00 + 20.00 + 15.00 - 5.00 =
// 40.00.
std::string yearlessOverNewYear() {
  return pdfium::testpdf::Build(
      {PageSpec{{"Example Card Services", "Card ending in 6464", "Opening Date: 12/15/2023", "Closing Date: 01/14/2024",
                 "Previous Balance: $10.00", "New Balance: $40.00", "Date Description Amount", "12/20 BOOK SHOP 20.00",
                 "12/31 PARTY SUPPLIES 15.00", "01/05 REFUND -5.00", "Total Activity"}}});
}

std::string aboveBMP() {
  pdfium::testpdf::BuildOptions options;
  // Byte 0x80 in the page text is mapped to kAboveBMP, so the string below can hold one byte for a
  // character that needs two UTF-16 units. The space after \x80 there also ends the escape; a hex
  // digit put directly behind it would be read as part of it.
  options.to_unicode[0x80] = kAboveBMP;
  return pdfium::testpdf::Build(
      {PageSpec{{"Example Card Services", "Card ending 7575", "\x80 SAVINGS JAR 4.50", "Closing Date: 03/31/2024"}}},
      options);
}

std::string imageOnly() {
  std::vector<unsigned char> rgb(8 * 8 * 3);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<unsigned char>(i * 37);
  std::string jpeg;
  // stb_image_write may deliver the JPEG in several pieces, so the callback appends rather than
  // assigns. It takes a plain function pointer, hence a lambda without captures that gets the
  // string through ctx.
  stbi_write_jpg_to_func(
      [](void* ctx, void* data, int size) {
        static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<size_t>(size));
      },
      &jpeg, 8, 8, 3, rgb.data(), 90);
  return pdfium::testpdf::Build(
      {PageSpec{{}, 612, 792, std::nullopt, jpeg}, PageSpec{{}, 612, 792, std::nullopt, jpeg}});
}

// The password goes unquoted into a shell command, so anything but letters and digits is refused
// before a file is written. The owner password is "owner" plus the user password, which keeps the
// two different.
std::string encrypted(const std::string& password) {
  for (const char c : password) {
    if (!std::isalnum(static_cast<unsigned char>(c)))
      throw std::invalid_argument("password must be letters and digits");
  }
  const std::string in = pdfium::testpdf::WriteTemp("plain.pdf", signedCard(1, 5).pdf);
  const std::string out = in + ".enc";
  const std::string cmd = "qpdf --encrypt " + password + " owner" + password + " 256 -- '" + in + "' '" + out + "'";
  const int rc = std::system(cmd.c_str());
  std::string bytes;
  // The output is read before RemoveTemp runs, and a failed qpdf throws only after it, so the
  // plain input is removed on that path too.
  if (rc == 0) bytes = pdfium::testpdf::ReadFile(out);
  pdfium::testpdf::RemoveTemp(in);
  if (rc != 0) throw std::runtime_error("qpdf failed (is it installed? run scripts/bootstrap)");
  return bytes;
}

namespace {

// Drops the sign; each caller shows direction in its own way, with a minus, a mark, parentheses or
// a column. Commas go in from the right so that earlier insertions do not shift later positions:
// 123456789 becomes "1234567", "1234,567", then "1,234,567.89".
std::string grouped(int64_t cents) {
  const int64_t abs = cents < 0 ? -cents : cents;
  std::string whole = std::to_string(abs / 100);
  for (int at = static_cast<int>(whole.size()) - 3; at > 0; at -= 3) whole.insert(static_cast<size_t>(at), ",");
  char frac[8];
  std::snprintf(frac, sizeof frac, ".%02lld", static_cast<long long>(abs % 100));
  return whole + frac;
}

// The year is fixed to match the 2024 periods printed by the shapes, while the rows themselves
// show only month and day.
std::string isoDay(int month, int d) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "2024-%02d-%02d", month, d);
  return buf;
}

const char* const kBankPayees[] = {"PAYROLL ACME CORP", "RENT PAYMENT",   "NETFLIX.COM",  "CORNER GROCERY",
                                   "ATM WITHDRAWAL",    "ONLINE TRANSFER", "FUEL STATION", "INTEREST PAID",
                                   "CHECK 1042",        "PHARMACY",        "CAFE ON MAIN", "WATER UTILITY"};

// The printed line of one row of a bank statement, and its wrapped line.
std::pair<std::string, std::string> bankLine(ShapeLayout layout, int month, int d, const std::string& payee,
                                             int64_t cents, int64_t balance, int i, bool dayEnds) {
  const std::string date = day(month, d);
  // Take a withdrawal of 91.69 that leaves 4,180.37: marks print "91.69 DR 4,180.37 CR",
  // parentheses "(91.69) 4,180.37", and the default "91.69 4,180.37", where only the change in
  // balance tells the direction. The second string stays empty except for wrapped descriptions.
  // Only the marks layout shows the sign of the balance itself.
  switch (layout) {
    case ShapeLayout::kDailyBalance:
      return {date + " " + payee + " " + grouped(cents) + (dayEnds ? " " + grouped(balance) : ""), ""};
    case ShapeLayout::kAmountFirst:
      return {date + " " + (cents < 0 ? "-" : "") + grouped(cents) + " " + payee + " " + grouped(balance), ""};
    case ShapeLayout::kDebitCreditMarks:
      return {date + " " + payee + " " + grouped(cents) + (cents < 0 ? " DR " : " CR ") + grouped(balance) +
                  (balance < 0 ? " DR" : " CR"),
              ""};
    case ShapeLayout::kParentheses:
      return {date + " " + payee + " " + (cents < 0 ? "(" + grouped(cents) + ")" : grouped(cents)) + " " +
                  grouped(balance),
              ""};
    case ShapeLayout::kWrappedDescriptions:
      return {date + " " + payee + " " + (cents < 0 ? "-" : "") + grouped(cents) + " " + grouped(balance),
              "REF " + std::to_string(4100 + i) + "-" + std::to_string(77000 + 13 * i) + " WEB"};
    default:
      return {date + " " + payee + " " + grouped(cents) + " " + grouped(balance), ""};
  }
}

// One account's pages of a bank statement.
Pages bankAccountPages(ShapeLayout layout, const std::string& product, ShapeAccount& account, int pages,
                       int rowsPerPage, int salt) {
  // Page balances stand around rows printed as in columns; the statement's
  // head prints no balance of its own.
  const bool pageBalances = layout == ShapeLayout::kPageBalances;
  // From here on the rows and column header are those of the two-column layout; pageBalances alone
  // remembers the difference, so it must be read before this assignment.
  if (pageBalances) layout = ShapeLayout::kWithdrawalsDeposits;
  const std::string header =
      layout == ShapeLayout::kWithdrawalsDeposits ? "Date Description Withdrawals Deposits Balance"
      : layout == ShapeLayout::kDailyBalance      ? "Date Description Withdrawals Deposits Daily balance"
      : layout == ShapeLayout::kAmountFirst       ? "Date Amount Description Balance"
                                                  : "Date Description Amount Balance";
  // rowsPerPage must be at least 1 for page balances and for more than one page, since the balance
  // lines look up the row before or at the end of a page. The daily layout also needs n to be 47
  // or less: row 46 falls on day 31 and row 47 would fall on day 32.
  const int n = std::max(pages, 1) * rowsPerPage;
  // Days of one or two rows each where the balance stands on a day's last
  // row only (two rows of three share a day), else spread over the month.
  const auto dayOf = [&](int i) { return layout == ShapeLayout::kDailyBalance ? 1 + i * 2 / 3 : 1 + (i * 28 / n); };
  int64_t balance = account.openingCents, in = 0, out = 0;
  std::vector<std::pair<std::string, std::string>> lines;
  std::vector<int64_t> balances;
  std::vector<std::pair<int, int64_t>> daily;
  for (int i = 0; i < n; ++i) {
    const int d = dayOf(i);
    const int64_t size = (static_cast<int64_t>(i + salt) * 7919 % 90000) + 1250;
    // Sizes run from 1250 to 91249 cents, and every third row is a deposit of three times its
    // size. With salt 0, row 0 adds 3750 and row 1 takes 9169, moving 423456 to 427206 and then
    // 418037. Payee and sign both follow i + salt, and 12 is a multiple of 3, so each payee keeps
    // one direction.
    const int64_t cents = (i + salt) % 3 == 0 ? size * 3 : -size;
    std::string payee = kBankPayees[static_cast<size_t>(i + salt) % 12];
    balance += cents;
    (cents < 0 ? out : in) += cents;
    // The last argument is true on a day's final row. The test for the last row comes first, so
    // dayOf is not asked about a row past the end.
    auto printed = bankLine(layout, 3, d, payee, cents, balance, i, i + 1 == n || dayOf(i + 1) != d);
    // The expected payee includes the wrapped line, joined by one space, as in "PAYROLL ACME CORP
    // REF 4100-77000 WEB".
    if (!printed.second.empty()) payee += " " + printed.second;
    account.rows.push_back({isoDay(3, d), payee, cents});
    lines.push_back(std::move(printed));
    balances.push_back(balance);
    // Keeps one entry per day, overwritten by later rows, so it ends as that day's closing
    // balance. This relies on days never going backwards.
    if (!daily.empty() && daily.back().first == d) {
      daily.back().second = balance;
    } else {
      daily.emplace_back(d, balance);
    }
  }
  account.closingCents = balance;
  Pages out_(static_cast<size_t>(std::max(pages, 1)));
  const auto total = static_cast<int>(out_.size());
  for (int p = 0; p < total; ++p) {
    auto& page = out_[static_cast<size_t>(p)].lines;
    page.emplace_back("Example Savings Bank");
    page.push_back(product);
    page.push_back("Account ending in " + account.reference);
    if (pageBalances) {
      if (p == 0) page.emplace_back("Statement Period 03/01/2024 to 03/31/2024");
      page.push_back(header);
      const int first = p * rowsPerPage, last = std::min((p + 1) * rowsPerPage, n) - 1;
      // These balance lines carry a date and an amount like a transaction but are not in
      // account.rows, so a reader that takes them for rows disagrees with the truth. The amount
      // brought forward equals the one carried forward on the page before, or the opening balance
      // on the first page.
      page.push_back(day(3, dayOf(first)) + " BALANCE BROUGHT FORWARD " +
                     grouped(p == 0 ? account.openingCents : balances[static_cast<size_t>(first - 1)]));
      for (int i = first; i <= last; ++i) page.push_back(lines[static_cast<size_t>(i)].first);
      page.push_back(day(3, dayOf(last)) + " BALANCE CARRIED FORWARD " + grouped(balances[static_cast<size_t>(last)]));
      page.push_back("Page " + std::to_string(p + 1) + " of " + std::to_string(total));
      continue;
    }
    if (p == 0) {
      page.emplace_back("Statement Period 03/01/2024 to 03/31/2024");
      page.emplace_back("Account summary");
      page.push_back("Beginning Balance: " + grouped(account.openingCents));
      page.push_back("Deposits and credits " + grouped(in));
      // out is a sum of negative amounts; grouped prints it without the minus, as statements list
      // withdrawals.
      page.push_back("Withdrawals and debits " + grouped(out));
      page.push_back("Ending Balance: " + grouped(account.closingCents));
    }
    page.push_back("Page " + std::to_string(p + 1) + " of " + std::to_string(total));
    page.push_back(header);
    if (p > 0) page.push_back("Balance brought forward " + grouped(balances[static_cast<size_t>(p * rowsPerPage - 1)]));
    for (int i = p * rowsPerPage; i < (p + 1) * rowsPerPage && i < n; ++i) {
      page.push_back(lines[static_cast<size_t>(i)].first);
      if (!lines[static_cast<size_t>(i)].second.empty()) page.push_back(lines[static_cast<size_t>(i)].second);
    }
    if (p + 1 < total) {
      page.push_back("Balance carried forward " + grouped(balances[static_cast<size_t>((p + 1) * rowsPerPage - 1)]));
      continue;
    }
    // Only the last page gets here. Its daily balances are also dated lines that are not
    // transactions, printed two days to a line, with a single day on the last line when the count
    // is odd.
    page.push_back("Totals " + grouped(out) + " " + grouped(in));
    page.emplace_back("Daily ending balance");
    page.emplace_back("Date Balance Date Balance");
    for (size_t k = 0; k < daily.size(); k += 2) {
      std::string line = day(3, daily[k].first) + " " + grouped(daily[k].second);
      if (k + 1 < daily.size()) line += " " + day(3, daily[k + 1].first) + " " + grouped(daily[k + 1].second);
      page.push_back(line);
    }
  }
  return out_;
}

StatementShape cardShape(int pages, int rowsPerPage) {
  StatementShape st;
  st.name = "card with CR payments";
  st.bank = "Example Card Services";
  ShapeAccount a{"4242", "credit_card", 50000, 0, {}};
  const int n = std::max(pages, 1) * rowsPerPage;
  std::vector<std::string> lines;
  int64_t total = 0;
  for (int i = 0; i < n; ++i) {
    const int d = 1 + (i * 28 / n);
    const bool payment = i % 5 == 4;
    const int64_t size = (static_cast<int64_t>(i) * 4513 % 40000) + 310;
    // Every fifth row is a payment of twice its size, stored negative and printed with "CR". Row 4
    // has size 18052 + 310 = 18362, so its truth is -36724 and its line ends in "367.24 CR".
    // Charges print bare.
    const int64_t cents = payment ? -size * 2 : size;
    const std::string payee = payment ? "PAYMENT THANK YOU" : kPayees[i % 12];
    total += cents;
    a.rows.push_back({isoDay(3, d), payee, cents});
    lines.push_back(day(3, d) + " " + payee + " " + grouped(cents) + (payment ? " CR" : ""));
  }
  a.closingCents = a.openingCents + total;
  Pages out(static_cast<size_t>(std::max(pages, 1)));
  const auto count = static_cast<int>(out.size());
  for (int p = 0; p < count; ++p) {
    auto& page = out[static_cast<size_t>(p)].lines;
    page.emplace_back("Example Card Services");
    if (p == 0) {
      page.emplace_back("Card ending in 4242");
      page.emplace_back("Opening Date: 03/01/2024");
      page.emplace_back("Closing Date: 03/31/2024");
      page.push_back("Previous Balance: $" + grouped(a.openingCents));
      page.push_back("New Balance: $" + grouped(a.closingCents));
      page.emplace_back("Minimum Payment Due: $25.00");
      page.emplace_back("Payment Due Date: 04/25/2024");
    }
    page.push_back("Page " + std::to_string(p + 1) + " of " + std::to_string(count));
    page.emplace_back("Date Description Amount");
    for (int i = p * rowsPerPage; i < (p + 1) * rowsPerPage && i < n; ++i) page.push_back(lines[static_cast<size_t>(i)]);
    if (p + 1 == count) page.emplace_back("Total Activity " + grouped(total));
  }
  st.accounts.push_back(std::move(a));
  st.pdf = pdfium::testpdf::Build(out);
  return st;
}

}  // namespace

StatementShape statementShape(ShapeLayout layout, int pages, int rowsPerPage) {
  // Cards leave early because their head, marks and sign rule differ; the switch below names bank
  // layouts only, and checking and savings takes the default.
  if (layout == ShapeLayout::kCardCreditMarks) return cardShape(pages, rowsPerPage);
  StatementShape st;
  st.bank = "Example Savings Bank";
  switch (layout) {
    case ShapeLayout::kWithdrawalsDeposits:
      st.name = "withdrawals and deposits columns";
      break;
    case ShapeLayout::kDebitCreditMarks:
      st.name = "DR/CR marks";
      break;
    case ShapeLayout::kParentheses:
      st.name = "parentheses";
      break;
    case ShapeLayout::kWrappedDescriptions:
      st.name = "wrapped descriptions";
      break;
    case ShapeLayout::kDailyBalance:
      st.name = "withdrawals and deposits with a daily balance";
      break;
    case ShapeLayout::kAmountFirst:
      st.name = "the amount before the description";
      break;
    case ShapeLayout::kPageBalances:
      st.name = "a balance brought and carried forward on every page";
      break;
    default:
      st.name = "checking and savings";
  }
  ShapeAccount checking{"1234", "checking", 423456, 0, {}};
  Pages all;
  if (layout == ShapeLayout::kCheckingAndSavings) {
    checking.reference = "1111";
    ShapeAccount savings{"2222", "savings", 1250000, 0, {}};
    all = bankAccountPages(ShapeLayout::kWithdrawalsDeposits, "Everyday Checking", checking, pages, rowsPerPage, 0);
    // Two more rows per page and a salt of 5 give savings a different series from checking. Page
    // numbers start again at 1 for this account, because each call counts only its own pages.
    auto more = bankAccountPages(ShapeLayout::kWithdrawalsDeposits, "Way2Save Savings", savings, pages,
                                 rowsPerPage + 2, 5);
    all.insert(all.end(), more.begin(), more.end());
    // The accounts are moved only after bankAccountPages has filled their rows and closing
    // balances through the reference. Their order follows the pages.
    st.accounts = {std::move(checking), std::move(savings)};
  } else {
    all = bankAccountPages(layout, "Everyday Checking", checking, pages, rowsPerPage, 0);
    st.accounts = {std::move(checking)};
  }
  st.pdf = pdfium::testpdf::Build(all);
  return st;
}

}  // namespace zorv::imports::statementpdfs
