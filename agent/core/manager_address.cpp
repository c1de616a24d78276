// The manager's address.
#include "core/manager_address.hpp"

#include "base/text.hpp"

namespace kelto {
namespace {

bool dottedLoopback(std::string_view h) {
  const auto parts = split(h, ".");
  if (parts.size() != 4 || parts[0] != "127") return false;
  for (const auto& p : parts) {
    if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string::npos || std::stoi(p) > 255) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool isLoopbackName(std::string_view host) {
  const std::string h = toLowerASCII(host);
  return h == "localhost" || h == "::1" || dottedLoopback(h);
}

bool hasHTTPScheme(std::string_view s) {
  const std::string lower = toLowerASCII(s.substr(0, 8));
  return lower.starts_with("http://") || lower.starts_with("https://");
}

std::string_view authorityOf(std::string_view s) {
  if (auto at = s.find("://"); at != std::string_view::npos) s.remove_prefix(at + 3);
  return s.substr(0, s.find_first_of("/?#"));
}

std::string hostOfAuthority(std::string_view auth) {
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  if (auth.starts_with('[')) {
    const size_t close = auth.find(']');
    return std::string(auth.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  if (auth.find(':') != auth.rfind(':')) return std::string(auth);  // a bare IPv6 address
  return std::string(auth.substr(0, auth.find(':')));
}

std::string withManagerScheme(std::string_view host) {
  if (hasHTTPScheme(host)) return std::string(host);
  return (isLoopbackName(hostOfAuthority(authorityOf(host))) ? "http://" : "https://") + std::string(host);
}

std::string managerBaseURL(std::string_view host) {
  std::string base(trimSpace(host));
  while (base.ends_with('/')) base.pop_back();
  if (base.empty()) return base;
  return withManagerScheme(base);
}

}  // namespace kelto
