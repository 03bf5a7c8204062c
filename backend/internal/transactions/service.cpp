/*
 * Applies the rules that decide whether a transaction may be created, edited, deleted or split
 * over envelopes, and leaves the storage to the repository. A write runs as a lambda inside one
 * repository call: it locks or checks what it touches through `w`, tests the rules, and writes
 * last, so a thrown error stops it before that write. resolveAllocations is the centre, turning an
 * amount and the splits sent into the splits to store. It reads through EnvelopeReads, so the same
 * rules run inside a write or from a plain call. The listings fetch rows first and then attach
 * details by transaction id.
 */
#include "internal/transactions/service.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "internal/accounts/service.hpp"
#include "internal/assignmentrules/service.hpp"
#include "internal/envelopes/service.hpp"
#include "internal/platform/core/pause.hpp"
#include "internal/platform/text/text.hpp"
#include "internal/platform/values/money.hpp"

namespace zorv::transactions {

// ---- sets ----

namespace {

// Reconciled is absent on purpose of the check: validate refuses it as an input status, while
// Update and Delete still meet it on stored rows and treat it as locked.
constexpr std::array<std::string_view, 2> kValidStatuses = {kStatusPending, kStatusCleared};
constexpr std::array<std::string_view, 6> kValidSources = {"manual", "csv", "ofx", "pdf", "simplefin", "receipt"};

template <size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view v) {
  for (auto s : set) {
    if (s == v) return true;
  }
  return false;
}

}  // namespace

bool ValidStatus(std::string_view status) { return contains(kValidStatuses, status); }
bool ValidSource(std::string_view source) { return contains(kValidSources, source); }

platform::Error UnknownSource(std::string_view source) {
  return platform::Error(ErrUnknownSource, std::string(ErrUnknownSource.message) + " " + platform::Quote(source));
}

// ---- service ----

Service::Validated Service::validate(const Params& p) {
  // Callers must store the fields of the result, not those of the parameters: an empty status has
  // become pending here and the dates are parsed. Amounts and envelopes are left to
  // resolveAllocations.
  Validated v;
  v.status = p.Status.empty() ? std::string(kStatusPending) : p.Status;
  if (!ValidStatus(v.status)) throw platform::Error(ErrInvalidStatus);
  auto date = Date::Parse(p.Date);
  if (!date) throw platform::Error(ErrInvalidDate);
  v.date = *date;
  if (PayeeChars(p.Payee) > kMaxPayeeChars) throw platform::Error(ErrPayeeTooLong);
  // An empty string counts as no posted date, so it is skipped and does not fail as an invalid
  // one.
  if (p.PostedDate && !p.PostedDate->empty()) {
    auto posted = Date::Parse(*p.PostedDate);
    if (!posted) throw platform::Error(ErrInvalidDate);
    v.postedDate = *posted;
  }
  return v;
}

// Answers the envelope questions from the services themselves, for calls made outside a write. It
// holds references only, so it must not outlive the service or the context; the two overloads that
// take a Context build it on the stack for one call.
class Service::serviceReads final : public EnvelopeReads {
 public:
  serviceReads(const Service& svc, const Context& ctx) : svc_(svc), ctx_(ctx) {}
  bool EnvelopeExists(Uuid book, Uuid envelope) override { return svc_.envelopes_.Exists(ctx_, book, envelope); }
  envelopes::SystemIDs SystemEnvelopes(Uuid book) override { return svc_.envelopes_.SystemEnvelopeIDs(ctx_, book); }
  std::optional<Uuid> MatchRule(Uuid book, const std::string& payee) override {
    // The rules service is optional; without it no payee matches.
    return svc_.rules_ ? svc_.rules_->Match(ctx_, book, payee) : std::nullopt;
  }

 private:
  const Service& svc_;
  const Context& ctx_;
};

// With allowNil an absent envelope passes without a lookup. An envelope that is given must exist
// in the book either way.
void Service::checkEnvelope(EnvelopeReads& reads, Uuid book, std::optional<Uuid> envelope, bool allowNil) {
  if (!envelope) {
    if (!allowNil) throw platform::Error(ErrEnvelopeRequired);
    return;
  }
  if (!reads.EnvelopeExists(book, *envelope)) throw platform::Error(ErrEnvelopeNotFound);
}

