#pragma once
// The life of the server after the logger exists: configuration, signals,
// assembly, listening, and the ordered shutdown.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "cmd/api/app.hpp"
#include "internal/config/config.hpp"
#include "internal/platform/http/httpserver.hpp"
#include "internal/platform/log/log.hpp"

namespace zorv::api {

struct RunOptions {
  // How long requests in flight may take to finish at shutdown.
  std::chrono::milliseconds shutdown_budget{10'000};
  BuildOptions build;
  // Called once the server accepts connections, with its address, its port
  // and the assembled application (which lives until serve returns).
  std::function<void(const std::string& addr, int port, Application& app)> on_serving;
  // Cancelling it stops the server like a stop signal (for running in-process).
  platform::Context stop = platform::Context::Background();
  // Adjusts the HTTP server's settings before it is made (tests: a lower
  // connection cap, longer time limits).
  std::function<void(platform::HTTPServerOptions&)> http_options;
};

// Runs until SIGINT or SIGTERM and an orderly shutdown; throws the first
// failure (platform::Error). Everything it opened is released on every path.
void run(const platform::Logger& logger, const RunOptions& opts = {});

// What run does once the configuration is loaded and the stop signals are
// watched: assembles, serves until `startup` is cancelled, then shuts down in
// order. Throws the first failure; releases everything it opened.
void serve(const platform::Context& startup, std::shared_ptr<const config::Config> cfg,
           const platform::Logger& logger, const RunOptions& opts = {});

}  // namespace zorv::api
