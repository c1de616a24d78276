// /ui/api/support-bundle: support-bundle exports as background jobs of the signed-in user, one
// building at a time, each in a private folder of the data directory that expires after 30 minutes.
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/serve_content.hpp"
#include "base/text.hpp"
#include "base/timer.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/json_response.hpp"
#include "core/same_origin.hpp"
#include "ops/support_bundle.hpp"
#include "webui/webui_auth.hpp"
#include "webui/webui_server.hpp"

namespace kelto {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Used three times in create(): for the expiry shown to the client, the deadline of the build and
// the timer that drops the job. All three must agree, or the client is told a time at which the
// bundle is already gone.
constexpr auto kJobLife = std::chrono::minutes(30);

// state starts as "building" and runSupportJob moves it once, to "ready" or "failed". Progress,
// result and state change under JobTable::mu after the job is in the table; dir and path stay
// fixed from then on, so the worker reads them without the lock.
struct supportJob {
  std::string id, state = "building", filename, error, expires;
  std::int64_t files = 0, bytes = 0, size = 0, omitted = 0;
  bool includeKeys = false, includeWorkspace = false, encrypted = false;
  std::string owner, dir, path;
  std::function<void()> cancel;

  // Leaves out owner, dir and path, so neither the session key nor server paths reach the client.
  // Call it with the table locked, because the worker may be updating the same fields.
  ordered_json toJSON() const {
    ordered_json j;
    j["id"] = id;
    j["state"] = state;
    j["files"] = files;
    j["bytes"] = bytes;
    if (size != 0) j["size"] = size;
    if (omitted != 0) j["omitted"] = omitted;
    j["filename"] = filename;
    if (!error.empty()) j["error"] = error;
    j["expires_at"] = expires;
    j["include_keys"] = includeKeys;
    j["include_workspace"] = includeWorkspace;
    j["encrypted"] = encrypted;
    return j;
  }
};

// preparing is separate from the map on purpose: deleting or expiring a building job erases its
// entry at once, but the flag stays true until the worker returns, so a new POST still gets 409 in
// between. create() clears the map before it adds a job, so there is at most one entry.
struct JobTable {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<supportJob>> jobs;
  bool preparing = false;
};

// Allocated once and never destroyed, so detached workers and timer callbacks can still lock it
// while the process is shutting down.
JobTable& table() {
  static auto* t = new JobTable();
  return *t;
}

// Errors are swallowed and a missing directory is not an error, so calling this twice for the same
// job does no harm.
void removeDir(const std::string& dir) {
  std::error_code ec;
  if (!dir.empty()) std::filesystem::remove_all(dir, ec);
}

std::string supportOwner(const http::Request& r) {
  auto cookie = uiSessionCookie(r);
  if (!cookie || cookie->empty()) return "";
  return uiSessionKey(*cookie);
}

void noStore(http::ResponseWriter& w) {
  w.header().set("Cache-Control", "no-store");
  w.header().set("X-Content-Type-Options", "nosniff");
}

// The minimum counts characters, the maximum counts bytes: 12 two-byte letters (24 bytes) pass,
// 400 three-byte characters (1200 bytes) do not. Twelve spaces fail because nothing is left after
// trimming.
bool passwordFits(const std::string& p) {
  return validUTF8(p) && runeCount(p) >= 12 && p.size() <= 1024 && !trimSpace(p).empty();
}

// Runs on the detached thread. The build must happen without the table's lock, since the progress
// callback takes it for each report and std::mutex is not recursive.
void runSupportJob(Context ctx, std::shared_ptr<supportJob> job, supportOptions opts, Config cfg) {
  SupportProgress progress = [job](const std::string&, std::size_t files, std::uint64_t bytes) {
    std::lock_guard lk(table().mu);
    job->files = static_cast<std::int64_t>(files);
    job->bytes = static_cast<std::int64_t>(bytes);
  };
  std::shared_ptr<Database> db = agentDB();
  auto built = buildSupportBundle(ctx, db.get(), opts, job->dir, job->path, progress, cfg);
  // Wipes the password as soon as the build is done with it; a plain memset on a buffer that is
  // not read again could be optimised away.
  OPENSSL_cleanse(opts.password.data(), opts.password.size());
  std::function<void()> cancel;
  {
    std::lock_guard lk(table().mu);
    JobTable& t = table();
    t.preparing = false;
    cancel = job->cancel;
    auto it = t.jobs.find(job->id);
    // The entry is gone when the job was deleted or expired during the build. Those paths leave
    // the directory of a building job alone, so removing it falls to this thread.
    if (it == t.jobs.end() || it->second != job) {
      removeDir(job->dir);
    } else if (!built) {
      job->state = "failed";
      // Tested before cancel is called below; the other way round, a genuine build failure would
      // be reported as a cancellation.
      if (ctx.done()) {
        job->error = "Export cancelled or exceeded the 30-minute preparation limit.";
      } else if (built.error().text().find("export limit") != std::string::npos) {
        // Only limit errors are passed on in the builder's words; other failures get the fixed
        // text below.
        job->error = built.error().text();
      } else {
        job->error =
            "Support bundle could not be prepared. Check available disk space and file access, then try "
            "again.";
      }
      removeDir(job->dir);
    } else if (struct stat st{}; ::stat(job->path.c_str(), &st) != 0) {
      job->state = "failed";
      job->error = "Export file unavailable.";
      removeDir(job->dir);
    } else {
      job->state = "ready";
      // Replaces the running count from the progress callback with the final number of entries;
      // bytes keeps the last reported value.
      job->files = static_cast<std::int64_t>(built->entries.size());
      job->omitted = static_cast<std::int64_t>(built->omissions.size());
      job->size = static_cast<std::int64_t>(st.st_size);
    }
  }
  if (cancel) cancel();
}

void create(http::ResponseWriter& w, http::Request& r, const std::string& owner) {
  if (!geminiLivePOST(w, r)) return;
  auto body = r.readBody(8192);
  if (!body) return jsonError(w, 400, "invalid export options");
  auto first = parseFirstJSONValue(*body);
  if (!first || !first->value.is_object() ||
      !rejectUnknownKeys(first->value, {"include_keys", "include_workspace", "encrypt", "password"})) {
    return jsonError(w, 400, "invalid export options");
  }
  supportOptions opts;
  const json& v = first->value;
  if (!readField(v, "include_keys", opts.includeKeys) ||
      !readField(v, "include_workspace", opts.includeWorkspace) || !readField(v, "encrypt", opts.encrypt) ||
      !readField(v, "password", opts.password)) {
    return jsonError(w, 400, "invalid export options");
  }
  // first->size is where the first JSON value ended, so {"encrypt":false} {} is refused here while
  // trailing white space passes.
  if (!trimSpace(std::string_view(*body).substr(first->size)).empty())
    return jsonError(w, 400, "one JSON object required");
  if (opts.encrypt && !passwordFits(opts.password))
    return jsonError(w, 400, "Use a password of at least 12 characters (at most 1024 bytes).");
  if (!opts.encrypt && !opts.password.empty())
    return jsonError(w, 400, "Enable encryption to use a password.");

  // Held until the job is registered and its answer copied, so that testing preparing and setting
  // it are one step and two simultaneous POSTs cannot both start a build.
  std::unique_lock lk(table().mu);
  JobTable& t = table();
  if (t.preparing) return jsonError(w, 409, "A support bundle is already being prepared.");
  // No build is running at this point, so the old directory can go whatever the job's state. The
  // owner is not compared: a new export replaces that of another session too.
  for (auto& [id, old] : t.jobs) {
    if (old->cancel) old->cancel();
    removeDir(old->dir);
  }
  t.jobs.clear();

  const std::shared_ptr<const Config> live = config();
  // mkdtemp rewrites the six X in place. The prefix is what cleanupSupportBundles looks for after
  // a restart.
  std::string tmpl = live->dataDir + "/" + std::string(kSupportBundleTmpPrefix) + "XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr)
    return jsonError(w, 500, "Cannot create a private export directory.");
  if (::chmod(tmpl.c_str(), 0700) != 0) {
    removeDir(tmpl);
    return jsonError(w, 500, "Cannot protect the export directory.");
  }
  const auto now = std::chrono::system_clock::now();
  auto job = std::make_shared<supportJob>();
  job->id = uuidV4();
  job->filename = supportBundleFileName(now, opts.encrypt);
  // Floored to whole seconds because %S would otherwise print a fraction: 10:00:00.750 becomes
  // 10:30:00Z.
  job->expires =
      fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", std::chrono::floor<std::chrono::seconds>(now + kJobLife));
  job->includeKeys = opts.includeKeys;
  job->includeWorkspace = opts.includeWorkspace;
  job->encrypted = opts.encrypt;
  job->owner = owner;
  job->dir = tmpl;
  job->path = tmpl + "/" + job->filename;
  // Based on the background context, not the request's, so the build goes on after the 202 has
  // been sent.
  auto [ctx, cancel] = withTimeout(Context::background(), kJobLife);
  job->cancel = cancel;
  t.jobs[job->id] = job;
  t.preparing = true;

  // A copy through the file form, so the job holds nothing of the live record.
  Config copy = defaultConfig();
  auto text = encodeConfigFile(*live);
  if (!text || !applyConfigFile(copy, *text)) {
    // The job is already registered, so each step has to be undone; a preparing flag left true
    // would answer later POSTs with 409 until a restart.
    cancel();
    removeDir(tmpl);
    t.jobs.erase(job->id);
    t.preparing = false;
    return jsonError(w, 500, "Cannot snapshot the agent configuration.");
  }
  copy.dataDir = live->dataDir;
  copy.version = live->version;
  // Taken before the worker starts, so the reply shows the job as "building" with zero counts.
  const ordered_json answer = job->toJSON();
  lk.unlock();

  std::thread([ctx = ctx, job, opts = std::move(opts), copy = std::move(copy)]() mutable {
    runSupportJob(ctx, job, std::move(opts), std::move(copy));
  }).detach();
  // The callback shares ownership of the job, so the record outlives its table entry. For a job
  // still building it cancels and erases, and the worker then removes the directory.
  TimerService::instance().schedule(std::chrono::steady_clock::now() + kJobLife, [job] {
    std::lock_guard lk(table().mu);
    auto it = table().jobs.find(job->id);
    if (it == table().jobs.end() || it->second != job) return;
    if (job->cancel) job->cancel();
    if (job->state != "building") removeDir(job->dir);
    table().jobs.erase(it);
  });
  noStore(w);
  jsonResponse(w, 202, answer);
}

}  // namespace

