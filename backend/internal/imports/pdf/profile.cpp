#include "internal/imports/pdf/profile.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "internal/imports/csv.hpp"
#include "internal/imports/pdf/text.hpp"
#include "internal/platform/text/text.hpp"

namespace zorv::imports {

namespace {

RE2::Options memberOptions() {
  RE2::Options o;
  o.set_log_errors(false);
  o.set_max_mem(kProfilePatternMaxMem);
  return o;
}

const RE2& transactionLineRe() {
  static const RE2 re(
      R"(^\s*(?:\d{1,2}[/-]\d{1,2}(?:[/-]\d{2,4})?|\d{4}-\d{2}-\d{2}|(?i:jan|feb|mar|apr|may|jun|jul|aug|sep|oct|nov|dec)[a-z]*\.?\s+\d{1,2})\b)");
  return re;
}

const RE2& rowAmountTokenRe() {
  static const RE2 re(R"((?:^|\s)[+-]?\$?\d[\d,]*\.\d{2}-?(?:\s|$))");
  return re;
}

// The full layouts that statements also print without a year.
std::string_view yearlessLayout(std::string_view layout) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kLayouts{{
      {"01/02/2006", "01/02"},
      {"01/02/06", "01/02"},
      {"January 2, 2006", "January 2"},
      {"Jan 2, 2006", "Jan 2"},
      {"2 Jan 2006", "2 Jan"},
      {"2006-01-02", "01-02"},
  }};
  for (const auto& [full, yearless] : kLayouts)
    if (full == layout) return yearless;
  return {};
}

// Group 1 of the first match in text, or nullopt (also when the pattern has no group).
std::optional<std::string_view> firstGroup(const RE2& re, std::string_view text) {
  if (re.NumberOfCapturingGroups() < 1) return std::nullopt;
  std::array<re2::StringPiece, 2> m;
  if (!re.Match(text, 0, text.size(), RE2::UNANCHORED, m.data(), 2)) return std::nullopt;
  return std::string_view(m[1].data(), m[1].size());
}

std::unique_ptr<RE2> mustCompile(std::string_view key, std::string_view pattern) {
  auto re = compileProfilePattern(pattern);
  if (!re->ok()) throw wrapWith(ErrInvalidProfilePattern, std::string(key) + ": " + re->error());
  return re;
}

int parseInt(std::string_view s) {
  int v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return -1;
  return v;
}

// The byte length of the UTF-8 character at the start of s (1 for a stray byte).
size_t charWidth(std::string_view s) {
  const auto b = static_cast<unsigned char>(s[0]);
  size_t n = b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  n = std::min(n, s.size());
  for (size_t i = 1; i < n; ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 1;
  return n;
}

// A balance carried over a page, or the one the rows start from printed
// among them ("03/01 Beginning balance 1,000.00").
const RE2& carriedOverRe() {
  static const RE2 re(
      R"((?i)\b(?:brought|carried)\s+(?:forward|fwd|over)\b|\bbalance\s+(?:forward|fwd)\b|(?:^|\s)[bc]/f(?:\s|$))"
      R"(|\b(?:beginning|opening|starting|previous)\s+balance\b)");
  return re;
}

// The balance the rows end at printed among them, dated as a row ("31 Mar
// CLOSING BALANCE 4,363.40").
const RE2& closesRowsRe() {
  static const RE2 re(R"((?i)\b(?:closing|ending)\s+balance\b)");
  return re;
}

// The last money amount of a line, with its marks.
const RE2& lastAmountRe() {
  static const RE2 re(R"((?i).*(?:^|\s)(\(?[+-]?\$?\d[\d,]*\.\d{2}\)?-?(?:\s?(?:dr|cr)\b)?))");
  return re;
}

bool asciiDigit(char c) { return c >= '0' && c <= '9'; }

// The year printed right after a row's day and month: "/2026", "-26",
// ".2026" or ", 2026" always; after a blank ("03 Feb 26") only where the
// format says rows print their year, since a blank may just as well be
// followed by a reference or a figure. 0 when none is printed, or when it
// lies too far from the statement's own year to be one.
int printedRowYear(std::string_view after, bool spacedYear, int statementYear) {
  size_t i = 0;
  if (!after.empty() && (after[0] == '/' || after[0] == '-' || after[0] == '.')) {
    i = 1;
  } else {
    const bool comma = !after.empty() && after[0] == ',';
    i = comma ? 1 : 0;
    const size_t blanks = i;
    while (i < after.size() && (after[i] == ' ' || after[i] == '\t')) ++i;
    if (i == blanks || (!comma && !spacedYear)) return 0;
  }
  size_t j = i;
  while (j < after.size() && asciiDigit(after[j])) ++j;
  if (j - i != 2 && j - i != 4) return 0;
  if (j < after.size() && after[j] != ' ' && after[j] != '\t' && after[j] != ',') return 0;
  int year = parseInt(after.substr(i, j - i));
  if (j - i == 2) year += year < 69 ? 2000 : 1900;
  return year >= statementYear - 2 && year <= statementYear + 1 ? year : 0;
}

}  // namespace

std::optional<std::vector<int>> sidesFromBalances(int64_t before, const std::vector<int64_t>& sizes, int64_t after) {
  std::vector<size_t> open;  // the rows whose side counts
  for (size_t i = 0; i < sizes.size(); ++i)
    if (sizes[i] != 0) open.push_back(i);
  if (open.size() > kMaxSideRows) return std::nullopt;
  const __int128 want = static_cast<__int128>(after) - before;
  std::optional<uint32_t> found;
  for (uint32_t mask = 0; mask < (1u << open.size()); ++mask) {
    __int128 sum = 0;
    for (size_t k = 0; k < open.size(); ++k)
      sum += (mask >> k & 1u) ? sizes[open[k]] : -static_cast<__int128>(sizes[open[k]]);
    if (sum != want) continue;
    if (found) return std::nullopt;
    found = mask;
  }
  if (!found) return std::nullopt;
  std::vector<int> sides(sizes.size(), 1);
  for (size_t k = 0; k < open.size(); ++k) sides[open[k]] = (*found >> k & 1u) ? 1 : -1;
  return sides;
}

int amountColumnSide(std::string_view line, const char* amount) {
  if (amount < line.data() || amount > line.data() + line.size()) return 0;
  int tabs = 0;
  for (const char* c = amount; c > line.data() && (c[-1] == ' ' || c[-1] == kSideColumnMark); --c)
    tabs += c[-1] == kSideColumnMark;
  return tabs == 1 ? -1 : tabs == 2 ? 1 : 0;
}

std::string withoutSideMarks(std::string_view line) {
  if (line.find(kSideColumnMark) == std::string_view::npos) return std::string(line);
  std::string out;
  out.reserve(line.size());
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != kSideColumnMark) {
      out += line[i];
      continue;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    while (i + 1 < line.size() && (line[i + 1] == ' ' || line[i + 1] == kSideColumnMark)) ++i;
    out += ' ';
  }
  return out;
}

