// The bank-sync repository, written once over the Queries of either engine.

#include "internal/simplefin/repository.hpp"

#include <string_view>

#include "db/core/errors.hpp"
#include "db/core/tx.hpp"
#include "db/queries/accounts_statements.hpp"
#include "db/queries/envelopes_statements.hpp"
#include "db/queries/imports_statements.hpp"
#include "db/queries/simplefin_statements.hpp"
#include "db/queries/transactions_statements.hpp"
#include "internal/envelopes/balance_limits.hpp"
#include "internal/platform/values/json_rules.hpp"
#include "internal/storage/run.hpp"
#include "internal/transactions/transactions.hpp"

namespace zorv::simplefin {

namespace dbq = db::queries;
namespace models = db::models;

// Gives the text form in which a reported version is stored on a review item; the fromRow for
// review items decodes the same form back into a ReportedVersion, so a change to that type's JSON
// also has to read the rows already stored.
std::string encodeReported(const ReportedVersion& v) { return pj::Encode(v); }

namespace {

// An absent version stays absent and is stored as null, not as an encoded empty object.
// InsertReviewItem uses this form, and UpdateReconciledDiff, which has a version in hand, uses the
// plain one.
std::optional<std::string> encodeReported(const std::optional<ReportedVersion>& v) {
  if (!v) return std::nullopt;
  // The qualified name finds the overload outside the unnamed namespace. A ReportedVersion also
  // converts to an optional, so the qualification makes plain that this call cannot come back to
  // itself.
  return simplefin::encodeReported(*v);
}

// True for an empty string as well, since nothing is found in it: "" and " \n" are blank, " {}" is
// not.
bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// Filled by position, so the order here has to follow the field order of Connection; neighbouring
// members of the same type could be swapped without a compile error.
Connection fromRow(const models::SimplefinConnection& r) {
  return Connection{r.ID,        r.BookID,    r.AccessUrl,   r.AccessUrlEncrypted, r.Status, r.StatusMessage,
                    r.CreatedBy, r.CreatedAt, r.LastSyncedAt};
}

ReportedAccount fromRow(const models::SimplefinAccount& r) {
  ReportedAccount a;
  a.ID = r.ID;
  a.BookID = r.BookID;
  a.ConnectionID = r.ConnectionID;
  a.SfinID = r.SfinID;
  // The display name falls back to the domain when the bank gave no name. The domain is also kept
  // apart in InstitutionDomain, so with an empty OrgName both fields hold the same text.
  a.Institution = r.OrgName.empty() ? r.OrgDomain : r.OrgName;
  a.InstitutionDomain = r.OrgDomain;
  a.Name = r.Name;
  a.Currency = r.Currency;
  a.BalanceCents = r.BalanceCents;
  a.AvailableBalanceCents = r.AvailableBalanceCents;
  a.BalanceAt = r.BalanceAt;
  a.LinkStatus = r.LinkStatus;
  a.AccountID = r.AccountID;
  a.CreatedFromSync = r.CreatedFromSync;
  a.Reported = r.Reported;
  a.LastMessage = r.LastMessage;
  a.SyncedThrough = r.SyncedThrough;
  return a;
}

SyncedIdentity fromRow(const models::SimplefinTransactionID& r) {
  return SyncedIdentity{r.TransactionID, r.BookID, r.SfinAccountID, r.SfinID, r.Pending, r.LastReportedAt};
}

// Accounts is left empty here because it comes from another query. GetRun and GetLatestRun fill it
// in afterwards; the run that CreateRun returns has none.
SyncRun fromRow(const models::SimplefinSyncRun& r) {
  SyncRun run;
  run.ID = r.ID;
  run.BookID = r.BookID;
  run.ConnectionID = r.ConnectionID;
  run.RequestedBy = r.RequestedBy;
  run.StartedAt = r.StartedAt;
  run.FinishedAt = r.FinishedAt;
  run.Outcome = r.Outcome;
  run.Error = r.Error;
  return run;
}

// A stored version that does not decode fails the read.
ReviewItem fromRow(const models::SimplefinReviewItem& r) {
  ReviewItem it;
  it.ID = r.ID;
  it.BookID = r.BookID;
  it.RunID = r.RunID;
  it.Kind = r.Kind;
  it.TransactionID = r.TransactionID;
  it.OtherTransactionID = r.OtherTransactionID;
  // Null and whitespace-only text both mean that the item has no version, and Reported keeps its
  // default. Without the blank check such text would go to the JSON decoder and could fail the
  // read.
  if (r.Reported && !blank(*r.Reported)) {
    try {
      it.Reported = pj::Decode<ReportedVersion>(*r.Reported, pj::kLenient);
    } catch (...) {
      // The wrapping tells which step failed. Since fromRows catches nothing, one row that cannot
      // be decoded fails the whole of ListUndecidedReviewItems, not just its own item.
      platform::RethrowWrapped("decode reported version");
    }
  }
  it.Decision = r.Decision;
  it.DecidedAt = r.DecidedAt;
  it.DecidedBy = r.DecidedBy;
  it.CreatedAt = r.CreatedAt;
  return it;
}

// The row type chooses the fromRow overload and through it the element type of the result. A new
// row type needs its fromRow declared above this template or in a namespace that argument lookup
// reaches.
template <class Row>
auto fromRows(const std::vector<Row>& rows) {
  // The call inside decltype is not evaluated, so front() is harmless on an empty vector; no rows
  // in gives an empty vector out.
  std::vector<decltype(fromRow(rows.front()))> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(fromRow(r));
  return out;
}

}  // namespace

// One instance works in one of two modes. Built from the database alone, its statements run on the
// general handle; built with a Queries already bound to a transaction, they all join that
// transaction. inTx_ records which mode holds, and InTx reads it to decide whether to open a
// transaction or reuse the current one.
template <class Queries>
class RepositoryOf final : public Repository {
 public:
  explicit RepositoryOf(db::Database& database) : db_(database), q_(Queries::New(database)) {}
  // For InTx, which passes a q already bound to its transaction. Passing an unbound one would set
  // inTx_ falsely, and later InTx calls would then run their work without a transaction.
  RepositoryOf(db::Database& database, Queries q) : db_(database), q_(std::move(q)), inTx_(true) {}

