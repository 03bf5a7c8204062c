// The accounts repository, written once over the Queries of either engine.

#include "internal/accounts/repository.hpp"

#include <unordered_map>
#include <unordered_set>

#include "db/core/errors.hpp"
#include "db/core/tx.hpp"
#include "db/queries/account_import_signatures_statements.hpp"
#include "db/queries/accounts_statements.hpp"
#include "db/queries/institutions_statements.hpp"
#include "db/queries/transactions_statements.hpp"
#include "internal/platform/core/pause.hpp"
#include "internal/platform/text/text.hpp"
#include "internal/storage/run.hpp"

namespace zorv::accounts {

namespace dbq = db::queries;

namespace {

// An account row (or a row that carries an account's columns) with its balance.
template <class Row>
Account FromRow(const Row& r, int64_t balance, bool enveloped) {
  // Balance and envelope state come in as arguments because not every row type passed here carries
  // them: Get takes them from its own row, List from two lookups, withBalance from two further
  // statements.
  Account a;
  a.ID = r.ID;
  a.Name = r.Name;
  a.Type = r.Type;
  a.Institution = r.Institution;
  a.BalanceCents = balance;
  a.IsArchived = r.IsArchived;
  // The flag is stored the other way round: an account with an enveloped transaction gets
  // CanDelete false, which is what Service::Delete refuses on.
  a.CanDelete = !enveloped;
  a.CreatedAt = r.CreatedAt;
  a.UpdatedAt = r.UpdatedAt;
  a.InitialBalanceTransactionID = r.InitialBalanceTransactionID;
  a.StatementDay = r.StatementDay;
  a.PaymentDay = r.PaymentDay;
  // HasFavicon is read off the fetch time, not off the icon table. SetFavicon and ClearFavicon
  // therefore have to change the icon and the time together, or the flag would disagree with what
  // GetFavicon finds.
  a.HasFavicon = r.FaviconFetchedAt.has_value();
  a.FaviconFetchedAt = r.FaviconFetchedAt;
  a.Version = r.Version;
  return a;
}

// Reference has no column of its own in this mapping: signatureReference works it out from the
// source type and the text on each read, so a changed text changes the reference with it.
Signature FromRow(const db::models::AccountImportSignature& r) {
  Signature s;
  s.ID = r.ID;
  s.AccountID = r.AccountID;
  s.SourceType = r.SourceType;
  s.Institution = r.Institution;
  s.Text = r.Signature;
  s.Reference = signatureReference(r.SourceType, r.Signature);
  s.Label = r.Label;
  // A "csv" row reads its CSV column and every other kind reads the PDF column. This has to agree
  // with ProfileColumnsOf, which decides the column on the way in; a profile written to the other
  // column would not be seen here.
  s.ProfileID = r.SourceType == "csv" ? r.CsvProfileID : r.PdfProfileID;
  s.CreatedAt = r.CreatedAt;
  return s;
}

// As for accounts, the has-icon flag is only the presence of the fetch time, so the two cannot
// differ within one Institution.
Institution FromRow(const db::models::Institution& r) {
  return Institution{r.ID, r.Name, r.FaviconFetchedAt.has_value(), r.FaviconFetchedAt};
}

// The profile columns a format identifier goes to: "pdf" and "csv" their
// own, any other kind neither.
struct ProfileColumns {
  std::optional<Uuid> pdf;
  std::optional<Uuid> csv;
};
// The kinds are compared exactly, case included. For "pdf" with profile X the result is {X, none},
// for "csv" it is {none, X}, and for "PDF" or any other text both stay empty and the profile is
// dropped without an error.
ProfileColumns ProfileColumnsOf(std::string_view sourceType, std::optional<Uuid> profile) {
  if (sourceType == "pdf") return {profile, std::nullopt};
  if (sourceType == "csv") return {std::nullopt, profile};
  return {};
}

// Copies by the length of the view, so zero bytes inside an image are kept and an empty view gives
// empty bytes.
db::Bytes BytesOf(std::string_view data) { return db::Bytes(data.begin(), data.end()); }

}  // namespace

// The repository over the statements of one engine (db::queries::QueriesOf).
template <class Queries>
class RepositoryOf final : public Repository {
 public:
  // The database is kept beside the statements because methods of several steps open a transaction
  // on it, while methods of one statement go straight through q_.
  explicit RepositoryOf(db::Database& database) : db_(database), q_(Queries::New(database)) {}

