// The transaction store, written once over the Queries of either engine.

#include "internal/transactions/repository.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "db/core/errors.hpp"
#include "db/core/tx.hpp"
#include "db/queries/queries.hpp"

namespace zorv::transactions {

namespace dbq = db::queries;

namespace {

// SQLite takes one parameter per element of a list. Lists longer than this
// go out in several statements, so no statement passes the variable limit of
// any SQLite build (the smallest default is 999).
constexpr size_t kSQLiteListChunk = 900;

Transaction fromRow(const db::models::Transaction& r) {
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

// The statement of a stale or missing row: a ConflictError while the row is
// there, ErrTransactionDeleted when it is gone. A failed read is neither.
template <class Queries>
[[noreturn]] void throwStale(const Queries& qs, const Context& ctx, Uuid book, Uuid id, int32_t expected) {
  std::optional<dbq::GetTransactionVersionRow> row;
  try {
    row = qs.GetTransactionVersion(ctx, {id, book});
  } catch (const platform::Error& e) {
    if (db::IsNoRows(e)) throw platform::Error(ErrTransactionDeleted);
    throw e.Wrap("read transaction version");
  }
  throw ConflictFailure(
      ConflictError{expected, row->Version, row->UpdatedAt, row->ModifierEmail.value_or(std::string())});
}

}  // namespace

template <class Queries>
class RepositoryOf final : public Repository {
 public:
  explicit RepositoryOf(db::Database& database) : db_(database), q_(Queries::New(database)) {}

  void AddTransactionSources(const Context& ctx, Uuid transactionID, const std::vector<std::string>& sources) override {
    addSources(q_, ctx, transactionID, sources);
  }

  AllocationMap AllocationsByTransaction(const Context& ctx, const std::vector<Uuid>& ids) override {
    AllocationMap out;
    if (ids.empty()) return out;
    try {
      forEachChunk(distinct(ids), [&](const std::vector<Uuid>& part) {
        for (const auto& r : q_.ListAllocationsByTransactionIDs(ctx, part)) {
          out[r.TransactionID].push_back(fromAllocationRow(r));
        }
      });
    } catch (const platform::Error& e) {
      throw e.Wrap("list allocations");
    }
    return out;
  }

  void AssignAllocationsEnvelope(const Context& ctx, Uuid book, const std::vector<Uuid>& allocationIDs,
                                 std::optional<Uuid> envelope) override {
    db::InTx(db_, ctx, [&](db::Tx& tx) {
      auto qs = q_.WithTx(tx);
      for (const auto& id : allocationIDs) {
        try {
          (void)qs.GetAllocationForHousehold(ctx, {id, book});
        } catch (const platform::Error& e) {
          if (db::IsNoRows(e)) throw platform::Error(ErrAllocationNotFound);
          throw e.Wrap("get allocation");
        }
        try {
          qs.SetAllocationEnvelope(ctx, {id, envelope});
        } catch (const platform::Error& e) {
          throw e.Wrap("set allocation envelope");
        }
      }
    });
  }

  std::vector<Transaction> AssignEnvelope(const Context& ctx, Uuid book, const std::vector<Uuid>& ids,
                                          std::optional<Uuid> envelope) override {
    return db::InTx(db_, ctx, [&](db::Tx& tx) {
      auto qs = q_.WithTx(tx);
      std::vector<Transaction> out;
      out.reserve(ids.size());
      for (const auto& id : ids) {
        Transaction t = getTransaction(qs, ctx, book, id);
        deleteAllocations(qs, ctx, id);
        t.EnvelopeAllocations = insertAllocations(qs, ctx, id, {EnvelopeAllocationInput{envelope, t.AmountCents}});
        out.push_back(std::move(t));
      }
      return out;
    });
  }

  Transaction CreateTransaction(const Context& ctx, const CreateTransactionParams& p) override {
    return db::InTx(db_, ctx, [&](db::Tx& tx) {
      auto qs = q_.WithTx(tx);
      Transaction t;
      try {
        t = fromRow(qs.CreateTransaction(ctx, createParams(p)));
      } catch (const platform::Error& e) {
        throw e.Wrap("create transaction");
      }
      t.EnvelopeAllocations = insertAllocations(qs, ctx, t.ID, p.Allocations);
      addSources(qs, ctx, t.ID, p.Sources);
      return t;
    });
  }

