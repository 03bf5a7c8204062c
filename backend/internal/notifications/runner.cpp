/*
 * Carries out reminder passes: reminders are produced first, so that delivery in the same pass can
 * mail them, and the added tasks come last. Run holds back an unexpected exception until those
 * tasks have run, then rethrows it. Start goes through guardedPass instead, which turns the
 * exception into a log entry and a hook call so that ticking continues.
 */
#include "internal/notifications/runner.hpp"

#include <exception>

#include "internal/platform/http/http.hpp"

namespace zorv::notifications {

void Runner::Run(const platform::Context& ctx) {
  std::exception_ptr fault;
  try {
    const Outcome produced = svc_.ProduceDue(ctx);
    // Error and count are looked at separately: a production that failed part way still reports
    // what it wrote, and delivery follows either way.
    if (produced.Err) {
      logger_.Error("notification production failed", {platform::StrAttr("error", platform::SafeErr(*produced.Err))});
    }
    if (produced.Count > 0) logger_.Info("produced notifications", {platform::IntAttr("count", produced.Count)});

    const Outcome delivered = svc_.DeliverPending(ctx);
    if (delivered.Err) {
      logger_.Error("notification delivery failed", {platform::StrAttr("error", platform::SafeErr(*delivered.Err))});
    }
    if (delivered.Count > 0) {
      logger_.Info("delivered notification emails", {platform::IntAttr("count", delivered.Count)});
    }
  } catch (...) {
    fault = std::current_exception();
  }
  runTasks(ctx);
  if (fault) std::rethrow_exception(fault);
}

void Runner::runTasks(const platform::Context& ctx) {
  for (const namedTask& t : also_) {
    try {
      t.fn(ctx);
    } catch (...) {
      logger_.Error(t.name + " failed", {platform::StrAttr("error", platform::SafeErr(std::current_exception()))});
    }
  }
}

void Runner::guardedPass(const platform::Context& ctx) {
  try {
    Run(ctx);
  } catch (...) {
    const platform::Error err = platform::Error::FromCurrent(std::current_exception()).Wrap("notifications pass");
    try {
      logger_.Error("notifications pass failed", {platform::StrAttr("error", platform::SafeErr(err))});
      if (onFault_) onFault_(err);
    } catch (...) {
      // Reporting a fault must not end the runner.
    }
  }
}

void Runner::Start(const platform::Context& ctx, bool tick) {
  using Steady = std::chrono::steady_clock;
  guardedPass(ctx);
  if (!tick) return;
  Steady::time_point next = Steady::now() + interval_;
  for (;;) {
    // Ticks keep to a fixed grid. With an hourly interval and a tick at 11:00 whose pass ends at
    // 13:30, `next` steps from 11:00 to 14:00 and the wait is 30 minutes.
    const Steady::time_point now = Steady::now();
    while (next <= now) next += interval_;  // ticks missed during a long pass are dropped
    if (!ctx.WaitFor(next - now)) return;
    if (ctx.Done()) return;
    guardedPass(ctx);
  }
}

}  // namespace zorv::notifications
