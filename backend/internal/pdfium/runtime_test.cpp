#include "internal/pdfium/runtime.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>

#include "internal/pdfium/document.hpp"
#include "internal/pdfium/host.hpp"
#include "internal/pdfium/testpdf.hpp"

namespace zorv::pdfium {
namespace {

std::string TwoLinePdf() {
  testpdf::PageSpec p;
  p.lines = {"Opening balance 100.00", "Closing balance 90.00"};
  return testpdf::Build({p});
}
const std::string kTwoLineText = "Opening balance 100.00\r\nClosing balance 90.00";

std::string ReadText(const std::shared_ptr<Instance>& engine, const std::string& pdf) {
  Document doc = Document::Open(engine, pdf);
  Page page = doc.LoadPage(0);
  return page.Text();
}

// Makes the engine read through a handle far outside its memory.
void TrapOn(Instance& engine) {
  Z_pdfium_instance_t* m = engine.Module();
  engine.Run("count characters", [m] { Z_pdfiumZ_FPDFText_CountChars(m, 0xFFFFFF00u); });
}

TEST(Runtime, TrapBreaksOnlyItsInstance) {
  auto engine = Instance::Create();
  try {
    TrapOn(*engine);
    FAIL() << "no trap";
  } catch (const platform::Error& e) {
    EXPECT_TRUE(e.Is(ErrEngineFailed));
    EXPECT_EQ(e.Message(), "count characters: pdfium engine failed: out of bounds memory access");
  }
  EXPECT_TRUE(engine->Broken());
  EXPECT_EQ(wasm::CallDepth(), 0u);
  try {
    ReadText(engine, TwoLinePdf());
    FAIL() << "a broken instance answered";
  } catch (const platform::Error& e) {
    EXPECT_TRUE(e.Is(ErrInstanceUnusable));
  }
  // A fresh instance on the same thread is unaffected.
  EXPECT_EQ(ReadText(Instance::Create(), TwoLinePdf()), kTwoLineText);
}

TEST(Runtime, AbortInsideTheEngineIsATrap) {
  auto engine = Instance::Create();
  Z_pdfium_instance_t* m = engine->Module();
  try {
    engine->Run("abort", [m] { Z_envZ__abort_js(m->Z_env_instance); });
    FAIL() << "no trap";
  } catch (const platform::Error& e) {
    EXPECT_EQ(e.Message(), "abort: pdfium engine failed: aborted (abort)");
  }
  EXPECT_TRUE(engine->Broken());
}

// Guest recursion deeper than the native stack allows traps instead of
// overflowing the thread's stack; here the stack is made small on purpose.
TEST(Runtime, NativeStackExhaustionTraps) {
  auto engine = Instance::Create();
  wasm::SetStackBudgetForTesting(2048);
  try {
    ReadText(engine, TwoLinePdf());
    ADD_FAILURE() << "no trap";
  } catch (const platform::Error& e) {
    EXPECT_TRUE(e.Is(ErrEngineFailed));
    EXPECT_NE(e.Message().find("call stack exhausted"), std::string::npos) << e.Message();
  }
  wasm::SetStackBudgetForTesting(0);
  EXPECT_TRUE(engine->Broken());
  EXPECT_EQ(wasm::CallDepth(), 0u);
  EXPECT_EQ(ReadText(Instance::Create(), TwoLinePdf()), kTwoLineText);
}

// A call past its deadline traps at the next guest function it enters, and
// breaks only its instance; a deadline already passed stops the call before it
// starts. Either way the thread's next guarded call runs normally.
TEST(Runtime, DeadlineTrapsInsideTheEngine) {
  using namespace std::chrono_literals;
  auto engine = Instance::Create();
  Z_pdfium_instance_t* m = engine->Module();
  engine->SetDeadline(wasm::Clock::now() + 100ms);
  try {
    // Without the deadline this never ends.
    engine->Run("spin", [m] {
      for (;;) {
        Z_pdfiumZ_free(m, Z_pdfiumZ_malloc(m, 16));
      }
    });
    FAIL() << "no trap";
  } catch (const platform::Error& e) {
    EXPECT_TRUE(e.Is(ErrEngineFailed));
    EXPECT_EQ(e.Message(), "spin: pdfium engine failed: time limit exceeded");
  }
  EXPECT_TRUE(engine->Broken());
  EXPECT_EQ(wasm::CallDepth(), 0u);
  EXPECT_EQ(ReadText(Instance::Create(), TwoLinePdf()), kTwoLineText);

  auto late = Instance::Create();
  late->SetDeadline(wasm::Clock::now() - 1ms);
  bool ran = false;
  EXPECT_THROW(late->Run("late", [&ran] { ran = true; }), platform::Error);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(late->Broken());
}

// A thread with a small stack still reads: the reserve kept below the guest
// scales with the stack.
TEST(Runtime, SmallThreadStackStillReads) {
  struct Job {
    std::string pdf;
    std::string text;
    std::string error;
  } job{TwoLinePdf(), "", ""};
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 * 1024), 0);
  pthread_t thread;
  auto run = [](void* p) -> void* {
    auto* j = static_cast<Job*>(p);
    try {
      j->text = ReadText(Instance::Create(), j->pdf);
    } catch (const std::exception& e) {
      j->error = e.what();
    }
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &job), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(job.error, "");
  EXPECT_EQ(job.text, kTwoLineText);
}

