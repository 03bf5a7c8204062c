// The statement-import store, written once over the Queries of either
// engine. The engines differ only in the near-date window of the amount
// screen at staging (see screener below) and in how the rows are written.

#include "internal/imports/repository.hpp"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <map>
#include <unordered_set>
#include <utility>

#include "db/core/errors.hpp"
#include "db/core/statistics.hpp"
#include "db/core/tx.hpp"
#include "db/queries/accounts_statements.hpp"
#include "db/queries/envelopes_statements.hpp"
#include "db/queries/imports_statements.hpp"
#include "db/queries/transactions_statements.hpp"
#include "internal/envelopes/balance_limits.hpp"
#include "internal/imports/hash.hpp"
#include "internal/platform/core/crash_point.hpp"
#include "internal/platform/core/pause.hpp"
#include "internal/platform/values/json.hpp"
#include "internal/platform/values/json_rules.hpp"
#include "internal/platform/values/money.hpp"
#include "internal/storage/run.hpp"
#include "internal/transactions/suggest.hpp"
#include "internal/transactions/transactions.hpp"

namespace zorv::imports {

namespace dbq = db::queries;

namespace {

// SQLite takes one parameter per element of a list; longer lists go out in
// several statements so none passes the smallest variable limit (999).
constexpr size_t kSQLiteListChunk = 900;
constexpr size_t kPostgresListChunk = 20000;

// n fresh identifiers in ascending order: rows written together share their
// creation time, and ascending ids keep them in the order written.
std::vector<Uuid> ascendingIDs(size_t n) {
  std::vector<Uuid> ids = Uuid::NewMany(n);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// What an import notes of a batch beside its rows.
struct batchNotes {
  bool RowsMissing = false;
};
BOOST_DESCRIBE_STRUCT(batchNotes, (), (RowsMissing))
ZORV_JSON_RULES(batchNotes, platform::json::Rename("RowsMissing", "rowsMissing", platform::json::Empty::kOmit))

Batch batchFrom(const db::models::ImportBatch& r) {
  Batch b{r.ID, r.AccountID, r.SourceType, r.Filename, r.Status, r.ImportedAt};
  if (r.RawMetadata && !r.RawMetadata->empty()) {
    batchNotes notes;
    platform::json::DecodeInto(*r.RawMetadata, notes, platform::json::kLenient);
    b.RowsMissing = notes.RowsMissing;
  }
  return b;
}

StagedTransaction stagedFrom(const db::models::ImportStagedTransaction& r) {
  StagedTransaction s;
  s.ID = r.ID;
  s.Date = r.RawDate;
  s.AmountCents = r.RawAmountCents;
  s.Payee = r.RawPayee;
  s.Memo = r.RawMemo;
  s.MatchStatus = r.MatchStatus;
  s.ExternalID = r.ExternalID;
  s.MatchedTransactionID = r.MatchedTransactionID;
  s.SuggestedEnvelopeID = r.SuggestedEnvelopeID;
  s.Excluded = r.Excluded;
  s.CommittedTransactionID = r.CommittedTransactionID;
  s.TransferMatchTransactionID = r.TransferMatchTransactionID;
  s.IsTransfer = r.IsTransfer;
  return s;
}

CSVImportProfile profileFrom(const db::models::CsvImportProfile& r) {
  CSVImportProfile p;
  p.ID = r.ID;
  p.AccountID = r.AccountID;
  p.Name = r.Name;
  try {
    platform::json::DecodeInto(r.ColumnMapping, p.ColumnMapping, platform::json::kLenient);
  } catch (...) {
    platform::RethrowWrapped("unmarshal column mapping");
  }
  p.DateFormat = r.DateFormat;
  p.AmountSignConvention = r.AmountSignConvention;
  return p;
}

// The first failure of a batch of statements, wrapped with the words for
// its element.
class firstFailure {
 public:
  template <class Words>
  void note(int i, const platform::Error* err, Words&& words) {
    if (err && !failed_) failed_ = err->Wrap(words(static_cast<size_t>(i)));
  }
  void raise() const {
    if (failed_) throw *failed_;
  }

 private:
  std::optional<platform::Error> failed_;
};

// A transaction of the account that carries an external id, with what
// makes it the same statement line as a row: its amount and day as they
// stand and, once asked for (see importedLinesOf), as a commit first wrote
// them from their statement line.
struct carrier {
  Uuid id;
  int64_t cents = 0;
  Date date;
  std::optional<int64_t> importedCents;
  Date importedDate;
};

// The bank id that an external id stored by a commit carries: the id
// itself, or the id before a "#n" that the commit added to keep the ids of
// the account's transactions unique.
std::string_view bankIDOf(std::string_view stored) {
  const size_t hash = stored.rfind('#');
  if (hash == std::string_view::npos || hash + 1 == stored.size()) return stored;
  for (size_t i = hash + 1; i < stored.size(); ++i) {
    if (stored[i] < '0' || stored[i] > '9') return stored;
  }
  return stored.substr(0, hash);
}

// How far a bank id's held line may lie from the day of the row that sends
// its id again and still be that line: a bank re-dates a pending line by
// days, never by months. Further off, the id is one the bank uses again (per
// statement, or per month for a subscription), and the line is a new one to
// look at beside the held one. Counted from each row's own day, not from the
// file's first row: a file that starts days before a reused id's row would
// otherwise reach back to last month's line of that id.
constexpr int kSameLineDays = 30;

bool nearDay(Date a, Date b) { return std::abs(a - b) <= kSameLineDays; }

// A carrier of a line's id is that line when it has the line's amount, as
// it stands or as it was imported (the member may have changed it since),
// with its day, as it stands or as imported, near the row's day: banks give
// a pending line its posting date, and members move dates. The day returned
// is the one of that amount, to pick the nearest of several; none when the
// carrier is not the line.
std::optional<Date> sameLineDay(const carrier& c, int64_t cents, Date day) {
  const bool near = nearDay(c.date, day) || (c.importedCents && nearDay(c.importedDate, day));
  if (!near) return std::nullopt;
  if (c.cents == cents) return c.date;
  if (c.importedCents == cents) return c.importedDate;
  return std::nullopt;
}

// Of the carriers of a line's id, the one it is: with `exact`, only one of
// the line's amount on the line's day (as it stands or as imported), the
// oldest; otherwise the nearest in day, then the oldest (the list is oldest
// first). Only those `free` lets through.
template <class Free>
const carrier* lineOf(const std::vector<carrier>& carriers, int64_t cents, Date day, bool exact,
                      Free&& free) {
  const carrier* best = nullptr;
  int bestGap = 0;
  for (const carrier& c : carriers) {
    const auto on = sameLineDay(c, cents, day);
    if (!on || !free(c)) continue;
    if (exact) {
      if ((c.cents == cents && c.date == day) || (c.importedCents == cents && c.importedDate == day)) return &c;
      continue;
    }
    const int gap = std::abs(*on - day);
    if (!best || gap < bestGap) best = &c, bestGap = gap;
  }
  return best;
}

// Whether some carrier has the amount now: when none does, one may have had
// it when it was imported.
bool amountHeld(const std::vector<carrier>& carriers, int64_t cents) {
  return std::any_of(carriers.begin(), carriers.end(), [&](const carrier& c) { return c.cents == cents; });
}

// The account's recorded transactions as staging matches against them,
// each list oldest first.
struct matchIndex {
  struct dated {
    Date date;
    size_t order;  // position in creation order
    Uuid id;
  };
  // By the external id they carry; with `bankIDs`, also by the bank id
  // behind a "#n" a commit added.
  std::unordered_map<std::string, std::vector<carrier>> byExternalID;
  std::map<std::pair<int64_t, int32_t>, std::vector<Uuid>> byAmountDate;
  std::unordered_map<int64_t, std::vector<dated>> byAmount;  // each by date, then creation order
  // The lines a bank sync recorded, by amount (each by date, then creation
  // order), with the day the bank posted each where it said.
  struct synced {
    Date date;
    std::optional<Date> posted;
    Uuid id;
  };
  std::unordered_map<int64_t, std::vector<synced>> syncedByAmount;

  matchIndex(const std::vector<dbq::ListTransactionsForMatchingRow>& rows, bool bankIDs) {
    for (size_t i = 0; i < rows.size(); ++i) {
      const auto& r = rows[i];
      if (r.ExternalID) {
        const carrier c{r.ID, r.AmountCents, r.Date, std::nullopt, {}};
        byExternalID[*r.ExternalID].push_back(c);
        if (const std::string_view bank = bankIDOf(*r.ExternalID); bankIDs && bank.size() != r.ExternalID->size()) {
          byExternalID[std::string(bank)].push_back(c);
        }
      }
      byAmountDate[{r.AmountCents, r.Date.days}].push_back(r.ID);
      byAmount[r.AmountCents].push_back(dated{r.Date, i, r.ID});
    }
    for (auto& [amount, list] : byAmount) {
      std::sort(list.begin(), list.end(),
                [](const dated& a, const dated& b) { return std::tie(a.date, a.order) < std::tie(b.date, b.order); });
      for (const dated& d : list) {
        const auto& r = rows[d.order];
        if (r.Synced) syncedByAmount[amount].push_back(synced{r.Date, r.PostedDate, r.ID});
      }
    }
  }
};

constexpr int64_t kMicrosPerDay = 86'400'000'000LL;

// Hashes texts of any kind alike, so a set of strings can be asked about a view.
struct textHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace

std::string StageParams::ExternalIDOf(const stagingRow& row) const {
  return HashExternalIDs ? computeExternalID(AccountID, row.Date, row.AmountCents, row.Payee) : row.ExternalID;
}

bool StageParams::BankIDs() const { return !HashExternalIDs && SourceType == kBatchQFX; }

std::string_view matchStatusText(matchKind k) {
  switch (k) {
    case matchKind::kDuplicate:
      return kMatchDuplicate;
    case matchKind::kNeedsReview:
      return kMatchNeedsReview;
    case matchKind::kNew:
      break;
  }
  return kMatchNew;
}

template <class Queries>
class RepositoryOf final : public Repository {
 public:
  explicit RepositoryOf(db::Database& database) : db_(database), q_(Queries::New(database)) {}

  void Cancel(const platform::Context& ctx, Uuid book, Uuid batch) override {
    storage::Run("cancel import batch", storage::NoRow(ErrBatchNotFound), [&] {
      return q_.SetImportBatchStatus(ctx, dbq::SetImportBatchStatusParams{batch, book, std::string(kStatusCancelled)});
    });
  }

  CommittedBatch Commit(const platform::Context& ctx, Uuid book, Uuid batchID) override {
    CommittedBatch committed = db::InTx(db_, ctx, [&](db::Tx& tx) {
      auto q = q_.WithTx(tx);
      const Batch batch = claim(q, ctx, book, batchID, kStatusCommitted);
      // On SQLite the write transaction already keeps every delete out.
      if constexpr (!kSQLite) {
        storage::Run("lock envelopes for commit", [&] { q.LockStagedEnvelopesForCommit(ctx, batchID); });
      }
      auto rows = storage::Run("list staged transactions", [&] { return q.ListStagedRowsForCommit(ctx, batchID); });
      const std::string_view source = batch.SourceType == kBatchQFX ? kSourceOFX : std::string_view(batch.SourceType);
      CommittedBatch out{batch, {}};
      out.Result = commitRows(q, ctx, book, batch, source, std::move(rows));
      // The commit marked the transactions it wrote as it wrote them; those
      // that the batch's left-out rows matched are marked from the staged
      // rows: one statement, in the commit's transaction.
      storage::Run("record import source", [&] {
        q.AddBatchSources(ctx, dbq::AddBatchSourcesParams{batch.ID, book, std::string(source)});
      });
      // SQLite's statistics commit with the rows.
      if constexpr (kSQLite) db::KeepPlannerStatistics(tx, ctx);
      return out;
    });
    // PostgreSQL's are taken once the rows are in, apart from the commit's
    // own statements; a failure to take them leaves the commit standing.
    if constexpr (!kSQLite) db::KeepPlannerStatisticsApart(db_, ctx);
    return committed;
  }

  CreateResult GetBatch(const platform::Context& ctx, Uuid book, Uuid batch) override {
    const auto row = storage::Run("get import batch", storage::NoRow(ErrBatchNotFound), [&] {
      return q_.GetImportBatch(ctx, dbq::GetImportBatchParams{batch, book});
    });
    const auto rows =
        storage::Run("list staged transactions", [&] { return q_.ListStagedTransactionsByBatch(ctx, batch); });
    CreateResult out{batchFrom(row), {}};
    out.Staged.reserve(rows.size());
    for (const auto& r : rows) out.Staged.push_back(stagedFrom(r));
    return out;
  }

  std::unordered_map<Uuid, TransactionSummary> GetTransactionSummaries(const platform::Context& ctx,
                                                                       const std::vector<Uuid>& ids) override {
    std::unordered_map<Uuid, TransactionSummary> out;
    forChunks(ids, [&](const std::vector<Uuid>& chunk) {
      const auto rows =
          storage::Run("get transaction summaries", [&] { return q_.GetTransactionSummaries(ctx, chunk); });
      for (const auto& r : rows) {
        out.emplace(r.ID, TransactionSummary{r.ID, r.AccountID, r.AccountName, r.Date, r.Payee, r.AmountCents});
      }
    });
    return out;
  }

  std::vector<Batch> ListOpenImports(const platform::Context& ctx, Uuid book, Uuid user) override {
    const auto rows = storage::Run("list open imports", [&] {
      return q_.ListOpenImportsForMember(ctx, dbq::ListOpenImportsForMemberParams{book, user});
    });
    std::vector<Batch> out;
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back(batchFrom(r));
    return out;
  }

  void SetEnvelope(const platform::Context& ctx, Uuid book, Uuid batch, Uuid staged,
                   std::optional<Uuid> envelope) override {
    getStaged(ctx, book, batch, staged);
    storage::Run("set envelope", [&] {
      q_.SetStagedTransactionEnvelope(ctx, dbq::SetStagedTransactionEnvelopeParams{staged, envelope});
    });
  }

  void SetExcluded(const platform::Context& ctx, Uuid book, Uuid batch, Uuid staged, bool excluded) override {
    getStaged(ctx, book, batch, staged);
    storage::Run("set excluded", [&] {
      q_.SetStagedTransactionExcluded(ctx, dbq::SetStagedTransactionExcludedParams{staged, excluded});
    });
  }

  StagedBatch StageBatch(const platform::Context& ctx, const StageParams& p) override {
    return db::InTx(db_, ctx, [&](db::Tx& tx) {
      auto q = q_.WithTx(tx);
      return stage(q, ctx, p);
    });
  }

  StagedBatch ReassignBatch(const platform::Context& ctx, Uuid batch, const StageParams& p) override {
    return db::InTx(db_, ctx, [&](db::Tx& tx) {
      auto q = q_.WithTx(tx);
      claim(q, ctx, p.BookID, batch, kStatusCancelled);
      return stage(q, ctx, p);
    });
  }

  std::vector<std::optional<Uuid>> SuggestEnvelopesForPayees(const platform::Context& ctx, Uuid book,
                                                             const std::vector<std::string>& payees) override {
    return transactions::SuggestEnvelopes(q_, ctx, book, payees);
  }

  CSVImportProfile CreateProfile(const platform::Context& ctx, Uuid book, const ProfileParams& p) override {
    const std::string mapping = encodeMapping(p.ColumnMapping);
    const auto row = storage::Run("create csv import profile", [&] {
      return q_.CreateCSVImportProfile(
          ctx, dbq::CreateCSVImportProfileParams{Uuid::New(), book, p.AccountID, p.Name, mapping, p.DateFormat,
                                                 p.AmountSignConvention});
    });
    return profileFrom(row);
  }

  void DeleteProfile(const platform::Context& ctx, Uuid book, Uuid id) override {
    getProfileRow(ctx, book, id);
    storage::Run("delete csv import profile", [&] {
      q_.DeleteCSVImportProfile(ctx, dbq::GetCSVImportProfileParams{id, book});
    });
  }

  CSVImportProfile GetProfile(const platform::Context& ctx, Uuid book, Uuid id) override {
    return profileFrom(getProfileRow(ctx, book, id));
  }

  std::vector<CSVImportProfile> ListProfiles(const platform::Context& ctx, Uuid book) override {
    const auto rows = storage::Run("list csv import profiles", [&] { return q_.ListCSVImportProfiles(ctx, book); });
    std::vector<CSVImportProfile> out;
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back(profileFrom(r));
    return out;
  }

  CSVImportProfile UpdateProfile(const platform::Context& ctx, Uuid book, Uuid id, const ProfileParams& p) override {
    getProfileRow(ctx, book, id);
    const std::string mapping = encodeMapping(p.ColumnMapping);
    const auto row = storage::Run("update csv import profile", [&] {
      return q_.UpdateCSVImportProfile(
          ctx, dbq::UpdateCSVImportProfileParams{id, book, p.Name, mapping, p.DateFormat, p.AmountSignConvention});
    });
    return profileFrom(row);
  }

 private:
  static constexpr bool kSQLite = Queries::kEngine == db::Engine::SQLite;

  template <class Fn>
  static void forChunks(const std::vector<Uuid>& ids, Fn&& fn) {
    const size_t chunk = kSQLite ? kSQLiteListChunk : kPostgresListChunk;
    for (size_t i = 0; i < ids.size(); i += chunk) {
      const std::vector<Uuid> part(ids.begin() + static_cast<std::ptrdiff_t>(i),
                                   ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), i + chunk)));
      fn(part);
    }
  }

