#pragma once
// How a statement's amounts meet its balances: the one rule every reader
// (spreadsheet, PDF) judges its rows by, from a printed opening to a
// closing or from one running balance to the next.

#include <cstdint>
#include <optional>
#include <vector>

namespace zorv::imports {

// What the amounts between two balances say of them.
enum class stepFit {
  kMadeUp,     // they carry the first balance to the second
  kOtherWay,   // they do with the last of them turned: that amount goes the other way
  kOff,        // neither: a line the rows lack, or an amount read wrong
  kNoOpening,  // there is no first balance to carry: nothing to judge
};

// `amounts`: what the rows after `from` up to the balance `to` come to, the
// last of them (`last`, the row `to` stands after) included.
stepFit fitStep(std::optional<__int128> from, __int128 amounts, int64_t last, __int128 to);

// Whether the amounts carry an opening to a closing, as fitStep judges it
// with no row singled out: kMadeUp, kOff, or kNoOpening without an opening.
stepFit addsUp(std::optional<int64_t> opening, const std::vector<int64_t>& amounts, int64_t closing);

// A statement row as its running balance sees it.
struct balanceRow {
  int64_t day = 0;  // any key that grows with the date
  int64_t amount = 0;
  std::optional<int64_t> balance;  // the balance printed after it
  bool sided = true;               // the file tells which way the amount goes
};

// The rows in the order they happened: by day, and within a day the way
// the balances run. A file lists its rows oldest or newest first, by day and
// within a day (some banks list the days newest first and a day's rows
// oldest first): of the two ways within a day, the one under which more of
// the balances step by their row's amount; with as many, newest first when
// the file ends on its oldest day.
std::vector<size_t> balanceOrder(const std::vector<balanceRow>& rows);

}  // namespace zorv::imports