std::string_view withoutLeadingTime(std::string_view payee) {
  size_t i = 0;
  while (i < payee.size() && i < 2 && asciiDigit(payee[i])) ++i;
  if (i == 0 || i + 3 > payee.size() || payee[i] != ':' || !asciiDigit(payee[i + 1]) || !asciiDigit(payee[i + 2]))
    return payee;
  i += 3;
  if (i + 3 <= payee.size() && payee[i] == ':' && asciiDigit(payee[i + 1]) && asciiDigit(payee[i + 2])) i += 3;
  if (i >= payee.size() || (payee[i] != ' ' && payee[i] != '\t')) return payee;
  return platform::TrimASCIISpace(payee.substr(i));
}

namespace {

std::string centsText(int64_t cents) {
  const bool negative = cents < 0;
  const uint64_t v = negative ? 0 - static_cast<uint64_t>(cents) : static_cast<uint64_t>(cents);
  std::string frac = std::to_string(v % 100);
  if (frac.size() < 2) frac.insert(0, "0");
  return (negative ? "-" : "") + std::to_string(v / 100) + "." + frac;
}

// A line that sums up rather than records: a total, or an opening or
// closing balance.
const RE2& summaryLineRe() {
  static const RE2 re(
      R"((?i)^(?:sub)?totals?\b|\b(?:opening|closing|ending|beginning|new|previous|starting)\s+balance\b)");
  return re;
}

const RE2& pageMarkerRe() {
  static const RE2 re(R"((?i)\bpage\s+\d+(?:\s+of\s+\d+)?\b)");
  return re;
}

// What the rows of a read cannot show by themselves, listed with the rows
// that could not be read: a row dated outside the statement's period (a
// date read in the wrong order or year is never staged without a word),
// and a statement whose balance moves while no row was read (its rows are
// missing, not absent).
void checkRowsAgainstStatement(parsedStatement& st, const std::vector<std::string>& rowLines) {
  // Card rows may carry the day of the purchase, a few days before the
  // period opens; nothing is dated after the statement's date.
  constexpr int kDaysBeforeStart = 10;
  constexpr int kDaysAfterEnd = 3;
  if (st.StatementStartDate && *st.StatementStartDate <= st.Date) {
    const auto from = *st.StatementStartDate - kDaysBeforeStart;
    const auto to = st.Date + kDaysAfterEnd;
    for (size_t i = 0; i < st.Rows.size() && st.RowErrors.size() < kCSVRowMessages; ++i) {
      const auto day = st.Rows[i].Date.UTCDate();
      if (day < from || day > to)
        st.RowErrors.push_back("row \"" + (i < rowLines.size() ? rowLines[i] : st.Rows[i].Payee) + "\": dated " +
                               day.String() + ", outside the statement period " + st.StatementStartDate->String() +
                               " to " + st.Date.String());
    }
  }
  if (st.Rows.empty() && st.RowErrors.empty() && st.StartingBalanceCents &&
      *st.StartingBalanceCents != st.EndingBalanceCents)
    st.RowErrors.push_back("no transaction rows were read, but the balance moves from " +
                           centsText(*st.StartingBalanceCents) + " to " + centsText(st.EndingBalanceCents) +
                           ": the rows are missing");
}

}  // namespace

std::optional<int64_t> readRowAmount(std::string_view text, std::string_view amountSign) {
  auto t = platform::TrimASCIISpace(text);
  // A DR or CR mark after the amount, touching it or after a blank; some
  // banks print a lone D for an overdrawn balance or money out.
  int mark = 0;  // -1 DR, +1 CR
  const auto marks = [](char c) { return asciiDigit(c) || c == ' ' || c == ')' || c == '-'; };
  if (t.size() > 2) {
    const char a = static_cast<char>(t[t.size() - 2] | 0x20);
    const char b = static_cast<char>(t[t.size() - 1] | 0x20);
    if ((a == 'd' || a == 'c') && b == 'r' && marks(t[t.size() - 3])) {
      mark = a == 'd' ? -1 : 1;
      t = platform::TrimASCIISpace(t.substr(0, t.size() - 2));
    } else if ((t.back() == 'D' || t.back() == 'd') && marks(t[t.size() - 2])) {
      mark = -1;
      t = platform::TrimASCIISpace(t.substr(0, t.size() - 1));
    }
  }
  const auto v = parseAmountCents(t);
  if (!v || mark == 0) return v;
  if (*v == std::numeric_limits<int64_t>::min()) return std::nullopt;
  const int64_t magnitude = *v < 0 ? -*v : *v;
  const bool negative = amountSign == kAmountSignCreditMark ? mark > 0 : mark < 0;
  return negative ? -magnitude : magnitude;
}

