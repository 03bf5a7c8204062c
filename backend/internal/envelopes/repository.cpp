/*
 * Stores and reads stacks, envelopes, their icons, transfers and allocations through generated
 * queries, with one class template serving each database engine. Single statements run on the
 * repository's own query object; work of several steps opens a transaction and binds the queries
 * to it, which is why the private helpers take the query object as a parameter. Balances are not
 * part of the envelope row: they are read by separate queries and joined to it on the way out.
 * Updates and deletes of stacks and envelopes carry the version the caller last saw, and a write
 * that touches no row is turned into a conflict or a not-found error. The longest path moves
 * splits out of Income, locking rows in a fixed order before it writes.
 */
#include "internal/envelopes/repository.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "db/core/errors.hpp"
#include "db/core/tx.hpp"
#include "db/queries/accounts_statements.hpp"
#include "db/queries/envelopes_statements.hpp"
#include "db/queries/transactions_statements.hpp"
#include "internal/envelopes/balance_limits.hpp"
#include "internal/envelopes/system_ids.hpp"
#include "internal/platform/core/pause.hpp"
#include "internal/storage/run.hpp"

namespace zorv::envelopes {

namespace {

// Rounds of locking a walk from Income takes at most (see MoveFromIncome).
constexpr int kLockRounds = 8;
// The splits a walk from Income reads at first, and at most: a page that
// does not reach the amount is read again four times larger.
constexpr int32_t kFirstPage = 16;
constexpr int32_t kLastPage = std::numeric_limits<int32_t>::max();

// The flag for having an icon is derived from the fetch time alone, so code that stores or removes
// an icon must set or clear that time with it.
Stack stackFromGen(const db::models::Stack& s) {
  return Stack{s.ID,      s.Name,      s.SortOrder, s.SystemKind, s.FaviconFetchedAt.has_value(), s.FaviconFetchedAt,
               s.Version, s.CreatedAt, s.UpdatedAt};
}

// The empty flag needs both a zero balance and no activity: splits of 500 and -500 give balance 0,
// yet the envelope is not empty.
Envelope envelopeFromGen(const db::models::Envelope& e, int64_t balance, bool activity) {
  return Envelope{e.ID,
                  e.StackID,
                  e.Name,
                  e.AllowNegative,
                  e.Version,
                  e.SortOrder,
                  e.IsArchived,
                  balance,
                  balance == 0 && !activity,
                  e.SystemKind,
                  e.FaviconFetchedAt.has_value(),
                  e.FaviconFetchedAt,
                  e.CreatedAt,
                  e.UpdatedAt};
}

EnvelopeTransfer transferFromGen(const db::models::EnvelopeTransfer& t) {
  return EnvelopeTransfer{t.ID, t.FromEnvelopeID, t.ToEnvelopeID, t.AmountCents, t.Date, t.Note, t.CreatedAt};
}

EnvelopeAllocation allocationFromGen(const db::models::EnvelopeAllocation& a) {
  return EnvelopeAllocation{a.ID, a.EnvelopeID, a.AmountCents, a.EffectiveDate, a.Note, a.CreatedAt};
}

// The answer to a guarded write that touched nothing: a conflict when the
// record is still there (at another version), else `not_found`.
[[noreturn]] inline void ThrowStale(const std::optional<db::queries::GetEnvelopeVersionRow>& current, int32_t expected,
                                    const platform::ErrorCode& not_found) {
  if (!current) throw platform::Error(not_found);
  throw platform::Error(ErrConflict)
      .WithPayload(ConflictError{expected, current->Version, current->UpdatedAt, current->ModifierEmail.value_or("")});
}

// Queries is the generated query set of one engine. The code is written once against it, so each
// statement used here must exist with the same parameter order in every set the template is built
// with.
template <class Queries>
class RepositoryOf final : public Repository {
 public:
  // q_ is bound to the database itself; calls made on it inside a transaction's lambda would run
  // outside that transaction, hence the local q in those methods.
  explicit RepositoryOf(db::Database& database) : db_(database), q_(Queries::New(database)) {}

