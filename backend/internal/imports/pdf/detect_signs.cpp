// Layout detection: where a row's sign is printed (the amountSign setting).

#include "internal/imports/pdf/detect_helpers.hpp"

namespace zorv::imports {

// The amountSign setting that reads the rows as the statement means them.
// With a running balance beside each row, the balances decide: each row's
// sign is the one that carries the balance before it to its own, and the
// setting is the one under which the printed signs agree with every row
// the balances decide. Without one, a DR/CR statement is read the way that
// makes its opening and rows add up to its closing balance (a card prints
// payments CR, a bank account prints withdrawals DR).
std::string proposeAmountSign(const std::vector<detectedRow>& rows, bool runningBalance, bool marked,
                              std::optional<int64_t> opening, std::optional<int64_t> closing, bool card) {
  const auto sign = [](std::optional<int64_t> v) { return !v ? 0 : *v < 0 ? -1 : 1; };
  if (runningBalance) {
    // The rows since the last balance, their sides told by the next one.
    std::optional<int64_t> prev = opening;
    std::vector<size_t> group;
    int decided = 0, agreeSigned = 0, agreeCredit = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
      const auto& row = rows[i];
      const auto amount = readRowAmount(row.amount, kAmountSignSigned);
      const auto balance = row.balance.empty() ? std::nullopt : readRowAmount(row.balance, kAmountSignSigned);
      if (!amount || *amount == std::numeric_limits<int64_t>::min()) {
        prev.reset();
        group.clear();
        continue;
      }
      group.push_back(i);
      if (!balance) continue;
      std::vector<int64_t> sizes;
      for (const auto k : group) {
        const auto a = *readRowAmount(rows[k].amount, kAmountSignSigned);
        sizes.push_back(a < 0 ? -a : a);
      }
      // Where the columns tell every row's side, they decide.
      std::optional<std::vector<int>> told(std::vector<int>{});
      for (const auto k : group) {
        if (rows[k].side == 0) {
          told.reset();
          break;
        }
        told->push_back(rows[k].side);
      }
      if (const auto sides = told ? told : prev ? sidesFromBalances(*prev, sizes, *balance) : std::nullopt) {
        for (size_t k = 0; k < group.size(); ++k) {
          if (sizes[k] == 0) continue;
          ++decided;
          if (sign(readRowAmount(rows[group[k]].amount, kAmountSignSigned)) == (*sides)[k]) ++agreeSigned;
          if (sign(readRowAmount(rows[group[k]].amount, kAmountSignCreditMark)) == (*sides)[k]) ++agreeCredit;
        }
      }
      prev = balance;
      group.clear();
    }
    if (decided > 0) {
      if (agreeSigned == decided) return "";
      if (marked && agreeCredit == decided) return std::string(kAmountSignCreditMark);
      return std::string(kAmountSignColumns);
    }
  }
  if (!marked) return "";
  if (opening && closing) {
    __int128 asSigned = *opening, asCredit = *opening;
    for (const auto& row : rows) {
      asSigned += readRowAmount(row.amount, kAmountSignSigned).value_or(0);
      asCredit += readRowAmount(row.amount, kAmountSignCreditMark).value_or(0);
    }
    if (asCredit == *closing && asSigned != *closing) return std::string(kAmountSignCreditMark);
    if (asSigned == *closing) return "";
  }
  return card ? std::string(kAmountSignCreditMark) : "";
}

}  // namespace zorv::imports
