/*
 * Holds the ranges asked of the activity reports and the rows they give back, with income and
 * expense as separate totals in cents. Rows by period name their account or envelope, while the
 * bucket row has only a period and its two sums. The envelope report by period shares its
 * parameter type with the account one through an alias, so a field added for one appears in both.
 * Each describe list must be kept in step with its struct.
 */
#pragma once
// Parameter and result records of the activity report statements.

#include <boost/describe/class.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/values/uuid.hpp"
#include "internal/platform/values/values.hpp"

namespace zorv::db::queries {

// The book and the range, first and last day included.
struct ListAccountActivityByPeriodParams {
  platform::Uuid BookID;
  platform::Date Date;
  // The last day itself counts: for the whole of March, give March 1 and March 31, not April 1.
  platform::Date Date_2;
};
BOOST_DESCRIBE_STRUCT(ListAccountActivityByPeriodParams, (), (BookID, Date, Date_2))

using ListEnvelopeActivityByPeriodParams = ListAccountActivityByPeriodParams;

struct ListEnvelopeActivityByBucketParams {
  platform::Uuid BookID;
  platform::Date Date;
  platform::Date Date_2;
  // "day", "week", "month" or "year".
  std::string Bucket;
};
BOOST_DESCRIBE_STRUCT(ListEnvelopeActivityByBucketParams, (), (BookID, Date, Date_2, Bucket))

struct ListEnvelopesActivityByBucketParams {
  platform::Uuid BookID;
  platform::Date Date;
  platform::Date Date_2;
  std::string Bucket;  // as above
  std::vector<platform::Uuid> EnvelopeIDs;
};
BOOST_DESCRIBE_STRUCT(ListEnvelopesActivityByBucketParams, (), (BookID, Date, Date_2, Bucket, EnvelopeIDs))

struct ListAccountActivityByPeriodRow {
  platform::Date Period;
  platform::Uuid AccountID;
  std::string AccountName;
  std::optional<std::string> Institution;
  int64_t IncomeCents = 0;
  int64_t ExpenseCents = 0;
};
BOOST_DESCRIBE_STRUCT(ListAccountActivityByPeriodRow, (),
                      (Period, AccountID, AccountName, Institution, IncomeCents, ExpenseCents))

struct ListEnvelopeActivityByPeriodRow {
  platform::Date Period;
  platform::Uuid EnvelopeID;
  std::string EnvelopeName;
  // StackID and StackName are both optional, so test them before use; an envelope row can come
  // without a stack.
  std::optional<platform::Uuid> StackID;
  std::optional<std::string> StackName;
  int64_t IncomeCents = 0;
  int64_t ExpenseCents = 0;
};
BOOST_DESCRIBE_STRUCT(ListEnvelopeActivityByPeriodRow, (),
                      (Period, EnvelopeID, EnvelopeName, StackID, StackName, IncomeCents, ExpenseCents))

struct ListEnvelopeActivityByBucketRow {
  // No envelope id is kept here, so sums of different envelopes can't be told apart once they are
  // in such rows.
  platform::Date Period;
  int64_t IncomeCents = 0;
  int64_t ExpenseCents = 0;
};
BOOST_DESCRIBE_STRUCT(ListEnvelopeActivityByBucketRow, (), (Period, IncomeCents, ExpenseCents))

}  // namespace zorv::db::queries
