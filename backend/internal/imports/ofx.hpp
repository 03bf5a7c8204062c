#pragma once
// Reading OFX and QFX statement files, in the older SGML form (leaf elements
// left open) and in the XML form, by one tolerant reader: a tokenizer, a tree
// builder that closes what the SGML form leaves open (by the format's list of
// aggregates: every other element holds a value), and look-ups of a fixed set
// of element paths. Nothing is validated against a schema.
//
// Pure functions that need only the standard library and the platform's text
// and context helpers, so the fuzz target builds them on their own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/imports/readwork.hpp"
#include "internal/platform/values/values.hpp"

namespace zorv::imports {

// One transaction of a statement.
struct ofxRow {
  std::string FITID;         // the institution's transaction id, trimmed; may be empty
  platform::Timestamp Date;  // DTPOSTED as written, read as UTC
  int64_t AmountCents = 0;
  std::string Payee;
  std::optional<std::string> Memo;
};

// One bank or credit-card statement of a file.
struct ofxAccountStatement {
  std::string ExternalRef;    // "bank:<BANKID>:<ACCTID>" or "cc:<ACCTID>"
  std::string AccountType;    // "checking", "savings", "loan" or "credit_card"
  std::string Institution;    // ORG of the sign-on block
  std::string InstitutionID;  // FID of the sign-on block, else Institution
  // The ledger balance; HasLedgerBalance is false when the statement gives
  // none that can be read, and then the statement has no balances.
  int64_t LedgerBalanceCents = 0;
  bool HasLedgerBalance = false;
  // The day the ledger balance is given for (DTASOF), when it reads.
  std::optional<platform::Timestamp> LedgerDate;
  std::string Last4;
  // The end of the period the transaction list covers (DTEND), when it reads.
  std::optional<platform::Timestamp> ListEnd;
  std::vector<ofxRow> Rows;  // in file order
  // Transactions left out because their amount or date could not be read,
  // and a note when the file ends before the statement does.
  std::vector<std::string> RowErrors;
  // What the file holds beside its statements and is not read (its
  // investment statements, a statement the bank answered with an error);
  // the file's first statement carries them.
  std::vector<std::string> Notes;
};

// Every statement of the file: bank statements first, then credit-card
// statements, each in file order. Throws platform::Error "parse ofx: no <OFX>
// root element found", "no accounts found in OFX file" (with the bank's own
// words when it answered with an error instead, or the statements the file
// holds that are not read) or, for a statement whose account number is
// empty, words naming its <ACCTID>, and the context's error of `work` when
// that ends first.
std::vector<ofxAccountStatement> parseOFXStatements(readWork& work, std::string_view content);
// The reading takes at most this many steps of its work per byte of the file,
// however the tags are nested, ordered or left unclosed.
inline constexpr uint64_t kOFXStepsPerByte = 6;

// DTPOSTED: YYYYMMDD, YYYYMMDDhhmm or YYYYMMDDhhmmss, after cutting a
// bracketed zone and fractional seconds; the zone is ignored. Nullopt with
// `err` set otherwise.
std::optional<platform::Timestamp> parseOFXDate(std::string_view text, std::string& err);
// An amount read exactly ("+12.50", "-1.005", "1e2"); half cents go away
// from zero. Nullopt with `err` set ("empty OFX amount", "invalid OFX amount").
std::optional<int64_t> parseOFXAmountCents(std::string_view text, std::string& err);
// The last four letters or digits of an account identifier.
std::string last4(std::string_view id);
// "Checking", "Savings", "Credit Card", "Line of Credit"; empty for another type.
std::string_view ofxAccountTypeLabel(std::string_view type);

}  // namespace zorv::imports