  // fn(from, to) over consecutive slices of n rows, for the set-based
  // writes: a slice's statement parameters take a few MB whatever the batch.
  template <class Fn>
  static void forSlices(size_t n, Fn&& fn) {
    constexpr size_t kSlice = 4096;
    for (size_t i = 0; i < n; i += kSlice) fn(i, std::min(n, i + kSlice));
  }

  static std::string encodeMapping(const ColumnMapping& m) {
    try {
      return platform::json::Encode(m);
    } catch (...) {
      platform::RethrowWrapped("marshal column mapping");
    }
  }

  db::models::CsvImportProfile getProfileRow(const platform::Context& ctx, Uuid book, Uuid id) {
    return storage::Run("get csv import profile", storage::NoRow(ErrProfileNotFound), [&] {
      return q_.GetCSVImportProfile(ctx, dbq::GetCSVImportProfileParams{id, book});
    });
  }

  void getStaged(const platform::Context& ctx, Uuid book, Uuid batch, Uuid staged) {
    storage::Run("get staged transaction", storage::NoRow(ErrStagedNotFound), [&] {
      return q_.GetStagedTransaction(ctx, dbq::GetStagedTransactionParams{staged, batch, book});
    });
  }

  // Moves a batch of the book out of review into `status`; only one request
  // ever succeeds for a batch. ErrBatchNotFound or ErrBatchNotPending, or
  // ErrBatchCommitted when a commit finds the batch committed.
  static Batch claim(Queries& q, const platform::Context& ctx, Uuid book, Uuid batch, std::string_view status) {
    if (auto claimed = storage::Find("claim import batch", [&] {
          return batchFrom(
              q.ClaimPendingImportBatch(ctx, dbq::SetImportBatchStatusParams{batch, book, std::string(status)}));
        })) {
      return *claimed;
    }
    const auto current = storage::Run("get import batch", storage::NoRow(ErrBatchNotFound), [&] {
      return q.GetImportBatch(ctx, dbq::GetImportBatchParams{batch, book});
    });
    // A commit sent again (its first answer lost) is told the import is in.
    if (status == kStatusCommitted && current.Status == kStatusCommitted) throw platform::Error(ErrBatchCommitted);
    throw platform::Error(ErrBatchNotPending);
  }

