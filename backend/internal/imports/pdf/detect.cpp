#include "internal/imports/pdf/detect_helpers.hpp"
#include "internal/imports/running_balance.hpp"
#include "internal/pdfium/document.hpp"

namespace zorv::imports {

detectionResult detectPDFProfileWith(readWork& work, std::string_view text, const std::vector<rowShapeSpec>& specs,
                                     std::string_view printed, int64_t rowLineCount) {
  detector d{work, std::string(text), specs};
  d.printed = printed;
  d.printedRowLines = printed.empty() ? 0 : rowLineCount;
  detectionResult r;
  auto& prof = r.profile.Patterns;

  const auto found = d.detectRows();
  r.rowShapes = found.shapes;
  // A dated line of the table that names the closing balance ("31 Mar
  // CLOSING BALANCE 4,363.40") is the statement's figure, not a row.
  std::set<size_t> skip;
  for (const auto i : found.lines)
    if (!closesRows(trim(d.lines[i]))) skip.insert(i);
  const RE2& rowRe = *found.chosen.re;

  const auto block = d.chooseRowGroup(found.lines);
  {
    std::vector<std::string_view> trimmed;
    trimmed.reserve(d.lines.size());
    for (const auto l : d.lines) trimmed.push_back(trim(l));
    d.furniture = pageFurniture(work, trimmed, [&](size_t i) { return d.isHeaderLine(i); });
  }
  if (!block.empty()) {
    for (const auto i : block) {
      work.Step(d.lines[i].size() + 1);
      r.rowCount += static_cast<int64_t>(rowsOnLine(rowRe, trim(d.lines[i])).size());
    }
    d.notef("Found " + std::to_string(r.rowCount) + " transaction row(s) laid out as " +
            found.chosen.spec.description() + ".");
  } else {
    d.notef(kNoRowsNote);
    if (printsDecimalComma(d.text)) d.notef("The rows can't be read: " + std::string(kDecimalCommaStatement) + ".");
  }

  std::vector<detectedRow> blockRows;
  for (const auto i : block) {
    work.Step(d.lines[i].size() + 1);
    for (auto& row : rowsOnLine(rowRe, trim(d.lines[i]))) blockRows.push_back(std::move(row));
  }

  auto dates = d.scanDates(skip);
  auto picked = d.pickDates(dates);
  // The order of day and month in numeric dates, from the statement itself;
  // the rows and the statement's dates are read in it.
  const auto order = chooseDateOrder(blockRows, dates, picked);
  const auto toOrder = [&](std::string& layout) {
    if (layout.find('/') == std::string::npos) return;
    if (order.order == dateOrder::kDayFirst) {
      layout = dayFirstLayout(layout);
    } else if (order.order == dateOrder::kMonthFirst && dayFirstSlashLayout(layout)) {
      layout = layout == "02/01/2006" ? "01/02/2006"
               : layout == "2/1/2006" ? "1/2/2006"
               : layout == "02/01/06" ? "01/02/06"
                                      : "1/2/06";
    }
  };
  for (auto& o : dates) toOrder(o.layout);
  if (picked.closing) toOrder(picked.closing->layout);
  if (picked.opening) toOrder(picked.opening->layout);
  if (picked.opening && picked.openingLayout.find('/') != std::string::npos)
    picked.openingLayout = picked.opening->layout;
  r.dateCandidates = d.candidatesFor(dates, &occurrence::endScore, false);
  if (found.chosen.spec.dayFirst) {
    prof.RowDateFormat = found.chosen.spec.yearDate ? "D MMM YYYY" : "D MMM";
  } else if (order.order == dateOrder::kDayFirst) {
    prof.RowDateFormat = found.chosen.spec.yearDate ? "DD/MM/YYYY" : "DD/MM";
  }
  if (order.order == dateOrder::kDayFirst) {
    d.notef("Dates are printed with the day first (31/01), as " + order.why + ".");
  } else if (order.order == dateOrder::kUnknown && order.numeric && !found.chosen.spec.dayFirst) {
    r.dateOrderUnknown = true;
    d.notef(
        "The dates on this statement don't show whether the day or the month comes first; they are read with the "
        "month first (01/31). If the statement prints the day first (31/01), choose that date order.");
  }
  if (picked.closing) {
    prof.DatePattern = picked.closing->pattern;
    prof.DateLayout = picked.closing->layout;
    d.notef("Statement end date " + platform::Quote(picked.closing->value) + " taken from the line " +
            platform::Quote(trim(d.lines[picked.closing->line])) + ".");
    r.startDateCandidates = d.candidatesFor(dates, &occurrence::startScore, true);
    if (picked.opening) {
      prof.StartDatePattern = picked.opening->pattern;
      if (picked.openingLayout != picked.closing->layout) prof.StartDateLayout = picked.openingLayout;
      d.notef("Statement start date " + platform::Quote(picked.opening->value) + " taken from the line " +
              platform::Quote(trim(d.lines[picked.opening->line])) + ".");
    }
  } else {
    d.notef("Couldn't find a statement date \u2014 look for the closing date on the statement and pick it by hand.");
  }

  r.accountRefCandidates = d.detectAccountRef(skip);
  if (!r.accountRefCandidates.empty()) {
    prof.AccountRefPattern = r.accountRefCandidates.front().Pattern;
    d.notef("Account number ending in " + r.accountRefCandidates.front().Value + " taken from the line " +
            platform::Quote(r.accountRefCandidates.front().Line) + ".");
  } else {
    d.notef(
        "No account number was found next to an \"Account\" or \"Card\" label; the import will still work, but "
        "a dropped statement won't pick its account automatically.");
  }

  const auto amounts = d.scanAmounts(skip);
  const auto balances = d.pickBalances(amounts);
  r.endingBalanceCandidates = d.candidatesFor(amounts, &occurrence::endScore, false);
  r.startingBalanceCandidates = d.candidatesFor(amounts, &occurrence::startScore, true);
  if (balances.ending) {
    prof.EndingBalancePattern = balances.ending->pattern;
    d.notef("Ending balance " + platform::Quote(balances.ending->value) + " taken from the line " +
            platform::Quote(trim(d.lines[balances.ending->line])) + ".");
  } else {
    d.notef("Couldn't find an ending (new) balance line.");
  }
  if (balances.starting) {
    prof.StartingBalancePattern = balances.starting->pattern;
    d.notef("Starting balance " + platform::Quote(balances.starting->value) + " taken from the line " +
            platform::Quote(trim(d.lines[balances.starting->line])) + ".");
  } else {
    d.notef("No starting (previous) balance found, so the balance self-check can't run for this statement.");
  }

  prof.TransactionRowPattern = found.chosen.spec.pattern();

  if (!block.empty()) {
    // A date printed on a day's first row only: the lines between the
    // block's rows that read as rows without their date, each right below
    // a row, are rows of the day above.
    rowShapeSpec once = found.chosen.spec;
    once.dateOnce = true;
    // Such statements print the balance on a day's last row only.
    if (!once.runningBalance) once.balanceSome = true;
    const RE2& onceRe = rowShapeRE(once);
    std::vector<std::pair<size_t, std::vector<detectedRow>>> blockLines;
    int64_t undated = 0;
    const std::set<size_t> inBlock(block.begin(), block.end());
    size_t lastRowLine = block.back();
    for (size_t i = block.front(), above = block.front(); i < d.lines.size() && (i <= block.back() || above + 1 == i);
         ++i) {
      const auto t = trim(d.lines[i]);
      work.Step(t.size() + 1);
      if (t.empty()) continue;
      if (inBlock.count(i) > 0) {
        blockLines.emplace_back(i, rowsOnLine(rowRe, t));
        above = i;
        continue;
      }
      auto got = above + 1 == i || (above < i && std::all_of(d.lines.begin() + static_cast<std::ptrdiff_t>(above) + 1,
                                                             d.lines.begin() + static_cast<std::ptrdiff_t>(i),
                                                             [](std::string_view l) { return trim(l).empty(); }))
                     ? rowsOnLine(onceRe, t, true)
                     : std::vector<detectedRow>{};
      if (got.size() != 1 || !got.front().undated) continue;
      ++undated;
      blockLines.emplace_back(i, std::move(got));
      above = i;
      lastRowLine = std::max(lastRowLine, i);
    }
    rowShapeSpec used = found.chosen.spec;
    if (undated > 0) {
      used = once;
      prof.TransactionRowPattern = once.pattern();
      r.rowCount += undated;
      d.notef("A date is printed on a day's first row only; the " + std::to_string(undated) +
              " row(s) below it without a date take it.");
    } else {
      blockLines.clear();
      for (const auto i : block) blockLines.emplace_back(i, rowsOnLine(rowRe, trim(d.lines[i])));
    }

    // The lines below a row that carry on its description (no date, no
    // amount, no heading or page marker), at most as many as a row may
    // stand over.
    const auto goesOnFor = [&](size_t row, const std::set<size_t>& rowLines, const std::set<std::string_view>& headings) {
      int64_t run = 0;
      for (size_t j = row + 1; j < d.lines.size() && run < kMaxRowLines - 1 && rowLines.count(j) == 0; ++j) {
        const auto t = trim(d.lines[j]);
        work.Step(t.size() + 1);
        if (t.empty() || looksLikeTransactionLine(t) || hasAmountToken(t) || headerScore(t) >= 2 ||
            partial(fixed(kPageMarker), t) || carriesBalanceOver(t) || headings.count(t) > 0 ||
            d.furniture.count(t) > 0)
          break;
        ++run;
      }
      return run;
    };
    // The window holds the rows without a date after the last dated one,
    // and the description the last row carries on below it where the rows
    // above carry theirs on as far: none of it is where the table ends.
    {
      const std::set<size_t> rowLines(block.begin(), block.end());
      int64_t longestAbove = 0;
      for (size_t k = 0; k + 1 < block.size(); ++k) longestAbove = std::max(longestAbove, goesOnFor(block[k], rowLines, {}));
      // A line that reads as the table's end is none of it.
      const auto endsTable = [&](size_t i) {
        const auto lower = platform::LowerASCII(trim(d.lines[i]));
        return lower.starts_with("end") || lower.starts_with("total") || lower.starts_with("*") ||
               containsAny(lower, {"balance", "interest", "page", "summary"});
      };
      if (lastRowLine == block.back()) {
        const auto run = std::min(longestAbove, goesOnFor(block.back(), rowLines, {}));
        for (int64_t k = 0; k < run && !endsTable(lastRowLine + 1); ++k) ++lastRowLine;
      }
    }
    const auto window = d.detectActivityWindow(rowRe, block.front(), lastRowLine, r.rowCount - undated);
    r.activityStartCandidates = window.starts;
    r.activityEndCandidates = window.ends;
    prof.ActivityStartPattern = window.starts.front().Pattern;
    prof.ActivityEndPattern = window.ends.front().Pattern;

    size_t amountFirst = 0;
    for (const auto& [i, lineRows] : blockLines)
      for (const auto& row : lineRows) amountFirst += amountBeforeDescription(row.payee) ? 1 : 0;
    if (amountFirst * 2 > static_cast<size_t>(r.rowCount))
      d.notef(
          "The amount seems to be printed before each description, a layout a format can't read: what is read as "
          "the amount is the running balance. The rows read this way are listed and the import won't reconcile.");

    bool carriesSign = false;
    bool marked = false;
    std::vector<detectedRow> rows;
    for (auto& [i, lineRows] : blockLines) {
      for (auto& row : lineRows) {
        if (row.amount.starts_with('-') || row.amount.starts_with('+') || row.amount.ends_with('-') ||
            row.amount.starts_with('('))
          carriesSign = true;
        if (partial(fixed(kMarkedAmount), row.amount)) marked = true;
        const auto cents = parseAmountCents(row.amount);
        if (cents && *cents == 0 && partial(fixed(kInterestOrFee), row.payee)) r.profile.SkipZeroAmountRows = true;
        rows.push_back(std::move(row));
      }
    }
    const auto opening = balances.starting ? readRowAmount(balances.starting->value, kAmountSignSigned) : std::nullopt;
    const auto closing = balances.ending ? readRowAmount(balances.ending->value, kAmountSignSigned) : std::nullopt;
    prof.AmountSign = proposeAmountSign(rows, used.runningBalance || used.balanceSome, marked, opening, closing,
                                        looksLikeCardStatement(d.text));
    auto [headings, signs] = d.detectSectionHeadings(rowRe, window.startLine, block.back());
    r.sectionHeadings = headings;

    // Descriptions that go on below their row's amount, on lines of their
    // own (a cell that wraps): read with the row where a row above the last
    // has one.
    const std::set<size_t> rowSet(block.begin(), block.end());
    std::set<std::string_view> headingSet;
    for (const auto& [heading, sign] : signs) headingSet.insert(heading);
    int64_t longest = 0;
    for (size_t k = 0; k + 1 < block.size(); ++k) longest = std::max(longest, goesOnFor(block[k], rowSet, headingSet));
    if (longest > 0) {
      prof.RowLineCount = std::max(prof.RowLineCount, longest + 1);
      d.notef("A transaction's description goes on below its amount on up to " + std::to_string(longest) +
              " more line(s); they are read with it.");
    }
    const bool anyCredit =
        std::any_of(signs.begin(), signs.end(), [](const auto& kv) { return kv.second == "credit"; });
    if (prof.AmountSign == kAmountSignColumns) {
      r.profile.SignConvention = kSignSigned;
      d.notef(
          "Withdrawals and deposits stand in columns of their own; each row's sign is the one that carries the "
          "running balance printed beside it.");
    } else if (prof.AmountSign == kAmountSignCreditMark) {
      r.profile.SignConvention = kSignSigned;
      d.notef("Amounts marked CR are payments and credits; the other amounts are charges.");
    } else if (marked) {
      r.profile.SignConvention = kSignSigned;
      d.notef("Amounts carry their own sign: a DR mark (or a minus, or parentheses) for money out.");
    } else if (carriesSign) {
      r.profile.SignConvention = kSignSigned;
      d.notef("Amounts carry their own sign (a leading or trailing minus for payments and credits).");
    } else if (!anyCredit) {
      r.profile.SignConvention = kSignSigned;
      d.notef(
          "Every amount is printed as a positive number and no payments/credits heading was found, so every row "
          "will be treated as a charge. If this statement has payments, mark their section heading as a credit.");
    } else {
      r.profile.SignConvention = kSignSectioned;
      prof.SectionSigns = signs;
      d.notef(
          "Every amount is printed without a sign; rows under a payments/credits heading will be treated as "
          "credits and the rest as charges.");
    }
  } else {
    r.profile.SignConvention = kSignSigned;
    prof.ActivityEndPattern = R"(\z)";
    const int header = d.firstHeaderLine();
    prof.ActivityStartPattern = header >= 0 ? anchorPattern(d.lines[static_cast<size_t>(header)]) : "Transactions";
  }

  auto [bankLine, bankIndex] = d.detectBankLine();
  // The bank is named in the statement's head, above its rows: a payee
  // below never names it.
  std::string head;
  if (!block.empty()) {
    // Rows of earlier pages above the block are no part of the head.
    for (size_t i = 0; i < block.front(); ++i) {
      if (skip.count(i) > 0) continue;
      head.append(d.lines[i]);
      head.push_back('\n');
    }
  } else {
    head = d.textWithoutRows(prof);
  }
  r.profile.Name = d.detectName(bankLine, head);
  if (auto [brand, brandIndex] = d.brandLine(r.profile.Name);
      brandIndex >= 0 &&
      platform::LowerASCII(bankLine).find(platform::LowerASCII(r.profile.Name)) == std::string::npos) {
    bankLine = brand;
    bankIndex = brandIndex;
  }
  r.matcherCandidates = d.detectMatcher(bankLine, picked.closing, prof.ActivityStartPattern, !block.empty());
  if (!r.matcherCandidates.empty()) {
    prof.MatcherPattern = r.matcherCandidates.front().Pattern;
  } else if (picked.closing) {
    prof.MatcherPattern = picked.closing->pattern;
  }
  r.notes = d.notes;
  return r;
}

namespace {

// How the rows `profile` reads from `text` meet its balances: whether they
// carry its opening balance to its closing one, or there is no printed
// opening to carry; kMadeUp where the statement cannot be read with it, with
// nothing to check against.
stepFit rowsAddUp(readWork& work, const PDFParsingProfile& profile, std::string_view text) {
  try {
    validateProfilePatterns(profile.Patterns);
    return rowsFit(parseWithProfile(work, profile, text, false));
  } catch (const platform::Error& e) {
    if (contextEnded(e)) throw;
    return stepFit::kMadeUp;
  }
}

// Whether a row printed over lines of `text` (a dated line and the lines
// below it, up to the next dated one) carries more amounts than a row of
// `profile` reads: a foreign amount beside its converted one, either of
// which a row joined over those lines could be read with.
bool joinedRowMayBeForeign(readWork& work, const PDFParsingProfile& profile, std::string_view text) {
  const auto re = compile(profile.Patterns.TransactionRowPattern);
  if (!re) return false;
  const size_t read = re->NumberOfCapturingGroups() >= 5 ? 2 : 1;
  size_t lines = 0, amounts = 0;
  const auto mayBeForeign = [&] { return lines > 1 && amounts > read; };
  for (std::string_view rest = text; !rest.empty();) {
    const auto nl = rest.find('\n');
    const auto line = trim(rest.substr(0, nl));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    work.Step(line.size() + 1);
    if (looksLikeTransactionLine(line)) {
      if (mayBeForeign()) return true;
      lines = 1, amounts = 0;
    } else if (lines == 0 || lines == static_cast<size_t>(kMaxRowLines) || line.empty() || summarisesRows(line)) {
      if (mayBeForeign()) return true;
      lines = 0;
      continue;
    } else {
      ++lines;
    }
    // A foreign amount on a line of its own is read as no row's amount.
    if (foreignAmountLine(line)) continue;
    for (const auto& m : allMatches(fixed(kAmountScan), line))
      if (isolated(line, m.start, m.end)) ++amounts;
  }
  return mayBeForeign();
}

}  // namespace

detectionResult detectStatement(readWork& work, std::string_view text) {
  auto best = detectPDFProfileWith(work, text, allRowShapeSpecs());
  // Where rows read, some may still stand over two or more lines (the date
  // alone on one, its description and amount on the next, or a description
  // that wraps above the amount): the rows joined are read when they read
  // more of them, with the shapes that read the rest.
  const bool someRead = best.rowCount > 0;
  auto shapes = someRead ? allRowShapeSpecs() : extendedRowShapeSpecs();
  if (!someRead) {
    const auto basic = allRowShapeSpecs();
    shapes.insert(shapes.end(), basic.begin(), basic.end());
  }
  // A height that joins no more than the one before reads nothing new.
  std::string previous = someRead ? std::string(text) : std::string();
  for (int64_t height = someRead ? 2 : 1; height <= 4; ++height) {
    const auto joined = joinWrappedRows(work, text, height);
    if (height > 1 && joined == previous) continue;
    previous = joined;
    auto got = detectPDFProfileWith(work, joined, shapes, text, height);
    // Rows joined where rows read already must add up: a line joined to the
    // wrong row (a foreign amount standing between a description and its
    // amount) would give it the wrong amount.
    if (got.rowCount > best.rowCount && someRead) {
      auto profile = got.profile;
      profile.Patterns.RowLineCount = std::max(profile.Patterns.RowLineCount, height);
      const stepFit fit = rowsAddUp(work, profile, text);
      if (fit == stepFit::kOff) continue;
      // With no opening to add up from, a joined row that could have been
      // read with a foreign amount is not taken: its lines are listed.
      if (fit == stepFit::kNoOpening && joinedRowMayBeForeign(work, profile, text)) continue;
    }
    if (got.rowCount > best.rowCount) {
      best = std::move(got);
      if (height > 1) {
        best.profile.Patterns.RowLineCount = std::max(best.profile.Patterns.RowLineCount, height);
        best.notes.push_back("Each transaction is printed over up to " + std::to_string(height) +
                             " lines of text; they are read as one row.");
      }
    }
  }
  return best;
}

detectionResult detectPDFProfilePaged(readWork& work, std::string_view text, const std::vector<size_t>& pageStarts) {
  const auto parts = accountSpansPaged(work, text, pageStarts, PDFParsingProfile{});
  if (parts.size() < 2) {
    auto found = detectStatement(work, text);
    // Tables of two accounts that nothing tells apart: the upload refuses
    // them, and the proposal says so.
    if (const size_t tables = accountTables(work, text, found.profile); tables > 1) {
      auto words = unsplitAccountsWords(tables);
      words.front() = 'T';
      found.notes.push_back(words + ".");
    }
    return found;
  }
  std::optional<detectionResult> kept;
  size_t keptIndex = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    auto got = detectStatement(work, text.substr(parts[i].start, parts[i].end - parts[i].start));
    if (!kept || got.rowCount > kept->rowCount) {
      kept = std::move(got);
      keptIndex = i;
    }
  }
  kept->sectionReference = parts[keptIndex].reference;
  kept->text = std::string(text.substr(parts[keptIndex].start, parts[keptIndex].end - parts[keptIndex].start));
  for (const auto& p : parts) {
    const auto partText = text.substr(p.start, p.end - p.start);
    int64_t rows = 0;
    try {
      const std::string read = sharedDates(work, text, p, kept->profile) + std::string(partText);
      rows = static_cast<int64_t>(sectionFromSpan(work, read, p.reference, kept->profile, false).Rows.size());
    } catch (const platform::Error& e) {
      if (contextEnded(e)) throw;
      rows = 0;
    } catch (const std::exception&) {
      rows = 0;
    }
    kept->accounts.push_back({p.reference, accountTypeFor(partText, p.reference), rows});
  }
  kept->notes.push_back("This statement covers " + std::to_string(parts.size()) +
                        " accounts. The format was read from the part for the account ending in " +
                        parts[keptIndex].reference + ", which shows the most transactions.");
  return *kept;
}

