#include "internal/imports/pdf/detect.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <memory>
#include <mutex>

#include "internal/imports/csv.hpp"
#include "internal/imports/pdf/lines.hpp"
#include "internal/imports/pdf/refs.hpp"
#include "internal/imports/pdf/sections.hpp"
#include "internal/pdfium/document.hpp"
#include "internal/platform/text/text.hpp"

namespace zorv::imports {

namespace {

using re2::StringPiece;

std::string_view trim(std::string_view s) { return platform::TrimSpace(s); }

std::unique_ptr<RE2> compile(std::string_view pattern) {
  RE2::Options o;
  o.set_log_errors(false);
  auto re = std::make_unique<RE2>(StringPiece(pattern.data(), pattern.size()), o);
  if (!re->ok()) return nullptr;
  return re;
}

// A fixed expression of the package (one of the k... texts below).
const RE2& fixed(const char* pattern);

struct match {
  size_t start = 0;
  size_t end = 0;
  std::vector<std::optional<std::string_view>> groups;  // 1-based groups, none when they took no part
};

// The match that `g` (the whole match, then each group) holds in `s`.
match matchOf(const std::vector<StringPiece>& g, std::string_view s) {
  match m;
  m.start = static_cast<size_t>(g[0].data() - s.data());
  m.end = m.start + g[0].size();
  for (size_t i = 1; i < g.size(); ++i) {
    if (g[i].data() == nullptr) {
      m.groups.emplace_back(std::nullopt);
    } else {
      m.groups.emplace_back(std::string_view(g[i].data(), g[i].size()));
    }
  }
  return m;
}

// Every non-overlapping match of `re` in `s`, left to right.
std::vector<match> allMatches(const RE2& re, std::string_view s) {
  std::vector<match> out;
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<StringPiece> g(static_cast<size_t>(n));
  size_t pos = 0;
  while (pos <= s.size()) {
    if (!re.Match(StringPiece(s.data(), s.size()), pos, s.size(), RE2::UNANCHORED, g.data(), n)) break;
    match m = matchOf(g, s);
    pos = m.end > m.start ? m.end : m.end + 1;
    out.push_back(std::move(m));
  }
  return out;
}

std::optional<match> firstMatch(const RE2& re, std::string_view s) {
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<StringPiece> g(static_cast<size_t>(n));
  if (!re.Match(StringPiece(s.data(), s.size()), 0, s.size(), RE2::UNANCHORED, g.data(), n)) return std::nullopt;
  return matchOf(g, s);
}

bool partial(const RE2& re, std::string_view s) { return RE2::PartialMatch(StringPiece(s.data(), s.size()), re); }

bool asciiLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(unsigned char c) { return c >= '0' && c <= '9'; }

// The byte read as a Latin-1 character is a letter.
bool latin1Letter(unsigned char c) {
  return asciiLetter(c) || c == 0xAA || c == 0xB5 || c == 0xBA || (c >= 0xC0 && c != 0xD7 && c != 0xF7);
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size()) {
      const auto c = decodeUTF8At(s, i);
      if (!isUnicodeSpace(c.cp)) break;
      i += c.len;
    }
    const size_t start = i;
    while (i < s.size()) {
      const auto c = decodeUTF8At(s, i);
      if (isUnicodeSpace(c.cp)) break;
      i += c.len;
    }
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::string joinFields(std::string_view s) {
  std::string out;
  for (const auto f : fields(s)) {
    if (!out.empty()) out.push_back(' ');
    out.append(f);
  }
  return out;
}

bool containsAny(std::string_view s, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return s.find(w) != std::string_view::npos; });
}

// A number of one to four digits, or -1.
int smallNumber(std::string_view s) {
  s = trim(s);
  int v = 0;
  if (s.empty() || s.size() > 4) return -1;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc{} && p == s.data() + s.size() ? v : -1;
}

bool hasLetter(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = decodeUTF8At(s, i);
    if (u_isalpha(static_cast<UChar32>(c.cp))) return true;
    i += c.len;
  }
  return false;
}

