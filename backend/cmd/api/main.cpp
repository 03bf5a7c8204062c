// zorvane-server: builds the process logger, then runs the server until it
// is stopped. Any failure ends the process with one "fatal" record and exit
// status 1; an orderly shutdown ends it with status 0.

#include <algorithm>
#include <exception>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "cmd/api/run.hpp"
#include "internal/platform/scrub/scrub.hpp"
#include "internal/platform/core/error.hpp"
#include "internal/platform/core/plain_text.hpp"
#include "internal/platform/log/log.hpp"

int main() {
  using namespace zorv;
#if defined(__GLIBC__)
  // Memory freed at the top of a thread's heap goes back to the system once
  // it passes 128 KiB, and blocks from 4 MiB up are mapped on their own and
  // go back as soon as they are freed. Left to itself the allocator raises
  // both marks with every large block it frees (up to 64 MiB), and each
  // thread that once read a large statement file then keeps tens of MB it no
  // longer uses.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 10);
  // One heap per processor rather than eight: each of the 64 handler threads
  // would otherwise end up with a heap of its own, each keeping the peak of
  // the requests it served, so that the memory of a steady load kept growing
  // as the peaks landed on more of them.
  mallopt(M_ARENA_MAX, static_cast<int>(std::max(2u, std::thread::hardware_concurrency())));
#endif
  platform::InstallProcessLogging(platform::NewProcessLoggingFd(1));
  platform::Logger logger = platform::DefaultLogger();
  try {
    api::run(logger);
  } catch (...) {
    platform::Error err = platform::Error::FromCurrent(std::current_exception());
    logger.Error("fatal", {platform::StrAttr("error_types", err.ErrorTypes()),
                           platform::StrAttr("error", platform::scrub::Scrub(platform::PlainText(
                                                                  err, "start the server again"))
                                                          .Text)});
    return 1;
  }
  return 0;
}
