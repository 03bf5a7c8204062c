/*
 * Keeps one process-wide table from point names to functions: PauseAt adds an entry and takes it
 * out again, PausePoint looks one up and runs it.
 */
#include "internal/platform/core/pause.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <utility>

namespace zorv::platform {

namespace {

struct Points {
  std::atomic<int> set{0};
  std::mutex mu;
  std::map<std::string, std::function<void()>, std::less<>> fns;
};

Points& points() {
  static Points p;
  return p;
}

}  // namespace

void PausePoint(std::string_view point) {
  Points& p = points();
  if (p.set.load(std::memory_order_acquire) == 0) return;
  std::function<void()> fn;
  {
    std::lock_guard lock(p.mu);
    auto it = p.fns.find(point);
    if (it == p.fns.end()) return;
    // Copied so that it runs after mu is released; a function that blocks would otherwise hold up
    // other threads at the table.
    fn = it->second;
  }
  fn();
}

PauseAt::PauseAt(std::string point, std::function<void()> fn) : point_(std::move(point)) {
  Points& p = points();
  std::lock_guard lock(p.mu);
  // Only a new name raises the count; replacing a function leaves it equal to the size of fns.
  if (p.fns.insert_or_assign(point_, std::move(fn)).second) p.set.fetch_add(1, std::memory_order_release);
}

PauseAt::~PauseAt() {
  Points& p = points();
  std::lock_guard lock(p.mu);
  if (p.fns.erase(point_) > 0) p.set.fetch_sub(1, std::memory_order_release);
}

}  // namespace zorv::platform
