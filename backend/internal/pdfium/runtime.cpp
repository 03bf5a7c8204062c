// Our implementation of the runtime interface in runtime/wasm-rt.h.
//
// All mutable state lives in thread-local variables: the call depth the
// generated code counts, the stack floor its prologues compare against, and
// the target a trap jumps to. One instance is only ever used by one thread at
// a time, so per-thread state is per-instance state for as long as a call
// lasts. The function-type registry is process-wide but locked, and is written
// only while the module initialises. The one write from another thread is the
// watchdog's: it raises the stack floor of a thread whose call is past its
// deadline, which makes the next prologue trap.

#include "internal/pdfium/runtime.hpp"

#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "wasm-rt.h"

extern "C" {
thread_local uint32_t wasm_rt_call_stack_depth = 0;
thread_local uintptr_t wasm_rt_stack_floor = 0;
}

namespace zorv::pdfium::wasm {
namespace {

constexpr std::uint64_t kPageSize = 65536;
// Page counts above this would not fit the 32-bit byte size of a memory.
constexpr std::uint32_t kMaxPages = 65535;

struct ThreadState {
  std::jmp_buf* target = nullptr;
  TrapKind kind = TrapKind::kNone;
  std::array<char, 256> detail{};
};

thread_local ThreadState t_state;

std::atomic<bool> g_initialized{false};

// Native stack kept free below the floor for host functions and the runtime:
// 256 KiB, or a quarter of a smaller stack.
constexpr std::uintptr_t kStackReserve = 256 * 1024;

thread_local std::uintptr_t t_stack_low = 0;
thread_local std::uintptr_t t_stack_reserve = kStackReserve;
thread_local std::size_t t_budget_for_testing = 0;

// The floor for a guarded call starting at `here` on this thread.
std::uintptr_t StackFloor(std::uintptr_t here) {
  if (t_stack_low == 0) {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* addr = nullptr;
      std::size_t size = 0;
      if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
        t_stack_low = reinterpret_cast<std::uintptr_t>(addr);
        t_stack_reserve = std::min<std::uintptr_t>(kStackReserve, size / 4);
      }
      pthread_attr_destroy(&attr);
    }
    if (t_stack_low == 0 || t_stack_low >= here) {
      t_stack_low = here - std::min<std::uintptr_t>(here, 1024 * 1024);  // bounds unknown: assume 1 MiB
    }
  }
  std::uintptr_t floor = t_stack_low + t_stack_reserve;
  if (t_budget_for_testing != 0 && here - t_budget_for_testing > floor) {
    floor = here - t_budget_for_testing;
  }
  return floor;
}

// One running guarded call with a deadline.
struct Watch {
  std::uintptr_t* floor = nullptr;  // the calling thread's wasm_rt_stack_floor
  Clock::time_point deadline;
  bool fired = false;  // the floor was raised; guarded by the watchdog's mutex
};

// Raises the stack floor of calls past their deadline. One thread for the
// process, started with the first deadline; it lives as long as the process.
class Watchdog {
 public:
  static Watchdog& Get() {
    static Watchdog* const dog = new Watchdog();
    return *dog;
  }

  void Add(Watch* w) {
    bool earlier = false;
    {
      std::lock_guard lock(mu_);
      watches_.push_back(w);
      // Usually the watchdog already wakes in time (every lease has the same
      // time limit): it need not be woken for every call.
      earlier = w->deadline < next_;
    }
    if (earlier) {
      wake_.notify_one();
    }
  }

  // Ends the watch; true when its deadline fired.
  bool Remove(Watch* w) {
    std::lock_guard lock(mu_);
    watches_.erase(std::find(watches_.begin(), watches_.end(), w));
    return w->fired;
  }

 private:
  Watchdog() {
    std::thread([this] { Loop(); }).detach();
  }

