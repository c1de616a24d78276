// IP address and CIDR parsing over inet_pton, with IPv4-mapped addresses unmapped.
#include "ops/internal/ip_text.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <charconv>
#include <cstring>

namespace kelto {
namespace {

static_assert(kIPTextMax >= INET6_ADDRSTRLEN);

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

// The text inet_ntop prints, written here: its sprintf calls were most of the cost of
// normalising a list.
std::string IPAddr::text() const {
  char buf[kIPTextMax];
  return std::string(buf, writeText(buf));
}

char* IPAddr::writeText(char* p) const {
  auto decimal = [&](unsigned v) {
    if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
    if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
    *p++ = static_cast<char>('0' + v % 10);
  };
  auto dotted = [&](const std::uint8_t* b) {
    for (int i = 0; i < 4; ++i) {
      if (i > 0) *p++ = '.';
      decimal(b[i]);
    }
  };
  if (!v6) {
    dotted(bytes.data());
    return p;
  }
  unsigned words[8];
  for (int i = 0; i < 8; ++i) words[i] = static_cast<unsigned>(bytes[2 * i]) << 8 | bytes[2 * i + 1];
  // The first longest run of two or more zero words becomes "::".
  int best = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (words[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && words[j] == 0) ++j;
    if (j - i > bestLen) best = i, bestLen = j - i;
    i = j;
  }
  if (bestLen < 2) best = -1;
  for (int i = 0; i < 8; ++i) {
    if (best >= 0 && i >= best && i < best + bestLen) {
      if (i == best) *p++ = ':';
      continue;
    }
    if (i != 0) *p++ = ':';
    // IPv4-compatible and IPv4-mapped addresses end in dotted decimal.
    if (i == 6 && best == 0 && (bestLen == 6 || (bestLen == 5 && words[5] == 0xffff))) {
      dotted(bytes.data() + 12);
      return p;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    for (int shift = words[i] >= 0x1000 ? 12 : words[i] >= 0x100 ? 8 : words[i] >= 0x10 ? 4 : 0; shift >= 0;
         shift -= 4) {
      *p++ = kHex[(words[i] >> shift) & 15];
    }
  }
  if (best >= 0 && best + bestLen == 8) *p++ = ':';
  return p;
}

bool IPRange::contains(const IPAddr& a) const {
  if (a.v6 != network.v6) return false;
  IPAddr masked = a;
  clearHostBits(masked, prefix);
  return masked == network;
}

std::optional<IPAddr> parseIP(std::string_view text) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char s[INET6_ADDRSTRLEN];
  std::memcpy(s, text.data(), text.size());
  s[text.size()] = '\0';
  IPAddr a;
  if (text.find(':') == std::string_view::npos) {
    if (::inet_pton(AF_INET, s, a.bytes.data()) != 1) return std::nullopt;
    return a;
  }
  if (::inet_pton(AF_INET6, s, a.bytes.data()) != 1) return std::nullopt;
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
