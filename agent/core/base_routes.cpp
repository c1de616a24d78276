// Access wrapper and base routes of the agent API.
#include "core/base_routes.hpp"

#include <atomic>
#include <limits>
#include <memory>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "core/build_info.hpp"
#include "core/config.hpp"
#include "core/control_body.hpp"
#include "core/database.hpp"
#include "core/json_response.hpp"
#include "core/program_path.hpp"

namespace kelto {
namespace {

// Holds an immutable set of hooks that is replaced as a whole. It starts with an empty set, so a
// load never gives a null pointer and callers only test the single members. The object is never
// destroyed, so threads still serving during exit can use it.
std::atomic<std::shared_ptr<const BaseRouteHooks>>& routeHooks() {
  static auto* hooks =
      new std::atomic<std::shared_ptr<const BaseRouteHooks>>(std::make_shared<const BaseRouteHooks>());
  return *hooks;
}

// The executable's digest, recomputed only when its size or modification time changes.
struct VersionDigest {
  // Held through the whole hashing, so requests arriving together wait for one read of the file
  // and then take its result.
  std::mutex mu;
  std::string path;
  // No file has size -1, so the first call cannot match and has to compute the digest.
  off_t size = -1;
  struct timespec mtime {};
  std::string md5;
};

VersionDigest& versionDigest() {
  static VersionDigest* d = new VersionDigest();
  return *d;
}

// Returns the MD5 and the size, from the kept entry if path, size and modification time to the
// nanosecond all agree with a new stat. The entry is replaced only after a complete read, so a
// failed one leaves the earlier digest usable.
Result<std::pair<std::string, std::uint64_t>> executableDigest(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(osError("open", path, errno));
  VersionDigest& d = versionDigest();
  std::lock_guard lk(d.mu);
  if (d.path == path && d.size == st.st_size && d.mtime.tv_sec == st.st_mtim.tv_sec &&
      d.mtime.tv_nsec == st.st_mtim.tv_nsec) {
    return std::make_pair(d.md5, static_cast<std::uint64_t>(d.size));
  }
  // Read piece by piece: a debug build's binary runs to hundreds of megabytes.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(osError("open", path, errno));
  Md5 md5;
  std::string buf(1 << 20, '\0');
  off_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may itself overwrite errno.
      const int err = errno;
      ::close(fd);
      return fail(osError("read", path, err));
    }
    if (n == 0) break;
    md5.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    total += n;
  }
  ::close(fd);
  d.path = path;
  d.size = total;
  // The time comes from the stat before the read. A file written to while it was being hashed has
  // a later time at the next call and is hashed again.
  d.mtime = st.st_mtim;
  d.md5 = md5.finishHex();
  return std::make_pair(d.md5, static_cast<std::uint64_t>(d.size));
}

}  // namespace

// Requests that already loaded the former set keep it alive through their shared pointer and
// finish with it.
void setBaseRouteHooks(BaseRouteHooks hooks) {
  routeHooks().store(std::make_shared<const BaseRouteHooks>(std::move(hooks)));
}

// The returned handler takes one snapshot of configuration and hooks per request, so all its
// checks agree even if either is replaced meanwhile. The order is fixed: a blocked path gets 403
// before any look at the token, and the two-factor gate runs only for a request whose token was
// right.
http::Handler requireAuth(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    auto cfg = config();
    const auto hooks = routeHooks().load();
    const std::string path = http::cleanPath(r.path);
    if (cfg->standalone && hooks->standaloneBlockedPath && hooks->standaloneBlockedPath(path)) {
      return jsonError(w, 403, "standalone mode: manager-driven endpoint disabled");
    }
    const std::string auth = r.headers.get("Authorization");
    constexpr std::string_view kPrefix = "Bearer ";
    // The prefix is matched with its exact case and must be followed by something: "Bearer " alone
    // is 7 characters long and gets 401.
    if (auth.size() <= kPrefix.size() || auth.compare(0, kPrefix.size(), kPrefix) != 0) {
      return jsonError(w, 401, "authorization required");
    }
    std::string_view token = std::string_view(auth).substr(kPrefix.size());
    // Constant time: the comparison must not reveal how much of a guessed token was right.
    if (cfg->managerToken.empty() || !constantTimeEqual(token, cfg->managerToken)) {
      return jsonError(w, 401, "invalid token");
    }
    if (path == "/2fa" || !hooks->twoFactorGate) return next(w, r);
    // The gate receives next and decides whether it runs, so nothing may be written to the
    // response after this call.
    hooks->twoFactorGate(next, w, r);
  };
}

