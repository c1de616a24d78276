// The loopback client of command-line runs, pinned to the agent's own certificate under TLS.
#include "ops/local_agent.hpp"

#include <memory>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/crypto.hpp"
#include "base/http_client.hpp"
#include "core/config.hpp"
#include "ops/web_tls.hpp"

namespace kelto {
namespace {

// 64 << 10 is 65536 bytes, the most of an answer body that localAgentRequest asks http::fetch to
// take.
constexpr size_t kLocalAgentAnswerLimit = 64u << 10;

using X509Owned = std::unique_ptr<X509, decltype(&X509_free)>;

// The first certificate of a PEM file.
Result<X509Owned> readFirstCertificate(const std::string& certPath) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(certPath.c_str(), "r"), &BIO_free);
  if (!bio) return failf("cannot read the certificate {}", certPath);
  // PEM reading skips text and other blocks until it meets a certificate, so in a chain file the
  // agent's own certificate must come first.
  X509Owned cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
  if (!cert) return failf("no certificate in {}", certPath);
  return cert;
}

}  // namespace

Result<bool> certificateNamesIP(const std::string& certPath, const std::string& ip) {
  const X509Owned cert = TRY(readFirstCertificate(certPath));
  // OpenSSL answers 1 for a match, 0 for none and a negative number for an error such as a
  // malformed address; comparing with 1 turns the last two into false.
  return X509_check_ip_asc(cert.get(), ip.c_str(), 0) == 1;
}

Result<std::string> certificatePublicKeyPin(const std::string& certPath) {
  const X509Owned cert = TRY(readFirstCertificate(certPath));
  // This pointer belongs to cert and is not freed here.
  X509_PUBKEY* key = X509_get_X509_PUBKEY(cert.get());
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer itself, so it is copied into spki and then
  // released with OPENSSL_free.
  const int len = key != nullptr ? i2d_X509_PUBKEY(key, &der) : -1;
  if (len <= 0) return failf("no public key in {}", certPath);
  std::string spki(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  auto digest = sha256(spki);
  // The raw 32 digest bytes are encoded, not their hex text, which gives 44 base64 characters
  // after the prefix.
  return "sha256//" + base64Encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

Result<LocalAgentAnswer> localAgentRequest(std::string_view method, std::string_view path, std::string_view bearer,
                                           std::chrono::milliseconds timeout) {
  return localAgentRequest(method, path, LocalAgentRequest{.bearer = std::string(bearer)}, timeout);
}

Result<LocalAgentAnswer> localAgentRequest(std::string_view method, std::string_view path,
                                           const LocalAgentRequest& request,
                                           std::chrono::milliseconds timeout) {
  http::ClientRequest req;
  req.method = std::string(method);
  req.url = localBaseURL() + std::string(path);
  // An empty field sends no header at all, rather than a header with an empty value.
  if (!request.bearer.empty()) req.headers.set("Authorization", "Bearer " + request.bearer);
  if (!request.cookie.empty()) req.headers.set("Cookie", request.cookie);
  if (!request.contentType.empty()) req.headers.set("Content-Type", request.contentType);
  req.body = request.body;
  req.options.timeout = timeout;
  // A proxy would look for the loopback address on its own host, so the request has to go out
  // directly.
  req.options.noProxy = true;
  if (config()->webuiTLS) {
    // The agent's certificate is self-signed or names another host than 127.0.0.1: the chain
    // and name checks cannot pass, so the key itself is what is trusted.
    req.options.insecureTLS = true;
    // The pin must accompany insecureTLS, which alone would accept any certificate. The file is
    // read on each request, and a failure here returns before anything is sent.
    req.options.pinnedPublicKey = TRY(certificatePublicKeyPin(tlsCertPaths().cert));
  }
  auto answer = TRY(http::fetch(Context::background(), std::move(req), kLocalAgentAnswerLimit));
  return LocalAgentAnswer{answer.status, std::move(answer.body), answer.headers.values("Set-Cookie")};
}

}  // namespace kelto
