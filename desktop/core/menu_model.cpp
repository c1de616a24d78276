// One item per agent with Ctrl+1 to Ctrl+9 for the first nine, the list's operations, then the
// Local Agent submenu; what is enabled follows the Part's rules item by item.
#include "desktop/core/menu_model.hpp"

namespace keltomac {

// Items are filled by position in MenuItem's field order: title, action, target, accelerator,
// tooltip, enabled, checked, submenu. Inserting a field in that struct shifts the values here.
std::vector<MenuSection> agentsMenu(const AgentsMenuInputs& in) {
  std::vector<MenuSection> menu;
  MenuSection agents;
  for (size_t i = 0; i < in.agents.size(); ++i) {
    // The target is the zero-based list index while the key is one higher: the first agent has
    // target 0 and Ctrl+1. Agent items carry a check state of true or false, not an empty one.
    MenuItem item{in.agents[i].label, "switch-agent", static_cast<int>(i), "", in.agents[i].url, true,
                  static_cast<int>(i) == in.currentIndex, {}};
    if (i < 9) item.accel = "<Control>" + std::to_string(i + 1);
    agents.push_back(std::move(item));
  }
  // Keeps the first section from being empty; with no action, the item is only a label.
  if (in.agents.empty()) agents.push_back({"No agent configured", "", {}, "", "", false, {}, {}});
  menu.push_back(std::move(agents));

  bool any = !in.agents.empty();
  // Disconnecting needs at least two agents, so the last one cannot be removed from this menu.
  menu.push_back({
      {"New Agent Window…", "new-agent-window", {}, "", "", true, {}, {}},
      {"Manage Agents…", "manage-agents", {}, "<Shift><Control>a", "", true, {}, {}},
      {"Rename Current Agent…", "rename-agent", {}, "", "", any, {}, {}},
      {"Add Agent…", "add-agent", {}, "<Control>n", "", true, {}, {}},
      {"Disconnect Current Agent", "remove-agent", {}, "", "", in.agents.size() > 1, {}, {}},
  });
  menu.push_back({
      {"Edit Agent URL…", "edit-agent-url", {}, "", "", any && !in.currentIsLocal, {}, {}},
      {"Forget This Agent's Certificate", "forget-certificate", {}, "", "", in.current.certSHA256.has_value(), {}, {}},
  });

  const LocalAgentMenuFacts& l = in.local;
  MenuSection cloud = {
      {"Status: " + l.stateWord, "", {}, "", "", false, {}, {}},
  };
  // Stop and Restart look at running alone, while Start also needs an installed agent. Once
  // linked, the cloud item stays as a disabled confirmation.
  MenuSection control = {
      {l.installed ? "Change Engine / Re-run Setup…" : "Set Up Local Agent…", "setup-local", {}, "", "", true, {}, {}},
      {"Start", "start-local", {}, "", "", l.installed && !l.running, {}, {}},
      {"Stop", "stop-local", {}, "", "", l.running, {}, {}},
      {"Restart", "restart-local", {}, "", "", l.running, {}, {}},
      {l.linked ? "Connected to Kelto Cloud ✓" : "Connect to Kelto Cloud…", "cloud-link", {}, "", "",
       l.installed && l.running && !l.linked, {}, {}},
  };
  // Added before the autostart item, so the warning sits directly below the cloud link item.
  if (l.linked && !l.cloudEngine) {
    control.push_back({"⚠ Requests bypass Kelto Cloud — use the cloud engine", "cloud-use-engine", {}, "", "",
                       l.running, {}, {}});
  }
  control.push_back({"Start with the App", "toggle-autostart", {}, "", "", l.installed, l.autostart, {}});
  MenuSection access = {
      {"Sign In Again", "sign-in-local", {}, "", "", l.running, {}, {}},
      {"Show Sign-in Details…", "show-local-credentials", {}, "", "", l.installed, {}, {}},
      {"Terminal Command…", "terminal-command", {}, "", "", l.installed, {}, {}},
  };
  MenuSection files = {
      {"Open Agent Log", "open-agent-log", {}, "", "", l.installed, {}, {}},
      {"Show Agent Folder", "show-agent-folder", {}, "", "", l.installed, {}, {}},
      {"Show Workspace Folder", "show-workspace-folder", {}, "", "", l.installed, {}, {}},
  };
  // The outer braces make a section of one item; its last field holds the four sections as the
  // submenu.
  menu.push_back({{"Local Agent", "", {}, "", "", true, {}, {cloud, control, access, files}}});
  return menu;
}

}  // namespace keltomac
