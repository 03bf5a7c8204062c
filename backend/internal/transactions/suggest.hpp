#pragma once
// The envelope the book's history suggests for each payee of a list: the one
// its latest transaction that names one was split into. Shared by the
// repositories that stage rows (imports) and write them (bank sync).

#include <optional>
#include <string>
#include <vector>

#include "db/core/dbtx.hpp"
#include "db/queries/transactions.hpp"
#include "internal/platform/core/context.hpp"
#include "internal/platform/values/uuid.hpp"
#include "internal/storage/run.hpp"

namespace zorv::transactions {

// Each payee's suggestion, in the list's order (nullopt: none).
template <class Queries>
std::vector<std::optional<platform::Uuid>> SuggestEnvelopes(const Queries& q, const platform::Context& ctx,
                                                            platform::Uuid book,
                                                            const std::vector<std::string>& payees) {
  if (payees.empty()) return {};
  if constexpr (Queries::kEngine == db::Engine::Postgres) {
    // One statement for the whole list, not one a payee.
    return storage::Run("suggest envelope for payee", [&] {
      return storage::ByPlace(payees.size(), q.SuggestEnvelopesForPayees(ctx, {book, payees}));
    });
  } else {
    std::vector<db::queries::SuggestEnvelopeForPayeeParams> asked;
    asked.reserve(payees.size());
    for (const auto& p : payees) asked.push_back({book, p});
    return storage::FindEach("suggest envelope for payee", [&] { return q.SuggestEnvelopeForPayeeBatch(ctx, asked); });
  }
}

}  // namespace zorv::transactions
