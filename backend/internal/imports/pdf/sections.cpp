/*
 * Cuts a statement's text into one part per account and reads each part with the profile into a
 * section. sectionsFromPDFTextPaged drives this: the references found become spans, corroborated
 * checks each span, and sectionFromSpan reads it. With fewer than two distinct references the
 * whole text is read as one, unless its balances show several tables. mergeSameAccountSections is
 * a separate step that joins the sections of one account, relying on the SourceType and Reference
 * set on them.
 */
#include "internal/imports/pdf/sections.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "internal/platform/text/text.hpp"

namespace zorv::imports {

namespace {

const RE2& lineAmountRe() {
  static const RE2 re(R"(\d{1,3}(?:,\d{3})*\.\d{2})");
  return re;
}

// Calls fn with each line until it returns true; a step of `work` per byte.
template <class Fn>
void eachLine(readWork& work, std::string_view text, Fn&& fn) {
  for (size_t start = 0;;) {
    const auto nl = text.find('\n', start);
    work.Step((nl == std::string_view::npos ? text.size() : nl) - start + 1);
    if (fn(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start))) return;
    if (nl == std::string_view::npos) return;
    start = nl + 1;
  }
}

}  // namespace

size_t spanStart(std::string_view text, size_t offset) {
  if (offset == 0) return 0;
  const auto nl = text.rfind('\n', std::min(offset, text.size()) - 1);
  return nl == std::string_view::npos ? 0 : nl + 1;
}

std::vector<std::string> distinctReferences(const std::vector<accountReferenceMatch>& matches) {
  std::vector<std::string> out;
  // The set views strings inside `matches`, which stay put, rather than those in `out`, which move
  // when the vector grows.
  std::unordered_set<std::string_view> seen;
  for (const auto& m : matches)
    if (seen.insert(m.Reference).second) out.push_back(m.Reference);
  return out;
}

// A line needs both the look of a transaction and an amount such as 12.34. spansFor uses the
// answer to tell rows carried onto a new page from the top of a new account's page.
bool holdsTransactionLine(readWork& work, std::string_view text) {
  bool found = false;
  eachLine(work, text, [&](std::string_view line) {
    found =
        looksLikeTransactionLine(line) && RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), lineAmountRe());
    return found;
  });
  return found;
}

// The spans touch: each ends where the next starts, and the last runs to the end of the text. Text
// before the first span belongs to none. An account whose number is found again after another
// account's gets a second span.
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
    // With no page start at or before the line, the line serves as its own page and the span is
    // not moved back.
    const size_t page = after == pageStarts.begin() ? lineStart : *std::prev(after);
    size_t start = lineStart;
    // With pages at 0 and 500 and a heading at 560, the span starts at 500 if the previous
    // reference lies before 500 and bytes 500 to 560 hold no row. Rows there carry on the earlier
    // account's table, so the span then starts at 560. The test uses sorted[i - 1] rather than the
    // last span, because a repeated number that opened no span still shows that the top of this
    // page belongs to the earlier account.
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
  if (distinctReferences(matches).size() < 2) return {};
  return spansFor(work, text, matches, pageStarts);
}

namespace {

// Each match of `pattern` in the text: where it starts and its first group.
std::vector<std::pair<size_t, std::string_view>> allCaptures(readWork& work, std::string_view text,
                                                             const std::string& pattern) {
  std::vector<std::pair<size_t, std::string_view>> out;
  if (pattern.empty()) return out;
  const auto re = compileProfilePattern(pattern);
  if (!re->ok() || re->NumberOfCapturingGroups() < 1) return out;
  const re2::StringPiece whole(text.data(), text.size());
  std::array<re2::StringPiece, 2> m;
  work.Step(text.size());
  for (size_t pos = 0; pos <= text.size() && re->Match(whole, pos, whole.size(), RE2::UNANCHORED, m.data(), 2);) {
    const auto end = static_cast<size_t>(m[0].data() - text.data()) + m[0].size();
    // The offset kept is the group's own, not the whole match's, and the captures are views into
    // `text`, which must outlive them.
    if (m[1].data() != nullptr)
      out.emplace_back(static_cast<size_t>(m[1].data() - text.data()), std::string_view(m[1].data(), m[1].size()));
    pos = std::max(end, pos + 1);
  }
  return out;
}

// The lines of `head` that print the statement's dates as the profile reads
// them, for a part of the statement that prints none of its own.
std::string datesOf(readWork& work, std::string_view head, const PDFParsingProfile& profile) {
  std::string out;
  for (const auto* pattern : {&profile.Patterns.DatePattern, &profile.Patterns.StartDatePattern}) {
    const auto got = allCaptures(work, head, *pattern);
    if (got.empty()) continue;
    // Only the first match of each pattern is used, and a line holding both dates is copied once.
    // The newline put after each line lets the part be appended straight on.
    const auto line = lineAround(head, got.front().first);
    if (out.find(line) != std::string::npos) continue;
    out.append(line);
    out.push_back('\n');
  }
  return out;
}

bool printsDate(readWork& work, std::string_view text, const PDFParsingProfile& profile) {
  return !allCaptures(work, text, profile.Patterns.DatePattern).empty();
}

}  // namespace