  Stack CreateStack(const Context& ctx, Uuid book, const std::string& name, int32_t sort_order) override {
    // A clash with a unique key is reported as a duplicate name, not as a plain storage failure.
    return storage::Run("create stack", storage::Unique(ErrDuplicateStackName), [&] {
      return stackFromGen(q_.CreateStack(ctx, {Uuid::New(), book, name, sort_order}));
    });
  }

  std::vector<Stack> ListStacks(const Context& ctx, Uuid book) override {
    std::vector<Stack> out;
    storage::Run("list stacks", [&] {
      for (const auto& s : q_.ListStacks(ctx, book)) out.push_back(stackFromGen(s));
    });
    return out;
  }

  Stack GetStack(const Context& ctx, Uuid book, Uuid id) override { return getStack(q_, ctx, book, id); }

  Stack UpdateStack(const Context& ctx, Uuid book, Uuid id, const std::string& name, int32_t sort_order,
                    int32_t version, std::optional<Uuid> last_modified_by) override {
    // The version is part of the update's parameters, so check and write are one statement. No row
    // back means the stack is gone or at another version; the version is then read to tell which.
    auto row = storage::Find("update stack", storage::Unique(ErrDuplicateStackName), [&] {
      return q_.UpdateStack(ctx, {id, book, name, sort_order, version, last_modified_by});
    });
    if (!row) ThrowStale(stackVersion(q_, ctx, book, id), version, ErrStackNotFound);
    return stackFromGen(*row);
  }

  void DeleteStack(const Context& ctx, Uuid book, Uuid id, int32_t version, const StackGuard& guard) override {
    db::InTx(db_, ctx, [&](auto& tx) {
      auto q = q_.WithTx(tx);
      // Read through the transaction's queries, so a missing stack is reported before the guard
      // runs. The guard refuses by throwing, which leaves the delete statement unexecuted.
      Stack current = getStack(q, ctx, book, id);
      if (guard) guard(current);
      int64_t n = storage::Run("delete stack", [&] { return q.DeleteStack(ctx, {id, book, version}); });
      // The version read uses q as well, so it sees the state this transaction sees.
      if (n == 0) ThrowStale(stackVersion(q, ctx, book, id), version, ErrStackNotFound);
    });
  }

  void EnsureSystemRecords(const Context& ctx, db::Tx* tx, Uuid book) override {
    auto ensure = [&](const Queries& q) {
      // The stack comes first because both system envelopes are filed under its id. The statement
      // has to yield a row also when the stack is already there, since that id is used next.
      const auto stack = storage::Run("ensure default stack", [&] {
        return q.CreateSystemStack(ctx, {Uuid::New(), book, std::string(kDefaultStackName),
                                         std::string(kDefaultStackKind)});
      });
      for (const auto& envelope : {std::pair{kIncomeName, kIncomeKind}, std::pair{kExpenseName, kExpenseKind}}) {
        const std::string name(envelope.first), kind(envelope.second);
        // No row: the book has its envelope of this kind.
        (void)storage::Find("ensure " + kind + " envelope", [&] {
          return q.CreateSystemEnvelope(ctx, {Uuid::New(), book, stack.ID, name, kind});
        });
      }
    };
    // Given a transaction, the records are committed or rolled back with the caller's work; with a
    // null pointer they get a transaction of their own, so stack and envelopes still appear
    // together.
    if (tx) {
      ensure(q_.WithTx(*tx));
    } else {
      db::InTx(db_, ctx, [&](db::Tx& own) { ensure(q_.WithTx(own)); });
    }
  }

  std::vector<Uuid> ListBooksWithoutSystemRecords(const Context& ctx) override {
    return storage::Run("list books without system records", [&] {
      return q_.ListBooksWithoutSystemRecords(ctx, {std::string(kDefaultStackKind), std::string(kIncomeKind),
                                                    std::string(kExpenseKind)});
    });
  }

