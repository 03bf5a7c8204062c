#pragma once
// For tests: waiting for something that another thread or process does. A
// busy shared machine may take far longer for it than a quiet one, so a wait
// is bounded generously and ends as soon as the thing has happened; no test
// assumes that some fixed time was enough.

#include <algorithm>
#include <chrono>
#include <thread>

namespace zorv::platform::testing {

// How long a test waits for something that happens within moments on a quiet
// machine, before it reports that it never happened.
inline constexpr std::chrono::minutes kEventWait{2};

// Asks `happened` until it answers true: at first often, then every 50 ms.
// False when it still answers false after `limit`.
template <class F>
bool WaitUntil(F&& happened, std::chrono::steady_clock::duration limit = kEventWait) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::chrono::microseconds pause{100};
  while (!happened()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace zorv::platform::testing
