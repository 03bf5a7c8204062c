#include "internal/platform/core/spare_memory.hpp"

#include <mutex>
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

}  // namespace zorv::platform