  Envelope CreateEnvelope(const Context& ctx, Uuid book, std::optional<Uuid> stack, const std::string& name,
                          bool allow_negative) override {
    return storage::Run("create envelope", storage::Unique(ErrDuplicateEnvelopeName), [&] {
      // Balance 0 and no activity are passed without reading: the id was generated a moment ago,
      // so no split or transfer can name it yet.
      return envelopeFromGen(q_.CreateEnvelope(ctx, {Uuid::New(), book, stack, name, allow_negative}), 0, false);
    });
  }

  Envelope Get(const Context& ctx, Uuid book, Uuid id) override {
    std::optional<db::models::Envelope> row;
    // An id from another book is treated like an unknown one, since the query takes both ids.
    row = storage::Run("get envelope", storage::NoRow(ErrNotFound), [&] { return q_.GetEnvelope(ctx, {id, book}); });
    return withBalance(q_, ctx, book, *row);
  }

  // Three statements for the whole book, joined in memory by id. Going through withBalance would
  // cost two more statements per envelope, 120 for a book of 60.
  std::vector<Envelope> List(const Context& ctx, Uuid book) override {
    std::vector<db::models::Envelope> rows;
    std::unordered_map<Uuid, int64_t> balances;
    std::unordered_set<Uuid> active;
    rows = storage::Run("list envelopes", [&] { return q_.ListEnvelopes(ctx, book); });
    storage::Run("list envelope balances", [&] {
      auto list = q_.ListEnvelopeBalances(ctx, book);
      balances.reserve(list.size());
      for (const auto& b : list) balances.emplace(b.ID, b.BalanceCents);
    });
    storage::Run("list envelopes with activity", [&] {
      for (const auto& id : q_.ListEnvelopesWithActivity(ctx, book)) {
        // The activity query may yield an entry without an envelope; it marks nothing.
        if (id) active.insert(*id);
      }
    });
    std::vector<Envelope> out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
      auto b = balances.find(row.ID);
      // An envelope missing from the balance list counts as 0, which also covers one created
      // between the first and second statement or the reverse.
      out.push_back(envelopeFromGen(row, b == balances.end() ? 0 : b->second, active.contains(row.ID)));
    }
    return out;
  }

  Envelope UpdateEnvelope(const Context& ctx, Uuid book, Uuid id, const UpdateEnvelopeParams& p) override {
    auto row = storage::Find("update envelope", storage::Unique(ErrDuplicateEnvelopeName), [&] {
      return q_.UpdateEnvelope(ctx, {id, book, p.StackID, p.Name, p.AllowNegative, p.Version, p.LastModifiedBy});
    });
    // The versioned update works as in UpdateStack; only on success are the balance and activity
    // read for the answer.
    if (!row) ThrowStale(envelopeVersion(q_, ctx, book, id), p.Version, ErrNotFound);
    return withBalance(q_, ctx, book, *row);
  }

  Envelope SetArchived(const Context& ctx, Uuid book, Uuid id, bool archived) override {
    std::optional<db::models::Envelope> row;
    // Takes no version, so it cannot end in a conflict: the last caller wins, and a missing row is
    // the only case reported as not found.
    row = storage::Run("set envelope archived", storage::NoRow(ErrNotFound), [&] {
      return q_.SetEnvelopeArchived(ctx, {id, book, archived});
    });
    return withBalance(q_, ctx, book, *row);
  }

