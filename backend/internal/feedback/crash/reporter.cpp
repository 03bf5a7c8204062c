/*
 * Delivers crash events to the report server and keeps on disk those that cannot be sent.
 * OnInternalError runs on the failing thread: it builds the failure, and submit drops repeats and
 * excess before passing the event to a bounded in-memory list. Run, meant for a thread of its own,
 * takes events from that list, sends them, and retries the disk queue at intervals. ReportFatal
 * sends the trace of an earlier run directly. Two mutexes are used, mu_ for the counts and
 * work_mu_ for the list, and neither is held during a transfer.
 */
#include "internal/feedback/crash/reporter.hpp"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>

#include "internal/feedback/crash/fatal.hpp"
#include "internal/feedback/crash/trace.hpp"
#include "internal/platform/http/router.hpp"
#include "internal/platform/log/log.hpp"

namespace zorv::feedback::crash {

namespace {

// The type of the innermost wrapped error.
std::string innermostType(const platform::Error& err) {
  // The types are listed outermost first: "A > B > C" gives "C", and a single type is returned
  // whole.
  std::string types = err.ErrorTypes();
  size_t cut = types.rfind(" > ");
  return cut == std::string::npos ? types : types.substr(cut + 3);
}

// A folder of this user, not a link, that no one else may enter.
bool ownPrivateDir(const std::string& dir) {
  struct stat st{};
  return lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

bool makePrivateDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path p(dir);
  // Only the last folder is created with mode 0700; missing parents get the default mode. A
  // failure here shows up in the mkdir below.
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
  // An existing entry is accepted for now; the check that follows rejects a link, a foreign folder
  // or one open to others.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return ownPrivateDir(dir);
}

// The queued files, oldest first (their names begin with the time of queuing).
std::vector<std::string> queued(const std::string& dir) {
  std::vector<std::string> names;
  struct CloseDir {
    void operator()(DIR* d) const { closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> d(opendir(dir.c_str()));
  if (!d) return names;
  while (dirent* e = readdir(d.get())) {
    std::string_view n(e->d_name);
    // The size test leaves out a file named just ".json".
    if (n.size() > 5 && n.substr(n.size() - 5) == ".json") names.emplace_back(n);
  }
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    // numerically by the time in front, then by name
    size_t da = a.find('-'), db = b.find('-');
    // Fewer digits in front means a smaller number, so "999-a" sorts before "1000-b", which plain
    // text order would reverse.
    if (da != db) return da < db;
    return a < b;
  });
  return names;
}

std::optional<std::string> readSmallFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (r == 0) break;
    out.append(buf, static_cast<size_t>(r));
    if (out.size() > (1 << 20)) break;  // no event is this large
  }
  ::close(fd);
  return out;
}

// Claiming the full size tells curl the data was consumed; any other count would abort the
// transfer.
size_t discardBody(char*, size_t size, size_t n, void*) { return size * n; }

int onProgress(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero result makes curl abort, so a cancelled context ends a transfer before its timeout.
  return static_cast<const platform::Context*>(data)->Done() ? 1 : 0;
}

void warnNotKept(const std::exception& e) {
  try {
    platform::DefaultLogger().Warn("crash report sent but its copy was not kept",
                                   {platform::StrAttr("error", platform::SafeErr(e))});
  } catch (...) {
  }
}

}  // namespace

// A trace at "/data/crash.log" gives "/data/crash-queue". An empty result turns the disk queue
// off, since enqueue and flushQueue both return early on it.
std::string PrepareQueueDir(const std::string& trace_path) {
  std::filesystem::path dir = std::filesystem::path(trace_path).parent_path() / "crash-queue";
  return makePrivateDir(dir.string()) ? dir.string() : std::string();
}

