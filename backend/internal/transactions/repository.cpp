// The transaction store, written once over the Queries of either engine.

#include "internal/transactions/repository.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "db/core/errors.hpp"
#include "db/core/tx.hpp"
#include "db/core/value.hpp"
#include "db/queries/accounts_statements.hpp"
#include "db/queries/envelope_assignment_rules_statements.hpp"
#include "db/queries/envelopes_statements.hpp"
#include "db/queries/receipts_statements.hpp"
#include "db/queries/reconciliations_statements.hpp"
#include "db/queries/transactions_statements.hpp"
#include "internal/envelopes/balance_limits.hpp"
#include "internal/envelopes/envelopes.hpp"
#include "internal/envelopes/system_ids.hpp"
#include "internal/storage/run.hpp"
#include "internal/transactions/suggest.hpp"

namespace zorv::transactions {

namespace dbq = db::queries;

namespace {

// SQLite takes one parameter per element of a list. Lists longer than this
// go out in several statements, so no statement passes the variable limit of
// any SQLite build (the smallest default is 999).
constexpr size_t kSQLiteListChunk = 900;

// A row of transactions (or one a statement answers with its columns).
template <class Row>
Transaction fromRow(const Row& r) {
  Transaction t;
  t.ID = r.ID;
  t.AccountID = r.AccountID;
  t.Date = r.Date;
  t.PostedDate = r.PostedDate;
  t.Payee = r.Payee;
  t.Memo = r.Memo;
  t.AmountCents = r.AmountCents;
  t.Status = r.Status;
  t.ReconciliationID = r.ReconciliationID;
  t.CreatedAt = r.CreatedAt;
  t.UpdatedAt = r.UpdatedAt;
  t.Version = r.Version;
  return t;
}

// The register's entry of `r`'s transaction (of `account`), without its
// splits, with an empty list of sources.
template <class Row>
Transaction registerEntry(Uuid account, Row& r) {
  Transaction t;
  t.ID = r.ID;
  t.AccountID = account;
  t.Date = r.Date;
  t.PostedDate = r.PostedDate;
  t.Sources.emplace();
  t.ReceiptID = r.ReceiptID;
  t.Payee = std::move(r.Payee);
  t.Memo = std::move(r.Memo);
  t.AmountCents = r.AmountCents;
  t.Status = std::move(r.Status);
  t.ReconciliationID = r.ReconciliationID;
  t.TransferAccountName = std::move(r.TransferAccountName);
  t.CreatedAt = r.CreatedAt;
  t.UpdatedAt = r.UpdatedAt;
  t.Version = r.Version;
  return t;
}

// Register transactions from their rows, a row per split with the rows of
// one transaction together.
template <class Row>
std::vector<Transaction> registerEntries(Uuid account, std::vector<Row>& rows) {
  std::vector<Transaction> out;
  out.reserve(rows.size());
  for (auto& r : rows) {
    if (out.empty() || out.back().ID != r.ID) out.push_back(registerEntry(account, r));
    if (r.SplitID) {
      Transaction& t = out.back();
      if (!t.EnvelopeAllocations) t.EnvelopeAllocations.emplace();
      t.EnvelopeAllocations->push_back(EnvelopeAllocation{*r.SplitID, r.SplitEnvelopeID, *r.SplitAmountCents});
    }
  }
  return out;
}

// A sum read in halves (high 32 bits, low 32) as one amount, held at the
// ends of the 64-bit range.
int64_t joinedSum(const dbq::AccountTransactionsSum& s) {
  const __int128 whole = static_cast<__int128>(s.High) * 4294967296 + s.Low;
  if (whole > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (whole < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(whole);
}

template <class Row>
EnvelopeAllocation fromAllocationRow(const Row& r) {
  return EnvelopeAllocation{r.ID, r.EnvelopeID, r.AmountCents};
}

// n fresh identifiers in ascending order: rows written together share their
// creation time, and the ascending ids keep them in the order written.
std::vector<Uuid> ascendingIDs(size_t n) {
  std::vector<Uuid> ids;
  ids.reserve(n);
  for (size_t i = 0; i < n; ++i) ids.push_back(Uuid::New());
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The ids without repeats, first occurrence first.
std::vector<Uuid> distinct(const std::vector<Uuid>& ids) {
  std::vector<Uuid> out;
  out.reserve(ids.size());
  std::unordered_set<Uuid> seen;
  seen.reserve(ids.size());
  for (const auto& id : ids) {
    if (seen.insert(id).second) out.push_back(id);
  }
  return out;
}

// The statement of a row that a versioned write did not change:
// ErrTransactionLocked while it is reconciled, else a ConflictError while
// the row is there, ErrTransactionDeleted when it is gone. A failed read is
// none of them.
template <class Queries>
[[noreturn]] void throwStale(const Queries& qs, const Context& ctx, Uuid book, Uuid id, int32_t expected) {
  std::optional<dbq::GetTransactionVersionRow> row;
  row = storage::Run("read transaction version", storage::NoRow(ErrTransactionDeleted), [&] {
    return qs.GetTransactionVersion(ctx, {id, book});
  });
  if (row->Status == kStatusReconciled) throw platform::Error(ErrTransactionLocked);
  throw ConflictFailure(
      ConflictError{expected, row->Version, row->UpdatedAt, row->ModifierEmail.value_or(std::string())});
}

// Raises the version of the transaction `t` for a change of its envelopes
// alone, as an edit raises it, at the version `expected` when one is given;
// `t` takes the new version and change time. A row at another version is a
// ConflictError, whatever its status; a row gone is ErrTransactionDeleted.
template <class Queries>
void raiseVersion(const Queries& qs, const Context& ctx, Uuid book, Transaction& t, std::optional<int32_t> expected,
                  std::optional<Uuid> modifiedBy) {
  auto raised = storage::Find("raise transaction version", [&] {
    return qs.RaiseTransactionVersion(ctx, {t.ID, book, expected, modifiedBy});
  });
  if (!raised) {
    auto row = storage::Run("read transaction version", storage::NoRow(ErrTransactionDeleted),
                            [&] { return qs.GetTransactionVersion(ctx, {t.ID, book}); });
    throw ConflictFailure(
        ConflictError{expected.value_or(0), row.Version, row.UpdatedAt, row.ModifierEmail.value_or(std::string())});
  }
  t.Version = raised->Version;
  t.UpdatedAt = raised->UpdatedAt;
}

template <class Row>
transferScanRow fromScanRow(Row& r) {
  return transferScanRow{r.ID, r.AccountID, std::move(r.AccountName), r.Date, std::move(r.Payee), r.AmountCents};
}

// What the initial balance carries besides its date and amount.
constexpr std::string_view kInitialBalancePayee = "Initial Balance";
constexpr std::string_view kInitialBalanceExternalID = "initial-balance";

}  // namespace

// Splits by transaction, each list in the rows' order.
AllocationMap allocationMap(const std::vector<dbq::ListAllocationsByTransactionIDsRow>& rows) {
  AllocationMap out;
  for (const auto& r : rows) out[r.TransactionID].push_back(fromAllocationRow(r));
  return out;
}

NameMap nameMap(std::vector<dbq::GetTransferPartnerAccountNamesRow> rows) {
  NameMap out;
  for (auto& r : rows) out.insert_or_assign(r.ID, std::move(r.PartnerAccountName));
  return out;
}

// A row of the book-wide listing, without its source marks, splits and
// transfer partner's name.
template <class Row>
HouseholdTransaction householdOf(Row& r) {
  HouseholdTransaction t;
  t.ID = r.ID;
  t.AccountID = r.AccountID;
  t.AccountName = std::move(r.AccountName);
  t.Date = r.Date;
  t.PostedDate = r.PostedDate;
  t.Payee = std::move(r.Payee);
  t.Memo = std::move(r.Memo);
  t.AmountCents = r.AmountCents;
  t.Status = std::move(r.Status);
  t.ReconciliationID = r.ReconciliationID;
  t.TransferGroupID = r.TransferGroupID;
  t.Version = r.Version;
  t.CreatedAt = r.CreatedAt;
  return t;
}

std::string ListingPlaceText(const ListingPlace& place) {
  return place.Date + "," + place.CreatedAt + "," + place.ID;
}

std::optional<ListingPlace> ParseListingPlace(std::string_view text) {
  const size_t first = text.find(',');
  const size_t last = text.rfind(',');
  if (first == std::string_view::npos || first == last) return std::nullopt;
  const std::string_view date = text.substr(0, first);
  const std::string_view created = text.substr(first + 1, last - first - 1);
  const std::string_view id = text.substr(last + 1);
  if (!platform::Date::Parse(date) || !db::ParseTimeText(created) || !Uuid::Parse(id)) return std::nullopt;
  return ListingPlace{std::string(date), std::string(created), std::string(id)};
}

template <class Queries>
class RepositoryOf final : public Repository {
 public:
  explicit RepositoryOf(db::Database& database) : db_(database), q_(Queries::New(database)) {}

  void InWrite(const Context& ctx, const std::function<void(Write&)>& fn) override {
    db::InTx(db_, ctx, [&](db::Tx& tx) {
      WriteOf w(q_.WithTx(tx), ctx);
      fn(w);
    });
  }

  Transaction Read(const Context& ctx, Uuid book, Uuid id) override {
    return db::InReadTx(db_, ctx, [&](db::Tx& tx) { return readWhole(q_.WithTx(tx), ctx, book, id); });
  }

  void AddTransactionSources(const Context& ctx, Uuid transactionID, const std::vector<std::string>& sources) override {
    addSources(q_, ctx, transactionID, sources);
  }

  AllocationMap AllocationsByTransaction(const Context& ctx, const std::vector<Uuid>& ids) override {
    AllocationMap out;
    if (ids.empty()) return out;
    storage::Run("list allocations", [&] {
      forEachChunk(distinct(ids), [&](const std::vector<Uuid>& part) {
        for (const auto& r : q_.ListAllocationsByTransactionIDs(ctx, part)) {
          out[r.TransactionID].push_back(fromAllocationRow(r));
        }
      });
    });
    return out;
  }

  AllocationMap AllocationsByBook(const Context& ctx, Uuid book) override {
    return storage::Run("list allocations", [&] { return allocationMap(q_.ListAllocationsByBook(ctx, book)); });
  }

  AllocationMap AllocationsOfEnvelopeTransactions(const Context& ctx, Uuid book, Uuid envelope) override {
    return storage::Run("list allocations", [&] {
      return allocationMap(q_.ListAllocationsOfEnvelopeTransactions(ctx, {envelope, book}));
    });
  }

  Transaction CreateTransaction(const Context& ctx, const CreateTransactionParams& p) override {
    return db::InTx(db_, ctx, [&](db::Tx& tx) { return create(q_.WithTx(tx), ctx, p); });
  }

  std::vector<Transaction> CreateTransactions(const Context& ctx,
                                              const std::vector<CreateTransactionParams>& ps) override {
    if (ps.empty()) return {};
    return db::InTx(db_, ctx, [&](db::Tx& tx) {
      auto qs = q_.WithTx(tx);
      std::vector<Transaction> out(ps.size());
      if constexpr (Queries::kEngine == db::Engine::Postgres) {
        writeBatchSetBased(qs, ctx, ps, out);
      } else {
        writeBatchInGroups(qs, ctx, ps, out);
      }
      // The balances of each book the batch wrote to.
      std::map<Uuid, std::pair<std::vector<envelopes::Placed>, std::vector<EnvelopeAllocationInput>>> written;
      for (const auto& p : ps) {
        auto& [accounts, allocations] = written[p.BookID];
        accounts.push_back({p.AccountID, p.AmountCents});
        allocations.insert(allocations.end(), p.Allocations.begin(), p.Allocations.end());
      }
      for (const auto& [book, w] : written) requireBalances(qs, ctx, book, w.first, w.second);
      return out;
    });
  }

  void MarkInitialBalance(const Context& ctx, Uuid book, Uuid account, Uuid id) override {
    storage::Run("mark initial balance transaction", [&] {
      (void)q_.MarkInitialBalanceTransaction(ctx, {std::string(kInitialBalanceExternalID), id, book, account});
    });
  }

  Transaction CreateInitialBalanceTransaction(const Context& ctx, Uuid book, Uuid account, platform::Date date,
                                              int64_t amountCents, std::optional<Uuid> envelope,
                                              const std::string& source) override {
    // Two first initial balances set at once both found none: the second
    // to write meets the first's bank id ("initial-balance") and is a conflict.
    return db::InTx(db_, ctx, [&](db::Tx& tx) {
      return createInitialBalance(q_.WithTx(tx), ctx, book, account, date, amountCents, envelope, source);
    });
  }

  void CreateTransferLink(const Context& ctx, const std::vector<TransferLinkInput>& links, Uuid groupID) override {
    CreateTransferLinks(ctx, {TransferGroupLink{groupID, links}});
  }

  void CreateTransferLinks(const Context& ctx, const std::vector<TransferGroupLink>& groups) override {
    if (groups.empty()) return;
    db::InTx(db_, ctx, [&](db::Tx& tx) { link(q_.WithTx(tx), ctx, groups); });
  }

  void DeleteTransaction(const Context& ctx, Uuid book, Uuid id, int32_t version) override {
    db::InTx(db_, ctx, [&](db::Tx& tx) { deleteRow(q_.WithTx(tx), ctx, book, id, version); });
  }

  std::optional<platform::Date> EarliestTransactionDate(const Context& ctx, Uuid book, Uuid account,
                                                        Uuid exclude) override {
    return storage::Run("get earliest transaction date", [&] {
      return q_.GetEarliestTransactionDateExcluding(ctx, {account, book, exclude});
    });
  }

  Transaction GetTransaction(const Context& ctx, Uuid book, Uuid id) override {
    return getTransaction(q_, ctx, book, id);
  }

  std::vector<Uuid> ListNearDuplicateIDs(const Context& ctx, Uuid book, Uuid account, int64_t amountCents,
                                         platform::Date date, Uuid exclude) override {
    return storage::Run("list near duplicates", [&] {
      return q_.ListNearDuplicateIDs(ctx, {book, account, amountCents, exclude, date});
    });
  }

  ReceiptMap ListReceiptIDsByBook(const Context& ctx, Uuid book) override {
    ReceiptMap out;
    for (const auto& r : q_.ListReceiptIDsByBook(ctx, book)) out.emplace(r.TransactionID, r.ReceiptID);
    return out;
  }

  std::vector<RecentTransaction> ListRecentTransactionsByHousehold(const Context& ctx, Uuid book,
                                                                   int32_t limit) override {
    std::vector<dbq::ListRecentTransactionsByHouseholdRow> rows = storage::Run("list recent transactions", [&] {
      return q_.ListRecentTransactionsByHousehold(ctx, {book, limit});
    });
    std::vector<RecentTransaction> out;
    out.reserve(rows.size());
    for (auto& r : rows) {
      out.push_back(RecentTransaction{r.ID, r.AccountID, std::move(r.AccountName), r.Date, std::move(r.Payee),
                                      r.AmountCents, std::move(r.Status), std::nullopt});
    }
    return out;
  }

  SourceMap ListSourcesByBook(const Context& ctx, Uuid book) override {
    SourceMap out;
    for (auto& r : q_.ListTransactionSourcesByBook(ctx, book)) out[r.TransactionID].push_back(std::move(r.Source));
    return out;
  }

  std::vector<Transaction> ListAccountRegister(const Context& ctx, Uuid book, Uuid account) override {
    const dbq::ListTransactionsByAccountParams p{account, book};
    return storage::Run("list transactions", [&] {
      return db::InReadTx(db_, ctx, [&](db::Tx& tx) {
        auto q = q_.WithTx(tx);
        auto rows = q.ListAccountRegister(ctx, p);
        std::vector<Transaction> out = registerEntries(account, rows);
        // The sources come in the same order as the rows, from the same
        // snapshot: each belongs to the row at or after the previous one's.
        size_t at = 0;
        for (auto& r : q.ListAccountRegisterSources(ctx, p)) {
          while (at < out.size() && out[at].ID != r.TransactionID) ++at;
          if (at == out.size()) break;
          out[at].Sources->push_back(std::move(r.Source));
        }
        return out;
      });
    });
  }

  AccountRegisterPage ListAccountRegisterPage(const Context& ctx, Uuid book, Uuid account,
                                              const std::optional<ListingPlace>& after, int32_t limit) override {
    return storage::Run("list transactions", [&] {
      return db::InReadTx(db_, ctx, [&](db::Tx& tx) {
        auto q = q_.WithTx(tx);
        auto rows = after ? q.ListAccountRegisterPageAfter(
                                ctx, {account, book, after->Date, after->CreatedAt, after->ID, limit})
                          : q.ListAccountRegisterPage(ctx, {account, book, limit});
        AccountRegisterPage page;
        page.BalanceCents = joinedSum(after ? q.SumAccountTransactionsBefore(
                                                  ctx, {account, book, after->Date, after->CreatedAt, after->ID})
                                            : q.SumAccountTransactions(ctx, {account, book}));
        if (rows.empty()) return page;
        page.Last = ListingPlace{rows.back().KeyDate, rows.back().KeyCreatedAt, rows.back().KeyID};
        page.Rows = registerEntries(account, rows);
        std::unordered_map<Uuid, Transaction*> byID;
        std::vector<Uuid> ids;
        ids.reserve(page.Rows.size());
        for (Transaction& t : page.Rows) {
          byID.emplace(t.ID, &t);
          ids.push_back(t.ID);
        }
        forEachChunk(ids, [&](const std::vector<Uuid>& part) {
          for (auto& r : q.ListTransactionSourcesByIDs(ctx, part)) byID.at(r.TransactionID)->Sources->push_back(std::move(r.Source));
        });
        return page;
      });
    });
  }

  std::vector<EnvelopeTransaction> ListTransactionsByEnvelope(const Context& ctx, Uuid book, Uuid envelope) override {
    std::vector<dbq::ListTransactionsByEnvelopeRow> rows = storage::Run("list transactions by envelope", [&] {
      return q_.ListTransactionsByEnvelope(ctx, {envelope, book});
    });
    std::vector<EnvelopeTransaction> out;
    out.reserve(rows.size());
    for (auto& r : rows) {
      out.push_back(EnvelopeTransaction{r.ID, r.AccountID, std::move(r.AccountName), r.Date, std::move(r.Payee),
                                        std::move(r.Memo), r.AmountCents, std::move(r.Status), std::nullopt,
                                        std::nullopt, r.Version});
    }
    return out;
  }

  std::vector<HouseholdTransaction> ListTransactionsByHousehold(const Context& ctx, Uuid book) override {
    std::vector<dbq::ListTransactionsByHouseholdRow> rows =
        storage::Run("list transactions by household", [&] { return q_.ListTransactionsByHousehold(ctx, book); });
    std::vector<HouseholdTransaction> out;
    out.reserve(rows.size());
    for (auto& r : rows) out.push_back(householdOf(r));
    return out;
  }

  ListingPage ListTransactionsByHouseholdPage(const Context& ctx, Uuid book, const std::optional<ListingPlace>& after,
                                              int32_t limit) override {
    auto rows = storage::Run("list transactions", [&] {
      return after ? q_.ListTransactionsByHouseholdPageAfter(ctx, {book, after->Date, after->CreatedAt, after->ID, limit})
                   : q_.ListTransactionsByHouseholdPage(ctx, {book, limit});
    });
    ListingPage page;
    if (rows.empty()) return page;
    page.Last = ListingPlace{rows.back().KeyDate, rows.back().KeyCreatedAt, rows.back().KeyID};
    std::unordered_map<Uuid, HouseholdTransaction*> byID;
    std::vector<Uuid> ids;
    page.Rows.reserve(rows.size());
    ids.reserve(rows.size());
    for (auto& r : rows) {
      page.Rows.push_back(householdOf(r));
      ids.push_back(r.ID);
    }
    for (HouseholdTransaction& t : page.Rows) byID.emplace(t.ID, &t);
    storage::Run("list transaction sources, splits and transfer partners", [&] {
      forEachChunk(ids, [&](const std::vector<Uuid>& part) {
        for (auto& r : q_.ListTransactionSourcesByIDs(ctx, part)) byID.at(r.TransactionID)->Sources.push_back(std::move(r.Source));
        for (const auto& r : q_.ListAllocationsByTransactionIDs(ctx, part)) {
          auto& splits = byID.at(r.TransactionID)->EnvelopeAllocations;
          if (!splits) splits.emplace();
          splits->push_back(fromAllocationRow(r));
        }
        for (auto& r : q_.GetTransferPartnerAccountNames(ctx, part)) {
          byID.at(r.ID)->TransferAccountName = std::move(r.PartnerAccountName);
        }
      });
    });
    return page;
  }

  std::vector<transferScanRow> ListTransferScanSource(const Context& ctx, Uuid book, Uuid account, platform::Date from,
                                                      platform::Date to) override {
    return scanRows("list transfer scan source", [&] {
      return q_.ListTransferScanSource(ctx, {book, account, from, to});
    });
  }

  std::vector<transferScanRow> ListTransferScanCandidates(const Context& ctx, Uuid book, Uuid account,
                                                          platform::Date from, platform::Date to) override {
    return scanRows("list transfer scan candidates", [&] {
      return q_.ListTransferScanCandidates(ctx, {book, account, from, to});
    });
  }

  std::vector<transferScanRow> ListTransferScanSelection(const Context& ctx, Uuid book,
                                                         const std::vector<Uuid>& ids) override {
    std::vector<transferScanRow> out;
    if (ids.empty()) return out;
    forEachChunk(distinct(ids), [&](const std::vector<Uuid>& part) {
      auto rows = scanRows("list transfer scan selection", [&] {
        return q_.ListTransferScanSelection(ctx, {book, part});
      });
      std::move(rows.begin(), rows.end(), std::back_inserter(out));
    });
    // Parts read one after another: put them back in the statement's order.
    std::sort(out.begin(), out.end(), [](const transferScanRow& a, const transferScanRow& b) {
      return std::tie(a.Date, a.ID) < std::tie(b.Date, b.ID);
    });
    return out;
  }

  Transaction MergeTransactions(const Context& ctx, const MergeParams& p) override {
    return db::InTx(db_, ctx, [&](db::Tx& tx) { return merge(q_.WithTx(tx), ctx, p); });
  }

  std::optional<Uuid> ReceiptIDOf(const Context& ctx, Uuid book, Uuid id) override {
    return storage::Find("get receipt id", [&] { return q_.GetReceiptIDByTransaction(ctx, {id, book}); });
  }

  std::vector<EnvelopeAllocation> ReplaceAllocations(const Context& ctx, Uuid book, Uuid transactionID,
                                                     const std::vector<EnvelopeAllocationInput>& splits,
                                                     std::optional<int64_t> amountCents) override {
    return db::InTx(db_, ctx, [&](db::Tx& tx) {
      return replaceAllocations(q_.WithTx(tx), ctx, book, transactionID, splits, amountCents);
    });
  }

  std::vector<std::string> SourcesOf(const Context& ctx, Uuid id) override {
    return storage::Run("list transaction sources", [&] { return q_.ListTransactionSources(ctx, id); });
  }

  std::vector<std::optional<Uuid>> SuggestEnvelopesForPayees(const Context& ctx, Uuid book,
                                                             const std::vector<std::string>& payees) override {
    return SuggestEnvelopes(q_, ctx, book, payees);
  }

  NameMap TransferAccountNames(const Context& ctx, const std::vector<Uuid>& ids) override {
    NameMap out;
    if (ids.empty()) return out;
    storage::Run("get transfer partner account names", [&] {
      forEachChunk(distinct(ids), [&](const std::vector<Uuid>& part) {
        for (auto& r : q_.GetTransferPartnerAccountNames(ctx, part)) {
          out.insert_or_assign(r.ID, std::move(r.PartnerAccountName));
        }
      });
    });
    return out;
  }

  NameMap TransferAccountNamesByBook(const Context& ctx, Uuid book) override {
    return storage::Run("get transfer partner account names",
                        [&] { return nameMap(q_.GetTransferPartnerAccountNamesByBook(ctx, book)); });
  }

  NameMap TransferAccountNamesOfEnvelope(const Context& ctx, Uuid book, Uuid envelope) override {
    return storage::Run("get transfer partner account names", [&] {
      return nameMap(q_.GetTransferPartnerAccountNamesOfEnvelope(ctx, {envelope, book}));
    });
  }

  bool UnreconcileTransaction(const Context& ctx, Uuid book, Uuid id) override {
    return storage::Run("unreconcile transaction", [&] { return q_.UnreconcileTransaction(ctx, {id, book}) > 0; });
  }

  Transaction UpdateTransaction(const Context& ctx, Uuid book, Uuid id, const UpdateTransactionParams& p) override {
    return db::InTx(db_, ctx, [&](db::Tx& tx) { return update(q_.WithTx(tx), ctx, book, id, p); });
  }

 private:
  // The store inside one open write transaction.
  class WriteOf final : public Write {
   public:
    WriteOf(Queries q, const Context& ctx) : q_(std::move(q)), ctx_(ctx) {}

    // The envelope under a key-share lock (PostgreSQL): a delete of it under
    // way ends first, and then it is gone; once read, it stays until the end.
    // The book's Income and Expense, read beside the row by LockForEdit, need
    // no lock: they go only with their book, and the book's delete waits for
    // the row's lock.
    bool EnvelopeExists(Uuid book, Uuid envelope) override {
      if (system_ && system_->first == book && !envelope.IsNil() &&
          (envelope == system_->second.Income || envelope == system_->second.Expense)) {
        return true;
      }
      return storage::Find("get envelope", [&] { return q_.LockEnvelopeForMove(ctx_, {envelope, book}); }).has_value();
    }

    envelopes::SystemIDs SystemEnvelopes(Uuid book) override {
      if (system_ && system_->first == book) return system_->second;
      return envelopes::ReadSystemIDs(q_, ctx_, book);
    }

    std::optional<Uuid> MatchRule(Uuid book, const std::string& payee) override {
      if (payee.empty()) return std::nullopt;
      const std::vector<dbq::MatchEnvelopeAssignmentRuleParams> asked{{book, payee}};
      return storage::FindEach("match assignment rule",
                               [&] { return q_.MatchEnvelopeAssignmentRuleBatch(ctx_, asked); })
          .front();
    }

    Transaction Lock(Uuid book, Uuid id) override {
      storage::Run("lock transaction", storage::NoRow(ErrNotFound), [&] { q_.LockTransactionAmount(ctx_, id); });
      return readWhole(q_, ctx_, book, id);
    }

    std::vector<EnvelopeAllocation> Allocations(Uuid id) override {
      return storage::Run("list allocations", [&] {
        std::vector<EnvelopeAllocation> out;
        for (const auto& r : q_.ListAllocationsByTransactionIDs(ctx_, {id})) out.push_back(fromAllocationRow(r));
        return out;
      });
    }

    void RequireVersion(Uuid book, Uuid id, int32_t expected) override {
      auto row = storage::Run("read transaction version", storage::NoRow(ErrTransactionDeleted),
                              [&] { return q_.GetTransactionVersion(ctx_, {id, book}); });
      if (row.Version != expected) throwStale(q_, ctx_, book, id, expected);
    }

    Edited LockForEdit(Uuid book, Uuid id) override {
      auto r = storage::Run("lock transaction", storage::NoRow(ErrNotFound),
                            [&] { return q_.LockTransactionForEdit(ctx_, {id, book}); });
      system_.emplace(book,
                      envelopes::SystemIDs{r.IncomeEnvelopeID.value_or(Uuid{}), r.ExpenseEnvelopeID.value_or(Uuid{})});
      return Edited{r.AccountID, std::move(r.Status), r.AmountCents, r.TransferLeg, r.InitialBalance};
    }

    std::vector<Pairing> LockForPairing(Uuid book, Uuid a, Uuid b) override {
      std::vector<Pairing> out;
      storage::Run("lock transaction", [&] {
        for (auto& r : q_.LockTransactionsForPairing(ctx_, {a, b, book})) {
          out.push_back(Pairing{r.ID, r.AccountID, r.AmountCents, r.TransferLeg, r.InitialBalance,
                                std::move(r.AccountName), r.ReceiptID});
        }
      });
      return out;
    }

    Transaction LockWithTransferGroup(Uuid book, Uuid id) override {
      if constexpr (Queries::kEngine == db::Engine::Postgres) {
        storage::Run("lock transfer group", [&] { q_.LockTransferGroup(ctx_, {id, book}); });
      }
      return Lock(book, id);
    }

    bool LockAccount(Uuid book, Uuid account) override {
      return storage::Find("get account", [&] {
               return q_.LockAccountForNewTransaction(ctx_, {account, book});
             }).has_value();
    }

    Transaction Create(const CreateTransactionParams& p) override { return create(q_, ctx_, p); }

    std::optional<Uuid> InitialBalanceOf(Uuid book, Uuid account) override {
      auto row = storage::Find("get account", [&] { return q_.GetAccount(ctx_, {account, book}); });
      return row ? row->InitialBalanceTransactionID : std::nullopt;
    }

    Transaction Update(Uuid book, Uuid id, const UpdateTransactionParams& p) override {
      return update(q_, ctx_, book, id, p);
    }

    void Delete(Uuid book, Uuid id, int32_t version) override { deleteRow(q_, ctx_, book, id, version); }

    std::vector<EnvelopeAllocation> ReplaceAllocations(Uuid book, Uuid id,
                                                       const std::vector<EnvelopeAllocationInput>& splits) override {
      return replaceAllocations(q_, ctx_, book, id, splits, std::nullopt);
    }

    void RaiseVersion(Uuid book, Transaction& t, std::optional<int32_t> expected,
                      std::optional<Uuid> modifiedBy) override {
      raiseVersion(q_, ctx_, book, t, expected, modifiedBy);
    }

    Transaction Merge(const MergeParams& p) override { return merge(q_, ctx_, p); }

    void AssignAllocationsEnvelope(Uuid book, const std::vector<Uuid>& allocationIDs, std::optional<Uuid> envelope,
                                   std::optional<Uuid> modifiedBy) override {
      auto allocation = [&](Uuid id) {
        return storage::Run("get allocation", storage::NoRow(ErrAllocationNotFound),
                            [&] { return q_.GetAllocationForHousehold(ctx_, {id, book}); });
      };
      // The splits' transactions under their locks, in id order as every
      // write of transactions and their splits takes them, before the splits
      // are read for the write: a split rewritten, or a transaction deleted
      // (with its account), meanwhile is read as it now is, or found gone.
      std::vector<Uuid> order;
      for (const auto& id : allocationIDs) order.push_back(allocation(id).TransactionID);
      std::sort(order.begin(), order.end());
      order.erase(std::unique(order.begin(), order.end()), order.end());
      for (const auto& id : order) {
        storage::Run("lock transaction", storage::NoRow(ErrAllocationNotFound),
                     [&] { q_.LockTransactionAmount(ctx_, id); });
        Transaction t;
        t.ID = id;
        raiseVersion(q_, ctx_, book, t, std::nullopt, modifiedBy);
      }
      std::vector<EnvelopeAllocationInput> moved;
      for (const auto& id : allocationIDs) {
        moved.push_back({envelope, allocation(id).AmountCents});
        storage::Run("set allocation envelope", [&] { q_.SetAllocationEnvelope(ctx_, {id, envelope}); });
      }
      requireBalances(q_, ctx_, book, {}, moved);
    }

    std::vector<Transaction> AssignEnvelope(Uuid book, const std::vector<Uuid>& ids, std::optional<Uuid> envelope,
                                            std::optional<Uuid> modifiedBy) override {
      // The rows under their locks, taken in id order before they are read:
      // none can change its amount or go away between the read and its new
      // split. Each step is one statement for the whole list (SQLite: a few).
      std::vector<Uuid> order = distinct(ids);
      std::sort(order.begin(), order.end());
      std::unordered_map<Uuid, Transaction> rows;
      rows.reserve(order.size());
      storage::Run("get transaction", [&] {
        forEachChunk(order, [&](const std::vector<Uuid>& part) {
          for (const auto& r : q_.LockTransactionsOfBook(ctx_, {part, book})) rows.emplace(r.ID, fromRow(r));
        });
      });
      for (const auto& id : ids) {
        if (!rows.contains(id)) throw platform::Error(ErrNotFound);
      }
      // Each moved, and its version raised, once however often it is named.
      storage::Run("raise transaction version", [&] {
        forEachChunk(order, [&](const std::vector<Uuid>& part) {
          for (const auto& r : q_.RaiseTransactionVersions(ctx_, {part, book, modifiedBy})) {
            Transaction& t = rows.at(r.ID);
            t.Version = r.Version;
            t.UpdatedAt = r.UpdatedAt;
          }
        });
      });
      deleteAllocationsOf(q_, ctx_, order);
      std::vector<std::pair<Uuid, EnvelopeAllocationInput>> moved;
      moved.reserve(order.size());
      for (const auto& id : order) moved.push_back({id, {envelope, rows.at(id).AmountCents}});
      auto made = insertSplits(q_, ctx_, moved);
      std::vector<EnvelopeAllocationInput> placed;
      placed.reserve(moved.size());
      for (size_t k = 0; k < moved.size(); ++k) {
        rows.at(moved[k].first).EnvelopeAllocations = std::vector<EnvelopeAllocation>{std::move(made[k])};
        placed.push_back(moved[k].second);
      }
      requireBalances(q_, ctx_, book, {}, placed);
      std::vector<Transaction> out;
      out.reserve(ids.size());
      for (const auto& id : ids) out.push_back(rows.at(id));
      return out;
    }

    std::optional<platform::Date> EarliestTransactionDate(Uuid book, Uuid account, Uuid exclude) override {
      return storage::Run("get earliest transaction date", [&] {
        return q_.GetEarliestTransactionDateExcluding(ctx_, {account, book, exclude});
      });
    }

    std::optional<Uuid> SuggestEnvelope(Uuid book, const std::string& payee) override {
      const std::vector<dbq::SuggestEnvelopeForPayeeParams> asked{{book, payee}};
      return storage::FindEach("suggest envelope for payee", [&] {
               return q_.SuggestEnvelopeForPayeeBatch(ctx_, asked);
             }).front();
    }

    Transaction CreateInitialBalance(Uuid book, Uuid account, platform::Date date, int64_t amountCents,
                                     std::optional<Uuid> envelope, const std::string& source) override {
      return createInitialBalance(q_, ctx_, book, account, date, amountCents, envelope, source);
    }

    Transaction ReplaceInitialBalance(Uuid book, const Transaction& current, platform::Date date, int64_t amountCents,
                                      std::optional<Uuid> envelope, const std::string& source) override {
      const Uuid id = current.ID;
      // A row changed or reconciled since its lock cannot be: this raises
      // the version, or refuses as UpdateTransaction does.
      Transaction t = updateRow(q_, ctx_, book, id,
                                {id, book, date, current.PostedDate, std::string(kInitialBalancePayee), current.Memo,
                                 amountCents, current.Status, current.Version, std::nullopt});
      return storage::Run("replace initial balance transaction", storage::Keep(platform::ErrBalanceOutOfRange), [&] {
        deleteAllocations(q_, ctx_, id);
        t.EnvelopeAllocations = insertAllocations(q_, ctx_, id, {EnvelopeAllocationInput{envelope, amountCents}});
        addSources(q_, ctx_, id, {source});
        requireBalances(q_, ctx_, book, {{t.AccountID, amountCents}}, {EnvelopeAllocationInput{envelope, amountCents}});
        return t;
      });
    }

    std::optional<Uuid> DeleteReconciliation(Uuid book, Uuid account, Uuid id) override {
      // The reconciliation's own writes lock its account, then its row: a
      // finish of it under way ends first.
      auto seen = storage::Find("get reconciliation", [&] { return q_.GetReconciliation(ctx_, {id, book}); });
      if (!seen) return std::nullopt;
      if (seen->AccountID != account) return seen->AccountID;
      storage::Run("lock account", [&] { (void)q_.LockReconciliationAccount(ctx_, {seen->AccountID, book}); });
      auto locked = storage::Find("lock reconciliation", [&] { return q_.LockReconciliation(ctx_, {id, book}); });
      if (!locked) return std::nullopt;
      if (locked->AccountID != account) return locked->AccountID;
      storage::Run("unreconcile transactions",
                   [&] { q_.UnreconcileTransactionsByReconciliation(ctx_, {id, book}); });
      storage::Run("delete reconciliation", [&] { q_.DeleteReconciliation(ctx_, {id, book}); });
      return account;
    }

    std::vector<Transaction> LinkTransfer(const Pairing& a, const Pairing& b, Uuid groupID) override {
      // LockForPairing locked the legs and read their amounts in this write.
      std::vector<Transaction> legs;
      if constexpr (Queries::kEngine == db::Engine::Postgres) {
        // Group, splits and source marks in one statement.
        legs.resize(2);
        std::array<bool, 2> written{};
        storage::Run("link transfer pair", [&] {
          for (auto& r : q_.LinkTransferPair(ctx_, {a.ID, b.ID, groupID, Uuid::New(), Uuid::New()})) {
            const size_t k = r.ID == a.ID ? 0 : 1;
            if (!written[k]) {
              legs[k] = fromRow(r);
              legs[k].EnvelopeAllocations = std::vector<EnvelopeAllocation>{{r.SplitID, std::nullopt, r.AmountCents}};
              legs[k].Sources.emplace();
              written[k] = true;
            }
            if (r.Source) legs[k].Sources->push_back(std::move(*r.Source));
          }
        });
        // One still linked to another transaction took no group.
        if (!written[0] || !written[1]) throw platform::Error(ErrTransactionAlreadyTransfer);
      } else {
        legs = linkLocked(q_, ctx_, {TransferGroupLink{groupID, {{a.ID, a.AmountCents}, {b.ID, b.AmountCents}}}});
        std::unordered_map<Uuid, Transaction*> byID{{legs[0].ID, &legs[0]}, {legs[1].ID, &legs[1]}};
        storage::Run("list transaction sources", [&] {
          for (auto& r : q_.ListTransactionSourcesByIDs(ctx_, {a.ID, b.ID})) {
            byID.at(r.TransactionID)->Sources->push_back(std::move(r.Source));
          }
        });
      }
      // Each leg's partner is the other; its receipt is as the lock read it.
      legs[0].ReceiptID = a.ReceiptID;
      legs[0].TransferAccountName = b.AccountName;
      legs[1].ReceiptID = b.ReceiptID;
      legs[1].TransferAccountName = a.AccountName;
      return legs;
    }

    Transaction Read(Uuid book, Uuid id) override { return readWhole(q_, ctx_, book, id); }

    void Unreconcile(Uuid book, Uuid id) override {
      storage::Run("unreconcile transaction", [&] { (void)q_.UnreconcileTransaction(ctx_, {id, book}); });
    }

    std::vector<Transaction> Whole(Uuid, std::vector<Transaction> ts) override {
      addReadParts(q_, ctx_, ts);
      return ts;
    }

   private:
    Queries q_;
    const Context& ctx_;
    // The book's system envelopes as LockForEdit read them beside the row:
    // the edit's checks need them, and they do not change inside its write.
    std::optional<std::pair<Uuid, envelopes::SystemIDs>> system_;
  };

  // The transaction with its splits (when it has any), source marks,
  // receipt and partner's account name; ErrNotFound when the book has none.
  static Transaction readWhole(const Queries& qs, const Context& ctx, Uuid book, Uuid id) {
    Transaction t = getTransaction(qs, ctx, book, id);
    storage::Run("list allocations", [&] {
      for (const auto& r : qs.ListAllocationsByTransactionIDs(ctx, {id})) {
        if (!t.EnvelopeAllocations) t.EnvelopeAllocations.emplace();
        t.EnvelopeAllocations->push_back(fromAllocationRow(r));
      }
    });
    std::vector<Transaction> one;
    one.push_back(std::move(t));
    addReadParts(qs, ctx, one);
    return std::move(one.front());
  }

  // What a read of a transaction answers beside its row and splits: its
  // source marks, receipt and transfer partner's account name; three
  // statements a chunk of rows (the rows are of one book).
  static void addReadParts(const Queries& qs, const Context& ctx, std::vector<Transaction>& ts) {
    std::unordered_map<Uuid, Transaction*> byID;
    std::vector<Uuid> ids;
    ids.reserve(ts.size());
    for (Transaction& t : ts) {
      t.Sources.emplace();  // a read answers [] for none
      t.ReceiptID.reset();
      t.TransferAccountName.reset();
      byID.emplace(t.ID, &t);
      ids.push_back(t.ID);
    }
    storage::Run("read transaction sources, receipts and transfer partners", [&] {
      forEachChunk(distinct(ids), [&](const std::vector<Uuid>& part) {
        for (auto& r : qs.ListTransactionSourcesByIDs(ctx, part)) {
          byID.at(r.TransactionID)->Sources->push_back(std::move(r.Source));
        }
        for (const auto& r : qs.ListReceiptIDsByTransactions(ctx, part))
          byID.at(r.TransactionID)->ReceiptID = r.ReceiptID;
        for (auto& r : qs.GetTransferPartnerAccountNames(ctx, part)) {
          byID.at(r.ID)->TransferAccountName = std::move(r.PartnerAccountName);
        }
      });
    });
  }

  // Links each group's legs, each with one split of its whole amount without
  // envelope, inside the caller's transaction; all or nothing with it.
  static void link(const Queries& qs, const Context& ctx, const std::vector<TransferGroupLink>& groups) {
    std::vector<Uuid> legs;
    for (const auto& g : groups) {
      for (const auto& l : g.Links) legs.push_back(l.TransactionID);
    }
    if (legs.empty()) return;
    // The legs' splits are written for the amounts read before: under the
    // rows' locks, taken in id order, each leg must still exist with that
    // amount.
    std::vector<Uuid> order = distinct(legs);
    std::sort(order.begin(), order.end());
    std::unordered_map<Uuid, dbq::LockedTransactionAmounts> locked;
    storage::Run("lock transfer legs", [&] {
      forEachChunk(order, [&](const std::vector<Uuid>& part) {
        for (const auto& r : qs.LockTransactionAmounts(ctx, part)) locked.emplace(r.ID, r);
      });
    });
    size_t k = 0;
    for (const auto& g : groups) {
      for (const auto& l : g.Links) {
        auto it = locked.find(legs[k++]);
        if (it == locked.end()) throw platform::Error(ErrTransactionDeleted);
        if (it->second.AmountCents != l.AmountCents) {
          throw ConflictFailure(ConflictError{.CurrentVersion = it->second.Version});
        }
      }
    }
    linkLocked(qs, ctx, groups);
  }

  // Links each group's legs as link does, the legs already locked in this
  // transaction with the amounts given. Answers the legs as written, in the
  // order given: each row with its one split, no source marks read.
  static std::vector<Transaction> linkLocked(const Queries& qs, const Context& ctx,
                                             const std::vector<TransferGroupLink>& groups) {
    std::vector<dbq::SetTransactionTransferGroupParams> sets;
    std::vector<Uuid> legs;
    std::vector<std::pair<Uuid, EnvelopeAllocationInput>> splits;
    for (const auto& g : groups) {
      for (const auto& l : g.Links) {
        sets.push_back({l.TransactionID, g.GroupID});
        legs.push_back(l.TransactionID);
        splits.push_back({l.TransactionID, {std::nullopt, l.AmountCents}});
      }
    }
    if (legs.empty()) return {};
    std::vector<Uuid> order = distinct(legs);
    std::sort(order.begin(), order.end());
    std::unordered_map<Uuid, Transaction> written;
    // Every leg must take the group: one still linked to another
    // transaction changes no row, and the whole link is refused.
    if constexpr (Queries::kEngine == db::Engine::Postgres) {
      storage::Run("link transfer group", [&] {
        dbq::SetTransactionTransferGroupsParams p;
        for (const auto& s : sets) {
          p.IDs.push_back(s.ID);
          p.TransferGroupIDs.push_back(s.TransferGroupID);
        }
        for (const auto& r : qs.SetTransactionTransferGroups(ctx, p)) written.emplace(r.ID, fromRow(r));
      });
      if (written.size() != legs.size()) throw platform::Error(ErrTransactionAlreadyTransfer);
    } else {
      std::optional<platform::Error> failed;
      qs.SetTransactionTransferGroupBatch(ctx, sets).QueryRow([&](int i, db::models::Transaction& r,
                                                                  const platform::Error* err) {
        if (!err) {
          written.emplace(r.ID, fromRow(r));
          return;
        }
        if (failed) return;
        failed = db::IsNoRows(*err) ? platform::Error(ErrTransactionAlreadyTransfer)
                                    : err->Wrap(fmt::format("link transfer group for transaction {}",
                                                            legs[static_cast<size_t>(i)].String()));
      });
      if (failed) throw *failed;
    }
    // Each leg's splits become one without envelope for its whole amount.
    deleteAllocationsOf(qs, ctx, order);
    std::vector<EnvelopeAllocation> made = insertSplits(qs, ctx, splits);
    std::vector<Transaction> out;
    out.reserve(legs.size());
    for (size_t k = 0; k < legs.size(); ++k) {
      Transaction t = written.at(legs[k]);
      t.EnvelopeAllocations = std::vector<EnvelopeAllocation>{std::move(made[k])};
      t.Sources.emplace();  // a read answers [] for none
      out.push_back(std::move(t));
    }
    return out;
  }

  // The account's new initial balance with its one split, its source mark
  // and the account's reference to it, inside the caller's transaction: a
  // failure leaves no transaction that no account calls its own. Two first
  // initial balances set at once both found none: the second to write meets
  // the first's bank id ("initial-balance") and is a conflict.
  static Transaction createInitialBalance(const Queries& qs, const Context& ctx, Uuid book, Uuid account,
                                          platform::Date date, int64_t amountCents, std::optional<Uuid> envelope,
                                          const std::string& source) {
    return storage::Run(
        "create initial balance transaction", storage::Keep(ErrAccountNotFound),
        storage::Keep(platform::ErrBalanceOutOfRange), storage::Unique(ErrConflict), [&] {
          Transaction t = fromRow(qs.CreateImportedTransaction(
              ctx, {Uuid::New(), book, account, date, std::string(kInitialBalancePayee), std::nullopt, amountCents,
                    std::string(kStatusCleared), std::nullopt, std::string(kInitialBalanceExternalID), std::nullopt}));
          t.EnvelopeAllocations = insertAllocations(qs, ctx, t.ID, {EnvelopeAllocationInput{envelope, amountCents}});
          addSources(qs, ctx, t.ID, {source});
          requireBalances(qs, ctx, book, {{account, amountCents}}, {EnvelopeAllocationInput{envelope, amountCents}});
          storage::Run("set account initial balance reference", storage::NoRow(ErrAccountNotFound), [&] {
            (void)qs.SetInitialBalanceTransaction(ctx, {account, book, t.ID});
          });
          return t;
        });
  }

  static Transaction create(const Queries& qs, const Context& ctx, const CreateTransactionParams& p) {
    Transaction t =
        storage::Run("create transaction", [&] { return fromRow(qs.CreateTransaction(ctx, createParams(p))); });
    t.EnvelopeAllocations = insertAllocations(qs, ctx, t.ID, p.Allocations);
    addSources(qs, ctx, t.ID, p.Sources);
    requireBalances(qs, ctx, p.BookID, {{p.AccountID, p.AmountCents}}, p.Allocations);
    return t;
  }

  static Transaction update(const Queries& qs, const Context& ctx, Uuid book, Uuid id,
                            const UpdateTransactionParams& p) {
    Transaction t =
        updateRow(qs, ctx, book, id,
                  {id, book, p.Date, p.PostedDate, p.Payee, p.Memo, p.AmountCents, p.Status, p.Version, p.ModifiedBy});
    deleteAllocations(qs, ctx, id);
    t.EnvelopeAllocations = insertAllocations(qs, ctx, id, p.Allocations);
    requireBalances(qs, ctx, book, {{t.AccountID, p.AmountCents}}, p.Allocations);
    return t;
  }

  static void deleteRow(const Queries& qs, const Context& ctx, Uuid book, Uuid id, int32_t version) {
    clearPartner(qs, ctx, book, id);
    int64_t n = storage::Run("delete transaction", [&] { return qs.DeleteTransaction(ctx, {id, book, version}); });
    if (n == 0) throwStale(qs, ctx, book, id, version);
  }

  static std::vector<EnvelopeAllocation> replaceAllocations(const Queries& qs, const Context& ctx, Uuid book,
                                                            Uuid transactionID,
                                                            const std::vector<EnvelopeAllocationInput>& splits,
                                                            std::optional<int64_t> amountCents) {
    return storage::Run("assign envelope splits", storage::Keep(ErrTransactionDeleted), storage::Keep(ErrConflict),
                        storage::Keep(platform::ErrBalanceOutOfRange), [&] {
                          // Under the row's lock: a transaction deleted since it was read is
                          // gone, and one whose amount changed no longer fits splits made for
                          // the amount read.
                          dbq::LockedTransactionAmount locked =
                              storage::Run("lock transaction", storage::NoRow(ErrTransactionDeleted),
                                           [&] { return qs.LockTransactionAmount(ctx, transactionID); });
                          if (amountCents && *amountCents != locked.AmountCents)
                            throw ConflictFailure(ConflictError{.CurrentVersion = locked.Version});
                          deleteAllocations(qs, ctx, transactionID);
                          auto written = insertAllocations(qs, ctx, transactionID, splits);
                          requireBalances(qs, ctx, book, {}, splits);
                          return written;
                        });
  }

  static Transaction merge(const Queries& qs, const Context& ctx, const MergeParams& p) {
    return storage::Run("merge transactions", storage::Keep(ErrTransactionDeleted), storage::Keep(ErrConflict),
                        storage::Keep(ErrMergeMultipleReconciled), [&] {
      // Every merged row under its lock, taken in id order like a link's,
      // so that two writers never wait on each other in a circle. A row
      // gone since it was read is deleted; amounts changed since make the
      // merged amount stale, a conflict.
      std::vector<Uuid> rows = p.DeleteIDs;
      rows.push_back(p.PrimaryID);
      std::sort(rows.begin(), rows.end());
      int64_t total = 0;
      bool overflow = false;
      for (const auto& id : rows) {
        int64_t amount = storage::Run("lock transaction", storage::NoRow(ErrTransactionDeleted),
                                      [&] { return qs.LockTransactionAmount(ctx, id).AmountCents; });
        overflow = overflow || __builtin_add_overflow(total, amount, &total);
      }
      if (overflow || total != p.AmountCents) throw ConflictFailure(ConflictError{});
      for (const auto& id : p.DeleteIDs) {
        const int64_t n = storage::Run(fmt::format("delete merged transaction {}", id.String()), [&] {
          clearPartner(qs, ctx, p.BookID, id);
          return qs.DeleteTransactionUnchecked(ctx, {id, p.BookID});
        });
        // Under its lock the row is there: it is reconciled, which only the survivor may be.
        if (n == 0) throw platform::Error(ErrMergeMultipleReconciled);
      }
      Transaction current =
          storage::Run("get merge target", [&] { return getTransaction(qs, ctx, p.BookID, p.PrimaryID); });
      // At the version just read, so the primary cannot change in between
      // unnoticed; no last modifier.
      Transaction t = updateRow(qs, ctx, p.BookID, p.PrimaryID,
                                {p.PrimaryID, p.BookID, p.Date, p.PostedDate, p.Payee, p.Memo, p.AmountCents, p.Status,
                                 current.Version, std::nullopt},
                                /*merged=*/true);
      deleteAllocations(qs, ctx, t.ID);
      t.EnvelopeAllocations = insertAllocations(qs, ctx, t.ID, p.Allocations);
      addSources(qs, ctx, t.ID, p.Sources);
      return t;
    });
  }

  // A batch of new transactions with their splits and marks (SQLite), as a
  // statement import's commit writes its rows: several rows a statement,
  // none answered back, then the batch's rows read in one statement a chunk
  // of ids. (A statement that answers its row runs once a row, and each
  // statement's own cost then comes on top of every row's writes.)
  static void writeBatchInGroups(const Queries& qs, const Context& ctx, const std::vector<CreateTransactionParams>& ps,
                                 std::vector<Transaction>& out) {
    const auto ids = ascendingIDs(ps.size());
    std::optional<platform::Error> failed;
    auto note = [&](std::string_view what) {
      return [&failed, what](int, const platform::Error* err) {
        if (err && !failed) failed = err->Wrap(what);
      };
    };
    {
      std::vector<dbq::CreateTransactionParams> rows;
      rows.reserve(ps.size());
      for (size_t i = 0; i < ps.size(); ++i) {
        rows.push_back(createParams(ps[i]));
        rows.back().ID = ids[i];
      }
      qs.CreateTransactionRows(ctx, rows).Exec(note("create transaction"));
      if (failed) throw *failed;
    }
    size_t read = 0;
    storage::Run("read created transactions", [&] {
      forEachChunk(ids, [&](const std::vector<Uuid>& part) {
        for (const auto& row : qs.ListTransactionsByIDs(ctx, part)) {
          const auto at = std::lower_bound(ids.begin(), ids.end(), row.ID);
          Transaction& t = out[static_cast<size_t>(at - ids.begin())];
          t = fromRow(row);
          t.EnvelopeAllocations.emplace();
          ++read;
        }
      });
    });
    // Every row written is read back, or the batch answers no row at all.
    if (read != ids.size()) {
      throw platform::Error::Plain("read created transactions: " + std::to_string(read) + " of " +
                                   std::to_string(ids.size()) + " rows found");
    }

    std::vector<dbq::CreateTransactionEnvelopeAllocationParams> splits;
    std::vector<size_t> owner;
    for (size_t i = 0; i < ps.size(); ++i) {
      for (const auto& a : ps[i].Allocations) {
        splits.push_back({Uuid(), ids[i], a.EnvelopeID, a.AmountCents, std::nullopt});
        owner.push_back(i);
      }
    }
    const auto splitIDs = ascendingIDs(splits.size());
    for (size_t k = 0; k < splits.size(); ++k) splits[k].ID = splitIDs[k];
    if (!splits.empty()) {
      qs.CreateTransactionEnvelopeAllocationRows(ctx, splits).Exec(note("create allocation"));
      if (failed) throw *failed;
      for (size_t k = 0; k < splits.size(); ++k) {
        out[owner[k]].EnvelopeAllocations->push_back(
            EnvelopeAllocation{splits[k].ID, splits[k].EnvelopeID, splits[k].AmountCents});
      }
    }
    std::vector<dbq::AddTransactionSourceParams> marks;
    for (size_t i = 0; i < ps.size(); ++i) {
      for (const auto& s : ps[i].Sources) marks.push_back({ids[i], s});
    }
    if (!marks.empty()) {
      qs.AddTransactionSourceBatch(ctx, marks).Exec(note("add transaction source"));
      if (failed) throw *failed;
    }
  }

  // The same in three statements for the whole batch (PostgreSQL): the
  // statement triggers that keep the accounts' balances then run once for
  // the batch instead of once a row, so the batch's cost stays with its own
  // rows whatever the book already holds.
  static void writeBatchSetBased(const Queries& qs, const Context& ctx, const std::vector<CreateTransactionParams>& ps,
                                 std::vector<Transaction>& out) {
    dbq::CreateTransactionsParams rows;
    const auto ids = ascendingIDs(ps.size());
    std::unordered_map<Uuid, size_t> at;
    at.reserve(ps.size());
    for (size_t i = 0; i < ps.size(); ++i) {
      const auto& p = ps[i];
      at.emplace(ids[i], i);
      rows.IDs.push_back(ids[i]);
      rows.BookIDs.push_back(p.BookID);
      rows.AccountIDs.push_back(p.AccountID);
      rows.Dates.push_back(p.Date.String());
      rows.PostedDates.push_back(p.PostedDate ? p.PostedDate->String() : std::string());
      rows.Payees.push_back(p.Payee);
      rows.Memos.push_back(p.Memo.value_or(std::string()));
      rows.HasMemos.push_back(p.Memo ? 1 : 0);
      rows.AmountCents.push_back(p.AmountCents);
      rows.Statuses.push_back(p.Status);
    }
    storage::Run("create transaction", [&] {
      for (const auto& row : qs.CreateTransactions(ctx, rows)) {
        Transaction& t = out[at.at(row.ID)];
        t = fromRow(row);
        t.EnvelopeAllocations.emplace();
      }
    });

    // Splits keep the order given: ascending ids, each looked up by its own.
    dbq::CreateTransactionEnvelopeAllocationsParams splits;
    std::vector<size_t> owner;
    for (size_t i = 0; i < ps.size(); ++i) {
      for (const auto& a : ps[i].Allocations) {
        splits.TransactionIDs.push_back(out[i].ID);
        splits.EnvelopeIDs.push_back(a.EnvelopeID ? a.EnvelopeID->String() : std::string());
        splits.AmountCents.push_back(a.AmountCents);
        owner.push_back(i);
      }
    }
    if (!owner.empty()) {
      splits.IDs = ascendingIDs(owner.size());
      std::unordered_map<Uuid, size_t> splitAt;
      splitAt.reserve(owner.size());
      for (size_t k = 0; k < owner.size(); ++k) splitAt.emplace(splits.IDs[k], k);
      std::vector<std::optional<EnvelopeAllocation>> made(owner.size());
      storage::Run("create allocation", [&] {
        for (const auto& row : qs.CreateTransactionEnvelopeAllocations(ctx, splits)) {
          made[splitAt.at(row.ID)] = fromAllocationRow(row);
        }
      });
      for (size_t k = 0; k < owner.size(); ++k) out[owner[k]].EnvelopeAllocations->push_back(std::move(*made[k]));
    }

    dbq::AddTransactionSourcesParams marks;
    for (size_t i = 0; i < ps.size(); ++i) {
      for (const auto& s : ps[i].Sources) {
        marks.TransactionIDs.push_back(out[i].ID);
        marks.Sources.push_back(s);
      }
    }
    if (!marks.Sources.empty()) storage::Run("add transaction source", [&] { qs.AddTransactionSources(ctx, marks); });
  }

  static dbq::CreateTransactionParams createParams(const CreateTransactionParams& p) {
    return {Uuid::New(), p.BookID, p.AccountID, p.Date, p.PostedDate, p.Payee, p.Memo, p.AmountCents, p.Status};
  }

  static Transaction getTransaction(const Queries& qs, const Context& ctx, Uuid book, Uuid id) {
    return storage::Run("get transaction", storage::NoRow(ErrNotFound), [&] {
      return fromRow(qs.GetTransaction(ctx, {id, book}));
    });
  }

  // Writes the row at the version the parameters name: a ConflictError when
  // it is at another, ErrTransactionDeleted when it is gone. Only a merge's
  // survivor (`merged`) may be a reconciled row; any other write of one is
  // ErrTransactionLocked.
  static Transaction updateRow(const Queries& qs, const Context& ctx, Uuid book, Uuid id,
                               const dbq::UpdateTransactionParams& p, bool merged = false) {
    auto row = storage::Find("update transaction", [&] {
      return merged ? qs.UpdateMergedTransaction(ctx, p) : qs.UpdateTransaction(ctx, p);
    });
    if (!row) throwStale(qs, ctx, book, id, p.Version);
    return fromRow(*row);
  }

  // The other leg of the transaction's transfer leaves the group: no
  // transaction keeps the group of a partner that is gone.
  static void clearPartner(const Queries& qs, const Context& ctx, Uuid book, Uuid id) {
    storage::Run("clear transfer partner", [&] { qs.ClearTransferPartner(ctx, {id, book}); });
  }

  template <class F>
  static std::vector<transferScanRow> scanRows(std::string_view what, F&& read) {
    std::vector<dbq::ListTransferScanRow> rows = storage::Run(what, [&] { return read(); });
    std::vector<transferScanRow> out;
    out.reserve(rows.size());
    for (auto& r : rows) out.push_back(fromScanRow(r));
    return out;
  }

  // The balance bound for the amounts a write put on accounts and, by its
  // splits, on envelopes (splits without one aside); a refusal rolls the
  // write back.
  static void requireBalances(const Queries& qs, const Context& ctx, Uuid book,
                              const std::vector<envelopes::Placed>& accounts,
                              const std::vector<EnvelopeAllocationInput>& splits) {
    std::vector<envelopes::Placed> envelopes;
    for (const auto& s : splits) {
      if (s.EnvelopeID) envelopes.emplace_back(*s.EnvelopeID, s.AmountCents);
    }
    envelopes::RequireBalancesInRange(qs, ctx, book, accounts, envelopes);
  }

  static void deleteAllocations(const Queries& qs, const Context& ctx, Uuid transactionID) {
    storage::Run("delete allocations", [&] { qs.DeleteTransactionEnvelopeAllocations(ctx, transactionID); });
  }

  // Every split of the transactions, a statement per chunk of them.
  static void deleteAllocationsOf(const Queries& qs, const Context& ctx, const std::vector<Uuid>& ids) {
    storage::Run("delete allocations", [&] {
      forEachChunk(ids, [&](const std::vector<Uuid>& part) { qs.DeleteAllocationsOfTransactions(ctx, part); });
    });
  }

  // Writes the splits of one transaction in order and returns them.
  static std::vector<EnvelopeAllocation> insertAllocations(const Queries& qs, const Context& ctx, Uuid transactionID,
                                                           const std::vector<EnvelopeAllocationInput>& splits) {
    std::vector<std::pair<Uuid, EnvelopeAllocationInput>> of;
    of.reserve(splits.size());
    for (const auto& split : splits) of.emplace_back(transactionID, split);
    return insertSplits(qs, ctx, of);
  }

  // Writes the splits, each of its transaction, and returns them in the
  // order given; their ids ascend in that order. One statement on
  // PostgreSQL, a batch on SQLite.
  static std::vector<EnvelopeAllocation> insertSplits(
      const Queries& qs, const Context& ctx, const std::vector<std::pair<Uuid, EnvelopeAllocationInput>>& splits) {
    std::vector<EnvelopeAllocation> out(splits.size());
    if (splits.empty()) return out;
    const auto ids = ascendingIDs(splits.size());
    if constexpr (Queries::kEngine == db::Engine::Postgres) {
      dbq::CreateTransactionEnvelopeAllocationsParams rows;
      std::unordered_map<Uuid, size_t> at;
      at.reserve(splits.size());
      for (size_t k = 0; k < splits.size(); ++k) {
        const auto& [transaction, split] = splits[k];
        rows.IDs.push_back(ids[k]);
        rows.TransactionIDs.push_back(transaction);
        rows.EnvelopeIDs.push_back(split.EnvelopeID ? split.EnvelopeID->String() : std::string());
        rows.AmountCents.push_back(split.AmountCents);
        at.emplace(ids[k], k);
      }
      storage::Run("create allocation", [&] {
        for (const auto& row : qs.CreateTransactionEnvelopeAllocations(ctx, rows)) {
          out[at.at(row.ID)] = fromAllocationRow(row);
        }
      });
    } else {
      std::vector<dbq::CreateTransactionEnvelopeAllocationParams> rows;
      rows.reserve(splits.size());
      for (size_t k = 0; k < splits.size(); ++k) {
        const auto& [transaction, split] = splits[k];
        rows.push_back({ids[k], transaction, split.EnvelopeID, split.AmountCents, std::nullopt});
      }
      std::optional<platform::Error> failed;
      qs.CreateTransactionEnvelopeAllocationBatch(ctx, rows).QueryRow(
          [&](int i, db::models::TransactionEnvelopeAllocation& row, const platform::Error* err) {
            if (err) {
              if (!failed) failed = err->Wrap("create allocation");
              return;
            }
            out[static_cast<size_t>(i)] = fromAllocationRow(row);
          });
      if (failed) throw *failed;
    }
    return out;
  }

  static void addSources(const Queries& qs, const Context& ctx, Uuid transactionID,
                         const std::vector<std::string>& sources) {
    for (const auto& s : sources) {
      storage::Run("add transaction source", [&] { qs.AddTransactionSource(ctx, {transactionID, s}); });
    }
  }

  // Calls fn with the ids in parts that SQLite can take in one statement;
  // PostgreSQL gets the whole list at once.
  template <class F>
  static void forEachChunk(const std::vector<Uuid>& ids, F&& fn) {
    if constexpr (Queries::kEngine == db::Engine::SQLite) {
      for (size_t i = 0; i < ids.size(); i += kSQLiteListChunk) {
        size_t end = std::min(ids.size(), i + kSQLiteListChunk);
        fn(std::vector<Uuid>(ids.begin() + static_cast<std::ptrdiff_t>(i),
                             ids.begin() + static_cast<std::ptrdiff_t>(end)));
      }
    } else {
      fn(ids);
    }
  }

  db::Database& db_;
  Queries q_;
};

std::unique_ptr<Repository> NewRepository(db::Database& database) {
  return db::MakeRepository<RepositoryOf, dbq::Accounts, dbq::EnvelopeAssignmentRules, dbq::Envelopes, dbq::Receipts,
                            dbq::Reconciliations, dbq::Transactions>(database);
}

}  // namespace zorv::transactions
