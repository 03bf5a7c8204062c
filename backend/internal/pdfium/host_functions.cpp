// The host functions the PDFium module imports. Each definition below is one
// import; the build checks that the module imports nothing else.
//
// Every guest pointer is checked against the instance's memory before use; a
// bad one traps, which ends the current engine call and discards the instance.
// The engine runs without files, environment or clock zones: file-system and
// system calls answer "not available", the environment is empty, and local
// time is UTC.

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <type_traits>

#include "internal/pdfium/host.hpp"
#include "internal/pdfium/runtime.hpp"

namespace zorv::pdfium {
namespace {

using Host = Instance::Host;

// Error numbers of the guest's C library.
constexpr std::uint32_t kEBADF = 8;
constexpr std::int32_t kENOSYS = 52;

constexpr std::uint32_t NotAvailable() { return static_cast<std::uint32_t>(-kENOSYS); }

wasm_rt_memory_t& Memory(Host* h) { return h->module.w2c_memory; }

// The guest range [ptr, ptr+len) as a host pointer; traps when out of bounds.
std::uint8_t* Guest(Host* h, std::uint32_t ptr, std::uint64_t len) {
  wasm_rt_memory_t& m = Memory(h);
  if (static_cast<std::uint64_t>(ptr) + len > m.size) {
    wasm::RaiseTrap(wasm::TrapKind::kOutOfBounds);
  }
  return m.data + ptr;
}

void Store32(Host* h, std::uint32_t ptr, std::uint32_t v) { std::memcpy(Guest(h, ptr, 4), &v, 4); }

void StoreBytes(Host* h, std::uint32_t ptr, const void* src, std::size_t n) { std::memcpy(Guest(h, ptr, n), src, n); }

// A NUL-terminated guest string, at most `limit` bytes, for messages.
std::string GuestString(Host* h, std::uint32_t ptr, std::size_t limit = 200) {
  wasm_rt_memory_t& m = Memory(h);
  std::string s;
  for (std::uint64_t p = ptr; p < m.size && s.size() < limit; ++p) {
    const char c = static_cast<char>(m.data[p]);
    if (c == '\0') {
      break;
    }
    s.push_back(c);
  }
  return s;
}

Host* HostOf(Z_env_instance_t* env) { return env->host; }
Host* HostOf(Z_wasi_snapshot_preview1_instance_t* wasi) { return wasi->host; }

// --- setjmp/longjmp emulation -------------------------------------------
//
// The guest implements setjmp by calling through invoke_*; a longjmp calls
// _emscripten_throw_longjmp, which unwinds to the innermost invoke_*. That
// invoke restores the guest's stack pointer and reports the jump with
// setThrew(1, 0); the guest then finds its setjmp buffer by itself.

template <class... A>
std::uint32_t TypeId(bool returns_value) {
  if (returns_value) {
    return wasm_rt_register_func_type(sizeof...(A), 1, ((void)sizeof(A), WASM_RT_I32)..., WASM_RT_I32);
  }
  return wasm_rt_register_func_type(sizeof...(A), 0, ((void)sizeof(A), WASM_RT_I32)...);
}

template <class R, class... A>
wasm_rt_funcref_t TableEntry(Host* h, std::uint32_t index) {
  static const std::uint32_t type = TypeId<A...>(!std::is_void_v<R>);
  const wasm_rt_funcref_table_t& t = h->module.w2c___indirect_function_table;
  if (index >= t.size || t.data[index].func == nullptr || t.data[index].func_type != type) {
    wasm::RaiseTrap(wasm::TrapKind::kBadIndirectCall);
  }
  return t.data[index];
}

template <class R, class... A>
R Invoke(Host* h, std::uint32_t index, A... args) {
  Z_pdfium_instance_t* m = &h->module;
  const std::uint32_t sp = Z_pdfiumZ_emscripten_stack_get_current(m);
  const std::uint32_t depth = wasm::CallDepth();
  std::jmp_buf* const outer = h->longjmp_target;
  std::jmp_buf here;
  h->longjmp_target = &here;
  if (setjmp(here) == 0) {
    const wasm_rt_funcref_t f = TableEntry<R, A...>(h, index);
    using Fn = R (*)(void*, A...);
    if constexpr (std::is_void_v<R>) {
      reinterpret_cast<Fn>(f.func)(f.module_instance, args...);
      h->longjmp_target = outer;
      return;
    } else {
      const R r = reinterpret_cast<Fn>(f.func)(f.module_instance, args...);
      h->longjmp_target = outer;
      return r;
    }
  }
  h->longjmp_target = outer;
  ++h->longjmps;
  wasm::SetCallDepth(depth);
  Z_pdfiumZ__emscripten_stack_restore(m, sp);
  Z_pdfiumZ_setThrew(m, 1, 0);
  if constexpr (!std::is_void_v<R>) {
    return 0;
  }
}

using u32 = std::uint32_t;

void FillTm(Host* h, u32 time_lo, u32 time_hi, u32 tm_ptr) {
  const auto t = static_cast<std::int64_t>((static_cast<std::uint64_t>(time_hi) << 32) | time_lo);
  std::tm tm{};
  const std::time_t tt = static_cast<std::time_t>(t);
  if (gmtime_r(&tt, &tm) == nullptr) {
    tm = std::tm{};
  }
  const std::int32_t fields[10] = {tm.tm_sec,  tm.tm_min,  tm.tm_hour, tm.tm_mday, tm.tm_mon,
                                   tm.tm_year, tm.tm_wday, tm.tm_yday, 0,          0};
  // sec, min, hour, mday, mon, year, wday, yday, isdst, gmtoff
  StoreBytes(h, tm_ptr, fields, sizeof(fields));
}

}  // namespace
}  // namespace zorv::pdfium