Reporter::Reporter(std::string dsn, Env env, std::string queue_dir, Keep keep, Clock now)
    : endpoint_(EnvelopeEndpoint(dsn)),
      env_(std::move(env)),
      queue_dir_(std::move(queue_dir)),
      keep_(std::move(keep)),
      now_(std::move(now)) {
  // curl's global set-up has to happen once per process and before the first handle, however many
  // reporters are made.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void Reporter::OnInternalError(const platform::Request* r, const platform::Error& err,
                               const std::optional<std::string>& stack) noexcept {
  try {
    if (!enabled_) return;
    Failure f;
    f.Type = innermostType(err);
    // For a recovered panic the useful type is in the message: "panic: std::logic_error" is
    // reported as "std::logic_error".
    if (f.Type == "PanicValue" && err.OwnMessage().substr(0, 7) == "panic: ") {
      f.Type = std::string(err.OwnMessage().substr(7));
    }
    if (stack) {
      std::string printed = ResolveStack(*stack, false);
      // Any header the stack came with is replaced by a fixed one, so ParseTrace sees the same
      // shape with or without it. Without a newline the whole text is the first line.
      if (size_t nl = printed.find('\n'); IsTaskHeader(std::string_view(printed).substr(0, nl))) {
        printed.erase(0, nl == std::string::npos ? printed.size() : nl + 1);
      }
      f.Frames = ParseTrace(TaskHeader(1) + "\n" + printed).Frames;
    } else {
      f.Frames = CallerFrames(1);
    }
    if (r != nullptr) f.Route = platform::RequestRoute(*r);
    f.Message = err.Message();
    submit(std::move(f));
  } catch (...) {
    // Reporting never fails the request it reports.
  }
}

void Reporter::submit(Failure f) {
  const std::string key = Key(f.Type, f.Frames);
  {
    std::lock_guard lock(mu_);
    // A new key starts at zero, so its first failure counts as 1; later ones are counted but go no
    // further.
    int count = ++seen_[key];
    platform::Timestamp now = now_();
    while (!sent_.empty() && now - sent_.front() >= std::chrono::hours(1)) sent_.pop_front();
    // A sliding window: times an hour old or more have just left the front, so the size is the
    // number of reports accepted within the last hour.
    if (count != 1 || sent_.size() >= static_cast<size_t>(kMaxPerHour)) return;
    sent_.push_back(now);
    f.At = now;
  }
  // Built after mu_ is released, so scrubbing and encoding the id do not hold up other failing
  // threads.
  Event e = Build(env_, "error", 1, f);
  {
    std::lock_guard lock(work_mu_);
    if (work_.size() < kWorkSlots) {
      work_.push_back(std::move(e));
      work_cv_.notify_one();
      return;
    }
  }
  // The list is full, so the event goes to disk and waits for a later flush.
  enqueue(e);
}

void Reporter::Run(const platform::Context& ctx, std::chrono::nanoseconds retry_every) {
  // Events left by an earlier run go out before new ones are awaited.
  flushQueue(ctx);
  auto next = std::chrono::steady_clock::now() + retry_every;
  while (!ctx.Done()) {
    std::optional<Event> e;
    {
      std::unique_lock lock(work_mu_);
      std::stop_token stop = ctx.StopToken();
      // Wakes for a new event, for a stop, or when the next retry is due.
      work_cv_.wait_until(lock, stop, next, [&] { return !work_.empty(); });
      if (ctx.Done()) return;
      if (!work_.empty()) {
        // Taken out under the lock but sent after it is released, so submit never waits for the
        // network.
        e = std::move(work_.front());
        work_.pop_front();
      }
    }
    if (e) {
      if (!send(ctx, *e)) enqueue(*e);
    } else if (std::chrono::steady_clock::now() >= next) {
      flushQueue(ctx);
      next = std::chrono::steady_clock::now() + retry_every;
    }
  }
}

