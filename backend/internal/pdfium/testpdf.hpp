#pragma once
// Writes small, valid PDF files for tests and benchmarks: pages of text lines
// in a standard font, optional crop boxes, optional raw image streams.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zorv::pdfium::testpdf {

struct PageSpec {
  std::vector<std::string> lines{};  // Latin-1 text, one line each, top to bottom
  double width = 612;
  double height = 792;
  std::optional<std::vector<double>> crop_box{};  // left, bottom, right, top
  // A JPEG-coded image drawn on the page, as raw stream bytes (may be invalid).
  std::optional<std::string> jpeg{};
  // The page's /Rotate (0, 90, 180 or 270): how far clockwise a viewer turns
  // it. The lines are drawn turned so that a page of /Rotate `drawn_for`
  // shows them upright (as a scanner or a print driver saves a turned page):
  // the page shows them turned clockwise by rotate - drawn_for.
  int rotate = 0;
  int drawn_for = 0;
};

struct BuildOptions {
  // Single-byte codes the font maps to other characters in its text (any
  // code point, those above U+FFFF included), so that a line can carry
  // characters the standard encoding lacks.
  std::map<unsigned char, char32_t> to_unicode{};
};

// A complete PDF with the given pages.
std::string Build(const std::vector<PageSpec>& pages, const BuildOptions& options = {});

// Writes `bytes` to a file in a fresh temporary folder and returns its path.
std::string WriteTemp(const std::string& name, const std::string& bytes);
// Removes the folder WriteTemp made for `path`, with everything in it.
void RemoveTemp(const std::string& path);

// Reads a whole file.
std::string ReadFile(const std::string& path);

}  // namespace zorv::pdfium::testpdf
