#pragma once
// The rules of reconciliations. Other subsystems (statement import, the
// transactions routes, backup export and restore) hold the same Service and
// call it directly with the book they work in.

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/accounts/service.hpp"
#include "internal/platform/core/context.hpp"
#include "internal/reconciliation/reconciliation.hpp"
#include "internal/reconciliation/repository.hpp"

namespace zorv::reconciliation {

class Service {
 public:
  // `accounts` must outlive the service.
  Service(std::unique_ptr<Repository> repo, accounts::Service& accounts)
      : repo_(std::move(repo)), accounts_(accounts) {}

  // Checks, in this order: the account (ErrAccountNotFound), the dates
  // (ErrInvalidDate, ErrInvalidDateRange), the overlap with the account's
  // other reconciliations, the starting balance against the previous
  // completed one; then creates it in progress and lists its candidates.
  Result Start(const platform::Context& ctx, Uuid book, Uuid account, Uuid user, const StartParams& p);
  // A completed reconciliation with the transactions it reconciled; one in
  // progress with its candidates.
  Result Get(const platform::Context& ctx, Uuid book, Uuid id);
  // New dates for a reconciliation in progress, under the date and overlap rules.
  Result UpdateDates(const platform::Context& ctx, Uuid book, Uuid id, const UpdateDatesParams& p);
  // New balances for a reconciliation in progress, under the opening-balance rule.
  Result UpdateBalances(const platform::Context& ctx, Uuid book, Uuid id, const UpdateBalancesParams& p);
  // Completes the reconciliation when its starting balance plus the listed
  // transactions of its account that are not reconciled meets the ending
  // balance exactly (BalanceMismatchError otherwise), marking them reconciled.
  // The check and the marks run under a lock of the account and the
  // reconciliation, so of two finishes at once one completes and the other
  // finds it completed.
  Reconciliation Finish(const platform::Context& ctx, Uuid book, Uuid id, const std::vector<Uuid>& transactionIDs);
  // Deletes it, in progress or completed; its transactions become "cleared".
  void Delete(const platform::Context& ctx, Uuid book, Uuid id);
  // Latest statement date first; an unknown account has none.
  std::vector<Reconciliation> ListByAccount(const platform::Context& ctx, Uuid book, Uuid account);
  // The transactions of the account a reconciliation for `statementDate`
  // could tick: not reconciled, not 0, dated on or before it
  // (ErrInvalidDate for a date that does not read).
  std::vector<Candidate> ListCandidates(const platform::Context& ctx, Uuid book, Uuid account,
                                        std::string_view statementDate);

  // What the account's lines other than `exclude` (the nil id: none) come
  // to through `date` as the bank counts them, leaving out those still
  // pending, with the day of the earliest of those lines (ErrInvalidDate).
  PostedLines PostedThrough(const platform::Context& ctx, Uuid book, Uuid account, std::string_view date,
                            Uuid exclude);

  // Every account of the book with a statement day that is not archived, in
  // the accounts' order, with its expected statement date as of `today`.
  std::vector<AccountStatementStatus> StatementStatus(const platform::Context& ctx, Uuid book, Timestamp today);

  // Writes reconciliations back as a backup recorded them, without the rules
  // above; one bad date stores none of them (ErrInvalidDate). Entry i of the
  // result is row i.
  std::vector<Reconciliation> CreateImportedBatch(const platform::Context& ctx, Uuid book, Uuid user,
                                                  const std::vector<ImportedBatchParams>& rows);
  // Marks restored transactions under restored reconciliations; one already
  // reconciled keeps its reconciliation.
  void LinkImportedTransactionsBatch(const platform::Context& ctx, Uuid book, const std::vector<ImportedLink>& links);

 private:
  Result withCandidates(const platform::Context& ctx, Uuid book, Reconciliation r);

  std::unique_ptr<Repository> repo_;
  accounts::Service& accounts_;
};

}  // namespace zorv::reconciliation
