#include "internal/platform/ratelimit/failures.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zorv::platform {
namespace {

using namespace std::chrono_literals;
using BoundTime = FailureBound::TimePoint;

const BoundTime kStart = std::chrono::sys_days{std::chrono::year{2026} / 12 / 14} + 10h;

// Runs one failed check at `at`; the wait it started, or zero.
FailureBound::Duration Fail(FailureBound& b, const std::string& key, BoundTime at) {
  FailureBound::Ticket t = b.Admit(key, at);
  EXPECT_TRUE(t) << "refused at " << (at - kStart).count();
  return t.Failed(at).value_or(FailureBound::Duration::zero());
}

TEST(FailureBound, FiveFreeFailuresThenADoublingWaitUpToFiveMinutes) {
  FailureBound b;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Fail(b, "ada", kStart), 0s) << i;
  EXPECT_EQ(Fail(b, "ada", kStart), 1min);

  // During the wait nothing is checked, and the wait is not stretched.
  FailureBound::Ticket during = b.Admit("ada", kStart + 20s);
  EXPECT_FALSE(during);
  EXPECT_EQ(during.Wait(), 40s);
  EXPECT_TRUE(b.Admit("bob", kStart + 20s)) << "another key is free";

  BoundTime at = kStart + 1min;
  for (auto want : {2min, 4min, 5min, 5min}) {
    EXPECT_EQ(Fail(b, "ada", at), want);
    EXPECT_FALSE(b.Admit("ada", at + want - 1ns));
    at += want;
  }
  // A check that passes once the wait is over forgets every failure.
  FailureBound::Ticket right = b.Admit("ada", at);
  ASSERT_TRUE(right);
  right.Succeeded();
  EXPECT_EQ(b.Size(), 0u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Fail(b, "ada", at), 0s) << i;
}

TEST(FailureBound, RacingChecksShareTheFreeFailures) {
  FailureBound b;
  EXPECT_EQ(Fail(b, "ada", kStart), 0s);
  // Four failures left: four checks may run at once, not a fifth.
  std::vector<FailureBound::Ticket> running;
  for (int i = 0; i < 4; ++i) running.push_back(b.Admit("ada", kStart));
  for (const auto& t : running) EXPECT_TRUE(t);
  FailureBound::Ticket fifth = b.Admit("ada", kStart);
  EXPECT_FALSE(fifth);
  EXPECT_EQ(fifth.Wait(), 1s);
  for (auto& t : running) t.Failed(kStart);
  EXPECT_FALSE(b.Admit("ada", kStart + 59s)) << "the fifth failure started the wait";

  // Past the free failures, one check at a time.
  FailureBound::Ticket one = b.Admit("ada", kStart + 1min);
  EXPECT_TRUE(one);
  EXPECT_FALSE(b.Admit("ada", kStart + 1min));
}

TEST(FailureBound, ABrokenCheckCountsNothing) {
  FailureBound b;
  for (int i = 0; i < 4; ++i) Fail(b, "ada", kStart);
  { FailureBound::Ticket broken = b.Admit("ada", kStart); }  // neither passed nor failed
  EXPECT_EQ(Fail(b, "ada", kStart), 1min) << "the fifth failure is still the one that starts the wait";
  { FailureBound::Ticket unknown = b.Admit("cyd", kStart); }
  EXPECT_EQ(b.Size(), 1u) << "a key with nothing to remember is not kept";
}

TEST(FailureBound, AnHourWithoutFailuresForgetsThem) {
  FailureBound b;
  for (int i = 0; i < 7; ++i) Fail(b, "ada", kStart + i * 5min);  // the last one waits 4 minutes
  const BoundTime last = kStart + 30min;
  EXPECT_FALSE(b.Admit("ada", last + 3min));
  EXPECT_EQ(Fail(b, "ada", last + 59min), 5min) << "within the hour the count goes on";
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Fail(b, "ada", last + 59min + 1h), 0s) << i;
}

// An attacker naming ever new keys does not push out a key that waits.
TEST(FailureBound, AFloodOfNewKeysKeepsTheWaitingOnes) {
  FailureBound::Policy p;
  p.max_entries = 50;
  FailureBound b(p);
  for (int i = 0; i < 5; ++i) Fail(b, "ada", kStart);
  for (int i = 0; i < 1000; ++i) {
    Fail(b, "spray" + std::to_string(i), kStart + 1s);
    ASSERT_LE(b.Size(), 50u);
  }
  EXPECT_FALSE(b.Admit("ada", kStart + 2s));
}

// Two wrong passwords for each of ten thousand made-up addresses fill the
// memory; more of them every second must not push out the account being
// guessed at once a second, whose failures say it belongs to an account.
TEST(FailureBound, MadeUpKeysNeverPushOutAnAccountsCount) {
  FailureBound b;
  ASSERT_EQ(b.policy().max_entries, 10000u);
  int made = 0;
  auto madeUp = [&](BoundTime at) {
    const std::string key = "nobody" + std::to_string(made++) + "@example.org";
    for (int i = 0; i < 2; ++i) Fail(b, key, at);
  };
  for (int i = 0; i < 10000; ++i) madeUp(kStart);
  int checked = 0;
  for (int s = 1; s <= 600; ++s) {
    const BoundTime at = kStart + std::chrono::seconds(s);
    if (FailureBound::Ticket t = b.Admit("ada@example.org", at)) {
      ++checked;
      t.Failed(at, true);
    }
    madeUp(at);
    madeUp(at);
    ASSERT_LE(b.Size(), 10000u);
  }
  // Five, then one after each wait of 1, 2 and 4 minutes.
  EXPECT_EQ(checked, 8);
}

// With only kept keys (or running checks) left, a new key is refused
// rather than a kept count forgotten; the kept keys are still served.
TEST(FailureBound, AMemoryFullOfKeptKeysRefusesNewOnes) {
  FailureBound::Policy p;
  p.max_entries = 2;
  FailureBound b(p);
  b.Admit("ada", kStart).Failed(kStart, true);
  FailureBound::Ticket running = b.Admit("x", kStart);
  FailureBound::Ticket refused = b.Admit("bob", kStart);
  EXPECT_FALSE(refused);
  EXPECT_EQ(refused.Wait(), 1min);
  EXPECT_TRUE(b.Admit("ada", kStart)) << "a kept key is still checked";
  running.Failed(kStart);  // not worth keeping: it makes room
  FailureBound::Ticket bob = b.Admit("bob", kStart);
  ASSERT_TRUE(bob);
  bob.Failed(kStart, true);
  EXPECT_FALSE(b.Admit("cyd", kStart + 1min));
  EXPECT_TRUE(b.Admit("cyd", kStart + 2h)) << "a kept count, once forgotten, no longer holds its place";
}

}  // namespace
}  // namespace zorv::platform
