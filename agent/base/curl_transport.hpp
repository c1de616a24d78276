// Settings of a libcurl transport that hold for every request made through it, for callers that
// build a transport of their own (the process exchange): a TLS floor, no certificate checks, and
// the closing of kept connections.
#pragma once

#include <memory>
#include <optional>

#include "base/http_client.hpp"

namespace kelto::http {

// The lowest TLS version a connection may use; kDefault leaves it to libcurl and OpenSSL.
enum class TLSVersion { kDefault, k1_0, k1_1, k1_2, k1_3 };

struct CurlTransportOptions {
  TLSVersion minTLS = TLSVersion::kDefault;
  bool insecureTLS = false;  // no certificate or host checks for any request
};

[[nodiscard]] std::shared_ptr<Transport> newCurlTransport(CurlTransportOptions options);
// The settings of a libcurl transport; nullopt for any other kind of transport.
[[nodiscard]] std::optional<CurlTransportOptions> curlTransportOptions(const Transport& transport);
// Closes the connections a libcurl transport keeps for reuse (exchanges in flight keep theirs);
// nothing for another kind of transport.
void closeIdleCurlConnections(Transport& transport);

}  // namespace kelto::http
