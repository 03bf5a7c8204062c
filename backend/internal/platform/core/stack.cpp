#include "internal/platform/core/stack.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <typeinfo>

namespace zorv::platform {

namespace {

constexpr int kMaxFrames = 48;
constexpr unsigned kRing = 8;

// The stack of one throw on this thread.
struct Thrown {
  void* object;  // the thrown object, as an exception_ptr holds it
  int depth;
  void* frames[kMaxFrames];
};

// The last few throws of this thread, newest at next - 1. A handler that
// throws and catches other exceptions while the first is in flight (a
// destructor, a nested try) leaves the first in the ring.
thread_local Thrown t_thrown[kRing];
thread_local unsigned t_next;

std::string Symbolize(void* const* frames, int n) {
  char** names = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += names != nullptr ? names[i] : "?";
    out += '\n';
  }
  std::free(names);  // NOLINT: allocated by backtrace_symbols
  return out;
}

void* ObjectOf(const std::exception_ptr& p) {
  // The C++ runtime's exception_ptr is the address of the thrown object.
  static_assert(sizeof(std::exception_ptr) == sizeof(void*));
  void* object = nullptr;
  std::memcpy(&object, static_cast<const void*>(&p), sizeof object);
  return object;
}

}  // namespace

std::string StackText() {
  void* frames[64];
  int n = backtrace(frames, 64);
  return Symbolize(frames, n);
}

std::string CurrentExceptionStack() {
  std::exception_ptr current = std::current_exception();
  void* object = current ? ObjectOf(current) : nullptr;
  if (object != nullptr) {
    for (unsigned i = 1; i <= kRing; ++i) {
      const Thrown& t = t_thrown[(t_next - i) % kRing];
      if (t.object == object && t.depth > 0) return Symbolize(t.frames, t.depth);
    }
  }
  return StackText();
}

}  // namespace zorv::platform

// Every throw passes here first: the thrower's stack is recorded, then the
// runtime's own __cxa_throw (the next definition in the lookup order) throws.
extern "C" void __cxa_throw(void* object, std::type_info* type, void (*destructor)(void*)) {
  using Throw = void (*)(void*, std::type_info*, void (*)(void*));
  static const Throw next = reinterpret_cast<Throw>(dlsym(RTLD_NEXT, "__cxa_throw"));
  using zorv::platform::t_next;
  using zorv::platform::t_thrown;
  constexpr int kSkipAtMost = 4;
  auto& slot = t_thrown[t_next++ % zorv::platform::kRing];
  void* frames[zorv::platform::kMaxFrames + kSkipAtMost];
  int n = backtrace(frames, zorv::platform::kMaxFrames + kSkipAtMost);
  // The trace starts at the thrower: the frames of this function (and of
  // whatever takes the trace) are left out.
  void* thrower = __builtin_return_address(0);
  int first = 0;
  while (first < n && first < kSkipAtMost && frames[first] != thrower) ++first;
  if (first == n || first == kSkipAtMost) first = 0;
  slot.object = object;
  slot.depth = std::min(n - first, zorv::platform::kMaxFrames);
  if (slot.depth > 0) std::memcpy(slot.frames, frames + first, sizeof(void*) * static_cast<size_t>(slot.depth));
  next(object, type, destructor);
  std::abort();  // the runtime's throw does not return
}
