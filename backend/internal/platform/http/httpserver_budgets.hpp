#pragma once
// The memory budgets of request bodies in the HTTP server (httpserver.hpp).

#include <algorithm>
#include <atomic>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "internal/platform/http/http.hpp"

namespace zorv::platform::httpserve {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// The first bytes of every body that the body budget does not count, so
// that ordinary requests never meet it; the budget is taken in steps of the
// same size.
inline constexpr std::int64_t kUncountedBodyBytes = 64 * 1024;

// The memory that request bodies hold, being read or being handled, beyond
// the first kUncountedBodyBytes of each: a server-wide limit, so that many
// clients sending large bodies at once (before any handler has looked at
// them) cannot exhaust the process's memory.
//
// A budget with a parent is a share of it: what it takes, it takes from the
// parent too (the bodies that no session check admitted share one).
class BodyBudget {
 public:
  explicit BodyBudget(std::int64_t limit, BodyBudget* parent = nullptr) : limit_(limit), parent_(parent) {}
  bool TryTake(std::int64_t n) {
    std::int64_t used = used_.load(std::memory_order_relaxed);
    do {
      if (used + n > limit_) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    if (parent_ != nullptr && !parent_->TryTake(n)) {
      used_.fetch_sub(n, std::memory_order_relaxed);
      return false;
    }
    return true;
  }
  void Give(std::int64_t n) {
    if (parent_ != nullptr) parent_->Give(n);
    used_.fetch_sub(n, std::memory_order_relaxed);
  }

 private:
  const std::int64_t limit_;
  BodyBudget* const parent_;
  std::atomic<std::int64_t> used_{0};
};

// What one body has taken from the budget; given back when it goes. No
// budget (a null one) covers everything.
class BodyCharge {
 public:
  BodyCharge() = default;
  explicit BodyCharge(BodyBudget* budget) : budget_(budget) {}
  BodyCharge(BodyCharge&& o) noexcept
      : budget_(std::exchange(o.budget_, nullptr)), taken_(std::exchange(o.taken_, 0)) {}
  BodyCharge& operator=(BodyCharge&& o) noexcept {
    if (this != &o) {
      Release();
      budget_ = std::exchange(o.budget_, nullptr);
      taken_ = std::exchange(o.taken_, 0);
    }
    return *this;
  }
  ~BodyCharge() { Release(); }

  // Makes sure a body of `size` bytes is paid for; false when the budget
  // cannot take the rest.
  bool Cover(std::uint64_t size) {
    const auto counted = static_cast<std::int64_t>(size) - kUncountedBodyBytes;
    if (budget_ == nullptr || counted <= taken_) return true;
    const std::int64_t step = (counted - taken_ + kUncountedBodyBytes - 1) / kUncountedBodyBytes * kUncountedBodyBytes;
    if (!budget_->TryTake(step)) return false;
    taken_ += step;
    return true;
  }

 private:
  void Release() {
    if (budget_ != nullptr && taken_ > 0) budget_->Give(taken_);
    taken_ = 0;
  }
  BodyBudget* budget_ = nullptr;
  std::int64_t taken_ = 0;
};
// The read failure of a body that the budget cannot take.
inline beast::error_code BudgetExhausted() {
  return boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
}

// A request body read whole into memory, paid for from the body budget as
// it grows. Memory is taken as bytes arrive, never ahead for a declared
// length that may never come. A body of a declared length that outgrows the
// first bytes gets room for that length at once, so that it is never copied
// to a larger block as it grows (for a moment the old block and the new one
// would both be held): the room is address space only, its pages become
// memory as the bytes are written into them.
struct BudgetedBody {
  struct value_type {
    std::string data;
    BodyCharge charge;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      if (length) {
        length_ = static_cast<std::size_t>(*length);
        body_.data.reserve(std::min<std::size_t>(length_, kUncountedBodyBytes));
      }
      ec = {};
    }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      const std::size_t n = net::buffer_size(buffers);
      const std::size_t had = body_.data.size();
      if (!body_.charge.Cover(had + n)) {
        ec = BudgetExhausted();
        return 0;
      }
      if (had + n > body_.data.capacity() && had + n <= length_) body_.data.reserve(length_);
      body_.data.resize(had + n);
      ec = {};
      return net::buffer_copy(net::buffer(body_.data.data() + had, n), buffers);
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
    std::size_t length_ = 0;  // the declared length; 0 when none was declared
  };
};

// A body handed to the handler; its memory stays charged until the request goes.
class HeldBody : public platform::StringBodyReader {
 public:
  explicit HeldBody(BudgetedBody::value_type&& body)
      : platform::StringBodyReader(std::move(body.data)), charge_(std::move(body.charge)) {}

 private:
  BodyCharge charge_;
};

}  // namespace zorv::platform::httpserve
