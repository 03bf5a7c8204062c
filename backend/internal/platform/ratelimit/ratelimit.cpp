/*
 * Limits requests by giving each key its own token bucket and answering 429 when no token is
 * ready. A request goes from the middleware through its key to reserve, which finds or makes the
 * entry, marks it most recently seen and then asks its bucket. The map, the recency list and
 * lastSeen share one lock, while each bucket has its own. A background thread drops idle entries
 * until the context or the limiter ends.
 */
#include "internal/platform/ratelimit/ratelimit.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>

#include "internal/platform/net/net.hpp"

namespace zorv::platform {

// ---- token bucket ----

double TokenBucket::TokensAt(TimePoint now) const {
  // Callers read the clock before they wait for the lock, and the system clock can be set back, so
  // an older time adds nothing instead of subtracting tokens.
  if (now <= last_) return tokens_;
  const double elapsed = std::chrono::duration<double>(now - last_).count();
  return std::min(static_cast<double>(burst_), tokens_ + elapsed * rate_);
}

void TokenBucket::Advance(TimePoint now) {
  if (now <= last_) return;
  tokens_ = TokensAt(now);
  last_ = now;
}

// The balance may go below zero, and the shortage sets the wait: at 1/12 token a second, a balance
// of 0.25 lacks 0.75, becomes -0.75 and yields now plus 9 seconds.
std::optional<TokenBucket::TimePoint> TokenBucket::Reserve(TimePoint now) {
  if (burst_ < 1) return std::nullopt;
  Advance(now);
  if (tokens_ >= 1) {
    tokens_ -= 1;
    return now;
  }
  if (!(rate_ > 0)) return std::nullopt;  // an empty bucket that never refills
  const double missing = 1 - tokens_;
  tokens_ -= 1;
  const auto wait = std::chrono::duration<double>(missing / rate_);
  return now + std::chrono::duration_cast<std::chrono::system_clock::duration>(wait);
}

void TokenBucket::Cancel(TimePoint now) {
  Advance(now);
  tokens_ = std::min(static_cast<double>(burst_), tokens_ + 1);
}

int RetryAfterSeconds(std::chrono::nanoseconds wait) {
  constexpr int64_t kSecond = 1'000'000'000;
  const int64_t ns = wait.count();
  const int64_t secs = ns <= 0 ? 0 : (ns / kSecond) + (ns % kSecond != 0 ? 1 : 0);
  return static_cast<int>(std::clamp<int64_t>(secs, 1, INT32_MAX));
}

namespace {

// Splits "host:port" or "[host]:port"; nullopt when the text is not of that form.
std::optional<std::string_view> SplitHost(std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    const size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return std::nullopt;
    if (addr.find(':', close + 2) != std::string_view::npos) return std::nullopt;
    return addr.substr(1, close - 1);
  }
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = addr.substr(0, colon);
  // A bare IPv6 address would otherwise lose its last group as if it were a port: "2001:db8::1" is
  // cut to "2001:db8:", whose colon gives it away.
  if (host.find(':') != std::string_view::npos || host.find_first_of("[]") != std::string_view::npos) {
    return std::nullopt;
  }
  return host;
}

}  // namespace

void WriteRateLimited(ResponseWriter& w, int seconds) {
  w.Header().Set("Retry-After", std::to_string(seconds));
  WriteErrorCode(w, 429, "too many requests; try again in " + std::to_string(seconds) + " seconds", "rate_limited");
}

std::string clientIP(const Request& r) {
  const std::string& ip = ClientIPFromContext(r);
  if (!ip.empty()) return ip;
  if (auto host = SplitHost(r.remote_addr)) return std::string(*host);
  return r.remote_addr;
}

std::string LimiterKey(const Request& r) {
  std::string ip = clientIP(r);
  const std::optional<IPAddress> parsed = IPAddress::Parse(ip);
  return parsed ? ClientKeyOf(*parsed, ClientGroup::Host).String() : ip;
}

// ---- the limiter ----

IPRateLimiter::IPRateLimiter(double r, int burst, Options opts)
    : max_entries_(std::max<std::size_t>(1, opts.max_entries)),
      r_(r),
      burst_(burst),
      now_(std::move(opts.now)),
      sweep_interval_(opts.sweep_interval) {
  // Started once the members the loop reads are set. The stop callback follows because it uses
  // sweeper_ and runs at once when the context has already ended.
  sweeper_ = std::jthread([this](std::stop_token stop) { evictLoop(stop); });
  on_ctx_stop_.emplace(opts.ctx.StopToken(), std::function<void()>([this] { sweeper_.request_stop(); }));
}

