/*
 * The runtime interface that the C code generated from the PDFium WebAssembly
 * module is compiled against. It takes the place of the toolchain's own header
 * (this folder comes first on the include path), because the runtime behind it
 * is ours: every piece of mutable runtime state (call depth, trap target) is
 * per thread, so two instances running on two threads cannot disturb each other.
 *
 * Memory accesses are checked explicitly (no guard pages, no signal handler),
 * and call depth is counted so that runaway recursion traps instead of
 * overflowing the native stack.
 */
#ifndef ZORV_PDFIUM_WASM_RT_H_
#define ZORV_PDFIUM_WASM_RT_H_

#include <stdbool.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#define ZORV_WASM_THREAD_LOCAL thread_local
#else
#define ZORV_WASM_THREAD_LOCAL _Thread_local
#endif

#define UNLIKELY(x) __builtin_expect(!!(x), 0)
#define LIKELY(x) __builtin_expect(!!(x), 1)
#define wasm_rt_memcpy __builtin_memcpy

/* Bounds are checked by the generated code on every access. */
#define WASM_RT_MEMCHECK_SIGNAL_HANDLER 0
#define WASM_RT_SKIP_SIGNAL_RECOVERY 1
#define WASM_RT_USE_STACK_DEPTH_COUNT 1

/* Depth of wasm calls on the current thread. */
extern ZORV_WASM_THREAD_LOCAL uint32_t wasm_rt_call_stack_depth __attribute__((tls_model("initial-exec")));

/* Lowest native stack address a wasm function may start at on this thread;
 * set by each guarded call from the thread's real stack bounds. */
extern ZORV_WASM_THREAD_LOCAL uintptr_t wasm_rt_stack_floor __attribute__((tls_model("initial-exec")));

/* The generated prologue traps with EXHAUSTION when the call depth exceeds
 * this limit. Instead of a fixed depth, the limit drops to 0 once the native
 * stack reaches the floor, so deep guest recursion traps before it could
 * overflow the thread's stack, however large the generated frames are. */
#define WASM_RT_MAX_CALL_STACK_DEPTH \
  ((uintptr_t)__builtin_frame_address(0) > wasm_rt_stack_floor ? 0xFFFFFFFFu : 0u)

typedef enum {
  WASM_RT_TRAP_NONE,
  WASM_RT_TRAP_OOB,
  WASM_RT_TRAP_INT_OVERFLOW,
  WASM_RT_TRAP_DIV_BY_ZERO,
  WASM_RT_TRAP_INVALID_CONVERSION,
  WASM_RT_TRAP_UNREACHABLE,
  WASM_RT_TRAP_CALL_INDIRECT,
  WASM_RT_TRAP_UNCAUGHT_EXCEPTION,
  WASM_RT_TRAP_EXHAUSTION,
} wasm_rt_trap_t;

typedef enum {
  WASM_RT_I32,
  WASM_RT_I64,
  WASM_RT_F32,
  WASM_RT_F64,
  WASM_RT_FUNCREF,
  WASM_RT_EXTERNREF,
} wasm_rt_type_t;

typedef void (*wasm_rt_function_ptr_t)(void);

/* A function of a table: its registered type, its code, and the instance it closes over. */
typedef struct {
  uint32_t func_type;
  wasm_rt_function_ptr_t func;
  void* module_instance;
} wasm_rt_funcref_t;

typedef void* wasm_rt_externref_t;

static const wasm_rt_funcref_t wasm_rt_funcref_null_value = {0, NULL, NULL};
static const wasm_rt_externref_t wasm_rt_externref_null_value = NULL;

/* Linear memory: `size` bytes at `data`, `pages` of 64 KiB, at most `max_pages`. */
typedef struct {
  uint8_t* data;
  uint32_t pages, max_pages;
  uint32_t size;
} wasm_rt_memory_t;

typedef struct {
  wasm_rt_funcref_t* data;
  uint32_t max_size;
  uint32_t size;
} wasm_rt_funcref_table_t;

typedef struct {
  wasm_rt_externref_t* data;
  uint32_t max_size;
  uint32_t size;
} wasm_rt_externref_table_t;

void wasm_rt_init(void);
bool wasm_rt_is_initialized(void);
void wasm_rt_free(void);

/* Ends the current guarded call on this thread with `trap`; never returns. */
__attribute__((noreturn)) void wasm_rt_trap(wasm_rt_trap_t trap);
const char* wasm_rt_strerror(wasm_rt_trap_t trap);

/* The same index for the same signature, process-wide (thread-safe). */
uint32_t wasm_rt_register_func_type(uint32_t params, uint32_t results, ...);

void wasm_rt_allocate_memory(wasm_rt_memory_t* memory, uint32_t initial_pages, uint32_t max_pages);
/* Returns the previous page count, or UINT32_MAX when the memory cannot grow. */
uint32_t wasm_rt_grow_memory(wasm_rt_memory_t* memory, uint32_t pages);
void wasm_rt_free_memory(wasm_rt_memory_t* memory);

void wasm_rt_allocate_funcref_table(wasm_rt_funcref_table_t* table, uint32_t elements, uint32_t max_elements);
void wasm_rt_free_funcref_table(wasm_rt_funcref_table_t* table);
void wasm_rt_allocate_externref_table(wasm_rt_externref_table_t* table, uint32_t elements, uint32_t max_elements);
void wasm_rt_free_externref_table(wasm_rt_externref_table_t* table);
uint32_t wasm_rt_grow_funcref_table(wasm_rt_funcref_table_t* table, uint32_t delta, wasm_rt_funcref_t init);
uint32_t wasm_rt_grow_externref_table(wasm_rt_externref_table_t* table, uint32_t delta, wasm_rt_externref_t init);

#ifdef __cplusplus
}
#endif

#endif /* ZORV_PDFIUM_WASM_RT_H_ */
