#pragma once
// Payee rules that send transactions to an envelope: a payee matches a rule
// when it contains the rule's pattern, without regard to letter case; the
// longest pattern wins, then the oldest rule. Suggestions of new rules come
// from the book's own splits.

#include <boost/describe/class.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "internal/platform/core/error.hpp"
#include "internal/platform/values/json_rules.hpp"
#include "internal/platform/values/uuid.hpp"
#include "internal/platform/values/values.hpp"

namespace zorv::assignmentrules {

using platform::Timestamp;
using platform::Uuid;

inline const platform::ErrorCode ErrNotFound{"assignment rule not found"};
inline const platform::ErrorCode ErrEnvelopeNotFound{"envelope not found"};
inline const platform::ErrorCode ErrPatternRequired{"pattern is required"};

// A stale version on update or delete; the payload of an error with the code ErrConflict.
struct ConflictError {
  int32_t ExpectedVersion = 0;
  int32_t CurrentVersion = 0;
  Timestamp ChangedAt;
};
inline const platform::ErrorCode ErrConflict{"this rule was changed by someone else since you opened it",
                                             "ConflictError"};

struct Rule {
  Uuid ID;
  std::string Pattern;  // as entered, never trimmed or re-cased
  Uuid EnvelopeID;
  std::string EnvelopeName;
  Timestamp CreatedAt;
  Timestamp UpdatedAt;
  int32_t Version = 0;
};
BOOST_DESCRIBE_STRUCT(Rule, (), (ID, Pattern, EnvelopeID, EnvelopeName, CreatedAt, UpdatedAt, Version))
ZORV_JSON_RULES(Rule, platform::json::Rename("ID", "id"), platform::json::Rename("Pattern", "pattern"),
                platform::json::Rename("EnvelopeID", "envelopeId"),
                platform::json::Rename("EnvelopeName", "envelopeName"),
                platform::json::Rename("CreatedAt", "createdAt"), platform::json::Rename("UpdatedAt", "updatedAt"),
                platform::json::Rename("Version", "version"))

// A payee filed to one envelope at least three times that no rule covers yet.
struct Suggestion {
  std::string payeeKey;     // the payee without surrounding spaces, lower-cased
  std::string samplePayee;  // the payee as written on the group's latest transaction
  Uuid envelopeId;
  int64_t occurrences = 0;
};
BOOST_DESCRIBE_STRUCT(Suggestion, (), (payeeKey, samplePayee, envelopeId, occurrences))

}  // namespace zorv::assignmentrules
