// A budget of bytes shared by work that takes turns.

#include "internal/platform/core/byte_gate.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

namespace zorv::platform {
namespace {

using std::chrono::milliseconds;
constexpr milliseconds kNoWait{0};
constexpr auto kLong = std::chrono::minutes(5);
const Context kBackground = Context::Background();

TEST(ByteGateTest, SharesAreTakenBySize) {
  ByteGate gate(100);
  auto a = gate.Enter(kBackground, 60, kNoWait);
  auto b = gate.Enter(kBackground, 30, kNoWait);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(gate.Observe().held, 90);
  EXPECT_FALSE(gate.Enter(kBackground, 30, kNoWait));  // would pass the budget
  EXPECT_EQ(gate.Observe().held, 90);
  a.reset();
  auto c = gate.Enter(kBackground, 30, kNoWait);
  ASSERT_TRUE(c);
  EXPECT_EQ(gate.Observe().held, 60);
  b.reset();
  c.reset();
  EXPECT_EQ(gate.Observe().held, 0);

  // A share larger than the budget, or of unknown size, goes alone.
  for (int64_t size : {int64_t{500}, int64_t{-1}}) {
    auto alone = gate.Enter(kBackground, size, kNoWait);
    ASSERT_TRUE(alone) << size;
    EXPECT_EQ(gate.Observe().held, 100) << size;
    EXPECT_FALSE(gate.Enter(kBackground, 1, kNoWait)) << size;
  }
  EXPECT_EQ(gate.Observe().held, 0);
}

TEST(ByteGateTest, AWaitingShareGoesInWhenRoomIsMadeAndTheFirstInLineGoesFirst) {
  ByteGate gate(100);
  auto held = gate.Enter(kBackground, 80, kNoWait);
  ASSERT_TRUE(held);
  std::optional<ByteGate::Pass> waited;
  std::thread waiter([&] { waited = gate.Enter(kBackground, 50, kLong); });
  // There is room for a small share, but it does not jump the line: once
  // the waiter has queued, the small one is refused.
  while (gate.Enter(kBackground, 10, kNoWait)) std::this_thread::yield();
  held.reset();
  waiter.join();
  ASSERT_TRUE(waited);
  EXPECT_EQ(gate.Observe().held, 50);
}

TEST(ByteGateTest, TheWaitEndsWithTheRequest) {
  ByteGate gate(100);
  auto held = gate.Enter(kBackground, 100, kNoWait);
  ASSERT_TRUE(held);
  const Context ctx = kBackground.WithCancel();
  std::optional<ByteGate::Pass> waited;
  std::thread waiter([&] { waited = gate.Enter(ctx, 10, kLong); });
  ctx.Cancel();
  waiter.join();
  EXPECT_FALSE(waited);
  EXPECT_FALSE(gate.Enter(kBackground.WithTimeout(milliseconds(1)), 10, kLong));
  held.reset();
  // The ones that gave up left the line.
  EXPECT_TRUE(gate.Enter(kBackground, 10, kNoWait));
}

}  // namespace
}  // namespace zorv::platform
