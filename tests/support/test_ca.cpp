// The throwaway certificate authority, made once per TestCA with the openssl program.
#include "support/test_ca.hpp"

#include "base/tls.hpp"
#include "support/shell_output.hpp"

namespace kelto::testing {

TestCA::TestCA(const std::string& san) {
  const std::string d = dir_.path();
  // The && chain stops at the first failing step, and 2>&1 folds openssl's messages into the
  // output kept for error_. -nodes leaves the keys unencrypted, so no passphrase is asked for. The
  // name goes in through -extfile at signing: the default san makes ext.cnf read
  // subjectAltName=IP:127.0.0.1.
  auto run = runShell("cd '" + d +
                      "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                      " -subj /CN=test-ca -days 2 -keyout ca.key -out ca.pem 2>&1"
                      " && openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                      " -subj /CN=leaf -keyout leaf.key -out leaf.csr 2>&1"
                      " && printf 'subjectAltName=" +
                      san +
                      "\\n' > ext.cnf"
                      " && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
                      " -extfile ext.cnf -out leaf.pem 2>&1");
  ready_ = run.ok;
  if (!ready_) error_ = run.output;
}

std::shared_ptr<const http::TLSServerConfig> TestCA::serverConfig() const {
  auto cfg = http::loadTLSServerConfig(certFile(), keyFile());
  // A failed load becomes a null pointer and its reason is dropped, so callers must check for
  // null.
  return cfg ? *cfg : nullptr;
}

}  // namespace kelto::testing
