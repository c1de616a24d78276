// The records site approvals are made of: a website's HTTPS origin and one certificate of it.
#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace keltomac {

// Certificate times are seconds (with fraction) since 2001-01-01 00:00:00 UTC, as stored.
inline constexpr double kReferenceDateOffset = 978307200;  // that moment in Unix seconds
double referenceTimeNow();
inline double referenceTimeFromUnix(double unixSeconds) { return unixSeconds - kReferenceDateOffset; }
inline double unixFromReferenceTime(double reference) { return reference + kReferenceDateOffset; }

// One HTTPS site: host as the connection names it and a TCP port.
struct BrowserTLSOrigin {
  std::string host;
  int port = 0;

  // Refuses an empty host, a port outside 1 ... 65535, and a host holding any whitespace, line
  // break, control or format character (or bytes that are not UTF-8); the host is lower-cased.
  static std::optional<BrowserTLSOrigin> make(std::string_view host, long long port);
  // An https URL's host and port (443 when it names none), through make.
  static std::optional<BrowserTLSOrigin> fromURL(std::optional<std::string_view> url);

  // "https://host:port", an IPv6 literal in brackets; the port always written.
  std::string address() const;

  nlohmann::json toJSON() const;
  // Takes both values as they are, without make's checks; nullopt when either is missing or of
  // another type.
  static std::optional<BrowserTLSOrigin> fromJSON(const nlohmann::json& j);

  auto operator<=>(const BrowserTLSOrigin&) const = default;
  bool operator==(const BrowserTLSOrigin&) const = default;
};

// One site certificate as the user sees and approves it.
struct BrowserCertificate {
  BrowserTLSOrigin origin;
  std::string fingerprint;  // SHA-256 of the leaf's DER bytes, 64 upper-case hex digits
  std::string subject;      // summary without control or format characters, 200 characters at most
  double validFrom = 0;     // reference seconds
  double validUntil = 0;
  // True when the certificate was acceptable only because a validity-period rule was waived.
  std::optional<bool> validityPeriodException;

  // Pairs of characters joined by ":" (an odd last character stands alone).
  std::string formattedFingerprint() const;
  // validFrom <= now < validUntil.
  bool validAt(double now) const { return validFrom <= now && now < validUntil; }

  nlohmann::json toJSON() const;
  // nullopt when a key is missing or of another type; the values are not checked further.
  static std::optional<BrowserCertificate> fromJSON(const nlohmann::json& j);

  bool operator==(const BrowserCertificate&) const = default;
};

}  // namespace keltomac

template <>
struct std::hash<keltomac::BrowserTLSOrigin> {
  std::size_t operator()(const keltomac::BrowserTLSOrigin& o) const noexcept {
    return std::hash<std::string>{}(o.host) * 31 + std::hash<int>{}(o.port);
  }
};