  // ---- staging ----

  // The recorded transactions a batch of rows can match, oldest first as
  // creation orders them: those dated near any row and those that carry a
  // row's identifier as such (`externalIDs`, in row order), wherever their
  // dates are. (One that carries a bank id made unique with "#n" is found by
  // its date: a line a bank sends under an id it used before is near the
  // other lines of its file.) The identifiers are asked for a list at a
  // time.
  static std::vector<dbq::ListTransactionsForMatchingRow> candidates(Queries& q, const platform::Context& ctx,
                                                                     const StageParams& p,
                                                                     const std::vector<std::string>& externalIDs) {
    Date first = p.Rows[0].Date.UTCDate(), last = first;
    for (const auto& r : p.Rows) {
      const Date d = r.Date.UTCDate();
      first = std::min(first, d);
      last = std::max(last, d);
    }
    const dbq::ListTransactionsForMatchingParams near{p.AccountID, first - 3, last + 3};
    auto out = storage::Run("list transactions for matching", [&] { return q.ListTransactionsForMatching(ctx, near); });
    // Only a transaction dated outside the rows' days can add to what the
    // dates read (none, when a file comes to a new account or again).
    if (storage::Run("look for external ids", [&] { return q.HoldsExternalIDsOutside(ctx, near); })) {
      // An identifier is held by one transaction of the account at most: the
      // ids of the transactions read by date are not asked for again (on a
      // re-import that is every id).
      std::unordered_set<Uuid> have;
      std::unordered_set<std::string_view> known;
      for (const auto& t : out) {
        have.insert(t.ID);
        if (t.ExternalID) known.insert(*t.ExternalID);
      }
      const size_t chunk = kSQLite ? kSQLiteListChunk : kPostgresListChunk;
      dbq::ListTransactionsByExternalIDsParams byID{p.AccountID, {}};
      std::unordered_set<std::string_view> listed;  // the ids of byID
      std::vector<dbq::ListTransactionsForMatchingRow> found;
      auto ask = [&] {
        for (auto& t : storage::Run("find transactions by external id",
                                    [&] { return q.ListTransactionsByExternalIDs(ctx, byID); })) {
          if (have.insert(t.ID).second) found.push_back(std::move(t));
        }
        byID.ExternalIDs.clear();
        listed.clear();
      };
      for (const std::string& id : externalIDs) {
        if (id.empty() || known.contains(id) || !listed.insert(id).second) continue;
        byID.ExternalIDs.push_back(id);
        if (byID.ExternalIDs.size() == chunk) ask();
      }
      if (!byID.ExternalIDs.empty()) ask();
      out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    }
    std::sort(out.begin(), out.end(),
              [](const auto& a, const auto& b) { return std::tie(a.CreatedAt, a.ID) < std::tie(b.CreatedAt, b.ID); });
    return out;
  }

