// The parts of the pairing URI that come from the machine: the addresses a
// phone may use, the desktop's name, and query escaping.

#include "internal/phonelink/service.hpp"

#include <gtest/gtest.h>

namespace zorv::phonelink {
namespace {

using Iface = platform::os::Interface;

// docker0 and Tailscale0 count as virtual by name, so their addresses follow the physical ones
// even where they are listed first.
TEST(AddressesTest, PrivateIPv4OfLiveInterfacesPhysicalFirstEachOnce) {
  const std::vector<Iface> ifaces = {
      {"lo", true, true, {"127.0.0.1"}},
      {"docker0", true, false, {"172.17.0.1"}},
      {"eth0", true, false, {"192.0.2.2", "192.168.1.20", "10.0.0.5"}},
      {"wlan0", false, false, {"192.168.7.7"}},               // down
      {"Tailscale0", true, false, {"10.64.0.1", "10.0.0.5"}},  // virtual; a repeat dropped
      {"enp3s0", true, false, {"172.31.255.1", "172.32.0.1", "11.0.0.1"}},
  };
  EXPECT_EQ(ChooseAddresses(ifaces),
            (std::vector<std::string>{"192.168.1.20", "10.0.0.5", "172.31.255.1", "172.17.0.1", "10.64.0.1"}));
  EXPECT_TRUE(ChooseAddresses({{"lo", true, true, {"127.0.0.1"}}, {"eth0", true, false, {"192.0.2.2"}}}).empty());
}

TEST(DesktopNameTest, FromTheHostName) {
  struct Case {
    std::string host;
    std::string want;
  };
  const std::string sixty(60, 'a');
  // The ending is matched by case, so "Laptop.LOCAL" keeps it. The limit counts characters, not
  // bytes: 59 letters and two "é" make 61, and the cut leaves 60 with the remaining "é" whole.
  for (const Case& tc : {Case{"My PC.local", "My PC"}, Case{" studio.local.local ", "studio.local"},
                         Case{"Laptop.LOCAL", "Laptop.LOCAL"}, Case{"  \t ", "Desktop"}, Case{".local", "Desktop"},
                         Case{sixty + "b", sixty}, Case{std::string(59, 'a') + "éé", std::string(59, 'a') + "é"}}) {
    EXPECT_EQ(DesktopName([&] { return tc.host; }), tc.want) << tc.host;
  }
  EXPECT_EQ(DesktopName([]() -> std::string { throw platform::Error::Plain("no host name"); }), "Desktop");
}

}  // namespace
}  // namespace zorv::phonelink
