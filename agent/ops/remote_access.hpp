// Remote access: the cloud turns a managed agent into an unmanaged one its owner reaches over
// HTTPS (on its own port, or behind a public address), and back; /remote-access and its engine.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_server.hpp"

namespace kelto {

// Whether the request came over TLS or through the tunnel over wss.
[[nodiscard]] bool remoteAccessSecure(const http::Request& r);
// The status object of the "status" action.
[[nodiscard]] nlohmann::json remoteAccessStatus();
// "https://" and the host (with its port) of an https root address; anything else fails.
[[nodiscard]] Result<std::string> remoteAccessPublicURL(std::string_view text);

// Whether remote access needs the cloud's /v1 as its engine: on, not cloud-linked, no engine
// that runs, and the manager's host and token kept.
[[nodiscard]] bool remoteAccessWantsCloudEngine();
// Up to 30 tries at cloudUse while the engine is wanted, 5 s apart doubling to 320 s.
void remoteAccessCloudEngineLoop(const Context& ctx, const Clock& clock,
                                 const std::function<Status()>& cloudUse);

// What runs 1.5 s after a mode change was answered (restartSelf unless tests replace it).
void setRemoteAccessRestartForTesting(std::function<void()> restart);

}  // namespace kelto