bool printsDecimalComma(std::string_view text) {
  // An amount with a comma before its two decimals and points or blanks
  // between its thousands (1.234,56; 1 234,56; -12,50), as a word of its own.
  static const RE2 re(R"((?:^|\s)[-+]?\d{1,3}(?:[. ]\d{3})*,\d{2}-?(?:\s|$))");
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

bool amountBeforeDescription(std::string_view description) {
  static const RE2 re(R"(^\(?[+-]?\$?\d[\d,]*\.\d{2}\)?-?\s+\S*[A-Za-z])");
  return RE2::PartialMatch(re2::StringPiece(description.data(), description.size()), re);
}

bool summarisesRows(std::string_view description) {
  return RE2::PartialMatch(re2::StringPiece(description.data(), description.size()), summaryLineRe());
}

bool closesRows(std::string_view line) {
  return RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), closesRowsRe());
}

bool carriesBalanceOver(std::string_view description) {
  return RE2::PartialMatch(re2::StringPiece(description.data(), description.size()), carriedOverRe());
}

std::optional<std::vector<textSpan>> activityWindows(readWork& work, std::string_view text, const RE2& start,
                                                     const RE2& end) {
  std::vector<textSpan> out;
  const re2::StringPiece whole(text.data(), text.size());
  size_t pos = 0;
  while (pos <= text.size()) {
    re2::StringPiece m;
    if (!start.Match(whole, pos, whole.size(), RE2::UNANCHORED, &m, 1)) {
      work.Step(text.size() - pos);
      break;
    }
    const auto from = static_cast<size_t>(m.data() - text.data()) + m.size();
    work.Step(from - pos + 1);
    if (!end.Match(whole, from, whole.size(), RE2::UNANCHORED, &m, 1)) {
      work.Step(text.size() - from);
      if (out.empty()) return std::nullopt;
      out.push_back({from, text.size()});
      break;
    }
    const auto to = static_cast<size_t>(m.data() - text.data());
    work.Step(to - from + m.size() + 1);
    out.push_back({from, to});
    // Each window starts past the one before, also where both markers match
    // empty text.
    pos = std::max(to + m.size(), pos + 1);
  }
  return out;
}

std::unique_ptr<RE2> compileProfilePattern(std::string_view pattern) {
  return std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), memberOptions());
}

void validateProfilePatterns(const PDFProfilePatterns& p) {
  struct Named {
    std::string_view key;
    const std::string& pattern;
    bool optional;
    bool oneGroup;
  };
  const std::array<Named, 8> named{{
      {"matcherPattern", p.MatcherPattern, false, false},
      {"datePattern", p.DatePattern, false, true},
      {"startDatePattern", p.StartDatePattern, true, true},
      {"endingBalancePattern", p.EndingBalancePattern, false, true},
      {"activityStartPattern", p.ActivityStartPattern, false, false},
      {"activityEndPattern", p.ActivityEndPattern, false, false},
      {"startingBalancePattern", p.StartingBalancePattern, true, true},
      {"accountRefPattern", p.AccountRefPattern, true, true},
  }};
  for (const auto& n : named) {
    if (n.pattern.empty()) {
      if (n.optional) continue;
      throw wrapWith(ErrInvalidProfilePattern, std::string(n.key) + " is required");
    }
    const auto re = mustCompile(n.key, n.pattern);
    if (n.oneGroup && re->NumberOfCapturingGroups() != 1)
      throw wrapWith(ErrInvalidProfilePattern, std::string(n.key) + " must have exactly 1 capture group(s), has " +
                                                   std::to_string(re->NumberOfCapturingGroups()));
  }
  if (p.TransactionRowPattern.empty()) throw wrapWith(ErrInvalidProfilePattern, "transactionRowPattern is required");
  const auto row = mustCompile("transactionRowPattern", p.TransactionRowPattern);
  const int groups = row->NumberOfCapturingGroups();
  if (groups != 4 && groups != 5)
    throw wrapWith(ErrInvalidProfilePattern,
                   "transactionRowPattern must have exactly 4 capture groups (month, day, payee, amount), or 5 with "
                   "the running balance, has " +
                       std::to_string(groups));
  if (!p.AmountSign.empty() && p.AmountSign != kAmountSignSigned && p.AmountSign != kAmountSignColumns &&
      p.AmountSign != kAmountSignCreditMark)
    throw wrapWith(ErrInvalidProfilePattern, "amountSign must be \"signed\", \"columns\" or \"credit_mark\"");
  if (p.AmountSign == kAmountSignColumns && groups != 5)
    throw wrapWith(ErrInvalidProfilePattern,
                   "amountSign \"columns\" needs the running balance as the row pattern's fifth capture group");
  if (!p.RowDateFormat.empty() &&
      (p.RowDateFormat.find('D') == std::string::npos || p.RowDateFormat.find('M') == std::string::npos))
    throw wrapWith(ErrInvalidProfilePattern, "rowDateFormat must name both a month and a day");
  if (p.RowLineCount < 0 || p.RowLineCount > kMaxRowLines)
    throw wrapWith(ErrInvalidProfilePattern, "rowLineCount must be between 1 and " + std::to_string(kMaxRowLines));
}

const PDFParsingProfile& selectProfile(readWork& work, const std::vector<PDFParsingProfile>& profiles,
                                       std::string_view text) {
  for (const auto& p : profiles) {
    work.Step(text.size());
    const auto re = compileProfilePattern(p.Patterns.MatcherPattern);
    if (re->ok() && RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re)) return p;
  }
  throw platform::Error(ErrNoMatchingProfile);
}

