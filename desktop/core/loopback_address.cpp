// IPv4 hosts are parsed the way URL parsers do (up to four parts, decimal, octal or hex, the
// last filling the remaining bytes), so a spelling the web engine turns into 127.0.0.1 cannot
// pass as a remote name.
#include "desktop/core/loopback_address.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace keltomac {
namespace {

// Brackets go before the trailing dot, and one of each at most: "[::1]" becomes "::1" and
// "LOCALHOST." becomes "localhost".
std::string normalized(std::string_view host) {
  std::string h(host);
  std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return std::tolower(c); });
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (!h.empty() && h.back() == '.') h.pop_back();
  return h;
}

// Expects lower-cased text, since only 'x' and 'a' to 'f' are matched. A bare "0x" or "0" leaves
// no digits and yields 0; "0177" and "0x7f" both yield 127.
std::optional<uint64_t> ipv4Part(std::string_view p) {
  if (p.empty()) return std::nullopt;
  int base = 10;
  if (p.size() >= 2 && p[0] == '0' && p[1] == 'x') {
    base = 16;
    p.remove_prefix(2);
  } else if (p.size() >= 2 && p[0] == '0') {
    base = 8;
    p.remove_prefix(1);
  }
  uint64_t v = 0;
  for (char c : p) {
    // 99 exceeds every base, so other characters fail the next test, as does the 8 in "08", which
    // is read as octal.
    int d = std::isdigit(static_cast<unsigned char>(c)) != 0 ? c - '0'
            : (c >= 'a' && c <= 'f')                         ? c - 'a' + 10
                                                             : 99;
    if (d >= base) return std::nullopt;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    // Checked after each digit, so v is below 2^32 before the next multiplication and cannot
    // overflow 64 bits.
    if (v > 0xffffffffULL) return std::nullopt;
  }
  return v;
}

// The address of a host written as IPv4, nothing when it is a name.
std::optional<uint32_t> ipv4(const std::string& h) {
  // An empty host still gives one empty part, which ipv4Part rejects, so values.back() below
  // always has an element.
  std::vector<std::string_view> parts;
  std::string_view rest(h);
  for (;;) {
    auto dot = rest.find('.');
    parts.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> values;
  for (auto p : parts) {
    auto v = ipv4Part(p);
    if (!v) return std::nullopt;
    values.push_back(*v);
  }
  uint64_t addr = 0;
  for (size_t i = 0; i + 1 < values.size(); ++i) {
    if (values[i] > 255) return std::nullopt;
    addr |= values[i] << (8 * (3 - i));
  }
  uint64_t last = values.back();
  // With n parts the last one covers 5 - n bytes. "127.1" puts 127 in the top byte, then allows a
  // last part below 2^24, giving 0x7f000001.
  if (last >= (1ULL << (8 * (5 - values.size())))) return std::nullopt;
  return static_cast<uint32_t>(addr | last);
}

enum class Kind { kName, kLoopback, kUnspecified, kOther };

Kind classify(std::string_view host) {
  std::string h = normalized(host);
  if (h == "localhost" || h.ends_with(".localhost")) return Kind::kLoopback;
  if (auto v4 = ipv4(h)) {
    if ((*v4 >> 24) == 127) return Kind::kLoopback;
    return *v4 == 0 ? Kind::kUnspecified : Kind::kOther;
  }
  if (h.find(':') == std::string::npos) return Kind::kName;
  GInetAddress* a = g_inet_address_new_from_string(h.c_str());
  if (a == nullptr) return Kind::kOther;
  Kind k = Kind::kOther;
  if (g_inet_address_get_is_loopback(a) != FALSE) k = Kind::kLoopback;
  if (g_inet_address_get_is_any(a) != FALSE) k = Kind::kUnspecified;
  // ::ffff:a.b.c.d reaches the IPv4 address.
  if (g_inet_address_get_family(a) == G_SOCKET_FAMILY_IPV6) {
    // The bytes belong to a, so they are read before the unref. A mapped address keeps its IPv4
    // part in bytes 12 to 15, hence 127 in b[12] for ::ffff:127.0.0.1.
    const guint8* b = g_inet_address_to_bytes(a);
    bool mapped = std::all_of(b, b + 10, [](guint8 x) { return x == 0; }) && b[10] == 0xff && b[11] == 0xff;
    if (mapped && b[12] == 127) k = Kind::kLoopback;
    if (mapped && b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 0) k = Kind::kUnspecified;
  }
  g_object_unref(a);
  return k;
}

}  // namespace

bool isLoopbackAddress(std::string_view host) { return classify(host) == Kind::kLoopback; }

bool isThisComputerAddress(std::string_view host) {
  Kind k = classify(host);
  return k == Kind::kLoopback || k == Kind::kUnspecified;
}

}  // namespace keltomac
