#pragma once
// The rules of transactions: what a split list must satisfy, which envelope a
// transaction gets when the caller names none, the locks of reconciled and
// initial-balance transactions, and the listings of registers and envelopes.
// Every operation works within one book.

#include <memory>
#include <optional>
#include <vector>

#include "internal/transactions/repository.hpp"
#include "internal/transactions/transactions.hpp"

namespace zorv::accounts {
class Service;
}
namespace zorv::envelopes {
class Service;
}
namespace zorv::assignmentrules {
class Service;
}

namespace zorv::transactions {

class Service {
 public:
  // `rules` may be null: no payee rule is then consulted.
  Service(std::unique_ptr<Repository> repo, accounts::Service& accounts, envelopes::Service& envelopes,
          assignmentrules::Service* rules)
      : repo_(std::move(repo)), accounts_(accounts), envelopes_(envelopes), rules_(rules) {}

  // ---- single transactions ----
  Transaction Create(const Context& ctx, Uuid book, Uuid account, const Params& p);
  Transaction Get(const Context& ctx, Uuid book, Uuid id);
  Transaction Update(const Context& ctx, Uuid book, Uuid id, const Params& p);
  void Delete(const Context& ctx, Uuid book, Uuid id, int32_t version);

  // ---- envelope assignments (no version; version and change time stay) ----
  std::vector<Transaction> AssignEnvelope(const Context& ctx, Uuid book, const std::vector<Uuid>& ids,
                                          std::optional<Uuid> envelope);
  Transaction AssignEnvelopeSplits(const Context& ctx, Uuid book, Uuid id,
                                   const std::vector<EnvelopeAllocationInput>& splits);
  void AssignAllocationsEnvelope(const Context& ctx, Uuid book, const std::vector<Uuid>& allocationIDs,
                                 std::optional<Uuid> envelope);

  // ---- listings ----
  // The account's register, oldest first.
  std::vector<Transaction> ListByAccount(const Context& ctx, Uuid book, Uuid account);
  // The newest `limit` transactions of the book.
  std::vector<RecentTransaction> ListRecent(const Context& ctx, Uuid book, int32_t limit);
  // One row per split of the envelope, newest first.
  std::vector<EnvelopeTransaction> ListByEnvelope(const Context& ctx, Uuid book, Uuid envelope);
  // Every transaction of the book, newest first.
  std::vector<HouseholdTransaction> ListAll(const Context& ctx, Uuid book);

  // ---- rules, also used by the other operations of the package ----
  struct Validated {
    platform::Date date;  // midnight UTC of that day
    std::optional<platform::Date> postedDate;
    std::string status;
  };
  static Validated validate(const Params& p);
  std::vector<EnvelopeAllocationInput> resolveAllocations(const Context& ctx, Uuid book, int64_t amountCents,
                                                          const std::vector<EnvelopeAllocationInput>& splits,
                                                          bool allowNilEnvelope, const std::string& payee);
  std::optional<Uuid> defaultEnvelopeID(const Context& ctx, Uuid book, int64_t amountCents, const std::string& payee);
  void checkEnvelope(const Context& ctx, Uuid book, std::optional<Uuid> envelope, bool allowNil);
  bool hasNonSystemEnvelope(const Context& ctx, Uuid book, const Transaction& t);
  bool isInitialBalanceTransaction(const Context& ctx, Uuid book, Uuid account, Uuid id);

 private:
  std::unique_ptr<Repository> repo_;
  accounts::Service& accounts_;
  envelopes::Service& envelopes_;
  assignmentrules::Service* rules_;
};

}  // namespace zorv::transactions
