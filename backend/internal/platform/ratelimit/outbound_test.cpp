#include "internal/platform/ratelimit/outbound.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include "internal/platform/core/outbound_busy.hpp"
#include "internal/platform/http/http.hpp"

namespace zorv::platform {
namespace {

using namespace std::chrono_literals;
using Clock = OutboundLimiter::Clock;

// The refusal of a Take, or nothing when it succeeded (the slot then goes at once).
std::optional<Error> RefusalOf(OutboundLimiter& lim, std::string_view household,
                               OutsideCall call = OutsideCall::WebsiteIcon, std::chrono::seconds limit = 30s) {
  try {
    (void)lim.Take(household, call, limit);
    return std::nullopt;
  } catch (const Error& e) {
    return e;
  }
}

int RetryAfterOf(const std::optional<Error>& e) {
  if (!e || e->Payload<RetryAfter>() == nullptr) return 0;
  return e->Payload<RetryAfter>()->seconds;
}

TEST(OutboundLimiter, EachHouseholdHasTwoPlacesAndAllShareTheTotal) {
  std::atomic<Clock::time_point> now{Clock::time_point{} + 1h};
  OutboundLimiter lim(2, 3, 3, [&] { return now.load(); });

  auto a1 = lim.Take("A", OutsideCall::BankConnect, 30s);
  now = now.load() + 10s;
  auto a2 = lim.Take("A", OutsideCall::WebsiteIcon, 60s);
  // A third call of A waits for the first of A's to reach its limit: 20 s.
  auto third = RefusalOf(lim, "A", OutsideCall::BankConnect);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->Is(ErrOutboundBusy));
  EXPECT_EQ(third->Message(),
            "the bank cannot be reached now: your household already has 2 requests waiting for outside services; "
            "try again in 20 seconds");
  EXPECT_EQ(RetryAfterOf(third), 20);

  // B is not held up by A, until the server's total is reached.
  auto b1 = lim.Take("B", OutsideCall::Mail, 5s);
  auto full = RefusalOf(lim, "C");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->Message(),
            "the website cannot be reached now: the server is waiting for outside services on too many requests; "
            "try again in 5 seconds");
  EXPECT_EQ(lim.InFlight(), 3u);
  EXPECT_EQ(lim.InFlight("A"), 2u);

  // A call past its limit that is still running keeps its place; the wait is at least a second.
  now = now.load() + 1h;
  EXPECT_EQ(RetryAfterOf(RefusalOf(lim, "C")), 1);

  // Places come back when the calls end, moved slots included.
  OutboundLimiter::Slot moved = std::move(a1);
  moved.Release();
  EXPECT_FALSE(RefusalOf(lim, "A"));
  b1 = OutboundLimiter::Slot();
  EXPECT_EQ(lim.InFlight(), 1u);
  EXPECT_EQ(lim.InFlight("B"), 0u);
  EXPECT_FALSE(RefusalOf(lim, "C"));
}

// Busy households keep their first places but not their second ones once
// the server is half full: a household that holds none still gets one.
TEST(OutboundLimiter, ASecondPlaceOnlyWhileTheServerHasRoom) {
  std::atomic<Clock::time_point> now{Clock::time_point{} + 1h};
  OutboundLimiter lim(2, 8, 4, [&] { return now.load(); });
  std::vector<OutboundLimiter::Slot> held;
  held.push_back(lim.Take("A", OutsideCall::WebsiteIcon, 40s));
  held.push_back(lim.Take("A", OutsideCall::WebsiteIcon, 50s));
  held.push_back(lim.Take("B", OutsideCall::WebsiteIcon, 30s));
  held.push_back(lim.Take("B", OutsideCall::WebsiteIcon, 45s));  // four in all: the shared room is spent

  // C's first is admitted, its second is not: it frees when C's own call
  // ends (20 s) or when one call of any household does (30 s), whichever is first.
  held.push_back(lim.Take("C", OutsideCall::ModelProposal, 20s));
  auto second = RefusalOf(lim, "C", OutsideCall::ModelProposal);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Message(),
            "the language model cannot be asked now: your household already has a request waiting for an outside "
            "service while the server waits on many others; try again in 20 seconds");
  EXPECT_EQ(RetryAfterOf(second), 20);

  // Households that hold none keep being admitted up to the total.
  for (const char* h : {"D", "E", "F"}) held.push_back(lim.Take(h, OutsideCall::Mail, 60s));
  EXPECT_EQ(lim.InFlight(), 8u);
  auto full = RefusalOf(lim, "G", OutsideCall::Mail);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->Message(),
            "the e-mail cannot be sent now: the server is waiting for outside services on too many requests; try "
            "again in 20 seconds");
}