  // A book without a connection is reported as ErrNotConnected, so callers need not know the
  // storage layer's own no-row error.
  Connection GetConnectionByBook(const Context& ctx, Uuid book) override {
    return fromRow(storage::Run("get connection", storage::NoRow(ErrNotConnected),
                                [&] { return q_.GetConnectionByBook(ctx, book); }));
  }

  // The old row is deleted and a new one created, not updated in place. The new connection has a
  // new ID, so callers have to go on with the returned Connection and drop any ID they held
  // before.
  Connection ReplaceConnection(const Context& ctx, Uuid book, const std::string& accessURL, bool encrypted,
                               std::optional<Uuid> createdBy) override {
    // Both statements share a transaction: if the create fails, the delete is undone with it and
    // the book keeps its former connection.
    return db::InTx(db_, ctx, [&](db::Tx& tx) {
      // The statements below have to go through this q and not q_, or they would not be tied to
      // the transaction just opened.
      const Queries q = q_.WithTx(tx);
      storage::Run("delete connection", [&] { q.DeleteConnectionByBook(ctx, book); });
      return fromRow(storage::Run("create connection", [&] {
        return q.CreateConnection(ctx, dbq::CreateConnectionParams{Uuid::New(), book, accessURL, encrypted, createdBy});
      }));
    });
  }

  void DeleteConnectionByBook(const Context& ctx, Uuid book) override {
    storage::Run("delete connection", [&] { q_.DeleteConnectionByBook(ctx, book); });
  }

  void SetConnectionStatus(const Context& ctx, Uuid book, const std::string& status,
                           std::optional<std::string> message) override {
    storage::Run("set connection status", [&] {
      // The message is moved from inside the callback, so the callback is good for a single call;
      // a second one would pass on a moved-from string. The other setters that take a message work
      // the same way.
      q_.SetConnectionStatus(ctx, dbq::SetConnectionStatusParams{book, status, std::move(message)});
    });
  }

  void SetConnectionLastSynced(const Context& ctx, Uuid book, Timestamp at) override {
    storage::Run("set last synced", [&] {
      q_.SetConnectionLastSynced(ctx, dbq::SetConnectionLastSyncedParams{book, at});
    });
  }

  // Addressed by connection ID, not by book as the setters above are. That fits the rows of
  // ListConnectionsForRekey, which takes no book. The URL and its encrypted flag are written in
  // one statement, so a reader cannot see a new URL beside the old flag.
  void SetConnectionAccessURL(const Context& ctx, Uuid connection, const std::string& accessURL,
                              bool encrypted) override {
    storage::Run("set access url", [&] {
      q_.SetConnectionAccessURL(ctx, dbq::SetConnectionAccessURLParams{connection, accessURL, encrypted});
    });
  }

