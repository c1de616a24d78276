// HTTP/2 on a TLS connection that agreed "h2": libnghttp2 frames the connection, and each stream
// is served by the server's handler as an HTTP/1.1 request would be.
#pragma once

#include <string>

#include "base/context.hpp"
#include "base/http_server.hpp"

namespace kelto::http {

// Serves the connection until it ends: the peer closes it or breaks the protocol, it idles past
// the idle time-out, or serverCtx ends (then GOAWAY, and the streams under way finish). received
// holds bytes already read from it (the client preface). Returns once every stream's handler has.
void serveHTTP2(Conn& conn, std::string received, const Handler& handler, const ServerOptions& options,
                const Context& serverCtx);

}  // namespace kelto::http
