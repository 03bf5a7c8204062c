#pragma once
// The refusal of a call to an outside service (a bank, a website, the
// language model, the mail server) when too many are already waiting for an
// answer, for the caller's household or for the whole server
// (platform::OutboundLimiter). WriteInternalError answers it
// 429 with its message, code "rate_limited" and Retry-After, unlogged.

#include "internal/platform/core/error.hpp"

namespace zorv::platform {

inline const ErrorCode ErrOutboundBusy{"too many calls to outside services are waiting", "OutboundBusy"};

// The payload of ErrOutboundBusy: the whole seconds after which asking again
// may succeed (at least 1).
struct RetryAfter {
  int seconds = 1;
};

}  // namespace zorv::platform
