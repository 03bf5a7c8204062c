#pragma once
// Parameter and row records of the bank-synchronisation statements.

#include <boost/describe/class.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "db/models/models.hpp"
#include "internal/platform/values/uuid.hpp"
#include "internal/platform/values/values.hpp"

namespace zorv::db::queries {

// One row of a book by its id.
struct SimplefinIDParams {
  platform::Uuid ID;
  platform::Uuid BookID;
};
BOOST_DESCRIBE_STRUCT(SimplefinIDParams, (), (ID, BookID))

struct SimplefinTransactionParams {
  platform::Uuid TransactionID;
  platform::Uuid BookID;
};
BOOST_DESCRIBE_STRUCT(SimplefinTransactionParams, (), (TransactionID, BookID))

struct CreateConnectionParams {
  platform::Uuid ID;
  platform::Uuid BookID;
  std::string AccessUrl;
  bool AccessUrlEncrypted = false;
  std::optional<platform::Uuid> CreatedBy;
};
BOOST_DESCRIBE_STRUCT(CreateConnectionParams, (), (ID, BookID, AccessUrl, AccessUrlEncrypted, CreatedBy))

struct SetConnectionStatusParams {
  platform::Uuid BookID;
  std::string Status;
  std::optional<std::string> StatusMessage;
};
BOOST_DESCRIBE_STRUCT(SetConnectionStatusParams, (), (BookID, Status, StatusMessage))

struct SetConnectionLastSyncedParams {
  platform::Uuid BookID;
  platform::Timestamp LastSyncedAt;
};
BOOST_DESCRIBE_STRUCT(SetConnectionLastSyncedParams, (), (BookID, LastSyncedAt))

// ID is the connection's, not a book's.
struct SetConnectionAccessURLParams {
  platform::Uuid ID;
  std::string AccessUrl;
  bool AccessUrlEncrypted = false;
};
BOOST_DESCRIBE_STRUCT(SetConnectionAccessURLParams, (), (ID, AccessUrl, AccessUrlEncrypted))

// ID is used only when the row is inserted.
struct UpsertReportedAccountParams {
  platform::Uuid ID;
  platform::Uuid BookID;
  platform::Uuid ConnectionID;
  std::string SfinID;
  std::string OrgDomain;
  std::string OrgName;
  std::string Name;
  std::string Currency;
  std::optional<int64_t> BalanceCents;
  std::optional<int64_t> AvailableBalanceCents;
  std::optional<platform::Timestamp> BalanceAt;
  platform::Timestamp Now;
};
BOOST_DESCRIBE_STRUCT(UpsertReportedAccountParams, (),
                      (ID, BookID, ConnectionID, SfinID, OrgDomain, OrgName, Name, Currency, BalanceCents,
                       AvailableBalanceCents, BalanceAt, Now))

struct LinkReportedAccountParams {
  platform::Uuid ID;
  platform::Uuid BookID;
  std::optional<platform::Uuid> AccountID;
  bool CreatedFromSync = false;
};
BOOST_DESCRIBE_STRUCT(LinkReportedAccountParams, (), (ID, BookID, AccountID, CreatedFromSync))

struct UnlinkByBookAccountParams {
  platform::Uuid BookID;
  platform::Uuid AccountID;
};
BOOST_DESCRIBE_STRUCT(UnlinkByBookAccountParams, (), (BookID, AccountID))

struct SetReportedAccountSyncedThroughParams {
  platform::Uuid ID;
  platform::Uuid BookID;
  platform::Timestamp SyncedThrough;
  std::optional<std::string> LastMessage;
};
BOOST_DESCRIBE_STRUCT(SetReportedAccountSyncedThroughParams, (), (ID, BookID, SyncedThrough, LastMessage))

struct SetReportedAccountMessageParams {
  platform::Uuid ID;
  platform::Uuid BookID;
  std::optional<std::string> LastMessage;
};
BOOST_DESCRIBE_STRUCT(SetReportedAccountMessageParams, (), (ID, BookID, LastMessage))

struct UpsertTransactionIDParams {
  platform::Uuid TransactionID;
  platform::Uuid BookID;
  std::string SfinAccountID;
  std::string SfinID;
  bool Pending = false;
  platform::Timestamp Now;
};
BOOST_DESCRIBE_STRUCT(UpsertTransactionIDParams, (), (TransactionID, BookID, SfinAccountID, SfinID, Pending, Now))

struct ListIdentitiesBySfinAccountParams {
  platform::Uuid BookID;
  std::string SfinAccountID;
};
BOOST_DESCRIBE_STRUCT(ListIdentitiesBySfinAccountParams, (), (BookID, SfinAccountID))

struct SimplefinHeldParams {
  platform::Uuid SimplefinAccountID;
  platform::Uuid BookID;
};
BOOST_DESCRIBE_STRUCT(SimplefinHeldParams, (), (SimplefinAccountID, BookID))

struct CountHeldByReportedAccountRow {
  platform::Uuid SimplefinAccountID;
  int64_t HeldCount = 0;
};
BOOST_DESCRIBE_STRUCT(CountHeldByReportedAccountRow, (), (SimplefinAccountID, HeldCount))

struct CreateRunParams {
  platform::Uuid ID;
  platform::Uuid BookID;
  platform::Uuid ConnectionID;
  std::optional<platform::Uuid> RequestedBy;
};
BOOST_DESCRIBE_STRUCT(CreateRunParams, (), (ID, BookID, ConnectionID, RequestedBy))

struct FinishRunParams {
  platform::Uuid ID;
  platform::Uuid BookID;
  std::string Outcome;
  std::optional<std::string> Error;
  platform::Timestamp Now;
};
BOOST_DESCRIBE_STRUCT(FinishRunParams, (), (ID, BookID, Outcome, Error, Now))

struct FailUnfinishedRunsParams {
  std::string Error;
  platform::Timestamp Now;
};
BOOST_DESCRIBE_STRUCT(FailUnfinishedRunsParams, (), (Error, Now))

struct UpsertRunAccountParams {
  platform::Uuid RunID;
  platform::Uuid SimplefinAccountID;
  int32_t RecordedCount = 0;
  int32_t HeldCount = 0;
  int32_t RefusedCount = 0;
  std::optional<std::string> Message;
};
BOOST_DESCRIBE_STRUCT(UpsertRunAccountParams, (),
                      (RunID, SimplefinAccountID, RecordedCount, HeldCount, RefusedCount, Message))

struct ListRunAccountsParams {
  platform::Uuid RunID;
  platform::Uuid BookID;
};
BOOST_DESCRIBE_STRUCT(ListRunAccountsParams, (), (RunID, BookID))

struct ListRunAccountsRow {
  platform::Uuid RunID;
  platform::Uuid SimplefinAccountID;
  int32_t RecordedCount = 0;
  int32_t HeldCount = 0;
  int32_t RefusedCount = 0;
  std::optional<std::string> Message;
  std::string Name;
  std::string OrgName;
  std::optional<platform::Uuid> AccountID;
};
BOOST_DESCRIBE_STRUCT(ListRunAccountsRow, (),
                      (RunID, SimplefinAccountID, RecordedCount, HeldCount, RefusedCount, Message, Name, OrgName,
                       AccountID))

// Reported: the bank's version as JSON text, or none.
struct InsertReviewItemParams {
  platform::Uuid ID;
  platform::Uuid BookID;
  platform::Uuid RunID;
  std::string Kind;
  platform::Uuid TransactionID;
  std::optional<platform::Uuid> OtherTransactionID;
  std::optional<std::string> Reported;
};
BOOST_DESCRIBE_STRUCT(InsertReviewItemParams, (),
                      (ID, BookID, RunID, Kind, TransactionID, OtherTransactionID, Reported))

struct DecideReviewItemParams {
  platform::Uuid ID;
  platform::Uuid BookID;
  std::string Decision;
  std::optional<platform::Uuid> DecidedBy;
  platform::Timestamp Now;
};
BOOST_DESCRIBE_STRUCT(DecideReviewItemParams, (), (ID, BookID, Decision, DecidedBy, Now))

struct UpdateReconciledDiffParams {
  platform::Uuid ID;
  platform::Uuid BookID;
  std::optional<std::string> Reported;
  platform::Uuid RunID;
};
BOOST_DESCRIBE_STRUCT(UpdateReconciledDiffParams, (), (ID, BookID, Reported, RunID))

}  // namespace zorv::db::queries
