// The release manifest of the app's updater: what a manifest answer offers, which addresses may
// be fetched, and the release signature over version and checksum.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keltomac {

struct UpdateRelease {
  std::string version;
  std::string zip;     // absolute address of the archive
  std::string sha256;  // lower case
  std::string notes;
  std::string signature;  // base64 of the Ed25519 signature of signedStatement
  bool operator==(const UpdateRelease&) const = default;
};

// What one manifest answer means for a check.
struct ManifestReading {
  enum class Kind {
    kRelease,   // a release to compare with the running version
    kRefused,   // not accepted, for `reason`
    kNoChange,  // accepted, but its archive address is no address: the check changes nothing
  };
  Kind kind = Kind::kRefused;
  UpdateRelease release;
  std::string reason;
};

// status and body of the answer to manifestURL(base); status 0 without an HTTP answer.
[[nodiscard]] ManifestReading readManifest(int status, std::string_view body, std::string_view updateBase);

// base + "/kelto-mac-manifest.json?t=" + seconds since 1970; nothing when that is no address.
[[nodiscard]] std::optional<std::string> manifestURL(std::string_view updateBase,
                                                     std::chrono::system_clock::time_point now);
// https, or http to a loopback host: nobody on the way can answer for it.
[[nodiscard]] bool secureAddress(std::string_view url);
// One to four dot-separated runs of digits.
[[nodiscard]] bool releaseVersion(std::string_view version);

// "kelto-mac-update\n" + version + "\n" + sha256 + "\n".
[[nodiscard]] std::string signedStatement(std::string_view version, std::string_view sha256);
// Whether the release's signature verifies under one of the PEM public keys (Ed25519 only).
[[nodiscard]] bool releaseSignatureVerifies(const UpdateRelease& release, const std::vector<std::string>& pemKeys);
// The keys the app trusts: the one built in (when set) and every *.pem of
// <appFolder>/Resources/update-keys/, in name order.
[[nodiscard]] std::vector<std::string> trustedUpdateKeys(const std::string& appFolder);

// The built-in release key (PEM), empty in developer builds.
extern const std::string_view kBuiltInUpdateKey;

}  // namespace keltomac
