#pragma once
// Activity reports: what actually happened in a book over a date range,
// money in and money out per account, per envelope and per period. The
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

namespace zorv::reports {

using platform::Date;
using platform::Uuid;

inline const platform::ErrorCode ErrInvalidDateRange{"invalid date range"};
inline const platform::ErrorCode ErrInvalidBucket{"invalid bucket"};
inline const platform::ErrorCode ErrEnvelopeNotFound{"envelope not found"};

// The buckets of the envelope activity report.
inline constexpr std::array<std::string_view, 4> validBuckets{"day", "week", "month", "year"};

// Income is the sum of the positive amounts, expense the sum of the negative
// amounts taken as a positive number: both are 0 or more.

// One row per month and account.
struct AccountActivity {
  std::string Period;  // the first day of the month
  Uuid AccountID;
  std::string AccountName;
  std::optional<std::string> Institution;
  int64_t IncomeCents = 0;
  int64_t ExpenseCents = 0;
};
BOOST_DESCRIBE_STRUCT(AccountActivity, (), (Period, AccountID, AccountName, Institution, IncomeCents, ExpenseCents))
ZORV_JSON_RULES(AccountActivity, platform::json::Rename("Period", "period"),
                platform::json::Rename("AccountID", "accountId"), platform::json::Rename("AccountName", "accountName"),
                platform::json::Rename("Institution", "institution", platform::json::Empty::kOmit),
                platform::json::Rename("IncomeCents", "incomeCents"),
                platform::json::Rename("ExpenseCents", "expenseCents"))

// One row per month and envelope.
struct EnvelopeActivity {
  std::string Period;  // the first day of the month
  Uuid EnvelopeID;
  std::string EnvelopeName;
  std::optional<Uuid> StackID;
  std::optional<std::string> StackName;
  int64_t IncomeCents = 0;
  int64_t ExpenseCents = 0;
};
BOOST_DESCRIBE_STRUCT(EnvelopeActivity, (),
                      (Period, EnvelopeID, EnvelopeName, StackID, StackName, IncomeCents, ExpenseCents))
ZORV_JSON_RULES(EnvelopeActivity, platform::json::Rename("Period", "period"),
                platform::json::Rename("EnvelopeID", "envelopeId"),
                platform::json::Rename("EnvelopeName", "envelopeName"),
                platform::json::Rename("StackID", "stackId", platform::json::Empty::kOmit),
                platform::json::Rename("StackName", "stackName", platform::json::Empty::kOmit),
                platform::json::Rename("IncomeCents", "incomeCents"),
                platform::json::Rename("ExpenseCents", "expenseCents"))

// One row per bucket, named by its first day.
struct EnvelopeBucketActivity {
  std::string Period;
  int64_t IncomeCents = 0;
  int64_t ExpenseCents = 0;
};
BOOST_DESCRIBE_STRUCT(EnvelopeBucketActivity, (), (Period, IncomeCents, ExpenseCents))
ZORV_JSON_RULES(EnvelopeBucketActivity, platform::json::Rename("Period", "period"),
                platform::json::Rename("IncomeCents", "incomeCents"),
                platform::json::Rename("ExpenseCents", "expenseCents"))

}  // namespace zorv::reports