  std::vector<Connection> ListConnectionsForRekey(const Context& ctx) override {
    return fromRows(storage::Run("list connections", [&] { return q_.ListConnectionsForRekey(ctx); }));
  }

  // Runs fn against a repository whose statements all belong to one transaction. fn has to use the
  // Repository it is given; calls on the outer object would use that object's own handle instead.
  // An exception from fn passes out through db::InTx, so the work stands or falls together.
  void InTx(const Context& ctx, const std::function<void(Repository&)>& fn) override {
    // Already inside a transaction, so fn joins it and no second one is opened. The work of a
    // nested call is therefore committed or undone with the outermost call.
    if (inTx_) return fn(*this);
    db::InTx(db_, ctx, [&](db::Tx& tx) {
      // Lives only until fn returns, so fn must not keep a reference or pointer to it.
      RepositoryOf bound(db_, q_.WithTx(tx));
      fn(bound);
    });
  }

  std::vector<ReportedAccount> ListReportedAccounts(const Context& ctx, Uuid book) override {
    return fromRows(storage::Run("list reported accounts", [&] { return q_.ListReportedAccounts(ctx, book); }));
  }

  ReportedAccount GetReportedAccount(const Context& ctx, Uuid book, Uuid id) override {
    return fromRow(storage::Run("get reported account", storage::NoRow(ErrAccountNotFound), [&] {
      // The parameter structs differ in order: this one takes the ID before the book, while
      // UnlinkByBookAccountParams takes the book first. Both fields are Uuid, so a swap compiles
      // and simply addresses the wrong row.
      return q_.GetReportedAccount(ctx, dbq::SimplefinIDParams{id, book});
    }));
  }

  // A new ID is offered on every call, also when the statement meets an account that is already
  // stored. Callers should therefore take the ID from the returned row.
  ReportedAccount UpsertReportedAccount(const Context& ctx, const UpsertReportedParams& p) override {
    return fromRow(storage::Run("upsert reported account", [&] {
      return q_.UpsertReportedAccount(
          ctx, dbq::UpsertReportedAccountParams{Uuid::New(), p.BookID, p.ConnectionID, p.SfinID, p.OrgDomain, p.OrgName,
                                                p.Name, p.Currency, p.BalanceCents, p.AvailableBalanceCents,
                                                p.BalanceAt, Timestamp::Now()});
    }));
  }

  void MarkAllUnreported(const Context& ctx, Uuid connection) override {
    storage::Run("mark unreported", [&] { q_.MarkAllUnreported(ctx, connection); });
  }

  ReportedAccount LinkReportedAccount(const Context& ctx, Uuid book, Uuid id, Uuid account,
                                      bool createdFromSync) override {
    // Two failures are told apart for the caller: no such reported account in this book becomes
    // ErrAccountNotFound, and a uniqueness conflict becomes ErrAccountAlreadyLinked. The database
    // constraint settles the second case, so two links made at the same time cannot both pass an
    // earlier check.
    return fromRow(storage::Run(
        "link reported account", storage::NoRow(ErrAccountNotFound), storage::Unique(ErrAccountAlreadyLinked), [&] {
          return q_.LinkReportedAccount(ctx, dbq::LinkReportedAccountParams{id, book, account, createdFromSync});
        }));
  }

  ReportedAccount UnlinkReportedAccount(const Context& ctx, Uuid book, Uuid id) override {
    return fromRow(storage::Run("unlink reported account", storage::NoRow(ErrAccountNotFound), [&] {
      return q_.UnlinkReportedAccount(ctx, dbq::SimplefinIDParams{id, book});
    }));
  }

  ReportedAccount IgnoreReportedAccount(const Context& ctx, Uuid book, Uuid id) override {
    return fromRow(storage::Run("ignore reported account", storage::NoRow(ErrAccountNotFound), [&] {
      return q_.IgnoreReportedAccount(ctx, dbq::SimplefinIDParams{id, book});
    }));
  }

  // Starts from the book's own account, where UnlinkReportedAccount starts from the reported one.
  // It returns nothing and has no not-found error, so it suits callers that do not know whether a
  // link exists.
  void UnlinkByBookAccount(const Context& ctx, Uuid book, Uuid account) override {
    storage::Run("unlink by account", [&] {
      q_.UnlinkByBookAccount(ctx, dbq::UnlinkByBookAccountParams{book, account});
    });
  }

