#include "internal/platform/core/context.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "internal/platform/core/error.hpp"

namespace zorv::platform {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenNotParents) {
  Context root = Context::Background().WithCancel();
  Context child = root.WithCancel();
  Context grandchild = child.WithTimeout(1h);
  child.Cancel();
  EXPECT_FALSE(root.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(grandchild.StopToken().stop_requested());
  try {
    grandchild.Check();
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(e.Is(ErrCanceled));
  }
}

TEST(Context, DeadlineEndsWaitAndCheck) {
  Context c = Context::Background().WithTimeout(20ms);
  EXPECT_FALSE(c.WaitFor(10s));
  EXPECT_TRUE(c.Done());
  EXPECT_FALSE(c.Cancelled());
  try {
    c.Check();
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(e.Is(ErrDeadlineExceeded));
  }
  // A child cannot outlive its parent's deadline.
  EXPECT_LE(*c.WithTimeout(1h).Deadline(), *c.Deadline());
}

TEST(Context, WaitForWakesOnCancelFromAnotherThread) {
  Context c = Context::Background().WithCancel();
  std::jthread t([c] {
    std::this_thread::sleep_for(20ms);
    c.Cancel();
  });
  EXPECT_FALSE(c.WaitFor(30s));
  EXPECT_TRUE(Context::Background().WaitFor(1ms));
}

}  // namespace
}  // namespace zorv::platform
