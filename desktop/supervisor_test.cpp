/*
 * Runs the supervisor and its helper functions without real processes or real waiting. A test
 * pushes events into a fake child, a supervision task reads them on its own thread, and the
 * results come back through callbacks into harness fields guarded by one mutex, which tests wait
 * on instead of sleeping. The clock stands still until a test advances it. A fake child ends when
 * a Terminated event is pushed, so a kill by itself ends nothing.
 */
#include "supervisor.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

namespace zorv::desktop {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A child the test ends by hand: its events are pushed by the test.
struct FakeChild {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<ChildEvent> events;
  bool killed = false;
  std::vector<std::string> env;

  void Push(ChildEvent ev) {
    std::lock_guard lock(mu);
    events.push_back(std::move(ev));
    cv.notify_all();
  }
  // The end is queued behind any output already pushed. Exit(1) is a process that returned 1;
  // Exit(std::nullopt, 9) is one ended by signal 9.
  void Exit(std::optional<int> code, std::optional<int> signal = std::nullopt) {
    Push({ChildEvent::Kind::Terminated, "", code, signal});
  }
};

class Harness {
 public:
  Harness() {
    supervisor = std::make_unique<Supervisor>(Supervisor::Options{
        .launch = [this](const LaunchSpec& spec) { return Launch(spec); },
        .program = "/opt/zorvane/zorvane-server",
        .inherited_env = {"HOME=/home/u", "PORT=1"},
        .now = [this] { return now; },
        .out = [this](bool err, std::string_view text) {
          std::lock_guard lock(mu);
          (err ? errors : output) += text;
          cv.notify_all();
        },
        .on_restart_failure = [this](const std::string& m) {
          std::lock_guard lock(mu);
          errors += "restart failed: " + m + "\n";
          cv.notify_all();
        },
        .on_stopped = [this] {
          std::lock_guard lock(mu);
          ++stopped;
          cv.notify_all();
        },
    });
  }
  ~Harness() {
    // Tests that reset the supervisor have already joined its tasks. Otherwise Exit kills the
    // running child, and the loop below pushes the Terminated event its task is blocked on;
    // without that, destroying the supervisor would wait forever.
    if (supervisor) supervisor->Exit();
    // Children still running end when killed, as real ones do.
    std::lock_guard lock(mu);
    for (auto& c : children) {
      if (c->killed) c->Exit(std::nullopt, 9);
    }
  }

  // Waits (with a generous limit) until the condition holds.
  template <class Pred>
  bool WaitFor(Pred pred) {
    // The predicate runs with mu held, so it must read the fields directly: calling Errors() or
    // Started() in it would lock the same non-recursive mutex twice.
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 120s, pred);
  }
  size_t Started() {
    std::lock_guard lock(mu);
    return children.size();
  }
  FakeChild& Child(size_t i) {
    std::lock_guard lock(mu);
    // This refers to the child itself, not its slot in the vector, so it stays valid when a
    // restart adds another.
    return *children.at(i);
  }
  std::string Errors() {
    std::lock_guard lock(mu);
    return errors;
  }
  // Ends child i unexpectedly and waits until supervision has answered.
  void Crash(size_t i) {
    // Measured before the exit is pushed; afterwards a quick answer might already be included and
    // the wait would see no growth.
    const size_t before_len = Errors().size();
    Child(i).Exit(1);
    ASSERT_TRUE(WaitFor([&] { return errors.size() > before_len; }));
  }

  std::unique_ptr<Supervisor> supervisor;
  Clock::time_point now{};
  std::function<void()> on_launch;  // runs inside the launcher, before it returns
  bool fail_launch = false;
  int stopped = 0;  // times the shell was told the server stopped for good
  std::mutex mu;
  std::condition_variable cv;
  std::string output, errors;
  std::vector<std::shared_ptr<FakeChild>> children;

