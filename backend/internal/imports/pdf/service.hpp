#pragma once
// The PDF profile tools of statement import: the book's stored profiles,
// trying one on a statement, previewing an unsaved one, and the profile a
// language model proposes for a statement.

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/imports/pdf/detect.hpp"
#include "internal/imports/pdf/page.hpp"
#include "internal/imports/pdf/profile.hpp"
#include "internal/imports/pdf/store.hpp"
#include "internal/llm/llm.hpp"
#include "internal/pdfium/pool.hpp"
#include "internal/platform/ratelimit/outbound.hpp"

namespace zorv::accounts {
class Service;
}

namespace zorv::imports {

class Service;

// Sets a new account's opening balance on a date ("YYYY-MM-DD") with the
// import's source.
using InitialBalanceSetter = std::function<void(const platform::Context&, Uuid book, Uuid account,
                                                const std::string& date, int64_t cents, const std::string& source)>;

class PDFService {
 public:
  // `model` may be null: the proposal is then off. The services and the pool
  // must outlive this one.
  PDFService(std::unique_ptr<PDFProfileStore> store, accounts::Service& accounts, pdfium::Pool& pool,
             std::shared_ptr<const llm::Client> model);

  // Set once at start-up: the statement import service whose section driver
  // stages the sections, and how a new account gets its opening balance.
  void UseImports(Service& imports, InitialBalanceSetter setInitialBalance);

  // Reads the PDF with the forced profile or the first stored one that
  // matches, cuts it into account sections and stages them.
  std::vector<AccountImportResult> CreateAccountsFromPDF(const platform::Context& ctx, Uuid book, Uuid user,
                                                         const std::string& filename, std::string_view pdf,
                                                         const sectionAnswers& answers,
                                                         const std::optional<Uuid>& profileID);

  std::vector<PDFParsingProfile> ListPDFProfiles(const platform::Context& ctx, Uuid book);
  // Both validate the patterns and the sign convention first.
  PDFParsingProfile CreatePDFProfile(const platform::Context& ctx, Uuid book, const PDFParsingProfile& p);
  PDFParsingProfile UpdatePDFProfile(const platform::Context& ctx, Uuid book, Uuid id, const PDFParsingProfile& p);
  void DeletePDFProfile(const platform::Context& ctx, Uuid book, Uuid id);
  // The stored profile read over the whole statement, amounts inverted.
  PDFProfileProposal TestPDFProfile(const platform::Context& ctx, Uuid book, Uuid id, std::string_view pdf);
  PDFProfileProposal PreviewPDFProfile(const platform::Context& ctx, Uuid book, std::string_view pdf,
                                       const PDFParsingProfile& p, const PDFReadScope& scope);
  // The statement text, or the part of it of the scope's account reference.
  std::string ExtractPDFText(const platform::Context& ctx, std::string_view pdf, const PDFReadScope& scope);
  // One page for the viewer. ErrPageNotFound and ErrPageUnrenderable come as
  // they are; any other failure as ErrInvalidMapping with the cause.
  imports::PDFPage PDFPage(const platform::Context& ctx, std::string_view pdf, const PageRequest& req);
  // A profile proposed from the statement's layout, with its candidates and
  // notes; the column cells are left out (with a warning) when they cannot be read.
  PDFProfileDetection DetectPDFProfile(const platform::Context& ctx, Uuid book, std::string_view pdf,
                                       const PDFReadScope& scope);
  // ErrLLMDisabled without a model; ErrLLMProposalFailed when the call fails.
  // The call is an outside call of the household of `calls`, made once the
  // statement's text is read (the bound's ErrOutboundBusy when no place is free).
  PDFProfileProposal ProposePDFProfile(const platform::Context& ctx, std::string_view pdf,
                                       const platform::OutboundLimiter::Household& calls);
  [[nodiscard]] bool AIAssistEnabled() const { return model_ != nullptr; }

  // The invert flag the scope or its account decides; none when it names
  // neither, and then the statement is read as printed.
  std::optional<bool> invertForScope(const platform::Context& ctx, Uuid book, const PDFReadScope& scope);
  bool invertForAccount(const platform::Context& ctx, Uuid book, const Uuid& account);

 private:
  // The statement's pages; an engine failure as the PDF routes answer it.
  PDFTextPages statementPages(const platform::Context& ctx, std::string_view pdf);
  std::string statementText(const platform::Context& ctx, std::string_view pdf);

  std::unique_ptr<PDFProfileStore> store_;
  accounts::Service& accounts_;
  pdfium::Pool& pool_;
  std::shared_ptr<const llm::Client> model_;
  Service* imports_ = nullptr;
  InitialBalanceSetter setInitialBalance_;
};

// The proposed name of a new account for a PDF section.
std::string statementAccountName(const PDFParsingProfile& profile, const statementSection& s);
// The section's type, "checking" when it has none.
std::string statementAccountType(const statementSection& s);
struct openingBalance {
  std::string date;  // the day before the period start
  int64_t cents = 0;
};
// Only with balances, a non-zero opening balance and a period start.
std::optional<openingBalance> sectionOpeningBalance(const statementSection& s);

// The sign convention a stored profile may carry; anything else is refused
// with ErrInvalidProfilePattern.
void validateSignConvention(std::string_view convention);

}  // namespace zorv::imports
