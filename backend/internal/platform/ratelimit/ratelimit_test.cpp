#include "internal/platform/ratelimit/ratelimit.hpp"

#include <gtest/gtest.h>

#include "internal/platform/core/wait_testing.hpp"
#include "internal/platform/http/middleware.hpp"
#include "internal/platform/log/log.hpp"

#include <atomic>
#include <cstdio>
#include <thread>

namespace zorv::platform {
namespace {

using namespace std::chrono_literals;
using TimePoint = IPRateLimiter::TimePoint;

const TimePoint kT0 = std::chrono::sys_days{std::chrono::year{2026} / 12 / 14} + 10h;

// A limiter on a clock that moves only when the test moves it.
struct Fixture {
  std::shared_ptr<std::atomic<TimePoint>> clock = std::make_shared<std::atomic<TimePoint>>(kT0);
  IPRateLimiter::Options Opts() {
    IPRateLimiter::Options o;
    o.now = [c = clock] { return c->load(); };
    return o;
  }
  void At(std::chrono::nanoseconds since_t0) {
    clock->store(kT0 + std::chrono::duration_cast<TimePoint::duration>(since_t0));
  }
};

TEST(IPRateLimiter, SignInBurstRefillAndRetryAfter) {
  Fixture f;
  auto lim = NewSignInRateLimiter(f.Opts());
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(lim->reserve("10.0.0.1").allowed) << i;

  f.At(500ms);
  const auto refused = lim->reserve("10.0.0.1");
  EXPECT_FALSE(refused.allowed);
  EXPECT_EQ(refused.wait, 11500ms);
  EXPECT_EQ(RetryAfterSeconds(refused.wait), 12);

  // Another address has its own full bucket.
  EXPECT_TRUE(lim->reserve("10.0.0.2").allowed);

  // Refusals take no token, so a client retrying every second gets in at 12 s.
  for (int s = 1; s < 12; ++s) {
    f.At(std::chrono::seconds(s));
    EXPECT_FALSE(lim->reserve("10.0.0.1").allowed) << s;
  }
  f.At(12s);
  EXPECT_TRUE(lim->reserve("10.0.0.1").allowed);
  EXPECT_FALSE(lim->reserve("10.0.0.1").allowed);
}

TEST(IPRateLimiter, GeneralLimiterRate) {
  Fixture f;
  auto lim = NewGeneralRateLimiter(300, 60, f.Opts());
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(lim->reserve("a").allowed);
  const auto r = lim->reserve("a");
  EXPECT_FALSE(r.allowed);
  EXPECT_EQ(r.wait, 200ms);
  EXPECT_EQ(RetryAfterSeconds(r.wait), 1);
  f.At(200ms);
  EXPECT_TRUE(lim->reserve("a").allowed);
}

TEST(IPRateLimiter, BucketThatCanNeverGrant) {
  Fixture f;
  auto lim = NewIPRateLimiter(1, 0, f.Opts());
  const auto r = lim->reserve("a");
  EXPECT_FALSE(r.allowed);
  EXPECT_EQ(r.wait, 60s);
}

TEST(IPRateLimiter, RetryAfterRoundsUpToWholeSeconds) {
  const std::vector<std::pair<std::chrono::nanoseconds, int>> cases = {
      {0ns, 1}, {200ms, 1}, {1s, 1}, {3s, 3}, {3s + 1ns, 4}, {11500ms, 12}, {60s, 60},
  };
  for (const auto& [wait, want] : cases) EXPECT_EQ(RetryAfterSeconds(wait), want) << wait.count();
}

TEST(IPRateLimiter, SimultaneousRequestsTakeExactlyTheBurst) {
  Fixture f;
  auto lim = NewIPRateLimiter(1.0 / 12, 10, f.Opts());
  std::atomic<int> allowed{0};
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < 8; ++t) {
      ts.emplace_back([&] {
        for (int i = 0; i < 50; ++i) allowed += lim->reserve("1.2.3.4").allowed ? 1 : 0;
      });
    }
  }
  EXPECT_EQ(allowed.load(), 10);
}

