#include "internal/imports/pdf/text.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <optional>

#include <re2/re2.h>

#include "internal/imports/pdf/lines.hpp"
#include "internal/pdfium/document.hpp"
#include "internal/pdfium/pool.hpp"
#include "internal/platform/core/try_later.hpp"
#include "internal/platform/text/text.hpp"

namespace zorv::imports {

std::string normalizePageText(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r') {
      if (i + 1 < raw.size() && raw[i + 1] == '\n') {
        ++i;
      }
      out.push_back('\n');
    } else {
      out.push_back(raw[i]);
    }
  }
  if (!raw.empty() && raw.back() == '\r' && !out.empty() && out.back() == '\n') {
    out.pop_back();
  }
  return out;
}

namespace {

// Which way a page's text runs on the page as a viewer shows it, in quarter
// turns clockwise from upright (0 to 3), from the steps between neighbouring
// characters among `chars` and the page's rotation; nullopt when no step tells.
std::optional<int> pageTextDirection(const std::vector<pdfium::CharInfo>& chars) {
  // Each step from one character to the next votes for the way it goes in
  // page space (0 rightwards, 1 upwards, 2 leftwards, 3 downwards: quarter
  // turns counter-clockwise); a blank or a line break between two
  // characters makes no step.
  int votes[4] = {};
  const pdfium::CharInfo* last = nullptr;
  for (const auto& c : chars) {
    if (!c.has_box || c.code <= ' ') {
      last = nullptr;
      continue;
    }
    if (last != nullptr) {
      const double dx = (c.left + c.right - last->left - last->right) / 2;
      const double dy = (c.top + c.bottom - last->top - last->bottom) / 2;
      if (std::fabs(dx) > std::fabs(dy)) {
        ++votes[dx > 0 ? 0 : 2];
      } else if (std::fabs(dy) > std::fabs(dx)) {
        ++votes[dy > 0 ? 1 : 3];
      }
    }
    last = &c;
  }
  const int* best = std::max_element(std::begin(votes), std::end(votes));
  if (*best == 0) return std::nullopt;
  return static_cast<int>(best - std::begin(votes));
}

std::optional<int> shownTextTurn(const std::vector<pdfium::CharInfo>& chars, int rotation) {
  const auto way = pageTextDirection(chars);
  if (!way) return std::nullopt;
  // The viewer turns the page clockwise; text running counter-clockwise in
  // page space undoes as much of it.
  return ((rotation - *way) % 4 + 4) % 4;
}

// The engine's blanks and line breaks set right by where the characters
// stand (see readStatementPage).
void mendEngineBreaks(std::vector<pdfium::CharInfo>& chars) {
  const auto inked = [](const pdfium::CharInfo& c) { return c.has_box && c.code > ' ' && c.top > c.bottom; };
  std::vector<double> heights;
  for (const auto& c : chars)
    if (inked(c)) heights.push_back(c.top - c.bottom);
  if (heights.empty()) return;
  const auto mid = heights.begin() + static_cast<std::ptrdiff_t>(heights.size() / 2);
  std::nth_element(heights.begin(), mid, heights.end());
  const double lineStep = 0.7 * *mid;
  // A blank's gap is at least a quarter of the type's size, about 0.35 of a
  // letter's height; letters of one word stand closer.
  const double blankGap = 0.35 * *mid;
  for (std::size_t i = 1; i + 1 < chars.size(); ++i) {
    const auto& a = chars[i - 1];
    if (!inked(a)) continue;
    // The blanks and line breaks between a and the next character.
    std::size_t end = i;
    bool lineBreak = false;
    while (end < chars.size() && (chars[end].code == ' ' || chars[end].code == '\r' || chars[end].code == '\n')) {
      lineBreak = lineBreak || chars[end].code != ' ';
      ++end;
    }
    if (end == i || end == chars.size() || !inked(chars[end])) continue;
    const auto& b = chars[end];
    const bool oneLine = std::min(a.top, b.top) - std::max(a.bottom, b.bottom) >=
                             0.5 * std::min(a.top - a.bottom, b.top - b.bottom) &&
                         b.left > a.left;
    if (!lineBreak && end == i + 1 && b.top < a.bottom &&
        (a.top + a.bottom) / 2 - (b.top + b.bottom) / 2 > lineStep) {
      // Two printed lines joined with a blank.
      chars[i].code = '\n';
    } else if (lineBreak && oneLine) {
      // One printed line broken, perhaps inside a word (a letter placed
      // apart, kerned up to the one before it): a blank where the gap is a
      // blank's, else nothing.
      const bool blank = b.left - a.right >= blankGap;
      for (std::size_t k = i; k < end; ++k) chars[k].code = 0;
      if (blank) chars[i].code = ' ';
    }
    i = end - 1;
  }
}

// The engine's marks that are no printed character: the hyphen it reports
// as U+0002 where a word breaks over two lines (it joins the lines there)
// is the hyphen printed, and any other control character is nothing.
void mendControlCharacters(std::vector<pdfium::CharInfo>& chars) {
  for (auto& c : chars) {
    if (c.code == 0x02) {
      c.code = '-';
    } else if ((c.code < ' ' && c.code != '\n' && c.code != '\r' && c.code != '\t') ||
               (c.code >= 0x7F && c.code < 0xA0)) {
      c.code = 0;
    }
  }
}

// How many of the lines above a line are looked through for the printed
// line it belongs to: a cell wrapped over a row's most lines, with room.
constexpr std::size_t kWrappedCellLookback = 8;
// A gap between two characters of a line wider than this many times the
// line's median character width parts two cells.
constexpr double kCellGapFactor = 2;

// A table row whose cell wraps comes from the engine cell by cell: the
// cells up to the wrapped one on the row's printed line, the wrapped cell's
// other lines, then the cells to its right ("STANDING ORDER TO", "MR J
// SMITH", "650.00 445.60"). Such a row is put back together as one line of
// text, each cell whole in its place: the line to the right goes back
// beside the printed line it stands on, where every line between stands
// below it under the cell it ends at (the wrapped cell's lines, which go on
// after that cell). Lines that stand under the row's other cells are the
// rows below it: a panel beside the table, printed after them, never goes
// back beside a row.
void joinWrappedCells(std::vector<pdfium::CharInfo>& chars) {
  const auto isBreak = [](const pdfium::CharInfo& c) { return c.code == '\n' || c.code == '\r'; };
  const auto inked = [](const pdfium::CharInfo& c) { return c.has_box && c.code > ' ' && c.top > c.bottom; };
  struct span {
    double left = 0, right = 0;
  };
  struct part {
    std::size_t begin, end;
    bool boxed = false;
    double left = 0, right = 0, top = 0, bottom = 0;
    std::vector<span> cells;  // left to right, in engine order
  };
  std::vector<part> parts;
  std::vector<double> widths;
  for (std::size_t i = 0; i < chars.size();) {
    std::size_t j = i;
    while (j < chars.size() && !isBreak(chars[j])) ++j;
    part p{i, j};
    widths.clear();
    for (std::size_t k = i; k < j; ++k) {
      const auto& c = chars[k];
      if (!inked(c)) continue;
      if (c.right > c.left) widths.push_back(c.right - c.left);
      if (!p.boxed) {
        p.left = c.left, p.right = c.right, p.top = c.top, p.bottom = c.bottom;
        p.boxed = true;
      } else {
        p.left = std::min(p.left, c.left), p.right = std::max(p.right, c.right);
        p.top = std::max(p.top, c.top), p.bottom = std::min(p.bottom, c.bottom);
      }
    }
    if (!widths.empty()) {
      const auto mid = widths.begin() + static_cast<std::ptrdiff_t>(widths.size() / 2);
      std::nth_element(widths.begin(), mid, widths.end());
      const double gap = kCellGapFactor * *mid;
      for (std::size_t k = i; k < j; ++k) {
        const auto& c = chars[k];
        if (!inked(c)) continue;
        if (p.cells.empty() || c.left - p.cells.back().right > gap) {
          p.cells.push_back({c.left, c.right});
        } else {
          p.cells.back().right = std::max(p.cells.back().right, c.right);
        }
      }
    }
    parts.push_back(std::move(p));
    while (j < chars.size() && isBreak(chars[j])) ++j;
    i = j;
  }
  const auto sameLine = [](const part& a, const part& b) {
    const double h = std::min(a.top - a.bottom, b.top - b.bottom);
    return std::min(a.top, b.top) - std::max(a.bottom, b.bottom) >= 0.5 * h;
  };
  // Whether `o`, a line below `row`, is a line of the cell `row` ends at
  // (the one that wraps): under that cell, clear of every cell before it.
  constexpr double kAlignSlack = 1;  // points
  const auto ofLastCell = [&](const part& row, const part& o) {
    if (!o.boxed || row.cells.empty()) return false;
    if (o.right <= row.cells.back().left) return false;
    for (std::size_t k = 0; k + 1 < row.cells.size(); ++k)
      if (o.left < row.cells[k].right - kAlignSlack) return false;
    return true;
  };
  // A line of text: its pieces of the page's characters, in order, each
  // after a blank.
  struct piece {
    std::size_t begin, end;
  };
  struct line {
    std::vector<piece> pieces;
    part box;  // the printed line's band, its cells left to right
  };
  std::vector<line> lines;
  bool moved = false;
  for (std::size_t j = 0; j < parts.size(); ++j) {
    const part& p = parts[j];
    std::optional<std::size_t> into;
    if (p.boxed) {
      for (std::size_t back = 0; back < std::min(lines.size(), kWrappedCellLookback) && !into; ++back) {
        const std::size_t m = lines.size() - 1 - back;
        const part& b = lines[m].box;
        if (!b.boxed) break;
        if (!sameLine(b, p)) continue;
        if (p.left <= b.right || back == 0) break;  // not to its right, or already beside it
        bool wrapped = true;
        for (std::size_t k = m + 1; k < lines.size() && wrapped; ++k) {
          const part& o = lines[k].box;
          wrapped = o.top <= b.bottom + 0.5 * std::min(b.top - b.bottom, p.top - p.bottom) && ofLastCell(b, o);
        }
        if (!wrapped) break;
        into = m;
      }
    }
    if (!into) {
      lines.push_back({{{p.begin, p.end}}, p});
      continue;
    }
    // The wrapped cell's lines go on after its first, then the line to
    // its right.
    line& row = lines[*into];
    for (std::size_t k = *into + 1; k < lines.size(); ++k)
      row.pieces.insert(row.pieces.end(), lines[k].pieces.begin(), lines[k].pieces.end());
    lines.resize(*into + 1);
    part& b = row.box;
    b.left = std::min(b.left, p.left), b.right = std::max(b.right, p.right);
    b.top = std::max(b.top, p.top), b.bottom = std::min(b.bottom, p.bottom);
    b.cells.insert(b.cells.end(), p.cells.begin(), p.cells.end());
    row.pieces.push_back({p.begin, p.end});
    moved = true;
  }
  if (!moved) return;
  std::vector<pdfium::CharInfo> out;
  out.reserve(chars.size() + parts.size());
  const auto put = [&](char32_t code) {
    pdfium::CharInfo c;
    c.code = code;
    out.push_back(c);
  };
  for (std::size_t l = 0; l < lines.size(); ++l) {
    if (l > 0) put('\r'), put('\n');
    for (std::size_t k = 0; k < lines[l].pieces.size(); ++k) {
      const piece& pc = lines[l].pieces[k];
      std::size_t begin = pc.begin, end = pc.end;
      while (begin < end && chars[begin].code == ' ') ++begin;
      while (end > begin && chars[end - 1].code == ' ') --end;
      if (begin == end) continue;
      if (!out.empty() && out.back().code != '\n') put(' ');
      out.insert(out.end(), std::make_move_iterator(chars.begin() + static_cast<std::ptrdiff_t>(begin)),
                 std::make_move_iterator(chars.begin() + static_cast<std::ptrdiff_t>(end)));
    }
  }
  chars = std::move(out);
}

// The cells of a page's printed lines where a table's heading sets its
// withdrawal and deposit columns apart: an empty cell leaves nothing in the
// engine's text, so the blank before an amount under one of them is written
// as a tab per side column up to it (kSideColumnMark: one under the money
// out column, two under the money in column, its empty neighbour counted).
// The row reading takes each row's side from it (amountColumnSide). A
// heading later on the page sets the columns anew; an amount under neither
// (a balance, a lone figure) keeps its blank.
void markSideColumns(std::vector<pdfium::CharInfo>& chars) {
  const auto isBreak = [](const pdfium::CharInfo& c) { return c.code == '\n' || c.code == '\r'; };
  const auto inked = [](const pdfium::CharInfo& c) { return c.has_box && c.code > ' ' && c.top > c.bottom; };
  static const RE2 outWords(R"((?i)(?:withdrawals?|paid\s*out|money\s*out|debits?)(?:\s+(?:amt\.?|amount))?)");
  static const RE2 inWords(R"((?i)(?:deposits?|paid\s*in|money\s*in|credits?)(?:\s+(?:amt\.?|amount))?)");
  static const RE2 amountCell(R"(\(?[+-]?\$?\d{1,3}(?:,?\d{3})*\.\d{2}\)?-?)");
  struct cell {
    std::size_t begin = 0;  // its first character
    double left = 0, right = 0;
    std::string text;
  };
  std::vector<cell> heading;  // the heading's cells, left to right
  std::optional<std::size_t> outColumn, inColumn;
  std::vector<std::pair<std::size_t, int>> marks;  // a cell's first character, its tabs
  std::vector<double> widths;
  std::vector<cell> cells;
  for (std::size_t i = 0; i < chars.size();) {
    std::size_t j = i;
    while (j < chars.size() && !isBreak(chars[j])) ++j;
    widths.clear();
    for (std::size_t k = i; k < j; ++k)
      if (inked(chars[k]) && chars[k].right > chars[k].left) widths.push_back(chars[k].right - chars[k].left);
    cells.clear();
    if (!widths.empty()) {
      const auto mid = widths.begin() + static_cast<std::ptrdiff_t>(widths.size() / 2);
      std::nth_element(widths.begin(), mid, widths.end());
      const double gap = kCellGapFactor * *mid;
      bool blank = false;
      for (std::size_t k = i; k < j; ++k) {
        const auto& c = chars[k];
        if (!inked(c)) {
          blank = blank || c.code == ' ';
          continue;
        }
        if (cells.empty() || c.left - cells.back().right > gap) {
          cells.push_back({k, c.left, c.right, {}});
        } else {
          if (blank) cells.back().text += ' ';
          cells.back().right = std::max(cells.back().right, c.right);
        }
        cells.back().text += static_cast<char>(c.code < 0x80 ? c.code : '?');
        blank = false;
      }
    }
    std::optional<std::size_t> out, in;
    for (std::size_t k = 0; k < cells.size(); ++k) {
      const re2::StringPiece t(cells[k].text);
      if (!out && RE2::FullMatch(t, outWords)) out = k;
      if (!in && RE2::FullMatch(t, inWords)) in = k;
    }
    if (out && in) {
      heading = cells;
      outColumn = out, inColumn = in;
    } else if (outColumn) {
      for (std::size_t k = 1; k < cells.size(); ++k) {
        if (!RE2::FullMatch(re2::StringPiece(cells[k].text), amountCell)) continue;
        // The heading cell the amount stands under: the one it overlaps
        // most, else the nearest.
        std::size_t under = 0;
        double best = -std::numeric_limits<double>::infinity();
        for (std::size_t h = 0; h < heading.size(); ++h) {
          const double overlap =
              std::min(cells[k].right, heading[h].right) - std::max(cells[k].left, heading[h].left);
          if (overlap > best) best = overlap, under = h;
        }
        if (under == *outColumn) marks.emplace_back(cells[k].begin, 1);
        if (under == *inColumn) marks.emplace_back(cells[k].begin, 2);
      }
    }
    while (j < chars.size() && isBreak(chars[j])) ++j;
    i = j;
  }
  if (marks.empty()) return;
  std::vector<pdfium::CharInfo> marked;
  marked.reserve(chars.size() + 2 * marks.size());
  std::size_t next = 0;
  for (std::size_t k = 0; k < chars.size(); ++k) {
    if (next < marks.size() && marks[next].first == k) {
      // The blanks before the amount become its mark.
      while (!marked.empty() && (marked.back().code == ' ' || marked.back().code == 0)) marked.pop_back();
      for (int t = 0; t < marks[next].second; ++t) {
        pdfium::CharInfo c;
        c.code = kSideColumnMark;
        marked.push_back(c);
      }
      ++next;
    }
    marked.push_back(std::move(chars[k]));
  }
  chars = std::move(marked);
}

// How much of `text` reads as a statement's: its money amounts and the
// words every statement prints.
size_t statementMarks(std::string_view text) {
  static const RE2 re(R"((?i)(?:^|[^\d.,])(\d{1,3}(?:,\d{3})*\.\d{2})(?:[^\d,]|$)|\b(balance|date|statement|account|total|page|period|opening|closing|description|amount|transactions?)\b)",
                      RE2::Latin1);
  re2::StringPiece in(text.data(), text.size());
  size_t n = 0;
  while (RE2::FindAndConsume(&in, re)) ++n;
  return n;
}

// How many of the words every statement prints `text` holds, its blanks
// aside: a page the engine reads backwards may come with blanks inside its
// words ("t nuoccA").
size_t statementWords(std::string_view text) {
  static const RE2 re(R"((?i)(balance|date|statement|account|total|page|period|opening|closing|description|amount))",
                      RE2::Latin1);
  std::string packed;
  packed.reserve(text.size());
  for (const char c : text)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') packed.push_back(c);
  re2::StringPiece in(packed.data(), packed.size());
  size_t n = 0;
  while (RE2::FindAndConsume(&in, re)) ++n;
  return n;
}

// Whether the engine gives the page's text backwards (every line's letters
// last first, its last line first): a page saved upside down, whose
// letters it reads left to right as they stand on the page. Its text reads
// as a statement's only turned round.
bool readsBackwards(std::string_view text) {
  const std::string back(text.rbegin(), text.rend());
  const size_t forwards = statementMarks(text);
  const size_t backwards = statementMarks(back);
  if (backwards >= 3 && backwards > 2 * forwards) return true;
  // An amount below a thousand reads as one either way ("12.50", "05.21"):
  // on a page of many rows the words alone tell, read across the blanks.
  const size_t wordsForwards = statementWords(text);
  const size_t wordsBackwards = statementWords(back);
  return wordsBackwards >= 3 && wordsBackwards > 2 * wordsForwards;
}

}  // namespace