// Returns the splits to store or throws. Splits sent must each be in range, name an existing
// envelope (or none where allowed), add up exactly to the amount and suit the sign rule. For an
// amount of -5000, splits of -3000 and -2000 on two ordinary envelopes pass; -3000 and -1000 are a
// mismatch. `stored` relaxes the sign rule alone.
std::vector<EnvelopeAllocationInput> Service::resolveAllocations(EnvelopeReads& reads, Uuid book, int64_t amountCents,
                                                                 const std::vector<EnvelopeAllocationInput>& splits,
                                                                 bool allowNilEnvelope, const std::string& payee,
                                                                 const std::vector<EnvelopeAllocation>& stored) {
  platform::RequireAmountInRange(amountCents);
  // The whole amount goes on one split. Its envelope may be absent even when allowNilEnvelope is
  // false, since the default is not put through checkEnvelope.
  if (splits.empty()) return {EnvelopeAllocationInput{defaultEnvelopeID(reads, book, amountCents, payee), amountCents}};
  for (const auto& s : splits) platform::RequireAmountInRange(s.AmountCents);
  for (const auto& s : splits) checkEnvelope(reads, book, s.EnvelopeID, allowNilEnvelope);
  // A sum past the range of 64 bits cannot equal the amount.
  int64_t sum = 0;
  for (const auto& s : splits) {
    if (__builtin_add_overflow(sum, s.AmountCents, &sum)) throw platform::Error(ErrAllocationMismatch);
  }
  if (sum != amountCents) throw platform::Error(ErrAllocationMismatch);
  Uuid income = reads.SystemEnvelopes(book).Income;
  // Each stored split excuses one split of the same envelope and amount.
  std::vector<bool> kept(stored.size(), false);
  // Marks the stored split it uses, so the call changes state. With one stored split of 500 on an
  // envelope, a first sent split of 500 there is excused and a second one is not.
  auto keeps = [&](const EnvelopeAllocationInput& s) {
    for (size_t i = 0; i < stored.size(); ++i) {
      if (!kept[i] && stored[i].EnvelopeID == s.EnvelopeID && stored[i].AmountCents == s.AmountCents) {
        kept[i] = true;
        return true;
      }
    }
    return false;
  };
  for (const auto& s : splits) {
    // Only possible where allowNilEnvelope let it through above; with no envelope there is no side
    // to check.
    if (!s.EnvelopeID) continue;
    // Positive money belongs on the income envelope and negative money on any other; zero fits
    // anywhere. So 200 on a spending envelope does not fit, and neither does -200 on income.
    const bool fits = s.AmountCents > 0 ? *s.EnvelopeID == income : s.AmountCents == 0 || *s.EnvelopeID != income;
    // The order matters: keeps runs only for a split that does not fit, so fitting splits never
    // use up a stored one that another split may need.
    if (!fits && !keeps(s)) throw platform::Error(ErrEnvelopeSign);
  }
  return splits;
}

namespace {

// The splits of an edit sent without any: the stored ones while they still
// add up to its amount and each may stand (a change of payee, memo, date or
// status moves no money), else none, for resolveAllocations to put the whole
// amount on its default envelope.
std::vector<EnvelopeAllocationInput> keptSplits(const std::vector<EnvelopeAllocation>& stored, int64_t amountCents,
                                                bool allowNilEnvelope) {
  int64_t sum = 0;
  std::vector<EnvelopeAllocationInput> out;
  out.reserve(stored.size());
  for (const auto& a : stored) {
    // A stored split without an envelope may stand only where the caller allows it, which in
    // Update means a transfer leg. Otherwise the whole set is dropped, not just this split.
    if (!a.EnvelopeID && !allowNilEnvelope) return {};
    if (__builtin_add_overflow(sum, a.AmountCents, &sum)) return {};
    out.push_back({a.EnvelopeID, a.AmountCents});
  }
  // With -3000 and -2000 stored, an edit to -5000 keeps both; an edit to -6000 returns none, and
  // the full -6000 goes on the default envelope.
  if (sum != amountCents) return {};
  return out;
}

}  // namespace