 private:
  Launched Launch(const LaunchSpec& spec) {
    // Throws before a child is recorded, so Started() and the child indexes count successful
    // launches.
    if (fail_launch) throw std::runtime_error("No such file or directory");
    auto c = std::make_shared<FakeChild>();
    c->env = spec.env;
    struct Proc : ChildProcess {
      std::shared_ptr<FakeChild> c;
      Harness* h;
      void Kill() override {
        {
          // Released before the harness mutex is taken. WaitFor predicates lock the two the other
          // way round, harness first, so holding both here could deadlock.
          std::lock_guard lock(c->mu);
          c->killed = true;
        }
        // Locking before the notify keeps a waiter from missing the kill between testing its
        // condition and going to sleep.
        std::lock_guard lock(h->mu);
        h->cv.notify_all();
      }
    };
    struct Stream : EventStream {
      std::shared_ptr<FakeChild> c;
      std::optional<ChildEvent> Next() override {
        std::unique_lock lock(c->mu);
        c->cv.wait(lock, [&] { return !c->events.empty(); });
        auto ev = std::move(c->events.front());
        c->events.pop_front();
        return ev;
      }
    };
    {
      // The child is listed before the supervisor receives its handle, which opens the window the
      // exit race test needs. The lock ends here because on_launch may call Started().
      std::lock_guard lock(mu);
      children.push_back(c);
      cv.notify_all();
    }
    if (on_launch) on_launch();
    auto p = std::make_unique<Proc>();
    p->c = c;
    p->h = this;
    auto s = std::make_unique<Stream>();
    s->c = c;
    return {std::move(p), std::move(s)};
  }
};

