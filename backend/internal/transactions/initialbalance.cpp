// An account's initial balance: the money it held before its first recorded
// transaction, kept as one transaction that the account names.

#include "internal/accounts/service.hpp"
#include "internal/envelopes/service.hpp"
#include "internal/platform/values/money.hpp"
#include "internal/reconciliation/reconciliation.hpp"
#include "internal/transactions/service.hpp"

namespace zorv::transactions {

namespace {

// The source a user's own setting records.
constexpr std::string_view kInitialBalanceManual = "manual";

}  // namespace

void Service::validateInitialBalanceDate(const Context& ctx, Uuid book, Uuid account, Uuid exclude, Date date) {
  auto earliest = repo_->EarliestTransactionDate(ctx, book, account, exclude);
  if (earliest && date > *earliest) throw platform::Error(ErrInitialBalanceNotEarliest);
}

InitialBalanceSummary Service::initialBalanceSummary(const Context& ctx, Uuid book, Uuid transactionID) {
  Transaction t;
  try {
    t = Get(ctx, book, transactionID);
  } catch (const platform::Error& e) {
    throw e.Wrap("get current initial balance transaction");
  }
  InitialBalanceSummary s{t.ID, t.Date, t.AmountCents, std::nullopt, t.ReconciliationID};
  if (t.EnvelopeAllocations && !t.EnvelopeAllocations->empty())
    s.EnvelopeID = t.EnvelopeAllocations->front().EnvelopeID;
  return s;
}

Service::initialBalanceTarget Service::checkInitialBalance(const Context& ctx, Uuid book, Uuid account,
                                                           const std::string& date) {
  std::optional<Uuid> current;
  try {
    current = accounts_.Get(ctx, book, account).InitialBalanceTransactionID;
  } catch (const platform::Error& e) {
    if (e.Is(accounts::ErrNotFound)) throw platform::Error(ErrAccountNotFound);
    throw;
  }
  auto day = Date::Parse(date);
  if (!day) throw platform::Error(ErrInvalidDate);
  // The current initial balance never counts against itself.
  validateInitialBalanceDate(ctx, book, account, current.value_or(Uuid{}), *day);
  return {current, *day};
}

InitialBalancePreview Service::PreviewInitialBalance(const Context& ctx, Uuid book, Uuid account,
                                                     const std::string& date, int64_t amountCents) {
  const initialBalanceTarget target = checkInitialBalance(ctx, book, account, date);
  InitialBalancePreview out;
  if (!target.current) return out;
  InitialBalanceSummary s = initialBalanceSummary(ctx, book, *target.current);
  out.RequiresApproval = target.date != s.Date || amountCents != s.AmountCents;
  if (s.EnvelopeID) {
    envelopes::SystemIDs ids;
    try {
      ids = envelopes_.SystemEnvelopeIDs(ctx, book);
    } catch (const platform::Error& e) {
      throw e.Wrap("get system envelopes");
    }
    // The money was moved into a spending envelope: a new amount stays there.
    out.EnvelopeWarning = *s.EnvelopeID != ids.Income && *s.EnvelopeID != ids.Expense;
  }
  out.Existing = std::move(s);
  return out;
}

Transaction Service::SetInitialBalanceFrom(const Context& ctx, Uuid book, Uuid account, const std::string& date,
                                           int64_t amountCents, const std::string& source,
                                           std::optional<Uuid> deleteReconciliation) {
  if (!ValidSource(source)) throw UnknownSource(source);
  platform::RequireAmountInRange(amountCents);
  // One write: the checks, the deletion of the reconciliation named with
  // the setting, and the setting itself. A refusal anywhere leaves the
  // reconciliation and the balance as they were.
  Transaction t = repo_->Written(ctx, [&](Write& w) {
    if (!w.LockAccount(book, account)) throw platform::Error(ErrAccountNotFound);
    const std::optional<Uuid> current = w.InitialBalanceOf(book, account);
    auto day = Date::Parse(date);
    if (!day) throw platform::Error(ErrInvalidDate);
    // The current initial balance never counts against itself.
    auto earliest = w.EarliestTransactionDate(book, account, current.value_or(Uuid{}));
    if (earliest && *day > *earliest) throw platform::Error(ErrInitialBalanceNotEarliest);
    if (deleteReconciliation) {
      // Only a reconciliation of this account goes with its initial balance.
      const std::optional<Uuid> of = w.DeleteReconciliation(book, account, *deleteReconciliation);
      if (!of) throw platform::Error(reconciliation::ErrNotFound);
      if (*of != account) throw platform::Error(ErrInitialBalanceOtherReconciliation);
    }
    if (!current) {
      // Income for money in, Expense for money out, none for zero: payee
      // rules never match an empty payee.
      auto envelope = defaultEnvelopeID(w, book, amountCents, std::string());
      return w.CreateInitialBalance(book, account, *day, amountCents, envelope, source);
    }
    const Transaction locked = lockInitialBalance(w, book, *current);
    // The money stays where the first split put it.
    std::optional<Uuid> envelope;
    if (locked.EnvelopeAllocations && !locked.EnvelopeAllocations->empty()) {
      envelope = locked.EnvelopeAllocations->front().EnvelopeID;
    }
    try {
      return w.ReplaceInitialBalance(book, locked, *day, amountCents, envelope, source);
    } catch (const platform::Error& e) {
      if (e.Is(ErrTransactionLocked)) throw platform::Error(ErrInitialBalanceReconciled);
      throw;
    }
  });
  t.Sources = std::vector<std::string>{source};
  return t;
}

Transaction Service::SetInitialBalance(const Context& ctx, Uuid book, Uuid account, const std::string& date,
                                       int64_t amountCents, std::optional<Uuid> deleteReconciliation) {
  return SetInitialBalanceFrom(ctx, book, account, date, amountCents, std::string(kInitialBalanceManual),
                               deleteReconciliation);
}

Transaction Service::lockInitialBalance(Write& w, Uuid book, Uuid id) {
  Transaction t;
  try {
    t = w.Lock(book, id);
  } catch (const platform::Error& e) {
    throw e.Wrap("get current initial balance transaction");
  }
  if (t.Status == kStatusReconciled) throw platform::Error(ErrInitialBalanceReconciled);
  return t;
}

void Service::ClearInitialBalance(const Context& ctx, Uuid book, Uuid account) {
  repo_->InWrite(ctx, [&](Write& w) {
    if (!w.LockAccount(book, account)) throw platform::Error(ErrAccountNotFound);
    const std::optional<Uuid> current = w.InitialBalanceOf(book, account);
    if (!current) return;
    const Transaction t = lockInitialBalance(w, book, *current);
    // The account's reference goes with the row (ON DELETE SET NULL).
    try {
      w.Delete(book, t.ID, t.Version);
    } catch (const platform::Error& e) {
      if (e.Is(ErrTransactionLocked)) throw platform::Error(ErrInitialBalanceReconciled);
      throw;
    }
  });
}

}  // namespace zorv::transactions
