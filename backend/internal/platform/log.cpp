#include "internal/platform/log.hpp"

namespace zorv::platform {}  // namespace zorv::platform