std::string sharedDates(readWork& work, std::string_view text, const accountSpan& span,
                        const PDFParsingProfile& profile) {
  // A span at 0 has nothing before it to borrow from. Otherwise the dates are sought in all the
  // text before the span, earlier accounts' parts included.
  if (span.start == 0 || printsDate(work, text.substr(span.start, span.end - span.start), profile)) return {};
  return datesOf(work, text.substr(0, span.start), profile);
}

size_t accountTables(readWork& work, std::string_view text, const PDFParsingProfile& profile) {
  const auto& p = profile.Patterns;
  const auto opens = allCaptures(work, text, p.StartingBalancePattern);
  const auto closes = allCaptures(work, text, p.EndingBalancePattern);
  // Both kinds of balance are needed; zero means the balances say nothing about tables.
  if (opens.empty() || closes.empty()) return 0;
  // Walk the balances in text order: an opening after a closing starts
  // another table unless it is that closing carried over.
  size_t tables = 1;
  std::optional<int64_t> closed;
  size_t o = 0, c = 0;
  while (o < opens.size() || c < closes.size()) {
    if (o < opens.size() && (c == closes.size() || opens[o].first < closes[c].first)) {
      const auto v = readRowAmount(opens[o].second, p.AmountSign);
      // After a closing of 1,200.00, an opening of 1,200.00 is the same table going on, while one
      // of 50.00 starts a second table. If either amount gave no value, nothing is added.
      if (closed && v && *v != *closed) ++tables;
      // Cleared so that a second opening with no closing in between is not counted as another
      // table.
      closed.reset();
      ++o;
    } else {
      closed = readRowAmount(closes[c].second, p.AmountSign);
      ++c;
    }
  }
  return tables;
}

std::string unsplitAccountsWords(size_t tables) {
  return "this statement shows " + std::to_string(tables) +
         " tables, each between its own beginning and ending balance, and no account number over each to tell "
         "them apart; it can't be read as one account's statement";
}

