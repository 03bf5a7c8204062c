#pragma once
// What a statement's text says about its accounts: the last four digits of
// each account number it prints (with where), an account's type, and the
// issuer's name a profile asks for.

#include <string>
#include <string_view>
#include <vector>

#include "internal/imports/pdf/profile.hpp"

namespace zorv::imports {

struct accountReferenceMatch {
  std::string Reference;  // four ASCII digits
  size_t Offset = 0;      // where the whole match begins
  bool operator==(const accountReferenceMatch&) const = default;
};

// Every account reference of the text in offset order: the profile's own
// pattern first, then the built-in ones; once per reference and line.
std::vector<accountReferenceMatch> findAccountReferences(readWork& work, std::string_view text,
                                                         const PDFParsingProfile& profile);
// The line holding `offset`, without its line end; empty past the text.
std::string_view lineAround(std::string_view text, size_t offset);
// The last four ASCII digits of the text, or "" when it has fewer.
std::string normaliseAccountReference(std::string_view captured);
// "savings", "checking", "investment", "credit_card" or "".
std::string accountTypeFor(std::string_view text, std::string_view reference);
std::string accountTypeFromHeading(std::string_view text, std::string_view reference);
// How many of the words only card statements print the text holds.
int cardMarkers(std::string_view text);
bool looksLikeCardStatement(std::string_view text);
std::string institutionFrom(std::string_view text, const PDFParsingProfile& profile);

}  // namespace zorv::imports
