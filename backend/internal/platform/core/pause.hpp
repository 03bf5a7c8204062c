#pragma once
// Pause points: named places in the middle of a write (after it read what its
// rules need, before it writes) where a test can run code of its own, such as
// starting a competing write and waiting until it is done or stands blocked.
// A running server sets none, and reaching a point then costs one atomic load.
//
//   platform::PausePoint("reconciliation finish: checked");      // in the write
//
//   platform::PauseAt pause("reconciliation finish: checked", [&] { ... });  // in a test
//
// The function runs on the thread that reached the point, as often as it is
// reached, until the PauseAt that set it goes.

#include <functional>
#include <string>
#include <string_view>

namespace zorv::platform {

void PausePoint(std::string_view point);

class PauseAt {
 public:
  PauseAt(std::string point, std::function<void()> fn);
  ~PauseAt();
  PauseAt(const PauseAt&) = delete;
  PauseAt& operator=(const PauseAt&) = delete;

 private:
  std::string point_;
};

}  // namespace zorv::platform