std::vector<EnvelopeAllocationInput> Service::resolveAllocations(const Context& ctx, Uuid book, int64_t amountCents,
                                                                 const std::vector<EnvelopeAllocationInput>& splits,
                                                                 bool allowNilEnvelope, const std::string& payee) {
  // No stored splits are handed on, so nothing is excused from the sign rule here.
  serviceReads reads(*this, ctx);
  return resolveAllocations(reads, book, amountCents, splits, allowNilEnvelope, payee);
}

// Picks the envelope for an amount sent without splits: the payee's rule if its envelope suits the
// sign, else the system envelope of that side. With a rule to a spending envelope, -2500 follows
// the rule, while 2500 ignores it and lands on income.
std::optional<Uuid> Service::defaultEnvelopeID(EnvelopeReads& reads, Uuid book, int64_t amountCents,
                                               const std::string& payee) {
  // Zero has no side to choose, so its split carries no envelope.
  if (amountCents == 0) return std::nullopt;
  auto ids = reads.SystemEnvelopes(book);
  if (rules_) {
    if (auto matched = reads.MatchRule(book, payee)) {
      if (amountCents > 0 ? *matched == ids.Income : *matched != ids.Income) return matched;
    }
  }
  Uuid id = amountCents > 0 ? ids.Income : ids.Expense;
  // A nil id means there is no such system envelope; the split is then left without one instead of
  // pointing at the nil id.
  if (id.IsNil()) return std::nullopt;
  return id;
}

std::optional<Uuid> Service::defaultEnvelopeID(const Context& ctx, Uuid book, int64_t amountCents,
                                               const std::string& payee) {
  serviceReads reads(*this, ctx);
  return defaultEnvelopeID(reads, book, amountCents, payee);
}

// Splits on the income or expense system envelope, or on none, do not count, and neither does a
// transaction whose splits are unset. Delete refuses when this is true.
bool Service::hasNonSystemEnvelope(EnvelopeReads& reads, Uuid book, const Transaction& t) {
  auto ids = reads.SystemEnvelopes(book);
  if (!t.EnvelopeAllocations) return false;
  for (const auto& a : *t.EnvelopeAllocations) {
    if (a.EnvelopeID && *a.EnvelopeID != ids.Income && *a.EnvelopeID != ids.Expense) return true;
  }
  return false;
}

bool Service::isInitialBalanceTransaction(const Context& ctx, Uuid book, Uuid account, Uuid id) {
  std::optional<Uuid> initial;
  try {
    // A platform error from the lookup is rethrown with "get account" added; an account with no
    // initial balance transaction simply gives false.
    initial = accounts_.Get(ctx, book, account).InitialBalanceTransactionID;
  } catch (const platform::Error& e) {
    throw e.Wrap("get account");
  }
  return initial && *initial == id;
}

Transaction Service::Get(const Context& ctx, Uuid book, Uuid id) { return repo_->Read(ctx, book, id); }

// The writes below are one function each, in one database transaction: they
// read what their rules need through `w` (the transaction's row, or the new
// one's account, locked), check the rules, and write.

Transaction Service::Create(const Context& ctx, Uuid book, Uuid account, const Params& p) {
  // Needs nothing from the database, so it is refused before a write is opened.
  if (p.AmountCents == 0 && !p.AllowZeroAmount) throw platform::Error(ErrZeroAmount);
  return repo_->Written(ctx, [&](Write& w) {
    // Comes before validate, so an unknown account is reported ahead of a bad date or status.
    if (!w.LockAccount(book, account)) throw platform::Error(ErrAccountNotFound);
    Validated v = validate(p);
    auto splits = resolveAllocations(w, book, p.AmountCents, p.Envelopes, false, p.Payee);
    std::string source = p.Source.empty() ? std::string(kSourceManual) : p.Source;
    Transaction t = w.Create(CreateTransactionParams{
        book, account, v.date, v.postedDate, p.Payee, p.Memo, p.AmountCents, v.status, std::move(splits), {source}});
    // The parameters above took a copy of the source, which leaves this string free to be moved.
    t.Sources = std::vector<std::string>{std::move(source)};
    return t;
  });
}

