// The automatic reconciliation after a commit: with the statement's figures,
// a reconciliation of the account is opened for the statement date, exactly
// the transactions the statement stands for are ticked, and it is completed;
// whatever the rules decide, the commit stands and the answer says what
// became of it. The commit, the initial balance it moves and the
// reconciliation are one database transaction: when the database fails
// any of it, none of it is written.

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "db/core/errors.hpp"
#include "db/core/joined.hpp"
#include "db/core/tx.hpp"
#include "internal/accounts/service.hpp"
#include "internal/imports/service.hpp"
#include "internal/platform/core/crash_point.hpp"
#include "internal/platform/http/http.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/platform/values/money.hpp"
#include "internal/reconciliation/service.hpp"
#include "internal/transactions/service.hpp"
#include "internal/transactions/transactions.hpp"

namespace zorv::imports {

namespace {

ReconcileOutcome offered(std::string reason) { return ReconcileOutcome{"offered", std::move(reason), {}, {}}; }

bool noFigures(const std::optional<StatementFigures>& f) { return !f || f->Date.empty() || !f->EndingBalanceCents; }

// Called in a handler: a failure of the database itself (or the request's
// end) goes on, so the commit's transaction ends with it; on PostgreSQL the
// transaction could not go on after it anyway. A refusal of the rules
// comes back to the handler.
void rethrowStorageFailure(const std::exception& e) {
  const auto* err = dynamic_cast<const platform::Error*>(&e);
  if (err &&
      (db::IsDatabaseFailure(*err) || err->Is(platform::ErrCanceled) || err->Is(platform::ErrDeadlineExceeded))) {
    throw;
  }
}

void logFailure(std::string_view message, const std::exception& e, std::string_view key, Uuid id) {
  platform::DefaultLogger().Error(
      message, {platform::StrAttr("error", platform::SafeErr(e)), platform::StrAttr(std::string(key), id.String())});
}

class serviceReconciler final : public reconciler {
 public:
  explicit serviceReconciler(reconciliation::Service& svc) : svc_(svc) {}
  void Delete(const platform::Context& ctx, Uuid book, Uuid id) override { svc_.Delete(ctx, book, id); }
  reconciliation::Result Get(const platform::Context& ctx, Uuid book, Uuid id) override {
    return svc_.Get(ctx, book, id);
  }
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
  reconciliation::PostedLines PostedThrough(const platform::Context& ctx, Uuid book, Uuid account,
                                            const std::string& date, Uuid exclude) override {
    return svc_.PostedThrough(ctx, book, account, date, exclude);
  }

