// Merging transactions of one account, and linking transactions of two
// accounts as the legs of a transfer.

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "internal/platform/values/money.hpp"
#include "internal/transactions/service.hpp"
#include "internal/transactions/transferscan.hpp"

namespace zorv::transactions {

namespace {

// a + b, or ErrMergeTooLarge when the sum leaves the range of 64 bits.
int64_t addChecked(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) throw platform::Error(ErrMergeTooLarge);
  return sum;
}

}  // namespace

Transaction Service::Merge(const Context& ctx, Uuid book, const std::vector<Uuid>& ids) {
  // A transaction named twice is merged once: the first mention counts.
  std::vector<Uuid> unique;
  std::unordered_set<Uuid> seen;
  for (const auto& id : ids) {
    if (seen.insert(id).second) unique.push_back(id);
  }
  if (unique.size() < 2) throw platform::Error(ErrMergeTooFew);

  return repo_->Written(ctx, [&](Write& w) { return merge(w, book, unique); });
}

Transaction Service::merge(Write& w, Uuid book, const std::vector<Uuid>& unique) {
  // The rows are locked in id order, so that two writers never wait on each
  // other in a circle; the rules then go through them in the order named.
  std::vector<Uuid> order = unique;
  std::sort(order.begin(), order.end());
  std::unordered_map<Uuid, Transaction> locked;
  for (const auto& id : order) {
    try {
      locked.emplace(id, w.Lock(book, id));
    } catch (const platform::Error& e) {
      if (!e.Is(ErrNotFound)) throw;
    }
  }
  std::vector<Transaction> merged;
  merged.reserve(unique.size());
  int reconciled = 0;
  for (const auto& id : unique) {
    auto it = locked.find(id);
    if (it == locked.end()) throw platform::Error(ErrNotFound);
    Transaction t = std::move(it->second);
    if (t.Status == kStatusReconciled) ++reconciled;
    if (t.TransferAccountName) throw platform::Error(ErrMergeTransfer);
    if (w.InitialBalanceOf(book, t.AccountID) == t.ID) throw platform::Error(ErrInitialBalanceLocked);
    if (!merged.empty() && t.AccountID != merged.front().AccountID) throw platform::Error(ErrMergeDifferentAccounts);
    merged.push_back(std::move(t));
  }
  if (reconciled > 1) throw platform::Error(ErrMergeMultipleReconciled);

  // The survivor: the one reconciled transaction, else the earliest date,
  // the first named among equals.
  size_t primary = 0;
  for (size_t i = 0; i < merged.size(); ++i) {
    if (reconciled == 1) {
      if (merged[i].Status == kStatusReconciled) primary = i;
    } else if (merged[i].Date < merged[primary].Date) {
      primary = i;
    }
  }

  MergeParams p;
  p.BookID = book;
  p.PrimaryID = merged[primary].ID;
  int64_t enveloped = 0;
  std::unordered_set<std::string> sourceSeen;
  for (const auto& t : merged) {
    if (t.ID != p.PrimaryID) p.DeleteIDs.push_back(t.ID);
    p.AmountCents = addChecked(p.AmountCents, t.AmountCents);
    for (const auto& a : t.EnvelopeAllocations.value_or(std::vector<EnvelopeAllocation>{})) {
      if (!a.EnvelopeID) continue;
      enveloped = addChecked(enveloped, a.AmountCents);
      auto it = std::find_if(p.Allocations.begin(), p.Allocations.end(),
                             [&](const EnvelopeAllocationInput& x) { return x.EnvelopeID == a.EnvelopeID; });
      if (it == p.Allocations.end()) {
        p.Allocations.push_back(EnvelopeAllocationInput{a.EnvelopeID, a.AmountCents});
      } else {
        it->AmountCents = addChecked(it->AmountCents, a.AmountCents);
      }
    }
    for (const auto& s : t.Sources.value_or(std::vector<std::string>{})) {
      if (sourceSeen.insert(s).second) p.Sources.push_back(s);
    }
  }
  // What no envelope holds (unassigned parts, transactions without splits)
  // stays unassigned, so the splits still add up to the merged amount.
  int64_t rest = 0;
  if (__builtin_sub_overflow(p.AmountCents, enveloped, &rest)) throw platform::Error(ErrMergeTooLarge);
  if (rest != 0 || p.Allocations.empty()) p.Allocations.push_back(EnvelopeAllocationInput{std::nullopt, rest});
  // The merged row obeys the bound of any amount written.
  if (!platform::AmountInRange(p.AmountCents)) throw platform::Error(ErrMergeTooLarge);
  for (const auto& a : p.Allocations) {
    if (!platform::AmountInRange(a.AmountCents)) throw platform::Error(ErrMergeTooLarge);
  }

  const Transaction& first = merged[primary];
  p.Date = first.Date;
  p.PostedDate = first.PostedDate;
  p.Payee = first.Payee;
  p.Memo = first.Memo;
  p.Status = first.Status;

  // Answered with the survivor's receipt, and the marks of all in the
  // order first met.
  Transaction out = w.Whole(p.BookID, w.Merge(p));
  out.Sources = std::move(p.Sources);
  return out;
}