TEST(IPRateLimiter, EvictIdleDropsOnlyQuietFullBuckets) {
  Fixture f;
  auto lim = NewIPRateLimiter(1.0 / 12, 10, f.Opts());
  lim->reserve("quiet");                                 // 9 tokens left, full again after 12 s
  for (int i = 0; i < 10; ++i) lim->reserve("drained");  // empty, full again after 120 s
  f.At(30s);
  lim->reserve("recent");

  EXPECT_EQ(lim->evictIdle(kT0 + 60s), 0u);  // nobody idle for more than 60 s yet
  EXPECT_EQ(lim->evictIdle(kT0 + 61s), 1u);  // "quiet" goes; "drained" is idle but not refilled
  EXPECT_EQ(lim->Size(), 2u);
  EXPECT_EQ(lim->evictIdle(kT0 + 91s), 1u);  // "recent": full and idle for 61 s
  EXPECT_EQ(lim->evictIdle(kT0 + 119s), 0u);
  EXPECT_EQ(lim->evictIdle(kT0 + 120s), 1u);
  EXPECT_EQ(lim->Size(), 0u);

  // A returning address starts with a full bucket.
  f.At(200s);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(lim->reserve("drained").allowed);
}

TEST(IPRateLimiter, SweepRunsInTheBackgroundUntilStopped) {
  Fixture f;
  IPRateLimiter::Options o = f.Opts();
  o.sweep_interval = 1ms;
  const Context ctx = Context::Background().WithCancel();
  o.ctx = ctx;
  auto lim = NewIPRateLimiter(1, 1, o);
  lim->reserve("a");
  f.At(1h);
  // Waits for the sweep to happen (no timing is asserted).
  EXPECT_TRUE(platform::testing::WaitUntil([&] { return lim->Size() == 0; }));
  ctx.Cancel();
  lim.reset();  // joins the sweep thread
}

TEST(ClientIP, KeyOfARequest) {
  struct Case {
    std::string client_ip, remote_addr, want;
  };
  const std::vector<Case> cases = {
      {"203.0.113.9", "10.0.0.1:4000", "203.0.113.9"},  // forwarded client, not the proxy
      {"", "192.0.2.1:51234", "192.0.2.1"},
      {"", "[2001:db8::1]:443", "2001:db8::1"},
      {"", "2001:db8::1", "2001:db8::1"},  // does not split: used whole
      {"", "pipe", "pipe"},
  };
  for (const Case& c : cases) {
    Request r;
    r.client_ip = c.client_ip;
    r.remote_addr = c.remote_addr;
    EXPECT_EQ(clientIP(r), c.want) << c.remote_addr;
  }
}

TEST(LimiterKey, IPv6CountsByItsSlash64AndIPv4AsItIs) {
  struct Case {
    std::string client_ip, remote_addr, want;
  };
  const std::vector<Case> cases = {
      {"203.0.113.9", "10.0.0.1:4000", "203.0.113.9"},
      {"", "192.0.2.1:51234", "192.0.2.1"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "", "2001:db8:1:2::/64"},
      {"2001:DB8:1:2::1", "", "2001:db8:1:2::/64"},
      {"", "[2001:db8:1:3::ffff]:443", "2001:db8:1:3::/64"},
      {"fe80::1%eth0", "", "fe80::/64"},
      {"::ffff:198.51.100.4", "", "198.51.100.4"},  // IPv4 in IPv6 form is the IPv4 client
      {"::1", "", "::/64"},
      {"", "pipe", "pipe"},
  };
  for (const Case& c : cases) {
    Request r;
    r.client_ip = c.client_ip;
    r.remote_addr = c.remote_addr;
    EXPECT_EQ(LimiterKey(r), c.want) << c.client_ip << " " << c.remote_addr;
  }
}

