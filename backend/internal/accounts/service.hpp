#pragma once
// The rules of accounts, institutions and import signatures. Other subsystems
// hold the same Service and call it directly; the book is always the
// caller's active book.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/accounts/accounts.hpp"
#include "internal/accounts/favicon.hpp"
#include "internal/accounts/repository.hpp"
#include "internal/platform/core/context.hpp"
#include "internal/platform/ratelimit/outbound.hpp"

namespace zorv::accounts {

// Called when an account leaves the live accounts: after it is archived and
// before it is deleted. A failure is thrown.
using AccountRemovedHook = std::function<void(const platform::Context& ctx, Uuid book, Uuid account)>;

class Service {
 public:
  explicit Service(std::unique_ptr<Repository> repo) : repo_(std::move(repo)) {}

  void SetAccountRemovedHook(AccountRemovedHook hook) { onRemoved_ = std::move(hook); }
  // The fetcher of website icons; the process's default one when none is set.
  void SetFaviconFetcher(std::shared_ptr<FaviconFetcher> fetcher) { favicons_ = std::move(fetcher); }

  // Validates the type and the days (ErrInvalidType, ErrInvalidStatementDay,
  // ErrInvalidPaymentDay, ErrPaymentDayNotOwed, in that order); the name is
  // not checked.
  Account Create(const platform::Context& ctx, Uuid book, const CreateParams& p);
  Account Get(const platform::Context& ctx, Uuid book, Uuid id);
  // Every account of the book, unarchived first.
  std::vector<Account> List(const platform::Context& ctx, Uuid book);
  // Validates as Create, then writes at p.Version (ErrConflict otherwise).
  Account Update(const platform::Context& ctx, Uuid book, Uuid id, const UpdateParams& p);
  // Archiving calls the removal hook after the flag is stored.
  Account SetArchived(const platform::Context& ctx, Uuid book, Uuid id, bool archived);
  // Refuses an account with enveloped transactions (ErrNotEmpty); calls the
  // removal hook, then deletes at `version`.
  void Delete(const platform::Context& ctx, Uuid book, Uuid id, int32_t version);
  bool Exists(const platform::Context& ctx, Uuid book, Uuid id);
  Account SetInitialBalanceTransaction(const platform::Context& ctx, Uuid book, Uuid id,
                                       std::optional<Uuid> transaction);

  std::vector<Institution> ListInstitutions(const platform::Context& ctx, Uuid book);

  // Icons. A website is fetched only after the owner is found in the book,
  // and before any write: the fetch is an outside call of the household of
  // `calls`, whose place is taken once the request has passed every check.
  // The icon of the website at the typed address (ErrInvalidWebsite, the
  // bound's ErrOutboundBusy, ErrFaviconFetch); for every owner kind.
  Icon FetchIcon(const platform::Context& ctx, std::string_view address,
                 const platform::OutboundLimiter::Household& calls);
  Favicon GetFavicon(const platform::Context& ctx, Uuid book, Uuid id);
  Account SetFaviconFromURL(const platform::Context& ctx, Uuid book, Uuid id, std::string_view address,
                            const platform::OutboundLimiter::Household& calls);
  // An upload's image is decoded as one of `household`'s decodes.
  Account SetFaviconFromUpload(const platform::Context& ctx, Uuid book, Uuid id, std::string_view bytes,
                               std::string_view household);
  Account RemoveFavicon(const platform::Context& ctx, Uuid book, Uuid id);
  // The icon of the institution of that name (trimmed; ErrInstitutionName),
  // which is made when the book has none.
  Institution SetInstitutionIconFromURL(const platform::Context& ctx, Uuid book, std::string_view name,
                                        std::string_view address, const platform::OutboundLimiter::Household& calls);
  Institution SetInstitutionIconFromUpload(const platform::Context& ctx, Uuid book, std::string_view name,
                                           std::string_view bytes, std::string_view household);
  Institution RemoveInstitutionIcon(const platform::Context& ctx, Uuid book, Uuid id);
  Favicon GetInstitutionFavicon(const platform::Context& ctx, Uuid book, Uuid id);

  // What statement import calls.
  void RecordSignature(const platform::Context& ctx, Uuid book, Uuid account, std::string_view sourceType,
                       std::string_view institution, std::string_view signature, std::string_view label,
                       std::optional<Uuid> profile);
  std::vector<Account> FindAllBySignature(const platform::Context& ctx, Uuid book, std::string_view sourceType,
                                          std::string_view institution, std::string_view signature);
  void UpgradeSignatureInstitution(const platform::Context& ctx, Uuid book, Uuid account, std::string_view sourceType,
                                   std::string_view signature, std::string_view institution);
  void UpgradeSignatureFormat(const platform::Context& ctx, Uuid book, Uuid account, std::string_view sourceType,
                              std::string_view signature, Uuid profile);

  // What users do with an account's signatures.
  // Newest first.
  std::vector<Signature> ListSignatures(const platform::Context& ctx, Uuid book, Uuid account);
  void DeleteSignature(const platform::Context& ctx, Uuid book, Uuid account, Uuid id);
  Signature UpdateSignature(const platform::Context& ctx, Uuid book, Uuid account, Uuid id,
                            const UpdateSignatureParams& p);

 private:
  Institution setInstitutionIcon(const platform::Context& ctx, Uuid book, std::string_view name,
                                 const std::function<Icon()>& icon);

  std::unique_ptr<Repository> repo_;
  AccountRemovedHook onRemoved_;
  std::shared_ptr<FaviconFetcher> favicons_;
};

}  // namespace zorv::accounts
