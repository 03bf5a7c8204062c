#pragma once
// Which way a statement's amounts go: the one side rule every spreadsheet
// reading goes by, and the money texts it reads the sides from.
//
// An amount's side comes from the strongest evidence the file gives:
//  1. a mark beside it in its own cell or in a side column ("Dr", "Dr.",
//     "D", "DB", "Debit"; "Cr", "Cr.", "C", "Credit": the words of
//     side_marks.json, which the page's mapper reads too), and on a balance
//     "OD" (overdrawn);
//  2. else the column it stands in: a money-in column holds money in and a
//     money-out column money out, whatever sign either is written with;
//  3. else its own sign: a minus (before, after, or parentheses) is money
//     out, a plus money in.
// Where the file marks one side only (marks or a plus on credits, debits
// left bare), a bare amount is the other side; where it marks neither, a
// bare amount is money in once any amount of the file carries a minus, and
// has no side otherwise (the balances then tell it, see running_balance).
// Evidence that disagrees in one figure (a mark against its own sign, a
// side column's word against the amount's mark or sign) makes no amount:
// the row is named, never read on a guess. The balance steps check every
// side where the file has balances.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::imports {

// What a side word says: true for money out, false for money in; nullopt for
// any other text, empty text included. Any case, surrounding space ignored.
std::optional<bool> sideOf(std::string_view word);
// Whether a word marks a balance as overdrawn ("OD").
bool overdrawnMark(std::string_view word);

// A row's money text as banks write it: what parseAmountCents reads (less
// "$(1,500.00)", read as the parentheses say), with a currency code beside
// it ("USD 12.00") set aside, a trailing plus read, and a side mark before
// or after it ("45.10 DR", "4.25 Dr.", "4.25DB"; "254.25 OD" on a balance).
struct rowAmount {
  int64_t cents = 0;  // signed as its mark or its sign says
  bool marked = false;   // a mark gave its side
  bool minus = false;    // written with a minus or parentheses of its own
  bool plus = false;     // written with a plus of its own
  bool markedOut = false;  // the mark says money out (or overdrawn)
};
// Nullopt for no amount: text that reads as none, a mark against the
// text's own sign ("-5.00 CR"), a decimal comma, or whole units with a
// point before three digits ("2.500", "-1.200": thousands or decimals).
// `balance`: the text is a balance, which may be marked "OD".
std::optional<rowAmount> readRowAmount(std::string_view text, bool balance = false);
// What a row's message adds to "invalid amount" for a money text refused
// for its form (a decimal comma, a point that may group thousands); empty
// for any other text.
std::string amountFault(std::string_view text);

// The column an amount stands in: its side, where the column gives one.
enum class amountColumn { kAny, kMoneyIn, kMoneyOut };

// One figure's side from its own evidence: its text's reading, the column
// it stands in and a side column's word beside it (empty when none). The
// cents signed as it goes; `sided` when anything gave a side (a bare
// amount has none yet); an error's words when the evidence disagrees.
struct sidedFigure {
  int64_t cents = 0;
  bool marked = false;  // a mark or a side word gave it: no sign setting turns it
  bool sided = false;
  std::string fault;    // "invalid amount beside the side \"Cr\"", ...
};
sidedFigure sideOfFigure(const rowAmount& own, amountColumn column, std::string_view sideWord,
                         std::string_view figure = "amount");

// The evidence of a whole file, gathered as its figures are read, and what
// it says of the figures left bare.
class fileSides {
 public:
  // A figure read: what its own text and its side column said.
  void saw(const rowAmount& own, std::string_view sideWord);
  // The side of a figure left bare: true for money out, false for money in,
  // nullopt when the file does not tell it.
  [[nodiscard]] std::optional<bool> bare() const;
  // Marks on money in alone made the bare figures money out: no sign
  // setting turns them. (Bare figures beside marks on money out are money
  // in as any unmarked figure is, and the setting turns them.)
  [[nodiscard]] bool bareByMarks() const;

 private:
  int64_t in_ = 0, out_ = 0;        // figures marked (a word) one way or the other
  int64_t plus_ = 0, minus_ = 0;    // figures signed one way or the other
};

}  // namespace zorv::imports
