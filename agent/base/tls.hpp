// Server-side TLS over OpenSSL for the HTTP server: a loaded certificate chain with its key, and a
// connection that wraps an accepted TCP one with the same blocking reads and writes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/http_server.hpp"

namespace kelto::http {

// TLS 1.2 (ECDHE with AES-GCM or ChaCha20 only) and 1.3, no renegotiation. Shared by every
// connection it serves; immutable once loaded.
class TLSServerConfig;

struct TLSServerOptions {
  // ALPN offers "h2" before "http/1.1": Server serves a connection that picks it as HTTP/2.
  // Off, only "http/1.1" is agreed (a client offering only h2 gets HTTP/1.1 without ALPN).
  bool offerHTTP2 = false;
};

// Loads a PEM certificate file (the leaf first, then any chain) and a PEM key file (PKCS#8,
// SEC 1 or PKCS#1). An encrypted key fails; nothing ever asks for a passphrase. Error texts:
// "open <path>: no such file or directory", "tls: failed to find any PEM data in certificate
// input", "tls: private key does not match public key", ...
[[nodiscard]] Result<std::shared_ptr<const TLSServerConfig>> loadTLSServerConfig(
    const std::string& certPath, const std::string& keyPath, TLSServerOptions options = {});
// The same from PEM texts.
[[nodiscard]] Result<std::shared_ptr<const TLSServerConfig>> tlsServerConfigFromPEM(
    std::string_view certPEM, std::string_view keyPEM, TLSServerOptions options = {});

// Wraps an accepted connection that has not been read from (bytes only peeked at are fine). The
// handshake runs in advanceHandshake, which a server calls each time the socket turns readable
// and which never waits for the peer's bytes, or else on the first read or write, under the read
// deadline in force then; either way the server's header time-out bounds a peer that stalls
// mid-handshake. A failed handshake fails that call; the caller closes the connection.
[[nodiscard]] std::unique_ptr<Conn> tlsServerConn(std::shared_ptr<const TLSServerConfig> config,
                                                  std::unique_ptr<Conn> inner);

// A listener whose connections are those of inner, wrapped by tlsServerConn.
[[nodiscard]] std::unique_ptr<Listener> tlsListener(std::shared_ptr<const TLSServerConfig> config,
                                                    std::unique_ptr<Listener> inner);

}  // namespace kelto::http