  std::vector<Transaction> CreateTransactions(const Context& ctx,
                                              const std::vector<CreateTransactionParams>& ps) override {
    if (ps.empty()) return {};
    return db::InTx(db_, ctx, [&](db::Tx& tx) {
      auto qs = q_.WithTx(tx);
      std::vector<dbq::CreateTransactionParams> rows;
      rows.reserve(ps.size());
      for (const auto& p : ps) rows.push_back(createParams(p));
      std::vector<Transaction> out(ps.size());
      std::optional<platform::Error> failed;
      qs.CreateTransactionBatch(ctx, rows).QueryRow(
          [&](int i, db::models::Transaction& row, const platform::Error* err) {
            if (err) {
              if (!failed) failed = err->Wrap("create transaction");
              return;
            }
            out[static_cast<size_t>(i)] = fromRow(row);
            out[static_cast<size_t>(i)].EnvelopeAllocations.emplace();
          });
      if (failed) throw *failed;

      std::vector<dbq::CreateTransactionEnvelopeAllocationParams> splits;
      std::vector<size_t> owner;
      for (size_t i = 0; i < ps.size(); ++i) {
        for (const auto& a : ps[i].Allocations) {
          splits.push_back({Uuid(), out[i].ID, a.EnvelopeID, a.AmountCents, std::nullopt});
          owner.push_back(i);
        }
      }
      auto ids = ascendingIDs(splits.size());
      for (size_t k = 0; k < splits.size(); ++k) splits[k].ID = ids[k];
      if (!splits.empty()) {
        qs.CreateTransactionEnvelopeAllocationBatch(ctx, splits)
            .QueryRow([&](int k, db::models::TransactionEnvelopeAllocation& row, const platform::Error* err) {
              if (err) {
                if (!failed) failed = err->Wrap("create allocation");
                return;
              }
              out[owner[static_cast<size_t>(k)]].EnvelopeAllocations->push_back(fromAllocationRow(row));
            });
        if (failed) throw *failed;
      }
      for (size_t i = 0; i < ps.size(); ++i) addSources(qs, ctx, out[i].ID, ps[i].Sources);
      return out;
    });
  }

  void DeleteTransaction(const Context& ctx, Uuid book, Uuid id, int32_t version) override {
    int64_t n = 0;
    try {
      n = q_.DeleteTransaction(ctx, {id, book, version});
    } catch (const platform::Error& e) {
      throw e.Wrap("delete transaction");
    }
    if (n == 0) throwStale(q_, ctx, book, id, version);
  }

  Transaction GetTransaction(const Context& ctx, Uuid book, Uuid id) override {
    return getTransaction(q_, ctx, book, id);
  }

  ReceiptMap ListReceiptIDsByBook(const Context& ctx, Uuid book) override {
    ReceiptMap out;
    for (const auto& r : q_.ListReceiptIDsByBook(ctx, book)) out.emplace(r.TransactionID, r.ReceiptID);
    return out;
  }