std::vector<Transaction> Service::CreateTransfer(const Context& ctx, Uuid book, const std::vector<Uuid>& ids) {
  if (ids.size() != 2) throw platform::Error(ErrTransferRequiresTwo);
  return repo_->Written(ctx, [&](Write& w) {
    // Both rows under their locks, in id order as every write of several
    // transactions takes them, with what the rules read of them; then the
    // rules in the order named.
    std::unordered_map<Uuid, Write::Pairing> locked;
    for (auto& leg : w.LockForPairing(book, ids[0], ids[1])) locked.emplace(leg.ID, leg);
    std::vector<const Write::Pairing*> legs;
    for (const auto& id : ids) {
      auto it = locked.find(id);
      if (it == locked.end()) throw platform::Error(ErrNotFound);
      const Write::Pairing& t = it->second;
      if (t.TransferLeg) throw platform::Error(ErrTransactionAlreadyTransfer);
      if (t.InitialBalance) throw platform::Error(ErrInitialBalanceLocked);
      legs.push_back(&t);
    }
    if (legs[0]->AccountID == legs[1]->AccountID) throw platform::Error(ErrTransferSameAccount);
    if (!oppositeAmounts(legs[0]->AmountCents, legs[1]->AmountCents)) {
      throw platform::Error(ErrTransferAmountMismatch);
    }
    try {
      return w.LinkTransfer(*legs[0], *legs[1], Uuid::New());
    } catch (const platform::Error& e) {
      if (e.Is(ErrTransactionAlreadyTransfer) || e.Is(ErrTransactionDeleted) || e.Is(ErrConflict)) throw;
      throw e.Wrap("create transfer");
    }
  });
}

bool MakesOneTransfer(const std::vector<RestoredTransferLeg>& legs) {
  return legs.size() == 2 && legs[0].AccountID != legs[1].AccountID &&
         oppositeAmounts(legs[0].AmountCents, legs[1].AmountCents);
}

int Service::LinkRestoredTransfers(const Context& ctx, const std::vector<std::vector<RestoredTransferLeg>>& groups) {
  std::vector<TransferGroupLink> links;
  for (const auto& g : groups) {
    if (!MakesOneTransfer(g)) continue;
    links.push_back(TransferGroupLink{Uuid::New(), {{g[0].ID, g[0].AmountCents}, {g[1].ID, g[1].AmountCents}}});
  }
  if (links.empty()) return 0;
  try {
    repo_->CreateTransferLinks(ctx, links);
  } catch (const platform::Error& e) {
    throw e.Wrap("link restored transfers");
  }
  return static_cast<int>(links.size());
}

}  // namespace zorv::transactions
