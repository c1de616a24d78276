// The cloud account link: the device-code flow and the pasted token, the cloud engine, the
// heartbeat and the web UI's /ui/api/cloud. The settings view's pieces are in manager_services.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_server.hpp"

namespace kelto {

// Every wait of the link and the heartbeat.
struct CloudTiming {
  std::chrono::milliseconds heartbeatEvery{std::chrono::seconds(300)};
  std::chrono::milliseconds pollSecond{std::chrono::seconds(1)};  // one second of the cloud's poll interval
  std::chrono::milliseconds requestTimeout{std::chrono::seconds(30)};
};
// The defaults with the heartbeat and poll waits multiplied by KELTO_CLOUD_TIME_SCALE (a factor in
// (0, 1], for black-box tests), unless tests set their own.
[[nodiscard]] CloudTiming cloudTiming();
void setCloudTimingForTesting(std::optional<CloudTiming> timing);

// Where the poller and the heartbeat loop run; app hands in the service's task group. Without
// one they run on detached threads.
using CloudTaskStarter = std::function<void(std::string name, std::function<void(const Context&)> fn)>;
void setCloudTaskStarter(CloudTaskStarter start);

// The text of a cloud refusal: "cloud answered <status>: <message>".
[[nodiscard]] std::string cloudErr(int status, std::string_view body);

// Takes the cloud engine on an attached agent (linked or under remote access); the engine in use
// is remembered for the unlink.
[[nodiscard]] Status cloudUseEngine();
// Starts the heartbeat loop unless one runs.
void cloudStartHeartbeat();
// One heartbeat; the outcome goes to the status.
void cloudHeartbeat(const Context& ctx);

// GET: the cloud status; POST {"action", "token", "host"}: the action, then the status.
void uiHandleCloud(http::ResponseWriter& w, http::Request& r);

// Tests: forgets the pending link and the heartbeat state, the loop's started flag included.
void resetCloudLinkForTesting();

}  // namespace kelto
