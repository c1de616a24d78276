// The Agents menu as plain data (titles, actions, keys, enabled states and check marks), made
// afresh from the agent list, the current agent and this computer's agent.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "desktop/core/settings.hpp"

namespace keltomac {

struct MenuItem;
using MenuSection = std::vector<MenuItem>;

struct MenuItem {
  std::string title;
  std::string action;  // an application action's name; empty: no action (the item is disabled)
  std::optional<int> target;  // the action's parameter
  std::string accel;          // GTK accelerator text, empty for none
  std::string tooltip;
  bool enabled = true;
  std::optional<bool> checked;
  std::vector<MenuSection> submenu;
  bool operator==(const MenuItem&) const = default;
};

struct LocalAgentMenuFacts {
  bool installed = false;
  bool running = false;  // the child process exists and runs, whatever state it reported
  bool linked = false;
  bool cloudEngine = false;
  bool autostart = true;
  std::string stateWord;
};

struct AgentsMenuInputs {
  std::vector<AgentEntry> agents;
  int currentIndex = 0;
  AgentEntry current;
  bool currentIsLocal = false;
  LocalAgentMenuFacts local;
};

// Sections in order; a separator stands between two sections.
std::vector<MenuSection> agentsMenu(const AgentsMenuInputs& in);

}  // namespace keltomac