  void SetReportedAccountSyncedThrough(const Context& ctx, Uuid book, Uuid id, Timestamp at,
                                       std::optional<std::string> message) override {
    storage::Run("set synced through", [&] {
      q_.SetReportedAccountSyncedThrough(ctx,
                                         dbq::SetReportedAccountSyncedThroughParams{id, book, at, std::move(message)});
    });
  }

  void SetReportedAccountMessage(const Context& ctx, Uuid book, Uuid id, std::optional<std::string> message) override {
    storage::Run("set account message", [&] {
      q_.SetReportedAccountMessage(ctx, dbq::SetReportedAccountMessageParams{id, book, std::move(message)});
    });
  }

  bool AccountOpeningSet(const Context& ctx, Uuid book, Uuid account) override {
    return storage::Run("read opening mark", [&] {
             // The statement returns a count, and any count above zero means that the opening is
             // set. The parameters are account first, then book, the reverse of this method's own
             // order.
             return q_.AccountOpeningSet(ctx, dbq::AccountOpeningParams{account, book});
           }) > 0;
  }

  std::optional<platform::Date> OldestLinkedHold(const Context& ctx, Uuid book) override {
    return storage::Run("read oldest hold", [&] { return q_.OldestLinkedHold(ctx, book); });
  }

  void SetAccountOpening(const Context& ctx, Uuid book, Uuid account) override {
    storage::Run("set opening mark", [&] { q_.SetAccountOpening(ctx, dbq::AccountOpeningParams{account, book}); });
  }

  // A transaction without an identity is an ordinary answer here, so Find yields an empty optional
  // where the Get methods for accounts and items raise an error.
  std::optional<SyncedIdentity> GetIdentity(const Context& ctx, Uuid book, Uuid transaction) override {
    auto row = storage::Find("get identity", [&] {
      return q_.GetTransactionIdentity(ctx, dbq::SimplefinTransactionParams{transaction, book});
    });
    if (!row) return std::nullopt;
    return fromRow(*row);
  }

  // The LastReportedAt in id is not read: the time of this call is stored in its place. A unique
  // violation is kept recognisable, so a caller can tell a clash of identities from other storage
  // failures.
  void UpsertIdentity(const Context& ctx, const SyncedIdentity& id) override {
    storage::Run("store identity", storage::Keep(db::ErrUniqueViolation), [&] {
      q_.UpsertTransactionID(ctx, dbq::UpsertTransactionIDParams{id.TransactionID, id.BookID, id.SfinAccountID,
                                                                 id.SfinID, id.Pending, Timestamp::Now()});
    });
  }

  void RememberDeletedLine(const Context& ctx, const DeletedLine& line) override {
    storage::Run("remember deleted line", [&] { q_.RememberDeletedLine(ctx, line); });
  }

  std::vector<DeletedLine> ListDeletedLines(const Context& ctx, Uuid book, const std::string& sfinAccountID) override {
    return storage::Run("list deleted lines", [&] {
      return q_.ListDeletedLines(ctx, dbq::ListIdentitiesBySfinAccountParams{book, sfinAccountID});
    });
  }

  // A deleted line is addressed by book, bank account and the bank's line ID together; the line ID
  // alone is not enough to name it.
  void ForgetDeletedLine(const Context& ctx, Uuid book, const std::string& sfinAccountID,
                         const std::string& sfinID) override {
    storage::Run("forget deleted line",
                 [&] { q_.ForgetDeletedLine(ctx, dbq::SimplefinLineParams{book, sfinAccountID, sfinID}); });
  }

  // Joins each stored transaction with its bank identity. Book and bank account come from the
  // arguments, because the query is already narrowed to them. Transaction fields not assigned
  // below keep their defaults, so the result is not a full transaction to write back.
  std::vector<SyncedLine> ListSyncedTransactions(const Context& ctx, Uuid book,
                                                 const std::string& sfinAccountID) override {
    auto rows = storage::Run("list synced transactions", [&] {
      return q_.ListSyncedTransactionsBySfinAccount(ctx, dbq::ListIdentitiesBySfinAccountParams{book, sfinAccountID});
    });
    std::vector<SyncedLine> out;
    out.reserve(rows.size());
    // The loop takes rows by non-const reference so that their strings can be moved out; rows must
    // not be read again afterwards.
    for (auto& r : rows) {
      transactions::Transaction t;
      t.ID = r.TransactionID;
      t.AccountID = r.AccountID;
      t.Date = r.Date;
      t.PostedDate = r.PostedDate;
      t.Payee = std::move(r.Payee);
      t.Memo = std::move(r.Memo);
      t.AmountCents = r.AmountCents;
      t.Status = std::move(r.Status);
      t.CreatedAt = r.CreatedAt;
      t.UpdatedAt = r.UpdatedAt;
      t.Version = r.Version;
      out.push_back(SyncedLine{SyncedIdentity{r.TransactionID, book, sfinAccountID, std::move(r.SfinID),
                                              r.IdentityPending, r.LastReportedAt},
                               std::move(t), r.FromFile});
    }
    return out;
  }

