// The text forms of import signatures.

#include <gtest/gtest.h>

#include "internal/accounts/accounts.hpp"

namespace zorv::accounts {
namespace {

TEST(SignatureText, ReferenceIsThePartAUserKnows) {
  struct Case {
    std::string sourceType, signature, want;
  };
  // Covers each branch of signatureReference. The bare "4417" shows that a PDF prefix is optional,
  // "csv:a=b=c" that only the first equals sign cuts, and "qif" that an unknown source type keeps
  // its text whole.
  const Case cases[] = {
      {"ofx", "bank:021000021:123456789", "123456789"},
      {"ofx", "bank:021000021", "bank:021000021"},  // not three parts: the whole text
      {"ofx", "cc:4111222233334444", "4111222233334444"},
      {"pdf", "pdf:4417", "4417"},
      {"pdf", "4417", "4417"},
      {"csv", "csv:account=12-34", "12-34"},
      {"csv", "csv:a=b=c", "b=c"},
      {"csv", "csv:5678", "5678"},
      {"qif", "qif:1", "qif:1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(signatureReference(c.sourceType, c.signature), c.want) << c.sourceType << " " << c.signature;
  }
}

TEST(SignatureText, WithReferenceReplacesOnlyTheReference) {
  struct Case {
    std::string sourceType, signature, reference, want;
  };
  // The padded " 4417 " must be stored trimmed. A signature without a form that can be rebuilt,
  // such as a two-part bank text, "other" or "plain", is replaced whole by the reference.
  const Case cases[] = {
      {"pdf", "pdf:1111", " 4417 ", "pdf:4417"},
      {"csv", "csv:account=12-34", "99-00", "csv:account=99-00"},
      {"csv", "csv:5678", "1234", "csv:1234"},
      {"ofx", "bank:021000021:123456789", "987654321", "bank:021000021:987654321"},
      {"ofx", "bank:021000021", "987654321", "987654321"},
      {"ofx", "cc:4111222233334444", "5555", "cc:5555"},
      {"ofx", "other", "5555", "5555"},
      {"csv", "plain", "5555", "5555"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(withReference(c.sourceType, c.signature, c.reference), c.want) << c.sourceType << " " << c.signature;
  }
}

TEST(SignatureText, WithReferenceRefusesReferencesThatCannotBeRight) {
  struct Case {
    std::string sourceType, reference;
  };
  // For PDF, "44170" is too long, "441" too short, and "44a7" has the right length but a letter.
  // The others are blank after trimming or hold a tab or line break inside, which is refused for
  // whatever source type.
  const Case cases[] = {
      {"pdf", "44170"},  {"pdf", "44a7"},   {"pdf", "441"},    {"csv", "   "},
      {"csv", "12\t34"}, {"ofx", "12\n34"}, {"ofx", "12\r34"}, {"ofx", ""},
  };
  for (const auto& c : cases) {
    try {
      withReference(c.sourceType, c.sourceType + ":1234", c.reference);
      // Reached only when nothing was thrown. The failure is not fatal, so the remaining cases
      // still run.
      ADD_FAILURE() << "accepted " << c.sourceType << " reference \"" << c.reference << "\"";
    } catch (const platform::Error& e) {
      EXPECT_TRUE(e.Is(ErrInvalidSignatureReference)) << e.what();
    }
  }
}

TEST(SignatureText, LabelNamesTheKindOfFile) {
  struct Case {
    std::string sourceType, signature, institution, want;
  };
  // The two card and bank cases with "First Bank" expect no institution in the text, and the
  // account "789" shows that a reference shorter than four characters is used whole.
  const Case cases[] = {
      {"pdf", "pdf:4417", "", "Statement PDF with account ...4417"},
      {"pdf", "pdf:4417", "First Bank", "Statement PDF with account ...4417 at First Bank"},
      {"csv", "csv:account=12-34", "Credit Union", "CSV with account reference 12-34 at Credit Union"},
      {"ofx", "cc:4111222233334444", "First Bank", "Credit card statement (OFX/QFX) ending in 4444"},
      {"ofx", "bank:021000021:123456789", "First Bank", "Bank account statement (OFX/QFX) ending in 6789"},
      {"ofx", "bank:021000021:789", "", "Bank account statement (OFX/QFX) ending in 789"},
      {"qif", "qif:1", "Bank", "qif:1 at Bank"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(signatureLabel(c.sourceType, c.signature, c.institution), c.want) << c.sourceType << " " << c.signature;
  }
}

}  // namespace
}  // namespace zorv::accounts
