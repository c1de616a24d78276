// The Agents menu as data: the agent items with their keys and check mark, what is enabled for
// the list and the current agent, and the Local Agent submenu by the state of this computer's agent.
#include "desktop/core/menu_model.hpp"

#include <map>

#include <gtest/gtest.h>

namespace keltomac {
namespace {

std::vector<AgentEntry> agents(int n) {
  std::vector<AgentEntry> out;
  for (int i = 0; i < n; ++i) {
    out.push_back({"agent " + std::to_string(i), "https://box" + std::to_string(i) + ":18669/ui/", std::nullopt});
  }
  return out;
}

// Every item with an action, by action, and every item without one, by title.
std::map<std::string, MenuItem> byAction(const std::vector<MenuSection>& menu) {
  // The agent items share an action, so the target is appended to keep their keys apart. Submenus
  // are flattened into the same map, and when two items have the same key the later one stays.
  std::map<std::string, MenuItem> out;
  for (const auto& section : menu) {
    for (const auto& item : section) {
      out[item.action.empty() ? item.title : item.action + (item.target ? std::to_string(*item.target) : "")] = item;
      for (const auto& [k, v] : byAction(item.submenu)) out[k] = v;
    }
  }
  return out;
}

TEST(AgentsMenu, AgentItemsAndListOperations) {
  AgentsMenuInputs in{agents(12), 2, agents(12)[2], false, {}};
  auto menu = agentsMenu(in);
  ASSERT_EQ(menu[0].size(), 12u);
  for (int i = 0; i < 12; ++i) {
    const MenuItem& item = menu[0][static_cast<size_t>(i)];
    EXPECT_EQ(item.title, "agent " + std::to_string(i));
    EXPECT_EQ(item.target, i);
    // Only the first nine have a key: index 8 gets <Control>9, and indexes 9 to 11 get an empty
    // string.
    EXPECT_EQ(item.accel, i < 9 ? "<Control>" + std::to_string(i + 1) : "") << i;
    EXPECT_EQ(item.checked, i == 2) << i;
    EXPECT_EQ(item.tooltip, in.agents[static_cast<size_t>(i)].url);
  }
  auto items = byAction(menu);
  EXPECT_TRUE(items["remove-agent"].enabled);
  EXPECT_TRUE(items["edit-agent-url"].enabled);
  EXPECT_FALSE(items["forget-certificate"].enabled);

  struct Case {
    int count;
    bool local;
    bool pinned;
    bool rename, remove, edit, forget;
  };
  // Renaming needs an agent, removing needs more than one, so the last one stays. The URL of this
  // computer's own agent cannot be edited, and there is a certificate to forget only if one is
  // pinned.
  const Case cases[] = {
      {0, false, false, false, false, false, false},
      {1, false, true, true, false, true, true},
      {3, true, false, true, true, false, false},
  };
  for (const auto& c : cases) {
    auto list = agents(c.count);
    // With no agents there is no entry to be current, so a placeholder without a URL is passed, as
    // in the check of the empty list below.
    AgentEntry current = c.count > 0 ? list[0] : AgentEntry{"No agent", "", std::nullopt};
    if (c.pinned) current.certSHA256 = "AA";
    auto m = byAction(agentsMenu({list, 0, current, c.local, {}}));
    EXPECT_EQ(m["rename-agent"].enabled, c.rename) << c.count;
    EXPECT_EQ(m["remove-agent"].enabled, c.remove) << c.count;
    EXPECT_EQ(m["edit-agent-url"].enabled, c.edit) << c.count;
    EXPECT_EQ(m["forget-certificate"].enabled, c.forget) << c.count;
    // These do not depend on the current agent and stay enabled even with an empty list.
    EXPECT_TRUE(m["add-agent"].enabled && m["manage-agents"].enabled && m["new-agent-window"].enabled);
  }
  auto empty = agentsMenu({{}, 0, {"No agent", "", std::nullopt}, false, {}});
  ASSERT_EQ(empty[0].size(), 1u);
  EXPECT_EQ(empty[0][0], (MenuItem{"No agent configured", "", {}, "", "", false, {}, {}}));
}

TEST(AgentsMenu, LocalAgentSubmenu) {
  // The facts are given by position. The cases below show the first as set up, the second as
  // running, the third as linked to the cloud and the fourth as using the cloud engine; the last
  // is the status text.
  auto local = [](LocalAgentMenuFacts f) { return byAction(agentsMenu({agents(1), 0, agents(1)[0], false, f})); };
  auto off = local({false, false, false, false, true, "not installed"});
  EXPECT_EQ(off["setup-local"].title, "Set Up Local Agent…");
  EXPECT_TRUE(off["setup-local"].enabled);
  // The status line has no action, so byAction lists it under its title. contains comes first
  // because operator[] would insert the missing key and make the later question pointless.
  EXPECT_TRUE(off.contains("Status: not installed") && !off["Status: not installed"].enabled);
  for (const char* a : {"start-local", "stop-local", "restart-local", "cloud-link", "toggle-autostart", "sign-in-local",
                        "show-local-credentials", "terminal-command", "open-agent-log", "show-agent-folder",
                        "show-workspace-folder"}) {
    EXPECT_FALSE(off[a].enabled) << a;
  }
  // The item must be absent, not just disabled.
  EXPECT_FALSE(off.contains("cloud-use-engine"));

  auto running = local({true, true, false, false, false, "running"});
  EXPECT_EQ(running["setup-local"].title, "Change Engine / Re-run Setup…");
  EXPECT_FALSE(running["start-local"].enabled);
  for (const char* a : {"stop-local", "restart-local", "cloud-link", "sign-in-local"}) EXPECT_TRUE(running[a].enabled) << a;
  EXPECT_EQ(running["cloud-link"].title, "Connect to Kelto Cloud…");
  EXPECT_EQ(running["toggle-autostart"].checked, false);
  EXPECT_FALSE(running.contains("cloud-use-engine"));

  auto linked = local({true, true, true, false, true, "running"});
  EXPECT_EQ(linked["cloud-link"].title, "Connected to Kelto Cloud ✓");
  EXPECT_FALSE(linked["cloud-link"].enabled);
  // The warning appears only when the agent is linked but its requests do not go through the cloud
  // engine. The unlinked agent above does not have it, and neither does the linked one below with
  // the fourth fact true.
  EXPECT_EQ(linked["cloud-use-engine"].title, "⚠ Requests bypass Kelto Cloud — use the cloud engine");
  EXPECT_TRUE(linked["cloud-use-engine"].enabled);
  EXPECT_FALSE(local({true, true, true, true, true, "running"}).contains("cloud-use-engine"));

  // Set up but not running: starting, the terminal command and autostart are available, while
  // everything that needs a live agent is off.
  auto stopped = local({true, false, false, false, true, "stopped"});
  EXPECT_TRUE(stopped["start-local"].enabled);
  EXPECT_FALSE(stopped["stop-local"].enabled || stopped["cloud-link"].enabled || stopped["sign-in-local"].enabled);
  EXPECT_TRUE(stopped["terminal-command"].enabled && stopped["toggle-autostart"].enabled);
}

}  // namespace
}  // namespace keltomac
