// What a member reviews, and how a decision is applied.

#include "internal/accounts/service.hpp"
#include "internal/simplefin/service.hpp"
#include "internal/transactions/service.hpp"

namespace zorv::simplefin {

namespace {

// The decisions each kind allows.
bool allowed(std::string_view kind, std::string_view decision) {
  if (kind == kKindDuplicate) return decision == "merged" || decision == "kept";
  if (kind == kKindTransfer) return decision == "linked" || decision == "dismissed";
  if (kind == kKindReconciledDiff || kind == kKindTransferLegDiff || kind == kKindBalanceDiff ||
      kind == kKindHoldGone || kind == kKindDeletedChanged) {
    return decision == "accepted" || decision == "kept";
  }
  return false;
}

transactions::SyncedParams syncedParamsFromReported(const ReportedVersion& v) {
  transactions::SyncedParams p;
  auto date = Date::Parse(v.Date);
  if (!date) throw platform::Error::Plain("reported date: cannot parse " + v.Date);
  p.Date = *date;
  if (v.PostedDate) p.PostedDate = Date::Parse(*v.PostedDate);
  p.Payee = v.Description;
  p.Memo = v.Memo;
  p.AmountCents = v.AmountCents;
  p.Pending = v.Pending;
  return p;
}

}  // namespace

ReviewItemView Service::viewItem(const Context& ctx, Uuid book, const ReviewItem& item) {
  ReviewItemView v;
  v.Transaction = transactions_.Get(ctx, book, item.TransactionID);
  v.ID = item.ID;
  v.Kind = item.Kind;
  v.Reported = item.Reported;
  v.CreatedAt = item.CreatedAt;
  if (item.OtherTransactionID) {
    v.Other = transactions_.Get(ctx, book, *item.OtherTransactionID);
    try {
      v.OtherAccountName = accounts_.Get(ctx, book, v.Other->AccountID).Name;
    } catch (const platform::Error&) {
    }
  }
  return v;
}

Review Service::GetReview(const Context& ctx, Uuid book) {
  Review r;
  if (auto run = repo_->GetLatestRun(ctx, book)) r.LatestRun = shown(std::move(*run));
  for (auto& a : ListReportedAccounts(ctx, book)) {
    if (a.LinkStatus == "unlinked" && a.HeldCount > 0) r.UnlinkedAccounts.push_back(std::move(a));
  }
  for (const auto& item : repo_->ListUndecidedReviewItems(ctx, book)) {
    try {
      r.Items.push_back(viewItem(ctx, book, item));
    } catch (const platform::Error& e) {
      if (!e.Is(transactions::ErrNotFound)) throw;
    }
  }
  return r;
}

DecisionResult Service::Decide(const Context& ctx, const auth::AuthenticatedUser& user, Uuid itemID,
                               const std::string& decision) {
  const Uuid book = user.BookID;
  const ReviewItem item = repo_->GetReviewItem(ctx, book, itemID);
  if (!allowed(item.Kind, decision) || item.Decision != kUndecided) throw platform::Error(ErrInvalidDecision);
  // Stored first, and only on an undecided item: of two decisions at once, one applies.
  repo_->DecideReviewItem(ctx, book, itemID, decision, user.ID);
  std::optional<transactions::Transaction> produced;
  try {
    produced = applyDecision(ctx, book, item, decision);
  } catch (...) {
    try {
      repo_->DecideReviewItem(ctx, book, itemID, std::string(kUndecided), std::nullopt);
    } catch (...) {
    }
    throw;
  }
  DecisionResult out;
  out.Item.ID = item.ID;
  out.Item.Kind = item.Kind;
  out.Item.Reported = item.Reported;
  out.Item.CreatedAt = item.CreatedAt;
  if (produced) {
    out.Item.Transaction = *produced;
  } else {
    try {
      out.Item.Transaction = transactions_.Get(ctx, book, item.TransactionID);
    } catch (const platform::Error&) {
    }
  }
  out.Transaction = produced;
  return out;
}

std::optional<transactions::Transaction> Service::applyDecision(const Context& ctx, Uuid book, const ReviewItem& item,
                                                                const std::string& decision) {
  if (item.Kind == kKindDuplicate && decision == "merged") {
    if (!item.OtherTransactionID) throw platform::Error(ErrInvalidDecision);
    transactions::Transaction kept = dedupe(ctx, book, item.TransactionID, *item.OtherTransactionID);
    // A hold two postings might settle is settled by the one chosen: the
    // other stays its own line.
    for (const ReviewItem& other : repo_->ListUndecidedReviewItems(ctx, book)) {
      if (other.ID != item.ID && other.Kind == kKindDuplicate && other.OtherTransactionID == kept.ID) {
        (void)repo_->DecideReviewItem(ctx, book, other.ID, "kept", std::nullopt);
      }
    }
    return kept;
  }
  if (item.Kind == kKindHoldGone && decision == "accepted") {
    // The hold leaves the book, unless it posted or was cleared meanwhile;
    // a leg of a transfer too, its other leg staying as its own line.
    if (!transactions_.DeleteGivenWay(ctx, book, item.TransactionID, /*leg=*/true)) {
      throw platform::Error(ErrInvalidDecision);
    }
    return std::nullopt;
  }
  if (item.Kind == kKindDeletedChanged && decision == "kept") {
    // The member's delete stands: the line goes again, remembered as the
    // bank reports it now.
    const transactions::Transaction t = transactions_.Get(ctx, book, item.TransactionID);
    transactions_.Delete(ctx, book, t.ID, t.Version);
    return std::nullopt;
  }
  if (item.Kind == kKindTransfer && decision == "linked") {
    if (!item.OtherTransactionID) throw platform::Error(ErrInvalidDecision);
    for (auto& leg : transactions_.CreateTransfer(ctx, book, {item.TransactionID, *item.OtherTransactionID})) {
      if (leg.ID == item.TransactionID) return leg;
    }
    return std::nullopt;
  }
  if ((item.Kind == kKindReconciledDiff || item.Kind == kKindTransferLegDiff) && decision == "accepted") {
    if (!item.Reported) throw platform::Error(ErrInvalidDecision);
    // The row leaves its reconciliation and takes the bank's version in one
    // write: a finish meanwhile marks it before, or after the new version.
    // A leg of a paired transfer takes a new amount only once the pair is
    // undone (ErrTransferLegAmount).
    const transactions::SyncedParams p = syncedParamsFromReported(*item.Reported);
    transactions::Transaction updated = transactions_.UpdateSynced(ctx, book, item.TransactionID, p,
                                                                   /*unreconcile=*/item.Kind == kKindReconciledDiff);
    if (auto id = repo_->GetIdentity(ctx, book, item.TransactionID)) {
      id->Pending = item.Reported->Pending;
      repo_->UpsertIdentity(ctx, *id);
    }
    return updated;
  }
  if (item.Kind == kKindBalanceDiff && decision == "accepted") {
    if (!item.Reported) throw platform::Error(ErrInvalidDecision);
    // The opening moves by the difference, so the account meets the bank;
    // only by the difference as it stands, so a line entered, deleted or
    // explained since the question was asked is never hidden by it.
    const Uuid account = transactions_.Get(ctx, book, item.TransactionID).AccountID;
    if (const auto apart = apartFromBank(ctx, book, account); apart && *apart != item.Reported->AmountCents) {
      throw platform::Error(ErrBalanceDiffChanged);
    }
    if (const auto opening = accounts_.Get(ctx, book, account).InitialBalanceTransactionID) {
      const transactions::Transaction o = transactions_.Get(ctx, book, *opening);
      return transactions_.SetInitialBalanceFrom(ctx, book, account, o.Date.String(),
                                                 o.AmountCents + item.Reported->AmountCents,
                                                 std::string(kSourceSimplefin));
    }
    return transactions_.SetInitialBalanceFrom(ctx, book, account,
                                               openingDay(transactions_.ListByAccount(ctx, book, account)).String(),
                                               item.Reported->AmountCents, std::string(kSourceSimplefin));
  }
  return std::nullopt;
}

transactions::Transaction Service::dedupe(const Context& ctx, Uuid book, Uuid synced, Uuid existing) {
  const transactions::Transaction bank = transactions_.Get(ctx, book, synced);
  const transactions::Transaction kept = transactions_.Get(ctx, book, existing);
  if (bank.TransferAccountName) throw platform::Error(transactions::ErrMergeTransfer);
  const auto identity = repo_->GetIdentity(ctx, book, synced);
  const auto held = repo_->GetIdentity(ctx, book, existing);
  // Two posted lines of one bank record are two bank lines: merging would
  // drop one; unless the bank gave the synced one the kept one's id again
  // ("#n" after it), for a line of its amount and payee: then it is the kept
  // line re-dated, whose version the kept line takes.
  const bool redated = identity && held && held->SfinAccountID == identity->SfinAccountID &&
                       identity->SfinID.starts_with(held->SfinID + "#");
  if (identity && held && !held->Pending && held->SfinAccountID == identity->SfinAccountID && !redated) {
    throw platform::Error(ErrInvalidDecision);
  }
  if (redated && kept.Status == transactions::kStatusReconciled) throw platform::Error(transactions::ErrTransactionLocked);
  (void)transactions_.Unreconcile(ctx, book, synced);
  const transactions::Transaction current = transactions_.Get(ctx, book, synced);
  // A hold gives way to the line it is merged into, which carries its own
  // envelopes, whatever envelope the hold was filed in.
  if (current.Status != transactions::kStatusPending || !transactions_.DeleteGivenWay(ctx, book, synced)) {
    transactions_.Delete(ctx, book, synced, current.Version);
  }
  // A pending line gives way to its posted line: it takes the bank's posted
  // version, keeping its envelopes and memo.
  const bool settles =
      identity && held && held->Pending && !identity->Pending && kept.Status == transactions::kStatusPending;
  if (settles || redated) {
    transactions::SyncedParams p{bank.Date,        bank.PostedDate, bank.Payee, keptMemo(kept, bank.Memo),
                                 bank.AmountCents, identity->Pending};
    (void)transactions_.UpdateSynced(ctx, book, existing, p);
  }
  // The kept line carries the bank line from now on, unless it carries
  // another line of the same bank record.
  if (identity && (!held || settles || held->SfinAccountID != identity->SfinAccountID)) {
    repo_->UpsertIdentity(
        ctx, SyncedIdentity{existing, book, identity->SfinAccountID, identity->SfinID, identity->Pending, {}});
  }
  std::vector<std::string> sources{std::string(kSourceSimplefin)};
  if (bank.Sources) sources.insert(sources.end(), bank.Sources->begin(), bank.Sources->end());
  transactions_.AddSources(ctx, book, existing, sources);
  return transactions_.Get(ctx, book, existing);
}

}  // namespace zorv::simplefin
