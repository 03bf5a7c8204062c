// The stb codecs, built here with only the formats icons accept, so no other
// decoder is ever reached by outside bytes.

#include "internal/platform/image/image.hpp"

#include "internal/platform/core/try_later.hpp"

#include <zlib.h>

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {
// The PNG encoder's compression, by zlib: stb's own deflate compares every
// place in a long run of one colour (the white of a statement page) with
// every earlier one, taking twice zlib's time for a file five times larger.
// The buffer is released with free(), as the encoder expects.
unsigned char* ZlibCompress(unsigned char* data, int len, int* out_len, int /*quality*/) {
  uLongf size = compressBound(static_cast<uLong>(len));
  auto* out = static_cast<unsigned char*>(std::malloc(size));
  if (out == nullptr) return nullptr;
  if (compress2(out, &size, data, static_cast<uLong>(len), Z_DEFAULT_COMPRESSION) != Z_OK || size > INT_MAX) {
    std::free(out);
    return nullptr;
  }
  *out_len = static_cast<int>(size);
  return out;
}
}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_GIF
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>
#define STBI_WRITE_NO_STDIO
#define STBIW_ZLIB_COMPRESS ZlibCompress
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

namespace zorv::platform::image {

namespace {

bool startsWith(std::string_view b, std::string_view prefix) { return b.substr(0, prefix.size()) == prefix; }

// Only these three are handed to the decoder.
bool isAcceptedRaster(std::string_view b) {
  return startsWith(b, std::string_view("\x89PNG\r\n\x1a\n", 8)) || startsWith(b, "\xff\xd8\xff") ||
         startsWith(b, "GIF87a") || startsWith(b, "GIF89a");
}

}  // namespace

std::optional<Dimensions> rasterDimensions(std::string_view bytes) {
  if (!isAcceptedRaster(bytes) || bytes.size() > INT_MAX) return std::nullopt;
  int w = 0, h = 0, comp = 0;
  if (!stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()), &w, &h,
                             &comp)) {
    return std::nullopt;
  }
  return Dimensions{w, h};
}

std::optional<Image> decodeRaster(std::string_view bytes, const Context& ctx, DecodeGate& gate,
                                  std::string_view household) {
  const auto dim = rasterDimensions(bytes);
  if (!dim) return std::nullopt;
  const auto pass = gate.Enter(ctx, decodeCost(dim->width, dim->height), gate.Wait(), household);
  if (!pass) {
    ctx.Check();
    throw Error(ErrTryLater, kDecodeBusyMessage).WithPayload(RetryAfter{kDecodeRetrySeconds});
  }
  int w = 0, h = 0, comp = 0;
  stbi_uc* px = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()),
                                      &w, &h, &comp, 4);
  if (px == nullptr) return std::nullopt;
  Image img;
  img.width = w;
  img.height = h;
  img.rgba.assign(px, px + static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
  stbi_image_free(px);
  return img;
}

std::optional<std::string> encodePNG(const Image& img) {
  if (img.width <= 0 || img.height <= 0 ||
      img.rgba.size() != static_cast<size_t>(img.width) * static_cast<size_t>(img.height) * 4) {
    return std::nullopt;
  }
  int len = 0;
  unsigned char* png = stbi_write_png_to_mem(img.rgba.data(), img.width * 4, img.width, img.height, 4, &len);
  if (png == nullptr) return std::nullopt;
  std::string out(reinterpret_cast<const char*>(png), static_cast<size_t>(len));
  STBIW_FREE(png);
  return out;
}

int64_t decodeCost(int64_t width, int64_t height) {
  if (width <= 0 || height <= 0) return 0;
  return 9 * width * height + 4096;
}

DecodeGate& sharedDecodeGate() {
  static DecodeGate gate(kDecodeBudget, kDecodeWait, kHandlerWaitingLimits);
  return gate;
}

}  // namespace zorv::platform::image
