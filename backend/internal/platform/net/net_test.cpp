#include "internal/platform/net/net.hpp"

#include <gtest/gtest.h>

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

TEST(IPPrefix, ContainsOnlyAddressesOfItsFamily) {
  auto prefix = [](const char* s) { return *IPPrefix::ParseAddressOrPrefix(s); };
  auto ip = [](const char* s) { return *IPAddress::Parse(s); };
  EXPECT_TRUE(prefix("10.0.0.0/8").Contains(ip("10.255.1.2")));
  EXPECT_FALSE(prefix("10.0.0.0/8").Contains(ip("11.0.0.1")));
  EXPECT_FALSE(prefix("10.0.0.0/8").Contains(ip("::ffff:10.0.0.1")));  // IPv6 form: unmap first
  EXPECT_TRUE(prefix("10.0.0.0/8").Contains(ip("::ffff:10.0.0.1").Unmap()));
  EXPECT_FALSE(prefix("::ffff:10.0.0.0/104").Contains(ip("10.0.0.1")));
  EXPECT_TRUE(prefix("::/0").Contains(ip("2001:db8::1")));
  EXPECT_FALSE(prefix("::/0").Contains(ip("1.2.3.4")));
  EXPECT_FALSE(prefix("::/0").Contains(ip("fe80::1%eth0")));  // a zone matches nothing
  EXPECT_TRUE(prefix("0.0.0.0/0").Contains(ip("1.2.3.4")));
  EXPECT_TRUE(prefix("fc00::/7").Contains(ip("fdab::1")));
  EXPECT_FALSE(prefix("fc00::/7").Contains(ip("fe00::1")));
  EXPECT_TRUE(prefix("192.168.1.7").Contains(ip("192.168.1.7")));
  EXPECT_FALSE(prefix("192.168.1.7").Contains(ip("192.168.1.8")));
  EXPECT_EQ(prefix("fe80::1%eth0").String(), "fe80::1/128");
  EXPECT_EQ(prefix("172.16.5.4/12").String(), "172.16.0.0/12");
  for (const char* bad : {"10.0.0.0/33", "::/129", "10.0.0.0/08", "10.0.0.0/", "/8", "10.0.0.0/+8", "fe80::1%1/64"}) {
    EXPECT_FALSE(IPPrefix::ParseAddressOrPrefix(bad)) << bad;
  }
}

}  // namespace
}  // namespace zorv::platform
