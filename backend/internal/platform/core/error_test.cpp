/*
 * Checks what an Error keeps as it is wrapped, joined and rethrown: its codes, its payload, its
 * own message and the chain of type names. Some rules are checked while compiling, the others by
 * running.
 */
#include "internal/platform/core/error.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <type_traits>

namespace zorv::platform {
namespace {

// Both codes have the same text on purpose, so only their addresses can tell them apart.
const ErrorCode ErrThing{"thing not found"};
const ErrorCode ErrOther{"thing not found"};

struct Tries {
  int left;
};

// Only a code that lives on can be carried: a temporary one does not compile.
static_assert(std::is_constructible_v<Error, const ErrorCode&>);
// A deleted constructor counts as not constructible, so the traits can check the ban without code
// that fails to compile.
static_assert(!std::is_constructible_v<Error, ErrorCode&&>);
static_assert(!std::is_constructible_v<Error, ErrorCode, std::string>);
static_assert(std::is_constructible_v<Error, const ErrorCode&, std::string>);

TEST(Error, WrapKeepsCodeAndPayloadAndAddsWords) {
  Error base = Error(ErrThing).WithPayload(Tries{3});
  Error e = base.Wrap("load thing").Wrap("list things");
  EXPECT_EQ(e.Message(), "list things: load thing: thing not found");
  EXPECT_TRUE(e.Is(ErrThing));
  EXPECT_FALSE(e.Is(ErrOther)) << "codes compare by identity, not text";
  ASSERT_NE(e.Payload<Tries>(), nullptr);
  EXPECT_EQ(e.Payload<Tries>()->left, 3);
  // The payload is found by its exact type; asking for another one gives null, not a conversion.
  EXPECT_EQ(e.Payload<int>(), nullptr);
  EXPECT_EQ(e.ErrorTypes(), "WrapError > WrapError > ErrorCode");
  EXPECT_EQ(e.OwnMessage(), "thing not found");
  EXPECT_EQ(Error(ErrThing, "name: too long").Wrap("save").OwnMessage(), "name: too long");
}

TEST(Error, TypeChainStopsAtEightAndAtJoins) {
  Error e(ErrThing);
  // Ten wraps around one code make eleven type names, three more than are printed.
  for (int i = 0; i < 10; ++i) e = e.Wrap("w");
  std::string types = e.ErrorTypes();
  // Counting starts at 1 because names outnumber separators by one: seven " > " mean eight names.
  size_t names = 1;
  for (size_t p = 0; (p = types.find(" > ", p)) != std::string::npos; p += 3) ++names;
  EXPECT_EQ(names, 8u);

  Error joined = Error::Join("two", {Error(ErrThing), Error(ErrOther)});
  EXPECT_EQ(joined.ErrorTypes(), "JoinError");
  EXPECT_TRUE(joined.Is(ErrThing));
  EXPECT_TRUE(joined.Is(ErrOther));
}

TEST(Error, RethrowWrappedTurnsAnyExceptionIntoError) {
  try {
    try {
      throw std::runtime_error("disk full");
    } catch (...) {
      RethrowWrapped("save file");
    }
  } catch (const Error& e) {
    EXPECT_EQ(e.Message(), "save file: disk full");
    EXPECT_EQ(e.ErrorTypes(), "WrapError > std::runtime_error");
    return;
  }
  FAIL() << "no Error thrown";
}

}  // namespace
}  // namespace zorv::platform
