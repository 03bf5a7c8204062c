#include "internal/platform/core/spare_memory.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zorv::platform {
namespace {

struct Keepers {
  std::mutex mu;
  std::vector<std::function<void()>> release;
};

Keepers& keepers() {
  static Keepers* k = new Keepers;  // never destroyed: a release may run during exit
  return *k;
}

// The thread of ReleaseSpareMemorySoon and the time of the last call.
struct Pause {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::chrono::steady_clock::time_point> due;  // a release waits for it
  bool started = false;

  void Run() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return due.has_value(); });
      // A call that comes meanwhile moves the time on.
      for (auto until = *due; std::chrono::steady_clock::now() < until; until = *due) cv.wait_until(lock, until);
      due.reset();
      lock.unlock();
      ReleaseSpareMemory();
      lock.lock();
    }
  }
};

Pause& pauseWatch() {
  static Pause* p = new Pause;  // never destroyed: its thread runs until exit
  return *p;
}

}  // namespace

void KeepsSpareMemory(std::function<void()> release) {
  Keepers& k = keepers();
  std::lock_guard lock(k.mu);
  k.release.push_back(std::move(release));
}

void ReleaseKeptMemory() {
  std::vector<std::function<void()>> release;
  {
    Keepers& k = keepers();
    std::lock_guard lock(k.mu);
    release = k.release;
  }
  for (const auto& fn : release) fn();
}

void ReleaseSpareMemory() {
  ReleaseKeptMemory();
#if defined(__GLIBC__)
  // The allocator keeps freed memory for reuse, in every thread's arena;
  // after a large file that is most of what the file took.
  ::malloc_trim(0);
#endif
}

void ReleaseSpareMemorySoon() {
  Pause& p = pauseWatch();
  std::lock_guard lock(p.mu);
  p.due = std::chrono::steady_clock::now() + kSpareMemoryQuiet;
  if (!p.started) {
    p.started = true;
    std::thread([&p] { p.Run(); }).detach();
  }
  p.cv.notify_one();
}

}  // namespace zorv::platform
