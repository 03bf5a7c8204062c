// Layout detection: the statement's dates and balances, their label
// keywords and the value patterns that find them on next month's statement.

#include "internal/imports/pdf/detect_helpers.hpp"

namespace zorv::imports {

// Finds the dates and money amounts in a statement's text, scores them by the words printed near
// them, and turns the chosen ones into regular expressions that pick the same figures out of
// another statement. A scan collects occurrences and scores them from a keyword table; a pick then
// takes the best score for each role and has valuePattern build a pattern, which verifyCapture
// tries against the whole text. The detector keeps text counts, keyword hits of long lines and
// pattern results between calls, so these hold only while text and lines stay unchanged.
const std::vector<keyword>& dateKeywords() {
  // The first number after the text scores a date as the period's end, the second as its start.
  // The table is static because labelKeyword caches hits under its address, which therefore has to
  // stay the same from call to call.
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

// Scores for amounts, in the same order: ending balance, then starting balance. Words such as
// "credit limit" or "due" are negative on both sides, and since pickBalances passes over scores of
// zero or less, an amount whose nearest label is one of them is neither balance. A bare "balance"
// scores 2 and 0, so it can close a statement but not open one.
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
      {"carried forward", 6, -10},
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

// Finds whole-word keywords without regard to ASCII case, giving hits in table order, not in order
// of place. A found phrase is blanked out in the working copy, so a keyword later in the table
// can't hit inside it: once "new balance as of" is taken, "as of" finds nothing there. Blanking
// keeps the length, so an index still counts from the start of the context.
std::vector<keywordHit> keywordHits(std::string_view context, const std::vector<keyword>& table) {
  std::string work = platform::LowerASCII(context);
  std::vector<keywordHit> hits;
  for (const auto& kw : table) {
    size_t from = 0;
    while (from <= work.size()) {
      const size_t p = work.find(kw.text, from);
      if (p == std::string::npos) break;
      const size_t after = p + kw.text.size();
      // A letter on either side makes the find part of a longer word, such as "fee" in "coffee".
      // The search then moves on by one byte, so a free-standing one further along is still found.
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

// The nearest keyword is the one that starts furthest right, as the context ends where the value
// begins. Hits don't overlap, so no two share a start; with no hit the result is empty.
std::optional<keywordHit> nearestKeyword(std::string_view context, const std::vector<keyword>& table) {
  std::optional<keywordHit> best;
  for (const auto& h : keywordHits(context, table)) {
    if (!best || h.index > best->index) best = h;
  }
  return best;
}

// An upper bound on how far back text can influence a hit. A keyword can be hidden by an earlier
// one in the table, which may itself have been hidden by one before that, each link reaching at
// most the longest keyword plus one neighbouring byte. For 26 keywords with a longest of 22 bytes
// this gives 26 * 23 + 22 = 620.
size_t keywordReach(const std::vector<keyword>& table) {
  size_t longest = 0;
  for (const auto& kw : table) longest = std::max(longest, kw.text.size());
  return table.size() * (longest + 1) + longest;
}

// Tells whether the bytes from start up to end stand alone, and aren't a piece of a longer number,
// date or word. The two sides differ on purpose: a point before the value refuses it, while one
// after it may just end a sentence, and a percent sign after it marks a rate.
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

// Splits at the slashes and needs three parts with a year of two or four digits. The order is
// month first unless the numbers rule it out: "28/02/2026" becomes "02/01/2006", while
// "03/04/2026" stays "01/02/2006" and is left for chooseDateOrder to settle. An ok result speaks
// of the form alone; "31/31/2026" is ok here, and scanDates has to parse the value to refuse it.
dateClass classifySlashDate(std::string_view text) {
  std::vector<std::string_view> parts;
  for (size_t at = 0;;) {
    const size_t slash = text.find('/', at);
    parts.push_back(text.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  if (parts.size() != 3) return {};
  // The strict two-digit shape is used when both numbers have two digits. With "1/15/26" the shape
  // has to allow one or two, or it wouldn't match its own value.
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

// A layout outside the table comes back unchanged, so applying this to one that is already day
// first does no harm.
std::string dayFirstLayout(std::string_view layout) {
  static constexpr std::pair<std::string_view, std::string_view> kLayouts[] = {
      {"01/02/2006", "02/01/2006"}, {"1/2/2006", "2/1/2006"}, {"01/02/06", "02/01/06"}, {"1/2/06", "2/1/06"}};
  for (const auto& [monthFirst, dayFirst] : kLayouts)
    if (layout == monthFirst) return std::string(dayFirst);
  return std::string(layout);
}

// classifySlashDate gives one of these layouts only when the first number is over 12, which is why
// chooseDateOrder can count such a layout as a vote for day first.
bool dayFirstSlashLayout(std::string_view layout) {
  return layout == "02/01/2006" || layout == "2/1/2006" || layout == "02/01/06" || layout == "2/1/06";
}

// Looks at the first word alone and relies on the caller's pattern for the rest. The shape takes
// any letters in place of the month's name, so a pattern built from a January statement also
// matches one from February.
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

// The layout has no year, so such a date can't close a period; pickDates can still use it as the
// opening by adding the year part to the layout.
dateClass classifyYearless(std::string_view text) {
  const auto f = fields(text);
  if (f.empty()) return {};
  const auto [full, ok] = monthWordLayout(f[0]);
  if (!ok) return {};
  return {R"([A-Za-z]+ \d{1,2})", full ? "January 2" : "Jan 2", true};
}

// Gives the shape that replaces a changing token in a label. The tests run from the most
// particular form to plain digits, and their order matters because they search within the token: a
// full date has to be recognised before its numbers are taken for something simpler. Where a word
// in the month's place is no month, the token is kept literally.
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

// Turns printed text into a pattern that tolerates other figures and other spacing: "  New balance
// " becomes "New\s+balance\s+". Leading whitespace is dropped so that the label may also stand at
// the very start of the text; the trailing part stays, because the value's capture group follows
// it.
std::string contextPattern(std::string_view context) {
  std::string out;
  size_t last = 0;
  for (const auto& m : allMatches(fixed(kContextGeneric), context)) {
    // An empty match would come back from genericFor as \d+ and demand a digit that isn't printed
    // there.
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

// Pattern for a whole line. Unlike contextPattern it asks for no whitespace at the end either, so
// a line that ends the text still matches.
std::string anchorPattern(std::string_view line) {
  std::string p = contextPattern(trim(line));
  if (p.ends_with(R"(\s+)")) p.resize(p.size() - 3);
  return p;
}

// Removes the generic pieces first, since the letters in \s, \d and [A-Za-z] would otherwise pass
// for words. "New\s+balance" has a literal word; "\s+\d{2}" is left as "+{2}" and has none.
bool hasLiteralWord(std::string_view pattern) {
  std::string p(pattern);
  for (const char* generic : {R"(\s)", R"(\d)", R"(\$)", "[A-Za-z]"}) p = replaceAll(std::move(p), generic, "");
  return hasLetter(p);
}

// Adds to counts_ how often each new value stands in the text; values counted by an earlier call
// are skipped. The working map's keys point into occs, which has to stay alive and unchanged
// meanwhile, and counts_ receives copies.
void detector::countInText(const std::vector<occurrence>& occs) {
  // Every value is looked for at each position of the text, by the lengths
  // the values have: at most a few lengths, so one pass over the text. A
  // find counts only where the value's previous find has ended, as a search
  // that goes on after each find counts.
  struct tally {
    size_t n = 0;
    // The first position at which another find may start. For "aa" in "aaaa" the find at 0 sets it
    // to 2, the one at 1 is passed over and the one at 2 counts, giving 2.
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
      // The set runs from the shortest length up, so once one doesn't fit in the rest of the text
      // the longer ones don't either.
      if (len > all.size() - at) break;
      const auto it = found.find(all.substr(at, len));
      if (it == found.end() || at < it->second.from) continue;
      ++it->second.n;
      it->second.from = at + len;
    }
  }
  for (const auto& [value, t] : found) counts_.emplace(std::string(value), t.n);
}

// The text in which to look for a value's label: what stands before it on its line or, if that is
// blank, the nearest non-blank of the two lines above. The second result is -1 for a line above,
// telling the caller that places in the text aren't columns of the value's own line. The bound k
// <= line keeps the unsigned index from wrapping at the top.
std::pair<std::string, int> detector::labelContext(size_t line, std::string_view before) const {
  if (trim(before).empty()) {
    for (size_t k = 1; k <= 2 && k <= line; ++k) {
      const auto above = trim(lines[line - k]);
      if (!above.empty()) return {std::string(above), -1};
    }
  }
  return {std::string(before), 0};
}

// Finds the label keyword for a value at column start, by one of three routes: a line above, a
// direct read of a short prefix, or a window plus cached hits for a long one. With 0 as second
// result the hit's index is a column of line li; with -1 it belongs to a line above and mustn't be
// used as one.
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
  // With a reach of 620 and a value at 2000, the window runs from 760 to 2000 and the cut is at
  // 1380. Hits that end by 1380 are too near the window's edge to be relied on, because text
  // before 760 could have changed them, so they are left to the whole line's hits.
  const size_t cut = start - reach;
  const size_t from = start - 2 * reach;
  std::optional<keywordHit> best;
  for (auto h : keywordHits(line.substr(from, start - from), table)) {
    // Hits count from the window's start; callers need columns of the line.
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
  // Finds the first hit that ends after the cut. The one before it is the last to end at or before
  // the cut, and is the nearest keyword, as the window has just shown that none ends later.
  const auto past = std::upper_bound(hits.begin(), hits.end(), cut,
                                     [](size_t at, const keywordHit& h) { return at < h.index + h.text.size(); });
  if (past == hits.begin()) return {std::nullopt, 0};
  return {*std::prev(past), 0};
}

// Expects the dates of a single line in order of their start, since it measures the gap to the
// previous date in the current one's line. In "period 01/01/2026 - 01/31/2026" both dates take 3
// and 2 from "period"; if the dash is accepted as a range separator, the first ends at -2 as end
// and 8 as start, the second at 9 and -3.
void detector::scoreDates(std::vector<occurrence>& occs) {
  for (size_t i = 0; i < occs.size(); ++i) {
    auto& o = occs[i];
    const auto line = lines[o.line];
    const auto [hit, base] = labelKeyword(o.line, o.start, dateKeywords());
    if (hit) {
      o.endScore += hit->end;
      o.startScore += hit->start;
      // valuePattern uses kwIndex as an offset into the value's own line, so a keyword found above
      // gives its scores but not its place.
      if (base == 0) {
        o.kwIndex = static_cast<int>(hit->index);
        o.kwLen = static_cast<int>(hit->text.size());
      }
    }
    // Dates found by different patterns can overlap; without this test the length of the gap would
    // wrap round to a huge unsigned number.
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

// Collects the dates on the lines not in skip, in order of line and then column. The first four
// kinds carry a year and have to parse as real dates, so "02/30/2026" is refused; yearless ones
// aren't parsed. Scoring by label runs line by line, but the bonus for repetition waits until the
// end, so that a single pass over the text counts the values of all lines.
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
        // A month and day followed by a comma and a space may be the front of a full date, so it
        // isn't taken as yearless.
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
      // The dated ones sharing a start are gone through first, so that a yearless one starting at
      // the same place is compared with their ends as well.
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
    // A value printed once gains nothing, one printed three times gains 2, and from four times on
    // the gain stays at 3, so repetition can't outweigh a strong label worth 10.
    o.endScore += std::min(n - 1, 3);
  }
  return out;
}

// Tells whether the pattern's first match in the whole text captures exactly this value. The
// capture is cached by pattern, whatever value was asked for, so a pattern shared by several
// values is run once; one that doesn't compile, doesn't match or hasn't exactly one group is
// remembered as empty and fails for each value.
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

// Builds a pattern that captures this value and reports whether verifyCapture confirmed it.
// Prefixes are tried without the text after the value first, then with it, as less context leaves
// less to differ next month. With false, the pattern is the first one specific enough to try or,
// failing that, the bare shape.
std::pair<std::string, bool> detector::valuePattern(const occurrence& o, bool last) {
  const auto L = lines[o.line];
  const auto before = L.substr(0, o.start);
  const auto after = L.substr(o.end);
  const std::string capture = "(" + o.shape + ")";
  std::optional<std::string_view> kwPrefix;
  if (o.kwIndex >= 0 && static_cast<size_t>(o.kwIndex) < o.start) {
    kwPrefix = L.substr(static_cast<size_t>(o.kwIndex), o.start - static_cast<size_t>(o.kwIndex));
  }
  std::vector<std::string> prefixes;
  // A keyword of six letters or more is specific enough to go first: in "Account 1 New balance
  // 512.40" the prefix is "New balance ", without the account number. A short one such as "due"
  // comes after the full prefix, and a prefix over 70 bytes goes last.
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
  // A line above serves as a label if it is short, has a real word and has no digits, which would
  // point to a row of data and not a heading.
  const bool labelAbove = !prev.empty() && prev.size() <= 60 && std::none_of(prev.begin(), prev.end(), [](char c) {
    return digit(static_cast<unsigned char>(c));
  }) && hasLiteralWord(contextPattern(prev));

  std::optional<std::string> fallback;
  const auto trial = [&](std::string_view prefix, std::string_view suffix) -> std::optional<std::string> {
    const auto P = contextPattern(prefix);
    const auto S = contextPattern(suffix);
    // Without a word and with under 12 characters of context, the pattern would match nearly any
    // figure of that shape. It isn't kept as the fallback either.
    if (!hasLiteralWord(P + S) && P.size() + S.size() < 12) return std::nullopt;
    // The greedy prefix also runs across line ends, so the match settles on the last place that
    // fits and not the first.
    std::string pattern = (last ? "(?s:.*)" : "") + P + capture + S;
    if (!fallback) fallback = pattern;
    if (verifyCapture(pattern, o.value)) return pattern;
    return std::nullopt;
  };
  const std::string_view suffixes[] = {"", after};
  for (const auto suffix : suffixes) {
    for (const auto& prefix : prefixes) {
      const auto got = trial(prefix, suffix);
      if (!got) continue;
      // The pattern works here but rests on figures and spacing alone, so one tied to the label
      // above is preferred. If none of those is confirmed, the wordless one is still returned.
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
  // Last resort: the line above is used even if it has digits, which contextPattern turns into
  // generic shapes.
  if (!prev.empty() && prev.size() <= 80) {
    for (const auto suffix : {std::string_view(), after}) {
      if (auto q = trial(prev + "\n" + std::string(before), suffix)) return {*q, true};
    }
  }
  return {fallback ? *fallback : capture, false};
}

namespace {

// Whether `between`, the text between two dates of one line, joins a
// period's start to its end ("to", "through", "until", a dash).
bool joinsAPeriod(std::string_view between) {
  std::string word;
  const auto isPeriodWord = [](const std::string& w) {
    return w == "to" || w == "through" || w == "thru" || w == "until" || w == "till" || w == "-";
  };
  // Runs one step past the end with a made-up space, so that a word ending the text is checked
  // too. For " To : " the word "to" is complete at the space after it.
  for (size_t i = 0; i <= between.size(); ++i) {
    const char c = i < between.size() ? between[i] : ' ';
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '-') {
      word.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    } else {
      if (isPeriodWord(word)) return true;
      word.clear();
    }
  }
  return false;
}

}  // namespace

// Chooses the statement's closing and opening dates. The closing is the best end score among dates
// with a year, the earliest on a tie, and needs no minimum; without one the result is empty. The
// opening has to score above zero as a start. The closing is kept with a note even when its
// pattern isn't confirmed, while an unconfirmed opening is left out.
detector::pickedDates detector::pickDates(const std::vector<occurrence>& dates) {
  pickedDates out;
  std::optional<size_t> closing;
  for (size_t i = 0; i < dates.size(); ++i) {
    if (dates[i].yearless) continue;
    if (!closing || dates[i].endScore > dates[*closing].endScore) closing = i;
  }
  if (!closing) return out;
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
    // On equal scores an opening written like the closing date wins over one written differently;
    // otherwise the earlier one stays.
    if (!opening || dates[i].startScore > dates[*opening].startScore ||
        (dates[i].startScore == dates[*opening].startScore && full == dates[*closing].layout &&
         openingLayout != dates[*closing].layout)) {
      opening = i;
      openingLayout = full;
    }
  }
  // A period printed on one line reads from its start to its end ("From :
  // 01/01/26 To : 31/01/26"): where the end picked stands before the start
  // on that line, joined to it as a period, the two are the other way round.
  if (opening && !dates[*opening].yearless && dates[*opening].line == dates[*closing].line &&
      dates[*opening].start > dates[*closing].end) {
    const std::string_view line = lines[dates[*closing].line];
    if (joinsAPeriod(line.substr(dates[*closing].end, dates[*opening].start - dates[*closing].end))) {
      // In "From : 01/01/26 To : 31/01/26" both dates can take the same scores from "From", as
      // "to" is no keyword. The tie makes the first the closing and leaves the second as opening,
      // so they trade places here, and the layout has to be taken again from the new opening.
      std::swap(*opening, *closing);
      openingLayout = dates[*opening].layout;
    }
  }
  occurrence end = dates[*closing];
  const auto [endPattern, endOK] = valuePattern(end);
  end.pattern = endPattern;
  if (!endOK) {
    notef(
        "The statement date pattern couldn't be pinned to a unique label; it may pick a different date on another "
        "month's statement.");
  }
  out.closing = end;
  if (!opening) return out;
  occurrence start = dates[*opening];
  const auto [startPattern, startOK] = valuePattern(start);
  if (!startOK) return out;
  start.pattern = startPattern;
  out.opening = start;
  out.openingLayout = openingLayout;
  return out;
}

// Collects the parseable amounts in order of line and column, which pickBalances needs to find the
// last one carried forward. The amount is parsed without its mark, but the mark is part of the
// value and of the shape; the two have to agree, because verifyCapture compares the whole captured
// text.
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

// Chooses the ending balance first, then the starting balance from the other amounts, so one
// amount can't fill both roles. Either may be missing. As with dates, an unconfirmed ending is
// kept with a note and an unconfirmed starting balance is dropped.
detector::pickedBalances detector::pickBalances(const std::vector<occurrence>& amounts) {
  pickedBalances out;
  std::optional<size_t> ending;
  for (size_t i = 0; i < amounts.size(); ++i) {
    const auto& a = amounts[i];
    if (a.endScore <= 0) continue;
    // On equal scores, an amount with its keyword on its own line beats one labelled from above,
    // where kwIndex is still -1.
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
  // A balance carried over from page to page: the statement closes at the
  // last one carried forward, from the same label on a later line.
  bool last = false;
  if (ending && carriesBalanceOver(trim(lines[amounts[*ending].line]))) {
    // Labels are compared as patterns, so figures and spacing that differ from page to page don't
    // keep two of them apart.
    const auto label = [&](const occurrence& o) { return contextPattern(trim(lines[o.line].substr(0, o.start))); };
    const auto first = label(amounts[*ending]);
    for (size_t i = *ending + 1; i < amounts.size(); ++i) {
      work.Step(lines[amounts[i].line].size() + 1);
      if (amounts[i].endScore == amounts[*ending].endScore && amounts[i].line != amounts[*ending].line &&
          label(amounts[i]) == first) {
        ending = i;
        // The same label now stands on several lines and a plain pattern would stop at the first,
        // so valuePattern is told to match the last.
        last = true;
      }
    }
  }
  if (ending) {
    occurrence e = amounts[*ending];
    const auto [pattern, ok] = valuePattern(e, last);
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

// Lists up to six alternatives for one role, best score first and in statement order on ties;
// score selects the end or the start score. Patterns are offered even where valuePattern couldn't
// confirm them.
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
    // Building a pattern can mean several searches of the whole text, so the number built is
    // limited too, counting those later dropped as duplicates.
    if (out.size() == 6 || built == kMaxPatternWalk) break;
    work.Step(lines[o.line].size() + 1);
    if (o.yearless && !allowYearless) continue;
    const std::string line(trim(lines[o.line]));
    if (!seen.insert(o.value + "|" + line).second) continue;
    ++built;
    auto pattern = valuePattern(o).first;
    // Equal patterns would capture the same text, so a second entry would offer no other choice.
    if (!patterns.insert(pattern).second) continue;
    out.push_back({o.value, line, std::move(pattern), o.layout});
  }
  return out;
}

}  // namespace zorv::imports