std::optional<platform::Date> parseStatementDate(std::string_view layout, std::string_view text, std::string* err) {
  if (auto d = readDate(layout, text)) return d;
  std::string alt(layout);
  if (const auto i = alt.find("January"); i != std::string::npos) {
    alt.replace(i, 7, "Jan");
  } else if (const auto j = alt.find("Jan"); j != std::string::npos) {
    alt.replace(j, 3, "January");
  } else {
    alt.clear();
  }
  if (!alt.empty())
    if (auto d = readDate(alt, text)) return d;
  if (err) *err = "cannot read \"" + std::string(text) + "\" with the layout \"" + std::string(layout) + "\"";
  return std::nullopt;
}

bool looksLikeTransactionLine(std::string_view line) {
  return RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), transactionLineRe());
}

bool hasAmountToken(std::string_view line) {
  return RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), rowAmountTokenRe());
}

bool foreignAmountLine(std::string_view line) {
  static const RE2 re(R"([A-Z]{3}\s+[\d,]+\.\d{2}(?:\s+@\s*\d+(?:\.\d+)?)?|@\s*\d+\.\d+)");
  const auto t = platform::TrimASCIISpace(line);
  return RE2::FullMatch(re2::StringPiece(t.data(), t.size()), re);
}

std::pair<std::string, std::string> splitForeignAmount(std::string_view payee) {
  static const RE2 re(R"(^(.*?)\s+([A-Z]{3}\s+[\d,]+\.\d{2}(?:\s+@\s*\d+(?:\.\d+)?)?)$)");
  re2::StringPiece before, foreign;
  if (!RE2::FullMatch(re2::StringPiece(payee.data(), payee.size()), re, &before, &foreign)) return {std::string(payee), ""};
  return {std::string(before.data(), before.size()), std::string(foreign.data(), foreign.size())};
}

std::string joinWrappedRows(readWork& work, std::string_view text, int64_t maxLines) {
  if (maxLines < 2) return std::string(text);
  const auto window = static_cast<size_t>(std::min<int64_t>(maxLines, kMaxRowLines));
  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    const auto nl = text.find('\n', start);
    // Each line is read by a few expressions: about one step per byte each.
    work.Step(4 * ((nl == std::string_view::npos ? text.size() : nl) - start + 1));
    lines.push_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  std::string out;
  out.reserve(text.size());
  bool first = true;
  const auto emit = [&](std::string_view s) {
    if (!first) out += '\n';
    first = false;
    out += s;
  };
  for (size_t i = 0; i < lines.size();) {
    const auto head = platform::TrimASCIISpace(lines[i]);
    if (head.empty() || !looksLikeTransactionLine(head) || hasAmountToken(head)) {
      emit(lines[i++]);
      continue;
    }
    size_t end = 0;
    for (size_t j = i + 1; j < lines.size() && j - i < window; ++j) {
      const auto t = platform::TrimASCIISpace(lines[j]);
      if (t.empty() || looksLikeTransactionLine(t)) break;
      // A foreign amount stands between a description and its amount: the
      // row goes on to the amount in the statement's currency.
      if (hasAmountToken(t) && !foreignAmountLine(t)) {
        end = j;
        break;
      }
    }
    if (end == 0) {
      emit(lines[i++]);
      continue;
    }
    std::string joined;
    for (size_t k = i; k <= end; ++k) {
      if (k > i) joined += ' ';
      joined += platform::TrimASCIISpace(lines[k]);
    }
    emit(joined);
    i = end + 1;
  }
  return out;
}

std::unordered_set<std::string_view> pageFurniture(readWork& work, const std::vector<std::string_view>& lines,
                                                   const std::function<bool(size_t)>& isHeading) {
  std::unordered_set<std::string_view> out;
  std::unordered_map<std::string_view, int> seen;
  bool repeats = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    work.Step(lines[i].size() + 1);
    if (!lines[i].empty()) ++seen[lines[i]];
    repeats = repeats || (i > 0 && isHeading(i));
  }
  if (!repeats) return out;
  for (size_t h = 1; h < lines.size(); ++h) {
    if (!isHeading(h)) continue;
    std::vector<std::string_view> gap;
    bool rowAbove = false;
    for (size_t k = h; k-- > 0 && !isHeading(k);) {
      const auto t = lines[k];
      if (looksLikeTransactionLine(t) || hasAmountToken(t)) {
        rowAbove = true;
        break;
      }
      if (!t.empty()) gap.push_back(t);
    }
    if (!rowAbove) continue;
    for (const auto t : gap)
      if (seen[t] > 1) out.insert(t);
  }
  return out;
}

int parseRowMonth(std::string_view text) {
  auto t = platform::TrimASCIISpace(text);
  if (!t.empty() && t.back() == '.') t.remove_suffix(1);
  t = platform::TrimASCIISpace(t);
  if (!t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    const int m = t.size() > 2 ? -1 : parseInt(t);
    return m >= 1 && m <= 12 ? m : 0;
  }
  if (t.size() < 3) return 0;
  static constexpr std::array<std::string_view, 12> kNames{"jan", "feb", "mar", "apr", "may", "jun",
                                                           "jul", "aug", "sep", "oct", "nov", "dec"};
  std::string key(t.substr(0, 3));
  for (auto& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == key) return static_cast<int>(i) + 1;
  return 0;
}

bool rowDayFirst(std::string_view format) {
  const auto d = format.find('D');
  const auto m = format.find('M');
  return d != std::string_view::npos && m != std::string_view::npos && d < m;
}

