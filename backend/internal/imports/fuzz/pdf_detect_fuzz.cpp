// libFuzzer target of layout detection on random statement text: the input's
// pages (separated by form feeds) made text as the engine gives it (valid
// UTF-8, no NUL) and joined as a PDF's page texts are, then a profile
// proposed for them. Detection never fails on any text; what it
// proposes either fails validation with its error (the detection route then
// answers it as a parse error) or previews; every pattern it offers compiles
// as a member pattern; the accounts it counts are bounded by the text.

#include <cstddef>
#include <cstdint>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/imports/fuzz/check.hpp"
#include "internal/imports/pdf/detect.hpp"
#include "internal/imports/pdf/text.hpp"
#include "internal/platform/scrub/utf8.hpp"

using namespace zorv;
using namespace zorv::imports;

namespace {

// What a page text can hold: valid UTF-8 without NUL, a stray byte read as
// U+FFFD.
std::string engineText(std::string_view raw) {
  std::string out;
  for (size_t i = 0; i < raw.size();) {
    char32_t c = 0;
    const size_t n = platform::scrub::DecodeUtf8(raw, i, c);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      if (c != 0) out.append(raw.substr(i, n));
      i += n;
    }
  }
  return out;
}

void checkPatterns(const std::vector<PDFDetectedCandidate>& candidates) {
  for (const PDFDetectedCandidate& c : candidates) {
    if (!c.Pattern.empty()) {
      check(compileProfilePattern(c.Pattern)->ok(), c.Pattern);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> raw;
  for (size_t start = 0;;) {
    const size_t ff = in.find('\f', start);
    raw.push_back(engineText(in.substr(start, ff == std::string_view::npos ? std::string_view::npos : ff - start)));
    if (ff == std::string_view::npos) break;
    start = ff + 1;
  }
  const PageTexts pages = pageTextsFrom(raw);
  std::vector<size_t> starts;
  for (const pageText& p : pages.pages) starts.push_back(p.start);

  readWork work;
  const detectionResult found = detectPDFProfilePaged(work, pages.text, starts);
  check(found.rowCount >= 0);
  for (const PDFDetectedAccount& a : found.accounts) {
    check(a.RowCount >= 0 && static_cast<size_t>(a.RowCount) <= pages.text.size());
  }
  for (const auto* list : {&found.dateCandidates, &found.startDateCandidates, &found.endingBalanceCandidates,
                           &found.startingBalanceCandidates, &found.accountRefCandidates,
                           &found.activityStartCandidates, &found.activityEndCandidates, &found.matcherCandidates}) {
    checkPatterns(*list);
  }
  for (const PDFDetectedRowShape& shape : found.rowShapes) {
    check(compileProfilePattern(shape.Pattern)->ok(), shape.Pattern);
  }

  const std::string_view text = found.text.empty() ? std::string_view(pages.text) : std::string_view(found.text);
  try {
    validateProfilePatterns(found.profile.Patterns);
  } catch (const platform::Error& e) {
    check(e.Is(ErrInvalidProfilePattern), e.Message());
    return 0;
  }
  const PDFProfileProposal preview = buildPDFProfilePreview(work, found.profile, text, false);
  check(preview.ParseError.empty() == preview.Preview.has_value());
  return 0;
}