  // Makes concurrent writers of one account's lines wait for each other, using the lock statement
  // of the import commit. Call it on the repository that InTx passes to fn, before reading the
  // lines to compare: outside a transaction, a lock of transaction scope would end with the
  // statement itself.
  void LockAccountLines(const Context& ctx, Uuid account) override {
    // SQLite lets one writer at a time into a database, so there is no lock per account to take
    // and the call does nothing on that engine.
    if constexpr (!kSQLite) {
      storage::Run("lock account for bank lines", [&] { q_.LockAccountForImportCommit(ctx, account); });
    }
  }

  std::vector<LineCandidate> ListTwinCandidates(const Context& ctx, Uuid book, Uuid account,
                                                const std::string& sfinAccountID, Date first, Date last) override {
    auto rows = storage::Run("list twin candidates", [&] {
      return q_.ListTwinCandidates(ctx, dbq::ListTwinCandidatesParams{book, account, sfinAccountID, first, last});
    });
    std::vector<LineCandidate> out;
    out.reserve(rows.size());
    for (auto& r : rows) {
      out.push_back(LineCandidate{r.ID, r.Date, r.PostedDate, r.AmountCents, std::move(r.Status), r.CreatedAt,
                                  r.FromFile, std::move(r.OtherSfinAccountID), std::move(r.OtherSfinID),
                                  std::move(r.Payee)});
    }
    return out;
  }

  std::vector<SyncedIdentity> ListIdentities(const Context& ctx, Uuid book) override {
    return fromRows(storage::Run("list identities", [&] { return q_.ListIdentitiesByBook(ctx, book); }));
  }

  // Reads the identities in pages. A null after asks for the first page; otherwise pass the last
  // element of the previous page, of which only SfinAccountID and SfinID are used. With a limit of
  // 2 and lines A, B and C, the first call gives A and B, the call after B gives C, and the call
  // after C gives an empty page, which ends the walk.
  std::vector<SyncedIdentity> ListIdentitiesPage(const Context& ctx, Uuid book, const SyncedIdentity* after,
                                                 int32_t limit) override {
    auto rows = storage::Run("list identities", [&] {
      return after ? q_.ListIdentitiesPageAfter(ctx, {book, after->SfinAccountID, after->SfinID, limit})
                   : q_.ListIdentitiesPage(ctx, {book, limit});
    });
    if (rows.empty()) return {};
    return fromRows(rows);
  }