using zorv::pdfium::HostOf;
using zorv::pdfium::Invoke;
using zorv::pdfium::u32;
namespace wasm = zorv::pdfium::wasm;

extern "C" {

// --- longjmp emulation ---

u32 Z_envZ_invoke_ii(Z_env_instance_t* env, u32 index, u32 a) { return Invoke<u32>(HostOf(env), index, a); }
u32 Z_envZ_invoke_iii(Z_env_instance_t* env, u32 index, u32 a, u32 b) { return Invoke<u32>(HostOf(env), index, a, b); }
u32 Z_envZ_invoke_iiii(Z_env_instance_t* env, u32 index, u32 a, u32 b, u32 c) {
  return Invoke<u32>(HostOf(env), index, a, b, c);
}
u32 Z_envZ_invoke_iiiii(Z_env_instance_t* env, u32 index, u32 a, u32 b, u32 c, u32 d) {
  return Invoke<u32>(HostOf(env), index, a, b, c, d);
}
void Z_envZ_invoke_v(Z_env_instance_t* env, u32 index) { Invoke<void>(HostOf(env), index); }
void Z_envZ_invoke_vi(Z_env_instance_t* env, u32 index, u32 a) { Invoke<void>(HostOf(env), index, a); }
void Z_envZ_invoke_vii(Z_env_instance_t* env, u32 index, u32 a, u32 b) { Invoke<void>(HostOf(env), index, a, b); }
void Z_envZ_invoke_viii(Z_env_instance_t* env, u32 index, u32 a, u32 b, u32 c) {
  Invoke<void>(HostOf(env), index, a, b, c);
}
void Z_envZ_invoke_viiii(Z_env_instance_t* env, u32 index, u32 a, u32 b, u32 c, u32 d) {
  Invoke<void>(HostOf(env), index, a, b, c, d);
}
void Z_envZ_invoke_viiiiiiiii(Z_env_instance_t* env, u32 index, u32 a, u32 b, u32 c, u32 d, u32 e, u32 f, u32 g, u32 h,
                              u32 i) {
  Invoke<void>(HostOf(env), index, a, b, c, d, e, f, g, h, i);
}

void Z_envZ__emscripten_throw_longjmp(Z_env_instance_t* env) {
  zorv::pdfium::Instance::Host* h = HostOf(env);
  if (h->longjmp_target == nullptr) {
    wasm::Abort("longjmp without a matching setjmp");
  }
  std::longjmp(*h->longjmp_target, 1);
}

// --- aborts ---

void Z_envZ__abort_js(Z_env_instance_t*) { wasm::Abort("abort"); }

void Z_envZ___assert_fail(Z_env_instance_t* env, u32 condition, u32 file, u32 line, u32 function) {
  auto* h = HostOf(env);
  char buf[256];
  {
    const std::string what = "assertion failed: " + zorv::pdfium::GuestString(h, condition) + " at " +
                             zorv::pdfium::GuestString(h, file) + ":" + std::to_string(line) + " in " +
                             zorv::pdfium::GuestString(h, function);
    std::snprintf(buf, sizeof buf, "%s", what.c_str());
  }  // the jump below must not skip a destructor
  wasm::Abort(buf);
}

// --- memory ---

void Z_envZ__emscripten_memcpy_js(Z_env_instance_t* env, u32 dest, u32 src, u32 n) {
  auto* h = HostOf(env);
  std::uint8_t* d = zorv::pdfium::Guest(h, dest, n);
  const std::uint8_t* s = zorv::pdfium::Guest(h, src, n);
  std::memmove(d, s, n);
}

// Grows memory to at least `requested` bytes, with some headroom as the
// guest's allocator expects, but never past the instance's limit. 1 on success.
u32 Z_envZ_emscripten_resize_heap(Z_env_instance_t* env, u32 requested) {
  auto* h = HostOf(env);
  wasm_rt_memory_t& m = zorv::pdfium::Memory(h);
  constexpr std::uint64_t kPage = 65536;
  const std::uint64_t old_size = m.size;
  std::uint64_t limit = std::min<std::uint64_t>(h->memory_limit, std::uint64_t{m.max_pages} * kPage);
  limit = std::min<std::uint64_t>(limit, std::uint64_t{65535} * kPage);
  if (requested <= old_size) {
    return 1;
  }
  if (requested > limit) {
    return 0;
  }
  for (int cut = 1; cut <= 4; ++cut) {
    std::uint64_t over = old_size + old_size / (5 * static_cast<std::uint64_t>(cut));
    over = std::min<std::uint64_t>(over, std::uint64_t{requested} + (96u << 20));
    std::uint64_t target = std::max<std::uint64_t>(requested, over);
    target = (target + kPage - 1) / kPage * kPage;
    target = std::min(target, limit);
    const auto add = static_cast<std::uint32_t>((target - old_size) / kPage);
    if (wasm_rt_grow_memory(&m, add) != UINT32_MAX) {
      return 1;
    }
  }
  return 0;
}

// --- time ---

double Z_envZ_emscripten_date_now(Z_env_instance_t*) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

void Z_envZ__tzset_js(Z_env_instance_t* env, u32 timezone, u32 daylight, u32 std_name, u32 dst_name) {
  auto* h = HostOf(env);
  zorv::pdfium::Store32(h, timezone, 0);
  zorv::pdfium::Store32(h, daylight, 0);
  zorv::pdfium::StoreBytes(h, std_name, "UTC", 4);
  zorv::pdfium::StoreBytes(h, dst_name, "UTC", 4);
}

void Z_envZ__localtime_js(Z_env_instance_t* env, u32 time_lo, u32 time_hi, u32 tm) {
  zorv::pdfium::FillTm(HostOf(env), time_lo, time_hi, tm);
}

void Z_envZ__gmtime_js(Z_env_instance_t* env, u32 time_lo, u32 time_hi, u32 tm) {
  zorv::pdfium::FillTm(HostOf(env), time_lo, time_hi, tm);
}

// --- system calls: no file system here ---

u32 Z_envZ___syscall_openat(Z_env_instance_t*, u32, u32, u32, u32) { return zorv::pdfium::NotAvailable(); }
u32 Z_envZ___syscall_fcntl64(Z_env_instance_t*, u32, u32, u32) { return zorv::pdfium::NotAvailable(); }
u32 Z_envZ___syscall_ioctl(Z_env_instance_t*, u32, u32, u32) { return zorv::pdfium::NotAvailable(); }
u32 Z_envZ___syscall_fstat64(Z_env_instance_t*, u32, u32) { return zorv::pdfium::NotAvailable(); }
u32 Z_envZ___syscall_stat64(Z_env_instance_t*, u32, u32) { return zorv::pdfium::NotAvailable(); }
u32 Z_envZ___syscall_newfstatat(Z_env_instance_t*, u32, u32, u32, u32) { return zorv::pdfium::NotAvailable(); }
u32 Z_envZ___syscall_lstat64(Z_env_instance_t*, u32, u32) { return zorv::pdfium::NotAvailable(); }
u32 Z_envZ___syscall_getdents64(Z_env_instance_t*, u32, u32, u32) { return zorv::pdfium::NotAvailable(); }
u32 Z_envZ___syscall_unlinkat(Z_env_instance_t*, u32, u32, u32) { return zorv::pdfium::NotAvailable(); }
u32 Z_envZ___syscall_rmdir(Z_env_instance_t*, u32) { return zorv::pdfium::NotAvailable(); }
u32 Z_envZ___syscall_ftruncate64(Z_env_instance_t*, u32, u32, u32) { return zorv::pdfium::NotAvailable(); }

// --- WASI: no descriptors, an empty environment ---

u32 Z_wasi_snapshot_preview1Z_fd_close(Z_wasi_snapshot_preview1_instance_t*, u32) { return zorv::pdfium::kEBADF; }
u32 Z_wasi_snapshot_preview1Z_fd_read(Z_wasi_snapshot_preview1_instance_t*, u32, u32, u32, u32) {
  return zorv::pdfium::kEBADF;
}
u32 Z_wasi_snapshot_preview1Z_fd_write(Z_wasi_snapshot_preview1_instance_t*, u32, u32, u32, u32) {
  return zorv::pdfium::kEBADF;
}
u32 Z_wasi_snapshot_preview1Z_fd_seek(Z_wasi_snapshot_preview1_instance_t*, u32, u32, u32, u32, u32) {
  return zorv::pdfium::kEBADF;
}
u32 Z_wasi_snapshot_preview1Z_fd_sync(Z_wasi_snapshot_preview1_instance_t*, u32) { return zorv::pdfium::kEBADF; }

u32 Z_wasi_snapshot_preview1Z_environ_sizes_get(Z_wasi_snapshot_preview1_instance_t* wasi, u32 count, u32 size) {
  auto* h = HostOf(wasi);
  zorv::pdfium::Store32(h, count, 0);
  zorv::pdfium::Store32(h, size, 0);
  return 0;
}

u32 Z_wasi_snapshot_preview1Z_environ_get(Z_wasi_snapshot_preview1_instance_t*, u32, u32) { return 0; }

}  // extern "C"
