#pragma once
// Failures told to people who did not make the request that failed: a job's
// error, the server's last words.

#include <string>
#include <string_view>

#include "internal/platform/core/error.hpp"

namespace zorv::platform {

// For ErrStorageFull, that the disk is full and what to do (`then_what`:
// "try again"), then the failure itself; any other failure's own text.
std::string PlainText(const Error& e, std::string_view then_what);

}  // namespace zorv::platform
