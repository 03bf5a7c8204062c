#pragma once
// Named points where a server of the test build can be made to die at once,
// as a kill -9 there would make it: tests of what a restart finds choose the
// point instead of a moment. With ZORV_TEST_CRASH_AT="name" the process ends
// (_exit, status 137) the first time it reaches the point of that name; with
// "name:N", the N-th time. Other builds ignore the setting.

#include <string_view>

namespace zorv::platform {

void CrashPoint(std::string_view name);

}  // namespace zorv::platform
