/*
 * Starts small job functions on a Manager and checks the states they end in, who may see or cancel
 * them, and how shutdown and sweeping treat them. Latches and semaphores fix the moment at which a
 * job is running, and WaitEnded polls until it has ended, so the results do not depend on thread
 * timing. The sweep tests replace the clock, so half an hour passes without waiting; all but the
 * last test keep the sweep thread off.
 */
#include "internal/jobs/jobs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <semaphore>
#include <stdexcept>

#include "internal/platform/core/wait_testing.hpp"

namespace zorv::jobs {
namespace {

using namespace std::chrono_literals;

// Not a cancellation, so a job that throws it ends as failed and shows this text behind any Wrap
// prefix.
const platform::ErrorCode ErrBankDown{"bank unreachable"};

// Waits until the job has left "running" (the job functions here end quickly).
Job WaitEnded(Manager& m, const Uuid& user, const Uuid& id) {
  // Filled by the polling lambda, so the copy returned is the very one that was seen to have
  // ended.
  std::optional<Job> j;
  if (platform::testing::WaitUntil([&] {
        j = m.Get(user, id);
        return j && j->Status != StatusRunning;
      })) {
    return *j;
  }
  // The empty Job returned next has the default status "running", so a caller that expects an end
  // state fails as well.
  ADD_FAILURE() << "job did not end";
  return {};
}

Manager::Options Quiet() {
  Manager::Options o;
  o.start_sweep = false;
  return o;
}

TEST(Jobs, RunningJobShowsOnlyItsProgressFields) {
  Manager m(Quiet());
  Uuid owner = Uuid::New();
  // Holds the function back; otherwise the job might complete before its running form is compared.
  std::binary_semaphore go(0);
  Uuid id = m.Start(owner, [&](const platform::Context&, const Report&) -> std::optional<std::string> {
    go.acquire();
    return std::nullopt;
  });
  auto j = m.Get(owner, id);
  ASSERT_TRUE(j);
  EXPECT_EQ(JobJSON(*j),
            "{\"id\":\"" + id.String() + "\",\"status\":\"running\",\"processed\":0,\"total\":0,\"message\":\"\"}");
  go.release();
  Job ended = WaitEnded(m, owner, id);
  EXPECT_EQ(ended.Status, StatusCompleted);
  EXPECT_FALSE(ended.ResultJSON);
}

TEST(Jobs, EndStates) {
  // json_tail starts at "processed", since the id before it is random and the status has a field
  // of its own. `fault` tells whether the hook must have been called, once.
  struct Case {
    const char* name;
    JobFn fn;
    std::string_view status;
    std::string json_tail;
    bool fault;
  };
  std::vector<Case> cases = {
      {"result",
       [](auto&, auto& report) -> std::optional<std::string> {
         // The last progress stays on the job after it ends, so the expected JSON still shows 3 of
         // 4.
         report(3, 4, "almost");
         return std::string("{\"bookId\":\"b\"}");
       },
       StatusCompleted, ",\"processed\":3,\"total\":4,\"message\":\"almost\",\"result\":{\"bookId\":\"b\"}}", false},
      {"failure", [](auto&, auto&) -> std::optional<std::string> { throw platform::Error(ErrBankDown).Wrap("sync"); },
       StatusFailed, ",\"processed\":0,\"total\":0,\"message\":\"\",\"error\":\"sync: bank unreachable\"}", false},
      {"full disk",
       [](auto&, auto&) -> std::optional<std::string> {
         // For this code the message gives advice first and puts the wrapped error in brackets,
         // where ErrBankDown above comes through as its plain chain of words.
         throw platform::Error(platform::ErrStorageFull, "commit: database or disk is full (13)").Wrap("restore book");
       },
       StatusFailed,
       ",\"processed\":0,\"total\":0,\"message\":\"\",\"error\":\"the disk holding the data is full; free some "
       "space, then try again (restore book: commit: database or disk is full (13))\"}",
       false},
      {"failure that leaves a result",
       [](auto&, auto&) -> std::optional<std::string> {
         // The payload is attached before Wrap and must still be found by Finish, which shows it
         // as the failed job's result.
         throw platform::Error(ErrBankDown).WithPayload(LeftBehind{"{\"bookId\":\"b\"}"}).Wrap("sync");
       },
       StatusFailed,
       ",\"processed\":0,\"total\":0,\"message\":\"\",\"error\":\"sync: bank unreachable\","
       "\"result\":{\"bookId\":\"b\"}}",
       false},
      {"failure without words", [](auto&, auto&) -> std::optional<std::string> { throw platform::Error::Plain(""); },
       StatusFailed, ",\"processed\":0,\"total\":0,\"message\":\"\"}", false},
      {"wrapped cancellation",
       [](auto&, auto&) -> std::optional<std::string> {
         // The cancellation must be recognised through the wrapper, and its text is not shown as
         // an error.
         throw platform::Error(platform::ErrCanceled).Wrap("import rows");
       },
       StatusCancelled, ",\"processed\":0,\"total\":0,\"message\":\"\"}", false},
      {"fault", [](auto&, auto&) -> std::optional<std::string> { throw std::out_of_range("vector index"); },
       StatusFailed, ",\"processed\":0,\"total\":0,\"message\":\"\",\"error\":\"Something went wrong\"}", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the manager, whose job thread writes to it through the hook. Reading it
    // below needs no lock of its own: the hook runs before Finish sets the status under the
    // manager's mutex, and WaitEnded has seen that status.
    std::vector<std::string> faults;
    Manager::Options o = Quiet();
    o.on_fault = [&](const platform::Error& e) { faults.push_back(e.Message()); };
    Manager m(o);
    Uuid owner = Uuid::New();
    Uuid id = m.Start(owner, c.fn);
    Job j = WaitEnded(m, owner, id);
    EXPECT_EQ(j.Status, c.status);
    std::string json = JobJSON(j);
    EXPECT_EQ(json.substr(json.find(",\"processed\"")), c.json_tail);
    EXPECT_TRUE(j.finishedAt);
    EXPECT_EQ(faults.size(), c.fault ? 1u : 0u);
    if (c.fault) {
      // "job" is the prefix Finish wraps around the fault, and the rest is the exception's own
      // text; the user sees neither.
      EXPECT_EQ(faults[0], "job: vector index");
    }
  }
}

TEST(Jobs, OwnerOnlyAndCancel) {
  Manager m(Quiet());
  Uuid owner = Uuid::New(), other = Uuid::New();
  std::latch started(1);
  Uuid id = m.Start(owner, [&](const platform::Context& ctx, const Report&) -> std::optional<std::string> {
    started.count_down();
    // Loops until WaitFor answers false on cancellation. Check then throws, which makes the job
    // "cancelled" rather than completed.
    while (ctx.WaitFor(1s)) {
    }
    ctx.Check();
    return std::nullopt;
  });
  started.wait();
  EXPECT_FALSE(m.Get(other, id));
  EXPECT_FALSE(m.Cancel(other, id));
  EXPECT_FALSE(m.Get(owner, Uuid::New()));
  EXPECT_EQ(m.Get(owner, id)->Status, StatusRunning);

  EXPECT_TRUE(m.Cancel(owner, id));
  EXPECT_EQ(WaitEnded(m, owner, id).Status, StatusCancelled);
  // Cancelling an ended job is found and changes nothing.
  EXPECT_TRUE(m.Cancel(owner, id));
  EXPECT_EQ(m.Get(owner, id)->Status, StatusCancelled);
}

TEST(Jobs, ShutdownCancelsRunningJobsAndWaitsForThem) {
  Manager m(Quiet());
  Uuid owner = Uuid::New();
  // Counts both jobs, so Shutdown begins only when each function is inside its wait.
  std::latch started(2);
  std::atomic<int> returned{0};
  auto watcher = [&](const platform::Context& ctx, const Report&) -> std::optional<std::string> {
    started.count_down();
    while (ctx.WaitFor(1s)) {
    }
    // Counted before Check, which throws here and would skip it.
    ++returned;
    ctx.Check();
    return std::nullopt;
  };
  Uuid a = m.Start(owner, watcher);
  Uuid b = m.Start(owner, watcher);
  started.wait();
  m.Shutdown();
  EXPECT_EQ(returned.load(), 2);  // both functions had returned before Shutdown did
  // No polling is needed: each thread passes through Finish before Shutdown can join it.
  EXPECT_EQ(m.Get(owner, a)->Status, StatusCancelled);
  EXPECT_EQ(m.Get(owner, b)->Status, StatusCancelled);

  // A job started afterwards begins cancelled.
  Uuid late = m.Start(owner, [](const platform::Context& ctx, const Report&) -> std::optional<std::string> {
    ctx.Check();
    return std::nullopt;
  });
  // This one must be polled for, since no Shutdown joins the late job before the check.
  EXPECT_EQ(WaitEnded(m, owner, late).Status, StatusCancelled);
}

TEST(Jobs, SweepRemovesOnlyJobsEndedMoreThanThirtyMinutesAgo) {
  // Atomic because the job's thread reads the time in Finish while the test may be moving it
  // forward.
  auto now = std::make_shared<std::atomic<std::chrono::system_clock::time_point>>(std::chrono::system_clock::now());
  Manager::Options o = Quiet();
  o.clock = [now] { return now->load(); };
  std::binary_semaphore go(0);  // outlives the manager, which joins the job that waits on it
  Manager m(o);
  Uuid owner = Uuid::New();
  Uuid ended = m.Start(owner, [](auto&, auto&) -> std::optional<std::string> { return std::nullopt; });
  // The end must be stamped with the starting time before the clock moves, as the ages below count
  // from it.
  WaitEnded(m, owner, ended);
  Uuid running = m.Start(owner, [&](auto&, auto&) -> std::optional<std::string> {
    go.acquire();
    return std::nullopt;
  });

  // 29 minutes is within the default 30, so the job stays; the next step brings its age to 36 and
  // it goes.
  now->store(now->load() + 29min);
  m.Sweep();
  EXPECT_TRUE(m.Get(owner, ended));
  now->store(now->load() + 7min);
  m.Sweep();
  EXPECT_FALSE(m.Get(owner, ended));
  EXPECT_TRUE(m.Get(owner, running)) << "a running job is never swept";
  go.release();
}

TEST(Jobs, SweepLoopRemovesEndedJobsOnItsOwn) {
  auto now = std::make_shared<std::atomic<std::chrono::system_clock::time_point>>(std::chrono::system_clock::now());
  Manager::Options o;
  o.clock = [now] { return now->load(); };
  // Only the pause between sweeps runs in real time; the age of a job is measured on the replaced
  // clock.
  o.sweep_every = 5ms;
  Manager m(o);
  Uuid owner = Uuid::New();
  Uuid id = m.Start(owner, [](auto&, auto&) -> std::optional<std::string> { return std::nullopt; });
  // Moving the clock first could stamp the job with the later time; its age would then stay at
  // zero and no sweep would remove it.
  WaitEnded(m, owner, id);
  now->store(now->load() + 31min);
  EXPECT_TRUE(platform::testing::WaitUntil([&] { return !m.Get(owner, id); }))
      << "the sweep loop did not remove the ended job";
}

}  // namespace
}  // namespace zorv::jobs
