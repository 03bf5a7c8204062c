// A budget of bytes shared by work that takes turns.

#include "internal/platform/core/byte_gate.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/core/wait_testing.hpp"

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

// Parties take turns: while the gate is full, household "a" queues two
// pieces and then "b" one; "b"'s goes in after "a"'s first, before "a"'s
// second, however many "a" sent first.
TEST(ByteGateTest, PartiesTakeTurns) {
  ByteGate gate(100);
  auto held = gate.Enter(kBackground, 100, kNoWait);
  ASSERT_TRUE(held);
  std::mutex mu;
  std::vector<std::string> order;
  std::vector<std::thread> pieces;
  int queued = 0;
  for (const std::string name : {"a1", "a2", "b1"}) {
    pieces.emplace_back([&, name] {
      auto pass = gate.Enter(kBackground, 100, kLong, name.substr(0, 1));
      std::lock_guard lock(mu);
      order.push_back(pass ? name : name + " refused");
    });
    ++queued;
    ASSERT_TRUE(testing::WaitUntil([&] { return gate.Observe().waiting == queued; }));
  }
  held.reset();
  for (auto& t : pieces) t.join();
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1", "a2"}));
  EXPECT_EQ(gate.Observe().mostInside, 1);
}

// Past its limits a piece is refused at once, while everything already
// waiting is still held: two waiting of a party, a second only while few
// wait in all, and a bound in all.
TEST(ByteGateTest, APiecePastTheLimitsIsRefusedAtOnce) {
  ByteGate gate(100, kLong, ByteGateLimits{.waiting = 4, .waitingEach = 2, .secondBelow = 3});
  auto held = gate.Enter(kBackground, 100, kNoWait);
  ASSERT_TRUE(held);
  struct Step {
    std::string party;
    bool waits;
  };
  const std::vector<Step> steps = {
      {"a", true},   // a's first
      {"a", true},   // a's second: two wait in all
      {"a", false},  // a's third
      {"b", true},   // b's first: three wait
      {"b", false},  // b's second: three wait already
      {"c", true},   // c's first: four wait
      {"d", false},  // d's first: the bound in all
  };
  std::vector<std::thread> waiters;
  int waiting = 0, refused = 0;
  for (const Step& step : steps) {
    if (step.waits) {
      waiters.emplace_back([&gate, party = step.party] { EXPECT_TRUE(gate.Enter(kBackground, 100, kLong, party)); });
      ++waiting;
      ASSERT_TRUE(testing::WaitUntil([&] { return gate.Observe().waiting == waiting; })) << step.party;
    } else {
      EXPECT_FALSE(gate.Enter(kBackground, 100, kLong, step.party)) << step.party;
      EXPECT_EQ(gate.Observe().refused, ++refused) << step.party;
      EXPECT_EQ(gate.Observe().waiting, waiting) << step.party;
    }
  }
  // A piece that fits while nobody waits never meets the limits.
  held.reset();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(gate.Observe().waiting, 0);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(gate.Enter(kBackground, 10, kNoWait, "a"));
}

}  // namespace
}  // namespace zorv::platform
