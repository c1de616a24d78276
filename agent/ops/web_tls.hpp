// The web UI's TLS: which certificate is in use, the self-signed pair of the data directory, its
// status, the HTTPS redirect and the route /ui/api/tls.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/http_server.hpp"
#include "base/json.hpp"

namespace kelto {

struct Config;

// "https://127.0.0.1:<port>" with webui_tls on, else "http://127.0.0.1:<port>".
[[nodiscard]] std::string localBaseURL();

struct TLSCertPaths {
  std::string cert;
  std::string key;
  bool configured = false;  // webui_tls_cert and webui_tls_key both set; else the self-signed pair
};
[[nodiscard]] TLSCertPaths tlsCertPaths();
[[nodiscard]] TLSCertPaths tlsCertPaths(const Config& cfg);

// The certificate file the agent serves (or will serve at its next start) when webui_tls is on;
// absent when it serves plain HTTP. Callers that need to trust the agent read this, never
// tls/cert.pem directly.
[[nodiscard]] std::optional<std::string> tlsCertificateInUse();
// The same rule applied to a configuration read apart from the live one (the terminal UI's).
[[nodiscard]] std::optional<std::string> tlsCertificateInUse(const Config& cfg);

struct TLSSANs {
  std::vector<std::string> dns;
  std::vector<std::string> ips;
};
// Names and addresses of a new self-signed certificate.
[[nodiscard]] TLSSANs tlsSANs();

struct SelfSignedPaths {
  std::string cert;
  std::string key;
};
// Makes sure tls/cert.pem and tls/key.pem of the data directory exist (always new when forced).
// Writes are serialised, and a crash at any point leaves either no pair or a matching one.
[[nodiscard]] Result<SelfSignedPaths> ensureSelfSignedCert(bool force);

// Whether the two files hold a PEM certificate (chain) and its private key that the web UI could
// serve. Only regular files are opened, without waiting on a FIFO or device, and read up to a
// bound; error texts name the path and the problem, never the files' content.
[[nodiscard]] Status checkTLSPairFiles(const std::string& certPath, const std::string& keyPath);

// The TLS status object of the settings view, remote access and /ui/api/tls.
[[nodiscard]] nlohmann::json tlsInfo();

// 301 to the same host on the agent port over https, with the request URI as received.
void redirectToHTTPS(http::ResponseWriter& w, http::Request& r);

// GET: the status; POST {"action":"regenerate"} (same-origin JSON): a new self-signed pair.
void uiHandleTLS(http::ResponseWriter& w, http::Request& r);

}  // namespace kelto
