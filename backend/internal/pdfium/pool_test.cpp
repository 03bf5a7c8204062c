#include "internal/pdfium/pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <latch>
#include <optional>
#include <sstream>
#include <thread>

#include "internal/pdfium/document.hpp"
#include "internal/pdfium/host.hpp"
#include "internal/pdfium/testpdf.hpp"
#include "internal/platform/core/wait_testing.hpp"

namespace zorv::pdfium {
namespace {

using namespace std::chrono_literals;

PoolOptions Options(std::chrono::milliseconds wait = platform::testing::kEventWait) {
  PoolOptions o;
  o.wait = wait;
  return o;
}

// Waits (bounded) until the pool's background filler has made `idle` ready.
bool EventuallyIdle(Pool& pool, int idle) {
  return platform::testing::WaitUntil([&] { return pool.GetStats().idle == idle; });
}

TEST(Pool, KeepsOneReadyAndNeverMoreThanTwo) {
  auto pool = Pool::Open(Options(100ms));
  EXPECT_EQ(pool->GetStats().idle, 1);
  EXPECT_EQ(pool->GetStats().total, 1);

  Lease a = pool->Get();
  // A second caller gets a second instance.
  Lease b = pool->Get();
  EXPECT_NE(a.Shared(), b.Shared());
  EXPECT_EQ(pool->GetStats().total, 2);
  EXPECT_EQ(pool->GetStats().lent, 2);

  try {
    pool->Get();
    FAIL() << "a third instance was lent";
  } catch (const platform::Error& e) {
    EXPECT_TRUE(e.Is(ErrPoolTimeout));
  }

  // Back in the pool: one is kept, the one beyond max idle is discarded.
  a.Release();
  b.Release();
  Pool::Stats s = pool->GetStats();
  EXPECT_EQ(s.idle, 1);
  EXPECT_EQ(s.total, 1);
  EXPECT_EQ(s.lent, 0);

  // One caller after another reuses the ready instance: nothing is made or discarded.
  for (int i = 0; i < 5; ++i) {
    Lease l = pool->Get();
  }
  EXPECT_EQ(pool->GetStats().created, s.created);
  EXPECT_EQ(pool->GetStats().discarded, s.discarded);

  // An instance that failed is replaced in the background.
  {
    Lease l = pool->Get();
    Z_pdfium_instance_t* m = l->Module();
    EXPECT_THROW(l->Run("trap", [m] { Z_pdfiumZ_FPDFText_CountChars(m, 0xFFFFFF00u); }), platform::Error);
  }
  EXPECT_TRUE(EventuallyIdle(*pool, 1));
}

TEST(Pool, AWaitingCallerGetsTheReturnedInstance) {
  auto pool = Pool::Open(Options());
  std::optional<Lease> a(pool->Get());
  Lease b = pool->Get();
  Instance* first = a->Shared().get();
  auto waiter = std::async(std::launch::async, [&] { return pool->Get().Shared().get(); });
  EXPECT_EQ(waiter.wait_for(200ms), std::future_status::timeout);
  a.reset();
  EXPECT_EQ(waiter.get(), first);
}

TEST(Pool, ContextEndsTheWait) {
  auto pool = Pool::Open(Options());
  Lease a = pool->Get();
  Lease b = pool->Get();
  platform::Context ctx = platform::Context::Background().WithCancel();
  auto waiter = std::async(std::launch::async, [&] { pool->Get(ctx); });
  std::this_thread::sleep_for(50ms);
  ctx.Cancel();
  try {
    waiter.get();
    FAIL() << "no error";
  } catch (const platform::Error& e) {
    EXPECT_TRUE(e.Is(platform::ErrCanceled));
  }
}

TEST(Pool, DiscardsBrokenOpenOrGrownInstances) {
  std::ostringstream log;
  PoolOptions o = Options();
  o.recycle_above = 40u << 20;
  o.logger = platform::Logger(platform::NewTextHandler(log, platform::LogLevel::Debug));
  auto pool = Pool::Open(o);

  auto discarded_after = [&](auto&& use) {
    const std::uint64_t before = pool->GetStats().discarded;
    {
      Lease l = pool->Get();
      use(l);
    }
    return pool->GetStats().discarded - before;
  };

  // A healthy instance comes back and is kept.
  EXPECT_EQ(discarded_after([](Lease&) {}), 0u);
  // A trapped one is discarded.
  EXPECT_EQ(discarded_after([](Lease& l) {
              Z_pdfium_instance_t* m = l->Module();
              EXPECT_THROW(l->Run("trap", [m] { Z_pdfiumZ_FPDFText_CountChars(m, 0xFFFFFF00u); }), platform::Error);
            }),
            1u);
  // One handed back with a document still open is discarded.
  std::optional<Document> left_open;
  EXPECT_EQ(discarded_after([&](Lease& l) { left_open.emplace(Document::Open(l.Shared(), testpdf::Build({{}}))); }),
            1u);
  left_open.reset();
  // One whose memory grew past the threshold is discarded.
  EXPECT_EQ(discarded_after([](Lease& l) {
              const std::uint32_t big = l->Alloc(48u << 20);
              l->Free(big);
              EXPECT_GT(l->MemoryBytes(), 40u << 20);
            }),
            1u);
  // Failures are reported; recycling a grown instance is routine and is not.
  const std::string lines = log.str();
  EXPECT_NE(lines.find("pdfium instance discarded after an engine failure"), std::string::npos) << lines;
  EXPECT_NE(lines.find("out of bounds memory access"), std::string::npos) << lines;
  EXPECT_NE(lines.find("handed back with a document open"), std::string::npos) << lines;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << lines;
  // And the pool still serves healthy instances.
  ASSERT_TRUE(EventuallyIdle(*pool, 1));
  Lease l = pool->Get();
  EXPECT_FALSE(l->Broken());
  EXPECT_EQ(l->OpenDocuments(), 0);
}

// Keeps the engine busy until the lease's time runs out; true when it did.
bool SpinUntilLeaseTime(Lease& l) {
  Z_pdfium_instance_t* m = l->Module();
  try {
    l->Run("spin", [m] {
      for (;;) {
        Z_pdfiumZ_free(m, Z_pdfiumZ_malloc(m, 16));
      }
    });
  } catch (const platform::Error& e) {
    return e.Message() == "spin: pdfium engine failed: time limit exceeded";
  }
  return false;
}

std::string ReadText(Lease& l, const std::string& pdf) {
  Document doc = Document::Open(l.Shared(), pdf);
  Page page = doc.LoadPage(0);
  return page.Text();
}

// Two callers stuck in the engine hold both instances only for the lease
// time: a third caller is then served by a replacement, and an instance kept
// idle longer than the lease time is lent with a fresh time of its own. A
// lease's time is read from its deadline; the readings that show the instances
// still work are not timed (on a busy machine one may outlast a short lease),
// so their deadline is lifted first.
TEST(Pool, LeaseTimeFreesInstancesHeldByStuckReadings) {
  PoolOptions o = Options();
  o.lease_time = 1s;
  auto pool = Pool::Open(o);
  testpdf::PageSpec page;
  page.lines = {"Still serving"};
  const std::string pdf = testpdf::Build({page});
  // Lent now, with the lease time from the moment it was asked for or later.
  auto lent_fresh = [&](Lease& l, wasm::Clock::time_point asked) {
    return l->Deadline() && *l->Deadline() >= asked + o.lease_time;
  };

  std::latch leased(2);
  auto stuck = [&] {
    Lease l = pool->Get();
    leased.count_down();
    return SpinUntilLeaseTime(l);
  };
  auto a = std::async(std::launch::async, stuck);
  auto b = std::async(std::launch::async, stuck);
  leased.wait();
  {
    const auto asked = wasm::Clock::now();
    Lease c = pool->Get();
    EXPECT_TRUE(lent_fresh(c, asked));
    c->SetDeadline(std::nullopt);
    EXPECT_EQ(ReadText(c, pdf), "Still serving");
  }
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  EXPECT_EQ(pool->GetStats().discarded, 2u);

  ASSERT_TRUE(EventuallyIdle(*pool, 1));
  std::this_thread::sleep_for(o.lease_time + 200ms);
  const auto asked = wasm::Clock::now();
  Lease d = pool->Get();
  EXPECT_TRUE(lent_fresh(d, asked)) << "the idle instance is lent with a lease time of its own";
  d->SetDeadline(std::nullopt);
  EXPECT_EQ(ReadText(d, pdf), "Still serving");
  EXPECT_FALSE(d->Broken());
}

TEST(Pool, MemoryLimitStopsGrowth) {
  InstanceOptions io;
  io.memory_limit = 64u << 20;
  auto engine = Instance::Create(io);
  EXPECT_THROW(engine->Alloc(80u << 20), platform::Error);
  EXPECT_LE(engine->MemoryBytes(), 64u << 20);
}

TEST(Pool, ClosedPoolRefusesAndDiscardsReturns) {
  auto pool = Pool::Open(Options());
  Lease a = pool->Get();
  pool->Close();
  try {
    pool->Get();
    FAIL() << "no error";
  } catch (const platform::Error& e) {
    EXPECT_TRUE(e.Is(ErrPoolClosed));
  }
  a.Release();
  EXPECT_EQ(pool->GetStats().total, 0);
}

}  // namespace
}  // namespace zorv::pdfium