Transaction Service::Update(const Context& ctx, Uuid book, Uuid id, const Params& p) {
  return repo_->Written(ctx, [&](Write& w) {
    const Write::Edited current = w.LockForEdit(book, id);
    // Unlike Create, this does not look at AllowZeroAmount: an edit to zero is refused.
    if (p.AmountCents == 0) throw platform::Error(ErrZeroAmount);
    if (current.Status == kStatusReconciled) throw platform::Error(ErrTransactionLocked);
    if (current.InitialBalance) throw platform::Error(ErrInitialBalanceLocked);
    // A leg's date, payee, memo and status are its own; its amount is the
    // pair's. A save made from what another member has changed since is
    // refused as stale first.
    if (current.TransferLeg && p.AmountCents != current.AmountCents) {
      w.RequireVersion(book, id, p.Version);
      throw platform::Error(ErrTransferLegAmount);
    }
    Validated v = validate(p);
    // Used twice below: as the splits to keep when none are sent, and as the excuse for those that
    // break the sign rule. Without the second, a stored refund of 500 on a spending envelope would
    // block even a change of memo.
    const std::vector<EnvelopeAllocation> stored = w.Allocations(id);
    const std::vector<EnvelopeAllocationInput>& sent = p.Envelopes;
    std::vector<EnvelopeAllocationInput> splits;
    try {
      splits = resolveAllocations(w, book, p.AmountCents,
                                  sent.empty() ? keptSplits(stored, p.AmountCents, current.TransferLeg) : sent,
                                  current.TransferLeg, p.Payee, stored);
    } catch (const platform::Error& e) {
      // Splits refused against what another member has changed since are
      // refused as stale first: the page reads the row again.
      for (const auto* rule : {&ErrEnvelopeSign, &ErrAllocationMismatch, &ErrEnvelopeNotFound, &ErrEnvelopeRequired}) {
        // If the version is stale, RequireVersion throws and its error replaces this one; if not,
        // the bare throw below passes on the original. Other errors, such as an amount out of
        // range, skip the version check.
        if (e.Is(*rule)) w.RequireVersion(book, id, p.Version);
      }
      throw;
    }
    platform::PausePoint("transaction update: checked");
    // Answered as a read answers it: the edit leaves the marks, the
    // receipt and the transfer as they were.
    return w.Whole(book, w.Update(book, id,
                                  UpdateTransactionParams{v.date, v.postedDate, p.Payee, p.Memo, p.AmountCents,
                                                          v.status, std::move(splits), p.Version, p.ModifiedBy}));
  });
}

void Service::Delete(const Context& ctx, Uuid book, Uuid id, int32_t version) {
  // When a wrapper is set it runs the delete, through the Service it hands to the callback. That
  // Service needs to be without a wrapper of its own, or this line would wrap again. The callback
  // captures by reference, so it must run before the wrapper returns.
  if (deleteAround_) return deleteAround_(ctx, book, id, [&](Service& s) { s.Delete(ctx, book, id, version); });
  repo_->InWrite(ctx, [&](Write& w) {
    Transaction current = w.LockWithTransferGroup(book, id);
    if (current.Status == kStatusReconciled) throw platform::Error(ErrTransactionLocked);
    if (w.InitialBalanceOf(book, current.AccountID) == id) throw platform::Error(ErrInitialBalanceLocked);
    // One split on an ordinary envelope is enough to refuse; it has to be moved off that envelope
    // before the delete can pass.
    if (hasNonSystemEnvelope(w, book, current)) throw platform::Error(ErrEnvelopeAssigned);
    w.Delete(book, id, version);
  });
}

std::vector<Transaction> Service::AssignEnvelope(const Context& ctx, Uuid book, const std::vector<Uuid>& ids,
                                                 std::optional<Uuid> envelope, std::optional<Uuid> modifiedBy) {
  return repo_->Written(ctx, [&](Write& w) {
    // The envelope is optional in type only: an absent one is refused here, before any row is
    // touched.
    checkEnvelope(w, book, envelope, false);
    // Each answered as a read answers it.
    return w.Whole(book, w.AssignEnvelope(book, ids, envelope, modifiedBy));
  });
}

