// Parts of the app that later work replaces, with their final interfaces: the appearance and
// the settings window.
#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace keltomac {

// The app's light, dark or system mode; this build follows the system.
class AppAppearance {
 public:
  static AppAppearance& shared();
};

// Keeps one agent page in the app's light or dark mode; this build leaves the page its own.
class AgentAppearanceBridge {
 public:
  std::optional<std::string> agentURL;
  void refresh() {}
};

namespace SettingsWindow {
// Not in this build: a beep.
void show(GtkWidget* from);
}  // namespace SettingsWindow

}  // namespace keltomac
