#pragma once
// One page of a statement PDF for the viewer: the page as a PNG, its lines
// and words with their boxes, and where each stands in the account's text.
// Offsets in the answer count UTF-16 code units of that text, as the text
// route returns it.

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/imports/pdf/lines.hpp"
#include "internal/imports/pdf/text.hpp"
#include "internal/pdfium/document.hpp"
#include "internal/pdfium/pool.hpp"
#include "internal/platform/values/json_rules.hpp"

namespace zorv::imports {

struct PageRequest {
  int64_t Page = 0;  // 0 when a text offset was given
  std::optional<int64_t> TextOffset;
  std::string SectionReference;
};

struct PDFPageSpan {
  int64_t page = 0;
  int64_t textStart = 0;
  int64_t textEnd = 0;
  bool operator==(const PDFPageSpan&) const = default;
};
BOOST_DESCRIBE_STRUCT(PDFPageSpan, (), (page, textStart, textEnd))

BOOST_DESCRIBE_STRUCT(PDFPageWord, (), (text, x, y, w, h, textStart, textEnd))
BOOST_DESCRIBE_STRUCT(PDFPageLine, (), (text, textStart, textEnd, words))

struct PDFPage {
  int64_t Page = 0;
  int64_t PageCount = 0;
  std::vector<PDFPageSpan> Pages;
  double Width = 0;
  double Height = 0;
  double PixelsPerPoint = 0;
  std::string ImagePNGBase64;
  std::vector<PDFPageLine> Lines;
};
BOOST_DESCRIBE_STRUCT(PDFPage, (), (Page, PageCount, Pages, Width, Height, PixelsPerPoint, ImagePNGBase64, Lines))
ZORV_JSON_RULES(PDFPage, platform::json::Rename("Page", "page"), platform::json::Rename("PageCount", "pageCount"),
                platform::json::Rename("Pages", "pages"), platform::json::Rename("Width", "width"),
                platform::json::Rename("Height", "height"), platform::json::Rename("PixelsPerPoint", "pixelsPerPoint"),
                platform::json::Rename("ImagePNGBase64", "imagePngBase64"), platform::json::Rename("Lines", "lines"))

// Per byte of a text the UTF-16 units before its character, then the total.
struct textUnits {
  std::vector<int32_t> unitAt;
  // A UTF-16 offset to the first byte offset that reaches it (0 for 0 or less,
  // the text's length past the end).
  [[nodiscard]] size_t toBytes(int64_t units) const;
  // A byte offset to UTF-16 units: -1 for a negative one, the total past the end.
  [[nodiscard]] int64_t fromBytes(int64_t bytes) const;
};
textUnits newTextUnits(std::string_view text);

// The pages holding part of [partStart, partEnd), offsets in bytes from partStart.
std::vector<PDFPageSpan> scopePages(const std::vector<pageText>& pages, size_t partStart, size_t partEnd);
// The page number to show; ErrPageNotFound when there is none.
int64_t choosePage(const std::vector<PDFPageSpan>& spans, const PageRequest& req, const textUnits& units);

struct renderedPage {
  std::string png;
  double pixelsPerPoint = 0;
};
// The DPI for a box whose longer side is `longer` points: at most 110 and
// about 1600 pixels on the longer side.
double renderDPI(double longer);
renderedPage renderPDFPage(pdfium::Page& page, double boxWidth, double boxHeight);

// Errors: "get pdfium instance: ...", "open pdf: ...", "get page count: ...",
// "get page %d text: ...", ErrPageNotFound, "get page %d text positions: ...",
// and ErrPageUnrenderable (also when the bitmap would pass the engine's cap).
// Waits for an instance no longer than ctx lasts.
PDFPage pdfPage(const platform::Context& ctx, pdfium::Pool& pool, std::string_view pdf, const PageRequest& req);

}  // namespace zorv::imports
