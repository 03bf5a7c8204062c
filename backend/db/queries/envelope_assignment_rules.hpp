/*
 * Covers three related things within a book: rules that tie a payee pattern to an envelope,
 * suggestions drawn from payees, and dismissals of such suggestions. A suggestion row supplies the
 * payee key and envelope that a dismissal record stores, and a rule's pattern can in turn select
 * dismissals to delete. The structs are described aggregates; matching itself is left to the
 * statements.
 */
#pragma once
// Parameter and result records of the assignment-rule statements.

#include <boost/describe/class.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "db/models/models.hpp"
#include "db/queries/transactions.hpp"

namespace zorv::db::queries {

struct CreateEnvelopeAssignmentRuleParams {
  platform::Uuid ID;
  platform::Uuid BookID;
  std::string Pattern;
  platform::Uuid EnvelopeID;
};
BOOST_DESCRIBE_STRUCT(CreateEnvelopeAssignmentRuleParams, (), (ID, BookID, Pattern, EnvelopeID))

struct UpdateEnvelopeAssignmentRuleParams {
  platform::Uuid ID;
  platform::Uuid BookID;
  std::string Pattern;
  platform::Uuid EnvelopeID;
  // Carried by update and delete but not by create, as a new rule has no earlier version to name.
  int32_t Version = 0;
};
BOOST_DESCRIBE_STRUCT(UpdateEnvelopeAssignmentRuleParams, (), (ID, BookID, Pattern, EnvelopeID, Version))

struct DeleteEnvelopeAssignmentRuleParams {
  platform::Uuid ID;
  platform::Uuid BookID;
  int32_t Version = 0;
};
BOOST_DESCRIBE_STRUCT(DeleteEnvelopeAssignmentRuleParams, (), (ID, BookID, Version))

struct GetEnvelopeAssignmentRuleVersionParams {
  platform::Uuid ID;
  platform::Uuid BookID;
};
BOOST_DESCRIBE_STRUCT(GetEnvelopeAssignmentRuleVersionParams, (), (ID, BookID))

// Column2 is the payee to match.
struct MatchEnvelopeAssignmentRuleParams {
  platform::Uuid BookID;
  std::string Column2;
};
BOOST_DESCRIBE_STRUCT(MatchEnvelopeAssignmentRuleParams, (), (BookID, Column2))

// Btrim is the payee whose key is looked up.
struct GetEnvelopeAssignmentSuggestionForPayeeParams {
  platform::Uuid BookID;
  std::string Btrim;
};
BOOST_DESCRIBE_STRUCT(GetEnvelopeAssignmentSuggestionForPayeeParams, (), (BookID, Btrim))

struct CreateEnvelopeAssignmentRuleDismissalParams {
  platform::Uuid ID;
  platform::Uuid BookID;
  // Takes the key, not the payee as written; ListEnvelopeAssignmentSuggestionsRow returns both, as
  // PayeeKey and SamplePayee.
  std::string PayeeKey;
  platform::Uuid EnvelopeID;
};
BOOST_DESCRIBE_STRUCT(CreateEnvelopeAssignmentRuleDismissalParams, (), (ID, BookID, PayeeKey, EnvelopeID))

// Column2 is a rule's pattern; none deletes nothing.
struct DeleteEnvelopeAssignmentRuleDismissalsMatchingPatternParams {
  platform::Uuid BookID;
  // Optional and holding a pattern, while the member of the same name in
  // MatchEnvelopeAssignmentRuleParams is a required payee. The two are not interchangeable.
  std::optional<std::string> Column2;
};
BOOST_DESCRIBE_STRUCT(DeleteEnvelopeAssignmentRuleDismissalsMatchingPatternParams, (), (BookID, Column2))

struct ListEnvelopeAssignmentRulesRow {
  platform::Uuid ID;
  platform::Uuid BookID;
  std::string Pattern;
  platform::Uuid EnvelopeID;
  platform::Timestamp CreatedAt;
  platform::Timestamp UpdatedAt;
  int32_t Version = 0;
  // Comes along with the rule so that a list can be shown without looking up each envelope.
  std::string EnvelopeName;
};
BOOST_DESCRIBE_STRUCT(ListEnvelopeAssignmentRulesRow, (),
                      (ID, BookID, Pattern, EnvelopeID, CreatedAt, UpdatedAt, Version, EnvelopeName))

// ListEnvelopeAssignmentSuggestions and GetEnvelopeAssignmentSuggestionForPayee.
struct ListEnvelopeAssignmentSuggestionsRow {
  std::string PayeeKey;
  std::string SamplePayee;
  // May be empty, so check it before building a rule or dismissal from this row: both need an
  // envelope ID.
  std::optional<platform::Uuid> EnvelopeID;
  int64_t Occurrences = 0;
};
BOOST_DESCRIBE_STRUCT(ListEnvelopeAssignmentSuggestionsRow, (), (PayeeKey, SamplePayee, EnvelopeID, Occurrences))
using GetEnvelopeAssignmentSuggestionForPayeeRow = ListEnvelopeAssignmentSuggestionsRow;

// Without a ModifierEmail, unlike the version rows of accounts, budget line items and envelopes.
struct GetEnvelopeAssignmentRuleVersionRow {
  int32_t Version = 0;
  platform::Timestamp UpdatedAt;
};
BOOST_DESCRIBE_STRUCT(GetEnvelopeAssignmentRuleVersionRow, (), (Version, UpdatedAt))

}  // namespace zorv::db::queries
