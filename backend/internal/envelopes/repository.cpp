#include "internal/envelopes/repository.hpp"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "db/core/errors.hpp"
#include "db/core/tx.hpp"
#include "db/queries/accounts_statements.hpp"
#include "db/queries/envelopes_statements.hpp"
#include "db/queries/transactions_statements.hpp"
#include "internal/envelopes/balance_limits.hpp"

namespace zorv::envelopes {

namespace {

Stack stackFromGen(const db::models::Stack& s) {
  return Stack{s.ID,      s.Name,      s.SortOrder, s.SystemKind, s.FaviconFetchedAt.has_value(), s.FaviconFetchedAt,
               s.Version, s.CreatedAt, s.UpdatedAt};
}

Envelope envelopeFromGen(const db::models::Envelope& e, int64_t balance, bool activity) {
  return Envelope{e.ID,
                  e.StackID,
                  e.Name,
                  e.AllowNegative,
                  e.Version,
                  e.SortOrder,
                  e.IsArchived,
                  balance,
                  balance == 0 && !activity,
                  e.SystemKind,
                  e.FaviconFetchedAt.has_value(),
                  e.FaviconFetchedAt,
                  e.CreatedAt,
                  e.UpdatedAt};
}

EnvelopeTransfer transferFromGen(const db::models::EnvelopeTransfer& t) {
  return EnvelopeTransfer{t.ID, t.FromEnvelopeID, t.ToEnvelopeID, t.AmountCents, t.Date, t.Note, t.CreatedAt};
}

EnvelopeAllocation allocationFromGen(const db::models::EnvelopeAllocation& a) {
  return EnvelopeAllocation{a.ID, a.EnvelopeID, a.AmountCents, a.EffectiveDate, a.Note, a.CreatedAt};
}

// The answer to a guarded write that touched nothing: a conflict when the
// record is still there (at another version), else `not_found`.
[[noreturn]] inline void ThrowStale(const std::optional<db::queries::GetEnvelopeVersionRow>& current, int32_t expected,
                                    const platform::ErrorCode& not_found) {
  if (!current) throw platform::Error(not_found);
  throw platform::Error(ErrConflict)
      .WithPayload(ConflictError{expected, current->Version, current->UpdatedAt, current->ModifierEmail.value_or("")});
}

template <class Queries>
class RepositoryOf final : public Repository {
 public:
  explicit RepositoryOf(db::Database& database) : db_(database), q_(Queries::New(database)) {}

  Stack CreateStack(const Context& ctx, Uuid book, const std::string& name, int32_t sort_order) override {
    try {
      return stackFromGen(q_.CreateStack(ctx, {Uuid::New(), book, name, sort_order}));
    } catch (const platform::Error& e) {
      if (db::IsUniqueViolation(e)) throw platform::Error(ErrDuplicateStackName);
      throw e.Wrap("create stack");
    }
  }

  std::vector<Stack> ListStacks(const Context& ctx, Uuid book) override {
    std::vector<Stack> out;
    try {
      for (const auto& s : q_.ListStacks(ctx, book)) out.push_back(stackFromGen(s));
    } catch (const platform::Error& e) {
      throw e.Wrap("list stacks");
    }
    return out;
  }

  Stack GetStack(const Context& ctx, Uuid book, Uuid id) override { return getStack(q_, ctx, book, id); }

  Stack UpdateStack(const Context& ctx, Uuid book, Uuid id, const std::string& name, int32_t sort_order,
                    int32_t version, std::optional<Uuid> last_modified_by) override {
    std::optional<db::models::Stack> row;
    try {
      row = q_.UpdateStack(ctx, {id, book, name, sort_order, version, last_modified_by});
    } catch (const platform::Error& e) {
      if (db::IsUniqueViolation(e)) throw platform::Error(ErrDuplicateStackName);
      if (!db::IsNoRows(e)) throw e.Wrap("update stack");
    }
    if (!row) ThrowStale(stackVersion(q_, ctx, book, id), version, ErrStackNotFound);
    return stackFromGen(*row);
  }

  void DeleteStack(const Context& ctx, Uuid book, Uuid id, int32_t version, const StackGuard& guard) override {
    db::InTx(db_, ctx, [&](auto& tx) {
      auto q = q_.WithTx(tx);
      Stack current = getStack(q, ctx, book, id);
      if (guard) guard(current);
      int64_t n = 0;
      try {
        n = q.DeleteStack(ctx, {id, book, version});
      } catch (const platform::Error& e) {
        throw e.Wrap("delete stack");
      }
      if (n == 0) ThrowStale(stackVersion(q, ctx, book, id), version, ErrStackNotFound);
    });
  }

