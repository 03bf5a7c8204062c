#pragma once
// The rules of envelopes and stacks: the system records of every book, what
// may be edited or deleted, and the money moves between envelopes.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/envelopes/repository.hpp"
#include "internal/platform/ratelimit/outbound.hpp"

namespace zorv::accounts {
class Service;
}

namespace zorv::envelopes {

class Service {
 public:
  // `accounts` gives ready-to-budget its account balances; it must outlive the service.
  Service(std::unique_ptr<Repository> repo, accounts::Service& accounts)
      : repo_(std::move(repo)), accounts_(accounts) {}

  // ---- stacks ----
  std::vector<Stack> ListStacks(const Context& ctx, Uuid book);
  Stack CreateStack(const Context& ctx, Uuid book, const std::string& name, int32_t sort_order);
  Stack UpdateStack(const Context& ctx, Uuid book, Uuid id, const std::string& name, int32_t sort_order,
                    int32_t version, std::optional<Uuid> last_modified_by);
  void DeleteStack(const Context& ctx, Uuid book, Uuid id, int32_t version);

  // ---- envelopes ----
  std::vector<Envelope> List(const Context& ctx, Uuid book);
  Envelope Get(const Context& ctx, Uuid book, Uuid id);
  // Writes the AllowNegative flag it is given.
  Envelope Create(const Context& ctx, Uuid book, const EnvelopeParams& p);
  // Writes `allow_negative` when given, else keeps the stored flag
  // (p.AllowNegative is not read).
  Envelope Update(const Context& ctx, Uuid book, Uuid id, EnvelopeParams p,
                  std::optional<bool> allow_negative = std::nullopt);
  Envelope SetArchived(const Context& ctx, Uuid book, Uuid id, bool archived);
  // Only an empty user envelope can be deleted.
  void Delete(const Context& ctx, Uuid book, Uuid id, int32_t version);
  bool Exists(const Context& ctx, Uuid book, Uuid id);

  // The stack "Default" with the envelopes "Income" and "Expense"; safe to
  // repeat. With `tx`, inside that transaction (the one that makes the book).
  void EnsureSystemEnvelopes(const Context& ctx, Uuid book);
  void EnsureSystemEnvelopes(const Context& ctx, db::Tx& tx, Uuid book);
  // Gives every book that lacks one of its system records what it lacks
  // (a book made before they came in its own transaction); the number of
  // books given any. A book that cannot be mended does not stop the others:
  // the first failure is thrown once all were tried.
  int64_t RepairSystemEnvelopes(const Context& ctx);
  SystemIDs SystemEnvelopeIDs(const Context& ctx, Uuid book);

  // ---- money moves ----
  // `date` must be "YYYY-MM-DD". The source must hold the amount.
  EnvelopeTransfer Transfer(const Context& ctx, Uuid book, Uuid from, Uuid to, int64_t amount_cents,
                            std::string_view date, const std::optional<std::string>& note);
  // Moves money out of Income until the envelope is back at zero (as far as
  // Income's splits go). The transactions whose splits move are changed by
  // `modified_by` (their versions raised).
  ZeroResult ZeroFromIncome(const Context& ctx, Uuid book, Uuid envelope,
                            std::optional<Uuid> modified_by = std::nullopt);
  // Moves `amount_cents` out of Income into the envelope, as ZeroFromIncome moves it.
  ZeroResult StuffFromIncome(const Context& ctx, Uuid book, Uuid envelope, int64_t amount_cents,
                             std::optional<Uuid> modified_by = std::nullopt);
  // The sum of the book's account balances minus its direct allocations.
  int64_t ReadyToBudget(const Context& ctx, Uuid book);

  // ---- restore and export ----
  EnvelopeAllocation CreateAllocation(const Context& ctx, Uuid book, Uuid envelope, int64_t amount_cents,
                                      std::string_view effective_date, const std::optional<std::string>& note);
  // A transfer of a backup: a date, an amount above 0 and both envelopes in
  // the book; no balance check (see the repository's CreateRestoredEnvelopeTransfer).
  EnvelopeTransfer CreateTransferImported(const Context& ctx, Uuid book, Uuid from, Uuid to, int64_t amount_cents,
                                          std::string_view date, const std::optional<std::string>& note);
  std::vector<EnvelopeTransfer> ListTransfers(const Context& ctx, Uuid book);
  std::vector<EnvelopeAllocation> ListAllocations(const Context& ctx, Uuid book);

  // ---- icons ----
  // Each setter reads the record first, so nothing is fetched for a record
  // the book lacks; fetching and checking are the accounts icon pipeline.
  accounts::Favicon GetIcon(const Context& ctx, Uuid book, Uuid id);
  Envelope SetIconFromURL(const Context& ctx, Uuid book, Uuid id, std::string_view address,
                          const platform::OutboundLimiter::Household& calls);
  // An upload's image is decoded as one of `household`'s decodes.
  Envelope SetIconFromUpload(const Context& ctx, Uuid book, Uuid id, std::string_view bytes,
                             std::string_view household);
  Envelope RemoveIcon(const Context& ctx, Uuid book, Uuid id);
  accounts::Favicon GetStackIcon(const Context& ctx, Uuid book, Uuid id);
  Stack SetStackIconFromURL(const Context& ctx, Uuid book, Uuid id, std::string_view address,
                            const platform::OutboundLimiter::Household& calls);
  Stack SetStackIconFromUpload(const Context& ctx, Uuid book, Uuid id, std::string_view bytes,
                               std::string_view household);
  Stack RemoveStackIcon(const Context& ctx, Uuid book, Uuid id);

 private:
  // A target stack must exist in the book and not be the system stack.
  void validate(const Context& ctx, Uuid book, const EnvelopeParams& p);

  std::unique_ptr<Repository> repo_;
  accounts::Service& accounts_;
};

}  // namespace zorv::envelopes
