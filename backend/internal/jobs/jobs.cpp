#include "internal/jobs/jobs.hpp"

#include <condition_variable>

namespace zorv::jobs {

namespace {

// A JSON string literal with the writer's escaping; job texts are short.
std::string JsonString(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        if (c < 0x20) {
          static const char* hex = "0123456789abcdef";
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace

std::string JobJSON(const Job& j) {
  std::string out = "{\"id\":\"" + j.ID.String() + "\",\"status\":" + JsonString(j.Status) +
                    ",\"processed\":" + std::to_string(j.Processed) + ",\"total\":" + std::to_string(j.Total) +
                    ",\"message\":" + JsonString(j.Message);
  if (!j.Error.empty()) out += ",\"error\":" + JsonString(j.Error);
  if (j.ResultJSON) out += ",\"result\":" + *j.ResultJSON;
  return out + "}";
}

Manager::Manager() : Manager(Options{}) {}

Manager::Manager(Options opts) : opts_(std::move(opts)) {
  if (!opts_.clock) opts_.clock = [] { return std::chrono::system_clock::now(); };
  if (opts_.start_sweep) {
    sweeper_ = std::jthread([this](std::stop_token st) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      while (!cv.wait_for(lock, st, opts_.sweep_every, [] { return false; }) && !st.stop_requested()) Sweep();
    });
  }
}

Manager::~Manager() {
  sweeper_ = {};
  root_.Cancel();
  std::vector<Task> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins
}

Uuid Manager::Start(const Uuid& user_id, JobFn fn) {
  Uuid id = Uuid::New();
  // The job's context hangs off the manager, not off the request that started it.
  platform::Context ctx = root_.WithCancel();
  Report report = [this, id](int64_t processed, int64_t total, std::string message) {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return;
    it->second.job.Processed = processed;
    it->second.job.Total = total;
    it->second.job.Message = std::move(message);
  };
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
    try {
      result = fn(ctx, report);
    } catch (...) {
      err = std::current_exception();
    }
    Finish(id, err, std::move(result));
    done->store(true);
  })});
  return id;
}

void Manager::Finish(const Uuid& id, std::exception_ptr err, std::optional<std::string> result) {
  std::optional<platform::Error> fault;
  {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return;
    Job& j = it->second.job;
    if (!err) {
      j.Status = StatusCompleted;
      j.ResultJSON = std::move(result);
    } else {
      try {
        std::rethrow_exception(err);
      } catch (const platform::Error& e) {
        if (e.Is(platform::ErrCanceled)) {
          j.Status = StatusCancelled;
        } else {
          j.Status = StatusFailed;
          j.Error = e.Message();
        }
      } catch (...) {
        j.Status = StatusFailed;
        j.Error = kUnexpectedFailure;
        fault = platform::Error::FromCurrent(std::current_exception()).Wrap("job");
      }
    }
    j.finishedAt = opts_.clock();
  }
  if (fault && opts_.on_fault) {
    try {
      opts_.on_fault(*fault);
    } catch (...) {
      // A failing report must not end the job's task abnormally.
    }
  }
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
    return j.Status != StatusRunning && j.finishedAt && now - *j.finishedAt > opts_.keep_ended;
  });
}

}  // namespace zorv::jobs
