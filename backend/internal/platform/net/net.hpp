#pragma once
// IP addresses and network prefixes: the listen address of the server and the
// trusted proxies of the client-address step.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorv::platform {

// An IPv4 or IPv6 address, with the zone of an IPv6 address ("fe80::1%eth0").
// IPv4 in IPv6 form (::ffff:a.b.c.d) stays IPv6 until Unmap.
struct IPAddress {
  std::array<uint8_t, 16> bytes{};  // IPv4 uses the first four
  bool is4 = false;
  std::string zone;  // without "%"; IPv6 only

  // IPv4 in dotted form, or IPv6 with an optional non-empty zone; nothing for
  // anything else (names, ports, brackets, prefixes).
  static std::optional<IPAddress> Parse(std::string_view text);
  // The address without its zone, IPv4 in IPv6 form turned into plain IPv4.
  [[nodiscard]] IPAddress Unmap() const;
  [[nodiscard]] bool IsLoopback() const;  // 127.0.0.0/8 (also in IPv6 form) or ::1
  // Canonical text: dotted IPv4, compressed lower-case IPv6, "%zone" when set.
  [[nodiscard]] std::string String() const;
  [[nodiscard]] size_t Size() const { return is4 ? 4 : 16; }
  friend bool operator==(const IPAddress&, const IPAddress&) = default;
};

// An address (without zone) with a prefix length; host bits are clear.
struct IPPrefix {
  IPAddress addr;
  int bits = 0;

  // CIDR form "10.1.2.3/8", stored masked (10.0.0.0/8): decimal bits without
  // sign or leading zero, at most 32 or 128; no zone.
  static std::optional<IPPrefix> Parse(std::string_view cidr);
  // A CIDR prefix, or a plain address (its zone dropped) as a prefix of its
  // full length (/32 or /128).
  static std::optional<IPPrefix> ParseAddressOrPrefix(std::string_view text);

  // True when `a` has no zone, is of the same family and lies inside. IPv4 in
  // IPv6 form is IPv6 here: callers that want it as IPv4 Unmap it first.
  [[nodiscard]] bool Contains(const IPAddress& a) const;
  [[nodiscard]] std::string String() const;  // "10.0.0.0/8"
  friend bool operator==(const IPPrefix&, const IPPrefix&) = default;
};

// How IPv6 addresses are told apart as clients. A household or a host
// usually holds a /64 whole; one site, or one customer of a provider, is
// given a /48 and may use as many of its /64s as it likes.
enum class ClientGroup : uint8_t {
  Host = 64,  // an IPv6 client by its /64
  Site = 48,  // by its /48
};

// The client an address stands for (ClientKeyOf).
struct ClientKey {
  uint64_t bits = 0;    // the IPv4 address, or the IPv6 network's first 64 bits (those past its length clear)
  uint8_t v6_bits = 0;  // 0 for IPv4, else the IPv6 network's length
  // "10.1.2.3", or the network: "2001:db8:1:2::/64".
  [[nodiscard]] std::string String() const;
  friend bool operator==(const ClientKey&, const ClientKey&) = default;
};
struct ClientKeyHash {
  size_t operator()(const ClientKey& k) const noexcept { return static_cast<size_t>(k.v6_bits != 0 ? ~k.bits : k.bits); }
};

// The key of the client behind `a`: an IPv4 address (also one written in
// IPv6 form, ::ffff:a.b.c.d) as it is, an IPv6 one by its network of
// `group`, its zone dropped.
ClientKey ClientKeyOf(const IPAddress& a, ClientGroup group);

}  // namespace zorv::platform