  void DeleteEnvelope(const Context& ctx, Uuid book, Uuid id, int32_t version, const EnvelopeGuard& guard) override {
    db::InTx(db_, ctx, [&](auto& tx) {
      auto q = q_.WithTx(tx);
      // The row lock keeps new splits and transfers from naming the envelope
      // between the emptiness check and the delete (whose cascades would take
      // them along).

      std::optional<db::models::Envelope> row;
      row = storage::Run("get envelope", storage::NoRow(ErrNotFound), [&] {
        return q.LockEnvelopeForDelete(ctx, {id, book});
      });
      // Balance and activity are read after the row is locked, so what the guard judges still
      // holds when the delete runs.
      Envelope current = withBalance(q, ctx, book, *row);
      if (guard) guard(current);
      // Lies between the check and the delete, with the lock held: the window a concurrent writer
      // would have to hit.
      platform::PausePoint("envelope delete: checked");
      int64_t n = storage::Run("delete envelope", [&] { return q.DeleteEnvelope(ctx, {id, book, version}); });
      // The row was found above in the same transaction, so a count of 0 here normally means a
      // version mismatch and ends in a conflict.
      if (n == 0) ThrowStale(envelopeVersion(q, ctx, book, id), version, ErrNotFound);
    });
  }

  bool Exists(const Context& ctx, Uuid book, Uuid id) override {
    // Find yields an empty result for a missing row where Run with NoRow would throw, and no
    // balance is read.
    return storage::Find("get envelope", [&] { return q_.GetEnvelope(ctx, {id, book}); }).has_value();
  }

  int64_t GetEnvelopeBalance(const Context& ctx, Uuid book, Uuid id) override {
    return storage::Run("get envelope balance", [&] { return q_.GetEnvelopeBalance(ctx, {id, book}); });
  }

  SystemIDs SystemEnvelopeIDs(const Context& ctx, Uuid book) override { return systemIDs(q_, ctx, book); }

