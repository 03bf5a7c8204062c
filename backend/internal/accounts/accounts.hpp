#pragma once
// Accounts of a book, institutions and account import signatures: the
// records every layer of the package shares, and its error values.

#include <array>
#include <boost/describe/class.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/core/error.hpp"
#include "internal/platform/values/json_rules.hpp"
#include "internal/platform/values/uuid.hpp"
#include "internal/platform/values/values.hpp"

namespace zorv::accounts {

using platform::Timestamp;
using platform::Uuid;

inline const platform::ErrorCode ErrNotFound{"account not found"};
inline const platform::ErrorCode ErrInvalidType{"invalid account type"};
inline const platform::ErrorCode ErrInvalidStatementDay{"statement day must be between 1 and 31"};
inline const platform::ErrorCode ErrInvalidPaymentDay{"payment day must be between 1 and 31"};
inline const platform::ErrorCode ErrPaymentDayNotOwed{"only a credit card or a loan has a payment day"};
inline const platform::ErrorCode ErrNotEmpty{
    "this account has transactions assigned to an envelope and can't be deleted"};
inline const platform::ErrorCode ErrInstitutionNotFound{"institution not found"};
inline const platform::ErrorCode ErrInstitutionName{"institution name is required"};
inline const platform::ErrorCode ErrSignatureNotFound{"import signature not found"};
inline const platform::ErrorCode ErrInvalidSignatureReference{"invalid account reference for this kind of file"};
inline const platform::ErrorCode ErrSignatureExists{"this account already has that pattern"};
inline const platform::ErrorCode ErrUnknownFormat{
    "that format is not one of this book's formats for this kind of file"};
// A stale version on update or delete; the error carries a ConflictError.
inline const platform::ErrorCode ErrConflict{"this account was changed by someone else since you opened it",
                                             "ConflictError"};
// An initial-balance link to a transaction that is not in the account's book.
inline const platform::ErrorCode ErrTransactionNotInBook{"the transaction is not in this book"};

// The account types; membership is exact and case-sensitive.
inline constexpr std::array<std::string_view, 6> ValidTypes{"checking", "savings",    "credit_card",
                                                            "cash",     "investment", "loan"};
// Only a credit card or a loan has a payment day.
bool OwesPayments(std::string_view type);

struct Account {
  Uuid ID;
  std::string Name;
  std::string Type;
  std::optional<std::string> Institution;
  // The sum of the account's transaction amounts.
  int64_t BalanceCents = 0;
  bool IsArchived = false;
  // False once a transaction of the account is split to an envelope the user made.
  bool CanDelete = true;
  Timestamp CreatedAt;
  Timestamp UpdatedAt;
  std::optional<Uuid> InitialBalanceTransactionID;
  std::optional<int32_t> StatementDay;
  std::optional<int32_t> PaymentDay;
  bool HasFavicon = false;
  std::optional<Timestamp> FaviconFetchedAt;
  int32_t Version = 0;
};
BOOST_DESCRIBE_STRUCT(Account, (),
                      (ID, Name, Type, Institution, BalanceCents, IsArchived, CanDelete, CreatedAt, UpdatedAt,
                       InitialBalanceTransactionID, StatementDay, PaymentDay, HasFavicon, FaviconFetchedAt, Version))
ZORV_JSON_RULES(Account, platform::json::Rename("ID", "id"), platform::json::Rename("Name", "name"),
                platform::json::Rename("Type", "type"),
                platform::json::Rename("Institution", "institution", platform::json::Empty::kOmit),
                platform::json::Rename("BalanceCents", "balanceCents"),
                platform::json::Rename("IsArchived", "isArchived"), platform::json::Rename("CanDelete", "canDelete"),
                platform::json::Rename("CreatedAt", "createdAt"), platform::json::Rename("UpdatedAt", "updatedAt"),
                platform::json::Rename("InitialBalanceTransactionID", "initialBalanceTransactionId",
                                       platform::json::Empty::kOmit),
                platform::json::Rename("StatementDay", "statementDay"),
                platform::json::Rename("PaymentDay", "paymentDay"), platform::json::Rename("HasFavicon", "hasFavicon"),
                platform::json::Rename("FaviconFetchedAt", "faviconFetchedAt", platform::json::Empty::kOmit),
                platform::json::Rename("Version", "version"))

struct CreateParams {
  std::string Name;
  std::string Type;
  std::optional<std::string> Institution;
  std::optional<int32_t> StatementDay;
  std::optional<int32_t> PaymentDay;
};

struct UpdateParams {
  std::string Name;
  std::string Type;
  std::optional<std::string> Institution;
  std::optional<int32_t> StatementDay;
  std::optional<int32_t> PaymentDay;
  // The version the caller last saw; the update is refused at any other.
  int32_t Version = 0;
  std::optional<Uuid> LastModifiedBy;
};

// The payload of an ErrConflict error: the stored state the caller missed.
struct ConflictError {
  int32_t ExpectedVersion = 0;
  int32_t CurrentVersion = 0;
  Timestamp ChangedAt;
  // Empty when no editor is recorded or that user is gone.
  std::string ChangedByEmail;
};

// Statements of one source type ("ofx", "pdf", "csv") carrying an account
// reference, and where known an institution, belong to the account.
struct Signature {
  Uuid ID;
  Uuid AccountID;
  std::string SourceType;
  std::string Institution;  // empty when none is recorded
  std::string Text;         // the signature text as recorded ("pdf:4417")
  std::string Reference;    // the part a user knows, computed from the text
  std::string Label;
  std::optional<Uuid> ProfileID;  // the import format the file was read with
  Timestamp CreatedAt;
};
BOOST_DESCRIBE_STRUCT(Signature, (),
                      (ID, AccountID, SourceType, Institution, Text, Reference, Label, ProfileID, CreatedAt))
ZORV_JSON_RULES(Signature, platform::json::Rename("ID", "id"), platform::json::Rename("AccountID", "accountId"),
                platform::json::Rename("SourceType", "sourceType"),
                platform::json::Rename("Institution", "institution"), platform::json::Rename("Text", "signature"),
                platform::json::Rename("Reference", "reference"), platform::json::Rename("Label", "label"),
                platform::json::Rename("ProfileID", "profileId", platform::json::Empty::kOmit),
                platform::json::Rename("CreatedAt", "createdAt"))

// The input of Service::UpdateSignature.
struct UpdateSignatureParams {
  std::string Reference;
  std::string Institution;
  std::optional<Uuid> ProfileID;
};

// An institution name of a book that has been given an icon.
struct Institution {
  Uuid ID;
  std::string Name;
  bool HasFavicon = false;
  std::optional<Timestamp> FaviconFetchedAt;
};
BOOST_DESCRIBE_STRUCT(Institution, (), (ID, Name, HasFavicon, FaviconFetchedAt))
ZORV_JSON_RULES(Institution, platform::json::Rename("ID", "id"), platform::json::Rename("Name", "name"),
                platform::json::Rename("HasFavicon", "hasFavicon"),
                platform::json::Rename("FaviconFetchedAt", "faviconFetchedAt", platform::json::Empty::kOmit))

// The text forms of signatures (the package's own; statement import writes
// the texts, these read and rewrite them).
// The part of a signature a user knows and may correct.
std::string signatureReference(std::string_view sourceType, std::string_view signature);
// The signature with its reference replaced (trimmed); Error(ErrInvalidSignatureReference)
// for a reference that is empty, holds a line break or tab, or (for "pdf") is
// not four digits.
std::string withReference(std::string_view sourceType, std::string_view signature, std::string_view reference);
// The label users see for a signature.
std::string signatureLabel(std::string_view sourceType, std::string_view signature, std::string_view institution);

}  // namespace zorv::accounts
