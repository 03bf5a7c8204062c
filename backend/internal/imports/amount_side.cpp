#include "internal/imports/amount_side.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "internal/imports/csv.hpp"
#include "internal/platform/text/text.hpp"
// kMoneyOutMarks, kMoneyInMarks, kOverdrawnMarks: the words of side_marks.json.
#include "internal/imports/side_marks.inc"

namespace zorv::imports {

namespace {

template <size_t N>
bool listed(const std::array<std::string_view, N>& words, std::string_view w) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view m) { return platform::EqualFold(m, w); });
}

bool upperCode(std::string_view t) {
  return t.size() == 3 && std::all_of(t.begin(), t.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

bool numberChar(char c) { return (c >= '0' && c <= '9') || c == ')' || c == '(' || c == '.' || c == '-' || c == '+'; }

// `t` less a word of `width` bytes that `isWord` accepts at its end or its
// start, set off by a space or standing against the number; `t` as it is
// when there is none.
template <class IsWord>
std::string_view dropWord(std::string_view t, size_t width, IsWord&& isWord, std::string_view* word) {
  if (t.size() > width && isWord(t.substr(t.size() - width)) &&
      (t[t.size() - width - 1] == ' ' || numberChar(t[t.size() - width - 1]))) {
    *word = t.substr(t.size() - width);
    return trimSpace(t.substr(0, t.size() - width));
  }
  if (t.size() > width && isWord(t.substr(0, width)) && (t[width] == ' ' || numberChar(t[width]))) {
    *word = t.substr(0, width);
    return trimSpace(t.substr(width));
  }
  return t;
}

// The longest side mark (or, on a balance, overdrawn mark) at either end of `t`.
std::string_view dropMark(std::string_view t, bool balance, std::string_view* mark) {
  // Marks are words: a text that starts and ends with no letter has none.
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (t.empty() || (!letter(t.front()) && !letter(t.back()) && t.back() != '.')) return t;
  auto isMark = [&](std::string_view w) {
    return sideOf(w).has_value() || (balance && overdrawnMark(w));
  };
  for (size_t width = 6; width >= 1; --width) {
    const std::string_view rest = dropWord(t, width, isMark, mark);
    if (!mark->empty()) return rest;
  }
  return t;
}

// Whole units written with a point before three digits ("2.500", "-1.200",
// "$1.250"): a point that groups thousands or one before three decimals.
bool thousandsOrDecimals(std::string_view t) {
  size_t before = 0, after = 0, points = 0;
  char first = 0;
  for (const char c : t) {
    if (c == ',') return false;
    if (c == '.') {
      ++points;
    } else if (c >= '0' && c <= '9') {
      if (before == 0 && points == 0) first = c;
      ++(points == 0 ? before : after);
    }
  }
  return points == 1 && before >= 1 && before <= 3 && first != '0' && after == 3;
}

// The number part of a money text as parseAmountCents reads it, with what
// it says of its own sign.
std::string_view numberPart(std::string_view t, std::string& buffer, bool& plus) {
  plus = false;
  // "$(1,500.00)": the parentheses inside the currency sign.
  if (t.size() > 3 && t.starts_with("$(") && t.back() == ')') {
    buffer = "(" + std::string(t.substr(2));
    t = buffer;
  }
  if (t.size() > 1 && t.back() == '+' && t.front() != '-' && t.front() != '+' && t.front() != '(') {
    plus = true;
    t = trimSpace(t.substr(0, t.size() - 1));
  } else if (t.starts_with('+') || t.starts_with("$+")) {
    plus = true;
  }
  return t;
}

}  // namespace

std::optional<bool> sideOf(std::string_view word) {
  word = trimSpace(word);
  if (word.empty()) return std::nullopt;
  if (listed(kMoneyOutMarks, word)) return true;
  if (listed(kMoneyInMarks, word)) return false;
  return std::nullopt;
}

bool overdrawnMark(std::string_view word) { return listed(kOverdrawnMarks, trimSpace(word)); }

std::optional<rowAmount> readRowAmount(std::string_view text, bool balance) {
  std::string_view t = trimSpace(text);
  std::string_view code, mark;
  // A mark and a code, in either order.
  for (int pass = 0; pass < 2; ++pass) {
    if (mark.empty()) t = dropMark(t, balance, &mark);
    if (code.empty()) t = dropWord(t, 3, upperCode, &code);
  }
  if ((!mark.empty() || !code.empty()) && t.empty()) return std::nullopt;
  std::string buffer;
  bool plus = false;
  t = numberPart(t, buffer, plus);
  if (thousandsOrDecimals(t)) return std::nullopt;
  const auto cents = parseAmountCents(t);
  if (!cents || *cents == std::numeric_limits<int64_t>::min()) return std::nullopt;
  rowAmount a{*cents, false, *cents < 0, plus, false};
  if (mark.empty()) return a;
  const bool out = overdrawnMark(mark) || *sideOf(mark);
  if ((!out && a.minus) || (out && a.plus)) return std::nullopt;
  a.cents = out ? -std::abs(*cents) : std::abs(*cents);
  a.marked = true;
  a.markedOut = out;
  return a;
}

std::string amountFault(std::string_view text) {
  text = trimSpace(text);
  if (decimalComma(text)) return " " + quoteAtMost(text, kQuotedChars) + std::string(kDecimalCommaWords);
  std::string_view mark;
  std::string buffer;
  bool plus = false;
  if (thousandsOrDecimals(numberPart(dropMark(text, true, &mark), buffer, plus))) {
    return " " + quoteAtMost(text, kQuotedChars) +
           ": a point before three digits may group thousands or mark decimals; write the amount with its cents";
  }
  return {};
}

sidedFigure sideOfFigure(const rowAmount& own, amountColumn column, std::string_view sideWord,
                         std::string_view figure) {
  sidedFigure f{own.cents, own.marked, own.marked || own.minus || own.plus, {}};
  sideWord = trimSpace(sideWord);
  if (!sideWord.empty()) {
    const std::optional<bool> out = sideOf(sideWord);
    const std::string side = quoteAtMost(sideWord, kQuotedChars);
    if (!out) {
      f.fault = "invalid " + (figure == "amount" ? std::string() : std::string(figure) + " ") + "side " + side +
                ": Dr or Cr";
    } else if ((own.marked && own.markedOut != *out) || (!own.marked && !*out && own.minus) ||
               (!own.marked && *out && own.plus)) {
      f.fault = "invalid " + std::string(figure) + " beside the side " + side;
    } else {
      f.cents = *out ? -std::abs(own.cents) : std::abs(own.cents);
      f.marked = f.sided = true;
    }
    return f;
  }
  if (own.marked || column == amountColumn::kAny) return f;
  // The column's side, whatever the figure's own sign.
  f.cents = column == amountColumn::kMoneyOut ? -std::abs(own.cents) : std::abs(own.cents);
  f.sided = true;
  return f;
}

void fileSides::saw(const rowAmount& own, std::string_view sideWord) {
  const std::optional<bool> out = own.marked ? std::optional<bool>(own.markedOut) : sideOf(sideWord);
  if (out) {
    ++(*out ? out_ : in_);
  } else if (own.minus) {
    ++minus_;
  } else if (own.plus) {
    ++plus_;
  }
}

std::optional<bool> fileSides::bare() const {
  if (in_ > 0 && out_ == 0 && minus_ == 0) return true;
  if (out_ > 0 && in_ == 0 && plus_ == 0) return false;
  if (plus_ > 0 && minus_ == 0 && out_ == 0) return true;
  if (minus_ > 0) return false;
  return std::nullopt;
}

bool fileSides::bareByMarks() const { return in_ > 0 && out_ == 0 && minus_ == 0; }

}  // namespace zorv::imports
