// The manager's update and restart routes, the chat update, and the one restart routine.
#include "ops/binary_update.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/env.hpp"
#include "core/json_response.hpp"
#include "ops/self_update.hpp"
#include "ops/update_verify.hpp"

extern char** environ;

namespace kelto {

namespace {

using namespace std::chrono_literals;

std::mutex& hooksMu() {
  static std::mutex mu;
  return mu;
}
BinaryUpdateHooks& hooksSlot() {
  static BinaryUpdateHooks hooks;
  return hooks;
}
BinaryUpdateHooks currentHooks() {
  std::lock_guard lk(hooksMu());
  return hooksSlot();
}

// Without the turn subsystem there is nothing to wait for.
void restartWhenIdle(std::string reason, std::chrono::nanoseconds delay, std::chrono::nanoseconds waitLimit) {
  if (auto hooks = currentHooks(); hooks.restartWhenIdle) return hooks.restartWhenIdle(std::move(reason), delay, waitLimit);
  std::thread([delay] {
    std::this_thread::sleep_for(delay);
    restartSelf();
  }).detach();
}

bool envSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

// The arguments the process was started with.
std::vector<std::string> startArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// Every descriptor above 2 closes on exec, the listeners too, so the new image can bind again.
void closeOnExecAbove2() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  const int own = ::dirfd(dir);
  std::vector<int> fds;
  while (const dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (end != e->d_name && *end == '\0' && fd > 2 && fd != own) fds.push_back(static_cast<int>(fd));
  }
  ::closedir(dir);
  for (int fd : fds) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

const nlohmann::ordered_json& restartReply() {
  static const nlohmann::ordered_json reply = {{"status", "restarting"}, {"message", "Restarting in 1 second..."}};
  return reply;
}

}  // namespace

std::string resolveBinaryURL(std::string_view url) {
  if (!url.empty()) return std::string(url);
  std::string host(trimSpace(config()->managerHost));
  while (!host.empty() && host.back() == '/') host.pop_back();
  if (!host.empty()) return host + "/" + updateArtifactPath();
  return updateBase() + "/" + updateArtifactPath();
}

std::string formatBytes(std::uint64_t bytes) {
  if (bytes < (std::uint64_t{1} << 20)) return fmt::format("{:.1f} KB", static_cast<double>(bytes) / 1024.0);
  return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1048576.0);
}

void handleUpdate(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") return jsonError(w, 405, "method not allowed");
  std::string url;
  if (auto body = r.readBody(64 * 1024)) {
    const auto j = nlohmann::json::parse(*body, nullptr, false);
    if (j.is_object() && j.contains("url") && j["url"].is_string()) url = j["url"].get<std::string>();
  }
  url = resolveBinaryURL(url);
  KLOG("[update] Starting self-update from {}", url);
  auto installed = installVerifiedUpdate(r.ctx(), url);
  if (!installed) return jsonError(w, updateFailureStatus(installed.error()), installed.error().text());
  KLOG("[update] Binary replaced ({} bytes). Restarting…", installed->size);
  jsonResponse(w, 200,
               nlohmann::ordered_json{{"status", "updated"},
                                      {"size", installed->size},
                                      {"message", "Restarting in 1 second..."}});
  restartWhenIdle("manager update", 1s, 20min);
}

void handleRestart(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") return jsonError(w, 405, "method not allowed");
  KLOG("[restart] manager-requested restart");
  jsonResponse(w, 200, restartReply());
  std::thread([] {
    std::this_thread::sleep_for(1s);
    restartSelf();
  }).detach();
}

std::string selfUpdate() {
  const std::string url = resolveBinaryURL("");
  KLOG("[update] /update from Telegram — checking {}", url);
  UpdateInstallOptions options;
  options.skipWhenSame = true;
  auto installed = installVerifiedUpdate(Context::background(), url, options);
  if (!installed) {
    const Error& err = installed.error();
    if (err.text().starts_with("download failed: ")) {
      return "❌ Cannot reach Manager for update: " + err.text().substr(17);
    }
    if (err.text().starts_with("download returned ")) {
      return "❌ Manager returned " + err.text().substr(18) + " — binary not available";
    }
    return "❌ Update failed: " + err.text();
  }
  if (installed->unchanged) return "";
  KLOG("[update] Binary replaced via /update Telegram command ({} bytes, {} → {}). Restarting...",
       installed->size, installed->oldMD5.substr(0, 8), installed->newMD5.substr(0, 8));
  restartWhenIdle("chat update", 1s, 20min);
  return fmt::format(
      "✅ Updated! Downloading new binary ({})...\n🔄 Restarting in 1s — new version will be live shortly.",
      formatBytes(installed->size));
}

void restartAfterUpdate(std::string reason, std::chrono::nanoseconds delay,
                        std::chrono::nanoseconds waitLimit) {
  restartWhenIdle(std::move(reason), delay, waitLimit);
}

void setBinaryUpdateHooks(BinaryUpdateHooks hooks) {
  std::lock_guard lk(hooksMu());
  hooksSlot() = std::move(hooks);
}

void restartSelf() {
  if (auto before = currentHooks().beforeRestart) before();
  if (envSet("pm_id") || envSet("PM2_HOME")) {
    KLOG("[update] exiting for pm2 to relaunch on the new binary");
    exitProcess(0);
  }
  if (const std::string su = prefixedEnv("SUPERVISOR"); su == "launchd" || su == "systemd") {
    KLOG("[update] exiting for {} to relaunch on the new binary", su);
    exitProcess(0);
  }
  if (envSet("INVOCATION_ID")) {
    KLOG("[update] exiting (non-zero) for systemd Restart=on-failure");
    exitProcess(1);
  }
  const std::string exe = runningProgramPath();
  if (exe.empty() || exe.front() != '/') exitProcess(0);
  KLOG("[update] re-exec {}", exe);
  std::vector<std::string> args = startArguments();
  if (args.empty()) args.push_back(exe);
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  closeOnExecAbove2();
  std::fflush(nullptr);
  ::execve(exe.c_str(), argv.data(), environ);
  KLOG("[update] re-exec failed: {}", std::strerror(errno));
  exitProcess(0);
}

}  // namespace kelto