  // The ID is made here, not by the database. The new row can have no transactions yet, so balance
  // 0 and "not enveloped" are filled in without asking for them. Type and days are stored as
  // given; Service::Create checks them first.
  Account Create(const platform::Context& ctx, Uuid book, const CreateParams& p) override {
    auto row = storage::Run("create account", [&] {
      return q_.CreateAccount(ctx, dbq::CreateAccountParams{Uuid::New(), book, p.Name, p.Type, p.Institution,
                                                            p.StatementDay, p.PaymentDay});
    });
    return FromRow(row, 0, false);
  }

  // One statement brings the row, its balance and the envelope flag, so this read does without the
  // two extra statements of withBalance.
  Account Get(const platform::Context& ctx, Uuid book, Uuid id) override {
    auto row = storage::Run("get account", storage::NoRow(ErrNotFound), [&] {
      return q_.GetAccountWithBalance(ctx, dbq::GetAccountParams{id, book});
    });
    return FromRow(row, row.BalanceCents, row.HasEnvelopedTransactions);
  }

  // Three statements for the whole book are joined in memory by account ID. For 40 accounts that
  // is 3 statements, where withBalance on each row would make it 81.
  std::vector<Account> List(const platform::Context& ctx, Uuid book) override {
    auto rows = storage::Run("list accounts", [&] { return q_.ListAccounts(ctx, book); });
    auto balances = storage::Run("list account balances", [&] { return q_.ListAccountBalances(ctx, book); });
    auto enveloped = storage::Run("list accounts with enveloped transactions",
                                  [&] { return q_.ListAccountsWithEnvelopedTransactions(ctx, book); });
    std::unordered_map<Uuid, int64_t> balanceOf(balances.size());
    for (const auto& b : balances) balanceOf.emplace(b.ID, b.BalanceCents);
    const std::unordered_set<Uuid> envelopedSet(enveloped.begin(), enveloped.end());
    std::vector<Account> out;
    out.reserve(rows.size());
    // The result follows the order of the account rows; the map and the set serve only for lookup,
    // so their own order does not matter.
    for (const auto& r : rows) {
      // An account without a balance entry counts as 0 and is still listed.
      auto it = balanceOf.find(r.ID);
      out.push_back(FromRow(r, it == balanceOf.end() ? 0 : it->second, envelopedSet.contains(r.ID)));
    }
    return out;
  }

  // The expected version travels with the statement, so check and write are one step. Find is used
  // instead of Run with NoRow because an empty result has two possible meanings here, which
  // conflict() tells apart.
  Account Update(const platform::Context& ctx, Uuid book, Uuid id, const UpdateParams& p) override {
    auto row = storage::Find("update account", [&] {
      return q_.UpdateAccount(ctx, dbq::UpdateAccountParams{id, book, p.Name, p.Type, p.Institution, p.Version,
                                                            p.LastModifiedBy, p.StatementDay, p.PaymentDay});
    });
    // conflict() does not return, so row holds a value whenever the next line is reached.
    if (!row) conflict(q_, ctx, book, id, p.Version);
    return withBalance(q_, ctx, *row);
  }

  // No expected version is passed, so this write has no ErrConflict answer: an empty result can
  // only be reported as ErrNotFound.
  Account SetArchived(const platform::Context& ctx, Uuid book, Uuid id, bool archived) override {
    auto row = storage::Run("set account archived", storage::NoRow(ErrNotFound), [&] {
      return q_.SetAccountArchived(ctx, dbq::SetAccountArchivedParams{id, book, archived});
    });
    return withBalance(q_, ctx, row);
  }

