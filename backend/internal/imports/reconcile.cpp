// The automatic reconciliation after a commit: with the statement's figures,
// a reconciliation of the account is opened for the statement date, exactly
// the transactions the statement stands for are ticked, and it is completed;
// whatever happens, the commit stands and the answer says what became of it.

#include <algorithm>
#include <unordered_set>

#include "internal/imports/service.hpp"
#include "internal/platform/http/http.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/reconciliation/service.hpp"
#include "internal/transactions/transactions.hpp"

namespace zorv::imports {

namespace {

ReconcileOutcome offered(std::string reason) { return ReconcileOutcome{"offered", std::move(reason), {}, {}}; }

bool noFigures(const std::optional<StatementFigures>& f) { return !f || f->Date.empty() || !f->EndingBalanceCents; }

void logFailure(std::string_view message, const std::exception& e, std::string_view key, Uuid id) {
  platform::DefaultLogger().Error(
      message, {platform::StrAttr("error", platform::SafeErr(e)), platform::StrAttr(std::string(key), id.String())});
}

class serviceReconciler final : public reconciler {
 public:
  explicit serviceReconciler(reconciliation::Service& svc) : svc_(svc) {}
  void Delete(const platform::Context& ctx, Uuid book, Uuid id) override { svc_.Delete(ctx, book, id); }
  reconciliation::Reconciliation Finish(const platform::Context& ctx, Uuid book, Uuid id,
                                        const std::vector<Uuid>& transactions) override {
    return svc_.Finish(ctx, book, id, transactions);
  }
  std::vector<reconciliation::Reconciliation> ListByAccount(const platform::Context& ctx, Uuid book,
                                                            Uuid account) override {
    return svc_.ListByAccount(ctx, book, account);
  }
  reconciliation::Result Start(const platform::Context& ctx, Uuid book, Uuid account, Uuid user,
                               const reconciliation::StartParams& p) override {
    return svc_.Start(ctx, book, account, user, p);
  }
  std::vector<reconciliation::Candidate> ListCandidates(const platform::Context& ctx, Uuid book, Uuid account,
                                                        const std::string& date) override {
    return svc_.ListCandidates(ctx, book, account, date);
  }