  Stack CreateSystemStack(const Context& ctx, Uuid book, std::string_view name, std::string_view kind) override {
    try {
      return stackFromGen(q_.CreateSystemStack(ctx, {Uuid::New(), book, std::string(name), std::string(kind)}));
    } catch (const platform::Error& e) {
      throw e.Wrap("ensure default stack");
    }
  }

  Envelope CreateEnvelope(const Context& ctx, Uuid book, std::optional<Uuid> stack, const std::string& name,
                          bool allow_negative) override {
    try {
      return envelopeFromGen(q_.CreateEnvelope(ctx, {Uuid::New(), book, stack, name, allow_negative}), 0, false);
    } catch (const platform::Error& e) {
      if (db::IsUniqueViolation(e)) throw platform::Error(ErrDuplicateEnvelopeName);
      throw e.Wrap("create envelope");
    }
  }

  void CreateSystemEnvelope(const Context& ctx, Uuid book, Uuid stack, std::string_view name,
                            std::string_view kind) override {
    try {
      q_.CreateSystemEnvelope(ctx, {Uuid::New(), book, stack, std::string(name), std::string(kind)});
    } catch (const platform::Error& e) {
      if (db::IsNoRows(e)) return;  // the book has its envelope of this kind
      throw e.Wrap("ensure " + std::string(kind) + " envelope");
    }
  }

  Envelope Get(const Context& ctx, Uuid book, Uuid id) override {
    std::optional<db::models::Envelope> row;
    try {
      row = q_.GetEnvelope(ctx, {id, book});
    } catch (const platform::Error& e) {
      if (db::IsNoRows(e)) throw platform::Error(ErrNotFound);
      throw e.Wrap("get envelope");
    }
    return withBalance(q_, ctx, book, *row);
  }

  std::vector<Envelope> List(const Context& ctx, Uuid book) override {
    std::vector<db::models::Envelope> rows;
    std::unordered_map<Uuid, int64_t> balances;
    std::unordered_set<Uuid> active;
    try {
      rows = q_.ListEnvelopes(ctx, book);
    } catch (const platform::Error& e) {
      throw e.Wrap("list envelopes");
    }
    try {
      auto list = q_.ListEnvelopeBalances(ctx, book);
      balances.reserve(list.size());
      for (const auto& b : list) balances.emplace(b.ID, b.BalanceCents);
    } catch (const platform::Error& e) {
      throw e.Wrap("list envelope balances");
    }
    try {
      for (const auto& id : q_.ListEnvelopesWithActivity(ctx, book)) {
        if (id) active.insert(*id);
      }
    } catch (const platform::Error& e) {
      throw e.Wrap("list envelopes with activity");
    }
    std::vector<Envelope> out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
      auto b = balances.find(row.ID);
      out.push_back(envelopeFromGen(row, b == balances.end() ? 0 : b->second, active.contains(row.ID)));
    }
    return out;
  }

  Envelope UpdateEnvelope(const Context& ctx, Uuid book, Uuid id, const UpdateEnvelopeParams& p) override {
    std::optional<db::models::Envelope> row;
    try {
      row = q_.UpdateEnvelope(ctx, {id, book, p.StackID, p.Name, p.AllowNegative, p.Version, p.LastModifiedBy});
    } catch (const platform::Error& e) {
      if (db::IsUniqueViolation(e)) throw platform::Error(ErrDuplicateEnvelopeName);
      if (!db::IsNoRows(e)) throw e.Wrap("update envelope");
    }
    if (!row) ThrowStale(envelopeVersion(q_, ctx, book, id), p.Version, ErrNotFound);
    return withBalance(q_, ctx, book, *row);
  }

  Envelope SetArchived(const Context& ctx, Uuid book, Uuid id, bool archived) override {
    std::optional<db::models::Envelope> row;
    try {
      row = q_.SetEnvelopeArchived(ctx, {id, book, archived});
    } catch (const platform::Error& e) {
      if (db::IsNoRows(e)) throw platform::Error(ErrNotFound);
      throw e.Wrap("set envelope archived");
    }
    return withBalance(q_, ctx, book, *row);
  }

