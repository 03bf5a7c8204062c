// Layout detection: the row shapes, the rows of a line, the shape that reads
// the most rows and the block of rows the statement's table is.

#include "internal/imports/pdf/detect_helpers.hpp"

namespace zorv::imports {

// Finds the transaction rows in a statement's text by trying many row shapes and keeping the one
// that reads best. A shape's flags become a regular expression, which rowShapeRE compiles once and
// rowsOnLine applies along a line. The two share a fixed order of capturing groups: 1 and 2 hold
// the date, 3 the description, 4 the amount and 5 the balance, so any other part of a pattern must
// stay non-capturing. The detector cuts the text into lines, detectRows ranks the shapes over
// them, and chooseRowGroup takes the resulting ascending line indexes and keeps the longest block.
std::string rowShapeSpec::pattern() const {
  static const std::string month =
      "(?:[Jj]an|[Ff]eb|[Mm]ar|[Aa]pr|[Mm]ay|[Jj]un|[Jj]ul|[Aa]ug|[Ss]ep|[Oo]ct|[Nn]ov|[Dd]ec)";
  std::string p = "^";
  if (cardPrefix) p += R"((?:\d{4}\s+)?)";
  // The group opened here closes just before the description, so date, posting date and reference
  // are optional together. A row without them leaves groups 1 and 2 unmatched, which rowsOnLine
  // tests for undated rows.
  if (dateOnce) p += "(?:";
  // Any case: such statements often print the month in capitals.
  static const std::string monthAnyCase = "(?i:jan|feb|mar|apr|may|jun|jul|aug|sep|oct|nov|dec)[A-Za-z]*";
  // Tested before monthName, which therefore has no effect on a day-first shape. Group 1 is the
  // day and group 2 the month here, the reverse of the "Feb 03" form.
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
  // One token with a digit followed by at least six more letters or digits: "A1234567" fits,
  // "REF1234" does not.
  if (ref == refRequired) p += R"(\s+[A-Za-z0-9]*\d[A-Za-z0-9]{6,})";
  if (ref == refOptional) p += R"((?:\s+[A-Za-z0-9]*\d[A-Za-z0-9]{6,})?)";
  // The description is lazy, so what follows decides where it ends. On "11/02 COFFEE 4.50
  // 4,807.83" an anchored shape without a balance reads "COFFEE 4.50" and 4,807.83; with a balance
  // it reads "COFFEE", 4.50 and 4,807.83.
  p += dateOnce ? R"(\s+)?(.+?))" : R"(\s+(.+?))";
  // Reference columns after the description: two groups of four digits,
  // or a reference and the value date beside it: never the payee's.
  if (trailingRef)
    p += R"((?:\s+\d{4}\s+\d{4}|\s+[A-Za-z0-9]*\d[A-Za-z0-9]{6,}\s+\d{1,2}/\d{1,2}/\d{2,4})?)";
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
  // Also group 5, so this flag must not be combined with runningBalance: rowsOnLine reads no sixth
  // group.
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
  // Relies on the date being the last part added so far.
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

// Ranks shapes by the extra columns they name. A required reference weighs 2 and an optional one
// 1, since the optional form also matches rows without any.
int rowShapeSpec::specificity() const {
  return (ref == refRequired   ? 2
          : ref == refOptional ? 1
                               : 0) +
         int(postDate) + int(trailingRef) + int(labelledRef) + int(runningBalance);
}

// Last tie-break in detectRows: among otherwise equal shapes, the one with fewer optional parts
// wins.
int rowShapeSpec::optionalCount() const {
  return (ref == refOptional ? 1 : 0) + int(cardPrefix) + int(trailingRef) + int(labelledRef) + int(balanceSome) +
         int(foreignAfter);
}

// Gives 192 combinations of the flags plus 8 with a balance or foreign amount on some rows, 200 in
// all. The order matters: detectRows sorts stably, so shapes that tie on every test keep it,
// plainest first.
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
      // Cleared so that the foreign-amount shape does not also carry the optional balance.
      spec.balanceSome = false;
      spec.foreignAfter = true;
      out.push_back(spec);
    }
  return out;
}

// Gives 24 day-first shapes and 72 with a named month or a labelled reference, all anchored.
// detectRows tries them only when the detector was constructed with them.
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
              // Numeric dates without a labelled reference are already covered by
              // allRowShapeSpecs.
              if (!month && !labelled) continue;
              out.push_back({false, year, post, ref, false, running, true, month, labelled});
            }
  return out;
}

// Compiles each distinct pattern once, under the lock. Entries are never removed, so callers may
// keep the reference, as detectRows does in its shapes.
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

