#include "internal/phonelink/listener.hpp"

#include <chrono>
#include <utility>

#include "internal/phonelink/gate.hpp"

namespace zorv::phonelink {

namespace {

constexpr auto kHeaderTimeout = std::chrono::seconds(10);
constexpr auto kTimeout = std::chrono::seconds(120);  // read, write and idle
constexpr auto kStopLimit = std::chrono::seconds(5);

}  // namespace

// A server that was built and whose serving task was started.
struct Listener::Running {
  std::unique_ptr<platform::HTTPServer> srv;
  std::thread serving;
};

Listener::Listener(std::string addr, platform::Logger logger, Options options)
    : logger_(std::move(logger)), options_(std::move(options)) {
  if (addr.empty()) addr = kDefaultAddr;
  const auto colon = addr.rfind(':');
  host_ = addr.substr(0, colon);
  port_ = colon == std::string::npos ? std::to_string(Port) : addr.substr(colon + 1);
  if (host_.size() >= 2 && host_.front() == '[' && host_.back() == ']') host_ = host_.substr(1, host_.size() - 2);
  if (!options_.serve) options_.serve = [](platform::HTTPServer& s) { s.Serve(); };
}

Listener::~Listener() {
  Stop(platform::Context::Background());
  std::vector<std::jthread> stops;
  {
    std::lock_guard lock(stops_mu_);
    stops.swap(stops_);
  }
  stops.clear();  // joins the background stops
}

void Listener::Start(platform::Handler router, const Identity& identity) {
  reapDead();
  std::lock_guard lock(mu_);
  if (running_) return;
  platform::HTTPServerOptions o = options_.server;
  o.bind = host_;
  o.port = port_;
  o.header_timeout = kHeaderTimeout;
  o.read_timeout = kTimeout;
  o.write_timeout = kTimeout;
  o.idle_timeout = kTimeout;
  o.tls = platform::HTTPServerOptions::TLS{identity.CertificatePEM, identity.KeyPEM};
  // Failed handshakes and dropped connections of phones are not logged.
  o.error_log = [](std::string_view, std::string_view) {};
  auto run = std::make_shared<Running>();
  run->srv = std::make_unique<platform::HTTPServer>(std::move(o), Gate(std::move(router)));
  try {
    run->srv->Listen();
  } catch (...) {
    state_ = kPortUnavailable;
    logger_.Warn("phone listener could not bind",
                 {platform::StrAttr("error", platform::SafeErr(std::current_exception()))});
    throw platform::Error(ErrPortUnavailable);
  }
  // Started here, under mu_, so that a stop coming right after this start
  // finds a server that serves; the serving task only waits for its end.
  run->srv->Start();
  running_ = run;
  state_ = kOn;
  run->serving = std::thread([this, run] {
    try {
      options_.serve(*run->srv);
    } catch (...) {
      logger_.Error("phone listener stopped",
                    {platform::StrAttr("error", platform::SafeErr(std::current_exception()))});
    }
    // Serving that ends without a stop has died: the listener reports "off"
    // at once (not "on" until someone stops it) and lets a later start build
    // a new server. The dead one is released by whoever stops or starts next.
    bool died = false;
    {
      std::lock_guard l(mu_);
      if (running_ == run) {
        running_.reset();
        state_ = kOff;
        dead_.push_back(run);
        died = true;
      }
    }
    if (died) run->srv->Close();
  });
  logger_.Info("phone listener on", {platform::IntAttr("port", run->srv->Port())});
}

std::shared_ptr<Listener::Running> Listener::detachLocked() {
  state_ = kOff;
  return std::exchange(running_, nullptr);
}

void Listener::reapDead() {
  std::vector<std::shared_ptr<Running>> dead;
  {
    std::lock_guard lock(mu_);
    dead.swap(dead_);
  }
  for (auto& d : dead) {
    if (d->serving.joinable()) d->serving.join();
  }
}

void Listener::shutdown(const platform::Context& ctx, const std::shared_ptr<Running>& run) {
  try {
    run->srv->Shutdown(ctx.WithTimeout(kStopLimit));
  } catch (...) {
    run->srv->Close();  // out of time: every connection is dropped
  }
  if (run->serving.joinable()) run->serving.join();
  logger_.Info("phone listener off");
}

void Listener::Stop(const platform::Context& ctx) {
  std::shared_ptr<Running> run;
  {
    std::lock_guard lock(mu_);
    run = detachLocked();
  }
  if (run) shutdown(ctx, run);
  reapDead();
}

void Listener::StopSoon() {
  std::shared_ptr<Running> run;
  {
    std::lock_guard lock(mu_);
    run = detachLocked();
  }
  if (!run) return;
  std::lock_guard lock(stops_mu_);
  stops_.emplace_back([this, run] { shutdown(platform::Context::Background(), run); });
}

std::string Listener::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::string Listener::Addr() const {
  std::lock_guard lock(mu_);
  if (!running_) return {};
  return platform::JoinHostPort(host_, std::to_string(running_->srv->Port()));
}

}  // namespace zorv::phonelink
