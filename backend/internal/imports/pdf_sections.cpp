/*
 * Cuts the text of a statement into one part per account and parses each part into a
 * statementSection. Account references found in the text are the cutting points: with fewer than
 * two distinct ones the text stays whole, otherwise spansFor turns them into byte ranges,
 * corroborated checks each range and sectionFromSpan parses it. mergeSameAccountSections can then
 * join parts of the same account. The lookups by reference use the same ranges to return one
 * account's text or offsets. Scans are charged to the shared readWork as they go.
 */
#include "internal/imports/pdf_sections.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <unordered_set>

#include "internal/platform/text/text.hpp"

namespace zorv::imports {

namespace {

// Needs a point and two decimals: "12.00" and "1,234.56" match, "12" does not. Built once, on
// first use.
const RE2& lineAmountRe() {
  static const RE2 re(R"(\d{1,3}(?:,\d{3})*\.\d{2})");
  return re;
}

// Calls fn with each line until it returns true; a step of `work` per byte.
template <class Fn>
void eachLine(readWork& work, std::string_view text, Fn&& fn) {
  for (size_t start = 0;;) {
    const auto nl = text.find('\n', start);
    // Charged before the line is examined. The added one stands for the newline, so "ab\ncd" costs
    // 3 and then 3, and even an empty line costs something.
    work.Step((nl == std::string_view::npos ? text.size() : nl) - start + 1);
    if (fn(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start))) return;
    if (nl == std::string_view::npos) return;
    start = nl + 1;
  }
}

}  // namespace

// Returns the start of the line holding offset. In "ab\ncd", offset 4 searches back from 3, finds
// the newline at 2 and returns 3. Offset 0 is answered first because subtracting one from it would
// wrap around.
size_t spanStart(std::string_view text, size_t offset) {
  if (offset == 0) return 0;
  const auto nl = text.rfind('\n', std::min(offset, text.size()) - 1);
  return nl == std::string_view::npos ? 0 : nl + 1;
}

std::vector<std::string> distinctReferences(const std::vector<accountReferenceMatch>& matches) {
  std::vector<std::string> out;
  // The views point into matches, which does not change here; views into out could dangle when it
  // grows.
  std::unordered_set<std::string_view> seen;
  for (const auto& m : matches)
    if (seen.insert(m.Reference).second) out.push_back(m.Reference);
  return out;
}

// A line must both look like a transaction and hold an amount. The scan stops at the first such
// line.
bool holdsTransactionLine(readWork& work, std::string_view text) {
  bool found = false;
  eachLine(work, text, [&](std::string_view line) {
    found =
        looksLikeTransactionLine(line) && RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), lineAmountRe());
    return found;
  });
  return found;
}

// Each span ends where the next one starts and the last runs to the end of the text; text before
// the first span belongs to none. Accounts in the order A, A, B, A give three spans, A, B, A, so a
// reference can occur more than once.
std::vector<accountSpan> spansFor(readWork& work, std::string_view text,
                                  const std::vector<accountReferenceMatch>& matches,
                                  const std::vector<size_t>& pageStarts) {
  auto sorted = matches;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.Offset < b.Offset; });
  std::vector<accountSpan> spans;
  for (size_t i = 0; i < sorted.size(); ++i) {
    const auto& m = sorted[i];
    if (!spans.empty() && spans.back().reference == m.Reference) continue;
    const size_t lineStart = spanStart(text, m.Offset);
    work.Step(m.Offset - lineStart + 1);
    // The start of the page the line is on (the page starts ascend).
    const auto after = std::upper_bound(pageStarts.begin(), pageStarts.end(), lineStart);
    // With page starts 0 and 500, a line at 620 gives 500. If no page starts at or before the
    // line, the line itself is used, which rules out the move below.
    const size_t page = after == pageStarts.begin() ? lineStart : *std::prev(after);
    size_t start = lineStart;
    // Moves the cut up to the top of the page so that a heading above the reference goes with its
    // account. It stays at the line if an earlier reference is on the page, or if transactions
    // stand in between, since those continue the previous account.
    if (page < lineStart && (i == 0 || sorted[i - 1].Offset < page) &&
        !holdsTransactionLine(work, text.substr(page, lineStart - page)))
      start = page;
    if (!spans.empty()) spans.back().end = start;
    spans.push_back({m.Reference, start, text.size()});
  }
  return spans;
}

