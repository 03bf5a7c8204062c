/*
 * Checks ParseMailAddress through two tables, one of texts it must split into name and address and
 * one of texts it must refuse. Each check prints the text it was given, so a failure shows which
 * row broke. A new case needs only a new row.
 */
#include "internal/platform/mail/address.hpp"

#include <gtest/gtest.h>

namespace zorv::platform {
namespace {

TEST(ParseMailAddress, AcceptsOneAddressWithOrWithoutDisplayName) {
  struct Case {
    std::string_view text;
    std::string_view name;
    std::string_view address;
  } cases[] = {
      {"alice@example.org", "", "alice@example.org"},
      {"  Alice.Smith+tag@mail.example.org \t", "", "Alice.Smith+tag@mail.example.org"},
      {"\"odd local\"@example.org", "", "\"odd local\"@example.org"},
      {"bob@[192.0.2.1]", "", "bob@[192.0.2.1]"},
      {"Alice Smith <alice@example.org>", "Alice Smith", "alice@example.org"},
      {"\"Smith, Alice\" < alice@example.org >", "Smith, Alice", "alice@example.org"},
      {"józef@przykład.pl", "", "józef@przykład.pl"},
  };
  for (const auto& c : cases) {
    auto got = ParseMailAddress(c.text);
    // Must be an ASSERT, because the next lines dereference the result; a refusal here also ends
    // the test before the remaining rows.
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(got->Name, c.name) << c.text;
    EXPECT_EQ(got->Address, c.address) << c.text;
  }
}

TEST(ParseMailAddress, RefusesWhatIsNotExactlyOneAddress) {
  for (std::string_view text : {"", "   ", "alice", "alice@", "@example.org", "alice@@example.org",
                                "alice@example..org", ".alice@example.org", "alice.@example.org",
                                "alice@example.org, bob@example.org", "alice@example.org bob", "Alice <alice@example.org",
                                "Alice alice@example.org>", "<>", "alice smith@example.org", "\"unterminated@example.org"}) {
    // An EXPECT lets the loop go on, so one run reports each text that was wrongly accepted.
    EXPECT_FALSE(ParseMailAddress(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace zorv::platform
