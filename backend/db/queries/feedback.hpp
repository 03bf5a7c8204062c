#pragma once
// Parameter records of the statements on install settings, crash-report
// answers and kept crash-report copies.

#include <boost/describe/class.hpp>
#include <optional>
#include <string>

#include "db/models/models.hpp"
#include "internal/platform/values/uuid.hpp"
#include "internal/platform/values/values.hpp"

namespace zorv::db::queries {

// The three answer columns of row 1, always written together.
struct SetServerCrashAnswerParams {
  std::optional<bool> ServerCrashReports;
  std::optional<platform::Uuid> ServerCrashAnsweredBy;
  std::optional<platform::Timestamp> ServerCrashAnsweredAt;
};
BOOST_DESCRIBE_STRUCT(SetServerCrashAnswerParams, (),
                      (ServerCrashReports, ServerCrashAnsweredBy, ServerCrashAnsweredAt))

struct UpsertUserCrashAnswerParams {
  platform::Uuid UserID;
  std::optional<bool> CrashReports;
  std::optional<platform::Timestamp> AnsweredAt;
};
BOOST_DESCRIBE_STRUCT(UpsertUserCrashAnswerParams, (), (UserID, CrashReports, AnsweredAt))

// UserID absent: the server's own report.
struct InsertSentCrashParams {
  platform::Uuid ID;
  std::optional<platform::Uuid> UserID;
  std::string EventID;
  platform::Timestamp SentAt;
  std::string Body;
};
BOOST_DESCRIBE_STRUCT(InsertSentCrashParams, (), (ID, UserID, EventID, SentAt, Body))

}  // namespace zorv::db::queries