  // Moves up to the planned amount by giving Income's oldest positive splits to the envelope.
  // Locks are taken in the order target, Income, transactions; then the splits are rewritten, the
  // versions raised and the new balance checked, all in one transaction. If Income's splits do not
  // reach the amount, what is there is moved and no error is raised, so callers must read the
  // result and not assume the full sum.
  ZeroResult MoveFromIncome(const Context& ctx, Uuid book, Uuid envelope, const MovePlan& plan,
                            std::optional<Uuid> modified_by) override {
    return db::InTx(db_, ctx, [&](auto& tx) {
      auto q = q_.WithTx(tx);
      std::optional<db::models::Envelope> row;
      row = storage::Run("get envelope", storage::NoRow(ErrNotFound), [&] {
        return q.LockEnvelopeForMove(ctx, {envelope, book});
      });
      // Read after the lock on the target, which keeps a delete of that envelope from running
      // alongside the move.
      const Envelope target = withBalance(q, ctx, book, *row);
      const Uuid income = systemIDs(q, ctx, book).Income;
      int64_t income_balance = 0;
      // A book without an Income envelope skips the lock and gives the plan a nil id and balance
      // 0; the plan decides what that means.
      if (!income.IsNil()) {
        // Income's row lock orders this walk with transfers out of Income and
        // with other walks.
        storage::Run("lock envelope", storage::NoRow(ErrNoIncomeEnvelope), [&] {
          q.LockEnvelopeForUpdate(ctx, {income, book});
        });
        income_balance = storage::Run("get envelope balance", [&] {
          return q.GetEnvelopeBalance(ctx, {income, book});
        });
      }
      // The plan runs only after Income is locked and its balance read, so an amount based on that
      // balance already counts the transfers out that finished before.
      const int64_t amount_needed = plan(target, income, income_balance);
      // Zero or less is a valid answer from the plan: nothing is written, and the target's present
      // balance is returned with 0 splits touched.
      if (amount_needed <= 0) return ZeroResult{target.BalanceCents, 0};
      return storage::Run("reassign from income", storage::Keep(platform::ErrBalanceOutOfRange), [&] {
        int touched = 0;
        // The transactions of the splits the walk takes are locked before any
        // split is written, in id order, as every other write of transactions
        // and their splits does (edits, deletes, merges, links), so that no
        // two writers wait on each other in a circle. A split read before its
        // transaction was locked may have changed meanwhile: the splits are
        // read again under the locks, and a walk that now needs splits of
        // other transactions locks those too. Only the oldest splits the walk
        // needs are read: a page, and larger pages while it does not reach.
        std::unordered_set<Uuid> locked;
        // Declared outside the rounds because the writing loop below works on the last read, the
        // one made under the locks.
        std::vector<db::queries::ListIncomeSplitsOldestFirstRow> splits;
        int32_t page = kFirstPage;
        for (int round = 0;; ++round) {
          std::vector<Uuid> more;
          // Each read starts again from the oldest split, with no offset. Needing 5000 from splits
          // of 100, the first page of 16 reaches 1600; the next of 64 reaches 5000 at its 50th
          // split and the loop ends.
          for (;;) {
            splits = storage::Run("list income allocations", [&] {
              return q.ListIncomeSplitsOldestFirst(ctx, {income, book, page});
            });
            more.clear();
            int64_t reach = 0;
            for (const auto& s : splits) {
              if (reach >= amount_needed) break;
              // Zero and negative splits in Income fund nothing. The writing loop skips them too;
              // both loops must choose alike, or it would need transactions that were never
              // locked.
              if (s.AmountCents <= 0) continue;
              if (!locked.contains(s.TransactionID)) more.push_back(s.TransactionID);
              // Adding only what is still missing keeps the sum at or below the amount, so it
              // cannot overflow: for 1000 out of 700 and 500 it goes 700, then 700 + 300.
              reach += std::min(s.AmountCents, amount_needed - reach);
            }
            // Stops when the amount is reached, when the page came back short and so held every
            // split, or when the page cannot grow. cmp_less compares the unsigned size with the
            // signed page without a conversion.
            if (reach >= amount_needed || std::cmp_less(splits.size(), page) || page >= kLastPage) break;
            // The test comes before the multiplication because page * 4 could pass the int32
            // range: 16, 64, 256 and so on up to 2^30, then the limit itself.
            page = page > kLastPage / 4 ? kLastPage : page * 4;
          }
          // Past kLockRounds (splits rewritten under the walk again and
          // again), it takes what the transactions locked so far hold.
          if (more.empty() || round == kLockRounds) break;
          // Sorting gives the common lock order and puts duplicates side by side for unique; a
          // transaction with two Income splits appears twice in the list.
          std::sort(more.begin(), more.end());
          more.erase(std::unique(more.begin(), more.end()), more.end());
          for (const auto& id : more) {
            try {
              q.LockTransactionAmount(ctx, id);
            } catch (const platform::Error& e) {
              if (!db::IsNoRows(e)) throw;  // gone: the next read no longer lists its splits
            }
            // Recorded even when the row was gone, so later rounds do not ask for it again.
            locked.insert(id);
          }
        }
        // What is moved in fact, which can end below the amount. For 1000 out of 700 and 500, the
        // 700 moves whole, then the 500 is cut into 200 left in Income and a new split of 300; two
        // splits are touched.
        int64_t covered = 0;
        std::vector<Uuid> changed;
        for (const auto& s : splits) {
          if (covered >= amount_needed) break;
          // A split whose transaction is not locked can remain when the rounds ran out; it is
          // passed over, since another writer may be changing it.
          if (s.AmountCents <= 0 || !locked.contains(s.TransactionID)) continue;
          int64_t need = amount_needed - covered;
          // Strictly greater: a split that equals the need is moved whole, so no split of 0 stays
          // behind in Income.
          if (s.AmountCents > need) {
            storage::Run("shrink allocation " + s.ID.String(), [&] {
              q.UpdateAllocationAmount(ctx, {s.ID, s.AmountCents - need});
            });
            // The new split belongs to the same transaction and has exactly the amount cut off
            // above, so the transaction's splits still add up to the same total.
            storage::Run("split allocation for transaction " + s.TransactionID.String(), [&] {
              q.CreateTransactionEnvelopeAllocation(ctx, {Uuid::New(), s.TransactionID, envelope, need, std::nullopt});
            });
            covered = amount_needed;
          } else {
            storage::Run("reassign allocation " + s.ID.String(), [&] {
              // Moving whole changes only the envelope; the split keeps its id and amount.
              q.SetAllocationEnvelope(ctx, {s.ID, envelope});
            });
            covered += s.AmountCents;
          }
          changed.push_back(s.TransactionID);
          ++touched;
        }
        // A save made from what was read before this move is stale now: the
        // versions say so, as an edit of the envelopes would.
        std::sort(changed.begin(), changed.end());
        // One transaction may have given several splits, and its version should rise once per
        // move.
        changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
        for (const auto& id : changed) {
          storage::Run("raise transaction version", [&] {
            q.RaiseTransactionVersion(ctx, {id, book, std::nullopt, modified_by});
          });
        }
        // Checked after the writes, with the sum really moved; an error thrown here leaves the
        // transaction's lambda, so the moves are not committed.
        RequireBalancesInRange(q, ctx, book, {}, {{envelope, covered}});
        // The balance is read again because the one in target dates from before the move.
        return ZeroResult{q.GetEnvelopeBalance(ctx, {envelope, book}), touched};
      });
    });
  }