std::string quoteMeta(std::string_view s) {
  std::string out;
  for (const char c : s) {
    if (std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

const char* const kMonthNames[] = {"january", "february", "march",     "april",   "may",      "june",
                                   "july",    "august",   "september", "october", "november", "december"};
const char* const kMonthAbbrevs[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                     "jul", "aug", "sep", "oct", "nov", "dec"};

// (full name, ok)
std::pair<bool, bool> monthWordLayout(std::string_view word) {
  const std::string w = platform::LowerASCII(word);
  for (const char* m : kMonthNames) {
    if (w == m) return {true, true};
  }
  for (const char* m : kMonthAbbrevs) {
    if (w == m) return {false, true};
  }
  return {false, false};
}

const char* kISODate = R"(\d{4}-\d{2}-\d{2})";
const char* kSlashDate = R"(\d{1,2}/\d{1,2}/\d{2,4})";
const char* kMonthDayYear = R"([A-Za-z]{3,9} \d{1,2}, \d{4})";
const char* kDayMonthYear = R"(\d{1,2} [A-Za-z]{3,9} \d{4})";
const char* kYearlessDate = R"([A-Za-z]{3,9} \d{1,2})";
const char* kAmountScan = R"([+-]?\$?\d[\d,]*\.\d{2}-?)";
const char* kAmountShape = R"([+-]?\$?[\d,]+\.\d{2}-?)";
const char* kMarkedAmountShape = R"([+-]?\$?[\d,]+\.\d{2}-?(?:\s?(?:CR|DR|Cr|Dr|cr|dr|D)\b)?)";

// Where an amount ending at `end` ends with the CR, DR or D mark printed
// after it, touching it or after one blank; `end` when it has none.
size_t balanceMarkEnd(std::string_view line, size_t end) {
  size_t i = end < line.size() && line[end] == ' ' ? end + 1 : end;
  const auto letterAt = [&](size_t k) { return k < line.size() && ((line[k] | 0x20) >= 'a' && (line[k] | 0x20) <= 'z'); };
  size_t n = 0;
  if (i + 1 < line.size() && ((line[i] | 0x20) == 'c' || (line[i] | 0x20) == 'd') && (line[i + 1] | 0x20) == 'r') {
    n = 2;
  } else if (i < line.size() && line[i] == 'D') {
    n = 1;
  }
  if (n == 0 || letterAt(i + n) || (i + n < line.size() && line[i + n] >= '0' && line[i + n] <= '9')) return end;
  return i + n;
}
// A description that ends in an amount: the row's real amount stood there,
// and what was read as the amount is a running balance.
// (So does one that ends in an amount and a currency: the row's amount
// stood there, and what was read is the foreign amount after it.)
const char* kEndsInAmount = R"(\s\(?[+-]?\$?\d[\d,]*\.\d{2}\)?-?(?:\s?(?i:cr|dr))?(?:\s+[A-Z]{3})?$)";
// A money figure.
const char* kFigure = R"(\d\.\d{2})";
// An amount with a DR or CR mark after it.
const char* kMarkedAmount = R"((?i)\d\)?-?\s?(?:cr|dr)$)";
const char* kRangeSeparator = "(?i)^\\s*(?:to|-|\u2013|\u2014|through|thru)\\s*$";
const char* kWhitespace = R"(\s+)";
const char* kContextGeneric =
    R"(\d{4}-\d{2}-\d{2}|\d{1,2}/\d{1,2}/\d{2,4}|\b(?i:jan|feb|mar|apr|may|jun|jul|aug|sep|oct|nov|dec)[A-Za-z]* \d{1,2}, \d{4}|\d{1,2} (?i:jan|feb|mar|apr|may|jun|jul|aug|sep|oct|nov|dec)[A-Za-z]* \d{4}|[+-]?\$?\d[\d,]*\.\d{2}-?|\b(?i:jan|feb|mar|apr|may|jun|jul|aug|sep|oct|nov|dec)[A-Za-z]* \d{1,2}\b|\d+)";
const char* kHeaderWords =
    R"((?i)\b(description|merchant|amount|reference|payee|posted|post date|posting date|trans date|transaction date|activity|date)\b)";
const char* kPageMarker = R"((?i)\bpage\s+\d+(?:\s+of\s+\d+)?\b)";
const char* kAccountRef =
    "(?i)\\b(?:account|acct|a/"
    "c|card)\\b[^\\n]{0,24}?(?:(?:[Xx*\u2022\\d]{4}[\\s-]+){3}|ending\\s+in\\s+|last\\s+(?:four|"
    "4)\\s+(?:digits\\s+)?)(\\d{4})\\b";
const char* kKnownIssuer =
    R"((?i)\b(bank of america|wells fargo|capital one|american express|navy federal|u\.s\. bank|us bank|td bank|apple card|goldman sachs|fifth third|key ?bank|chase|synchrony|citi|discover|amex|pnc|robinhood|sofi|barclays|usaa|fidelity|schwab|comenity|truist|huntington|santander|hsbc)\b)";
const char* kCardNetwork = R"((?i)\b(visa|mastercard|american express|amex|discover)\b)";
const char* kDomain = R"((?i)\b(?:www\.)?([a-z0-9-]{3,})\.(?:com|net|org)\b)";
const char* kCreditHeading = "(?i)payment|deposit|refund";
const char* kChargeHeading = "(?i)purchase|charge|debit|fee|interest|withdrawal|advance";
const char* kCreditWord = "(?i)credit";
const char* kGenericBankLine =
    R"((?i)^(account summary|summary|statement|page|transactions?|activity|customer service|questions|important|notice|previous balance|new balance|primary account holder|joint account holder|account holder|address|account number|member since|monthly statement|statement period|beginning balance|ending balance|current balance|available balance|balance type|contact information|date\b))";
const char* kBankLine = "^[A-Za-z][A-Za-z&\u00ae\u2122.,'/ -]{2,59}$";
const char* kInterestOrFee = "(?i)interest|fee";

// Every fixed expression, compiled once before first use and only read
// afterwards; a fault stops the program.
const RE2& fixed(const char* pattern) {
  static const auto* table = [] {
    auto* t = new std::unordered_map<const char*, std::unique_ptr<RE2>>();
    for (const char* p : {kISODate,         kSlashDate,   kMonthDayYear,   kDayMonthYear,  kYearlessDate,  kAmountScan,
                          kRangeSeparator,  kWhitespace,  kContextGeneric, kHeaderWords,   kPageMarker,    kAccountRef,
                          kKnownIssuer,     kCardNetwork, kDomain,         kCreditHeading, kChargeHeading, kCreditWord,
                          kGenericBankLine, kBankLine,    kInterestOrFee,  kEndsInAmount,  kMarkedAmount,  kFigure}) {
      auto re = std::make_unique<RE2>(p);
      if (!re->ok()) std::abort();
      t->emplace(p, std::move(re));
    }
    return t;
  }();
  return *table->at(pattern);
}

std::vector<keyword> sortedKeywords(std::vector<keyword> table) {
  std::stable_sort(table.begin(), table.end(),
                   [](const keyword& a, const keyword& b) { return a.text.size() > b.text.size(); });
  return table;
}

const char* kNoRowsNote =
    "No transaction rows were found; the statement may have had no activity this period, or its rows aren't shaped "
    "like \"date \u2026 amount\".";

}  // namespace

// ---------------------------------------------------------------------------
// Row shapes and row groups.

std::string rowShapeSpec::pattern() const {
  static const std::string month =
      "(?:[Jj]an|[Ff]eb|[Mm]ar|[Aa]pr|[Mm]ay|[Jj]un|[Jj]ul|[Aa]ug|[Ss]ep|[Oo]ct|[Nn]ov|[Dd]ec)";
  std::string p = "^";
  if (cardPrefix) p += R"((?:\d{4}\s+)?)";
  if (dateOnce) p += "(?:";
  // Any case: such statements often print the month in capitals.
  static const std::string monthAnyCase = "(?i:jan|feb|mar|apr|may|jun|jul|aug|sep|oct|nov|dec)[A-Za-z]*";
  if (dayFirst) {
    p += R"((\d{1,2})\s+()" + monthAnyCase + R"()\.?)";
    if (yearDate) p += R"(\s+(?:\d{4}|\d{2}))";
  } else if (monthName && yearDate) {
    p += "(" + month + R"([a-z]*)\.?\s+(\d{1,2}),?\s+\d{4})";
  } else if (monthName) {
    p += "(" + month + R"([a-z]*)\.?\s+(\d{1,2}))";
  } else if (yearDate) {
    p += R"((\d{1,2})/(\d{1,2})/\d{2,4})";
  } else {
    p += R"((\d{1,2})/(\d{1,2}))";
  }
  if (postDate) {
    if (dayFirst) {
      p += R"(\s+\d{1,2}\s+)" + monthAnyCase + R"(\.?)";
      if (yearDate) p += R"(\s+(?:\d{4}|\d{2}))";
    } else if (monthName && yearDate) {
      p += R"(\s+)" + month + R"([a-z]*\.?\s+\d{1,2},?\s+\d{4})";
    } else if (monthName) {
      p += R"(\s+)" + month + R"([a-z]*\.?\s+\d{1,2})";
    } else if (yearDate) {
      p += R"(\s+\d{1,2}/\d{1,2}/\d{2,4})";
    } else {
      p += R"(\s+\d{1,2}/\d{1,2})";
    }
  }
  if (ref == refRequired) p += R"(\s+[A-Za-z0-9]*\d[A-Za-z0-9]{6,})";
  if (ref == refOptional) p += R"((?:\s+[A-Za-z0-9]*\d[A-Za-z0-9]{6,})?)";
  p += dateOnce ? R"(\s+)?(.+?))" : R"(\s+(.+?))";
  if (trailingRef) p += R"((?:\s+\d{4}\s+\d{4})?)";
  if (labelledRef) {
    p +=
        R"((?:\s+(?:Transaction|Reference|Ref\.?|Trace|Confirmation)(?:\s+(?:ID|No\.?|Number|#))?\s*:?\s*#?[A-Za-z0-9][A-Za-z0-9-]*)?)";
  }
  // An amount with its sign as banks print it: a minus before or after it,
  // parentheses, or a DR or CR mark.
  static const std::string amount =
      R"(((?:\(\$?[\d,]+\.\d{2}\)|[+-]?\$?[\d,]+\.\d{2}-?)(?:\s?(?:CR|DR|Cr|Dr|cr|dr|D)\b)?))";
  p += R"(\s+)" + amount;
  if (foreignAfter) p += R"((?:\s+[A-Z]{3}\s+[\d,]+\.\d{2})?)";
  if (runningBalance) p += R"(\s+)" + amount;
  if (balanceSome) p += R"((?:\s+)" + amount + ")?";
  if (anchored) p += "$";
  return p;
}

std::string rowShapeSpec::description() const {
  std::vector<std::string> parts;
  if (cardPrefix) parts.emplace_back("optional card number");
  if (dayFirst && yearDate) {
    parts.emplace_back("date with the day, the month named and a year");
  } else if (dayFirst) {
    parts.emplace_back("date with the day and the month named");
  } else if (monthName && yearDate) {
    parts.emplace_back("date with the month named and a year");
  } else if (monthName) {
    parts.emplace_back("date with the month named");
  } else if (yearDate) {
    parts.emplace_back("date with year");
  } else {
    parts.emplace_back("date");
  }
  if (dateOnce) parts.back() += " (on a day's first row)";
  if (postDate) parts.emplace_back("posting date");
  if (ref == refRequired) parts.emplace_back("reference number");
  if (ref == refOptional) parts.emplace_back("reference number (some rows)");
  parts.emplace_back("description");
  if (trailingRef) parts.emplace_back("reference columns (some rows)");
  if (labelledRef) parts.emplace_back("labelled reference (some rows)");
  parts.emplace_back("amount");
  if (foreignAfter) parts.emplace_back("foreign amount (some rows)");
  if (runningBalance) parts.emplace_back("running balance");
  if (balanceSome) parts.emplace_back("running balance (some rows)");
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : " \u00b7 ") + p;
  if (!anchored) out += " (several rows may share one line)";
  return out;
}

int rowShapeSpec::specificity() const {
  return (ref == refRequired   ? 2
          : ref == refOptional ? 1
                               : 0) +
         int(postDate) + int(trailingRef) + int(labelledRef) + int(runningBalance);
}

int rowShapeSpec::optionalCount() const {
  return (ref == refOptional ? 1 : 0) + int(cardPrefix) + int(trailingRef) + int(labelledRef) + int(balanceSome) + int(foreignAfter);
}

std::vector<rowShapeSpec> allRowShapeSpecs() {
  std::vector<rowShapeSpec> out;
  for (const bool card : {false, true})
    for (const bool year : {false, true})
      for (const bool post : {false, true})
        for (const int ref : {refNone, refRequired, refOptional})
          for (const bool trailing : {false, true})
            for (const bool running : {false, true})
              for (const bool anchored : {true, false})
                out.push_back({card, year, post, ref, trailing, running, anchored, false, false});
  // A running balance on some rows only: read as the balance where it
  // stands, not as the row's amount.
  for (const bool year : {false, true})
    for (const bool post : {false, true}) {
      rowShapeSpec spec{false, year, post, refNone, false, false, true, false, false};
      spec.balanceSome = true;
      out.push_back(spec);
      spec.balanceSome = false;
      spec.foreignAfter = true;
      out.push_back(spec);
    }
  return out;
}

std::vector<rowShapeSpec> extendedRowShapeSpecs() {
  std::vector<rowShapeSpec> out;
  // The day before the month's name, as banks outside the US print it;
  // with the year first, so that a printed year is not read as the start of
  // the description.
  for (const bool year : {true, false})
    for (const bool post : {false, true})
      for (const int ref : {refNone, refOptional})
        for (const bool running : {false, true}) {
          rowShapeSpec spec{false, year, post, ref, false, running, true, true, false};
          spec.dayFirst = true;
          out.push_back(spec);
          if (!running) {
            spec.balanceSome = true;
            out.push_back(spec);
          }
        }
  for (const bool month : {true, false})
    for (const bool year : {false, true})
      for (const bool post : {false, true})
        for (const int ref : {refNone, refRequired, refOptional})
          for (const bool labelled : {false, true})
            for (const bool running : {false, true}) {
              if (!month && !labelled) continue;
              out.push_back({false, year, post, ref, false, running, true, month, labelled});
            }
  return out;
}

const RE2& rowShapeRE(const rowShapeSpec& spec) {
  static std::mutex mu;
  static std::unordered_map<std::string, std::unique_ptr<RE2>> cache;
  std::string p = spec.pattern();
  std::lock_guard lock(mu);
  auto& slot = cache[p];
  if (!slot) {
    slot = std::make_unique<RE2>(p);
    if (!slot->ok()) std::abort();
  }
  return *slot;
}

std::vector<detectedRow> rowsOnLine(const RE2& re, std::string_view line, bool undated) {
  std::vector<detectedRow> rows;
  std::string_view rest = line;
  StringPiece g[6];
  const int n = std::min(re.NumberOfCapturingGroups(), 5);
  while (!rest.empty()) {
    if (n < 4) break;
    if (!re.Match(StringPiece(rest.data(), rest.size()), 0, rest.size(), RE2::UNANCHORED, g, n + 1)) break;
    const size_t end = static_cast<size_t>(g[0].data() - rest.data()) + g[0].size();
    if (end == 0) break;
    detectedRow r;
    const std::string_view g1(g[1].data(), g[1].size()), g2(g[2].data(), g[2].size());
    const int a = smallNumber(g1), b = smallNumber(g2);
    r.month = parseRowMonth(g1);
    r.day = b < 0 ? 0 : b;
    if (a >= 0 && b >= 0) {
      r.numeric = true;
      r.first = a;
      r.second = b;
      // Day first where month first is no date (15/02).
      if (!(r.month >= 1 && r.day >= 1 && r.day <= 31) && b >= 1 && b <= 12 && a >= 1 && a <= 31) {
        r.month = b;
        r.day = a;
      }
    } else if (a >= 1 && a <= 31 && b < 0 && parseRowMonth(g2) != 0) {
      // The day before the month's name (03 Feb).
      r.month = parseRowMonth(g2);
      r.day = a;
    }
    r.payee = std::string(withoutLeadingTime(trim(std::string_view(g[3].data(), g[3].size()))));
    r.amount = std::string(g[4].data(), g[4].size());
    if (n >= 5 && g[5].data() != nullptr) r.balance = std::string(g[5].data(), g[5].size());
    // A description of nothing but figures is a table of dates and sums
    // (daily balances), and a balance carried over a page is no transaction.
    const bool figuresOnly = !hasLetter(r.payee) && partial(fixed(kFigure), r.payee);
    r.undated = undated && g[1].data() == nullptr && g[2].data() == nullptr;
    if (((r.month >= 1 && r.month <= 12 && r.day >= 1 && r.day <= 31) || (r.undated && !summarisesRows(r.payee))) &&
        readRowAmount(r.amount, kAmountSignSigned) && !figuresOnly && !carriesBalanceOver(r.payee)) {
      rows.push_back(std::move(r));
    }
    rest.remove_prefix(end);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  }
  return rows;
}

int headerScore(std::string_view line) {
  std::set<std::string> seen;
  for (const auto& m : allMatches(fixed(kHeaderWords), line))
    seen.insert(platform::LowerASCII(line.substr(m.start, m.end - m.start)));
  return static_cast<int>(seen.size());
}

detector::detector(readWork& w, std::string t, std::vector<rowShapeSpec> shapes)
    : work(w), text(std::move(t)), specs(std::move(shapes)) {
  const std::string_view all = text;
  for (size_t at = 0;;) {
    const size_t nl = all.find('\n', at);
    lines.push_back(all.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
}

bool detector::isHeaderLine(size_t i) const {
  work.Step(lines[i].size() + 1);
  return headerScore(lines[i]) >= 2;
}

int detector::firstHeaderLine() const {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (isHeaderLine(i)) return static_cast<int>(i);
  }
  return -1;
}

detector::rowsFound detector::detectRows() {
  const auto list = specs.empty() ? allRowShapeSpecs() : specs;
  struct scored {
    rowShape shape;
    int64_t count = 0;
    int64_t balanceAsAmount = 0;  // rows whose description ends in their amount
    std::vector<size_t> lines;
    std::vector<std::string> examples;
  };
  std::vector<std::string_view> trimmed;
  trimmed.reserve(lines.size());
  for (const auto l : lines) trimmed.push_back(trim(l));
  std::vector<scored> all;
  all.reserve(list.size());
  for (const auto& spec : list) {
    scored s{{spec, &rowShapeRE(spec)}, 0, 0, {}, {}};
    for (size_t i = 0; i < trimmed.size(); ++i) {
      work.Step(trimmed[i].size() + 1);
      if (trimmed[i].empty()) continue;
      const auto rows = rowsOnLine(*s.shape.re, trimmed[i]);
      if (rows.empty()) continue;
      s.count += static_cast<int64_t>(rows.size());
      for (const auto& r : rows) s.balanceAsAmount += partial(fixed(kEndsInAmount), r.payee) ? 1 : 0;
      s.lines.push_back(i);
      if (s.examples.size() < 3) s.examples.emplace_back(trimmed[i]);
    }
    all.push_back(std::move(s));
  }
  int64_t max = 0;
  for (const auto& s : all) max = std::max(max, s.count);
  const int64_t threshold = max - max / 10;
  const auto close = [&](const scored& s) { return s.count >= threshold && s.count > 0; };
  std::stable_sort(all.begin(), all.end(), [&](const scored& a, const scored& b) {
    const bool ca = close(a);
    const bool cb = close(b);
    if (ca != cb) return ca;
    if (!ca) return a.count > b.count;
    // Of shapes that read about as many rows, one that reads a running
    // balance as the amount comes after one that finds the amount beside it.
    if (a.balanceAsAmount != b.balanceAsAmount) return a.balanceAsAmount < b.balanceAsAmount;
    if (a.shape.spec.specificity() != b.shape.spec.specificity())
      return a.shape.spec.specificity() > b.shape.spec.specificity();
    if (a.count != b.count) return a.count > b.count;
    if (a.shape.spec.anchored != b.shape.spec.anchored) return a.shape.spec.anchored;
    return a.shape.spec.optionalCount() < b.shape.spec.optionalCount();
  });
  rowsFound out;
  for (const auto& s : all) {
    if (s.count == 0 || out.shapes.size() == 8) break;
    const auto description = s.shape.spec.description();
    const bool dup = std::any_of(out.shapes.begin(), out.shapes.end(), [&](const PDFDetectedRowShape& x) {
      return x.RowCount == s.count && x.Description == description;
    });
    if (!dup) out.shapes.push_back({s.shape.spec.pattern(), description, s.count, s.examples});
  }
  if (!all.empty() && all.front().count > 0) {
    out.lines = all.front().lines;
    out.chosen = all.front().shape;
  } else {
    out.shapes.clear();
    rowShapeSpec plain;
    plain.anchored = true;
    out.chosen = {plain, &rowShapeRE(plain)};
  }
  return out;
}

bool detector::pageBreakBetween(size_t prev, size_t next) const {
  if (next - prev > 40) return false;
  for (size_t i = prev + 1; i < next; ++i) {
    work.Step(lines[i].size() + 1);
    if (partial(fixed(kPageMarker), lines[i])) return true;
  }
  return false;
}

std::vector<size_t> detector::chooseRowGroup(const std::vector<size_t>& rowLines) const {
  if (rowLines.empty()) return {};
  // The column header of a block: the nearest header line above its first
  // row. A page that repeats it goes on with the same table.
  const auto headerAbove = [&](size_t row) {
    for (size_t k = 1; k <= 15 && k <= row; ++k)
      if (isHeaderLine(row - k)) return std::string(trim(lines[row - k]));
    return std::string();
  };
  std::vector<std::vector<size_t>> blocks{{rowLines.front()}};
  std::string header = headerAbove(rowLines.front());
  for (size_t k = 1; k < rowLines.size(); ++k) {
    const size_t a = rowLines[k - 1];
    const size_t b = rowLines[k];
    bool split = false;
    if (b - a > 9 && !pageBreakBetween(a, b)) {
      split = true;
    } else {
      for (size_t i = a + 1; i < b && !split; ++i)
        split = isHeaderLine(i) && (header.empty() || trim(lines[i]) != header);
    }
    if (split) {
      blocks.emplace_back();
      header = headerAbove(b);
    }
    blocks.back().push_back(b);
  }
  size_t best = 0;
  for (size_t i = 1; i < blocks.size(); ++i) {
    if (blocks[i].size() > blocks[best].size()) best = i;
  }
  return blocks[best];
}

// ---------------------------------------------------------------------------
// Value patterns, dates and balances.

const std::vector<keyword>& dateKeywords() {
  static const std::vector<keyword> table = sortedKeywords({
      {"previous balance as of", -10, 10},
      {"new balance as of", 10, -5},
      {"statement date", 10, -5},
      {"balance as of", 8, 0},
      {"period ending", 8, 0},
      {"closing date", 10, -5},
      {"opening date", -5, 8},
      {"transaction", -5, -5},
      {"start date", -5, 8},
      {"beginning", -5, 8},
      {"end date", 8, 0},
      {"previous", -8, 6},
      {"opening", -5, 8},
      {"through", 5, 0},
      {"billing", 3, 2},
      {"ending", 6, 0},
      {"period", 3, 2},
      {"pay by", -20, -20},
      {"as of", 6, 0},
      {"start", -5, 8},
      {"prior", -8, 6},
      {"cycle", 3, 2},
      {"thru", 5, 0},
      {"from", -3, 6},
      {"post", -5, -5},
      {"due", -20, -20},
  });
  return table;
}

const std::vector<keyword>& balanceKeywords() {
  static const std::vector<keyword> table = sortedKeywords({
      {"total ending balance", 10, -10},
      {"beginning balance", -10, 10},
      {"statement balance", 8, -10},
      {"previous balance", -10, 10},
      {"starting balance", -10, 10},
      {"opening balance", -10, 10},
      {"balance forward", -5, 6},
      {"brought forward", -5, 8},
      {"closing balance", 10, -10},
      {"current balance", 5, -10},
      {"ending balance", 10, -10},
      {"prior balance", -10, 9},
      {"total balance", 4, -5},
      {"credit limit", -20, -20},
      {"new balance", 10, -10},
      {"available", -20, -20},
      {"purchases", -10, -10},
      {"past due", -20, -20},
      {"interest", -10, -10},
      {"balance", 2, 0},
      {"minimum", -20, -20},
      {"payment", -15, -15},
      {"reward", -15, -15},
      {"limit", -15, -15},
      {"cash", -10, -10},
      {"due", -20, -20},
      {"fee", -10, -10},
      {"apr", -15, -15},
  });
  return table;
}

std::vector<keywordHit> keywordHits(std::string_view context, const std::vector<keyword>& table) {
  std::string work = platform::LowerASCII(context);
  std::vector<keywordHit> hits;
  for (const auto& kw : table) {
    size_t from = 0;
    while (from <= work.size()) {
      const size_t p = work.find(kw.text, from);
      if (p == std::string::npos) break;
      const size_t after = p + kw.text.size();
      const bool glued = (p > 0 && asciiLetter(static_cast<unsigned char>(work[p - 1]))) ||
                         (after < work.size() && asciiLetter(static_cast<unsigned char>(work[after])));
      if (glued) {
        from = p + 1;
        continue;
      }
      hits.push_back(keywordHit{p, kw.end, kw.start, kw.text});
      std::fill(work.begin() + static_cast<std::ptrdiff_t>(p), work.begin() + static_cast<std::ptrdiff_t>(after), '\0');
      from = after;
    }
  }
  return hits;
}

std::optional<keywordHit> nearestKeyword(std::string_view context, const std::vector<keyword>& table) {
  std::optional<keywordHit> best;
  for (const auto& h : keywordHits(context, table)) {
    if (!best || h.index > best->index) best = h;
  }
  return best;
}

size_t keywordReach(const std::vector<keyword>& table) {
  size_t longest = 0;
  for (const auto& kw : table) longest = std::max(longest, kw.text.size());
  return table.size() * (longest + 1) + longest;
}

bool isolated(std::string_view line, size_t start, size_t end) {
  if (start > 0) {
    const auto b = static_cast<unsigned char>(line[start - 1]);
    if (digit(b) || latin1Letter(b) || b == '.' || b == '/') return false;
  }
  if (end < line.size()) {
    const auto b = static_cast<unsigned char>(line[end]);
    if (digit(b) || latin1Letter(b) || b == '/' || b == '%') return false;
  }
  return true;
}

dateClass classifySlashDate(std::string_view text) {
  std::vector<std::string_view> parts;
  for (size_t at = 0;;) {
    const size_t slash = text.find('/', at);
    parts.push_back(text.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  if (parts.size() != 3) return {};
  const bool two = parts[0].size() == 2 && parts[1].size() == 2;
  dateClass c;
  if (parts[2].size() == 2) {
    c = two ? dateClass{R"(\d{2}/\d{2}/\d{2})", "01/02/06", true}
            : dateClass{R"(\d{1,2}/\d{1,2}/\d{2})", "1/2/06", true};
  } else if (parts[2].size() == 4) {
    c = two ? dateClass{R"(\d{2}/\d{2}/\d{4})", "01/02/2006", true}
            : dateClass{R"(\d{1,2}/\d{1,2}/\d{4})", "1/2/2006", true};
  } else {
    return {};
  }
  // A first number over 12 is no month: the day comes first (28/02/2026).
  const int first = smallNumber(parts[0]), second = smallNumber(parts[1]);
  if (first > 12 && first <= 31 && second >= 1 && second <= 12) c.layout = dayFirstLayout(c.layout);
  return c;
}

std::string dayFirstLayout(std::string_view layout) {
  static constexpr std::pair<std::string_view, std::string_view> kLayouts[] = {
      {"01/02/2006", "02/01/2006"}, {"1/2/2006", "2/1/2006"}, {"01/02/06", "02/01/06"}, {"1/2/06", "2/1/06"}};
  for (const auto& [monthFirst, dayFirst] : kLayouts)
    if (layout == monthFirst) return std::string(dayFirst);
  return std::string(layout);
}

bool dayFirstSlashLayout(std::string_view layout) {
  return layout == "02/01/2006" || layout == "2/1/2006" || layout == "02/01/06" || layout == "2/1/06";
}

dateClass classifyMonthDayYear(std::string_view text) {
  const auto f = fields(text);
  if (f.empty()) return {};
  const auto [full, ok] = monthWordLayout(f[0]);
  if (!ok) return {};
  return {R"([A-Za-z]+ \d{1,2}, \d{4})", full ? "January 2, 2006" : "Jan 2, 2006", true};
}

dateClass classifyDayMonthYear(std::string_view text) {
  const auto f = fields(text);
  if (f.size() < 2) return {};
  const auto [full, ok] = monthWordLayout(f[1]);
  if (!ok) return {};
  return {R"(\d{1,2} [A-Za-z]+ \d{4})", full ? "2 January 2006" : "2 Jan 2006", true};
}

dateClass classifyYearless(std::string_view text) {
  const auto f = fields(text);
  if (f.empty()) return {};
  const auto [full, ok] = monthWordLayout(f[0]);
  if (!ok) return {};
  return {R"([A-Za-z]+ \d{1,2})", full ? "January 2" : "Jan 2", true};
}

std::string genericFor(std::string_view token) {
  if (partial(fixed(kISODate), token) && token.size() == 10) return R"(\d{4}-\d{2}-\d{2})";
  if (token.find('/') != std::string_view::npos) {
    const auto c = classifySlashDate(token);
    return c.ok ? c.shape : R"(\d+)";
  }
  if (token.find(',') != std::string_view::npos && partial(fixed(kMonthDayYear), token)) {
    const auto c = classifyMonthDayYear(token);
    return c.ok ? c.shape : quoteMeta(token);
  }
  if (partial(fixed(kDayMonthYear), token) && fields(token).size() == 3) {
    const auto c = classifyDayMonthYear(token);
    return c.ok ? c.shape : quoteMeta(token);
  }
  if (partial(fixed(kAmountScan), token) && token.find('.') != std::string_view::npos) return kAmountShape;
  if (partial(fixed(kYearlessDate), token) && fields(token).size() == 2) {
    const auto c = classifyYearless(token);
    return c.ok ? c.shape : quoteMeta(token);
  }
  return R"(\d+)";
}

std::string contextPattern(std::string_view context) {
  std::string out;
  size_t last = 0;
  for (const auto& m : allMatches(fixed(kContextGeneric), context)) {
    if (m.end == m.start) continue;
    out += quoteMeta(context.substr(last, m.start - last));
    out += genericFor(context.substr(m.start, m.end - m.start));
    last = m.end;
  }
  out += quoteMeta(context.substr(last));
  RE2::GlobalReplace(&out, fixed(kWhitespace), R"(\\s+)");
  if (out.starts_with(R"(\s+)")) out.erase(0, 3);
  return out;
}

std::string anchorPattern(std::string_view line) {
  std::string p = contextPattern(trim(line));
  if (p.ends_with(R"(\s+)")) p.resize(p.size() - 3);
  return p;
}

bool hasLiteralWord(std::string_view pattern) {
  std::string p(pattern);
  for (const char* generic : {R"(\s)", R"(\d)", R"(\$)", "[A-Za-z]"}) p = replaceAll(std::move(p), generic, "");
  return hasLetter(p);
}

void detector::countInText(const std::vector<occurrence>& occs) {
  // Every value is looked for at each position of the text, by the lengths
  // the values have: at most a few lengths, so one pass over the text. A
  // find counts only where the value's previous find has ended, as a search
  // that goes on after each find counts.
  struct tally {
    size_t n = 0;
    size_t from = 0;
  };
  std::unordered_map<std::string_view, tally> found;
  std::set<size_t> lengths;
  for (const auto& o : occs) {
    if (o.value.empty() || counts_.count(o.value)) continue;
    if (found.emplace(o.value, tally{}).second) lengths.insert(o.value.size());
  }
  if (found.empty()) return;
  work.Step(text.size() * lengths.size());
  const std::string_view all = text;
  for (size_t at = 0; at < all.size(); ++at) {
    for (const size_t len : lengths) {
      if (len > all.size() - at) break;
      const auto it = found.find(all.substr(at, len));
      if (it == found.end() || at < it->second.from) continue;
      ++it->second.n;
      it->second.from = at + len;
    }
  }
  for (const auto& [value, t] : found) counts_.emplace(std::string(value), t.n);
}

std::pair<std::string, int> detector::labelContext(size_t line, std::string_view before) const {
  if (trim(before).empty()) {
    for (size_t k = 1; k <= 2 && k <= line; ++k) {
      const auto above = trim(lines[line - k]);
      if (!above.empty()) return {std::string(above), -1};
    }
  }
  return {std::string(before), 0};
}

std::pair<std::optional<keywordHit>, int> detector::labelKeyword(size_t li, size_t start,
                                                                 const std::vector<keyword>& table) {
  const auto line = lines[li];
  const auto printed = trim(line);
  const size_t firstPrinted = printed.empty() ? line.size() : static_cast<size_t>(printed.data() - line.data());
  if (start <= firstPrinted) {
    // Nothing printed before the value: the label may stand above it.
    const auto [ctx, base] = labelContext(li, line.substr(0, start));
    work.Step(ctx.size() + 1);
    return {nearestKeyword(ctx, table), base};
  }
  // Whether a keyword is a hit depends only on the bytes around it and on
  // the hits of the keywords before it in the table, so what comes more
  // than `reach` bytes before a place, or after it, cannot change the hits
  // there. A value far into a long line is judged by the `reach` bytes
  // before it read afresh, and before those by the hits of the whole line,
  // found once: the same nearest keyword, without reading the whole text
  // before every value of the line.
  const size_t reach = keywordReach(table);
  if (start <= 2 * reach) {
    work.Step(start + 1);
    return {nearestKeyword(line.substr(0, start), table), 0};
  }
  work.Step(2 * reach + 1);
  const size_t cut = start - reach;
  const size_t from = start - 2 * reach;
  std::optional<keywordHit> best;
  for (auto h : keywordHits(line.substr(from, start - from), table)) {
    h.index += from;
    if (h.index + h.text.size() > cut && (!best || h.index > best->index)) best = h;
  }
  if (best) return {best, 0};
  auto [it, fresh] = lineHits_.try_emplace({li, &table});
  if (fresh) {
    work.Step(line.size() + 1);
    it->second = keywordHits(line, table);
    // Hits never overlap, so in the order of their places their ends are in order too.
    std::sort(it->second.begin(), it->second.end(),
              [](const keywordHit& a, const keywordHit& b) { return a.index < b.index; });
  }
  const auto& hits = it->second;
  const auto past = std::upper_bound(hits.begin(), hits.end(), cut,
                                     [](size_t at, const keywordHit& h) { return at < h.index + h.text.size(); });
  if (past == hits.begin()) return {std::nullopt, 0};
  return {*std::prev(past), 0};
}

void detector::scoreDates(std::vector<occurrence>& occs) {
  for (size_t i = 0; i < occs.size(); ++i) {
    auto& o = occs[i];
    const auto line = lines[o.line];
    const auto [hit, base] = labelKeyword(o.line, o.start, dateKeywords());
    if (hit) {
      o.endScore += hit->end;
      o.startScore += hit->start;
      if (base == 0) {
        o.kwIndex = static_cast<int>(hit->index);
        o.kwLen = static_cast<int>(hit->text.size());
      }
    }
    if (i > 0 && occs[i - 1].end <= o.start &&
        partial(fixed(kRangeSeparator), line.substr(occs[i - 1].end, o.start - occs[i - 1].end))) {
      o.endScore += 6;
      o.startScore -= 5;
      occs[i - 1].startScore += 6;
      occs[i - 1].endScore -= 5;
    }
    if (o.yearless) o.endScore -= 20;
  }
}

std::vector<occurrence> detector::scanDates(const std::set<size_t>& skip) {
  struct kind {
    const char* re;
    dateClass (*classify)(std::string_view);
    bool yearless;
  };
  static const kind kinds[] = {
      {kISODate,
       [](std::string_view) {
         return dateClass{R"(\d{4}-\d{2}-\d{2})", "2006-01-02", true};
       },
       false},
      {kSlashDate, classifySlashDate, false},
      {kMonthDayYear, classifyMonthDayYear, false},
      {kDayMonthYear, classifyDayMonthYear, false},
      {kYearlessDate, classifyYearless, true},
  };
  std::vector<occurrence> out;
  for (size_t li = 0; li < lines.size(); ++li) {
    if (skip.count(li)) continue;
    const auto line = lines[li];
    work.Step(std::size(kinds) * (line.size() + 1));
    std::vector<occurrence> occs;
    for (const auto& k : kinds) {
      for (const auto& m : allMatches(fixed(k.re), line)) {
        if (!isolated(line, m.start, m.end)) continue;
        if (k.yearless && line.substr(m.end, 2) == ", ") continue;
        const auto value = line.substr(m.start, m.end - m.start);
        const auto c = k.classify(value);
        if (!c.ok) continue;
        if (!k.yearless) {
          std::string err;
          if (!parseStatementDate(c.layout, value, &err)) continue;
        }
        occurrence o;
        o.line = li;
        o.start = m.start;
        o.end = m.end;
        o.value = std::string(value);
        o.shape = c.shape;
        o.layout = c.layout;
        o.yearless = k.yearless;
        occs.push_back(std::move(o));
      }
    }
    std::stable_sort(occs.begin(), occs.end(),
                     [](const occurrence& a, const occurrence& b) { return a.start < b.start; });
    // A yearless date lies inside a dated one when some dated one starting
    // at or before it ends at or after its end: the furthest end among the
    // dated ones started so far (those starting where it starts included).
    std::vector<occurrence> kept;
    size_t furthest = 0;
    bool anyDated = false;
    for (size_t g = 0; g < occs.size();) {
      size_t next = g;
      for (; next < occs.size() && occs[next].start == occs[g].start; ++next) {
        if (!occs[next].yearless) {
          furthest = anyDated ? std::max(furthest, occs[next].end) : occs[next].end;
          anyDated = true;
        }
      }
      for (; g < next; ++g) {
        work.Step();
        const auto& o = occs[g];
        if (!(o.yearless && anyDated && o.end <= furthest)) kept.push_back(o);
      }
    }
    scoreDates(kept);
    out.insert(out.end(), kept.begin(), kept.end());
  }
  // The more often a date's text comes in the statement, the likelier it is
  // the statement's own date.
  countInText(out);
  for (auto& o : out) {
    const auto n = static_cast<int>(counts_[o.value]);
    o.endScore += std::min(n - 1, 3);
  }
  return out;
}

bool detector::verifyCapture(const std::string& pattern, std::string_view value) {
  auto it = captures_.find(pattern);
  if (it == captures_.end()) {
    work.Step(text.size() + pattern.size());
    std::optional<std::string> capture;
    if (const auto re = compile(pattern); re && re->NumberOfCapturingGroups() == 1) {
      if (const auto m = firstMatch(*re, text); m && m->groups[0]) capture = std::string(*m->groups[0]);
    }
    it = captures_.emplace(pattern, std::move(capture)).first;
  }
  work.Step(pattern.size());
  return it->second && *it->second == value;
}

std::pair<std::string, bool> detector::valuePattern(const occurrence& o) {
  const auto L = lines[o.line];
  const auto before = L.substr(0, o.start);
  const auto after = L.substr(o.end);
  const std::string capture = "(" + o.shape + ")";
  std::optional<std::string_view> kwPrefix;
  if (o.kwIndex >= 0 && static_cast<size_t>(o.kwIndex) < o.start) {
    kwPrefix = L.substr(static_cast<size_t>(o.kwIndex), o.start - static_cast<size_t>(o.kwIndex));
  }
  std::vector<std::string> prefixes;
  if (kwPrefix && o.kwLen >= 6) prefixes.emplace_back(*kwPrefix);
  if (trim(before).size() <= 70) prefixes.emplace_back(before);
  if (kwPrefix && o.kwLen <= 5) prefixes.emplace_back(*kwPrefix);
  if (trim(before).size() > 70) prefixes.emplace_back(before);

  std::string prev;
  for (size_t k = 1; k <= 2 && k <= o.line; ++k) {
    const auto above = trim(lines[o.line - k]);
    if (!above.empty()) {
      prev = std::string(above);
      break;
    }
  }
  const bool labelAbove = !prev.empty() && prev.size() <= 60 && std::none_of(prev.begin(), prev.end(), [](char c) {
    return digit(static_cast<unsigned char>(c));
  }) && hasLiteralWord(contextPattern(prev));

  std::optional<std::string> fallback;
  const auto trial = [&](std::string_view prefix, std::string_view suffix) -> std::optional<std::string> {
    const auto P = contextPattern(prefix);
    const auto S = contextPattern(suffix);
    if (!hasLiteralWord(P + S) && P.size() + S.size() < 12) return std::nullopt;
    std::string pattern = P + capture + S;
    if (!fallback) fallback = pattern;
    if (verifyCapture(pattern, o.value)) return pattern;
    return std::nullopt;
  };
  const std::string_view suffixes[] = {"", after};
  for (const auto suffix : suffixes) {
    for (const auto& prefix : prefixes) {
      const auto got = trial(prefix, suffix);
      if (!got) continue;
      if (!hasLiteralWord(*got) && labelAbove) {
        for (const auto suffix2 : suffixes) {
          for (const auto& prefix2 : prefixes) {
            if (auto q = trial(prev + "\n" + prefix2, suffix2)) return {*q, true};
          }
        }
      }
      return {*got, true};
    }
  }
  if (!prev.empty() && prev.size() <= 80) {
    for (const auto suffix : {std::string_view(), after}) {
      if (auto q = trial(prev + "\n" + std::string(before), suffix)) return {*q, true};
    }
  }
  return {fallback ? *fallback : capture, false};
}

detector::pickedDates detector::pickDates(const std::vector<occurrence>& dates) {
  pickedDates out;
  std::optional<size_t> closing;
  for (size_t i = 0; i < dates.size(); ++i) {
    if (dates[i].yearless) continue;
    if (!closing || dates[i].endScore > dates[*closing].endScore) closing = i;
  }
  if (!closing) return out;
  occurrence end = dates[*closing];
  const auto [endPattern, endOK] = valuePattern(end);
  end.pattern = endPattern;
  if (!endOK) {
    notef(
        "The statement date pattern couldn't be pinned to a unique label; it may pick a different date on another "
        "month's statement.");
  }
  out.closing = end;
  static const std::map<std::string, std::string> yearlessToFullLayout = {{"January 2", "January 2, 2006"},
                                                                          {"Jan 2", "Jan 2, 2006"}};
  std::optional<size_t> opening;
  std::string openingLayout;
  for (size_t i = 0; i < dates.size(); ++i) {
    if (i == *closing || dates[i].startScore <= 0) continue;
    std::string full = dates[i].layout;
    if (dates[i].yearless) {
      const auto it = yearlessToFullLayout.find(dates[i].layout);
      if (it == yearlessToFullLayout.end()) continue;
      full = it->second;
    }
    if (!opening || dates[i].startScore > dates[*opening].startScore ||
        (dates[i].startScore == dates[*opening].startScore && full == end.layout && openingLayout != end.layout)) {
      opening = i;
      openingLayout = full;
    }
  }
  if (!opening) return out;
  occurrence start = dates[*opening];
  const auto [startPattern, startOK] = valuePattern(start);
  if (!startOK) return out;
  start.pattern = startPattern;
  out.opening = start;
  out.openingLayout = openingLayout;
  return out;
}

std::vector<occurrence> detector::scanAmounts(const std::set<size_t>& skip) {
  std::vector<occurrence> out;
  for (size_t li = 0; li < lines.size(); ++li) {
    if (skip.count(li)) continue;
    const auto line = lines[li];
    work.Step(line.size() + 1);
    for (const auto& m : allMatches(fixed(kAmountScan), line)) {
      // A balance marked CR or DR (or D) after it keeps its mark: an
      // overdrawn balance reads negative.
      const size_t markEnd = balanceMarkEnd(line, m.end);
      if (!isolated(line, m.start, markEnd) || !parseAmountCents(line.substr(m.start, m.end - m.start))) continue;
      const auto value = line.substr(m.start, markEnd - m.start);
      occurrence o;
      o.line = li;
      o.start = m.start;
      o.end = markEnd;
      o.value = std::string(value);
      o.shape = markEnd > m.end ? kMarkedAmountShape : kAmountShape;
      const auto [hit, base] = labelKeyword(li, m.start, balanceKeywords());
      if (hit) {
        o.endScore = hit->end;
        o.startScore = hit->start;
        if (base == 0) {
          o.kwIndex = static_cast<int>(hit->index);
          o.kwLen = static_cast<int>(hit->text.size());
        }
      }
      out.push_back(std::move(o));
    }
  }
  return out;
}

detector::pickedBalances detector::pickBalances(const std::vector<occurrence>& amounts) {
  pickedBalances out;
  std::optional<size_t> ending;
  for (size_t i = 0; i < amounts.size(); ++i) {
    const auto& a = amounts[i];
    if (a.endScore <= 0) continue;
    if (!ending || a.endScore > amounts[*ending].endScore ||
        (a.endScore == amounts[*ending].endScore && a.kwIndex >= 0 && amounts[*ending].kwIndex == -1)) {
      ending = i;
    }
  }
  std::optional<size_t> starting;
  for (size_t i = 0; i < amounts.size(); ++i) {
    if ((ending && i == *ending) || amounts[i].startScore <= 0) continue;
    if (!starting || amounts[i].startScore > amounts[*starting].startScore) starting = i;
  }
  if (ending) {
    occurrence e = amounts[*ending];
    const auto [pattern, ok] = valuePattern(e);
    e.pattern = pattern;
    if (!ok)
      notef(
          "The ending balance pattern couldn't be pinned to a unique label; check it against next month's statement.");
    out.ending = e;
  }
  if (starting) {
    occurrence s = amounts[*starting];
    const auto [pattern, ok] = valuePattern(s);
    if (ok) {
      s.pattern = pattern;
      out.starting = s;
    }
  }
  return out;
}

std::vector<PDFDetectedCandidate> detector::candidatesFor(const std::vector<occurrence>& occs, int occurrence::*score,
                                                          bool allowYearless) {
  std::vector<occurrence> sorted = occs;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [score](const occurrence& a, const occurrence& b) { return a.*score > b.*score; });
  std::vector<PDFDetectedCandidate> out;
  std::set<std::string> seen;
  std::set<std::string> patterns;
  size_t built = 0;
  for (const auto& o : sorted) {
    if (out.size() == 6 || built == kMaxPatternWalk) break;
    work.Step(lines[o.line].size() + 1);
    if (o.yearless && !allowYearless) continue;
    const std::string line(trim(lines[o.line]));
    if (!seen.insert(o.value + "|" + line).second) continue;
    ++built;
    auto pattern = valuePattern(o).first;
    if (!patterns.insert(pattern).second) continue;
    out.push_back({o.value, line, std::move(pattern), o.layout});
  }
  return out;
}

// ---------------------------------------------------------------------------
// Activity window.

std::optional<std::pair<int64_t, bool>> countRowsInWindow(readWork& work, std::string_view text,
                                                          const std::string& startPattern,
                                                          const std::string& endPattern, const RE2& rowRe,
                                                          int64_t rowLineCount) {
  const auto start = compile(startPattern);
  const auto end = compile(endPattern);
  if (!start || !end) return std::nullopt;
  const auto windows = activityWindows(work, text, *start, *end);
  if (!windows) return std::nullopt;
  int64_t n = 0;
  for (const auto& w : *windows) {
    const std::string window = joinWrappedRows(work, text.substr(w.start, w.end - w.start), rowLineCount);
    for (size_t at = 0;;) {
      const size_t nl = window.find('\n', at);
      const auto piece =
          trim(std::string_view(window).substr(at, nl == std::string::npos ? std::string_view::npos : nl - at));
      work.Step(piece.size() + 1);
      n += static_cast<int64_t>(rowsOnLine(rowRe, piece).size());
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
  }
  return std::make_pair(n, true);
}

detector::activityWindow detector::detectActivityWindow(const RE2& rowRe, size_t firstRow, size_t lastRow,
                                                        int64_t want) {
  struct cand {
    size_t line;
    int score;
  };
  std::vector<cand> starts;
  for (size_t k = 1; k <= 15 && k <= firstRow; ++k) {
    const size_t i = firstRow - k;
    const auto t = trim(lines[i]);
    if (t.empty() || !rowsOnLine(rowRe, t).empty()) continue;
    int score = 3 * headerScore(lines[i]);
    if (containsAny(platform::LowerASCII(t), {"transaction", "activity", "detail"})) score += 2;
    score += (static_cast<int>(i) - static_cast<int>(firstRow) + 15) / 4;
    starts.push_back({i, score});
  }
  std::stable_sort(starts.begin(), starts.end(), [](const cand& a, const cand& b) { return a.score > b.score; });
  std::vector<cand> ends;
  for (size_t i = lastRow + 1; i <= lastRow + 12 && i < lines.size(); ++i) {
    const auto t = trim(lines[i]);
    if (t.empty() || !rowsOnLine(rowRe, t).empty()) continue;
    if (headerScore(lines[i]) >= 2) break;
    const auto lower = platform::LowerASCII(t);
    int score = 0;
    if (lower.find("interest") != std::string::npos) score += 4;
    if (lower.starts_with("total")) {
      score += 3;
    } else if (lower.find("total") != std::string::npos) {
      score += 1;
    }
    if (containsAny(lower, {"ending balance", "closing balance"})) score += 3;
    if (i == lastRow + 1) score += 1;
    ends.push_back({i, score});
  }
  std::stable_sort(ends.begin(), ends.end(), [](const cand& a, const cand& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.line > b.line;
  });

  // A marker that matches within the table would cut it there: a start
  // marker never matches a row, an end marker nothing between the first row
  // and the last (a wrapped description's second line, a payee, a balance
  // carried over a page).
  std::string rowText, spanText;
  for (size_t i = firstRow; i <= lastRow && i < lines.size(); ++i) {
    const auto t = trim(lines[i]);
    work.Step(t.size() + 1);
    spanText.append(t);
    spanText.push_back('\n');
    if (rowsOnLine(rowRe, t).empty()) continue;
    rowText.append(t);
    rowText.push_back('\n');
  }
  const auto within = [&](const std::string& pattern, const std::string& part) {
    work.Step(part.size() + 1);
    const auto re = compile(pattern);
    return !re || partial(*re, part);
  };

  activityWindow out;
  std::vector<int> startLines;
  for (const auto& c : starts) {
    const std::string t(trim(lines[c.line]));
    auto pattern = anchorPattern(t);
    if (std::any_of(out.starts.begin(), out.starts.end(), [&](const auto& x) { return x.Pattern == pattern; }))
      continue;
    if (within(pattern, rowText)) continue;
    out.starts.push_back({t, t, std::move(pattern), ""});
    startLines.push_back(static_cast<int>(c.line));
  }
  if (out.starts.empty()) {
    out.starts.push_back({"(start of statement)", "", R"(\A)", ""});
    startLines.push_back(-1);
  }
  for (const auto& c : ends) {
    const std::string t(trim(lines[c.line]));
    auto pattern = anchorPattern(t);
    if (std::any_of(out.ends.begin(), out.ends.end(), [&](const auto& x) { return x.Pattern == pattern; })) continue;
    if (within(pattern, spanText)) continue;
    out.ends.push_back({t, t, std::move(pattern), ""});
  }
  out.ends.push_back({"(end of statement)", "", R"(\z)", ""});

  for (size_t s = 0; s < out.starts.size() && s < 6; ++s) {
    for (size_t e = 0; e < out.ends.size() && e < 8; ++e) {
      const auto got = countRowsInWindow(work, printed.empty() ? std::string_view(text) : printed,
                                         out.starts[s].Pattern, out.ends[e].Pattern, rowRe, printedRowLines);
      if (!got || got->first != want) continue;
      std::rotate(out.starts.begin(), out.starts.begin() + static_cast<std::ptrdiff_t>(s),
                  out.starts.begin() + static_cast<std::ptrdiff_t>(s) + 1);
      std::rotate(out.ends.begin(), out.ends.begin() + static_cast<std::ptrdiff_t>(e),
                  out.ends.begin() + static_cast<std::ptrdiff_t>(e) + 1);
      out.startLine = startLines[s];
      return out;
    }
  }
  notef(
      "Couldn't find a pair of start/end markers that bounds exactly the transaction rows \u2014 check the rows "
      "table carefully.");
  out.startLine = startLines.front();
  return out;
}

// ---------------------------------------------------------------------------
// References, headings, names and matcher.

std::vector<PDFDetectedCandidate> detector::detectAccountRef(const std::set<size_t>& skip) {
  std::vector<occurrence> occs;
  std::map<std::string, int> counts;
  for (size_t li = 0; li < lines.size(); ++li) {
    if (skip.count(li)) continue;
    const auto line = lines[li];
    work.Step(line.size() + 1);
    for (const auto& m : allMatches(fixed(kAccountRef), line)) {
      work.Step();
      if (!m.groups[0]) continue;
      occurrence o;
      o.line = li;
      o.start = static_cast<size_t>(m.groups[0]->data() - line.data());
      o.end = o.start + m.groups[0]->size();
      o.value = std::string(*m.groups[0]);
      o.shape = R"(\d{4})";
      o.kwIndex = static_cast<int>(m.start);
      o.kwLen = 8;
      ++counts[o.value];
      occs.push_back(std::move(o));
    }
  }
  std::stable_sort(occs.begin(), occs.end(),
                   [&](const occurrence& a, const occurrence& b) { return counts[a.value] > counts[b.value]; });
  std::vector<PDFDetectedCandidate> out;
  std::set<std::string> seen;
  size_t built = 0;
  for (const auto& o : occs) {
    if (out.size() == 6 || built == kMaxPatternWalk) break;
    work.Step(lines[o.line].size() + 1);
    ++built;
    const auto [pattern, ok] = valuePattern(o);
    if (!ok || !seen.insert(o.value + "|" + pattern).second) continue;
    out.push_back({o.value, std::string(trim(lines[o.line])), pattern, ""});
  }
  return out;
}

std::pair<std::vector<std::string>, std::map<std::string, std::string>> detector::detectSectionHeadings(
    const RE2& rowRe, int startLine, size_t lastRow) const {
  std::vector<std::string> headings;
  std::map<std::string, std::string> signs;
  if (startLine < 0) return {};
  for (size_t i = static_cast<size_t>(startLine) + 1; i <= lastRow && i < lines.size(); ++i) {
    work.Step(lines[i].size() + 1);
    const auto t = trim(lines[i]);
    if (t.empty() || t.size() > 60 || !rowsOnLine(rowRe, t).empty()) continue;
    if (partial(fixed(kAmountScan), t) || headerScore(lines[i]) >= 2) continue;
    const auto lower = platform::LowerASCII(t);
    if (lower.starts_with("total") || lower.starts_with("continued") || lower.starts_with("page ")) continue;
    if (!hasLetter(t)) continue;
    headings.emplace_back(t);
    if (partial(fixed(kCreditHeading), t)) {
      signs[std::string(t)] = "credit";
    } else if (partial(fixed(kChargeHeading), t)) {
      signs[std::string(t)] = "charge";
    } else if (partial(fixed(kCreditWord), t)) {
      signs[std::string(t)] = "credit";
    }
  }
  return {headings, signs};
}

std::pair<std::string, int> detector::detectBankLine() const {
  int seen = 0;
  for (size_t i = 0; i < lines.size() && seen < 12; ++i) {
    work.Step(lines[i].size() + 1);
    const auto t = trim(lines[i]);
    if (t.empty()) continue;
    ++seen;
    if (!RE2::FullMatch(StringPiece(t.data(), t.size()), fixed(kBankLine))) continue;
    if (partial(fixed(kGenericBankLine), t)) continue;
    const auto f = fields(t);
    if (std::none_of(f.begin(), f.end(), [](std::string_view w) { return w.size() >= 3; })) continue;
    return {std::string(t), static_cast<int>(i)};
  }
  return {"", -1};
}

std::pair<std::string, int> detector::brandLine(std::string_view name) const {
  if (name.empty() || name == "Statement format") return {"", -1};
  const auto lowerName = platform::LowerASCII(name);
  std::pair<std::string, int> best{"", -1};
  for (size_t i = 0; i < lines.size(); ++i) {
    work.Step(lines[i].size() + 1);
    const auto t = trim(lines[i]);
    if (t.empty()) continue;
    const auto lower = platform::LowerASCII(t);
    if (lower.find(lowerName) == std::string::npos) continue;
    if (!RE2::FullMatch(StringPiece(t.data(), t.size()), fixed(kBankLine))) continue;
    if (containsAny(lower, {"www.", ".com", "http"})) continue;
    if (best.second < 0 || t.size() < best.first.size()) best = {std::string(t), static_cast<int>(i)};
  }
  return best;
}

std::string detector::textWithoutRows(const PDFProfilePatterns& p) const {
  if (p.TransactionRowPattern.empty()) return text;
  const auto re = compile(p.TransactionRowPattern);
  if (!re) return text;
  const auto joined = joinWrappedRows(work, text, p.RowLineCount);
  std::string out;
  bool first = true;
  const std::string_view all = joined;
  for (size_t at = 0;;) {
    const size_t nl = all.find('\n', at);
    const auto line = all.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    work.Step(line.size() + 1);
    if (!partial(*re, trim(line))) {
      if (!first) out.push_back('\n');
      out.append(line);
      first = false;
    }
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return out;
}

std::string titleWords(std::string_view lower) {
  std::string out;
  size_t index = 0;
  for (const auto w : fields(lower)) {
    std::string word(w);
    if (index == 0 || (word != "of" && word != "and" && word != "the")) {
      if (!word.empty() && word[0] >= 'a' && word[0] <= 'z') word[0] = static_cast<char>(word[0] - 'a' + 'A');
    }
    if (!out.empty()) out.push_back(' ');
    out += word;
    ++index;
  }
  return out;
}

std::string nameFrom(std::string_view text) {
  static const std::map<std::string, std::string> fixedNames = {
      {"us bank", "U.S. Bank"}, {"u.s. bank", "U.S. Bank"},   {"usaa", "USAA"}, {"pnc", "PNC"},  {"hsbc", "HSBC"},
      {"td bank", "TD Bank"},   {"amex", "American Express"}, {"sofi", "SoFi"}, {"citi", "Citi"}};
  if (const auto m = firstMatch(fixed(kKnownIssuer), text)) {
    const auto lower = platform::LowerASCII(text.substr(m->start, m->end - m->start));
    const auto it = fixedNames.find(lower);
    std::string name = it != fixedNames.end() ? it->second : titleWords(lower);
    if (const auto net = firstMatch(fixed(kCardNetwork), text); net && looksLikeCardStatement(text)) {
      std::string network = platform::LowerASCII(text.substr(net->start, net->end - net->start));
      if (network == "amex") network = "american express";
      const auto lowerName = platform::LowerASCII(name);
      if (lowerName.find(network) == std::string::npos && lowerName.find("express") == std::string::npos) {
        return name + " " + titleWords(network);
      }
    }
    return name;
  }
  if (const auto m = firstMatch(fixed(kDomain), text); m && m->groups[0])
    return titleWords(platform::LowerASCII(*m->groups[0]));
  return "";
}

std::string profileNameFrom(std::string_view bankLine) {
  if (bankLine.empty()) return "";
  std::string s(bankLine);
  for (const char* mark : {"\u00ae", "\u2122", "\u00a9"}) s = replaceAll(std::move(s), mark, "");
  s = joinFields(trim(s));
  const bool noLower = std::none_of(s.begin(), s.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  if (!noLower) return s;
  std::string out;
  const std::string lower = platform::LowerASCII(s);
  for (const auto w : fields(lower)) {
    std::string word(w);
    if (!word.empty() && word[0] >= 'a' && word[0] <= 'z') word[0] = static_cast<char>(word[0] - 'a' + 'A');
    if (!out.empty()) out.push_back(' ');
    out += word;
  }
  return out;
}

std::string detector::detectName(std::string_view bankLine, std::string_view nameText) const {
  work.Step(3 * (nameText.size() + text.size()));
  if (auto n = nameFrom(nameText); !n.empty()) return n;
  if (auto n = profileNameFrom(bankLine); !n.empty()) return n;
  return "Statement format";
}

std::string detector::quoted(const std::string& pattern) const {
  work.Step(text.size() + pattern.size());
  const auto re = compile(pattern);
  if (!re) return "";
  const auto m = firstMatch(*re, text);
  if (!m) return "";
  const std::string spaced = joinFields(trim(std::string_view(text).substr(m->start, m->end - m->start)));
  std::string out;
  for (size_t i = 0; i < spaced.size();) {
    const auto c = decodeUTF8At(spaced, i);
    if (u_isdigit(static_cast<UChar32>(c.cp))) {
      out.push_back('#');
    } else {
      out.append(spaced, i, c.len);
    }
    i += c.len;
  }
  if (out.size() > 70) {
    // Cut at a character boundary at or before byte 67.
    size_t cut = 67;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out = out.substr(0, cut) + "\u2026";
  }
  return out;
}

std::vector<PDFDetectedCandidate> detector::detectMatcher(const std::string& bankLine,
                                                          const std::optional<occurrence>& closing,
                                                          const std::string& activityStart, bool rowsFound) const {
  const std::string datePattern = closing ? closing->pattern : "";
  const bool dateOK = !datePattern.empty() && hasLiteralWord(datePattern);
  const bool headerOK =
      rowsFound && !activityStart.empty() && activityStart != R"(\A)" && hasLiteralWord(activityStart);
  const std::string H = quoted(activityStart);
  const std::string D = quoted(datePattern);
  std::vector<std::pair<std::string, std::string>> offers;  // pattern, description
  if (dateOK && headerOK) {
    offers.emplace_back("(?s)(?:" + datePattern + ".*" + activityStart + "|" + activityStart + ".*" + datePattern + ")",
                        "the date label \"" + D + "\" together with the table header \"" + H + "\"");
  }
  if (!bankLine.empty() && headerOK) {
    offers.emplace_back("(?s)" + anchorPattern(bankLine) + ".*?" + activityStart,
                        "the line \"" + bankLine + "\" together with the table header \"" + H + "\"");
  }
  if (headerOK) offers.emplace_back(activityStart, "the table header \"" + H + "\"");
  if (dateOK) offers.emplace_back(datePattern, "the date label \"" + D + "\"");
  if (!bankLine.empty()) offers.emplace_back(anchorPattern(bankLine), "the line \"" + bankLine + "\"");
  std::vector<PDFDetectedCandidate> out;
  for (auto& [pattern, description] : offers) {
    if (pattern.empty()) continue;
    work.Step(text.size() + pattern.size());
    const auto re = compile(pattern);
    if (!re || !partial(*re, text)) continue;
    if (std::any_of(out.begin(), out.end(), [&p = pattern](const auto& c) { return c.Pattern == p; })) continue;
    out.push_back({description, "", pattern, ""});
  }
  return out;
}

// ---------------------------------------------------------------------------
// The driver.

namespace {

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
      if (const auto sides = prev ? sidesFromBalances(*prev, sizes, *balance) : std::nullopt) {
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

// Which number of a numeric date is the month, as the statement shows it.
enum class dateOrder { kUnknown, kMonthFirst, kDayFirst };
struct orderFound {
  dateOrder order = dateOrder::kUnknown;
  std::string why;   // what showed it
  bool numeric = false;  // the statement prints numeric dates at all
};

// A statement read under one order: its period as that order gives it, and
// how many of the rows fall in it.
struct orderReading {
  std::optional<platform::Date> start, end;
  int inPeriod = 0;
};

orderReading readUnder(bool dayFirst, const std::vector<detectedRow>& rows,
                       const detector::pickedDates& picked) {
  orderReading out;
  const auto read = [&](const std::optional<occurrence>& o) -> std::optional<platform::Date> {
    if (!o || o->value.find('/') == std::string::npos) return std::nullopt;
    const auto c = classifySlashDate(o->value);
    if (!c.ok) return std::nullopt;
    std::string layout = c.layout;
    if (dayFirstSlashLayout(layout) != dayFirst)
      layout = dayFirst ? dayFirstLayout(layout) : std::string(c.layout == "02/01/2006" ? "01/02/2006"
                                                                : c.layout == "2/1/2006" ? "1/2/2006"
                                                                : c.layout == "02/01/06" ? "01/02/06"
                                                                                          : "1/2/06");
    return readDate(layout, o->value);
  };
  out.end = read(picked.closing);
  out.start = read(picked.opening);
  if (!out.end) return out;
  const auto from = out.start && *out.start <= *out.end ? *out.start - 10 : *out.end - 62;
  for (const auto& r : rows) {
    if (!r.numeric) continue;
    const int month = dayFirst ? r.second : r.first, day = dayFirst ? r.first : r.second;
    if (month < 1 || month > 12 || day < 1 || day > 31) continue;
    const int year = month > out.end->Month() ? out.end->Year() - 1 : out.end->Year();
    const auto d = platform::Date::FromYMD(year, month, day);
    if (d >= from && d <= *out.end + 3) ++out.inPeriod;
  }
  return out;
}

// The order of the statement's numeric dates: a number over 12 tells where
// it stands, in the rows or in the head; else the printed period (which
// order makes it a period of a statement's length), else the rows (which
// order puts more of them in the period).
orderFound chooseDateOrder(const std::vector<detectedRow>& rows, const std::vector<occurrence>& dates,
                           const detector::pickedDates& picked) {
  orderFound out;
  int dayVotes = 0, monthVotes = 0;
  for (const auto& r : rows) {
    if (!r.numeric) continue;
    out.numeric = true;
    if (r.first > 12 && r.second <= 12) ++dayVotes;
    if (r.second > 12 && r.first <= 12) ++monthVotes;
  }
  for (const auto& o : dates) {
    if (o.value.find('/') == std::string::npos) continue;
    out.numeric = true;
    if (dayFirstSlashLayout(o.layout)) {
      ++dayVotes;
    } else if (const auto slash = o.value.find('/'); slash != std::string::npos && smallNumber(o.value.substr(slash + 1, o.value.find('/', slash + 1) - slash - 1)) > 12) {
      ++monthVotes;
    }
  }
  if (dayVotes > 0 && monthVotes == 0) return {dateOrder::kDayFirst, "a day over 12 stands first", true};
  if (monthVotes > 0 && dayVotes == 0) return {dateOrder::kMonthFirst, "a day over 12 stands second", true};
  if (!out.numeric || dayVotes > 0) return out;
  const auto asMonth = readUnder(false, rows, picked), asDay = readUnder(true, rows, picked);
  const auto periodFits = [](const orderReading& r) {
    return r.start && r.end && *r.start <= *r.end && *r.end - *r.start <= 62;
  };
  if (periodFits(asDay) != periodFits(asMonth))
    return {periodFits(asDay) ? dateOrder::kDayFirst : dateOrder::kMonthFirst, "the statement period shows it", true};
  if (asDay.inPeriod != asMonth.inPeriod)
    return {asDay.inPeriod > asMonth.inPeriod ? dateOrder::kDayFirst : dateOrder::kMonthFirst,
            "the rows' dates fall in the statement period that way", true};
  return out;
}

}  // namespace

detectionResult detectPDFProfileWith(readWork& work, std::string_view text, const std::vector<rowShapeSpec>& specs,
                                     std::string_view printed, int64_t rowLineCount) {
  detector d{work, std::string(text), specs};
  d.printed = printed;
  d.printedRowLines = printed.empty() ? 0 : rowLineCount;
  detectionResult r;
  auto& prof = r.profile.Patterns;

  const auto found = d.detectRows();
  r.rowShapes = found.shapes;
  const std::set<size_t> skip(found.lines.begin(), found.lines.end());
  const RE2& rowRe = *found.chosen.re;

  const auto block = d.chooseRowGroup(found.lines);
  if (!block.empty()) {
    for (const auto i : block) {
      work.Step(d.lines[i].size() + 1);
      r.rowCount += static_cast<int64_t>(rowsOnLine(rowRe, trim(d.lines[i])).size());
    }
    d.notef("Found " + std::to_string(r.rowCount) + " transaction row(s) laid out as " +
            found.chosen.spec.description() + ".");
  } else {
    d.notef(kNoRowsNote);
    if (printsDecimalComma(d.text))
      d.notef("The rows can't be read: " + std::string(kDecimalCommaStatement) + ".");
  }

  std::vector<detectedRow> blockRows;
  for (const auto i : block) {
    work.Step(d.lines[i].size() + 1);
    for (auto& row : rowsOnLine(rowRe, trim(d.lines[i]))) blockRows.push_back(std::move(row));
  }

  auto dates = d.scanDates(skip);
  auto picked = d.pickDates(dates);
  // The order of day and month in numeric dates, from the statement itself;
  // the rows and the statement's dates are read in it.
  const auto order = chooseDateOrder(blockRows, dates, picked);
  const auto toOrder = [&](std::string& layout) {
    if (layout.find('/') == std::string::npos) return;
    if (order.order == dateOrder::kDayFirst) {
      layout = dayFirstLayout(layout);
    } else if (order.order == dateOrder::kMonthFirst && dayFirstSlashLayout(layout)) {
      layout = layout == "02/01/2006" ? "01/02/2006" : layout == "2/1/2006" ? "1/2/2006"
               : layout == "02/01/06" ? "01/02/06" : "1/2/06";
    }
  };
  for (auto& o : dates) toOrder(o.layout);
  if (picked.closing) toOrder(picked.closing->layout);
  if (picked.opening) toOrder(picked.opening->layout);
  if (picked.opening && picked.openingLayout.find('/') != std::string::npos) picked.openingLayout = picked.opening->layout;
  r.dateCandidates = d.candidatesFor(dates, &occurrence::endScore, false);
  if (found.chosen.spec.dayFirst) {
    prof.RowDateFormat = found.chosen.spec.yearDate ? "D MMM YYYY" : "D MMM";
  } else if (order.order == dateOrder::kDayFirst) {
    prof.RowDateFormat = found.chosen.spec.yearDate ? "DD/MM/YYYY" : "DD/MM";
  }
  if (order.order == dateOrder::kDayFirst) {
    d.notef("Dates are printed with the day first (31/01), as " + order.why + ".");
  } else if (order.order == dateOrder::kUnknown && order.numeric && !found.chosen.spec.dayFirst) {
    d.notef(
        "The dates on this statement don't show whether the day or the month comes first; they are read with the "
        "month first (01/31). If the statement prints the day first (31/01), choose that date order.");
  }
  if (picked.closing) {
    prof.DatePattern = picked.closing->pattern;
    prof.DateLayout = picked.closing->layout;
    d.notef("Statement end date " + platform::Quote(picked.closing->value) + " taken from the line " +
            platform::Quote(trim(d.lines[picked.closing->line])) + ".");
    r.startDateCandidates = d.candidatesFor(dates, &occurrence::startScore, true);
    if (picked.opening) {
      prof.StartDatePattern = picked.opening->pattern;
      if (picked.openingLayout != picked.closing->layout) prof.StartDateLayout = picked.openingLayout;
      d.notef("Statement start date " + platform::Quote(picked.opening->value) + " taken from the line " +
              platform::Quote(trim(d.lines[picked.opening->line])) + ".");
    }
  } else {
    d.notef("Couldn't find a statement date \u2014 look for the closing date on the statement and pick it by hand.");
  }

  r.accountRefCandidates = d.detectAccountRef(skip);
  if (!r.accountRefCandidates.empty()) {
    prof.AccountRefPattern = r.accountRefCandidates.front().Pattern;
    d.notef("Account number ending in " + r.accountRefCandidates.front().Value + " taken from the line " +
            platform::Quote(r.accountRefCandidates.front().Line) + ".");
  } else {
    d.notef(
        "No account number was found next to an \"Account\" or \"Card\" label; the import will still work, but "
        "a dropped statement won't pick its account automatically.");
  }

  const auto amounts = d.scanAmounts(skip);
  const auto balances = d.pickBalances(amounts);
  r.endingBalanceCandidates = d.candidatesFor(amounts, &occurrence::endScore, false);
  r.startingBalanceCandidates = d.candidatesFor(amounts, &occurrence::startScore, true);
  if (balances.ending) {
    prof.EndingBalancePattern = balances.ending->pattern;
    d.notef("Ending balance " + platform::Quote(balances.ending->value) + " taken from the line " +
            platform::Quote(trim(d.lines[balances.ending->line])) + ".");
  } else {
    d.notef("Couldn't find an ending (new) balance line.");
  }
  if (balances.starting) {
    prof.StartingBalancePattern = balances.starting->pattern;
    d.notef("Starting balance " + platform::Quote(balances.starting->value) + " taken from the line " +
            platform::Quote(trim(d.lines[balances.starting->line])) + ".");
  } else {
    d.notef("No starting (previous) balance found, so the balance self-check can't run for this statement.");
  }

  prof.TransactionRowPattern = found.chosen.spec.pattern();

  if (!block.empty()) {
    // A date printed on a day's first row only: the lines between the
    // block's rows that read as rows without their date, each right below
    // a row, are rows of the day above.
    rowShapeSpec once = found.chosen.spec;
    once.dateOnce = true;
    // Such statements print the balance on a day's last row only.
    if (!once.runningBalance) once.balanceSome = true;
    const RE2& onceRe = rowShapeRE(once);
    std::vector<std::pair<size_t, std::vector<detectedRow>>> blockLines;
    int64_t undated = 0;
    const std::set<size_t> inBlock(block.begin(), block.end());
    size_t lastRowLine = block.back();
    for (size_t i = block.front(), above = block.front(); i < d.lines.size() && (i <= block.back() || above + 1 == i);
         ++i) {
      const auto t = trim(d.lines[i]);
      work.Step(t.size() + 1);
      if (t.empty()) continue;
      if (inBlock.count(i) > 0) {
        blockLines.emplace_back(i, rowsOnLine(rowRe, t));
        above = i;
        continue;
      }
      auto got = above + 1 == i || (above < i && std::all_of(d.lines.begin() + static_cast<std::ptrdiff_t>(above) + 1,
                                                              d.lines.begin() + static_cast<std::ptrdiff_t>(i),
                                                              [](std::string_view l) { return trim(l).empty(); }))
                     ? rowsOnLine(onceRe, t, true)
                     : std::vector<detectedRow>{};
      if (got.size() != 1 || !got.front().undated) continue;
      ++undated;
      blockLines.emplace_back(i, std::move(got));
      above = i;
      lastRowLine = std::max(lastRowLine, i);
    }
    rowShapeSpec used = found.chosen.spec;
    if (undated > 0) {
      used = once;
      prof.TransactionRowPattern = once.pattern();
      r.rowCount += undated;
      d.notef("A date is printed on a day's first row only; the " + std::to_string(undated) +
              " row(s) below it without a date take it.");
    } else {
      blockLines.clear();
      for (const auto i : block) blockLines.emplace_back(i, rowsOnLine(rowRe, trim(d.lines[i])));
    }

    // The window holds the rows without a date after the last dated one.
    const auto window = d.detectActivityWindow(rowRe, block.front(), lastRowLine, r.rowCount - undated);
    r.activityStartCandidates = window.starts;
    r.activityEndCandidates = window.ends;
    prof.ActivityStartPattern = window.starts.front().Pattern;
    prof.ActivityEndPattern = window.ends.front().Pattern;

    bool carriesSign = false;
    bool marked = false;
    std::vector<detectedRow> rows;
    for (auto& [i, lineRows] : blockLines) {
      for (auto& row : lineRows) {
        if (row.amount.starts_with('-') || row.amount.starts_with('+') || row.amount.ends_with('-') ||
            row.amount.starts_with('('))
          carriesSign = true;
        if (partial(fixed(kMarkedAmount), row.amount)) marked = true;
        const auto cents = parseAmountCents(row.amount);
        if (cents && *cents == 0 && partial(fixed(kInterestOrFee), row.payee)) r.profile.SkipZeroAmountRows = true;
        rows.push_back(std::move(row));
      }
    }
    const auto opening = balances.starting ? readRowAmount(balances.starting->value, kAmountSignSigned) : std::nullopt;
    const auto closing = balances.ending ? readRowAmount(balances.ending->value, kAmountSignSigned) : std::nullopt;
    prof.AmountSign = proposeAmountSign(rows, used.runningBalance || used.balanceSome,
                                        marked, opening, closing, looksLikeCardStatement(d.text));
    auto [headings, signs] = d.detectSectionHeadings(rowRe, window.startLine, block.back());
    r.sectionHeadings = headings;

    // Descriptions that go on below their row's amount, on lines of their
    // own: read with the row when most rows have one.
    const std::set<size_t> rowSet(block.begin(), block.end());
    std::set<std::string_view> headingSet;
    for (const auto& [heading, sign] : signs) headingSet.insert(heading);
    size_t continued = 0;
    int64_t longest = 0;
    for (size_t k = 0; k < block.size(); ++k) {
      int64_t run = 0;
      for (size_t j = block[k] + 1; j < d.lines.size() && run < kMaxRowLines - 1 && rowSet.count(j) == 0; ++j) {
        const auto t = trim(d.lines[j]);
        work.Step(t.size() + 1);
        if (t.empty() || looksLikeTransactionLine(t) || hasAmountToken(t) || headerScore(t) >= 2 ||
            partial(fixed(kPageMarker), t) || carriesBalanceOver(t) || headingSet.count(t) > 0)
          break;
        ++run;
      }
      if (run > 0) ++continued;
      if (k + 1 < block.size()) longest = std::max(longest, run);
    }
    if (continued >= 2 && longest > 0 && continued * 3 >= block.size()) {
      prof.RowLineCount = std::max(prof.RowLineCount, longest + 1);
      d.notef("A transaction's description goes on below its amount on up to " + std::to_string(longest) +
              " more line(s); they are read with it.");
    }
    const bool anyCredit =
        std::any_of(signs.begin(), signs.end(), [](const auto& kv) { return kv.second == "credit"; });
    if (prof.AmountSign == kAmountSignColumns) {
      r.profile.SignConvention = kSignSigned;
      d.notef(
          "Withdrawals and deposits stand in columns of their own; each row's sign is the one that carries the "
          "running balance printed beside it.");
    } else if (prof.AmountSign == kAmountSignCreditMark) {
      r.profile.SignConvention = kSignSigned;
      d.notef("Amounts marked CR are payments and credits; the other amounts are charges.");
    } else if (marked) {
      r.profile.SignConvention = kSignSigned;
      d.notef("Amounts carry their own sign: a DR mark (or a minus, or parentheses) for money out.");
    } else if (carriesSign) {
      r.profile.SignConvention = kSignSigned;
      d.notef("Amounts carry their own sign (a leading or trailing minus for payments and credits).");
    } else if (!anyCredit) {
      r.profile.SignConvention = kSignSigned;
      d.notef(
          "Every amount is printed as a positive number and no payments/credits heading was found, so every row "
          "will be treated as a charge. If this statement has payments, mark their section heading as a credit.");
    } else {
      r.profile.SignConvention = kSignSectioned;
      prof.SectionSigns = signs;
      d.notef(
          "Every amount is printed without a sign; rows under a payments/credits heading will be treated as "
          "credits and the rest as charges.");
    }
  } else {
    r.profile.SignConvention = kSignSigned;
    prof.ActivityEndPattern = R"(\z)";
    const int header = d.firstHeaderLine();
    prof.ActivityStartPattern = header >= 0 ? anchorPattern(d.lines[static_cast<size_t>(header)]) : "Transactions";
  }

  auto [bankLine, bankIndex] = d.detectBankLine();
  // The bank is named in the statement's head, above its rows: a payee
  // below never names it.
  std::string head;
  if (!block.empty()) {
    // Rows of earlier pages above the block are no part of the head.
    for (size_t i = 0; i < block.front(); ++i) {
      if (skip.count(i) > 0) continue;
      head.append(d.lines[i]);
      head.push_back('\n');
    }
  } else {
    head = d.textWithoutRows(prof);
  }
  r.profile.Name = d.detectName(bankLine, head);
  if (auto [brand, brandIndex] = d.brandLine(r.profile.Name);
      brandIndex >= 0 &&
      platform::LowerASCII(bankLine).find(platform::LowerASCII(r.profile.Name)) == std::string::npos) {
    bankLine = brand;
    bankIndex = brandIndex;
  }
  r.matcherCandidates = d.detectMatcher(bankLine, picked.closing, prof.ActivityStartPattern, !block.empty());
  if (!r.matcherCandidates.empty()) {
    prof.MatcherPattern = r.matcherCandidates.front().Pattern;
  } else if (picked.closing) {
    prof.MatcherPattern = picked.closing->pattern;
  }
  r.notes = d.notes;
  return r;
}

detectionResult detectStatement(readWork& work, std::string_view text) {
  auto best = detectPDFProfileWith(work, text, allRowShapeSpecs());
  if (best.rowCount > 0) return best;
  auto shapes = extendedRowShapeSpecs();
  const auto basic = allRowShapeSpecs();
  shapes.insert(shapes.end(), basic.begin(), basic.end());
  std::string previous;
  for (int64_t height = 1; height <= 4; ++height) {
    const auto joined = joinWrappedRows(work, text, height);
    if (height > 1 && joined == previous) continue;
    previous = joined;
    auto got = detectPDFProfileWith(work, joined, shapes, text, height);
    if (got.rowCount > best.rowCount) {
      best = std::move(got);
      if (height > 1) {
        best.profile.Patterns.RowLineCount = std::max(best.profile.Patterns.RowLineCount, height);
        best.notes.push_back("Each transaction is printed over up to " + std::to_string(height) +
                             " lines of text; they are read as one row.");
      }
    }
  }
  return best;
}

detectionResult detectPDFProfilePaged(readWork& work, std::string_view text, const std::vector<size_t>& pageStarts) {
  const auto parts = accountSpansPaged(work, text, pageStarts, PDFParsingProfile{});
  if (parts.size() < 2) return detectStatement(work, text);
  std::optional<detectionResult> kept;
  size_t keptIndex = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    auto got = detectStatement(work, text.substr(parts[i].start, parts[i].end - parts[i].start));
    if (!kept || got.rowCount > kept->rowCount) {
      kept = std::move(got);
      keptIndex = i;
    }
  }
  kept->sectionReference = parts[keptIndex].reference;
  kept->text = std::string(text.substr(parts[keptIndex].start, parts[keptIndex].end - parts[keptIndex].start));
  for (const auto& p : parts) {
    const auto partText = text.substr(p.start, p.end - p.start);
    int64_t rows = 0;
    try {
      rows = static_cast<int64_t>(sectionFromSpan(work, partText, p.reference, kept->profile, false).Rows.size());
    } catch (const platform::Error& e) {
      if (contextEnded(e)) throw;
      rows = 0;
    } catch (const std::exception&) {
      rows = 0;
    }
    kept->accounts.push_back({p.reference, accountTypeFor(partText, p.reference), rows});
  }
  kept->notes.push_back("This statement covers " + std::to_string(parts.size()) +
                        " accounts. The format was read from the part for the account ending in " +
                        parts[keptIndex].reference + ", which shows the most transactions.");
  return *kept;
}

namespace {
constexpr uint64_t kLineCellLooksPerChar = 32;
constexpr uint64_t kLineCellLooksBase = 1 << 20;
}  // namespace

lineCellMap extractPDFLineCells(const platform::Context& ctx, pdfium::Pool& pool, std::string_view pdf) {
  openedPDF opened;
  openPDF(opened, ctx, pool, pdf);
  pdfium::Document* doc = &*opened.doc;
  const int count = opened.pageCount;
  lineCellMap cells;
  for (int i = 0; i < count; ++i) {
    ctx.Check();
    std::vector<positionedChar> chars;
    try {
      auto page = doc->LoadPage(i);
      chars = positionedChars(page.Chars());
    } catch (...) {
      platform::RethrowWrapped("get page " + std::to_string(i) + " text positions");
    }
    // Cells are a help, not a need: a page whose characters stack so that
    // aligning them would take far more than a few comparisons each goes
    // without (the detection answers without cells).
    for (const auto& line : linesFromChars(chars, kLineCellLooksPerChar * chars.size() + kLineCellLooksBase)) {
      auto lineCells = splitLineCells(line);
      if (lineCells.size() < 2) continue;
      std::string joined;
      for (const auto& c : lineCells) joined += (joined.empty() ? "" : " ") + c;
      cells.emplace(normalizeLineKey(joined), std::move(lineCells));
    }
  }
  return cells;
}

}  // namespace zorv::imports