 private:
  reconciliation::Service& svc_;
};

}  // namespace

std::shared_ptr<reconciler> ReconcilerOf(reconciliation::Service& svc) {
  return std::make_shared<serviceReconciler>(svc);
}

CommitTogether OneTransactionOn(db::Database& database, envelopes::Service& envelopes,
                                assignmentrules::Service* rules) {
  return [&database, &envelopes, rules](const platform::Context& ctx, const std::function<void(commitParts&)>& fn) {
    db::InTx(database, ctx, [&](db::Tx& tx) {
      db::Joined joined(tx);
      std::unique_ptr<Repository> repo = NewRepository(joined);
      accounts::Service accounts(accounts::NewRepository(joined));
      transactions::Service transactions(transactions::NewRepository(joined), accounts, envelopes, rules);
      reconciliation::Service reconciliations(reconciliation::NewRepository(joined), accounts);
      serviceReconciler rec(reconciliations);
      commitParts parts{*repo, accounts, transactions, rec};
      fn(parts);
    });
  };
}

void Service::UseReconciliation(std::shared_ptr<reconciler> rec, BookSettings settings, CommitTogether together) {
  reconciler_ = std::move(rec);
  bookSettings_ = std::move(settings);
  together_ = std::move(together);
}

reconcilePlan planReconciliation(bool settingOn, const std::optional<StatementFigures>& figures, size_t represented,
                                 const std::vector<reconciliation::Reconciliation>& existing) {
  if (represented == 0) return {ReconcileOutcome{"none", {}, {}, {}}, 0, {}};
  if (noFigures(figures)) return {offered("no_balances"), 0, {}};
  // A completed reconciliation of the statement's day is this statement's
  // only when it closed at the statement's closing balance; one that closed
  // elsewhere (the bank issued the day again with a late line) says by how
  // much. Whether the account still holds that balance is the caller's to weigh.
  for (const auto& r : existing) {
    if (!r.CompletedAt || r.StatementDate != figures->Date) continue;
    if (r.StatementEndingBalanceCents == *figures->EndingBalanceCents) {
      return {ReconcileOutcome{"already", {}, {}, r.ID}, 0, {}};
    }
    ReconcileOutcome out = offered("reconciled_differs");
    out.DeltaCents = platform::SaturatingSub(*figures->EndingBalanceCents, r.StatementEndingBalanceCents);
    out.ReconciliationID = r.ID;
    return {std::move(out), 0, {}};
  }
  if (!settingOn) return {offered("setting_off"), 0, {}};
  if (figures->StartingBalanceCents) return {std::nullopt, *figures->StartingBalanceCents, {}};
  // The latest completed reconciliation before the statement date.
  const reconciliation::Reconciliation* previous = nullptr;
  for (const auto& r : existing) {
    if (!r.CompletedAt || !(r.StatementDate < figures->Date)) continue;
    if (!previous || previous->StatementDate < r.StatementDate) previous = &r;
  }
  if (!previous) return {offered("no_opening_balance"), 0, {}};
  return {std::nullopt, previous->StatementEndingBalanceCents, previous->StatementDate};
}

namespace {

int64_t held64(__int128 v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

bool fits64(__int128 v) {
  return v >= std::numeric_limits<int64_t>::min() && v <= std::numeric_limits<int64_t>::max();
}

}  // namespace

StatementCheck standAgainst(const accountFacts& f) {
  StatementCheck c;
  c.Date = f.date.String();
  c.ClosingBalanceCents = f.closingCents;
  c.RowsMissing = f.rowsMissing;
  const bool counted = f.initial && f.initial->counted && f.initial->date <= f.date;
  __int128 balance = static_cast<__int128>(f.linesCents) + (counted ? f.initial->cents : 0);
  // The initial balance under which the account agrees, dated before every
  // line through the statement's date: the day before the statement opens,
  // or before the account's earliest line when that is earlier.
  const __int128 wanted = f.fileOpeningCents && f.firstDay
                             ? static_cast<__int128>(*f.fileOpeningCents) - f.linesBeforeCents
                             : static_cast<__int128>(f.closingCents) - f.linesCents;
  std::optional<Date> opens;
  if (f.firstDay) opens = *f.firstDay - 1;
  if (f.earliestLine && (!opens || *f.earliestLine - 1 < *opens)) opens = *f.earliestLine - 1;
  if (!f.rowsMissing && opens && fits64(wanted) && !(f.initial && f.initial->locked)) {
    if (f.initial && f.firstDay && *f.firstDay < f.initial->date) {
      // An older statement than the one the account opens with. Moved back,
      // the initial balance leaves the account's later balances where they
      // were exactly when what the statement adds up to that day makes up
      // the difference.
      const __int128 shift = wanted + f.addedThroughOpening - f.initial->cents;
      c.Opening = OpeningOffer{opens->String(), static_cast<int64_t>(wanted), shift == 0, held64(shift)};
      if (c.Opening->Moves) balance = f.closingCents;
    } else if (balance != f.closingCents && (!f.initial || f.givesStart)) {
      const Date at = f.initial && f.initial->date < *opens ? f.initial->date : *opens;
      c.Opening = OpeningOffer{at.String(), static_cast<int64_t>(wanted), false, 0};
    }
  }
  c.AccountBalanceCents = held64(balance);
  c.DeltaCents = held64(static_cast<__int128>(f.closingCents) - balance);
  return c;
}

accountFacts Service::factsOf(const platform::Context& ctx, commitParts& parts, Uuid book, Uuid account,
                              const statementLines& s) {
  accountFacts f;
  f.date = s.date;
  f.closingCents = s.closingCents;
  f.firstDay = s.firstDay;
  f.givesStart = s.givesStart;
  f.rowsMissing = s.rowsMissing;
  f.fileOpeningCents = s.fileOpening;
  const accounts::Account a = parts.accounts.Get(ctx, book, account);
  Uuid initialID;
  if (a.InitialBalanceTransactionID) {
    initialID = *a.InitialBalanceTransactionID;
    const transactions::Transaction t = parts.transactions.Get(ctx, book, initialID);
    f.initial = accountFacts::opening{t.Date, t.AmountCents, t.Status != transactions::kStatusPending,
                                      t.Status == transactions::kStatusReconciled};
  }
  const std::string date = s.date.String();
  const reconciliation::PostedLines posted = parts.rec.PostedThrough(ctx, book, account, date, initialID);
  __int128 lines = posted.PostedCents;
  if (posted.EarliestDate) f.earliestLine = Date::Parse(*posted.EarliestDate);
  __int128 own = 0;
  std::optional<Date> firstOwn;
  for (const auto& c : parts.rec.ListCandidates(ctx, book, account, date)) {
    if (c.ID == initialID || !s.own.contains(c.ID)) continue;
    own += c.AmountCents;
    if (c.Status == transactions::kStatusPending) lines += c.AmountCents;
    const auto day = Date::Parse(c.Date);
    if (day && (!firstOwn || *day < *firstOwn)) firstOwn = day;
  }
  for (const auto& [day, cents] : s.added) {
    if (day <= s.date) lines += cents;
    if (!firstOwn || day < *firstOwn) firstOwn = day;
    if (!f.earliestLine || day < *f.earliestLine) f.earliestLine = day;
  }
  if (!f.firstDay) f.firstDay = firstOwn;
  if (f.fileOpeningCents && f.firstDay) {
    const reconciliation::PostedLines before =
        parts.rec.PostedThrough(ctx, book, account, (*f.firstDay - 1).String(), initialID);
    f.linesBeforeCents = before.PostedCents;
  }
  f.linesCents = held64(lines);
  f.ownCents = held64(own);
  if (f.initial && f.firstDay && *f.firstDay < f.initial->date) {
    __int128 added = 0;
    if (s.addedThrough) {
      added = s.addedThrough(f.initial->date);
    } else {
      for (const auto& [day, cents] : s.added) {
        if (day <= f.initial->date) added += cents;
      }
    }
    f.addedThroughOpening = held64(added);
  }
  return f;
}

std::optional<StatementCheck> Service::checkStaged(const platform::Context& ctx, Uuid book, Uuid account,
                                                   const statementSection& s, const stagedRows& rows) {
  if (!reconciler_ || !s.HasBalances || !s.PeriodEnd) return std::nullopt;
  statementLines lines;
  lines.date = s.PeriodEnd->UTCDate();
  lines.closingCents = s.ClosingBalanceCents;
  if (s.PeriodStart) lines.firstDay = s.PeriodStart->UTCDate();
  lines.givesStart = s.PeriodStart.has_value();
  lines.rowsMissing = rows.Batch.RowsMissing;
  if (s.SourceType == kSourceCSV && s.HasOpeningBalance) lines.fileOpening = s.OpeningBalanceCents;
  // The statement opens on its first line even when the review leaves it out.
  std::optional<Date> firstRow;
  for (size_t i = 0; i < rows.Staged.size(); ++i) {
    const StagedTransaction row = rows.Staged[i];
    if (!firstRow || row.Date < *firstRow) firstRow = row.Date;
    if (!row.Excluded && row.AmountCents != 0) {
      lines.added.emplace_back(row.Date, row.AmountCents);
    } else if (row.MatchedTransactionID) {
      lines.own.insert(*row.MatchedTransactionID);
    }
  }
  if (!lines.firstDay) lines.firstDay = firstRow;
  commitParts here{*repo_, accounts_, transactions_, *reconciler_};
  return standAgainst(factsOf(ctx, here, book, account, lines));
}

committedStanding Service::settleCommitted(const platform::Context& ctx, commitParts& parts, Uuid book,
                                           const CommittedBatch& done, const StatementFigures& figures) {
  const Uuid account = done.Batch.AccountID;
  statementLines lines;
  const auto date = Date::Parse(figures.Date);
  if (!date) throw platform::Error(reconciliation::ErrInvalidDate);
  lines.date = *date;
  lines.closingCents = *figures.EndingBalanceCents;
  lines.firstDay = Date::Parse(figures.StartDate);
  lines.givesStart = lines.firstDay.has_value();
  lines.rowsMissing = done.Batch.RowsMissing;
  if (done.Batch.SourceType == kBatchCSV && lines.firstDay) lines.fileOpening = figures.StartingBalanceCents;
  lines.own.insert(done.Result.TransactionIDs.begin(), done.Result.TransactionIDs.end());
  lines.addedThrough = [&](Date day) {
    __int128 sum = 0;
    for (const auto& row : parts.repo.GetBatch(ctx, book, done.Batch.ID).Staged) {
      if (row.CommittedTransactionID && row.Date <= day) sum += row.AmountCents;
    }
    return held64(sum);
  };
  accountFacts facts = factsOf(ctx, parts, book, account, lines);
  StatementCheck check = standAgainst(facts);
  if (check.Opening && check.Opening->Moves) {
    const std::string source(done.Batch.SourceType == kBatchQFX ? kSourceOFX : std::string_view(done.Batch.SourceType));
    try {
      parts.transactions.SetInitialBalanceFrom(ctx, book, account, check.Opening->Date, check.Opening->AmountCents,
                                               source);
      platform::CrashPoint("import-opening-moved");
    } catch (const std::exception& e) {
      rethrowStorageFailure(e);
      // Refused, it stays where it was: the account then stands as it is.
      logFailure("imports: move an account's initial balance back to an older statement", e, "accountID", account);
      facts.initial->locked = true;
      check = standAgainst(facts);
    }
  }
  return committedStanding{check.DeltaCents, facts.ownCents, facts.rowsMissing};
}

namespace {

// The bank issued a reconciled day again (a late line, a corrected
// closing) and the account now holds the new closing: the corrected
// statement reconciles the day in the old reconciliation's place, so that
// the day is recorded at one closing, the one the book and the bank agree
// on. That holds when no other reconciliation of the account lies on or
// after that day (a later one opened from the old closing), the one before
// it closed where it opened, and what it ticked with the statement's own
// lines meets the new closing; otherwise the answer says the day was
// reconciled elsewhere, as before.
ReconcileOutcome reconcileIssuedAgain(const platform::Context& ctx, reconciler& rec, Uuid book, Uuid account, Uuid user,
                                      const StatementFigures& figures, const std::vector<Uuid>& represented,
                                      const std::vector<reconciliation::Reconciliation>& existing,
                                      const ReconcileOutcome& differs) {
  const auto old =
      std::find_if(existing.begin(), existing.end(), [&](const auto& r) { return r.ID == differs.ReconciliationID; });
  if (old == existing.end()) return differs;
  const reconciliation::Reconciliation* previous = nullptr;
  for (const auto& r : existing) {
    if (r.ID == old->ID) continue;
    if (!(r.StatementDate < old->StatementDate)) return differs;
    if (r.CompletedAt && (!previous || previous->StatementDate < r.StatementDate)) previous = &r;
  }
  if (previous && previous->StatementEndingBalanceCents != old->StartingBalanceCents) return differs;
  const int64_t closing = *figures.EndingBalanceCents;
  std::vector<Uuid> ticked;
  size_t heldCount = 0;
  try {
    __int128 total = old->StartingBalanceCents;
    std::unordered_set<Uuid> held;
    for (const auto& c : rec.Get(ctx, book, old->ID).Candidates) {
      held.insert(c.ID);
      ticked.push_back(c.ID);
      total += c.AmountCents;
    }
    heldCount = ticked.size();
    const std::unordered_set<Uuid> own(represented.begin(), represented.end());
    for (const auto& c : rec.ListCandidates(ctx, book, account, old->StatementDate)) {
      if (!own.contains(c.ID) || held.contains(c.ID)) continue;
      ticked.push_back(c.ID);
      total += c.AmountCents;
    }
    if (total != closing) return differs;
  } catch (const std::exception& e) {
    rethrowStorageFailure(e);
    logFailure("imports: weigh a day the bank issued again", e, "accountID", account);
    return differs;
  }
  const std::vector<Uuid> oldTicked(ticked.begin(), ticked.begin() + static_cast<std::ptrdiff_t>(heldCount));
  auto reconcileDay = [&](int64_t ending, const std::string& source, const std::vector<Uuid>& lines) {
    const auto started =
        rec.Start(ctx, book, account, user,
                  reconciliation::StartParams{old->StatementDate, old->StatementStartDate.value_or(""),
                                              old->StartingBalanceCents, ending, source});
    try {
      rec.Finish(ctx, book, started.Reconciliation.ID, lines);
    } catch (const std::exception&) {
      rec.Delete(ctx, book, started.Reconciliation.ID);
      throw;
    }
    return started.Reconciliation.ID;
  };
  rec.Delete(ctx, book, old->ID);
  try {
    return ReconcileOutcome{"reconciled", {}, {}, reconcileDay(closing, "import", ticked)};
  } catch (const std::exception& e) {
    // Weighed above, the rules refuse none of it. Should they all the same,
    // the day is reconciled again as it was, so the household loses nothing
    // of what it had finished; if even that is refused, the whole commit is
    // undone.
    rethrowStorageFailure(e);
    logFailure("imports: reconcile a day the bank issued again", e, "accountID", account);
  }
  const Uuid again = reconcileDay(old->StatementEndingBalanceCents, old->Source, oldTicked);
  ReconcileOutcome out = differs;
  out.ReconciliationID = again;
  return out;
}

}  // namespace

ReconcileOutcome reconcileAccepted(const platform::Context& ctx, reconciler& rec, bool settingOn, Uuid book,
                                   Uuid account, Uuid user, const std::optional<StatementFigures>& figures,
                                   const std::vector<Uuid>& represented, const committedStanding* standing) {
  auto differs = [&](std::string reason) {
    ReconcileOutcome out = offered(std::move(reason));
    if (standing && standing->deltaCents != 0) out.DeltaCents = standing->deltaCents;
    return out;
  };
  if (represented.empty()) {
    // Nothing to tick (a statement without lines): the answer still says
    // when the account is not where the statement closes.
    if (!noFigures(figures) && standing && standing->deltaCents != 0) return differs("account_differs");
    return ReconcileOutcome{"none", {}, {}, {}};
  }
  if (noFigures(figures)) return offered("no_balances");
  std::vector<reconciliation::Reconciliation> existing;
  try {
    existing = rec.ListByAccount(ctx, book, account);
  } catch (const std::exception& e) {
    rethrowStorageFailure(e);
    logFailure("imports: list reconciliations for an accepted import", e, "accountID", account);
    return offered("blocked");
  }
  reconcilePlan plan = planReconciliation(settingOn, figures, represented.size(), existing);
  const bool opensUnknown = plan.outcome && plan.outcome->Reason == "no_opening_balance";
  // The statement's day was reconciled already: that holds only while the
  // account still holds the statement's closing balance on that day.
  const bool dayReconciled =
      plan.outcome && (plan.outcome->State == "already" || plan.outcome->Reason == "reconciled_differs");
  if (plan.outcome && !opensUnknown && !dayReconciled) return *plan.outcome;
  if (!standing) return offered("blocked");
  if (dayReconciled) {
    if (standing->deltaCents != 0) return differs("account_differs");
    if (plan.outcome->State == "already" || standing->rowsMissing || !settingOn) return *plan.outcome;
    return reconcileIssuedAgain(ctx, rec, book, account, user, *figures, represented, existing, *plan.outcome);
  }
  // A statement some of whose rows could not be read never reconciles,
  // whatever its figures say.
  if (standing->rowsMissing) return differs("rows_missing");
  if (opensUnknown) {
    // No opening balance from the statement or an earlier reconciliation:
    // it opens where the account's lines say, once they reach the bank's.
    if (standing->deltaCents != 0) return differs("account_differs");
    plan = {std::nullopt, platform::SaturatingSub(*figures->EndingBalanceCents, standing->ownCents), {}};
  }

  reconciliation::Result started;
  try {
    started = rec.Start(ctx, book, account, user,
                        reconciliation::StartParams{figures->Date, figures->StartDate, plan.startingBalanceCents,
                                                    *figures->EndingBalanceCents, "import"});
    platform::CrashPoint("import-reconciliation-started");
  } catch (const platform::Error& e) {
    rethrowStorageFailure(e);
    if (e.Is(reconciliation::ErrStartingBalanceMismatch)) {
      ReconcileOutcome out = offered("opening_mismatch");
      if (const auto* m = e.Payload<reconciliation::StartingBalanceMismatchError>()) out.DeltaCents = m->DeltaCents();
      return out;
    }
    if (e.Is(reconciliation::ErrOverlappingReconciliation)) return offered("overlap");
    logFailure("imports: start reconciliation for an accepted import", e, "accountID", account);
    return offered("blocked");
  } catch (const std::exception& e) {
    rethrowStorageFailure(e);
    logFailure("imports: start reconciliation for an accepted import", e, "accountID", account);
    return offered("blocked");
  }

  const std::unordered_set<Uuid> wanted(represented.begin(), represented.end());
  std::vector<Uuid> ticked;
  __int128 total = plan.startingBalanceCents;
  for (const auto& c : started.Candidates) {
    if (!wanted.contains(c.ID)) continue;
    ticked.push_back(c.ID);
    total += c.AmountCents;
  }
  // An earlier statement whose balance was given before its last lines left
  // those lines to this period: when the account holds the bank's balance,
  // and its lines the bank counts after the reconciliation this one opens
  // from (with the statement's own) make up the difference exactly, they are
  // ticked as well.
  if (total != *figures->EndingBalanceCents && standing->deltaCents == 0 && !plan.openedAfter.empty()) {
    std::vector<Uuid> counted;
    __int128 all = plan.startingBalanceCents;
    for (const auto& c : started.Candidates) {
      const bool counts = c.Date > plan.openedAfter && c.Status != transactions::kStatusPending;
      if (!wanted.contains(c.ID) && !counts) continue;
      counted.push_back(c.ID);
      all += c.AmountCents;
    }
    if (all == *figures->EndingBalanceCents) ticked = std::move(counted), total = all;
  }
  const Uuid id = started.Reconciliation.ID;
  auto removeStarted = [&] {
    try {
      rec.Delete(ctx, book, id);
    } catch (const std::exception& e) {
      rethrowStorageFailure(e);
      logFailure("imports: remove a reconciliation that could not be finished", e, "reconciliationID", id);
    }
  };
  // The statement adds up, but the account does not reach the bank's
  // balance: it is not reconciled.
  if (total == *figures->EndingBalanceCents && standing->deltaCents != 0) {
    removeStarted();
    return differs("account_differs");
  }
  try {
    rec.Finish(ctx, book, id, ticked);
    return ReconcileOutcome{"reconciled", {}, {}, id};
  } catch (const std::exception& finishErr) {
    rethrowStorageFailure(finishErr);
    removeStarted();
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
  if (!reconciler_ || !together_) {
    CommitResult done = repo_->Commit(ctx, by.BookID, batch).Result;
    done.Reconciliation = offered("blocked");
    return done;
  }
  // The setting is read before the commit's transaction opens, so that
  // transaction waits on nothing else.
  std::optional<bool> settingOn;
  if (bookSettings_) {
    try {
      settingOn = bookSettings_(ctx, by.HouseholdID, by.BookID);
    } catch (const std::exception& e) {
      logFailure("imports: read the book's reconcile setting", e, "bookID", by.BookID);
    }
  }
  CommitResult result;
  together_(ctx, [&](commitParts& parts) {
    CommittedBatch done = parts.repo.Commit(ctx, by.BookID, batch);
    platform::CrashPoint("import-rows-committed");
    // How the account stands against the statement, whatever the setting:
    // the initial balance follows an older statement when the bank's
    // balances say so.
    std::optional<committedStanding> standing;
    if (!noFigures(figures)) {
      try {
        standing = settleCommitted(ctx, parts, by.BookID, done, *figures);
      } catch (const std::exception& e) {
        rethrowStorageFailure(e);
        logFailure("imports: weigh an accepted import against its account", e, "accountID", done.Batch.AccountID);
      }
    }
    ReconcileOutcome outcome = offered("blocked");
    if (settingOn) {
      outcome = reconcileAccepted(ctx, parts.rec, *settingOn, by.BookID, done.Batch.AccountID, by.UserID, figures,
                                  done.Result.TransactionIDs, standing ? &*standing : nullptr);
    }
    done.Result.Reconciliation = std::move(outcome);
    platform::CrashPoint("import-commit-settled");
    result = std::move(done.Result);
  });
  return result;
}

}  // namespace zorv::imports
