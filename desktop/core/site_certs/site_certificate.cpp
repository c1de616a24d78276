// Characters of a host are judged by GLib's Unicode tables; the JSON forms are the stored ones.
#include "desktop/core/site_certs/site_certificate.hpp"

#include <glib.h>

#include <chrono>
#include <climits>

#include "desktop/core/settings.hpp"

namespace keltomac {

// Builds, prints and stores the records behind site approvals. A host that comes with a connection
// or a URL passes through make, which checks and lower-cases it; fromJSON takes a stored origin
// back as it stands and tests only the types. A certificate's JSON holds its origin's JSON inside
// it, and reading ends with nullopt when a required value is absent or of the wrong type. The
// clock function gives the present in the same 2001-based seconds as the validity bounds, so the
// two can be compared directly.
double referenceTimeNow() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return referenceTimeFromUnix(std::chrono::duration<double>(now).count());
}

namespace {

// Format characters such as U+200B have no visible shape, so two hosts could look alike when
// printed; they are refused along with spaces and controls.
bool refusedHostCharacter(gunichar c) {
  switch (g_unichar_type(c)) {
    case G_UNICODE_CONTROL:
    case G_UNICODE_FORMAT:
    case G_UNICODE_SPACE_SEPARATOR:
    case G_UNICODE_LINE_SEPARATOR:
    case G_UNICODE_PARAGRAPH_SEPARATOR:
      return true;
    default:
      return g_unichar_isspace(c) != FALSE;
  }
}

}  // namespace

std::optional<BrowserTLSOrigin> BrowserTLSOrigin::make(std::string_view host, long long port) {
  // The port is still a long long here, so 65536 is refused before the cast to int below.
  if (host.empty() || port < 1 || port > 65535) return std::nullopt;
  // Must come before the loop: g_utf8_next_char and g_utf8_get_char need valid UTF-8. With a
  // length given, a NUL byte inside the host fails too.
  if (g_utf8_validate(host.data(), static_cast<gssize>(host.size()), nullptr) == FALSE) return std::nullopt;
  for (const char* p = host.data(); p < host.data() + host.size(); p = g_utf8_next_char(p)) {
    if (refusedHostCharacter(g_utf8_get_char(p))) return std::nullopt;
  }
  char* lower = g_utf8_strdown(host.data(), static_cast<gssize>(host.size()));
  BrowserTLSOrigin o{lower, static_cast<int>(port)};
  g_free(lower);
  return o;
}

std::optional<BrowserTLSOrigin> BrowserTLSOrigin::fromURL(std::optional<std::string_view> url) {
  if (!url) return std::nullopt;
  auto parts = parseURL(*url);
  if (!parts || parts->scheme != "https" || parts->host.empty()) return std::nullopt;
  return make(parts->host, parts->port < 0 ? 443 : parts->port);
}

std::string BrowserTLSOrigin::address() const {
  bool bracket = host.find(':') != std::string::npos && !host.starts_with("[");
  return "https://" + (bracket ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

nlohmann::json BrowserTLSOrigin::toJSON() const { return {{"host", host}, {"port", port}}; }

std::optional<BrowserTLSOrigin> BrowserTLSOrigin::fromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  auto h = j.find("host");
  auto p = j.find("port");
  if (h == j.end() || p == j.end() || !h->is_string() || !p->is_number_integer()) return std::nullopt;
  auto port = p->get<long long>();
  if (port < INT_MIN || port > INT_MAX) return std::nullopt;
  return BrowserTLSOrigin{h->get<std::string>(), static_cast<int>(port)};
}

std::string BrowserCertificate::formattedFingerprint() const {
  std::string out;
  // 64 digits reserve 96 characters; the result takes 95, as no colon follows the last pair.
  out.reserve(fingerprint.size() + fingerprint.size() / 2);
  for (size_t i = 0; i < fingerprint.size(); i += 2) {
    if (i > 0) out.push_back(':');
    out.append(fingerprint, i, 2);
  }
  return out;
}

nlohmann::json BrowserCertificate::toJSON() const {
  nlohmann::json j = {{"origin", origin.toJSON()},
                      {"fingerprint", fingerprint},
                      {"subject", subject},
                      {"validFrom", validFrom},
                      {"validUntil", validUntil}};
  // Written only when set, so unset and false stay apart after a round trip.
  if (validityPeriodException) j["validityPeriodException"] = *validityPeriodException;
  return j;
}

std::optional<BrowserCertificate> BrowserCertificate::fromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  // A missing origin becomes null here, which the origin's fromJSON refuses because it is not an
  // object.
  auto origin = BrowserTLSOrigin::fromJSON(j.value("origin", nlohmann::json()));
  if (!origin) return std::nullopt;
  auto text = [&](const char* key) -> const nlohmann::json* {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? &*it : nullptr;
  };
  auto number = [&](const char* key) -> const nlohmann::json* {
    auto it = j.find(key);
    return it != j.end() && it->is_number() ? &*it : nullptr;
  };
  const auto* fp = text("fingerprint");
  const auto* subject = text("subject");
  const auto* from = number("validFrom");
  const auto* until = number("validUntil");
  if (fp == nullptr || subject == nullptr || from == nullptr || until == nullptr) return std::nullopt;
  BrowserCertificate c{*origin, fp->get<std::string>(), subject->get<std::string>(), from->get<double>(),
                       until->get<double>(), std::nullopt};
  // Absent and null both leave the flag unset; any other value that is not a boolean refuses the
  // whole certificate.
  if (auto ex = j.find("validityPeriodException"); ex != j.end() && !ex->is_null()) {
    if (!ex->is_boolean()) return std::nullopt;
    c.validityPeriodException = ex->get<bool>();
  }
  return c;
}

}  // namespace keltomac
