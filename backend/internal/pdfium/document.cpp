/*
 * Opens PDF files in a pdfium engine instance and reads page sizes, boxes, text and rendered
 * images from them. Engine calls run through Instance::Run, and their results come back as
 * numbers, handles or bytes in the engine's own memory, which are copied out before that memory is
 * reused or freed. A document and its pages share one state object with the instance, the document
 * handle and the set of open page handles. Closing the document closes its open pages first; a
 * page object that is still around afterwards throws ErrDocumentClosed when used.
 */
#include "internal/pdfium/document.hpp"

#include <cmath>
#include <cstring>
#include <set>
#include <utility>

#include "internal/pdfium/host.hpp"

namespace zorv::pdfium {
namespace {

constexpr std::uint32_t kReverseByteOrder = 0x10;  // render as RGBA instead of BGRA
constexpr std::uint32_t kWhite = 0xFFFFFFFF;
constexpr std::uint32_t kTransparentBlack = 0x00000000;

void AppendUtf8(std::string& out, std::uint32_t cp) {
  // Surrogate halves and values past U+10FFFF have no valid UTF-8 form, so they become U+FFFD, the
  // replacement character.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    cp = 0xFFFD;
  }
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // For example U+20AC gives the three bytes E2 82 AC: the top 4 bits, then two groups of 6.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool IsHighSurrogate(std::uint32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(std::uint32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Code points of a run of engine character codes: surrogate pairs (should the
// engine split a character) are joined; code 0 is kept for the caller to judge.
std::vector<std::uint32_t> JoinSurrogates(const std::vector<std::uint32_t>& codes) {
  std::vector<std::uint32_t> out;
  out.reserve(codes.size());
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const std::uint32_t c = codes[i];
    // A half without its partner is passed on as it is, and AppendUtf8 later turns it into U+FFFD.
    if (IsHighSurrogate(c) && i + 1 < codes.size() && IsLowSurrogate(codes[i + 1])) {
      // Each half carries 10 bits above the base 0x10000. D83D DE00 gives 0x10000 + 0xF400 + 0x200
      // = 0x1F600.
      out.push_back(0x10000 + ((c - 0xD800) << 10) + (codes[i + 1] - 0xDC00));
      ++i;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// UTF-8 of engine character codes, code 0 left out.
std::string CodesText(const std::vector<std::uint32_t>& codes) {
  std::string text;
  text.reserve(codes.size());
  for (const std::uint32_t cp : JoinSurrogates(codes)) {
    if (cp != 0) {
      AppendUtf8(text, cp);
    }
  }
  return text;
}

}  // namespace

// The codes are those of pdfium's FPDF_GetLastError. Its code 1, an unknown error, takes the
// default along with any code not listed.
std::string OpenErrorText(std::uint32_t code) {
  switch (code) {
    case 0:
      return "no error reported";
    case 2:
      return "file not found or could not be opened";
    case 3:
      return "file not in PDF format or corrupted";
    case 4:
      return "password required or incorrect password";
    case 5:
      return "unsupported security scheme";
    case 6:
      return "page not found or content error";
    default:
      return "unknown error";
  }
}

// Held by the document and by each of its pages. A page keeps this object and the instance alive,
// but it does not keep the document open: that ends with the Document.
struct Page::Shared {
  std::shared_ptr<Instance> instance;
  std::uint32_t doc = 0;
  // Engine address of the copied file. Pdfium reads from this buffer for as long as the document
  // is open, so it is freed after the document is closed.
  std::uint32_t bytes = 0;
  std::set<std::uint32_t> pages;  // open page handles
  bool open = false;

  // Engine calls made while closing: they never throw; a failure leaves the
  // instance broken, and the pool discards it.
  template <class F>
  void Quietly(std::string_view what, F&& f) noexcept {
    if (instance->Broken()) {
      return;
    }
    try {
      // Only platform::Error is swallowed. Any other exception would try to leave a noexcept
      // function and end the process.
      instance->Run(what, std::forward<F>(f));
    } catch (const platform::Error&) {
    }
  }

  void ClosePage(std::uint32_t page) noexcept {
    // The set decides whether a handle still needs closing. After the document has closed its
    // pages the set is empty, so a page destroyed later makes no engine call.
    if (pages.erase(page) == 0) {
      return;
    }
    Z_pdfium_instance_t* m = instance->Module();
    Quietly("close page", [m, page] { Z_pdfiumZ_FPDF_ClosePage(m, page); });
  }

  void Close() noexcept {
    // Makes a second call harmless, such as the destructor after an explicit Close.
    if (!open) {
      return;
    }
    open = false;
    Z_pdfium_instance_t* m = instance->Module();
    for (const std::uint32_t page : pages) {
      // Calls the engine directly and not through ClosePage, which would erase from the set while
      // this loop walks over it.
      Quietly("close page", [m, page] { Z_pdfiumZ_FPDF_ClosePage(m, page); });
    }
    pages.clear();
    const std::uint32_t d = doc;
    Quietly("close document", [m, d] { Z_pdfiumZ_FPDF_CloseDocument(m, d); });
    instance->Free(bytes);
    instance->DocumentClosed();
  }
};

// --- Document ---

Document::Document(std::shared_ptr<Page::Shared> shared) : shared_(std::move(shared)) {}

// The source is left without shared state: its destructor does nothing, and its PageCount and
// LoadPage throw ErrDocumentClosed.
Document::Document(Document&& other) noexcept : shared_(std::move(other.shared_)) {}

Document::~Document() { Close(); }

Document Document::Open(std::shared_ptr<Instance> instance, std::string_view bytes) {
  auto shared = std::make_shared<Page::Shared>();
  shared->instance = std::move(instance);
  Instance& inst = *shared->instance;
  // The engine takes the size as a signed 32-bit number, so this is the largest it can be told.
  if (bytes.size() > 0x7FFFFFFF) {
    throw platform::Error(ErrOpenFailed, "file too large");
  }
  // Empty input still gets a one-byte buffer, while the size passed below stays 0; whether it
  // opens is left to the engine.
  const std::uint32_t buf = inst.Alloc(bytes.empty() ? 1 : bytes.size());
  std::uint32_t doc = 0;
  std::uint32_t error = 0;
  try {
    inst.Write(buf, std::as_bytes(std::span<const char>(bytes.data(), bytes.size())));
    Z_pdfium_instance_t* m = inst.Module();
    const auto size = static_cast<std::uint32_t>(bytes.size());
    inst.Run("open document", [&] {
      // The last argument is a null password, so a file that needs one fails to open and is
      // reported with code 4.
      doc = Z_pdfiumZ_FPDF_LoadMemDocument(m, buf, size, 0);
      if (doc == 0) {
        // Asked within the same run, before another engine call can replace the error.
        error = Z_pdfiumZ_FPDF_GetLastError(m);
      }
    });
  } catch (...) {
    // The shared state does not own the buffer yet and its Close does nothing while open is false,
    // so each failure here has to free it.
    inst.Free(buf);
    throw;
  }
  if (doc == 0) {
    inst.Free(buf);
    throw platform::Error(ErrOpenFailed, OpenErrorText(error));
  }
  shared->doc = doc;
  shared->bytes = buf;
  // From here on Shared::Close releases the document and the buffer, and balances the
  // DocumentOpened below with DocumentClosed.
  shared->open = true;
  inst.DocumentOpened();
  return Document(std::move(shared));
}

void Document::Close() noexcept {
  if (shared_) {
    shared_->Close();
  }
}

int Document::PageCount() {
  if (!shared_ || !shared_->open) {
    throw platform::Error(ErrDocumentClosed);
  }
  Z_pdfium_instance_t* m = shared_->instance->Module();
  const std::uint32_t d = shared_->doc;
  std::uint32_t n = 0;
  shared_->instance->Run("get page count", [&] { n = Z_pdfiumZ_FPDF_GetPageCount(m, d); });
  // The engine's int arrives as an unsigned value, so its -1 is 0xFFFFFFFF and becomes negative
  // again only through this cast.
  const auto count = static_cast<std::int32_t>(n);
  if (count < 0) {
    throw platform::Error(ErrOpenFailed, "page count unavailable");
  }
  return count;
}

Page Document::LoadPage(int index) {
  if (!shared_ || !shared_->open) {
    throw platform::Error(ErrDocumentClosed);
  }
  Z_pdfium_instance_t* m = shared_->instance->Module();
  const std::uint32_t d = shared_->doc;
  std::uint32_t page = 0;
  // A negative index is not sent to the engine. The handle stays 0 and the caller gets the same
  // ErrPageFailed as for a page the engine cannot load.
  if (index >= 0) {
    shared_->instance->Run("load page",
                           [&] { page = Z_pdfiumZ_FPDF_LoadPage(m, d, static_cast<std::uint32_t>(index)); });
  }
  if (page == 0) {
    throw platform::Error(ErrPageFailed);
  }
  // Registered so that closing the document also closes this page; Handle refuses a page that is
  // not in the set.
  shared_->pages.insert(page);
  return Page(shared_, page, index);
}

// --- Page ---

Page::Page(std::shared_ptr<Shared> doc, std::uint32_t handle, int index)
    : doc_(std::move(doc)), handle_(handle), index_(index) {}

// The source's handle becomes 0, so just one of the two objects closes the page.
Page::Page(Page&& other) noexcept
    : doc_(std::move(other.doc_)), handle_(std::exchange(other.handle_, 0)), index_(other.index_) {}

Page::~Page() { Close(); }

void Page::Close() noexcept {
  if (doc_ && handle_ != 0) {
    doc_->ClosePage(handle_);
  }
  handle_ = 0;
}

// Dereferences doc_ unchecked, so callers go through Handle first, which throws for a moved-from
// or closed page.
Instance& Page::Engine() { return *doc_->instance; }

// Checks on each use that the page was not moved from or closed and that its document is still
// open. The engine must not be given a handle it has already released.
std::uint32_t Page::Handle() {
  if (!doc_ || handle_ == 0 || !doc_->open || doc_->pages.count(handle_) == 0) {
    throw platform::Error(ErrDocumentClosed);
  }
  return handle_;
}

// In points, 72 to the inch, as Render relies on.
double Page::Width() {
  const std::uint32_t p = Handle();
  Z_pdfium_instance_t* m = Engine().Module();
  double w = 0;
  Engine().Run("get page width", [&] { w = Z_pdfiumZ_FPDF_GetPageWidth(m, p); });
  return w;
}

double Page::Height() {
  const std::uint32_t p = Handle();
  Z_pdfium_instance_t* m = Engine().Module();
  double h = 0;
  Engine().Run("get page height", [&] { h = Z_pdfiumZ_FPDF_GetPageHeight(m, p); });
  return h;
}

std::optional<Rect> Page::CropBox() {
  const std::uint32_t p = Handle();
  Instance& e = Engine();
  Z_pdfium_instance_t* m = e.Module();
  const std::uint32_t s = e.Scratch();
  std::uint32_t ok = 0;
  // The engine writes four floats, left, bottom, right and top, 4 bytes apart into the scratch
  // area. They are read back before anything else can use that area.
  e.Run("get crop box", [&] { ok = Z_pdfiumZ_FPDFPage_GetCropBox(m, p, s, s + 4, s + 8, s + 12); });
  // The engine reports failure when the page sets no crop box, so the caller gets no value rather
  // than leftover scratch bytes.
  if (ok == 0) {
    return std::nullopt;
  }
  return Rect{e.Load<float>(s), e.Load<float>(s + 4), e.Load<float>(s + 8), e.Load<float>(s + 12)};
}

std::optional<Rect> Page::BoundingBox() {
  const std::uint32_t p = Handle();
  Instance& e = Engine();
  Z_pdfium_instance_t* m = e.Module();
  const std::uint32_t s = e.Scratch();
  std::uint32_t ok = 0;
  e.Run("get bounding box", [&] { ok = Z_pdfiumZ_FPDF_GetPageBoundingBox(m, p, s); });
  if (ok == 0) {
    return std::nullopt;
  }
  // The engine's rectangle is left, top, right, bottom.
  return Rect{e.Load<float>(s), e.Load<float>(s + 12), e.Load<float>(s + 8), e.Load<float>(s + 4)};
}

bool Page::HasTransparency() {
  const std::uint32_t p = Handle();
  Z_pdfium_instance_t* m = Engine().Module();
  std::uint32_t t = 0;
  Engine().Run("check transparency", [&] { t = Z_pdfiumZ_FPDFPage_HasTransparency(m, p); });
  return t != 0;
}

// Quarter turns clockwise, 0 to 3.
int Page::Rotation() {
  const std::uint32_t p = Handle();
  Z_pdfium_instance_t* m = Engine().Module();
  std::uint32_t r = 0;
  Engine().Run("get page rotation", [&] { r = Z_pdfiumZ_FPDFPage_GetRotation(m, p); });
  return r <= 3 ? static_cast<int>(r) : 0;  // the engine's -1 for a page it cannot tell
}

// Opens the engine's text page, hands its handle and character count to f, and closes it whether f
// returns or throws. The handle is valid only inside f, so f has to copy out what it needs.
template <class F>
void Page::WithTextPage(std::string_view what, F&& f) {
  const std::uint32_t p = Handle();
  Instance& e = Engine();
  Z_pdfium_instance_t* m = e.Module();
  std::uint32_t tp = 0;
  e.Run(what, [&] { tp = Z_pdfiumZ_FPDFText_LoadPage(m, p); });
  if (tp == 0) {
    throw platform::Error(ErrTextFailed);
  }
  try {
    std::uint32_t n = 0;
    e.Run("count characters", [&] { n = Z_pdfiumZ_FPDFText_CountChars(m, tp); });
    // The engine reports a failed count as -1.
    if (static_cast<std::int32_t>(n) < 0) {
      throw platform::Error(ErrTextFailed);
    }
    f(tp, n);
  } catch (...) {
    // Closed quietly so that the error being passed on is the first one and not a failure to
    // close.
    doc_->Quietly("close text page", [m, tp] { Z_pdfiumZ_FPDFText_ClosePage(m, tp); });
    throw;
  }
  // Here no other error is under way, so a failed close is thrown to the caller.
  e.Run("close text page", [m, tp] { Z_pdfiumZ_FPDFText_ClosePage(m, tp); });
}

std::string Page::Text() {
  std::vector<std::uint32_t> codes;
  WithTextPage("read page text", [&](std::uint32_t tp, std::uint32_t n) {
    Instance& e = Engine();
    Z_pdfium_instance_t* m = e.Module();
    codes.resize(n);
    std::uint32_t* out = codes.data();
    // The whole loop is one run, so the instance is entered once per page and not once per
    // character.
    e.Run("read characters", [m, tp, n, out] {
      for (std::uint32_t i = 0; i < n; ++i) {
        out[i] = Z_pdfiumZ_FPDFText_GetUnicode(m, tp, i);
      }
    });
  });
  return CodesText(codes);
}

// Works from the codes and not from each entry's text: a character split into two surrogates has
// U+FFFD as the text of each half, and only the codes can still be joined.
std::string Page::TextOf(const std::vector<CharInfo>& chars) {
  std::vector<std::uint32_t> codes;
  codes.reserve(chars.size());
  for (const CharInfo& c : chars) {
    codes.push_back(c.code);
  }
  return CodesText(codes);
}

std::vector<CharInfo> Page::Chars(std::size_t limit) {
  std::vector<std::uint32_t> codes;
  std::vector<double> boxes;  // left, right, bottom, top per character
  std::vector<std::uint8_t> has_box;
  WithTextPage("read page characters", [&](std::uint32_t tp, std::uint32_t n) {
    // Keeps the first characters up to the limit; the arrays below are sized by the reduced count.
    if (limit < n) n = static_cast<std::uint32_t>(limit);
    Instance& e = Engine();
    Z_pdfium_instance_t* m = e.Module();
    codes.resize(n);
    // Widened before multiplying, so four values per character cannot overflow 32 bits.
    boxes.resize(std::size_t{n} * 4);
    has_box.resize(n);
    const std::uint32_t s = e.Scratch();
    std::uint32_t* code_out = codes.data();
    double* box_out = boxes.data();
    std::uint8_t* has_out = has_box.data();
    // The scratch area lies inside the memory (it was allocated there) and the
    // memory never moves, so its host address stays valid during the loop.
    const std::uint8_t* scratch = m->w2c_memory.data + s;
    e.Run("read characters", [=] {
      for (std::uint32_t i = 0; i < n; ++i) {
        code_out[i] = Z_pdfiumZ_FPDFText_GetUnicode(m, tp, i);
        // The engine writes left, right, bottom and top as doubles, 8 bytes apart, which makes the
        // 32 bytes copied next.
        has_out[i] = Z_pdfiumZ_FPDFText_GetCharBox(m, tp, i, s, s + 8, s + 16, s + 24) != 0;
        // Copied even when the engine gave no box. The bytes are then leftovers, and has_box keeps
        // them out of the result.
        std::memcpy(box_out + std::size_t{i} * 4, scratch, 32);
      }
    });
  });
  std::vector<CharInfo> chars(codes.size());
  for (std::size_t i = 0; i < codes.size(); ++i) {
    CharInfo& c = chars[i];
    c.code = codes[i];
    // A character with code 0 gets empty text but keeps its entry, so positions in the result
    // match the engine's character indexes.
    if (c.code != 0) {
      AppendUtf8(c.text, c.code);
    }
    c.has_box = has_box[i] != 0;
    if (c.has_box) {
      c.left = boxes[i * 4];
      c.right = boxes[i * 4 + 1];
      c.bottom = boxes[i * 4 + 2];
      c.top = boxes[i * 4 + 3];
    }
  }
  return chars;
}

Bitmap Page::Render(double dpi, const RenderLimits& limits) {
  const std::uint32_t p = Handle();
  // Written as a negation so that NaN is refused too; the second test catches infinity.
  if (!(dpi > 0) || !std::isfinite(dpi)) {
    throw platform::Error(ErrRenderFailed, "invalid resolution");
  }
  // Points to pixels, rounded up so that a partial pixel at the edge is kept. A page of 612 x 792
  // points at 150 dpi gives 1275 x 1650.
  const double wf = std::ceil(Width() * dpi / 72.0);
  const double hf = std::ceil(Height() * dpi / 72.0);
  if (!(wf >= 1) || !(hf >= 1)) {
    throw platform::Error(ErrRenderFailed, "page has no area");
  }
  // Compared as doubles, before the casts below, since converting a value too large for 32 bits is
  // undefined, and before the engine allocates anything.
  if (wf > limits.max_side || hf > limits.max_side || wf * hf > static_cast<double>(limits.max_pixels)) {
    throw platform::Error(ErrBitmapTooLarge, std::string(ErrBitmapTooLarge.message) + " (" +
                                                 std::to_string(static_cast<long long>(wf)) + "x" +
                                                 std::to_string(static_cast<long long>(hf)) + " pixels)");
  }
  const auto w = static_cast<std::uint32_t>(wf);
  const auto h = static_cast<std::uint32_t>(hf);
  const bool transparent = HasTransparency();
  Instance& e = Engine();
  Z_pdfium_instance_t* m = e.Module();
  std::uint32_t bitmap = 0;
  // The last argument asks for an alpha channel, giving 4 bytes per pixel.
  e.Run("create bitmap", [&] { bitmap = Z_pdfiumZ_FPDFBitmap_Create(m, w, h, 1); });
  if (bitmap == 0) {
    throw platform::Error(ErrRenderFailed, "cannot create a bitmap");
  }
  Bitmap out;
  try {
    std::uint32_t buffer = 0;
    std::uint32_t stride = 0;
    e.Run("render page", [&] {
      // The page is drawn over this fill: a page with transparency keeps a clear background, any
      // other gets opaque white.
      Z_pdfiumZ_FPDFBitmap_FillRect(m, bitmap, 0, 0, w, h, transparent ? kTransparentBlack : kWhite);
      Z_pdfiumZ_FPDF_RenderPageBitmap(m, bitmap, p, 0, 0, w, h, 0, kReverseByteOrder);
      buffer = Z_pdfiumZ_FPDFBitmap_GetBuffer(m, bitmap);
      stride = Z_pdfiumZ_FPDFBitmap_GetStride(m, bitmap);
    });
    // Rows may be padded, so a stride above w * 4 is fine; a smaller one could not hold a full
    // row.
    if (buffer == 0 || stride < w * 4) {
      throw platform::Error(ErrRenderFailed, "no image");
    }
    out.width = static_cast<int>(w);
    out.height = static_cast<int>(h);
    out.rgba.resize(std::size_t{w} * h * 4);
    const std::size_t row = std::size_t{w} * 4;
    for (std::uint32_t y = 0; y < h; ++y) {
      // Steps by the stride but copies only w * 4 bytes, which drops the padding. The sum is 64
      // bits wide, so an address past the engine's 32-bit memory is noticed and does not wrap
      // around.
      const std::uint64_t at = buffer + std::uint64_t{y} * stride;
      if (at > UINT32_MAX) {
        throw platform::Error(ErrRenderFailed, "bitmap outside the engine's memory");
      }
      e.Read(static_cast<std::uint32_t>(at),
             std::as_writable_bytes(std::span<std::uint8_t>(out.rgba.data() + y * row, row)));
    }
  } catch (...) {
    doc_->Quietly("destroy bitmap", [m, bitmap] { Z_pdfiumZ_FPDFBitmap_Destroy(m, bitmap); });
    throw;
  }
  // The pixel buffer belongs to the bitmap, so this comes after the last row is copied. As with
  // text pages, a failure here is thrown, while the error path above hides it.
  e.Run("destroy bitmap", [m, bitmap] { Z_pdfiumZ_FPDFBitmap_Destroy(m, bitmap); });
  return out;
}

}  // namespace zorv::pdfium