rowMonthDayResult rowMonthDay(std::string_view format, std::string_view first, std::string_view second) {
  const bool dayFirst = rowDayFirst(format);
  const auto dayText = platform::TrimASCIISpace(dayFirst ? first : second);
  const int day = parseInt(dayText);
  return {parseRowMonth(dayFirst ? second : first), day < 0 ? 0 : day};
}

parsedStatement parseWithProfile(readWork& work, const PDFParsingProfile& profile, std::string_view text,
                                 bool invertAmounts) {
  const auto& p = profile.Patterns;
  const int64_t factor = invertAmounts == profile.AmountsReversed ? 1 : -1;
  parsedStatement out;

  // Each search of the whole text: a step per byte.
  work.Step(text.size());
  const auto dateRe = mustCompile("datePattern", p.DatePattern);
  const auto dateText = firstGroup(*dateRe, text);
  if (!dateText) throw platform::Error(ErrStatementDateNotFound);
  std::string dateErr;
  const auto date = parseStatementDate(p.DateLayout, *dateText, &dateErr);
  if (!date) throw wrapWith(ErrStatementDateNotFound, dateErr);
  out.Date = *date;

  if (!p.StartDatePattern.empty()) {
    work.Step(text.size());
    const auto re = compileProfilePattern(p.StartDatePattern);
    const auto layout = p.StartDateLayout.empty() ? std::string_view(p.DateLayout) : p.StartDateLayout;
    if (const auto t = re->ok() ? firstGroup(*re, text) : std::nullopt) {
      if (auto d = parseStatementDate(layout, *t, nullptr)) {
        out.StatementStartDate = d;
      } else if (const auto yl = yearlessLayout(layout); !yl.empty()) {
        if (const auto md = readDate(yl, *t)) {
          const int year = md->Month() > out.Date.Month() ? out.Date.Year() - 1 : out.Date.Year();
          out.StatementStartDate = platform::Date::FromYMD(year, md->Month(), md->Day());
        }
      }
    }
  }

  work.Step(text.size());
  const auto endRe = mustCompile("endingBalancePattern", p.EndingBalancePattern);
  const auto endText = firstGroup(*endRe, text);
  if (!endText) throw platform::Error(ErrEndingBalanceNotFound);
  const auto ending = readRowAmount(*endText, p.AmountSign);
  if (!ending) {
    throw wrapWith(ErrEndingBalanceNotFound, "invalid amount \"" + std::string(*endText) + "\"" +
                                                 (decimalComma(*endText) ? std::string(kDecimalCommaWords) : ""));
  }
  out.EndingBalanceCents = *ending * factor;

  std::optional<int64_t> printedOpening;
  if (!p.StartingBalancePattern.empty()) {
    work.Step(text.size());
    const auto re = compileProfilePattern(p.StartingBalancePattern);
    if (const auto t = re->ok() ? firstGroup(*re, text) : std::nullopt)
      if (const auto v = readRowAmount(*t, p.AmountSign)) printedOpening = v;
  }
  if (printedOpening) out.StartingBalanceCents = *printedOpening * factor;

  const auto startRe = mustCompile("activityStartPattern", p.ActivityStartPattern);
  const auto endActRe = mustCompile("activityEndPattern", p.ActivityEndPattern);
  const auto windows = activityWindows(work, text, *startRe, *endActRe);
  if (!windows) throw platform::Error(ErrActivitySectionNotFound);
  const auto rowRe = mustCompile("transactionRowPattern", p.TransactionRowPattern);
  const bool sectioned = profile.SignConvention == kSignSectioned;
  const bool byBalance = p.AmountSign == kAmountSignColumns;
  const int groups = std::min(rowRe->NumberOfCapturingGroups(), 5);
  // The running balance as printed, where the statement shows one: its
  // opening balance, then each row's or carried-over line's.
  std::optional<int64_t> running = printedOpening;
  // Where rows may span lines, a description that goes on below its amount:
  // the row it goes on from, and how many more lines it may take.
  // (kNoRow: none to go on from.)
  constexpr size_t kNoRow = static_cast<size_t>(-1);
  size_t lastRow = kNoRow;
  int64_t tail = 0;
  // Rows print their year after a blank ("03 Feb 26") where the format says so.
  const bool spacedYear = p.RowDateFormat.find('Y') != std::string::npos;
  // The line each row was read from, to name it.
  std::vector<std::string> rowLines;
  // Under "columns": the rows read since the last balance printed, whose
  // side the next printed balance tells (a balance may stand on a day's last
  // row only), each with its size, what its side is multiplied by, and the
  // side its column tells where the page sets money out and in apart (0:
  // none told).
  struct pendingRow {
    size_t index;
    int64_t size;
    int64_t multiplier;
    int side;
  };
  std::vector<pendingRow> pending;
  // Rows whose side no balance tells: listed, and taken out of the rows at
  // the end (staged, each would be a guess at which way the money went).
  std::vector<size_t> unsided;
  // The balances printed between the rows (a page's brought or carried
  // forward, or a row's where its columns told every side since the one
  // before), each with its line: checkpoints the rows up to it must meet.
  std::vector<balanceCheckpoint> checkpoints;
  std::vector<std::string> checkpointLines;
  // `line`: the row the balance `after` is printed on, none for the closing.
  const auto settle = [&](std::optional<int64_t> after, std::string_view line) {
    if (pending.empty()) return;
    // The sides the columns tell are taken; the balances tell the others.
    std::vector<int64_t> sizes;
    __int128 told = 0;
    for (const auto& r : pending) {
      if (r.side == 0) {
        sizes.push_back(r.size);
      } else {
        told += static_cast<__int128>(r.side) * r.size;
      }
    }
    const bool fromColumns = sizes.empty();
    const auto before = running ? std::optional<__int128>(*running + told) : std::nullopt;
    const bool fits = before && after && *before >= std::numeric_limits<int64_t>::min() &&
                      *before <= std::numeric_limits<int64_t>::max();
    work.Step(size_t{1} << std::min(sizes.size(), kMaxSideRows));
    const auto sides = fromColumns ? std::optional<std::vector<int>>(std::vector<int>{})
                       : fits      ? sidesFromBalances(static_cast<int64_t>(*before), sizes, *after)
                                   : std::nullopt;
    if (fromColumns && after && !line.empty() && *after != std::numeric_limits<int64_t>::min()) {
      // Each side told, the balance checks the rows up to it.
      checkpoints.push_back({out.Rows.size(), *after * factor});
      checkpointLines.push_back(withoutSideMarks(line));
    }
    for (size_t k = 0, u = 0; k < pending.size(); ++k) {
      if (pending[k].side != 0) {
        out.Rows[pending[k].index].AmountCents = pending[k].side * pending[k].size * pending[k].multiplier;
        continue;
      }
      if (sides) {
        out.Rows[pending[k].index].AmountCents = (*sides)[u++] * pending[k].size * pending[k].multiplier;
        continue;
      }
      unsided.push_back(pending[k].index);
      if (out.RowErrors.size() < kCSVRowMessages) {
        out.RowErrors.push_back("row \"" + rowLines[pending[k].index] + "\": " +
                                (running ? "the running balance doesn't tell whether it is money in or out"
                                         : "no balance is printed before it, so whether it is money in or out "
                                           "can't be told"));
      }
    }
    pending.clear();
  };
  // A date printed once for a day's rows: the rows below it take it.
  std::optional<platform::Date> lastDate;
  // The statement's head, above its first rows: a page that repeats its
  // lines goes on from no row.
  std::set<std::string_view> headLines;
  if (!windows->empty()) {
    std::string_view head = text.substr(0, windows->front().start);
    work.Step(head.size());
    while (!head.empty()) {
      const auto nl = head.find('\n');
      if (const auto l = platform::TrimASCIISpace(head.substr(0, nl)); !l.empty()) headLines.insert(l);
      head.remove_prefix(nl == std::string_view::npos ? head.size() : nl + 1);
    }
  }
  // A line of the rows' own, not a page's marker, the table's head or end,
  // nor a line of the statement's head that a page repeats.
  // A marker that matches where nothing is written (the end of the text,
  // "\z") marks no line.
  const bool startMarks = !RE2::PartialMatch("", *startRe);
  const bool endMarks = !RE2::PartialMatch("", *endActRe);
  // The window's page furniture: never a row nor part of one.
  std::unordered_set<std::string_view> furniture;
  const auto amongRows = [&](std::string_view line) {
    const re2::StringPiece l(line.data(), line.size());
    return !RE2::PartialMatch(l, pageMarkerRe()) && !(startMarks && RE2::PartialMatch(l, *startRe)) &&
           !(endMarks && RE2::PartialMatch(l, *endActRe)) && headLines.count(line) == 0 && furniture.count(line) == 0;
  };
  const auto continues = [&](std::string_view line) {
    return !line.empty() && !looksLikeTransactionLine(line) && !hasAmountToken(line) && amongRows(line);
  };
  // Lines of the table that carry a date or an amount but were read as no
  // row and listed as none (a row wrapped over more lines than are joined):
  // named where the rows read do not add up, so a missing row is never
  // missing without a word.
  std::vector<std::string> unread;
  const auto mayBeRow = [&](std::string_view line) {
    return (looksLikeTransactionLine(line) || hasAmountToken(line)) &&
           !RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), summaryLineRe()) && amongRows(line);
  };
  for (const auto& window : *windows) {
    lastRow = kNoRow;
    const std::string block =
        joinWrappedRows(work, text.substr(window.start, window.end - window.start), p.RowLineCount);
    furniture.clear();
    if (startMarks) {
      std::vector<std::string_view> blockLines;
      for (std::string_view rest(block); !rest.empty();) {
        const auto nl = rest.find('\n');
        blockLines.push_back(platform::TrimASCIISpace(rest.substr(0, nl)));
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
      }
      furniture = pageFurniture(work, blockLines, [&](size_t i) {
        return RE2::PartialMatch(re2::StringPiece(blockLines[i].data(), blockLines[i].size()), *startRe);
      });
    }
    int64_t sectionSign = 1;
    std::string_view rest(block);
    while (true) {
      const auto nl = rest.find('\n');
      const auto line = platform::TrimASCIISpace(rest.substr(0, nl));
      work.Step((nl == std::string_view::npos ? rest.size() : nl) + 1);
      const auto next = [&] {
        if (nl == std::string_view::npos) return false;
        rest.remove_prefix(nl + 1);
        return true;
      };
      if (sectioned) {
        if (const auto it = p.SectionSigns.find(std::string(line)); it != p.SectionSigns.end()) {
          sectionSign = it->second == "credit" ? -1 : 1;
          tail = 0;
          if (!next()) break;
          continue;
        }
      }
      if (carriesBalanceOver(line) || closesRows(line)) {
        // A balance carried over a page is no transaction; it is the balance
        // the next row starts from. Nor is the closing balance printed as
        // the table's last line: the balance the rows end at.
        std::array<re2::StringPiece, 2> m;
        if (RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), lastAmountRe(), &m[1]))
          if (const auto v = readRowAmount(std::string_view(m[1].data(), m[1].size()), p.AmountSign)) {
            if (byBalance) settle(v, {});
            running = v;
            if (*v != std::numeric_limits<int64_t>::min()) {
              checkpoints.push_back({out.Rows.size(), *v * factor});
              checkpointLines.emplace_back(line);
            }
          }
        tail = 0;
        if (!next()) break;
        continue;
      }
      const size_t rowsBefore = out.Rows.size();
      bool matched = false;
      std::string_view remain = line;
      std::array<re2::StringPiece, 6> m;
      while (!remain.empty() && groups >= 4 &&
             rowRe->Match(re2::StringPiece(remain.data(), remain.size()), 0, remain.size(), RE2::UNANCHORED, m.data(),
                          groups + 1)) {
        // The search may have read the rest of the line.
        work.Step(remain.size());
        const auto g = [&](int i) { return std::string_view(m[i].data(), m[i].size()); };
        auto [month, day] = rowMonthDay(p.RowDateFormat, g(1), g(2));
        bool dated = month != 0 && day >= 1 && day <= 31;
        // A row without a date (the pattern's date is optional) takes the
        // date of the row above it; before any dated row, or where it reads
        // as a total or a balance, it is no row.
        const bool undated = m[1].data() == nullptr && m[2].data() == nullptr;
        if (undated && lastDate && !RE2::PartialMatch(re2::StringPiece(g(3).data(), g(3).size()), summaryLineRe())) {
          month = lastDate->Month();
          day = lastDate->Day();
          dated = true;
        }
        if (!dated && !undated && readRowAmount(g(4), p.AmountSign)) {
          // A row whose date does not read is listed, never dropped unseen.
          matched = true;
          if (out.RowErrors.size() < kCSVRowMessages)
            out.RowErrors.push_back("row \"" + std::string(line) + "\": cannot read the date \"" + std::string(g(1)) +
                                    " " + std::string(g(2)) + "\" with the " +
                                    (rowDayFirst(p.RowDateFormat) ? "day" : "month") + " first");
        }
        if (dated) {
          matched = true;
          const auto amount = readRowAmount(g(4), p.AmountSign);
          const auto balance = groups >= 5 && m[5].data() != nullptr ? readRowAmount(g(5), p.AmountSign) : std::nullopt;
          if (!amount) {
            if (out.RowErrors.size() < kCSVRowMessages)
              out.RowErrors.push_back("row \"" + std::string(line) + "\": invalid amount \"" + std::string(g(4)) +
                                      "\"" + (decimalComma(g(4)) ? std::string(kDecimalCommaWords) : ""));
          } else {
            // The side of a row in columns is the one that carries the
            // balance before it to the next balance printed (settled there).
            const bool bySide = byBalance && *amount != std::numeric_limits<int64_t>::min();
            const int64_t printed = bySide && *amount < 0 ? -*amount : *amount;
            int year = 0;
            if (undated) {
              year = lastDate->Year();
            } else {
              const char* dateEnd = std::max(m[1].data() + m[1].size(), m[2].data() + m[2].size());
              const int printedYear = printedRowYear(
                  std::string_view(dateEnd, static_cast<size_t>(remain.data() + remain.size() - dateEnd)), spacedYear,
                  out.Date.Year());
              year = printedYear != 0 ? printedYear : month > out.Date.Month() ? out.Date.Year() - 1 : out.Date.Year();
            }
            const int64_t multiplier = (sectioned ? sectionSign : 1) * factor;
            const int64_t cents = printed * multiplier;
            auto payee = std::string(withoutLeadingTime(platform::TrimASCIISpace(g(3))));
            if ((groups < 5 || m[5].data() == nullptr) && amountBeforeDescription(payee)) {
              // What was read as its amount may be the running balance: the
              // row is listed, and nothing it may not print is staged.
              lastDate = platform::Date::FromYMD(year, month, day);
              if (out.RowErrors.size() < kCSVRowMessages)
                out.RowErrors.push_back("row \"" + std::string(line) +
                                        "\": an amount stands before its description; the amount read (" +
                                        std::string(g(4)) + ") may be the running balance");
            } else if (!(profile.SkipZeroAmountRows && cents == 0)) {
              stagingRow r;
              lastDate = platform::Date::FromYMD(year, month, day);
              if (bySide && printed != 0)
                pending.push_back({out.Rows.size(), printed, multiplier,
                                   amountColumnSide(line, m[4].data()) * (profile.AmountsReversed ? -1 : 1)});
              r.Date = platform::Timestamp::FromUTCDate(*lastDate);
              r.AmountCents = cents;
              // A foreign amount read with the description is its memo.
              auto [described, foreign] = splitForeignAmount(payee);
              if (!foreign.empty() && !described.empty()) {
                r.Payee = std::move(described);
                r.Memo = std::move(foreign);
              } else {
                r.Payee = std::move(payee);
              }
              rowLines.push_back(withoutSideMarks(line));
              out.Rows.push_back(std::move(r));
            }
            if (bySide && balance) {
              settle(balance, line);
              running = balance;
            }
          }
        }
        // What follows the match is scanned next; an empty match steps one
        // character on so the scan cannot stand still.
        auto after = static_cast<size_t>(m[0].data() - remain.data()) + m[0].size();
        if (m[0].empty()) after += after < remain.size() ? charWidth(remain.substr(after)) : 1;
        remain = after >= remain.size() ? std::string_view{} : remain.substr(after);
        remain.remove_prefix(std::min(remain.find_first_not_of(" \t"), remain.size()));
      }
      if (matched) {
        lastRow = out.Rows.size() > rowsBefore ? out.Rows.size() - 1 : kNoRow;
        tail = p.RowLineCount - 1;
      } else if (tail > 0 && lastRow != kNoRow && continues(line)) {
        out.Rows[lastRow].Payee += ' ';
        out.Rows[lastRow].Payee += line;
        --tail;
      } else {
        tail = 0;
        if (unread.size() < kCSVRowMessages && mayBeRow(line)) unread.emplace_back(line);
      }
      if (!next()) break;
    }
  }
  // The rows after the last balance printed end at the closing balance.
  if (byBalance) settle(ending, {});
  // Each balance printed between the rows is met by the rows above it, or
  // its page lacks a line: named there (a page whose rows were listed
  // already has its words).
  if (!checkpoints.empty()) {
    std::vector<int64_t> amounts;
    amounts.reserve(out.Rows.size());
    for (const auto& r : out.Rows) amounts.push_back(r.AmountCents);
    const auto fits = fitCheckpoints(out.StartingBalanceCents, amounts, checkpoints);
    std::vector<size_t> listed = unsided;
    std::sort(listed.begin(), listed.end());
    for (size_t k = 0, from = 0; k < fits.size(); from = checkpoints[k].rows, ++k) {
      if (fits[k] != stepFit::kOff && fits[k] != stepFit::kOtherWay) continue;
      const auto firstListed = std::lower_bound(listed.begin(), listed.end(), from);
      if (firstListed != listed.end() && *firstListed < checkpoints[k].rows) continue;
      if (out.RowErrors.size() < kCSVRowMessages)
        out.RowErrors.push_back("balance \"" + checkpointLines[k] +
                                "\": the rows read since the balance before it don't come to it; a row above it "
                                "on its page is missing or read wrong");
    }
  }
  if (!unsided.empty()) {
    std::sort(unsided.begin(), unsided.end());
    size_t kept = 0, u = 0;
    for (size_t i = 0; i < out.Rows.size(); ++i) {
      if (u < unsided.size() && unsided[u] == i) {
        ++u;
        continue;
      }
      if (kept != i) {
        out.Rows[kept] = std::move(out.Rows[i]);
        rowLines[kept] = std::move(rowLines[i]);
      }
      ++kept;
    }
    out.Rows.resize(kept);
    rowLines.resize(kept);
  }
  if (!unread.empty() && !out.Rows.empty() && out.StartingBalanceCents) {
    __int128 sum = *out.StartingBalanceCents;
    for (const auto& r : out.Rows) sum += r.AmountCents;
    if (sum != out.EndingBalanceCents)
      for (const auto& line : unread)
        if (out.RowErrors.size() < kCSVRowMessages)
          out.RowErrors.push_back("row \"" + line +
                                  "\": not read as a transaction, and the rows read don't add up to the closing "
                                  "balance");
  } else if (!unread.empty() && !out.Rows.empty()) {
    // With no opening printed nothing shows the rows whole: such a line
    // may be a row (one over lines that carry a foreign amount).
    for (const auto& line : unread)
      if (out.RowErrors.size() < kCSVRowMessages)
        out.RowErrors.push_back("row \"" + line +
                                "\": not read as a transaction, and with no opening balance printed the rows read "
                                "can't be checked against the closing balance");
  }
  checkRowsAgainstStatement(out, rowLines);
  return out;
}

