#pragma once
// One PDFium engine instance: the WebAssembly module with its own linear
// memory, and the host functions it imports. An instance is used by one thread
// at a time. A trap or abort inside the engine marks the instance broken and
// surfaces as an Error; a broken instance refuses every further call and is
// discarded by the pool.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "internal/pdfium/runtime.hpp"
#include "internal/platform/core/error.hpp"

struct Z_pdfium_instance_t;

namespace zorv::pdfium {

inline const platform::ErrorCode ErrEngineFailed{"pdfium engine failed", "EngineFailed"};
inline const platform::ErrorCode ErrInstanceUnusable{"pdfium instance is unusable after an earlier failure",
                                                     "InstanceUnusable"};
inline const platform::ErrorCode ErrGuestMemory{"pdfium memory exhausted", "GuestMemory"};

struct InstanceOptions {
  // The most linear memory the engine may grow to.
  std::uint64_t memory_limit = std::uint64_t{1} << 30;
};

class Instance {
 public:
  // Instantiates the module and initialises the library. Throws Error.
  static std::shared_ptr<Instance> Create(const InstanceOptions& options = {});
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  [[nodiscard]] bool Broken() const noexcept { return broken_; }
  // What broke the instance (empty while it is usable).
  [[nodiscard]] const std::string& Failure() const noexcept { return failure_; }
  // Current size of the linear memory in bytes.
  [[nodiscard]] std::uint64_t MemoryBytes() const noexcept;
  [[nodiscard]] std::uint64_t MemoryLimit() const noexcept { return memory_limit_; }
  // How often the engine's own longjmp unwound to an invoke_* frame.
  [[nodiscard]] std::uint64_t GuestLongjmps() const noexcept;
  // Documents opened on this instance and not yet closed.
  [[nodiscard]] int OpenDocuments() const noexcept { return open_documents_; }

  // The time after which every call on this instance traps (none: no limit).
  // A call past it breaks the instance like any other trap, since the engine
  // is abandoned half-way. The pool sets it for each lease.
  void SetDeadline(std::optional<wasm::Clock::time_point> deadline) noexcept { deadline_ = deadline; }
  [[nodiscard]] std::optional<wasm::Clock::time_point> Deadline() const noexcept { return deadline_; }

  // Runs f (which calls the engine's exports through Module()) under a trap
  // guard and the instance's deadline. f must only call exports and store
  // plain values: a trap abandons its frame. On a trap the instance is marked
  // broken and an Error of ErrEngineFailed is thrown; a broken instance
  // throws ErrInstanceUnusable.
  template <class F>
  void Run(std::string_view what, F&& f) {
    CheckUsable(what);
    using Fn = std::remove_reference_t<F>;
    wasm::Trap trap = wasm::RunGuarded([](void* p) { (*static_cast<Fn*>(p))(); }, &f, deadline_);
    if (trap) {
      Fail(what, trap);
    }
  }

  // The module instance, for calls inside Run.
  [[nodiscard]] Z_pdfium_instance_t* Module() noexcept;

  // Guest heap. Alloc throws ErrGuestMemory when the engine's malloc fails.
  std::uint32_t Alloc(std::size_t size);
  void Free(std::uint32_t ptr) noexcept;
  // Copies between host and guest memory; a range outside the memory throws.
  void Write(std::uint32_t ptr, std::span<const std::byte> bytes);
  void Read(std::uint32_t ptr, std::span<std::byte> out) const;
  template <class T>
  T Load(std::uint32_t ptr) const {
    static_assert(std::is_trivially_copyable_v<T>);
    T v;
    Read(ptr, std::as_writable_bytes(std::span<T, 1>(&v, 1)));
    return v;
  }
  // A guest scratch area of at least 64 bytes for out-parameters.
  [[nodiscard]] std::uint32_t Scratch() const noexcept { return scratch_; }

  // Bookkeeping for documents (kept by Document).
  void DocumentOpened() noexcept { ++open_documents_; }
  void DocumentClosed() noexcept { --open_documents_; }

  struct Host;  // the state host functions see; defined with them

 private:
  explicit Instance(const InstanceOptions& options);
  void CheckUsable(std::string_view what) const;
  [[noreturn]] void Fail(std::string_view what, const wasm::Trap& trap);

  std::unique_ptr<Host> host_;
  std::uint64_t memory_limit_;
  std::uint32_t scratch_ = 0;
  int open_documents_ = 0;
  std::optional<wasm::Clock::time_point> deadline_;
  bool broken_ = false;
  std::string failure_;
};

}  // namespace zorv::pdfium
