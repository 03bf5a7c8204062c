#include "internal/platform/core/crash_point.hpp"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>

namespace zorv::platform {

#ifdef ZORV_TEST_HOOKS
// The setting is read at every point, so a test may set it in a child
// process it forks; the count starts again when the setting changes.
void CrashPoint(std::string_view name) {
  static std::mutex mu;
  static std::string seen;  // the setting the count belongs to
  static long reached = 0;
  const char* v = std::getenv("ZORV_TEST_CRASH_AT");
  if (v == nullptr) return;
  std::string_view want(v);
  long at = 1;
  if (auto colon = want.rfind(':'); colon != std::string_view::npos) {
    at = std::strtol(v + colon + 1, nullptr, 10);
    want = want.substr(0, colon);
  }
  if (want != name) return;
  std::lock_guard lock(mu);
  if (seen != v) {
    seen = v;
    reached = 0;
  }
  if (++reached >= at) _exit(137);
}
#else
void CrashPoint(std::string_view) {}
#endif

}  // namespace zorv::platform
