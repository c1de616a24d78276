// The local CLI settings route: the status listing, and management jobs that run in the background
// holding the CLI's lifecycle lock while the page polls them.
#include "cli_engines/cli_routes.hpp"

#include <exception>
#include <map>
#include <thread>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "cli_engines/cli_accounts.hpp"
#include "cli_engines/cli_install.hpp"
#include "cli_engines/cli_profiles.hpp"
#include "cli_engines/cli_table.hpp"
#include "core/config.hpp"
#include "core/json_response.hpp"
#include "core/same_origin.hpp"

namespace kelto {
namespace {

using OrderedJson = nlohmann::ordered_json;

constexpr std::size_t kBodyLimit = 8192;
constexpr std::size_t kJobTableSoftLimit = 100;
constexpr std::size_t kMessageLimit = 1500;
constexpr std::size_t kNameLimit = 200;
constexpr auto kJobLimit = std::chrono::seconds(600);
constexpr std::string_view kActions[] = {"check", "install", "update", "archive", "reset", "restore", "delete_profile"};

struct ManagementJob {
  std::string id;
  std::string engine;
  std::string action;
  std::string status;
  std::string message;
  std::string started;
  std::string finished;
  std::string profileID;
};

OrderedJson jobJSON(const ManagementJob& job) {
  OrderedJson j;
  j["id"] = job.id;
  j["engine"] = job.engine;
  j["action"] = job.action;
  j["status"] = job.status;
  j["message"] = job.message;
  j["started"] = job.started;
  if (!job.finished.empty()) j["finished"] = job.finished;
  if (!job.profileID.empty()) j["profile_id"] = job.profileID;
  return j;
}

// Guarded by cliManagementMutex(), shared with the status cache.
std::map<std::string, ManagementJob>& jobTable() {
  static auto* table = new std::map<std::string, ManagementJob>;
  return *table;
}

std::string jobPrefix() { return config()->dataDir + ":"; }

std::string nowText() { return formatRFC3339Nano(std::chrono::system_clock::now()); }

void storeJob(const std::string& key, const ManagementJob& job) {
  std::lock_guard lk(cliManagementMutex());
  jobTable()[key] = job;
}

void insertJob(const std::string& key, const ManagementJob& job) {
  std::lock_guard lk(cliManagementMutex());
  auto& table = jobTable();
  if (table.size() >= kJobTableSoftLimit) {
    std::erase_if(table, [](const auto& entry) { return entry.second.status != "running"; });
  }
  table[key] = job;
}

struct JobRequest {
  std::string engine;
  std::string action;
  std::string name;
  std::string profileID;
};

struct WorkResult {
  Status status;
  std::string profileID;
};

WorkResult runWork(const Context& ctx, const LocalCLISpec& spec, const JobRequest& req) {
  const std::string& a = req.action;
  if (a == "check") return {cliCheckStatus(ctx, CLIRegistryQuery::kAsk, spec), ""};
  if (a == "install" || a == "update") {
    Status s = cliInstallOrUpdate(ctx, a, spec);
    // Its result is not the job's: the page shows the new status either way.
    if (s) (void)cliCheckStatus(ctx, CLIRegistryQuery::kAsk, spec);
    return {s, ""};
  }
  if (a == "archive") {
    auto id = cliArchiveCurrent(ctx, spec, trimSpace(req.name));
    if (!id) return {fail(id.error()), ""};
    return {{}, *id};
  }
  if (a == "reset" || a == "restore") {
    CLISwitchResult r = cliSwitchProfile(ctx, a == "reset" ? "" : req.profileID, spec);
    (void)cliCheckStatus(ctx, CLIRegistryQuery::kSkip, spec);  // refreshes the sign-in state only
    return {r.status, r.archiveID};
  }
  return {cliDeleteProfile(spec.ID, req.profileID), ""};
}

// The background half of a POST: owns the exclusive lifecycle lock and releases it last.
void runJob(std::string key, ManagementJob job, JobRequest req, const LocalCLISpec* spec) {
  CLILifecycleLock& lock = cliLifecycleLock(spec->ID);
  try {
    auto limited = withTimeout(Context::background(), kJobLimit);
    WorkResult work = runWork(limited.ctx, *spec, req);
    if (!work.status) {
      std::string text = work.status.error().text();
      job.status = "failed";
      job.message = cliShownOutput(text, kMessageLimit);
    } else {
      job.status = "done";
      job.message = "Completed";
    }
    job.profileID = work.profileID;
    job.finished = nowText();
    storeJob(key, job);
  } catch (const std::exception& e) {
    KLOG("[cli] management job {} {} stopped: {}", job.engine, job.action, e.what());
    job.status = "failed";
    job.message = "The operation stopped unexpectedly. Refresh the status before continuing";
    job.finished = nowText();
    storeJob(key, job);
  } catch (...) {
    job.status = "failed";
    job.message = "The operation stopped unexpectedly. Refresh the status before continuing";
    job.finished = nowText();
    storeJob(key, job);
  }
  lock.unlock();
}

void handleGet(http::ResponseWriter& w, http::Request& r) {
  if (const std::string id = r.query("job"); !id.empty()) {
    std::optional<ManagementJob> job;
    {
      std::lock_guard lk(cliManagementMutex());
      if (auto it = jobTable().find(jobPrefix() + id); it != jobTable().end()) job = it->second;
    }
    if (!job) return jsonError(w, 404, "Operation not found; refresh the CLI status");
    return jsonResponse(w, 200, jobJSON(*job));
  }
  OrderedJson items = OrderedJson::array();
  for (const LocalCLISpec& spec : localCLISpecs()) items.push_back(localCLIStatusJSON(cliStatusView(spec)));
  OrderedJson jobs = OrderedJson::array();
  {
    std::lock_guard lk(cliManagementMutex());
    const std::string prefix = jobPrefix();
    for (const auto& [key, job] : jobTable()) {
      if (key.starts_with(prefix)) jobs.push_back(jobJSON(job));
    }
  }
  OrderedJson out;
  out["items"] = std::move(items);
  out["jobs"] = std::move(jobs);
  out["os_user"] = cliOSUser();
  out["node_available"] = !cliFindNPM().empty();
  jsonResponse(w, 200, out);
}

void handlePost(http::ResponseWriter& w, http::Request& r) {
  if (!geminiLiveSameOrigin(r) || !r.headers.get("Content-Type").starts_with("application/json")) {
    return jsonError(w, 403, "Same-origin JSON required");
  }
  auto body = r.readBody(kBodyLimit);
  if (!body) return jsonError(w, 400, "Invalid request");
  auto parsed = parseJSON(*body);
  JobRequest req;
  if (!parsed || !parsed->is_object() || !readField(*parsed, "engine", req.engine) ||
      !readField(*parsed, "action", req.action) || !readField(*parsed, "name", req.name) ||
      !readField(*parsed, "profile_id", req.profileID)) {
    return jsonError(w, 400, "Invalid request");
  }
  const LocalCLISpec* spec = findLocalCLISpec(req.engine);
  if (spec == nullptr) return jsonError(w, 400, "Unknown CLI engine");
  if (std::find(std::begin(kActions), std::end(kActions), req.action) == std::end(kActions)) {
    return jsonError(w, 400, "Unknown action");
  }
  if (req.action == "archive" && (trimSpace(req.name).empty() || req.name.size() > kNameLimit)) {
    return jsonError(w, 400, "Enter a profile name (up to 200 bytes)");
  }
  if ((req.action == "restore" || req.action == "delete_profile") && !parseUUID(req.profileID)) {
    return jsonError(w, 400, "Invalid profile ID");
  }
  if (!cliLifecycleLock(spec->ID).try_lock()) {
    return jsonError(w, 409,
                     "This CLI is running or another operation is in progress. Finish its conversations before "
                     "managing it");
  }
  ManagementJob job{uuidV4(), spec->ID, req.action, "running", "Working…", nowText(), "", ""};
  const std::string key = jobPrefix() + job.id;
  insertJob(key, job);
  // From here the lock belongs to the job, which may outlive this request.
  std::thread(runJob, key, job, std::move(req), spec).detach();
  jsonResponse(w, 202, jobJSON(job));
}

}  // namespace

void uiHandleLocalCLI(http::ResponseWriter& w, http::Request& r) {
  if (r.method == "GET") return handleGet(w, r);
  if (r.method == "POST") return handlePost(w, r);
  jsonError(w, 405, "Method not allowed");
}

void registerCLIWebUIRoutes(http::ServeMux& mux, const RouteGuard& wrap) {
  mux.handle("/ui/api/local-cli", wrap(uiHandleLocalCLI));
}

}  // namespace kelto