  EnvelopeTransfer CreateEnvelopeTransfer(const Context& ctx, Uuid book, Uuid from, Uuid to, int64_t amount_cents,
                                          Date date, const std::optional<std::string>& note) override {
    // Carries the row out of the lambda. It is set whenever InTx returns normally, since the
    // failing paths throw, so the dereference after it holds.
    std::optional<db::models::EnvelopeTransfer> row;
    db::InTx(db_, ctx, [&](auto& tx) {
      auto q = q_.WithTx(tx);
      // Transfers out of one envelope wait for each other here, so each reads
      // a balance that includes the ones before it.
      storage::Run("lock envelope", storage::NoRow(ErrNotFound), [&] { q.LockEnvelopeForUpdate(ctx, {from, book}); });
      // The target under a key-share lock: a delete of it under way ends
      // first (it is then gone), and none begins before the transfer is in.
      storage::Run("get envelope", storage::NoRow(ErrNotFound), [&] { q.LockEnvelopeForMove(ctx, {to, book}); });
      // Must follow the lock on the source: read earlier, two transfers of 80 from a balance of
      // 100 could both pass.
      int64_t balance = storage::Run("read envelope balance", [&] { return q.GetEnvelopeBalance(ctx, {from, book}); });
      // The whole balance may go: 500 out of 500 passes and leaves 0, 501 is rejected.
      if (balance < amount_cents) throw platform::Error(ErrTransferRejected);
      row = storage::Run("create envelope transfer", [&] {
        return q.CreateEnvelopeTransfer(ctx, {Uuid::New(), book, from, to, amount_cents, date, note});
      });
      // The source was tested above; this covers the other side, where the amount raises the
      // target's balance.
      RequireBalancesInRange(q, ctx, book, {}, {{to, amount_cents}});
    });
    return transferFromGen(*row);
  }

  // Writes the transfer without the balance test, the locks or the range check of
  // CreateEnvelopeTransfer, so it can be stored before the rows that fund it. Both envelopes must
  // still be found in the book.
  EnvelopeTransfer CreateRestoredEnvelopeTransfer(const Context& ctx, Uuid book, Uuid from, Uuid to,
                                                  int64_t amount_cents, Date date,
                                                  const std::optional<std::string>& note) override {
    std::optional<db::models::EnvelopeTransfer> row;
    db::InTx(db_, ctx, [&](auto& tx) {
      auto q = q_.WithTx(tx);
      storage::Run("get envelope", storage::NoRow(ErrNotFound), [&] { q.GetEnvelope(ctx, {from, book}); });
      storage::Run("get envelope", storage::NoRow(ErrNotFound), [&] { q.GetEnvelope(ctx, {to, book}); });
      row = storage::Run("create envelope transfer", [&] {
        return q.CreateEnvelopeTransfer(ctx, {Uuid::New(), book, from, to, amount_cents, date, note});
      });
    });
    return transferFromGen(*row);
  }

