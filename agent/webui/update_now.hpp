// The settings page's update: the running and the newest version, the work a restart would cut
// short, and installing the newer version with a restart once work allows.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_server.hpp"

namespace kelto {

// Work that a restart would interrupt.
struct UpdateActivity {
  std::int64_t total = 0;
  std::int64_t chatTurns = 0;
  std::int64_t processJobs = 0;
  std::int64_t voiceSessions = 0;
  std::int64_t scheduledRuns = 0;
};
[[nodiscard]] nlohmann::ordered_json updateActivityJSON(const UpdateActivity& a);

// The detail of the error that refuses an update because work became active.
struct UpdateBusy {
  UpdateActivity activity;
};
[[nodiscard]] Error updateBusyError(const UpdateActivity& activity);

// Counts running turns (less those of conversations a process job owns), process jobs, live
// voice sessions and running scheduled runs. Without a database (or its tables) those count 0.
[[nodiscard]] Result<UpdateActivity> readUpdateActivity(const Context& ctx);

// In a task of its own: every 2 seconds, once forced or idle, restarts the agent.
void restartWebUpdate(bool force, std::string version);

// What the update route works with; replaceable for tests.
struct WebUpdateService {
  std::function<std::string(const Context& ctx, const std::string& base)> latest;
  std::function<Result<UpdateActivity>(const Context& ctx)> activity;
  // base, version, busy check (empty when forced): whether it installed.
  std::function<Result<bool>(const Context& ctx, const std::string& base, const std::string& version,
                             std::function<Status()> busyCheck)>
      install;
  std::function<void(bool force, const std::string& version)> restart;

  void serveHTTP(http::ResponseWriter& w, http::Request& r) const;
};

// /ui/api/update with the real bindings.
void uiHandleUpdateNow(http::ResponseWriter& w, http::Request& r);

}  // namespace kelto
