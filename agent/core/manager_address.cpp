// The manager's base address.
#include "core/manager_address.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace kelto {
namespace {

// The host part of "host", "host:port", "[v6]:port" or "v6".
std::string_view hostOf(std::string_view hostPort) {
  if (hostPort.starts_with('[')) {
    const size_t end = hostPort.find(']');
    return end == std::string_view::npos ? hostPort.substr(1) : hostPort.substr(1, end - 1);
  }
  if (std::count(hostPort.begin(), hostPort.end(), ':') > 1) return hostPort;  // bare IPv6
  return hostPort.substr(0, hostPort.find(':'));
}

bool loopbackHost(std::string_view host) {
  const std::string h = toLowerASCII(host);
  const bool ipv4 = !h.empty() && h.find_first_not_of("0123456789.") == std::string::npos;
  return h == "localhost" || h.ends_with(".localhost") || (ipv4 && h.starts_with("127.")) || h == "::1";
}

}  // namespace

std::string managerBaseURL(std::string_view host) {
  std::string base(trimSpace(host));
  while (base.ends_with('/')) base.pop_back();
  if (base.empty()) return base;
  const std::string lower = toLowerASCII(base);
  if (lower.starts_with("http://") || lower.starts_with("https://")) return base;
  std::string_view hostPort = base;
  hostPort = hostPort.substr(0, hostPort.find_first_of("/?#"));
  return (loopbackHost(hostOf(hostPort)) ? "http://" : "https://") + base;
}

}  // namespace kelto
