#pragma once
// The storage of statement import: batches and their staged rows (with the
// duplicate screening of staging), the commit that turns staged rows into
// transactions, the source marks of committed transactions, and CSV import
// profiles. Every operation is scoped to one book: a record of another book
// is reported like a missing one.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/imports/imports.hpp"
#include "internal/platform/core/context.hpp"

namespace zorv::db {
class Database;
}

namespace zorv::imports {

// What one staging call stores: the rows of one section for one account,
// each with its suggested envelope (same order).
struct StageParams {
  Uuid BookID;
  Uuid AccountID;
  Uuid UserID;
  std::string SourceType;  // "csv", "qfx" or "pdf"
  std::string Filename;
  std::vector<stagingRow> Rows;
  std::vector<std::optional<Uuid>> Envelopes;
  // Each row's external id is computed from the account and the row
  // (computeExternalID) instead of taken from the row: made when needed, so a
  // large file never holds every computed id at once.
  bool HashExternalIDs = false;
  // Some of the section's rows could not be read: the batch says so with its
  // rows, in the same transaction (such a statement never reconciles).
  bool RowsMissing = false;

  // The external id stored for `row`.
  [[nodiscard]] std::string ExternalIDOf(const stagingRow& row) const;
  // Whether the rows carry the bank's own ids (OFX FITIDs), which a bank may
  // use again for another line, rather than ids computed from the rows.
  [[nodiscard]] bool BankIDs() const;
};

enum class matchKind : uint8_t { kNew, kDuplicate, kNeedsReview };
// "new", "duplicate" or "needs_review".
std::string_view matchStatusText(matchKind k);

// What staging decided for one row: small, as a file may hold many rows.
struct stagedMark {
  Uuid ID;                                 // the staged row
  std::optional<Uuid> MatchedTransaction;  // the recorded transaction it matches
  matchKind Match = matchKind::kNew;
  bool Excluded = false;  // a duplicate, a zero amount, or too doubtful a match with a synced line
};

// A staged batch and what staging decided for each row, in row order, with
// the summaries of the transactions the rows match (read with them).
struct StagedBatch {
  imports::Batch Batch;
  std::vector<stagedMark> Marks;
  std::unordered_map<Uuid, TransactionSummary> Summaries;
};

// A commit's outcome with the batch it committed.
struct CommittedBatch {
  imports::Batch Batch;
  CommitResult Result;
};

class Repository {
 public:
  virtual ~Repository() = default;

  // Sets the batch "cancelled" whatever its status; ErrBatchNotFound.
  virtual void Cancel(const platform::Context& ctx, Uuid book, Uuid batch) = 0;
  // Claims the batch (only one request ever does, and only while it is
  // "pending_review": ErrBatchCommitted when it was committed,
  // ErrBatchNotPending otherwise; ErrBatchNotFound), then writes a
  // transaction and its allocation for each included row (but a bank line
  // another import brought in meanwhile, which it counts), and
  // marks the transactions written and those the left-out rows matched with
  // the batch's source (marks already there stay), all in one database
  // transaction.
  virtual CommittedBatch Commit(const platform::Context& ctx, Uuid book, Uuid batch) = 0;
  // The batch in any status and its rows (by date), without summaries; ErrBatchNotFound.
  virtual CreateResult GetBatch(const platform::Context& ctx, Uuid book, Uuid batch) = 0;
  // The summaries of those ids that exist.
  virtual std::unordered_map<Uuid, TransactionSummary> GetTransactionSummaries(const platform::Context& ctx,
                                                                               const std::vector<Uuid>& ids) = 0;
  // The member's batches in review in the book, oldest first.
  virtual std::vector<Batch> ListOpenImports(const platform::Context& ctx, Uuid book, Uuid user) = 0;
  // ErrStagedNotFound unless the row belongs to the batch of the book.
  virtual void SetEnvelope(const platform::Context& ctx, Uuid book, Uuid batch, Uuid staged,
                           std::optional<Uuid> envelope) = 0;
  virtual void SetExcluded(const platform::Context& ctx, Uuid book, Uuid batch, Uuid staged, bool excluded) = 0;
  // A new batch in review with its rows, each screened for duplicates
  // against the account's transactions, in one database transaction. The
  // rows are written in slices: no second copy of every row is made.
  virtual StagedBatch StageBatch(const platform::Context& ctx, const StageParams& p) = 0;
  // Cancels a batch that is still in review (ErrBatchNotPending otherwise)
  // and stages `p` in its place, in one database transaction.
  virtual StagedBatch ReassignBatch(const platform::Context& ctx, Uuid batch, const StageParams& p) = 0;
  // For each payee, the envelope of the book's latest transaction with that
  // payee (ignoring case); the payees are asked together.
  virtual std::vector<std::optional<Uuid>> SuggestEnvelopesForPayees(const platform::Context& ctx, Uuid book,
                                                                     const std::vector<std::string>& payees) = 0;

  // CSV import profiles; ErrProfileNotFound for an id the book lacks.
  virtual CSVImportProfile CreateProfile(const platform::Context& ctx, Uuid book, const ProfileParams& p) = 0;
  virtual void DeleteProfile(const platform::Context& ctx, Uuid book, Uuid id) = 0;
  virtual CSVImportProfile GetProfile(const platform::Context& ctx, Uuid book, Uuid id) = 0;
  // By name.
  virtual std::vector<CSVImportProfile> ListProfiles(const platform::Context& ctx, Uuid book) = 0;
  // Replaces name, mapping, layout and convention; the account link stays.
  virtual CSVImportProfile UpdateProfile(const platform::Context& ctx, Uuid book, Uuid id, const ProfileParams& p) = 0;
};

// The repository of the database's engine; `database` must outlive it.
std::unique_ptr<Repository> NewRepository(db::Database& database);

}  // namespace zorv::imports
