// Layout detection: the markers above and below the rows that bound the
// activity window.

#include "internal/imports/pdf/detect_helpers.hpp"

namespace zorv::imports {

// Counts the transaction rows that a pair of marker patterns would let through, so a caller can
// compare the number with the one it expects. The result is nullopt when either pattern fails to
// compile or activityWindows gives nothing; a returned pair has true as its second value, even
// when the count is zero.
std::optional<std::pair<int64_t, bool>> countRowsInWindow(readWork& work, std::string_view text,
                                                          const std::string& startPattern,
                                                          const std::string& endPattern, const RE2& rowRe,
                                                          int64_t rowLineCount) {
  const auto start = compile(startPattern);
  const auto end = compile(endPattern);
  if (!start || !end) return std::nullopt;
  const auto windows = activityWindows(work, text, *start, *end);
  if (!windows) return std::nullopt;
  int64_t n = 0;
  for (const auto& w : *windows) {
    // Wrapped rows are joined before counting, so rowRe is tried on the joined lines rather than
    // on the raw ones.
    const std::string window = joinWrappedRows(work, text.substr(w.start, w.end - w.start), rowLineCount);
    for (size_t at = 0;;) {
      const size_t nl = window.find('\n', at);
      const auto piece =
          trim(std::string_view(window).substr(at, nl == std::string::npos ? std::string_view::npos : nl - at));
      // The extra 1 charges work for blank lines too. The break comes after the count so that a
      // last line without a newline is still included.
      work.Step(piece.size() + 1);
      n += static_cast<int64_t>(rowsOnLine(rowRe, piece).size());
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
  }
  return std::make_pair(n, true);
}

// Gathers scored marker candidates around the known rows, drops those that would cut into the
// table, then tries pairs until one bounds exactly want rows.
detector::activityWindow detector::detectActivityWindow(const RE2& rowRe, size_t firstRow, size_t lastRow,
                                                        int64_t want) {
  struct cand {
    size_t line;
    int score;
  };
  std::vector<cand> starts;
  for (size_t k = 1; k <= 15 && k <= firstRow; ++k) {
    const size_t i = firstRow - k;
    const auto t = trim(lines[i]);
    if (t.empty() || !rowsOnLine(rowRe, t).empty()) continue;
    int score = 3 * headerScore(lines[i]);
    if (containsAny(platform::LowerASCII(t), {"transaction", "activity", "detail"})) score += 2;
    // Nearness bonus, equal to (15 - k) / 4 in whole numbers: 3 for the closest three lines, 2 for
    // k = 4 to 7, 1 for k = 8 to 11, then 0.
    score += (static_cast<int>(i) - static_cast<int>(firstRow) + 15) / 4;
    starts.push_back({i, score});
  }
  // Stability matters here: candidates were added nearest first, so equal scores keep the closer
  // line ahead.
  std::stable_sort(starts.begin(), starts.end(), [](const cand& a, const cand& b) { return a.score > b.score; });
  std::vector<cand> ends;
  for (size_t i = lastRow + 1; i <= lastRow + 12 && i < lines.size(); ++i) {
    const auto t = trim(lines[i]);
    if (t.empty() || !rowsOnLine(rowRe, t).empty() || furniture.count(t) > 0) continue;
    // A line that scores as a column header ends the search, so nothing from it onwards can become
    // an end marker.
    if (headerScore(lines[i]) >= 2) break;
    const auto lower = platform::LowerASCII(t);
    int score = 0;
    // The bonuses add up: "Total interest" directly below the last row gets 4 + 3 + 1 = 8.
    if (lower.find("interest") != std::string::npos) score += 4;
    if (lower.starts_with("total")) {
      score += 3;
    } else if (lower.find("total") != std::string::npos) {
      score += 1;
    }
    if (containsAny(lower, {"ending balance", "closing balance"})) score += 3;
    if (i == lastRow + 1) score += 1;
    ends.push_back({i, score});
  }
  std::stable_sort(ends.begin(), ends.end(), [](const cand& a, const cand& b) {
    // Ties go to the line further down, the opposite of the start markers.
    if (a.score != b.score) return a.score > b.score;
    return a.line > b.line;
  });

  // A marker that matches within the table would cut it there: a start
  // marker never matches a row, an end marker nothing between the first row
  // and the last (a wrapped description's second line, a payee, a balance
  // carried over a page).
  std::string rowText, spanText;
  for (size_t i = firstRow; i <= lastRow && i < lines.size(); ++i) {
    const auto t = trim(lines[i]);
    work.Step(t.size() + 1);
    spanText.append(t);
    spanText.push_back('\n');
    if (rowsOnLine(rowRe, t).empty()) continue;
    rowText.append(t);
    rowText.push_back('\n');
  }
  const auto within = [&](const std::string& pattern, const std::string& part) {
    work.Step(part.size() + 1);
    const auto re = compile(pattern);
    // A pattern that won't compile counts as a match, so the callers drop it.
    return !re || partial(*re, part);
  };

  activityWindow out;
  std::vector<int> startLines;
  for (const auto& c : starts) {
    const std::string t(trim(lines[c.line]));
    auto pattern = anchorPattern(t);
    if (std::any_of(out.starts.begin(), out.starts.end(), [&](const auto& x) { return x.Pattern == pattern; }))
      continue;
    if (within(pattern, rowText)) continue;
    out.starts.push_back({t, t, std::move(pattern), ""});
    // Kept in step with out.starts, index for index.
    startLines.push_back(static_cast<int>(c.line));
  }
  if (out.starts.empty()) {
    out.starts.push_back({"(start of statement)", "", R"(\A)", ""});
    startLines.push_back(-1);
  }
  for (const auto& c : ends) {
    const std::string t(trim(lines[c.line]));
    auto pattern = anchorPattern(t);
    if (std::any_of(out.ends.begin(), out.ends.end(), [&](const auto& x) { return x.Pattern == pattern; })) continue;
    if (within(pattern, spanText)) continue;
    out.ends.push_back({t, t, std::move(pattern), ""});
  }
  // Added last and unconditionally, so out.ends is never empty.
  out.ends.push_back({"(end of statement)", "", R"(\z)", ""});

  // Best scores come first, and at most 6 x 8 = 48 pairs are counted.
  for (size_t s = 0; s < out.starts.size() && s < 6; ++s) {
    for (size_t e = 0; e < out.ends.size() && e < 8; ++e) {
      const auto got = countRowsInWindow(work, printed.empty() ? std::string_view(text) : printed,
                                         out.starts[s].Pattern, out.ends[e].Pattern, rowRe, printedRowLines);
      if (!got || got->first != want) continue;
      // Moves the winner to the front and keeps the others in order: with s = 2, a b c d becomes c
      // a b d.
      std::rotate(out.starts.begin(), out.starts.begin() + static_cast<std::ptrdiff_t>(s),
                  out.starts.begin() + static_cast<std::ptrdiff_t>(s) + 1);
      std::rotate(out.ends.begin(), out.ends.begin() + static_cast<std::ptrdiff_t>(e),
                  out.ends.begin() + static_cast<std::ptrdiff_t>(e) + 1);
      // startLines was not rotated, so s still points at the winner's line.
      out.startLine = startLines[s];
      return out;
    }
  }
  notef(
      "Couldn't find a pair of start/end markers that bounds exactly the transaction rows \u2014 check the rows "
      "table carefully.");
  // Without a matching pair the lists stay in score order, and the top start marker supplies the
  // line, or -1 for the start of the statement.
  out.startLine = startLines.front();
  return out;
}

}  // namespace zorv::imports
