#pragma once
// Parameter records of the statements on reconciliations and on the
// reconciliation columns of transactions.

#include <boost/describe/class.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/models/models.hpp"
#include "internal/platform/values/uuid.hpp"
#include "internal/platform/values/values.hpp"

namespace zorv::db::queries {

// One reconciliation of a book, by id.
struct GetReconciliationParams {
  platform::Uuid ID;
  platform::Uuid BookID;
};
BOOST_DESCRIBE_STRUCT(GetReconciliationParams, (), (ID, BookID))

using CompleteReconciliationParams = GetReconciliationParams;
using DeleteReconciliationParams = GetReconciliationParams;
using LockReconciliationParams = GetReconciliationParams;

// One account of a book, by id.
struct LockReconciliationAccountParams {
  platform::Uuid ID;
  platform::Uuid BookID;
};
BOOST_DESCRIBE_STRUCT(LockReconciliationAccountParams, (), (ID, BookID))

// ID is the new row's identifier, made by the caller on both engines.
struct CreateReconciliationParams {
  platform::Uuid ID;
  platform::Uuid BookID;
  platform::Uuid AccountID;
  platform::Date StatementDate;
  int64_t StatementEndingBalanceCents = 0;
  int64_t StartingBalanceCents = 0;
  platform::Uuid CreatedBy;
  std::optional<platform::Date> StatementStartDate;
  std::string Source;
};
BOOST_DESCRIBE_STRUCT(CreateReconciliationParams, (),
                      (ID, BookID, AccountID, StatementDate, StatementEndingBalanceCents, StartingBalanceCents,
                       CreatedBy, StatementStartDate, Source))

// A reconciliation written back as a backup recorded it: its own start and
// completion times (none: still in progress).
struct CreateImportedReconciliationParams {
  platform::Uuid ID;
  platform::Uuid BookID;
  platform::Uuid AccountID;
  platform::Date StatementDate;
  std::optional<platform::Date> StatementStartDate;
  int64_t StatementEndingBalanceCents = 0;
  int64_t StartingBalanceCents = 0;
  platform::Uuid CreatedBy;
  platform::Timestamp StartedAt;
  std::optional<platform::Timestamp> CompletedAt;
  std::string Source;
};
BOOST_DESCRIBE_STRUCT(CreateImportedReconciliationParams, (),
                      (ID, BookID, AccountID, StatementDate, StatementStartDate, StatementEndingBalanceCents,
                       StartingBalanceCents, CreatedBy, StartedAt, CompletedAt, Source))

struct GetLatestCompletedReconciliationBeforeParams {
  platform::Uuid AccountID;
  platform::Uuid BookID;
  platform::Date StatementDate;
};
BOOST_DESCRIBE_STRUCT(GetLatestCompletedReconciliationBeforeParams, (), (AccountID, BookID, StatementDate))

struct ListReconciliationCandidatesParams {
  platform::Uuid AccountID;
  platform::Uuid BookID;
  platform::Date Date;
};
BOOST_DESCRIBE_STRUCT(ListReconciliationCandidatesParams, (), (AccountID, BookID, Date))

struct ListReconciliationsByAccountParams {
  platform::Uuid AccountID;
  platform::Uuid BookID;
};
BOOST_DESCRIBE_STRUCT(ListReconciliationsByAccountParams, (), (AccountID, BookID))

// The transactions of one reconciliation of a book.
struct ListTransactionsByReconciliationParams {
  platform::Uuid ReconciliationID;
  platform::Uuid BookID;
};
BOOST_DESCRIBE_STRUCT(ListTransactionsByReconciliationParams, (), (ReconciliationID, BookID))

using UnreconcileTransactionsByReconciliationParams = ListTransactionsByReconciliationParams;

struct MarkTransactionReconciledParams {
  platform::Uuid ID;
  platform::Uuid ReconciliationID;
  platform::Uuid BookID;
};
BOOST_DESCRIBE_STRUCT(MarkTransactionReconciledParams, (), (ID, ReconciliationID, BookID))

// As MarkTransactionReconciledParams, limited to the transactions of one account.
struct MarkAccountTransactionReconciledParams {
  platform::Uuid ID;
  platform::Uuid ReconciliationID;
  platform::Uuid BookID;
  platform::Uuid AccountID;
};
BOOST_DESCRIBE_STRUCT(MarkAccountTransactionReconciledParams, (), (ID, ReconciliationID, BookID, AccountID))

// Column1: the transactions to mark.
struct MarkTransactionsReconciledBatchParams {
  std::vector<platform::Uuid> Column1;
  platform::Uuid ReconciliationID;
  platform::Uuid BookID;
};
BOOST_DESCRIBE_STRUCT(MarkTransactionsReconciledBatchParams, (), (Column1, ReconciliationID, BookID))

// The lines of one account of a book other than one of them, through a day.
struct SumPostedTransactionsThroughParams {
  platform::Uuid AccountID;
  platform::Uuid BookID;
  platform::Date Date;
  platform::Uuid ExcludeID;
};
BOOST_DESCRIBE_STRUCT(SumPostedTransactionsThroughParams, (), (AccountID, BookID, Date, ExcludeID))

struct SumPostedTransactionsThroughRow {
  int64_t PostedCents = 0;
  std::optional<platform::Date> EarliestDate;
};
BOOST_DESCRIBE_STRUCT(SumPostedTransactionsThroughRow, (), (PostedCents, EarliestDate))

struct SumTransactionAmountsByIDsParams {
  platform::Uuid BookID;
  platform::Uuid AccountID;
  std::vector<platform::Uuid> Ids;
};
BOOST_DESCRIBE_STRUCT(SumTransactionAmountsByIDsParams, (), (BookID, AccountID, Ids))

struct UpdateReconciliationBalancesParams {
  platform::Uuid ID;
  platform::Uuid BookID;
  int64_t StartingBalanceCents = 0;
  int64_t StatementEndingBalanceCents = 0;
};
BOOST_DESCRIBE_STRUCT(UpdateReconciliationBalancesParams, (),
                      (ID, BookID, StartingBalanceCents, StatementEndingBalanceCents))

struct UpdateReconciliationDatesParams {
  platform::Uuid ID;
  platform::Uuid BookID;
  platform::Date StatementDate;
  std::optional<platform::Date> StatementStartDate;
};
BOOST_DESCRIBE_STRUCT(UpdateReconciliationDatesParams, (), (ID, BookID, StatementDate, StatementStartDate))

}  // namespace zorv::db::queries
