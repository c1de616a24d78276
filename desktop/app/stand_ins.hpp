// Parts of the app that later work replaces, with their final interfaces: the browser bridge,
// the updater and the settings window.
#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace keltomac {

// The long-poll bridge to an agent's browser; this build never connects it.
class BrowserBridge {
 public:
  BrowserBridge(std::string agentBase, std::string clientID)
      : agentBase_(std::move(agentBase)), clientID_(std::move(clientID)) {}
  void start();
  void stop();
  void restartLoop();
  void setConnected(bool connected, const std::string& problem);

  int lastStatus = 0;
  std::function<void(bool)> onState;
  const std::string& clientID() const { return clientID_; }
  std::chrono::system_clock::time_point lastPollCompleted = std::chrono::system_clock::now();

 private:
  std::string agentBase_;
  std::string clientID_;
  bool running_ = false;
  long generation_ = 0;
  bool connected_ = false;
};

// App updates are not offered by this build: the updater stays idle.
class AppUpdater {
 public:
  enum class Phase { kIdle, kChecking, kAvailable, kDownloading, kInstalling, kRestarting, kUpToDate, kFailed };
  static AppUpdater& shared();
  Phase phase() const { return Phase::kIdle; }
  void start() {}
  void check(bool manual) { (void)manual; }
  void install() {}
  std::function<void(Phase, const std::string&)> onPhase;
};

namespace SettingsWindow {
// Not in this build: a beep.
void show(GtkWidget* from);
}  // namespace SettingsWindow

}  // namespace keltomac
