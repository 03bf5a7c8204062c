/*
 * Assembles PDF files as byte strings for tests and moves such files to and from disk. Build
 * appends numbered objects to one string, noting where each starts, and the table and trailer at
 * the end are derived from those notes. Objects refer to each other by numbers worked out before
 * they are written, so the order of writing has to follow the numbering. The helpers above it turn
 * text, numbers and character maps into PDF syntax.
 */
#include "internal/pdfium/testpdf.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zorv::pdfium::testpdf {
namespace {

// Parentheses delimit a PDF literal string and the backslash escapes, so each gets a backslash in
// front: a(b becomes a\(b. Other bytes pass unchanged.
std::string Escape(const std::string& s) {
  std::string out;
  for (const char c : s) {
    if (c == '(' || c == ')' || c == '\\') {
      out.push_back('\\');
    }
    out.push_back(c);
  }
  return out;
}

// Default stream formatting drops trailing zeros, so 612.0 gives 612. Keep values well below a
// million: beyond that the stream switches to exponents, which PDF numbers do not have.
std::string Num(double v) {
  std::ostringstream o;
  o << v;
  return o.str();
}

// UTF-16 in hex, with a surrogate pair above U+FFFF: for U+1F600, v is 0xF600, giving D83D and
// DE00.
std::string Hex16(char32_t cp) {
  char buf[16];
  if (cp > 0xFFFF) {
    const char32_t v = cp - 0x10000;
    std::snprintf(buf, sizeof buf, "%04X%04X", static_cast<unsigned>(0xD800 + (v >> 10)),
                  static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
  } else {
    std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(cp));
  }
  return buf;
}

std::string ToUnicodeCMap(const std::map<unsigned char, char32_t>& map) {
  std::string s =
      "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
      "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
      "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
      "1 begincodespacerange\n<00> <FF>\nendcodespacerange\n" +
      std::to_string(map.size()) + " beginbfchar\n";
  for (const auto& [code, cp] : map) {
    char b[8];
    std::snprintf(b, sizeof b, "<%02X>", static_cast<unsigned>(code));
    s += std::string(b) + " <" + Hex16(cp) + ">\n";
  }
  s += "endbfchar\nendcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";
  return s;
}

}  // namespace

std::string Build(const std::vector<PageSpec>& pages, const BuildOptions& options) {
  std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::size_t> offsets;  // by object number - 1
  // The offset is taken before the text is appended, and the new count is the object's number, so
  // the first call writes object 1.
  auto object = [&](const std::string& body) {
    offsets.push_back(out.size());
    out += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
  };
  // 1: catalog, 2: page tree, 3: font; then per page: page, contents, [image].
  std::vector<int> page_numbers;
  // If the first of two pages has an image, the pages get numbers 4 and 7, and next ends at 9.
  int next = 4;
  for (const PageSpec& p : pages) {
    page_numbers.push_back(next);
    next += p.jpeg ? 3 : 2;
  }
  object("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (const int n : page_numbers) {
    kids += std::to_string(n) + " 0 R ";
  }
  object("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
  // The font's character map, when there is one, follows the pages.
  const std::string to_unicode = options.to_unicode.empty() ? "" : " /ToUnicode " + std::to_string(next) + " 0 R";
  object("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding" + to_unicode + " >>");
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const PageSpec& p = pages[i];
    const int self = page_numbers[i];
    std::string page = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + Num(p.width) + " " + Num(p.height) + "]";
    // The box needs four values; at() throws on a shorter one.
    if (p.crop_box) {
      const auto& c = *p.crop_box;
      page += " /CropBox [" + Num(c.at(0)) + " " + Num(c.at(1)) + " " + Num(c.at(2)) + " " + Num(c.at(3)) + "]";
    }
    if (p.rotate != 0) page += " /Rotate " + std::to_string(p.rotate);
    page += " /Resources << /Font << /F1 3 0 R >>";
    if (p.jpeg) {
      page += " /XObject << /Im1 " + std::to_string(self + 2) + " 0 R >>";
    }
    page += " >> /Contents " + std::to_string(self + 1) + " 0 R >>";
    object(page);
    std::string content;
    if (!p.lines.empty()) {
      // Drawn turned, the lines are laid out on the page as a viewer would
      // show it at that rotation (its sides swapped by a quarter turn), then
      // turned back.
      const int turn = ((p.drawn_for % 360) + 360) % 360;
      const bool quarter = turn == 90 || turn == 270;
      // For a 612 by 792 page and a quarter turn this is 612.
      const double shownHeight = quarter ? p.width : p.height;
      // Maps (x, y) to (width - y, x). On a 612 wide page the text start (72, 540) lands at (72,
      // 72) and runs upwards, which a clockwise quarter turn makes upright.
      if (turn == 90) content += "q 0 1 -1 0 " + Num(p.width) + " 0 cm\n";
      if (turn == 180) content += "q -1 0 0 -1 " + Num(p.width) + " " + Num(p.height) + " cm\n";
      if (turn == 270) content += "q 0 -1 1 0 0 " + Num(p.height) + " cm\n";
      content += "BT /F1 12 Tf 14 TL 72 " + Num(shownHeight - 72) + " Td\n";
      for (std::size_t l = 0; l < p.lines.size(); ++l) {
        content += (l == 0 ? "(" : "T* (") + Escape(p.lines[l]) + ") Tj\n";
      }
      content += "ET\n";
      // Restores the state saved by q, which was written only for turns of 90, 180 and 270.
      if (turn != 0) content += "Q\n";
    }
    if (p.jpeg) {
      content += "q 100 0 0 100 72 72 cm /Im1 Do Q\n";
    }
    // Written even when empty, because the page refers to it by number. The newline before
    // endstream is not counted in the length.
    object("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
    if (p.jpeg) {
      // The size is declared as 8 by 8 whatever the bytes hold.
      object(
          "<< /Type /XObject /Subtype /Image /Width 8 /Height 8 /ColorSpace /DeviceRGB /BitsPerComponent 8 "
          "/Filter /DCTDecode /Length " +
          std::to_string(p.jpeg->size()) + " >>\nstream\n" + *p.jpeg + "\nendstream");
    }
  }
  if (!options.to_unicode.empty()) {
    const std::string cmap = ToUnicodeCMap(options.to_unicode);
    object("<< /Length " + std::to_string(cmap.size()) + " >>\nstream\n" + cmap + "\nendstream");
  }
  const std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
  for (const std::size_t off : offsets) {
    char line[32];
    // Each entry must be exactly 20 bytes, hence the space before the newline.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

std::string WriteTemp(const std::string& name, const std::string& bytes) {
  // mkdtemp fills in the X characters in place, so this has to be a writable array.
  char dir[] = "/tmp/zorv-testpdf-XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  const std::string path = std::string(dir) + "/" + name;
  std::ofstream f(path, std::ios::binary);
  f << bytes;
  if (!f) {
    throw std::runtime_error("cannot write " + path);
  }
  return path;
}

// Deletes only a parent folder whose name starts with the prefix WriteTemp uses, so other paths
// are left alone; the two prefixes must stay equal. Removal errors are dropped.
void RemoveTemp(const std::string& path) {
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (dir.filename().string().rfind("zorv-testpdf-", 0) == 0) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    throw std::runtime_error("cannot read " + path);
  }
  std::ostringstream s;
  // An empty file sets the fail bit on s, but str() still returns an empty string.
  s << f.rdbuf();
  return s.str();
}

}  // namespace zorv::pdfium::testpdf
