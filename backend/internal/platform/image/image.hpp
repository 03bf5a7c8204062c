#pragma once
// Raster images: PNG, JPEG and GIF decoding and PNG encoding, for website
// icons and rendered statement pages.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/core/context.hpp"
#include "internal/platform/image/decode_gate.hpp"

namespace zorv::platform::image {

// 8-bit RGBA pixels, not premultiplied, row by row.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
};

// Width and height from the header of a PNG, JPEG or GIF image, without
// decoding it; none for anything else.
struct Dimensions {
  int width = 0;
  int height = 0;
};
std::optional<Dimensions> rasterDimensions(std::string_view bytes);
// The first frame of a PNG, JPEG or GIF image as RGBA; none when it does not
// decode. The decode holds its share of `gate` (decodeCost of the header's
// size) while it runs, taking its turn as one of `household`'s decodes:
// Error(ErrTryLater) when the gate has no place for it to wait or its turn
// has not come within the gate's wait, the context's error when the context
// ends first.
std::optional<Image> decodeRaster(std::string_view bytes, const Context& ctx = Context::Background(),
                                  DecodeGate& gate = sharedDecodeGate(), std::string_view household = {});
// PNG bytes at the encoder's default settings; none on failure.
std::optional<std::string> encodePNG(const Image& img);

}  // namespace zorv::platform::image