  void DeleteEnvelope(const Context& ctx, Uuid book, Uuid id, int32_t version, const EnvelopeGuard& guard) override {
    db::InTx(db_, ctx, [&](auto& tx) {
      auto q = q_.WithTx(tx);
      // The row lock keeps new splits and transfers from naming the envelope
      // between the emptiness check and the delete (whose cascades would take
      // them along).
      std::optional<db::models::Envelope> row;
      try {
        row = q.LockEnvelopeForDelete(ctx, {id, book});
      } catch (const platform::Error& e) {
        if (db::IsNoRows(e)) throw platform::Error(ErrNotFound);
        throw e.Wrap("get envelope");
      }
      Envelope current = withBalance(q, ctx, book, *row);
      if (guard) guard(current);
      int64_t n = 0;
      try {
        n = q.DeleteEnvelope(ctx, {id, book, version});
      } catch (const platform::Error& e) {
        throw e.Wrap("delete envelope");
      }
      if (n == 0) ThrowStale(envelopeVersion(q, ctx, book, id), version, ErrNotFound);
    });
  }

  bool Exists(const Context& ctx, Uuid book, Uuid id) override {
    try {
      q_.GetEnvelope(ctx, {id, book});
      return true;
    } catch (const platform::Error& e) {
      if (db::IsNoRows(e)) return false;
      throw e.Wrap("get envelope");
    }
  }

  int64_t GetEnvelopeBalance(const Context& ctx, Uuid book, Uuid id) override {
    try {
      return q_.GetEnvelopeBalance(ctx, {id, book});
    } catch (const platform::Error& e) {
      throw e.Wrap("get envelope balance");
    }
  }

  SystemIDs SystemEnvelopeIDs(const Context& ctx, Uuid book) override {
    SystemIDs ids;
    try {
      for (const auto& e : q_.GetSystemEnvelopes(ctx, book)) {
        if (e.SystemKind == kIncomeKind) ids.Income = e.ID;
        if (e.SystemKind == kExpenseKind) ids.Expense = e.ID;
      }
    } catch (const platform::Error& e) {
      throw e.Wrap("get system envelopes");
    }
    return ids;
  }

  int ReassignFromIncome(const Context& ctx, Uuid book, Uuid income, Uuid envelope, int64_t amount_needed) override {
    try {
      int touched = 0;
      db::InTx(db_, ctx, [&](auto& tx) {
        auto q = q_.WithTx(tx);
        // Income's row lock orders this walk with transfers out of Income and
        // with other walks; the listed splits stay locked until the commit.
        try {
          q.LockEnvelopeForUpdate(ctx, {income, book});
        } catch (const platform::Error& e) {
          if (db::IsNoRows(e)) throw platform::Error(ErrNoIncomeEnvelope);
          throw e.Wrap("lock envelope");
        }
        std::vector<db::queries::ListAllocationsByEnvelopeOldestFirstRow> splits;
        try {
          splits = q.ListAllocationsByEnvelopeOldestFirst(ctx, {income, book});
        } catch (const platform::Error& e) {
          throw e.Wrap("list income allocations");
        }
        int64_t covered = 0;
        for (const auto& s : splits) {
          if (covered >= amount_needed) break;
          if (s.AmountCents <= 0) continue;
          int64_t need = amount_needed - covered;
          if (s.AmountCents > need) {
            try {
              q.UpdateAllocationAmount(ctx, {s.ID, s.AmountCents - need});
            } catch (const platform::Error& e) {
              throw e.Wrap("shrink allocation " + s.ID.String());
            }
            try {
              q.CreateTransactionEnvelopeAllocation(ctx, {Uuid::New(), s.TransactionID, envelope, need, std::nullopt});
            } catch (const platform::Error& e) {
              throw e.Wrap("split allocation for transaction " + s.TransactionID.String());
            }
            covered = amount_needed;
          } else {
            try {
              q.SetAllocationEnvelope(ctx, {s.ID, envelope});
            } catch (const platform::Error& e) {
              throw e.Wrap("reassign allocation " + s.ID.String());
            }
            covered += s.AmountCents;
          }
          ++touched;
        }
        RequireBalancesInRange(q, ctx, book, {}, {{envelope, covered}});
      });
      return touched;
    } catch (const platform::Error& e) {
      if (e.Is(platform::ErrBalanceOutOfRange)) throw;
      throw e.Wrap("reassign from income");
    }
  }