  [[noreturn]] void Loop() {
    std::unique_lock lock(mu_);
    while (true) {
      const Clock::time_point now = Clock::now();
      Clock::time_point next = Clock::time_point::max();
      for (Watch* w : watches_) {
        if (w->fired) {
          continue;
        }
        if (w->deadline <= now) {
          w->fired = true;
          // An aligned word store; the owner reads it in every prologue.
          __atomic_store_n(w->floor, UINTPTR_MAX, __ATOMIC_RELAXED);
        } else {
          next = std::min(next, w->deadline);
        }
      }
      next_ = next;
      if (next == Clock::time_point::max()) {
        wake_.wait(lock);
      } else {
        wake_.wait_until(lock, next);
      }
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<Watch*> watches_;
  Clock::time_point next_ = Clock::time_point::max();  // when the watchdog wakes next
};

std::mutex g_types_mu;
std::vector<std::vector<int>> g_types;  // index + 1 is the type id

[[noreturn]] void Jump(TrapKind kind, const char* detail) noexcept {
  ThreadState& st = t_state;
  if (st.target == nullptr) {
    // Generated code ran outside a guarded call: a bug on our side, and the
    // guest's state can no longer be trusted.
    std::fprintf(stderr, "pdfium runtime: trap outside a guarded call (%s)\n", detail ? detail : "");
    std::abort();
  }
  st.kind = kind;
  std::snprintf(st.detail.data(), st.detail.size(), "%s", detail ? detail : "");
  std::longjmp(*st.target, 1);
}

template <class Table, class Elem>
uint32_t GrowTable(Table* table, uint32_t delta, Elem init) {
  const uint32_t old = table->size;
  const std::uint64_t grown = static_cast<std::uint64_t>(old) + delta;
  if (grown > table->max_size || grown > UINT32_MAX / sizeof(Elem)) {
    return UINT32_MAX;
  }
  if (delta == 0) {
    return old;
  }
  auto* data = static_cast<Elem*>(std::realloc(table->data, grown * sizeof(Elem)));
  if (data == nullptr) {
    return UINT32_MAX;
  }
  for (std::uint64_t i = old; i < grown; ++i) {
    data[i] = init;
  }
  table->data = data;
  table->size = static_cast<uint32_t>(grown);
  return old;
}

TrapKind KindOf(wasm_rt_trap_t code) {
  switch (code) {
    case WASM_RT_TRAP_OOB:
      return TrapKind::kOutOfBounds;
    case WASM_RT_TRAP_INT_OVERFLOW:
      return TrapKind::kIntegerOverflow;
    case WASM_RT_TRAP_DIV_BY_ZERO:
      return TrapKind::kDivideByZero;
    case WASM_RT_TRAP_INVALID_CONVERSION:
      return TrapKind::kInvalidConversion;
    case WASM_RT_TRAP_UNREACHABLE:
      return TrapKind::kUnreachable;
    case WASM_RT_TRAP_CALL_INDIRECT:
      return TrapKind::kBadIndirectCall;
    case WASM_RT_TRAP_UNCAUGHT_EXCEPTION:
      return TrapKind::kUncaughtException;
    case WASM_RT_TRAP_EXHAUSTION:
      return TrapKind::kStackExhausted;
    case WASM_RT_TRAP_NONE:
      break;
  }
  return TrapKind::kUnreachable;
}

}  // namespace

std::string Trap::Message() const {
  std::string m;
  switch (kind) {
    case TrapKind::kNone:
      return "no trap";
    case TrapKind::kOutOfBounds:
      m = "out of bounds memory access";
      break;
    case TrapKind::kIntegerOverflow:
      m = "integer overflow";
      break;
    case TrapKind::kDivideByZero:
      m = "integer divide by zero";
      break;
    case TrapKind::kInvalidConversion:
      m = "invalid conversion to integer";
      break;
    case TrapKind::kUnreachable:
      m = "unreachable executed";
      break;
    case TrapKind::kBadIndirectCall:
      m = "invalid indirect call";
      break;
    case TrapKind::kUncaughtException:
      m = "uncaught exception";
      break;
    case TrapKind::kStackExhausted:
      m = "call stack exhausted";
      break;
    case TrapKind::kAbort:
      m = "aborted";
      break;
    case TrapKind::kDeadline:
      m = "time limit exceeded";
      break;
  }
  if (!detail.empty()) {
    m += " (" + detail + ")";
  }
  return m;
}

void InitRuntime() { wasm_rt_init(); }

Trap RunGuarded(void (*fn)(void*), void* arg, std::optional<Clock::time_point> deadline) noexcept {
  ThreadState& st = t_state;
  if (st.target != nullptr) {
    // A host function calling back into the guest: the outer call catches,
    // and its deadline holds.
    fn(arg);
    return {};
  }
  if (deadline && Clock::now() >= *deadline) {
    return Trap{TrapKind::kDeadline, {}};
  }
  std::jmp_buf buf;
  const std::uint32_t depth = wasm_rt_call_stack_depth;
  wasm_rt_stack_floor = StackFloor(reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)));
  // Set before setjmp and only read after it (through the watchdog's lock).
  Watch watch;
  if (deadline) {
    watch.floor = &wasm_rt_stack_floor;
    watch.deadline = *deadline;
    Watchdog::Get().Add(&watch);
  }
  st.target = &buf;
  if (setjmp(buf) == 0) {
    fn(arg);
    t_state.target = nullptr;
    if (deadline) {
      Watchdog::Get().Remove(&watch);  // fired after the last prologue: the call is done all the same
    }
    return {};
  }
  ThreadState& after = t_state;
  after.target = nullptr;
  wasm_rt_call_stack_depth = depth;
  const bool fired = deadline && Watchdog::Get().Remove(&watch);
  Trap trap;
  trap.kind = fired && after.kind == TrapKind::kStackExhausted ? TrapKind::kDeadline : after.kind;
  trap.detail = after.detail.data();
  after.kind = TrapKind::kNone;
  after.detail[0] = '\0';
  return trap;
}

