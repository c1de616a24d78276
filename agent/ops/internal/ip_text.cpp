// IP address and CIDR parsing over inet_pton, with IPv4-mapped addresses unmapped.
#include "ops/internal/ip_text.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <charconv>
#include <cstring>

namespace kelto {
namespace {

constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool mapped(const std::array<std::uint8_t, 16>& b) { return std::memcmp(b.data(), kMappedPrefix, 12) == 0; }

void clearHostBits(IPAddr& a, int prefix) {
  for (int i = 0; i < a.bits() / 8; ++i) {
    const int keep = std::clamp(prefix - i * 8, 0, 8);
    a.bytes[i] &= static_cast<std::uint8_t>(0xff00 >> keep);
  }
}

}  // namespace

bool IPAddr::loopback() const {
  if (!v6) return bytes[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kOne = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return bytes == kOne;
}

std::string IPAddr::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf) == nullptr) return "";
  return buf;
}

bool IPRange::contains(const IPAddr& a) const {
  if (a.v6 != network.v6) return false;
  IPAddr masked = a;
  clearHostBits(masked, prefix);
  return masked == network;
}

std::optional<IPAddr> parseIP(std::string_view text) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  const std::string s(text);
  IPAddr a;
  if (s.find(':') == std::string::npos) {
    if (::inet_pton(AF_INET, s.c_str(), a.bytes.data()) != 1) return std::nullopt;
    return a;
  }
  if (::inet_pton(AF_INET6, s.c_str(), a.bytes.data()) != 1) return std::nullopt;
  if (mapped(a.bytes)) {
    std::memmove(a.bytes.data(), a.bytes.data() + 12, 4);
    std::memset(a.bytes.data() + 4, 0, 12);
    return a;
  }
  a.v6 = true;
  return a;
}

std::optional<IPRange> parseCIDR(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view bitsText = text.substr(slash + 1);
  int prefix = -1;
  auto [end, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), prefix);
  if (ec != std::errc() || end != bitsText.data() + bitsText.size() || bitsText.empty() ||
      bitsText[0] == '+') {
    return std::nullopt;
  }
  const std::string_view addrText = text.substr(0, slash);
  auto addr = parseIP(addrText);
  if (!addr) return std::nullopt;
  // A mapped address with a range over the IPv6 width is the IPv4 range it maps.
  const bool wasMapped = !addr->v6 && addrText.find(':') != std::string_view::npos;
  if (wasMapped) {
    if (prefix < 96 || prefix > 128) return std::nullopt;
    prefix -= 96;
  }
  if (prefix < 0 || prefix > addr->bits()) return std::nullopt;
  IPRange r{*addr, prefix};
  clearHostBits(r.network, prefix);
  return r;
}

}  // namespace kelto