// 150 sign-in attempts through a trusted proxy, each naming another address
// of one IPv6 /64: one bucket, so no more pass than the burst.
TEST(IPRateLimiter, AddressesOfOneSlash64ShareABucket) {
  Fixture f;
  auto lim = NewSignInRateLimiter(f.Opts());
  int served = 0;
  Handler h = Chain({ClientIP(TrustedProxies::Parse({"::1/128", "127.0.0.0/8"}), Logger()), lim->AsMiddleware()},
                    [&](ResponseWriter& w, Request&) {
                      ++served;
                      w.WriteHeader(401);
                    });
  auto call = [&](const std::string& forwarded) {
    Request r = NewRequest("POST", "/api/auth/login");
    r.remote_addr = "[::1]:5000";
    r.headers.Add("X-Forwarded-For", forwarded);
    ResponseRecorder w;
    h(w, r);
    return w.Code();
  };
  int refused = 0;
  for (int i = 1; i <= 150; ++i) {
    char host[64];
    std::snprintf(host, sizeof host, "2001:db8:7:42:%x:%x::%x", i * 7919 % 65536, i, i * 31);
    refused += call(host) == 429 ? 1 : 0;
  }
  EXPECT_EQ(served, 10);
  EXPECT_EQ(refused, 140);
  EXPECT_EQ(lim->Size(), 1u);
  // The next /64 is another network, with a bucket of its own.
  EXPECT_EQ(call("2001:db8:7:43::1"), 401);
}

TEST(IPRateLimiter, MiddlewareAnswers429WithRetryAfter) {
  Fixture f;
  auto lim = NewIPRateLimiter(1.0 / 12, 1, f.Opts());
  int served = 0;
  Handler h = Chain({lim->AsMiddleware()}, [&](ResponseWriter& w, Request&) {
    ++served;
    w.WriteHeader(204);
  });
  auto call = [&](std::string client) {
    Request r = NewRequest("POST", "/api/auth/login");
    r.remote_addr = "10.0.0.1:1234";
    r.client_ip = std::move(client);
    ResponseRecorder w;
    h(w, r);
    return w;
  };
  EXPECT_EQ(call("198.51.100.7").Code(), 204);
  f.At(500ms);
  const ResponseRecorder refused = call("198.51.100.7");
  EXPECT_EQ(refused.Code(), 429);
  EXPECT_EQ(refused.SentHeader().Get("Retry-After"), "12");
  EXPECT_EQ(refused.SentHeader().Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(refused.Body(), "{\"error\":\"too many requests; try again in 12 seconds\",\"code\":\"rate_limited\"}\n");
  EXPECT_EQ(served, 1);
  // Another client behind the same proxy has its own bucket.
  EXPECT_EQ(call("198.51.100.8").Code(), 204);
  EXPECT_EQ(served, 2);
}

// A trusted proxy (loopback) passing a new forwarded address with every
// request: the table keeps at most its cap, dropping the least recently seen.
TEST(IPRateLimiter, ForwardedAddressFloodFromATrustedPeerStaysWithinTheCap) {
  Fixture f;
  IPRateLimiter::Options o = f.Opts();
  o.max_entries = 100;
  auto lim = NewIPRateLimiter(1.0 / 12, 1, o);
  Handler h = Chain({ClientIP(TrustedProxies::Parse({"127.0.0.0/8"}), Logger()), lim->AsMiddleware()},
                    [](ResponseWriter& w, Request&) { w.WriteHeader(204); });
  auto call = [&](const std::string& forwarded) {
    Request r = NewRequest("GET", "/api/x");
    r.remote_addr = "127.0.0.1:5000";
    r.headers.Add("X-Forwarded-For", forwarded);
    ResponseRecorder w;
    h(w, r);
    return w.Code();
  };
  EXPECT_EQ(call("198.51.100.1"), 204);
  EXPECT_EQ(call("198.51.100.1"), 429);
  for (int i = 0; i < 20000; ++i) {
    call("10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." +
         std::to_string(i % 256));
    call("198.51.100.1");  // seen again and again: never the least recent
    ASSERT_LE(lim->Size(), 100u);
  }
  EXPECT_EQ(call("198.51.100.1"), 429) << "a busy address keeps its bucket";
  EXPECT_EQ(call("10.0.0.0"), 204) << "the earliest flood address was dropped and starts afresh";
  EXPECT_EQ(lim->Size(), 100u);
}

}  // namespace
}  // namespace zorv::platform
