// The settings page's update route and the count of work a restart would interrupt.
#include "webui/update_now.hpp"

#include <chrono>
#include <optional>
#include <set>
#include <thread>

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/build_info.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/json_response.hpp"
#include "core/same_origin.hpp"
#include "ops/binary_update.hpp"
#include "ops/published_update.hpp"
#include "ops/self_update.hpp"
#include "turns/turn_control.hpp"
#include "voice/live_sessions.hpp"
#include "webui/webui_auth.hpp"

namespace kelto {

namespace {

using namespace std::chrono_literals;
using ojson = nlohmann::ordered_json;

constexpr size_t kUpdateNowBodyLimit = 4096;
constexpr std::string_view kBusyText = "Active work requires explicit confirmation before updating";

// A table an older or foreign schema lacks counts as empty.
bool missingTable(const Error& err) {
  const std::string& text = err.text();
  return text.find("no such table") != std::string::npos || text.find("does not exist") != std::string::npos;
}

// The request's `force`: nullopt for a body that is not one JSON object within the limit.
std::optional<bool> readForce(http::Request& r) {
  auto body = r.readBody(kUpdateNowBodyLimit);
  if (!body) return std::nullopt;
  if (trimSpace(*body).empty()) return false;
  const auto doc = nlohmann::json::parse(*body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  bool force = false;
  for (const auto& [key, value] : doc.items()) {
    if (toLowerASCII(key) != "force") continue;
    if (value.is_null()) continue;
    if (!value.is_boolean()) return std::nullopt;
    force = value.get<bool>();
  }
  return force;
}

void reply(http::ResponseWriter& w, int status, const ojson& answer) { jsonResponse(w, status, answer); }

}  // namespace

ojson updateActivityJSON(const UpdateActivity& a) {
  return ojson{{"total", a.total},
              {"chat_turns", a.chatTurns},
              {"process_jobs", a.processJobs},
              {"voice_sessions", a.voiceSessions},
              {"scheduled_runs", a.scheduledRuns}};
}

Error updateBusyError(const UpdateActivity& activity) {
  return Error(std::string(kBusyText)).withDetail(UpdateBusy{activity});
}

Result<UpdateActivity> readUpdateActivity(const Context& ctx) {
  UpdateActivity a;
  std::set<std::string> jobKeys;
  const auto db = agentDB();
  if (db) {
    auto rows = db->query(
        ctx, "SELECT session_key FROM process_runs WHERE state IN ('accepted','starting','running')");
    if (!rows) {
      if (!missingTable(rows.error())) return fail("Cannot check running project jobs");
    } else {
      while (rows->next()) {
        std::optional<std::string> key;
        TRY(rows->scan(key));
        ++a.processJobs;
        if (key && !key->empty()) jobKeys.insert(*key);
      }
      TRY(rows->err());
    }
  }
  for (const std::string& key : runningTurnKeys()) {
    if (!jobKeys.contains(key)) ++a.chatTurns;
  }
  if (db) {
    std::int64_t n = 0;
    auto counted =
        db->queryRow(ctx, "SELECT COUNT(*) FROM local_schedule_runs WHERE status='running'", {}, n);
    if (!counted && !missingTable(counted.error())) return fail(counted.error());
    a.scheduledRuns = counted ? n : 0;
  }
  a.voiceSessions = geminiLiveCount();
  a.total = a.chatTurns + a.processJobs + a.voiceSessions + a.scheduledRuns;
  return a;
}

void restartWebUpdate(bool force, std::string version) {
  std::thread([force, version = std::move(version)] {
    for (;;) {
      std::this_thread::sleep_for(2s);
      if (force) break;
      auto a = readUpdateActivity(Context::background());
      if (a && a->total == 0) break;
    }
    KLOG("[webui] restarting for v{} (force={})", version, force);
    restartSelf();
  }).detach();
}

void WebUpdateService::serveHTTP(http::ResponseWriter& w, http::Request& r) const {
  const bool post = r.method == "POST";
  if (!post && r.method != "GET") return jsonError(w, 405, "Method not allowed");
  bool force = false;
  if (post) {
    if (!geminiLiveSameOrigin(r) || !r.headers.get("Content-Type").starts_with("application/json")) {
      return jsonError(w, 403, kSameOriginJSONRequired);
    }
    auto f = readForce(r);
    if (!f) return jsonError(w, 400, "Invalid JSON");
    force = *f;
  }

  const auto cfg = config();
  const std::string base = updateBase();
  const std::string latestVersion = latest(r.ctx(), base);
  const bool newer = !latestVersion.empty() && versionLess(cfg->version, latestVersion);
  ojson answer{
      {"current", cfg->version}, {"latest", latestVersion}, {"base", base},
      {"newer", newer},          {"git_sha", kBuildGitSha}, {"auto_update_disabled", cfg->disableAutoUpdate}};

  auto counted = activity(r.ctx());
  const UpdateActivity first = counted ? *counted : UpdateActivity{};
  answer["activity"] = updateActivityJSON(first);
  answer["busy"] = first.total > 0;
  if (!counted) {
    answer["error"] = counted.error().text();
    return reply(w, 503, answer);
  }
  if (latestVersion.empty()) answer["error"] = "could not read " + base + "/binary-dir/version";
  if (!post || !newer) return reply(w, 200, answer);

  UpdateActivity busyCount = first;
  if (first.total == 0 || force) {
    std::function<Status()> busyCheck;
    if (!force) {
      // Work may have started during the download; it is counted again just before the swap.
      busyCheck = [this, ctx = r.ctx()]() -> Status {
        auto again = activity(ctx);
        if (!again) return fail(again.error());
        if (again->total > 0) return std::unexpected(updateBusyError(*again));
        return {};
      };
    }
    auto installed = install(r.ctx(), base, latestVersion, std::move(busyCheck));
    const UpdateBusy* busy = installed ? nullptr : errorAs<UpdateBusy>(installed.error());
    if (busy == nullptr) {
      const bool done = installed && *installed;
      answer["updated"] = done;
      answer["restarting"] = done;
      answer["forced"] = force;
      if (!installed) answer["error"] = installed.error().text();
      reply(w, 200, answer);
      if (done) {
        KLOG("[webui] update to v{} requested from {} (force={}, active={})", latestVersion,
             clientAddress(r.remoteAddr), force, first.total);
        restart(force, latestVersion);
      }
      return;
    }
    busyCount = busy->activity;
  }
  answer["activity"] = updateActivityJSON(busyCount);
  answer["busy"] = true;
  answer["confirmation_required"] = true;
  answer["updated"] = false;
  reply(w, 200, answer);
}

void uiHandleUpdateNow(http::ResponseWriter& w, http::Request& r) {
  static const WebUpdateService service{
      .latest = [](const Context& ctx, const std::string& base) { return publishedVersion(ctx, base); },
      .activity = [](const Context& ctx) { return readUpdateActivity(ctx); },
      .install =
          [](const Context& ctx, const std::string& base, const std::string& version,
             std::function<Status()> busyCheck) {
            return installPublishedUpdate(ctx, base, version, std::move(busyCheck));
          },
      .restart = [](bool force, const std::string& version) { restartWebUpdate(force, version); },
  };
  service.serveHTTP(w, r);
}

}  // namespace kelto
