// A throwaway certificate authority and a server certificate it signed, made with the openssl
// program, for tests of TLS clients that verify against a trust store (SSL_CERT_FILE).
#pragma once

#include <memory>
#include <string>

#include "support/temp_dir.hpp"

namespace kelto::http {
class TLSServerConfig;
}

namespace kelto::testing {

class TestCA {
 public:
  // A CA and a P-256 leaf whose subjectAltName is `san` ("IP:127.0.0.1", "DNS:agent.test").
  explicit TestCA(const std::string& san = "IP:127.0.0.1");

  bool ready() const { return ready_; }
  const std::string& error() const { return error_; }
  std::string caFile() const { return dir_.file("ca.pem"); }
  std::string certFile() const { return dir_.file("leaf.pem"); }
  std::string keyFile() const { return dir_.file("leaf.key"); }
  // The leaf with its key, for a server.
  std::shared_ptr<const http::TLSServerConfig> serverConfig() const;

 private:
  TempDir dir_;
  bool ready_ = false;
  std::string error_;
};

}  // namespace kelto::testing
