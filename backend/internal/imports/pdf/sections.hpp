#pragma once
// Cutting a statement text into one part per account from its account
// references and page starts, and reading each part with a profile.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/imports/pdf/refs.hpp"

namespace zorv::imports {

struct accountSpan {
  std::string reference;
  size_t start = 0;
  size_t end = 0;
  bool operator==(const accountSpan&) const = default;
};

// One section per account part; throws ErrUnreadableStatement when a part of
// a statement naming several accounts does not read as a statement.
std::vector<statementSection> sectionsFromPDFTextPaged(readWork& work, std::string_view text,
                                                       const std::vector<size_t>& pageStarts,
                                                       const PDFParsingProfile& profile, bool invertAmounts);
// The statement's dates printed once above the part (the lines that print
// them), for a part that prints none of its own; empty otherwise. The part
// is read after them.
std::string sharedDates(readWork& work, std::string_view text, const accountSpan& span,
                        const PDFParsingProfile& profile);
// How many tables of rows the text holds, each between its own opening and
// closing balance as the profile reads them, where a table opens at another
// balance than the one before closed at (another account's, not a page's
// carried over); 1 for one table, 0 where the profile reads no balances.
size_t accountTables(readWork& work, std::string_view text, const PDFParsingProfile& profile);
// The words that refuse a statement of `tables` such tables and no account
// reference to tell them apart.
std::string unsplitAccountsWords(size_t tables);
// The parts of a statement naming two or more accounts; none otherwise.
std::vector<accountSpan> accountSpansPaged(readWork& work, std::string_view text, const std::vector<size_t>& pageStarts,
                                           const PDFParsingProfile& profile);
std::vector<accountSpan> spansFor(readWork& work, std::string_view text,
                                  const std::vector<accountReferenceMatch>& matches,
                                  const std::vector<size_t>& pageStarts);
bool holdsTransactionLine(readWork& work, std::string_view text);
bool corroborated(readWork& work, std::string_view spanText, const PDFParsingProfile& profile, bool invertAmounts);
statementSection sectionFromSpan(readWork& work, std::string_view spanText, const std::string& reference,
                                 const PDFParsingProfile& profile, bool invertAmounts);
// The text of the first part of `reference` (any form ending in its four
// digits), or the whole text.
std::string_view sectionTextPaged(readWork& work, std::string_view text, const std::vector<size_t>& pageStarts,
                                  const PDFParsingProfile& profile, std::string_view reference);
std::pair<size_t, size_t> sectionSpanOf(readWork& work, std::string_view text, const std::vector<size_t>& pageStarts,
                                        std::string_view reference);
std::vector<std::string> distinctReferences(const std::vector<accountReferenceMatch>& matches);
size_t spanStart(std::string_view text, size_t offset);

// Sections of one source and reference joined into one, at the first: the
// rows of each in file order, less those that repeat a row of an earlier
// statement (overlapping periods; never within one statement), the opening
// balance and period start of the statement that starts first, the closing
// balance and period end of the one that ends last. A statement that comes
// back to an account thus stages it once.
std::vector<statementSection> mergeSameAccountSections(std::vector<statementSection> sections);

}  // namespace zorv::imports
