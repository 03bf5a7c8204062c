#pragma once
// Long operations run in the background for a signed-in user, who can follow
// and cancel them. Jobs live in memory only; ended jobs are swept after 30
// minutes. What a job leaves in the database may tell its end once the
// server has restarted (Handler::Forgotten).

#include <atomic>
#include <boost/describe.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/core/context.hpp"
#include "internal/platform/core/error.hpp"
#include "internal/platform/values/json_rules.hpp"
#include "internal/platform/values/uuid.hpp"

namespace zorv::jobs {

using platform::Uuid;

inline constexpr std::string_view StatusRunning = "running";
inline constexpr std::string_view StatusCompleted = "completed";
inline constexpr std::string_view StatusFailed = "failed";
inline constexpr std::string_view StatusCancelled = "cancelled";

// The message a job shows when its function failed in an unexpected way; the
// cause goes to the fault hook, not to the user.
inline constexpr std::string_view kUnexpectedFailure = "Something went wrong";

struct Job {
  Uuid ID;
  std::string Status{StatusRunning};
  int64_t Processed = 0;
  int64_t Total = 0;
  std::string Message;
  std::string Error;
  // The result in its own JSON form (already encoded); absent when the job
  // function returned none.
  std::optional<std::string> ResultJSON;

  Uuid userID;
  std::optional<std::chrono::system_clock::time_point> finishedAt;
};

// The job's JSON form: id, status, processed, total, message, then error and
// result when present.
std::string JobJSON(const Job& j);

// The job as its JSON record.
struct JobBody {
  Uuid id;
  std::string status;
  int64_t processed = 0;
  int64_t total = 0;
  std::string message;
  std::string error;
  platform::json::Raw result;
};
BOOST_DESCRIBE_STRUCT(JobBody, (), (id, status, processed, total, message, error, result))
ZORV_JSON_RULES(JobBody, platform::json::OmitEmpty("error"), platform::json::OmitEmpty("result"))
ZORV_JSON_CODEC(JobBody);
JobBody BodyOf(const Job& j);

// What a failed job left behind, carried as the payload of the platform::Error
// it throws (a restored book the job could not open, say): the failed job
// shows it as its result, so whoever follows the job knows it is there and
// does not start the work again.
struct LeftBehind {
  std::string resultJSON;  // encoded as a job's result
};

using Report = std::function<void(int64_t processed, int64_t total, std::string message)>;
// A job function returns its result as encoded JSON, or nothing. It reports
// failure by throwing platform::Error (with a LeftBehind payload when the
// failure leaves a result); an error that is or wraps platform::ErrCanceled
// ends the job as "cancelled".
using JobFn = std::function<std::optional<std::string>(const platform::Context&, const Report&)>;

class Manager {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // Called with any exception other than platform::Error that escapes a job
  // function (a fault): the job ends "failed" with a generic message.
  using FaultHook = std::function<void(const platform::Error& cause)>;

  struct Options {
    Clock clock;                                            // default: the system clock
    std::chrono::milliseconds sweep_every{std::chrono::minutes(5)};
    std::chrono::seconds keep_ended{std::chrono::minutes(30)};
    FaultHook on_fault;
    bool start_sweep = true;  // tests drive Sweep() themselves
  };

  Manager();
  explicit Manager(Options opts);
  // Stops the sweep, then Shutdown.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The job gets `id` when given (a job function that keeps its own id where
  // it outlives this manager, say); a new one otherwise.
  Uuid Start(const Uuid& user_id, JobFn fn, const std::optional<Uuid>& id = std::nullopt);
  // A copy of the job when it exists and belongs to `user_id`.
  std::optional<Job> Get(const Uuid& user_id, const Uuid& id) const;
  // Found when the job exists and belongs to `user_id`; a running job's
  // context is cancelled (its status changes when its function returns).
  bool Cancel(const Uuid& user_id, const Uuid& id);
  // Removes ended jobs that ended more than keep_ended ago.
  void Sweep();
  // Cancels every running job and waits until their functions have returned,
  // so that nothing they use is released under them. A job started later
  // begins cancelled.
  void Shutdown();
  // Whether Shutdown has begun: a job cancelled now is cancelled by the stop.
  [[nodiscard]] bool Stopping() const { return root_.Done(); }

 private:
  struct Entry {
    Job job;
    platform::Context ctx;
  };
  void Finish(const Uuid& id, std::exception_ptr err, std::optional<std::string> result);

  Options opts_;
  mutable std::mutex mu_;
  std::map<Uuid, Entry> jobs_;
  platform::Context root_ = platform::Context::Background().WithCancel();
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::vector<Task> tasks_;  // guarded by mu_
  std::jthread sweeper_;
};

}  // namespace zorv::jobs
