#pragma once
// The storage of envelopes, stacks, direct allocations and envelope transfers.
// Every operation is scoped to one book: a record of another book is reported
// exactly like a missing one.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/core/dbtx.hpp"
#include "internal/accounts/favicon.hpp"
#include "internal/envelopes/envelopes.hpp"
#include "internal/platform/core/context.hpp"

namespace zorv::envelopes {

using platform::Context;

class Repository {
 public:
  virtual ~Repository() = default;

  // Runs inside a delete's transaction with the record as stored; throws to refuse the delete.
  using EnvelopeGuard = std::function<void(const Envelope&)>;
  using StackGuard = std::function<void(const Stack&)>;

  virtual EnvelopeAllocation CreateAllocation(const Context& ctx, Uuid book, Uuid envelope, int64_t amount_cents,
                                              Date effective_date, const std::optional<std::string>& note) = 0;
  // The new envelope, with balance 0 and empty.
  virtual Envelope CreateEnvelope(const Context& ctx, Uuid book, std::optional<Uuid> stack, const std::string& name,
                                  bool allow_negative) = 0;
  // In one transaction: lock the source, check that both envelopes are in the
  // book (ErrNotFound) and that the source can cover the amount
  // (ErrTransferRejected), then store the transfer.
  virtual EnvelopeTransfer CreateEnvelopeTransfer(const Context& ctx, Uuid book, Uuid from, Uuid to,
                                                  int64_t amount_cents, Date date,
                                                  const std::optional<std::string>& note) = 0;
  // A transfer of a backup, written without the source's balance check: a
  // book's history replayed in order can take an envelope below zero for a
  // while. Both envelopes must belong to the book.
  virtual EnvelopeTransfer CreateRestoredEnvelopeTransfer(const Context& ctx, Uuid book, Uuid from, Uuid to,
                                                          int64_t amount_cents, Date date,
                                                          const std::optional<std::string>& note) = 0;
  virtual Stack CreateStack(const Context& ctx, Uuid book, const std::string& name, int32_t sort_order) = 0;
  // The book's system stack "Default" with its envelopes "Income" and
  // "Expense", each made when the book lacks it: inside `tx` when one is
  // given (the transaction that makes the book), else in a transaction of
  // its own.
  virtual void EnsureSystemRecords(const Context& ctx, db::Tx* tx, Uuid book) = 0;
  // The books that lack one of their system records.
  virtual std::vector<Uuid> ListBooksWithoutSystemRecords(const Context& ctx) = 0;
  // In one transaction: read the envelope (ErrNotFound), let `guard` refuse,
  // delete at `version` (ConflictError when stale).
  virtual void DeleteEnvelope(const Context& ctx, Uuid book, Uuid id, int32_t version, const EnvelopeGuard& guard) = 0;
  // In one transaction: read the stack (ErrStackNotFound), let `guard` refuse,
  // delete at `version` (ConflictError when stale).
  virtual void DeleteStack(const Context& ctx, Uuid book, Uuid id, int32_t version, const StackGuard& guard) = 0;
  virtual bool Exists(const Context& ctx, Uuid book, Uuid id) = 0;
  virtual Envelope Get(const Context& ctx, Uuid book, Uuid id) = 0;
  virtual int64_t GetEnvelopeBalance(const Context& ctx, Uuid book, Uuid id) = 0;
  virtual Stack GetStack(const Context& ctx, Uuid book, Uuid id) = 0;
  virtual int64_t GetTotalEnvelopeAllocations(const Context& ctx, Uuid book) = 0;
  // Active envelopes first, then by sort order, then by name.
  virtual std::vector<Envelope> List(const Context& ctx, Uuid book) = 0;
  virtual std::vector<EnvelopeAllocation> ListAllocations(const Context& ctx, Uuid book) = 0;
  virtual std::vector<Stack> ListStacks(const Context& ctx, Uuid book) = 0;
  virtual std::vector<EnvelopeTransfer> ListTransfers(const Context& ctx, Uuid book) = 0;
  // What a move out of Income is to move, asked inside its transaction with
  // the envelope to fill (with its balance), the book's Income envelope (nil:
  // none) and Income's balance, Income locked; throws to refuse, 0 moves nothing.
  using MovePlan = std::function<int64_t(const Envelope& target, Uuid income, int64_t income_balance)>;
  // In one transaction: reads the envelope (ErrNotFound; waiting for a delete
  // of it), asks `plan`, then moves Income's positive splits, oldest first,
  // to the envelope until the amount is covered, cutting the last one in two
  // when only part of it is needed. Each transaction whose splits it changes
  // has its version raised, `modified_by` its last modifier, as an edit of
  // its envelopes raises it. The envelope's balance after, and the number
  // of splits moved or cut.
  virtual ZeroResult MoveFromIncome(const Context& ctx, Uuid book, Uuid envelope, const MovePlan& plan,
                                    std::optional<Uuid> modified_by) = 0;
  virtual Envelope SetArchived(const Context& ctx, Uuid book, Uuid id, bool archived) = 0;
  virtual SystemIDs SystemEnvelopeIDs(const Context& ctx, Uuid book) = 0;
  virtual Envelope UpdateEnvelope(const Context& ctx, Uuid book, Uuid id, const UpdateEnvelopeParams& p) = 0;
  virtual Stack UpdateStack(const Context& ctx, Uuid book, Uuid id, const std::string& name, int32_t sort_order,
                            int32_t version, std::optional<Uuid> last_modified_by) = 0;

  // Icons; storing or clearing leaves version and updated_at alone.
  // In one transaction: read the envelope in the book (ErrNotFound), store
  // the icon, set favicon_fetched_at to now.
  virtual void SetFavicon(const Context& ctx, Uuid book, Uuid id, std::string_view content_type,
                          std::string_view data) = 0;
  // In one transaction: read the envelope in the book (ErrNotFound), clear
  // the flag, remove the icon. No icon is no failure.
  virtual void ClearFavicon(const Context& ctx, Uuid book, Uuid id) = 0;
  // ErrNoIcon when the envelope has none or is not in the book.
  virtual accounts::Favicon GetFavicon(const Context& ctx, Uuid book, Uuid id) = 0;
  // The same for stacks (ErrStackNotFound).
  virtual void SetStackFavicon(const Context& ctx, Uuid book, Uuid id, std::string_view content_type,
                               std::string_view data) = 0;
  virtual void ClearStackFavicon(const Context& ctx, Uuid book, Uuid id) = 0;
  virtual accounts::Favicon GetStackFavicon(const Context& ctx, Uuid book, Uuid id) = 0;
};

// The repository of the database's engine.
std::unique_ptr<Repository> NewRepository(db::Database& database);

}  // namespace zorv::envelopes
