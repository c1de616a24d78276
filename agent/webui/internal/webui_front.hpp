// The web UI server's pieces that its tests reach: the page version, the static and root
// handlers, and seams for the sign-in session check and the two-factor gate.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_server.hpp"

namespace kelto {

// The text that replaces the shell's version placeholder: the version, and "-" and the commit
// when the commit is known.
[[nodiscard]] std::string webuiPageVersion(std::string_view version, std::string_view gitSha);

// Whether the Accept-Encoding fields (all of them, in order) accept gzip: "gzip", "x-gzip" or "*"
// with a weight above zero, where an explicit gzip entry wins over "*".
[[nodiscard]] bool acceptsGzip(const std::vector<std::string>& acceptEncoding);

// The front end served under /ui/ from the embedded folder `root`, with the shell kept as read.
// A file with a gzip copy goes out gzipped to a client that accepts it.
[[nodiscard]] http::Handler webuiStaticHandler(std::string root, std::string shell);
void webuiHandleRoot(http::ResponseWriter& w, http::Request& r);

// The embedded folder registerWebUI serves ("webui"); tests point it at a missing one.
void setWebUIEmbedRootForTesting(std::string root);
// Replaces uiSessionOK in uiAuth; null puts the real check back.
void setUISessionCheckForTesting(std::function<bool(const http::Request&)> check);
using UITwoFactorGate = std::function<void(const http::Handler&, http::ResponseWriter&, http::Request&,
                                           const std::string& actor)>;
// Replaces mfaServe in uiAuth; null puts the real gate back.
void setUITwoFactorGateForTesting(UITwoFactorGate gate);

}  // namespace kelto