  // Screens the rows of a batch, sharing one claimed set, in two passes.
  // First, each row's identifier claims a transaction that carries it: a line
  // the account already holds is its duplicate whatever other lines of the
  // file come before it. An identifier staging computed claims the oldest
  // unclaimed carrier, in row order. A bank id claims only the same line: the
  // same amount, now or as imported, on a day (now or as imported) within
  // kSameLineDays of the row's day (see sameLineDay), and a carrier whose
  // id a commit made unique with "#n" counts. The rows that share a bank id
  // are matched to its carriers one to one, the exact ones first (the same
  // amount on the same day, in row order), then each of the rest, in row
  // order, to the nearest in date, then the oldest: an edit of one of two
  // like lines never leaves its unedited twin without its line. Then, in row
  // order, each row that claimed nothing takes the same amount on the same
  // day; else, when the account holds its bank id for another line (another
  // amount: a tip added, a currency settled, a pending amount posted; or
  // far from its day: an id used again), it needs a look beside the held
  // line; else it takes a line a bank sync recorded as the bank sync takes a
  // file's line (one of the amount within a posting's lag by either of the
  // line's days is the row's line; of several, the row is left out to be
  // looked at); else it takes the same amount near the day, among what is
  // left. Near is within two calendar days on SQLite; on PostgreSQL within 48
  // hours of the row's time, the transaction taken at midnight UTC of its
  // day.
  class screener {
   public:
    screener(const std::vector<dbq::ListTransactionsForMatchingRow>& candidates, bool bankIDs)
        : index_(candidates, bankIDs), bankIDs_(bankIDs) {}

    // Whether any transaction could match by its identifier.
    [[nodiscard]] bool holdsIdentifiers() const { return !index_.byExternalID.empty(); }

    // The carriers whose line as it was imported may decide a row's match:
    // those of a bank id that no carrier holds now for a row's amount near
    // the row's day, or that several rows share. Staging fills them in
    // (importedLinesOf) before the first pass.
    std::vector<carrier*> mayBeEdited(const std::vector<stagingRow>& rows, const std::vector<std::string>& ids) {
      std::vector<carrier*> out;
      if (!bankIDs_) return out;
      std::unordered_map<std::string_view, int> rowsOf;  // of the ids the account holds
      for (size_t i = 0; i < rows.size(); ++i) {
        if (carrying(ids[i])) ++rowsOf[ids[i]];
      }
      std::unordered_set<std::string_view> asked;
      for (size_t i = 0; i < rows.size(); ++i) {
        auto* carriers = carrying(ids[i]);
        if (!carriers || asked.contains(ids[i])) continue;
        const bool heldNear = std::any_of(carriers->begin(), carriers->end(), [&](const carrier& c) {
          return c.cents == rows[i].AmountCents && nearDay(c.date, rows[i].Date.UTCDate());
        });
        if (heldNear && rowsOf[ids[i]] == 1) continue;
        asked.insert(ids[i]);
        for (carrier& c : *carriers) out.push_back(&c);
      }
      return out;
    }

    // The first pass: `claim(i, id)` for each row i that claims the
    // transaction `id` by its identifier (`ids`, in row order).
    template <class Claim>
    void byIdentifier(const std::vector<stagingRow>& rows, const std::vector<std::string>& ids, Claim&& claim) {
      auto free = [&](const carrier& c) { return !claimed_.contains(c.id); };
      if (!bankIDs_) {
        for (size_t i = 0; i < rows.size(); ++i) {
          const auto* carriers = carrying(ids[i]);
          if (!carriers) continue;
          if (const auto c = std::find_if(carriers->begin(), carriers->end(), free); c != carriers->end()) {
            claimed_.insert(c->id);
            claim(i, c->id);
          }
        }
        return;
      }
      std::vector<bool> done(rows.size());
      for (const bool exact : {true, false}) {
        for (size_t i = 0; i < rows.size(); ++i) {
          const auto* carriers = done[i] ? nullptr : carrying(ids[i]);
          if (!carriers) continue;
          const carrier* line = lineOf(*carriers, rows[i].AmountCents, rows[i].Date.UTCDate(), exact, free);
          if (!line) continue;
          claimed_.insert(line->id);
          done[i] = true;
          claim(i, line->id);
        }
      }
    }

    // What the second pass makes of a row; `leftOut` when it is too doubtful
    // to be included until the household includes it.
    struct screened {
      matchKind kind = matchKind::kNew;
      std::optional<Uuid> id;
      bool leftOut = false;
    };

    // Before the second pass: pairs the rows that claimed nothing by their
    // id with the lines a bank sync recorded that no row claimed, as a sync
    // pairs its rows with a file's lines (transactions::PairBankLines): the
    // same amount, a day of the line within a posting's lag of the row's
    // (the file's day is the bank's posting day), the nearest first,
    // whatever the payee's wording.
    void pairSynced(const std::vector<stagingRow>& rows, const std::vector<stagedMark>& marks) {
      std::vector<const matchIndex::synced*> lines;
      std::unordered_map<const matchIndex::synced*, size_t> indexOf;
      std::vector<transactions::BankLinePair<int>> pairs;
      for (size_t i = 0; i < rows.size(); ++i) {
        if (marks[i].MatchedTransaction) continue;
        const auto it = index_.syncedByAmount.find(rows[i].AmountCents);
        if (it == index_.syncedByAmount.end()) continue;
        const Date day = rows[i].Date.UTCDate();
        for (const auto& c : it->second) {
          if (claimed_.contains(c.id) || !transactions::SameBankLineDays(c.date, c.posted, day, std::nullopt)) continue;
          auto [at, added] = indexOf.try_emplace(&c, lines.size());
          if (added) lines.push_back(&c);
          pairs.push_back({i, at->second, transactions::BankLineGap(c.date, c.posted, day, std::nullopt)});
        }
      }
      if (pairs.empty()) return;
      syncedLines_.clear();
      for (const auto* c : lines) syncedLines_.push_back(c->id);
      syncedPicks_ = transactions::PairBankLines(
          rows.size(), lines.size(), std::move(pairs),
          [&](size_t x, size_t y) { return rows[x].Date.UTCDate() == rows[y].Date.UTCDate(); },
          [&](size_t x, size_t y) { return lines[x]->date == lines[y]->date && lines[x]->posted == lines[y]->posted; });
    }

