// Website certificates made for the tests with the OpenSSL API: names, addresses, dates, usage,
// issuer and size as each case needs; and a TLS client handshake that reports what the web
// engine's TLS layer hands over (the chain and its flags).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/core/site_certs/certificate_inspection.hpp"

namespace keltomac::testing {

struct SiteCert {
  std::string der, pem, keyPem;
  std::shared_ptr<void> x509, key;  // X509 and EVP_PKEY, for issuing further certificates
};

struct SiteCertSpec {
  std::string commonName = "site.test";  // empty: none
  std::vector<std::string> dnsNames = {};
  std::vector<std::string> ipAddresses = {};
  long notBeforeOffset = -3600;  // seconds from now
  long notAfterOffset = 30L * 86400;
  std::string extendedKeyUsage = "serverAuth";  // empty: no extension
  bool ca = false;
  const SiteCert* issuer = nullptr;  // nullptr: self-signed
  bool rsa2048 = false;              // else P-256
  size_t commentBytes = 0;           // a comment extension of this size
};

SiteCert makeSiteCert(const SiteCertSpec& spec);
// The same certificate with the seconds a test compares against (reference seconds).
double certNotBefore(const SiteCert& c);
double certNotAfter(const SiteCert& c);
// Writes text to path.
void writeText(const std::string& path, const std::string& text);

// A TLS handshake with host:port (the TCP address is 127.0.0.1) as the web engine's TLS layer
// makes it, checking the server against identity; the presented chain and the flags it found.
struct Handshake {
  BrowserServerTrust trust;
  std::string error;  // why there is no chain
};
Handshake tlsHandshake(int port, const std::string& identity);

}  // namespace keltomac::testing