bool Reporter::send(const platform::Context& ctx, const Event& e) {
  // True tells the caller there is nothing left to keep.
  if (!enabled_) return true;  // dropped, not queued
  std::string body;
  std::string envelope;
  try {
    body = Encode(e);
    envelope = Envelope(e, body, now_());
  } catch (...) {
    return false;
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
  if (!h) return false;
  curl_slist* headers = nullptr;
  // Content-Type is the program's one header; "Expect:" stops curl from
  // waiting for a 100 answer before a larger body.
  for (const char* line : {"Content-Type: application/x-sentry-envelope", "Expect:"})
    headers = curl_slist_append(headers, line);
  // curl keeps pointers to this list and to the envelope's bytes without copying them, so both
  // must live until the transfer has ended.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, &curl_slist_free_all);
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, endpoint_.c_str());
  // Keeps curl from using signals for timeouts, which would not suit a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is not followed, so its 3xx status reaches the check below and counts as a failure.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, envelope.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(envelope.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &discardBody);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ctx);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(kSendTimeout).count()));
  if (curl_easy_perform(c) != CURLE_OK) return false;
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 300) return false;  // crash report refused with that status
  // The event has already been delivered, so a failing copy is only logged; returning false would
  // send it a second time.
  if (keep_) {
    try {
      keep_(ctx, e.event_id, body);
    } catch (const std::exception& err) {
      warnNotKept(err);
    } catch (...) {
      warnNotKept(platform::Error::Plain("unknown failure"));
    }
  }
  return true;
}

void Reporter::enqueue(const Event& e) {
  // The folder is made and checked again each time, as it may have been removed or changed since
  // start-up.
  if (queue_dir_.empty() || !makePrivateDir(queue_dir_)) return;
  std::string body;
  try {
    body = Encode(e);
  } catch (...) {
    return;
  }
  // Names sort in the order of queuing: the time in nanoseconds, never the
  // same twice in this process.
  static std::atomic<int64_t> last{0};
  int64_t ns = now_().micros * 1000;
  int64_t prev = last.load();
  // A failed exchange reloads prev and the maximum is worked out again. If the clock gives 5000
  // and the last name used 5000, this one gets 5001; after success prev still holds the old value,
  // so the line below arrives at the number just stored.
  while (!last.compare_exchange_weak(prev, std::max(ns, prev + 1))) {
  }
  ns = std::max(ns, prev + 1);
  std::string path = queue_dir_ + "/" + std::to_string(ns) + "-" + e.event_id + ".json";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // A short write counts as failure, and the partial file is removed so that it is not read back
  // later.
  bool ok = ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
  ::close(fd);
  if (!ok) {
    ::unlink(path.c_str());
    return;
  }
  std::vector<std::string> files = queued(queue_dir_);
  // The list is sorted oldest first, so with two files over the limit the two oldest are deleted.
  for (size_t i = 0; i + kMaxQueued < files.size(); ++i) ::unlink((queue_dir_ + "/" + files[i]).c_str());
}

void Reporter::flushQueue(const platform::Context& ctx) {
  if (!enabled_ || queue_dir_.empty()) return;
  for (const std::string& name : queued(queue_dir_)) {
    if (ctx.Done()) return;
    const std::string path = queue_dir_ + "/" + name;
    std::optional<std::string> text = readSmallFile(path);
    // A file that cannot be read stays in place for a later pass, while one that is not an event
    // is deleted below.
    if (!text) continue;
    std::optional<Event> e = Decode(*text);
    if (!e) {
      ::unlink(path.c_str());
      continue;
    }
    // The first failure ends the pass, leaving this file and the later ones for the next retry
    // instead of trying each against a server that is not accepting.
    if (!send(ctx, *e)) return;
    ::unlink(path.c_str());
  }
}

void Reporter::ReportFatal(const platform::Context& ctx, const std::string& path, bool allowed) {
  // Taken before permission is checked, so a trace that may not be reported is emptied as well.
  std::optional<TakenTrace> taken = TakenTrace::Take(path);
  if (!taken) return;
  // The file is emptied when `taken` goes away, whatever happens here.
  if (!allowed || !Configured()) return;
  try {
    const std::string build = TraceBuildID(taken->Text());
    // Offsets only make sense in the build that wrote them. An empty id never counts as a match,
    // even if both are empty.
    const bool ours = !build.empty() && build == BuildID();
    Trace t = ParseTrace(ResolveStack(taken->Text(), ours));
    Failure f{t.ValueType.empty() ? "fatal" : t.ValueType, t.Value, t.Frames, "", now_()};
    // Skips submit, so neither the duplicate count nor the hourly limit applies to a fatal trace.
    Event e = Build(env_, "fatal", 1, f);
    if (!send(ctx, e)) enqueue(e);
  } catch (...) {
  }
}

}  // namespace zorv::feedback::crash
