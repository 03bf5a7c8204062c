// What other subsystems call to record or adjust transactions without the
// interactive rules: bank synchronisation, statement import and the restore
// of a backup.

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "internal/accounts/service.hpp"
#include "internal/assignmentrules/service.hpp"
#include "internal/envelopes/service.hpp"
#include "internal/platform/values/money.hpp"
#include "internal/transactions/service.hpp"

namespace zorv::transactions {

namespace {

constexpr std::string_view kSourceSimplefin = "simplefin";

std::string syncedStatus(const SyncedParams& p) { return std::string(p.Pending ? kStatusPending : kStatusCleared); }

// The envelope of a bank row of `cents` (not zero): the payee's rule, else the
// envelope its latest transaction used, when that fits the sign (money in
// belongs in Income only, money out anywhere but Income); else Income or
// Expense.
std::optional<Uuid> pickSyncedEnvelope(const envelopes::SystemIDs& ids, int64_t cents,
                                       const std::optional<Uuid>& matched, const std::optional<Uuid>& earlier) {
  auto fits = [&](const std::optional<Uuid>& e) { return e && (cents > 0 ? *e == ids.Income : *e != ids.Income); };
  if (fits(matched)) return matched;
  if (fits(earlier)) return earlier;
  const Uuid id = cents > 0 ? ids.Income : ids.Expense;
  if (id.IsNil()) return std::nullopt;
  return id;
}

}  // namespace

std::vector<std::optional<Uuid>> Service::syncedEnvelopeIDs(const Context& ctx, Uuid book,
                                                            const std::vector<std::pair<int64_t, std::string>>& rows) {
  std::vector<std::optional<Uuid>> out(rows.size());
  if (std::all_of(rows.begin(), rows.end(), [](const auto& r) { return r.first == 0; })) return out;
  const envelopes::SystemIDs ids = envelopes_.SystemEnvelopeIDs(ctx, book);
  // Each payee's rule and latest envelope are read once.
  std::vector<std::string> payees;
  std::unordered_map<std::string, size_t> at;
  for (const auto& [cents, payee] : rows) {
    if (cents != 0 && !payee.empty() && at.emplace(payee, payees.size()).second) payees.push_back(payee);
  }
  std::vector<std::optional<Uuid>> matched(payees.size());
  if (rules_ && !payees.empty()) matched = rules_->MatchEach(ctx, book, payees);
  const std::vector<std::optional<Uuid>> earlier = repo_->SuggestEnvelopesForPayees(ctx, book, payees);
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& [cents, payee] = rows[i];
    if (cents == 0) continue;
    if (payee.empty()) {
      out[i] = pickSyncedEnvelope(ids, cents, std::nullopt, std::nullopt);
    } else {
      const size_t k = at.at(payee);
      out[i] = pickSyncedEnvelope(ids, cents, matched[k], earlier[k]);
    }
  }
  return out;
}

std::vector<std::optional<Uuid>> Service::SyncedEnvelopeIDs(const Context& ctx, Uuid book, Uuid account,
                                                            const std::vector<SyncedParams>& rows) {
  if (!accounts_.Exists(ctx, book, account)) throw platform::Error(ErrAccountNotFound);
  std::vector<std::pair<int64_t, std::string>> asked;
  asked.reserve(rows.size());
  for (const auto& p : rows) asked.emplace_back(p.AmountCents, p.Payee);
  return syncedEnvelopeIDs(ctx, book, asked);
}

