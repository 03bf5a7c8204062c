#pragma once
// The PDF profile tools of statement import: the book's stored profiles,
// trying one on a statement, previewing an unsaved one, and the profile a
// language model proposes for a statement.

#include <memory>
#include <string_view>
#include <vector>

#include "internal/imports/pdf_profile.hpp"
#include "internal/imports/pdf_store.hpp"
#include "internal/llm/llm.hpp"
#include "internal/pdfium/pool.hpp"

namespace zorv::accounts {
class Service;
}

namespace zorv::imports {

class PDFService {
 public:
  // `model` may be null: the proposal is then off. The services and the pool
  // must outlive this one.
  PDFService(std::unique_ptr<PDFProfileStore> store, accounts::Service& accounts, pdfium::Pool& pool,
             std::shared_ptr<const llm::Client> model);

  std::vector<PDFParsingProfile> ListPDFProfiles(const platform::Context& ctx, Uuid book);
  // Both validate the patterns and the sign convention first.
  PDFParsingProfile CreatePDFProfile(const platform::Context& ctx, Uuid book, const PDFParsingProfile& p);
  PDFParsingProfile UpdatePDFProfile(const platform::Context& ctx, Uuid book, Uuid id, const PDFParsingProfile& p);
  void DeletePDFProfile(const platform::Context& ctx, Uuid book, Uuid id);
  // The stored profile read over the whole statement, amounts inverted.
  PDFProfileProposal TestPDFProfile(const platform::Context& ctx, Uuid book, Uuid id, std::string_view pdf);
  PDFProfileProposal PreviewPDFProfile(const platform::Context& ctx, Uuid book, std::string_view pdf,
                                       const PDFParsingProfile& p, const PDFReadScope& scope);
  // ErrLLMDisabled without a model; ErrLLMProposalFailed when the call fails.
  PDFProfileProposal ProposePDFProfile(const platform::Context& ctx, std::string_view pdf);
  [[nodiscard]] bool AIAssistEnabled() const { return model_ != nullptr; }

  bool invertForScope(const platform::Context& ctx, Uuid book, const PDFReadScope& scope);
  bool invertForAccount(const platform::Context& ctx, Uuid book, const std::optional<Uuid>& account);

 private:
  std::string statementText(std::string_view pdf);

  std::unique_ptr<PDFProfileStore> store_;
  accounts::Service& accounts_;
  pdfium::Pool& pool_;
  std::shared_ptr<const llm::Client> model_;
};

// The sign convention a stored profile may carry; anything else is refused
// with ErrInvalidProfilePattern.
void validateSignConvention(std::string_view convention);

}  // namespace zorv::imports
