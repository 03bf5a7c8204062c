/*
 * Applies the rules for accounts, their icons, institutions and import signatures, then hands the
 * storage to the repository, which applies none itself. Plain reads pass straight through. Account
 * writes are validated first, and icons are fetched or prepared before anything is stored, so a
 * bad address or image leaves the data alone. An optional hook, onRemoved_, is told when an
 * account is archived or about to be deleted. Rules that depend on stored rows are decided inside
 * the repository's own transaction, because an earlier read may be out of date by then.
 */
#include "internal/accounts/service.hpp"

#include <algorithm>
#include <string>

#include "internal/platform/text/text.hpp"

namespace zorv::accounts {

namespace {

// The checks of create and update, in the order they answer.
void validate(std::string_view type, std::optional<int32_t> statementDay, std::optional<int32_t> paymentDay) {
  // The first failing check decides the error, so an unknown type is reported before any problem
  // with the days.
  if (std::find(ValidTypes.begin(), ValidTypes.end(), type) == ValidTypes.end()) {
    throw platform::Error(ErrInvalidType);
  }
  // Days 1 to 31 pass, 0 and 32 are refused, and no day at all is allowed.
  if (statementDay && (*statementDay < 1 || *statementDay > 31)) throw platform::Error(ErrInvalidStatementDay);
  if (paymentDay) {
    // Asked before the range, so a payment day of 40 on a type that owes no payments gives
    // ErrPaymentDayNotOwed, not ErrInvalidPaymentDay.
    if (!OwesPayments(type)) throw platform::Error(ErrPaymentDayNotOwed);
    if (*paymentDay < 1 || *paymentDay > 31) throw platform::Error(ErrInvalidPaymentDay);
  }
}

}  // namespace

Account Service::Create(const platform::Context& ctx, Uuid book, const CreateParams& p) {
  validate(p.Type, p.StatementDay, p.PaymentDay);
  return repo_->Create(ctx, book, p);
}

Account Service::Get(const platform::Context& ctx, Uuid book, Uuid id) { return repo_->Get(ctx, book, id); }

std::vector<Account> Service::List(const platform::Context& ctx, Uuid book) { return repo_->List(ctx, book); }

// Only the values are checked here. Whether the account exists and the version still fits is
// settled by the repository's write.
Account Service::Update(const platform::Context& ctx, Uuid book, Uuid id, const UpdateParams& p) {
  validate(p.Type, p.StatementDay, p.PaymentDay);
  return repo_->Update(ctx, book, id, p);
}

// The write comes first, so a missing account throws before the hook is reached. Unarchiving does
// not run the hook, while archiving an account that is already archived runs it again, so the hook
// has to bear repeats.
Account Service::SetArchived(const platform::Context& ctx, Uuid book, Uuid id, bool archived) {
  Account a = repo_->SetArchived(ctx, book, id, archived);
  if (archived && onRemoved_) onRemoved_(ctx, book, id);
  return a;
}

void Service::Delete(const platform::Context& ctx, Uuid book, Uuid id, int32_t version) {
  // The rule is read here only to spare the hook a delete that is refused
  // anyway; the delete reads it again inside its own write, which decides.
  const Account a = repo_->Get(ctx, book, id);
  // CanDelete is false when the account has an enveloped transaction. A missing account has
  // already thrown ErrNotFound from the read above.
  if (!a.CanDelete) throw platform::Error(ErrNotEmpty);
  // A stale version is refused by the delete below before anything is
  // removed; the hook is not run for it, so a refused delete leaves the
  // account linked.
  if (onRemoved_ && a.Version == version) onRemoved_(ctx, book, id);
  // Called even when the hook was skipped, because this call is what reports the stale version to
  // the caller as ErrConflict.
  repo_->Delete(ctx, book, id, version);
}

bool Service::Exists(const platform::Context& ctx, Uuid book, Uuid id) { return repo_->Exists(ctx, book, id); }

Account Service::SetInitialBalanceTransaction(const platform::Context& ctx, Uuid book, Uuid id,
                                              std::optional<Uuid> transaction) {
  return repo_->SetInitialBalanceTransaction(ctx, book, id, transaction);
}

std::vector<Institution> Service::ListInstitutions(const platform::Context& ctx, Uuid book) {
  return repo_->ListInstitutions(ctx, book);
}

Icon Service::FetchIcon(const platform::Context& ctx, std::string_view address,
                        const platform::OutboundLimiter::Household& calls) {
  // An unusable address is refused before a place is taken, so it does not count against the
  // household's outside calls.
  if (normalizeWebsiteURL(address).empty()) throw platform::Error(ErrInvalidWebsite);
  // The place is held in a local until the function returns, so it covers the whole fetch.
  // Dropping the variable would end it before the fetch begins.
  auto place = calls.Take(platform::OutsideCall::WebsiteIcon, std::chrono::seconds(faviconTotalSeconds));
  // A fetcher given to the service takes precedence; without one the default is used.
  return fetchIcon(ctx, favicons_ ? *favicons_ : defaultFaviconFetcher(), address, calls.ID());
}

Favicon Service::GetFavicon(const platform::Context& ctx, Uuid book, Uuid id) {
  return repo_->GetFavicon(ctx, book, id);
}

Account Service::SetFaviconFromURL(const platform::Context& ctx, Uuid book, Uuid id, std::string_view address,
                                   const platform::OutboundLimiter::Household& calls) {
  // The result is not used. The read makes an unknown account fail with ErrNotFound before any
  // outside call is made.
  repo_->Get(ctx, book, id);
  const Icon icon = FetchIcon(ctx, address, calls);
  // The fetch ran outside any transaction and the account may have gone meanwhile, so SetFavicon
  // looks it up again in its own.
  repo_->SetFavicon(ctx, book, id, icon.ContentType, icon.Data);
  // Read afresh so that the returned account carries the new favicon time.
  return repo_->Get(ctx, book, id);
}

// Same order as for an address: find the account, prepare the image, store it, read the account
// again. An image that PrepareUploadedIcon rejects by throwing leaves the present icon in place.
Account Service::SetFaviconFromUpload(const platform::Context& ctx, Uuid book, Uuid id, std::string_view bytes,
                                      std::string_view household) {
  repo_->Get(ctx, book, id);
  const Icon icon = PrepareUploadedIcon(bytes, ctx, household);
  repo_->SetFavicon(ctx, book, id, icon.ContentType, icon.Data);
  return repo_->Get(ctx, book, id);
}

// Removing an icon that is not there succeeds and returns the account unchanged.
Account Service::RemoveFavicon(const platform::Context& ctx, Uuid book, Uuid id) {
  repo_->Get(ctx, book, id);
  repo_->ClearFavicon(ctx, book, id);
  return repo_->Get(ctx, book, id);
}

// The icon comes as a callback so that the name can be checked before any fetching or image work
// begins.
Institution Service::setInstitutionIcon(const platform::Context& ctx, Uuid book, std::string_view name,
                                        const std::function<Icon()>& getIcon) {
  const std::string trimmed(platform::TrimSpace(name));
  if (trimmed.empty()) throw platform::Error(ErrInstitutionName);
  // Obtained before the upsert, so a failed fetch or a rejected image does not leave a new
  // institution without an icon.
  const Icon icon = getIcon();
  // The trimmed name is the key, so " North " and "North" reach the same institution.
  const Institution inst = repo_->UpsertInstitution(ctx, book, trimmed);
  repo_->SetInstitutionFavicon(ctx, book, inst.ID, icon.ContentType, icon.Data);
  // inst was read before the icon was stored and lacks its fetch time, so the institution is read
  // again.
  return repo_->GetInstitution(ctx, book, inst.ID);
}

Institution Service::SetInstitutionIconFromURL(const platform::Context& ctx, Uuid book, std::string_view name,
                                               std::string_view address,
                                               const platform::OutboundLimiter::Household& calls) {
  // The lambda captures by reference, which holds because setInstitutionIcon calls it before
  // returning and does not keep it.
  return setInstitutionIcon(ctx, book, name, [&] { return FetchIcon(ctx, address, calls); });
}

Institution Service::SetInstitutionIconFromUpload(const platform::Context& ctx, Uuid book, std::string_view name,
                                                  std::string_view bytes, std::string_view household) {
  return setInstitutionIcon(ctx, book, name, [&] { return PrepareUploadedIcon(bytes, ctx, household); });
}

Institution Service::RemoveInstitutionIcon(const platform::Context& ctx, Uuid book, Uuid id) {
  repo_->GetInstitution(ctx, book, id);
  repo_->ClearInstitutionFavicon(ctx, book, id);
  return repo_->GetInstitution(ctx, book, id);
}

Favicon Service::GetInstitutionFavicon(const platform::Context& ctx, Uuid book, Uuid id) {
  return repo_->GetInstitutionFavicon(ctx, book, id);
}

void Service::RecordSignature(const platform::Context& ctx, Uuid book, Uuid account, std::string_view sourceType,
                              std::string_view institution, std::string_view signature, std::string_view label,
                              std::optional<Uuid> profile) {
  repo_->RecordSignature(ctx, book, account, sourceType, institution, signature, label, profile);
}

std::vector<Account> Service::FindAllBySignature(const platform::Context& ctx, Uuid book, std::string_view sourceType,
                                                 std::string_view institution, std::string_view signature) {
  return repo_->FindAllBySignature(ctx, book, sourceType, institution, signature);
}

void Service::UpgradeSignatureInstitution(const platform::Context& ctx, Uuid book, Uuid account,
                                          std::string_view sourceType, std::string_view signature,
                                          std::string_view institution) {
  repo_->UpgradeSignatureInstitution(ctx, book, account, sourceType, signature, institution);
}

void Service::UpgradeSignatureFormat(const platform::Context& ctx, Uuid book, Uuid account, std::string_view sourceType,
                                     std::string_view signature, Uuid profile) {
  repo_->UpgradeSignatureFormat(ctx, book, account, sourceType, signature, profile);
}

std::vector<Signature> Service::ListSignatures(const platform::Context& ctx, Uuid book, Uuid account) {
  return repo_->ListSignatures(ctx, book, account);
}

void Service::DeleteSignature(const platform::Context& ctx, Uuid book, Uuid account, Uuid id) {
  // The repository's delete is silent about a missing signature; this read supplies
  // ErrSignatureNotFound.
  repo_->GetSignature(ctx, book, account, id);
  repo_->DeleteSignature(ctx, book, account, id);
}

Signature Service::UpdateSignature(const platform::Context& ctx, Uuid book, Uuid account, Uuid id,
                                   const UpdateSignatureParams& p) {
  // Trimmed once, outside the editor, so the duplicate check, the label and the stored value all
  // use the same text.
  const std::string institution(platform::TrimSpace(p.Institution));
  // The rules are read in the write's own transaction; a refused format
  // leaves the signature as it was.
  return repo_->UpdateSignature(
      ctx, book, account, id, [&](const Signature& current, const std::vector<Signature>& all) {
        // The new text is built from the stored one and the requested reference, so the caller can
        // replace the reference but cannot send a whole signature text.
        const std::string text = withReference(current.SourceType, current.Text, p.Reference);
        for (const Signature& other : all) {
          // The signature itself is skipped by ID, so saving it unchanged is no duplicate.
          // Institutions are compared exactly here: "North" and "north" count as different,
          // although FindAllBySignature treats them as equal.
          if (other.ID != id && other.SourceType == current.SourceType && other.Text == text &&
              other.Institution == institution) {
            throw platform::Error(ErrSignatureExists);
          }
        }
        // The label is worked out again from the new text and institution, so it follows the edit
        // and is not taken from the caller.
        return SignatureEdit{institution, text, signatureLabel(current.SourceType, text, institution), p.ProfileID};
      });
}

}  // namespace zorv::accounts
