/*
 * Opens a PDF on a pooled engine, rebuilds the printed lines of a page from its characters' boxes
 * and finds where each line and word stands in the page's text. positionedChars makes the
 * characters that linesFromChars groups into lines, and pageLines takes such lines together with
 * the text. There splitLineRuns cuts a line into words, matchPieces finds the text that spells
 * them and wordOffsets gives the words their byte offsets. Both sides are compared as keys without
 * white space and commas, since spacing drawn on the page need not agree with the text. The `used`
 * marks on the keyed text lines are shared state: they last for one pageLines call and keep two
 * printed lines from claiming the same token.
 */
#include "internal/imports/pdf/lines.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>

#include "internal/platform/core/error.hpp"

namespace zorv::imports {

// The lease must be filled first, because the document is opened on the instance it holds.
// takeEngine stands outside the try blocks, so its errors, the busy answer among them, go out
// without the "open pdf" wrapping. If a later step throws, `out` still holds the lease until its
// owner destroys it.
void openPDF(openedPDF& out, const platform::Context& ctx, pdfium::Pool& pool, std::string_view pdf) {
  out.lease.emplace(takeEngine(ctx, pool));
  try {
    out.doc.emplace(pdfium::Document::Open(out.lease->Shared(), pdf));
  } catch (...) {
    platform::RethrowWrapped("open pdf");
  }
  try {
    out.pageCount = out.doc->PageCount();
  } catch (...) {
    platform::RethrowWrapped("get page count");
  }
}

// `i` must be less than s.size(). Every malformed case gives U+FFFD with length 1, so a loop that
// adds `len` moves on and picks up again at the next byte.
utf8Char decodeUTF8At(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {0xFFFD, 1};
  }
  // A sequence cut off by the end of the string is caught here, before the loop below could read
  // past it.
  if (i + len > s.size()) return {0xFFFD, 1};
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  // `min` rejects code points written in more bytes than they need: C0 80 decodes to 0, which is
  // below 0x80, so C0 counts as one bad byte. Surrogates and values above U+10FFFF are refused
  // too.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1};
  return {cp, len};
}