  // Runs as one transaction in a fixed order: lock the account, lock its transactions, check the
  // rule, unlink transfer partners, delete at the version. A throw at any step undoes the steps
  // before it.
  void Delete(const platform::Context& ctx, Uuid book, Uuid id, int32_t version) override {
    db::InTx(db_, ctx, [&](db::Tx& tx) {
      // Inside the transaction each statement has to go through this q. A call on the member q_
      // would run outside the transaction and would not share its locks or its rollback.
      const Queries q = q_.WithTx(tx);
      // The row itself is not used. The call takes the lock and answers ErrNotFound for a missing
      // account before anything is changed.
      storage::Run("delete account", storage::NoRow(ErrNotFound), [&] {
        return q.LockAccount(ctx, dbq::LockAccountParams{id, book});
      });
      // The rule is read under the locks of everything it is about: on
      // PostgreSQL the account's transactions (a split written into one of
      // them meanwhile is either in, or waits and finds its row gone); on
      // SQLite the write transaction holds the database.
      if constexpr (Queries::kEngine == db::Engine::Postgres) {
        // The branch is dropped at compile time for an engine other than PostgreSQL, so nothing is
        // sent there.
        storage::Run("lock account transactions", [&] { q.LockAccountTransactions(ctx, id); });
      }
      bool enveloped = storage::Run("check account enveloped transactions",
                                    [&] { return q.AccountHasEnvelopedTransactions(ctx, id); });
      if (enveloped) throw platform::Error(ErrNotEmpty);
      platform::PausePoint("account delete: checked");
      // The account's transactions go with it; their transfer partners in
      // the book's other accounts are transfers no more.
      storage::Run("clear transfer partners", [&] {
        // This comes before the delete, while the account's transactions still exist to lead to
        // their partners.
        q.ClearTransferPartnersOfAccount(ctx, dbq::ClearTransferPartnersOfAccountParams{id, book});
      });
      // The result is the number of rows deleted. The account was found and locked above, so 0
      // points to a version that no longer fits.
      int64_t n = storage::Run("delete account", [&] {
        return q.DeleteAccount(ctx, dbq::DeleteAccountParams{id, book, version});
      });
      // With version 3 asked for and 5 stored, no row is deleted, conflict() throws with both
      // numbers, and the transfer partners cleared above are restored by the rollback. Passing q
      // keeps the version read in this transaction.
      if (n == 0) conflict(q, ctx, book, id, version);
    });
  }

  // The question is keyed by the account alone, without a book, so a caller has to have
  // established beforehand that the account belongs to its book.
  bool HasEnvelopedTransactions(const platform::Context& ctx, Uuid id) override {
    return storage::Run("check account enveloped transactions",
                        [&] { return q_.AccountHasEnvelopedTransactions(ctx, id); });
  }

  // Find gives an empty optional for no row, so absence is an answer here and not an error.
  // RecordSignature and SetInitialBalanceTransaction use it to explain a write that touched
  // nothing.
  bool Exists(const platform::Context& ctx, Uuid book, Uuid id) override {
    return storage::Find("get account",
                         [&] {
                           return q_.GetAccount(ctx, dbq::GetAccountParams{id, book});
                         })
        .has_value();
  }

  // One statement does the write, and only when it returns no row is the cause looked up. When
  // clearing, no transaction can be at fault, so Exists is not asked and the answer is
  // ErrNotFound.
  Account SetInitialBalanceTransaction(const platform::Context& ctx, Uuid book, Uuid id,
                                       std::optional<Uuid> transaction) override {
    auto row = storage::Find("set initial balance transaction", [&] {
      return q_.SetInitialBalanceTransaction(ctx, dbq::SetInitialBalanceTransactionParams{id, book, transaction});
    });
    if (!row) {
      // No row: the account is not in the book, or the transaction is not.
      if (transaction && Exists(ctx, book, id)) {
        throw platform::Error(ErrTransactionNotInBook).Wrap("set initial balance transaction");
      }
      throw platform::Error(ErrNotFound);
    }
    return withBalance(q_, ctx, *row);
  }

  // The usual case costs one insert. The account is looked up only when the insert wrote nothing,
  // to tell a harmless repeat, which returns quietly, from an account that is not in the book.
  void RecordSignature(const platform::Context& ctx, Uuid book, Uuid account, std::string_view sourceType,
                       std::string_view institution, std::string_view signature, std::string_view label,
                       std::optional<Uuid> profile) override {
    // Splitting the profile by kind keeps a PDF format out of the CSV column and the reverse.
    const ProfileColumns cols = ProfileColumnsOf(sourceType, profile);
    int64_t n = storage::Run("record account import signature", [&] {
      return q_.RecordAccountImportSignature(
          ctx, dbq::RecordAccountImportSignatureParams{Uuid::New(), book, account, std::string(sourceType),
                                                       std::string(institution), std::string(signature),
                                                       std::string(label), cols.pdf, cols.csv});
    });
    // Nothing written: a signature already recorded, or an account of another book.
    if (n == 0 && !Exists(ctx, book, account)) throw platform::Error(ErrNotFound);
  }