Transaction Service::CreateSynced(const Context& ctx, Uuid book, Uuid account, const SyncedParams& p) {
  // The row and its mark are one write, the account and the envelope's
  // rules read in it.
  return repo_->Written(ctx, [&](Write& w) {
    if (!w.LockAccount(book, account)) throw platform::Error(ErrAccountNotFound);
    auto envelope = syncedEnvelopeID(w, book, p.AmountCents, p.Payee);
    Transaction t = w.Create(CreateTransactionParams{book,
                                                     account,
                                                     p.Date,
                                                     p.PostedDate,
                                                     p.Payee,
                                                     p.Memo,
                                                     p.AmountCents,
                                                     syncedStatus(p),
                                                     {EnvelopeAllocationInput{envelope, p.AmountCents}},
                                                     {std::string(kSourceSimplefin)}});
    t.Sources = std::vector<std::string>{std::string(kSourceSimplefin)};
    return t;
  });
}

std::optional<Uuid> Service::syncedEnvelopeID(Write& w, Uuid book, int64_t amountCents, const std::string& payee) {
  if (amountCents == 0) return std::nullopt;
  std::optional<Uuid> matched, earlier;
  if (!payee.empty()) {
    if (rules_) matched = w.MatchRule(book, payee);
    earlier = w.SuggestEnvelope(book, payee);
  }
  return pickSyncedEnvelope(w.SystemEnvelopes(book), amountCents, matched, earlier);
}

Transaction Service::UpdateSynced(const Context& ctx, Uuid book, Uuid id, const SyncedParams& p, bool unreconcile) {
  return repo_->Written(ctx, [&](Write& w) {
    // The row under its lock: a reconciliation finishing meanwhile has
    // marked it by now, or marks it only after this write.
    Transaction current = w.Lock(book, id);
    if (current.Status == kStatusReconciled) {
      if (!unreconcile) throw platform::Error(ErrTransactionLocked);
      w.Unreconcile(book, id);
      current = w.Read(book, id);
    }
    // The legs of a transfer keep opposite amounts: the bank's new amount
    // for one of them waits for a member.
    if (current.TransferAccountName && p.AmountCents != current.AmountCents) {
      throw platform::Error(ErrTransferLegAmount);
    }
    const auto splits = current.EnvelopeAllocations.value_or(std::vector<EnvelopeAllocation>{});
    EnvelopeAllocationInput split{std::nullopt, p.AmountCents};
    if (splits.size() == 1 && p.AmountCents == current.AmountCents) {
      split = {splits.front().EnvelopeID, splits.front().AmountCents};
    } else {
      // A changed amount, or a split: one part on the first envelope.
      if (!splits.empty()) split.EnvelopeID = splits.front().EnvelopeID;
      if (!split.EnvelopeID) split.EnvelopeID = syncedEnvelopeID(w, book, p.AmountCents, p.Payee);
    }
    Transaction t = w.Update(book, id,
                             UpdateTransactionParams{p.Date, p.PostedDate, p.Payee, p.Memo, p.AmountCents,
                                                     syncedStatus(p), {split}, current.Version, std::nullopt});
    // Marks, receipt and transfer stay as they were.
    t.Sources = current.Sources;
    t.ReceiptID = current.ReceiptID;
    t.TransferAccountName = current.TransferAccountName;
    return t;
  });
}

bool Service::DeleteGivenWay(const Context& ctx, Uuid book, Uuid id, bool leg) {
  bool deleted = false;
  repo_->InWrite(ctx, [&](Write& w) {
    const Transaction current = w.LockWithTransferGroup(book, id);
    if (current.Status != kStatusPending || (current.TransferAccountName && !leg)) return;
    w.Delete(book, id, current.Version);
    deleted = true;
  });
  return deleted;
}

std::vector<Transaction> Service::FindNearDuplicates(const Context& ctx, Uuid book, Uuid account, int64_t amountCents,
                                                     Date date, Uuid exclude) {
  std::vector<Transaction> out;
  for (const auto& id : repo_->ListNearDuplicateIDs(ctx, book, account, amountCents, date, exclude)) {
    out.push_back(Get(ctx, book, id));
  }
  return out;
}

Transaction Service::Unreconcile(const Context& ctx, Uuid book, Uuid id) {
  (void)repo_->UnreconcileTransaction(ctx, book, id);
  return Get(ctx, book, id);
}