  std::vector<EnvelopeTransfer> ListTransfers(const Context& ctx, Uuid book) override {
    std::vector<EnvelopeTransfer> out;
    storage::Run("list envelope transfers", [&] {
      // The query's name speaks of a household, but the id passed is the book's.
      for (const auto& t : q_.ListEnvelopeTransfersByHousehold(ctx, book)) out.push_back(transferFromGen(t));
    });
    return out;
  }

  std::vector<EnvelopeAllocation> ListAllocations(const Context& ctx, Uuid book) override {
    std::vector<EnvelopeAllocation> out;
    storage::Run("list envelope allocations", [&] {
      // As with the transfers, the argument is the book's id.
      for (const auto& a : q_.ListEnvelopeAllocationsByHousehold(ctx, book)) {
        out.push_back(allocationFromGen(a));
      }
    });
    return out;
  }

  EnvelopeAllocation CreateAllocation(const Context& ctx, Uuid book, Uuid envelope, int64_t amount_cents,
                                      Date effective_date, const std::optional<std::string>& note) override {
    return storage::Run("create envelope allocation", [&] {
      return allocationFromGen(
          q_.CreateEnvelopeAllocation(ctx, {Uuid::New(), book, envelope, amount_cents, effective_date, note}));
    });
  }

  int64_t GetTotalEnvelopeAllocations(const Context& ctx, Uuid book) override {
    return storage::Run("get total envelope allocations", [&] { return q_.GetTotalEnvelopeAllocations(ctx, book); });
  }

  void SetFavicon(const Context& ctx, Uuid book, Uuid id, std::string_view content_type,
                  std::string_view data) override {
    // Icon and fetch time are written in one transaction, because envelopes report having an icon
    // by the time alone.
    db::InTx(db_, ctx, [&](auto& tx) {
      auto q = q_.WithTx(tx);
      // Called only for its error: an envelope not in the book throws before the icon, whose
      // parameters name no book, is stored.
      getEnvelopeRow(q, ctx, book, id);
      storage::Run("store envelope icon", [&] {
        q.UpsertEnvelopeFavicon(ctx, {id, std::string(content_type), db::Bytes(data.begin(), data.end())});
      });
      storage::Run("set envelope icon time", [&] { q.SetEnvelopeFaviconFetchedAt(ctx, {id, book, Timestamp::Now()}); });
    });
  }

  void ClearFavicon(const Context& ctx, Uuid book, Uuid id) override {
    db::InTx(db_, ctx, [&](auto& tx) {
      auto q = q_.WithTx(tx);
      // The icon row is keyed by the envelope alone: only an envelope of the
      // book may lose it.
      getEnvelopeRow(q, ctx, book, id);
      // The time and the icon go together, or the envelope would still claim an icon that
      // GetFavicon cannot find.
      storage::Run("clear envelope icon", [&] {
        q.SetEnvelopeFaviconFetchedAt(ctx, {id, book, std::nullopt});
        q.DeleteEnvelopeFavicon(ctx, id);
      });
    });
  }

  accounts::Favicon GetFavicon(const Context& ctx, Uuid book, Uuid id) override {
    // An envelope without an icon and one not in this book give the same error, since both yield
    // no row.
    return storage::Run("get envelope icon", storage::NoRow(ErrNoIcon), [&] {
      return favicon(q_.GetEnvelopeFavicon(ctx, {id, book}));
    });
  }

  void SetStackFavicon(const Context& ctx, Uuid book, Uuid id, std::string_view content_type,
                       std::string_view data) override {
    db::InTx(db_, ctx, [&](auto& tx) {
      auto q = q_.WithTx(tx);
      // The check that the stack is in the book, needed for the same reason as in SetFavicon: the
      // icon's parameters carry the stack's id alone.
      getStack(q, ctx, book, id);
      storage::Run("store stack icon", [&] {
        q.UpsertStackFavicon(ctx, {id, std::string(content_type), db::Bytes(data.begin(), data.end())});
      });
      storage::Run("set stack icon time", [&] { q.SetStackFaviconFetchedAt(ctx, {id, book, Timestamp::Now()}); });
    });
  }

