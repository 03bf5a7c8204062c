/*
 * Checks how a chain of contexts ends, by cancel, by deadline or by a timeout that can be renewed,
 * and how a blocked WaitFor learns of it. The contexts start from Context::Background() and are
 * read back through Done, Check, Deadline and WaitFor. Time is real here, with short sleeps, so
 * the deadlines are compared with each other and not with fixed values.
 */
#include "internal/platform/core/context.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "internal/platform/core/error.hpp"
#include "internal/platform/core/wait_testing.hpp"

namespace zorv::platform {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenNotParents) {
  Context root = Context::Background().WithCancel();
  Context child = root.WithCancel();
  Context grandchild = child.WithTimeout(1h);
  // Cancelling the middle of the chain shows both directions at once: the grandchild ends although
  // its own hour has barely begun, while the root stays open.
  child.Cancel();
  EXPECT_FALSE(root.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(grandchild.StopToken().stop_requested());
  try {
    grandchild.Check();
    // Reached only when Check returns normally; without it a Check that threw nothing would pass.
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(e.Is(ErrCanceled));
  }
}

TEST(Context, DeadlineEndsWaitAndCheck) {
  Context c = Context::Background().WithTimeout(20ms);
  EXPECT_FALSE(c.WaitFor(testing::kEventWait));
  EXPECT_TRUE(c.Done());
  // A passed deadline makes a context done but not cancelled, and Check picks its error code by
  // the same distinction.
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

TEST(Context, ARenewableTimeoutMovesOnRenewAndNeverPastItsParent) {
  const Context parent = Context::Background().WithTimeout(1h);
  const Context c = parent.WithRenewableTimeout(1min);
  const auto first = *c.Deadline();
  EXPECT_LT(first, *parent.Deadline());
  // Lets the clock move on, so that a deadline counted from Renew is strictly later than the first
  // one.
  std::this_thread::sleep_for(2ms);
  c.Renew();
  EXPECT_GT(*c.Deadline(), first);
  EXPECT_LE(*c.Deadline(), *parent.Deadline());
  // Renewed past its parent's deadline, it stops at the parent's.
  const Context near = Context::Background().WithTimeout(50ms);
  const Context capped = near.WithRenewableTimeout(1h);
  capped.Renew();
  EXPECT_EQ(*capped.Deadline(), *near.Deadline());
  // An expired one is done until renewed; other contexts ignore Renew.
  const Context brief = Context::Background().WithRenewableTimeout(1ms);
  std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(brief.Done());
  brief.Renew();
  const Context plain = Context::Background().WithTimeout(1h);
  const auto fixed = *plain.Deadline();
  plain.Renew();
  EXPECT_EQ(*plain.Deadline(), fixed);
  EXPECT_FALSE(Context::Background().Deadline());
}

TEST(Context, WaitForWakesOnCancelFromAnotherThread) {
  Context c = Context::Background().WithCancel();
  // The lambda holds a copy of c, so this also shows that cancelling a copy wakes a wait on the
  // original.
  std::jthread t([c] {
    std::this_thread::sleep_for(20ms);
    c.Cancel();
  });
  EXPECT_FALSE(c.WaitFor(testing::kEventWait));
  // The opposite result: nothing ends the background context, so the wait runs its full 1ms and
  // returns true.
  EXPECT_TRUE(Context::Background().WaitFor(1ms));
}

}  // namespace
}  // namespace zorv::platform