 private:
  reconciliation::Service& svc_;
};

}  // namespace

std::shared_ptr<reconciler> ReconcilerOf(reconciliation::Service& svc) {
  return std::make_shared<serviceReconciler>(svc);
}

void Service::UseReconciliation(std::shared_ptr<reconciler> rec, BookSettings settings) {
  reconciler_ = std::move(rec);
  bookSettings_ = std::move(settings);
}

reconcilePlan planReconciliation(bool settingOn, const std::optional<StatementFigures>& figures, size_t represented,
                                 const std::vector<reconciliation::Reconciliation>& existing) {
  if (represented == 0) return {ReconcileOutcome{"none", {}, {}, {}}, 0};
  if (noFigures(figures)) return {offered("no_balances"), 0};
  for (const auto& r : existing) {
    if (r.CompletedAt && r.StatementDate == figures->Date) {
      return {ReconcileOutcome{"already", {}, {}, r.ID}, 0};
    }
  }
  if (!settingOn) return {offered("setting_off"), 0};
  if (figures->StartingBalanceCents) return {std::nullopt, *figures->StartingBalanceCents};
  // The latest completed reconciliation before the statement date.
  const reconciliation::Reconciliation* previous = nullptr;
  for (const auto& r : existing) {
    if (!r.CompletedAt || !(r.StatementDate < figures->Date)) continue;
    if (!previous || previous->StatementDate < r.StatementDate) previous = &r;
  }
  if (!previous) return {offered("no_opening_balance"), 0};
  return {std::nullopt, previous->StatementEndingBalanceCents};
}

std::optional<int64_t> openingFromAccount(const StatementFigures& figures,
                                          const std::vector<reconciliation::Candidate>& held,
                                          const std::vector<Uuid>& represented) {
  const std::unordered_set<Uuid> own(represented.begin(), represented.end());
  std::string opens = figures.StartDate;
  if (opens.empty()) {
    const reconciliation::Candidate* earliest = nullptr;
    for (const auto& c : held) {
      if (own.contains(c.ID) && (!earliest || c.Date < earliest->Date)) earliest = &c;
    }
    if (!earliest) return std::nullopt;
    opens = earliest->Date;
  }
  int64_t sum = 0;
  for (const auto& c : held) {
    if (!(c.Date < opens) || own.contains(c.ID) || c.Status == transactions::kStatusPending) continue;
    if (__builtin_add_overflow(sum, c.AmountCents, &sum)) return std::nullopt;
  }
  return sum;
}

ReconcileOutcome reconcileAccepted(const platform::Context& ctx, reconciler& rec, bool settingOn, Uuid book,
                                   Uuid account, Uuid user, const std::optional<StatementFigures>& figures,
                                   const std::vector<Uuid>& represented, bool accountOpens) {
  if (represented.empty()) return ReconcileOutcome{"none", {}, {}, {}};
  if (noFigures(figures)) return offered("no_balances");
  std::vector<reconciliation::Reconciliation> existing;
  try {
    existing = rec.ListByAccount(ctx, book, account);
  } catch (const std::exception& e) {
    logFailure("imports: list reconciliations for an accepted import", e, "accountID", account);
    return offered("blocked");
  }
  reconcilePlan plan = planReconciliation(settingOn, figures, represented.size(), existing);
  // Only an account no statement has closed yet: once one has, the next
  // opens where it closed, and lines a later one reconciled are no longer
  // the account's to count.
  const bool neverClosed =
      std::none_of(existing.begin(), existing.end(), [](const auto& r) { return r.CompletedAt.has_value(); });
  if (accountOpens && neverClosed && plan.outcome && plan.outcome->Reason == "no_opening_balance") {
    std::optional<int64_t> opening;
    try {
      opening = openingFromAccount(*figures, rec.ListCandidates(ctx, book, account, figures->Date), represented);
    } catch (const std::exception& e) {
      logFailure("imports: list the account's lines for an accepted import", e, "accountID", account);
      return offered("blocked");
    }
    if (opening) plan = {std::nullopt, *opening};
  }
  if (plan.outcome) return *plan.outcome;

  reconciliation::Result started;
  try {
    started = rec.Start(ctx, book, account, user,
                        reconciliation::StartParams{figures->Date, figures->StartDate, plan.startingBalanceCents,
                                                    *figures->EndingBalanceCents, "import"});
  } catch (const platform::Error& e) {
    if (e.Is(reconciliation::ErrStartingBalanceMismatch)) {
      ReconcileOutcome out = offered("opening_mismatch");
      if (const auto* m = e.Payload<reconciliation::StartingBalanceMismatchError>()) out.DeltaCents = m->DeltaCents();
      return out;
    }
    if (e.Is(reconciliation::ErrOverlappingReconciliation)) return offered("overlap");
    logFailure("imports: start reconciliation for an accepted import", e, "accountID", account);
    return offered("blocked");
  } catch (const std::exception& e) {
    logFailure("imports: start reconciliation for an accepted import", e, "accountID", account);
    return offered("blocked");
  }

  const std::unordered_set<Uuid> wanted(represented.begin(), represented.end());
  std::vector<Uuid> ticked;
  for (const auto& c : started.Candidates) {
    if (wanted.contains(c.ID)) ticked.push_back(c.ID);
  }
  const Uuid id = started.Reconciliation.ID;
  try {
    rec.Finish(ctx, book, id, ticked);
    return ReconcileOutcome{"reconciled", {}, {}, id};
  } catch (const std::exception& finishErr) {
    try {
      rec.Delete(ctx, book, id);
    } catch (const std::exception& e) {
      logFailure("imports: remove a reconciliation that could not be finished", e, "reconciliationID", id);
    }
    if (const auto* e = dynamic_cast<const platform::Error*>(&finishErr);
        e && e->Is(reconciliation::ErrBalanceMismatch)) {
      ReconcileOutcome out = offered("mismatch");
      if (const auto* m = e->Payload<reconciliation::BalanceMismatchError>()) out.DeltaCents = m->DeltaCents();
      return out;
    }
    logFailure("imports: finish reconciliation for an accepted import", finishErr, "accountID", account);
    return offered("blocked");
  }
}

CommitResult Service::CommitAndReconcile(const platform::Context& ctx, const Acceptor& by, Uuid batch,
                                         const std::optional<StatementFigures>& figures) {
  CommittedBatch done = repo_->Commit(ctx, by.BookID, batch);
  ReconcileOutcome outcome = offered("blocked");
  if (reconciler_ && bookSettings_) {
    std::optional<bool> settingOn;
    try {
      settingOn = bookSettings_(ctx, by.HouseholdID, by.BookID);
    } catch (const std::exception& e) {
      logFailure("imports: read the book's reconcile setting", e, "bookID", by.BookID);
    }
    if (settingOn) {
      // An OFX statement gives its ledger balance alone.
      outcome = reconcileAccepted(ctx, *reconciler_, *settingOn, by.BookID, done.Batch.AccountID, by.UserID, figures,
                                  done.Result.TransactionIDs, done.Batch.SourceType == kBatchQFX);
    }
  }
  done.Result.Reconciliation = std::move(outcome);
  return std::move(done.Result);
}

}  // namespace zorv::imports