TEST(EchoLine, ReplacesInvalidUtf8AndKeepsTheLineEnding) {
  // Each undecodable byte gets its own U+FFFD (EF BF BD): FF cannot start a sequence, C3 is
  // followed by a space, and the cut E2 82 yields two marks, not one.
  const struct {
    std::string in, want;
  } cases[] = {
      {"ready\n", "[server] ready\n"},
      {"dos line\r\n", "[server] dos line\r\n"},
      {"no ending", "[server] no ending"},
      {"caf\xC3\xA9\n", "[server] caf\xC3\xA9\n"},
      {"bad \xFF\xC3 bytes\n", "[server] bad \xEF\xBF\xBD\xEF\xBF\xBD bytes\n"},
      {"cut \xE2\x82", "[server] cut \xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(EchoLine(c.in), c.want) << c.in;
}

TEST(ServerEnvironment, SixVariablesInOrderOverTheInheritedOnes) {
  // PORTAL begins with PORT, so it catches a filter that matches names by prefix.
  const auto env = ServerEnvironment({"HOME=/home/u", "PORT=9999", "DATABASE_URL=postgres://db/x", "APP_MODE=server",
                                      "PORTAL=kept"},
                                     "/data/com.zorvane.desktop/zorv.db");
  const std::vector<std::string> want{
      "HOME=/home/u", "DATABASE_URL=postgres://db/x", "PORTAL=kept",
      "SQLITE_PATH=/data/com.zorvane.desktop/zorv.db", "PORT=8765", "SESSION_COOKIE_SECURE=false",
      "AUTH_PASSWORD_ENABLED=true", "APP_MODE=desktop", "INSTALL_KIND=bundle"};
  EXPECT_EQ(env, want);
}

TEST(RestartRule, SixtyWholeSecondsSinceTheLastAutomaticRestart) {
  const Clock::time_point t0{};
  const struct {
    std::optional<Clock::duration> since_last;  // nothing: no automatic restart yet
    bool restart;
  } cases[] = {
      {std::nullopt, true}, {0s, false}, {59900ms, false}, {59999999us, false}, {60s, true}, {3600s, true},
  };
  // The limit is inclusive: one microsecond short of 60 seconds is refused, 60 seconds exactly is
  // allowed.
  for (const auto& c : cases) {
    const auto last = c.since_last ? std::optional(t0) : std::nullopt;
    const auto now = t0 + c.since_last.value_or(1s);
    EXPECT_EQ(RestartAllowed(last, now), c.restart) << (c.since_last ? c.since_last->count() : -1);
  }
}

// The whole supervision on the injected clock: the first unexpected stop
// restarts at once, a second within a minute of that restart gives up, one a
// minute or more later restarts again.
TEST(Supervisor, RestartsOnceAMinuteOnUnexpectedStops) {
  const struct {
    Clock::duration second_stop_after_restart;
    bool restarted;
  } cases[] = {{59900ms, false}, {60s, true}, {120s, true}};
  for (const auto& c : cases) {
    Harness h;
    h.supervisor->Spawn("/data/zorv.db");
    // Separates the first start from the first restart, to show which one the minute counts from.
    // With 59900ms the second stop comes 61.9 seconds after the start but 59.9 after the restart,
    // and supervision gives up.
    h.now += 2s;  // seconds after the first start
    h.Crash(0);
    EXPECT_EQ(h.Errors(), kRestartMessage);
    // The message can arrive before the launch, so the second child is awaited before it is
    // indexed.
    ASSERT_TRUE(h.WaitFor([&] { return h.children.size() == 2; }));
    EXPECT_EQ(h.Child(1).env, h.Child(0).env) << "the restart uses the same database path";

    h.now += c.second_stop_after_restart;
    h.Crash(1);
    if (c.restarted) {
      EXPECT_EQ(h.Errors(), std::string(kRestartMessage) + std::string(kRestartMessage));
      ASSERT_TRUE(h.WaitFor([&] { return h.children.size() == 3; }));
      // LastRestart moved to this restart: a stop right after it gives up.
      h.Crash(2);
      EXPECT_EQ(h.Errors(), std::string(kRestartMessage) + std::string(kRestartMessage) + std::string(kGiveUpMessage));
      EXPECT_EQ(h.Started(), 3u);
    } else {
      EXPECT_EQ(h.Errors(), std::string(kRestartMessage) + std::string(kGiveUpMessage));
      EXPECT_EQ(h.Started(), 2u);
    }
    EXPECT_TRUE(h.WaitFor([&] { return h.stopped == 1; })) << "the window is told once, when it gives up";
  }
}

TEST(Supervisor, EchoesOutputAndStaysQuietOnAnOrderlyStop) {
  Harness h;
  h.supervisor->Spawn("/data/zorv.db");
  h.Child(0).Push({ChildEvent::Kind::Stdout, "listening\n", {}, {}});
  h.Child(0).Push({ChildEvent::Kind::Error, "read failed", {}, {}});
  h.Child(0).Push({ChildEvent::Kind::Stderr, "warn\r\n", {}, {}});
  // Events are read in order, so once the Stderr text shows, the two before it have been handled.
  // The Error text is expected in neither output.
  ASSERT_TRUE(h.WaitFor([&] { return !h.errors.empty(); }));
  h.Child(0).Exit(0);
  h.supervisor.reset();  // waits for the supervision task
  EXPECT_EQ(h.stopped, 1) << "an orderly stop the shell did not ask for is shown";
  EXPECT_EQ(h.output, "[server] listening\n");
  EXPECT_EQ(h.errors, "[server] warn\r\n");
  EXPECT_EQ(h.children.size(), 1u);
}

TEST(Supervisor, ExitKillsTheServerAndNeverRestartsIt) {
  Harness h;
  h.supervisor->Spawn("/data/zorv.db");
  h.supervisor->Exit();
  EXPECT_TRUE(h.Child(0).killed);
  // The end arrives after the exit mark, so it counts as asked for: no message, no restart and no
  // on_stopped call.
  h.Child(0).Exit(std::nullopt, 9);
  h.supervisor.reset();
  EXPECT_EQ(h.errors, "");
  EXPECT_EQ(h.stopped, 0);
  EXPECT_EQ(h.children.size(), 1u);
}

// A restart whose child is stored just after the exit step took the old one
// is killed at once instead of outliving the shell.
TEST(Supervisor, ARestartRacingTheExitIsKilled) {
  Harness h;
  h.supervisor->Spawn("/data/zorv.db");
  // Exit runs inside the second launch, when the new child exists but the supervisor has no handle
  // to kill. It must therefore check the exit mark again once the child is stored.
  h.on_launch = [&] {
    if (h.Started() == 2) h.supervisor->Exit();
  };
  h.Child(0).Exit(1);
  ASSERT_TRUE(h.WaitFor([&] { return h.children.size() == 2; }));
  ASSERT_TRUE(h.WaitFor([&] {
    std::lock_guard lock(h.children[1]->mu);
    return h.children[1]->killed;
  }));
}

TEST(Supervisor, SpawnFailures) {
  Harness h;
  h.fail_launch = true;
  try {
    h.supervisor->Spawn("/data/zorv.db");
    FAIL() << "spawn succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "failed to spawn sidecar: No such file or directory");
  }
  // A restart that cannot spawn ends its supervision task with the message.
  h.fail_launch = false;
  // A failed first Spawn throws to its caller; a failed restart has no caller, so the same text
  // goes through on_restart_failure.
  h.supervisor->Spawn("/data/zorv.db");
  h.fail_launch = true;
  h.Child(0).Exit(1);
  ASSERT_TRUE(h.WaitFor([&] { return h.errors.find("restart failed") != std::string::npos; }));
  EXPECT_EQ(h.Errors(), std::string(kRestartMessage) + "restart failed: failed to spawn sidecar: No such file or directory\n");
  EXPECT_TRUE(h.WaitFor([&] { return h.stopped == 1; }));
}

// A server left behind by a shell whose end it missed is told from anything
// else on the port by its program and its environment.
TEST(LeftoverServer, TheSameDatabaseInDesktopMode) {
  const std::string db = "/home/u/.local/share/com.zorvane.desktop/zorv.db";
  const std::vector<std::string> env{"HOME=/home/u", "SQLITE_PATH=" + db, "PORT=8765", "APP_MODE=desktop"};
  const struct {
    std::string program;
    std::vector<std::string> env;
    bool leftover;
  } cases[] = {
      {"/opt/zorvane/zorvane-server", env, true},
      {"/opt/zorvane/zorvane-server (deleted)", env, true},  // replaced by an update since
      {"/usr/bin/python3.11", env, false},
      {"/opt/zorvane/zorvane-server-old", env, false},
      {"/opt/zorvane/zorvane-server", {"SQLITE_PATH=" + db, "APP_MODE=server"}, false},
      {"/opt/zorvane/zorvane-server", {"SQLITE_PATH=/other/zorv.db", "APP_MODE=desktop"}, false},
      {"/opt/zorvane/zorvane-server", {}, false},  // another user's: nothing readable
  };
  // Program file name, database path and APP_MODE=desktop must all match. Linux appends "
  // (deleted)" to a running program's /proc link once its file is replaced, so that ending is
  // accepted, while "-old" is a different name.
  for (const auto& c : cases) EXPECT_EQ(LeftoverServer(c.program, c.env, db), c.leftover) << c.program;
  EXPECT_EQ(HolderName("/usr/bin/python3.11", 42), "python3.11 (process 42)");
  EXPECT_EQ(HolderName("", 0), "another program");
}

TEST(Supervisor, AnUpdateStopsTheServerWithoutARestartAndResumes) {
  Harness h;
  h.supervisor->Spawn("/data/zorv.db");
  // StopForUpdate blocks until the child's end is seen, and this test must push that end itself,
  // so the call needs its own thread.
  std::thread stopper([&] { h.supervisor->StopForUpdate(); });
  ASSERT_TRUE(h.WaitFor([&] {
    std::lock_guard lock(h.children[0]->mu);
    return h.children[0]->killed;
  }));
  h.Child(0).Exit(std::nullopt, 9);
  stopper.join();  // returns once supervision has seen the end
  EXPECT_EQ(h.Started(), 1u);
  EXPECT_EQ(h.Errors(), "");
  // Resume takes no path; the equal environments show that it reuses the database of the earlier
  // Spawn.
  h.supervisor->Resume();
  EXPECT_EQ(h.Started(), 2u);
  EXPECT_EQ(h.Child(1).env, h.Child(0).env);
}

}  // namespace
}  // namespace zorv::desktop