PageTexts pageTextsFrom(const std::vector<std::string>& raw_pages) {
  PageTexts r;
  r.pages.reserve(raw_pages.size());
  for (const std::string& raw : raw_pages) {
    pageText p;
    p.text = normalizePageText(raw);
    p.start = r.text.size();
    r.text += p.text;
    p.end = r.text.size();
    r.text.push_back('\n');
    r.pages.push_back(std::move(p));
  }
  return r;
}

pdfium::Lease takeEngine(const platform::Context& ctx, pdfium::Pool& pool) {
  try {
    return pool.Get(ctx);
  } catch (const platform::Error& e) {
    if (e.Is(pdfium::ErrPoolTimeout)) {
      throw platform::Error(platform::ErrTryLater, kEngineBusyMessage)
          .WithPayload(platform::RetryAfter{kEngineRetrySeconds});
    }
    platform::RethrowWrapped("get pdfium instance");
  } catch (...) {
    platform::RethrowWrapped("get pdfium instance");
  }
}

namespace {
// Characters enough to tell which way a page's text runs: several lines.
constexpr std::size_t kTurnSample = 256;
// Characters enough to tell whether the engine reads a page backwards: its
// head and the table's first rows.
constexpr std::size_t kBackwardsSample = 2048;
}  // namespace