std::vector<accountSpan> accountSpansPaged(readWork& work, std::string_view text, const std::vector<size_t>& pageStarts,
                                           const PDFParsingProfile& profile) {
  const auto matches = findAccountReferences(work, text, profile);
  // An empty result means the text is not divided, not that no reference was found.
  if (distinctReferences(matches).size() < 2) return {};
  return spansFor(work, text, matches, pageStarts);
}

// Accepts a part if parsing yields a row, a nonzero ending balance or a starting balance; failing
// that, if a line holds one of the phrases below.
bool corroborated(readWork& work, std::string_view spanText, const PDFParsingProfile& profile, bool invertAmounts) {
  try {
    const auto st = parseWithProfile(work, profile, spanText, invertAmounts);
    if (!st.Rows.empty() || st.EndingBalanceCents != 0 || st.StartingBalanceCents) return true;
  } catch (const platform::Error& e) {
    // A cancelled or expired context must stop the work, not count as a part that failed to parse.
    if (contextEnded(e)) throw;
  }
  bool found = false;
  eachLine(work, spanText, [&](std::string_view line) {
    const auto lower = platform::LowerASCII(line);
    for (const auto phrase : {"statement period", "beginning balance", "ending balance"})
      if (lower.find(phrase) != std::string::npos) found = true;
    return found;
  });
  return found;
}

// A parse failure is kept in ParseError and the section is still returned, without rows or
// balances; only an ended context is thrown from the parse.
statementSection sectionFromSpan(readWork& work, std::string_view spanText, const std::string& reference,
                                 const PDFParsingProfile& profile, bool invertAmounts) {
  statementSection s;
  s.SourceType = std::string(kSourcePDF);
  s.Reference = reference;
  s.Last4 = reference;
  s.HashExternalID = true;
  s.AccountType = accountTypeFor(spanText, reference);
  s.Institution = institutionFrom(spanText, profile);
  work.Step(2 * spanText.size());  // the type and institution read the part
  std::optional<parsedStatement> st;
  try {
    st = parseWithProfile(work, profile, spanText, invertAmounts);
  } catch (const platform::Error& e) {
    if (contextEnded(e)) throw;
    if (!e.Is(ErrActivitySectionNotFound)) {
      s.ParseError = e.Message();
    } else {
      // The part may lack the line that closes the activity section, so a second try lets the
      // section run to the end of the text. The change is made on a copy, leaving the caller's
      // profile alone.
      auto toEnd = profile;
      toEnd.Patterns.ActivityEndPattern = R"(\z)";
      try {
        st = parseWithProfile(work, toEnd, spanText, invertAmounts);
      } catch (const platform::Error& again) {
        if (contextEnded(again)) throw;
        s.ParseError = again.Message();
      }
    }
  }
  if (!st) return s;
  s.Rows = std::move(st->Rows);
  s.ClosingBalanceCents = st->EndingBalanceCents;
  s.HasBalances = true;
  // The flag tells a printed opening balance of zero from one that is missing.
  if (st->StartingBalanceCents) {
    s.OpeningBalanceCents = *st->StartingBalanceCents;
    s.HasOpeningBalance = true;
  }
  s.PeriodEnd = platform::Timestamp::FromUTCDate(st->Date);
  if (st->StatementStartDate) s.PeriodStart = platform::Timestamp::FromUTCDate(*st->StatementStartDate);
  return s;
}