  // Writes a batch of new bank lines, each with its split, source mark and identity, as one unit:
  // either all rows are stored and the balances checked, or nothing is. SQLite goes through
  // writeRows, and the other engine sends the batch as one statement with arrays. A change to what
  // is stored for a line has to be made on both paths.
  void CreateSyncedTransactions(const Context& ctx, Uuid book, Uuid account, const std::string& sfinAccountID,
                                const std::vector<NewSyncedTransaction>& rows) override {
    if (rows.empty()) return;
    // Taken once, so that every identity of the batch carries the same report time.
    const Timestamp now = Timestamp::Now();
    // Shared by both engine paths, so that a line gets the same status on either.
    auto status = [](const NewSyncedTransaction& r) {
      return std::string(r.Pending ? transactions::kStatusPending : transactions::kStatusCleared);
    };
    std::vector<envelopes::Placed> onAccount, onEnvelopes;
    for (const auto& r : rows) {
      // Rows with small amounts are left out of the balance check. Each amount is compared by
      // itself, and the bounds are inclusive: with a threshold of T, both T and -T are skipped,
      // while T+1 and -T-1 are checked.
      if (r.AmountCents <= platform::kBalanceCheckFromCents && r.AmountCents >= -platform::kBalanceCheckFromCents) {
        continue;
      }
      onAccount.emplace_back(account, r.AmountCents);
      // A line without an envelope can move only the account's balance, so it adds nothing to the
      // envelope list.
      if (r.EnvelopeID) onEnvelopes.emplace_back(*r.EnvelopeID, r.AmountCents);
    }
    // These two errors keep their identity through the wrapping, so the caller can answer a line
    // that is already stored, or a balance out of range, differently from a general failure.
    storage::Run("create synced transactions", storage::Keep(db::ErrUniqueViolation),
                 storage::Keep(platform::ErrBalanceOutOfRange), [&] {
                   db::InTx(db_, ctx, [&](db::Tx& tx) {
                     auto q = q_.WithTx(tx);
                     // Decided at compile time: the branch not taken is not instantiated for that
                     // engine, so it may use statements or parameters that the engine does not
                     // have.
                     if constexpr (kSQLite) {
                       writeRows(q, ctx, book, account, sfinAccountID, rows, now, status);
                     } else {
                       dbq::CreateSyncedTransactionsParams p;
                       p.BookID = book;
                       p.AccountID = account;
                       p.SfinAccountID = sfinAccountID;
                       p.Now = now;
                       // The arrays are read in parallel: position i in each of them belongs to
                       // line i. Every pass therefore has to push exactly one value to each array,
                       // and an absent posted date, memo or envelope still takes its slot. Leaving
                       // out a push would shift the later lines onto the wrong values.
                       for (const auto& r : rows) {
                         p.IDs.push_back(r.TransactionID);
                         p.Dates.push_back(r.Date.String());
                         p.PostedDates.push_back(r.PostedDate ? r.PostedDate->String() : "");
                         p.Payees.push_back(r.Payee);
                         p.Memos.push_back(r.Memo.value_or(""));
                         p.AmountCents.push_back(r.AmountCents);
                         p.Statuses.push_back(status(r));
                         p.AllocationIDs.push_back(Uuid::New());
                         p.EnvelopeIDs.push_back(r.EnvelopeID.value_or(Uuid{}));
                         p.SfinIDs.push_back(r.SfinID);
                       }
                       q.CreateSyncedTransactions(ctx, p);
                     }
                     // Runs after the inserts and through the same q, so the balances it reads
                     // include the new rows. If it throws, the exception leaves the transaction
                     // and the inserts go with it.
                     envelopes::RequireBalancesInRange(q, ctx, book, onAccount, onEnvelopes);
                   });
                 });
  }

  void UpsertHeld(const Context& ctx, const HeldTransaction& h) override {
    // A copy, because the ID is replaced: whatever ID the caller set is ignored, and the caller's
    // object does not learn the new one.
    HeldTransaction row = h;
    row.ID = Uuid::New();
    storage::Run("hold transaction", [&] { q_.UpsertHeldTransaction(ctx, row); });
  }

  std::vector<HeldTransaction> ListHeld(const Context& ctx, Uuid book, Uuid reported) override {
    return storage::Run("list held", [&] {
      return q_.ListHeldForReportedAccount(ctx, dbq::SimplefinHeldParams{reported, book});
    });
  }

  void DeleteHeld(const Context& ctx, Uuid book, Uuid reported) override {
    storage::Run("delete held", [&] {
      q_.DeleteHeldForReportedAccount(ctx, dbq::SimplefinHeldParams{reported, book});
    });
  }

  // Accounts for which the query returns no row are missing from the map, not present with zero,
  // so look them up with find and treat a miss as no held lines.
  std::map<Uuid, int64_t> CountHeldByAccount(const Context& ctx, Uuid book) override {
    auto rows = storage::Run("count held", [&] { return q_.CountHeldByReportedAccount(ctx, book); });
    std::map<Uuid, int64_t> out;
    for (const auto& r : rows) out[r.SimplefinAccountID] = r.HeldCount;
    return out;
  }

  SyncRun CreateRun(const Context& ctx, Uuid book, Uuid connection, std::optional<Uuid> requestedBy) override {
    return fromRow(storage::Run("create run", [&] {
      return q_.CreateRun(ctx, dbq::CreateRunParams{Uuid::New(), book, connection, requestedBy});
    }));
  }

  void FinishRun(const Context& ctx, Uuid book, Uuid run, const std::string& outcome, std::optional<std::string> error,
                 Timestamp at) override {
    storage::Run("finish run", [&] {
      q_.FinishRun(ctx, dbq::FinishRunParams{run, book, outcome, std::move(error), at});
    });
  }

