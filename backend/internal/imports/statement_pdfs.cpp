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

std::string money(int64_t cents, bool dollar = false) {
  const bool negative = cents < 0;
  const int64_t abs = negative ? -cents : cents;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s%s%lld.%02lld", negative ? "-" : "", dollar ? "$" : "",
                static_cast<long long>(abs / 100), static_cast<long long>(abs % 100));
  return buf;
}

std::string day(int month, int d) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%02d/%02d", month, d);
  return buf;
}

const char* const kPayees[] = {"HARDWARE STORE", "CORNER GROCERY", "BOOK SHOP",   "FUEL STATION",
                               "GARDEN CENTRE",  "PHARMACY",       "BAKERY 12",   "TRANSIT PASS",
                               "MUSIC HALL",     "CAFE ON MAIN",   "SHOE REPAIR", "PET SUPPLIES"};

// The amount of row i: mostly charges, every seventh a credit.
int64_t rowCents(int i) {
  const int64_t cents = (static_cast<int64_t>(i) * 1371 % 9000) + 125;
  return i % 7 == 6 ? -cents : cents;
}

// Spreads `rows` over `pages`, the header on the first and the footer on the
// last page.
Pages spread(const std::vector<std::string>& header, const std::vector<std::string>& rows,
             const std::vector<std::string>& footer, int pages) {
  Pages out(static_cast<size_t>(std::max(pages, 1)));
  out.front().lines = header;
  const size_t per = (rows.size() + out.size() - 1) / out.size();
  for (size_t i = 0; i < rows.size(); ++i)
    out[std::min(i / std::max<size_t>(per, 1), out.size() - 1)].lines.push_back(rows[i]);
  for (const auto& f : footer) out.back().lines.push_back(f);
  return out;
}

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

CardStatement signedCard(int pages, int rowsPerPage) {
  CardStatement st;
  st.openingCents = 50000;
  st.rows = std::max(pages, 1) * rowsPerPage;
  std::vector<std::string> rows;
  int64_t total = 0;
  for (int i = 0; i < st.rows; ++i) {
    total += rowCents(i);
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

std::string sectionedCard() {
  return pdfium::testpdf::Build({PageSpec{
      {"Example Card Services", "Card ending in 5353", "Closing Date: 03/31/2024", "Previous Balance: $100.00",
       "New Balance: $150.00", "Date Description Amount", "Payments and Credits", "03/03 PAYMENT THANK YOU 50.00",
       "Purchases", "03/05 HARDWARE STORE 60.00", "03/09 BOOK SHOP 40.00", "Total Activity"}}});
}

json::object sectionedCardPatterns() {
  auto p = cardPatterns();
  p.erase("startDatePattern");
  p["sectionSigns"] = json::object{{"Payments and Credits", "credit"}, {"Purchases", "charge"}};
  return p;
}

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
    const int64_t cents = -rowCents(i);
    total += cents;
    rows.push_back(day(3, 1 + (i * 28 / n)) + " " + kPayees[i % 12]);
    rows.push_back("STORE " + std::to_string(1000 + i) + " " + money(cents));
  }
  const int64_t opening = 2500000;
  const std::vector<std::string> header = {"Example Credit Union", "Statement Date: 03/31/2024",
                                           "Beginning Balance: " + money(opening),
                                           "Ending Balance: " + money(opening + total), "Date Description Amount"};
  return pdfium::testpdf::Build(spread(header, rows, {"End of Activity"}, pages));
}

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
  lines.reserve(static_cast<size_t>(std::max(n, 0)));
  for (int i = 0; i < n; ++i) {
    const auto v = static_cast<uint32_t>(i) * 2654435761U;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%u %u.%02u %u.%02u", v % 100, (v >> 8) % 1000, (v >> 3) % 100, (v >> 12) % 1000,
                  (v >> 5) % 100);
    lines.emplace_back(buf);
  }
  return lines;
}

std::string numberPage(int n) { return pdfium::testpdf::Build({PageSpec{numberLines(n)}}); }

std::string yearlessOverNewYear() {
  return pdfium::testpdf::Build(
      {PageSpec{{"Example Card Services", "Card ending in 6464", "Opening Date: 12/15/2023", "Closing Date: 01/14/2024",
                 "Previous Balance: $10.00", "New Balance: $40.00", "Date Description Amount", "12/20 BOOK SHOP 20.00",
                 "12/31 PARTY SUPPLIES 15.00", "01/05 REFUND -5.00", "Total Activity"}}});
}

std::string aboveBMP() {
  pdfium::testpdf::BuildOptions options;
  options.to_unicode[0x80] = kAboveBMP;
  return pdfium::testpdf::Build(
      {PageSpec{{"Example Card Services", "Card ending 7575", "\x80 SAVINGS JAR 4.50", "Closing Date: 03/31/2024"}}},
      options);
}

std::string imageOnly() {
  std::vector<unsigned char> rgb(8 * 8 * 3);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<unsigned char>(i * 37);
  std::string jpeg;
  stbi_write_jpg_to_func(
      [](void* ctx, void* data, int size) {
        static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<size_t>(size));
      },
      &jpeg, 8, 8, 3, rgb.data(), 90);
  return pdfium::testpdf::Build(
      {PageSpec{{}, 612, 792, std::nullopt, jpeg}, PageSpec{{}, 612, 792, std::nullopt, jpeg}});
}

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
  if (rc == 0) bytes = pdfium::testpdf::ReadFile(out);
  pdfium::testpdf::RemoveTemp(in);
  if (rc != 0) throw std::runtime_error("qpdf failed (is it installed? run scripts/bootstrap)");
  return bytes;
}

}  // namespace zorv::imports::statementpdfs