statementPage readStatementPage(pdfium::Page& page) {
  auto chars = page.Chars();
  const std::vector<pdfium::CharInfo> sample(chars.begin(),
                                             chars.begin() + static_cast<std::ptrdiff_t>(std::min(chars.size(), kTurnSample)));
  mendControlCharacters(chars);
  const bool upright = pageTextDirection(sample) == 0;
  if (upright) mendEngineBreaks(chars);
  // The page's first lines tell whether it reads backwards.
  const bool backwards =
      !chars.empty() &&
      readsBackwards(pdfium::Page::TextOf(std::vector<pdfium::CharInfo>(
          chars.begin(), chars.begin() + static_cast<std::ptrdiff_t>(std::min(chars.size(), kBackwardsSample)))));
  if (upright && !backwards) {
    joinWrappedCells(chars);
    markSideColumns(chars);
  }
  statementPage out;
  out.text = pdfium::Page::TextOf(chars);
  // A page whose lines run down it as shown comes from the engine with its
  // lines bottom first: its closing would be read as its opening and its
  // rows backwards. The first characters tell.
  const auto turn = out.text.empty() ? std::nullopt : shownTextTurn(sample, page.Rotation());
  out.turned = turn == 1;
  // Shown upside down with its lines drawn so on the page (a landscape page
  // saved turned round): the engine gives them bottom first, or reads each
  // one backwards. A page whose /Rotate alone turns it over comes top first
  // and reads.
  if ((turn == 2 && pageTextDirection(sample) == 2) || (!out.text.empty() && backwards))
    out.turned = out.upsideDown = true;
  return out;
}

