#pragma once
// The storage of budget line items. Every operation is scoped to one book:
// a line of another book is reported exactly like a missing one. `income` is
// the id of the book's Income envelope (nil when it has none), from which
// every returned line derives IsIncome.

#include <memory>
#include <optional>
#include <vector>

#include "internal/budgets/budgets.hpp"
#include "internal/envelopes/envelopes.hpp"
#include "internal/platform/core/context.hpp"
#include "internal/storage/writes.hpp"

namespace zorv::db {
class Database;
}

namespace zorv::budgets {

using platform::Context;

// One open write transaction of the store: a write use case reads what its
// rules need through it, checks them and writes, all in that transaction.
class Write {
 public:
  virtual ~Write() = default;

  // Whether the book has the envelope. On PostgreSQL its row is then held
  // under a key-share lock to the end: a delete of it under way ends first
  // (the envelope is then gone), and none begins before the line is written.
  virtual bool LockEnvelope(Uuid book, Uuid envelope) = 0;
  // The book's Income and Expense envelopes (nil for a kind it lacks).
  virtual envelopes::SystemIDs SystemEnvelopes(Uuid book) = 0;
  virtual bool Exists(Uuid book, Uuid id) = 0;
  // Version 1, no modifier, last in the book's order.
  virtual BudgetLineItem Create(Uuid book, const BudgetLineItemParams& p, Date start, std::optional<Date> end,
                                Uuid income) = 0;
  // Only at `version`: otherwise Error(ErrConflict) with a ConflictError while
  // the line exists, ErrNotFound when it does not.
  virtual void Delete(Uuid book, Uuid id, int32_t version) = 0;
  // As Repository::ListExpenseItems.
  virtual std::vector<BudgetLineItem> ListExpenseItems(Uuid book, Uuid income) = 0;
  // The n-th id gets sort order n; versions stay.
  virtual void Reorder(Uuid book, const std::vector<Uuid>& ids) = 0;
  // Only at p.Version; records p.LastModifiedBy; the sort order stays.
  // ErrConflict or ErrNotFound as Delete.
  virtual BudgetLineItem Update(Uuid book, Uuid id, const BudgetLineItemParams& p, Date start, std::optional<Date> end,
                                Uuid income) = 0;
};

// The write use cases run through InWrite and Written (storage::Writes).
class Repository : public storage::Writes<Write> {
 public:
  // ErrNotFound when the book has no such line.
  virtual BudgetLineItem Get(const Context& ctx, Uuid book, Uuid id, Uuid income) = 0;
  // By sort order, then creation time; each line's IsIncome read beside it
  // (the book's Income envelope looked up in the same statement).
  virtual std::vector<BudgetLineItem> List(const Context& ctx, Uuid book) = 0;
  virtual std::vector<BudgetLineItem> ListByEnvelope(const Context& ctx, Uuid book, Uuid envelope, Uuid income) = 0;
  // As List, without the lines on the income envelope (all lines when income is nil).
  virtual std::vector<BudgetLineItem> ListExpenseItems(const Context& ctx, Uuid book, Uuid income) = 0;
};

// The repository of the database's engine; `database` must outlive it.
std::unique_ptr<Repository> NewRepository(db::Database& database);

}  // namespace zorv::budgets
