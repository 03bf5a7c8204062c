/*
 * Runs text through the parsers and checks what comes back as text, as client keys and as prefix
 * membership. Tables hold the accepted and refused spellings, and pairs of addresses are compared
 * under both client groups. The helper lambdas dereference the parse result unchecked, so they
 * must be given valid input; refused input is tested on the optional itself.
 */
#include "internal/platform/net/net.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace zorv::platform {
namespace {

TEST(IPAddress, ParsesAndPrintsCanonically) {
  struct Case {
    const char* in;
    const char* want;  // String(), or nullptr when refused
  };
  const Case cases[] = {
      {"10.0.0.1", "10.0.0.1"},
      {"2001:DB8::0:1", "2001:db8::1"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
      {"fe80::1%", nullptr},
      {"1.2.3.4%eth0", nullptr},
      {"01.2.3.4", nullptr},
      {"1.2.3", nullptr},
      {"[::1]", nullptr},
      {"10.0.0.1:80", nullptr},
      {"localhost", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto a = IPAddress::Parse(c.in);
    if (!c.want) {
      EXPECT_FALSE(a) << c.in;
    } else {
      // Fatal, since the next line dereferences the result.
      ASSERT_TRUE(a) << c.in;
      EXPECT_EQ(a->String(), c.want);
    }
  }
  EXPECT_EQ(IPAddress::Parse("::ffff:10.0.0.1")->Unmap().String(), "10.0.0.1");
  EXPECT_EQ(IPAddress::Parse("fe80::1%eth0")->Unmap().String(), "fe80::1");
  EXPECT_TRUE(IPAddress::Parse("::ffff:127.0.0.1")->IsLoopback());
  EXPECT_TRUE(IPAddress::Parse("127.9.9.9")->IsLoopback());
  EXPECT_FALSE(IPAddress::Parse("::2")->IsLoopback());
}

// One client: an IPv4 address, also in IPv6 form; an IPv6 address by its
// /64 as a host, by its /48 as a site.
TEST(ClientKey, IPv4AsItIsAndIPv6ByItsNetwork) {
  const auto key = [](const char* a, ClientGroup g) { return ClientKeyOf(*IPAddress::Parse(a), g); };
  struct Case {
    const char* a;
    const char* b;
    bool same_host;
    bool same_site;
  };
  for (const Case& c : std::vector<Case>{
           {"10.1.2.3", "::ffff:10.1.2.3", true, true},
           {"10.1.2.3", "10.1.2.4", false, false},
           {"2001:db8:0:7::1", "2001:db8:0:7:ffff:1:2:3", true, true},
           {"2001:db8:0:7::1", "2001:db8:0:8::1", false, true},
           {"2001:db8:0:7::1", "2001:db8:1:7::1", false, false},
           {"fe80::1%eth0", "fe80::1", true, true},
           {"0.0.0.1", "::1", false, false},
           {"10.1.2.3", "::10.1.2.3", false, false},
           {"10.1.2.3", "0:0:a01:203::", false, false},  // the same bits, of both families
       }) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    for (const auto& [g, same] : {std::pair{ClientGroup::Host, c.same_host}, std::pair{ClientGroup::Site, c.same_site}}) {
      EXPECT_EQ(key(c.a, g) == key(c.b, g), same);
      // The text has to tell clients apart exactly as the key does, so it can stand in for the
      // key.
      EXPECT_EQ(key(c.a, g).String() == key(c.b, g).String(), same);
    }
  }
  EXPECT_EQ(key("::ffff:198.51.100.4", ClientGroup::Site).String(), "198.51.100.4");
  EXPECT_EQ(key("2001:DB8:1:2:aaaa::1", ClientGroup::Host).String(), "2001:db8:1:2::/64");
  EXPECT_EQ(key("2001:db8:1:2:aaaa::1", ClientGroup::Site).String(), "2001:db8:1::/48");
}

TEST(IPPrefix, ContainsOnlyAddressesOfItsFamily) {
  auto prefix = [](const char* s) { return *IPPrefix::ParseAddressOrPrefix(s); };
  auto ip = [](const char* s) { return *IPAddress::Parse(s); };
  EXPECT_TRUE(prefix("10.0.0.0/8").Contains(ip("10.255.1.2")));
  EXPECT_FALSE(prefix("10.0.0.0/8").Contains(ip("11.0.0.1")));
  EXPECT_FALSE(prefix("10.0.0.0/8").Contains(ip("::ffff:10.0.0.1")));  // IPv6 form: unmap first
  EXPECT_TRUE(prefix("10.0.0.0/8").Contains(ip("::ffff:10.0.0.1").Unmap()));
  // The /104 is the 96 bits of the IPv6 form plus 8 of the IPv4 address, yet the prefix stays IPv6
  // and does not match plain IPv4.
  EXPECT_FALSE(prefix("::ffff:10.0.0.0/104").Contains(ip("10.0.0.1")));
  EXPECT_TRUE(prefix("::/0").Contains(ip("2001:db8::1")));
  EXPECT_FALSE(prefix("::/0").Contains(ip("1.2.3.4")));
  EXPECT_FALSE(prefix("::/0").Contains(ip("fe80::1%eth0")));  // a zone matches nothing
  EXPECT_TRUE(prefix("0.0.0.0/0").Contains(ip("1.2.3.4")));
  // A /7 compares the first byte under mask 0xFE: 0xFD becomes 0xFC and matches, while 0xFE in the
  // next check stays 0xFE and does not.
  EXPECT_TRUE(prefix("fc00::/7").Contains(ip("fdab::1")));
  EXPECT_FALSE(prefix("fc00::/7").Contains(ip("fe00::1")));
  EXPECT_TRUE(prefix("192.168.1.7").Contains(ip("192.168.1.7")));
  EXPECT_FALSE(prefix("192.168.1.7").Contains(ip("192.168.1.8")));
  EXPECT_EQ(prefix("fe80::1%eth0").String(), "fe80::1/128");
  // Host bits are cleared on parsing: the second byte, 16, is kept under mask 0xF0, and 5 and 4
  // become 0.
  EXPECT_EQ(prefix("172.16.5.4/12").String(), "172.16.0.0/12");
  // Lengths past the family's size, a leading zero, a missing part, a sign, and a zone in front of
  // a length are all refused.
  for (const char* bad : {"10.0.0.0/33", "::/129", "10.0.0.0/08", "10.0.0.0/", "/8", "10.0.0.0/+8", "fe80::1%1/64"}) {
    EXPECT_FALSE(IPPrefix::ParseAddressOrPrefix(bad)) << bad;
  }
}

}  // namespace
}  // namespace zorv::platform