platform::Error turnedPageErr(int index, bool upsideDown) {
  return platform::Error(ErrUnreadableStatement, "page " + std::to_string(index + 1) +
                                                     std::string(upsideDown ? kUpsideDownPageWords : kTurnedPageWords));
}

bool namesTurnedPage(std::string_view message) {
  return message.ends_with(kTurnedPageWords) || message.ends_with(kUpsideDownPageWords);
}

PDFTextPages extractPDFTextPages(const platform::Context& ctx, pdfium::Pool& pool, std::string_view pdf) {
  std::optional<pdfium::Lease> lease(takeEngine(ctx, pool));
  std::vector<std::string> raw_pages;
  {
    // Declared after the lease: the document closes first, then the lease
    // hands the instance back, on every way out.
    std::optional<pdfium::Document> doc;
    try {
      doc.emplace(pdfium::Document::Open(lease->Shared(), pdf));
    } catch (const std::exception& e) {
      const platform::Error cause = platform::Error::FromException(e);
      // The engine opens a file that has only an owner password; one that
      // needs a password to open is refused in words that say so.
      if (cause.Is(pdfium::ErrOpenFailed) && cause.Message() == pdfium::OpenErrorText(4))
        throw platform::Error(ErrUnreadableStatement, std::string(kPasswordProtectedMessage));
      throw platform::Error(ErrUnreadableStatement,
                            std::string(ErrUnreadableStatement.message) + " (open pdf: " + cause.Message() + ")");
    }
    int count = 0;
    try {
      count = doc->PageCount();
    } catch (...) {
      platform::RethrowWrapped("get page count");
    }
    raw_pages.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      ctx.Check();
      bool turned = false, upsideDown = false;
      try {
        pdfium::Page page = doc->LoadPage(i);
        auto read = readStatementPage(page);
        raw_pages.push_back(std::move(read.text));
        turned = read.turned;
        upsideDown = read.upsideDown;
      } catch (...) {
        platform::RethrowWrapped("get page " + std::to_string(i) + " text");
      }
      if (turned) throw turnedPageErr(i, upsideDown);
    }
  }
  PageTexts joined = pageTextsFrom(raw_pages);
  PDFTextPages out;
  out.text = std::move(joined.text);
  out.page_starts.reserve(joined.pages.size());
  for (const pageText& p : joined.pages) {
    out.page_starts.push_back(p.start);
  }
  return out;
}

