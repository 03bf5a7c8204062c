/*
 * Manages the stored PDF profiles of a book and shows what a profile reads from an uploaded
 * statement before anything is imported. The reading calls share one path: text is extracted page
 * by page, cut to one account's part where a scope names it, and handed to the preview builder
 * with the choice of whether to negate amounts. Profiles come from the store, from the caller,
 * from detection on the text or from a language model. Patterns that fail validation stop a create
 * or update, but in a preview, detection or model proposal they come back as the proposal's parse
 * error, so the user can correct them.
 */
#include "internal/imports/pdf/service.hpp"

#include "internal/accounts/accounts.hpp"
#include "internal/accounts/service.hpp"
#include "internal/imports/pdf/sections.hpp"
#include "internal/imports/pdf/text.hpp"
#include "internal/platform/http/http.hpp"
#include "internal/platform/log/log.hpp"

namespace zorv::imports {

// The model may be null; ProposePDFProfile then refuses with ErrLLMDisabled and the other calls
// are unaffected.
PDFService::PDFService(std::unique_ptr<PDFProfileStore> store, accounts::Service& accounts, pdfium::Pool& pool,
                       std::shared_ptr<const llm::Client> model)
    : store_(std::move(store)), accounts_(accounts), pool_(pool), model_(std::move(model)) {}

// Create and update both run this before the store is touched, so a rejected profile leaves
// nothing behind.
void validateSignConvention(std::string_view convention) {
  if (convention != kSignSigned && convention != kSignSectioned)
    throw wrapWith(ErrInvalidProfilePattern, "signConvention must be \"signed\" or \"sectioned\"");
}

std::vector<PDFParsingProfile> PDFService::ListPDFProfiles(const platform::Context& ctx, Uuid book) {
  return store_->ListPDFProfiles(ctx, book);
}

PDFParsingProfile PDFService::CreatePDFProfile(const platform::Context& ctx, Uuid book, const PDFParsingProfile& p) {
  validateProfilePatterns(p.Patterns);
  validateSignConvention(p.SignConvention);
  return store_->CreatePDFProfile(ctx, book, p);
}

PDFParsingProfile PDFService::UpdatePDFProfile(const platform::Context& ctx, Uuid book, Uuid id,
                                               const PDFParsingProfile& p) {
  validateProfilePatterns(p.Patterns);
  validateSignConvention(p.SignConvention);
  return store_->UpdatePDFProfile(ctx, book, id, p);
}

void PDFService::DeletePDFProfile(const platform::Context& ctx, Uuid book, Uuid id) {
  store_->DeletePDFProfile(ctx, book, id);
}

// The reading calls get their text through here, so extraction errors are translated in one place
// and requireText has checked the pages before a caller uses them.
PDFTextPages PDFService::statementPages(const platform::Context& ctx, std::string_view pdf) {
  PDFTextPages pages;
  try {
    pages = extractPDFTextPages(ctx, pool_, pdf);
  } catch (const platform::Error& e) {
    throw pdfTextErr(e);
  }
  requireText(pages);
  return pages;
}

std::string PDFService::statementText(const platform::Context& ctx, std::string_view pdf) {
  return statementPages(ctx, pdf).text;
}

namespace {

// Read for no account, a statement shows its figures as printed, a card's
// as well as a bank account's: the set-up shows the rows as the statement
// prints them and as the upload's first pass lists them, and a card's are
// negated only once they go to a card account.
constexpr bool kAsPrinted = false;

}  // namespace

// Takes no scope, so the stored profile is run over the whole statement and amounts stay as
// printed, even for a card.
PDFProfileProposal PDFService::TestPDFProfile(const platform::Context& ctx, Uuid book, Uuid id, std::string_view pdf) {
  const auto profile = store_->GetPDFProfile(ctx, book, id);
  readWork work(ctx);
  const auto text = statementText(ctx, pdf);
  return buildPDFProfilePreview(work, profile, text, kAsPrinted);
}

PDFProfileProposal PDFService::PreviewPDFProfile(const platform::Context& ctx, Uuid book, std::string_view pdf,
                                                 const PDFParsingProfile& p, const PDFReadScope& scope) {
  // Resolved before the PDF is opened, so an unknown account fails without the cost of extracting
  // text.
  const auto chosen = invertForScope(ctx, book, scope);
  const PDFTextPages pages = statementPages(ctx, pdf);
  readWork work(ctx);
  // The result is a view, so pages must stay alive until the preview has been built.
  const auto text = sectionTextPaged(work, pages.text, pages.page_starts, p, scope.SectionReference);
  const bool invert = (chosen ? *chosen : kAsPrinted);
  try {
    validateProfilePatterns(p.Patterns);
  } catch (const platform::Error& e) {
    PDFProfileProposal out;
    // The caller gets its own profile back beside the message, with no preview, instead of an
    // exception.
    out.Profile = p;
    out.ParseError = e.Message();
    return out;
  }
  return buildPDFProfilePreview(work, p, text, invert);
}

// The empty profile means that just the built-in reference patterns can find the part. The text is
// copied into a string because the pages it views end with this call.
std::string PDFService::ExtractPDFText(const platform::Context& ctx, std::string_view pdf, const PDFReadScope& scope) {
  const PDFTextPages pages = statementPages(ctx, pdf);
  readWork work(ctx);
  return std::string(
      sectionTextPaged(work, pages.text, pages.page_starts, PDFParsingProfile{}, scope.SectionReference));
}

// Suggests a profile for a statement that has none, together with the candidates for each pattern
// and a preview of the best guess. Detection may itself narrow the text to one account's part, so
// everything after it works on out.Text and not on the text passed in.
PDFProfileDetection PDFService::DetectPDFProfile(const platform::Context& ctx, Uuid book, std::string_view pdf,
                                                 const PDFReadScope& scope) {
  const auto chosen = invertForScope(ctx, book, scope);
  const PDFTextPages pages = statementPages(ctx, pdf);
  readWork work(ctx);
  const auto text = sectionTextPaged(work, pages.text, pages.page_starts, PDFParsingProfile{}, scope.SectionReference);
  lineCellMap cells;
  try {
    cells = extractPDFLineCells(ctx, pool_, pdf);
  } catch (const std::exception& e) {
    // Column cells are an extra: when they can't be read, the failure is logged and detection goes
    // on with an empty map. Platform errors that notTheRequests picks out are rethrown, so they
    // still end the call.
    if (const auto* ended = dynamic_cast<const platform::Error*>(&e); ended && notTheRequests(*ended)) throw;
    platform::DefaultLogger().Warn("pdf column cells unavailable", {platform::StrAttr("error", platform::SafeErr(e))});
  }
  const auto reference = normaliseAccountReference(scope.SectionReference);
  // Page starts are offsets into the whole text. Once the text is cut to an account they no longer
  // fit: a page starting at 500 would be at 0 in a part that begins there. They are therefore
  // passed on just when no reference was given.
  auto found = detectPDFProfilePaged(work, text, reference.empty() ? pages.page_starts : std::vector<size_t>{});

  PDFProfileDetection out;
  // A non-empty text means detection chose a part, and its reference must travel with it.
  // Otherwise the text and reference of the request stand.
  if (!found.text.empty()) {
    out.Text = std::move(found.text);
    out.SectionReference = found.sectionReference;
  } else {
    out.Text = std::string(text);
    out.SectionReference = reference;
  }
  out.DateCandidates = std::move(found.dateCandidates);
  out.StartDateCandidates = std::move(found.startDateCandidates);
  out.EndingBalanceCandidates = std::move(found.endingBalanceCandidates);
  out.StartingBalanceCandidates = std::move(found.startingBalanceCandidates);
  out.AccountRefCandidates = std::move(found.accountRefCandidates);
  out.ActivityStartCandidates = std::move(found.activityStartCandidates);
  out.ActivityEndCandidates = std::move(found.activityEndCandidates);
  out.RowShapes = std::move(found.rowShapes);
  out.MatcherCandidates = std::move(found.matcherCandidates);
  out.SectionHeadings = std::move(found.sectionHeadings);
  out.Notes = std::move(found.notes);
  const auto blank = blankPageNotes(pages);
  for (const auto& note : blank) {
    // A copy, because the unchanged note is used again below among the row errors. Replacing the
    // first letter relies on each note being non-empty and starting with "p".
    auto words = note;
    words[0] = 'P';
    out.Notes.push_back(words + ": its rows can't be read, and an import of this statement won't reconcile.");
  }
  out.Accounts = std::move(found.accounts);
  out.DateOrderUnknown = found.dateOrderUnknown;
  out.LineCells = std::move(cells);
  try {
    validateProfilePatterns(found.profile.Patterns);
    // The scope's choice to negate wins when there is one; without it the amounts stay as printed.
    out.Proposal = buildPDFProfilePreview(work, found.profile, out.Text, chosen ? *chosen : kAsPrinted);
  } catch (const platform::Error& e) {
    // Just a bad pattern becomes part of the answer. Other errors from building the preview leave
    // the call.
    if (!e.Is(ErrInvalidProfilePattern)) throw;
    out.Proposal.Profile = found.profile;
    out.Proposal.ParseError = e.Message();
  }
  // Blank pages go ahead of the row errors, since they explain rows that are absent altogether.
  // Without a preview they still appear in the notes.
  if (out.Proposal.Preview)
    out.Proposal.Preview->RowErrors.insert(out.Proposal.Preview->RowErrors.begin(), blank.begin(), blank.end());
  return out;
}

imports::PDFPage PDFService::PDFPage(const platform::Context& ctx, std::string_view pdf, const PageRequest& req) {
  try {
    return pdfPage(ctx, pool_, pdf, req);
  } catch (const platform::Error& e) {
    // These errors keep their own kind so the caller can tell them apart, for example a page that
    // does not exist. An unreadable statement passes through just when its message names a turned
    // page; the rest become ErrInvalidMapping with their message kept.
    if (e.Is(ErrPageNotFound) || e.Is(ErrPageUnrenderable) || notTheRequests(e) ||
        (e.Is(ErrUnreadableStatement) && namesTurnedPage(e.Message())))
      throw;
    throw wrapWith(ErrInvalidMapping, e.Message());
  } catch (const std::exception& e) {
    throw wrapWith(ErrInvalidMapping, e.what());
  }
}

PDFProfileProposal PDFService::ProposePDFProfile(const platform::Context& ctx, std::string_view pdf,
                                                 const platform::OutboundLimiter::Household& calls) {
  if (!model_) throw platform::Error(ErrLLMDisabled);
  // Extracted before a place is taken below, so an unreadable PDF does not use up one of the
  // household's outside calls.
  const auto text = statementText(ctx, pdf);
  llm::ProfileProposal got;
  {
    // The place is held for this block alone, so it is gone before the slower local work of
    // validating and previewing starts.
    auto place = calls.Take(platform::OutsideCall::ModelProposal, llm::kCallDeadline);
    try {
      got = model_->ProposePDFProfile(ctx, text);
    } catch (const platform::Error& e) {
      throw wrapWith(ErrLLMProposalFailed, e.Message());
    }
  }
  // The answer is copied field by field and then validated like a profile typed by hand. Fields
  // not copied, such as the institution, keep their defaults.
  PDFParsingProfile p;
  p.Name = got.Name;
  p.SignConvention = got.SignConvention;
  p.SkipZeroAmountRows = got.SkipZeroAmountRows;
  p.Patterns.MatcherPattern = got.MatcherPattern;
  p.Patterns.DatePattern = got.DatePattern;
  p.Patterns.DateLayout = got.DateLayout;
  p.Patterns.EndingBalancePattern = got.EndingBalancePattern;
  p.Patterns.StartingBalancePattern = got.StartingBalancePattern;
  p.Patterns.AccountRefPattern = got.AccountRefPattern;
  p.Patterns.ActivityStartPattern = got.ActivityStartPattern;
  p.Patterns.ActivityEndPattern = got.ActivityEndPattern;
  p.Patterns.TransactionRowPattern = got.TransactionRowPattern;
  p.Patterns.SectionSigns = got.SectionSigns;
  try {
    validateProfilePatterns(p.Patterns);
  } catch (const platform::Error& e) {
    PDFProfileProposal out;
    out.Profile = p;
    out.ParseError = e.Message();
    return out;
  }
  readWork work(ctx);
  return buildPDFProfilePreview(work, p, text, kAsPrinted);
}

// An explicit choice wins, even when it is false, and the account is then not looked up. Without a
// choice or an account the result is empty, which callers take as amounts as printed.
std::optional<bool> PDFService::invertForScope(const platform::Context& ctx, Uuid book, const PDFReadScope& scope) {
  if (scope.Invert) return *scope.Invert;
  if (!scope.AccountID) return std::nullopt;
  return invertForAccount(ctx, book, *scope.AccountID);
}

// A credit card's amounts are negated and those of other account types are not. A missing account
// is reported with this package's own error; other failures pass through unchanged.
bool PDFService::invertForAccount(const platform::Context& ctx, Uuid book, const Uuid& account) {
  try {
    return accounts_.Get(ctx, book, account).Type == "credit_card";
  } catch (const platform::Error& e) {
    if (e.Is(accounts::ErrNotFound)) throw platform::Error(ErrAccountNotFound);
    throw;
  }
}

}  // namespace zorv::imports