    // The second pass: the match of row `i` that claimed nothing by its id.
    screened rest(size_t i, const stagingRow& row, const std::string& externalID) {
      const Date day = row.Date.UTCDate();
      if (auto it = index_.byAmountDate.find({row.AmountCents, day.days}); it != index_.byAmountDate.end()) {
        for (const Uuid& id : it->second) {
          if (claimed_.insert(id).second) return {matchKind::kDuplicate, id};
        }
      }
      if (auto held = heldUnder(day, externalID)) return {matchKind::kNeedsReview, held};
      // A line a bank sync recorded, as pairSynced paired them: the row's
      // duplicate when sure, else the nearest shown and the row left out
      // until the household includes it.
      if (i < syncedPicks_.size()) {
        const transactions::BankLinePick& pick = syncedPicks_[i];
        if (pick.Line && claimed_.insert(syncedLines_[*pick.Line]).second) {
          return {matchKind::kDuplicate, syncedLines_[*pick.Line]};
        }
        for (size_t l : pick.Doubtful) {
          if (claimed_.insert(syncedLines_[l]).second) return {matchKind::kNeedsReview, syncedLines_[l], true};
        }
      }
      auto it = index_.byAmount.find(row.AmountCents);
      if (it == index_.byAmount.end()) return {matchKind::kNew, std::nullopt};
      const auto& list = it->second;
      auto from = std::lower_bound(list.begin(), list.end(), day - 3,
                                   [](const matchIndex::dated& d, Date v) { return d.date < v; });
      const matchIndex::dated* best = nullptr;
      for (auto c = from; c != list.end() && c->date <= day + 3; ++c) {
        bool near = false;
        if constexpr (kSQLite) {
          near = std::abs(c->date - day) <= 2;
        } else {
          near = std::llabs(row.Date.micros - static_cast<int64_t>(c->date.days) * kMicrosPerDay) <= 2 * kMicrosPerDay;
        }
        if (!near || claimed_.contains(c->id)) continue;
        if (!best || c->order < best->order) best = &*c;
      }
      if (!best) return {matchKind::kNew, std::nullopt};
      claimed_.insert(best->id);
      return {matchKind::kNeedsReview, best->id};
    }

   private:
    [[nodiscard]] std::vector<carrier>* carrying(const std::string& externalID) {
      if (externalID.empty()) return nullptr;
      const auto it = index_.byExternalID.find(externalID);
      return it == index_.byExternalID.end() ? nullptr : &it->second;
    }

    // The held line a row's bank id names when it is not the row's line: an
    // unclaimed one nearest the row's day (then the oldest), which it
    // claims, else the nearest of those other rows claimed, to be shown.
    std::optional<Uuid> heldUnder(Date day, const std::string& externalID) {
      const auto* carriers = bankIDs_ ? carrying(externalID) : nullptr;
      if (!carriers) return std::nullopt;
      const carrier* best = nullptr;
      bool bestFree = false;
      for (const carrier& c : *carriers) {
        const bool free = !claimed_.contains(c.id);
        if (!best || (free && !bestFree) ||
            (free == bestFree && std::abs(c.date - day) < std::abs(best->date - day))) {
          best = &c;
          bestFree = free;
        }
      }
      if (bestFree) claimed_.insert(best->id);
      return best->id;
    }

    matchIndex index_;
    const bool bankIDs_;
    std::unordered_set<Uuid> claimed_;
    std::vector<Uuid> syncedLines_;                     // the synced lines pairSynced paired, by index
    std::vector<transactions::BankLinePick> syncedPicks_;  // by row
  };

  // Fills in the amount and day with which a commit wrote each carrier from
  // its statement line; one that no commit wrote keeps none. The ids are
  // asked for a list at a time.
  static void importedLinesOf(Queries& q, const platform::Context& ctx, const std::vector<carrier*>& asked) {
    if (asked.empty()) return;
    std::vector<Uuid> ids;
    ids.reserve(asked.size());
    for (const carrier* c : asked) ids.push_back(c->id);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::unordered_map<Uuid, dbq::ListImportedLinesRow> lines;
    forChunks(ids, [&](const std::vector<Uuid>& chunk) {
      for (auto& r : storage::Run("list imported lines", [&] { return q.ListImportedLines(ctx, chunk); })) {
        lines.emplace(r.ID, r);
      }
    });
    for (carrier* c : asked) {
      if (const auto it = lines.find(c->id); it != lines.end()) {
        c->importedCents = it->second.RawAmountCents;
        c->importedDate = it->second.RawDate;
      }
    }
  }

  // Creates the batch and writes its rows, each screened as screener says,
  // with its identifier (made here once: for a spreadsheet or PDF a hash of
  // the row) and its suggested envelope. A row starts excluded when it is a
  // duplicate or its amount is zero.
  static StagedBatch stage(Queries& q, const platform::Context& ctx, const StageParams& p) {
    const auto batchRow = storage::Run("create import batch", [&] {
      return q.CreateImportBatch(
          ctx, dbq::CreateImportBatchParams{Uuid::New(), p.BookID, p.AccountID, p.SourceType, p.Filename, p.UserID});
    });
    StagedBatch out{batchFrom(batchRow), {}, {}};
    if (p.RowsMissing) {
      storage::Run("note rows missing", [&] {
        q.SetImportBatchMetadata(
            ctx, dbq::SetImportBatchMetadataParams{out.Batch.ID, p.BookID, platform::json::Encode(batchNotes{true})});
      });
      out.Batch.RowsMissing = true;
    }
    if (p.Rows.empty()) return out;
    std::vector<std::string> externalIDs(p.Rows.size());
    for (size_t i = 0; i < p.Rows.size(); ++i) externalIDs[i] = p.ExternalIDOf(p.Rows[i]);
    const auto found = candidates(q, ctx, p, externalIDs);
    screener screen(found, p.BankIDs());
    importedLinesOf(q, ctx, screen.mayBeEdited(p.Rows, externalIDs));
    out.Marks.resize(p.Rows.size());
    {
      const auto ids = ascendingIDs(p.Rows.size());
      for (size_t i = 0; i < ids.size(); ++i) out.Marks[i].ID = ids[i];
    }
    if (screen.holdsIdentifiers()) {
      screen.byIdentifier(p.Rows, externalIDs, [&](size_t i, Uuid id) {
        out.Marks[i].Match = matchKind::kDuplicate;
        out.Marks[i].MatchedTransaction = id;
      });
    }
    screen.pairSynced(p.Rows, out.Marks);
    // A slice of rows at a time: those rows that claimed nothing by their id
    // screened by amount in order, then all of the slice written together.
    forSlices(p.Rows.size(), [&](size_t from, size_t to) {
      std::vector<dbq::CreateStagedTransactionParams> inserts;
      inserts.reserve(to - from);
      for (size_t i = from; i < to; ++i) {
        const stagingRow& row = p.Rows[i];
        stagedMark& m = out.Marks[i];
        std::string externalID = std::move(externalIDs[i]);
        bool leftOut = false;
        if (!m.MatchedTransaction) {
          auto found = screen.rest(i, row, externalID);
          m.Match = found.kind;
          m.MatchedTransaction = found.id;
          leftOut = found.leftOut;
        }
        m.Excluded = leftOut || m.Match == matchKind::kDuplicate || row.AmountCents == 0;
        const std::optional<Uuid> envelope = i < p.Envelopes.size() ? p.Envelopes[i] : std::nullopt;
        inserts.push_back(dbq::CreateStagedTransactionParams{
            m.ID, out.Batch.ID, row.Date.UTCDate(), row.AmountCents, transactions::ShortenedPayee(row.Payee), row.Memo,
            std::move(externalID),
            std::string(matchStatusText(m.Match)), m.MatchedTransaction, envelope, m.Excluded});
      }
      writeStaged(q, ctx, from, inserts);
    });
    out.Summaries = summariesOf(q, ctx, p, found, out.Marks);
    return out;
  }

