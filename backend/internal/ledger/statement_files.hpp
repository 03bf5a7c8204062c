#pragma once
// Seeded bank statement files of a household for import benchmarks: ten
// years of CSV statements of six accounts, as a family's bank would hand
// them out. The same seed always gives the same files.

#include <cstdint>
#include <string>
#include <vector>

namespace zorv::ledger {

// One line of a statement file.
struct StatementLine {
  std::string Date;  // YYYY-MM-DD
  std::string Payee;
  int64_t AmountCents = 0;  // never zero
};

// One account's statement: a CSV text with the header
// "Date,Description,Amount" and its lines by date.
struct StatementFile {
  std::string Account;  // "checking", "visa", ...
  std::string Type;     // the account type to make for it
  std::string Filename;
  std::string CSV;
  std::vector<StatementLine> Lines;
};

// The six accounts' files (checking 33,716 lines, visa 35,119, joint
// 17,162, cash 9,831, store 7,572, savings 1,600: 105,000 lines), 2016 to
// 2025, over about 300 payees.
std::vector<StatementFile> HouseholdStatements(uint64_t seed = 1);

}  // namespace zorv::ledger
