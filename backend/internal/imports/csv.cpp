#include "internal/imports/csv.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "internal/platform/core/error.hpp"
#include "internal/platform/text/text.hpp"

namespace zorv::imports {

namespace {

// The layouts that also accept one-digit months and days.
std::string_view lenientLayout(std::string_view layout) {
  if (layout == "01/02/2006") return "1/2/2006";
  if (layout == "02/01/2006") return "2/1/2006";
  return layout;
}

// A column name as a mapping gives it, less a byte-order mark before it: a
// mapping made from a file read with its mark names the file's first column so.
std::string_view withoutMark(std::string_view name) {
  if (name.starts_with("\xEF\xBB\xBF")) name.remove_prefix(3);
  return name;
}

std::string rowMessage(int row, std::string_view what) {
  return "row " + std::to_string(row) + ": " + std::string(what);
}

// A money text as signed cents with every comma taken for a thousands
// separator (what parseAmountCents reads when no comma stands for a decimal mark).
std::optional<int64_t> readAmount(std::string_view text);

// The width of the UTF-8 sequence at the start of s and its code point; width 0 when it is not valid UTF-8.
struct Rune {
  char32_t r = 0;
  size_t width = 0;
};
Rune decodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t n = 0;
  char32_t r = 0;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, r = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, r = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, r = b0 & 0x07;
  } else {
    return {};
  }
  if (s.size() < n) return {};
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {};
    r = (r << 6) | (b & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMin[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {};
  return {r, n};
}

// Whether a decimal number text (digits, an optional fraction, an optional
// exponent) is below 1 in magnitude: its first significant digit stands
// after the decimal point.
bool tinyNumber(std::string_view v) {
  size_t i = 0;
  int64_t lead = 0;  // the power of ten of the first significant digit
  bool found = false;
  size_t intDigits = 0;
  while (i < v.size() && v[i] >= '0' && v[i] <= '9') {
    if (found || v[i] != '0') {
      found = true;
      ++intDigits;
    }
    ++i;
  }
  if (found) {
    lead = static_cast<int64_t>(intDigits) - 1;
  } else if (i < v.size() && v[i] == '.') {
    ++i;
    int64_t k = 0;
    while (i < v.size() && v[i] == '0') ++i, ++k;
    if (i >= v.size() || v[i] < '0' || v[i] > '9') return true;  // zero
    lead = -(k + 1);
  }
  const size_t e = v.find_first_of("eE");
  if (e != std::string_view::npos) {
    size_t j = e + 1;
    bool minus = false;
    if (j < v.size() && (v[j] == '+' || v[j] == '-')) minus = v[j++] == '-';
    int64_t exp = 0;
    for (; j < v.size(); ++j) exp = std::min<int64_t>(exp * 10 + (v[j] - '0'), 1'000'000'000);
    lead += minus ? -exp : exp;
  }
  return lead < 0;
}

}  // namespace

void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string_view trimSpace(std::string_view s) { return platform::TrimSpace(s); }

std::string lowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
      s.remove_prefix(1);
      continue;
    }
    const Rune d = decodeRune(s);
    if (d.width == 0) {
      out.push_back(s[0]);
      s.remove_prefix(1);
      continue;
    }
    appendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(d.r))));
    s.remove_prefix(d.width);
  }
  return out;
}

bool validSignConvention(std::string_view convention) {
  return std::find(ValidSignConventions.begin(), ValidSignConventions.end(), convention) != ValidSignConventions.end();
}

// ---- the record reader ----

std::string_view csvReader::readLine() {
  if (pos_ >= in_.size()) return {};
  const size_t nl = in_.find('\n', pos_);
  std::string_view line;
  if (nl == std::string_view::npos) {
    line = in_.substr(pos_);
    pos_ = in_.size();
  } else {
    line = in_.substr(pos_, nl + 1 - pos_);
    pos_ = nl + 1;
  }
  work_.Step(line.size());
  ++line_;
  return line;
}

namespace {
// The length of the line feed (with a carriage return before it) ending `line`.
size_t newlineWidth(std::string_view line) {
  if (line.ends_with("\r\n")) return 2;
  if (line.ends_with('\n')) return 1;
  return 0;
}
}  // namespace

namespace {

// How many lines with content tell a file's separator.
constexpr size_t kSeparatorLines = 32;

// The separator of a file's first lines: of a comma, a semicolon and a tab
// (outside quotes), the one that most lines hold equally often, the higher
// count first, a comma when none is there. A file of semicolons with
// decimal commas holds its semicolons on every line, its commas only in
// the rows' amounts.
char guessSeparator(readWork& work, std::string_view in) {
  static constexpr std::array<char, 3> kCandidates{',', ';', '\t'};
  std::array<std::vector<int>, 3> counts;
  bool quoted = false;
  std::array<int, 3> line{};
  bool content = false;
  auto endLine = [&] {
    if (content) {
      for (size_t k = 0; k < kCandidates.size(); ++k) counts[k].push_back(line[k]);
    }
    line = {};
    content = false;
  };
  size_t i = 0;
  for (; i < in.size() && counts[0].size() < kSeparatorLines; ++i) {
    const char c = in[i];
    if (c == '"') quoted = !quoted;
    if (quoted) continue;
    if (c == '\n') {
      endLine();
      continue;
    }
    if (c != '\r') content = true;
    for (size_t k = 0; k < kCandidates.size(); ++k) line[k] += c == kCandidates[k] ? 1 : 0;
  }
  work.Step(i);
  if (!quoted) endLine();
  char best = ',';
  int bestLines = 0, bestCount = 0;
  for (size_t k = 0; k < kCandidates.size(); ++k) {
    std::unordered_map<int, int> often;
    for (int n : counts[k]) {
      if (n > 0) ++often[n];
    }
    for (const auto& [n, lines] : often) {
      if (lines > bestLines || (lines == bestLines && n > bestCount)) {
        best = kCandidates[k], bestLines = lines, bestCount = n;
      }
    }
  }
  return best;
}

}  // namespace

csvReader::csvReader(readWork& work, std::string_view input) : work_(work), in_(input) {
  if (in_.starts_with("\xEF\xBB\xBF")) pos_ = 3;  // a byte-order mark
  sep_ = guessSeparator(work_, in_.substr(pos_));
}

std::string_view separatorName(char sep) {
  return sep == ';' ? "semicolons" : sep == '\t' ? "tabs" : "commas";
}

