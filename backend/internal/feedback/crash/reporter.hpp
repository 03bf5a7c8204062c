#pragma once
// The server's crash reporter. Every internal error and every fault caught
// in a request handler reaches it through the process-wide hook; it keeps the
// first occurrence of each failure and at most 10 reports an hour, and a loop
// of its own sends them to the crash-report server. What cannot be sent
// waits in a small disk queue (the 20 newest), tried again at start and
// every 5 minutes. After each send the feedback service keeps a copy.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/feedback/crash/event.hpp"
#include "internal/platform/core/context.hpp"
#include "internal/platform/core/error.hpp"
#include "internal/platform/http/http.hpp"

namespace zorv::feedback::crash {

class Reporter {
 public:
  static constexpr int kMaxPerHour = 10;
  static constexpr size_t kMaxQueued = 20;  // files in the disk queue
  static constexpr size_t kWorkSlots = 32;  // events waiting for the loop
  static constexpr std::chrono::minutes kRetryEvery{5};
  static constexpr std::chrono::seconds kSendTimeout{10};

  // Keeps a copy of a sent event (its identifier and JSON).
  using Keep = std::function<void(const platform::Context&, const std::string& event_id, const std::string& body)>;
  using Clock = std::function<platform::Timestamp()>;

  // Off until SetEnabled(true). An empty `queue_dir` means no disk queue.
  Reporter(std::string dsn, Env env, std::string queue_dir, Keep keep, Clock now = &platform::Timestamp::Now);

  // On exactly when `on` and the DSN gave an endpoint.
  void SetEnabled(bool on) { enabled_ = on && Configured(); }
  [[nodiscard]] bool Enabled() const { return enabled_; }
  [[nodiscard]] bool Configured() const { return !endpoint_.empty(); }
  [[nodiscard]] const std::string& QueueDir() const { return queue_dir_; }

  // The internal-error hook: returns at once and never throws; no network,
  // no waiting (only a full loop queue makes it write the event to disk).
  void OnInternalError(const platform::Request* r, const platform::Error& err,
                       const std::optional<std::string>& stack) noexcept;

  // The loop: flushes the disk queue at once and every `retry_every`, and
  // sends each new event; returns when `ctx` ends.
  void Run(const platform::Context& ctx, std::chrono::nanoseconds retry_every = kRetryEvery);

  // Reports the fatal-crash trace an earlier run left at `path` when
  // `allowed` (sent at once; queued on disk when that fails) and empties it.
  void ReportFatal(const platform::Context& ctx, const std::string& path, bool allowed);

 private:
  void submit(Failure f);
  // Sends one event; false when it must wait (transport failure or refusal).
  bool send(const platform::Context& ctx, const Event& e);
  void enqueue(const Event& e);
  void flushQueue(const platform::Context& ctx);

  std::string endpoint_;
  Env env_;
  std::string queue_dir_;
  Keep keep_;
  Clock now_;
  std::atomic<bool> enabled_{false};

  std::mutex mu_;  // seen_, sent_
  std::map<std::string, int> seen_;
  std::deque<platform::Timestamp> sent_;

  std::mutex work_mu_;
  std::condition_variable_any work_cv_;
  std::deque<Event> work_;
};

// The disk queue folder beside the trace file ("crash-queue"), made 0700
// when missing; empty when it cannot be made or is not a folder of this user
// with no access for anyone else (a link or a folder planted by another user
// in a shared temporary folder must not receive or feed reports).
std::string PrepareQueueDir(const std::string& trace_path);

}  // namespace zorv::feedback::crash