  // The summaries of the matched transactions, all of the staged account:
  // made from the rows screening read, with the account's name.
  static std::unordered_map<Uuid, TransactionSummary> summariesOf(
      Queries& q, const platform::Context& ctx, const StageParams& p,
      const std::vector<dbq::ListTransactionsForMatchingRow>& found, const std::vector<stagedMark>& marks) {
    std::unordered_map<Uuid, TransactionSummary> out;
    std::unordered_set<Uuid> matched;
    for (const auto& m : marks) {
      if (m.MatchedTransaction) matched.insert(*m.MatchedTransaction);
    }
    if (matched.empty()) return out;
    const auto account = storage::Run("get account", [&] {
      return q.GetAccount(ctx, dbq::GetAccountParams{p.AccountID, p.BookID});
    });
    out.reserve(matched.size());
    for (const auto& t : found) {
      if (matched.contains(t.ID)) {
        out.emplace(t.ID, TransactionSummary{t.ID, p.AccountID, account.Name, t.Date, t.Payee, t.AmountCents});
      }
    }
    return out;
  }

  // Writes staged rows of one batch; `from` is the position of the first in
  // the batch, for the words of a failure.
  static void writeStaged(Queries& q, const platform::Context& ctx, size_t from,
                          const std::vector<dbq::CreateStagedTransactionParams>& inserts) {
    if constexpr (kSQLite) {
      firstFailure failure;
      q.CreateStagedTransaction(ctx, inserts).Exec([&](int i, const platform::Error* err) {
        failure.note(i, err, [from](size_t k) { return "create staged transaction " + std::to_string(from + k); });
      });
      failure.raise();
    } else {
      dbq::CreateStagedTransactionsParams rows;
      rows.ImportBatchID = inserts.front().ImportBatchID;
      for (const auto& r : inserts) {
        rows.IDs.push_back(r.ID);
        rows.RawDates.push_back(r.RawDate.String());
        rows.RawAmountCents.push_back(r.RawAmountCents);
        rows.RawPayees.push_back(r.RawPayee);
        rows.RawMemos.push_back(r.RawMemo.value_or(""));
        rows.ExternalIDs.push_back(r.ExternalID);
        rows.MatchStatuses.push_back(r.MatchStatus);
        rows.MatchedTransactionIDs.push_back(r.MatchedTransactionID ? r.MatchedTransactionID->String() : "");
        rows.SuggestedEnvelopeIDs.push_back(r.SuggestedEnvelopeID ? r.SuggestedEnvelopeID->String() : "");
        rows.Excluded.push_back(r.Excluded ? 1 : 0);
      }
      storage::Run("create staged transactions", [&] { q.CreateStagedTransactions(ctx, rows); });
    }
  }

  // ---- commit ----

  using ListStagedRow = dbq::ListStagedRowsForCommitRow;

