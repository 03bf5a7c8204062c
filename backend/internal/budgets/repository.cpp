// The budget line item repository, written once over the Queries of either engine.

#include "internal/budgets/repository.hpp"

#include "db/core/errors.hpp"
#include "db/core/tx.hpp"
#include "db/queries/budgets_statements.hpp"
#include "db/queries/envelopes_statements.hpp"
#include "internal/budgets/periods.hpp"
#include "internal/envelopes/system_ids.hpp"
#include "internal/storage/run.hpp"

namespace zorv::budgets {

namespace dbq = db::queries;

namespace {

// A stored row as served, with its derived fields; a row whose period
// arithmetic fails fails the read.
template <class Row>
BudgetLineItem Convert(const Row& r, bool isIncome) {
  BudgetLineItem b;
  b.Version = r.Version;
  b.ID = r.ID;
  b.EnvelopeID = r.EnvelopeID;
  b.Name = r.Name;
  b.AmountCents = r.AmountCents;
  b.PeriodValue = r.PeriodValue;
  b.PeriodUnit = r.PeriodUnit;
  b.FillValue = r.FillValue;
  b.FillUnit = r.FillUnit;
  b.StartDate = r.StartDate.String();
  if (r.EndDate) b.EndDate = r.EndDate->String();
  b.SortOrder = r.SortOrder;
  b.CreatedAt = r.CreatedAt;
  b.UpdatedAt = r.UpdatedAt;
  // The count is that of the first period, from the start date; later periods may hold another. A
  // monthly line of -1000 by week_of_month from 2023-01-01 shows 5 fills of -200, though its
  // February has 4 of -250.
  const int64_t fills = fillsPerPeriodOptional(r.StartDate, r.PeriodValue, r.PeriodUnit, r.FillValue, r.FillUnit);
  b.FillsPerPeriod = static_cast<int32_t>(fills);
  b.PerFillAmountCents = perFillAmountCents(r.AmountCents, fills);
  b.IsIncome = isIncome;
  return b;
}

// A nil income id marks no line as income.
BudgetLineItem FromRow(const db::models::BudgetLineItem& r, Uuid income) {
  return Convert(r, !income.IsNil() && r.EnvelopeID == income);
}

// Rows as served; `isIncome(row)` tells a line of the book's Income
// envelope, which `expenseOnly` leaves out.
template <class Row, class IsIncome>
std::vector<BudgetLineItem> ConvertAll(const std::vector<Row>& rows, IsIncome isIncome, bool expenseOnly = false) {
  std::vector<BudgetLineItem> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    const bool income = isIncome(r);
    // Left out before it is converted, so an Income line with failing period arithmetic can't fail
    // a list of expenses.
    if (expenseOnly && income) continue;
    // One row that fails ends the whole list; the row's id is added to the error so that the line
    // can be found.
    try {
      out.push_back(Convert(r, income));
    } catch (...) {
      platform::RethrowWrapped("convert budget line item " + r.ID.String());
    }
  }
  return out;
}

std::vector<BudgetLineItem> FromRows(const std::vector<db::models::BudgetLineItem>& rows, Uuid income,
                                     bool expenseOnly = false) {
  return ConvertAll(
      rows, [&](const db::models::BudgetLineItem& r) { return !income.IsNil() && r.EnvelopeID == income; },
      expenseOnly);
}

}  // namespace

// The repository over the statements of one engine (db::queries::QueriesOf).
template <class Queries>
class RepositoryOf final : public Repository {
 public:
  explicit RepositoryOf(db::Database& database) : db_(database), q_(Queries::New(database)) {}

  // The Write handed to fn lives on the stack of this call and works on the transaction's
  // statements, so fn must not keep a reference to it.
  void InWrite(const Context& ctx, const std::function<void(Write&)>& fn) override {
    db::InTx(db_, ctx, [&](db::Tx& tx) {
      WriteOf w(q_.WithTx(tx), ctx);
      fn(w);
    });
  }

  BudgetLineItem Get(const Context& ctx, Uuid book, Uuid id, Uuid income) override {
    auto row = storage::Run("get budget line item", storage::NoRow(ErrNotFound), [&] {
      return q_.GetBudgetLineItem(ctx, dbq::GetBudgetLineItemParams{id, book});
    });
    return FromRow(row, income);
  }

  std::vector<BudgetLineItem> List(const Context& ctx, Uuid book) override {
    // Here the query itself marks the Income lines, which is why this list needs no income id from
    // the caller.
    return ConvertAll(storage::Run("list budget line items", [&] { return q_.ListBudgetLineItemsMarked(ctx, book); }),
                      [](const dbq::ListBudgetLineItemsMarkedRow& r) { return r.IsIncome; });
  }

  std::vector<BudgetLineItem> ListByEnvelope(const Context& ctx, Uuid book, Uuid envelope, Uuid income) override {
    return FromRows(
        storage::Run(
            "list budget line items by envelope",
            [&] {
              return q_.ListBudgetLineItemsByEnvelope(ctx, dbq::ListBudgetLineItemsByEnvelopeParams{book, envelope});
            }),
        income);
  }

  std::vector<BudgetLineItem> ListExpenseItems(const Context& ctx, Uuid book, Uuid income) override {
    // The same helper serves the Write interface, where it is given the transaction's statements
    // in place of these.
    return listExpenseItems(q_, ctx, book, income);
  }

