// The verdict on one website certificate the web engine refused: trusted by the system already,
// one the user may approve, or unacceptable with the reason shown to agents and the user.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/core/site_certs/site_certificate.hpp"

namespace keltomac {

// What the engine hands over about a server: the chain it was presented, leaf first, and the
// GTlsCertificateFlags of its own check (0 when the system's trust accepted the site).
struct BrowserServerTrust {
  std::vector<std::string> chainDER;
  unsigned flags = 0;
};

class BrowserCertificateInspection {
 public:
  struct Approval {
    BrowserCertificate certificate;
  };
  struct Invalid {
    std::string message;
  };
  struct SystemTrusted {};
  std::variant<Approval, Invalid, SystemTrusted> verdict;

  static constexpr const char* kNotInspected = "The server certificate could not be inspected.";
  static constexpr const char* kNotCurrentlyValid =
      "The certificate has expired or is not valid yet. Correct the server certificate before continuing.";
  static constexpr const char* kNotValidated = "The certificate could not be validated for this site.";
  static constexpr const char* kBeyondUnknownAuthority =
      "This certificate has problems beyond an unknown authority or an overlong validity period (such as a "
      "wrong hostname or invalid usage). Fix the server certificate. ";

  const BrowserCertificate* approval() const;
  const std::string* invalid() const;
  bool systemTrusted() const { return std::holds_alternative<SystemTrusted>(verdict); }
  // {"verdict":"approval","certificate":{...}}, {"verdict":"invalid","text":...} or
  // {"verdict":"systemTrusted"}.
  nlohmann::json toJSON() const;

  // Pure: any thread. The record's fingerprint is always the SHA-256 of the presented leaf's DER
  // bytes. A chain handed over with any flag set is never systemTrusted, and a flag beyond an
  // unknown authority makes it invalid whatever the leaf-anchored check says. now: reference
  // seconds.
  static BrowserCertificateInspection inspect(const BrowserServerTrust& trust, const BrowserTLSOrigin& origin,
                                              double now);
  // Whether a failed trust evaluation's result dictionary names the validity-period rule as its
  // only failure.
  static bool hasOnlyValidityPeriodFailure(const std::optional<nlohmann::json>& result);
  // This platform has no overlong-validity rule to waive, so no exception can be applied: false.
  static bool applyApprovedValidityException(const BrowserServerTrust& trust, const BrowserCertificate& certificate,
                                             const BrowserTLSOrigin& origin);
};

// The DER bytes of every CERTIFICATE block of a PEM text, in order, as they stand (not parsed).
std::vector<std::string> certificateBlocksDER(std::string_view pem);

// The subject summary of a certificate: control and format characters removed, then cut to its
// first 200 characters (grapheme clusters).
std::string cleanCertificateSubject(std::string_view summary);

}  // namespace keltomac