  void ClearStackFavicon(const Context& ctx, Uuid book, Uuid id) override {
    db::InTx(db_, ctx, [&](auto& tx) {
      auto q = q_.WithTx(tx);
      // Throws for a stack of another book before anything is cleared; the delete below takes only
      // the stack's id.
      getStack(q, ctx, book, id);
      storage::Run("clear stack icon", [&] {
        q.SetStackFaviconFetchedAt(ctx, {id, book, std::nullopt});
        q.DeleteStackFavicon(ctx, id);
      });
    });
  }

  accounts::Favicon GetStackFavicon(const Context& ctx, Uuid book, Uuid id) override {
    return storage::Run("get stack icon", storage::NoRow(ErrNoIcon), [&] {
      return favicon(q_.GetStackFavicon(ctx, {id, book}));
    });
  }

 private:
  // Used for envelopes and stacks alike, so the stack query's result must be usable as this row
  // type.
  static accounts::Favicon favicon(const db::queries::GetEnvelopeFaviconRow& row) {
    return accounts::Favicon{row.ContentType, std::string(row.Data.begin(), row.Data.end()), row.FetchedAt};
  }

  static db::models::Envelope getEnvelopeRow(const Queries& q, const Context& ctx, Uuid book, Uuid id) {
    return storage::Run("get envelope", storage::NoRow(ErrNotFound), [&] { return q.GetEnvelope(ctx, {id, book}); });
  }

  // Takes the query object so that it reads inside a transaction when given one, and on the plain
  // database for GetStack.
  static Stack getStack(const Queries& q, const Context& ctx, Uuid book, Uuid id) {
    return storage::Run("get stack", storage::NoRow(ErrStackNotFound), [&] {
      return stackFromGen(q.GetStack(ctx, {id, book}));
    });
  }

  // The version row of a record, or none when it cannot be read.
  static std::optional<db::queries::GetEnvelopeVersionRow> stackVersion(const Queries& q, const Context& ctx, Uuid book,
                                                                        Uuid id) {
    // Runs when a write has already failed to match, only to choose the error. Any platform error
    // counts as no row here, so the caller then gets the not-found answer.
    try {
      return q.GetStackVersion(ctx, {id, book});
    } catch (const platform::Error&) {
      return std::nullopt;
    }
  }
  static std::optional<db::queries::GetEnvelopeVersionRow> envelopeVersion(const Queries& q, const Context& ctx,
                                                                           Uuid book, Uuid id) {
    try {
      return q.GetEnvelopeVersion(ctx, {id, book});
    } catch (const platform::Error&) {
      return std::nullopt;
    }
  }

  // The row with its balance and empty flag, read by two more statements.
  static SystemIDs systemIDs(const Queries& q, const Context& ctx, Uuid book) { return ReadSystemIDs(q, ctx, book); }

  // Works on the query object it is given, so under a transaction the balance includes that
  // transaction's own writes.
  static Envelope withBalance(const Queries& q, const Context& ctx, Uuid book, const db::models::Envelope& row) {
    int64_t balance = 0;
    std::optional<bool> activity;
    balance = storage::Run("get envelope balance", [&] { return q.GetEnvelopeBalance(ctx, {row.ID, book}); });
    activity = storage::Run("check envelope activity",
                            [&] { return q.EnvelopeHasActivity(ctx, std::optional<Uuid>(row.ID)); });
    // The activity query may answer null, which is taken as no activity.
    return envelopeFromGen(row, balance, activity.value_or(false));
  }

  // Kept by reference for opening transactions, so the database must outlive the repository.
  db::Database& db_;
  Queries q_;
};

}  // namespace

// The class template is handed over unbuilt with the three query groups it needs; the helper
// instantiates it to suit the database and returns it behind the engine-free interface.
std::unique_ptr<Repository> NewRepository(db::Database& database) {
  return db::MakeRepository<RepositoryOf, db::queries::Accounts, db::queries::Envelopes, db::queries::Transactions>(
      database);
}

}  // namespace zorv::envelopes
