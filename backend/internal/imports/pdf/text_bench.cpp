// Text extraction speed: pages per second of extractPDFTextPages on a
// generated 40-page statement, beside poppler's pdftotext on the same file in
// the same run (the ratio is the figure), and the process's resident memory
// across 1,000 extractions.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "internal/imports/pdf/text.hpp"
#include "internal/pdfium/pool.hpp"
#include "internal/pdfium/testpdf.hpp"

namespace {

// Benchmarks that share one generated PDF and one engine pool, both built on first use and kept
// until the process ends. The two speed benchmarks read the same bytes and report the same
// pages_per_second counter, so their rates can be divided directly. The memory benchmark builds
// its own small document and samples the process's resident size twice within a single pass.
constexpr int kPages = 40;

const std::string& StatementPdf() {
  static const std::string pdf = [] {
    std::vector<zorv::pdfium::testpdf::PageSpec> pages(kPages);
    for (int p = 0; p < kPages; ++p) {
      pages[p].lines.push_back("First Bank  Statement period 01/01/2024 - 01/31/2024  Page " + std::to_string(p + 1));
      for (int l = 0; l < 45; ++l) {
        char row[128];
        // Every value follows from p and l, so each run builds the same rows: p = 39, l = 44 gives
        // "04/17", "#1799", "54.44" and "40,308.44", well within the 128 bytes.
        std::snprintf(row, sizeof row, "%02d/%02d  POS PURCHASE MERCHANT #%04d CITY ST   %d.%02d   %d,%03d.%02d",
                      1 + p % 12, 1 + l % 28, p * 45 + l, 10 + l, l, 1 + p, l * 7, l);
        pages[p].lines.emplace_back(row);
      }
    }
    return zorv::pdfium::testpdf::Build(pages);
  }();
  return pdf;
}

zorv::pdfium::Pool& SharedPool() {
  // Callers fetch the pool before their timing loop, so opening it is not counted in the measured
  // time.
  static std::unique_ptr<zorv::pdfium::Pool> pool = zorv::pdfium::Pool::Open();
  return *pool;
}

void BM_ExtractPDFTextPages(benchmark::State& state) {
  const std::string& pdf = StatementPdf();
  auto& pool = SharedPool();
  for (auto _ : state) {
    auto got = zorv::imports::extractPDFTextPages(zorv::platform::Context::Background(), pool, pdf);
    benchmark::DoNotOptimize(got.text.data());
    // A short read would raise the rate falsely, so a wrong page count ends the benchmark with an
    // error.
    if (got.page_starts.size() != kPages) {
      state.SkipWithError("wrong page count");
      return;
    }
  }
  state.counters["pages_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kPages, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ExtractPDFTextPages)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same work by poppler's pdftotext (a process per run, as a caller of it
// would pay), text of every page to standard output.
void BM_PdftotextSameFile(benchmark::State& state) {
  const std::string path = zorv::pdfium::testpdf::WriteTemp("statement.pdf", StatementPdf());
  struct Cleanup {
    const std::string& path;
    // Runs on the early returns too; `path` is declared first and so outlives the reference held
    // here.
    ~Cleanup() { zorv::pdfium::testpdf::RemoveTemp(path); }
  } cleanup{path};
  const std::string cmd = "pdftotext -q '" + path + "' -";
  for (auto _ : state) {
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
      state.SkipWithError("cannot run pdftotext");
      return;
    }
    char buf[65536];
    std::size_t total = 0;
    // Reads to end of file, so pdftotext can write all its output and never stalls on a full pipe.
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) {
      total += n;
    }
    // popen succeeds once the shell starts, so a missing pdftotext shows only here, as a non-zero
    // exit status.
    if (pclose(p) != 0 || total == 0) {
      state.SkipWithError("pdftotext failed (poppler-utils installed?)");
      return;
    }
  }
  state.counters["pages_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kPages, benchmark::Counter::kIsRate);
}
// Wall time is needed because the work happens in a child process, outside this process's own CPU
// time.
BENCHMARK(BM_PdftotextSameFile)->Unit(benchmark::kMillisecond)->UseRealTime();

long ResidentKiB() {
  std::ifstream f("/proc/self/statm");
  long size = 0;
  long resident = 0;
  f >> size >> resident;
  // statm counts pages, so the factor 4 gives KiB for 4 KiB pages: 2,500 pages become 10,000.
  return resident * 4;
}

// Resident memory after 1,000 extractions of a three-page statement against
// after the first 100.
void BM_ResidentMemoryOver1000Extractions(benchmark::State& state) {
  std::vector<zorv::pdfium::testpdf::PageSpec> pages(3);
  // pages[1] keeps no lines, so a page without text is read as well.
  pages[0].lines = {"First Bank Statement", "Account Number: XXXX XXXX XXXX 1234"};
  pages[2].lines = {"01/05 Coffee Shop 4.50", "01/06 Grocery 31.20"};
  const std::string pdf = zorv::pdfium::testpdf::Build(pages);
  auto& pool = SharedPool();
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) {
      zorv::imports::extractPDFTextPages(zorv::platform::Context::Background(), pool, pdf);
    }
    const long at_100 = ResidentKiB();
    for (int i = 100; i < 1000; ++i) {
      zorv::imports::extractPDFTextPages(zorv::platform::Context::Background(), pool, pdf);
    }
    const long at_1000 = ResidentKiB();
    state.counters["rss_after_100_kib"] = static_cast<double>(at_100);
    state.counters["rss_after_1000_kib"] = static_cast<double>(at_1000);
    state.counters["rss_growth_kib"] = static_cast<double>(at_1000 - at_100);
  }
}
// One pass already holds all 1,000 extractions; a second would start warmed up and overwrite the
// counters.
BENCHMARK(BM_ResidentMemoryOver1000Extractions)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
