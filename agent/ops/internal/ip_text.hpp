// IP addresses and CIDR ranges as the firewall code compares them: IPv4-mapped IPv6 addresses
// count as IPv4, so "::ffff:10.1.2.3" and "10.1.2.3" are one address.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelto {

// The longest text of an address: a full IPv6 one with a dotted tail.
inline constexpr std::size_t kIPTextMax = 46;

struct IPAddr {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four
  int bits() const { return v6 ? 128 : 32; }
  bool loopback() const;
  std::string text() const;  // dotted decimal, or the compressed lower-case IPv6 form
  // Writes text() at out (kIPTextMax bytes at least) and returns its end.
  char* writeText(char* out) const;
  bool operator==(const IPAddr&) const = default;
};

struct IPRange {
  IPAddr network;  // host bits cleared
  int prefix = 0;
  bool contains(const IPAddr& a) const;
};

[[nodiscard]] std::optional<IPAddr> parseIP(std::string_view text);
// "a/n"; the address keeps its host bits out of `network`.
[[nodiscard]] std::optional<IPRange> parseCIDR(std::string_view text);

}  // namespace kelto