void Service::AddSources(const Context& ctx, Uuid book, Uuid id, const std::vector<std::string>& sources) {
  for (const auto& s : sources) {
    if (!ValidSource(s)) throw UnknownSource(s);
  }
  (void)repo_->GetTransaction(ctx, book, id);
  repo_->AddTransactionSources(ctx, id, sources);
}

std::vector<Transaction> Service::CreateRestored(const Context& ctx, Uuid book,
                                                 const std::vector<RestoreParams>& rows) {
  if (rows.empty()) return {};
  // Each account and envelope the rows name is looked up once: listing them
  // would sum every balance of the book, whose rows a restore's earlier
  // batches keep adding to.
  std::unordered_set<Uuid> accountIDs, envelopeIDs, missing;
  auto known = [&](std::unordered_set<Uuid>& found, Uuid id, auto&& exists) {
    if (found.contains(id)) return true;
    if (missing.contains(id)) return false;
    (exists(id) ? found : missing).insert(id);
    return found.contains(id);
  };
  auto accountExists = [&](Uuid id) { return accounts_.Exists(ctx, book, id); };
  auto envelopeExists = [&](Uuid id) { return envelopes_.Exists(ctx, book, id); };
  const envelopes::SystemIDs system = envelopes_.SystemEnvelopeIDs(ctx, book);

  std::vector<CreateTransactionParams> writes;
  writes.reserve(rows.size());
  for (const auto& row : rows) {
    const Params& p = row.Params;
    if (p.AmountCents == 0 && !p.AllowZeroAmount) throw platform::Error(ErrZeroAmount);
    platform::RequireAmountInRange(p.AmountCents);
    if (!known(accountIDs, row.AccountID, accountExists)) throw platform::Error(ErrAccountNotFound);
    Validated v = validate(p);
    std::vector<EnvelopeAllocationInput> splits;
    if (!p.Envelopes.empty()) {
      // As the backup had them, in order; the sign rule is not applied.
      int64_t sum = 0;
      for (const auto& s : p.Envelopes) {
        if (!s.EnvelopeID || !known(envelopeIDs, *s.EnvelopeID, envelopeExists)) {
          throw platform::Error(ErrEnvelopeNotFound);
        }
        platform::RequireAmountInRange(s.AmountCents);
        if (__builtin_add_overflow(sum, s.AmountCents, &sum)) throw platform::Error(ErrAllocationMismatch);
      }
      if (sum != p.AmountCents) throw platform::Error(ErrAllocationMismatch);
      splits = p.Envelopes;
    } else {
      std::optional<Uuid> envelope;
      if (p.AmountCents != 0) {
        Uuid id = p.AmountCents > 0 ? system.Income : system.Expense;
        if (!id.IsNil()) envelope = id;
      }
      splits = {EnvelopeAllocationInput{envelope, p.AmountCents}};
    }
    // Names outside the known sources are dropped, the others kept in order.
    std::vector<std::string> sources;
    for (const auto& s : row.Sources) {
      if (ValidSource(s) && std::find(sources.begin(), sources.end(), s) == sources.end()) sources.push_back(s);
    }
    writes.push_back(CreateTransactionParams{book, row.AccountID, v.date, v.postedDate, p.Payee, p.Memo, p.AmountCents,
                                             v.status, std::move(splits), std::move(sources)});
  }
  // One database transaction for the rows, their splits and their marks.
  auto out = repo_->CreateTransactions(ctx, writes);
  for (size_t i = 0; i < out.size(); ++i) {
    if (!writes[i].Sources.empty()) out[i].Sources = writes[i].Sources;
  }
  return out;
}

void Service::MarkRestoredInitialBalance(const Context& ctx, Uuid book, Uuid account, Uuid id) {
  repo_->MarkInitialBalance(ctx, book, account, id);
}

}  // namespace zorv::transactions