stepFit rowsFit(const parsedStatement& st) {
  std::vector<int64_t> amounts;
  amounts.reserve(st.Rows.size());
  for (const auto& r : st.Rows) amounts.push_back(r.AmountCents);
  return addsUp(st.StartingBalanceCents, amounts, st.EndingBalanceCents);
}

parsedStatement readWithProfile(readWork& work, const PDFParsingProfile& profile, std::string_view text,
                                bool invertAmounts) {
  auto st = parseWithProfile(work, profile, text, invertAmounts);
  if (rowsFit(st) != stepFit::kOff) return st;
  auto wider = profile;
  for (int64_t height = std::max<int64_t>(profile.Patterns.RowLineCount, 1) + 1; height <= kMaxRowLines; ++height) {
    wider.Patterns.RowLineCount = height;
    auto joined = parseWithProfile(work, wider, text, invertAmounts);
    if (rowsFit(joined) == stepFit::kMadeUp) return joined;
  }
  return st;
}

PDFProfileProposal buildPDFProfilePreview(readWork& work, const PDFParsingProfile& profile, std::string_view text,
                                          bool invertAmounts) {
  PDFProfileProposal out;
  out.Profile = profile;
  parsedStatement st;
  try {
    st = readWithProfile(work, profile, text, invertAmounts);
  } catch (const platform::Error& e) {
    if (contextEnded(e)) throw;
    out.ParseError = e.Message();
    return out;
  }
  PDFProfilePreview pv;
  pv.StatementDate = st.Date;
  pv.StatementStartDate = st.StatementStartDate;
  pv.StatementStartingBalanceCents = st.StartingBalanceCents;
  pv.StatementEndingBalanceCents = st.EndingBalanceCents;
  // Each amount fits in 64 bits, their sum need not: added up wider.
  __int128 sum = 0;
  for (const auto& r : st.Rows) {
    pv.SampleRows.push_back({r.Date.UTCDate(), r.AmountCents, r.Payee});
    sum += r.AmountCents;
  }
  pv.RowCount = static_cast<int64_t>(st.Rows.size());
  pv.RowErrors = std::move(st.RowErrors);
  out.Preview = std::move(pv);
  if (!st.StartingBalanceCents) {
    out.ConsistencyNote = std::string(kNoStartingBalanceNote);
    return out;
  }
  const __int128 expected = *st.StartingBalanceCents + sum;
  const __int128 delta = expected - st.EndingBalanceCents;
  const auto fits = [](__int128 v) {
    return v >= std::numeric_limits<int64_t>::min() && v <= std::numeric_limits<int64_t>::max();
  };
  if (!fits(expected) || !fits(delta)) {
    out.ConsistencyNote = std::string(kAmountsTooLargeNote);
    return out;
  }
  out.ConsistencyCheck = PDFProfileConsistencyCheck{expected == st.EndingBalanceCents, static_cast<int64_t>(expected),
                                                    st.EndingBalanceCents, static_cast<int64_t>(delta)};
  return out;
}

}  // namespace zorv::imports