  // The transactions of the account that carry one of the identifiers of
  // the included `rows`, as such or made unique with "#n", by that
  // identifier, oldest first. `existing` holds every external id of the
  // account.
  template <class Included>
  static std::unordered_map<std::string_view, std::vector<carrier>> carriersOf(
      Queries& q, const platform::Context& ctx, Uuid account, const std::vector<ListStagedRow>& rows,
      Included&& included, const std::unordered_set<std::string, textHash, std::equal_to<>>& existing) {
    std::unordered_map<std::string_view, std::vector<carrier>> out;
    std::unordered_set<std::string_view> wanted;
    for (const auto& r : rows) {
      if (included(r) && !r.ExternalID.empty()) wanted.insert(r.ExternalID);
    }
    if (wanted.empty()) return out;
    const size_t chunk = kSQLite ? kSQLiteListChunk : kPostgresListChunk;
    dbq::ListTransactionsByExternalIDsParams byID{account, {}};
    std::vector<dbq::ListTransactionsForMatchingRow> found;
    auto ask = [&] {
      auto part = storage::Run("find transactions by external id",
                               [&] { return q.ListTransactionsByExternalIDs(ctx, byID); });
      found.insert(found.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
      byID.ExternalIDs.clear();
    };
    for (const std::string& id : existing) {
      if (!wanted.contains(id) && !wanted.contains(bankIDOf(id))) continue;
      byID.ExternalIDs.push_back(id);
      if (byID.ExternalIDs.size() == chunk) ask();
    }
    if (!byID.ExternalIDs.empty()) ask();
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return std::tie(a.CreatedAt, a.ID) < std::tie(b.CreatedAt, b.ID); });
    // Keyed by views of the rows' ids, which outlive the map.
    for (const auto& t : found) {
      const std::string_view stored = *t.ExternalID, bank = bankIDOf(stored);
      for (const std::string_view id : {stored, bank}) {
        if (const auto key = wanted.find(id); key != wanted.end()) out[*key].push_back({t.ID, t.AmountCents, t.Date, std::nullopt, {}});
        if (bank == stored) break;
      }
    }
    return out;
  }

  // Fills in `heldLines` for the included rows that staging matched to
  // nothing and no identifier places: the line a bank sync recorded since
  // staging that is the row's bank line, paired as the sync pairs its rows
  // with a file's lines (transactions::PairBankLines: the same amount, the
  // nearest day first, the payee's wording aside). Of lines a row cannot be
  // told between, the nearest comes first and stands for it: the account
  // holds one of them for each such row. `matched` holds the lines other
  // rows of the batch stand for; it takes those found here.
  template <class Included>
  static void syncedLinesOf(Queries& q, const platform::Context& ctx, Uuid account,
                            const std::vector<ListStagedRow>& rows, Included&& included,
                            std::unordered_set<Uuid>& matched, std::vector<std::optional<Uuid>>& heldLines) {
    std::vector<size_t> open;
    for (size_t k = 0; k < rows.size(); ++k) {
      if (included(rows[k]) && !rows[k].MatchedTransactionID && !heldLines[k]) open.push_back(k);
    }
    if (open.empty()) return;
    Date first = rows[open.front()].RawDate, last = first;
    for (size_t k : open) {
      first = std::min(first, rows[k].RawDate);
      last = std::max(last, rows[k].RawDate);
    }
    const dbq::ListTransactionsForMatchingParams near{account, first - transactions::kPostingLagDays,
                                                      last + transactions::kPostingLagDays};
    auto lines =
        storage::Run("list transactions for matching", [&] { return q.ListTransactionsForMatching(ctx, near); });
    std::erase_if(lines, [&](const auto& l) { return !l.Synced || matched.contains(l.ID); });
    if (lines.empty()) return;
    std::stable_sort(lines.begin(), lines.end(), [](const auto& x, const auto& y) { return x.Date < y.Date; });
    std::unordered_map<int64_t, std::vector<size_t>> byAmount;
    for (size_t l = 0; l < lines.size(); ++l) byAmount[lines[l].AmountCents].push_back(l);
    std::vector<transactions::BankLinePair<int>> pairs;
    for (size_t i = 0; i < open.size(); ++i) {
      const ListStagedRow& r = rows[open[i]];
      const auto it = byAmount.find(r.RawAmountCents);
      if (it == byAmount.end()) continue;
      for (size_t l : it->second) {
        const auto& c = lines[l];
        if (!transactions::SameBankLineDays(c.Date, c.PostedDate, r.RawDate, std::nullopt)) continue;
        pairs.push_back({i, l, transactions::BankLineGap(c.Date, c.PostedDate, r.RawDate, std::nullopt)});
      }
    }
    const auto picks = transactions::PairBankLines(
        open.size(), lines.size(), std::move(pairs),
        [&](size_t x, size_t y) { return rows[open[x]].RawDate == rows[open[y]].RawDate; },
        [&](size_t x, size_t y) {
          return lines[x].Date == lines[y].Date && lines[x].PostedDate == lines[y].PostedDate;
        });
    // The sure ones first, then the others among what is left.
    for (size_t i = 0; i < open.size(); ++i) {
      if (!picks[i].Line) continue;
      heldLines[open[i]] = lines[*picks[i].Line].ID;
      matched.insert(lines[*picks[i].Line].ID);
    }
    for (size_t i = 0; i < open.size(); ++i) {
      for (size_t l : picks[i].Doubtful) {
        if (!matched.insert(lines[l].ID).second) continue;
        heldLines[open[i]] = lines[l].ID;
        break;
      }
    }
  }

  // The rows' transactions with their source marks, allocations and the
  // staged rows' marks, the same rows on both engines. An included row is one
  // that is not excluded and whose amount is not zero. Each stores its
  // identifier made unique with "#n". An included row is left out when a
  // transaction that carries its identifier (the bank's, or the one staging
  // computed for a line of a spreadsheet or PDF) is the same line, was there
  // before this commit and is matched by no row of this batch: another import
  // of the same file brought the line in after this batch was staged. Of
  // several, the row takes the one staging would have: the nearest in date,
  // then the oldest. Those rows are counted.
  static CommitResult commitRows(Queries& q, const platform::Context& ctx, Uuid book, const Batch& batch,
                                 std::string_view source, std::vector<ListStagedRow> rows) {
    auto included = [](const ListStagedRow& r) { return !r.Excluded && r.RawAmountCents != 0; };

    CommitResult result;
    std::vector<Uuid> matchedLeftOut;  // PostgreSQL lists these first
    // The account's external ids, read once: the rows of this commit are
    // written after every id is chosen, so `used` holds the rest. On
    // PostgreSQL a commit into the same account waits until this one ends
    // (SQLite runs one writer at a time), so it reads these rows' ids too.
    std::unordered_set<std::string, textHash, std::equal_to<>> existing;
    if constexpr (!kSQLite) {
      storage::Run("lock account for commit", [&] { q.LockAccountForImportCommit(ctx, batch.AccountID); });
    }
    {
      auto ids = storage::Run("list external ids", [&] { return q.ListExternalIDsByAccount(ctx, batch.AccountID); });
      existing.reserve(ids.size());
      for (auto& id : ids) existing.insert(std::move(id));
    }
    auto carriers = carriersOf(q, ctx, batch.AccountID, rows, included, existing);
    std::unordered_set<Uuid> matchedHere;  // by any row of this batch, or already left out for one
    for (const auto& r : rows) {
      if (r.MatchedTransactionID) matchedHere.insert(*r.MatchedTransactionID);
    }
    if (!carriers.empty()) {
      // A carrier the member changed after its import is still its line as
      // first imported.
      std::vector<carrier*> edited;
      std::unordered_set<std::string_view> asked;
      for (const auto& r : rows) {
        const auto it = included(r) ? carriers.find(r.ExternalID) : carriers.end();
        if (it == carriers.end() || amountHeld(it->second, r.RawAmountCents) || !asked.insert(it->first).second) {
          continue;
        }
        for (carrier& c : it->second) edited.push_back(&c);
      }
      importedLinesOf(q, ctx, edited);
    }
    // The transaction that already records `r`'s line, if another import
    // brought it in: the same line as staging takes it, near the row's day.
    auto alreadyIn = [&](const ListStagedRow& r) -> std::optional<Uuid> {
      if (r.ExternalID.empty()) return std::nullopt;
      const auto it = carriers.find(r.ExternalID);
      if (it == carriers.end()) return std::nullopt;
      const carrier* line = lineOf(it->second, r.RawAmountCents, r.RawDate, false,
                                   [&](const carrier& c) { return !matchedHere.contains(c.id); });
      if (!line) return std::nullopt;
      matchedHere.insert(line->id);
      return line->id;
    };
    // The external ids this commit stores: views of the rows' own ids (the
    // rows outlive the loop) or of `renamed`, whose elements never move.
    std::unordered_set<std::string_view> used;
    std::deque<std::string> renamed;
    // The next "#n" an id tries. A candidate turned down once stays taken
    // (both sets only grow), so each id's search goes on where it stopped.
    std::unordered_map<std::string_view, int> nextSuffix;
    auto taken = [&](std::string_view id) { return used.contains(id) || existing.contains(id); };
    used.reserve(rows.size());

    // Every row's fate is decided before anything is written: the rows
    // written, in row order, each with the external id it stores.
    struct written {
      size_t row;
      std::string_view externalID;
    };
    std::vector<written> writes;
    writes.reserve(rows.size());
    result.TransactionIDs.reserve(rows.size());
    // A transaction the statement stands for that this commit does not write.
    auto standsFor = [&](Uuid id) {
      if constexpr (kSQLite) {
        result.TransactionIDs.push_back(id);
      } else {
        matchedLeftOut.push_back(id);
      }
    };
    // Each row's line by its identifier first, then by amount and day among
    // what a bank sync recorded since staging.
    std::vector<std::optional<Uuid>> heldLines(rows.size());
    for (size_t k = 0; k < rows.size(); ++k) {
      if (included(rows[k])) heldLines[k] = alreadyIn(rows[k]);
    }
    syncedLinesOf(q, ctx, batch.AccountID, rows, included, matchedHere, heldLines);
    platform::PausePoint("import commit: rows screened");
    for (size_t k = 0; k < rows.size(); ++k) {
      const ListStagedRow& r = rows[k];
      if (!included(r)) {
        if (r.MatchedTransactionID) standsFor(*r.MatchedTransactionID);
        continue;
      }
      if (const auto& held = heldLines[k]) {
        ++result.AlreadyImportedCount;
        standsFor(*held);
        continue;
      }
      if (!r.SuggestedEnvelopeID) {
        throw platform::Error(ErrEnvelopeRequired,
                              std::string(ErrEnvelopeRequired.message) + ": staged row " + r.ID.String());
      }
      if (!platform::AmountInRange(r.RawAmountCents)) {
        throw platform::Error(platform::ErrAmountOutOfRange,
                              std::string(platform::ErrAmountOutOfRange.message) + ": staged row " + r.ID.String());
      }
      std::string_view stored = r.ExternalID;
      if (taken(stored)) {
        int& n = nextSuffix.try_emplace(stored, 2).first->second;
        std::string candidate;
        do {
          candidate = r.ExternalID + "#" + std::to_string(n++);
        } while (taken(candidate));
        stored = renamed.emplace_back(std::move(candidate));
      }
      used.insert(stored);
      writes.push_back(written{k, stored});
      if constexpr (kSQLite) result.TransactionIDs.push_back(Uuid());  // filled below, in row order
    }

    const auto ids = ascendingIDs(writes.size());
    if constexpr (kSQLite) {
      size_t k = 0;
      for (auto& id : result.TransactionIDs) {
        if (id.IsNil()) id = ids[k++];
      }
    } else {
      result.TransactionIDs = std::move(matchedLeftOut);
      result.TransactionIDs.insert(result.TransactionIDs.end(), ids.begin(), ids.end());
    }
    result.CommittedCount = static_cast<int64_t>(writes.size());
    if (writes.empty()) return result;

    // Each write for a slice of rows at a time, so no second copy of every
    // row is made.
    const auto allocationIDs = ascendingIDs(writes.size());
    // Only amounts large enough to need a balance read are kept for it.
    std::vector<envelopes::Placed> onAccount, onEnvelopes;
    forSlices(writes.size(), [&](size_t from, size_t to) {
      std::vector<dbq::CreateCommittedTransactionParams> transactions;
      transactions.reserve(to - from);
      for (size_t i = from; i < to; ++i) {
        ListStagedRow& r = rows[writes[i].row];
        transactions.push_back(dbq::CreateCommittedTransactionParams{
            ids[i], book, batch.AccountID, r.RawDate, std::move(r.RawPayee), std::move(r.RawMemo), r.RawAmountCents,
            batch.ID, std::string(writes[i].externalID)});
      }
      auto stagedID = [&](size_t k) { return rows[writes[from + k].row].ID; };
      auto envelope = [&](size_t k) { return *rows[writes[from + k].row].SuggestedEnvelopeID; };
      for (size_t k = 0; k < transactions.size(); ++k) {
        const int64_t cents = transactions[k].AmountCents;
        if (cents > platform::kBalanceCheckFromCents || cents < -platform::kBalanceCheckFromCents) {
          onAccount.emplace_back(batch.AccountID, cents);
          onEnvelopes.emplace_back(envelope(k), cents);
        }
      }
      if constexpr (kSQLite) {
        auto rowWords = [&](std::string_view what) {
          return [&stagedID, what](size_t k) { return std::string(what) + " staged row " + stagedID(k).String(); };
        };
        firstFailure failure;
        q.CreateCommittedTransactionBatch(ctx, transactions).Exec([&](int i, const platform::Error* err) {
          failure.note(i, err, rowWords("create transaction for"));
        });
        failure.raise();
        std::vector<dbq::CreateCommittedAllocationParams> allocations;
        allocations.reserve(transactions.size());
        for (size_t k = 0; k < transactions.size(); ++k) {
          allocations.push_back(dbq::CreateCommittedAllocationParams{allocationIDs[from + k], transactions[k].ID,
                                                                     envelope(k), transactions[k].AmountCents});
        }
        q.CreateCommittedAllocationBatch(ctx, allocations).Exec([&](int i, const platform::Error* err) {
          failure.note(i, err, rowWords("create allocation for"));
        });
        failure.raise();
        std::vector<dbq::CreateCommittedSourceParams> sources;
        sources.reserve(transactions.size());
        for (const auto& t : transactions) sources.push_back({t.ID, std::string(source)});
        q.CreateCommittedSourceBatch(ctx, sources).Exec([&](int i, const platform::Error* err) {
          failure.note(i, err, rowWords("record import source for"));
        });
        failure.raise();
        // In the order of the staged rows' keys: each update then finds its
        // row on the page the one before it touched.
        std::vector<dbq::SetStagedTransactionCommittedParams> marks;
        marks.reserve(transactions.size());
        for (size_t k = 0; k < transactions.size(); ++k) marks.push_back({stagedID(k), transactions[k].ID});
        std::sort(marks.begin(), marks.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
        q.SetStagedTransactionCommitted(ctx, marks).Exec([&](int i, const platform::Error* err) {
          failure.note(i, err, [&](size_t k) { return "mark staged row " + marks[k].ID.String() + " committed"; });
        });
        failure.raise();
      } else {
        dbq::CreateCommittedTransactionsParams tx;
        tx.BookID = book;
        tx.AccountID = batch.AccountID;
        tx.ImportBatchID = batch.ID;
        tx.Source = std::string(source);
        dbq::CreateCommittedAllocationsParams allocations;
        dbq::SetStagedTransactionsCommittedParams marks;
        for (size_t k = 0; k < transactions.size(); ++k) {
          const auto& t = transactions[k];
          tx.IDs.push_back(t.ID);
          tx.Dates.push_back(t.Date.String());
          tx.Payees.push_back(t.Payee);
          tx.Memos.push_back(t.Memo.value_or(""));
          tx.AmountCents.push_back(t.AmountCents);
          tx.ExternalIDs.push_back(t.ExternalID);
          allocations.IDs.push_back(allocationIDs[from + k]);
          allocations.TransactionIDs.push_back(t.ID);
          allocations.EnvelopeIDs.push_back(envelope(k));
          allocations.AmountCents.push_back(t.AmountCents);
          marks.IDs.push_back(stagedID(k));
          marks.CommittedTransactionIDs.push_back(t.ID);
        }
        storage::Run("create transactions", [&] { q.CreateCommittedTransactions(ctx, tx); });
        storage::Run("create allocations", [&] { q.CreateCommittedAllocations(ctx, allocations); });
        storage::Run("mark staged rows committed", [&] { q.SetStagedTransactionsCommitted(ctx, marks); });
      }
      // Once per row of the slice written: a test build can be made to die
      // at the N-th ("import-transaction-written:N"), inside the commit's
      // database transaction.
      for (size_t i = from; i < to; ++i) platform::CrashPoint("import-transaction-written");
    });
    envelopes::RequireBalancesInRange(q, ctx, book, onAccount, onEnvelopes);
    return result;
  }

  db::Database& db_;
  Queries q_;
};

std::unique_ptr<Repository> NewRepository(db::Database& database) {
  return db::MakeRepository<RepositoryOf, dbq::Accounts, dbq::Envelopes, dbq::Imports, dbq::Transactions>(database);
}

}  // namespace zorv::imports
