#pragma once
// Row records (namespace zorv::db::models): one per table, in the column order
// of the PostgreSQL schema.
// Both engines share them: columns are bound and read by name (a field's
// column is its name in lower snake case), because five tables order their
// columns differently on SQLite (books, users, budget_line_items,
// account_import_signatures, simplefin_transaction_ids).
//
// Flags are bool on both engines (SQLite stores 0 and 1); nullable columns
// are std::optional.

#include <boost/describe/class.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "db/core/value.hpp"
#include "internal/platform/values/uuid.hpp"
#include "internal/platform/values/values.hpp"

namespace zorv::db::models {

// households: the group of people who share finances.
struct Household {
  platform::Uuid ID;
  std::string Name;
  platform::Timestamp CreatedAt;
};
BOOST_DESCRIBE_STRUCT(Household, (), (ID, Name, CreatedAt))

// users: a member of a household. SQLite places role and status after password_hash.
struct User {
  platform::Uuid ID;
  platform::Uuid HouseholdID;
  std::string Email;
  std::optional<std::string> PasswordHash;
  platform::Timestamp CreatedAt;
  platform::Timestamp UpdatedAt;
  std::string Role;
  std::string Status;
  bool MustChangePassword = false;
  bool EnrolFactorPrompt = false;
  std::optional<platform::Timestamp> DisabledAt;
};
BOOST_DESCRIBE_STRUCT(User, (),
                      (ID, HouseholdID, Email, PasswordHash, CreatedAt, UpdatedAt, Role, Status, MustChangePassword,
                       EnrolFactorPrompt, DisabledAt))

// books: one set of financial records of a household. SQLite places household_id after id.
struct Book {
  platform::Uuid ID;
  std::string Name;
  platform::Timestamp CreatedAt;
  platform::Uuid HouseholdID;
  bool AutoReconcileImports = false;
};
BOOST_DESCRIBE_STRUCT(Book, (), (ID, Name, CreatedAt, HouseholdID, AutoReconcileImports))

// sessions: a signed-in browser, the desktop user or a paired phone.
struct Session {
  platform::Uuid ID;
  platform::Uuid UserID;
  std::string TokenHash;
  platform::Timestamp CreatedAt;
  platform::Timestamp ExpiresAt;
  platform::Timestamp LastSeenAt;
  std::optional<std::string> UserAgent;
  std::optional<std::string> Ip;
  std::optional<platform::Uuid> ActiveBookID;
};
BOOST_DESCRIBE_STRUCT(Session, (),
                      (ID, UserID, TokenHash, CreatedAt, ExpiresAt, LastSeenAt, UserAgent, Ip, ActiveBookID))

// invitations: a single-use grant to set a password (also an administrator's reset).
struct Invitation {
  platform::Uuid ID;
  platform::Uuid UserID;
  platform::Uuid HouseholdID;
  std::string TokenHash;
  platform::Timestamp ExpiresAt;
  std::optional<platform::Timestamp> ConsumedAt;
  platform::Uuid CreatedBy;
  platform::Timestamp CreatedAt;
};
BOOST_DESCRIBE_STRUCT(Invitation, (), (ID, UserID, HouseholdID, TokenHash, ExpiresAt, ConsumedAt, CreatedBy, CreatedAt))

// email_change_requests: a member's pending move to a new address.
struct EmailChangeRequest {
  platform::Uuid ID;
  platform::Uuid UserID;
  std::string NewEmail;
  std::string TokenHash;
  platform::Timestamp ExpiresAt;
  std::optional<platform::Timestamp> ConsumedAt;
  platform::Timestamp CreatedAt;
};
BOOST_DESCRIBE_STRUCT(EmailChangeRequest, (), (ID, UserID, NewEmail, TokenHash, ExpiresAt, ConsumedAt, CreatedAt))

// oidc_identities: the link between a member and an identity-provider account.
struct OidcIdentity {
  platform::Uuid ID;
  platform::Uuid UserID;
  std::string Provider;
  std::string Subject;
  std::optional<std::string> Email;
  platform::Timestamp CreatedAt;
};
BOOST_DESCRIBE_STRUCT(OidcIdentity, (), (ID, UserID, Provider, Subject, Email, CreatedAt))

// signin_attempts: one entry of the sign-in history.
struct SigninAttempt {
  platform::Uuid ID;
  std::optional<platform::Uuid> HouseholdID;
  std::optional<platform::Uuid> UserID;
  std::string EmailGiven;
  std::string Outcome;
  std::optional<std::string> Ip;
  std::optional<std::string> UserAgent;
  platform::Timestamp At;
};
BOOST_DESCRIBE_STRUCT(SigninAttempt, (), (ID, HouseholdID, UserID, EmailGiven, Outcome, Ip, UserAgent, At))

// user_second_factors: an authenticator or e-mail second factor.
struct UserSecondFactor {
  platform::Uuid ID;
  platform::Uuid UserID;
  std::string Kind;
  std::optional<std::string> Secret;
  std::optional<int64_t> LastStep;
  platform::Timestamp CreatedAt;
};
BOOST_DESCRIBE_STRUCT(UserSecondFactor, (), (ID, UserID, Kind, Secret, LastStep, CreatedAt))

// user_recovery_codes: a single-use recovery code, stored hashed.
struct UserRecoveryCode {
  platform::Uuid ID;
  platform::Uuid UserID;
  std::string CodeHash;
  std::optional<platform::Timestamp> UsedAt;
  platform::Timestamp CreatedAt;
};
BOOST_DESCRIBE_STRUCT(UserRecoveryCode, (), (ID, UserID, CodeHash, UsedAt, CreatedAt))

// remembered_browsers: a browser remembered after a second-factor sign-in.
struct RememberedBrowser {
  platform::Uuid ID;
  platform::Uuid UserID;
  std::string TokenHash;
  platform::Timestamp CreatedAt;
  platform::Timestamp LastUsedAt;
  platform::Timestamp ExpiresAt;
  std::optional<std::string> UserAgent;
  std::optional<std::string> Ip;
};
BOOST_DESCRIBE_STRUCT(RememberedBrowser, (), (ID, UserID, TokenHash, CreatedAt, LastUsedAt, ExpiresAt, UserAgent, Ip))

// accounts: a bank, card, cash, investment or loan account of a book.
struct Account {
  platform::Uuid ID;
  platform::Uuid BookID;
  std::string Name;
  std::string Type;
  std::optional<std::string> Institution;
  bool IsArchived = false;
  platform::Timestamp CreatedAt;
  platform::Timestamp UpdatedAt;
  std::optional<platform::Uuid> InitialBalanceTransactionID;
  int32_t Version = 0;
  std::optional<platform::Uuid> LastModifiedBy;
  std::optional<int32_t> StatementDay;
  std::optional<platform::Timestamp> FaviconFetchedAt;
  std::optional<int32_t> PaymentDay;
};
BOOST_DESCRIBE_STRUCT(Account, (),
                      (ID, BookID, Name, Type, Institution, IsArchived, CreatedAt, UpdatedAt,
                       InitialBalanceTransactionID, Version, LastModifiedBy, StatementDay, FaviconFetchedAt,
                       PaymentDay))

// institutions: the icon holder of an institution name within a book.
struct Institution {
  platform::Uuid ID;
  platform::Uuid BookID;
  std::string Name;
  std::optional<platform::Timestamp> FaviconFetchedAt;
  platform::Timestamp CreatedAt;
  platform::Timestamp UpdatedAt;
};
BOOST_DESCRIBE_STRUCT(Institution, (), (ID, BookID, Name, FaviconFetchedAt, CreatedAt, UpdatedAt))

// account_favicons: the stored icon of an account.
struct AccountFavicon {
  platform::Uuid AccountID;
  std::string ContentType;
  Bytes Data;
  platform::Timestamp FetchedAt;
};
BOOST_DESCRIBE_STRUCT(AccountFavicon, (), (AccountID, ContentType, Data, FetchedAt))

// institution_favicons: the stored icon of an institution.
struct InstitutionFavicon {
  platform::Uuid InstitutionID;
  std::string ContentType;
  Bytes Data;
  platform::Timestamp FetchedAt;
};
BOOST_DESCRIBE_STRUCT(InstitutionFavicon, (), (InstitutionID, ContentType, Data, FetchedAt))

// envelope_favicons: the stored icon of an envelope.
struct EnvelopeFavicon {
  platform::Uuid EnvelopeID;
  std::string ContentType;
  Bytes Data;
  platform::Timestamp FetchedAt;
};
BOOST_DESCRIBE_STRUCT(EnvelopeFavicon, (), (EnvelopeID, ContentType, Data, FetchedAt))

// stack_favicons: the stored icon of a stack.
struct StackFavicon {
  platform::Uuid StackID;
  std::string ContentType;
  Bytes Data;
  platform::Timestamp FetchedAt;
};
BOOST_DESCRIBE_STRUCT(StackFavicon, (), (StackID, ContentType, Data, FetchedAt))

// stacks: a named, ordered group of envelopes.
struct Stack {
  platform::Uuid ID;
  platform::Uuid BookID;
  std::string Name;
  int32_t SortOrder = 0;
  std::optional<std::string> SystemKind;
  platform::Timestamp CreatedAt;
  platform::Timestamp UpdatedAt;
  int32_t Version = 0;
  std::optional<platform::Uuid> LastModifiedBy;
  std::optional<platform::Timestamp> FaviconFetchedAt;
};
BOOST_DESCRIBE_STRUCT(Stack, (),
                      (ID, BookID, Name, SortOrder, SystemKind, CreatedAt, UpdatedAt, Version, LastModifiedBy,
                       FaviconFetchedAt))

// envelopes: a budget envelope of a book.
struct Envelope {
  platform::Uuid ID;
  platform::Uuid BookID;
  std::optional<platform::Uuid> StackID;
  std::string Name;
  bool AllowNegative = false;
  int32_t SortOrder = 0;
  bool IsArchived = false;
  std::optional<std::string> SystemKind;
  platform::Timestamp CreatedAt;
  platform::Timestamp UpdatedAt;
  int32_t Version = 0;
  std::optional<platform::Uuid> LastModifiedBy;
  std::optional<platform::Timestamp> FaviconFetchedAt;
};
BOOST_DESCRIBE_STRUCT(Envelope, (),
                      (ID, BookID, StackID, Name, AllowNegative, SortOrder, IsArchived, SystemKind, CreatedAt,
                       UpdatedAt, Version, LastModifiedBy, FaviconFetchedAt))

// envelope_allocations: money placed in an envelope without a transaction.
struct EnvelopeAllocation {
  platform::Uuid ID;
  platform::Uuid BookID;
  platform::Uuid EnvelopeID;
  int64_t AmountCents = 0;
  platform::Date EffectiveDate;
  std::optional<std::string> Note;
  platform::Timestamp CreatedAt;
};
BOOST_DESCRIBE_STRUCT(EnvelopeAllocation, (), (ID, BookID, EnvelopeID, AmountCents, EffectiveDate, Note, CreatedAt))

// envelope_transfers: a move of money from one envelope to another.
struct EnvelopeTransfer {
  platform::Uuid ID;
  platform::Uuid BookID;
  platform::Uuid FromEnvelopeID;
  platform::Uuid ToEnvelopeID;
  int64_t AmountCents = 0;
  platform::Date Date;
  std::optional<std::string> Note;
  platform::Timestamp CreatedAt;
};
BOOST_DESCRIBE_STRUCT(EnvelopeTransfer, (),
                      (ID, BookID, FromEnvelopeID, ToEnvelopeID, AmountCents, Date, Note, CreatedAt))

// envelope_assignment_rules: a payee rule that assigns matching transactions to an envelope.
struct EnvelopeAssignmentRule {
  platform::Uuid ID;
  platform::Uuid BookID;
  std::string Pattern;
  platform::Uuid EnvelopeID;
  platform::Timestamp CreatedAt;
  platform::Timestamp UpdatedAt;
  int32_t Version = 0;
};
BOOST_DESCRIBE_STRUCT(EnvelopeAssignmentRule, (), (ID, BookID, Pattern, EnvelopeID, CreatedAt, UpdatedAt, Version))

// envelope_assignment_rule_dismissals: a payee and envelope pair never to be suggested as a rule again.
struct EnvelopeAssignmentRuleDismissal {
  platform::Uuid ID;
  platform::Uuid BookID;
  std::string PayeeKey;
  platform::Uuid EnvelopeID;
  platform::Timestamp CreatedAt;
};
BOOST_DESCRIBE_STRUCT(EnvelopeAssignmentRuleDismissal, (), (ID, BookID, PayeeKey, EnvelopeID, CreatedAt))

// budget_line_items: a planned amount for one envelope over a repeating period. SQLite places sort_order after
// end_date.
struct BudgetLineItem {
  platform::Uuid ID;
  platform::Uuid BookID;
  platform::Uuid EnvelopeID;
  std::optional<std::string> Name;
  int64_t AmountCents = 0;
  int32_t PeriodValue = 0;
  std::string PeriodUnit;
  std::optional<int32_t> FillValue;
  std::optional<std::string> FillUnit;
  platform::Date StartDate;
  std::optional<platform::Date> EndDate;
  platform::Timestamp CreatedAt;
  platform::Timestamp UpdatedAt;
  int32_t SortOrder = 0;
  int32_t Version = 0;
  std::optional<platform::Uuid> LastModifiedBy;
};
BOOST_DESCRIBE_STRUCT(BudgetLineItem, (),
                      (ID, BookID, EnvelopeID, Name, AmountCents, PeriodValue, PeriodUnit, FillValue, FillUnit,
                       StartDate, EndDate, CreatedAt, UpdatedAt, SortOrder, Version, LastModifiedBy))

// transactions: one movement of money in one account.
struct Transaction {
  platform::Uuid ID;
  platform::Uuid BookID;
  platform::Uuid AccountID;
  platform::Date Date;
  std::optional<platform::Date> PostedDate;
  std::string Payee;
  std::optional<std::string> Memo;
  int64_t AmountCents = 0;
  std::optional<platform::Uuid> TransferGroupID;
  std::string Status;
  std::optional<platform::Uuid> ImportBatchID;
  std::optional<std::string> ExternalID;
  std::optional<platform::Uuid> ReconciliationID;
  std::optional<platform::Timestamp> ReconciledAt;
  platform::Timestamp CreatedAt;
  platform::Timestamp UpdatedAt;
  int32_t Version = 0;
  std::optional<platform::Uuid> LastModifiedBy;
};
BOOST_DESCRIBE_STRUCT(Transaction, (),
                      (ID, BookID, AccountID, Date, PostedDate, Payee, Memo, AmountCents, TransferGroupID, Status,
                       ImportBatchID, ExternalID, ReconciliationID, ReconciledAt, CreatedAt, UpdatedAt, Version,
                       LastModifiedBy))

// transaction_envelope_allocations: the split of a transaction across envelopes.
struct TransactionEnvelopeAllocation {
  platform::Uuid ID;
  platform::Uuid TransactionID;
  std::optional<platform::Uuid> EnvelopeID;
  int64_t AmountCents = 0;
  std::optional<std::string> Note;
  platform::Timestamp CreatedAt;
};
BOOST_DESCRIBE_STRUCT(TransactionEnvelopeAllocation, (), (ID, TransactionID, EnvelopeID, AmountCents, Note, CreatedAt))

// transaction_sources: one way a transaction was recorded or confirmed.
struct TransactionSource {
  platform::Uuid TransactionID;
  std::string Source;
  platform::Timestamp CreatedAt;
};
BOOST_DESCRIBE_STRUCT(TransactionSource, (), (TransactionID, Source, CreatedAt))

// reconciliations: the reconciliation of one account against one statement.
struct Reconciliation {
  platform::Uuid ID;
  platform::Uuid BookID;
  platform::Uuid AccountID;
  platform::Date StatementDate;
  std::optional<platform::Date> StatementStartDate;
  int64_t StatementEndingBalanceCents = 0;
  int64_t StartingBalanceCents = 0;
  platform::Timestamp StartedAt;
  std::optional<platform::Timestamp> CompletedAt;
  platform::Uuid CreatedBy;
  platform::Timestamp CreatedAt;
  int32_t Version = 0;
  std::optional<platform::Uuid> LastModifiedBy;
  platform::Timestamp UpdatedAt;
  std::string Source;
};
BOOST_DESCRIBE_STRUCT(Reconciliation, (),
                      (ID, BookID, AccountID, StatementDate, StatementStartDate, StatementEndingBalanceCents,
                       StartingBalanceCents, StartedAt, CompletedAt, CreatedBy, CreatedAt, Version, LastModifiedBy,
                       UpdatedAt, Source))

// import_batches: one statement section being imported into one account.
struct ImportBatch {
  platform::Uuid ID;
  platform::Uuid BookID;
  platform::Uuid AccountID;
  std::string SourceType;
  std::string Filename;
  platform::Timestamp ImportedAt;
  platform::Uuid ImportedBy;
  std::string Status;
  std::optional<std::string> RawMetadata;
  platform::Timestamp CreatedAt;
  platform::Timestamp UpdatedAt;
};
BOOST_DESCRIBE_STRUCT(ImportBatch, (),
                      (ID, BookID, AccountID, SourceType, Filename, ImportedAt, ImportedBy, Status, RawMetadata,
                       CreatedAt, UpdatedAt))

// import_staged_transactions: one row of an import batch waiting for review and commit.
struct ImportStagedTransaction {
  platform::Uuid ID;
  platform::Uuid ImportBatchID;
  platform::Date RawDate;
  int64_t RawAmountCents = 0;
  std::string RawPayee;
  std::optional<std::string> RawMemo;
  std::string ExternalID;
  std::string MatchStatus;
  std::optional<platform::Uuid> MatchedTransactionID;
  std::optional<platform::Uuid> SuggestedEnvelopeID;
  bool Excluded = false;
  std::optional<platform::Uuid> CommittedTransactionID;
  std::optional<platform::Uuid> TransferMatchTransactionID;
  bool IsTransfer = false;
  platform::Timestamp CreatedAt;
};
BOOST_DESCRIBE_STRUCT(ImportStagedTransaction, (),
                      (ID, ImportBatchID, RawDate, RawAmountCents, RawPayee, RawMemo, ExternalID, MatchStatus,
                       MatchedTransactionID, SuggestedEnvelopeID, Excluded, CommittedTransactionID,
                       TransferMatchTransactionID, IsTransfer, CreatedAt))

// csv_import_profiles: a saved CSV column mapping.
struct CsvImportProfile {
  platform::Uuid ID;
  platform::Uuid BookID;
  std::optional<platform::Uuid> AccountID;
  std::string Name;
  std::string ColumnMapping;
  std::string DateFormat;
  std::string AmountSignConvention;
  platform::Timestamp CreatedAt;
  platform::Timestamp UpdatedAt;
  int32_t Version = 0;
};
BOOST_DESCRIBE_STRUCT(CsvImportProfile, (),
                      (ID, BookID, AccountID, Name, ColumnMapping, DateFormat, AmountSignConvention, CreatedAt,
                       UpdatedAt, Version))

// pdf_import_profiles: a saved PDF statement layout.
struct PdfImportProfile {
  platform::Uuid ID;
  platform::Uuid BookID;
  std::string Name;
  std::string Patterns;
  std::string SignConvention;
  bool SkipZeroAmountRows = false;
  platform::Timestamp CreatedAt;
  platform::Timestamp UpdatedAt;
  int32_t Version = 0;
  bool AmountsReversed = false;
};
BOOST_DESCRIBE_STRUCT(PdfImportProfile, (),
                      (ID, BookID, Name, Patterns, SignConvention, SkipZeroAmountRows, CreatedAt, UpdatedAt, Version,
                       AmountsReversed))

// account_import_signatures: a reference by which an import recognises an account. SQLite places institution after
// source_type.
struct AccountImportSignature {
  platform::Uuid ID;
  platform::Uuid BookID;
  platform::Uuid AccountID;
  std::string SourceType;
  std::string Signature;
  std::string Label;
  platform::Timestamp CreatedAt;
  std::string Institution;
  std::optional<platform::Uuid> PdfProfileID;
  std::optional<platform::Uuid> CsvProfileID;
};
BOOST_DESCRIBE_STRUCT(AccountImportSignature, (),
                      (ID, BookID, AccountID, SourceType, Signature, Label, CreatedAt, Institution, PdfProfileID,
                       CsvProfileID))

// simplefin_connections: the bank-sync connection of a book.
struct SimplefinConnection {
  platform::Uuid ID;
  platform::Uuid BookID;
  std::string AccessUrl;
  bool AccessUrlEncrypted = false;
  std::string Status;
  std::optional<std::string> StatusMessage;
  std::optional<platform::Uuid> CreatedBy;
  platform::Timestamp CreatedAt;
  std::optional<platform::Timestamp> LastSyncedAt;
};
BOOST_DESCRIBE_STRUCT(SimplefinConnection, (),
                      (ID, BookID, AccessUrl, AccessUrlEncrypted, Status, StatusMessage, CreatedBy, CreatedAt,
                       LastSyncedAt))

// simplefin_accounts: an account the connection reports, and its link to a book account.
struct SimplefinAccount {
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
  std::string LinkStatus;
  std::optional<platform::Uuid> AccountID;
  bool CreatedFromSync = false;
  std::optional<platform::Timestamp> SyncedThrough;
  bool Reported = false;
  std::optional<std::string> LastMessage;
  platform::Timestamp FirstSeenAt;
  platform::Timestamp LastSeenAt;
};
BOOST_DESCRIBE_STRUCT(SimplefinAccount, (),
                      (ID, BookID, ConnectionID, SfinID, OrgDomain, OrgName, Name, Currency, BalanceCents,
                       AvailableBalanceCents, BalanceAt, LinkStatus, AccountID, CreatedFromSync, SyncedThrough,
                       Reported, LastMessage, FirstSeenAt, LastSeenAt))

// simplefin_transaction_ids: the bank identity of a synced transaction. SQLite places sfin_account_id after book_id.
struct SimplefinTransactionID {
  platform::Uuid TransactionID;
  platform::Uuid BookID;
  std::string SfinID;
  bool Pending = false;
  platform::Timestamp LastReportedAt;
  std::string SfinAccountID;
};
BOOST_DESCRIBE_STRUCT(SimplefinTransactionID, (),
                      (TransactionID, BookID, SfinID, Pending, LastReportedAt, SfinAccountID))

// simplefin_sync_runs: one sync of a connection.
struct SimplefinSyncRun {
  platform::Uuid ID;
  platform::Uuid BookID;
  platform::Uuid ConnectionID;
  std::optional<platform::Uuid> RequestedBy;
  platform::Timestamp StartedAt;
  std::optional<platform::Timestamp> FinishedAt;
  std::string Outcome;
  std::optional<std::string> Error;
};
BOOST_DESCRIBE_STRUCT(SimplefinSyncRun, (),
                      (ID, BookID, ConnectionID, RequestedBy, StartedAt, FinishedAt, Outcome, Error))

// simplefin_sync_run_accounts: what one run did for one reported account.
struct SimplefinSyncRunAccount {
  platform::Uuid RunID;
  platform::Uuid SimplefinAccountID;
  int32_t RecordedCount = 0;
  int32_t HeldCount = 0;
  int32_t RefusedCount = 0;
  std::optional<std::string> Message;
};
BOOST_DESCRIBE_STRUCT(SimplefinSyncRunAccount, (),
                      (RunID, SimplefinAccountID, RecordedCount, HeldCount, RefusedCount, Message))

// simplefin_account_openings: a book account whose opening balance a sync has set.
struct SimplefinAccountOpening {
  platform::Uuid AccountID;
  platform::Uuid BookID;
  platform::Timestamp SetAt;
};
BOOST_DESCRIBE_STRUCT(SimplefinAccountOpening, (), (AccountID, BookID, SetAt))

// simplefin_held_transactions: a reported transaction that a sync held back.
struct SimplefinHeldTransaction {
  platform::Uuid ID;
  platform::Uuid BookID;
  platform::Uuid SimplefinAccountID;
  platform::Uuid RunID;
  std::string SfinID;
  platform::Date Date;
  std::optional<platform::Date> PostedDate;
  int64_t AmountCents = 0;
  std::string Description;
  std::string Payee;
  std::optional<std::string> Memo;
  bool Pending = false;
};
BOOST_DESCRIBE_STRUCT(SimplefinHeldTransaction, (),
                      (ID, BookID, SimplefinAccountID, RunID, SfinID, Date, PostedDate, AmountCents, Description, Payee,
                       Memo, Pending))

// simplefin_deleted_lines: a bank line a member deleted, by its bank id, as
// it last stood in the book.
struct SimplefinDeletedLine {
  platform::Uuid BookID;
  std::string SfinAccountID;
  std::string SfinID;
  platform::Date Date;
  std::optional<platform::Date> PostedDate;
  int64_t AmountCents = 0;
  std::string Description;
  bool Pending = false;
  platform::Timestamp DeletedAt;
};
BOOST_DESCRIBE_STRUCT(SimplefinDeletedLine, (),
                      (BookID, SfinAccountID, SfinID, Date, PostedDate, AmountCents, Description, Pending, DeletedAt))

// simplefin_review_items: a doubtful case a sync leaves for a member to decide.
struct SimplefinReviewItem {
  platform::Uuid ID;
  platform::Uuid BookID;
  platform::Uuid RunID;
  std::string Kind;
  platform::Uuid TransactionID;
  std::optional<platform::Uuid> OtherTransactionID;
  std::optional<std::string> Reported;
  std::string Decision;
  std::optional<platform::Timestamp> DecidedAt;
  std::optional<platform::Uuid> DecidedBy;
  platform::Timestamp CreatedAt;
};
BOOST_DESCRIBE_STRUCT(SimplefinReviewItem, (),
                      (ID, BookID, RunID, Kind, TransactionID, OtherTransactionID, Reported, Decision, DecidedAt,
                       DecidedBy, CreatedAt))

// receipts: a receipt recorded as one transaction.
struct Receipt {
  platform::Uuid ID;
  platform::Uuid BookID;
  platform::Uuid TransactionID;
  platform::Uuid ClientID;
  std::string Merchant;
  platform::Date ReceiptDate;
  int64_t TotalCents = 0;
  std::optional<int64_t> SubtotalCents;
  std::optional<int64_t> TaxCents;
  std::optional<int64_t> TipCents;
  std::string CurrencySymbol;
  std::optional<platform::Uuid> TaxTipEnvelopeID;
  bool JoinConfirmed = false;
  platform::Uuid CreatedBy;
  platform::Timestamp CreatedAt;
};
BOOST_DESCRIBE_STRUCT(Receipt, (),
                      (ID, BookID, TransactionID, ClientID, Merchant, ReceiptDate, TotalCents, SubtotalCents, TaxCents,
                       TipCents, CurrencySymbol, TaxTipEnvelopeID, JoinConfirmed, CreatedBy, CreatedAt))

// receipt_line_items: an item read from a receipt.
struct ReceiptLineItem {
  platform::Uuid ID;
  platform::Uuid BookID;
  platform::Uuid ReceiptID;
  int32_t Position = 0;
  std::string Description;
  int64_t PriceCents = 0;
  std::optional<platform::Uuid> EnvelopeID;
  std::string Confidence;
};
BOOST_DESCRIBE_STRUCT(ReceiptLineItem, (),
                      (ID, BookID, ReceiptID, Position, Description, PriceCents, EnvelopeID, Confidence))

// receipt_images: a photograph of a receipt.
struct ReceiptImage {
  platform::Uuid ID;
  platform::Uuid BookID;
  platform::Uuid ReceiptID;
  int32_t Position = 0;
  std::string ContentType;
  int32_t ByteSize = 0;
  Bytes Data;
};
BOOST_DESCRIBE_STRUCT(ReceiptImage, (), (ID, BookID, ReceiptID, Position, ContentType, ByteSize, Data))

// notifications: a statement or payment reminder of an account.
struct Notification {
  platform::Uuid ID;
  platform::Uuid HouseholdID;
  platform::Uuid BookID;
  platform::Uuid AccountID;
  std::string Kind;
  platform::Date DueDate;
  platform::Timestamp CreatedAt;
};
BOOST_DESCRIBE_STRUCT(Notification, (), (ID, HouseholdID, BookID, AccountID, Kind, DueDate, CreatedAt))

// notification_dismissals: one member's dismissal of one notification.
struct NotificationDismissal {
  platform::Uuid NotificationID;
  platform::Uuid UserID;
  platform::Timestamp DismissedAt;
};
BOOST_DESCRIBE_STRUCT(NotificationDismissal, (), (NotificationID, UserID, DismissedAt))

// notification_email_attempts: the e-mail delivery of one notification to one member.
struct NotificationEmailAttempt {
  platform::Uuid NotificationID;
  platform::Uuid UserID;
  platform::Timestamp AttemptedAt;
  bool Succeeded = false;
  std::optional<std::string> Error;
  std::optional<std::string> RecipientEmail;  // the address it went to; none on attempts older than the column
};
BOOST_DESCRIBE_STRUCT(NotificationEmailAttempt, (),
                      (NotificationID, UserID, AttemptedAt, Succeeded, Error, RecipientEmail))

// user_notification_preferences: a member's reminder options.
struct UserNotificationPreference {
  platform::Uuid UserID;
  bool ShowOnSignin = false;
  bool EmailEnabled = false;
  platform::Timestamp UpdatedAt;
};
BOOST_DESCRIBE_STRUCT(UserNotificationPreference, (), (UserID, ShowOnSignin, EmailEnabled, UpdatedAt))

// install_settings: the installation's single settings row.
struct InstallSetting {
  int32_t ID = 0;
  platform::Uuid InstallID;
  std::optional<bool> ServerCrashReports;
  std::optional<platform::Uuid> ServerCrashAnsweredBy;
  std::optional<platform::Timestamp> ServerCrashAnsweredAt;
  bool ReportsEnabled = false;
  bool PhoneAccess = false;
};
BOOST_DESCRIBE_STRUCT(InstallSetting, (),
                      (ID, InstallID, ServerCrashReports, ServerCrashAnsweredBy, ServerCrashAnsweredAt, ReportsEnabled,
                       PhoneAccess))

// user_feedback_preferences: a member's answer on crash reports.
struct UserFeedbackPreference {
  platform::Uuid UserID;
  std::optional<bool> CrashReports;
  std::optional<platform::Timestamp> AnsweredAt;
};
BOOST_DESCRIBE_STRUCT(UserFeedbackPreference, (), (UserID, CrashReports, AnsweredAt))

// sent_crash_reports: a copy of a crash report as it was sent.
struct SentCrashReport {
  platform::Uuid ID;
  std::optional<platform::Uuid> UserID;
  std::string EventID;
  platform::Timestamp SentAt;
  std::string Body;
};
BOOST_DESCRIBE_STRUCT(SentCrashReport, (), (ID, UserID, EventID, SentAt, Body))

// phone_pairings: a phone paired with a desktop installation.
struct PhonePairing {
  platform::Uuid ID;
  platform::Uuid SessionID;
  platform::Uuid DeviceID;
  std::string Name;
  platform::Timestamp CreatedAt;
};
BOOST_DESCRIBE_STRUCT(PhonePairing, (), (ID, SessionID, DeviceID, Name, CreatedAt))

// account_balances: an account's balance, kept as its transactions are
// written: BalanceHigh * 2^32 + BalanceLow is the sum of their amounts, less
// what account_balance_changes still holds for it.
struct AccountBalance {
  platform::Uuid AccountID;
  int64_t BalanceHigh = 0;
  int64_t BalanceLow = 0;
};
BOOST_DESCRIBE_STRUCT(AccountBalance, (), (AccountID, BalanceHigh, BalanceLow))

// account_balance_changes: a change to an account's balance noted by a
// writer and not yet folded into account_balances (PostgreSQL only; empty
// on SQLite).
struct AccountBalanceChange {
  platform::Uuid ID;
  platform::Uuid AccountID;
  int64_t DeltaHigh = 0;
  int64_t DeltaLow = 0;
};
BOOST_DESCRIBE_STRUCT(AccountBalanceChange, (), (ID, AccountID, DeltaHigh, DeltaLow))

}  // namespace zorv::db::models
