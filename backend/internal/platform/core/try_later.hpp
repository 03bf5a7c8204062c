#pragma once
// Work the server does a few at a time (decoding images) refused because its
// turn did not come in time. WriteInternalError answers it 503 with its
// message, code "busy" and Retry-After (a RetryAfter payload, 1 second when
// none), unlogged: asking again shortly may succeed.

#include "internal/platform/core/error.hpp"
#include "internal/platform/core/outbound_busy.hpp"

namespace zorv::platform {

inline const ErrorCode ErrTryLater{"the server is busy; try again shortly", "TryLater"};

}  // namespace zorv::platform
