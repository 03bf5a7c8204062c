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

// A balance a statement prints between its rows, as a page's balance
// carried forward or brought forward: the rows before it, from the opening
// or the checkpoint before, must come to it.
struct balanceCheckpoint {
  size_t rows = 0;  // the rows that stand before it
  int64_t balance = 0;
};
// Per checkpoint, how the rows since the balance before it (the opening,
// else the checkpoint before) meet it, as fitStep judges a step; kNoOpening
// for the first where no opening is printed.
std::vector<stepFit> fitCheckpoints(std::optional<int64_t> opening, const std::vector<int64_t>& amounts,
                                    const std::vector<balanceCheckpoint>& checkpoints);

// A statement row as its running balance sees it.
struct balanceRow {
  int64_t day = 0;  // any key that grows with the date
  int64_t amount = 0;
  std::optional<int64_t> balance;  // the balance printed after it
  bool sided = true;               // the file tells which way the amount goes
  bool marked = false;             // the balance's own mark (Dr, Cr, OD) gives its side: it is never turned
};

// A step of the balances the rows between do not make up.
struct balanceFault {
  size_t row = 0;  // the row the second balance stands after
  __int128 from = 0, to = 0;
  __int128 amounts = 0;  // what the rows of the step come to
  stepFit fit = stepFit::kOff;
};

// What a statement's running balance tells of its rows.
struct balanceReading {
  // The rows in the order they happened: by day, and within a day in an
  // order under which each balance steps by its row's amount (whatever
  // order the file lists them in); where no order does, the way the file
  // lists the days' rows, forward or back, that more balances agree with.
  std::vector<size_t> order;
  // The balances are the amount owed (a card's, rising with purchases):
  // they are read turned, and so are `opening` and `closing`.
  bool owed = false;
  // The balance before the first row (the printed opening, else the first
  // balance less the amounts up to it), when it fits in cents.
  std::optional<int64_t> opening;
  // The row whose balance the statement closes at: the latest with one
  // whose day no row without a balance shares after it. None without one.
  std::optional<size_t> closes;
  int64_t closing = 0;
  size_t steps = 0;  // the steps from one balance to the next judged
  size_t stillSteps = 0;  // of those, the steps of no money between equal balances
  std::vector<balanceFault> faults;
  // Rows without a side: those read the way the balance after them steps
  // (their amounts turned in `amounts`), and those before the first balance,
  // whose side no step tells.
  std::vector<size_t> turned, untold;
  // Rows without a side in a step the balances make up under more than one
  // choice of their sides (20.00 out and 20.00 in, or the other way): not told.
  std::vector<size_t> unsure;
  std::vector<int64_t> amounts;  // each row's amount as read
  // The balances fit the rows in orders that close apart (a one-day file
  // whose rows come back to where they began): those closings. Empty when
  // the closing is told.
  std::vector<int64_t> closings;
};
// `opening`: the balance the statement prints before its first row, when
// it prints one; the first balance steps from it.
balanceReading readBalances(const std::vector<balanceRow>& rows, std::optional<int64_t> opening = std::nullopt);

}  // namespace zorv::imports