csvReader::Status csvReader::Next(std::vector<std::string>& fields) {
  fields.clear();
  std::string_view line;
  for (;;) {
    line = readLine();
    if (line.empty()) return Status::kEnd;
    if (newlineWidth(line) != line.size()) break;  // a line with content
  }
  recordLine_ = line_;
  const size_t afterFirstLine = pos_;
  const bool oneLine = afterFirstLine - line.size() < oneLineUntil_;
  const Status st = read(fields, line, oneLine);
  if (st == Status::kMalformed) {
    fields.clear();
    if (line_ != recordLine_) {
      // The record ran over lines that may be rows of their own: read them
      // again, each ending on its own line.
      oneLineUntil_ = pos_;
      pos_ = afterFirstLine;
      line_ = recordLine_;
    }
  }
  return st;
}

csvReader::Status csvReader::read(std::vector<std::string>& fields, std::string_view line, bool oneLine) {
  const int recordLine = line_;
  auto malformed = [&](std::string_view why) {
    err_ = "line " + std::to_string(line_) + ": " + std::string(why);
    if (line_ != recordLine) err_ += " (record starting on line " + std::to_string(recordLine) + ")";
    return Status::kMalformed;
  };
  bool tooWide = false;
  auto keep = [&](auto&& field) {
    work_.Step();
    if (fields.size() < kCSVMaxFields) {
      fields.emplace_back(std::forward<decltype(field)>(field));
    } else {
      tooWide = true;
    }
  };
  auto ended = [&] {
    return tooWide ? malformed("more than " + std::to_string(kCSVMaxFields) + " fields") : Status::kRecord;
  };
  for (;;) {
    // A field a spreadsheet is kept from reading as a number (="-4.25",
    // ="00123") is its quoted text.
    if (line.size() > 1 && line[0] == '=' && line[1] == '"') line.remove_prefix(1);
    if (line.empty() || line.front() != '"') {
      // An unquoted field runs to the next separator or the end of the line.
      const size_t comma = line.find(sep_);
      std::string_view field =
          comma == std::string_view::npos ? line.substr(0, line.size() - newlineWidth(line)) : line.substr(0, comma);
      if (field.find('"') != std::string_view::npos) return malformed("bare \" in non-quoted field");
      keep(field);
      if (comma == std::string_view::npos) return ended();
      line.remove_prefix(comma + 1);
      continue;
    }
    // A quoted field, possibly over several lines.
    line.remove_prefix(1);
    std::string field;
    for (;;) {
      const size_t q = line.find('"');
      if (q != std::string_view::npos) {
        if (!tooWide) field.append(line.substr(0, q));
        line.remove_prefix(q + 1);
        if (!line.empty() && line.front() == '"') {
          field.push_back('"');
          line.remove_prefix(1);
          continue;
        }
        if (!line.empty() && line.front() == sep_) {
          line.remove_prefix(1);
          keep(std::move(field));
          break;
        }
        if (newlineWidth(line) == line.size()) {
          keep(std::move(field));
          return ended();
        }
        return malformed("extraneous or missing \" in quoted field");
      }
      if (line.empty() || oneLine) return malformed("extraneous or missing \" in quoted field");
      // The field goes on past the end of this line: keep the line break as LF.
      const size_t nw = newlineWidth(line);
      if (!tooWide) field.append(line.substr(0, line.size() - nw));
      if (nw > 0) field.push_back('\n');
      line = readLine();
    }
  }
}

std::string_view fieldAt(const std::vector<std::string>& record, int i) {
  if (i < 0 || static_cast<size_t>(i) >= record.size()) return {};
  return record[static_cast<size_t>(i)];
}

bool isBlankRow(const std::vector<std::string>& record) {
  return std::all_of(record.begin(), record.end(), [](const std::string& f) { return trimSpace(f).empty(); });
}

// ---- the table ----

namespace {

// How many records are read ahead to find where the table starts: enough for
// the title lines a bank prints and some of the rows below them.
constexpr size_t kTableLookahead = 64;
// ... and no more than this many fields in all (a bank's table is a few
// dozen columns wide), so very wide records are not held by the dozen.
constexpr size_t kLookaheadFields = 4 * kCSVMaxFields;

// The fields up to the last that is not blank: a title line padded with
// commas is as narrow as its text.
size_t usedWidth(const std::vector<std::string>& record) {
  size_t n = record.size();
  while (n > 0 && trimSpace(record[n - 1]).empty()) --n;
  return n;
}

// The ways banks write a row's day, to tell a data row from a header.
constexpr std::array<std::string_view, 12> kRowDateLayouts{
    "2006-01-02", "1/2/2006", "2/1/2006", "2006/1/2", "2.1.2006",          "1-2-2006",
    "2-1-2006",   "1/2/06",   "2/1/06",   "2 Jan 2006", "2006-01-02T15:04:05", "2006-01-02 15:04:05"};

bool looksLikeDay(std::string_view t) {
  return std::any_of(kRowDateLayouts.begin(), kRowDateLayouts.end(),
                     [&](std::string_view layout) { return readDate(layout, t).has_value(); });
}

// A header names its columns; a data row carries an amount or a day
// somewhere (its amount may be empty).
bool namesColumns(const std::vector<std::string>& record) {
  return std::none_of(record.begin(), record.end(), [](const std::string& f) {
    const std::string_view t = trimSpace(f);
    return !t.empty() && (readAmount(t).has_value() || looksLikeDay(t));
  });
}

// The index of the header among the first records of a file. A first record
// in which the caller's columns are all found is the header, as in a plain
// export. Otherwise: banks print title lines (their name, the account, the
// period) and blank lines above the table: those are narrower than the
// table's records. The table is as wide as the widest records that occur at
// least twice (the widest record when no width repeats); its header is the
// first record that wide, when every record above it is narrower, it names
// columns rather than holding an amount or a day, and the caller finds its
// columns there. Otherwise the first record is the header. A title line as
// wide as the table is told by the caller's columns: the header is then the
// first record that names them (the line the person chose as the header).
size_t headerIndex(const std::vector<std::vector<std::string>>& records, const csvTable::Usable& usable) {
  if (usable) {
    for (size_t i = 0; i < records.size(); ++i) {
      if (usable(records[i])) return i;
    }
  }
  std::unordered_map<size_t, int> seen;
  size_t repeated = 0, widest = 0;
  for (const auto& r : records) {
    const size_t w = usedWidth(r);
    widest = std::max(widest, w);
    if (w > 0 && ++seen[w] >= 2) repeated = std::max(repeated, w);
  }
  const size_t common = repeated > 0 ? repeated : widest;
  for (size_t i = 0; i < records.size(); ++i) {
    if (usedWidth(records[i]) < common) continue;
    return i > 0 && namesColumns(records[i]) && (!usable || usable(records[i])) ? i : 0;
  }
  return 0;
}

}  // namespace

