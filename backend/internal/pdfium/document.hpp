#pragma once
// A small document API over one engine instance: open a PDF from bytes, count
// its pages, and per page read its text, its characters with their boxes, its
// size and boxes, or render it to RGBA. Every engine object (document, page,
// text page, bitmap) is closed on every path: pages and documents by their
// destructors, text pages and bitmaps before the call that made them returns.
//
// The instance must stay with one thread while a document is open; the pool's
// lease gives exactly that.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pdfium/instance.hpp"
#include "internal/platform/core/error.hpp"

namespace zorv::pdfium {

// The engine could not open the bytes; the message is the engine's reason.
inline const platform::ErrorCode ErrOpenFailed{"pdfium could not open the document", "OpenFailed"};
inline const platform::ErrorCode ErrPageFailed{"pdfium could not load the page", "PageFailed"};
inline const platform::ErrorCode ErrTextFailed{"pdfium could not read the page text", "TextFailed"};
inline const platform::ErrorCode ErrRenderFailed{"pdfium could not render the page", "RenderFailed"};
inline const platform::ErrorCode ErrBitmapTooLarge{"rendered page would be too large", "BitmapTooLarge"};
inline const platform::ErrorCode ErrDocumentClosed{"pdf document is closed", "DocumentClosed"};

// A rectangle in page points, y growing upwards.
struct Rect {
  double left = 0;
  double bottom = 0;
  double right = 0;
  double top = 0;
};

// One character of a text page with its box.
struct CharInfo {
  std::uint32_t code = 0;  // the Unicode value the engine reports (0 included)
  std::string text;        // code as UTF-8 (empty for code 0)
  double left = 0;
  double right = 0;
  double top = 0;
  double bottom = 0;
  bool has_box = false;  // false when the engine gave no box
};

// An RGBA image, rows top to bottom, 4 bytes per pixel, no padding.
struct Bitmap {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

struct RenderLimits {
  // Largest bitmap, in pixels (width × height), and per side.
  std::uint64_t max_pixels = 25'000'000;
  int max_side = 10'000;
};

class Document;

class Page {
 public:
  ~Page();
  Page(Page&& other) noexcept;
  Page& operator=(Page&&) = delete;
  Page(const Page&) = delete;

  [[nodiscard]] int Index() const { return index_; }
  double Width();
  double Height();
  // The crop box, when the page has one.
  std::optional<Rect> CropBox();
  // The bounding box of the page's content area, when the engine can tell it.
  std::optional<Rect> BoundingBox();
  bool HasTransparency();
  // How far clockwise a viewer turns the page, in quarter turns (0 to 3).
  int Rotation();

  // The page's characters in engine order as UTF-8; characters of code 0 are
  // left out; the engine's generated line breaks ("\r\n") stay as they are.
  std::string Text();
  // Every character with its box; at most `limit` of them, the first ones.
  std::vector<CharInfo> Chars(std::size_t limit = SIZE_MAX);
  // The text of `chars` (a page's, as Chars gives them, their codes perhaps
  // changed) as Text gives a page's.
  static std::string TextOf(const std::vector<CharInfo>& chars);
  // The whole page at `dpi`: ceil(width × dpi / 72) by ceil(height × dpi / 72)
  // pixels, white first (transparent black when the page has transparency).
  Bitmap Render(double dpi, const RenderLimits& limits = {});

  void Close() noexcept;

 private:
  friend class Document;
  struct Shared;
  Page(std::shared_ptr<Shared> doc, std::uint32_t handle, int index);
  Instance& Engine();
  std::uint32_t Handle();
  // Loads the text page, counts its characters, runs f(text_page, count),
  // closes the text page.
  template <class F>
  void WithTextPage(std::string_view what, F&& f);

  std::shared_ptr<Shared> doc_;
  std::uint32_t handle_ = 0;
  int index_ = 0;
};

class Document {
 public:
  // Copies `bytes` into the engine (the copy lives until Close) and opens it
  // without a password. Throws ErrOpenFailed with the engine's reason, or an
  // engine failure.
  static Document Open(std::shared_ptr<Instance> instance, std::string_view bytes);
  ~Document();
  Document(Document&& other) noexcept;
  Document& operator=(Document&&) = delete;
  Document(const Document&) = delete;

  int PageCount();
  // Throws ErrPageFailed for an index the engine cannot load.
  Page LoadPage(int index);
  // Closes pages still open, then the document, then frees the bytes.
  void Close() noexcept;

 private:
  explicit Document(std::shared_ptr<Page::Shared> shared);
  std::shared_ptr<Page::Shared> shared_;
};

// The engine's reason for an open failure, from its error number.
std::string OpenErrorText(std::uint32_t code);

}  // namespace zorv::pdfium