IPRateLimiter::~IPRateLimiter() {
  // Destroying the callback waits for one running on another thread, so none can touch sweeper_
  // afterwards.
  on_ctx_stop_.reset();
  sweeper_.request_stop();
  if (sweeper_.joinable()) sweeper_.join();
}

void IPRateLimiter::evictLoop(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  while (!stop.stop_requested()) {
    if (cv.wait_for(lock, stop, sweep_interval_, [] { return false; })) break;
    // A stop request wakes the wait early but returns false like a timeout, so it is told apart
    // here.
    if (stop.stop_requested()) break;
    evictIdle(now_());
  }
}

IPRateLimiter::Reservation IPRateLimiter::reserve(const std::string& ip) {
  const TimePoint now = now_();
  std::shared_ptr<ipEntry> e;
  {
    std::lock_guard lock(mu_);
    auto it = limiters_.find(ip);
    if (it == limiters_.end()) {
      // Room is made before the insert, so the map never exceeds max_entries_; that is at least 1,
      // so the list has a last element here.
      if (limiters_.size() >= max_entries_) {
        limiters_.erase(*recency_.back());
        recency_.pop_back();
      }
      it = limiters_
               .emplace(ip, std::make_shared<ipEntry>(
                                ipEntry{std::make_unique<std::mutex>(), TokenBucket(r_, burst_, now), now, {}}))
               .first;
      // The list points at the map's own key, which stays put through a rehash until its entry is
      // erased.
      recency_.push_front(&it->first);
      it->second->recency = recency_.begin();
    } else {
      recency_.splice(recency_.begin(), recency_, it->second->recency);
    }
    // The shared pointer keeps the entry alive after mu_ is released, even if the sweep or the cap
    // removes it meanwhile.
    e = it->second;
    e->lastSeen = now;
  }
  std::lock_guard lock(*e->mu);
  const std::optional<TimePoint> at = e->lim.Reserve(now);
  if (!at) return {false, std::chrono::seconds(60)};
  const auto wait =
      std::max(std::chrono::nanoseconds(0), std::chrono::duration_cast<std::chrono::nanoseconds>(*at - now));
  if (wait.count() == 0) return {true, wait};
  e->lim.Cancel(now);  // a refused request costs no token
  return {false, wait};
}

size_t IPRateLimiter::evictIdle(TimePoint now) {
  std::lock_guard lock(mu_);
  size_t removed = 0;
  for (auto it = limiters_.begin(); it != limiters_.end();) {
    bool full;
    {
      // Takes the bucket's lock inside mu_; reserve never holds both, so the two cannot deadlock.
      std::lock_guard bucket(*it->second->mu);
      full = it->second->lim.TokensAt(now) >= burst_;
    }
    // Dropping a bucket still refilling would hand its address a full one: ten tokens spent at
    // 1/12 a second need 120 s, well past the idle limit.
    if (full && now - it->second->lastSeen > kIdleAfter) {
      recency_.erase(it->second->recency);
      it = limiters_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

size_t IPRateLimiter::Size() const {
  std::lock_guard lock(mu_);
  return limiters_.size();
}

Handler IPRateLimiter::Middleware(Handler next, KeyFunc key) {
  if (!key) key = LimiterKey;
  return [self = shared_from_this(), next = std::move(next), key = std::move(key)](ResponseWriter& w, Request& r) {
    const Reservation res = self->reserve(key(r));
    if (res.allowed) {
      next(w, r);
      return;
    }
    WriteRateLimited(w, RetryAfterSeconds(res.wait));
  };
}

platform::Middleware IPRateLimiter::AsMiddleware(KeyFunc key) {
  // The key is copied because one middleware may wrap several handlers, which then share this
  // limiter's buckets.
  return [self = shared_from_this(), key = std::move(key)](Handler next) {
    return self->Middleware(std::move(next), key);
  };
}

std::shared_ptr<IPRateLimiter> NewIPRateLimiter(double r, int burst, IPRateLimiter::Options opts) {
  return std::shared_ptr<IPRateLimiter>(new IPRateLimiter(r, burst, std::move(opts)));
}

std::shared_ptr<IPRateLimiter> NewGeneralRateLimiter(int per_minute, int burst, IPRateLimiter::Options opts) {
  return NewIPRateLimiter(static_cast<double>(per_minute) / 60.0, burst, std::move(opts));
}

std::shared_ptr<IPRateLimiter> NewSignInRateLimiter(IPRateLimiter::Options opts) {
  return NewIPRateLimiter(1.0 / 12.0, 10, std::move(opts));
}

}  // namespace zorv::platform
