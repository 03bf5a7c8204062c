#pragma once
// The printed lines of a statement page rebuilt from its characters and their
// boxes, and the alignment of those lines and their words with the page's
// text, so that a word picked on the page image has its place in the text.

#include <cstdint>
#include <optional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pdfium/document.hpp"
#include "internal/pdfium/pool.hpp"

namespace zorv::imports {

// A statement opened on an instance of the pool, with its page count. The
// document is declared after the lease: it closes first, then the lease hands
// the instance back, on every way out.
struct openedPDF {
  std::optional<pdfium::Lease> lease;
  std::optional<pdfium::Document> doc;
  int pageCount = 0;
};
// An instance of the pool for one request (waiting at most the pool's wait,
// no longer than ctx lasts). An instance that could not be had in time is
// the server's busy answer, platform::ErrTryLater with kEngineBusyMessage
// (503 with Retry-After kEngineRetrySeconds), never the file's fault; other
// failures are wrapped "get pdfium instance".
inline constexpr const char* kEngineBusyMessage = "every PDF reader is busy; try again shortly";
inline constexpr int kEngineRetrySeconds = 5;
pdfium::Lease takeEngine(const platform::Context& ctx, pdfium::Pool& pool);

// Fills `out`; failures are takeEngine's, and the others wrapped "open pdf"
// and "get page count".
void openPDF(openedPDF& out, const platform::Context& ctx, pdfium::Pool& pool, std::string_view pdf);

// One character of a page with its box in page points (y grows upwards).
struct positionedChar {
  std::string text;
  double left = 0;
  double right = 0;
  double top = 0;
  double bottom = 0;
};

// The characters of a page that have a box, in engine order.
std::vector<positionedChar> positionedChars(const std::vector<pdfium::CharInfo>& chars);

// The page's characters grouped into lines, top to bottom, each left to right.
// Blank characters never reach a line. Each character compares itself with
// the lines near it only (a character or line far taller than the page's
// usual one with every line); once the comparisons pass `maxLooks` it stops
// with an error.
std::vector<std::vector<positionedChar>> linesFromChars(
    const std::vector<positionedChar>& chars, uint64_t maxLooks = std::numeric_limits<uint64_t>::max());
// One line's characters split at gaps wider than `factor` times the line's
// median character width; none when no character has a width.
std::vector<std::vector<positionedChar>> splitLineRuns(const std::vector<positionedChar>& chars, double factor);
// The line's cells: runs at twice the median width, each trimmed, empty ones dropped.
std::vector<std::string> splitLineCells(const std::vector<positionedChar>& chars);
// The text without any white space.
std::string normalizeLineKey(std::string_view text);

// The rectangle of a page the viewer shows, in page points.
struct pageBox {
  double left = 0;
  double bottom = 0;
  double right = 0;
  double top = 0;
  [[nodiscard]] double width() const { return right - left; }
  [[nodiscard]] double height() const { return top - bottom; }
};

// A word on the page: its box from the page box's top-left corner, and where
// it stands in the text (-1 and -1 when it is not placed).
struct PDFPageWord {
  std::string text;
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
  int64_t textStart = -1;
  int64_t textEnd = -1;
};

struct PDFPageLine {
  std::string text;
  int64_t textStart = -1;
  int64_t textEnd = -1;
  std::vector<PDFPageWord> words;
};

// A line of the page text, keyed without white space and commas.
struct keyToken {
  size_t start = 0;  // range of key bytes
  size_t end = 0;
  bool used = false;
};
struct keyedLine {
  std::string key;
  std::vector<size_t> byteAt;  // per key byte its offset in the line, then the line's length
  std::vector<size_t> endAt;   // 0, then per key byte the offset just past its character
  std::vector<keyToken> tokens;
};
struct linePiece {
  size_t line = 0;
  size_t start = 0;  // range of the line's key bytes
  size_t end = 0;
  bool operator==(const linePiece&) const = default;
};

keyedLine keyLine(std::string_view text);
std::string matchKey(std::string_view text);
// The pieces of text lines, from `startLine` on, that spell the whole key;
// none when they cannot. The lines' marks are as before on return.
std::vector<linePiece> matchPieces(std::string_view key, std::vector<keyedLine>& lines, size_t startLine, int maxSkip,
                                   bool partial);
std::vector<std::vector<PDFPageWord>> splitWordsByKeyLens(const std::vector<PDFPageWord>& words,
                                                          const std::vector<size_t>& keyLens);
struct wordSpan {
  int64_t start = -1;
  int64_t end = -1;
  bool operator==(const wordSpan&) const = default;
};
std::vector<wordSpan> wordOffsets(const std::vector<std::string>& words, std::string_view lineText, int64_t lineOffset);

// The viewer's lines of one page, with offsets in bytes relative to
// `partStart` in the statement text. `pageTextValue` is the page's text and
// `pageStart` where it begins in the statement text.
std::vector<PDFPageLine> pageLines(const std::vector<std::vector<positionedChar>>& visualLines, const pageBox& box,
                                   std::string_view pageTextValue, size_t pageStart, size_t partStart);

// A value times 100, rounded half away from zero, divided by 100.
double round2(double v);

// UTF-8 helpers shared by the page code: the code point at `i` and its length
// in bytes; a byte that starts no valid character counts as one character.
struct utf8Char {
  char32_t cp = 0;
  size_t len = 1;
};
utf8Char decodeUTF8At(std::string_view s, size_t i);
bool isUnicodeSpace(char32_t cp);

}  // namespace zorv::imports