void uiHandleSupportBundle(http::ResponseWriter& w, http::Request& r) {
  noStore(w);
  const std::string owner = supportOwner(r);
  if (owner.empty()) return jsonError(w, 401, "login required");
  if (!geminiLiveSameOrigin(r)) return jsonError(w, 403, "same-origin request required");
  if (r.method == "POST") return create(w, r, owner);
  if (r.method != "GET" && r.method != "DELETE") {
    w.header().set("Allow", "GET, POST, DELETE");
    return jsonError(w, 405, "method not allowed");
  }
  std::unique_lock lk(table().mu);
  auto it = table().jobs.find(r.query("id"));
  // Another session's job gets the same 404 as an unknown id, which does not reveal that the id
  // exists.
  if (it == table().jobs.end() || it->second->owner != owner)
    return jsonError(w, 404, "Export not found or expired. Create a new bundle.");
  std::shared_ptr<supportJob> job = it->second;
  if (r.method == "DELETE") {
    if (!r.headers.get("Content-Type").starts_with("application/json"))
      return jsonError(w, 403, "same-origin JSON request required");
    if (job->cancel) job->cancel();
    // While the state is "building" the worker may still be writing there; it finds the entry
    // missing and cleans up itself.
    if (job->state != "building") removeDir(job->dir);
    table().jobs.erase(it);
    return jsonResponse(w, 200, json{{"deleted", true}});
  }
  if (r.query("download") == "1") {
    if (job->state != "ready") return jsonError(w, 409, "Export is not ready.");
    // Opened under the lock so that a delete or expiry cannot come between the state check and the
    // open. Once open, the file stays readable through fd even if its directory is removed, so the
    // transfer runs unlocked.
    int fd = ::open(job->path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return jsonError(w, 410, "Export expired. Create a new bundle.");
    const std::string filename = job->filename;
    const bool encrypted = job->encrypted;
    lk.unlock();
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      return jsonError(w, 410, "Export expired. Create a new bundle.");
    }
    w.header().set("Content-Disposition", "attachment; filename=" + quote(filename));
    w.header().set("Content-Type", encrypted ? "application/octet-stream" : "application/zip");
    http::serveFileContent(w, r, fd, static_cast<std::uint64_t>(st.st_size),
                           std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec));
    ::close(fd);
    return;
  }
  const ordered_json copy = job->toJSON();
  lk.unlock();
  jsonResponse(w, 200, copy);
}

// Removes directories left by an earlier run, whose job table died with the process. The once flag
// matters: a later pass would match the directory of a live job as well.
void cleanupSupportBundles() {
  static std::once_flag once;
  std::call_once(once, [] {
    const std::string dir = config()->dataDir;
    std::error_code ec;
    // With the error_code overload an unreadable data directory gives an empty loop instead of an
    // exception.
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      if (e.path().filename().string().starts_with(kSupportBundleTmpPrefix)) removeDir(e.path().string());
    }
  });
}

}  // namespace kelto