std::string placeName(size_t index) { return "Column " + std::to_string(index + 1); }

bool readsAsRow(const std::vector<std::string>& record) {
  bool day = false, amount = false;
  for (const auto& f : record) {
    const std::string_view t = trimSpace(f);
    if (t.empty()) continue;
    if (!day && looksLikeDay(t)) {
      day = true;
    } else if (!amount && readRowAmount(t)) {
      amount = true;
    }
  }
  return day && amount;
}

csvTable::csvTable(readWork& work, std::string_view content, const Usable& usable, bool headerless)
    : r_(work, content) {
  // Records end at a line feed. A file whose lines end with a carriage
  // return alone (as old spreadsheet programs save them) would read as one
  // long header: it is refused with words that say why.
  if (content.find('\n') == std::string_view::npos) {
    const size_t cr = content.find('\r');
    if (cr != std::string_view::npos && content.find_first_not_of('\r', cr) != std::string_view::npos) {
      throw platform::Error::Plain(
          "the file's lines end with a carriage return only; save it again with ordinary line ends");
    }
  }
  std::vector<std::string> record;
  std::vector<int> lines;
  size_t held = 0;
  while (ahead_.size() < kTableLookahead && held < kLookaheadFields) {
    end_ = r_.Next(record);
    if (end_ != csvReader::Status::kRecord) {
      err_ = end_ == csvReader::Status::kEnd ? std::string("end of input") : r_.Error();
      break;
    }
    held += record.size();
    ahead_.push_back(record);
    lines.push_back(r_.RecordLine());
  }
  if (ahead_.empty()) {
    throw platform::Error::Plain("read header row: " + err_);
  }
  if (headerless) {
    headerLine_ = lines[0] - 1;
    return;
  }
  next_ = headerIndex(ahead_, usable);
  headerLine_ = lines[next_];
  header_ = std::move(ahead_[next_++]);
}

csvReader::Status csvTable::Next(std::vector<std::string>& fields) {
  if (next_ < ahead_.size()) {
    fields = std::move(ahead_[next_++]);
    return csvReader::Status::kRecord;
  }
  if (end_ != csvReader::Status::kRecord) {
    const auto st = end_;
    if (st == csvReader::Status::kMalformed) end_ = csvReader::Status::kRecord;  // read on after it
    return st;
  }
  const auto st = r_.Next(fields);
  if (st == csvReader::Status::kMalformed) err_ = r_.Error();
  return st;
}

// ---- preview ----

csvSample sniffCSV(readWork& work, std::string_view content) {
  csvTable t(work, content);
  csvSample out;
  out.headers.reserve(t.Header().size());
  for (const auto& h : t.Header()) out.headers.emplace_back(trimSpace(h));
  out.firstLineIsData = readsAsRow(t.Header());
  std::vector<std::string> record;
  std::vector<std::vector<std::string>> rows;
  while (rows.size() < 5 && t.Next(record) == csvReader::Status::kRecord) {
    if (isBlankRow(record)) continue;
    rows.push_back(record);
  }
  if (!rows.empty()) out.rows = std::move(rows);
  return out;
}

// ---- rows ----

