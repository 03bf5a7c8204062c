// libFuzzer target of a PDF statement upload up to the staging: the bytes
// read through the engine pool, the profile chosen, the text cut into account
// sections and the sections of one account merged. Damaged or hostile files
// may fail, but never crash, never hold an instance past the lease time, and
// leave the pool serving: a known statement still reads after every failure
// of the engine and every few dozen inputs.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/imports/fuzz/check.hpp"
#include "internal/imports/pdf/sections.hpp"
#include "internal/imports/pdf/text.hpp"
#include "internal/pdfium/instance.hpp"
#include "internal/pdfium/pool.hpp"
#include "internal/pdfium/testpdf.hpp"

using namespace zorv;
using namespace zorv::imports;
namespace testpdf = zorv::pdfium::testpdf;

namespace {

pdfium::Pool& pool() {
  static std::unique_ptr<pdfium::Pool> p = [] {
    pdfium::PoolOptions o;
    // Well inside the run's -timeout, so a stuck reading shows as a lease
    // that ran out rather than as a hung run.
    o.lease_time = std::chrono::seconds(3);
    o.instance.memory_limit = std::uint64_t{512} << 20;
    o.logger = platform::Logger(platform::NewTextHandler(std::cerr, platform::LogLevel::Error));
    return pdfium::Pool::Open(o);
  }();
  return *p;
}

PDFParsingProfile cardProfile() {
  PDFParsingProfile p;
  p.Name = "Example Card";
  p.SignConvention = std::string(kSignSigned);
  PDFProfilePatterns& q = p.Patterns;
  q.MatcherPattern = "Example|Statement|Account";
  q.DatePattern = R"(Closing Date:\s*(\d{2}/\d{2}/\d{4}))";
  q.DateLayout = "01/02/2006";
  q.EndingBalancePattern = R"(New Balance:\s*(-?\$?[\d,]+\.\d{2}))";
  q.StartingBalancePattern = R"(Previous Balance:\s*(-?\$?[\d,]+\.\d{2}))";
  q.ActivityStartPattern = R"(Date\s+Description\s+Amount)";
  q.ActivityEndPattern = R"(Total Activity)";
  q.TransactionRowPattern = R"(^(\d{2})/(\d{2})\s+(.+?)\s+(-?\$?[\d,]+\.\d{2})$)";
  q.AccountRefPattern = R"(Card ending (\d{4}))";
  q.RowLineCount = 2;
  return p;
}

const std::vector<testpdf::PageSpec>& knownPages() {
  static const std::vector<testpdf::PageSpec> pages = [] {
    testpdf::PageSpec a;
    a.lines = {"Example Card Services", "Card ending 1234", "Closing Date: 01/10/2025", "New Balance: $15.00"};
    testpdf::PageSpec b;
    b.lines = {"Date Description Amount", "12/28 HARDWARE STORE 20.00", "01/05 REFUND -5.00", "Total Activity"};
    return std::vector<testpdf::PageSpec>{a, b};
  }();
  return pages;
}

// The known statement reads as it always does.
void checkPoolServes() {
  static const std::string pdf = testpdf::Build(knownPages());
  const PDFTextPages got = extractPDFTextPages(platform::Context::Background(), pool(), pdf);
  check(got.page_starts.size() == 2);
  check(got.text.starts_with("Example Card Services\nCard ending 1234\n"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::uint64_t runs = 0;
  const std::string_view pdf(reinterpret_cast<const char*>(data), size);
  const std::uint64_t discarded = pool().GetStats().discarded;

  PDFTextPages pages;
  bool read = false;
  try {
    pages = extractPDFTextPages(platform::Context::Background(), pool(), pdf);
    read = true;
  } catch (const platform::Error& e) {
    // A file that does not open, or one that fails on its page count or a
    // page; never a pool that no longer lends.
    check(e.Is(ErrUnreadableStatement) || e.Message().starts_with("get page "), e.Message());
  }
  check(pool().GetStats().lent == 0);

  if (read) {
    check(pages.text.empty() == pages.page_starts.empty());
    for (size_t i = 0; i < pages.page_starts.size(); ++i) {
      check(pages.page_starts[i] < pages.text.size());
      check(i == 0 ? pages.page_starts[i] == 0 : pages.page_starts[i] > pages.page_starts[i - 1]);
    }
    const std::vector<PDFParsingProfile> profiles{cardProfile()};
    readWork work;
    try {
      const PDFParsingProfile& profile = selectProfile(work, profiles, pages.text);
      const auto sections =
          mergeSameAccountSections(sectionsFromPDFTextPaged(work, pages.text, pages.page_starts, profile, false));
      for (const statementSection& s : sections) {
        check(s.Rows.size() <= pages.text.size());
      }
    } catch (const platform::Error& e) {
      // No profile matches, or a part of a statement naming several accounts
      // does not read as a statement.
      check(e.Is(ErrNoMatchingProfile) || e.Is(ErrUnreadableStatement), e.Message());
    }
  }

  if (pool().GetStats().discarded != discarded || ++runs % 64 == 0) {
    checkPoolServes();
  }
  return 0;
}