// One part that is not corroborated refuses the whole statement, so no account is dropped
// silently. An undivided text skips that check and reports its trouble through ParseError.
std::vector<statementSection> sectionsFromPDFTextPaged(readWork& work, std::string_view text,
                                                       const std::vector<size_t>& pageStarts,
                                                       const PDFParsingProfile& profile, bool invertAmounts) {
  const auto matches = findAccountReferences(work, text, profile);
  const auto refs = distinctReferences(matches);
  if (refs.size() < 2) return {sectionFromSpan(work, text, refs.empty() ? "" : refs[0], profile, invertAmounts)};
  std::vector<statementSection> out;
  for (const auto& span : spansFor(work, text, matches, pageStarts)) {
    const auto part = text.substr(span.start, span.end - span.start);
    if (!corroborated(work, part, profile, invertAmounts)) throw platform::Error(ErrUnreadableStatement);
    out.push_back(sectionFromSpan(work, part, span.reference, profile, invertAmounts));
  }
  return out;
}

// Falls back to the whole text if the reference is empty, unknown or the text is not divided. If
// an account has several spans, the first one is returned.
std::string_view sectionTextPaged(readWork& work, std::string_view text, const std::vector<size_t>& pageStarts,
                                  const PDFParsingProfile& profile, std::string_view reference) {
  const auto ref = normaliseAccountReference(reference);
  if (ref.empty()) return text;
  for (const auto& span : accountSpansPaged(work, text, pageStarts, profile))
    if (span.reference == ref) return text.substr(span.start, span.end - span.start);
  return text;
}

// Like sectionTextPaged, but returns offsets and searches with a blank profile, so references that
// depend on a profile's settings play no part.
std::pair<size_t, size_t> sectionSpanOf(readWork& work, std::string_view text, const std::vector<size_t>& pageStarts,
                                        std::string_view reference) {
  const auto ref = normaliseAccountReference(reference);
  if (!ref.empty())
    for (const auto& span : accountSpansPaged(work, text, pageStarts, PDFParsingProfile{}))
      if (span.reference == ref) return {span.start, span.end};
  return {0, text.size()};
}

// Parts in the order A, B, A become A, B, with the later rows of A appended to the first. Sections
// without a reference are never joined, since nothing shows they belong together.
std::vector<statementSection> mergeSameAccountSections(std::vector<statementSection> sections) {
  std::vector<statementSection> out;
  // The section each source and reference went into.
  std::map<std::pair<std::string, std::string>, size_t> at;
  for (auto& s : sections) {
    if (s.Reference.empty()) {
      out.push_back(std::move(s));
      continue;
    }
    // Records the index the section is about to take, so the push must follow directly. An index
    // stays valid when out reallocates, unlike a pointer.
    const auto [same, fresh] = at.try_emplace({s.SourceType, s.Reference}, out.size());
    if (fresh) {
      out.push_back(std::move(s));
      continue;
    }
    auto& into = out[same->second];
    into.Rows.insert(into.Rows.end(), std::make_move_iterator(s.Rows.begin()), std::make_move_iterator(s.Rows.end()));
    into.RowErrors.insert(into.RowErrors.end(), s.RowErrors.begin(), s.RowErrors.end());
    into.ExcludedCount += s.ExcludedCount;
    // The closing balance comes from the last part that has balances, the opening from the first:
    // 100 to 150 followed by 150 to 180 becomes 100 to 180. The flag is set last because the
    // opening test reads its old value.
    if (s.HasBalances) {
      into.ClosingBalanceCents = s.ClosingBalanceCents;
      if (!into.HasBalances) {
        into.OpeningBalanceCents = s.OpeningBalanceCents;
        into.HasOpeningBalance = s.HasOpeningBalance;
      }
      into.HasBalances = true;
    }
    // The period widens the same way: the latest end given wins, and the first start is kept.
    if (s.PeriodEnd) into.PeriodEnd = s.PeriodEnd;
    if (!into.PeriodStart) into.PeriodStart = s.PeriodStart;
    // For the error, type and institution the first value that is not empty stays.
    if (into.ParseError.empty()) into.ParseError = s.ParseError;
    if (into.AccountType.empty()) into.AccountType = s.AccountType;
    if (into.Institution.empty()) into.Institution = s.Institution;
    for (const auto& aka : s.AlsoKnownAs)
      if (std::find(into.AlsoKnownAs.begin(), into.AlsoKnownAs.end(), aka) == into.AlsoKnownAs.end())
        into.AlsoKnownAs.push_back(aka);
  }
  return out;
}

}  // namespace zorv::imports
