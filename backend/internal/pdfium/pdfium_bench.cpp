// Engine costs the pool is built around: making an instance (what a caller
// pays when none is ready) and rendering a statement page at the page
// viewer's 110 DPI.

#include <benchmark/benchmark.h>

#include "internal/pdfium/document.hpp"
#include "internal/pdfium/testpdf.hpp"

namespace {

void BM_CreateInstance(benchmark::State& state) {
  for (auto _ : state) {
    auto engine = zorv::pdfium::Instance::Create();
    benchmark::DoNotOptimize(engine.get());
  }
}
BENCHMARK(BM_CreateInstance)->Unit(benchmark::kMillisecond);

void BM_RenderLetterPageAt110Dpi(benchmark::State& state) {
  zorv::pdfium::testpdf::PageSpec page;
  for (int l = 0; l < 45; ++l) {
    page.lines.push_back("01/" + std::to_string(10 + l % 18) + "  CARD PURCHASE GROCERY STORE #" + std::to_string(l) +
                         "      -42.17      1,204.55");
  }
  auto engine = zorv::pdfium::Instance::Create();
  auto doc = zorv::pdfium::Document::Open(engine, zorv::pdfium::testpdf::Build({page}));
  for (auto _ : state) {
    zorv::pdfium::Page p = doc.LoadPage(0);
    auto bmp = p.Render(110);
    benchmark::DoNotOptimize(bmp.rgba.data());
  }
}
BENCHMARK(BM_RenderLetterPageAt110Dpi)->Unit(benchmark::kMillisecond);

}  // namespace
