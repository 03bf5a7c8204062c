#pragma once
// The balance bound of money writes (platform/values/money.hpp), for the
// repositories that write amounts: called inside the write's own database
// transaction, after the write, so that a refusal rolls the write back.
//
//   db::InTx(db_, ctx, [&](db::Tx& tx) {
//     auto q = q_.WithTx(tx);
//     ... write ...
//     envelopes::RequireBalancesInRange(q, ctx, book, {{account, amount}}, {{envelope, amount}});
//   });

#include <algorithm>
#include <utility>
#include <vector>

#include "db/queries/accounts.hpp"
#include "db/queries/envelopes.hpp"
#include "internal/platform/core/context.hpp"
#include "internal/platform/values/money.hpp"
#include "internal/platform/values/uuid.hpp"

namespace zorv::envelopes {

// Where a write put an amount: an account or envelope id and the amount.
using Placed = std::pair<platform::Uuid, int64_t>;

// Error(platform::ErrBalanceOutOfRange) when an account or envelope of the
// book that the write put an amount beyond kBalanceCheckFromCents on holds a
// balance outside ±kMaxBalanceCents. Each balance is read once; smaller
// amounts cost no read (see money.hpp).
template <class Queries>
void RequireBalancesInRange(const Queries& q, const platform::Context& ctx, platform::Uuid book,
                            const std::vector<Placed>& accounts, const std::vector<Placed>& envelopes) {
  auto large = [](const std::vector<Placed>& placed) {
    std::vector<platform::Uuid> ids;
    for (const auto& [id, cents] : placed) {
      if (cents > platform::kBalanceCheckFromCents || cents < -platform::kBalanceCheckFromCents) ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
  };
  auto require = [](int64_t balance) {
    if (!platform::BalanceInRange(balance)) throw platform::Error(platform::ErrBalanceOutOfRange);
  };
  try {
    for (const auto& id : large(accounts)) {
      require(q.GetAccountBalance(ctx, db::queries::GetAccountBalanceParams{id, book}));
    }
    for (const auto& id : large(envelopes)) {
      require(q.GetEnvelopeBalance(ctx, db::queries::GetEnvelopeBalanceParams{id, book}));
    }
  } catch (const platform::Error& e) {
    if (e.Is(platform::ErrBalanceOutOfRange)) throw;
    throw e.Wrap("read balance");
  }
}

}  // namespace zorv::envelopes