Transaction Service::AssignEnvelopeSplits(const Context& ctx, Uuid book, Uuid id,
                                          const std::vector<EnvelopeAllocationInput>& splits,
                                          std::optional<int32_t> version, std::optional<Uuid> modifiedBy) {
  return repo_->Written(ctx, [&](Write& w) {
    Transaction current = w.Lock(book, id);
    // The version first: splits made for what another member has changed
    // since are refused as stale, whatever else they are.
    w.RaiseVersion(book, current, version, modifiedBy);
    // A partner account name is what marks a transfer leg here, and only a leg may have splits
    // without an envelope.
    bool leg = current.TransferAccountName.has_value();
    // The amount is the stored one, so the new splits must add up to it; an empty list puts it all
    // on the default envelope. Splits unset on the row count as none stored.
    auto resolved = resolveAllocations(w, book, current.AmountCents, splits, leg, current.Payee,
                                       current.EnvelopeAllocations.value_or(std::vector<EnvelopeAllocation>{}));
    current.EnvelopeAllocations = w.ReplaceAllocations(book, id, resolved);
    return current;
  });
}

void Service::AssignAllocationsEnvelope(const Context& ctx, Uuid book, const std::vector<Uuid>& allocationIDs,
                                        std::optional<Uuid> envelope, std::optional<Uuid> modifiedBy) {
  repo_->InWrite(ctx, [&](Write& w) {
    // Same rule as AssignEnvelope, though the ids that follow name single splits, not
    // transactions.
    checkEnvelope(w, book, envelope, false);
    w.AssignAllocationsEnvelope(book, allocationIDs, envelope, modifiedBy);
  });
}

// ---- listings ----

namespace {

// Puts the splits and partner names read for a whole list on its rows (copied:
// a transaction may be listed once per split on the same envelope).
template <class Row>
void enrich(std::vector<Row>& rows, const AllocationMap& splits, const NameMap& names) {
  for (auto& r : rows) {
    // A transaction missing from a map keeps the field as the row came.
    if (auto it = splits.find(r.ID); it != splits.end()) r.EnvelopeAllocations = it->second;
    if (auto it = names.find(r.ID); it != names.end()) r.TransferAccountName = it->second;
  }
}

}  // namespace

std::vector<Transaction> Service::ListByAccount(const Context& ctx, Uuid book, Uuid account) {
  return repo_->ListAccountRegister(ctx, book, account);
}

AccountRegisterPage Service::ListByAccountPage(const Context& ctx, Uuid book, Uuid account,
                                               const std::optional<ListingPlace>& after, int32_t limit) {
  return repo_->ListAccountRegisterPage(ctx, book, account, after, limit);
}

std::vector<RecentTransaction> Service::ListRecent(const Context& ctx, Uuid book, int32_t limit) {
  auto rows = repo_->ListRecentTransactionsByHousehold(ctx, book, limit);
  // Spares the second query when there is nothing to name.
  if (rows.empty()) return rows;
  std::vector<Uuid> ids;
  ids.reserve(rows.size());
  for (const auto& r : rows) ids.push_back(r.ID);
  auto names = repo_->TransferAccountNames(ctx, ids);
  for (auto& r : rows) {
    if (auto it = names.find(r.ID); it != names.end()) r.TransferAccountName = it->second;
  }
  return rows;
}

std::vector<EnvelopeTransaction> Service::ListByEnvelope(const Context& ctx, Uuid book, Uuid envelope) {
  auto rows = repo_->ListTransactionsByEnvelope(ctx, book, envelope);
  if (rows.empty()) return rows;
  enrich(rows, repo_->AllocationsOfEnvelopeTransactions(ctx, book, envelope),
         repo_->TransferAccountNamesOfEnvelope(ctx, book, envelope));
  return rows;
}

std::vector<HouseholdTransaction> Service::ListAll(const Context& ctx, Uuid book) {
  auto rows = repo_->ListTransactionsByHousehold(ctx, book);
  auto sources = repo_->ListSourcesByBook(ctx, book);
  for (auto& t : rows) {
    // Moved, not copied as in enrich: this relies on a transaction having one row in this list,
    // since a second row would find its sources emptied.
    if (auto s = sources.find(t.ID); s != sources.end()) t.Sources = std::move(s->second);
  }
  if (rows.empty()) return rows;
  enrich(rows, repo_->AllocationsByBook(ctx, book), repo_->TransferAccountNamesByBook(ctx, book));
  return rows;
}

ListingPage Service::ListAllPage(const Context& ctx, Uuid book, const std::optional<ListingPlace>& after,
                                 int32_t limit) {
  return repo_->ListTransactionsByHouseholdPage(ctx, book, after, limit);
}

}  // namespace zorv::transactions
