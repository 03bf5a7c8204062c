/*
 * Finds the account numbers a statement's text prints, and judges from the words around them what
 * type each account is and who issued it. findAccountReferences cuts what its patterns capture
 * down to four digits, and the type lookups then search the text for those digits again.
 * accountTypeFor moves from the most explicit evidence to the weakest. Both findAccountReferences
 * and referenceLine pass over lines that look like transactions, since a row may quote another
 * account's number.
 */
#include "internal/imports/pdf/refs.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <set>

#include "internal/imports/ofx.hpp"
#include "internal/platform/text/text.hpp"

namespace zorv::imports {

namespace {

// Shared by the reference search and accountTypeFromHeading, so both accept the same headings,
// with a hyphen, en dash or em dash before the digits.
const RE2& typeDashRe() {
  static const RE2 re(
      "(?i)\\b(?:checking|savings|money market|brokerage|vault|cd)\\s+account\\s*[-\u2013\u2014]\\s*(\\d{3,})\\b");
  return re;
}

const std::vector<const RE2*>& builtInPatterns() {
  static const RE2 last4(R"((?i)Account Number:\s*(?:X{4}\s+){3}(\d{4}))");
  static const RE2 endingIn(R"((?i)Account(?:\s+Number)?\s+ending in\s+(\d{4}))");
  // The first three groups may be masked or plain digits: "Card 1234-5678-9012-3456" gives 3456.
  // At most 24 characters of one line may stand between the word and the number.
  static const RE2 masked("(?i)\\b(?:account|acct|a/c|card)\\b[^\\n]{0,24}?(?:[Xx*\u2022\\d]{4}[\\s-]+){3}(\\d{4})\\b");
  static const RE2 contiguous("(?i)\\b(?:account|acct|a/c|card)\\b[^\\n]{0,24}?[Xx*\u2022]{4,}(\\d{4})\\b");
  static const RE2 numberLine(R"((?i)\bAccount\s+Number\b\s*:?\s*(\d{6,})\b)");
  static const std::vector<const RE2*> all{&last4, &endingIn, &masked, &contiguous, &typeDashRe(), &numberLine};
  return all;
}

constexpr std::array<std::string_view, 9> kCardMarkers{
    "minimum payment", "payment due date",    "credit limit",      "credit line",       "available credit",
    "new balance",     "payment - thank you", "payment thank you", "payment, thank you"};

}  // namespace

std::string_view lineAround(std::string_view text, size_t offset) {
  if (offset > text.size()) return {};
  // Searching from offset - 1 keeps a newline at the offset as the end of its own line: in
  // "ab\ncd", offset 2 gives "ab" and offset 3 gives "cd". Offset 0 is set apart because the
  // subtraction would wrap round.
  const auto before = offset == 0 ? std::string_view::npos : text.rfind('\n', offset - 1);
  const size_t start = before == std::string_view::npos ? 0 : before + 1;
  const auto end = text.find('\n', offset);
  return text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

// Separators and mask characters fall away: "12-3456" gives "3456", while "123" gives "", which
// findAccountReferences drops.
std::string normaliseAccountReference(std::string_view captured) {
  std::string digits;
  for (char c : captured)
    if (c >= '0' && c <= '9') digits += c;
  return digits.size() < 4 ? std::string() : digits.substr(digits.size() - 4);
}

std::vector<accountReferenceMatch> findAccountReferences(readWork& work, std::string_view text,
                                                         const PDFParsingProfile& profile) {
  std::unique_ptr<RE2> own;
  std::vector<const RE2*> patterns;
  if (!profile.Patterns.AccountRefPattern.empty()) {
    // `own` must live through the whole search, as `patterns` keeps bare pointers. A pattern that
    // doesn't compile is left out and the built-in ones still run.
    own = compileProfilePattern(profile.Patterns.AccountRefPattern);
    if (own->ok()) patterns.push_back(own.get());
  }
  for (const auto* re : builtInPatterns()) patterns.push_back(re);

  std::vector<accountReferenceMatch> out;
  std::set<std::string> seen;
  const re2::StringPiece whole(text.data(), text.size());
  for (const auto* re : patterns) {
    if (re->NumberOfCapturingGroups() < 1) continue;
    work.Step(text.size());
    std::array<re2::StringPiece, 2> m;
    size_t pos = 0;
    while (pos <= text.size() && re->Match(whole, pos, whole.size(), RE2::UNANCHORED, m.data(), 2)) {
      const auto start = static_cast<size_t>(m[0].data() - text.data());
      // An empty match moves on by one, or the loop would find it again without end.
      pos = start + m[0].size() + (m[0].empty() ? 1 : 0);
      work.Step();
      if (m[1].data() == nullptr) continue;
      const auto line = lineAround(text, start);
      work.Step(line.size());
      if (looksLikeTransactionLine(line)) continue;
      auto ref = normaliseAccountReference(std::string_view(m[1].data(), m[1].size()));
      if (ref.empty()) continue;
      // The key is the line's text, not its place, so two patterns matching one heading count
      // once, and so does an identical heading printed further on.
      if (!seen.insert(ref + "@" + std::string(line)).second) continue;
      out.push_back({std::move(ref), start});
    }
  }
  // Matches were gathered pattern by pattern, so only this sort puts them in the order of the
  // text.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Offset < b.Offset; });
  return out;
}

// Headings of other accounts are passed over until one's digits agree with the reference; then
// "Vault Account - 1234" gives "savings" and "Brokerage Account - 1234" gives "investment".
std::string accountTypeFromHeading(std::string_view text, std::string_view reference) {
  re2::StringPiece input(text.data(), text.size());
  std::array<re2::StringPiece, 2> m;
  size_t pos = 0;
  while (pos <= text.size() && typeDashRe().Match(input, pos, input.size(), RE2::UNANCHORED, m.data(), 2)) {
    pos = static_cast<size_t>(m[0].data() - text.data()) + std::max<size_t>(m[0].size(), 1);
    if (last4(std::string_view(m[1].data(), m[1].size())) != reference) continue;
    const auto lower = platform::LowerASCII(std::string_view(m[0].data(), m[0].size()));
    for (const auto word : {"savings", "money market", "vault", "cd "})
      if (lower.find(word) != std::string::npos) return "savings";
    if (lower.find("checking") != std::string::npos) return "checking";
    if (lower.find("brokerage") != std::string::npos) return "investment";
  }
  return {};
}

int cardMarkers(std::string_view text) {
  const auto lower = platform::LowerASCII(text);
  int n = 0;
  for (const auto marker : kCardMarkers)
    if (lower.find(marker) != std::string::npos) ++n;
  return n;
}

// One phrase alone is not enough here; accountTypeFor accepts a single one only when the
// reference's own line names a card too.
bool looksLikeCardStatement(std::string_view text) { return cardMarkers(text) >= 2; }

namespace {

// The first line that gives the part's reference (its last four digits),
// rows aside.
std::optional<std::string_view> referenceLine(std::string_view text, std::string_view reference) {
  if (reference.size() != 4) return std::nullopt;
  for (size_t at = text.find(reference); at != std::string_view::npos; at = text.find(reference, at + 1)) {
    // The four digits must stand alone: "4321" inside "943217" belongs to another number, while
    // "XXXX4321" passes because only digits count as neighbours.
    const bool digitBefore = at > 0 && text[at - 1] >= '0' && text[at - 1] <= '9';
    const bool digitAfter = at + 4 < text.size() && text[at + 4] >= '0' && text[at + 4] <= '9';
    if (digitBefore || digitAfter) continue;
    const auto line = lineAround(text, at);
    if (!looksLikeTransactionLine(line)) return line;
  }
  return std::nullopt;
}

// The type a part's own heading names: the line that gives its reference,
// or the line above it ("Savings" over "Account ending in 2222").
std::string accountTypeNearReference(std::string_view text, std::string_view reference) {
  const auto line = referenceLine(text, reference);
  if (!line) return {};
  std::string near = platform::LowerASCII(*line);
  const size_t lineStart = static_cast<size_t>(line->data() - text.data());
  // The byte before the line's start is the newline that ends the line above, so lineAround
  // returns that line.
  if (lineStart > 0) near += "\n" + platform::LowerASCII(lineAround(text, lineStart - 1));
  for (const auto word : {"savings", "money market"})
    if (near.find(word) != std::string::npos) return "savings";
  if (near.find("checking") != std::string::npos) return "checking";
  return {};
}

// The part's reference is a card's number ("Card ending in 4321"), not a
// bank account's or a debit card's.
bool referenceNamesCard(std::string_view text, std::string_view reference) {
  const auto line = referenceLine(text, reference);
  if (!line) return false;
  const auto lower = platform::LowerASCII(*line);
  return lower.find("card") != std::string::npos && lower.find("debit") == std::string::npos &&
         lower.find("account") == std::string::npos;
}

}  // namespace

// A dash heading wins over card words, and card words win over the words near the reference; when
// none of them decides, the answer is "".
std::string accountTypeFor(std::string_view text, std::string_view reference) {
  auto t = accountTypeFromHeading(text, reference);
  if (!t.empty()) return t;
  // A card's words, or one of them where the reference is a card's.
  const int markers = cardMarkers(text);
  if (markers >= 2 || (markers == 1 && referenceNamesCard(text, reference))) return "credit_card";
  return accountTypeNearReference(text, reference);
}

// A pattern that doesn't compile or has no group, a miss and a blank capture all fall back to the
// profile's fixed Institution.
std::string institutionFrom(std::string_view text, const PDFParsingProfile& profile) {
  if (!profile.Patterns.InstitutionPattern.empty()) {
    const auto re = compileProfilePattern(profile.Patterns.InstitutionPattern);
    std::array<re2::StringPiece, 2> m;
    if (re->ok() && re->NumberOfCapturingGroups() >= 1 &&
        re->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, m.data(), 2) &&
        m[1].data() != nullptr) {
      const auto name = platform::TrimASCIISpace(std::string_view(m[1].data(), m[1].size()));
      if (!name.empty()) return std::string(name);
    }
  }
  return std::string(platform::TrimASCIISpace(profile.Patterns.Institution));
}

}  // namespace zorv::imports
