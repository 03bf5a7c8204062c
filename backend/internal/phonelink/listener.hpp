#pragma once
// The phone listener: a second HTTPS server of the process (TLS 1.3, the
// phone-link identity's certificate), on port 8766 of every local IPv4
// address by default, serving the main router through the phone gate. The
// service starts and stops it; it never calls back into the service.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/phonelink/identity.hpp"
#include "internal/platform/core/context.hpp"
#include "internal/platform/core/error.hpp"
#include "internal/platform/http/http.hpp"
#include "internal/platform/http/httpserver.hpp"
#include "internal/platform/log/log.hpp"

namespace zorv::phonelink {

inline constexpr int Port = 8766;
inline constexpr std::string_view kDefaultAddr = "0.0.0.0:8766";

inline const platform::ErrorCode ErrPortUnavailable{"the port phones connect to is in use by another program",
                                                    "ErrPortUnavailable"};

// "off" (no server), "on" (serving), "port_unavailable" (the last start
// could not bind the socket).
inline constexpr std::string_view kOff = "off";
inline constexpr std::string_view kOn = "on";
inline constexpr std::string_view kPortUnavailable = "port_unavailable";

class Listener {
 public:
  struct Options {
    // Settings the phone listener shares with the main server (body limits,
    // which requests are answered on the I/O threads); the address, the
    // timeouts, TLS and the error log are the listener's own.
    platform::HTTPServerOptions server;
    // Tests: runs the serving task in place of the server's Serve, to make
    // serving end by itself.
    std::function<void(platform::HTTPServer&)> serve;
  };

  // `addr` is "host:port"; empty means 0.0.0.0:8766; port 0 picks a free one.
  Listener(std::string addr, platform::Logger logger, Options options = {});
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Serves `router` behind the phone gate with the identity's certificate.
  // Nothing changes while a server runs. Throws ErrPortUnavailable when the
  // socket cannot be bound (the state becomes "port_unavailable").
  void Start(platform::Handler router, const Identity& identity);
  // Stops the server gracefully (5 s at most, less when `ctx` ends first,
  // then at once) and waits until it has stopped.
  void Stop(const platform::Context& ctx);
  // Stops the server in the background; returns at once.
  void StopSoon();

  std::string State() const;
  // "host:port" bound while a server runs, else empty.
  std::string Addr() const;

 private:
  struct Running;
  std::shared_ptr<Running> detachLocked();
  void reapDead();
  void shutdown(const platform::Context& ctx, const std::shared_ptr<Running>& run);

  std::string host_, port_;
  platform::Logger logger_;
  Options options_;

  mutable std::mutex mu_;
  std::shared_ptr<Running> running_;
  std::string state_{kOff};
  std::vector<std::shared_ptr<Running>> dead_;  // serving died; joined on the next stop

  // Background stops (StopSoon), waited for when the listener goes away.
  std::mutex stops_mu_;
  std::vector<std::jthread> stops_;
};

}  // namespace zorv::phonelink