// Each thread's trap lands in its own guarded call. With process-wide trap
// state, one thread's trap would jump into the other thread's stack.
TEST(Runtime, TwoInstancesOnTwoThreadsStayApart) {
  const std::string pdf = TwoLinePdf();
  std::atomic<bool> stop{false};
  auto reader = std::async(std::launch::async, [&] {
    auto engine = Instance::Create();
    int reads = 0;
    while (!stop.load() || reads < 50) {
      if (ReadText(engine, pdf) != kTwoLineText || wasm::CallDepth() != 0) {
        return -1;
      }
      ++reads;
    }
    return reads;
  });
  auto trapper = std::async(std::launch::async, [&] {
    int traps = 0;
    for (int i = 0; i < 10; ++i) {
      // One good read, then a trap, on a fresh instance each round.
      auto engine = Instance::Create();
      if (ReadText(engine, pdf) != kTwoLineText) {
        return -1;
      }
      try {
        TrapOn(*engine);
      } catch (const platform::Error& e) {
        if (e.Is(ErrEngineFailed) && wasm::CallDepth() == 0) {
          ++traps;
        }
      }
    }
    return traps;
  });
  EXPECT_EQ(trapper.get(), 10);
  stop = true;
  EXPECT_GE(reader.get(), 50);
}

// A damaged JPEG makes the engine's image decoder give up through its
// setjmp/longjmp error path (the invoke_* emulation): rendering still ends,
// and the instance stays usable.
TEST(Runtime, GuestLongjmpUnwindsThroughTheHost) {
  auto engine = Instance::Create();
  testpdf::PageSpec p;
  p.lines = {"Image below"};
  p.jpeg = std::string("\xFF\xD8", 2) + std::string(100, '\x33');  // start of image, then junk
  const std::string pdf = testpdf::Build({p});
  {
    Document doc = Document::Open(engine, pdf);
    Page page = doc.LoadPage(0);
    Bitmap bmp = page.Render(36);
    EXPECT_EQ(bmp.width, 306);
    EXPECT_EQ(bmp.height, 396);
  }
  EXPECT_GT(engine->GuestLongjmps(), 0u);
  EXPECT_FALSE(engine->Broken());
  EXPECT_EQ(wasm::CallDepth(), 0u);
  EXPECT_EQ(ReadText(engine, TwoLinePdf()), kTwoLineText);
}

}  // namespace
}  // namespace zorv::pdfium