bool isUnicodeSpace(char32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

namespace {

// The result is a view into `s` and lives no longer than the string behind it.
std::string_view trimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    const auto c = decodeUTF8At(s, b);
    if (!isUnicodeSpace(c.cp)) break;
    b += c.len;
  }
  size_t e = s.size();
  while (e > b) {
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const auto c = decodeUTF8At(s, start);
    // The character found by stepping back must end exactly at `e`. In "a", space, stray byte
    // 0x80, the step back lands on the space, whose length of 1 does not reach `e`, so trimming
    // stops. Without this test the stray byte would be cut off along with the space.
    if (start + c.len != e || !isUnicodeSpace(c.cp)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

// A character with empty text counts as blank too.
bool blank(const positionedChar& c) { return trimSpace(c.text).empty(); }

}  // namespace

double round2(double v) { return std::round(v * 100) / 100; }

std::vector<positionedChar> positionedChars(const std::vector<pdfium::CharInfo>& chars) {
  std::vector<positionedChar> out;
  out.reserve(chars.size());
  for (size_t i = 0; i < chars.size(); ++i) {
    const auto& c = chars[i];
    // The engine gives a character above U+FFFF as two halves, each with a
    // box: one character with the box around both.
    if (c.code >= 0xD800 && c.code <= 0xDBFF && i + 1 < chars.size() && chars[i + 1].code >= 0xDC00 &&
        chars[i + 1].code <= 0xDFFF) {
      const auto& low = chars[i + 1];
      // The low half is consumed here, before the box test, so that a pair without boxes is
      // dropped whole and its second half is not visited again.
      ++i;
      if (!c.has_box && !low.has_box) continue;
      // For example D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600, written below as the
      // bytes F0 9F 98 80. Such a code point needs four bytes in UTF-8.
      const char32_t cp = 0x10000 + ((c.code - 0xD800) << 10) + (low.code - 0xDC00);
      std::string text;
      text.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      text.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      text.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      text.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      // When only one half has a box, `a` and `b` are both that half, so the coordinates of the
      // half without a box do not enter the minimum and maximum.
      const auto& a = c.has_box ? c : low;
      const auto& b = low.has_box ? low : c;
      out.push_back({std::move(text), std::min(a.left, b.left), std::max(a.right, b.right), std::max(a.top, b.top),
                     std::min(a.bottom, b.bottom)});
      continue;
    }
    // An unpaired half also comes here and is kept with whatever text the engine gave it.
    if (!c.has_box || c.text.empty()) continue;
    out.push_back({c.text, c.left, c.right, c.top, c.bottom});
  }
  return out;
}

namespace {

// The lines made so far, found by height on the page: a line can take a
// character only when the character's extent meets the line's reach (the
// line widened by 0.35 of its height on each side), so each line is filed
// under the bands of height `band` its reach meets, and a character looks
// only at the lines filed under its own bands. A line or character that
// meets more than kMaxBands bands (much taller than the page's usual
// character, or placed where the bands cannot be counted) is looked at by,
// or looks at, every line instead. Filings are only ever added: a line whose
// extent changed may stay filed where it no longer reaches, which costs a
// look and changes nothing, since every candidate is judged afresh.
class lineBands {
 public:
  static constexpr int64_t kMaxBands = 8;

  explicit lineBands(double band) : band_(band) {}

  // Files line `i` under the bands its reach [lo, hi] meets.
  void file(size_t i, double lo, double hi) {
    const auto r = range(lo, hi);
    if (!r) {
      everywhere_.push_back(i);
      return;
    }
    for (int64_t b = r->first; b <= r->second; ++b) bands_[b].push_back(i);
  }

  // The lines that may take a character spanning [lo, hi], in the order
  // they were made; none when the character must look at every line.
  std::optional<std::vector<size_t>> near(double lo, double hi) const {
    const auto r = range(lo, hi);
    if (!r) return std::nullopt;
    // Lines too tall to be filed by band are candidates for every character.
    std::vector<size_t> out = everywhere_;
    for (int64_t b = r->first; b <= r->second; ++b) {
      if (const auto it = bands_.find(b); it != bands_.end()) out.insert(out.end(), it->second.begin(), it->second.end());
    }
    // A line filed under several bands turns up several times, so repeats are removed. The
    // ascending order matters as well: linesFromChars replaces its best line only by a strictly
    // better one, so a tie goes to the line made first.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

 private:
  // With a band of 10, an extent from 95 to 108 meets bands 9 and 10. `band_` must be above zero,
  // which bandHeight ensures.
  std::optional<std::pair<int64_t, int64_t>> range(double lo, double hi) const {
    const double a = std::floor(lo / band_);
    const double b = std::floor(hi / band_);
    constexpr double kLimit = 9.0e15;
    // The limit lies below 2^53, where a double still holds each whole number exactly, and well
    // inside int64_t, so the casts below are sound. Eight bands pass and nine do not.
    if (!std::isfinite(a) || !std::isfinite(b) || a < -kLimit || b > kLimit || b - a >= kMaxBands) return std::nullopt;
    return std::make_pair(static_cast<int64_t>(a), static_cast<int64_t>(b));
  }

  double band_;
  std::unordered_map<int64_t, std::vector<size_t>> bands_;
  std::vector<size_t> everywhere_;
};

// The band height: the median height of the page's characters (1 when none
// has a height).
double bandHeight(const std::vector<positionedChar>& chars) {
  std::vector<double> heights;
  for (const auto& c : chars) {
    const double h = std::fabs(c.top - c.bottom);
    if (!blank(c) && h > 0 && std::isfinite(h)) heights.push_back(h);
  }
  if (heights.empty()) return 1;
  // nth_element puts only the middle value in its place, which is all that is read. Heights 8, 9,
  // 10 and 40 give 10, so one very tall character hardly moves the band height.
  std::nth_element(heights.begin(), heights.begin() + static_cast<std::ptrdiff_t>(heights.size() / 2), heights.end());
  return heights[heights.size() / 2];
}

}  // namespace

// Characters are placed one at a time in the order given, each on the best line made so far or on
// a new one. A line's `lo` and `hi` are the extent of its tallest character, not the union of all
// of them, so a run of slightly shifted characters does not stretch the line.
std::vector<std::vector<positionedChar>> linesFromChars(const std::vector<positionedChar>& chars, uint64_t maxLooks) {
  struct line {
    double lo = 0;
    double hi = 0;
    std::vector<positionedChar> chars;
  };
  std::vector<line> lines;
  lineBands bands(bandHeight(chars));
  const auto fileLine = [&](size_t i) {
    // This factor must stay the same as in the distance test below. A character joins a line by
    // overlapping it or by having its centre within this reach, so with equal factors the bands
    // yield every line that could accept it.
    const double reach = 0.35 * (lines[i].hi - lines[i].lo);
    bands.file(i, lines[i].lo - reach, lines[i].hi + reach);
  };
  std::vector<size_t> all;
  uint64_t looks = 0;
  for (const auto& c : chars) {
    if (blank(c)) continue;
    const double lo = std::min(c.top, c.bottom);
    const double hi = std::max(c.top, c.bottom);
    const double height = hi - lo;
    const double centre = 0.5 * (lo + hi);
    line* best = nullptr;
    size_t bestIndex = 0;
    double bestOverlap = 0;
    double bestDistance = std::numeric_limits<double>::infinity();
    auto nearby = bands.near(lo, hi);
    if (!nearby) {
      // Without a band range the character is compared with every line, by way of a list of all
      // indices.
      all.resize(lines.size());
      for (size_t i = 0; i < all.size(); ++i) all[i] = i;
    }
    // The budget is counted over the whole call and checked before the lines are compared, so a
    // page of heavily overlapping lines fails instead of running on.
    looks += nearby ? nearby->size() : all.size();
    if (looks > maxLooks) throw platform::Error::Plain("too many lines of characters overlap to align them");
    for (const size_t i : nearby ? *nearby : all) {
      auto& l = lines[i];
      const double lineHeight = l.hi - l.lo;
      const double overlap = std::min(hi, l.hi) - std::max(lo, l.lo);
      // Half of the smaller height must be shared. For a line from 100 to 110 and a character from
      // 104 to 116 the overlap is 6 and the need is 5, so the character fits.
      const double need = 0.5 * std::min(height, lineHeight);
      if (overlap > 0 && overlap >= need) {
        if (overlap > bestOverlap) {
          best = &l;
          bestIndex = i;
          bestOverlap = overlap;
        }
        continue;
      }
      // Distance counts only while no line overlaps enough, and a later line that does overlap
      // replaces a choice made by distance.
      if (bestOverlap > 0) continue;
      // This takes in small marks just off the line. A comma from 97 to 99 under a line from 100
      // to 110 has its centre at 98, a distance of 2 against an allowed 3.5. The distance is
      // negative when the centre lies inside the line, which is how a character without height is
      // placed.
      const double distance = std::max(l.lo - centre, centre - l.hi);
      if (distance <= 0.35 * lineHeight && distance < bestDistance) {
        best = &l;
        bestIndex = i;
        bestDistance = distance;
      }
    }
    if (best != nullptr) {
      best->chars.push_back(c);
      // A taller character replaces the line's extent, and the line is filed again because its
      // reach has changed. Without that, later characters near the new extent could miss it.
      if (height > best->hi - best->lo) {
        best->lo = lo;
        best->hi = hi;
        fileLine(bestIndex);
      }
    } else {
      lines.push_back(line{lo, hi, {c}});
      fileLine(lines.size() - 1);
    }
  }
  // y grows upwards, so the highest `hi` comes first. Sorting moves the lines and makes the
  // indices held by `bands` stale, so it has to wait until every character is placed.
  std::stable_sort(lines.begin(), lines.end(), [](const line& a, const line& b) { return a.hi > b.hi; });
  std::vector<std::vector<positionedChar>> out;
  out.reserve(lines.size());
  for (auto& l : lines) {
    std::stable_sort(l.chars.begin(), l.chars.end(),
                     [](const positionedChar& a, const positionedChar& b) { return a.left < b.left; });
    out.push_back(std::move(l.chars));
  }
  return out;
}

// Expects the characters from left to right, as linesFromChars leaves them. Blank characters are
// ignored, so only the distance between printed characters separates runs.
std::vector<std::vector<positionedChar>> splitLineRuns(const std::vector<positionedChar>& chars, double factor) {
  std::vector<double> widths;
  for (const auto& c : chars) {
    if (!blank(c) && c.right - c.left > 0) widths.push_back(c.right - c.left);
  }
  if (widths.empty()) return {};
  std::sort(widths.begin(), widths.end());
  // With a median width of 5 and a factor of 0.4 the threshold is 2: a gap of 1.5 stays within a
  // run and one of 2.5 ends it.
  const double threshold = factor * widths[widths.size() / 2];
  std::vector<std::vector<positionedChar>> runs;
  std::vector<positionedChar> current;
  double rightmost = -std::numeric_limits<double>::infinity();
  for (const auto& c : chars) {
    if (blank(c)) continue;
    // The first character has an infinite gap before it, and the test for an empty run keeps that
    // from adding a run with nothing in it.
    if (c.left - rightmost > threshold && !current.empty()) {
      runs.push_back(std::move(current));
      current.clear();
    }
    current.push_back(c);
    // The furthest right edge so far is kept, not the last one, so a narrow character lying inside
    // a wide one's box does not open a false gap after it.
    rightmost = std::max(rightmost, c.right);
  }
  if (!current.empty()) runs.push_back(std::move(current));
  return runs;
}

// Runs carry no blank characters, so words closer together than the threshold come out in one cell
// with no space between them.
std::vector<std::string> splitLineCells(const std::vector<positionedChar>& chars) {
  std::vector<std::string> cells;
  for (const auto& run : splitLineRuns(chars, 2)) {
    std::string text;
    for (const auto& c : run) text += c.text;
    const auto trimmed = trimSpace(text);
    if (!trimmed.empty()) cells.emplace_back(trimmed);
  }
  return cells;
}

// Commas are kept here, unlike in matchKey, so the two kinds of key must not be compared with each
// other.
std::string normalizeLineKey(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto c = decodeUTF8At(text, i);
    if (!isUnicodeSpace(c.cp)) out.append(text.substr(i, c.len));
    i += c.len;
  }
  return out;
}

// "1,250 CR" gives the key "1250CR" with tokens [0,1), [1,4) and [4,6). Key bytes [1,6) lead back
// to the text through byteAt[1] = 2 and endAt[6] = 8, which is "250 CR".
keyedLine keyLine(std::string_view text) {
  keyedLine k;
  k.endAt.push_back(0);
  bool open = false;
  size_t tokenStart = 0;
  for (size_t i = 0; i < text.size();) {
    const auto c = decodeUTF8At(text, i);
    if (isUnicodeSpace(c.cp) || c.cp == ',') {
      if (open) k.tokens.push_back({tokenStart, k.key.size(), false});
      open = false;
      i += c.len;
      continue;
    }
    if (!open) {
      open = true;
      tokenStart = k.key.size();
    }
    for (size_t b = 0; b < c.len; ++b) {
      k.key.push_back(text[i + b]);
      k.byteAt.push_back(i + b);
      k.endAt.push_back(i + c.len);
    }
    i += c.len;
  }
  if (open) k.tokens.push_back({tokenStart, k.key.size(), false});
  // This last entry gives byteAt one element more than the key, as endAt has from its leading 0,
  // so a position at the key's end is a valid index in both.
  k.byteAt.push_back(text.size());
  return k;
}

// Must drop exactly the characters that keyLine treats as separators, or the key of a printed line
// could not be found in the keys of the text.
std::string matchKey(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto c = decodeUTF8At(text, i);
    if (!isUnicodeSpace(c.cp) && c.cp != ',') out.append(text.substr(i, c.len));
    i += c.len;
  }
  return out;
}

namespace {

// False for a line without tokens too, so matchPieces passes blank lines without counting them as
// skipped.
bool hasAvailable(const keyedLine& l) {
  return std::any_of(l.tokens.begin(), l.tokens.end(), [](const keyToken& t) { return !t.used; });
}

// Only tokens lying wholly inside the range change.
void mark(keyedLine& l, size_t start, size_t end, bool used) {
  for (auto& t : l.tokens) {
    if (t.start >= start && t.end <= end) t.used = used;
  }
}

struct keyRange {
  size_t start = 0;
  size_t end = 0;
};

// Finds the part of one line's free tokens that `rest` begins with. When not partial, that part
// must be everything from the first free token to the line's end. When partial, it is the longest
// stretch of neighbouring free tokens, the earliest on a tie. With tokens AB, CD and EF all free
// and `rest` "CDEFGH", the partial way gives [2,6) and the other gives nothing until AB is used.
std::optional<keyRange> matchLine(const keyedLine& l, std::string_view rest, bool partial) {
  const std::string_view key = l.key;
  if (!partial) {
    auto first = std::find_if(l.tokens.begin(), l.tokens.end(), [](const keyToken& t) { return !t.used; });
    if (first == l.tokens.end()) return std::nullopt;
    // A used token after the first free one would fall inside the range and be claimed a second
    // time.
    if (std::any_of(first + 1, l.tokens.end(), [](const keyToken& t) { return t.used; })) return std::nullopt;
    const size_t start = first->start;
    const size_t end = l.tokens.back().end;
    if (end <= start || !rest.starts_with(key.substr(start, end - start))) return std::nullopt;
    return keyRange{start, end};
  }
  std::optional<keyRange> best;
  for (size_t i = 0; i < l.tokens.size(); ++i) {
    if (l.tokens[i].used) continue;
    const size_t start = l.tokens[i].start;
    std::optional<size_t> fitEnd;
    for (size_t j = i; j < l.tokens.size() && !l.tokens[j].used; ++j) {
      // Tokens touch each other in the key, so the stretch grows by whole tokens, and once one
      // fails no longer stretch from the same start can fit.
      if (!rest.starts_with(key.substr(start, l.tokens[j].end - start))) break;
      fitEnd = l.tokens[j].end;
    }
    if (fitEnd && (!best || *fitEnd - start > best->end - best->start)) best = keyRange{start, *fitEnd};
  }
  return best;
}

}  // namespace

std::vector<linePiece> matchPieces(std::string_view key, std::vector<keyedLine>& lines, size_t startLine, int maxSkip,
                                   bool partial) {
  if (key.empty()) return {};
  // Each start line gets one greedy attempt without backtracking. The lines "Card" and "payment
  // 12.00" spell the key "Cardpayment12.00" as the pieces {0, 0, 4} and {1, 0, 12}.
  for (size_t s = startLine; s < lines.size(); ++s) {
    if (!hasAvailable(lines[s])) continue;
    const auto first = matchLine(lines[s], key, partial);
    if (!first) continue;
    std::vector<linePiece> pieces{{s, first->start, first->end}};
    mark(lines[s], first->start, first->end, true);
    std::string_view rest = key.substr(first->end - first->start);
    int skipped = 0;
    // The walk begins on the start line again, because a partial match may take a further piece
    // from the same line.
    size_t l = s;
    while (l < lines.size() && !rest.empty() && skipped <= maxSkip) {
      if (!hasAvailable(lines[l])) {
        ++l;
        continue;
      }
      const auto m = matchLine(lines[l], rest, partial);
      if (!m) {
        ++skipped;
        ++l;
        continue;
      }
      pieces.push_back({l, m->start, m->end});
      mark(lines[l], m->start, m->end, true);
      rest.remove_prefix(m->end - m->start);
      // Only misses in a row count: after more than `maxSkip` of them the attempt from this start
      // line ends.
      skipped = 0;
    }
    // The marks stop one attempt from using a token twice and are undone whether or not it
    // succeeds. Only free tokens were matched, so clearing them restores the earlier state.
    for (const auto& p : pieces) mark(lines[p.line], p.start, p.end, false);
    if (rest.empty()) return pieces;
  }
  return {};
}

// A word goes to the piece in which its key begins. With lengths 4 and 6 and words of 3, 3 and 4
// key bytes, the second word straddles the border and stays in the first group, and the third goes
// to the second. Words beyond the last length join the last group.
std::vector<std::vector<PDFPageWord>> splitWordsByKeyLens(const std::vector<PDFPageWord>& words,
                                                          const std::vector<size_t>& keyLens) {
  std::vector<std::vector<PDFPageWord>> out(keyLens.size());
  if (keyLens.empty()) return out;
  size_t consumed = 0;
  size_t current = 0;
  for (const auto& w : words) {
    out[std::min(current, keyLens.size() - 1)].push_back(w);
    consumed += matchKey(w.text).size();
    // A loop, because one word can cover more than one piece.
    while (current < keyLens.size() && consumed >= keyLens[current]) {
      consumed -= keyLens[current];
      ++current;
    }
  }
  return out;
}

// Words are matched in order against the line's characters, with spaces and tabs ignored on both
// sides. For "2,150.40 CR" at offset 100, the words "2,1", "50.40" and "CR" get 100 to 103, 103 to
// 108 and 109 to 111.
std::vector<wordSpan> wordOffsets(const std::vector<std::string>& words, std::string_view lineText,
                                  int64_t lineOffset) {
  const auto isBlank = [](char32_t cp) { return cp == ' ' || cp == '\t'; };
  std::vector<size_t> at;  // byte offsets of the line's non-blank characters
  for (size_t i = 0; i < lineText.size();) {
    const auto c = decodeUTF8At(lineText, i);
    if (!isBlank(c.cp)) at.push_back(i);
    i += c.len;
  }
  std::vector<wordSpan> out(words.size());
  size_t pos = 0;
  for (size_t w = 0; w < words.size(); ++w) {
    std::vector<std::string_view> chars;
    const std::string_view word = words[w];
    for (size_t i = 0; i < word.size();) {
      const auto c = decodeUTF8At(word, i);
      if (!isBlank(c.cp)) chars.push_back(word.substr(i, c.len));
      i += c.len;
    }
    // A word with more characters than are left stays at -1 and uses none of them. `pos` does not
    // pass at.size(), so the subtraction cannot wrap.
    if (chars.empty() || chars.size() > at.size() - pos) continue;
    for (size_t k = 0; k < chars.size(); ++k) {
      const size_t off = at[pos + k];
      // After a mismatch the later positions could not be relied on, so this word and the ones
      // after it stay unplaced.
      if (lineText.substr(off, decodeUTF8At(lineText, off).len) != chars[k]) return out;
    }
    const size_t last = at[pos + chars.size() - 1];
    out[w] = {lineOffset + static_cast<int64_t>(at[pos]),
              lineOffset + static_cast<int64_t>(last + decodeUTF8At(lineText, last).len)};
    pos += chars.size();
  }
  return out;
}

namespace {

// Words are cut where the characters' boxes leave a gap, and a box is the
// glyph's ink, not its advance: a narrow glyph such as "1" leaves a gap after
// it as wide as a space would, and "2,150.40" came out as "2,1" and "50.40".
// The text the import reads puts its spaces where the font's advances leave
// room, so neighbours that the text runs together are one word.
void joinWordsTheTextJoins(std::vector<PDFPageWord>& words) {
  std::vector<PDFPageWord> out;
  out.reserve(words.size());
  for (auto& w : words) {
    // Words join only when one ends at the very byte where the next begins. The tests for negative
    // values are needed because two unplaced words, both at -1, would otherwise look adjacent.
    if (out.empty() || out.back().textEnd < 0 || w.textStart < 0 || out.back().textEnd != w.textStart) {
      out.push_back(std::move(w));
      continue;
    }
    PDFPageWord& prev = out.back();
    // The right and bottom edges are worked out before prev.x and prev.y change, since they depend
    // on the old values.
    const double right = std::max(prev.x + prev.w, w.x + w.w);
    const double bottom = std::max(prev.y + prev.h, w.y + w.h);
    prev.x = std::min(prev.x, w.x);
    prev.y = std::min(prev.y, w.y);
    prev.w = round2(right - prev.x);
    prev.h = round2(bottom - prev.y);
    prev.text += w.text;
    prev.textEnd = w.textEnd;
  }
  words = std::move(out);
}

}  // namespace

std::vector<PDFPageLine> pageLines(const std::vector<std::vector<positionedChar>>& visualLines, const pageBox& box,
                                   std::string_view pageTextValue, size_t pageStart, size_t partStart) {
  constexpr int kMaxSkip = 14;
  constexpr double kWordGapFactor = 0.4;
  std::vector<std::string_view> texts;
  std::vector<size_t> starts;
  // Runs at least once, so an empty text still gives one empty line. `starts` keeps each line's
  // byte offset in the page text for the offsets computed below.
  for (size_t at = 0;;) {
    const size_t nl = pageTextValue.find('\n', at);
    starts.push_back(at);
    texts.push_back(pageTextValue.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  std::vector<keyedLine> keyed;
  keyed.reserve(texts.size());
  for (const auto t : texts) keyed.push_back(keyLine(t));
  // The text line where a search may begin; it only moves forward.
  size_t cursor = 0;

  std::vector<PDFPageLine> out;
  for (const auto& visual : visualLines) {
    std::vector<PDFPageWord> words;
    for (const auto& run : splitLineRuns(visual, kWordGapFactor)) {
      std::string text;
      double left = std::numeric_limits<double>::infinity();
      double right = -std::numeric_limits<double>::infinity();
      double top = -std::numeric_limits<double>::infinity();
      double bottom = std::numeric_limits<double>::infinity();
      for (const auto& c : run) {
        text += c.text;
        left = std::min(left, c.left);
        right = std::max(right, c.right);
        top = std::max({top, c.top, c.bottom});
        bottom = std::min({bottom, c.top, c.bottom});
      }
      const auto trimmed = trimSpace(text);
      if (trimmed.empty()) continue;
      // A word reaching more than one point outside the box is left out before the key is built,
      // so its characters are not looked for in the text.
      if (left < box.left - 1 || right > box.right + 1 || top > box.top + 1 || bottom < box.bottom - 1) continue;
      // y is turned to grow downwards from the box's top: with box.top at 842, a word from 790 to
      // 800 gets y = 42 and h = 10.
      words.push_back(PDFPageWord{std::string(trimmed), round2(left - box.left), round2(box.top - top),
                                  round2(right - left), round2(top - bottom), -1, -1});
    }
    if (words.empty()) continue;

    std::string joined;
    for (const auto& w : words) joined += w.text;
    const std::string key = matchKey(joined);
    std::vector<linePiece> pieces;
    const struct {
      bool fromCursor;
      bool partial;
    } attempts[] = {{true, false}, {false, false}, {true, true}, {false, true}};
    for (const auto& a : attempts) {
      if (!a.partial && cursor == 0) continue;
      pieces = matchPieces(key, keyed, a.fromCursor ? cursor : 0, kMaxSkip, a.partial);
      if (!pieces.empty()) break;
    }
    // A printed line not found in the text is still returned, its words parted by spaces and its
    // offsets left at -1.
    if (pieces.empty()) {
      PDFPageLine l;
      for (size_t i = 0; i < words.size(); ++i) l.text += (i == 0 ? "" : " ") + words[i].text;
      l.words = std::move(words);
      out.push_back(std::move(l));
      continue;
    }
    // matchPieces has cleared its own marks, so the accepted pieces are marked here for the rest
    // of the page.
    for (const auto& p : pieces) mark(keyed[p.line], p.start, p.end, true);
    const auto& firstLine = keyed[pieces.front().line];
    const bool allUsed =
        std::all_of(firstLine.tokens.begin(), firstLine.tokens.end(), [](const keyToken& t) { return t.used; });
    // Follows the first piece, not the last, so text lines skipped between pieces stay ahead of
    // the cursor. It passes the first line only once all its tokens are used.
    cursor = std::max(cursor, pieces.front().line + (allUsed ? 1 : 0));
    std::vector<size_t> lens;
    for (const auto& p : pieces) lens.push_back(p.end - p.start);
    const auto groups = splitWordsByKeyLens(words, lens);
    // One printed line gives one output line per piece, so each has a single unbroken range in the
    // text.
    for (size_t k = 0; k < pieces.size(); ++k) {
      const auto& p = pieces[k];
      const auto& kl = keyed[p.line];
      const size_t b0 = kl.byteAt[p.start];
      const size_t b1 = kl.endAt[p.end];
      PDFPageLine l;
      l.text = std::string(texts[p.line].substr(b0, b1 - b0));
      // With pageStart 500, a line start of 40, b0 = 2 and partStart 300 the offset is 242. Both
      // sides are made signed before subtracting, so a place before partStart comes out negative
      // instead of wrapping.
      l.textStart = static_cast<int64_t>(pageStart + starts[p.line] + b0) - static_cast<int64_t>(partStart);
      l.textEnd = l.textStart + static_cast<int64_t>(l.text.size());
      l.words = groups[k];
      std::vector<std::string> wordTexts;
      for (const auto& w : l.words) wordTexts.push_back(w.text);
      const auto spans = wordOffsets(wordTexts, l.text, l.textStart);
      for (size_t i = 0; i < l.words.size(); ++i) {
        l.words[i].textStart = spans[i].start;
        l.words[i].textEnd = spans[i].end;
      }
      // Has to follow the loop above, since joining compares the offsets set there.
      joinWordsTheTextJoins(l.words);
      out.push_back(std::move(l));
    }
  }
  return out;
}

}  // namespace zorv::imports
