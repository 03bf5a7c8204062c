/*
 * Applies the rules of budget line items and passes what holds to the repository, one book per
 * call. Create and Update run validate inside the write transaction, so the envelope checks and
 * the write belong together; the Income id found there goes on to the store, which derives
 * IsIncome from it. Get and Reorder fetch that id through the envelope service first, while List
 * leaves it to the store. A broken rule throws out of the transaction's lambda before its write
 * call is reached.
 */
#include "internal/budgets/service.hpp"

#include <unordered_set>

#include "internal/envelopes/service.hpp"
#include "internal/platform/values/money.hpp"

namespace zorv::budgets {

namespace {

// The book's system envelope ids, failures wrapped as the package words them.
envelopes::SystemIDs systemIDs(envelopes::Service& svc, const Context& ctx, Uuid book) {
  try {
    return svc.SystemEnvelopeIDs(ctx, book);
  } catch (...) {
    platform::RethrowWrapped("get system envelope ids");
  }
}

// A step of `value` units from `from` that must end within the calendar.
void requireInCalendar(Date from, int64_t value, std::string_view unit) {
  if (addPeriod(from, value, unit) > lastCalendarDay()) throw platform::Error(ErrPeriodOutOfRange);
}

}  // namespace

// Checks the params on their own first and touches storage last, so malformed input fails before
// the envelope is locked. With several faults at once, the order decides which error the caller
// sees.
Service::Validated Service::validate(Write& w, Uuid book, const BudgetLineItemParams& p) {
  if (p.AmountCents == 0) throw platform::Error(ErrInvalidAmount);
  platform::RequireAmountInRange(p.AmountCents);
  if (p.PeriodValue <= 0) throw platform::Error(ErrInvalidPeriodValue);
  if (!IsPeriodUnit(p.PeriodUnit)) throw platform::Error(ErrInvalidPeriodUnit);
  if (p.FillValue.has_value() != p.FillUnit.has_value()) throw platform::Error(ErrFillPeriodPartial);
  if (p.FillValue && *p.FillValue <= 0) throw platform::Error(ErrInvalidFillValue);
  if (p.FillUnit && !IsPeriodUnit(*p.FillUnit)) throw platform::Error(ErrInvalidFillUnit);
  Validated v;
  const auto start = parseDate(p.StartDate);
  if (!start) throw platform::Error(ErrInvalidDate);
  v.start = *start;
  // An empty EndDate counts like an absent one and leaves the line without an end; an end equal to
  // the start is accepted.
  if (p.EndDate && !p.EndDate->empty()) {
    v.end = parseDate(*p.EndDate);
    if (!v.end) throw platform::Error(ErrInvalidDate);
    if (*v.end < v.start) throw platform::Error(ErrInvalidDateRange);
  }
  // The first period and the first fill step end within the calendar, and
  // the first period holds a bounded number of fills.
  requireInCalendar(v.start, p.PeriodValue, p.PeriodUnit);
  // FillUnit can be dereferenced here because the pair check above lets through both fill fields
  // or neither.
  if (p.FillValue) requireInCalendar(v.start, *p.FillValue, *p.FillUnit);
  fillsPerPeriodOptional(v.start, p.PeriodValue, p.PeriodUnit, p.FillValue, p.FillUnit, kMaxFillsPerPeriod);

  // The envelope is read in the line's own write, and stays until it is in.
  bool exists = false;
  try {
    exists = w.LockEnvelope(book, p.EnvelopeID);
  } catch (...) {
    platform::RethrowWrapped("check envelope exists");
  }
  if (!exists) throw platform::Error(ErrEnvelopeNotFound);
  envelopes::SystemIDs ids;
  try {
    ids = w.SystemEnvelopes(book);
  } catch (...) {
    platform::RethrowWrapped("get system envelope ids");
  }
  if (!ids.Expense.IsNil() && ids.Expense == p.EnvelopeID) throw platform::Error(ErrExpenseEnvelopeNotBudgetable);
  // Zero is already ruled out, so the sign decides: on Income 5000 passes and -5000 throws, on
  // another envelope it is the reverse. The nil test keeps an absent system envelope from
  // matching.
  if (!ids.Income.IsNil() && ids.Income == p.EnvelopeID) {
    if (p.FillValue || p.FillUnit) throw platform::Error(ErrIncomeFillNotApplicable);
    if (p.AmountCents < 0) throw platform::Error(ErrInvalidAmount);
  } else if (p.AmountCents > 0) {
    throw platform::Error(ErrInvalidAmount);
  }
  v.income = ids.Income;
  return v;
}

Uuid Service::incomeID(const Context& ctx, Uuid book) { return systemIDs(envelopes_, ctx, book).Income; }

// The writes below read what their rules need inside their own transaction.

BudgetLineItem Service::Create(const Context& ctx, Uuid book, const BudgetLineItemParams& p) {
  return repo_->Written(ctx, [&](Write& w) {
    const Validated v = validate(w, book, p);
    return w.Create(book, p, v.start, v.end, v.income);
  });
}

BudgetLineItem Service::Get(const Context& ctx, Uuid book, Uuid id) {
  return repo_->Get(ctx, book, id, incomeID(ctx, book));
}

std::vector<BudgetLineItem> Service::List(const Context& ctx, Uuid book) { return repo_->List(ctx, book); }

BudgetLineItem Service::Update(const Context& ctx, Uuid book, Uuid id, const BudgetLineItemParams& p) {
  return repo_->Written(ctx, [&](Write& w) {
    // An unknown id sent with bad fields thus reports ErrNotFound, not the field error. A stale
    // p.Version surfaces only in w.Update, after validation has passed.
    if (!w.Exists(book, id)) throw platform::Error(ErrNotFound);
    const Validated v = validate(w, book, p);
    return w.Update(book, id, p, v.start, v.end, v.income);
  });
}

void Service::Delete(const Context& ctx, Uuid book, Uuid id, int32_t version) {
  repo_->InWrite(ctx, [&](Write& w) { w.Delete(book, id, version); });
}

void Service::Reorder(const Context& ctx, Uuid book, const std::vector<Uuid>& ids) {
  const Uuid income = incomeID(ctx, book);
  repo_->InWrite(ctx, [&](Write& w) {
    const std::vector<BudgetLineItem> current = w.ListExpenseItems(book, income);
    // Equal counts, known ids and no repeats together prove a permutation. For lines A, B, C the
    // ids A, A, B have the right size but stop at the second A, whose insert reports false.
    if (ids.size() != current.size()) throw platform::Error(ErrReorderMismatch);
    std::unordered_set<Uuid> expense;
    for (const auto& item : current) expense.insert(item.ID);
    std::unordered_set<Uuid> seen;
    for (const Uuid& id : ids) {
      if (!expense.contains(id) || !seen.insert(id).second) throw platform::Error(ErrReorderMismatch);
    }
    w.Reorder(book, ids);
  });
}

}  // namespace zorv::budgets
