#include "internal/platform/ratelimit/outbound.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "internal/platform/core/outbound_busy.hpp"
#include "internal/platform/http/http.hpp"

namespace zorv::platform {
namespace {

using namespace std::chrono_literals;
using Clock = OutboundLimiter::Clock;

// The refusal of a Take, or nothing when it succeeded (the slot then goes at once).
std::optional<Error> RefusalOf(OutboundLimiter& lim, std::string_view household, std::chrono::seconds limit = 30s) {
  try {
    (void)lim.Take(household, limit);
    return std::nullopt;
  } catch (const Error& e) {
    return e;
  }
}

TEST(OutboundLimiter, EachHouseholdHasTwoPlacesAndAllShareTheTotal) {
  std::atomic<Clock::time_point> now{Clock::time_point{} + 1h};
  OutboundLimiter lim(2, 3, [&] { return now.load(); });

  auto a1 = lim.Take("A", 30s);
  now = now.load() + 10s;
  auto a2 = lim.Take("A", 60s);
  // A third call of A waits for the first of A's to reach its limit: 20 s.
  auto third = RefusalOf(lim, "A");
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->Is(ErrOutboundBusy));
  EXPECT_EQ(third->Message(),
            "your household already has 2 requests waiting for an outside service (a bank or a website); try "
            "again in 20 seconds");
  ASSERT_NE(third->Payload<RetryAfter>(), nullptr);
  EXPECT_EQ(third->Payload<RetryAfter>()->seconds, 20);

  // B is not held up by A, until the server's total is reached.
  auto b1 = lim.Take("B", 5s);
  auto full = RefusalOf(lim, "C");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->Message(),
            "the server is waiting for outside services (banks or websites) on too many requests; try again in 5 "
            "seconds");
  EXPECT_EQ(lim.InFlight(), 3u);
  EXPECT_EQ(lim.InFlight("A"), 2u);

  // A call past its limit that is still running keeps its place; the wait is at least a second.
  now = now.load() + 1h;
  EXPECT_EQ(RefusalOf(lim, "C")->Payload<RetryAfter>()->seconds, 1);

  // Places come back when the calls end, moved slots included.
  OutboundLimiter::Slot moved = std::move(a1);
  moved.Release();
  EXPECT_FALSE(RefusalOf(lim, "A"));
  b1 = OutboundLimiter::Slot();
  EXPECT_EQ(lim.InFlight(), 1u);
  EXPECT_EQ(lim.InFlight("B"), 0u);
  EXPECT_FALSE(RefusalOf(lim, "C"));
}

TEST(OutboundLimiter, ARefusalIsAnswered429WithRetryAfter) {
  OutboundLimiter lim(2, 16);
  auto first = lim.Take("A", 30s);
  auto second = lim.Take("A", 60s);
  auto refusal = RefusalOf(lim, "A");
  ASSERT_TRUE(refusal);
  ResponseRecorder w;
  Request r;
  // As a handler's error table passes it on, wrapped on the way up.
  WriteInternalError(w, r, std::make_exception_ptr(refusal->Wrap("connect")));
  EXPECT_EQ(w.Code(), 429);
  EXPECT_EQ(w.SentHeader().Get("Retry-After"), "30");
  EXPECT_EQ(w.Body(),
            R"({"error":"your household already has 2 requests waiting for an outside service (a bank or a website); try again in 30 seconds","code":"rate_limited"})"
            "\n");
}

}  // namespace
}  // namespace zorv::platform
