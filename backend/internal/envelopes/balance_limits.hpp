#pragma once
// The balance bound of money writes (platform/values/money.hpp), for the
// repositories that write amounts: called inside the write's own database
// transaction, after the write, so that a refusal rolls the write back.
//
//   db::InTx(db_, ctx, [&](db::Tx& tx) {
//     auto q = q_.WithTx(tx);
//     ... write ...
//     envelopes::RequireBalancesInRange(q, ctx, book, {account}, {envelope});
//   });

#include <algorithm>
#include <vector>

#include "db/queries/accounts.hpp"
#include "db/queries/envelopes.hpp"
#include "internal/platform/core/context.hpp"
#include "internal/platform/values/money.hpp"
#include "internal/platform/values/uuid.hpp"

namespace zorv::envelopes {

// Error(platform::ErrBalanceOutOfRange) when the balance of one of the
// accounts or envelopes of the book lies outside ±kMaxBalanceCents. Each
// balance is read once (repeated ids count once).
template <class Queries>
void RequireBalancesInRange(const Queries& q, const platform::Context& ctx, platform::Uuid book,
                            std::vector<platform::Uuid> accounts, std::vector<platform::Uuid> envelopes) {
  auto once = [](std::vector<platform::Uuid>& ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  };
  once(accounts);
  once(envelopes);
  auto require = [](int64_t balance) {
    if (!platform::BalanceInRange(balance)) throw platform::Error(platform::ErrBalanceOutOfRange);
  };
  try {
    for (const auto& id : accounts) require(q.GetAccountBalance(ctx, db::queries::GetAccountBalanceParams{id, book}));
    for (const auto& id : envelopes) {
      require(q.GetEnvelopeBalance(ctx, db::queries::GetEnvelopeBalanceParams{id, book}));
    }
  } catch (const platform::Error& e) {
    if (e.Is(platform::ErrBalanceOutOfRange)) throw;
    throw e.Wrap("read balance");
  }
}

}  // namespace zorv::envelopes
