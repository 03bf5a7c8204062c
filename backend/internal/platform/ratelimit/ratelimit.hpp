#pragma once
// Per-client-address rate limiting: each address (an IPv6 one by its /64
// network) has its own token bucket; a
// request takes one token, and a request that finds none is refused at once
// with 429 and a "Retry-After" header. Buckets of addresses that have gone
// quiet are dropped by a background sweep.
//
//   auto signin = platform::NewIPRateLimiter(1.0 / 12, 10);   // 5 a minute, burst 10
//   router.With(signin->AsMiddleware()).Post("/auth/login", ...);

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "internal/platform/core/context.hpp"
#include "internal/platform/http/http.hpp"

namespace zorv::platform {

// A token bucket: up to `burst` tokens, refilled continuously at `rate` tokens
// per second; a new bucket starts full. Not locked: its owner locks it.
class TokenBucket {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  TokenBucket(double rate, int burst, TimePoint now) : rate_(rate), burst_(burst), tokens_(burst), last_(now) {}

  // The tokens available at `now` (without taking any).
  [[nodiscard]] double TokensAt(TimePoint now) const;
  // Takes one token at `now`, going into debt when none is there. Returns the
  // time at which the token will have accrued (`now` when it was there), or
  // nullopt when the bucket can never grant one (nothing is taken then).
  std::optional<TimePoint> Reserve(TimePoint now);
  // Gives back a token taken by Reserve at `now`.
  void Cancel(TimePoint now);

 private:
  void Advance(TimePoint now);
  double rate_;
  int burst_;
  double tokens_;
  TimePoint last_;
};

// Seconds for "Retry-After": the wait rounded up to whole seconds, at least 1.
int RetryAfterSeconds(std::chrono::nanoseconds wait);

// The key of a request: the client address set by the middleware chain; when
// that is empty, the host part of the remote address; when the remote address
// does not split into host and port, the remote address whole.
std::string clientIP(const Request& r);

// The bucket of a request: its client address (clientIP), except that an
// IPv6 client counts by its /64 network ("2001:db8:1:2::/64"), the block one
// household or one host usually holds whole; IPv4 in IPv6 form counts as
// the IPv4 address.
std::string LimiterKey(const Request& r);

// The refusal of a limit: 429 "too many requests; try again in N seconds",
// code "rate_limited", and the header "Retry-After: N".
void WriteRateLimited(ResponseWriter& w, int seconds);

class IPRateLimiter : public std::enable_shared_from_this<IPRateLimiter> {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  using Clock = std::function<TimePoint()>;

  static constexpr std::chrono::seconds kSweepInterval{600};
  static constexpr std::chrono::seconds kIdleAfter{60};
  // The most addresses with a bucket; a new address past it replaces the
  // one seen least recently, so memory stays bounded whatever the traffic.
  static constexpr std::size_t kMaxEntries = 10000;

  struct Options {
    Clock now = [] { return std::chrono::system_clock::now(); };
    // Ends the sweep (the limiter's destruction ends it too).
    Context ctx = Context::Background();
    std::chrono::steady_clock::duration sweep_interval = kSweepInterval;
    std::size_t max_entries = kMaxEntries;
  };

  struct Reservation {
    bool allowed = false;
    std::chrono::nanoseconds wait{0};
  };

  IPRateLimiter(const IPRateLimiter&) = delete;
  IPRateLimiter& operator=(const IPRateLimiter&) = delete;
  ~IPRateLimiter();

  // The key of a request's bucket.
  using KeyFunc = std::function<std::string(const Request&)>;

  // The limit applied in front of `next`, each request in the bucket of its
  // `key` (by default LimiterKey: the client address, an IPv6 one by its /64).
  [[nodiscard]] Handler Middleware(Handler next, KeyFunc key = {});
  // The same as a middleware of the chain.
  [[nodiscard]] platform::Middleware AsMiddleware(KeyFunc key = {});

  // Takes a token for `ip` or tells how long to wait; a refusal takes no token.
  Reservation reserve(const std::string& ip);
  // Removes every entry whose bucket is full again at `now` and whose last
  // request lies more than 60 seconds before `now`; returns how many.
  size_t evictIdle(TimePoint now);

  // The number of addresses with a bucket.
  [[nodiscard]] size_t Size() const;

 private:
  friend std::shared_ptr<IPRateLimiter> NewIPRateLimiter(double r, int burst, Options opts);
  IPRateLimiter(double r, int burst, Options opts);
  void evictLoop(std::stop_token stop);

  struct ipEntry {
    std::unique_ptr<std::mutex> mu;  // the bucket's own lock
    TokenBucket lim;
    TimePoint lastSeen;
    std::list<const std::string*>::iterator recency;  // its place in recency_
  };

  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<ipEntry>> limiters_;
  // The keys of limiters_, most recently seen first.
  std::list<const std::string*> recency_;
  std::size_t max_entries_;
  double r_;
  int burst_;
  Clock now_;
  std::chrono::steady_clock::duration sweep_interval_;
  std::jthread sweeper_;
  std::optional<std::stop_callback<std::function<void()>>> on_ctx_stop_;
};

// A limiter of `r` tokens per second and bucket size `burst`; its sweep runs
// on a background thread until the limiter is destroyed or opts.ctx ends.
std::shared_ptr<IPRateLimiter> NewIPRateLimiter(double r, int burst, IPRateLimiter::Options opts = {});
// The general API limiter: `per_minute` tokens a minute.
std::shared_ptr<IPRateLimiter> NewGeneralRateLimiter(int per_minute, int burst, IPRateLimiter::Options opts = {});
// The sign-in limiter: 5 tokens a minute (one every 12 seconds), burst 10.
std::shared_ptr<IPRateLimiter> NewSignInRateLimiter(IPRateLimiter::Options opts = {});

}  // namespace zorv::platform
