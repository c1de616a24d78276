// The app's updater: it looks for a newer release in the signed manifest of the update base,
// shortly after start and every six hours or when asked, and on request downloads, checks and
// unpacks it, puts the new app folder in place of the running one and relaunches.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <glib.h>

#include "base/error.hpp"
#include "desktop/core/app_update/release_manifest.hpp"

namespace keltomac {

class AgentRequest;

struct UpdatePhase {
  enum class Kind { kAvailable, kDownloading, kFailed, kIdle, kChecking, kInstalling, kRestarting, kUpToDate };
  Kind kind = Kind::kIdle;
  std::string text;  // the version of kAvailable, the message of kFailed
  int percent = 0;   // kDownloading

  static UpdatePhase of(Kind kind) { return {kind, "", 0}; }
  static UpdatePhase available(std::string version) { return {Kind::kAvailable, std::move(version), 0}; }
  static UpdatePhase downloading(int percent) { return {Kind::kDownloading, "", percent}; }
  static UpdatePhase failed(std::string message) { return {Kind::kFailed, std::move(message), 0}; }
  bool operator==(const UpdatePhase&) const = default;
};

class AppUpdater : public std::enable_shared_from_this<AppUpdater> {
 public:
  using Phase = UpdatePhase;
  struct Options {
    std::string appFolder;  // the KeltoMac.app folder that an update replaces
    std::string appVersion;
    std::function<std::string()> updateBase;
    std::function<std::vector<std::string>()> trustedKeys;  // PEM public keys
    std::chrono::milliseconds firstCheck{8000};
    std::chrono::milliseconds period{std::chrono::hours(6)};
    std::chrono::milliseconds manifestTimeout{15000};
    std::chrono::milliseconds downloadStall{60000};  // the longest wait for the next piece
    std::chrono::milliseconds terminateAfter{300};
    // Starts the new version once this process has gone; spawnRelaunch by default.
    std::function<kelto::Status(const std::string& appFolder)> relaunch;
  };

  // The app's one updater, over the running app folder, appVersion() and the defaults.
  static AppUpdater& shared();
  static Options defaultOptions();
  static std::shared_ptr<AppUpdater> create(Options options);
  ~AppUpdater();
  AppUpdater(const AppUpdater&) = delete;
  AppUpdater& operator=(const AppUpdater&) = delete;

  // The update button's text for a phase.
  static std::string describe(const Phase& phase);

  const Phase& phase() const { return phase_; }
  const std::optional<UpdateRelease>& release() const { return release_; }
  // One automatic check after firstCheck, then one every period. Called once.
  void start();
  void check(bool manual);
  // Downloads and installs the known release; without one, a manual check.
  void install();
  // Ends the timers and the requests in flight.
  void stop();

  // Every phase change, on the main loop, after the change.
  std::function<void(const Phase&)> onPhase;
  // Asked terminateAfter after the relaunch has started.
  std::function<void()> terminate;

 private:
  explicit AppUpdater(Options options) : options_(std::move(options)) {}
  void setPhase(Phase phase);
  void fail(const std::string& message);
  void downloaded(const UpdateRelease& release, const std::string& work);
  void installed(const UpdateRelease& release, const std::string& work, const std::string& note);

  Options options_;
  Phase phase_;
  std::optional<UpdateRelease> release_;
  guint firstTimer_ = 0;
  guint periodTimer_ = 0;
  std::map<int, std::shared_ptr<AgentRequest>> checks_;
  int lastCheck_ = 0;
  std::shared_ptr<AgentRequest> download_;
};

}  // namespace keltomac
