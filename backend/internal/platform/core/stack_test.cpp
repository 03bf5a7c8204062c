#include "internal/platform/core/stack.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <stdexcept>
#include <string>

namespace zorv::platform {
namespace {

// A frame as the stack text shows it.
std::string FrameText(void* address) {
  char text[32];
  std::snprintf(text, sizeof text, "[%p]", address);
  return text;
}

[[gnu::noinline]] void Thrower(std::string* caller) {
  // The frame of Middle, gone once the exception has unwound it.
  *caller = FrameText(__builtin_return_address(0));
  throw std::runtime_error("deep");
}

[[gnu::noinline]] void Middle(std::string* caller) {
  Thrower(caller);
  caller->append("unreachable");
}

TEST(Stack, TheTraceOfAnExceptionIsTakenWhereItWasThrown) {
  std::string caller;
  std::string at_throw;
  std::string at_catch;
  try {
    try {
      Middle(&caller);
    } catch (const std::exception&) {
      // Exceptions thrown and caught while the first is handled do not replace it.
      try {
        throw std::logic_error("inner");
      } catch (...) {
      }
      throw;
    }
  } catch (...) {
    at_throw = CurrentExceptionStack();
    at_catch = StackText();
  }
  ASSERT_FALSE(caller.empty());
  EXPECT_NE(at_throw.find(caller), std::string::npos) << caller << "\n" << at_throw;
  EXPECT_EQ(at_catch.find(caller), std::string::npos) << "the frame is still on the stack at the catch";
}

TEST(Stack, AnExceptionFromAnotherThreadHasTheCurrentStack) {
  std::string caller;
  auto f = std::async(std::launch::async, [&] { Middle(&caller); });
  try {
    f.get();
    FAIL() << "no exception";
  } catch (...) {
    std::string stack = CurrentExceptionStack();
    EXPECT_EQ(stack.find(caller), std::string::npos);
    EXPECT_GE(std::count(stack.begin(), stack.end(), '\n'), 2) << stack;
  }
}

}  // namespace
}  // namespace zorv::platform
