// Auto-fill: moves money out of Income into the envelopes of expense lines
// as their fills fall due, every line getting its share in turn.

#include <unordered_set>

#include "internal/budgets/service.hpp"
#include "internal/envelopes/service.hpp"
#include "internal/platform/core/pause.hpp"

namespace zorv::budgets {

namespace {

constexpr std::string_view kAutoFillNote = "Auto-fill from budget";

// The plan when there is no line to fill: the balance stays as it is and nothing is outstanding,
// hence caught up. Entries is left unset, which makes ApplyAutoFill return before any transfer.
AutoFillPlan emptyPlan(int64_t incomeBalance) {
  AutoFillPlan plan;
  plan.IncomeBalanceBeforeCents = incomeBalance;
  plan.IncomeBalanceAfterCents = incomeBalance;
  plan.FullyCaughtUp = true;
  return plan;
}

// Mixes both parts of the key, since one budget line can have entries on several dates.
struct KeyHash {
  size_t operator()(const AutoFillEntryKey& k) const noexcept {
    return std::hash<Uuid>{}(k.BudgetLineItemID) ^ (std::hash<std::string>{}(k.Date) * 31);
  }
};

}  // namespace

// Projects each line's fills up to the cutoff and strikes off what its envelope has already
// received, in the order the events come. With fills of 100, 100 and 100 and 250 already funded,
// the first two are dropped and the third is kept at 50. Lines that share an envelope share its
// credit, so the order of `items` decides whose fills it pays first. The one `budget` is passed
// through all projections.
std::unordered_map<Uuid, std::vector<FillEvent>> buildOutstanding(
    const std::vector<BudgetLineItem>& items, const std::unordered_map<Uuid, int64_t>& alreadyFundedByEnvelope,
    Date cutoff, ProjectionBudget& budget) {
  // A copy to be used up; the caller's totals stay untouched.
  std::unordered_map<Uuid, int64_t> credit = alreadyFundedByEnvelope;
  std::unordered_map<Uuid, std::vector<FillEvent>> outstanding;
  outstanding.reserve(items.size());
  for (const BudgetLineItem& item : items) {
    const auto start = parseDate(item.StartDate);
    if (!start) throw platform::Error(ErrInvalidDate).Wrap("parse start date for " + item.ID.String());
    std::vector<FillEvent> events;
    try {
      events = projectFillEvents(item, *start, cutoff, budget);
    } catch (...) {
      platform::RethrowWrapped("project fill events for " + item.ID.String());
    }
    auto it = credit.find(item.EnvelopeID);
    int64_t remaining = it == credit.end() ? 0 : it->second;
    std::vector<FillEvent> kept;
    for (FillEvent e : events) {
      // Projected fills carry negative amounts. The negation is checked because the lowest int64_t
      // has no positive counterpart.
      e.AmountCents = checkedNeg(e.AmountCents);
      if (e.AmountCents <= 0) continue;  // nothing to move, and a move of nothing is refused
      if (remaining > 0) {
        if (e.AmountCents <= remaining) {
          remaining -= e.AmountCents;
          continue;
        }
        e.AmountCents -= remaining;
        remaining = 0;
      }
      kept.push_back(e);
    }
    // Written back so that the next line on this envelope finds only the credit left over, and no
    // funding is counted twice.
    if (it != credit.end()) it->second = remaining;
    outstanding[item.ID] = std::move(kept);
  }
  return outstanding;
}

// Goes round the lines, taking at most one fill from each per round, until a round takes none.
// With 250 in Income, line A owing 100 and 100 and line B owing 60 and 60, round one takes 100 and
// 60, leaving 90; round two passes over A and takes 60 from B, leaving 30; round three takes
// nothing. The total is 220 and the plan is not caught up.
AutoFillPlan computeAutoFillPlan(const std::vector<BudgetLineItem>& items,
                                 const std::unordered_map<Uuid, std::string>& envelopeNames,
                                 const std::unordered_map<Uuid, std::vector<FillEvent>>& outstanding,
                                 int64_t incomeBalanceCents) {
  // Static because eventsOf returns a reference, which must outlive the call.
  static const std::vector<FillEvent> kNone;
  auto eventsOf = [&](const BudgetLineItem& item) -> const std::vector<FillEvent>& {
    auto it = outstanding.find(item.ID);
    return it == outstanding.end() ? kNone : it->second;
  };
  std::vector<size_t> cursor(items.size(), 0);
  std::vector<AutoFillEntry> entries;
  int64_t remaining = incomeBalanceCents;
  int64_t total = 0;
  bool planned = true;
  while (planned) {
    planned = false;
    for (size_t i = 0; i < items.size(); ++i) {
      const auto& events = eventsOf(items[i]);
      // A fill is taken whole or not at all. A line whose next fill does not fit stays at it, even
      // if a later one is smaller, so its fills are made in order.
      if (cursor[i] >= events.size() || remaining < events[cursor[i]].AmountCents) continue;
      const FillEvent& e = events[cursor[i]++];
      auto name = envelopeNames.find(items[i].EnvelopeID);
      entries.push_back(AutoFillEntry{items[i].ID, items[i].EnvelopeID,
                                      name == envelopeNames.end() ? std::string() : name->second, e.Date.String(),
                                      e.AmountCents});
      remaining -= e.AmountCents;  // no overflow: 0 < amount <= remaining
      total = checkedAdd(total, e.AmountCents);
      planned = true;
    }
  }
  AutoFillPlan plan;
  plan.FullyCaughtUp = true;
  for (size_t i = 0; i < items.size(); ++i) {
    if (cursor[i] < eventsOf(items[i]).size()) plan.FullyCaughtUp = false;
  }
  // Entries stays unset, not empty, when no fill was planned; ApplyAutoFill tests for that.
  if (!entries.empty()) plan.Entries = std::move(entries);
  plan.TotalAmountCents = total;
  plan.IncomeBalanceBeforeCents = incomeBalanceCents;
  plan.IncomeBalanceAfterCents = checkedSub(incomeBalanceCents, total);
  return plan;
}

// Narrows a plan to the chosen entries. No selection means the whole plan, an empty selection
// means no entries. Keys that match nothing in the plan are passed over, and amounts come from the
// plan, so a selection can only leave fills out.
AutoFillPlan selectEntries(const AutoFillPlan& plan, const std::optional<std::vector<AutoFillEntryKey>>& selected) {
  if (!selected) return plan;
  const std::unordered_set<AutoFillEntryKey, KeyHash> keys(selected->begin(), selected->end());
  AutoFillPlan out;
  out.Entries.emplace();
  const size_t planned = plan.Entries ? plan.Entries->size() : 0;
  if (plan.Entries) {
    for (const AutoFillEntry& e : *plan.Entries) {
      if (!keys.contains(AutoFillEntryKey{e.BudgetLineItemID, e.Date})) continue;
      out.Entries->push_back(e);
      out.TotalAmountCents = checkedAdd(out.TotalAmountCents, e.AmountCents);
    }
  }
  out.IncomeBalanceBeforeCents = plan.IncomeBalanceBeforeCents;
  out.IncomeBalanceAfterCents = checkedSub(plan.IncomeBalanceBeforeCents, out.TotalAmountCents);
  // Leaving out even one planned entry means the lines are not caught up.
  out.FullyCaughtUp = plan.FullyCaughtUp && out.Entries->size() == planned;
  return out;
}

std::pair<AutoFillPlan, Uuid> Service::buildAutoFillPlan(const Context& ctx, Uuid book,
                                                         std::optional<Uuid> onlyEnvelopeID) {
  const Uuid income = incomeID(ctx, book);
  if (income.IsNil()) return {emptyPlan(0), income};
  std::vector<BudgetLineItem> items = repo_->ListExpenseItems(ctx, book, income);
  if (onlyEnvelopeID) {
    bool exists = false;
    try {
      exists = envelopes_.Exists(ctx, book, *onlyEnvelopeID);
    } catch (...) {
      platform::RethrowWrapped("check envelope");
    }
    // Without this check an unknown envelope would look like one with nothing to fill.
    if (!exists) throw platform::Error(ErrEnvelopeNotFound);
    // Done before planning, so that lines of other envelopes take no turns and no share of the
    // balance.
    std::erase_if(items, [&](const BudgetLineItem& item) { return item.EnvelopeID != *onlyEnvelopeID; });
  }

  std::vector<envelopes::Envelope> list;
  try {
    list = envelopes_.List(ctx, book);
  } catch (...) {
    platform::RethrowWrapped("list envelopes");
  }
  std::unordered_map<Uuid, std::string> names;
  names.reserve(list.size());
  int64_t incomeBalance = 0;
  for (const auto& e : list) {
    names.emplace(e.ID, e.Name);
    if (e.ID == income) incomeBalance = e.BalanceCents;
  }
  if (items.empty()) return {emptyPlan(incomeBalance), income};

  std::vector<envelopes::EnvelopeTransfer> transfers;
  try {
    transfers = envelopes_.ListTransfers(ctx, book);
  } catch (...) {
    platform::RethrowWrapped("list envelope transfers");
  }
  std::unordered_map<Uuid, int64_t> alreadyFunded;
  for (const auto& t : transfers) {
    // Each transfer out of Income counts as funding, whatever its note or date.
    if (t.FromEnvelopeID != income) continue;
    int64_t& funded = alreadyFunded[t.ToEnvelopeID];
    funded = checkedAdd(funded, t.AmountCents);
  }
  // Fills due later in the current month are planned already.
  const Date cutoff = endOfMonth(today_());
  ProjectionBudget budget;
  const auto outstanding = buildOutstanding(items, alreadyFunded, cutoff, budget);
  return {computeAutoFillPlan(items, names, outstanding, incomeBalance), income};
}

AutoFillPlan Service::PreviewAutoFill(const Context& ctx, Uuid book, std::optional<Uuid> onlyEnvelopeID) {
  return buildAutoFillPlan(ctx, book, onlyEnvelopeID).first;
}

// Gives the caller the sole turn on a book, waiting while another holds it. The turn lasts as long
// as the returned object.
std::unique_ptr<Service::BookTurns::Turn> Service::BookTurns::Take(const Context& ctx, Uuid book) {
  std::unique_lock lock(mu_);
  if (busy_.contains(book)) {
    // Released during the pause point, since a holder needs this mutex to end its turn.
    lock.unlock();
    platform::PausePoint("auto-fill apply: waits for the book");
    lock.lock();
    auto free = [&] { return !busy_.contains(book); };
    const std::stop_token stop = ctx.StopToken();
    if (const auto deadline = ctx.Deadline()) {
      freed_.wait_until(lock, stop, *deadline, free);
    } else {
      freed_.wait(lock, stop, free);
    }
    // Still busy here means the wait ended by a stop or the deadline. The context throws its own
    // error first; the next line covers a return from Check, as going on would put two turns on
    // one book.
    if (!free()) ctx.Check();
    if (!free()) throw platform::Error(platform::ErrCanceled);
  }
  busy_.insert(book);
  return std::make_unique<Turn>(*this, book);
}

Service::BookTurns::Turn::~Turn() {
  {
    std::lock_guard lock(turns_.mu_);
    turns_.busy_.erase(book_);
  }
  // All waiters share one condition variable whatever their book, so waking just one could wake
  // the wrong one and leave this book's waiter asleep.
  turns_.freed_.notify_all();
}

AutoFillPlan Service::ApplyAutoFill(const Context& ctx, Uuid book, std::optional<Uuid> onlyEnvelopeID,
                                    const std::optional<std::vector<AutoFillEntryKey>>& selected) {
  // The plan counts the fills made before it; an apply planning while
  // another still fills would make those fills again.
  const auto turn = applying_.Take(ctx, book);
  // Planned afresh within the turn, so a selection made from an earlier preview is matched against
  // what is outstanding now.
  auto [plan, income] = buildAutoFillPlan(ctx, book, onlyEnvelopeID);
  platform::PausePoint("auto-fill apply: planned");
  AutoFillPlan chosen = selectEntries(plan, selected);
  if (!chosen.Entries) return chosen;
  const std::string today = today_().String();
  const std::optional<std::string> note{std::string(kAutoFillNote)};
  for (const AutoFillEntry& e : *chosen.Entries) {
    try {
      // Dated today, not on the day the fill fell due. Transfers go one by one: when one throws,
      // the loop stops without undoing those before it, and the next plan counts them as funded.
      envelopes_.Transfer(ctx, book, income, e.EnvelopeID, e.AmountCents, today, note);
    } catch (...) {
      platform::RethrowWrapped("transfer to " + e.EnvelopeName);
    }
  }
  return chosen;
}

}  // namespace zorv::budgets
