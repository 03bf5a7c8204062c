/*
 * Parses, prints and compares IP addresses and prefixes, and reduces an address to the key of the
 * client behind it. Parsing keeps IPv4 in IPv6 form as IPv6; Unmap turns it into IPv4, which
 * ClientKeyOf does itself and callers of Contains do beforehand. Parsed prefixes are stored with
 * their host bits cleared, and Contains relies on that.
 */
#include "internal/platform/net/net.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

namespace zorv::platform {

namespace {

constexpr std::array<uint8_t, 12> kV4MappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

bool IsV4Mapped(const IPAddress& a) {
  return !a.is4 && std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), a.bytes.begin());
}

// Takes the prefix bits left at this byte, which may be over 8 or negative. For /12 the bytes get
// 12, 4, -4 and so on, giving 0xFF, 0xF0, 0.
uint8_t MaskByte(int bits_left) {
  if (bits_left >= 8) return 0xFF;
  if (bits_left <= 0) return 0;
  return static_cast<uint8_t>(0xFF << (8 - bits_left));
}

}  // namespace

std::optional<IPAddress> IPAddress::Parse(std::string_view text) {
  IPAddress a;
  // The zone is cut off before inet_pton sees the text, and the length limit below covers the
  // address part alone.
  if (const size_t pct = text.find('%'); pct != std::string_view::npos) {
    a.zone = std::string(text.substr(pct + 1));
    text = text.substr(0, pct);
    if (a.zone.empty()) return std::nullopt;
  }
  if (text.empty() || text.size() > 64) return std::nullopt;
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  if (s.find(':') == std::string::npos) {
    if (!a.zone.empty() || inet_pton(AF_INET, s.c_str(), a.bytes.data()) != 1) return std::nullopt;
    a.is4 = true;
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) != 1) return std::nullopt;
  return a;
}

IPAddress IPAddress::Unmap() const {
  IPAddress out;
  if (IsV4Mapped(*this)) {
    std::copy(bytes.begin() + 12, bytes.end(), out.bytes.begin());
    out.is4 = true;
  } else {
    out.bytes = bytes;
    out.is4 = is4;
  }
  return out;
}

bool IPAddress::IsLoopback() const {
  if (is4) return bytes[0] == 127;
  if (IsV4Mapped(*this)) return bytes[12] == 127;
  for (size_t i = 0; i < 15; ++i)
    if (bytes[i] != 0) return false;
  return bytes[15] == 1;
}

std::string IPAddress::String() const {
  char buf[INET6_ADDRSTRLEN];
  if (!inet_ntop(is4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf)) return {};
  std::string out(buf);
  if (!zone.empty()) out += "%" + zone;
  return out;
}

std::optional<IPPrefix> IPPrefix::Parse(std::string_view cidr) {
  const size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto a = IPAddress::Parse(cidr.substr(0, slash));
  if (!a || !a->zone.empty()) return std::nullopt;
  const std::string_view digits = cidr.substr(slash + 1);
  // At most three digits, so from_chars cannot overflow an int. "0" passes, "08" does not.
  if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  int bits = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), bits);
  if (bits > static_cast<int>(a->Size()) * 8) return std::nullopt;
  IPPrefix p;
  p.addr = *a;
  p.bits = bits;
  for (size_t i = 0; i < p.addr.Size(); ++i) p.addr.bytes[i] &= MaskByte(bits - static_cast<int>(i) * 8);
  return p;
}

std::optional<IPPrefix> IPPrefix::ParseAddressOrPrefix(std::string_view text) {
  if (text.find('/') != std::string_view::npos) return Parse(text);
  auto a = IPAddress::Parse(text);
  if (!a) return std::nullopt;
  a->zone.clear();
  return IPPrefix{*a, static_cast<int>(a->Size()) * 8};
}

bool IPPrefix::Contains(const IPAddress& a) const {
  if (!a.zone.empty() || a.is4 != addr.is4) return false;
  for (size_t i = 0; i < addr.Size(); ++i) {
    const uint8_t mask = MaskByte(bits - static_cast<int>(i) * 8);
    // Later bytes would have a zero mask too, so the rest matches.
    if (mask == 0) break;
    if ((a.bytes[i] & mask) != addr.bytes[i]) return false;
  }
  return true;
}

std::string IPPrefix::String() const { return addr.String() + "/" + std::to_string(bits); }

ClientKey ClientKeyOf(const IPAddress& a, ClientGroup group) {
  const IPAddress u = a.Unmap();
  ClientKey key;
  for (size_t i = 0; i < std::min<size_t>(u.Size(), 8); ++i) key.bits = key.bits << 8 | u.bytes[i];
  if (u.is4) return key;
  key.v6_bits = static_cast<uint8_t>(group);
  // Shifts by 16 for a /48 and by 0 for a /64. IPv4 has returned already; its length of 0 would
  // mean an undefined shift by 64.
  key.bits &= ~uint64_t{0} << (64 - key.v6_bits);
  return key;
}

std::string ClientKey::String() const {
  IPPrefix p;
  p.addr.is4 = v6_bits == 0;
  p.bits = p.addr.is4 ? 32 : v6_bits;
  const size_t n = p.addr.is4 ? 4 : 8;
  // Undoes the packing, highest byte first: shifts of 24, 16, 8, 0 for IPv4, and from 56 down for
  // IPv6.
  for (size_t i = 0; i < n; ++i) p.addr.bytes[i] = static_cast<uint8_t>(bits >> (8 * (n - 1 - i)));
  return p.addr.is4 ? p.addr.String() : p.String();
}

}  // namespace zorv::platform