void handleHealth(http::ResponseWriter& w, http::Request&) {
  // The steady clock keeps the uptime unaffected when the system time is set.
  auto up =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - programStartTime());
  nlohmann::ordered_json j;
  j["ok"] = true;
  j["version"] = kBuildVersion;
  j["uptime_seconds"] = up.count() < 0 ? 0 : up.count();
  jsonResponse(w, 200, j);
}

// The first request after a start reads the whole executable to hash it; later ones usually cost a
// single stat. If the file cannot be read the answer is 500, without a partial record.
void handleVersion(http::ResponseWriter& w, http::Request&) {
  const std::string path = startedExecutablePath();
  if (path.empty()) return jsonError(w, 500, "cannot find executable path");
  auto digest = executableDigest(path);
  if (!digest) return jsonError(w, 500, digest.error().text());
  nlohmann::ordered_json j;
  j["version"] = kBuildVersion;
  j["md5"] = digest->first;
  j["size"] = digest->second;
  j["path"] = path;
  const auto hooks = routeHooks().load();
  j["busy"] = hooks->busy ? hooks->busy() : false;
  j["git_sha"] = kBuildGitSha;
  j["git_dirty"] = kBuildGitDirty;
  j["build_time"] = kBuildTime;
  jsonResponse(w, 200, j);
}

// The queue is emptied before the conversation. If that fails, the request ends with 500 and the
// conversation is left as it was, so the caller can simply try again.
void handleClear(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") return jsonError(w, 405, "method not allowed");
  const std::string key = sessionKeyOfControlBody(readBodyPrefix(r, std::numeric_limits<size_t>::max()));
  if (databaseOpen()) {
    const auto hooks = routeHooks().load();
    if (hooks->clearQueue && !hooks->clearQueue(key))
      return jsonError(w, 500, "could not clear message queue");
    if (hooks->clearConversation) hooks->clearConversation(key);
  }
  nlohmann::ordered_json j;
  j["status"] = "cleared";
  j["session_key"] = key;
  jsonResponse(w, 200, j);
}

// Finding nothing to stop is not an error: both outcomes answer 200, and the caller tells them
// apart by "status" or by the count in "stopped". A missing hook counts as 0.
void handleStop(http::ResponseWriter& w, http::Request& r) {
  const std::string key = sessionKeyOfControlBody(readBodyPrefix(r, 4096));
  const auto hooks = routeHooks().load();
  const int count = hooks->stop ? hooks->stop(key) : 0;
  nlohmann::ordered_json j;
  if (count > 0) {
    j["status"] = "stopped";
    j["stopped"] = count;
  } else {
    j["status"] = "nothing to stop";
    j["stopped"] = 0;
  }
  jsonResponse(w, 200, j);
}

void registerNotAvailable(http::ServeMux& mux, const RouteGuard& guard, std::string_view feature,
                          std::initializer_list<std::string_view> paths) {
  for (std::string_view path : paths)
    mux.handle(std::string(path), guard(notAvailableHandler(std::string(feature))));
}

// A small table of its own for the base routes. buildAgentMux registers the same four paths
// itself, so a multiplexer should get them from one of the two, not both.
void registerBaseRoutes(http::ServeMux& mux, const RouteGuard& guard) {
  mux.handle("/health", handleHealth);
  mux.handle("/stop", guard(handleStop));
  mux.handle("/version", handleVersion);
  mux.handle("/clear", guard(handleClear));
}

}  // namespace kelto
