/*
 * Puts the budgeting rules in front of the repository: arguments are checked first, then the work
 * is handed to repo_. Rules that depend on a stored record are checked in one of two ways. Updates
 * read the record beforehand, while deletes and moves out of Income pass a callback that the
 * repository runs inside its own transaction. Account balances and icons fetched by address come
 * from accounts_. A broken rule leaves as an exception, before anything is stored for that
 * request.
 */
#include "internal/envelopes/service.hpp"

#include "internal/accounts/service.hpp"
#include "internal/platform/values/money.hpp"

namespace zorv::envelopes {

namespace {

// Callers run this before the repository call that stores the record, so text that does not parse
// ends in ErrInvalidDate with nothing written.
Date parseDate(std::string_view text) {
  auto d = Date::Parse(text);
  if (!d) throw platform::Error(ErrInvalidDate);
  return *d;
}

// Only the presence of SystemKind counts, not its value or the envelope's name, so an ordinary
// envelope that happens to be called "Income" is not protected by this test.
bool isSystem(const Envelope& e) { return e.SystemKind.has_value(); }

}  // namespace

std::vector<Stack> Service::ListStacks(const Context& ctx, Uuid book) { return repo_->ListStacks(ctx, book); }

Stack Service::CreateStack(const Context& ctx, Uuid book, const std::string& name, int32_t sort_order) {
  return repo_->CreateStack(ctx, book, name, sort_order);
}

Stack Service::UpdateStack(const Context& ctx, Uuid book, Uuid id, const std::string& name, int32_t sort_order,
                           int32_t version, std::optional<Uuid> last_modified_by) {
  // This read supplies SystemKind for the check below. The version passed on stays the caller's:
  // using current's version instead would hide a change made since the caller last read the stack.
  Stack current = repo_->GetStack(ctx, book, id);
  if (current.SystemKind) throw platform::Error(ErrSystemStack);
  return repo_->UpdateStack(ctx, book, id, name, sort_order, version, last_modified_by);
}

void Service::DeleteStack(const Context& ctx, Uuid book, Uuid id, int32_t version) {
  // The check is a guard rather than a read beforehand, so it judges the same record the
  // transaction deletes; throwing abandons the delete.
  repo_->DeleteStack(ctx, book, id, version, [](const Stack& s) {
    if (s.SystemKind) throw platform::Error(ErrSystemStack);
  });
}

std::vector<Envelope> Service::List(const Context& ctx, Uuid book) { return repo_->List(ctx, book); }

Envelope Service::Get(const Context& ctx, Uuid book, Uuid id) { return repo_->Get(ctx, book, id); }

// Shared by Create and Update. An envelope without a stack passes at once. Otherwise GetStack also
// proves that the stack is in this book, and a system stack is refused as a home for ordinary
// envelopes.
void Service::validate(const Context& ctx, Uuid book, const EnvelopeParams& p) {
  if (!p.StackID) return;
  Stack s = repo_->GetStack(ctx, book, *p.StackID);
  if (s.SystemKind) throw platform::Error(ErrDefaultStackReserved);
}

Envelope Service::Create(const Context& ctx, Uuid book, const EnvelopeParams& p) {
  validate(ctx, book, p);
  return repo_->CreateEnvelope(ctx, book, p.StackID, p.Name, p.AllowNegative);
}

// Takes p by value because AllowNegative is filled in here. An absent allow_negative keeps the
// stored setting: stored true with no value given stays true, while an explicit false turns it
// off.
Envelope Service::Update(const Context& ctx, Uuid book, Uuid id, EnvelopeParams p, std::optional<bool> allow_negative) {
  Envelope current = repo_->Get(ctx, book, id);
  if (isSystem(current)) throw platform::Error(ErrSystemEnvelope);
  p.AllowNegative = allow_negative.value_or(current.AllowNegative);
  validate(ctx, book, p);
  return repo_->UpdateEnvelope(ctx, book, id, p);
}

Envelope Service::SetArchived(const Context& ctx, Uuid book, Uuid id, bool archived) {
  return repo_->SetArchived(ctx, book, id, archived);
}

void Service::Delete(const Context& ctx, Uuid book, Uuid id, int32_t version) {
  repo_->DeleteEnvelope(ctx, book, id, version, [](const Envelope& e) {
    // Tested before emptiness, so a system envelope gets the same error whether or not it holds
    // anything.
    if (isSystem(e)) throw platform::Error(ErrSystemEnvelope);
    if (!e.IsEmpty) throw platform::Error(ErrEnvelopeNotEmpty);
  });
}

bool Service::Exists(const Context& ctx, Uuid book, Uuid id) { return repo_->Exists(ctx, book, id); }

void Service::EnsureSystemEnvelopes(const Context& ctx, Uuid book) { repo_->EnsureSystemRecords(ctx, nullptr, book); }

// Joins the caller's transaction, so the system records are committed or rolled back together with
// the book. The overload above passes nullptr and gets a transaction of its own.
void Service::EnsureSystemEnvelopes(const Context& ctx, db::Tx& tx, Uuid book) {
  repo_->EnsureSystemRecords(ctx, &tx, book);
}

// Each book is mended in its own transaction, so one failure does not undo or stop the others.
// With three books and a failure in the second, the first and third are still mended, but the call
// then throws and the count of 2 is not returned.
int64_t Service::RepairSystemEnvelopes(const Context& ctx) {
  int64_t mended = 0;
  std::exception_ptr first;
  for (const Uuid& book : repo_->ListBooksWithoutSystemRecords(ctx)) {
    try {
      repo_->EnsureSystemRecords(ctx, nullptr, book);
      ++mended;
    } catch (...) {
      // Only the first failure is kept; later ones are dropped.
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
  return mended;
}

SystemIDs Service::SystemEnvelopeIDs(const Context& ctx, Uuid book) { return repo_->SystemEnvelopeIDs(ctx, book); }

EnvelopeTransfer Service::Transfer(const Context& ctx, Uuid book, Uuid from, Uuid to, int64_t amount_cents,
                                   std::string_view date, const std::optional<std::string>& note) {
  if (amount_cents <= 0) throw platform::Error(ErrInvalidAmount);
  platform::RequireAmountInRange(amount_cents);
  if (from == to) throw platform::Error(ErrSameEnvelope);
  Date d = parseDate(date);
  try {
    return repo_->CreateEnvelopeTransfer(ctx, book, from, to, amount_cents, d, note);
  } catch (const platform::Error& e) {
    // The storage's refusal becomes the error callers of this service know. Other errors, such as
    // ErrNotFound for either envelope, pass through unchanged.
    if (e.Is(ErrTransferRejected)) throw platform::Error(ErrInsufficientFunds);
    throw;
  }
}

// A move out of Income reads its rules (the envelope, Income and its
// balance) inside its own transaction.
ZeroResult Service::StuffFromIncome(const Context& ctx, Uuid book, Uuid envelope, int64_t amount_cents,
                                    std::optional<Uuid> modified_by) {
  if (amount_cents <= 0) throw platform::Error(ErrInvalidAmount);
  platform::RequireAmountInRange(amount_cents);
  // The plan runs while Income is locked, so the balance it compares cannot be spent by another
  // move before this one finishes. An amount equal to the balance is allowed: 5000 from 5000
  // passes, 5001 throws.
  return repo_->MoveFromIncome(ctx, book, envelope, [&](const Envelope& target, Uuid income, int64_t income_balance) {
    if (isSystem(target)) throw platform::Error(ErrSystemEnvelope);
    if (income.IsNil()) throw platform::Error(ErrNoIncomeEnvelope);
    if (income_balance < amount_cents) throw platform::Error(ErrInsufficientIncome);
    return amount_cents;
  }, modified_by);
}

ZeroResult Service::ZeroFromIncome(const Context& ctx, Uuid book, Uuid envelope, std::optional<Uuid> modified_by) {
  // Derives the amount from the target: a balance of -2500 asks for 2500. Income's balance is
  // ignored, so a short Income is not refused here as it is in StuffFromIncome. The explicit
  // return type is needed because `return 0` is an int and the last return is not, which would
  // defeat deduction.
  return repo_->MoveFromIncome(ctx, book, envelope, [&](const Envelope& target, Uuid income, int64_t) -> int64_t {
    if (isSystem(target)) throw platform::Error(ErrSystemEnvelope);
    // Comes before the Income check, so an envelope that needs nothing succeeds even in a book
    // without Income.
    if (target.BalanceCents >= 0) return 0;
    if (income.IsNil()) throw platform::Error(ErrNoIncomeEnvelope);
    // The lowest 64-bit value has no negation; asking for the most there is moves the same.
    return target.BalanceCents == INT64_MIN ? INT64_MAX : -target.BalanceCents;
  }, modified_by);
}

// Account balances less direct allocations: accounts of 100000 and -20000 with 50000 allocated
// leave 30000. The result is negative when more is allocated than the accounts hold.
int64_t Service::ReadyToBudget(const Context& ctx, Uuid book) {
  // Held at the ends of the 64-bit range, like the sums it adds up.
  int64_t total = 0;
  for (const auto& a : accounts_.List(ctx, book)) total = platform::SaturatingAdd(total, a.BalanceCents);
  return platform::SaturatingSub(total, repo_->GetTotalEnvelopeAllocations(ctx, book));
}

EnvelopeAllocation Service::CreateAllocation(const Context& ctx, Uuid book, Uuid envelope, int64_t amount_cents,
                                             std::string_view effective_date, const std::optional<std::string>& note) {
  // Only the range is checked here; unlike Transfer, this method has no test of its own for a
  // positive amount.
  platform::RequireAmountInRange(amount_cents);
  Date d = parseDate(effective_date);
  return repo_->CreateAllocation(ctx, book, envelope, amount_cents, d, note);
}

EnvelopeTransfer Service::CreateTransferImported(const Context& ctx, Uuid book, Uuid from, Uuid to,
                                                 int64_t amount_cents, std::string_view date,
                                                 const std::optional<std::string>& note) {
  platform::RequireAmountInRange(amount_cents);
  if (amount_cents <= 0) throw platform::Error(ErrInvalidAmount);
  Date d = parseDate(date);
  // The restoring call skips the balance check, so there is no rejection to translate as in
  // Transfer.
  return repo_->CreateRestoredEnvelopeTransfer(ctx, book, from, to, amount_cents, d, note);
}

std::vector<EnvelopeTransfer> Service::ListTransfers(const Context& ctx, Uuid book) {
  return repo_->ListTransfers(ctx, book);
}

std::vector<EnvelopeAllocation> Service::ListAllocations(const Context& ctx, Uuid book) {
  return repo_->ListAllocations(ctx, book);
}

accounts::Favicon Service::GetIcon(const Context& ctx, Uuid book, Uuid id) { return repo_->GetFavicon(ctx, book, id); }

Envelope Service::SetIconFromURL(const Context& ctx, Uuid book, Uuid id, std::string_view address,
                                 const platform::OutboundLimiter::Household& calls) {
  // Called for its exception alone: an unknown envelope fails before any icon is fetched.
  repo_->Get(ctx, book, id);
  const accounts::Icon icon = accounts_.FetchIcon(ctx, address, calls);
  repo_->SetFavicon(ctx, book, id, icon.ContentType, icon.Data);
  // Read again so that the returned envelope reflects the icon just stored.
  return repo_->Get(ctx, book, id);
}

Envelope Service::SetIconFromUpload(const Context& ctx, Uuid book, Uuid id, std::string_view bytes,
                                   std::string_view household) {
  repo_->Get(ctx, book, id);
  // What gets stored is the content type and data of the prepared icon, not the uploaded bytes as
  // they came.
  const accounts::Icon icon = accounts::PrepareUploadedIcon(bytes, ctx, household);
  repo_->SetFavicon(ctx, book, id, icon.ContentType, icon.Data);
  return repo_->Get(ctx, book, id);
}

Envelope Service::RemoveIcon(const Context& ctx, Uuid book, Uuid id) {
  repo_->Get(ctx, book, id);
  // Clearing an envelope that has no icon succeeds, so the call can be repeated.
  repo_->ClearFavicon(ctx, book, id);
  return repo_->Get(ctx, book, id);
}

accounts::Favicon Service::GetStackIcon(const Context& ctx, Uuid book, Uuid id) {
  return repo_->GetStackFavicon(ctx, book, id);
}

Stack Service::SetStackIconFromURL(const Context& ctx, Uuid book, Uuid id, std::string_view address,
                                   const platform::OutboundLimiter::Household& calls) {
  // The same order as for envelopes: prove the stack exists, fetch, store, read back. The stack
  // may vanish during the fetch, which SetStackFavicon catches by reading it again in its own
  // transaction.
  repo_->GetStack(ctx, book, id);
  const accounts::Icon icon = accounts_.FetchIcon(ctx, address, calls);
  repo_->SetStackFavicon(ctx, book, id, icon.ContentType, icon.Data);
  return repo_->GetStack(ctx, book, id);
}

Stack Service::SetStackIconFromUpload(const Context& ctx, Uuid book, Uuid id, std::string_view bytes,
                                     std::string_view household) {
  repo_->GetStack(ctx, book, id);
  const accounts::Icon icon = accounts::PrepareUploadedIcon(bytes, ctx, household);
  repo_->SetStackFavicon(ctx, book, id, icon.ContentType, icon.Data);
  return repo_->GetStack(ctx, book, id);
}

Stack Service::RemoveStackIcon(const Context& ctx, Uuid book, Uuid id) {
  repo_->GetStack(ctx, book, id);
  repo_->ClearStackFavicon(ctx, book, id);
  return repo_->GetStack(ctx, book, id);
}

}  // namespace zorv::envelopes
