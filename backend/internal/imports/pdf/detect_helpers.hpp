/*
 * Wraps RE2 for searching statement text by byte offset, and holds the pattern texts that layout
 * detection uses. A k... constant goes to fixed(), which hands back its compiled expression for
 * allMatches, firstMatch or partial. The first two turn RE2's captures into match values, whose
 * groups are views into the searched text, so that text has to outlive them. Patterns built at run
 * time go through compile() instead, where a bad pattern gives null rather than ending the
 * program. The unnamed namespace gives each source file that includes this header its own copy,
 * the table inside fixed() included.
 */
#pragma once
// What the layout detection's rules share, for its own files only: small
// text helpers, the fixed expressions (compiled once) and their texts.

#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <memory>
#include <mutex>

#include "internal/imports/csv.hpp"
#include "internal/imports/pdf/detect.hpp"
#include "internal/imports/pdf/lines.hpp"
#include "internal/imports/pdf/refs.hpp"
#include "internal/imports/pdf/sections.hpp"
#include "internal/platform/text/text.hpp"

namespace zorv::imports {

namespace {

using re2::StringPiece;

inline std::string_view trim(std::string_view s) { return platform::TrimSpace(s); }

// Gives null for a pattern RE2 rejects, without logging it, so callers must test the result before
// using it.
inline std::unique_ptr<RE2> compile(std::string_view pattern) {
  RE2::Options o;
  o.set_log_errors(false);
  auto re = std::make_unique<RE2>(StringPiece(pattern.data(), pattern.size()), o);
  if (!re->ok()) return nullptr;
  return re;
}

// A fixed expression of the package (one of the k... texts below).
inline const RE2& fixed(const char* pattern);

// Offsets are in bytes from the start of the searched text, and `end` is one past the last byte.
// The first capturing group sits at groups[0], because the whole match is kept only as start and
// end.
struct match {
  size_t start = 0;
  size_t end = 0;
  std::vector<std::optional<std::string_view>> groups;  // 1-based groups, none when they took no part
};

// The match that `g` (the whole match, then each group) holds in `s`.
inline match matchOf(const std::vector<StringPiece>& g, std::string_view s) {
  match m;
  // RE2's captures point into the text it searched, so this subtraction is valid only if `s` is
  // that same text.
  m.start = static_cast<size_t>(g[0].data() - s.data());
  m.end = m.start + g[0].size();
  for (size_t i = 1; i < g.size(); ++i) {
    // A null pointer marks a group that took no part. A group that matched nothing has a pointer
    // and size 0, and is kept as an empty view.
    if (g[i].data() == nullptr) {
      m.groups.emplace_back(std::nullopt);
    } else {
      m.groups.emplace_back(std::string_view(g[i].data(), g[i].size()));
    }
  }
  return m;
}

// Every non-overlapping match of `re` in `s`, left to right.
inline std::vector<match> allMatches(const RE2& re, std::string_view s) {
  std::vector<match> out;
  // One slot more than the groups, because RE2 puts the whole match at index 0.
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<StringPiece> g(static_cast<size_t>(n));
  size_t pos = 0;
  // `<=` lets an empty match at the very end of the text be found too.
  while (pos <= s.size()) {
    // The whole text is passed with a start offset, not a shortened view, so \b still sees the
    // character before `pos`.
    if (!re.Match(StringPiece(s.data(), s.size()), pos, s.size(), RE2::UNANCHORED, g.data(), n)) break;
    match m = matchOf(g, s);
    // An empty match would be found again at the same place without end, so the search moves on
    // one byte: an empty match at 3 resumes at 4, while one from 3 to 7 resumes at 7.
    pos = m.end > m.start ? m.end : m.end + 1;
    out.push_back(std::move(m));
  }
  return out;
}

inline std::optional<match> firstMatch(const RE2& re, std::string_view s) {
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<StringPiece> g(static_cast<size_t>(n));
  if (!re.Match(StringPiece(s.data(), s.size()), 0, s.size(), RE2::UNANCHORED, g.data(), n)) return std::nullopt;
  return matchOf(g, s);
}

// True when the expression matches somewhere in `s`; an expression that must cover the whole text
// needs its own ^ and $.
inline bool partial(const RE2& re, std::string_view s) {
  return RE2::PartialMatch(StringPiece(s.data(), s.size()), re);
}

inline bool asciiLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool digit(unsigned char c) { return c >= '0' && c <= '9'; }

// The byte read as a Latin-1 character is a letter.
inline bool latin1Letter(unsigned char c) {
  // From 0xC0 up Latin-1 holds letters except for 0xD7 and 0xF7, the multiplication and division
  // signs.
  return asciiLetter(c) || c == 0xAA || c == 0xB5 || c == 0xBA || (c >= 0xC0 && c != 0xD7 && c != 0xF7);
}

// Splits at runs of Unicode white space, so no field is empty and a blank text gives none. The
// fields are views into `s` and must not outlive it.
inline std::vector<std::string_view> fields(std::string_view s) {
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

// Reduces each run of white space to one blank and drops it at both ends: "  A \t B " becomes "A
// B".
inline std::string joinFields(std::string_view s) {
  std::string out;
  for (const auto f : fields(s)) {
    if (!out.empty()) out.push_back(' ');
    out.append(f);
  }
  return out;
}

// Looks for substrings, not whole words, and is case-sensitive, so callers lower the text first if
// case shouldn't count.
inline bool containsAny(std::string_view s, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return s.find(w) != std::string_view::npos; });
}

// A number of one to four digits, or -1.
inline int smallNumber(std::string_view s) {
  s = trim(s);
  int v = 0;
  if (s.empty() || s.size() > 4) return -1;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The parse has to use up the whole text: "0042" gives 42, but "12a" stops after two digits and
  // gives -1.
  return ec == std::errc{} && p == s.data() + s.size() ? v : -1;
}

// Decodes whole characters, so accented and non-Latin letters count as well; a text of digits and
// punctuation has none.
inline bool hasLetter(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = decodeUTF8At(s, i);
    if (u_isalpha(static_cast<UChar32>(c.cp))) return true;
    i += c.len;
  }
  return false;
}