  EnvelopeTransfer CreateEnvelopeTransfer(const Context& ctx, Uuid book, Uuid from, Uuid to, int64_t amount_cents,
                                          Date date, const std::optional<std::string>& note) override {
    std::optional<db::models::EnvelopeTransfer> row;
    db::InTx(db_, ctx, [&](auto& tx) {
      auto q = q_.WithTx(tx);
      // Transfers out of one envelope wait for each other here, so each reads
      // a balance that includes the ones before it.
      try {
        q.LockEnvelopeForUpdate(ctx, {from, book});
      } catch (const platform::Error& e) {
        if (db::IsNoRows(e)) throw platform::Error(ErrNotFound);
        throw e.Wrap("lock envelope");
      }
      try {
        q.GetEnvelope(ctx, {to, book});
      } catch (const platform::Error& e) {
        if (db::IsNoRows(e)) throw platform::Error(ErrNotFound);
        throw e.Wrap("get envelope");
      }
      int64_t balance = 0;
      try {
        balance = q.GetEnvelopeBalance(ctx, {from, book});
      } catch (const platform::Error& e) {
        throw e.Wrap("read envelope balance");
      }
      if (balance < amount_cents) throw platform::Error(ErrTransferRejected);
      try {
        row = q.CreateEnvelopeTransfer(ctx, {Uuid::New(), book, from, to, amount_cents, date, note});
      } catch (const platform::Error& e) {
        throw e.Wrap("create envelope transfer");
      }
      RequireBalancesInRange(q, ctx, book, {}, {{to, amount_cents}});
    });
    return transferFromGen(*row);
  }

  std::vector<EnvelopeTransfer> ListTransfers(const Context& ctx, Uuid book) override {
    std::vector<EnvelopeTransfer> out;
    try {
      for (const auto& t : q_.ListEnvelopeTransfersByHousehold(ctx, book)) out.push_back(transferFromGen(t));
    } catch (const platform::Error& e) {
      throw e.Wrap("list envelope transfers");
    }
    return out;
  }

  std::vector<EnvelopeAllocation> ListAllocations(const Context& ctx, Uuid book) override {
    std::vector<EnvelopeAllocation> out;
    try {
      for (const auto& a : q_.ListEnvelopeAllocationsByHousehold(ctx, book)) {
        out.push_back(allocationFromGen(a));
      }
    } catch (const platform::Error& e) {
      throw e.Wrap("list envelope allocations");
    }
    return out;
  }

  EnvelopeAllocation CreateAllocation(const Context& ctx, Uuid book, Uuid envelope, int64_t amount_cents,
                                      Date effective_date, const std::optional<std::string>& note) override {
    try {
      return allocationFromGen(
          q_.CreateEnvelopeAllocation(ctx, {Uuid::New(), book, envelope, amount_cents, effective_date, note}));
    } catch (const platform::Error& e) {
      throw e.Wrap("create envelope allocation");
    }
  }

  int64_t GetTotalEnvelopeAllocations(const Context& ctx, Uuid book) override {
    try {
      return q_.GetTotalEnvelopeAllocations(ctx, book);
    } catch (const platform::Error& e) {
      throw e.Wrap("get total envelope allocations");
    }
  }

  void SetFavicon(const Context& ctx, Uuid book, Uuid id, std::string_view content_type,
                  std::string_view data) override {
    db::InTx(db_, ctx, [&](auto& tx) {
      auto q = q_.WithTx(tx);
      getEnvelopeRow(q, ctx, book, id);
      try {
        q.UpsertEnvelopeFavicon(ctx, {id, std::string(content_type), db::Bytes(data.begin(), data.end())});
      } catch (const platform::Error& e) {
        throw e.Wrap("store envelope icon");
      }
      try {
        q.SetEnvelopeFaviconFetchedAt(ctx, {id, book, Timestamp::Now()});
      } catch (const platform::Error& e) {
        throw e.Wrap("set envelope icon time");
      }
    });
  }

  void ClearFavicon(const Context& ctx, Uuid book, Uuid id) override {
    db::InTx(db_, ctx, [&](auto& tx) {
      auto q = q_.WithTx(tx);
      // The icon row is keyed by the envelope alone: only an envelope of the
      // book may lose it.
      getEnvelopeRow(q, ctx, book, id);
      try {
        q.SetEnvelopeFaviconFetchedAt(ctx, {id, book, std::nullopt});
        q.DeleteEnvelopeFavicon(ctx, id);
      } catch (const platform::Error& e) {
        throw e.Wrap("clear envelope icon");
      }
    });
  }

