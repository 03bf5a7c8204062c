#pragma once
// Money is int64 cents. Two bounds keep every sum a book reads far inside
// 64 bits:
//
// - one amount written (a transaction or one of its splits, an initial
//   balance, an envelope allocation or transfer, a budget line) lies within
//   ±kMaxAmountCents, 100 000 000 000.00 in the currency's main unit; any sum
//   of up to 900 000 such amounts fits 64 bits;
// - a write that puts more than kBalanceCheckFromCents (10 000 000.00) on an
//   account or an envelope is refused when it leaves that balance outside
//   ±kMaxBalanceCents (10 000 000 000 000.00). Reading a balance is a pass
//   over its rows, so smaller amounts are not held against it: taking a
//   balance out of 64 bits with them would take billions of writes. Deleting
//   a transaction is never refused.
//
// Reads that add stored amounts never fail: their sums saturate at the ends
// of the 64-bit range (rows may predate these bounds or come from elsewhere).

#include <cstdint>
#include <limits>

#include "internal/platform/core/error.hpp"

namespace zorv::platform {

inline constexpr int64_t kMaxAmountCents = 10'000'000'000'000;
inline constexpr int64_t kMaxBalanceCents = 1'000'000'000'000'000;
inline constexpr int64_t kBalanceCheckFromCents = 1'000'000'000;

inline const ErrorCode ErrAmountOutOfRange{"amount must be between -100000000000.00 and 100000000000.00"};
inline const ErrorCode ErrBalanceOutOfRange{"this would take a balance beyond 10000000000000.00 either way"};

constexpr bool AmountInRange(int64_t cents) { return cents >= -kMaxAmountCents && cents <= kMaxAmountCents; }
constexpr bool BalanceInRange(int64_t cents) { return cents >= -kMaxBalanceCents && cents <= kMaxBalanceCents; }

// Error(ErrAmountOutOfRange) for an amount outside ±kMaxAmountCents.
inline void RequireAmountInRange(int64_t cents) {
  if (!AmountInRange(cents)) throw Error(ErrAmountOutOfRange);
}

// a + b, held at the ends of the 64-bit range instead of overflowing.
constexpr int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// a - b, held at the ends of the 64-bit range instead of overflowing.
constexpr int64_t SaturatingSub(int64_t a, int64_t b) {
  int64_t difference = 0;
  if (!__builtin_sub_overflow(a, b, &difference)) return difference;
  return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

}  // namespace zorv::platform
