#pragma once
// Internal to the package: the state behind an Instance that the engine's
// imported host functions reach through their first argument.

#include <csetjmp>
#include <cstdint>

#include "internal/pdfium/instance.hpp"
#include "pdfium_wasm/pdfium.h"

struct Z_env_instance_t {
  zorv::pdfium::Instance::Host* host;
};
struct Z_wasi_snapshot_preview1_instance_t {
  zorv::pdfium::Instance::Host* host;
};

namespace zorv::pdfium {

struct Instance::Host {
  Z_pdfium_instance_t module{};
  Z_env_instance_t env{};
  Z_wasi_snapshot_preview1_instance_t wasi{};
  std::uint64_t memory_limit = 0;
  // Innermost invoke_* frame, the target of the guest's longjmp.
  std::jmp_buf* longjmp_target = nullptr;
  std::uint64_t longjmps = 0;  // jumps taken, for diagnostics
  bool instantiated = false;
};

}  // namespace zorv::pdfium
