// The reset repository, written once over the Queries of either engine.

#include "db/core/tx.hpp"
#include "db/queries/book_content_statements.hpp"
#include "db/queries/books_statements.hpp"
#include "internal/reset/reset.hpp"
#include "internal/storage/run.hpp"

namespace zorv::reset {

namespace dbq = db::queries;

// Holds the database by reference, so the database must outlive the repository. The deletion is
// one method because its statements are only correct together and in their order.
template <class Queries>
class RepositoryOf final : public Repository {
 public:
  explicit RepositoryOf(db::Database& database) : db_(database), q_(Queries::New(database)) {}

  // The tables in an order the references allow: what refers to a record
  // goes before it, and the book last.
  void DeleteBook(const platform::Context& ctx, platform::Uuid book, platform::Uuid household) override {
    db::InTx(db_, ctx, [&](db::Tx& tx) {
      // Every statement below goes through q, which is bound to this transaction. A call on q_
      // would not be tied to it, and its deletions could then outlast a rollback.
      auto q = q_.WithTx(tx);
      // Another household's book keeps its content.
      if (!storage::Find("get book", [&] { return q.GetBookIDForHousehold(ctx, {book, household}); })) return;
      // The content statements from here on take only the book id. They rely on the household
      // check above, so none of them may be moved before it.
      storage::Run("wipe transactions", [&] { q.DeleteBookContentTransactions(ctx, book); });
      storage::Run("wipe reconciliations", [&] { q.DeleteBookContentReconciliations(ctx, book); });
      storage::Run("wipe import_batches", [&] { q.DeleteBookContentImportBatches(ctx, book); });
      storage::Run("wipe csv_import_profiles", [&] { q.DeleteBookContentCsvImportProfiles(ctx, book); });
      storage::Run("wipe pdf_import_profiles", [&] { q.DeleteBookContentPdfImportProfiles(ctx, book); });
      storage::Run("wipe account_import_signatures", [&] { q.DeleteBookContentAccountImportSignatures(ctx, book); });
      storage::Run("wipe envelope_allocations", [&] { q.DeleteBookContentEnvelopeAllocations(ctx, book); });
      storage::Run("wipe envelope_transfers", [&] { q.DeleteBookContentEnvelopeTransfers(ctx, book); });
      storage::Run("wipe budget_line_items", [&] { q.DeleteBookContentBudgetLineItems(ctx, book); });
      storage::Run("wipe envelope_assignment_rules", [&] { q.DeleteBookContentEnvelopeAssignmentRules(ctx, book); });
      storage::Run("wipe envelope_assignment_rule_dismissals",
                   [&] { q.DeleteBookContentEnvelopeAssignmentRuleDismissals(ctx, book); });
      // Allocations, transfers, budget lines and rules have gone by now, so the envelopes they
      // name can follow, then the stacks, then the accounts. A new table that refers to one of
      // these needs its own step before it.
      storage::Run("wipe envelopes", [&] { q.DeleteBookContentEnvelopes(ctx, book); });
      storage::Run("wipe stacks", [&] { q.DeleteBookContentStacks(ctx, book); });
      storage::Run("wipe accounts", [&] { q.DeleteBookContentAccounts(ctx, book); });
      // The household is given again, so the delete of the book row is itself limited to the
      // owner's book.
      storage::Run("delete book", [&] { q.DeleteBookForHousehold(ctx, {book, household}); });
    });
  }

 private:
  db::Database& db_;
  Queries q_;
};

std::unique_ptr<Repository> NewRepository(db::Database& database) {
  return db::MakeRepository<RepositoryOf, dbq::BookContent, dbq::Books>(database);
}

}  // namespace zorv::reset
