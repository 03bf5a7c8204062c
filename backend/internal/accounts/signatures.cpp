// The text forms of import signatures.

#include <algorithm>

#include "internal/accounts/accounts.hpp"
#include "internal/platform/text/text.hpp"

namespace zorv::accounts {

namespace {

// Splits at colons into at most three parts, as "bank:<bank>:<account>" is built.
std::vector<std::string_view> SplitThree(std::string_view s) {
  // Only the first two colons cut, so later ones stay in the last part: "bank:1:2:3" gives "bank",
  // "1" and "2:3". Text without a colon comes back as one part. The parts are views into the
  // caller's text and must not outlive it.
  std::vector<std::string_view> parts;
  while (parts.size() < 2) {
    auto colon = s.find(':');
    if (colon == std::string_view::npos) break;
    parts.push_back(s.substr(0, colon));
    s.remove_prefix(colon + 1);
  }
  parts.push_back(s);
  return parts;
}

std::string_view TrimPrefix(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix) ? s.substr(prefix.size()) : s;
}

// The last four characters (code points) of s, or s when it is not longer.
std::string_view LastFour(std::string_view s) {
  size_t start = s.size();
  for (int n = 0; n < 4 && start > 0; ++n) {
    // Steps over UTF-8 continuation bytes (10xxxxxx) to the lead byte, so a multi-byte character
    // counts once and is not cut in half. For "4111222233334444" start moves from 16 to 12,
    // leaving "4444".
    do {
      --start;
    } while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80);
  }
  return s.substr(start);
}

}  // namespace

bool OwesPayments(std::string_view type) { return type == "credit_card" || type == "loan"; }

std::string signatureReference(std::string_view sourceType, std::string_view signature) {
  if (sourceType == "ofx") {
    // Checked before the split, because "cc:4111" has only two parts and would otherwise come back
    // whole, prefix included.
    if (signature.starts_with("cc:")) return std::string(signature.substr(3));
    auto parts = SplitThree(signature);
    return std::string(parts.size() == 3 ? parts[2] : signature);
  }
  if (sourceType == "pdf") return std::string(TrimPrefix(signature, "pdf:"));
  if (sourceType == "csv") {
    // The first equals sign ends the column name, so a value may hold more of them: "csv:a=b=c"
    // gives "b=c".
    if (auto eq = signature.find('='); eq != std::string_view::npos) return std::string(signature.substr(eq + 1));
    return std::string(TrimPrefix(signature, "csv:"));
  }
  return std::string(signature);
}

std::string withReference(std::string_view sourceType, std::string_view signature, std::string_view reference) {
  // Trimmed before the checks, so " 4417 " passes as "4417" and a reference of spaces alone counts
  // as empty.
  std::string_view ref = platform::TrimSpace(reference);
  if (ref.empty() || ref.find_first_of("\n\r\t") != std::string_view::npos) {
    throw platform::Error(ErrInvalidSignatureReference);
  }
  if (sourceType == "pdf") {
    if (ref.size() != 4 || !std::all_of(ref.begin(), ref.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      throw platform::Error(ErrInvalidSignatureReference);
    }
    // The old signature is not read for a PDF: the four digits are the whole reference.
    return "pdf:" + std::string(ref);
  }
  if (sourceType == "csv" && signature.starts_with("csv:")) {
    if (auto eq = signature.find('='); eq != std::string_view::npos) {
      // Keeps everything up to and including the equals sign: "csv:account=12-34" with "99-00"
      // becomes "csv:account=99-00".
      return std::string(signature.substr(0, eq + 1)) + std::string(ref);
    }
    return "csv:" + std::string(ref);
  }
  if (sourceType == "ofx" && signature.starts_with("bank:")) {
    auto parts = SplitThree(signature);
    // With fewer than three parts there is no account to swap, so the reference alone becomes the
    // signature.
    if (parts.size() == 3) return std::string(parts[0]) + ":" + std::string(parts[1]) + ":" + std::string(ref);
    return std::string(ref);
  }
  if (sourceType == "ofx" && signature.starts_with("cc:")) return "cc:" + std::string(ref);
  return std::string(ref);
}

std::string signatureLabel(std::string_view sourceType, std::string_view signature, std::string_view institution) {
  const std::string reference = signatureReference(sourceType, signature);
  const std::string suffix = institution.empty() ? "" : " at " + std::string(institution);
  if (sourceType == "pdf") return "Statement PDF with account ..." + reference + suffix;
  if (sourceType == "csv") return "CSV with account reference " + reference + suffix;
  // Both OFX labels leave the institution out and show at most four characters of the reference.
  if (sourceType == "ofx" && signature.starts_with("cc:")) {
    return "Credit card statement (OFX/QFX) ending in " + std::string(LastFour(reference));
  }
  if (sourceType == "ofx") return "Bank account statement (OFX/QFX) ending in " + std::string(LastFour(reference));
  return reference + suffix;
}

}  // namespace zorv::accounts
