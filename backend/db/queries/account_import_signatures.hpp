/*
 * Carries values to and from the statements on account import signatures as plain aggregates with
 * no logic of their own. Behind each struct, BOOST_DESCRIBE_STRUCT lists its members, so generic
 * code can walk the fields by name through Boost.Describe. A field left out of that list still
 * compiles but stays invisible to such code, so struct and list must change together. Where two
 * statements take the same fields, one name is an alias of the other.
 */
#pragma once
// Parameter and result records of the statements on account import signatures.

#include <boost/describe/class.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "db/models/models.hpp"
#include "internal/platform/values/uuid.hpp"
#include "internal/platform/values/values.hpp"

namespace zorv::db::queries {

// Also serves deletion through the alias below: a field added here for reading becomes a field of
// the delete record too, and functions cannot be overloaded on the two names.
struct GetAccountImportSignatureParams {
  platform::Uuid ID;
  platform::Uuid BookID;
  platform::Uuid AccountID;
};
// The empty parentheses say that the struct has no described base classes; the macro must stand in
// the struct's own namespace.
BOOST_DESCRIBE_STRUCT(GetAccountImportSignatureParams, (), (ID, BookID, AccountID))

using DeleteAccountImportSignatureParams = GetAccountImportSignatureParams;

struct ListAccountImportSignaturesParams {
  platform::Uuid BookID;
  platform::Uuid AccountID;
};
BOOST_DESCRIBE_STRUCT(ListAccountImportSignaturesParams, (), (BookID, AccountID))

struct ListAccountsByImportSignatureParams {
  // No AccountID, because the accounts are what this lookup returns.
  platform::Uuid BookID;
  std::string SourceType;
  std::string Signature;
};
BOOST_DESCRIBE_STRUCT(ListAccountsByImportSignatureParams, (), (BookID, SourceType, Signature))

// The account's row and the institution of the signature row that matched.
struct ListAccountsByImportSignatureRow {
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
  // Separate from the account's own Institution above. It is a plain string, so it cannot tell a
  // missing value from an empty one.
  std::string SignatureInstitution;
};
BOOST_DESCRIBE_STRUCT(ListAccountsByImportSignatureRow, (),
                      (ID, BookID, Name, Type, Institution, IsArchived, CreatedAt, UpdatedAt,
                       InitialBalanceTransactionID, Version, LastModifiedBy, StatementDay, FaviconFetchedAt, PaymentDay,
                       SignatureInstitution))

// ID is the new row's identifier, made by the caller on both engines.
struct RecordAccountImportSignatureParams {
  platform::Uuid ID;
  platform::Uuid BookID;
  platform::Uuid AccountID;
  std::string SourceType;
  std::string Institution;
  std::string Signature;
  std::string Label;
  // The two profile IDs are independent optionals: the type allows both, one or neither to be set.
  std::optional<platform::Uuid> PdfProfileID;
  std::optional<platform::Uuid> CsvProfileID;
};
BOOST_DESCRIBE_STRUCT(RecordAccountImportSignatureParams, (),
                      (ID, BookID, AccountID, SourceType, Institution, Signature, Label, PdfProfileID, CsvProfileID))

struct UpdateAccountImportSignatureParams {
  // Has no SourceType, so a change of source type cannot be expressed through this record.
  platform::Uuid ID;
  platform::Uuid BookID;
  platform::Uuid AccountID;
  std::string Institution;
  std::string Signature;
  std::string Label;
  std::optional<platform::Uuid> PdfProfileID;
  std::optional<platform::Uuid> CsvProfileID;
};
BOOST_DESCRIBE_STRUCT(UpdateAccountImportSignatureParams, (),
                      (ID, BookID, AccountID, Institution, Signature, Label, PdfProfileID, CsvProfileID))

struct UpgradeAccountImportSignatureInstitutionParams {
  // Holds no row ID; the caller describes the row by book, account, source type and signature.
  platform::Uuid BookID;
  platform::Uuid AccountID;
  std::string SourceType;
  std::string Signature;
  std::string Institution;
};
BOOST_DESCRIBE_STRUCT(UpgradeAccountImportSignatureInstitutionParams, (),
                      (BookID, AccountID, SourceType, Signature, Institution))

struct UpgradeAccountImportSignatureProfileParams {
  platform::Uuid BookID;
  platform::Uuid AccountID;
  std::string SourceType;
  std::string Signature;
  // Required here, unlike the optional PdfProfileID and CsvProfileID, so this record cannot
  // express clearing a profile. The CSV and PDF names below are one type: the statement it is
  // given to, not the record, decides which profile is meant.
  platform::Uuid ProfileID;
};
BOOST_DESCRIBE_STRUCT(UpgradeAccountImportSignatureProfileParams, (),
                      (BookID, AccountID, SourceType, Signature, ProfileID))

using UpgradeAccountImportSignatureCSVProfileParams = UpgradeAccountImportSignatureProfileParams;
using UpgradeAccountImportSignaturePDFProfileParams = UpgradeAccountImportSignatureProfileParams;

}  // namespace zorv::db::queries
