// The developer routes that exercise crash reporting. They are registered on
// the router directly, not through the package's error writer, so that what
// they raise reaches the panic-recovery step as any unexpected fault would.

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <thread>

#include "internal/feedback/handler.hpp"

namespace zorv::feedback {

namespace {

// An address nothing is mapped at; read through a volatile so the compiler
// keeps the access.
volatile std::uintptr_t g_unmapped = 16;

[[gnu::noinline]] void devPanic(platform::ResponseWriter&, platform::Request&) {
  throw std::runtime_error("deliberate panic from /api/dev/panic");
}

[[gnu::noinline]] void faultNow() {
  *reinterpret_cast<volatile int*>(g_unmapped) = 1;
}

void devFatal(platform::ResponseWriter& w, platform::Request&) {
  w.WriteHeader(202);
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    faultNow();
  }).detach();
}

}  // namespace

void MountDevRoutes(platform::Router& r) {
  r.Post("/dev/panic", devPanic);
  r.Post("/dev/fatal", devFatal);
}

}  // namespace zorv::feedback
