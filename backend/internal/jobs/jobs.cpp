/*
 * Runs each job function on a thread of its own and keeps the job's state in a map that mu_
 * guards. Start enters the job and launches the thread, the function updates progress through its
 * Report, and Finish turns its return or exception into the final state. Get and Cancel look at
 * the same map on behalf of the owner, and Sweep drops entries that ended long enough ago. Job
 * functions run without mu_ held, so they may report, and joining a thread that still has to
 * finish must happen outside the lock.
 */
#include "internal/jobs/jobs.hpp"

#include "internal/platform/core/plain_text.hpp"

#include <condition_variable>

#include "internal/platform/values/json.hpp"

namespace zorv::jobs {

// The values are matched by position, so their order must follow JobBody's fields. The owner and
// the end time are left out of the JSON.
JobBody BodyOf(const Job& j) {
  // The result was encoded by the job function with this codec's writer.
  return {j.ID, j.Status, j.Processed, j.Total, j.Message, j.Error, platform::json::Raw{j.ResultJSON.value_or("")}};
}

std::string JobJSON(const Job& j) { return platform::json::Encode(BodyOf(j)); }

Manager::Manager() : Manager(Options{}) {}

Manager::Manager(Options opts) : opts_(std::move(opts)) {
  // Set before the sweeper starts, because Sweep and Finish call the clock without checking that
  // there is one.
  if (!opts_.clock) opts_.clock = [] { return std::chrono::system_clock::now(); };
  if (opts_.start_sweep) {
    sweeper_ = std::jthread([this](std::stop_token st) {
      // Nobody notifies this condition variable; it serves as a sleep that a stop request can
      // interrupt. The predicate is constantly false, so the wait returns false on timeout and on
      // stop alike, and stop_requested tells them apart.
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      while (!cv.wait_for(lock, st, opts_.sweep_every, [] { return false; }) && !st.stop_requested()) Sweep();
    });
  }
}

Manager::~Manager() {
  // Assigning an empty jthread requests the stop and joins, so no sweep is running when the
  // members go away.
  sweeper_ = {};
  Shutdown();
}

void Manager::Shutdown() {
  // Cancel comes before the join, or the join would wait for jobs nobody told to stop. A function
  // that ignores its context still holds this up until it returns.
  root_.Cancel();
  std::vector<Task> tasks;
  {
    // The tasks are moved out so that the join happens without mu_: each ending job needs that
    // lock in Finish, and joining under it would deadlock.
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins
}

Uuid Manager::Start(const Uuid& user_id, JobFn fn, const std::optional<Uuid>& given) {
  const Uuid id = given.value_or(Uuid::New());
  // The job's context hangs off the manager, not off the request that started it.
  platform::Context ctx = root_.WithCancel();
  // Looks the job up by id on each call and overwrites the fields, so callers pass running totals,
  // not increments.
  Report report = [this, id](int64_t processed, int64_t total, std::string message) {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return;
    it->second.job.Processed = processed;
    it->second.job.Total = total;
    it->second.job.Message = std::move(message);
  };
  // Held until Start returns, so even a function that ends at once cannot reach Finish's update
  // before its entry is in the map.
  std::lock_guard lock(mu_);
  Entry e{Job{}, ctx};
  e.job.ID = id;
  e.job.userID = user_id;
  jobs_.emplace(id, std::move(e));
  // Ended tasks are joined here, so the list does not grow without bound.
  std::erase_if(tasks_, [](const Task& t) { return t.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back({done, std::jthread([this, id, ctx, done, fn = std::move(fn), report = std::move(report)] {
                      std::optional<std::string> result;
                      std::exception_ptr err;
                      // An exception leaving a thread's function would terminate the process, so
                      // whatever is thrown is carried to Finish.
                      try {
                        result = fn(ctx, report);
                      } catch (...) {
                        err = std::current_exception();
                      }
                      Finish(id, err, std::move(result));
                      // Must follow Finish: Start joins finished tasks while holding mu_, so a
                      // task may be marked done only when it no longer needs that lock.
                      done->store(true);
                    })});
  return id;
}

// Only the exception decides the outcome: a function that returns normally after a cancel still
// ends as completed, with its result.
void Manager::Finish(const Uuid& id, std::exception_ptr err, std::optional<std::string> result) {
  std::string_view status = StatusCompleted;
  std::string message;
  if (err) {
    try {
      std::rethrow_exception(err);
    } catch (const platform::Error& e) {
      status = e.Is(platform::ErrCanceled) ? StatusCancelled : StatusFailed;
      if (status == StatusFailed) message = platform::PlainText(e, "try again");
      if (const auto* left = e.Payload<LeftBehind>(); left && status == StatusFailed) result = left->resultJSON;
    } catch (...) {
      status = StatusFailed;
      message = kUnexpectedFailure;
      // The fault is reported before the job shows as failed, so whoever sees
      // the failure can rely on the report having been made.
      if (opts_.on_fault) {
        try {
          opts_.on_fault(platform::Error::FromCurrent(std::current_exception()).Wrap("job"));
        } catch (...) {
          // A failing report must not end the job's task abnormally.
        }
      }
    }
  }
  std::lock_guard lock(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return;
  Job& j = it->second.job;
  j.Status = status;
  j.Error = std::move(message);
  if (status != StatusCancelled) j.ResultJSON = std::move(result);
  // The clock runs under mu_ here, so it must not call back into the manager.
  j.finishedAt = opts_.clock();
}

std::optional<Job> Manager::Get(const Uuid& user_id, const Uuid& id) const {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end() || it->second.job.userID != user_id) return std::nullopt;
  return it->second.job;
}

bool Manager::Cancel(const Uuid& user_id, const Uuid& id) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end() || it->second.job.userID != user_id) return false;
  if (it->second.job.Status == StatusRunning) it->second.ctx.Cancel();
  return true;
}

void Manager::Sweep() {
  auto now = opts_.clock();
  std::lock_guard lock(mu_);
  std::erase_if(jobs_, [&](const auto& kv) {
    const Job& j = kv.second.job;
    // The comparison is strict: with the default of 30 minutes, a job that ended exactly 30
    // minutes ago stays until a later sweep.
    return j.Status != StatusRunning && j.finishedAt && now - *j.finishedAt > opts_.keep_ended;
  });
}

ZORV_JSON_CODEC_DEFINE(JobBody);

}  // namespace zorv::jobs
