// The PDF statement upload: read, choose a profile, cut into sections, stage.

#include "internal/accounts/accounts.hpp"
#include "internal/accounts/service.hpp"
#include "internal/imports/pdf/sections.hpp"
#include "internal/imports/pdf/service.hpp"
#include "internal/imports/pdf/text.hpp"
#include "internal/imports/service.hpp"
#include "internal/platform/text/text.hpp"

namespace zorv::imports {

// Keeps only the address of imports, so that object must outlive every upload made through this
// service. CreateAccountsFromPDF refuses to run until this has been called.
void PDFService::UseImports(Service& imports, InitialBalanceSetter setInitialBalance) {
  imports_ = &imports;
  setInitialBalance_ = std::move(setInitialBalance);
}

// Both the new account's name and its type come through here, so a section without a type is
// consistently treated as checking.
std::string statementAccountType(const statementSection& s) {
  return s.AccountType.empty() ? "checking" : s.AccountType;
}

// Profile "Main" with a savings section and Last4 "1234" gives "Main Savings ...1234". With a
// blank profile name the text starts with a space, which the final trim removes.
std::string statementAccountName(const PDFParsingProfile& profile, const statementSection& s) {
  std::string name(platform::TrimASCIISpace(profile.Name));
  const auto type = statementAccountType(s);
  name += type == "savings"       ? " Savings"
          : type == "investment"  ? " Investment"
          : type == "credit_card" ? " Credit Card"
                                  : " Checking";
  if (!s.Last4.empty()) name += " ..." + s.Last4;
  return std::string(platform::TrimASCIISpace(name));
}

// The balance is dated one day before the period starts, so that it precedes the rows of the first
// day. An opening of zero yields none, whether the statement printed a zero or nothing.
std::optional<openingBalance> sectionOpeningBalance(const statementSection& s) {
  if (!s.HasBalances || s.OpeningBalanceCents == 0 || !s.PeriodStart) return std::nullopt;
  return openingBalance{(s.PeriodStart->UTCDate() - 1).String(), s.OpeningBalanceCents};
}

std::vector<AccountImportResult> PDFService::CreateAccountsFromPDF(const platform::Context& ctx, Uuid book, Uuid user,
                                                                   const std::string& filename, std::string_view pdf,
                                                                   const sectionAnswers& answers,
                                                                   const std::optional<Uuid>& profileID) {
  if (!imports_) throw platform::Error::Plain("the PDF upload has no statement import service");
  const PDFTextPages pages = statementPages(ctx, pdf);

  readWork work(ctx);
  PDFParsingProfile profile;
  if (profileID) {
    profile = store_->GetPDFProfile(ctx, book, *profileID);
  } else {
    try {
      profile = selectProfile(work, store_->ListPDFProfiles(ctx, book), pages.text);
    } catch (const platform::Error& e) {
      // Only a failed match on text that prints decimal commas gets the more specific message; any
      // other error passes through unchanged.
      if (!e.Is(ErrNoMatchingProfile) || !printsDecimalComma(pages.text)) throw;
      throw wrapWith(ErrNoMatchingProfile, kDecimalCommaStatement);
    }
  }

  // Cut with invertAmounts false, because the caller's invert list travels inside answers to
  // stageSections.
  auto sections =
      mergeSameAccountSections(sectionsFromPDFTextPaged(work, pages.text, pages.page_starts, profile, false));
  // The rows of a page without text are missing: each part says so, and
  // none reconciles (nor offers an opening that would hide them).
  const auto blank = blankPageNotes(pages);
  // Runs after the merge, so an account spread over several parts gets the blank page notes once,
  // ahead of its own row errors.
  for (auto& s : sections) {
    s.ProfileID = profile.ID;
    s.RowErrors.insert(s.RowErrors.begin(), blank.begin(), blank.end());
  }

  // The callbacks hold references to locals of this method, so creator must not be used after it
  // returns.
  unmatchedAccountCreator creator;
  creator.Describe = [&](const statementSection& s) {
    return std::make_pair(statementAccountName(profile, s), statementAccountType(s));
  };
  creator.Create = [&](const platform::Context& c, const statementSection& s, const std::string& name,
                       const std::string& type) {
    accounts::CreateParams p;
    p.Name = name;
    p.Type = type;
    if (!profile.Name.empty()) p.Institution = profile.Name;
    auto account = createImportAccount(accounts_, c, book, p, [&](accounts::Account& account) {
      // A section without a reference has nothing to be recognised by, so no signature is recorded
      // for it.
      if (!s.Reference.empty())
        accounts_.RecordSignature(c, book, account.ID, kSourcePDF, s.Institution, sectionSignature(s),
                                  signatureLabel(kSourcePDF, s.Reference, s.Institution), s.ProfileID);
      // The section comes with the signs its rows are staged with.
      if (const auto opening = sectionOpeningBalance(s)) {
        try {
          if (!setInitialBalance_) throw platform::Error::Plain("no initial balance setter");
          setInitialBalance_(c, book, account.ID, opening->date, opening->cents, std::string(kSourcePDF));
          // Read again because the copy in hand was taken before the balance was set.
          account = accounts_.Get(c, book, account.ID);
        } catch (const platform::Error& e) {
          throw e.Wrap("set initial balance from statement");
        }
      }
    });
    return std::make_pair(std::move(account), true);
  };

  auto results = imports_->stageSections(ctx, book, user, kBatchPDF, filename, sections, answers, &creator);
  // Tells the caller which profile was used, which it cannot know when the choice was made from
  // the text.
  for (auto& r : results) {
    r.ProfileID = profile.ID;
    r.ProfileName = profile.Name;
  }
  return results;
}

}  // namespace zorv::imports