// Puts a backslash before each character special to RE2: "No. (2)" becomes "No\. \(2\)". A hyphen
// stays bare, so the result belongs outside a bracketed character class.
inline std::string quoteMeta(std::string_view s) {
  std::string out;
  for (const char c : s) {
    if (std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// The search resumes after the inserted text, so a `to` that contains `from` isn't replaced again.
// `from` must not be empty, since an empty text is found at every position and the loop wouldn't
// end.
inline std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

constexpr const char* const kMonthNames[] = {"january", "february", "march",     "april",   "may",      "june",
                                             "july",    "august",   "september", "october", "november", "december"};
constexpr const char* const kMonthAbbrevs[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                               "jul", "aug", "sep", "oct", "nov", "dec"};

// (full name, ok)
inline std::pair<bool, bool> monthWordLayout(std::string_view word) {
  const std::string w = platform::LowerASCII(word);
  // Full names are tried first, which decides "may": it stands in both tables and counts as a full
  // name.
  for (const char* m : kMonthNames) {
    if (w == m) return {true, true};
  }
  for (const char* m : kMonthAbbrevs) {
    if (w == m) return {false, true};
  }
  return {false, false};
}

// The date texts check shape only, not the calendar: 99/99/2024 fits kSlashDate. They carry no
// anchors, so a caller that needs a whole-text match must ask for one.
constexpr const char* kISODate = R"(\d{4}-\d{2}-\d{2})";
constexpr const char* kSlashDate = R"(\d{1,2}/\d{1,2}/\d{2,4})";
constexpr const char* kMonthDayYear = R"([A-Za-z]{3,9} \d{1,2}, \d{4})";
constexpr const char* kDayMonthYear = R"(\d{1,2} [A-Za-z]{3,9} \d{4})";
// Also fits the front of a kMonthDayYear date: in "Jan 5, 2024" it matches "Jan 5".
constexpr const char* kYearlessDate = R"([A-Za-z]{3,9} \d{1,2})";
// Needs a digit straight after the sign and dollar mark, and two decimals: "$1,234.56-" matches
// and "1,234" doesn't. kAmountShape is looser and lets a comma come first.
constexpr const char* kAmountScan = R"([+-]?\$?\d[\d,]*\.\d{2}-?)";
constexpr const char* kAmountShape = R"([+-]?\$?[\d,]+\.\d{2}-?)";
// The \b keeps the mark from being the front of a longer word: in "12.50 CREDIT" only "12.50"
// matches.
constexpr const char* kMarkedAmountShape = R"([+-]?\$?[\d,]+\.\d{2}-?(?:\s?(?:CR|DR|Cr|Dr|cr|dr|D)\b)?)";

// Where an amount ending at `end` ends with the CR, DR or D mark printed
// after it, touching it or after one blank; `end` when it has none.
inline size_t balanceMarkEnd(std::string_view line, size_t end) {
  // For "12.50 CR" with `end` 5, the blank moves `i` to 6, the two letters set `n` to 2 and the
  // result is 8.
  size_t i = end < line.size() && line[end] == ' ' ? end + 1 : end;
  const auto letterAt = [&](size_t k) {
    return k < line.size() && ((line[k] | 0x20) >= 'a' && (line[k] | 0x20) <= 'z');
  };
  size_t n = 0;
  // Setting bit 0x20 folds ASCII capitals to small letters, so CR and DR pass in any case. The
  // lone D below is compared unfolded and must be a capital.
  if (i + 1 < line.size() && ((line[i] | 0x20) == 'c' || (line[i] | 0x20) == 'd') && (line[i + 1] | 0x20) == 'r') {
    n = 2;
  } else if (i < line.size() && line[i] == 'D') {
    n = 1;
  }
  // A letter or digit right after the mark means it belongs to a longer word: in "12.50 CREDIT" an
  // E follows CR, so `end` comes back unchanged.
  if (n == 0 || letterAt(i + n) || (i + n < line.size() && line[i + n] >= '0' && line[i + n] <= '9')) return end;
  return i + n;
}
// A description that ends in an amount: the row's real amount stood there,
// and what was read as the amount is a running balance.
// (So does one that ends in an amount and a currency: the row's amount
// stood there, and what was read is the foreign amount after it.)
constexpr const char* kEndsInAmount = R"(\s\(?[+-]?\$?\d[\d,]*\.\d{2}\)?-?(?:\s?(?i:cr|dr))?(?:\s+[A-Z]{3})?$)";
// A money figure.
constexpr const char* kFigure = R"(\d\.\d{2})";
// An amount with a DR or CR mark after it.
constexpr const char* kMarkedAmount = R"((?i)\d\)?-?\s?(?:cr|dr)$)";
// Anchored at both ends, so the text must be nothing but the separator and blanks: " - " fits and
// "to date" doesn't.
constexpr const char* kRangeSeparator = "(?i)^\\s*(?:to|-|\u2013|\u2014|through|thru)\\s*$";
constexpr const char* kWhitespace = R"(\s+)";
// RE2 prefers the earlier alternative at the same position, so the order matters: full dates come
// before yearless ones and the bare \d+ is last. Otherwise "2024-01-05" would match as just
// "2024".
constexpr const char* kContextGeneric =
    R"(\d{4}-\d{2}-\d{2}|\d{1,2}/\d{1,2}/\d{2,4}|\b(?i:jan|feb|mar|apr|may|jun|jul|aug|sep|oct|nov|dec)[A-Za-z]* \d{1,2}, \d{4}|\d{1,2} (?i:jan|feb|mar|apr|may|jun|jul|aug|sep|oct|nov|dec)[A-Za-z]* \d{4}|[+-]?\$?\d[\d,]*\.\d{2}-?|\b(?i:jan|feb|mar|apr|may|jun|jul|aug|sep|oct|nov|dec)[A-Za-z]* \d{1,2}\b|\d+)";
constexpr const char* kHeaderWords =
    R"((?i)\b(description|merchant|amount|reference|payee|posted|post date|posting date|trans date|transaction date|activity|date)\b)";
constexpr const char* kPageMarker = R"((?i)\bpage\s+\d+(?:\s+of\s+\d+)?\b)";
// The only capturing group is the last four digits, after either three masked or printed groups of
// four or a phrase such as "ending in". At most 24 characters on the same line may stand between
// the account word and that part: "Card ending in 9876" captures 9876.
constexpr const char* kAccountRef =
    "(?i)\\b(?:account|acct|a/"
    "c|card)\\b[^\\n]{0,24}?(?:(?:[Xx*\u2022\\d]{4}[\\s-]+){3}|ending\\s+in\\s+|last\\s+(?:four|"
    "4)\\s+(?:digits\\s+)?)(\\d{4})\\b";
constexpr const char* kKnownIssuer =
    R"((?i)\b(bank of america|wells fargo|capital one|american express|navy federal|u\.s\. bank|us bank|td bank|apple card|goldman sachs|fifth third|key ?bank|chase|synchrony|citi|discover|amex|pnc|robinhood|sofi|barclays|usaa|fidelity|schwab|comenity|truist|huntington|santander|hsbc)\b)";
constexpr const char* kCardNetwork = R"((?i)\b(visa|mastercard|american express|amex|discover)\b)";
constexpr const char* kDomain = R"((?i)\b(?:www\.)?([a-z0-9-]{3,})\.(?:com|net|org)\b)";
constexpr const char* kCreditHeading = "(?i)payment|deposit|refund";
constexpr const char* kChargeHeading = "(?i)purchase|charge|debit|fee|interest|withdrawal|advance";
constexpr const char* kCreditWord = "(?i)credit";
// Tied to the start of the line only, so "Summary of fees" is generic as well. Only "date" must
// end as a whole word.
constexpr const char* kGenericBankLine =
    R"((?i)^(account summary|summary|statement|page|transactions?|activity|customer service|questions|important|notice|previous balance|new balance|primary account holder|joint account holder|account holder|address|account number|member since|monthly statement|statement period|beginning balance|ending balance|current balance|available balance|balance type|contact information|date\b))";
// Three to 60 characters, the first an ASCII letter. Digits aren't allowed, which rules out lines
// with dates, amounts or account numbers.
constexpr const char* kBankLine = "^[A-Za-z][A-Za-z&\u00ae\u2122.,'/ -]{2,59}$";
constexpr const char* kInterestOrFee = "(?i)interest|fee";

// Every fixed expression, compiled once before first use and only read
// afterwards; a fault stops the program.
inline const RE2& fixed(const char* pattern) {
  // A static local is initialised once even when threads race for it. The map is never deleted, so
  // references to its expressions stay valid until the program ends.
  static const auto* table = [] {
    auto* t = new std::unordered_map<const char*, std::unique_ptr<RE2>>();
    // A constant has to be listed here before it can be passed to fixed(). The map's keys are
    // pointers, not texts, so callers must pass the k... constant itself.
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
  // at() throws for a pointer that isn't in the table.
  return *table->at(pattern);
}

// Longest text first, so a scan from the front meets a phrase before any shorter one inside it.
// The sort is stable, so texts of equal length keep their table order.
inline std::vector<keyword> sortedKeywords(std::vector<keyword> table) {
  std::stable_sort(table.begin(), table.end(),
                   [](const keyword& a, const keyword& b) { return a.text.size() > b.text.size(); });
  return table;
}

constexpr const char* kNoRowsNote =
    "No transaction rows were found; the statement may have had no activity this period, or its rows aren't shaped "
    "like \"date \u2026 amount\".";

}  // namespace

}  // namespace zorv::imports