std::optional<std::unordered_set<std::string>> parseExcludeStatuses(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::unordered_set<std::string> out;
  while (true) {
    const size_t comma = text.find(',');
    std::string part = lowerText(trimSpace(text.substr(0, comma)));
    if (!part.empty()) out.insert(std::move(part));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

std::string quoteAtMost(std::string_view s, size_t chars) {
  std::string out = "\"";
  std::string piece;
  size_t used = 0;
  for (size_t i = 0; i < s.size();) {
    // A character at a time, as long as its first byte says (a byte that is
    // not valid UTF-8 comes out escaped with what follows it): kept as it is
    // it counts once, escaped by the length of its escapes.
    const auto lead = static_cast<unsigned char>(s[i]);
    const size_t width = std::min(s.size() - i, lead >= 0xF0 ? size_t{4} : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1);
    const std::string_view character = s.substr(i, width);
    piece.clear();
    platform::AppendQuoted(piece, character);
    const std::string_view inner = std::string_view(piece).substr(1, piece.size() - 2);
    const size_t n = inner == character ? 1 : inner.size();
    if (used + n > chars) {
      out.append("\"\u2026");
      return out;
    }
    out.append(inner);
    used += n;
    i += width;
  }
  out.push_back('"');
  return out;
}

namespace {

// A brokerage's day of a line booked later than it counts: "01/20/2026 as
// of 01/17/2026", both days in the layout. The line stands on the first day,
// the one the account's balance moved on.
std::optional<platform::Date> datedAsOf(std::string_view layout, std::string_view text) {
  static constexpr std::string_view kAsOf = " as of ";
  size_t at = 0;
  while (at + kAsOf.size() <= text.size() && !platform::EqualFold(text.substr(at, kAsOf.size()), kAsOf)) ++at;
  if (at + kAsOf.size() > text.size()) return std::nullopt;
  const auto day = readDate(layout, trimSpace(text.substr(0, at)));
  if (!day || !readDate(layout, trimSpace(text.substr(at + kAsOf.size())))) return std::nullopt;
  return day;
}

}  // namespace

std::optional<platform::Timestamp> parseDateField(const std::vector<std::string>& record, int i,
                                                  std::string_view layout, std::string& err) {
  const std::string_view text = trimSpace(fieldAt(record, i));
  if (text.empty()) {
    err = "missing date";
    return std::nullopt;
  }
  auto day = readDate(lenientLayout(layout), text);
  if (!day) day = datedAsOf(lenientLayout(layout), text);
  if (!day) {
    err = "invalid date for format " + quoteAtMost(dateLayoutName(layout), kQuotedChars);
    return std::nullopt;
  }
  return platform::Timestamp::FromUTCDate(*day);
}

bool decimalComma(std::string_view text) {
  auto digit = [&](size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
  bool point = false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '.') point = true;
    if (text[i] != ',') continue;
    if (point) return true;
    size_t j = i + 1;
    while (digit(j)) ++j;
    const size_t after = j - i - 1;
    if ((after == 1 || after == 2) && (j == text.size() || (text[j] != '.' && text[j] != ','))) return true;
  }
  return false;
}

std::optional<int64_t> parseAmountCents(std::string_view text) {
  if (decimalComma(text)) return std::nullopt;
  return readAmount(text);
}

namespace {

std::optional<int64_t> readAmount(std::string_view text) {
  text = trimSpace(text);
  if (text.empty()) return 0;
  bool negative = false;
  if (text.size() >= 2 && text.front() == '(' && text.back() == ')') {
    negative = true;
    text = text.substr(1, text.size() - 2);
  }
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    if (c != '$' && c != ',' && c != ' ') s.push_back(c);
  }
  std::string_view v = s;
  if (!v.empty() && v.front() == '-') {
    negative = true;
    v.remove_prefix(1);
  } else if (!v.empty() && v.front() == '+') {
    v.remove_prefix(1);
  } else if (!v.empty() && v.back() == '-') {
    negative = true;
    v.remove_suffix(1);
  }
  // A plain decimal number: digits with an optional fraction, at least one
  // digit, an optional exponent.
  size_t i = 0, digits = 0;
  while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i, ++digits;
  if (i < v.size() && v[i] == '.') {
    ++i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
    size_t j = i + 1;
    if (j < v.size() && (v[j] == '+' || v[j] == '-')) ++j;
    size_t expDigits = 0;
    while (j < v.size() && v[j] >= '0' && v[j] <= '9') ++j, ++expDigits;
    if (expDigits == 0) return std::nullopt;
    i = j;
  }
  if (i != v.size()) return std::nullopt;
  double value = 0;
  const auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
  if (ptr != v.data() + v.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too large is no amount; too small to tell from zero is zero.
    if (!tinyNumber(v)) return std::nullopt;
    value = 0;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  const double cents = std::round(value * 100);
  // Only values that fit in 64 bits of cents are amounts.
  if (!(std::fabs(cents) < 9.2233720368547758e18)) return std::nullopt;
  const auto out = static_cast<int64_t>(cents);
  return negative ? -out : out;
}

}  // namespace

namespace {

// A description as balance lines are told by: lower case, without a colon or full stop after it.
std::string lineWords(std::string_view payee) {
  std::string t = lowerText(trimSpace(payee));
  while (!t.empty() && (t.back() == ':' || t.back() == '.')) t.pop_back();
  return t;
}

}  // namespace

bool isBalanceLine(std::string_view payee) {
  // Not "new balance": a merchant of that name is a transaction.
  static const std::unordered_set<std::string> kLines{
      "opening balance",  "closing balance",         "beginning balance",       "ending balance",
      "starting balance", "balance brought forward", "balance carried forward", "brought forward",
      "carried forward",  "balance forward",         "previous balance"};
  return kLines.contains(lineWords(payee));
}

bool isOpeningLine(std::string_view payee) {
  static const std::unordered_set<std::string> kLines{"opening balance", "beginning balance", "starting balance",
                                                      "previous balance"};
  return kLines.contains(lineWords(payee));
}

namespace {

constexpr std::array<std::string_view, 12> kMonthNames{"january", "february", "march",     "april",   "may",      "june",
                                                       "july",    "august",   "september", "october", "november", "december"};

// A count of the file's lines ("Number of transactions", "No. of entries",
// "Transaction count") as banks print it under the rows.
bool isCountWords(std::string_view field) {
  std::string t = lineWords(field);
  for (std::string_view lead : {"number of ", "no. of ", "no of ", "count of "}) {
    if (t.starts_with(lead)) return true;
  }
  return t == "count" || t == "transaction count" || t == "transactions count" || t == "item count";
}

constexpr std::string_view kNoDateNoAmount = " holds no date and no amount, not a transaction: left out";

// Why a line whose date does not read is no transaction, in a row's words:
// the header again, a total, or a line that moves no money (a title or a
// footer: no amount in the amount columns). Empty when it may be one: a
// transaction whose date is missing or written wrong.
std::string noTransaction(const std::vector<std::string>& record, const std::vector<std::string>& header,
                          bool named, int dateCol, std::initializer_list<int> amountCols) {
  std::string_view first;
  for (const auto& f : record) {
    if (!trimSpace(f).empty()) {
      first = trimSpace(f);
      break;
    }
  }
  const std::string quoted = quoteAtMost(first, kQuotedChars);
  const std::string_view date = trimSpace(fieldAt(record, dateCol));
  if (named && !date.empty() && platform::EqualFold(date, trimSpace(fieldAt(header, dateCol)))) {
    return "the header again, not a transaction: left out";
  }
  for (const auto& f : record) {
    const std::string t = lowerText(trimSpace(f));
    for (std::string_view word : {"total", "totals", "subtotal", "sub total", "sub-total", "grand total"}) {
      if (t.starts_with(word) && (t.size() == word.size() || !std::isalpha(static_cast<unsigned char>(t[word.size()])))) {
        return quoteAtMost(trimSpace(f), kQuotedChars) + " is a total, not a transaction: left out";
      }
    }
  }
  for (const auto& f : record) {
    if (isCountWords(f)) return quoteAtMost(trimSpace(f), kQuotedChars) + " is a count, not a transaction: left out";
  }
  // A date written wrong ("2024-02-30", "Nov 31 2026") stands on a row
  // that may be a transaction; a footer's words do not start as a date.
  const std::string firstWord = lowerText(date.substr(0, date.find_first_of(" \t/-.,")));
  const bool dated = !date.empty() && ((date[0] >= '0' && date[0] <= '9') ||
                                       std::any_of(kMonthNames.begin(), kMonthNames.end(), [&](std::string_view m) {
                                         return firstWord == m || firstWord == m.substr(0, 3);
                                       }));
  if (dated) return {};
  for (const int c : amountCols) {
    if (c < 0) continue;
    const std::string_view text = fieldAt(record, c);
    const auto a = readRowAmount(text);
    // Words without a figure ("n/a") are no amount either.
    if (a ? a->cents != 0 : std::any_of(text.begin(), text.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
      return {};
    }
  }
  return quoted + std::string(kNoDateNoAmount);
}

// A line that goes on with the description of the row above it, as some
// banks wrap a long one: no date, nothing but words in the description (and
// the memo) column.
bool continuesRow(const std::vector<std::string>& record, int payeeCol, int memoCol) {
  if (payeeCol < 0 || trimSpace(fieldAt(record, payeeCol)).empty()) return false;
  for (size_t i = 0; i < record.size(); ++i) {
    const int c = static_cast<int>(i);
    if (c != payeeCol && c != memoCol && !trimSpace(record[i]).empty()) return false;
  }
  return true;
}

// `more` after `text`, a space between them.
void joinWords(std::string& text, std::string_view more) {
  if (more.empty()) return;
  if (!text.empty()) text.push_back(' ');
  text.append(more);
}

}  // namespace

csvDetailed parseCSVDetailed(readWork& work, std::string_view content, const ColumnMapping& m, std::string_view layout,
                             std::string_view convention, bool invert) {
  const bool debitCredit = convention == kDebitCredit;
  // The header is where the mapping's date and amount columns are.
  const auto usable = [&](const std::vector<std::string>& record) {
    auto has = [&](const std::string& name) {
      return std::any_of(record.begin(), record.end(),
                         [&](const std::string& f) { return trimSpace(f) == withoutMark(name); });
    };
    return has(m.Date) && (debitCredit ? has(m.Debit) || has(m.Credit) : has(m.Amount));
  };
  csvTable r(work, content, usable, m.FirstLineIsData);
  // Each header name with the columns it names, in file order.
  std::unordered_map<std::string, std::vector<int>> index;
  const auto& header = r.Header();
  for (size_t i = 0; i < header.size(); ++i) index[std::string(trimSpace(header[i]))].push_back(static_cast<int>(i));
  // The columns a mapping name names: none, one, or several that share it.
  auto columns = [&](const std::string& name) -> std::vector<int> {
    if (m.FirstLineIsData) {
      // "Column 3" is the third field.
      constexpr std::string_view kPlace = "Column ";
      const std::string_view t = trimSpace(name);
      int place = 0;
      if (!t.starts_with(kPlace)) return {};
      const std::string_view digits = t.substr(kPlace.size());
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), place);
      if (ec != std::errc() || end != digits.data() + digits.size() || place < 1 ||
          static_cast<size_t>(place) > kCSVMaxFields) {
        return {};
      }
      return {place - 1};
    }
    auto it = index.find(std::string(withoutMark(name)));
    return it == index.end() ? std::vector<int>{} : it->second;
  };
  // A first line that names no columns but reads as a row (a day and an
  // amount) is one: the mapping names the columns by its fields.
  bool headerIsRow = !m.FirstLineIsData && readsAsRow(header);
  const bool named = !m.FirstLineIsData && !headerIsRow;  // the first line names the columns

  // A header read with another separator than the file's says which it took;
  // one that reads as a row says so.
  std::string how =
      r.Separator() == ',' ? std::string() : " (the file's columns are read as separated by " +
                                                 std::string(separatorName(r.Separator())) + ")";
  if (headerIsRow) {
    how += "; the file's first line reads as a transaction, not as column names: say that the first line is data";
  }
  // Of two columns headed alike the right-hand one is read; but a first line
  // that reads as a row names its columns by values, and a value two fields
  // share (an amount equal to its balance) names neither of them: the
  // mapping says so.
  auto column = [&](std::string_view what, const std::string& name) {
    const std::vector<int> found = columns(name);
    if (found.size() > 1 && !headerIsRow) return found.back();
    if (found.size() > 1) {
      throw platform::Error::Plain(std::string(what) + " column " + platform::Quote(name) + " names " +
                                   std::to_string(found.size()) + " columns of the CSV headers" + how);
    }
    return found.empty() ? -1 : found.front();
  };
  const int dateCol = column("date", m.Date);
  if (dateCol < 0) {
    throw platform::Error::Plain("date column " + platform::Quote(m.Date) + " not found in CSV headers" + how);
  }
  const int payeeCol = column("payee", m.Payee);
  const int memoCol = column("memo", m.Memo);
  const int refCol = m.AccountRefColumn.empty() ? -1 : column("account", m.AccountRefColumn);
  const int statusCol = m.Status.empty() ? -1 : column("status", m.Status);
  const auto excluded = parseExcludeStatuses(m.ExcludeStatuses);
  int debitCol = -1, creditCol = -1, amountCol = -1;
  if (debitCredit) {
    debitCol = column("debit", m.Debit);
    creditCol = column("credit", m.Credit);
    if (debitCol < 0 && creditCol < 0) {
      throw platform::Error::Plain("debit/credit columns not found in CSV headers" + how);
    }
  } else {
    amountCol = column("amount", m.Amount);
    if (amountCol < 0) {
      throw platform::Error::Plain("amount column " + platform::Quote(m.Amount) + " not found in CSV headers" + how);
    }
  }
  const int balanceCol = m.Balance.empty() ? -1 : column("balance", m.Balance);
  if (!m.Balance.empty() && balanceCol < 0) {
    throw platform::Error::Plain("balance column " + platform::Quote(m.Balance) + " not found in CSV headers" + how);
  }
  // A side column serves one amount column; debit and credit columns are their own sides.
  // Of columns that share the side's name (the amount's and the balance's
  // "Dr / Cr"), the amount's is the one beside it, and one beside the
  // balance is the balance's. Where a mark stands on the same hand of each
  // figure, that is how the file pairs them.
  int sideCol = -1, balanceSideCol = -1;
  if (!debitCredit && !m.Side.empty()) {
    const std::vector<int> found = columns(m.Side);
    auto has = [&](int c) { return c >= 0 && std::find(found.begin(), found.end(), c) != found.end(); };
    if (found.size() > 1 && balanceCol >= 0) {
      for (const int hand : {1, -1}) {
        if (has(amountCol + hand) && has(balanceCol + hand) && amountCol + hand != balanceCol + hand) {
          sideCol = amountCol + hand;
          balanceSideCol = balanceCol + hand;
          break;
        }
      }
    }
    if (sideCol >= 0) {
      // Paired above.
    } else if (found.size() > 1 && (has(amountCol + 1) || has(amountCol - 1))) {
      sideCol = has(amountCol + 1) ? amountCol + 1 : amountCol - 1;
      for (const int c : {balanceCol + 1, balanceCol - 1}) {
        if (balanceCol >= 0 && balanceSideCol < 0 && c != sideCol && has(c)) balanceSideCol = c;
      }
    } else if (found.size() > 1) {
      // Neither stands beside the amount: which is its side cannot be told.
      throw platform::Error::Plain("side column " + platform::Quote(m.Side) + " names " +
                                   std::to_string(found.size()) + " columns of the CSV headers" + how);
    } else {
      sideCol = column("side", m.Side);
    }
  }
  if (!debitCredit && !m.Side.empty() && sideCol < 0) {
    throw platform::Error::Plain("side column " + platform::Quote(m.Side) + " not found in CSV headers" + how);
  }

  csvDetailed out;
  // Rows are numbered by the file's lines: the header's row is the line it
  // starts on, so the lines above the table count too.
  int row = headerIsRow ? r.HeaderLine() - 1 : r.HeaderLine();
  // The line of the last row read, or of a line that went on with its description.
  int continued = -1;
  std::string err;
  std::vector<std::string> record;
  // The rows that could not be read, each with its message up to a point.
  size_t listed = 0, noted = 0;
  int64_t unlisted = 0, unnoted = 0;
  auto unreadable = [&](std::string ref, std::string_view what) {
    if (listed == kCSVRowMessages) {
      ++unlisted;
      return;
    }
    ++listed;
    out.skipped.push_back(csvSkipped{std::move(ref), rowMessage(row, what), false});
  };
  // The side evidence of the whole file, and the figures it leaves bare:
  // the amounts and balances whose side neither a mark, a column nor a sign
  // gives (by their place in out.rows, and the openings').
  fileSides amountSides, balanceSides;
  std::vector<size_t> bareAmounts, bareBalances, bareOpenings;
  // The texts of bare amounts no balance may tell, beside a side column.
  std::vector<std::string> bareTexts;
  for (;;) {
    auto next = csvReader::Status::kRecord;
    if (headerIsRow) {
      record = header;
      headerIsRow = false;
    } else {
      next = r.Next(record);
    }
    if (next == csvReader::Status::kEnd) break;
    ++row;
    if (next == csvReader::Status::kMalformed) {
      unreadable("", r.Error());
      continue;
    }
    if (isBlankRow(record)) continue;
    std::string ref = refCol >= 0 ? std::string(trimSpace(fieldAt(record, refCol))) : std::string();
    const auto date = parseDateField(record, dateCol, layout, err);
    if (!date) {
      // A total, a footer, a title or the header again among the rows.
      std::string why = noTransaction(record, header, named, dateCol, {amountCol, debitCol, creditCol});
      if (why.ends_with(kNoDateNoAmount) && continued == row - 1 && continuesRow(record, payeeCol, memoCol)) {
        parsedRow& above = out.rows.back();
        joinWords(above.Payee, trimSpace(fieldAt(record, payeeCol)));
        if (const std::string_view memo = trimSpace(fieldAt(record, memoCol)); memoCol >= 0 && !memo.empty()) {
          std::string m = above.Memo.value_or("");
          joinWords(m, memo);
          above.Memo = std::move(m);
        }
        continued = row;
        continue;
      }
      if (!why.empty()) {
        if (noted == kCSVRowMessages) {
          ++unnoted;
        } else {
          ++noted;
          out.skipped.push_back(csvSkipped{"", rowMessage(row, why), false, true});
        }
        continue;
      }
    }
    if (out.firstRef.empty() && !ref.empty()) out.firstRef = ref;
    if (statusCol >= 0 && excluded && !excluded->empty() &&
        excluded->contains(lowerText(trimSpace(fieldAt(record, statusCol))))) {
      out.skipped.push_back(csvSkipped{std::move(ref), "", true});
      continue;
    }
    if (!date) {
      unreadable(std::move(ref), err);
      continue;
    }
    // A balance the bank prints among its rows is no money in or out; the
    // one it opens at is the balance before its first row.
    if (payeeCol >= 0 && isBalanceLine(fieldAt(record, payeeCol))) {
      if (balanceCol >= 0 && isOpeningLine(fieldAt(record, payeeCol))) {
        const auto b = readRowAmount(fieldAt(record, balanceCol), true);
        if (b && !trimSpace(fieldAt(record, balanceCol)).empty()) {
          // Its own mark beside it as the rows' balances have theirs.
          const std::string_view sideText = balanceSideCol < 0 ? "" : fieldAt(record, balanceSideCol);
          const sidedFigure f = sideOfFigure(*b, amountColumn::kAny, sideText, "balance");
          if (f.fault.empty()) {
            balanceSides.saw(*b, sideText);
            if (!f.sided && f.cents != 0) bareOpenings.push_back(out.openings.size());
            out.openings.push_back(printedOpening{ref, *date, invert && !f.marked ? -f.cents : f.cents, f.marked});
          }
        }
      }
      out.skipped.push_back(csvSkipped{std::move(ref),
                                       rowMessage(row, quoteAtMost(trimSpace(fieldAt(record, payeeCol)), kQuotedChars) +
                                                           " is a balance line, not a transaction: left out"),
                                       false, true});
      continue;
    }
    int64_t amount = 0;
    // The row's amount and balance carry their side: a mark keeps it
    // whatever the file's sign setting.
    bool marked = false, sided = true, bare = false, bareBalance = false;
    if (debitCredit) {
      // Money out in the debit column and money in in the credit column,
      // whatever sign the bank writes them with; a DR or CR mark says which
      // way a value goes in either column.
      const auto debit = readRowAmount(fieldAt(record, debitCol));
      const auto credit = readRowAmount(fieldAt(record, creditCol));
      if (!debit || !credit ||
          __builtin_add_overflow(sideOfFigure(*credit, amountColumn::kMoneyIn, "").cents,
                                 sideOfFigure(*debit, amountColumn::kMoneyOut, "").cents, &amount)) {
        std::string fault = amountFault(fieldAt(record, debit ? creditCol : debitCol));
        unreadable(std::move(ref), "invalid debit/credit amount" + fault);
        continue;
      }
      marked = debit->marked || credit->marked;
    } else {
      const auto a = readRowAmount(fieldAt(record, amountCol));
      if (!a) {
        const std::string fault = amountFault(fieldAt(record, amountCol));
        unreadable(std::move(ref), "invalid amount" + fault);
        continue;
      }
      const std::string_view sideText = sideCol < 0 ? "" : fieldAt(record, sideCol);
      const sidedFigure f = sideOfFigure(*a, amountColumn::kAny, sideText);
      if (!f.fault.empty()) {
        unreadable(std::move(ref), f.fault);
        continue;
      }
      amountSides.saw(*a, sideText);
      amount = f.cents;
      marked = f.marked;
      sided = f.sided;
      bare = !f.sided && f.cents != 0;
    }
    std::optional<int64_t> balance;
    bool balanceMarked = false;
    if (balanceCol >= 0 && !trimSpace(fieldAt(record, balanceCol)).empty()) {
      const auto b = readRowAmount(fieldAt(record, balanceCol), true);
      if (!b) {
        unreadable(std::move(ref), "invalid balance" + amountFault(fieldAt(record, balanceCol)));
        continue;
      }
      // The balance's own mark: DR is overdrawn.
      const std::string_view sideText = balanceSideCol < 0 ? "" : fieldAt(record, balanceSideCol);
      const sidedFigure f = sideOfFigure(*b, amountColumn::kAny, sideText, "balance");
      if (!f.fault.empty()) {
        unreadable(std::move(ref), f.fault);
        continue;
      }
      balanceSides.saw(*b, sideText);
      balance = f.cents;
      balanceMarked = f.marked;
      bareBalance = !f.sided && f.cents != 0;
    }
    // The sign setting turns what the file leaves unmarked.
    if (invert) {
      if (amount == std::numeric_limits<int64_t>::min() || balance == std::numeric_limits<int64_t>::min()) {
        unreadable(std::move(ref), "invalid amount");
        continue;
      }
      if (!marked) amount = -amount;
      if (balance && !balanceMarked) balance = -*balance;
    }
    parsedRow p;
    p.Date = *date;
    p.AmountCents = amount;
    if (payeeCol >= 0) p.Payee = std::string(trimSpace(fieldAt(record, payeeCol)));
    if (memoCol >= 0) {
      const std::string_view memo = trimSpace(fieldAt(record, memoCol));
      if (!memo.empty()) p.Memo = std::string(memo);
    }
    p.AccountRef = std::move(ref);
    p.BalanceCents = balance;
    p.Line = row;
    p.Sided = sided;
    p.Marked = marked;
    p.BalanceMarked = balanceMarked;
    if (bare) {
      bareAmounts.push_back(out.rows.size());
      if (sideCol >= 0 && balanceCol < 0) bareTexts.emplace_back(trimSpace(fieldAt(record, amountCol)));
    }
    if (bareBalance) bareBalances.push_back(out.rows.size());
    out.rows.push_back(std::move(p));
    continued = row;
  }
  // What the whole file says of the figures it left bare: the side it does
  // not mark, where it marks only one; money in where its amounts carry
  // minus signs.
  auto settle = [&](const fileSides& sides, int64_t& cents, bool& marked) {
    const std::optional<bool> side = sides.bare();
    if (!side) return false;
    // As read, before the sign setting turned it.
    const int64_t read = invert ? -cents : cents;
    cents = *side ? -std::abs(read) : std::abs(read);
    marked = sides.bareByMarks();
    if (invert && !marked) cents = -cents;
    return true;
  };
  if (amountSides.bare()) {
    for (const size_t i : bareAmounts) {
      settle(amountSides, out.rows[i].AmountCents, out.rows[i].Marked);
      out.rows[i].Sided = true;
    }
  } else if (!bareTexts.empty()) {
    // Beside a side column, neither its own sign or mark, nor its side, nor
    // a balance after it tells a bare amount's side: it is not read.
    std::vector<char> drop(out.rows.size());
    for (size_t k = 0; k < bareAmounts.size(); ++k) {
      const size_t i = bareAmounts[k];
      drop[i] = 1;
      row = out.rows[i].Line;
      unreadable(out.rows[i].AccountRef, "whether " + quoteAtMost(bareTexts[k], kQuotedChars) +
                                             " is money in or out cannot be told: its side is empty");
    }
    size_t kept = 0;
    for (size_t i = 0; i < out.rows.size(); ++i) {
      if (!drop[i]) out.rows[kept++] = std::move(out.rows[i]);
    }
    out.rows.resize(kept);
  }
  if (balanceSides.bare()) {
    for (const size_t i : bareBalances) settle(balanceSides, *out.rows[i].BalanceCents, out.rows[i].BalanceMarked);
    for (const size_t i : bareOpenings) settle(balanceSides, out.openings[i].BalanceCents, out.openings[i].Marked);
  }
  if (unlisted > 0) {
    out.skipped.push_back(csvSkipped{"", std::to_string(unlisted) + " more rows could not be read", false});
  }
  if (unnoted > 0) {
    out.skipped.push_back(
        csvSkipped{"", std::to_string(unnoted) + " more lines that are no transaction left out", false, true});
  }
  return out;
}

