#pragma once
// The background runner of reminders: a pass writes the reminders due,
// mails the digests, then runs the named tasks added at start-up (such as
// the security sweep). Start passes once at once and then, when asked to
// tick, every hour until its context ends; Run is one pass on its own (a
// desktop unlock starts one).

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "internal/notifications/service.hpp"
#include "internal/platform/core/context.hpp"
#include "internal/platform/core/error.hpp"
#include "internal/platform/log/log.hpp"

namespace zorv::notifications {

class Runner {
 public:
  using Task = std::function<void(const platform::Context&)>;
  // Told of a fault that ended a pass started by Start.
  using FaultHook = std::function<void(const platform::Error&)>;

  static constexpr std::chrono::hours kTickInterval{1};

  Runner(Service& svc, platform::Logger logger, FaultHook onFault = {},
         std::chrono::steady_clock::duration interval = kTickInterval)
      : svc_(svc), logger_(std::move(logger)), onFault_(std::move(onFault)), interval_(interval) {}

  // Adds a named task to every pass; only during start-up, before a pass runs.
  void Also(std::string name, Task fn) { also_.push_back({std::move(name), std::move(fn)}); }

  // One pass. Failures of production, delivery and each task are logged and
  // the pass goes on; an unexpected fault still lets the named tasks run,
  // then goes on to the caller.
  void Run(const platform::Context& ctx);

  // One pass at once; with `tick`, one more every interval until `ctx` ends
  // (passes never overlap, and ticks missed during a long pass are dropped).
  // A fault of a pass is logged and handed to the fault hook, and the ticking
  // goes on. Returns when `ctx` ends, or after the first pass without `tick`.
  void Start(const platform::Context& ctx, bool tick);

 private:
  struct namedTask {
    std::string name;
    Task fn;
  };
  void runTasks(const platform::Context& ctx);
  void guardedPass(const platform::Context& ctx);

  Service& svc_;
  platform::Logger logger_;
  FaultHook onFault_;
  std::chrono::steady_clock::duration interval_;
  std::vector<namedTask> also_;
};

}  // namespace zorv::notifications
