// Stand-ins that log what later work will do.
#include "desktop/app/stand_ins.hpp"

#include "desktop/app/presenter.hpp"
#include "desktop/core/app_log.hpp"

namespace keltomac {

// Keeps the bridge's running and connected flags and a poll generation, and offers the updater as
// one shared object. A start while running changes nothing, whereas stop and restartLoop both
// raise the generation.
void BrowserBridge::start() {
  if (running_) return;
  running_ = true;
  restartLoop();
}

void BrowserBridge::stop() {
  running_ = false;
  ++generation_;
}

void BrowserBridge::restartLoop() {
  ++generation_;
  lastPollCompleted = std::chrono::system_clock::now();
}

// Reports changes only: a repeated value returns first, so a new problem text with an unchanged
// state is neither logged nor passed on.
void BrowserBridge::setConnected(bool connected, const std::string& problem) {
  if (connected == connected_) return;
  connected_ = connected;
  logLine(connected ? "[bridge] connected to " + agentBase_ + " as " + clientID_
                    : "[bridge] not connected: " + problem);
  if (onState) onState(connected);
}

AppUpdater& AppUpdater::shared() {
  static AppUpdater* u = new AppUpdater();  // lives as long as the process
  return *u;
}

void SettingsWindow::show(GtkWidget* from) { beep(from); }

}  // namespace keltomac
