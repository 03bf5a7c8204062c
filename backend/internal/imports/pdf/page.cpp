/*
 * Builds the viewer's answer for one page of a statement PDF. pdfPage reads the text of each page,
 * joins it, finds the account's part and picks a page in it, then opens that page again for its
 * box, its characters and its image. Positions are worked out as byte offsets from the start of
 * the part, and textUnits turns them into UTF-16 units just before the answer is filled. That
 * order matters: choosing the page and dropping lines outside the part compare bytes, so both come
 * before the conversion.
 */
#include "internal/imports/pdf/page.hpp"

#include <algorithm>
#include <cmath>

#include "internal/imports/imports.hpp"
#include "internal/imports/pdf/sections.hpp"
#include "internal/platform/image/image.hpp"
#include "internal/platform/values/encoding.hpp"

namespace zorv::imports {

textUnits newTextUnits(std::string_view text) {
  textUnits u;
  u.unitAt.resize(text.size() + 1);
  int32_t units = 0;
  for (size_t i = 0; i < text.size();) {
    const auto c = decodeUTF8At(text, i);
    // Each byte of a character gets the count before that character, so an offset inside it maps
    // back to its start.
    for (size_t b = 0; b < c.len; ++b) u.unitAt[i + b] = units;
    units += c.cp > 0xFFFF ? 2 : 1;
    i += c.len;
  }
  u.unitAt[text.size()] = units;
  return u;
}

size_t textUnits::toBytes(int64_t units) const {
  if (units <= 0) return 0;
  // unitAt never falls, so it can be searched in halves. An offset between the two halves of a
  // surrogate pair has no entry of its own and lands on the next character.
  const auto it =
      std::lower_bound(unitAt.begin(), unitAt.end(), units, [](int32_t have, int64_t want) { return have < want; });
  if (it == unitAt.end()) return unitAt.size() - 1;
  return static_cast<size_t>(it - unitAt.begin());
}

int64_t textUnits::fromBytes(int64_t bytes) const {
  // A negative offset marks a line or word with no place in the text; it must not turn into offset
  // 0.
  if (bytes < 0) return -1;
  if (static_cast<uint64_t>(bytes) >= unitAt.size()) return unitAt.back();
  return unitAt[static_cast<size_t>(bytes)];
}

std::vector<PDFPageSpan> scopePages(const std::vector<pageText>& pages, size_t partStart, size_t partEnd) {
  std::vector<PDFPageSpan> spans;
  for (size_t i = 0; i < pages.size(); ++i) {
    const auto& p = pages[i];
    // Both ranges are half-open, so a page that only touches the part is left out.
    if (p.end > partStart && p.start < partEnd) {
      spans.push_back({static_cast<int64_t>(i + 1), static_cast<int64_t>(std::max(p.start, partStart) - partStart),
                       static_cast<int64_t>(std::min(p.end, partEnd) - partStart)});
    }
  }
  return spans;
}

int64_t choosePage(const std::vector<PDFPageSpan>& spans, const PageRequest& req, const textUnits& units) {
  if (spans.empty()) throw platform::Error(ErrPageNotFound);
  // An offset wins over req.Page. It is turned into bytes to match the spans, which must still be
  // in bytes here.
  if (req.TextOffset) {
    const auto at = static_cast<int64_t>(units.toBytes(*req.TextOffset));
    for (const auto& s : spans) {
      if (s.textStart <= at && s.textEnd > at) return s.page;
    }
    // An offset in the gap between two pages, or past the last one, shows the part's first page.
    return spans.front().page;
  }
  for (const auto& s : spans) {
    if (s.page == req.Page) return s.page;
  }
  throw platform::Error(ErrPageNotFound);
}

double renderDPI(double longer) {
  if (longer <= 0) return 110;
  // 115200 is 1600 pixels times 72 points an inch: 2000 points give 57.6, cut to 57.
  return std::min(110.0, std::trunc(115200 / longer));
}

renderedPage renderPDFPage(pdfium::Page& page, double boxWidth, double boxHeight) {
  const double dpi = renderDPI(std::max(boxWidth, boxHeight));
  pdfium::Bitmap bitmap;
  try {
    // The bitmap covers the whole page at the box's DPI, so a small box on a
    // huge page can ask for more than the engine's cap allows: that page is
    // refused, not drawn.
    bitmap = page.Render(dpi);
  } catch (const std::exception& e) {
    throw wrapWith(ErrPageUnrenderable, platform::Error::FromException(e).Message());
  }
  if (bitmap.width <= 0 || bitmap.height <= 0 || bitmap.rgba.empty()) throw platform::Error(ErrPageUnrenderable);
  std::optional<std::string> png;
  try {
    // Only the pixels are moved out; bitmap.width is read again below.
    png = platform::image::encodePNG(platform::image::Image{bitmap.width, bitmap.height, std::move(bitmap.rgba)});
  } catch (const std::exception& e) {
    throw wrapWith(ErrPageUnrenderable, std::string("encode: ") + e.what());
  }
  if (!png) throw wrapWith(ErrPageUnrenderable, "encode: the encoder failed");
  renderedPage out;
  out.png = std::move(*png);
  out.pixelsPerPoint = boxWidth > 0 ? bitmap.width / boxWidth : dpi / 72;
  return out;
}

namespace {

bool usable(const std::optional<pdfium::Rect>& r) { return r && r->right > r->left && r->top > r->bottom; }

}  // namespace

PDFPage pdfPage(const platform::Context& ctx, pdfium::Pool& pool, std::string_view pdf, const PageRequest& req) {
  openedPDF opened;
  openPDF(opened, ctx, pool, pdf);
  pdfium::Document* doc = &*opened.doc;
  const int count = opened.pageCount;
  std::vector<std::string> raw;
  // A negative count cast to size_t would ask for a huge reservation.
  raw.reserve(static_cast<size_t>(std::max(count, 0)));
  for (int i = 0; i < count; ++i) {
    ctx.Check();
    // Set inside the try but acted on after it, so the refusal is not wrapped as a failure to read
    // the text.
    bool turned = false, upsideDown = false;
    try {
      pdfium::Page page = doc->LoadPage(i);
      auto read = readStatementPage(page);
      raw.push_back(std::move(read.text));
      turned = read.turned;
      upsideDown = read.upsideDown;
    } catch (...) {
      platform::RethrowWrapped("get page " + std::to_string(i) + " text");
    }
    // Its lines would come bottom first, the closing before the opening: the
    // set-up offers nothing of a statement the upload refuses.
    if (turned) throw turnedPageErr(i, upsideDown);
  }
  const PageTexts joined = pageTextsFrom(raw);
  std::vector<size_t> starts;
  starts.reserve(joined.pages.size());
  for (const auto& p : joined.pages) starts.push_back(p.start);

  readWork work(ctx);
  const auto [partStart, partEnd] = sectionSpanOf(work, joined.text, starts, req.SectionReference);
  const std::string_view part = std::string_view(joined.text).substr(partStart, partEnd - partStart);
  auto spans = scopePages(joined.pages, partStart, partEnd);
  const textUnits units = newTextUnits(part);
  const int64_t chosen = choosePage(spans, req, units);
  const int index = static_cast<int>(chosen - 1);

  std::optional<pdfium::Page> page;
  pageBox box;
  try {
    page.emplace(doc->LoadPage(index));
    const double width = page->Width();
    const double height = page->Height();
    // The crop box comes first, then the bounding box; where neither has a positive width and
    // height, the page's size from the origin stands in.
    auto r = page->CropBox();
    if (!usable(r)) r = page->BoundingBox();
    if (usable(r)) {
      box = {r->left, r->bottom, r->right, r->top};
    } else {
      box = {0, 0, width, height};
    }
  } catch (const std::exception& e) {
    throw wrapWith(ErrPageUnrenderable, "size: " + platform::Error::FromException(e).Message());
  }

  std::vector<positionedChar> chars;
  try {
    chars = positionedChars(page->Chars());
  } catch (...) {
    platform::RethrowWrapped("get page " + std::to_string(index) + " text positions");
  }
  const auto& shown = joined.pages[static_cast<size_t>(index)];
  auto lines = pageLines(linesFromChars(chars), box, shown.text, shown.start, partStart);

  const auto partLength = static_cast<int64_t>(part.size());
  for (auto& l : lines) {
    // A line that starts at or past the part's end keeps its box and words but loses its offsets.
    // Checked in bytes, since fromBytes would turn a start past the end into the total, which
    // looks like a real position.
    if (l.textStart >= 0 && (l.textEnd <= 0 || l.textStart >= partLength)) {
      l.textStart = l.textEnd = -1;
      for (auto& w : l.words) w.textStart = w.textEnd = -1;
    }
  }
  for (auto& s : spans) {
    s.textStart = units.fromBytes(s.textStart);
    s.textEnd = units.fromBytes(s.textEnd);
  }
  for (auto& l : lines) {
    l.textStart = units.fromBytes(l.textStart);
    l.textEnd = units.fromBytes(l.textEnd);
    for (auto& w : l.words) {
      w.textStart = units.fromBytes(w.textStart);
      w.textEnd = units.fromBytes(w.textEnd);
    }
  }

  const renderedPage rendered = renderPDFPage(*page, box.width(), box.height());
  PDFPage out;
  out.Page = chosen;
  out.PageCount = count;
  out.Pages = std::move(spans);
  out.Width = round2(box.width());
  out.Height = round2(box.height());
  out.PixelsPerPoint = rendered.pixelsPerPoint;
  out.ImagePNGBase64 = platform::Base64StdEncode(rendered.png);
  out.Lines = std::move(lines);
  return out;
}

}  // namespace zorv::imports