// The time a refusal names is that of the step each call is in, not the sum
// of all its steps' limits.
TEST(OutboundLimiter, ARenewedPlaceCountsFromItsCurrentStep) {
  std::atomic<Clock::time_point> now{Clock::time_point{} + 1h};
  OutboundLimiter lim(2, 32, 16, [&] { return now.load(); });
  auto a1 = lim.Take("A", OutsideCall::BankConnect, 30s);
  auto a2 = lim.Take("A", OutsideCall::BankConnect, 30s);
  EXPECT_EQ(RetryAfterOf(RefusalOf(lim, "A")), 30);
  now = now.load() + 12s;
  EXPECT_EQ(RetryAfterOf(RefusalOf(lim, "A")), 18);
  // The first call's claim is done; its fetch may take 60 s from now, the
  // second call's claim ends in 18 s.
  a1.Renew(60s);
  EXPECT_EQ(RetryAfterOf(RefusalOf(lim, "A")), 18);
  a2.Renew(10s);
  EXPECT_EQ(RetryAfterOf(RefusalOf(lim, "A")), 10);
}

TEST(OutboundLimiter, AwaitWaitsForAPlaceAndStopsWithItsContext) {
  OutboundLimiter lim(2, 32, 16);
  auto a1 = lim.Take("A", OutsideCall::Mail, 30s);
  auto a2 = lim.Take("A", OutsideCall::Mail, 30s);

  const Context ctx = Context::Background().WithCancel();
  auto waiting = std::async(std::launch::async, [&] { return lim.Await(ctx, "A", 30s); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout) << "no place is free yet";
  a1.Release();
  OutboundLimiter::Slot got = waiting.get();
  EXPECT_TRUE(got.Held());
  EXPECT_EQ(lim.InFlight("A"), 2u);

  auto stopped = std::async(std::launch::async, [&] {
    try {
      (void)lim.Await(ctx, "A", 30s);
      return false;
    } catch (const Error& e) {
      return e.Is(ErrCanceled);
    }
  });
  ctx.Cancel();
  EXPECT_TRUE(stopped.get());
  EXPECT_EQ(lim.InFlight("A"), 2u);
}

TEST(OutboundLimiter, ARefusalIsAnswered429WithRetryAfter) {
  OutboundLimiter lim(2, 32, 16);
  auto first = lim.Take("A", OutsideCall::WebsiteIcon, 30s);
  auto second = lim.Take("A", OutsideCall::WebsiteIcon, 60s);
  auto refusal = RefusalOf(lim, "A");
  ASSERT_TRUE(refusal);
  ResponseRecorder w;
  Request r;
  // As a handler's error table passes it on, wrapped on the way up.
  WriteInternalError(w, r, std::make_exception_ptr(refusal->Wrap("connect")));
  EXPECT_EQ(w.Code(), 429);
  EXPECT_EQ(w.SentHeader().Get("Retry-After"), "30");
  EXPECT_EQ(
      w.Body(),
      R"({"error":"the website cannot be reached now: your household already has 2 requests waiting for outside services; try again in 30 seconds","code":"rate_limited"})"
      "\n");
}

// A mail held by a silent server waits for one reply at most: while its
// steps are followed, a refusal names the end of the step, not of the whole
// exchange; the steps of other threads, or after the follower, change nothing.
TEST(OutboundLimiter, AFollowedCallNamesTheEndOfItsStep) {
  std::atomic<Clock::time_point> now{Clock::time_point{} + 1h};
  OutboundLimiter lim(2, 8, 8, [&] { return now.load(); });
  auto a1 = lim.Take("A", OutsideCall::Mail, 120s);
  auto a2 = lim.Take("A", OutsideCall::Mail, 120s);
  {
    const auto steps = a1.FollowSteps();
    OutsideSteps::Begin(10s);  // connect
    now = now.load() + 1s;
    OutsideSteps::Begin(30s);  // the greeting that never comes
    std::thread([] { OutsideSteps::Begin(1s); }).join();
  }
  OutsideSteps::Begin(2s);
  now = now.load() + 1s;
  auto refused = RefusalOf(lim, "A", OutsideCall::Mail, 120s);
  EXPECT_EQ(RetryAfterOf(refused), 29);
  a1.Release();
  EXPECT_EQ(RetryAfterOf(RefusalOf(lim, "A", OutsideCall::Mail, 120s)), 0) << "a freed place is taken";
}

}  // namespace
}  // namespace zorv::platform