namespace {
constexpr uint64_t kLineCellLooksPerChar = 32;
constexpr uint64_t kLineCellLooksBase = 1 << 20;
}  // namespace

lineCellMap extractPDFLineCells(const platform::Context& ctx, pdfium::Pool& pool, std::string_view pdf) {
  openedPDF opened;
  openPDF(opened, ctx, pool, pdf);
  pdfium::Document* doc = &*opened.doc;
  const int count = opened.pageCount;
  lineCellMap cells;
  for (int i = 0; i < count; ++i) {
    ctx.Check();
    std::vector<positionedChar> chars;
    try {
      auto page = doc->LoadPage(i);
      chars = positionedChars(page.Chars());
    } catch (...) {
      platform::RethrowWrapped("get page " + std::to_string(i) + " text positions");
    }
    // Cells are a help, not a need: a page whose characters stack so that
    // aligning them would take far more than a few comparisons each goes
    // without (the detection answers without cells).
    for (const auto& line : linesFromChars(chars, kLineCellLooksPerChar * chars.size() + kLineCellLooksBase)) {
      auto lineCells = splitLineCells(line);
      if (lineCells.size() < 2) continue;
      std::string joined;
      for (const auto& c : lineCells) joined += (joined.empty() ? "" : " ") + c;
      cells.emplace(normalizeLineKey(joined), std::move(lineCells));
    }
  }
  return cells;
}

}  // namespace zorv::imports