// A part passes when the profile finds a row or a balance in it or, failing that, when it prints
// one of three phrases. sectionsFromPDFTextPaged refuses the whole statement if a single part
// fails.
bool corroborated(readWork& work, std::string_view spanText, const PDFParsingProfile& profile, bool invertAmounts) {
  try {
    const auto st = parseWithProfile(work, profile, spanText, invertAmounts);
    // The starting balance is optional, so a zero one still counts; an ending balance of zero does
    // not.
    if (!st.Rows.empty() || st.EndingBalanceCents != 0 || st.StartingBalanceCents) return true;
  } catch (const platform::Error& e) {
    // An error that contextEnded recognises must reach the caller; taken for a failed reading, it
    // would let the work go on.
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

// A failed reading is mostly not thrown: the section comes back with its type, institution and
// ParseError, but without rows or balances. Only errors that contextEnded recognises go up to the
// caller.
statementSection sectionFromSpan(readWork& work, std::string_view spanText, const std::string& reference,
                                 const PDFParsingProfile& profile, bool invertAmounts) {
  statementSection s;
  s.SourceType = std::string(kSourcePDF);
  s.Reference = reference;
  s.Last4 = reference;
  // lineKey reads this flag and then compares rows by payee instead of by ExternalID.
  s.HashExternalID = true;
  s.AccountType = accountTypeFor(spanText, reference);
  s.Institution = institutionFrom(spanText, profile);
  work.Step(2 * spanText.size());  // the type and institution read the part
  std::optional<parsedStatement> st;
  try {
    st = readWithProfile(work, profile, spanText, invertAmounts);
  } catch (const platform::Error& e) {
    if (contextEnded(e)) throw;
    if (!e.Is(ErrActivitySectionNotFound)) {
      s.ParseError = e.Message();
    } else {
      auto toEnd = profile;
      // The second try lets the activity run to the end of the part, the only place \z matches. It
      // changes a copy, so the caller's profile keeps its own end pattern.
      toEnd.Patterns.ActivityEndPattern = R"(\z)";
      try {
        st = readWithProfile(work, toEnd, spanText, invertAmounts);
      } catch (const platform::Error& again) {
        if (contextEnded(again)) throw;
        s.ParseError = again.Message();
      }
    }
  }
  if (!st) return s;
  s.Rows = std::move(st->Rows);
  s.RowErrors = std::move(st->RowErrors);
  s.ClosingBalanceCents = st->EndingBalanceCents;
  // Set for every part that was read, even with an ending balance of zero; joinStatements takes
  // balances only from sections that have it.
  s.HasBalances = true;
  if (st->StartingBalanceCents) {
    s.OpeningBalanceCents = *st->StartingBalanceCents;
    s.HasOpeningBalance = true;
  }
  s.PeriodEnd = platform::Timestamp::FromUTCDate(st->Date);
  if (st->StatementStartDate) s.PeriodStart = platform::Timestamp::FromUTCDate(*st->StatementStartDate);
  return s;
}

std::vector<statementSection> sectionsFromPDFTextPaged(readWork& work, std::string_view text,
                                                       const std::vector<size_t>& pageStarts,
                                                       const PDFParsingProfile& profile, bool invertAmounts) {
  const auto matches = findAccountReferences(work, text, profile);
  const auto refs = distinctReferences(matches);
  if (refs.size() < 2) {
    // Tables of two accounts with nothing to tell them apart are refused:
    // read as one, an account would hold the other's lines.
    if (const size_t tables = accountTables(work, text, profile); tables > 1)
      throw platform::Error(ErrUnreadableStatement, unsplitAccountsWords(tables));
    // One reference takes the whole text however often it is printed. With none, Reference stays
    // empty and mergeSameAccountSections leaves the section alone.
    return {sectionFromSpan(work, text, refs.empty() ? "" : refs[0], profile, invertAmounts)};
  }
  std::vector<statementSection> out;
  const auto spans = spansFor(work, text, matches, pageStarts);
  for (const auto& span : spans) {
    std::string withDates = sharedDates(work, text, span, profile);
    const auto part = text.substr(span.start, span.end - span.start);
    // The borrowed dates go in front of the part, so `read` may view `withDates` and is valid only
    // within this turn of the loop.
    const std::string_view read = withDates.empty() ? part : std::string_view(withDates.append(part));
    if (!corroborated(work, read, profile, invertAmounts)) throw platform::Error(ErrUnreadableStatement);
    out.push_back(sectionFromSpan(work, read, span.reference, profile, invertAmounts));
  }
  return out;
}

// When an account has several spans, the first is returned. A reference with fewer than four
// digits, or one with no span, gives the whole text.
std::string_view sectionTextPaged(readWork& work, std::string_view text, const std::vector<size_t>& pageStarts,
                                  const PDFParsingProfile& profile, std::string_view reference) {
  const auto ref = normaliseAccountReference(reference);
  if (ref.empty()) return text;
  for (const auto& span : accountSpansPaged(work, text, pageStarts, profile))
    if (span.reference == ref) return text.substr(span.start, span.end - span.start);
  return text;
}

// Looks up the span as sectionTextPaged does, but with a default profile, so the caller's own
// account pattern plays no part in the cut.
std::pair<size_t, size_t> sectionSpanOf(readWork& work, std::string_view text, const std::vector<size_t>& pageStarts,
                                        std::string_view reference) {
  const auto ref = normaliseAccountReference(reference);
  if (!ref.empty())
    for (const auto& span : accountSpansPaged(work, text, pageStarts, PDFParsingProfile{}))
      if (span.reference == ref) return {span.start, span.end};
  return {0, text.size()};
}

std::optional<platform::Timestamp> endOf(const statementSection& s) {
  if (s.PeriodEnd) return s.PeriodEnd;
  if (s.ListEnd) return s.ListEnd;
  std::optional<platform::Timestamp> last;
  for (const auto& r : s.Rows)
    if (!last || *last < r.Date) last = r.Date;
  return last;
}

namespace {

// When a statement starts: its period start, else its earliest row.
std::optional<platform::Timestamp> startOf(const statementSection& s) {
  if (s.PeriodStart) return s.PeriodStart;
  std::optional<platform::Timestamp> first;
  for (const auto& r : s.Rows)
    if (!first || r.Date < *first) first = r.Date;
  return first;
}

// What makes a row the same line in two statements of one account: its
// bank id (else its payee, as a computed id reads it), amount and day.
std::string lineKey(const statementSection& s, const stagingRow& r) {
  // The prefixes keep a payee from equalling a bank id. A payee "Coffee Shop" with -450 cents on
  // day 19800 gives "p:coffee shop|-450|19800".
  std::string key = s.HashExternalID || r.ExternalID.empty() ? "p:" + lowerText(trimSpace(r.Payee)) : "i:" + r.ExternalID;
  key += '|' + std::to_string(r.AmountCents) + '|' + std::to_string(r.Date.UTCDate().days);
  return key;
}

// The statements of one account (positions in `sections`, in file order)
// joined into the first of them.
statementSection joinStatements(std::vector<statementSection>& sections, const std::vector<size_t>& parts) {
  // The opening balance and period start come from the statement that starts
  // first, the closing balance and period end from the one that ends last,
  // whatever their order in the file; of those with balances when any has.
  // Equal ends go to the later in the file, equal starts to the earlier.
  std::optional<size_t> opener, closer;
  for (const size_t i : parts) {
    const statementSection& s = sections[i];
    if (!s.HasBalances) continue;
    // An empty optional sorts below any date, so a statement without dates counts as the earliest,
    // both here and in the test for the closer.
    if (!opener || startOf(s) < startOf(sections[*opener])) opener = i;
    if (!closer || !(endOf(s) < endOf(sections[*closer]))) closer = i;
  }
  // Copied before the move below, since the opener may be the very section that is moved from.
  const int64_t opening = opener ? sections[*opener].OpeningBalanceCents : 0;
  const bool hasOpening = opener && sections[*opener].HasOpeningBalance;
  statementSection into = std::move(sections[parts[0]]);
  std::optional<platform::Timestamp> periodStart = into.PeriodStart, periodEnd = into.PeriodEnd;
  if (opener) {
    into.OpeningBalanceCents = opening;
    into.HasOpeningBalance = hasOpening;
  }
  // How many times each line occurs in one statement read so far, at most:
  // a later statement's row repeating one of them is the same line again.
  std::unordered_map<std::string, int> earlier;
  for (const auto& r : into.Rows) ++earlier[lineKey(into, r)];
  for (size_t k = 1; k < parts.size(); ++k) {
    statementSection& s = sections[parts[k]];
    if (s.HasBalances && closer == parts[k]) into.ClosingBalanceCents = s.ClosingBalanceCents;
    std::unordered_map<std::string, int> here;
    for (auto& r : s.Rows) {
      std::string key = lineKey(s, r);
      // If earlier statements held a line twice at most and this one holds it three times, the
      // first two (seen 0 and 1) are dropped and the third (seen 2) is kept.
      const int seen = here[key]++;
      const auto it = earlier.find(key);
      if (it != earlier.end() && seen < it->second) continue;  // a repeat of an earlier statement's row
      into.Rows.push_back(std::move(r));
    }
    // Done only after the whole statement is read, so that its own equal rows don't cancel each
    // other. The larger count is kept, not the sum: two and then three give three, which is how
    // many such rows `into` now holds.
    for (auto& [key, n] : here) {
      int& most = earlier[key];
      most = std::max(most, n);
    }
    into.RowErrors.insert(into.RowErrors.end(), s.RowErrors.begin(), s.RowErrors.end());
    into.ExcludedCount += s.ExcludedCount;
    into.HasBalances = into.HasBalances || s.HasBalances;
    if (s.PeriodEnd && (!periodEnd || *periodEnd < *s.PeriodEnd)) periodEnd = s.PeriodEnd;
    if (s.PeriodStart && (!periodStart || *s.PeriodStart < *periodStart)) periodStart = s.PeriodStart;
    if (s.ListEnd && (!into.ListEnd || *into.ListEnd < *s.ListEnd)) into.ListEnd = s.ListEnd;
    if (into.ParseError.empty()) into.ParseError = s.ParseError;
    if (into.AccountType.empty()) into.AccountType = s.AccountType;
    if (into.Institution.empty()) into.Institution = s.Institution;
    for (const auto& aka : s.AlsoKnownAs)
      if (std::find(into.AlsoKnownAs.begin(), into.AlsoKnownAs.end(), aka) == into.AlsoKnownAs.end())
        into.AlsoKnownAs.push_back(aka);
  }
  into.PeriodStart = periodStart;
  into.PeriodEnd = periodEnd;
  return into;
}

}  // namespace

std::vector<statementSection> mergeSameAccountSections(std::vector<statementSection> sections) {
  // The statements of each source and reference, in file order; a section
  // without a reference stands alone.
  std::vector<std::vector<size_t>> groups;
  // SourceType is part of the key, so equal references from two kinds of source stay apart.
  std::map<std::pair<std::string, std::string>, size_t> at;
  for (size_t i = 0; i < sections.size(); ++i) {
    const auto& s = sections[i];
    if (s.Reference.empty()) {
      groups.push_back({i});
      continue;
    }
    const auto [same, fresh] = at.try_emplace({s.SourceType, s.Reference}, groups.size());
    if (fresh) {
      groups.push_back({i});
    } else {
      groups[same->second].push_back(i);
    }
  }
  std::vector<statementSection> out;
  out.reserve(groups.size());
  for (const auto& parts : groups) {
    // Each section's position is in exactly one group, so it is moved from once. The result
    // follows the order in which each group's first section stood.
    out.push_back(parts.size() == 1 ? std::move(sections[parts[0]]) : joinStatements(sections, parts));
  }
  return out;
}

}  // namespace zorv::imports