 private:
  // The open write transaction behind the Write interface.
  class WriteOf final : public Write {
   public:
    // The context is held by reference, which works because InWrite keeps it alive for as long as
    // this object.
    WriteOf(Queries q, const Context& ctx) : q_(std::move(q)), ctx_(ctx) {}

    bool LockEnvelope(Uuid book, Uuid envelope) override {
      // An envelope that isn't found gives false and not an error, which leaves the answer to the
      // caller.
      return storage::Find("get envelope", [&] { return q_.LockEnvelopeForMove(ctx_, {envelope, book}); }).has_value();
    }

    envelopes::SystemIDs SystemEnvelopes(Uuid book) override { return envelopes::ReadSystemIDs(q_, ctx_, book); }

    bool Exists(Uuid book, Uuid id) override {
      // The row is not converted, so a line whose period arithmetic fails still counts as
      // existing.
      return storage::Find("get budget line item",
                           [&] {
                             return q_.GetBudgetLineItem(ctx_, dbq::GetBudgetLineItemParams{id, book});
                           })
          .has_value();
    }

    BudgetLineItem Create(Uuid book, const BudgetLineItemParams& p, Date start, std::optional<Date> end,
                          Uuid income) override {
      auto row = storage::Run("create budget line item", [&] {
        return q_.CreateBudgetLineItem(
            ctx_, dbq::CreateBudgetLineItemParams{Uuid::New(), book, p.EnvelopeID, p.Name, p.AmountCents, p.PeriodValue,
                                                  p.PeriodUnit, p.FillValue, p.FillUnit, start, end});
      });
      // The stored row is converted before it is returned, so a fill that doesn't fit its period
      // throws here, after the insert has run but still inside the callback of InWrite.
      return FromRow(row, income);
    }

    void Delete(Uuid book, Uuid id, int32_t version) override {
      const int64_t n = storage::Run("delete budget line item", [&] {
        return q_.DeleteBudgetLineItem(ctx_, dbq::DeleteBudgetLineItemParams{id, book, version});
      });
      // A count of zero doesn't say whether the line is gone or has another version, so conflict
      // reads again to find out and throws the matching error.
      if (n == 0) conflict(book, id, version);
    }

    std::vector<BudgetLineItem> ListExpenseItems(Uuid book, Uuid income) override {
      return listExpenseItems(q_, ctx_, book, income);
    }

    void Reorder(Uuid book, const std::vector<Uuid>& ids) override {
      // The place in ids becomes the sort order, counted from 0. An id given twice keeps its last
      // place: for A, B, A the line A is set to 0 and then to 2.
      for (size_t i = 0; i < ids.size(); ++i) {
        storage::Run("update sort order", [&] {
          q_.UpdateBudgetLineItemSortOrder(
              ctx_, dbq::UpdateBudgetLineItemSortOrderParams{ids[i], book, static_cast<int32_t>(i)});
        });
      }
    }

    BudgetLineItem Update(Uuid book, Uuid id, const BudgetLineItemParams& p, Date start, std::optional<Date> end,
                          Uuid income) override {
      auto row = storage::Find("update budget line item", [&] {
        return q_.UpdateBudgetLineItem(
            ctx_,
            dbq::UpdateBudgetLineItemParams{id, book, p.EnvelopeID, p.Name, p.AmountCents, p.PeriodValue, p.PeriodUnit,
                                            p.FillValue, p.FillUnit, start, end, p.Version, p.LastModifiedBy});
      });
      // conflict never returns, and only that makes it valid to read *row on the next line.
      if (!row) conflict(book, id, p.Version);
      return FromRow(*row, income);
    }

   private:
    // After a versioned write touched no row: the line is gone (ErrNotFound),
    // or someone else changed it (ErrConflict with what they left). Only "no
    // row" means gone; any other failure of the read is passed on.
    [[noreturn]] void conflict(Uuid book, Uuid id, int32_t expected) const {
      // Read through the same transaction as the failed write. If the caller sent version 3 and
      // the row now has 5, the payload carries both numbers, along with the time of the change and
      // who made it.
      dbq::GetBudgetLineItemVersionRow v =
          storage::Run("get budget line item version", storage::NoRow(ErrNotFound), [&] {
            return q_.GetBudgetLineItemVersion(ctx_, dbq::GetBudgetLineItemVersionParams{id, book});
          });
      // A row without a modifier's email gives an empty text in the payload.
      throw platform::Error(ErrConflict)
          .WithPayload(ConflictError{expected, v.Version, v.UpdatedAt, v.ModifierEmail.value_or("")});
    }

    Queries q_;
    const Context& ctx_;
  };

  // Static, with the statements passed in, so that the repository and its nested WriteOf can share
  // it. It reads the book's lines and drops those of the income envelope in code; with a nil
  // income id nothing is dropped.
  static std::vector<BudgetLineItem> listExpenseItems(const Queries& q, const Context& ctx, Uuid book, Uuid income) {
    return FromRows(storage::Run("list budget line items", [&] { return q.ListBudgetLineItems(ctx, book); }), income,
                    true);
  }

  // Kept beside q_ because InWrite opens its transactions on it. It is a reference, so the
  // database must outlive the repository.
  db::Database& db_;
  Queries q_;
};

std::unique_ptr<Repository> NewRepository(db::Database& database) {
  // Both statement sets are needed, since the write side also locks envelopes and reads the system
  // ones.
  return db::MakeRepository<RepositoryOf, dbq::Budgets, dbq::Envelopes>(database);
}

}  // namespace zorv::budgets
