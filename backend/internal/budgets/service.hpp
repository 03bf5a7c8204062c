#pragma once
// The rules of budget line items, the budget report and auto-fill. The
// book is always the caller's active book.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/budgets/budgets.hpp"
#include "internal/budgets/periods.hpp"
#include "internal/budgets/repository.hpp"

namespace zorv::envelopes {
class Service;
}

namespace zorv::budgets {

// Today on the server's local clock: auto-fill's transfer date and the end
// of the month up to which fills are due.
using Clock = std::function<Date()>;

class Service {
 public:
  // `envelopes` must outlive the service.
  Service(std::unique_ptr<Repository> repo, envelopes::Service& envelopes, Clock today = &Date::Today)
      : repo_(std::move(repo)), envelopes_(envelopes), today_(std::move(today)) {}

  // Replaces the clock (tests).
  void SetClock(Clock today) { today_ = std::move(today); }

  // Validates (see validate), then stores the line last in the book's order.
  BudgetLineItem Create(const Context& ctx, Uuid book, const BudgetLineItemParams& p);
  BudgetLineItem Get(const Context& ctx, Uuid book, Uuid id);
  std::vector<BudgetLineItem> List(const Context& ctx, Uuid book);
  // ErrNotFound before validation; then writes at p.Version.
  BudgetLineItem Update(const Context& ctx, Uuid book, Uuid id, const BudgetLineItemParams& p);
  void Delete(const Context& ctx, Uuid book, Uuid id, int32_t version);
  // `ids` must be exactly the book's expense lines, each once (ErrReorderMismatch).
  void Reorder(const Context& ctx, Uuid book, const std::vector<Uuid>& ids);

  // The planned fills of the book's lines over [from, to], summed per bucket.
  std::vector<BucketAmount> ReportFor(const Context& ctx, Uuid book, std::optional<Uuid> envelope,
                                      const std::vector<Uuid>& envelopeIDs, std::string_view from, std::string_view to,
                                      std::string_view bucket);

  // What auto-fill would move out of Income now.
  AutoFillPlan PreviewAutoFill(const Context& ctx, Uuid book, std::optional<Uuid> onlyEnvelopeID);
  // Plans again, keeps the selected entries (all when there is no
  // selection) and records one transfer from Income for each, dated today,
  // each in a transaction of its own. The applies of one book take turns,
  // plan and fills together: the next plans from what the one before left
  // outstanding, so no fill is made twice.
  AutoFillPlan ApplyAutoFill(const Context& ctx, Uuid book, std::optional<Uuid> onlyEnvelopeID,
                             const std::optional<std::vector<AutoFillEntryKey>>& selected);

 private:
  struct Validated {
    Date start;
    std::optional<Date> end;
    Uuid income;
  };
  // The checks of a line, in a fixed order; the first failure is thrown.
  Validated validate(Write& w, Uuid book, const BudgetLineItemParams& p);
  Uuid incomeID(const Context& ctx, Uuid book);
  std::pair<AutoFillPlan, Uuid> buildAutoFillPlan(const Context& ctx, Uuid book, std::optional<Uuid> onlyEnvelopeID);

  // One auto-fill apply per book at a time (in this process: the server is
  // the one writer of its database's budgets).
  class BookTurns {
   public:
    class Turn {
     public:
      Turn(BookTurns& turns, Uuid book) : turns_(turns), book_(book) {}
      ~Turn();
      Turn(const Turn&) = delete;
      Turn& operator=(const Turn&) = delete;

     private:
      BookTurns& turns_;
      Uuid book_;
    };
    // Waits for the book's turn (ErrCanceled / ErrDeadlineExceeded when the
    // context ends first); the turn lasts as long as the object.
    [[nodiscard]] std::unique_ptr<Turn> Take(const Context& ctx, Uuid book);

   private:
    std::mutex mu_;
    std::condition_variable_any freed_;
    std::unordered_set<Uuid> busy_;
  };

  std::unique_ptr<Repository> repo_;
  envelopes::Service& envelopes_;
  Clock today_;
  BookTurns applying_;
};

// Auto-fill's planning, without storage.

// Per expense line: its fill events from its start through `cutoff` that
// the money already moved into its envelope does not cover, earliest first.
// That money pays an envelope's lines in their order, each line's events
// earliest first. Events that round to 0 cents are left out: no move can pay them.
std::unordered_map<Uuid, std::vector<FillEvent>> buildOutstanding(
    const std::vector<BudgetLineItem>& items, const std::unordered_map<Uuid, int64_t>& alreadyFundedByEnvelope,
    Date cutoff, ProjectionBudget& budget);
// The round-robin: one outstanding event per line per pass, in the lines'
// order, while the Income balance pays for it.
AutoFillPlan computeAutoFillPlan(const std::vector<BudgetLineItem>& items,
                                 const std::unordered_map<Uuid, std::string>& envelopeNames,
                                 const std::unordered_map<Uuid, std::vector<FillEvent>>& outstanding,
                                 int64_t incomeBalanceCents);
// The entries of `plan` named by `selected`, in plan order; the plan itself
// when there is no selection.
AutoFillPlan selectEntries(const AutoFillPlan& plan, const std::optional<std::vector<AutoFillEntryKey>>& selected);

}  // namespace zorv::budgets
