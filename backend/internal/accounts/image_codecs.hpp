#pragma once
// The raster codecs behind the icon pipeline: PNG, JPEG and GIF only.

#include <optional>
#include <string>
#include <string_view>

#include "internal/accounts/favicon.hpp"

namespace zorv::accounts::codecs {

// Width and height from the header of a PNG, JPEG or GIF image, without
// decoding it; none for anything else.
struct Dimensions {
  int width = 0;
  int height = 0;
};
std::optional<Dimensions> rasterDimensions(std::string_view bytes);
// The first frame of a PNG, JPEG or GIF image as RGBA; none when it does not decode.
std::optional<Image> decodeRaster(std::string_view bytes);
// PNG bytes at the encoder's default settings; none on failure.
std::optional<std::string> encodePNG(const Image& img);

}  // namespace zorv::accounts::codecs
