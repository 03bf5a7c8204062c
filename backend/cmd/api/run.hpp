#pragma once
// The life of the server after the logger exists: configuration, signals,
// assembly, listening, and the ordered shutdown.

#include <chrono>
#include <functional>
#include <string>

#include "cmd/api/app.hpp"
#include "internal/platform/log/log.hpp"

namespace zorv::api {

struct RunOptions {
  // How long requests in flight may take to finish at shutdown.
  std::chrono::milliseconds shutdown_budget{10'000};
  BuildOptions build;
  // Called with the bound address once the server accepts connections.
  std::function<void(const std::string& addr, int port)> on_serving;
  // Cancelling it stops the server like a stop signal (for running in-process).
  platform::Context stop = platform::Context::Background();
};

// Runs until SIGINT or SIGTERM and an orderly shutdown; throws the first
// failure (platform::Error). Everything it opened is released on every path.
void run(const platform::Logger& logger, const RunOptions& opts = {});

}  // namespace zorv::api