  // The statement matches source type and text; the institution is compared here, because an empty
  // name on either side has to match and case is ignored.
  std::vector<Account> FindAllBySignature(const platform::Context& ctx, Uuid book, std::string_view sourceType,
                                          std::string_view institution, std::string_view signature) override {
    auto rows = storage::Run("list accounts by import signature", [&] {
      return q_.ListAccountsByImportSignature(
          ctx, dbq::ListAccountsByImportSignatureParams{book, std::string(sourceType), std::string(signature)});
    });
    std::vector<Account> out;
    for (const auto& r : rows) {
      // Asked for "North", a row recorded as "NORTH" or with no institution passes and one
      // recorded as "South" is skipped. Asked with an empty institution, every row passes.
      if (!institution.empty() && !r.SignatureInstitution.empty() &&
          !platform::EqualFold(institution, r.SignatureInstitution)) {
        continue;
      }
      // Each match costs two more statements, so the filter runs first and skipped rows cost none.
      out.push_back(withBalance(q_, ctx, r));
    }
    return out;
  }

  // An account that is missing or in another book is not told apart from one without signatures:
  // both give an empty list.
  std::vector<Signature> ListSignatures(const platform::Context& ctx, Uuid book, Uuid account) override {
    auto rows = storage::Run("list account import signatures", [&] {
      return q_.ListAccountImportSignatures(ctx, dbq::ListAccountImportSignaturesParams{book, account});
    });
    std::vector<Signature> out;
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back(FromRow(r));
    return out;
  }

  // Signature, account and book all have to fit. A signature of another account in the same book
  // is ErrSignatureNotFound as well.
  Signature GetSignature(const platform::Context& ctx, Uuid book, Uuid account, Uuid id) override {
    return FromRow(storage::Run("get account import signature", storage::NoRow(ErrSignatureNotFound), [&] {
      return q_.GetAccountImportSignature(ctx, dbq::GetAccountImportSignatureParams{id, book, account});
    }));
  }

  // Nothing reports whether a row was removed, so deleting an unknown signature passes quietly.
  // Service::DeleteSignature reads the signature first to give that case its error.
  void DeleteSignature(const platform::Context& ctx, Uuid book, Uuid account, Uuid id) override {
    storage::Run("delete account import signature", [&] {
      q_.DeleteAccountImportSignature(ctx, dbq::DeleteAccountImportSignatureParams{id, book, account});
    });
  }

  // Reads the signature and its siblings, lets the editor work out the new state, writes it and
  // checks the stored row, all in one transaction. The caller supplies the rules through the
  // editor; this method supplies only the data they are judged on.
  Signature UpdateSignature(const platform::Context& ctx, Uuid book, Uuid account, Uuid id,
                            const SignatureEditor& edit) override {
    return db::InTx(db_, ctx, [&](db::Tx& tx) {
      const Queries q = q_.WithTx(tx);
      const Signature current =
          FromRow(storage::Run("get account import signature", storage::NoRow(ErrSignatureNotFound), [&] {
            return q.GetAccountImportSignature(ctx, dbq::GetAccountImportSignatureParams{id, book, account});
          }));
      // The list holds the signature being edited too, so an editor that looks for duplicates has
      // to leave out the current ID.
      std::vector<Signature> all;
      for (const auto& r : storage::Run("list account import signatures", [&] {
             return q.ListAccountImportSignatures(ctx, dbq::ListAccountImportSignaturesParams{book, account});
           })) {
        all.push_back(FromRow(r));
      }
      // The editor runs while the transaction is open, before any write. It should stay quick and
      // work from its two arguments.
      const SignatureEdit e = edit(current, all);
      // The kind comes from the stored signature and SignatureEdit has no field for it, so an edit
      // cannot turn a "pdf" signature into a "csv" one.
      const ProfileColumns cols = ProfileColumnsOf(current.SourceType, e.ProfileID);
      Signature stored = FromRow(storage::Run("update account import signature", storage::NoRow(ErrSignatureNotFound),
                                              storage::Unique(ErrSignatureExists), [&] {
                                                return q.UpdateAccountImportSignature(
                                                    ctx, dbq::UpdateAccountImportSignatureParams{
                                                             id, book, account, e.Institution, e.Text, e.Label,
                                                             cols.pdf, cols.csv});
                                              }));
      // The write does not fail on a profile it will not link, so the returned row is compared
      // with the request. If profile X was asked for and none came back, the throw rolls back the
      // text, institution and label just written. An edit without a profile skips the check.
      if (e.ProfileID && stored.ProfileID != e.ProfileID) throw platform::Error(ErrUnknownFormat);
      return stored;
    });
  }

