/*
 * Turns date text into Date values, applies the reconciliation rules and passes the result to the
 * store. A write opens one transaction through Written or InWrite, and its lambda takes the lock
 * first, then reads, checks and writes, so a rule never rests on rows read before the lock. Start,
 * UpdateDates and UpdateBalances read the candidates for their reply only after that transaction
 * has returned. Refusals leave as exceptions, which end the lambda before its write call. The
 * import calls skip the overlap and balance rules and only have their dates parsed.
 */
#include "internal/reconciliation/service.hpp"

#include <limits>
#include <optional>
#include <string>
#include <unordered_map>

#include "internal/platform/core/pause.hpp"

namespace zorv::reconciliation {

namespace {

// Makes unreadable text a refusal of the request: "2024-2-29" lacks a digit and throws
// ErrInvalidDate.
Date requireDate(std::string_view s) {
  auto d = parseDate(s);
  if (!d) throw platform::Error(ErrInvalidDate);
  return *d;
}

// Two layers of optional: the outer one is empty when the text does not read, the inner one when
// no date was given. So "" returns no date, while "2024-13-01" throws.
std::optional<Date> requireOptionalDate(std::string_view s) {
  auto d = parseOptionalDate(s);
  if (!d) throw platform::Error(ErrInvalidDate);
  return *d;
}

// A stored statement date; one that does not read is a fault of the data.
Date storedDate(const std::string& s) {
  auto d = parseDate(s);
  if (!d) throw platform::Error::Plain("parse statement date: invalid date \"" + s + "\"");
  return *d;
}

// Refuses a completion whose starting balance plus the sum misses the ending
// balance. A total past the int64 range never meets it; it is reported at
// the bound it passed.
void checkBalance(const Reconciliation& r, int64_t sumCents) {
  int64_t total = 0;
  // An addition overflows only when both operands have the same sign, so the sign of the sum alone
  // tells which bound was passed. With a starting balance at the int64 maximum and a sum of 2, the
  // total is reported as the maximum. The throw must stay in this branch: a clamped total could
  // equal an ending balance that sits at the bound.
  if (__builtin_add_overflow(r.StartingBalanceCents, sumCents, &total)) {
    total = sumCents > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    throw BalanceMismatchError{r.StatementEndingBalanceCents, total}.Err();
  }
  if (total != r.StatementEndingBalanceCents) throw BalanceMismatchError{r.StatementEndingBalanceCents, total}.Err();
}

// Refuses dates that meet one of the account's other reconciliations.
void checkNoOverlap(Write& w, Uuid book, Uuid account, Date statement, std::optional<Date> start,
                    std::optional<Uuid> leaveOut) {
  // Stored reconciliations carry their dates as text and datesConflict compares text, so the new
  // dates are formatted once before the loop.
  const std::string statementText = statement.String();
  std::optional<std::string> startText;
  if (start) startText = start->String();
  for (const Reconciliation& other : w.ListByAccount(book, account)) {
    // An edited reconciliation is itself in the list and would conflict with its own old dates.
    // Start passes no id, as its row does not exist yet.
    if (leaveOut && other.ID == *leaveOut) continue;
    if (datesConflict(statementText, startText, other.StatementDate, other.StatementStartDate)) {
      throw OverlappingReconciliationError{other.StatementDate, other.StatementStartDate}.Err();
    }
  }
}

// Refuses a starting balance other than the ending balance of the account's
// latest completed statement before this one.
void checkOpeningBalance(Write& w, Uuid book, Uuid account, Date statement, int64_t startingCents) {
  // Without an earlier completed statement there is nothing to compare with, and any starting
  // balance passes. Statements in progress and those of the same or a later date are not
  // consulted.
  const auto previous = w.GetLatestCompletedBefore(book, account, statement);
  if (previous && previous->StatementEndingBalanceCents != startingCents) {
    throw StartingBalanceMismatchError{previous->StatementEndingBalanceCents, startingCents}.Err();
  }
}

}  // namespace

Result Service::withCandidates(const platform::Context& ctx, Uuid book, Reconciliation r) {
  Result out;
  if (r.CompletedAt) {
    out.Candidates = repo_->ListReconciledTransactions(ctx, book, r.ID);
  } else {
    out.Candidates = repo_->ListCandidates(ctx, book, r.AccountID, storedDate(r.StatementDate));
  }
  // Moved last, because the queries above still read the id, the account and the statement date
  // from r.
  out.Reconciliation = std::move(r);
  return out;
}

// The writes below run each in one transaction that locks the account (and
// the reconciliation) before it reads what its rules need: the account's
// other reconciliations stay as read until the write lands.

Result Service::Start(const platform::Context& ctx, Uuid book, Uuid account, Uuid user, const StartParams& p) {
  Reconciliation r = repo_->Written(ctx, [&](Write& w) {
    // Comes before the dates are parsed, so an unknown account is reported even when the dates are
    // bad too.
    if (!w.LockAccount(book, account)) throw platform::Error(ErrAccountNotFound);
    const Date statement = requireDate(p.StatementDate);
    const std::optional<Date> start = requireOptionalDate(p.StatementStartDate);
    validateDateRange(statement, start);
    checkNoOverlap(w, book, account, statement, start, std::nullopt);
    checkOpeningBalance(w, book, account, statement, p.StartingBalanceCents);
    // Lies between the checks and the write, with the account still locked.
    platform::PausePoint("reconciliation start: checked");
    return w.Create(book, account, user, statement, start, p.StartingBalanceCents, p.StatementEndingBalanceCents,
                    sourceOrManual(p.Source));
  });
  return withCandidates(ctx, book, std::move(r));
}

Result Service::Get(const platform::Context& ctx, Uuid book, Uuid id) {
  return withCandidates(ctx, book, repo_->Get(ctx, book, id));
}

Result Service::UpdateDates(const platform::Context& ctx, Uuid book, Uuid id, const UpdateDatesParams& p) {
  Reconciliation r = repo_->Written(ctx, [&](Write& w) {
    // The caller gives only the reconciliation's id; the locked row supplies the account whose
    // other periods are compared. A missing id ends here, before the new dates are read.
    const Reconciliation current = w.Lock(book, id);
    if (current.CompletedAt) throw platform::Error(ErrAlreadyCompleted);
    const Date statement = requireDate(p.StatementDate);
    const std::optional<Date> start = requireOptionalDate(p.StatementStartDate);
    validateDateRange(statement, start);
    checkNoOverlap(w, book, current.AccountID, statement, start, id);
    return w.UpdateDates(book, id, statement, start);
  });
  return withCandidates(ctx, book, std::move(r));
}

Result Service::UpdateBalances(const platform::Context& ctx, Uuid book, Uuid id, const UpdateBalancesParams& p) {
  Reconciliation r = repo_->Written(ctx, [&](Write& w) {
    const Reconciliation current = w.Lock(book, id);
    if (current.CompletedAt) throw platform::Error(ErrAlreadyCompleted);
    // The parameters hold balances only, so the stored statement date decides which earlier
    // statement is the reference.
    checkOpeningBalance(w, book, current.AccountID, storedDate(current.StatementDate), p.StartingBalanceCents);
    return w.UpdateBalances(book, id, p.StartingBalanceCents, p.StatementEndingBalanceCents);
  });
  return withCandidates(ctx, book, std::move(r));
}

Reconciliation Service::Finish(const platform::Context& ctx, Uuid book, Uuid id,
                               const std::vector<Uuid>& transactionIDs) {
  return repo_->Written(ctx, [&](Write& w) {
    const Reconciliation locked = w.Lock(book, id);
    if (locked.CompletedAt) throw platform::Error(ErrAlreadyCompleted);
    // Ids that are unknown, already reconciled or of another account add nothing to the sum. A
    // start of 1000 with transactions of -250 and 50 gives 800, and only an ending balance of
    // exactly 800 passes.
    checkBalance(locked, w.SumTransactionAmounts(book, locked.AccountID, transactionIDs));
    platform::PausePoint("reconciliation finish: checked");
    // Takes the same list as the sum; the lock keeps the two from seeing different unreconciled
    // rows.
    return w.Complete(book, locked, transactionIDs);
  });
}

void Service::Delete(const platform::Context& ctx, Uuid book, Uuid id) {
  repo_->InWrite(ctx, [&](Write& w) {
    // Waits for a finish of the same reconciliation, whose marks would
    // otherwise outlive the row as "reconciled" transactions of nothing.
    w.Lock(book, id);
    w.DeleteWithUnreconcile(book, id);
  });
}

std::vector<Reconciliation> Service::ListByAccount(const platform::Context& ctx, Uuid book, Uuid account) {
  return repo_->ListByAccount(ctx, book, account);
}

std::vector<Candidate> Service::ListCandidates(const platform::Context& ctx, Uuid book, Uuid account,
                                               std::string_view statementDate) {
  return repo_->ListCandidates(ctx, book, account, requireDate(statementDate));
}

PostedLines Service::PostedThrough(const platform::Context& ctx, Uuid book, Uuid account, std::string_view date,
                                   Uuid exclude) {
  return repo_->PostedThrough(ctx, book, account, requireDate(date), exclude);
}

std::vector<AccountStatementStatus> Service::StatementStatus(const platform::Context& ctx, Uuid book, Timestamp today) {
  const std::vector<accounts::Account> all = accounts_.List(ctx, book);
  std::unordered_map<Uuid, Reconciliation> latest;
  // Keyed by account so that the loop below finds each account's latest statement without another
  // query.
  for (Reconciliation& r : repo_->ListLatest(ctx, book)) latest.insert_or_assign(r.AccountID, std::move(r));

  std::vector<AccountStatementStatus> out;
  for (const accounts::Account& a : all) {
    if (!a.StatementDay || a.IsArchived) continue;
    // For statement day 15, a call on 10 January expects 15 December, and one on 15 January
    // expects that same day.
    const Date expected = mostRecentStatementDate(*a.StatementDay, today);
    AccountStatementStatus s;
    s.AccountID = a.ID;
    s.StatementDay = *a.StatementDay;
    s.ExpectedStatementDate = expected.String();
    if (auto it = latest.find(a.ID); it != latest.end()) {
      const Reconciliation& r = it->second;
      s.LatestStatementDate = r.StatementDate;
      // Uses parseDate and not storedDate: a date that does not read leaves this account uncovered
      // instead of failing the whole list.
      const auto date = parseDate(r.StatementDate);
      // A latest statement of 25 June covers an expected 30 June, one of 24 June does not.
      // InProgress is set only for a covering statement, so an old unfinished one does not show as
      // progress on the expected one.
      if (date && coversStatement(*date, expected)) {
        s.Covered = true;
        s.InProgress = !r.CompletedAt.has_value();
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<Reconciliation> Service::CreateImportedBatch(const platform::Context& ctx, Uuid book, Uuid user,
                                                         const std::vector<ImportedBatchParams>& rows) {
  // All rows are parsed before the store is called, so a bad date in the last row throws while
  // nothing has been written.
  std::vector<ImportedRow> parsed;
  parsed.reserve(rows.size());
  for (const ImportedBatchParams& r : rows) {
    parsed.push_back(ImportedRow{r.AccountID, requireDate(r.StatementDate), requireOptionalDate(r.StatementStartDate),
                                 r.StartingBalanceCents, r.StatementEndingBalanceCents, r.StartedAt, r.CompletedAt,
                                 sourceOrManual(r.Source)});
  }
  return repo_->CreateImportedBatch(ctx, book, user, parsed);
}

void Service::LinkImportedTransactionsBatch(const platform::Context& ctx, Uuid book,
                                            const std::vector<ImportedLink>& links) {
  repo_->LinkImportedTransactionsBatch(ctx, book, links);
}

}  // namespace zorv::reconciliation
