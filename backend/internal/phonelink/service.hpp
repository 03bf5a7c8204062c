#pragma once
// The phone link's service (desktop mode only): pairing codes and pairing,
// the paired phones, the persistent access switch and the listener kept in
// step with it. It answers the authentication service whether a phone's
// session still has its pairing.

#include <boost/describe.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/auth/service.hpp"
#include "internal/phonelink/identity.hpp"
#include "internal/phonelink/listener.hpp"
#include "internal/phonelink/repository.hpp"
#include "internal/phonelink/sessions.hpp"
#include "internal/platform/core/context.hpp"
#include "internal/platform/core/error.hpp"
#include "internal/platform/http/http.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/platform/os/os.hpp"
#include "internal/platform/values/json_rules.hpp"
#include "internal/platform/values/uuid.hpp"
#include "internal/platform/values/values.hpp"

namespace zorv::phonelink {

inline const platform::ErrorCode ErrCodeInvalid{
    "that code is not valid; show a new code on your desktop and scan it again", "ErrCodeInvalid"};
inline const platform::ErrorCode ErrCodeExpired{
    "that code has expired; show a new code on your desktop and scan it again", "ErrCodeExpired"};
inline const platform::ErrorCode ErrCodeUsed{
    "that code has already been used; show a new code on your desktop and scan it again", "ErrCodeUsed"};
inline const platform::ErrorCode ErrNoNetwork{"this computer is not connected to a network a phone could reach",
                                              "ErrNoNetwork"};
inline const platform::ErrorCode ErrInvalidName{"a phone's name must be between 1 and 60 characters",
                                                "ErrInvalidName"};

inline constexpr std::chrono::minutes CodeLifetime{5};

struct Config {
  std::shared_ptr<Repository> Repo;
  PhoneSessions* Sessions = nullptr;  // the authentication service
  std::shared_ptr<phonelink::Listener> Listener;
  std::string IdentityDir;  // where "phone-link.pem" lives
  std::optional<platform::Logger> Logger;
  std::function<std::string()> Hostname;                // default: the system's host name
  std::function<std::vector<std::string>()> Addresses;  // default: PrivateIPv4s
  std::function<platform::Timestamp()> Now;             // default: the system clock
};

// What the routes write.
struct Code {
  std::string uri;
  platform::Timestamp expiresAt;
  std::vector<std::string> addresses;
};
BOOST_DESCRIBE_STRUCT(Code, (), (uri, expiresAt, addresses))

struct PairingJSON {
  platform::Uuid id;
  std::string name;
  platform::Timestamp pairedAt;
  platform::Timestamp lastSeenAt;
};
BOOST_DESCRIBE_STRUCT(PairingJSON, (), (id, name, pairedAt, lastSeenAt))
PairingJSON ToJSON(const Pairing& p);

struct CodeState {
  std::string state;  // "none", "waiting", "expired", "cancelled" or "paired"
  std::optional<PairingJSON> phone;
};
BOOST_DESCRIBE_STRUCT(CodeState, (), (state, phone))
ZORV_JSON_RULES(CodeState, platform::json::OmitEmpty("phone"))

struct BookRef {
  platform::Uuid id;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(BookRef, (), (id, name))

struct PairResult {
  std::string token;
  platform::Uuid pairingId;
  std::string desktopName;
  BookRef book;
};
BOOST_DESCRIBE_STRUCT(PairResult, (), (token, pairingId, desktopName, book))

struct Status {
  bool access = false;
  std::string listener;
  int port = Port;
  std::vector<PairingJSON> phones;
};
BOOST_DESCRIBE_STRUCT(Status, (), (access, listener, port, phones))

class Service final : public auth::PhonePairings {
 public:
  explicit Service(Config cfg);
  ~Service() override;

  // Start-up: starts the listener when access is on (a busy port is no error).
  void StartIfEnabled(const platform::Context& ctx);
  // Shutdown: stops the listener and waits for it.
  void Stop(const platform::Context& ctx);
  // The handler the listener serves (the complete main router).
  void SetRouter(platform::Handler router);

  Status GetStatus(const platform::Context& ctx);
  // A busy port is no error: the status shows "port_unavailable".
  Status SetAccess(const platform::Context& ctx, bool on);
  // Switches access on, starts the listener and makes a new one-time code.
  Code NewCode(const platform::Context& ctx);
  CodeState GetCodeState();
  void CancelCode();
  PairResult Pair(const platform::Context& ctx, const std::string& code, platform::Uuid deviceID,
                  const std::string& deviceName);
  std::vector<Pairing> List(const platform::Context& ctx) { return cfg_.Repo->List(ctx); }
  Pairing Rename(const platform::Context& ctx, platform::Uuid id, const std::string& name);
  void Unpair(const platform::Context& ctx, platform::Uuid id);
  void UnpairSession(const platform::Context& ctx, platform::Uuid session);
  bool PairingForSession(const platform::Context& ctx, const platform::Uuid& session) override {
    return cfg_.Repo->PairingForSession(ctx, session);
  }

 private:
  struct pairingCode {
    std::string code;
    platform::Timestamp expiresAt;
    int failures = 0;
    bool used = false;
    bool cancelled = false;
    std::optional<Pairing> paired;
  };

  const Identity& ensureIdentity(const platform::Context& ctx);
  // Throws ErrPortUnavailable when switching on finds the port busy.
  void setAccessLocked(const platform::Context& ctx, bool on);
  void cancelCodeLocked();
  void afterUnpair(std::int64_t left);
  int port() const;
  std::string desktopName() const;
  // What the listener serves: the router as SetRouter last set it. The
  // listener holds only this service, never the router itself, so that the
  // route tree (whose session check holds this service) is not kept alive
  // by a server being stopped in the background.
  platform::Handler served();

  Config cfg_;
  platform::Logger logger_;
  std::mutex mu_;
  std::mutex routerMu_;  // apart from mu_: requests never wait for a pairing or a stop
  platform::Handler router_;
  std::optional<Identity> identity_;
  std::optional<pairingCode> code_;
};

// The addresses a phone may use: the private IPv4 addresses of the
// interfaces that are up and not loopback, physical interfaces first.
std::vector<std::string> PrivateIPv4s();
std::vector<std::string> ChooseAddresses(const std::vector<platform::os::Interface>& ifaces);

// The desktop's name from its host name: trimmed, one ".local" removed, at
// most 60 characters, "Desktop" when nothing is left.
std::string DesktopName(const std::function<std::string()>& hostname);

}  // namespace zorv::phonelink
