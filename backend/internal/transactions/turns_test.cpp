#include "internal/transactions/turns.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "internal/platform/core/error.hpp"

namespace zorv::transactions {
namespace {

using platform::Context;

// Waits (up to a minute) until `done` holds.
bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 60'000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return done();
}

// A caller on a thread of its own that takes a turn and holds it until let go.
class Caller {
 public:
  Caller(Turns& turns, const Context& ctx, std::string party = {}) {
    thread_ = std::thread([this, &turns, ctx, party] {
      try {
        auto turn = turns.Take(ctx, party);
        running_ = true;
        while (!letGo_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      } catch (const platform::Error&) {
        failed_ = true;
      }
      finished_ = true;
    });
  }
  ~Caller() {
    letGo_ = true;
    thread_.join();
  }
  void LetGo() { letGo_ = true; }
  bool Running() const { return running_; }
  bool Failed() const { return failed_; }
  bool Finished() const { return finished_; }

 private:
  std::atomic<bool> running_{false}, failed_{false}, finished_{false}, letGo_{false};
  std::thread thread_;
};

// Two turns at most: a third caller waits until a turn comes back; callers
// waiting go in the order they came.
TEST(TurnsTest, AtMostTheLimitRunAndTheRestWaitInOrder) {
  Turns turns(2);
  const Context ctx = Context::Background();
  Caller a(turns, ctx), b(turns, ctx);
  ASSERT_TRUE(Eventually([&] { return a.Running() && b.Running(); }));
  Caller c(turns, ctx);
  ASSERT_TRUE(Eventually([&] { return turns.Waiting() == 1; }));
  Caller d(turns, ctx);
  ASSERT_TRUE(Eventually([&] { return turns.Waiting() == 2; }));
  EXPECT_FALSE(c.Running());
  EXPECT_EQ(turns.Running(), 2u);

  a.LetGo();
  ASSERT_TRUE(Eventually([&] { return c.Running(); }));
  EXPECT_FALSE(d.Running()) << "the later caller waits behind the earlier";
  EXPECT_EQ(turns.Running(), 2u);

  b.LetGo();
  ASSERT_TRUE(Eventually([&] { return d.Running(); }));
  c.LetGo();
  d.LetGo();
  ASSERT_TRUE(Eventually([&] { return turns.Running() == 0; }));
}

// A waiting caller whose request ends leaves the line with the context's
// error; the one behind it moves up.
TEST(TurnsTest, AnEndedWaitLeavesTheLine) {
  Turns turns(1);
  Caller holder(turns, Context::Background());
  ASSERT_TRUE(Eventually([&] { return holder.Running(); }));
  const Context gone = Context::Background().WithCancel();
  Caller leaving(turns, gone);
  ASSERT_TRUE(Eventually([&] { return turns.Waiting() == 1; }));
  Caller next(turns, Context::Background());
  ASSERT_TRUE(Eventually([&] { return turns.Waiting() == 2; }));

  gone.Cancel();
  ASSERT_TRUE(Eventually([&] { return leaving.Finished(); }));
  EXPECT_TRUE(leaving.Failed());
  EXPECT_FALSE(leaving.Running());
  EXPECT_EQ(turns.Waiting(), 1u);

  holder.LetGo();
  ASSERT_TRUE(Eventually([&] { return next.Running(); }));

  // A deadline ends a wait the same way.
  Caller late(turns, Context::Background().WithTimeout(std::chrono::milliseconds(1)));
  ASSERT_TRUE(Eventually([&] { return late.Finished(); }));
  EXPECT_TRUE(late.Failed());
  EXPECT_EQ(turns.Waiting(), 0u);
}

// One household's many waiting listings do not keep another's one behind
// them: a free turn goes round the households waiting, one listing of each
// a round, and within a household callers still go in the order they came.
TEST(TurnsTest, AFreeTurnGoesRoundTheHouseholdsWaiting) {
  Turns turns(1);
  const Context ctx = Context::Background();
  Caller a1(turns, ctx, "a");
  ASSERT_TRUE(Eventually([&] { return a1.Running(); }));
  Caller a2(turns, ctx, "a");
  ASSERT_TRUE(Eventually([&] { return turns.Waiting() == 1; }));
  Caller a3(turns, ctx, "a");
  ASSERT_TRUE(Eventually([&] { return turns.Waiting() == 2; }));
  Caller b(turns, ctx, "b");
  ASSERT_TRUE(Eventually([&] { return turns.Waiting() == 3; }));

  a1.LetGo();
  ASSERT_TRUE(Eventually([&] { return b.Running() || a2.Running() || a3.Running(); }));
  EXPECT_TRUE(a2.Running()) << "the household waiting first has its turn, the earlier of its callers first";

  a2.LetGo();
  ASSERT_TRUE(Eventually([&] { return b.Running() || a3.Running(); }));
  EXPECT_TRUE(b.Running()) << "the other household's turn comes before the first one's next";
  b.LetGo();
  ASSERT_TRUE(Eventually([&] { return a3.Running(); }));
  a3.LetGo();
  ASSERT_TRUE(Eventually([&] { return turns.Running() == 0 && turns.Waiting() == 0; }));
}

}  // namespace
}  // namespace zorv::transactions
