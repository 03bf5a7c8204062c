// libFuzzer target of reading a statement text with a PDF import profile:
// random patterns over random text. The input's first line holds option
// bytes, the next eight lines are the profile's patterns (row, date, ending
// balance, activity start and end, starting balance, start date, matcher) and
// the rest is the statement text. Whatever the patterns, a profile either
// fails validation with its error, or reads the text without crashing, in
// bounded time (the run's -timeout), with at most one row per byte of text.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/imports/fuzz/check.hpp"
#include "internal/imports/pdf/profile.hpp"

using namespace zorv::imports;

namespace {

// Splits off the next line of `in` (all of it when there is no line end).
std::string_view nextLine(std::string_view& in) {
  const size_t nl = in.find('\n');
  const std::string_view line = in.substr(0, nl);
  in = nl == std::string_view::npos ? std::string_view{} : in.substr(nl + 1);
  return line;
}

constexpr std::array<std::string_view, 7> kLayouts = {"01/02/2006", "01/02/06",   "January 2, 2006", "Jan 2, 2006",
                                                      "2 Jan 2006", "2006-01-02", "Monday"};
constexpr std::array<std::string_view, 6> kRowFormats = {"", "MM/DD", "DD/MM", "MMM DD", "DD MMM", "M-D"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string_view opts = nextLine(in);
  const auto opt = [&](size_t i) { return i < opts.size() ? static_cast<unsigned char>(opts[i]) : 0u; };

  PDFParsingProfile profile;
  profile.Name = "Fuzz";
  PDFProfilePatterns& p = profile.Patterns;
  p.TransactionRowPattern = nextLine(in);
  p.DatePattern = nextLine(in);
  p.EndingBalancePattern = nextLine(in);
  p.ActivityStartPattern = nextLine(in);
  p.ActivityEndPattern = nextLine(in);
  p.StartingBalancePattern = nextLine(in);
  p.StartDatePattern = nextLine(in);
  p.MatcherPattern = nextLine(in);
  p.DateLayout = kLayouts[opt(0) % kLayouts.size()];
  p.StartDateLayout = opt(1) & 1 ? "" : kLayouts[(opt(1) >> 1) % kLayouts.size()];
  p.RowLineCount = static_cast<int64_t>(opt(2) % 7) - 1;  // -1 to 5: both ends outside the allowed range
  p.RowDateFormat = kRowFormats[opt(3) % kRowFormats.size()];
  profile.SignConvention = opt(4) & 1 ? kSignSectioned : kSignSigned;
  if (profile.SignConvention == kSignSectioned) {
    p.SectionSigns = {{"Payments and Credits", "credit"}, {"Purchases", "debit"}};
  }
  profile.AmountsReversed = (opt(4) & 2) != 0;
  profile.SkipZeroAmountRows = (opt(4) & 4) != 0;
  const bool invert = (opt(4) & 8) != 0;
  const std::string_view text = in;

  // Rows printed over several lines are joined into one: never more text.
  readWork work;
  for (int64_t lines = 1; lines <= kMaxRowLines; ++lines) {
    check(joinWrappedRows(work, text, lines).size() <= text.size());
  }

  try {
    validateProfilePatterns(p);
  } catch (const zorv::platform::Error& e) {
    check(e.Is(ErrInvalidProfilePattern));
    return 0;
  }

  // The profile is valid: it reads the text or says why not.
  try {
    const parsedStatement st = parseWithProfile(work, profile, text, invert);
    check(st.Rows.size() <= text.size());
    for (const auto& r : st.Rows) {
      check(r.Payee.size() <= text.size());
      check(!(profile.SkipZeroAmountRows && r.AmountCents == 0));
    }
  } catch (const zorv::platform::Error& e) {
    check(e.Is(ErrStatementDateNotFound) || e.Is(ErrEndingBalanceNotFound) || e.Is(ErrActivitySectionNotFound));
  }
  const PDFProfileProposal preview = buildPDFProfilePreview(work, profile, text, invert);
  check(preview.ParseError.empty() == preview.Preview.has_value());
  check(!preview.Preview || preview.ConsistencyCheck.has_value() != !preview.ConsistencyNote.empty());

  try {
    const std::vector<PDFParsingProfile> profiles{profile};
    check(&selectProfile(work, profiles, text) == &profiles[0]);
  } catch (const zorv::platform::Error& e) {
    check(e.Is(ErrNoMatchingProfile));
  }
  return 0;
}
