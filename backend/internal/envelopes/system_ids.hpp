#pragma once
// The ids of a book's system envelopes as a repository over either engine's
// statements reads them (GetSystemEnvelopes), inside its transaction or not.

#include "internal/envelopes/envelopes.hpp"
#include "internal/platform/core/context.hpp"
#include "internal/storage/run.hpp"

namespace zorv::envelopes {

template <class Queries>
SystemIDs ReadSystemIDs(const Queries& q, const platform::Context& ctx, Uuid book) {
  SystemIDs ids;
  storage::Run("get system envelopes", [&] {
    for (const auto& e : q.GetSystemEnvelopes(ctx, book)) {
      if (e.SystemKind == kIncomeKind) ids.Income = e.ID;
      if (e.SystemKind == kExpenseKind) ids.Expense = e.ID;
    }
  });
  return ids;
}

}  // namespace zorv::envelopes
