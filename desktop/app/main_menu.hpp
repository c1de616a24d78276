// The main menu: a GMenu menubar of five menus over application actions (all reachable over
// D-Bus), their keys, check marks and enabled states, and the Agents menu rebuilt on every change.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>

#include "desktop/core/menu_model.hpp"

namespace keltomac {

class MainMenu {
 public:
  struct Hooks {
    // Runs an action by name, with its integer parameter where it has one.
    std::function<void(const std::string& action, int parameter)> activate;
    std::function<AgentsMenuInputs()> agents;
    std::function<bool()> hasFront;
  };
  MainMenu(GtkApplication* app, Hooks hooks);
  ~MainMenu();
  MainMenu(const MainMenu&) = delete;
  MainMenu& operator=(const MainMenu&) = delete;

  // GTK has no menu-will-open: the owner calls this whenever the list, the front window or the
  // local agent's state changes.
  void rebuildAgents();
  // Window actions are enabled exactly while there is a front agent window.
  void validate();
  void setAgentCursorShown(bool shown);

 private:
  void addActions();
  GSimpleAction* add(const char* name, const GVariantType* parameter = nullptr, GVariant* state = nullptr);

  GtkApplication* app_;
  Hooks hooks_;
  GMenu* agents_ = nullptr;
};

}  // namespace keltomac