platform::Error pdfTextErr(const platform::Error& err) {
  if (err.Is(ErrUnreadableStatement)) {
    if (err.Message() == kPasswordProtectedMessage || err.Message() == kNoTextMessage ||
        namesTurnedPage(err.Message()))
      return err;
    return platform::Error(ErrUnreadableStatement);
  }
  if (notTheRequests(err)) return err;
  return platform::Error(ErrInvalidMapping, std::string(ErrInvalidMapping.message) + ": " + err.Message());
}

std::vector<std::string> blankPageNotes(const PDFTextPages& pages) {
  std::vector<std::string> out;
  const std::string_view text = pages.text;
  for (std::size_t i = 0; i < pages.page_starts.size(); ++i) {
    const std::size_t from = std::min(pages.page_starts[i], text.size());
    const std::size_t to = i + 1 < pages.page_starts.size() ? pages.page_starts[i + 1] : text.size();
    if (platform::TrimASCIISpace(text.substr(from, to > from ? to - from : 0)).empty())
      out.push_back("page " + std::to_string(i + 1) + " has no text; it may be a scan");
  }
  if (out.size() == pages.page_starts.size()) out.clear();
  return out;
}

void requireText(const PDFTextPages& pages) {
  if (platform::TrimASCIISpace(pages.text).empty()) {
    throw platform::Error(ErrUnreadableStatement, std::string(kNoTextMessage));
  }
}

}  // namespace zorv::imports