  void UpgradeSignatureInstitution(const platform::Context& ctx, Uuid book, Uuid account, std::string_view sourceType,
                                   std::string_view signature, std::string_view institution) override {
    // There is nothing to fill in from an empty name, so no statement is sent.
    if (institution.empty()) return;
    storage::Run("upgrade account import signature institution", [&] {
      q_.UpgradeAccountImportSignatureInstitution(
          ctx, dbq::UpgradeAccountImportSignatureInstitutionParams{book, account, std::string(sourceType),
                                                                   std::string(signature), std::string(institution)});
    });
  }

  // The kind picks the statement, since each has its own profile column. Both take the same
  // parameters, and a kind other than "csv" or "pdf" changes nothing.
  void UpgradeSignatureFormat(const platform::Context& ctx, Uuid book, Uuid account, std::string_view sourceType,
                              std::string_view signature, Uuid profile) override {
    const dbq::UpgradeAccountImportSignatureProfileParams p{book, account, std::string(sourceType),
                                                            std::string(signature), profile};
    storage::Run("upgrade account import signature format", [&] {
      if (sourceType == "csv") q_.UpgradeAccountImportSignatureCSVProfile(ctx, p);
      if (sourceType == "pdf") q_.UpgradeAccountImportSignaturePDFProfile(ctx, p);
    });
  }

  std::vector<Institution> ListInstitutions(const platform::Context& ctx, Uuid book) override {
    auto rows = storage::Run("list institutions", [&] { return q_.ListInstitutions(ctx, book); });
    std::vector<Institution> out;
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back(FromRow(r));
    return out;
  }

  Institution GetInstitution(const platform::Context& ctx, Uuid book, Uuid id) override {
    return FromRow(storage::Run("get institution", storage::NoRow(ErrInstitutionNotFound), [&] {
      return q_.GetInstitution(ctx, dbq::GetInstitutionParams{id, book});
    }));
  }

  // The new ID counts only if a row is inserted. An institution that already exists comes back
  // under its own ID, so callers have to go on with the returned one. The name is used as given;
  // the service trims it beforehand.
  Institution UpsertInstitution(const platform::Context& ctx, Uuid book, std::string_view name) override {
    return FromRow(storage::Run("upsert institution", [&] {
      return q_.UpsertInstitution(ctx, dbq::UpsertInstitutionParams{Uuid::New(), book, std::string(name)});
    }));
  }

  void SetFavicon(const platform::Context& ctx, Uuid book, Uuid id, std::string_view contentType,
                  std::string_view data) override {
    db::InTx(db_, ctx, [&](db::Tx& tx) {
      const Queries q = q_.WithTx(tx);
      // The icon upsert below carries no book, so this read is what keeps an icon from being
      // stored for an account of another book.
      storage::Run("get account", storage::NoRow(ErrNotFound), [&] {
        return q.GetAccount(ctx, dbq::GetAccountParams{id, book});
      });
      storage::Run("store favicon", [&] {
        q.UpsertAccountFavicon(ctx, dbq::UpsertAccountFaviconParams{id, std::string(contentType), BytesOf(data)});
      });
      // Written in the same transaction as the icon, since this time is what makes HasFavicon
      // true.
      storage::Run("set favicon time", [&] {
        q.SetAccountFaviconFetchedAt(ctx, dbq::SetAccountFaviconFetchedAtParams{id, book, Timestamp::Now()});
      });
    });
  }

  void ClearFavicon(const platform::Context& ctx, Uuid book, Uuid id) override {
    db::InTx(db_, ctx, [&](db::Tx& tx) {
      const Queries q = q_.WithTx(tx);
      // The icon row is keyed by the account alone: only an account of the
      // book may lose it.
      storage::Run("get account", storage::NoRow(ErrNotFound), [&] {
        return q.GetAccount(ctx, dbq::GetAccountParams{id, book});
      });
      // An empty time is how "no icon" is recorded, using the same statement that SetFavicon uses
      // to set it.
      storage::Run("clear favicon time", [&] {
        q.SetAccountFaviconFetchedAt(ctx, dbq::SetAccountFaviconFetchedAtParams{id, book, std::nullopt});
      });
      storage::Run("delete favicon", [&] { q.DeleteAccountFavicon(ctx, id); });
    });
  }

  Favicon GetFavicon(const platform::Context& ctx, Uuid book, Uuid id) override {
    auto row = storage::Run("get favicon", storage::NoRow(ErrNoFavicon), [&] {
      return q_.GetAccountFavicon(ctx, dbq::GetAccountFaviconParams{id, book});
    });
    // The bytes are copied by range into the string, so zero bytes in the image survive.
    return Favicon{row.ContentType, std::string(row.Data.begin(), row.Data.end()), row.FetchedAt};
  }

