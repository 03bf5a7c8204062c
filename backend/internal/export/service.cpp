#include "internal/accounts/service.hpp"
#include "internal/assignmentrules/service.hpp"
#include "internal/auth/caller.hpp"
#include "internal/budgets/service.hpp"
#include "internal/envelopes/service.hpp"
#include "internal/export/export.hpp"
#include "internal/imports/pdf_service.hpp"
#include "internal/imports/service.hpp"
#include "internal/platform/core/spare_memory.hpp"
#include "internal/platform/http/routes.hpp"
#include "internal/receipts/service.hpp"
#include "internal/reconciliation/service.hpp"
#include "internal/simplefin/service.hpp"
#include "internal/storage/run.hpp"
#include "internal/transactions/service.hpp"

namespace zorv::export_ {

Export Service::All(const platform::Context& ctx, Uuid book, const std::string& bookName) {
  Export doc;
  doc.app = "Zorvane";
  doc.type = "full-export";
  doc.name = bookName;
  doc.accounts = storage::Run("list accounts", [&] { return accounts_.List(ctx, book); });
  doc.transactions = storage::Run("list transactions", [&] { return transactions_.ListAll(ctx, book); });
  doc.stacks = storage::Run("list stacks", [&] { return envelopes_.ListStacks(ctx, book); });
  doc.envelopes = storage::Run("list envelopes", [&] { return envelopes_.List(ctx, book); });
  doc.envelopeAllocations =
      storage::Run("list envelope allocations", [&] { return envelopes_.ListAllocations(ctx, book); });
  doc.envelopeTransfers = storage::Run("list envelope transfers", [&] { return envelopes_.ListTransfers(ctx, book); });
  for (const accounts::Account& a : doc.accounts) {
    auto list = storage::Run("list reconciliations for account " + a.ID.String(),
                     [&] { return reconciliation_.ListByAccount(ctx, book, a.ID); });
    if (list.empty()) continue;
    if (!doc.reconciliations) doc.reconciliations.emplace();
    for (auto& rec : list) doc.reconciliations->push_back(std::move(rec));
  }
  doc.csvImportProfiles = storage::Run("list csv import profiles", [&] { return imports_.ListProfiles(ctx, book); });
  doc.budgetLineItems = storage::Run("list budget line items", [&] { return budgets_.List(ctx, book); });
  doc.envelopeAssignmentRules = storage::Run("list assignment rules", [&] { return rules_.List(ctx, book); });
  doc.pdfImportProfiles =
      storage::Run("list pdf import profiles", [&] { return pdfImports_.ListPDFProfiles(ctx, book); });
  if (simplefin_) {
    doc.simplefinIdentities =
        storage::Run("list simplefin identities", [&] { return simplefin_->ListIdentities(ctx, book); });
  }
  if (receipts_) doc.receipts = storage::Run("list receipts", [&] { return receipts_->ExportAll(ctx, book); });
  doc.exportedAt = platform::Timestamp::Now();
  return doc;
}

void Handler::Mount(platform::Router& r) {
  platform::Routes<Handler> routes(r, *this, &platform::WriteInternalError);
  routes.Get("/settings/export", &Handler::exportAll);
}

// Every read ends before the status goes out; the document is then written
// in pieces as it is encoded.
void Handler::exportAll(platform::ResponseWriter& w, platform::Request& r) {
  const auth::AuthenticatedUser& who = auth::RequireUser(r);
  if (!who.IsAdmin()) return platform::WriteError(w, 403, "this action requires an administrator");
  const std::string name = bookName_(r.ctx, who.HouseholdID, who.BookID);
  Export doc = svc_.All(r.ctx, who.BookID, name);
  if (autoReconcile_) doc.settings = Settings{autoReconcile_(r.ctx, who.HouseholdID, who.BookID)};
  platform::WriteJSONStreamed(w, 200, doc);
  doc = Export{};
  platform::ReleaseSpareMemorySoon();  // a whole book's records, pictures among them
}

}  // namespace zorv::export_