// Reads rows from left to right until the pattern no longer matches. Only an unanchored shape can
// give several: "01/02 TEA 2.00 01/03 CAKE 3.50" gives two rows, while an anchored one takes the
// whole line as one.
std::vector<detectedRow> rowsOnLine(const RE2& re, std::string_view line, bool undated, std::string_view* left) {
  std::vector<detectedRow> rows;
  std::string_view rest = line;
  StringPiece g[6];
  const int n = std::min(re.NumberOfCapturingGroups(), 5);
  while (!rest.empty()) {
    if (n < 4) break;
    // The rest is matched as a text of its own, so the pattern's leading ^ holds where the next
    // row starts.
    if (!re.Match(StringPiece(rest.data(), rest.size()), 0, rest.size(), RE2::UNANCHORED, g, n + 1)) break;
    const size_t end = static_cast<size_t>(g[0].data() - rest.data()) + g[0].size();
    if (end == 0) break;
    detectedRow r;
    const std::string_view g1(g[1].data(), g[1].size()), g2(g[2].data(), g[2].size());
    const int a = smallNumber(g1), b = smallNumber(g2);
    r.month = parseRowMonth(g1);
    r.day = b < 0 ? 0 : b;
    // Two numbers are read month first where that makes a date: 03/02 is month 3, day 2. The
    // printed numbers are kept in first and second, so the order can still be decided later.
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
    // rest is a view of line, so this pointer also marks the amount's place in the whole line.
    r.side = amountColumnSide(line, g[4].data());
    // An optional balance that did not match has a null pointer; the row's balance then stays
    // empty.
    if (n >= 5 && g[5].data() != nullptr) r.balance = std::string(g[5].data(), g[5].size());
    // A description of nothing but figures is a table of dates and sums
    // (daily balances), and a balance carried over a page is no transaction.
    const bool figuresOnly = !hasLetter(r.payee) && partial(fixed(kFigure), r.payee);
    // Needs both the caller's consent and a date the pattern skipped. Such a row passes without
    // the month and day check, unless its text summarises rows.
    r.undated = undated && g[1].data() == nullptr && g[2].data() == nullptr;
    if (((r.month >= 1 && r.month <= 12 && r.day >= 1 && r.day <= 31) || (r.undated && !summarisesRows(r.payee))) &&
        readRowAmount(r.amount, kAmountSignSigned) && !figuresOnly && !carriesBalanceOver(r.payee)) {
      rows.push_back(std::move(r));
    }
    // Moves on even when the row was refused, so in "13/13 TEA 2.00 01/03 CAKE 3.50" the second
    // row is still read.
    rest.remove_prefix(end);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  }
  if (left) *left = rest;
  return rows;
}

// Counts different header words regardless of case; a word printed twice counts once.
int headerScore(std::string_view line) {
  std::set<std::string> seen;
  for (const auto& m : allMatches(fixed(kHeaderWords), line))
    seen.insert(platform::LowerASCII(line.substr(m.start, m.end - m.start)));
  return static_cast<int>(seen.size());
}

// The lines are views into the detector's own text, which must stay unchanged and in place while
// they are used. "a\nb\n" gives "a", "b" and an empty last line; an empty text gives one empty
// line.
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
    int64_t figuresLeft = 0;      // row lines that end in a figure no row read (a balance dropped)
    std::vector<size_t> lines;
    std::vector<std::string> examples;
  };
  std::vector<std::string_view> trimmed;
  trimmed.reserve(lines.size());
  // The patterns start at ^ and allow no leading blanks, so an indented row would otherwise be
  // missed.
  for (const auto l : lines) trimmed.push_back(trim(l));
  std::vector<scored> all;
  all.reserve(list.size());
  for (const auto& spec : list) {
    scored s{{spec, &rowShapeRE(spec)}, 0, 0, 0, {}, {}};
    for (size_t i = 0; i < trimmed.size(); ++i) {
      work.Step(trimmed[i].size() + 1);
      if (trimmed[i].empty()) continue;
      std::string_view left;
      // Undated rows are not counted here, even for a shape whose date is optional.
      const auto rows = rowsOnLine(*s.shape.re, trimmed[i], false, &left);
      if (rows.empty()) continue;
      s.count += static_cast<int64_t>(rows.size());
      if (partial(fixed(kFigure), left)) ++s.figuresLeft;
      for (const auto& r : rows) s.balanceAsAmount += partial(fixed(kEndsInAmount), r.payee) ? 1 : 0;
      s.lines.push_back(i);
      if (s.examples.size() < 3) s.examples.emplace_back(trimmed[i]);
    }
    all.push_back(std::move(s));
  }
  int64_t max = 0;
  for (const auto& s : all) max = std::max(max, s.count);
  // Integer division: with a best count of 24 the threshold is 22, while below 10 only shapes that
  // equal the best are close.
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
    // So does one that leaves a figure unread after a line's rows (a
    // balance printed on some rows only).
    if (a.figuresLeft != b.figuresLeft) return a.figuresLeft < b.figuresLeft;
    // Within the threshold, more columns beat more rows: a shape that reads 22 rows with a posting
    // date goes before one that reads 24 without.
    if (a.shape.spec.specificity() != b.shape.spec.specificity())
      return a.shape.spec.specificity() > b.shape.spec.specificity();
    if (a.count != b.count) return a.count > b.count;
    if (a.shape.spec.anchored != b.shape.spec.anchored) return a.shape.spec.anchored;
    return a.shape.spec.optionalCount() < b.shape.spec.optionalCount();
  });
  rowsFound out;
  for (const auto& s : all) {
    // The sort leaves shapes that read nothing at the end, so the first zero ends the list.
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
    // With no rows found, the plain numeric-date shape is chosen, so callers still get a usable
    // expression; lines stays empty.
    rowShapeSpec plain;
    plain.anchored = true;
    out.chosen = {plain, &rowShapeRE(plain)};
  }
  return out;
}

// Needs prev below next, as the unsigned difference would wrap. Looks only at the lines between
// them and gives up beyond 40.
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
    // k <= row keeps the index from passing the first line.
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
    // Rows 10 or more lines apart start a new block unless a page marker lies between. Closer
    // rows, or rows across a page, are split only by a header that differs from the block's own,
    // or by any header if the block has none.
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
    // Strictly longer, so the earliest block wins a tie.
    if (blocks[i].size() > blocks[best].size()) best = i;
  }
  return blocks[best];
}

}  // namespace zorv::imports