  void SetInstitutionFavicon(const platform::Context& ctx, Uuid book, Uuid id, std::string_view contentType,
                             std::string_view data) override {
    db::InTx(db_, ctx, [&](db::Tx& tx) {
      const Queries q = q_.WithTx(tx);
      // As with accounts, the icon is stored by ID alone, so the institution has to be found in
      // the book first.
      storage::Run("get institution", storage::NoRow(ErrInstitutionNotFound), [&] {
        return q.GetInstitution(ctx, dbq::GetInstitutionParams{id, book});
      });
      storage::Run("store institution favicon", [&] {
        q.UpsertInstitutionFavicon(ctx,
                                   dbq::UpsertInstitutionFaviconParams{id, std::string(contentType), BytesOf(data)});
      });
      storage::Run("set institution favicon time", [&] {
        q.SetInstitutionFaviconFetchedAt(ctx, dbq::SetInstitutionFaviconFetchedAtParams{id, book, Timestamp::Now()});
      });
    });
  }

  void ClearInstitutionFavicon(const platform::Context& ctx, Uuid book, Uuid id) override {
    db::InTx(db_, ctx, [&](db::Tx& tx) {
      const Queries q = q_.WithTx(tx);
      // The delete at the end names only the ID, so this read ties it to the book and stops the
      // transaction with ErrInstitutionNotFound otherwise.
      storage::Run("get institution", storage::NoRow(ErrInstitutionNotFound), [&] {
        return q.GetInstitution(ctx, dbq::GetInstitutionParams{id, book});
      });
      storage::Run("clear institution favicon time", [&] {
        q.SetInstitutionFaviconFetchedAt(ctx, dbq::SetInstitutionFaviconFetchedAtParams{id, book, std::nullopt});
      });
      storage::Run("delete institution favicon", [&] { q.DeleteInstitutionFavicon(ctx, id); });
    });
  }

  Favicon GetInstitutionFavicon(const platform::Context& ctx, Uuid book, Uuid id) override {
    auto row = storage::Run("get institution favicon", storage::NoRow(ErrNoFavicon), [&] {
      return q_.GetInstitutionFavicon(ctx, dbq::GetInstitutionFaviconParams{id, book});
    });
    return Favicon{row.ContentType, std::string(row.Data.begin(), row.Data.end()), row.FetchedAt};
  }

 private:
  // The row with its balance and deletability (two statements).
  template <class Row>
  static Account withBalance(const Queries& q, const platform::Context& ctx, const Row& r) {
    // Any row type with ID, BookID and the account columns will do. The statements object is a
    // parameter, so the reads run wherever the caller's statements run.
    int64_t balance = storage::Run("get account balance", [&] {
      return q.GetAccountBalance(ctx, dbq::GetAccountBalanceParams{r.ID, r.BookID});
    });
    bool enveloped = storage::Run("check account enveloped transactions",
                                  [&] { return q.AccountHasEnvelopedTransactions(ctx, r.ID); });
    return FromRow(r, balance, enveloped);
  }

  // After a versioned write touched no row: the account is gone (ErrNotFound),
  // or someone else changed it (ErrConflict with what they left).
  [[noreturn]] static void conflict(const Queries& q, const platform::Context& ctx, Uuid book, Uuid id,
                                    int32_t expected) {
    // A missing account throws ErrNotFound from here, so the lines below deal only with an account
    // that exists.
    const auto v = storage::Run("get account version", storage::NoRow(ErrNotFound), [&] {
      return q.GetAccountVersion(ctx, dbq::GetAccountVersionParams{id, book});
    });
    // The payload lets the caller show what happened: the version it expected, the one now stored,
    // when it was changed and by whom. An unknown modifier becomes an empty string.
    throw platform::Error(ErrConflict)
        .WithPayload(ConflictError{expected, v.Version, v.UpdatedAt, v.ModifierEmail.value_or("")});
  }

  // A reference, not an owner. It serves only to open transactions; statements run through q_ or a
  // copy bound to the transaction.
  db::Database& db_;
  Queries q_;
};

// RepositoryOf is handed over as a template, and the Queries type for the engine is filled in from
// there. The statement groups named here are those whose headers are included above. Callers see
// only the Repository interface.
std::unique_ptr<Repository> NewRepository(db::Database& database) {
  return db::MakeRepository<RepositoryOf, dbq::AccountImportSignatures, dbq::Accounts, dbq::Institutions,
                            dbq::Transactions>(database);
}

}  // namespace zorv::accounts
