#pragma once
// The phone link's storage: the paired phones, each holding one session of
// the authentication service (deleting the session deletes the pairing), and
// the installation's phone-access switch. Every change of several rows runs
// in one transaction, so a pairing is never stored without the switch on and
// the last one never removed without the switch off.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "db/core/dbtx.hpp"
#include "internal/platform/core/context.hpp"
#include "internal/platform/core/error.hpp"
#include "internal/platform/values/uuid.hpp"
#include "internal/platform/values/values.hpp"

namespace zorv::phonelink {

inline const platform::ErrorCode ErrNotFound{"phone not found"};

struct NewPairing {
  platform::Uuid ID;
  platform::Uuid SessionID;
  platform::Uuid DeviceID;
  std::string Name;
  platform::Timestamp CreatedAt;
};

struct Pairing {
  platform::Uuid ID;
  std::string Name;
  platform::Timestamp PairedAt;
  platform::Timestamp LastSeenAt;  // of its session
};

class Repository {
 public:
  virtual ~Repository() = default;
  // The switch; false while the installation's settings row is missing.
  virtual bool Access(const platform::Context& ctx) = 0;
  virtual std::int64_t Count(const platform::Context& ctx) = 0;
  virtual Pairing Get(const platform::Context& ctx, platform::Uuid id) = 0;
  // By pairing time, then identifier.
  virtual std::vector<Pairing> List(const platform::Context& ctx) = 0;
  // Replaces an earlier pairing of the same device and turns access on.
  virtual void Pair(const platform::Context& ctx, const NewPairing& p) = 0;
  virtual bool PairingForSession(const platform::Context& ctx, platform::Uuid session) = 0;
  virtual void Rename(const platform::Context& ctx, platform::Uuid id, const std::string& name) = 0;
  virtual void SetAccess(const platform::Context& ctx, bool on) = 0;
  // Ends the pairing with its session; the pairings left (access turns off at 0).
  virtual std::int64_t Unpair(const platform::Context& ctx, platform::Uuid id) = 0;
  virtual void UnpairAll(const platform::Context& ctx) = 0;
  // The same for the pairing that holds `session` (a phone signing itself out).
  virtual std::int64_t UnpairSession(const platform::Context& ctx, platform::Uuid session) = 0;
};

std::unique_ptr<Repository> NewRepository(db::Database& database);

}  // namespace zorv::phonelink
