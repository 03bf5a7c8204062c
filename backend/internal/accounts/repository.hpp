#pragma once
// The storage of accounts, import signatures and institutions. Every
// operation is scoped to one book: a record of another book is reported
// exactly like a missing one. The repository applies no business rule.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/accounts/accounts.hpp"
#include "internal/accounts/favicon.hpp"
#include "internal/platform/core/context.hpp"

namespace zorv::db {
class Database;
}

namespace zorv::accounts {

// The new state of an import signature.
struct SignatureEdit {
  std::string Institution;
  std::string Text;
  std::string Label;
  std::optional<Uuid> ProfileID;
};
using SignatureEditor =
    std::function<SignatureEdit(const Signature& current, const std::vector<Signature>& accountSignatures)>;

class Repository {
 public:
  virtual ~Repository() = default;

  // Accounts.
  virtual Account Create(const platform::Context& ctx, Uuid book, const CreateParams& p) = 0;
  // ErrNotFound when the account is not in the book.
  virtual Account Get(const platform::Context& ctx, Uuid book, Uuid id) = 0;
  // Unarchived first, then by name.
  virtual std::vector<Account> List(const platform::Context& ctx, Uuid book) = 0;
  // Writes only at p.Version; otherwise Error(ErrConflict) with a
  // ConflictError, or ErrNotFound.
  virtual Account Update(const platform::Context& ctx, Uuid book, Uuid id, const UpdateParams& p) = 0;
  virtual Account SetArchived(const platform::Context& ctx, Uuid book, Uuid id, bool archived) = 0;
  // Removes the account at `version`, with what belongs to it, in one
  // transaction that also refuses (ErrNotEmpty) an account that has gained
  // an enveloped transaction; ErrConflict or ErrNotFound as Update.
  virtual void Delete(const platform::Context& ctx, Uuid book, Uuid id, int32_t version) = 0;
  virtual bool Exists(const platform::Context& ctx, Uuid book, Uuid id) = 0;
  // Whether a transaction of the account is split to an envelope the user made.
  virtual bool HasEnvelopedTransactions(const platform::Context& ctx, Uuid id) = 0;
  // Sets, or with none clears, the initial-balance transaction; the
  // transaction must be in the book (ErrTransactionNotInBook).
  virtual Account SetInitialBalanceTransaction(const platform::Context& ctx, Uuid book, Uuid id,
                                               std::optional<Uuid> transaction) = 0;

  // Import signatures.
  // Records a signature; one already recorded for the account under the
  // same institution stays as it is. ErrNotFound when the account is not in
  // the book. A profile is kept only when it is a profile of the book of the
  // signature's kind.
  virtual void RecordSignature(const platform::Context& ctx, Uuid book, Uuid account, std::string_view sourceType,
                               std::string_view institution, std::string_view signature, std::string_view label,
                               std::optional<Uuid> profile) = 0;
  // Every account holding exactly this signature under this source type
  // whose recorded institution matches (empty on either side matches,
  // otherwise equal ignoring case), by name then id, once per matching row.
  virtual std::vector<Account> FindAllBySignature(const platform::Context& ctx, Uuid book, std::string_view sourceType,
                                                  std::string_view institution, std::string_view signature) = 0;
  // Newest first.
  virtual std::vector<Signature> ListSignatures(const platform::Context& ctx, Uuid book, Uuid account) = 0;
  // ErrSignatureNotFound when it is not a signature of the account in the book.
  virtual Signature GetSignature(const platform::Context& ctx, Uuid book, Uuid account, Uuid id) = 0;
  virtual void DeleteSignature(const platform::Context& ctx, Uuid book, Uuid account, Uuid id) = 0;
  // Stores what `edit` makes of the signature, given it and the account's
  // signatures (newest first), all in one database transaction: `edit`
  // checks its rules on what the write then changes, and what it throws
  // leaves the signature as it was. A twin of another signature written
  // meanwhile meets the unique key: ErrSignatureExists. A format link that is
  // not a format of the book of the signature's kind: ErrUnknownFormat, and
  // nothing changes. ErrSignatureNotFound when it is not a signature of the
  // account in the book.
  virtual Signature UpdateSignature(const platform::Context& ctx, Uuid book, Uuid account, Uuid id,
                                    const SignatureEditor& edit) = 0;
  // Fills the institution of the matching rows that have none.
  virtual void UpgradeSignatureInstitution(const platform::Context& ctx, Uuid book, Uuid account,
                                           std::string_view sourceType, std::string_view signature,
                                           std::string_view institution) = 0;
  // Links the matching rows that have no format of the kind yet.
  virtual void UpgradeSignatureFormat(const platform::Context& ctx, Uuid book, Uuid account,
                                      std::string_view sourceType, std::string_view signature, Uuid profile) = 0;

  // Institutions.
  // By name.
  virtual std::vector<Institution> ListInstitutions(const platform::Context& ctx, Uuid book) = 0;
  // ErrInstitutionNotFound when it is not an institution of the book.
  virtual Institution GetInstitution(const platform::Context& ctx, Uuid book, Uuid id) = 0;
  // The book's institution of exactly that name, made when missing.
  virtual Institution UpsertInstitution(const platform::Context& ctx, Uuid book, std::string_view name) = 0;

  // Icons. Storing or clearing leaves the owner's version and updated_at alone.
  // In one transaction: the account is read in the book (ErrNotFound), the
  // icon stored, the account's favicon_fetched_at set to now.
  virtual void SetFavicon(const platform::Context& ctx, Uuid book, Uuid id, std::string_view contentType,
                          std::string_view data) = 0;
  // In one transaction: the account is read in the book (ErrNotFound), its
  // flag cleared and its icon removed. No icon is no failure.
  virtual void ClearFavicon(const platform::Context& ctx, Uuid book, Uuid id) = 0;
  // ErrNoFavicon when the account has no icon or is not in the book.
  virtual Favicon GetFavicon(const platform::Context& ctx, Uuid book, Uuid id) = 0;
  // The same for institutions (ErrInstitutionNotFound).
  virtual void SetInstitutionFavicon(const platform::Context& ctx, Uuid book, Uuid id, std::string_view contentType,
                                     std::string_view data) = 0;
  virtual void ClearInstitutionFavicon(const platform::Context& ctx, Uuid book, Uuid id) = 0;
  virtual Favicon GetInstitutionFavicon(const platform::Context& ctx, Uuid book, Uuid id) = 0;
};

// The repository of the database's engine; `database` must outlive it.
std::unique_ptr<Repository> NewRepository(db::Database& database);

}  // namespace zorv::accounts
