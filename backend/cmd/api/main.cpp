// zorvane-server: builds the process logger, then runs the server until it
// is stopped. Any failure ends the process with one "fatal" record and exit
// status 1; an orderly shutdown ends it with status 0.

#include <exception>

#include "cmd/api/run.hpp"
#include "internal/platform/scrub/scrub.hpp"
#include "internal/platform/core/error.hpp"
#include "internal/platform/log/log.hpp"

int main() {
  using namespace zorv;
  platform::InstallProcessLogging(platform::NewProcessLoggingFd(1));
  platform::Logger logger = platform::DefaultLogger();
  try {
    api::run(logger);
  } catch (...) {
    platform::Error err = platform::Error::FromCurrent(std::current_exception());
    logger.Error("fatal", {platform::StrAttr("error_types", err.ErrorTypes()),
                           platform::StrAttr("error", platform::scrub::Scrub(err.Message()).Text)});
    return 1;
  }
  return 0;
}
