// Replacing the agent's own program from a download, and restarting it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/http_server.hpp"

namespace kelto {

// The given address when not empty; else "<manager_host>/binary-dir/linux-<arch>" when a manager
// host is set; else the same path on the update base.
[[nodiscard]] std::string resolveBinaryURL(std::string_view url);

// "%.1f KB" below 1 MiB, else "%.1f MB".
[[nodiscard]] std::string formatBytes(std::uint64_t bytes);

// The manager's /update and /restart routes.
void handleUpdate(http::ResponseWriter& w, http::Request& r);
void handleRestart(http::ResponseWriter& w, http::Request& r);

// The chat /update command: the reply text, empty when the published program is the running one.
[[nodiscard]] std::string selfUpdate();

// What the update routes need from the subsystems above them; app fills these in.
struct BinaryUpdateHooks {
  // Run by restartSelf before it exits or re-executes (the local scheduler stops).
  std::function<void()> beforeRestart;
  // Restarts once running turns end, after delay, waiting at most waitLimit.
  std::function<void(std::string reason, std::chrono::nanoseconds delay, std::chrono::nanoseconds waitLimit)>
      restartWhenIdle;
};
void setBinaryUpdateHooks(BinaryUpdateHooks hooks);

// Restarts through the hook once running work ends (after delay, waiting at most waitLimit).
void restartAfterUpdate(std::string reason, std::chrono::nanoseconds delay,
                        std::chrono::nanoseconds waitLimit);

// Exits for pm2, launchd or systemd to start the program again, or re-executes it in place.
[[noreturn]] void restartSelf();

}  // namespace kelto