  // Takes neither book nor connection, so it is not limited to one book; calling it while a sync
  // is still working could mark that run as failed too. The result is the number that the
  // statement reports.
  int64_t FailUnfinishedRuns(const Context& ctx, const std::string& error) override {
    return storage::Run("fail unfinished runs",
                        [&] { return q_.FailUnfinishedRuns(ctx, dbq::FailUnfinishedRunsParams{error, Timestamp::Now()}); });
  }

  // The run and its accounts are read by two statements. Outside InTx, a sync writing in between
  // can make the accounts newer than the run's own fields.
  SyncRun GetRun(const Context& ctx, Uuid book, Uuid run) override {
    SyncRun out = fromRow(storage::Run("get run", storage::NoRow(ErrRunNotFound), [&] {
      return q_.GetRun(ctx, dbq::SimplefinIDParams{run, book});
    }));
    out.Accounts = runAccounts(ctx, book, run);
    return out;
  }

  std::optional<SyncRun> GetLatestRun(const Context& ctx, Uuid book) override {
    auto row = storage::Find("get latest run", [&] { return q_.GetLatestRun(ctx, book); });
    if (!row) return std::nullopt;
    SyncRun out = fromRow(*row);
    out.Accounts = runAccounts(ctx, book, out.ID);
    return out;
  }

  void UpsertRunAccount(const Context& ctx, Uuid run, Uuid reported, int32_t recorded, int32_t held, int32_t refused,
                        std::optional<std::string> message) override {
    storage::Run("write run account", [&] {
      // The three counts share a type, so their order, recorded, held, refused, is held by
      // position alone.
      q_.UpsertRunAccount(ctx, dbq::UpsertRunAccountParams{run, reported, recorded, held, refused, std::move(message)});
    });
  }

  // Stores only the question: the item's ID, CreatedAt and decision fields are not read, and a new
  // ID is made. That ID is not returned, so a caller that needs it has to read the item back.
  void InsertReviewItem(const Context& ctx, const ReviewItem& item) override {
    storage::Run("insert review item", [&] {
      q_.InsertReviewItem(
          ctx, dbq::InsertReviewItemParams{Uuid::New(), item.BookID, item.RunID, item.Kind, item.TransactionID,
                                           item.OtherTransactionID, encodeReported(item.Reported)});
    });
  }

  std::vector<ReviewItem> ListUndecidedReviewItems(const Context& ctx, Uuid book) override {
    auto rows = storage::Run("list review items", [&] { return q_.ListUndecidedReviewItems(ctx, book); });
    return fromRows(rows);
  }

  int64_t CountUndecided(const Context& ctx, Uuid book) override {
    return storage::Run("count review items", [&] { return q_.CountUndecidedByBook(ctx, book); });
  }

  ReviewItem GetReviewItem(const Context& ctx, Uuid book, Uuid id) override {
    return fromRow(storage::Run("get review item", storage::NoRow(ErrItemNotFound), [&] {
      return q_.GetReviewItem(ctx, dbq::SimplefinIDParams{id, book});
    }));
  }

  ReviewItem DecideReviewItem(const Context& ctx, Uuid book, Uuid id, const std::string& decision,
                              std::optional<Uuid> decidedBy) override {
    // No row here becomes ErrInvalidDecision, not ErrItemNotFound. A caller that wants to tell a
    // missing item from one that cannot be decided has to call GetReviewItem first.
    return fromRow(storage::Run("decide review item", storage::NoRow(ErrInvalidDecision), [&] {
      return q_.DecideReviewItem(ctx, dbq::DecideReviewItemParams{id, book, decision, decidedBy, Timestamp::Now()});
    }));
  }

  std::optional<ReviewItem> GetReconciledDiff(const Context& ctx, Uuid book, Uuid transaction,
                                              std::string_view kind) override {
    // Having no such item is a normal result. kind is copied into a string because the parameters
    // own their text and the view does not.
    auto row = storage::Find("get reconciled diff", [&] {
      return q_.GetReportedDiffForTransaction(ctx,
                                              dbq::SimplefinReportedDiffParams{transaction, book, std::string(kind)});
    });
    if (!row) return std::nullopt;
    return fromRow(*row);
  }

  void DeleteOpenBalanceDiffs(const Context& ctx, Uuid book, Uuid account) override {
    // Borrows the parameter struct of the unlink statement for its shape, book and then account;
    // nothing is unlinked here.
    storage::Run("delete balance questions",
                 [&] { q_.DeleteOpenBalanceDiffs(ctx, dbq::UnlinkByBookAccountParams{book, account}); });
  }

