#pragma once
// Generated statement PDFs for tests and benchmarks, with the profile
// patterns (as JSON) that read each. Every name, number and amount is made up.

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "internal/pdfium/testpdf.hpp"

namespace zorv::imports::statementpdfs {

using Pages = std::vector<pdfium::testpdf::PageSpec>;

// A card statement with signed amounts: purchases positive, credits negative.
// `rows` rows spread over `pages` pages (at least one page). Opening balance
// 500.00, period 03/01/2024 to 03/31/2024, card ending 4242.
struct CardStatement {
  std::string pdf;
  int64_t openingCents = 0;
  int64_t closingCents = 0;
  int rows = 0;
};
CardStatement signedCard(int pages, int rowsPerPage);
boost::json::object signedCardPatterns();

// A card statement whose amounts are unsigned, their sign told by the section
// they stand in ("Payments and Credits" or "Purchases").
std::string sectionedCard();
boost::json::object sectionedCardPatterns();

// Checking 1111, savings 2222, then checking again on a later page.
Pages checkingAndSavings();
boost::json::object bankPatterns();

// Checking 1111 (2 rows), savings 2222 (4 rows) and checking 3333 (3 rows),
// one page each, with a column header above the rows.
std::string threeAccounts();

// A statement whose rows wrap: the payee on the dated line, the amount alone
// on the next one. `pages` pages of `rowsPerPage` rows.
std::string wrappedRows(int pages, int rowsPerPage);
boost::json::object wrappedRowPatterns();

// `n` short lines of numbers and nothing else ("12 345.67 890.12": no dates,
// labels or rows), as text lines and as one page: what layout detection must
// read in time linear in its lines.
std::vector<std::string> numberLines(int n);
std::string numberPage(int n);

// A card period from 12/15/2023 to 01/14/2024 whose rows carry no year.
std::string yearlessOverNewYear();

// A page whose third line holds a character above U+FFFF (U+1F4B0) before
// the payee; its text as the engine reads it.
std::string aboveBMP();
inline constexpr char32_t kAboveBMP = 0x1F4B0;

// Pages that carry an image and no text at all.
std::string imageOnly();

// The signed card statement, encrypted with a user password (qpdf).
std::string encrypted(const std::string& password);

// Statements as banks print them, each with its truth: the rows as the
// statement means them (money out negative on a bank account, charges
// positive and payments negative on a card), and the balances.
struct ShapeRow {
  std::string date;  // "YYYY-MM-DD"
  std::string payee;
  int64_t cents = 0;
};
struct ShapeAccount {
  std::string reference;
  std::string type;  // the account type the statement shows
  int64_t openingCents = 0;
  int64_t closingCents = 0;
  std::vector<ShapeRow> rows;
};
struct StatementShape {
  std::string name;
  std::string pdf;
  std::string bank;  // the bank's name, as the statement's head gives it
  std::vector<ShapeAccount> accounts;
};
enum class ShapeLayout {
  kWithdrawalsDeposits,  // unsigned amounts in two columns, a running balance
  kDebitCreditMarks,     // 1,234.56 DR / CR, the balance marked too
  kParentheses,          // (1,850.00) for money out, a running balance
  kCardCreditMarks,      // a card: charges plain, payments 1,234.56 CR
  kWrappedDescriptions,  // signed amounts, each description going on below
  kCheckingAndSavings,   // two accounts, the second one savings
  kDailyBalance,         // unsigned amounts in two columns, the balance on a day's last row only
  kAmountFirst,          // signed amounts printed before the description, a running balance
  kPageBalances,         // withdrawals and deposits, each page between its balance brought and carried forward
};
// Every page opens with the bank's heading and a page number and repeats the
// column header; bank statements carry their balance over each page break
// and end with a summary of daily balances.
StatementShape statementShape(ShapeLayout layout, int pages, int rowsPerPage);

}  // namespace zorv::imports::statementpdfs
