// Layout detection: account references, section headings, the bank's name
// and the matcher.

#include "internal/imports/pdf/detect_helpers.hpp"

namespace zorv::imports {

// Collects each account reference outside the skipped lines, ranks them by how often their four
// digits occur, then builds patterns for the best ones until one of two limits is reached.
std::vector<PDFDetectedCandidate> detector::detectAccountRef(const std::set<size_t>& skip) {
  std::vector<occurrence> occs;
  std::map<std::string, int> counts;
  for (size_t li = 0; li < lines.size(); ++li) {
    if (skip.count(li)) continue;
    const auto line = lines[li];
    work.Step(line.size() + 1);
    for (const auto& m : allMatches(fixed(kAccountRef), line)) {
      work.Step();
      if (!m.groups[0]) continue;
      occurrence o;
      o.line = li;
      // The group is a view into `line`, so subtracting the pointers gives its offset within the
      // line.
      o.start = static_cast<size_t>(m.groups[0]->data() - line.data());
      o.end = o.start + m.groups[0]->size();
      o.value = std::string(*m.groups[0]);
      o.shape = R"(\d{4})";
      // The expression begins with the account word, so the start of the whole match is where that
      // word stands.
      o.kwIndex = static_cast<int>(m.start);
      o.kwLen = 8;
      ++counts[o.value];
      occs.push_back(std::move(o));
    }
  }
  // Digits seen most often come first: 1234 found three times goes ahead of 9876 found once. The
  // stable sort keeps document order among equal counts.
  std::stable_sort(occs.begin(), occs.end(),
                   [&](const occurrence& a, const occurrence& b) { return counts[a.value] > counts[b.value]; });
  std::vector<PDFDetectedCandidate> out;
  std::set<std::string> seen;
  size_t built = 0;
  for (const auto& o : occs) {
    // At most six candidates are returned. `built` also counts failed and repeated patterns, so a
    // statement full of duplicates can't make this loop run on.
    if (out.size() == 6 || built == kMaxPatternWalk) break;
    work.Step(lines[o.line].size() + 1);
    ++built;
    const auto [pattern, ok] = valuePattern(o);
    // The key joins value and pattern, so the same digits are offered again only when another
    // pattern finds them.
    if (!ok || !seen.insert(o.value + "|" + pattern).second) continue;
    out.push_back({o.value, std::string(trim(lines[o.line])), pattern, ""});
  }
  return out;
}

// Looks at the lines after `startLine` up to and including `lastRow`, and gives the headings in
// order along with a sign for those whose words show one. A negative `startLine` gives empty
// results.
std::pair<std::vector<std::string>, std::map<std::string, std::string>> detector::detectSectionHeadings(
    const RE2& rowRe, int startLine, size_t lastRow) const {
  std::vector<std::string> headings;
  std::map<std::string, std::string> signs;
  if (startLine < 0) return {};
  for (size_t i = static_cast<size_t>(startLine) + 1; i <= lastRow && i < lines.size(); ++i) {
    work.Step(lines[i].size() + 1);
    const auto t = trim(lines[i]);
    if (t.empty() || t.size() > 60 || !rowsOnLine(rowRe, t).empty()) continue;
    // A line with an amount is data or a total, and one with a headerScore of 2 or more is taken
    // as column titles, so neither opens a section.
    if (partial(fixed(kAmountScan), t) || headerScore(lines[i]) >= 2) continue;
    const auto lower = platform::LowerASCII(t);
    // Without this, "Total payments" would become a heading of its own and get the sign "credit".
    if (lower.starts_with("total") || lower.starts_with("continued") || lower.starts_with("page ")) continue;
    // Drops ruled lines and the like, such as "-----".
    if (!hasLetter(t)) continue;
    headings.emplace_back(t);
    // The order settles headings that fit several lists. "Fee refunds" is a credit because refund
    // is tried before fee, and "Credit card purchases" is a charge because the bare word credit is
    // tried last. A heading that fits none is kept without a sign.
    if (partial(fixed(kCreditHeading), t)) {
      signs[std::string(t)] = "credit";
    } else if (partial(fixed(kChargeHeading), t)) {
      signs[std::string(t)] = "charge";
    } else if (partial(fixed(kCreditWord), t)) {
      signs[std::string(t)] = "credit";
    }
  }
  return {headings, signs};
}

// Takes the first line that looks like a name among the first 12 that aren't blank, and returns it
// with its index in `lines`, or an empty text and -1.
std::pair<std::string, int> detector::detectBankLine() const {
  int seen = 0;
  for (size_t i = 0; i < lines.size() && seen < 12; ++i) {
    work.Step(lines[i].size() + 1);
    const auto t = trim(lines[i]);
    if (t.empty()) continue;
    ++seen;
    if (!RE2::FullMatch(StringPiece(t.data(), t.size()), fixed(kBankLine))) continue;
    if (partial(fixed(kGenericBankLine), t)) continue;
    const auto f = fields(t);
    // At least one word must have three bytes or more, so a line of scattered initials such as "A
    // B C" is passed over.
    if (std::none_of(f.begin(), f.end(), [](std::string_view w) { return w.size() >= 3; })) continue;
    return {std::string(t), static_cast<int>(i)};
  }
  return {"", -1};
}

// Finds the line that prints `name` with the least text around it, ignoring ASCII case; the index
// is -1 when there is none.
std::pair<std::string, int> detector::brandLine(std::string_view name) const {
  // "Statement format" is what detectName returns when it finds no name, so there is nothing to
  // look for. The two texts must stay the same.
  if (name.empty() || name == "Statement format") return {"", -1};
  const auto lowerName = platform::LowerASCII(name);
  std::pair<std::string, int> best{"", -1};
  for (size_t i = 0; i < lines.size(); ++i) {
    work.Step(lines[i].size() + 1);
    const auto t = trim(lines[i]);
    if (t.empty()) continue;
    const auto lower = platform::LowerASCII(t);
    if (lower.find(lowerName) == std::string::npos) continue;
    if (!RE2::FullMatch(StringPiece(t.data(), t.size()), fixed(kBankLine))) continue;
    // Dots are allowed in kBankLine, so a web address could pass the check above.
    if (containsAny(lower, {"www.", ".com", "http"})) continue;
    // The shortest line wins, and on equal length the earlier one stays.
    if (best.second < 0 || t.size() < best.first.size()) best = {std::string(t), static_cast<int>(i)};
  }
  return best;
}

// Gives the statement text without its transaction rows. With no row pattern, or one that doesn't
// compile, the text comes back whole.
std::string detector::textWithoutRows(const PDFProfilePatterns& p) const {
  if (p.TransactionRowPattern.empty()) return text;
  const auto re = compile(p.TransactionRowPattern);
  if (!re) return text;
  // The pattern is tested on one line at a time, so wrapped rows are joined first; the lines kept
  // below come from this joined text.
  const auto joined = joinWrappedRows(work, text, p.RowLineCount);
  std::string out;
  bool first = true;
  const std::string_view all = joined;
  for (size_t at = 0;;) {
    const size_t nl = all.find('\n', at);
    const auto line = all.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    work.Step(line.size() + 1);
    if (!partial(*re, trim(line))) {
      // `first` is needed because `out` is still empty after a blank first line: the lines "" and
      // "A" must give "\nA", not "A".
      if (!first) out.push_back('\n');
      out.append(line);
      first = false;
    }
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return out;
}

// Expects lower-case input and raises the first letter of each word, except "of", "and" and "the"
// after the first word: "the house of cards" becomes "The House of Cards".
std::string titleWords(std::string_view lower) {
  std::string out;
  size_t index = 0;
  for (const auto w : fields(lower)) {
    std::string word(w);
    if (index == 0 || (word != "of" && word != "and" && word != "the")) {
      if (!word.empty() && word[0] >= 'a' && word[0] <= 'z') word[0] = static_cast<char>(word[0] - 'a' + 'A');
    }
    if (!out.empty()) out.push_back(' ');
    out += word;
    ++index;
  }
  return out;
}

// A known issuer comes first, with the card network added for card statements, then the label of a
// web domain, then an empty text.
std::string nameFrom(std::string_view text) {
  // Keys are in lower case to fit the lowered match. These names have capitals or wording that
  // titleWords can't produce.
  static const std::map<std::string, std::string> fixedNames = {
      {"us bank", "U.S. Bank"}, {"u.s. bank", "U.S. Bank"},   {"usaa", "USAA"}, {"pnc", "PNC"},  {"hsbc", "HSBC"},
      {"td bank", "TD Bank"},   {"amex", "American Express"}, {"sofi", "SoFi"}, {"citi", "Citi"}};
  if (const auto m = firstMatch(fixed(kKnownIssuer), text)) {
    const auto lower = platform::LowerASCII(text.substr(m->start, m->end - m->start));
    const auto it = fixedNames.find(lower);
    std::string name = it != fixedNames.end() ? it->second : titleWords(lower);
    if (const auto net = firstMatch(fixed(kCardNetwork), text); net && looksLikeCardStatement(text)) {
      std::string network = platform::LowerASCII(text.substr(net->start, net->end - net->start));
      // The short form is spelled out so that the comparison below recognises a name that already
      // has the long one.
      if (network == "amex") network = "american express";
      const auto lowerName = platform::LowerASCII(name);
      // A name that already contains the network doesn't get it twice, and one containing
      // "express" gets no network at all.
      if (lowerName.find(network) == std::string::npos && lowerName.find("express") == std::string::npos) {
        return name + " " + titleWords(network);
      }
    }
    return name;
  }
  if (const auto m = firstMatch(fixed(kDomain), text); m && m->groups[0])
    return titleWords(platform::LowerASCII(*m->groups[0]));
  return "";
}

// Cleans a printed bank line for use as a name. A line with any lower-case ASCII letter keeps its
// capitals; one without is lowered and retitled.
std::string profileNameFrom(std::string_view bankLine) {
  if (bankLine.empty()) return "";
  std::string s(bankLine);
  for (const char* mark : {"\u00ae", "\u2122", "\u00a9"}) s = replaceAll(std::move(s), mark, "");
  // Joining comes after the marks are removed, since a mark standing alone leaves two blanks
  // behind.
  s = joinFields(trim(s));
  const bool noLower = std::none_of(s.begin(), s.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  if (!noLower) return s;
  std::string out;
  const std::string lower = platform::LowerASCII(s);
  // Unlike titleWords this raises the small words too: "TRUST AND SAVINGS" becomes "Trust And
  // Savings".
  for (const auto w : fields(lower)) {
    std::string word(w);
    if (!word.empty() && word[0] >= 'a' && word[0] <= 'z') word[0] = static_cast<char>(word[0] - 'a' + 'A');
    if (!out.empty()) out.push_back(' ');
    out += word;
  }
  return out;
}

// `nameText` is searched before the bank line is used, so a known issuer or domain wins over the
// printed line. The result is never empty.
std::string detector::detectName(std::string_view bankLine, std::string_view nameText) const {
  work.Step(3 * (nameText.size() + text.size()));
  if (auto n = nameFrom(nameText); !n.empty()) return n;
  if (auto n = profileNameFrom(bankLine); !n.empty()) return n;
  return "Statement format";
}

// Shows what `pattern` matches first in the statement, on one line with digits masked: "Closing
// Date 01/31/2024" becomes "Closing Date ##/##/####". Empty when the pattern doesn't compile or
// match.
std::string detector::quoted(const std::string& pattern) const {
  work.Step(text.size() + pattern.size());
  const auto re = compile(pattern);
  if (!re) return "";
  const auto m = firstMatch(*re, text);
  if (!m) return "";
  const std::string spaced = joinFields(trim(std::string_view(text).substr(m->start, m->end - m->start)));
  std::string out;
  for (size_t i = 0; i < spaced.size();) {
    const auto c = decodeUTF8At(spaced, i);
    if (u_isdigit(static_cast<UChar32>(c.cp))) {
      out.push_back('#');
    } else {
      out.append(spaced, i, c.len);
    }
    i += c.len;
  }
  if (out.size() > 70) {
    // Cut at a character boundary at or before byte 67.
    size_t cut = 67;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    // The ellipsis takes three bytes in UTF-8, so 67 bytes plus it come to the limit of 70.
    out = out.substr(0, cut) + "\u2026";
  }
  return out;
}

// Lists patterns that could recognise this layout, pairs of clues before single ones, and keeps
// those that match the statement at hand.
std::vector<PDFDetectedCandidate> detector::detectMatcher(const std::string& bankLine,
                                                          const std::optional<occurrence>& closing,
                                                          const std::string& activityStart, bool rowsFound) const {
  const std::string datePattern = closing ? closing->pattern : "";
  // `closing` may be absent; the pattern is then empty and the date offers drop out.
  const bool dateOK = !datePattern.empty() && hasLiteralWord(datePattern);
  const bool headerOK =
      rowsFound && !activityStart.empty() && activityStart != R"(\A)" && hasLiteralWord(activityStart);
  // Both quotes serve only the descriptions and come out empty for an empty pattern.
  const std::string H = quoted(activityStart);
  const std::string D = quoted(datePattern);
  std::vector<std::pair<std::string, std::string>> offers;  // pattern, description
  if (dateOK && headerOK) {
    // Both orders are spelled out because RE2 has no lookahead to ask for two texts in any order.
    // (?s) lets the dot cross line breaks.
    offers.emplace_back("(?s)(?:" + datePattern + ".*" + activityStart + "|" + activityStart + ".*" + datePattern + ")",
                        "the date label \"" + D + "\" together with the table header \"" + H + "\"");
  }
  if (!bankLine.empty() && headerOK) {
    // Here only one order is offered: the bank line has to come before the table header.
    offers.emplace_back("(?s)" + anchorPattern(bankLine) + ".*?" + activityStart,
                        "the line \"" + bankLine + "\" together with the table header \"" + H + "\"");
  }
  if (headerOK) offers.emplace_back(activityStart, "the table header \"" + H + "\"");
  if (dateOK) offers.emplace_back(datePattern, "the date label \"" + D + "\"");
  if (!bankLine.empty()) offers.emplace_back(anchorPattern(bankLine), "the line \"" + bankLine + "\"");
  std::vector<PDFDetectedCandidate> out;
  for (auto& [pattern, description] : offers) {
    if (pattern.empty()) continue;
    work.Step(text.size() + pattern.size());
    const auto re = compile(pattern);
    // An offer that doesn't find its own statement is dropped, as when the bank line stands below
    // the table header.
    if (!re || !partial(*re, text)) continue;
    // Of equal patterns the earlier one stays, with its description.
    if (std::any_of(out.begin(), out.end(), [&p = pattern](const auto& c) { return c.Pattern == p; })) continue;
    out.push_back({description, "", pattern, ""});
  }
  return out;
}

}  // namespace zorv::imports
