// Icon images: recognising content, shrinking rasters, checking uploads and
// serving stored icons.

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <string>

#include "internal/accounts/icon_http.hpp"
#include "internal/platform/core/try_later.hpp"
#include "internal/platform/image/image.hpp"
#include "internal/platform/values/encoding.hpp"

namespace zorv::accounts {

namespace {

// A byte pattern of the sniffing tables: `mask` (when given) selects the bits compared.
struct Pattern {
  // Compared with the data after masking, so a byte whose mask is zero must be zero here as well.
  std::string_view pattern;
  // Empty means that every bit counts. Otherwise it is read in step with `pattern` and must be as
  // long.
  std::string_view mask;
  std::string_view type;
};

using namespace std::string_view_literals;

// Binary signatures that need no leading white space, in the order of the
// WHATWG tables (images, media, fonts, archives).
constexpr std::array kSignatures = {
    Pattern{"%PDF-"sv, {}, "application/pdf"sv},
    Pattern{"%!PS-Adobe-"sv, {}, "application/postscript"sv},
    Pattern{"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"sv},
    Pattern{"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"sv},
    Pattern{"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"sv},
    Pattern{"\x00\x00\x01\x00"sv, {}, "image/x-icon"sv},
    Pattern{"\x00\x00\x02\x00"sv, {}, "image/x-icon"sv},
    Pattern{"BM"sv, {}, "image/bmp"sv},
    Pattern{"GIF87a"sv, {}, "image/gif"sv},
    Pattern{"GIF89a"sv, {}, "image/gif"sv},
    Pattern{"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
            "image/webp"sv},
    Pattern{"\x89PNG\x0D\x0A\x1A\x0A"sv, {}, "image/png"sv},
    Pattern{"\xFF\xD8\xFF"sv, {}, "image/jpeg"sv},
    Pattern{"FORM\x00\x00\x00\x00"
            "AIFF"sv,
            "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"sv},
    Pattern{"ID3"sv, {}, "audio/mpeg"sv},
    Pattern{"OggS\x00"sv, {}, "application/ogg"sv},
    Pattern{"MThd\x00\x00\x00\x06"sv, {}, "audio/midi"sv},
    Pattern{"RIFF\x00\x00\x00\x00"
            "AVI "sv,
            "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"sv},
    Pattern{"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"sv},
    Pattern{"\x1A\x45\xDF\xA3"sv, {}, "video/webm"sv},
    Pattern{"\x00\x01\x00\x00"sv, {}, "font/ttf"sv},
    Pattern{"OTTO"sv, {}, "font/otf"sv},
    Pattern{"ttcf"sv, {}, "font/collection"sv},
    Pattern{"wOFF"sv, {}, "font/woff"sv},
    Pattern{"wOF2"sv, {}, "font/woff2"sv},
    Pattern{"\x1F\x8B\x08"sv, {}, "application/x-gzip"sv},
    Pattern{"PK\x03\x04"sv, {}, "application/zip"sv},
    Pattern{"Rar!\x1A\x07\x00"sv, {}, "application/x-rar-compressed"sv},
    Pattern{"Rar!\x1A\x07\x01\x00"sv, {}, "application/x-rar-compressed"sv},
    Pattern{"\x00\x61\x73\x6D"sv, {}, "application/wasm"sv},
};

// Markup that is recognised after leading white space; HTML tags must be
// followed by a space or ">".
constexpr std::array kHTMLTags = {"<!DOCTYPE HTML"sv,
                                  "<HTML"sv,
                                  "<HEAD"sv,
                                  "<SCRIPT"sv,
                                  "<IFRAME"sv,
                                  "<H1"sv,
                                  "<DIV"sv,
                                  "<FONT"sv,
                                  "<TABLE"sv,
                                  "<A"sv,
                                  "<STYLE"sv,
                                  "<TITLE"sv,
                                  "<B"sv,
                                  "<BODY"sv,
                                  "<BR"sv,
                                  "<P"sv,
                                  "<!--"sv};

// Compares from the first byte of the data, with no search further in.
bool matches(std::string_view data, const Pattern& p) {
  // Data shorter than the pattern cannot match, and this keeps the index below in range.
  if (data.size() < p.pattern.size()) return false;
  for (size_t i = 0; i < p.pattern.size(); ++i) {
    const unsigned char m = p.mask.empty() ? 0xFF : static_cast<unsigned char>(p.mask[i]);
    // Only the data is masked. With the mask FF FF 00 00, the data FE FF 41 42 becomes FE FF 00 00
    // and equals the first UTF-16 pattern.
    if ((static_cast<unsigned char>(data[i]) & m) != static_cast<unsigned char>(p.pattern[i])) return false;
  }
  return true;
}

// Unlike std::isspace this leaves out the vertical tab, which isBinaryByte counts as binary.
bool isWhiteSpace(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0C' || c == '\r' || c == ' '; }

// A byte that makes content binary rather than text.
bool isBinaryByte(unsigned char c) {
  // The control bytes left out, and so allowed in text, are tab, line feed, form feed, carriage
  // return and escape. Bytes from 0x80 up also count as text.
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// Only the data is folded, so `upper` has to be in capitals already.
bool startsWithFold(std::string_view data, std::string_view upper) {
  if (data.size() < upper.size()) return false;
  for (size_t i = 0; i < upper.size(); ++i) {
    // The casts matter: toupper is undefined for the negative values a plain char may hold.
    if (std::toupper(static_cast<unsigned char>(data[i])) != static_cast<unsigned char>(upper[i])) return false;
  }
  return true;
}

// Types whose bytes are served under their own content type.
bool isServableImageType(std::string_view type) {
  // The length test refuses a bare "image/" with no subtype.
  if (!type.starts_with("image/") || type.size() == 6) return false;
  // Keeps parameters, spaces and line breaks out of the header: "image/png; a=b" is refused
  // because of the semicolon and the space.
  return std::all_of(type.begin(), type.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '/' || c == '.' || c == '+' || c == '-'; });
}

}  // namespace

// Tries markup first, then the signatures, and last decides between text and binary by the control
// bytes. The first match wins.
std::string sniffContentType(std::string_view bytes) {
  const std::string_view data = bytes.substr(0, 512);
  size_t ws = 0;
  while (ws < data.size() && isWhiteSpace(static_cast<unsigned char>(data[ws]))) ++ws;
  // Markup may follow white space, but the signatures below are compared with the untrimmed data.
  const std::string_view trimmed = data.substr(ws);
  for (std::string_view tag : kHTMLTags) {
    // The size test guards the read of the byte after the tag. That byte keeps "<B" from matching
    // "<BODY>", and a tag that ends the data is not recognised.
    if (startsWithFold(trimmed, tag) && trimmed.size() > tag.size() &&
        (trimmed[tag.size()] == ' ' || trimmed[tag.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (trimmed.starts_with("<?xml")) return "text/xml; charset=utf-8";
  for (const Pattern& p : kSignatures) {
    if (matches(data, p)) return std::string(p.type);
  }
  // True for empty data as well, so no bytes at all count as text.
  if (std::none_of(data.begin(), data.end(), [](char c) { return isBinaryByte(static_cast<unsigned char>(c)); })) {
    return "text/plain; charset=utf-8";
  }
  return "application/octet-stream";
}

// A search, not a parse: the tag may follow a prolog or comments, but one beginning after the
// first 1024 bytes is not seen.
bool looksLikeSVG(std::string_view bytes) {
  std::string head(bytes.substr(0, 1024));
  std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
  return head.find("<svg") != std::string::npos;
}

std::optional<std::string> imageContentType(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  std::string type = sniffContentType(bytes);
  // The SVG search is made only in content sniffed as text, so "%PDF-1.7 <svg" stays a PDF and is
  // no image.
  if (type.starts_with("text/") && looksLikeSVG(bytes)) return "image/svg+xml";
  if (type.starts_with("image/")) return type;
  return std::nullopt;
}

// Averages the block of source pixels behind each output pixel. An image that already fits is
// returned unchanged, so nothing is ever enlarged.
Image fitIcon(const Image& src) {
  const int w = src.width, h = src.height;
  if (w <= iconMaxDim && h <= iconMaxDim) return src;
  int tw = iconMaxDim, th = iconMaxDim;
  if (w >= h) {
    // The short side keeps the proportions, rounded to the nearest pixel. With a limit of 128,
    // 512x256 gives 64; 1000x1 gives 0.128, which rounds to 0 and is raised to 1.
    th = std::max(1, static_cast<int>(static_cast<double>(iconMaxDim) * h / w + 0.5));
  } else {
    tw = std::max(1, static_cast<int>(static_cast<double>(iconMaxDim) * w / h + 0.5));
  }
  Image out;
  out.width = tw;
  out.height = th;
  // Filled with zeros because fully transparent pixels are skipped below and rely on it.
  out.rgba.assign(static_cast<size_t>(tw) * th * 4, 0);
  for (int y = 0; y < th; ++y) {
    const int y0 = static_cast<int>(static_cast<int64_t>(y) * h / th);
    // Each range starts where the one before ended: 300 rows shrunk to 128 give rows 0-1, then
    // 2-3, then 4-6. At least one row is taken, so the count `n` is not zero.
    const int y1 = std::max(y0 + 1, static_cast<int>(static_cast<int64_t>(y + 1) * h / th));
    for (int x = 0; x < tw; ++x) {
      const int x0 = static_cast<int>(static_cast<int64_t>(x) * w / tw);
      const int x1 = std::max(x0 + 1, static_cast<int>(static_cast<int64_t>(x + 1) * w / tw));
      uint64_t r = 0, g = 0, b = 0, a = 0, n = 0;
      for (int sy = y0; sy < y1 && sy < h; ++sy) {
        const uint8_t* row = src.rgba.data() + static_cast<size_t>(sy) * w * 4;
        for (int sx = x0; sx < x1 && sx < w; ++sx) {
          const uint8_t* p = row + static_cast<size_t>(sx) * 4;
          // Colours are weighted by alpha, so the hidden colour of a transparent pixel does not
          // tint its neighbours.
          r += uint64_t{p[0]} * p[3];
          g += uint64_t{p[1]} * p[3];
          b += uint64_t{p[2]} * p[3];
          a += p[3];
          ++n;
        }
      }
      uint8_t* q = out.rgba.data() + (static_cast<size_t>(y) * tw + x) * 4;
      // Also avoids a division by zero, since the colours are divided by the alpha sum.
      if (a == 0) continue;  // stays 0, 0, 0, 0
      // floor(v / d + 0.5) in integers.
      auto rounded = [](uint64_t v, uint64_t d) { return static_cast<uint8_t>((2 * v + d) / (2 * d)); };
      q[0] = rounded(r, a);
      q[1] = rounded(g, a);
      q[2] = rounded(b, a);
      // Alpha is divided by the pixel count, not by the alpha sum. Two opaque and two clear pixels
      // give 510 / 4 = 127.5, rounded to 128.
      q[3] = rounded(a, n);
    }
  }
  return out;
}

std::string encodeIcon(const Image& img) {
  std::optional<std::string> png = codecs::encodePNG(img);
  if (!png) throw platform::Error::Plain("encode icon: png encoder failed");
  return std::move(*png);
}

// Shrinking is optional here: an icon that cannot be measured, decoded or encoded is returned as
// it was fetched. PrepareUploadedIcon throws in those cases.
Icon normalizeFetchedIcon(Icon icon, const platform::Context& ctx, std::string_view household) {
  if (icon.ContentType != "image/png" && icon.ContentType != "image/gif" && icon.ContentType != "image/jpeg") {
    return icon;
  }
  const auto dim = codecs::rasterDimensions(icon.Data);
  if (!dim || dim->width <= 0 || dim->height <= 0) return icon;
  // Checked before decoding, which would need memory for every pixel. The product is taken in 64
  // bits because two int sides can overflow an int.
  if (int64_t{dim->width} * dim->height > iconMaxPixels) return icon;
  // An icon that fits keeps its exact bytes and type; it is not encoded again.
  if (dim->width <= iconMaxDim && dim->height <= iconMaxDim) return icon;
  std::optional<Image> img;
  try {
    img = codecs::decodeRaster(icon.Data, ctx, codecs::sharedDecodeGate(), household);
  } catch (const platform::Error& e) {
    // When the decoder asks to try later, the image stays empty and the icon is kept at full size.
    // Other errors go to the caller.
    if (!e.Is(platform::ErrTryLater)) throw;
  }
  if (!img) return icon;
  auto png = codecs::encodePNG(fitIcon(*img));
  if (!png) return icon;
  // A GIF or JPEG that was shrunk becomes a PNG, so the type has to change with the data.
  return Icon{"image/png", std::move(*png)};
}

// Every refusal is thrown, and a try-later error from the decoder is not caught here either.
Icon PrepareUploadedIcon(std::string_view bytes, const platform::Context& ctx, std::string_view household) {
  if (bytes.empty()) throw platform::Error(ErrUnsupportedImage);
  if (bytes.size() > iconUploadMaxBytes) throw platform::Error(ErrIconTooLarge);
  // Kept byte for byte, scripts included, so what it may do in a browser depends on the headers
  // WriteIcon sets.
  if (looksLikeSVG(bytes)) return Icon{"image/svg+xml", std::string(bytes)};
  const auto dim = codecs::rasterDimensions(bytes);
  if (!dim) throw platform::Error(ErrUnsupportedImage);
  if (dim->width <= 0 || dim->height <= 0 || int64_t{dim->width} * dim->height > iconMaxPixels) {
    // Large enough: with two 32-bit numbers the text is at most 57 characters.
    char message[96];
    std::snprintf(message, sizeof message, "image dimensions %dx%d are out of range", dim->width, dim->height);
    throw platform::Error(ErrIconDimensions, message);
  }
  const auto img = codecs::decodeRaster(bytes, ctx, codecs::sharedDecodeGate(), household);
  if (!img) throw platform::Error(ErrUnsupportedImage);
  // Encoded again even when it already fits, so the uploaded raster bytes themselves are not
  // returned.
  return Icon{"image/png", encodeIcon(fitIcon(*img))};
}

void WriteIcon(platform::ResponseWriter& w, const platform::Request& r, const Favicon& icon) {
  // The fetch time in microseconds, written as nanoseconds, so an icon with a new fetch time gets
  // a new tag.
  const std::string tag = "\"" + std::to_string(icon.FetchedAt.micros * 1000) + "\"";
  // Compared as a whole string: a weak tag or a list of tags does not match and gets the full
  // answer.
  if (r.headers.Get("If-None-Match") == tag) {
    w.WriteHeader(304);
    return;
  }
  platform::Headers& h = w.Header();
  // A stored type that is not a plain image type is sent as generic binary, so "text/html" does
  // not reach the browser as a page.
  h.Set("Content-Type", isServableImageType(icon.ContentType) ? icon.ContentType : "application/octet-stream");
  h.Set("Cache-Control", "private, max-age=86400");
  h.Set("ETag", tag);
  h.Set("X-Content-Type-Options", "nosniff");
  // An SVG opened on the API's origin must not run anything.
  h.Set("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; sandbox");
  w.WriteHeader(200);
  w.Write(icon.Data);
}

// On nullopt the 400 answer has already been written, so the caller has to stop without writing
// another.
std::optional<std::string> decodeIconUpload(platform::ResponseWriter& w, std::string_view text) {
  std::optional<std::string> bytes = platform::Base64StdDecode(text);
  // Empty text can decode without error to no bytes, which is refused here as well.
  if (!bytes || bytes->empty()) {
    platform::WriteError(w, 400, "imageBase64 must be a base64-encoded image");
    return std::nullopt;
  }
  return bytes;
}

}  // namespace zorv::accounts
