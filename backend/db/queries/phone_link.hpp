/*
 * Carries a phone's pairing into the database and back out. A pairing is stored with its session
 * and device, but read back with its name and times only.
 */
#pragma once
// Parameter and row records of the phone-link statements.

#include <boost/describe/class.hpp>
#include <string>

#include "db/models/models.hpp"
#include "internal/platform/values/uuid.hpp"
#include "internal/platform/values/values.hpp"

namespace zorv::db::queries {

struct InsertPhonePairingParams {
  platform::Uuid ID;
  platform::Uuid SessionID;
  platform::Uuid DeviceID;
  std::string Name;
  // The caller supplies the time of pairing, whereas LastSeenAt in the row read back comes from
  // the session, not from the pairing.
  platform::Timestamp CreatedAt;
};
BOOST_DESCRIBE_STRUCT(InsertPhonePairingParams, (), (ID, SessionID, DeviceID, Name, CreatedAt))

struct RenamePhonePairingParams {
  platform::Uuid ID;
  std::string Name;
};
BOOST_DESCRIBE_STRUCT(RenamePhonePairingParams, (), (ID, Name))

// A pairing with the last_seen_at of its session.
struct GetPhonePairingRow {
  platform::Uuid ID;
  std::string Name;
  platform::Timestamp CreatedAt;
  platform::Timestamp LastSeenAt;
};
BOOST_DESCRIBE_STRUCT(GetPhonePairingRow, (), (ID, Name, CreatedAt, LastSeenAt))

using ListPhonePairingsRow = GetPhonePairingRow;

}  // namespace zorv::db::queries
