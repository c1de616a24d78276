// One port for HTTPS and plain HTTP: each new connection is classified by its first byte.
#pragma once

#include <chrono>
#include <memory>

#include "base/error.hpp"
#include "base/http_server.hpp"

namespace kelto {

struct SniffListener {
  // Connections whose first byte starts a TLS handshake record; its close and address are those
  // of the underlying listener.
  std::unique_ptr<http::Listener> tls;
  // Every other connection; its close does nothing.
  std::unique_ptr<http::Listener> plain;
};

// Accepts from underlying until that fails, then both sides fail with the same error and every
// connection still waiting for either side is closed. A connection that sends nothing within
// firstByteWait is closed. The peeked byte stays unread for whoever serves the connection.
//
// Every connection from accept until a side takes it holds a place under the cap of the server
// that serves the TLS side (admission): accept waits while that server is full, the server may
// close a held connection under overload, and the TLS side hands its place over to the server
// (holdsPlaces). Classification runs on one thread for all connections. Fails when its two
// threads cannot be started.
[[nodiscard]] Result<SniffListener> newSniffListener(
    std::unique_ptr<http::Listener> underlying, std::shared_ptr<http::ConnAdmission> admission,
    std::chrono::milliseconds firstByteWait = std::chrono::seconds(5));

}  // namespace kelto