void Abort(const char* detail) noexcept { Jump(TrapKind::kAbort, detail); }

void RaiseTrap(TrapKind kind) noexcept { Jump(kind, nullptr); }

std::uint32_t CallDepth() noexcept { return wasm_rt_call_stack_depth; }

void SetCallDepth(std::uint32_t depth) noexcept { wasm_rt_call_stack_depth = depth; }

void SetStackBudgetForTesting(std::size_t bytes) noexcept { t_budget_for_testing = bytes; }

}  // namespace zorv::pdfium::wasm

using zorv::pdfium::wasm::g_initialized;
using zorv::pdfium::wasm::g_types;
using zorv::pdfium::wasm::g_types_mu;
using zorv::pdfium::wasm::kMaxPages;
using zorv::pdfium::wasm::kPageSize;

extern "C" {

void wasm_rt_init(void) { g_initialized.store(true, std::memory_order_release); }

bool wasm_rt_is_initialized(void) { return g_initialized.load(std::memory_order_acquire); }

void wasm_rt_free(void) {}

void wasm_rt_trap(wasm_rt_trap_t trap) { zorv::pdfium::wasm::Jump(zorv::pdfium::wasm::KindOf(trap), nullptr); }

const char* wasm_rt_strerror(wasm_rt_trap_t trap) {
  switch (trap) {
    case WASM_RT_TRAP_NONE:
      return "no error";
    case WASM_RT_TRAP_OOB:
      return "out of bounds memory access";
    case WASM_RT_TRAP_INT_OVERFLOW:
      return "integer overflow";
    case WASM_RT_TRAP_DIV_BY_ZERO:
      return "integer divide by zero";
    case WASM_RT_TRAP_INVALID_CONVERSION:
      return "invalid conversion to integer";
    case WASM_RT_TRAP_UNREACHABLE:
      return "unreachable executed";
    case WASM_RT_TRAP_CALL_INDIRECT:
      return "invalid indirect call";
    case WASM_RT_TRAP_UNCAUGHT_EXCEPTION:
      return "uncaught exception";
    case WASM_RT_TRAP_EXHAUSTION:
      return "call stack exhausted";
  }
  return "unknown trap";
}

uint32_t wasm_rt_register_func_type(uint32_t params, uint32_t results, ...) {
  std::vector<int> sig;
  sig.reserve(2 + params + results);
  sig.push_back(static_cast<int>(params));
  sig.push_back(static_cast<int>(results));
  va_list ap;
  va_start(ap, results);
  for (uint32_t i = 0; i < params + results; ++i) {
    sig.push_back(va_arg(ap, int));
  }
  va_end(ap);
  std::lock_guard lock(g_types_mu);
  for (std::size_t i = 0; i < g_types.size(); ++i) {
    if (g_types[i] == sig) {
      return static_cast<uint32_t>(i + 1);
    }
  }
  g_types.push_back(std::move(sig));
  return static_cast<uint32_t>(g_types.size());
}

// A memory reserves address space for its maximum size once, so its data never
// moves; growing only makes more of the reservation accessible.
void wasm_rt_allocate_memory(wasm_rt_memory_t* memory, uint32_t initial_pages, uint32_t max_pages) {
  if (max_pages > kMaxPages) {
    max_pages = kMaxPages;
  }
  memory->data = nullptr;
  memory->pages = 0;
  memory->size = 0;
  memory->max_pages = max_pages;
  if (initial_pages > max_pages) {
    zorv::pdfium::wasm::Abort("initial memory above its maximum");
  }
  const std::uint64_t reserve = static_cast<std::uint64_t>(max_pages) * kPageSize;
  void* p =
      mmap(nullptr, reserve == 0 ? kPageSize : reserve, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) {
    zorv::pdfium::wasm::Abort("cannot reserve linear memory");
  }
  memory->data = static_cast<uint8_t*>(p);
  const std::uint64_t initial = static_cast<std::uint64_t>(initial_pages) * kPageSize;
  if (initial > 0 && mprotect(p, initial, PROT_READ | PROT_WRITE) != 0) {
    zorv::pdfium::wasm::Abort("cannot commit linear memory");
  }
  memory->pages = initial_pages;
  memory->size = static_cast<uint32_t>(initial);
}

uint32_t wasm_rt_grow_memory(wasm_rt_memory_t* memory, uint32_t pages) {
  const uint32_t old_pages = memory->pages;
  if (pages == 0) {
    return old_pages;
  }
  const std::uint64_t new_pages = static_cast<std::uint64_t>(old_pages) + pages;
  if (new_pages > memory->max_pages || new_pages > kMaxPages) {
    return UINT32_MAX;
  }
  const std::uint64_t old_size = static_cast<std::uint64_t>(old_pages) * kPageSize;
  const std::uint64_t add = static_cast<std::uint64_t>(pages) * kPageSize;
  if (mprotect(memory->data + old_size, add, PROT_READ | PROT_WRITE) != 0) {
    return UINT32_MAX;
  }
  memory->pages = static_cast<uint32_t>(new_pages);
  memory->size = static_cast<uint32_t>(new_pages * kPageSize);
  return old_pages;
}

void wasm_rt_free_memory(wasm_rt_memory_t* memory) {
  if (memory->data != nullptr) {
    const std::uint64_t reserve = static_cast<std::uint64_t>(memory->max_pages) * kPageSize;
    munmap(memory->data, reserve == 0 ? kPageSize : reserve);
  }
  memory->data = nullptr;
  memory->pages = 0;
  memory->size = 0;
}

void wasm_rt_allocate_funcref_table(wasm_rt_funcref_table_t* table, uint32_t elements, uint32_t max_elements) {
  table->data = static_cast<wasm_rt_funcref_t*>(std::calloc(elements == 0 ? 1 : elements, sizeof(wasm_rt_funcref_t)));
  if (table->data == nullptr) {
    zorv::pdfium::wasm::Abort("cannot allocate table");
  }
  table->size = elements;
  table->max_size = max_elements;
}

void wasm_rt_free_funcref_table(wasm_rt_funcref_table_t* table) {
  std::free(table->data);
  table->data = nullptr;
  table->size = 0;
}

void wasm_rt_allocate_externref_table(wasm_rt_externref_table_t* table, uint32_t elements, uint32_t max_elements) {
  table->data =
      static_cast<wasm_rt_externref_t*>(std::calloc(elements == 0 ? 1 : elements, sizeof(wasm_rt_externref_t)));
  if (table->data == nullptr) {
    zorv::pdfium::wasm::Abort("cannot allocate table");
  }
  table->size = elements;
  table->max_size = max_elements;
}

void wasm_rt_free_externref_table(wasm_rt_externref_table_t* table) {
  std::free(table->data);
  table->data = nullptr;
  table->size = 0;
}

uint32_t wasm_rt_grow_funcref_table(wasm_rt_funcref_table_t* table, uint32_t delta, wasm_rt_funcref_t init) {
  return zorv::pdfium::wasm::GrowTable(table, delta, init);
}

uint32_t wasm_rt_grow_externref_table(wasm_rt_externref_table_t* table, uint32_t delta, wasm_rt_externref_t init) {
  return zorv::pdfium::wasm::GrowTable(table, delta, init);
}

}  // extern "C"