  std::vector<RecentTransaction> ListRecentTransactionsByHousehold(const Context& ctx, Uuid book,
                                                                   int32_t limit) override {
    std::vector<dbq::ListRecentTransactionsByHouseholdRow> rows;
    try {
      rows = q_.ListRecentTransactionsByHousehold(ctx, {book, limit});
    } catch (const platform::Error& e) {
      throw e.Wrap("list recent transactions");
    }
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

  std::vector<Transaction> ListTransactionsByAccount(const Context& ctx, Uuid book, Uuid account) override {
    std::vector<db::models::Transaction> rows;
    try {
      rows = q_.ListTransactionsByAccount(ctx, {account, book});
    } catch (const platform::Error& e) {
      throw e.Wrap("list transactions");
    }
    std::vector<Transaction> out;
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back(fromRow(r));
    return out;
  }

  std::vector<EnvelopeTransaction> ListTransactionsByEnvelope(const Context& ctx, Uuid book, Uuid envelope) override {
    std::vector<dbq::ListTransactionsByEnvelopeRow> rows;
    try {
      rows = q_.ListTransactionsByEnvelope(ctx, {envelope, book});
    } catch (const platform::Error& e) {
      throw e.Wrap("list transactions by envelope");
    }
    std::vector<EnvelopeTransaction> out;
    out.reserve(rows.size());
    for (auto& r : rows) {
      out.push_back(EnvelopeTransaction{r.ID, r.AccountID, std::move(r.AccountName), r.Date, std::move(r.Payee),
                                        std::move(r.Memo), r.AmountCents, std::move(r.Status), std::nullopt,
                                        std::nullopt});
    }
    return out;
  }

  std::vector<HouseholdTransaction> ListTransactionsByHousehold(const Context& ctx, Uuid book) override {
    std::vector<dbq::ListTransactionsByHouseholdRow> rows;
    try {
      rows = q_.ListTransactionsByHousehold(ctx, book);
    } catch (const platform::Error& e) {
      throw e.Wrap("list transactions by household");
    }
    std::vector<HouseholdTransaction> out;
    out.reserve(rows.size());
    for (auto& r : rows) {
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
      out.push_back(std::move(t));
    }
    return out;
  }

  std::optional<Uuid> ReceiptIDOf(const Context& ctx, Uuid book, Uuid id) override {
    try {
      return q_.GetReceiptIDByTransaction(ctx, {id, book});
    } catch (const platform::Error& e) {
      if (db::IsNoRows(e)) return std::nullopt;
      throw e.Wrap("get receipt id");
    }
  }

  std::vector<EnvelopeAllocation> ReplaceAllocations(const Context& ctx, Uuid transactionID,
                                                     const std::vector<EnvelopeAllocationInput>& splits) override {
    try {
      return db::InTx(db_, ctx, [&](db::Tx& tx) {
        auto qs = q_.WithTx(tx);
        deleteAllocations(qs, ctx, transactionID);
        return insertAllocations(qs, ctx, transactionID, splits);
      });
    } catch (const platform::Error& e) {
      throw e.Wrap("assign envelope splits");
    }
  }

  std::vector<std::string> SourcesOf(const Context& ctx, Uuid id) override {
    try {
      return q_.ListTransactionSources(ctx, id);
    } catch (const platform::Error& e) {
      throw e.Wrap("list transaction sources");
    }
  }

  NameMap TransferAccountNames(const Context& ctx, const std::vector<Uuid>& ids) override {
    NameMap out;
    if (ids.empty()) return out;
    try {
      forEachChunk(distinct(ids), [&](const std::vector<Uuid>& part) {
        for (auto& r : q_.GetTransferPartnerAccountNames(ctx, part)) {
          out.insert_or_assign(r.ID, std::move(r.PartnerAccountName));
        }
      });
    } catch (const platform::Error& e) {
      throw e.Wrap("get transfer partner account names");
    }
    return out;
  }

  Transaction UpdateTransaction(const Context& ctx, Uuid book, Uuid id, const UpdateTransactionParams& p) override {
    return db::InTx(db_, ctx, [&](db::Tx& tx) {
      auto qs = q_.WithTx(tx);
      std::optional<db::models::Transaction> row;
      try {
        row = qs.UpdateTransaction(
            ctx, {id, book, p.Date, p.PostedDate, p.Payee, p.Memo, p.AmountCents, p.Status, p.Version, p.ModifiedBy});
      } catch (const platform::Error& e) {
        if (!db::IsNoRows(e)) throw e.Wrap("update transaction");
      }
      if (!row) throwStale(qs, ctx, book, id, p.Version);
      Transaction t = fromRow(*row);
      deleteAllocations(qs, ctx, id);
      t.EnvelopeAllocations = insertAllocations(qs, ctx, id, p.Allocations);
      return t;
    });
  }

 private:
  static dbq::CreateTransactionParams createParams(const CreateTransactionParams& p) {
    return {Uuid::New(), p.BookID, p.AccountID, p.Date, p.PostedDate, p.Payee, p.Memo, p.AmountCents, p.Status};
  }

  static Transaction getTransaction(const Queries& qs, const Context& ctx, Uuid book, Uuid id) {
    try {
      return fromRow(qs.GetTransaction(ctx, {id, book}));
    } catch (const platform::Error& e) {
      if (db::IsNoRows(e)) throw platform::Error(ErrNotFound);
      throw e.Wrap("get transaction");
    }
  }

  static void deleteAllocations(const Queries& qs, const Context& ctx, Uuid transactionID) {
    try {
      qs.DeleteTransactionEnvelopeAllocations(ctx, transactionID);
    } catch (const platform::Error& e) {
      throw e.Wrap("delete allocations");
    }
  }

  // Writes the splits in order (one exchange on PostgreSQL) and returns them.
  static std::vector<EnvelopeAllocation> insertAllocations(const Queries& qs, const Context& ctx, Uuid transactionID,
                                                           const std::vector<EnvelopeAllocationInput>& splits) {
    std::vector<EnvelopeAllocation> out;
    if (splits.empty()) return out;
    auto ids = ascendingIDs(splits.size());
    std::vector<dbq::CreateTransactionEnvelopeAllocationParams> rows;
    rows.reserve(splits.size());
    for (size_t i = 0; i < splits.size(); ++i) {
      rows.push_back({ids[i], transactionID, splits[i].EnvelopeID, splits[i].AmountCents, std::nullopt});
    }
    out.resize(splits.size());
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
    return out;
  }

  static void addSources(const Queries& qs, const Context& ctx, Uuid transactionID,
                         const std::vector<std::string>& sources) {
    for (const auto& s : sources) {
      try {
        qs.AddTransactionSource(ctx, {transactionID, s});
      } catch (const platform::Error& e) {
        throw e.Wrap("add transaction source");
      }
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

std::unique_ptr<Repository> NewRepository(db::Database& database) { return db::MakeRepository<RepositoryOf>(database); }

}  // namespace zorv::transactions