  // Replaces the reported version and the run on an existing item, so the item keeps its ID and a
  // newer report does not add a second question.
  void UpdateReconciledDiff(const Context& ctx, Uuid book, Uuid item, const ReportedVersion& v, Uuid run) override {
    storage::Run("update reconciled diff", [&] {
      q_.UpdateReconciledDiff(ctx, dbq::UpdateReconciledDiffParams{item, book, encodeReported(v), run});
    });
  }

 private:
  // Shared by GetRun and GetLatestRun. A run for which no account was written gives an empty list,
  // not an error.
  std::vector<RunAccount> runAccounts(const Context& ctx, Uuid book, Uuid run) {
    auto rows = storage::Run("list run accounts", [&] {
      return q_.ListRunAccounts(ctx, dbq::ListRunAccountsParams{run, book});
    });
    std::vector<RunAccount> out;
    out.reserve(rows.size());
    for (const auto& r : rows) {
      out.push_back(RunAccount{r.SimplefinAccountID, r.Name, r.OrgName, r.AccountID, r.RecordedCount, r.HeldCount,
                               r.RefusedCount, r.Message});
    }
    return out;
  }

  // Held by reference, so the database has to outlive this repository.
  db::Database& db_;
  Queries q_;
  bool inTx_ = false;

  // A constant of each instantiation, which is what lets the if constexpr tests above drop the
  // other engine's code.
  static constexpr bool kSQLite = Queries::kEngine == db::Engine::SQLite;

  // SQLite's writes of CreateSyncedTransactions: a statement a row for each
  // table, the transactions' own statements for the transaction, split and mark.
  template <class Q, class Status>
  static void writeRows(Q& q, const Context& ctx, Uuid book, Uuid account, const std::string& sfinAccountID,
                        const std::vector<NewSyncedTransaction>& rows, Timestamp now, Status&& status) {
    // Holds the first error of any batch. The callbacks only note it, and it is thrown at the end;
    // later errors, which may merely follow from the first, do not replace it.
    std::optional<platform::Error> failed;
    auto note = [&](const platform::Error* err) {
      if (err && !failed) failed = *err;
    };
    std::vector<dbq::CreateTransactionParams> txns;
    std::vector<dbq::CreateTransactionEnvelopeAllocationParams> splits;
    std::vector<dbq::AddTransactionSourceParams> marks;
    std::vector<dbq::UpsertTransactionIDParams> identities;
    for (const auto& r : rows) {
      txns.push_back({r.TransactionID, book, account, r.Date, r.PostedDate, r.Payee, r.Memo, r.AmountCents, status(r)});
      // Each line gets one split for its full amount, even without an envelope: a line of -4250
      // cents with no envelope gets a split of -4250 whose envelope is empty. The splits thus add
      // up to the transaction from the start.
      splits.push_back({Uuid::New(), r.TransactionID, r.EnvelopeID, r.AmountCents, std::nullopt});
      marks.push_back({r.TransactionID, std::string(kSourceSimplefin)});
      identities.push_back({r.TransactionID, book, sfinAccountID, r.SfinID, r.Pending, now});
    }
    // The transactions go first because the split, mark and identity rows all refer to their IDs.
    // The returned rows are ignored, as only the error matters here.
    q.CreateTransactionBatch(ctx, txns).QueryRow([&](int, auto&, const platform::Error* err) { note(err); });
    // After a failure the remaining batches are skipped, since their rows would refer to
    // transactions that may not exist.
    if (!failed) {
      q.CreateTransactionEnvelopeAllocationBatch(ctx, splits).QueryRow(
          [&](int, auto&, const platform::Error* err) { note(err); });
    }
    if (!failed) q.AddTransactionSourceBatch(ctx, marks).Exec([&](int, const platform::Error* err) { note(err); });
    if (!failed) q.CreateSyncedIdentityBatch(ctx, identities).Exec([&](int, const platform::Error* err) { note(err); });
    // Thrown inside the transaction of CreateSyncedTransactions, so batches that had already
    // succeeded are undone as well. The original error is thrown, which lets the caller's Keep
    // recognise a unique violation.
    if (failed) throw *failed;
  }
};

// Builds the repository for the engine of the given database. The listed statement groups make up
// its Queries type; a method that calls a statement from another group needs that group added
// here.
std::unique_ptr<Repository> NewRepository(db::Database& database) {
  return db::MakeRepository<RepositoryOf, dbq::Accounts, dbq::Envelopes, dbq::Imports, dbq::Simplefin,
                             dbq::Transactions>(database);
}

}  // namespace zorv::simplefin
