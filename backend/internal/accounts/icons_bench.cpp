// The icon pipeline's own work, without the network: checking and fitting an
// uploaded raster at a few sizes (the largest near the pixel cap), and finding
// the icon links of a page at the size searched.

#include <benchmark/benchmark.h>

#include <string>

#include "internal/accounts/favicon.hpp"
#include "internal/platform/image/image.hpp"

namespace zorv::accounts {
namespace {

// A PNG with some variety in its pixels, so the encoder and decoder do real work.
std::string Picture(int w, int h) {
  Image img;
  img.width = w;
  img.height = h;
  img.rgba.resize(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = img.rgba.data() + (static_cast<size_t>(y) * w + x) * 4;
      p[0] = static_cast<uint8_t>(x * 7);
      p[1] = static_cast<uint8_t>(y * 3);
      p[2] = static_cast<uint8_t>((x ^ y) & 0xff);
      p[3] = static_cast<uint8_t>(255 - (x & 0x3f));
    }
  }
  return *codecs::encodePNG(img);
}

void BM_PrepareUploadedIcon(benchmark::State& state) {
  const std::string png = Picture(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  if (png.size() > iconUploadMaxBytes) return state.SkipWithError("the picture is over the upload limit");
  for (auto _ : state) benchmark::DoNotOptimize(PrepareUploadedIcon(png));
  state.SetLabel(std::to_string(png.size() / 1024) + " KB");
}
BENCHMARK(BM_PrepareUploadedIcon)
    ->Args({64, 64})
    ->Args({512, 256})
    ->Args({2048, 2048})
    ->Args({6000, 4800})
    ->Unit(benchmark::kMillisecond);

void BM_FindIconLinks(benchmark::State& state) {
  std::string page = "<html><head>";
  for (int i = 0; page.size() < faviconPageLimit; ++i) {
    page += "<link rel=\"icon\" sizes=\"" + std::to_string(16 + i % 240) + "x16\" href=\"/i" + std::to_string(i) +
            ".png\"><meta name=\"x\" content=\"filler text between the links\">";
  }
  for (auto _ : state) benchmark::DoNotOptimize(findIconLinks(page));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(page.size()));
}
BENCHMARK(BM_FindIconLinks)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zorv::accounts