csvParsed parseCSV(readWork& work, std::string_view content, const ColumnMapping& m, std::string_view layout,
                   std::string_view convention, bool invert) {
  csvDetailed d = parseCSVDetailed(work, content, m, layout, convention, invert);
  csvParsed out;
  out.rows = std::move(d.rows);
  out.firstRef = std::move(d.firstRef);
  for (auto& s : d.skipped) {
    if (s.Excluded) {
      ++out.excluded;
    } else if (!s.NoTransaction) {
      out.errors.push_back(std::move(s.Message));
    }
  }
  return out;
}

// ---- date layouts ----

namespace {

enum class Tok {
  kLiteral,
  kYear4,
  kYear2,
  kMonth2,
  kMonth1,
  kMonthFull,
  kMonthAbbr,
  kDay2,
  kDay1,
  kHour,
  kMinute,
  kSecond,
  kUnsupported
};

constexpr std::array<std::string_view, 12> kMonths{"January",   "February", "March",    "April",
                                                   "May",       "June",     "July",     "August",
                                                   "September", "October",  "November", "December"};

bool isDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// The token at the start of `layout` and its length; a literal is one character.
std::pair<Tok, size_t> nextToken(std::string_view l) {
  auto starts = [&](std::string_view p) { return l.starts_with(p); };
  switch (l[0]) {
    case 'J':
      if (starts("January")) return {Tok::kMonthFull, 7};
      if (starts("Jan")) return {Tok::kMonthAbbr, 3};
      break;
    case 'M':
      if (starts("Monday")) return {Tok::kUnsupported, 6};
      if (starts("Mon") || starts("MST")) return {Tok::kUnsupported, 3};
      break;
    case '0':
      if (l.size() >= 2 && l[1] >= '1' && l[1] <= '6') {
        switch (l[1]) {
          case '1':
            return {Tok::kMonth2, 2};
          case '2':
            return {Tok::kDay2, 2};
          case '4':
            return {Tok::kMinute, 2};
          case '5':
            return {Tok::kSecond, 2};
          case '6':
            return {Tok::kYear2, 2};
          default:
            return {Tok::kUnsupported, 2};  // hours on a 12-hour clock
        }
      }
      if (starts("002")) return {Tok::kUnsupported, 3};  // day of the year
      break;
    case '1':
      if (starts("15")) return {Tok::kHour, 2};
      return {Tok::kMonth1, 1};
    case '2':
      if (starts("2006")) return {Tok::kYear4, 4};
      return {Tok::kDay1, 1};
    case '_':
      if (starts("_2") && !starts("_2006")) return {Tok::kUnsupported, 2};
      if (starts("__2")) return {Tok::kUnsupported, 3};
      break;
    case '3':
    case '4':
    case '5':
      return {Tok::kUnsupported, 1};
    case 'P':
      if (starts("PM")) return {Tok::kUnsupported, 2};
      break;
    case 'p':
      if (starts("pm")) return {Tok::kUnsupported, 2};
      break;
    case '-':
      if (starts("-07")) return {Tok::kUnsupported, 3};
      break;
    case 'Z':
      if (starts("Z07")) return {Tok::kUnsupported, 3};
      break;
    case '.':
    case ',':
      if (l.size() >= 2 && (l[1] == '0' || l[1] == '9')) {
        size_t j = 1;
        while (j < l.size() && l[j] == l[1]) ++j;
        if (!isDigit(l, j)) return {Tok::kUnsupported, j};  // fractions of a second
      }
      break;
    default:
      break;
  }
  return {Tok::kLiteral, 1};
}

// Exactly `n` digits at the start of v.
std::optional<int> fixedDigits(std::string_view& v, size_t n) {
  if (v.size() < n) return std::nullopt;
  int out = 0;
  for (size_t i = 0; i < n; ++i) {
    if (v[i] < '0' || v[i] > '9') return std::nullopt;
    out = out * 10 + (v[i] - '0');
  }
  v.remove_prefix(n);
  return out;
}

// One digit, or two when a second follows.
std::optional<int> oneOrTwoDigits(std::string_view& v) {
  if (!isDigit(v, 0)) return std::nullopt;
  if (isDigit(v, 1)) return fixedDigits(v, 2);
  return fixedDigits(v, 1);
}


std::optional<int> monthName(std::string_view& v, bool full) {
  for (size_t i = 0; i < kMonths.size(); ++i) {
    const std::string_view name = full ? kMonths[i] : kMonths[i].substr(0, 3);
    if (v.size() >= name.size() && platform::EqualFold(v.substr(0, name.size()), name)) {
      v.remove_prefix(name.size());
      return static_cast<int>(i) + 1;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string dateLayoutName(std::string_view layout) {
  std::string out;
  while (!layout.empty()) {
    const auto [tok, len] = nextToken(layout);
    const std::string_view name = tok == Tok::kYear4       ? "YYYY"
                                  : tok == Tok::kYear2     ? "YY"
                                  : tok == Tok::kMonth2    ? "MM"
                                  : tok == Tok::kMonth1    ? "M"
                                  : tok == Tok::kMonthFull ? "Month"
                                  : tok == Tok::kMonthAbbr ? "Mon"
                                  : tok == Tok::kDay2      ? "DD"
                                  : tok == Tok::kDay1      ? "D"
                                  : tok == Tok::kHour      ? "hh"
                                  : tok == Tok::kMinute    ? "mm"
                                  : tok == Tok::kSecond    ? "ss"
                                                           : layout.substr(0, len);
    out.append(name);
    layout.remove_prefix(len);
  }
  return out;
}

std::optional<platform::Date> readDate(std::string_view layout, std::string_view value) {
  int year = 0, month = 1, day = 1;
  while (!layout.empty()) {
    const auto [tok, len] = nextToken(layout);
    if (tok == Tok::kLiteral) {
      if (layout[0] == ' ') {
        // A run of spaces matches a run of one or more spaces.
        while (!layout.empty() && layout[0] == ' ') layout.remove_prefix(1);
        if (value.empty() || value[0] != ' ') return std::nullopt;
        while (!value.empty() && value[0] == ' ') value.remove_prefix(1);
        continue;
      }
      if (value.empty() || value[0] != layout[0]) return std::nullopt;
      value.remove_prefix(1);
      layout.remove_prefix(1);
      continue;
    }
    layout.remove_prefix(len);
    std::optional<int> v;
    switch (tok) {
      case Tok::kYear4:
        v = fixedDigits(value, 4);
        if (v) year = *v;
        break;
      case Tok::kYear2:
        v = fixedDigits(value, 2);
        if (v) year = *v >= 69 ? 1900 + *v : 2000 + *v;
        break;
      case Tok::kMonth2:
        v = fixedDigits(value, 2);
        if (v) month = *v;
        break;
      case Tok::kMonth1:
        v = oneOrTwoDigits(value);
        if (v) month = *v;
        break;
      case Tok::kMonthFull:
      case Tok::kMonthAbbr:
        v = monthName(value, tok == Tok::kMonthFull);
        if (v) month = *v;
        break;
      case Tok::kDay2:
        v = fixedDigits(value, 2);
        if (v) day = *v;
        break;
      case Tok::kDay1:
        v = oneOrTwoDigits(value);
        if (v) day = *v;
        break;
      case Tok::kHour:
      case Tok::kMinute:
      case Tok::kSecond:
        // The time of day is checked, not kept: a statement's row is its day.
        v = fixedDigits(value, 2);
        if (v && *v > (tok == Tok::kHour ? 23 : 59)) return std::nullopt;
        break;
      default:
        return std::nullopt;
    }
    if (!v) return std::nullopt;
  }
  if (!value.empty()) return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > platform::Date::DaysInMonth(year, month)) return std::nullopt;
  return platform::Date::FromYMD(year, month, day);
}

}  // namespace zorv::imports