  accounts::Favicon GetFavicon(const Context& ctx, Uuid book, Uuid id) override {
    try {
      return favicon(q_.GetEnvelopeFavicon(ctx, {id, book}));
    } catch (const platform::Error& e) {
      if (db::IsNoRows(e)) throw platform::Error(ErrNoIcon);
      throw e.Wrap("get envelope icon");
    }
  }

  void SetStackFavicon(const Context& ctx, Uuid book, Uuid id, std::string_view content_type,
                       std::string_view data) override {
    db::InTx(db_, ctx, [&](auto& tx) {
      auto q = q_.WithTx(tx);
      getStack(q, ctx, book, id);
      try {
        q.UpsertStackFavicon(ctx, {id, std::string(content_type), db::Bytes(data.begin(), data.end())});
      } catch (const platform::Error& e) {
        throw e.Wrap("store stack icon");
      }
      try {
        q.SetStackFaviconFetchedAt(ctx, {id, book, Timestamp::Now()});
      } catch (const platform::Error& e) {
        throw e.Wrap("set stack icon time");
      }
    });
  }

  void ClearStackFavicon(const Context& ctx, Uuid book, Uuid id) override {
    db::InTx(db_, ctx, [&](auto& tx) {
      auto q = q_.WithTx(tx);
      getStack(q, ctx, book, id);
      try {
        q.SetStackFaviconFetchedAt(ctx, {id, book, std::nullopt});
        q.DeleteStackFavicon(ctx, id);
      } catch (const platform::Error& e) {
        throw e.Wrap("clear stack icon");
      }
    });
  }

  accounts::Favicon GetStackFavicon(const Context& ctx, Uuid book, Uuid id) override {
    try {
      return favicon(q_.GetStackFavicon(ctx, {id, book}));
    } catch (const platform::Error& e) {
      if (db::IsNoRows(e)) throw platform::Error(ErrNoIcon);
      throw e.Wrap("get stack icon");
    }
  }

 private:
  static accounts::Favicon favicon(const db::queries::GetEnvelopeFaviconRow& row) {
    return accounts::Favicon{row.ContentType, std::string(row.Data.begin(), row.Data.end()), row.FetchedAt};
  }

  static db::models::Envelope getEnvelopeRow(const Queries& q, const Context& ctx, Uuid book, Uuid id) {
    try {
      return q.GetEnvelope(ctx, {id, book});
    } catch (const platform::Error& e) {
      if (db::IsNoRows(e)) throw platform::Error(ErrNotFound);
      throw e.Wrap("get envelope");
    }
  }

  static Stack getStack(const Queries& q, const Context& ctx, Uuid book, Uuid id) {
    try {
      return stackFromGen(q.GetStack(ctx, {id, book}));
    } catch (const platform::Error& e) {
      if (db::IsNoRows(e)) throw platform::Error(ErrStackNotFound);
      throw e.Wrap("get stack");
    }
  }

  // The version row of a record, or none when it cannot be read.
  static std::optional<db::queries::GetEnvelopeVersionRow> stackVersion(const Queries& q, const Context& ctx, Uuid book,
                                                                        Uuid id) {
    try {
      return q.GetStackVersion(ctx, {id, book});
    } catch (const platform::Error&) {
      return std::nullopt;
    }
  }
  static std::optional<db::queries::GetEnvelopeVersionRow> envelopeVersion(const Queries& q, const Context& ctx,
                                                                           Uuid book, Uuid id) {
    try {
      return q.GetEnvelopeVersion(ctx, {id, book});
    } catch (const platform::Error&) {
      return std::nullopt;
    }
  }

  // The row with its balance and empty flag, read by two more statements.
  static Envelope withBalance(const Queries& q, const Context& ctx, Uuid book, const db::models::Envelope& row) {
    int64_t balance = 0;
    std::optional<bool> activity;
    try {
      balance = q.GetEnvelopeBalance(ctx, {row.ID, book});
    } catch (const platform::Error& e) {
      throw e.Wrap("get envelope balance");
    }
    try {
      activity = q.EnvelopeHasActivity(ctx, std::optional<Uuid>(row.ID));
    } catch (const platform::Error& e) {
      throw e.Wrap("check envelope activity");
    }
    return envelopeFromGen(row, balance, activity.value_or(false));
  }

  db::Database& db_;
  Queries q_;
};

}  // namespace

std::unique_ptr<Repository> NewRepository(db::Database& database) {
  return db::MakeRepository<RepositoryOf, db::queries::Accounts, db::queries::Envelopes, db::queries::Transactions>(
      database);
}

}  // namespace zorv::envelopes
